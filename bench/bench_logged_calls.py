#!/usr/bin/env python3
"""What a logged direct call costs its caller: the same calls on a database with the write-ahead
log and on one in memory, both holding bench_load.py's seeded graph (NODES Person nodes, EDGES
KNOWS edges), in one run.

Each round makes CALLS calls of one kind on each database, the two sides taken in turn (the side
that goes first alternates); each side's figure is its fastest round, in the calling thread's CPU
time (time.thread_time: what the call itself spends, the log's own thread left out) and in wall
time (which the log's thread and its fsyncs may add to on a busy machine). The ratio is logged /
in memory, both measured in this run:

  create_node        db.create_node(["Person"], {"name": ..., "age": ...})
  create_edge        db.create_edge(s, d, "KNOWS", {"weight": w}) between seeded random nodes
  set_node_property  db.set_node_property(i, "age", a) at seeded random ids

The loads that make the two databases are reported beside them (the logged one with its close(),
which writes the graph image; it is then opened again, so no image of the load is being written
while the calls are timed).

    python3 bench/bench_logged_calls.py [--nodes N] [--edges M] [--calls C] [--repeat R]
"""

import argparse
import gc
import os
import random
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_load  # noqa: E402  (the seeded graph is bench_load.py's own)

GOAL_CPU = 1.5  # the most a logged call may cost, against the in-memory call, in thread CPU time
GOAL_WALL = 2.0  # and in wall time


def load(graph, path=None):
    import korvane
    names, ages, src, dst, weights = graph
    db = korvane.KorvaneDB(path)
    create_node, create_edge, labels = db.create_node, db.create_edge, ["Person"]
    for i in range(len(names)):
        create_node(labels, {"name": names[i], "age": ages[i]})
    for s, d, w in zip(src, dst, weights):
        create_edge(s, d, "KNOWS", {"weight": w})
    return db


def timed(fn):
    """(thread CPU seconds, wall seconds, fn's result)."""
    gc.collect()
    c, t = time.thread_time(), time.perf_counter()
    out = fn()
    return time.thread_time() - c, time.perf_counter() - t, out


def call_loops(nodes, calls, repeat):
    """(name, loop(db, round)) for each kind of call; a round's arguments are the same on both sides."""
    rng = random.Random(48)
    names = [f"extra{i}" for i in range(calls)]
    ages = [rng.randrange(18, 90) for _ in range(calls)]
    pairs = [[(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(calls)] for _ in range(repeat)]
    weights = [rng.random() for _ in range(calls)]
    ids = [[rng.randrange(nodes) for _ in range(calls)] for _ in range(repeat)]
    labels = ["Person"]

    def create_node(db, _):
        create = db.create_node
        for i in range(calls):
            create(labels, {"name": names[i], "age": ages[i]})

    def create_edge(db, r):
        create, ps = db.create_edge, pairs[r]
        for i in range(calls):
            s, d = ps[i]
            create(s, d, "KNOWS", {"weight": weights[i]})

    def set_node_property(db, r):
        put, at = db.set_node_property, ids[r]
        for i in range(calls):
            put(at[i], "age", ages[i])

    return [("create_node", create_node), ("create_edge", create_edge), ("set_node_property", set_node_property)]


def ratio(ours, theirs, most):
    r = ours / theirs
    return f"{r:5.2f}x (goal <= {most:g}x: {'met' if r <= most else 'above'})"


def run(nodes, edges, calls, repeat):
    import korvane
    print(f"logged calls: {nodes} nodes, {edges} edges, {calls} calls per round, fastest of "
          f"{repeat} alternated rounds ({korvane.__file__})")
    graph = bench_load.make_graph(nodes, edges)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "db")
        mem_cpu, mem_wall, memory = timed(lambda: load(graph))
        log_cpu, log_wall, _ = timed(lambda: load(graph, path).close())
        gc.collect()  # the directory is released only once its last handle is gone
        del graph
        logged = korvane.KorvaneDB(path)
        print(f"  load: with the log (then close) {log_wall:.2f} s against in memory {mem_wall:.2f} s: "
              f"{log_wall / mem_wall:.2f}x wall, {log_cpu / mem_cpu:.2f}x thread CPU")
        print(f"  {'call':18} {'memory cpu':>10} {'logged cpu':>10} {'ratio':>29}   "
              f"{'memory wall':>11} {'logged wall':>11} {'ratio':>29}")
        for name, loop in call_loops(nodes, calls, repeat):
            best = {"memory": [float("inf")] * 2, "logged": [float("inf")] * 2}
            for r in range(repeat):
                sides = [("memory", memory), ("logged", logged)]
                for side, db in sides if r % 2 == 0 else reversed(sides):
                    cpu, wall, _ = timed(lambda: loop(db, r))
                    best[side] = [min(best[side][0], cpu), min(best[side][1], wall)]
            (mc, mw), (lc, lw) = best["memory"], best["logged"]
            us = 1e6 / calls
            print(f"  {name:18} {mc * us:8.3f}us {lc * us:8.3f}us {ratio(lc, mc, GOAL_CPU):>29}   "
                  f"{mw * us:9.3f}us {lw * us:9.3f}us {ratio(lw, mw, GOAL_WALL):>29}")
        logged.close()
        memory.close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--edges", type=int, default=1_000_000)
    p.add_argument("--calls", type=int, default=50_000)
    p.add_argument("--repeat", type=int, default=7)
    a = p.parse_args()
    run(a.nodes, a.edges, a.calls, a.repeat)


if __name__ == "__main__":
    main()
