#!/usr/bin/env python3
"""get_node(i) at random ids for several builds of the module, in one process, against NetworkX.

Each build (a folder holding a built korvane module) gets a database of bench_load.py's seeded
graph; NetworkX gets the same nodes and edges. Their rounds of `[get(i) for i in ids]` are taken
in turn, each side's `get` bound directly, so a slow spell of the shared machine falls on every
side alike and a build is compared with another within one run, not across runs. Each figure is
the fastest round.

    python3 bench/bench_builds.py BUILD_DIR [BUILD_DIR ...] [--nodes N] [--edges M] [--rounds R]
"""

import argparse
import glob
import importlib.machinery
import importlib.util
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_load  # noqa: E402  (the seeded graph is bench_load.py's own)


def load_build(folder):
    """The korvane module built in `folder`, loaded beside any other (not put in sys.modules)."""
    paths = glob.glob(os.path.join(folder, "korvane*.so"))
    if not paths:
        sys.exit(f"no korvane module in {folder}")
    loader = importlib.machinery.ExtensionFileLoader("korvane", paths[0])
    spec = importlib.util.spec_from_file_location("korvane", paths[0], loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("builds", nargs="+")
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--edges", type=int, default=1_000_000)
    p.add_argument("--rounds", type=int, default=15)
    a = p.parse_args()
    import networkx as nx
    names, ages, src, dst, weights = bench_load.make_graph(a.nodes, a.edges)
    dbs = []
    for folder in a.builds:
        db = load_build(folder).KorvaneDB()
        for i in range(a.nodes):
            db.create_node(["Person"], {"name": names[i], "age": ages[i]})
        for s, d, w in zip(src, dst, weights):
            db.create_edge(s, d, "KNOWS", {"weight": w})
        dbs.append(db)
    g = nx.DiGraph()
    for i in range(a.nodes):
        g.add_node(i, labels=["Person"], name=names[i], age=ages[i])
    g.add_edges_from(zip(src, dst))
    rng = random.Random(11)
    ids = [rng.randrange(a.nodes) for _ in range(min(20_000, a.nodes))]
    for db in dbs:
        assert db.get_node(ids[0]).properties() == {"name": names[ids[0]], "age": ages[ids[0]]}
    gets = [db.get_node for db in dbs] + [g.nodes.__getitem__]
    fastest = [float("inf")] * len(gets)
    for _ in range(a.rounds):
        for j, get in enumerate(gets):
            t = time.perf_counter()
            [get(i) for i in ids]
            fastest[j] = min(fastest[j], time.perf_counter() - t)
    theirs = fastest[-1]
    print(f"bench_builds: get_node(i), {len(ids)} random ids of {a.nodes} nodes, fastest of {a.rounds}")
    for folder, ours in zip(a.builds, fastest):
        print(f"  {folder}: {ours / len(ids) * 1e9:.0f} ns against G.nodes[i] {theirs / len(ids) * 1e9:.0f} ns: "
              f"{ours / theirs:.2f}x")


if __name__ == "__main__":
    main()
