#!/usr/bin/env python3
"""Single Python calls of korvane against their networkx counterparts, in the same run.

Each case times CALLS calls of one statement in a plain loop, takes the fastest of --repeat
rounds, and prints nanoseconds per call and the ratio to the networkx statement beside it
(below 1 is faster than networkx). The loop itself costs the same on both sides.

  create_node     db.create_node(["Person"], {"name": ..., "age": ...})   G.add_node(i, label=..., name=..., age=...)
  create_node_log the same on a database with the write-ahead log         the same networkx statement
  create_edge     db.create_edge(s, d, "KNOWS", {"weight": w})             G.add_edge(s, d, type="KNOWS", weight=w)
  create_edge_bare db.create_edge(s, d, "KNOWS")                          G.add_edge(s, d, type="KNOWS")
  get_node        db.get_node(i)                                          G.nodes[i]
  properties      db.get_node(i).properties()                             dict(G.nodes[i])
  labels          node.labels                                             [attrs["label"]]
  node_count      db.node_count (on CALLS nodes)                          G.number_of_nodes()

    python3 bench/bench_calls.py [--calls N] [--repeat R] [--only NAME ...]
"""

import argparse
import os
import random
import tempfile
import time

import networkx as nx

import korvane


def fastest(fn, calls, repeat):
    """Fastest of `repeat` rounds of fn(calls), in nanoseconds per call."""
    best = float("inf")
    for r in range(repeat):
        t = time.perf_counter()
        fn(calls, r)
        best = min(best, time.perf_counter() - t)
    return best * 1e9 / calls


def cases(calls, repeat, tmp):
    """(name, korvane statement loop, networkx statement loop); each loop takes (calls, round)."""
    rng = random.Random(7)
    names = [f"person{i}" for i in range(calls)]
    ages = [rng.randrange(18, 90) for _ in range(calls)]
    # Fresh endpoint pairs for every round, so that networkx adds edges rather than updating them.
    pairs = [[(rng.randrange(calls), rng.randrange(calls)) for _ in range(calls)] for _ in range(2 * repeat)]
    weights = [rng.random() for _ in range(calls)]
    labels = ["Person"]

    db = korvane.KorvaneDB()
    g = nx.DiGraph()
    for i in range(calls):
        db.create_node(labels, {"name": names[i], "age": ages[i]})
        g.add_node(i, label="Person", name=names[i], age=ages[i])
    fresh = [calls]  # next unused networkx node id

    def k_create_node(n, _):
        create = db.create_node
        for i in range(n):
            create(labels, {"name": names[i], "age": ages[i]})

    def nx_add_node(n, _):
        add, base = g.add_node, fresh[0]
        fresh[0] += n
        for i in range(n):
            add(base + i, label="Person", name=names[i], age=ages[i])

    logged = korvane.KorvaneDB(os.path.join(tmp, "db"))

    def k_create_node_log(n, _):
        create = logged.create_node
        for i in range(n):
            create(labels, {"name": names[i], "age": ages[i]})

    def k_create_edge(n, r):
        create, ps = db.create_edge, pairs[r]
        for i in range(n):
            s, d = ps[i]
            create(s, d, "KNOWS", {"weight": weights[i]})

    def nx_add_edge(n, r):
        add, ps = g.add_edge, pairs[r]
        for i in range(n):
            s, d = ps[i]
            add(s, d, type="KNOWS", weight=weights[i])

    def k_create_edge_bare(n, r):
        create, ps = db.create_edge, pairs[repeat + r]
        for i in range(n):
            s, d = ps[i]
            create(s, d, "KNOWS")

    def nx_add_edge_bare(n, r):
        add, ps = g.add_edge, pairs[repeat + r]
        for i in range(n):
            s, d = ps[i]
            add(s, d, type="KNOWS")

    def k_get_node(n, _):
        get = db.get_node
        for i in range(n):
            get(i)

    def nx_get_node(n, _):
        nodes = g.nodes
        for i in range(n):
            nodes[i]

    def k_properties(n, _):
        get = db.get_node
        for i in range(n):
            get(i).properties()

    def nx_properties(n, _):
        nodes = g.nodes
        for i in range(n):
            dict(nodes[i])

    node = db.get_node(0)

    def k_labels(n, _):
        for _ in range(n):
            node.labels

    def nx_labels(n, _):
        attrs = g.nodes[0]
        for _ in range(n):
            [attrs["label"]]

    def k_node_count(n, _):
        for _ in range(n):
            db.node_count

    def nx_node_count(n, _):
        for _ in range(n):
            g.number_of_nodes()

    yield "create_node", k_create_node, nx_add_node
    yield "create_node_log", k_create_node_log, nx_add_node
    yield "create_edge", k_create_edge, nx_add_edge
    yield "create_edge_bare", k_create_edge_bare, nx_add_edge_bare
    yield "get_node", k_get_node, nx_get_node
    yield "properties", k_properties, nx_properties
    yield "labels", k_labels, nx_labels
    yield "node_count", k_node_count, nx_node_count
    logged.close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--calls", type=int, default=100_000)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--only", nargs="*")
    a = p.parse_args()
    print(f"calls: {a.calls} per round, fastest of {a.repeat}; ns per call")
    print(f"{'case':18} {'korvane':>9} {'networkx':>9} {'ratio':>7}")
    with tempfile.TemporaryDirectory() as tmp:
        for name, mine, theirs in cases(a.calls, a.repeat, tmp):
            if a.only and name not in a.only:
                continue
            # Counting is timed on fewer calls: before it was kept incrementally it scanned every node.
            calls = max(1, a.calls // 100) if name == "node_count" else a.calls
            k = fastest(mine, calls, a.repeat)
            x = fastest(theirs, calls, a.repeat)
            print(f"{name:18} {k:9.0f} {x:9.0f} {k / x:7.2f}")


if __name__ == "__main__":
    main()
