#!/usr/bin/env python3
"""Label scans with a property filter and counts per group, over NODES Person nodes and no edges.

The nodes are bench_load.py's seeded ones (a str "name" and an int "age" each). Each query's time
is the fastest of --repeat rounds; with kuzu installed the same query runs there too (one thread)
and the ratio is printed. --loop S runs each chosen query for S seconds after timing it, to give a
profiler something to sample.

    python3 bench/bench_scan.py [--nodes N] [--repeat R] [--only scan group ...] [--no-kuzu] [--loop S]
"""

import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_load  # noqa: E402
from bench_where import best  # noqa: E402

QUERIES = {
    "scan": "MATCH (n:Person) WHERE n.age = 42 RETURN count(n)",
    "range": "MATCH (n:Person) WHERE n.age > 30 RETURN count(n)",
    "group": "MATCH (n:Person) RETURN n.age, count(n)",
}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--repeat", type=int, default=10)
    p.add_argument("--only", nargs="*", default=list(QUERIES))
    p.add_argument("--no-kuzu", action="store_true")
    p.add_argument("--loop", type=float, default=0.0)
    a = p.parse_args()

    import korvane
    names, ages, _, _, _ = bench_load.make_graph(a.nodes, 0)
    db = korvane.KorvaneDB()
    for i in range(a.nodes):
        db.create_node(["Person"], {"name": names[i], "age": ages[i]})

    kuzu = None
    if not a.no_kuzu:
        try:
            import kuzu
        except ImportError:
            print("kuzu is not installed: korvane's times only")
    with tempfile.TemporaryDirectory() as tmp:
        conn = None
        if kuzu is not None:
            kdb = kuzu.Database(os.path.join(tmp, "kuzu"))
            conn = kuzu.Connection(kdb, num_threads=1)
            conn.execute("CREATE NODE TABLE Person(uid INT64, name STRING, age INT64, PRIMARY KEY(uid))")
            csv = os.path.join(tmp, "nodes.csv")
            with open(csv, "w") as f:
                f.writelines(f"{i},{names[i]},{ages[i]}\n" for i in range(a.nodes))
            conn.execute(f"COPY Person FROM '{csv}' (header=false)")
        for name in a.only:
            q = QUERIES[name]
            mine = sorted(list(r.values()) for r in db.execute(q).to_list())
            ours = best(lambda: db.execute(q).to_list(), a.repeat)
            line = f"{name}: {ours * 1e3:.2f} ms"
            if conn is not None:
                got = sorted(list(r) for r in conn.execute(q).get_all())
                assert mine == got, (name, mine[:3], got[:3])
                theirs = best(lambda: conn.execute(q).get_all(), a.repeat)
                line += f" against kuzu {theirs * 1e3:.2f} ms: {ours / theirs:.2f}x"
            print(line, flush=True)
            if a.loop:
                end = time.perf_counter() + a.loop
                while time.perf_counter() < end:
                    db.execute(q).to_list()


if __name__ == "__main__":
    main()
