#!/usr/bin/env python3
"""Transactions and asynchronous queries through Python, as ratios against baselines of the same run.

  tx-memory / tx-log  begin + one INSERT + commit, against the same INSERT outside a transaction
                      (which commits on its own), in memory and with the write-ahead log (µs per
                      transaction)
  async-overhead      `await db.execute_async(q)` one at a time against `db.execute(q)`, for the
                      fixed-cost query `MATCH (n:Person) RETURN n LIMIT 1` (extra µs per query),
                      with asyncio's own `await loop.run_in_executor(None, db.execute, q)` beside it
                      and the floor of any hand-over to another thread: a future completed by a
                      waiting Python thread through call_soon_threadsafe
  gather              1000 queries at once with asyncio.gather: queries per second, against the same
                      1000 run one after the other with execute; in a child process limited to 2 and
                      to 8 processors (the worker pool has one thread per processor it may use)

The machine is shared: compare the ratios, not the absolute figures.

    python3 bench/bench_transactions.py [--repeat R] [--only NAME ...]
"""

import argparse
import asyncio
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

FIXED = "MATCH (n:Person) RETURN n LIMIT 1"
INSERT = "INSERT (:Person {name: 'x', age: 1})"
RUNS = ["tx-memory", "tx-log", "async-overhead", "gather"]


def best_per_call(fn, n, repeat):
    """The best of `repeat` runs of n calls of fn, in seconds per call."""
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t) / n)
    return best


def populate(db, n=1000):
    for i in range(n):
        db.create_node(["Person"], {"name": f"p{i}", "age": i % 90})


def bench_tx(korvane, path, repeat):
    db = korvane.KorvaneDB(path) if path else korvane.KorvaneDB()
    n = 2000

    def in_tx():
        tx = db.begin_transaction()
        tx.execute(INSERT)
        tx.commit()
    base = best_per_call(lambda: db.execute(INSERT), n, repeat)
    cost = best_per_call(in_tx, n, repeat)
    db.close()
    return {"us_per_tx": cost * 1e6, "us_insert_outside": base * 1e6, "ratio": cost / base}


def bench_async_overhead(korvane, repeat):
    db = korvane.KorvaneDB()
    populate(db)
    n = 3000
    sync = best_per_call(lambda: db.execute(FIXED), n, repeat)

    async def one_at_a_time():
        best = float("inf")
        for _ in range(repeat):
            t = time.perf_counter()
            for _ in range(n):
                await db.execute_async(FIXED)
            best = min(best, (time.perf_counter() - t) / n)
        return best

    async def in_executor():
        loop = asyncio.get_running_loop()
        best = float("inf")
        for _ in range(repeat):
            t = time.perf_counter()
            for _ in range(n):
                await loop.run_in_executor(None, db.execute, FIXED)
            best = min(best, (time.perf_counter() - t) / n)
        return best

    async def thread_round_trip():
        loop = asyncio.get_running_loop()
        jobs = queue.SimpleQueue()

        def serve():
            while (fut := jobs.get()) is not None:
                loop.call_soon_threadsafe(fut.set_result, None)
        server = threading.Thread(target=serve)
        server.start()
        best = float("inf")
        for _ in range(repeat):
            t = time.perf_counter()
            for _ in range(n):
                fut = loop.create_future()
                jobs.put(fut)
                await fut
            best = min(best, (time.perf_counter() - t) / n)
        jobs.put(None)
        server.join()
        return best

    asynchronous = asyncio.run(one_at_a_time())
    executor = asyncio.run(in_executor())
    floor = asyncio.run(thread_round_trip())
    return {"us_execute": sync * 1e6, "us_run_in_executor": executor * 1e6, "us_thread_round_trip": floor * 1e6,
            "us_execute_async": asynchronous * 1e6, "extra_us": (asynchronous - sync) * 1e6,
            "ratio": asynchronous / sync}


GATHER_CHILD = """
import asyncio, json, os, sys, time
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:int(sys.argv[1])]))
sys.path[:0] = [sys.argv[3]]
import bench_transactions as b
import korvane
repeat = int(sys.argv[2])
db = korvane.KorvaneDB()
b.populate(db)
n = 1000
sync = b.best_per_call(lambda: db.execute(b.FIXED), n, repeat)

async def gather():
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        await asyncio.gather(*(db.execute_async(b.FIXED) for _ in range(n)))
        best = min(best, time.perf_counter() - t)
    return best

g = asyncio.run(gather())
print(json.dumps({"cores": len(os.sched_getaffinity(0)), "qps_gather": n / g, "qps_execute_loop": 1 / sync,
                  "ratio": (n / g) * sync}))
"""


def bench_gather(repeat):
    out = []
    here = os.path.dirname(os.path.abspath(__file__))
    for cores in (2, 8):
        if cores > len(os.sched_getaffinity(0)):
            out.append({"cores": cores, "skipped": "fewer processors available"})
            continue
        proc = subprocess.run([sys.executable, "-c", GATHER_CHILD, str(cores), str(repeat), here],
                              capture_output=True, text=True, timeout=600)
        if proc.returncode != 0:
            out.append({"cores": cores, "failed": proc.stderr[-500:]})
        else:
            out.append(json.loads(proc.stdout))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--only", nargs="*", choices=RUNS, default=RUNS)
    args = ap.parse_args()
    import korvane
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        if "tx-memory" in args.only:
            results["tx-memory"] = bench_tx(korvane, None, args.repeat)
        if "tx-log" in args.only:
            results["tx-log"] = bench_tx(korvane, os.path.join(tmp, "db"), args.repeat)
    if "async-overhead" in args.only:
        results["async-overhead"] = bench_async_overhead(korvane, args.repeat)
    if "gather" in args.only:
        results["gather"] = bench_gather(args.repeat)
    for name, figures in results.items():
        print(f"{name}: {json.dumps(figures, indent=None)}")


if __name__ == "__main__":
    main()
