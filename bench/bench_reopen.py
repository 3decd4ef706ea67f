#!/usr/bin/env python3
"""The log of a database that is never closed, and the cost of opening one.

churn   Create/delete pairs (nothing stays alive) in processes that end with os._exit instead of
        close(): each process opens the database, makes --every pairs and exits. Before each
        opening the size of the "wal" directory is taken; the goal is that it stays under
        max(8 MiB, 8 x the live graph) at every opening. Reports the largest log found, the
        slowest opening and the time per pair.
open    Loads bench_peers.py's graph (--nodes nodes with a name and an age, --edges edges with a
        weight) through direct calls in memory (the baseline), then the same at a path, closes it,
        and times its reopening (fastest of --repeat, and the slowest). Reports the opening as a
        ratio of the in-memory load time measured in the same run (goal <= 0.25x), the files the
        close left (the graph image and the log after it), and, when kuzu is importable, their size
        against kuzu's database for the same graph (goal <= 1.2x). --big runs 1M / 10M instead.
        --dir PATH keeps the closed database at PATH and, when PATH already holds one (of the
        same size), reopens it without loading it again (the close time is then not measured).
crashed Loads the same graph at two paths, each in a process of its own: one closes its database,
        the other never does (os._exit, --settle seconds after the load, as a server killed while
        idle; 0: at once). Each is then opened --repeat times, each time in a fresh process from a
        copy of the directory as the load left it, and without a close. Reports the fastest
        opening of each and the ratio never closed / closed, measured in the same run (goal
        <= 1.5x), and what each directory held.

    python3 bench/bench_reopen.py [churn|open|both|crashed] [--pairs N] [--every K] [--nodes N]
                                  [--edges M] [--big] [--repeat R] [--dir PATH] [--settle S]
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


def run_open(nodes, edges, repeat, keep=None):
    import korvane

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import bench_load
    import bench_peers

    graph = bench_load.make_graph(nodes, edges)
    t0 = time.perf_counter()
    mem = bench_peers.load_korvane(graph)
    in_memory = time.perf_counter() - t0
    mem.close()
    del mem
    work = tempfile.mkdtemp(prefix="korvane_bench_open_")
    path = keep or os.path.join(work, "db")
    try:
        closing = float("nan")
        if not (keep and os.path.isdir(os.path.join(keep, "wal"))):
            db = bench_peers.load_korvane(graph, path)
            t1 = time.perf_counter()
            db.close()
            closing = time.perf_counter() - t1
            del db
        wal = os.path.join(path, "wal")
        size = dir_size(wal)
        image = os.path.join(wal, "graph.image")
        image_size = os.path.getsize(image) if os.path.exists(image) else 0
        times = []
        for _ in range(repeat):
            t2 = time.perf_counter()
            db = korvane.KorvaneDB(path)
            times.append(time.perf_counter() - t2)
            assert db.node_count == nodes and db.edge_count == edges
            db.close()
            del db
        opening = min(times)
        closed = "not measured (reused)" if closing != closing else f"{closing:.3f} s"
        print(f"open: {nodes} nodes / {edges} edges: in-memory load {in_memory:.3f} s; the close {closed}; "
              f"opening after it {opening:.3f} s (slowest {max(times):.3f} s) = {opening / in_memory:.3f}x the load "
              f"(goal <= 0.25x); on disk {size / MIB:.1f} MiB, of which the graph image {image_size / MIB:.1f} MiB")
        try:
            import kuzu
        except ImportError:
            print("open: kuzu not importable: no size comparison")
            return
        kdb, conn = bench_peers.load_kuzu(kuzu, graph, work)
        del conn, kdb
        kpath = os.path.join(work, "kuzu")
        ksize = dir_size(kpath) if os.path.isdir(kpath) else os.path.getsize(kpath)
        for extra in ("kuzu.wal",):
            if os.path.exists(os.path.join(work, extra)):
                ksize += os.path.getsize(os.path.join(work, extra))
        t3 = time.perf_counter()
        kdb = kuzu.Database(kpath)
        kopen = time.perf_counter() - t3
        del kdb
        print(f"open: kuzu's database {ksize / MIB:.1f} MiB, opened in {kopen:.3f} s; ours on disk {size / ksize:.2f}x "
              f"its size (goal <= 1.2x)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def load_segment(path, nodes, edges, settle):
    """Run in a child: load the graph at `path`; close it (settle < 0) or end without closing."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import bench_load
    import bench_peers

    db = bench_peers.load_korvane(bench_load.make_graph(nodes, edges), path)
    if settle < 0:
        db.close()
        return
    time.sleep(settle)
    os._exit(0)


