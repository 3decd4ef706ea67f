#!/usr/bin/env python3
"""Python threads beside engine work, in one run: the throughput of 1 and of --threads threads
running the same query (each call about --ms milliseconds), as a ratio against the one thread;
and the longest stall a heartbeat thread (a 1 ms sleep in a loop) sees while the main thread runs
that query, against its longest stall while the main thread sleeps (the baseline). The aim: 4
threads at least 2.5x the throughput of one on 4 cores, and a worst stall under 10 ms.

    python3 bench/bench_threads.py [--threads N] [--ms MS] [--calls C] [--path DIR]

With --path the database is persistent (its log in DIR, which must not exist yet); the default
is in memory. A third figure times direct writes to a persistent database from the same number
of threads against one (each write is fsynced: the threads overlap their waits).
"""

import argparse
import multiprocessing
import os
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import korvane


def sized_query(db, ms):
    """A label count of P-nodes whose cross product takes about `ms` milliseconds."""
    n = 100
    while True:
        for i in range(db.node_count, n):
            db.create_node(["P"], {"i": i})
        query = "MATCH (a:P), (b:P) WHERE a.i + b.i = -1 RETURN a.i"
        start = time.perf_counter()
        db.execute(query)
        took = (time.perf_counter() - start) * 1000
        if took >= ms or n >= 100000:
            return query, took
        n = int(n * max(1.2, min(2.0, (ms / max(took, 0.01)) ** 0.5)))


_child_db = None


def _child_warm(nodes):
    """In a pool process: a database of its own holding the same P-nodes."""
    global _child_db
    _child_db = korvane.KorvaneDB()
    for i in range(nodes):
        _child_db.create_node(["P"], {"i": i})


def _child_query(work):
    query, calls = work
    for _ in range(calls):
        _child_db.execute(query)


def throughput(db, query, threads, calls):
    start = time.perf_counter()
    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(lambda _: db.execute(query), range(calls)))
    return calls / (time.perf_counter() - start)


def worst_stall(during, seconds=None):
    """The longest gap between a heartbeat thread's 1 ms ticks while `during()` runs."""
    stop = threading.Event()
    worst = [0.0]

    def beat():
        last = time.perf_counter()
        while not stop.is_set():
            time.sleep(0.001)
            now = time.perf_counter()
            worst[0] = max(worst[0], now - last)
            last = now

    t = threading.Thread(target=beat)
    t.start()
    time.sleep(0.05)
    worst[0] = 0.0
    during()
    stop.set()
    t.join()
    return worst[0] * 1000


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--ms", type=float, default=100)
    ap.add_argument("--calls", type=int, default=24)
    ap.add_argument("--path")
    args = ap.parse_args()

    db = korvane.KorvaneDB(args.path) if args.path else korvane.KorvaneDB()
    query, took = sized_query(db, args.ms)
    print(f"query: {db.node_count} nodes, {took:.1f} ms per call; {os.cpu_count()} processors")

    one = throughput(db, query, 1, args.calls)
    many = throughput(db, query, args.threads, args.calls)
    # What the machine gives at this moment: the same calls split over processes, which share
    # nothing (on a busy machine the threads' ratio can be no better than this).
    with multiprocessing.get_context("fork").Pool(args.threads, _child_warm, (db.node_count,)) as procs:
        procs.map(_child_query, [("MATCH (n:P) RETURN count(n) AS c", 1)] * args.threads * 4)  # every process started
        start = time.perf_counter()
        procs.map(_child_query, [(query, args.calls // args.threads)] * args.threads)
        by_processes = args.calls // args.threads * args.threads / (time.perf_counter() - start)
    print(f"throughput: 1 thread {one:.2f} calls/s, {args.threads} threads {many:.2f} calls/s, "
          f"ratio {many / one:.2f}x (aim >= 2.5x on 4 cores); {args.threads} processes "
          f"{by_processes / one:.2f}x (the machine's parallelism now, load {os.getloadavg()[0]:.1f})")

    idle = worst_stall(lambda: time.sleep(1.0))
    busy = worst_stall(lambda: [db.execute(query) for _ in range(5)])
    print(f"heartbeat worst stall: {busy:.2f} ms during 5 queries, {idle:.2f} ms while sleeping "
          f"(ratio {busy / max(idle, 0.001):.2f}x; aim < 10 ms)")

    with tempfile.TemporaryDirectory() as tmp:
        wal = korvane.KorvaneDB(os.path.join(tmp, "db"))
        writes = 400

        def write_rate(threads):
            start = time.perf_counter()
            with ThreadPoolExecutor(threads) as pool:
                list(pool.map(lambda i: wal.create_node(["W"], {"i": i}), range(writes)))
            return writes / (time.perf_counter() - start)

        w1 = write_rate(1)
        wn = write_rate(args.threads)
        print(f"fsynced direct writes: 1 thread {w1:.0f}/s, {args.threads} threads {wn:.0f}/s, "
              f"ratio {wn / w1:.2f}x")
        wal.close()
    db.close()


if __name__ == "__main__":
    main()
