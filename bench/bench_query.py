#!/usr/bin/env python3
"""Queries through Python: korvane's execute against kuzu's own query language on the same seeded graph.

The graph: NODES nodes labelled Person with an int "uid" (equal to the node's id), a str "name"
and an int "age", and EDGES edges of type KNOWS between seeded random nodes, without properties.
korvane is loaded through its direct calls, kuzu through COPY from CSV files. Every figure is
taken in this one run, so the ratios hold even on a busy machine:

  fixed         MATCH (n:Person) RETURN n LIMIT 1                        per call
  neighbours    MATCH (a:Person)-[:KNOWS]->(b) WHERE a.uid = $u RETURN b.name   per call
                (no index: a full label scan), and the same answer through direct calls
  one-hop       MATCH (a:Person)-[:KNOWS]->(b) WHERE b.age > 30 RETURN count(b)  ns per edge
  to_list       to_list() of MATCH (n:Person) RETURN n.uid, n.name, n.age   ns per cell, against
                a plain Python loop building the same dicts from tuples

kuzu runs are skipped with a message when the package is not installed (pip install kuzu).
The one-hop figure is also set against the operators' own pipeline for the same query, measured
by the C++ program bench_query (built by `scripts/run bench`, or named by KORVANE_BENCH_QUERY) on
a graph of the same size and shape, run from here; skipped with a message when it is not built.

    python3 bench/bench_query.py [--nodes N] [--edges M] [--repeat R]
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_load  # noqa: E402  (the seeded graph is bench_load.py's own)

FIXED = "MATCH (n:Person) RETURN n LIMIT 1"
NEIGHBOURS = "MATCH (a:Person)-[:KNOWS]->(b) WHERE a.uid = $u RETURN b.name"
ONE_HOP = "MATCH (a:Person)-[:KNOWS]->(b) WHERE b.age > 30 RETURN count(b)"
ROWS = "MATCH (n:Person) RETURN n.uid, n.name, n.age"


def best_per_call(fn, calls, repeat):
    """The fastest of `repeat` rounds of `calls` calls, in seconds per call."""
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        for _ in range(calls):
            fn()
        times.append((time.perf_counter() - t) / calls)
    return min(times)


def load_korvane(n, m, graph):
    import korvane
    names, ages, src, dst = graph
    db = korvane.KorvaneDB()
    create_node, create_edge = db.create_node, db.create_edge
    labels = ["Person"]
    for i in range(n):
        create_node(labels, {"uid": i, "name": names[i], "age": ages[i]})
    for s, d in zip(src, dst):
        create_edge(s, d, "KNOWS")
    return db


def load_kuzu(n, m, graph, tmp):
    import kuzu
    names, ages, src, dst = graph
    db = kuzu.Database(os.path.join(tmp, "db"))
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(uid INT64, name STRING, age INT64, PRIMARY KEY(uid))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person)")
    nodes_csv, edges_csv = os.path.join(tmp, "nodes.csv"), os.path.join(tmp, "edges.csv")
    with open(nodes_csv, "w") as f:
        f.writelines(f"{i},{names[i]},{ages[i]}\n" for i in range(n))
    with open(edges_csv, "w") as f:
        f.writelines(f"{s},{d}\n" for s, d in zip(src, dst))
    conn.execute(f"COPY Person FROM '{nodes_csv}' (header=false)")
    conn.execute(f"COPY KNOWS FROM '{edges_csv}' (header=false)")
    return db, conn


def expected_answers(graph, probes):
    names, ages, src, dst = graph
    older = sum(1 for d in dst if ages[d] > 30)
    neighbours = {u: sorted(names[d] for s, d in zip(src, dst) if s == u) for u in probes}
    return older, neighbours


def measure_korvane(db, graph, probes, repeat, older, neighbours):
    out = {}
    out["fixed"] = best_per_call(lambda: db.execute(FIXED), 2000, repeat)
    for u in probes:
        got = sorted(r["b.name"] for r in db.execute(NEIGHBOURS, {"u": u}).to_list())
        assert got == neighbours[u], (u, got, neighbours[u])
    it = iter(probes * 1000)
    out["neighbours"] = best_per_call(lambda: db.execute(NEIGHBOURS, {"u": next(it)}).to_list(), len(probes), repeat)
    out["neighbours_direct"] = direct_neighbours(db, probes, repeat, neighbours)
    assert db.execute(ONE_HOP).scalar() == older
    out["one_hop"] = best_per_call(lambda: db.execute(ONE_HOP).scalar(), 3, repeat)
    result = db.execute(ROWS)
    assert len(result.to_list()) == len(graph[0])
    out["to_list"] = best_per_call(result.to_list, 3, repeat)
    return out


def direct_neighbours(db, probes, repeat, neighbours):
    """One node's neighbours through the direct calls, when the module offers a way to walk
    adjacency without a query; None when it does not."""
    try:
        view = db.as_networkx()
        successors = view.neighbors  # a directed view's neighbours are its successors
    except AttributeError:
        return None

    def names_of(u):
        return sorted(db.get_node(v)["name"].as_str() for v in successors(u))

    for u in probes:
        assert names_of(u) == neighbours[u]
    it = iter(probes * 1000)
    return best_per_call(lambda: names_of(next(it)), len(probes), repeat)


def measure_kuzu(conn, graph, probes, repeat, older, neighbours):
    out = {}
    out["fixed"] = best_per_call(lambda: conn.execute(FIXED).get_all(), 200, repeat)
    peer_neighbours = "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.uid = $u RETURN b.name"
    for u in probes:
        got = sorted(r[0] for r in conn.execute(peer_neighbours, {"u": u}).get_all())
        assert got == neighbours[u], (u, got)
    it = iter(probes * 1000)
    out["neighbours"] = best_per_call(lambda: conn.execute(peer_neighbours, {"u": next(it)}).get_all(),
                                      len(probes), repeat)
    peer_one_hop = "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE b.age > 30 RETURN count(b)"
    assert conn.execute(peer_one_hop).get_next()[0] == older
    out["one_hop"] = best_per_call(lambda: conn.execute(peer_one_hop).get_next(), 3, repeat)
    peer_rows = "MATCH (n:Person) RETURN n.uid, n.name, n.age"
    out["to_list"] = best_per_call(lambda: conn.execute(peer_rows).get_all(), 3, repeat)
    return out


def operators_figures(nodes, edges):
    """The C++ query-path benchmark's counters on a graph of this size, or the reason it did not run."""
    here = os.path.dirname(os.path.abspath(__file__))
    candidates = [os.environ.get("KORVANE_BENCH_QUERY", "")] + [
        os.path.join(here, "..", "build", *d, "bench_query") for d in (("bench", "bench"), ("dev", "bench"))]
    program = next((c for c in candidates if c and os.access(c, os.X_OK)), None)
    if program is None:
        return None, "the C++ program bench_query is not built (scripts/run bench builds it)"
    env = dict(os.environ, KORVANE_BENCH_NODES=str(nodes), KORVANE_BENCH_EDGES=str(edges))
    done = subprocess.run([program, "--benchmark_format=json", "--benchmark_filter=BM_OneHop"], env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        return None, f"bench_query failed: {done.stderr.strip()[:200]}"
    runs = json.loads(done.stdout)["benchmarks"]
    return runs[0], None


def plain_rows_baseline(graph, repeat):
    """Building the same 3-column row dicts from tuples in a plain Python loop."""
    names, ages, _, _ = graph
    rows = list(zip(range(len(names)), names, ages))

    def build():
        return [{"n.uid": a, "n.name": b, "n.age": c} for a, b, c in rows]

    return best_per_call(build, 3, repeat)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--edges", type=int, default=1_000_000)
    p.add_argument("--repeat", type=int, default=5, help="rounds per figure; the fastest is shown")
    a = p.parse_args()

    graph = bench_load.make_graph(a.nodes, a.edges)[:4]  # without the weights
    rng = random.Random(bench_load.SEED + 1)
    probes = [rng.randrange(a.nodes) for _ in range(20)]
    older, neighbours = expected_answers(graph, probes)

    db = load_korvane(a.nodes, a.edges, graph)
    ours = measure_korvane(db, graph, probes, a.repeat, older, neighbours)
    plain = plain_rows_baseline(graph, a.repeat)

    theirs = None
    skipped = None
    try:
        import kuzu  # noqa: F401
    except ImportError:
        skipped = "kuzu is not installed (pip install kuzu)"
    if skipped is None:
        with tempfile.TemporaryDirectory() as tmp:
            kdb, conn = load_kuzu(a.nodes, a.edges, graph, tmp)
            theirs = measure_kuzu(conn, graph, probes, a.repeat, older, neighbours)
            del conn, kdb

    operators, no_operators = operators_figures(a.nodes, a.edges)

    cells = a.nodes * 3
    print(f"queries: {a.nodes} Person nodes (uid, name, age), {a.edges} KNOWS edges, fastest of {a.repeat}")
    print(f"{'figure':28} {'korvane':>12} {'kuzu':>12} {'x kuzu':>8}")

    def row(label, ours_s, theirs_s, scale, unit):
        k = f"{ours_s * scale:10.2f}{unit}" if ours_s is not None else f"{'-':>12}"
        t = f"{theirs_s * scale:10.2f}{unit}" if theirs_s is not None else f"{'-':>12}"
        r = f"{ours_s / theirs_s:8.3f}" if ours_s is not None and theirs_s else f"{'-':>8}"
        print(f"{label:28} {k} {t} {r}")

    t = theirs or {}
    row("fixed cost", ours["fixed"], t.get("fixed"), 1e6, "us")
    row("neighbours (query)", ours["neighbours"], t.get("neighbours"), 1e6, "us")
    row("neighbours (direct calls)", ours["neighbours_direct"], None, 1e6, "us")
    row("one-hop count, per edge", ours["one_hop"] / a.edges, t.get("one_hop", 0) / a.edges or None, 1e9, "ns")
    row("to_list, per cell", ours["to_list"] / cells, t.get("to_list", 0) / cells or None, 1e9, "ns")
    print(f"to_list against a plain loop building the same dicts: {ours['to_list'] / plain:.2f}x "
          f"({plain / cells * 1e9:.1f} ns per cell)")
    if operators:
        per_edge = ours["one_hop"] / a.edges * 1e9
        print(f"one-hop through Python against the operators' own pipeline (C++, same graph size): "
              f"{per_edge / operators['operators_ns_per_edge']:.2f}x ({operators['operators_ns_per_edge']:.1f} ns per edge; "
              f"the same query through KorvaneDB::execute: {operators['query_ns_per_edge']:.1f})")
    else:
        print(f"operators' pipeline: skipped: {no_operators}")
    if skipped:
        print(f"kuzu: skipped: {skipped}")
    if ours["neighbours_direct"] is None:
        print("neighbours (direct calls): the module has no call that walks adjacency without a query")


if __name__ == "__main__":
    main()