def open_segment(path, nodes, edges):
    """Run in a child: open the database at `path`, print the time it took, end without closing."""
    import korvane

    t0 = time.perf_counter()
    db = korvane.KorvaneDB(path)
    took = time.perf_counter() - t0
    assert db.node_count == nodes and db.edge_count == edges, (db.node_count, db.edge_count)
    print(f"{took:.6f}", flush=True)
    os._exit(0)


def describe(wal):
    image = os.path.join(wal, "graph.image")
    logs = sum(os.path.getsize(os.path.join(wal, f)) for f in os.listdir(wal) if f.startswith("wal_"))
    held = os.path.getsize(image) / MIB if os.path.exists(image) else 0.0
    return f"image {held:.1f} MiB, log {logs / MIB:.1f} MiB"


def run_crashed(nodes, edges, repeat, settle):
    work = tempfile.mkdtemp(prefix="korvane_bench_crashed_")
    try:
        paths = {"closed": os.path.join(work, "closed"), "never closed": os.path.join(work, "crashed")}
        for name, path in paths.items():
            subprocess.run([sys.executable, __file__, "_load", path, str(nodes), str(edges),
                            str(-1 if name == "closed" else settle)], check=True)
        best = {}
        for name, path in paths.items():
            times = []
            for _ in range(repeat):
                copy = path + ".copy"
                shutil.rmtree(copy, ignore_errors=True)
                shutil.copytree(path, copy)
                out = subprocess.run([sys.executable, __file__, "_open", copy, str(nodes), str(edges)], check=True,
                                     capture_output=True, text=True).stdout
                times.append(float(out.split()[0]))
            best[name] = min(times)
            print(f"crashed: {nodes} nodes / {edges} edges, {name}: opens in {best[name]:.3f} s "
                  f"(slowest {max(times):.3f} s); {describe(os.path.join(path, 'wal'))}")
        ratio = best["never closed"] / best["closed"]
        print(f"crashed: {nodes} nodes / {edges} edges, killed {settle:g} s after the load: never closed / closed "
              f"= {ratio:.2f}x (goal <= 1.5x)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "_segment":
        churn_segment(sys.argv[2], int(sys.argv[3]))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "_load":
        load_segment(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "_open":
        open_segment(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return
    p = argparse.ArgumentParser()
    p.add_argument("what", nargs="?", default="both", choices=["churn", "open", "both", "crashed"])
    p.add_argument("--pairs", type=int, default=1_000_000)
    p.add_argument("--every", type=int, default=100_000)
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--edges", type=int, default=1_000_000)
    p.add_argument("--big", action="store_true", help="open: 1M nodes / 10M edges")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--dir", help="open: keep the closed database here, and reuse it when it exists")
    p.add_argument("--settle", type=float, default=5.0,
                   help="crashed: seconds the never-closed process idles after its load before it ends")
    a = p.parse_args()
    if a.big:
        a.nodes, a.edges = 1_000_000, 10_000_000
    if a.what in ("churn", "both"):
        run_churn(a.pairs, a.every)
    if a.what in ("open", "both"):
        run_open(a.nodes, a.edges, a.repeat, a.dir)
    if a.what == "crashed":
        run_crashed(a.nodes, a.edges, a.repeat, a.settle)


if __name__ == "__main__":
    main()
