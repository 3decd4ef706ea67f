#!/usr/bin/env python3
"""Grouping on a text and ordering by a text, against kuzu, in one run.

The graph is bench_load.py's seeded one (NODES Person nodes with a str "name", all distinct, and
an int "age"; EDGES KNOWS edges), each node with a str "city" of 100 values besides, so that one
text key has a group per node and the other few groups. The loaders are bench_peers.py's. Each
figure is the fastest of --repeat rounds, alternating between the two, korvane's time over kuzu's
(one thread, on disk, loaded by COPY), both measured in this run; the integer group count is
korvane's own yardstick:

  name groups    MATCH (n:Person) RETURN n.name, count(n)
  city groups    MATCH (n:Person) RETURN n.city, count(n)
  age groups     MATCH (n:Person) RETURN n.age, count(n)
  name top 10    MATCH (n:Person) RETURN n.name ORDER BY n.name LIMIT 10
  name sorted    MATCH (n:Person) RETURN n.name ORDER BY n.name

Both systems' rows are checked to be the same first. --module DIR imports korvane from DIR (an
installed build kept aside), so that two builds can be set against the same peer in turn.

    python3 bench/bench_text_keys.py [--nodes N] [--edges M] [--repeat R] [--module DIR]
"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_load  # noqa: E402  (the seeded graph is bench_load.py's own)
import bench_peers  # noqa: E402  (and so are the loaders)

CITIES = 100
QUERIES = [
    ("name groups", "MATCH (n:Person) RETURN n.name, count(n)"),
    ("city groups", "MATCH (n:Person) RETURN n.city, count(n)"),
    ("age groups", "MATCH (n:Person) RETURN n.age, count(n)"),
    ("name top 10", "MATCH (n:Person) RETURN n.name ORDER BY n.name LIMIT 10"),
    ("name sorted", "MATCH (n:Person) RETURN n.name ORDER BY n.name"),
]


def add_cities(db, conn, n):
    """A "city" of CITIES values on every node, the same in both systems."""
    for i in range(n):
        db.set_node_property(i, "city", f"city{i % CITIES}")
    if conn is not None:
        conn.execute("ALTER TABLE Person ADD city STRING")
        conn.execute(f"MATCH (p:Person) SET p.city = concat('city', cast(p.uid % {CITIES}, 'STRING'))")
        conn.execute("CHECKPOINT")  # into its column storage, as a COPY would have put it


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--edges", type=int, default=1_000_000)
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--module", help="directory to import korvane from")
    a = p.parse_args()
    if a.module:
        sys.path.insert(0, os.path.abspath(a.module))
    import korvane
    try:
        import kuzu
    except ImportError:
        kuzu = None
    graph = bench_load.make_graph(a.nodes, a.edges)
    print(f"bench_text_keys: {a.nodes} nodes, {a.edges} edges, fastest of {a.repeat}, korvane from {korvane.__file__}")
    db = bench_peers.load_korvane(graph)
    with tempfile.TemporaryDirectory() as tmp:
        kdb, conn = bench_peers.load_kuzu(kuzu, graph, tmp) if kuzu is not None else (None, None)
        if conn is None:
            print("kuzu: skipped: not installed")
        add_cities(db, conn, a.nodes)
        for title, query in QUERIES:
            line = f"  {title}: "
            if conn is None:
                ours = bench_peers.best(lambda: db.execute(query).to_list(), a.repeat)
                print(line + f"{ours * 1e3:.2f} ms", flush=True)
                continue
            mine = [list(r.values()) for r in db.execute(query).to_list()]
            got = [list(r) for r in conn.execute(query).get_all()]
            if "ORDER BY" not in query:  # rows without an order may come in any
                mine, got = sorted(mine), sorted(got)
            assert mine == got, (title, mine[:3], got[:3])
            # Rounds alternate between the two, so that a busy spell on the machine meets both.
            ours = theirs = float("inf")
            for _ in range(a.repeat):
                ours = min(ours, bench_peers.best(lambda: db.execute(query).to_list(), 1))
                theirs = min(theirs, bench_peers.best(lambda: conn.execute(query).get_all(), 1))
            print(line + f"{ours * 1e3:.2f} ms against kuzu {theirs * 1e3:.2f} ms: {ours / theirs:.2f}x", flush=True)
        if conn is not None:
            del conn, kdb
    db.close()


if __name__ == "__main__":
    main()
