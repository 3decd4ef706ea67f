#!/usr/bin/env python3
"""The log of a database that is never closed, and the cost of opening one.

churn   Create/delete pairs (nothing stays alive) in processes that end with os._exit instead of
        close(): each process opens the database, makes --every pairs and exits. Before each
        opening the size of the "wal" directory is taken; the goal is that it stays under
        max(8 MiB, 8 x the live graph) at every opening. Reports the largest log found, the
        slowest opening and the time per pair.
open    Loads --nodes nodes and --edges edges (with one property each) through direct calls in
        memory (the baseline), then the same at a path, closes it, and times the reopening.
        Reports the opening time as a ratio of the in-memory load time.

    python3 bench/bench_reopen.py [churn|open|both] [--pairs N] [--every K] [--nodes N] [--edges M]
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20


def dir_size(path):
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            try:
                total += os.path.getsize(os.path.join(root, f))
            except OSError:
                pass
    return total


def churn_segment(path, pairs):
    """Run in a child: open, make `pairs` create/delete pairs, end without closing."""
    import korvane

    t0 = time.perf_counter()
    db = korvane.KorvaneDB(path)
    opened = time.perf_counter() - t0
    t1 = time.perf_counter()
    worst = 0.0
    clock = time.perf_counter
    for _ in range(pairs):
        s = clock()
        n = db.create_node(["T"])
        db.delete_node(n.id)
        worst = max(worst, clock() - s)
    spent = time.perf_counter() - t1
    print(f"{opened:.6f} {spent:.6f} {worst:.6f}", flush=True)
    os._exit(0)


def run_churn(pairs, every):
    work = tempfile.mkdtemp(prefix="korvane_bench_reopen_")
    path = os.path.join(work, "db")
    try:
        largest = 0
        slowest = 0.0
        total = 0.0
        longest_pair = 0.0
        done = 0
        while done < pairs:
            n = min(every, pairs - done)
            found = dir_size(os.path.join(path, "wal")) if os.path.exists(path) else 0
            largest = max(largest, found)
            out = subprocess.run([sys.executable, __file__, "_segment", path, str(n)], check=True,
                                 capture_output=True, text=True).stdout.split()
            opened, spent, worst = float(out[0]), float(out[1]), float(out[2])
            slowest = max(slowest, opened)
            longest_pair = max(longest_pair, worst)
            total += spent
            done += n
            print(f"  after {done:>8} pairs: log at opening {found / MIB:7.2f} MiB, opening {opened:.3f} s")
        found = dir_size(os.path.join(path, "wal"))
        largest = max(largest, found)
        print(f"churn: {pairs} pairs, reopened every {every}: largest log at an opening {largest / MIB:.2f} MiB "
              f"(goal < 8 MiB with nothing alive), slowest opening {slowest:.3f} s, "
              f"{total / pairs * 1e6:.2f} us per pair, longest pair {longest_pair * 1e3:.2f} ms")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def load(db, nodes, edges, seed=7):
    rnd = random.Random(seed)
    ids = [db.create_node(["Person"], {"age": i % 90}).id for i in range(nodes)]
    for _ in range(edges):
        db.create_edge(ids[rnd.randrange(nodes)], ids[rnd.randrange(nodes)], "KNOWS", {"w": 1.0})


def run_open(nodes, edges):
    import korvane

    t0 = time.perf_counter()
    mem = korvane.KorvaneDB()
    load(mem, nodes, edges)
    in_memory = time.perf_counter() - t0
    del mem
    work = tempfile.mkdtemp(prefix="korvane_bench_open_")
    path = os.path.join(work, "db")
    try:
        db = korvane.KorvaneDB(path)
        load(db, nodes, edges)
        db.close()
        del db
        size = dir_size(os.path.join(path, "wal"))
        t1 = time.perf_counter()
        db = korvane.KorvaneDB(path)
        opening = time.perf_counter() - t1
        assert db.node_count == nodes
        print(f"open: {nodes} nodes / {edges} edges: in-memory load {in_memory:.3f} s, opening after close "
              f"{opening:.3f} s = {opening / in_memory:.3f}x the load (goal <= 0.25x), log {size / MIB:.1f} MiB")
        db.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "_segment":
        churn_segment(sys.argv[2], int(sys.argv[3]))
        return
    p = argparse.ArgumentParser()
    p.add_argument("what", nargs="?", default="both", choices=["churn", "open", "both"])
    p.add_argument("--pairs", type=int, default=1_000_000)
    p.add_argument("--every", type=int, default=100_000)
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--edges", type=int, default=1_000_000)
    a = p.parse_args()
    if a.what in ("churn", "both"):
        run_churn(a.pairs, a.every)
    if a.what in ("open", "both"):
        run_open(a.nodes, a.edges)


if __name__ == "__main__":
    main()
