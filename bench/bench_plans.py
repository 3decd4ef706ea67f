#!/usr/bin/env python3
"""Queries whose answer is small, written in the forms that should cost what the answer costs.

The graph: NODES Person nodes with an int "id" (0..N-1) and "age", EDGES KNOWS edges with a float
"weight" between seeded random nodes. Each form is set against the fastest writing of the same
question, both measured in this run on one thread (best of --repeat rounds, taken in turn):

  later       a MATCH after MATCH or WITH from a bound node    against the one-clause pattern (goal 1.5x)
  end         a pattern written from its unselective end       against it written from the selective end (goal 2x)
  edge        an edge test second in an AND, under NOT, in OR  against the edge test alone (or first) (goal 1.5x)
  optional    OPTIONAL MATCH toward a filtered far end          against the MATCH alone (no goal: the goal is kuzu's)
  id          WHERE id(a) = $i at NODES nodes                  against the same at SMALL nodes (goal 2x),
                                                               and get_node(i) for scale

    python3 bench/bench_plans.py [--nodes N] [--edges M] [--small N] [--repeat R]
"""

import argparse
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_peers import best, best_alternated  # noqa: E402  (the same rounds as every peer row)

SEED = 20261218

ONE_HOP = "MATCH (a:Person {id: 7})-[:KNOWS]->(b) RETURN count(b)"
TWO_HOPS = "MATCH (a:Person {id: 7})-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN count(c)"
INTO = "MATCH (a:Person {id: 7})<-[:KNOWS]-(b) RETURN count(b)"
EDGE = "MATCH (a:Person)-[e:KNOWS]->(b) WHERE e.weight > 0.9 RETURN count(b)"
INTO_TWO = "MATCH (a:Person {id: 7})<-[:KNOWS]-(c)<-[:KNOWS]-(b) RETURN count(b)"

# (figure, title, form, its fastest writing, goal)
PAIRS = [
    ("later", "two clauses", "MATCH (a:Person {id: 7}) MATCH (a)-[:KNOWS]->(b) RETURN count(b)", ONE_HOP, 1.5),
    ("later", "WITH a between", "MATCH (a:Person {id: 7}) WITH a MATCH (a)-[:KNOWS]->(b) RETURN count(b)", ONE_HOP, 1.5),
    ("later", "two hops in a later clause", "MATCH (a:Person {id: 7}) MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN count(c)",
     TWO_HOPS, 1.5),
    ("later", "a comma pattern", "MATCH (a:Person {id: 7}), (a)-[:KNOWS]->(b) RETURN count(b)", ONE_HOP, 1.5),
    ("end", "filtered far end", "MATCH (b)-[:KNOWS]->(a:Person {id: 7}) RETURN count(b)", INTO, 2.0),
    ("end", "filtered far end, WHERE", "MATCH (b)-[:KNOWS]->(a:Person) WHERE a.id = 7 RETURN count(b)", INTO, 2.0),
    ("end", "later clause into the bound node", "MATCH (a:Person {id: 7}) MATCH (b)-[:KNOWS]->(a) RETURN count(b)", INTO, 2.0),
    ("end", "two hops into the filtered end", "MATCH (b)-[:KNOWS]->(c)-[:KNOWS]->(a:Person {id: 7}) RETURN count(b)",
     INTO_TWO, 2.0),
    ("edge", "edge test second in an AND", "MATCH (a:Person)-[e:KNOWS]->(b) WHERE b.age > 30 AND e.weight > 0.9 RETURN count(b)",
     "MATCH (a:Person)-[e:KNOWS]->(b) WHERE e.weight > 0.9 AND b.age > 30 RETURN count(b)", 1.5),
    ("edge", "NOT of an edge test", "MATCH (a:Person)-[e:KNOWS]->(b) WHERE NOT (e.weight <= 0.9) RETURN count(b)", EDGE, 1.5),
    ("edge", "OR of edge tests", "MATCH (a:Person)-[e:KNOWS]->(b) WHERE e.weight > 0.9 OR e.weight < -1.0 RETURN count(b)",
     EDGE, 1.5),
]
OPTIONAL = "MATCH (a:Person) OPTIONAL MATCH (a)<-[:KNOWS]-(b:Person {age: 42}) RETURN count(a) AS a, count(b) AS b"
OPTIONAL_MATCH = "MATCH (a:Person)<-[:KNOWS]-(b:Person {age: 42}) RETURN count(a) AS a, count(b) AS b"
ID_QUERY = "MATCH (a:Person) WHERE id(a) = $i RETURN a.age"


def build(korvane, nodes, edges):
    rng = random.Random(SEED)
    db = korvane.KorvaneDB()
    ids = [db.create_node(["Person"], {"id": i, "age": rng.randrange(18, 90)}).id for i in range(nodes)]
    for _ in range(edges):
        db.create_edge(ids[rng.randrange(nodes)], ids[rng.randrange(nodes)], "KNOWS", {"weight": rng.random()})
    return db, ids


def shown(seconds):
    return f"{seconds * 1e3:.3f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.1f} us"


def verdict(ratio, limit):
    return f"goal <= {limit}x: {'met' if ratio <= limit else 'above'}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--small", type=int, default=10_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    import korvane

    db, ids = build(korvane, args.nodes, args.edges)
    print(f"bench_plans: {args.nodes} nodes, {args.edges} edges, best of {args.repeat}, one thread ({korvane.__file__})")
    for figure, title, query, baseline, limit in PAIRS:
        got, want = db.execute(query).to_list(), db.execute(baseline).to_list()
        assert list(got[0].values()) == list(want[0].values()), (query, got, want)
        # A sub-millisecond query takes more calls per round, so one preemption does not decide it.
        calls = 20 if best(lambda: db.execute(baseline).to_list(), 1, 1) < 1e-3 else 1
        t, b = best_alternated(lambda: db.execute(query).to_list(), lambda: db.execute(baseline).to_list(), args.repeat, calls)
        print(f"  {figure:6} {title}: {shown(t)} against {shown(b)}: {t / b:.2f}x ({verdict(t / b, limit)})")

    # No peer here: the optional form against the match alone, whose rows it must find anyway.
    t, b = best_alternated(lambda: db.execute(OPTIONAL).to_list(), lambda: db.execute(OPTIONAL_MATCH).to_list(), args.repeat, 1)
    print(f"  optional toward a filtered far end: {shown(t)} against the MATCH alone {shown(b)}: {t / b:.2f}x")

    small, small_ids = build(korvane, args.small, args.small * args.edges // max(args.nodes, 1))
    i_large, i_small = {"i": ids[args.nodes // 2]}, {"i": small_ids[args.small // 2]}
    assert len(db.execute(ID_QUERY, i_large).to_list()) == 1 and len(small.execute(ID_QUERY, i_small).to_list()) == 1
    t, b = best_alternated(lambda: db.execute(ID_QUERY, i_large).to_list(), lambda: small.execute(ID_QUERY, i_small).to_list(),
                           args.repeat, 200)
    g = best(lambda: db.get_node(i_large["i"]), args.repeat, 200)
    print(f"  id     WHERE id(a) = $i: {shown(t)} at {args.nodes} nodes against {shown(b)} at {args.small}: {t / b:.2f}x "
          f"({verdict(t / b, 2.0)}); get_node(i) {shown(g)}")
    db.close()
    small.close()


if __name__ == "__main__":
    main()
