#!/usr/bin/env python3
"""await db.execute_async(q) against db.execute(q), and against loop.run_in_executor(None, db.execute, q).

Queries of about 30 us to 1 ms, awaited one after another from one event loop: counts of a
property filter over databases of bench_load.py's seeded graph at three sizes, and a top-k over
the largest. Per query it reports the wall time of each form, what await execute_async adds to
execute (goal: at most ASYNC_GOAL_US), the loop thread's CPU time per awaited query
(time.thread_time over the whole round, goal: at most ASYNC_GOAL_US) and the awaited query's time
over run_in_executor's (goal: below 1). Each figure is the fastest of --repeat rounds; the three
forms take their rounds in turn, so every ratio is within one run:

    python3 bench/bench_async.py [--nodes N] [--repeat R]
"""

import argparse
import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_load  # noqa: E402  (the seeded graph is bench_load.py's own)

ASYNC_GOAL_US = 20.0  # the most await execute_async(q) may add to execute(q), and the loop's CPU per query
ROUND_SECONDS = 0.05  # about this much work per round and form
COUNT = "MATCH (n:Person) WHERE n.age = 42 RETURN count(n)"
TOPK = "MATCH (n:Person) RETURN n.age ORDER BY n.age LIMIT 10"


def load(nodes, edges):
    import korvane
    names, ages, src, dst, weights = bench_load.make_graph(nodes, edges)
    db = korvane.KorvaneDB()
    for i in range(nodes):
        db.create_node(["Person"], {"name": names[i], "age": ages[i]})
    for s, d, w in zip(src, dst, weights):
        db.create_edge(s, d, "KNOWS", {"weight": w})
    return db


def timed(run):
    """(wall seconds, this thread's CPU seconds) of run()."""
    w, c = time.perf_counter(), time.thread_time()
    run()
    return time.perf_counter() - w, time.thread_time() - c


def measure(db, q, repeat, loop):
    """Best per-query figures of the three forms: {form: (wall, loop CPU)} in seconds."""
    start = time.perf_counter()
    db.execute(q)
    k = max(10, int(ROUND_SECONDS / max(time.perf_counter() - start, 1e-6)))

    def plain():
        for _ in range(k):
            db.execute(q)

    async def awaited():
        for _ in range(k):
            await db.execute_async(q)

    async def executor():
        for _ in range(k):
            await loop.run_in_executor(None, db.execute, q)

    forms = {"execute": plain, "execute_async": lambda: loop.run_until_complete(awaited()),
             "run_in_executor": lambda: loop.run_until_complete(executor())}
    out = {name: (float("inf"), float("inf")) for name in forms}
    for _ in range(repeat):
        for name, run in forms.items():  # rounds in turn: a slow spell falls on every form
            wall, cpu = timed(run)
            out[name] = (min(out[name][0], wall / k), min(out[name][1], cpu / k))
    return out


def verdict(value, most, below=False):
    met = value < most if below else value <= most
    return f" (goal {'<' if below else '<='} {most:g}: {'met' if met else 'above'})"


def report(cases, repeat):
    """Prints one block per (title, db, query) case."""
    loop = asyncio.new_event_loop()  # one loop for every round: its making is not the query's cost
    loop.run_until_complete(loop.run_in_executor(None, int))  # the executor's threads exist before timing
    try:
        for title, db, q in cases:
            f = measure(db, q, repeat, loop)
            plain, (ours, ours_cpu), (theirs, _) = f["execute"][0], f["execute_async"], f["run_in_executor"]
            added = (ours - plain) * 1e6
            print(f"  {title}: execute {plain * 1e6:.1f} us, await execute_async {ours * 1e6:.1f} us "
                  f"(+{added:.1f} us{verdict(added, ASYNC_GOAL_US)}), loop CPU {ours_cpu * 1e6:.1f} us per query"
                  f"{verdict(ours_cpu * 1e6, ASYNC_GOAL_US)}, run_in_executor {theirs * 1e6:.1f} us: "
                  f"{ours / theirs:.2f}x{verdict(ours / theirs, 1, below=True)}")
    finally:
        loop.close()


def cases_for(large, nodes):
    """The cases over `large` (nodes nodes) and two smaller databases made here: (cases, dbs made)."""
    made = [load(n, 10 * n) for n in (max(1000, nodes // 8), max(1000, nodes * 2 // 5))]
    cases = [(f"count at {nodes // 8} nodes", made[0], COUNT), (f"count at {nodes * 2 // 5} nodes", made[1], COUNT),
             (f"count at {nodes} nodes", large, COUNT), (f"top-k at {nodes} nodes", large, TOPK)]
    return cases, made


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--repeat", type=int, default=7)
    a = p.parse_args()
    large = load(a.nodes, 10 * a.nodes)
    cases, made = cases_for(large, a.nodes)
    print(f"bench_async: fastest of {a.repeat} rounds, the forms' rounds in turn")
    report(cases, a.repeat)
    for db in made + [large]:
        db.close()


if __name__ == "__main__":
    main()
