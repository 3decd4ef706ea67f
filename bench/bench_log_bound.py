#!/usr/bin/env python3
"""The log of a database under a writer at full speed, that is never closed.

bound   --nodes live nodes (10k) and one writer at full speed for --seconds: property sets on
        random live nodes (an integer, or a text of --value-pad bytes), and deletes of random
        nodes each replaced by a new one, then os._exit.
        The size of the directory (every file's length) is sampled every 100 ms from another
        process. Reports the peak, the live graph's compacted size (the directory after the
        database is opened again and closed), the bound max(64 MiB, 16x compacted) and the
        writer's throughput in calls per second.
pause   The same writer on a larger graph (--nodes, each with a --pad byte text), until at least
        --jobs compactions or graph images while open have been written. Reports the longest and
        the median writer call, and how many calls took over 50 ms.
close   --rounds closes while a compaction or image runs, against as many closes with none
        running, alternated in one process: each round writes until one is running (a temporary
        file of it is seen) and closes; then reopens, writes as many calls again and closes once
        nothing runs (the directory unchanged for 0.3 s). Reports the median and the
        longest close of each kind, and the ratio of the longest during a job to the median of
        the others.

    python3 bench/bench_log_bound.py [bound|pause|close] [--seconds S] [--nodes N] [--pad B]
                                     [--jobs J] [--rounds R]
"""

import argparse
import contextlib
import gc
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench_reopen import dir_size

MIB = 1 << 20
TMP_NAMES = ("graph.image.tmp", "compaction.tmp")


@contextlib.contextmanager
def scratch(kind):
    """A database path in a temporary directory, removed afterwards; yields (path, its "wal")."""
    work = tempfile.mkdtemp(prefix=f"korvane_bench_{kind}_")
    path = os.path.join(work, "db")
    try:
        yield path, os.path.join(path, "wal")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def job_running(wal_dir):
    try:
        names = os.listdir(wal_dir)
    except OSError:
        return False
    return any(n in names for n in TMP_NAMES)


def load(db, nodes, pad):
    text = "p" * pad
    ids = []
    for i in range(nodes):
        ids.append(db.create_node(["N"], {"i": i, "v": 0, "pad": text} if pad else {"i": i, "v": 0}).id)
    return ids


class Churn:
    """Four property sets to one delete-and-create, on random live nodes."""

    def __init__(self, db, ids, pad, value_pad=0):
        self.db = db
        self.ids = ids
        self.rng = random.Random(7)
        self.text = "q" * pad
        self.value = "v" * value_pad
        self.count = 0

    def step(self):
        db, ids, rng = self.db, self.ids, self.rng
        k = rng.randrange(len(ids))
        self.count += 1
        if self.count % 5:
            db.set_node_property(ids[k], "v", self.value + str(self.count) if self.value else self.count)
            return
        db.delete_node(ids[k])
        props = {"i": self.count, "v": 0, "pad": self.text} if self.text else {"i": self.count, "v": 0}
        ids[k] = db.create_node(["N"], props).id


def writer_child(path, nodes, seconds, value_pad):
    import korvane

    db = korvane.KorvaneDB(path)
    churn = Churn(db, load(db, nodes, 0), 0, value_pad)
    print("loaded", flush=True)
    t0 = time.perf_counter()
    end = t0 + seconds
    clock = time.perf_counter
    while True:
        for _ in range(1024):
            churn.step()
        if clock() >= end:
            break
    spent = clock() - t0
    print(f"{churn.count} {spent:.6f}", flush=True)
    os._exit(0)


def reopen_child(path):
    import korvane

    db = korvane.KorvaneDB(path)
    print(db.node_count, flush=True)
    db.close()
    os._exit(0)


def child(args, *extra):
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), *args, *map(str, extra)],
                            stdout=subprocess.PIPE, text=True)


def run_bound(seconds, nodes, value_pad):
    with scratch("bound") as (path, _):
        proc = child(["--child-writer", path], nodes, seconds, value_pad)
        assert proc.stdout.readline().strip() == "loaded"
        peak = 0
        while proc.poll() is None:
            peak = max(peak, dir_size(path))
            time.sleep(0.1)
        line = proc.stdout.read().split()
        calls, spent = int(line[0]), float(line[1])
        peak = max(peak, dir_size(path))
        reopened = child(["--child-reopen", path])
        live = int(reopened.stdout.read())
        reopened.wait()
        compacted = dir_size(path)
        bound = max(64 * MIB, 16 * compacted)
        print(f"bound  nodes {nodes}  seconds {seconds}  value pad {value_pad}  live after {live}")
        print(f"  peak directory   {peak / MIB:9.2f} MiB")
        print(f"  compacted        {compacted / MIB:9.2f} MiB")
        print(f"  bound            {bound / MIB:9.2f} MiB  ({'within' if peak <= bound else 'OVER'})")
        print(f"  throughput       {calls / spent:9.0f} calls/s  ({calls} calls in {spent:.1f} s)")


