#!/usr/bin/env python3
"""The cost of the write-ahead log on a load through direct calls: the seeded graph of
bench_load.py loaded into KorvaneDB() in memory and into KorvaneDB(path) with the log (then
close()), alternated in one run, each load in a process of its own. Prints each pair's times (and
the close's share of the logged one: it writes the graph image) and the ratio logged / in memory,
then the range of the ratios.

    python3 bench/bench_logged_load.py [--nodes N] [--edges M] [--repeat R]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_load  # noqa: E402  (the seeded graph and the load are bench_load.py's own)


def child(a):
    graph = bench_load.make_graph(a.nodes, a.edges)
    if a.child == "memory":
        result = bench_load.run_korvane(a.nodes, a.edges, graph)
    else:
        with tempfile.TemporaryDirectory() as tmp:
            result = bench_load.run_korvane(a.nodes, a.edges, graph, os.path.join(tmp, "db"))
    print(json.dumps([result["nodes_s"] + result["edges_s"] + result["close_s"], result["close_s"]]))


def load(a, kind):
    out = subprocess.run([sys.executable, __file__, "--child", kind, "--nodes", str(a.nodes), "--edges", str(a.edges)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--edges", type=int, default=1_000_000)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--child", choices=["memory", "log"], help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.child:
        return child(a)
    print(f"load of {a.nodes} nodes and {a.edges} edges through direct calls: with the log / in memory")
    ratios = []
    for i in range(a.repeat):
        memory, _ = load(a, "memory")
        logged, close = load(a, "log")
        ratios.append(logged / memory)
        print(f"  run {i + 1}: in memory {memory:.2f} s, with the log {logged:.2f} s (its close {close:.2f} s), "
              f"ratio {ratios[-1]:.2f}x")
    print(f"ratio {min(ratios):.2f}x - {max(ratios):.2f}x (goal at most 2x)")


if __name__ == "__main__":
    main()
