#!/usr/bin/env python3
"""One-pair shortest paths of the NetworkX view against NetworkX, in one run, on bench_load.py's
seeded graph (NODES nodes, EDGES directed edges with a float "weight" in [0, 1)):

  length      db.as_networkx().shortest_path_length(u, v)            against nx.shortest_path_length(G, u, v)
  path        db.as_networkx().shortest_path(u, v)                   against nx.shortest_path(G, u, v)
  wlength     db.as_networkx().shortest_path_length(u, v, "weight")  against nx.bidirectional_dijkstra(G, u, v)
  wpath       db.as_networkx().shortest_path(u, v, "weight")         against the same

Each figure is the time per call over --pairs seeded random pairs, the fastest of --repeat rounds,
on one thread; the view's repeated calls reuse its kept copy of the graph (one call before the
rounds makes it). With --slow-nx it also times nx.shortest_path_length(G, u, v, weight="weight"),
which searches from u alone (one round: about a second per call at 100k nodes / 1M edges).

--before DIR also runs the view's figures with the korvane module built in DIR (an earlier
build, say), in a child process on the same graph, so that the report sets before, after and
NetworkX side by side, all measured in this run; every ratio is the view's time over NetworkX's.

    python3 bench/bench_view_paths.py [--nodes N] [--edges M] [--pairs P] [--repeat R] [--before DIR] [--slow-nx]
"""

import argparse
import gc
import json
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_load  # noqa: E402  (the seeded graph is bench_load.py's own)

FORMS = ["length", "path", "wlength", "wpath"]
PAIR_SEED = 47


def pairs_of(n, count):
    rng = random.Random(PAIR_SEED)
    return [(rng.randrange(n), rng.randrange(n)) for _ in range(count)]


def per_call(call, pairs, repeat):
    """The fastest round's time per call, in milliseconds."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        t = time.perf_counter()
        for u, v in pairs:
            call(u, v)
        best = min(best, (time.perf_counter() - t) / len(pairs))
    return best * 1e3


def answer(call):
    """call(), or the name of what it raised (the pairs without a path)."""
    try:
        return call()
    except Exception as e:  # NetworkX and the view name "no path" differently
        return type(e).__name__


def view_figures(n, m, pairs, repeat):
    """{form: ms per call} and the answers, for the korvane module on the path."""
    import korvane
    names, ages, src, dst, weights = bench_load.make_graph(n, m)
    db = korvane.KorvaneDB()
    for _ in range(n):
        db.create_node(["Person"])
    ce = db.create_edge
    for s, d, w in zip(src, dst, weights):
        ce(s, d, "KNOWS", {"weight": w})
    view = db.as_networkx()
    calls = {"length": lambda u, v: view.shortest_path_length(u, v),
             "path": lambda u, v: view.shortest_path(u, v),
             "wlength": lambda u, v: view.shortest_path_length(u, v, "weight"),
             "wpath": lambda u, v: view.shortest_path(u, v, "weight")}
    out, answers = {}, {}
    for form, call in calls.items():
        safe = lambda u, v, call=call: answer(lambda: call(u, v))  # noqa: E731
        answers[form] = [safe(u, v) for u, v in pairs]  # also makes the kept copy
        out[form] = per_call(safe, pairs, repeat)
    return out, answers, korvane.__file__


def networkx_figures(n, m, pairs, repeat, slow):
    import networkx as nx
    names, ages, src, dst, weights = bench_load.make_graph(n, m)
    g = nx.DiGraph()
    g.add_nodes_from(range(n))
    for s, d, w in zip(src, dst, weights):
        if not g.has_edge(s, d) or w < g[s][d]["weight"]:
            g.add_edge(s, d, weight=w)  # the lightest of parallel edges, which the view's search takes
    calls = {"length": lambda u, v: nx.shortest_path_length(g, u, v),
             "path": lambda u, v: nx.shortest_path(g, u, v),
             "wlength": lambda u, v: nx.bidirectional_dijkstra(g, u, v, weight="weight")[0],
             "wpath": lambda u, v: nx.bidirectional_dijkstra(g, u, v, weight="weight")[1]}
    out, answers = {}, {}
    for form, call in calls.items():
        safe = lambda u, v, call=call: answer(lambda: call(u, v))  # noqa: E731
        answers[form] = [safe(u, v) for u, v in pairs]
        out[form] = per_call(safe, pairs, repeat)
    if slow:
        out["wlength one end"] = per_call(lambda u, v: answer(lambda: nx.shortest_path_length(g, u, v, weight="weight")),
                                          pairs, 1)
    return out, answers, g


def check(view_answers, nx_answers, g, label):
    """The lengths agree (unweighted exactly, weighted to rounding) and every path is a shortest one."""
    bad = 0
    for i, (ours, theirs) in enumerate(zip(view_answers["length"], nx_answers["length"])):
        bad += (ours if isinstance(ours, str) else int(ours)) != theirs and not isinstance(theirs, str)
    for ours, theirs in zip(view_answers["wlength"], nx_answers["wlength"]):
        bad += not isinstance(ours, str) and abs(ours - theirs) > 1e-9
    for form, length in (("path", "length"), ("wpath", "wlength")):
        for p, d in zip(view_answers[form], nx_answers[length]):
            if isinstance(p, str):
                continue
            if form == "path":
                bad += len(p) - 1 != d
            else:
                bad += abs(sum(g.edges[a, b]["weight"] for a, b in zip(p, p[1:])) - d) > 1e-9
    print(f"answers ({label}) against NetworkX: {'equal' if bad == 0 else f'{bad} differ'}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--edges", type=int, default=1_000_000)
    p.add_argument("--pairs", type=int, default=30)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--before", help="a directory holding an earlier korvane module build")
    p.add_argument("--slow-nx", action="store_true")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    pairs = pairs_of(args.nodes, args.pairs)
    if args.child:
        figures, answers, where = view_figures(args.nodes, args.edges, pairs, args.repeat)
        print(json.dumps({"figures": figures, "answers": answers, "module": where}))
        return
    before = None
    if args.before:
        env = dict(os.environ, PYTHONPATH=os.path.abspath(args.before))
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", "--nodes", str(args.nodes),
                               "--edges", str(args.edges), "--pairs", str(args.pairs), "--repeat", str(args.repeat)],
                              env=env, capture_output=True, text=True, check=True)
        before = json.loads(done.stdout.splitlines()[-1])
        print(f"before: {before['module']}")
    after, after_answers, where = view_figures(args.nodes, args.edges, pairs, args.repeat)
    print(f"after:  {where}")
    theirs, nx_answers, g = networkx_figures(args.nodes, args.edges, pairs, args.repeat, args.slow_nx)
    check(after_answers, nx_answers, g, "after")
    if before:
        check(before["answers"], nx_answers, g, "before")
    print(f"{args.nodes} nodes, {args.edges} edges, {args.pairs} pairs, ms per call (fastest of {args.repeat}):")
    for form in FORMS:
        row = f"{form:8} view {after[form]:9.3f}   networkx {theirs[form]:9.3f}   ratio {after[form] / theirs[form]:6.2f}"
        if before:
            b = before["figures"][form]
            row += f"   before {b:9.3f} (ratio {b / theirs[form]:6.2f}, before / after {b / after[form]:6.1f})"
        row += "   goal <= 1.0: " + ("met" if after[form] <= theirs[form] else "above")
        print(row, flush=True)
    if "wlength one end" in theirs:
        print(f"{'':8} nx.shortest_path_length(G, u, v, weight=...) from u alone: {theirs['wlength one end']:9.3f}")


if __name__ == "__main__":
    main()
