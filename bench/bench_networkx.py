#!/usr/bin/env python3
"""The NetworkX adapter against its baselines, measured in one run on bench_load.py's seeded graph
(NODES nodes labelled Person with a str "name" and an int "age", EDGES edges of type KNOWS with a
float "weight"):

  to_networkx     db.as_networkx().to_networkx()  against building the same nx.DiGraph from Python
                  lists (add_node / add_edge with the same attributes); then the same undirected
                  (as_networkx(False), nx.Graph); and, for each, to_networkx made to go through
                  the graph's own add_node / add_edge (a graph class whose dictionaries are not
                  plain dicts), as it once always did. The "memory" line: what the finished graph
                  holds in Python objects (tracemalloc), against NetworkX's graph made from fresh
                  lists (so that it too holds values of its own)
  from_networkx   NetworkXAdapter.from_networkx(G)  against bench_load.py's direct load of the same
                  graph (create_node / create_edge with properties, in memory), for two layouts of
                  G in memory: as to_networkx makes it (each node's edges added together), and as
                  built from the lists in their random edge order, whose attribute dicts lie
                  scattered, so that merely reading them in adjacency order (the "floor" line, a
                  Python loop over G.edges(data=True) reading each attribute) already costs more
  pagerank        db.as_networkx().pagerank()  against db.algorithms.pagerank()  (fastest of at
                  least 10)

Each figure is the fastest of --repeat runs; the ratio is adapter time / baseline time.

    python3 bench/bench_networkx.py [--nodes N] [--edges M] [--repeat R] [--only NAME ...]
"""

import argparse
import gc
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_load  # noqa: E402  (the graph and the direct load are bench_load.py's own)

import korvane  # noqa: E402
import networkx as nx  # noqa: E402

CASES = ["to_networkx", "from_networkx", "pagerank"]


def best_of(repeat, run):
    """The fastest of `repeat` timed calls of run(), which returns (seconds, result)."""
    best, result = None, None
    for _ in range(repeat):
        gc.collect()
        seconds, result = run()
        best = seconds if best is None else min(best, seconds)
    return best, result


def timed(f):
    t = time.perf_counter()
    result = f()
    return time.perf_counter() - t, result


def load_direct(n, m, graph):
    """bench_load.py's direct load into a fresh in-memory database; returns (seconds, db)."""
    names, ages, src, dst, weights = graph
    t = time.perf_counter()
    db = korvane.KorvaneDB()
    create_node, create_edge = db.create_node, db.create_edge
    labels = ["Person"]
    for i in range(n):
        create_node(labels, {"name": names[i], "age": ages[i]})
    for s, d, w in zip(src, dst, weights):
        create_edge(s, d, "KNOWS", {"weight": w})
    return time.perf_counter() - t, db


def nx_graph_from_lists(n, graph, graph_class):
    """The graph that to_networkx makes of the same graph, built from the Python lists."""
    names, ages, src, dst, weights = graph
    g = graph_class()
    add_node, add_edge = g.add_node, g.add_edge
    for i in range(n):
        add_node(i, labels=["Person"], age=ages[i], name=names[i])
    for s, d, w in zip(src, dst, weights):
        add_edge(s, d, type="KNOWS", weight=w)
    return g


class _NotPlain(dict):
    pass


def through_add_edge(graph_class):
    """A subclass whose attribute dicts are not plain dicts: to_networkx fills it through its own
    add_node / add_edge."""
    return type("Through" + graph_class.__name__, (graph_class,), {"node_attr_dict_factory": _NotPlain})


def held_memory(make):
    """The bytes that make()'s result holds in Python objects."""
    import tracemalloc

    gc.collect()
    tracemalloc.start()
    g = make()
    held = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    del g
    return held


def read_all(g):
    """Every node's and edge's attributes read once, in the order from_networkx visits them."""
    for _, d in g.nodes(data=True):
        d.get("labels"), d.get("age"), d.get("name")
    for _, _, d in g.edges(data=True):
        d.get("type"), d.get("weight")


def report(name, ours, base, ours_label, base_label):
    print(f"{name:14} {ours_label:34} {ours:8.3f} s   {base_label:34} {base:8.3f} s   ratio {ours / base:5.2f}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--edges", type=int, default=1_000_000)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--only", nargs="*", choices=CASES, default=CASES)
    a = p.parse_args()
    n, m = a.nodes, a.edges
    graph = bench_load.make_graph(n, m)
    print(f"networkx adapter: {n} nodes, {m} edges, fastest of {a.repeat}")

    load_s, db = best_of(a.repeat, lambda: load_direct(n, m, graph))
    adapter = db.as_networkx()

    if "to_networkx" in a.only:
        for directed, graph_class in ((True, nx.DiGraph), (False, nx.Graph)):
            view = db.as_networkx(directed)
            kind = graph_class.__name__
            base, _ = best_of(a.repeat, lambda: timed(lambda: nx_graph_from_lists(n, graph, graph_class)))
            ours, g = best_of(a.repeat, lambda: timed(view.to_networkx))
            assert type(g) is graph_class and g.number_of_nodes() == n and sorted(g.nodes[0]) == ["age", "labels", "name"]
            del g
            report("to_networkx", ours, base, f"to_networkx() -> {kind}", f"nx.{kind} from lists")
            setattr(nx, kind, through_add_edge(graph_class))
            try:
                calls, _ = best_of(a.repeat, lambda: timed(view.to_networkx))
            finally:
                setattr(nx, kind, graph_class)
            report("  by calls", calls, base, "through add_node / add_edge", f"nx.{kind} from lists")
            held = held_memory(view.to_networkx)
            base_held = held_memory(lambda: nx_graph_from_lists(n, bench_load.make_graph(n, m), graph_class))
            print(f"{'  memory':14} {'to_networkx() holds':34} {held / 2**20:6.0f} MB   "
                  f"{'nx.' + kind + ' from fresh lists holds':34} {base_held / 2**20:6.0f} MB   ratio {held / base_held:5.2f}")
    if "from_networkx" in a.only:
        for layout, make in (("to_networkx", adapter.to_networkx), ("from lists", lambda: nx_graph_from_lists(n, graph, nx.DiGraph))):
            source = make()
            ours, converted = best_of(a.repeat, lambda: timed(lambda: korvane.NetworkXAdapter.from_networkx(source)))
            assert converted.number_of_nodes == n and converted.number_of_edges == source.number_of_edges()
            del converted
            report("from_networkx", ours, load_s, f"from_networkx(G {layout})", "direct load (bench_load)")
            floor, _ = best_of(a.repeat, lambda: timed(lambda: read_all(source)))
            report("  floor", floor, load_s, f"reading G {layout} in Python", "direct load (bench_load)")
            del source
    if "pagerank" in a.only:
        runs = max(a.repeat, 10)  # short runs: more of them to see past the noise
        base, expected = best_of(runs, lambda: timed(db.algorithms.pagerank))
        ours, got = best_of(runs, lambda: timed(adapter.pagerank))
        assert got == expected
        report("pagerank", ours, base, "as_networkx().pagerank()", "db.algorithms.pagerank()")


if __name__ == "__main__":
    main()