def run_pause(nodes, pad, jobs):
    import korvane

    with scratch("pause") as (path, wal_dir):
        db = korvane.KorvaneDB(path)
        churn = Churn(db, load(db, nodes, pad), pad)
        times = []
        clock = time.perf_counter
        seen = 0
        gc.disable()  # a collection of the interpreter's is no pause of the database's
        was_running = False
        t0 = clock()
        while seen < jobs and clock() - t0 < 600:
            for _ in range(256):
                s = clock()
                churn.step()
                times.append(clock() - s)
            running = job_running(wal_dir)
            if was_running and not running:
                seen += 1
            was_running = running
        gc.enable()
        times.sort()
        longest = times[-1]
        median = times[len(times) // 2]
        slow = sum(1 for t in times if t > 0.05)
        print(f"pause  nodes {nodes}  pad {pad}  jobs seen {seen}  calls {len(times)}")
        print(f"  longest call     {longest * 1e3:9.2f} ms")
        print(f"  median call      {median * 1e6:9.2f} us")
        print(f"  calls over 50 ms {slow}")
        db.close()


def wait_idle(wal_dir, settle=0.3):
    """Until the directory has held no temporary file, and not changed, for `settle` seconds: no
    job is started without a write, so none runs then (its rebuild leaves no file to see)."""
    def listing():
        try:
            return sorted((n, os.path.getsize(os.path.join(wal_dir, n))) for n in os.listdir(wal_dir))
        except OSError:  # removed as it was listed: a job is at work
            return None
    last, since = None, time.monotonic()
    while True:
        now = listing()
        if now is None or now != last or job_running(wal_dir):
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= settle:
            return
        time.sleep(0.01)


def run_close(nodes, pad, rounds):
    import korvane

    with scratch("close") as (path, wal_dir):
        db = korvane.KorvaneDB(path)
        churn = Churn(db, load(db, nodes, pad), pad)
        db.close()
        during, idle = [], []
        clock = time.perf_counter
        for _ in range(rounds):
            db = korvane.KorvaneDB(path)
            churn.db = db
            steps = 0
            while not job_running(wal_dir):
                for _ in range(64):
                    churn.step()
                steps += 64
            s = clock()
            db.close()
            during.append(clock() - s)
            # As much log again, closed once nothing runs.
            db = korvane.KorvaneDB(path)
            churn.db = db
            for _ in range(steps):
                churn.step()
            wait_idle(wal_dir)
            s = clock()
            db.close()
            idle.append(clock() - s)
        med_idle = statistics.median(idle)
        print(f"close  nodes {nodes}  pad {pad}  rounds {rounds}")
        print(f"  during a job     median {statistics.median(during) * 1e3:8.1f} ms  longest {max(during) * 1e3:8.1f} ms")
        print(f"  none running     median {med_idle * 1e3:8.1f} ms  longest {max(idle) * 1e3:8.1f} ms")
        print(f"  longest during / median none  {max(during) / med_idle:6.2f}x")
        print(f"  median during / median none   {statistics.median(during) / med_idle:6.2f}x")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child-writer":
        writer_child(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]))
    if len(sys.argv) > 1 and sys.argv[1] == "--child-reopen":
        reopen_child(sys.argv[2])
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("mode", nargs="?", default="bound", choices=["bound", "pause", "close"])
    p.add_argument("--seconds", type=float, default=30.0)
    p.add_argument("--nodes", type=int, default=None)
    p.add_argument("--pad", type=int, default=200)
    p.add_argument("--value-pad", type=int, default=0, help="bound: a text of this many bytes in each property set")
    p.add_argument("--jobs", type=int, default=10)
    p.add_argument("--rounds", type=int, default=100)
    a = p.parse_args()
    if a.mode == "bound":
        run_bound(a.seconds, a.nodes or 10_000, a.value_pad)
    elif a.mode == "pause":
        run_pause(a.nodes or 200_000, a.pad, a.jobs)
    else:
        run_close(a.nodes or 50_000, a.pad, a.rounds)


if __name__ == "__main__":
    main()
