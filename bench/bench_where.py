#!/usr/bin/env python3
"""WHERE against the same condition written in the pattern, and ORDER BY ... LIMIT against a count.

The graph is bench_load.py's seeded one (NODES Person nodes with "name" and "age", EDGES KNOWS
edges). Each pair answers the same question; a WHERE form should cost about what its pattern form
costs, since the filter is moved to where its variables are bound. ORDER BY ... LIMIT 10 is set
against counting the same rows (the rows it must read anyway), so its ratio is the price of
ranking. Every figure is taken in this one run, as the best of --repeat rounds:

    python3 bench/bench_where.py [--nodes N] [--edges M] [--repeat R]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_load  # noqa: E402  (the seeded graph is bench_load.py's own)

PAIRS = [
    ("two hops, WHERE on the first node",
     "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE a.name = 'person7' RETURN count(c)",
     "MATCH (a:Person {name: 'person7'})-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN count(c)"),
    ("one hop to a labelled target, WHERE on the source",
     "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.name = 'person7' RETURN count(b)",
     "MATCH (a:Person {name: 'person7'})-[:KNOWS]->(b:Person) RETURN count(b)"),
    ("one hop, WHERE on both ends (AND)",
     "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.name = 'person7' AND b.age > 30 RETURN count(b)",
     "MATCH (a:Person {name: 'person7'})-[:KNOWS]->(b:Person) WHERE b.age > 30 RETURN count(b)"),
    ("ORDER BY ... LIMIT 10 against a count of the same rows",
     "MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age LIMIT 10",
     "MATCH (n:Person) RETURN count(n)"),
]


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    import korvane
    names, ages, src, dst, _ = bench_load.make_graph(args.nodes, args.edges)
    db = korvane.KorvaneDB()
    for i in range(args.nodes):
        db.create_node(["Person"], {"name": names[i], "age": ages[i]})
    for s, d in zip(src, dst):
        db.create_edge(s, d, "KNOWS")
    print(f"bench_where: {args.nodes} nodes, {args.edges} edges, best of {args.repeat}")
    for title, query, baseline in PAIRS:
        got, want = db.execute(query).to_list(), db.execute(baseline).to_list()
        if "ORDER BY" not in query:
            assert got == want, (query, got, want)
        t = best(lambda: db.execute(query).to_list(), args.repeat)
        b = best(lambda: db.execute(baseline).to_list(), args.repeat)
        print(f"  {title}: {t * 1e3:.2f} ms against {b * 1e3:.2f} ms: {t / b:.2f}x")
    db.close()


if __name__ == "__main__":
    main()
