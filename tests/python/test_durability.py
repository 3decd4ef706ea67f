"""What a database at a path keeps, and who owns its directory: process deaths and exits, a
directory opened twice, damaged and odd files in its log directory."""

import gc
import logging
import os
import collections
import random
import select
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import time
import zlib

import pytest

import korvane

K = korvane.KorvaneDB


def run(code, *args, timeout=60):
    """Runs Python code in a fresh interpreter; returns (returncode, stdout, stderr)."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], capture_output=True,
                         text=True, timeout=timeout)
    return out.returncode, out.stdout, out.stderr


def log_files(path):
    wal = path / "wal"
    return sorted(p.name for p in wal.iterdir() if p.suffix == ".log")


def frames_of(data):
    """Splits the bytes of a log file into its frames (length, payload, checksum)."""
    out, pos = [], 0
    while pos + 4 <= len(data):
        (n,) = struct.unpack_from("<I", data, pos)
        out.append(data[pos:pos + 8 + n])
        pos += 8 + n
    assert pos == len(data)
    return out


# ---- One database per directory ----

def test_opening_a_directory_whose_database_lives_returns_that_database(tmp_path):
    path = str(tmp_path / "db")
    db = K(path)
    a = db.create_node(["A"])
    again = K(path)  # no second owner: a handle on the same database
    assert again.get_node(a.id).labels == ["A"]
    b = again.create_node(["B"])
    assert db.get_node(b.id).labels == ["B"] and (db.node_count, again.node_count) == (2, 2)
    db = K.open(path)  # re-running the constructor while the old object still lives keeps working
    assert db.node_count == 2
    del db, again
    gc.collect()
    assert K(path).node_count == 2


def checkpoints_in(path):
    """How many checkpoint records the database's log holds."""
    return sum(f[4] == 8 for name in log_files(path) for f in frames_of((path / "wal" / name).read_bytes()))


def test_close_on_any_handle_closes_it_for_all_and_a_new_handle_reopens_it(tmp_path):
    path = tmp_path / "db"
    first = K(str(path))
    second = K(str(path))
    first.create_node([])
    second.close()  # a commit and a checkpoint, for both handles
    assert checkpoints_in(path) == 1
    first.close()  # already closed
    assert checkpoints_in(path) == 1
    third = K(str(path))  # the same database, marked open again: its close checkpoints again
    third.create_node([])
    third.close()
    assert checkpoints_in(path) == 2
    assert first.node_count == 2


OPEN_ELSEWHERE = """
    import sys, korvane
    try:
        db = korvane.KorvaneDB(sys.argv[1])
        print("opened", db.node_count)
    except RuntimeError as e:
        print("refused", e)
"""


def test_another_process_cannot_open_a_directory_in_use(tmp_path):
    path = tmp_path / "db"
    db = K(str(path))
    db.create_node(["A"])
    db.close()  # writes after close are still logged, so closing does not give the directory up
    code, out, err = run(OPEN_ELSEWHERE, path)
    assert code == 0, err
    assert out.strip() == f'refused I/O error: database directory "{path}" is already in use by another open database'
    del db
    gc.collect()
    code, out, err = run(OPEN_ELSEWHERE, path)
    assert (code, out.strip()) == (0, "opened 1"), err


def test_a_forked_child_does_not_share_its_parents_database(tmp_path):
    path = str(tmp_path / "db")
    db = K(path)
    db.create_node([])
    pid = os.fork()
    if pid == 0:  # the child: its copy of the open-directory table must not hand it the parent's log
        try:
            K(path)
            os._exit(1)
        except RuntimeError as e:
            os._exit(0 if "already in use by another open database" in str(e) else 2)
        except BaseException:
            os._exit(3)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert K(path).create_node([]).id == 1


SYNCER_PROGRAM = textwrap.dedent("""
    import gc, os, sys, time
    import korvane

    def syncer_threads():
        # The log syncer threads of this process (they are named so).
        names = []
        for task in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{task}/comm") as f:
                    names.append(f.read().strip())
            except OSError:
                pass  # a thread that ended meanwhile
        return names.count("korvane-syncer")

    def no_syncer_left():
        # A joined thread's task can stay listed for a moment while the kernel ends it; one that
        # was never stopped stays for good.
        deadline = time.monotonic() + 5
        while syncer_threads() and time.monotonic() < deadline:
            time.sleep(0.001)
        return syncer_threads() == 0

    path, end = sys.argv[1], sys.argv[2]
    db = korvane.KorvaneDB(path)
    db.create_node(["N"])
    assert syncer_threads() == 1  # it forces the log 100 ms after a write at the latest
    if end == "close":
        db.close()
    elif end == "drop":
        del db
        gc.collect()
    else:
        pid = os.fork()
        if pid == 0:  # no thread of the parent's is here; the database is refused, as it was
            try:
                db.create_node([])
                os._exit(1)
            except RuntimeError as e:
                os._exit(0 if "opened in another process" in str(e) and syncer_threads() == 0 else 2)
            except BaseException:
                os._exit(3)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
    assert no_syncer_left()
    again = korvane.KorvaneDB(path)  # the same database when it lives on, writing as before
    again.create_node(["N"])
    assert syncer_threads() == 1
    assert again.node_count == 2
    again.close()
    assert no_syncer_left()
""")


# In a fresh interpreter: the count is of the whole process, which other tests' databases share.
@pytest.mark.parametrize("end", ["close", "drop", "fork"])
def test_no_log_syncer_thread_outlives_a_close_a_drop_or_a_fork(tmp_path, end):
    done = subprocess.run([sys.executable, "-c", SYNCER_PROGRAM, str(tmp_path / "db"), end],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


# ---- Process deaths and exits ----

def test_writes_survive_os_exit(tmp_path):
    code, out, err = run("""
        import os, sys, korvane
        db = korvane.KorvaneDB(sys.argv[1])
        for i in range(10):
            db.create_node(["N"], {"i": i})
        db.set_node_property(3, "i", 33)
        os._exit(0)  # no close, no destructor, no flush
    """, tmp_path / "db")
    assert code == 0, err
    db = K(str(tmp_path / "db"))
    assert [db.get_node(i)["i"].as_int() for i in range(10)] == [0, 1, 2, 33, 4, 5, 6, 7, 8, 9]
    assert db.create_node([]).id == 10  # ids are not handed out twice


def test_the_zeros_allocated_ahead_of_the_log_are_cut_off_quietly(tmp_path, caplog):
    # The log file grows ahead of its records; a process that ends without closing leaves zeros
    # after them, which the next opening reads as the end of the log, without a warning.
    code, _, err = run("""
        import os, sys, korvane
        db = korvane.KorvaneDB(sys.argv[1])
        for i in range(10):
            db.create_node(["N"], {"i": i})
        os._exit(0)
    """, tmp_path / "db")
    assert code == 0, err
    wal = tmp_path / "db" / "wal"
    (name,) = log_files(tmp_path / "db")
    data = (wal / name).read_bytes()
    assert len(data) == 1 << 20 and data.rstrip(b"\0") != data
    with caplog.at_level(logging.WARNING, logger="korvane"):
        db = K(str(tmp_path / "db"))
        assert db.node_count == 10
        db.create_node(["N"], {"i": 10})
        db.close()
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert sorted(p.name for p in wal.iterdir() if "set-aside" in p.name) == []
    # A closed log ends at its last record.
    for name in log_files(tmp_path / "db"):
        frames = frames_of((wal / name).read_bytes())
        assert frames and all(struct.unpack_from("<I", f)[0] > 0 for f in frames)  # no zero is left
    assert K(str(tmp_path / "db")).node_count == 11


def test_a_load_that_stops_short_of_the_compaction_size_is_still_imaged_while_open(tmp_path):
    # Nodes only (nothing for a compaction to gain), about 3 MiB of log, then the writer stops:
    # the image is due at 1 MiB, so it is written while the process lives, with no later write
    # to look at the log again.
    code, out, err = run("""
        import os, sys, time, korvane
        db = korvane.KorvaneDB(sys.argv[1])
        for i in range(40_000):
            db.create_node(["P"], {"i": i, "pad": "x" * 20})
        image = os.path.join(sys.argv[1], "wal", "graph.image")
        deadline = time.monotonic() + 30
        while not os.path.exists(image) and time.monotonic() < deadline:
            time.sleep(0.01)
        print(os.path.exists(image), flush=True)
        os._exit(0)
    """, tmp_path / "db")
    assert code == 0, err
    assert out.split() == ["True"]
    assert K(str(tmp_path / "db")).node_count == 40_000


def test_a_database_never_closed_keeps_its_log_small(tmp_path):
    # Creations and deletions past the compaction size, in a process that ends with os._exit:
    # the log is compacted while it is written, not only at a close that never comes.
    code, out, err = run("""
        import os, sys, time, korvane
        db = korvane.KorvaneDB(sys.argv[1])
        kept = db.create_node(["Kept"], {"k": 1}).id
        for i in range(130_000):
            db.delete_node(db.create_node(["T"], {"i": i}).id)
        wal = os.path.join(sys.argv[1], "wal")
        def log_size():
            return sum(os.path.getsize(os.path.join(wal, n)) for n in os.listdir(wal) if n.endswith(".log"))
        # The compaction runs on a thread of its own: wait (bounded) until it has replaced the log.
        deadline = time.monotonic() + 60
        while (os.path.exists(os.path.join(wal, "compaction.tmp")) or log_size() >= 4 << 20) and time.monotonic() < deadline:
            time.sleep(0.01)
        print(kept, flush=True)
        os._exit(0)
    """, tmp_path / "db", timeout=120)
    assert code == 0, err
    wal = tmp_path / "db" / "wal"
    size = sum(p.stat().st_size for p in wal.iterdir() if p.suffix == ".log")
    assert size < 4 << 20  # 130k pairs take over 5 MiB of log
    db = K(str(tmp_path / "db"))
    kept = int(out.split()[0])
    assert db.node_count == 1 and db.get_node(kept)["k"].as_int() == 1
    assert db.create_node([]).id == kept + 130_001  # no id handed out twice


def test_a_close_during_a_compaction_or_image_while_open_gives_it_up_and_loses_nothing(tmp_path, caplog):
    # Each round churns (property sets, deletes and creates) until the compaction's thread is
    # seen writing its temporary file, then closes: the close gives that job up, and its own
    # compaction and image replace it. Nothing of the job is left, nothing is told as a failure,
    # and a fresh process finds exactly the acknowledged graph.
    path = str(tmp_path / "db")
    wal = tmp_path / "db" / "wal"
    temporary = ("graph.image.tmp", "compaction.tmp")
    rnd = random.Random(11)
    db = K(path)
    live = {db.create_node(["N"], {"v": v, "pad": "p" * 200}).id: v for v in range(20_000)}
    ids = list(live)
    v = len(ids)
    with caplog.at_level(logging.WARNING, logger="korvane"):
        for _ in range(6):
            db = K(path)
            for step in range(4_000_000):
                k = rnd.randrange(len(ids))
                v += 1
                if step % 5:
                    db.set_node_property(ids[k], "v", v)
                    live[ids[k]] = v
                else:
                    assert db.delete_node(ids[k])
                    del live[ids[k]]
                    ids[k] = db.create_node(["N"], {"v": v, "pad": "p" * 200}).id
                    live[ids[k]] = v
                if step % 64 == 0 and any((wal / name).exists() for name in temporary):
                    break
            else:
                pytest.fail("no compaction or image was ever seen running")
            db.close()
            assert not [name for name in temporary if (wal / name).exists()]
    assert not [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    del db
    gc.collect()
    code, out, err = run("""
        import sys, korvane
        db = korvane.KorvaneDB(sys.argv[1])
        rows = db.execute("MATCH (n:N) RETURN n, n.v").to_list()
        print(sorted((row["n"], row["n.v"]) for row in rows))
    """, path)
    assert code == 0, err
    assert out.strip() == str(sorted(live.items()))


def test_a_killed_writer_keeps_every_acknowledged_write(tmp_path):
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import sys, korvane
        db = korvane.KorvaneDB(sys.argv[1])
        i = 0
        while True:
            db.create_node(["N"], {"i": i})
            i += 1
            print(i, flush=True)
    """), str(tmp_path / "db")], stdout=subprocess.PIPE)
    fd = proc.stdout.fileno()
    pending = b""
    acknowledged = 0

    def take(chunk):
        nonlocal pending, acknowledged
        *lines, pending = (pending + chunk).split(b"\n")
        if lines:
            acknowledged = int(lines[-1])

    while acknowledged < 300:
        chunk = os.read(fd, 65536)
        assert chunk, "the writer ended on its own"
        take(chunk)
    # Stopped first and its reports drained, so every write it acknowledged is counted; at most
    # the one between its return and its report is in flight.
    proc.send_signal(signal.SIGSTOP)
    os.waitpid(proc.pid, os.WUNTRACED)
    os.set_blocking(fd, False)
    try:
        while chunk := os.read(fd, 65536):
            take(chunk)
    except BlockingIOError:
        pass
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    db = K(str(tmp_path / "db"))
    n = db.node_count
    assert acknowledged <= n <= acknowledged + 1
    assert all(db.get_node(i)["i"].as_int() == i for i in range(n))


def test_writes_from_many_threads_at_once_are_all_kept(tmp_path):
    # Each thread makes nodes, and edges between its own nodes (each needs the nodes it names),
    # then the process ends without a close. Every write is acknowledged, so all are there.
    code, out, err = run("""
        import os, sys, threading, korvane
        db = korvane.KorvaneDB(sys.argv[1])
        made = [[] for _ in range(4)]

        def work(t):
            mine = made[t]
            for i in range(400):
                n = db.create_node(["T%d" % t], {"t": t, "i": i})
                mine.append(n.id)
                if i:
                    db.create_edge(mine[i - 1], n.id, "NEXT", {"i": i})

        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        print(";".join(",".join(map(str, ids)) for ids in made), flush=True)
        os._exit(0)
    """, tmp_path / "db")
    assert code == 0, err
    made = [[int(x) for x in part.split(",")] for part in out.strip().split(";")]
    db = K(str(tmp_path / "db"))
    assert db.node_count == 4 * 400
    assert db.edge_count == 4 * 399
    for t, ids in enumerate(made):
        for i, node_id in enumerate(ids):
            node = db.get_node(node_id)
            assert node.labels == [f"T{t}"]
            assert (node["t"].as_int(), node["i"].as_int()) == (t, i)
        rows = db.execute(f"MATCH (a:T{t})-[e:NEXT]->(b:T{t}) RETURN a.i, e.i, b.i").to_list()
        assert sorted((r["a.i"], r["e.i"], r["b.i"]) for r in rows) == \
            [(i - 1, i, i) for i in range(1, 400)]


# ---- Kill -9 campaigns across compactions while open ----

# Writer threads churn their own nodes (mostly deletions, so the log passes the compaction rule
# every few thousand calls) and report each call through one unbuffered write() to the pipe:
# "s"/"d" before a change begins, "c"/"S"/"D" after a call returned. Values are large so the log
# grows fast; every thread keeps at most 16 nodes alive, so the live graph stays small.
CHURN_WRITER = """
    import os, random, sys, threading, korvane
    path, threads, seed, first = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    db = korvane.KorvaneDB(path)
    pad = "x" * 1000

    def report(line):
        os.write(1, line.encode())  # far below PIPE_BUF: one line arrives whole, never split

    def work(t):
        rnd = random.Random(seed * 100 + t)
        mine, v = [], first  # above every value of the runs before
        while True:
            v += 1
            r = rnd.random()
            if not mine or (r < 0.4 and len(mine) < 16):
                n = db.create_node(["W"], {"t": t, "v": v, "pad": pad})
                report(f"c {n.id} {t} {v}\\n")
                mine.append(n.id)
            elif r < 0.6:
                i = mine[rnd.randrange(len(mine))]
                report(f"s {i} {t} {v}\\n")
                db.set_node_property(i, "v", v)
                report(f"S {i} {t} {v}\\n")
            else:
                i = mine.pop(rnd.randrange(len(mine)))
                report(f"d {i} {t} {v}\\n")
                assert db.delete_node(i)
                report(f"D {i} {t} {v}\\n")

    def stop(args):  # a writer that fails ends the process, which the parent sees
        sys.__excepthook__(args.exc_type, args.exc_value, args.exc_traceback)
        os._exit(3)

    threading.excepthook = stop
    for t in range(threads):
        threading.Thread(target=work, args=(t,)).start()
"""


RUN_VALUES = 10**9  # the values a writer run uses: run * RUN_VALUES on


class Acknowledged:
    """What the writers of every run so far reported, and the state the last reopening showed."""

    def __init__(self):
        self.alive = {}       # node id -> (thread, value): created and not being deleted
        self.deleted = set()
        self.last_value = {}  # (thread, run) -> the last value it used in a call
        self.runs = 0         # writer runs since the last check
        self.setting = {}     # node id -> value being set, not yet acknowledged
        self.deleting = set()

    def take(self, line):
        op, i, t, v = line.split()
        i, t, v = int(i), int(t), int(v)
        self.last_value[t, v // RUN_VALUES] = v
        if op == "c":
            self.alive[i] = (t, v)
        elif op == "s":
            self.setting[i] = v
        elif op == "S":
            self.alive[i] = (t, v)
            del self.setting[i]
        elif op == "d":
            self.deleting.add(i)
        elif op == "D":
            del self.alive[i]
            self.deleting.discard(i)
            self.deleted.add(i)

    def check(self, db, threads):
        """Every acknowledged write is there, nothing deleted is back, a property holds its last
        acknowledged value or the one being set; then takes what is there as the state."""
        found = {row["n"]: (row["n.t"], row["n.v"], row["n.pad"])
                 for row in db.execute("MATCH (n:W) RETURN n, n.t, n.v, n.pad").to_list()}
        assert not self.deleted & found.keys(), "deleted nodes are back"
        for i, (t, v) in self.alive.items():
            if i not in found:
                assert i in self.deleting, f"lost node {i}"
                self.deleted.add(i)
                continue
            allowed = {v, self.setting[i]} if i in self.setting else {v}
            assert found[i][:2] in {(t, a) for a in allowed}, (i, found[i][:2], allowed)
        # A creation whose call had not returned may be there: at most one per thread and run,
        # of a value its thread never reported.
        unreported = {i: f for i, f in found.items() if i not in self.alive}
        per_thread = collections.Counter(t for t, _, _ in unreported.values())
        assert all(0 <= t < threads and n <= self.runs for t, n in per_thread.items()), unreported
        assert all(v > self.last_value.get((t, v // RUN_VALUES), 0) for t, v, _ in unreported.values()), unreported
        assert all(pad == "x" * 1000 for _, _, pad in found.values())
        self.alive = {i: (t, v) for i, (t, v, _) in found.items()}
        self.runs, self.setting, self.deleting = 0, {}, set()


def highest_log_number(wal):
    return max((int(n[4:-4]) for n in os.listdir(wal) if n.startswith("wal_") and n.endswith(".log")), default=0)


def kill_campaign(path, threads, runs, seed):
    """Runs a churning writer process `runs` times over one database and kills it with SIGKILL:
    after a random number of reports, or a random moment after a compaction has begun. Reopens
    and checks after the last run and most others (else the next writer opens the log as it was
    left). Returns (compactions the writers crossed, kills while one ran, checked reopenings)."""
    rnd = random.Random(seed)
    acked = Acknowledged()
    wal = os.path.join(path, "wal")
    crossed = during = reopened = 0
    for run_number in range(runs):
        proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHURN_WRITER), path, str(threads),
                                 str(seed * 1000 + run_number), str(run_number * RUN_VALUES)], stdout=subprocess.PIPE)
        acked.runs += 1
        fd = proc.stdout.fileno()
        start = highest_log_number(wal) if os.path.isdir(wal) else 0
        # Killed after some reports, or at a moment spread from the start of the first, second
        # or third compaction this writer makes.
        at_compaction = rnd.random() < 0.5
        reports_left = rnd.randrange(500, 40_000)
        compactions_first = rnd.randrange(3)
        delay = rnd.choice([0, rnd.uniform(0, 0.002), rnd.uniform(0, 0.02)])
        pending = b""
        killed_at = None
        deadline = time.monotonic() + 20  # bounded: the writer is killed by then whatever happened
        while killed_at is None:
            now = time.monotonic()
            if select.select([fd], [], [], 0.001)[0]:
                chunk = os.read(fd, 1 << 16)
                assert chunk, f"the writer ended on its own: {proc.wait()}"
                *lines, pending = (pending + chunk).split(b"\n")
                for line in lines:
                    acked.take(line.decode())
                reports_left -= len(lines)
            compacting = os.path.exists(os.path.join(wal, "compaction.tmp"))
            if (at_compaction and compacting and delay is not None
                    and highest_log_number(wal) - start >= compactions_first):
                killed_at, delay = now + delay, None
            if (not at_compaction and reports_left <= 0) or now > deadline:
                killed_at = now
            while killed_at is not None and time.monotonic() < killed_at:
                pass
        during += os.path.exists(os.path.join(wal, "compaction.tmp"))
        proc.kill()
        proc.wait()
        # Everything it wrote before it died is in the pipe.
        while chunk := os.read(fd, 1 << 16):
            *lines, pending = (pending + chunk).split(b"\n")
            for line in lines:
                acked.take(line.decode())
        proc.stdout.close()
        crossed += highest_log_number(wal) - start
        if run_number + 1 < runs and rnd.random() < 0.3:
            continue  # the next writer opens what this one left (and may be killed compacting it)
        db = K(path)
        reopened += 1
        acked.check(db, threads)
        # A kill, even during a copy into the log, leaves nothing to set aside.
        assert not [n for n in os.listdir(wal) if "set-aside" in n], os.listdir(wal)
        # The survivors of earlier runs are deleted but a few, so that the live graph stays
        # small and the log keeps passing the compaction rule.
        for i in sorted(acked.alive)[:-64]:
            assert db.delete_node(i)
            del acked.alive[i]
            acked.deleted.add(i)
        db.close()
        del db  # lets the directory go for the next writer
    return crossed, during, reopened


@pytest.mark.parametrize("threads", [1, 4, 8])
def test_a_writer_killed_across_compactions_keeps_every_acknowledged_write(tmp_path, threads):
    # About half a second a run; KORVANE_KILL_RUNS=200 for a long campaign by hand.
    runs = int(os.environ.get("KORVANE_KILL_RUNS", "6"))
    crossed, during, reopened = kill_campaign(str(tmp_path / "db"), threads, runs, seed=threads)
    print(f"{threads} writers: {runs} kills ({during} while compacting), {reopened} checked reopenings, "
          f"{crossed} compactions crossed")


DAEMON_HOLDS_DB = """
    import sys, threading, time, korvane
    db = korvane.KorvaneDB(sys.argv[1])
    threading.Thread(target=lambda d=db: time.sleep(3600), daemon=True).start()
    for i in range(5):
        db.create_node(["N"])
    print("written", flush=True)  # the writes go into a mapping of the log: no write() to see
    # the interpreter ends with the database still referenced: it is never destroyed
"""


def test_interpreter_exit_syncs_databases_that_are_never_destroyed(tmp_path):
    if shutil.which("strace") is None:
        pytest.skip("needs strace to see the fsync")
    path = tmp_path / "db"
    trace = tmp_path / "trace.txt"
    out = subprocess.run(["strace", "-f", "-y", "-e", "trace=write,fsync", "-o", str(trace), sys.executable, "-c",
                          textwrap.dedent(DAEMON_HOLDS_DB), str(path)], capture_output=True, text=True, timeout=60)
    if out.returncode != 0 and "ptrace" in out.stderr:
        pytest.skip("strace cannot trace here")
    assert out.returncode == 0, out.stderr
    log = [line for line in trace.read_text().splitlines() if "wal_00000000.log>" in line or "written" in line]
    written = [i for i, line in enumerate(log) if "write(" in line and "written" in line]
    syncs = [i for i, line in enumerate(log) if "fsync(" in line and "wal_00000000.log>" in line]
    assert len(written) == 1 and syncs and syncs[-1] > written[0], "\n".join(log)
    assert K(str(path)).node_count == 5


# The log's descriptor is pointed at /dev/null behind the database's back, which refuses fsync
# (EINVAL): the last close (the database is destroyed as the interpreter ends) or the sync at exit
# (a daemon thread still holds it) fails where `logging` is gone already, and must still be told.
SYNC_FAILS_AT_EXIT = """
    import os, sys, threading, time, korvane
    path = os.path.realpath(sys.argv[1])
    db = korvane.KorvaneDB(path)
    db.create_node(["N"])
    if sys.argv[2] == "held":
        threading.Thread(target=lambda d=db: time.sleep(3600), daemon=True).start()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(os.path.join(path, "wal", "wal_")):
            null = os.open("/dev/null", os.O_WRONLY)
            os.dup2(null, int(fd))
            os.close(null)
    print("exiting", flush=True)
"""


@pytest.mark.parametrize("how, event", [("destroyed", "Error closing database"),
                                        ("held", "Error syncing database at exit")])
def test_a_log_that_fails_as_the_interpreter_ends_is_reported_on_stderr(tmp_path, how, event):
    if not os.path.isdir("/proc/self/fd"):
        pytest.skip("needs /proc to find the log's descriptor")
    _, stdout, stderr = run(SYNC_FAILS_AT_EXIT, tmp_path / "db", how)
    assert stdout == "exiting\n"
    lines = stderr.splitlines()
    assert len(lines) == 1, stderr
    assert lines[0].startswith(f"ERROR:korvane:{event}: I/O error: "), stderr
    assert lines[0].endswith("Invalid argument (os error 22)"), stderr


# ---- Damaged and odd files ----

def varint(n):
    if n <= 250:
        return bytes([n])
    for marker, size in ((0xFB, 2), (0xFC, 4), (0xFD, 8)):
        if n < 1 << (8 * size):
            return bytes([marker]) + n.to_bytes(size, "little")
    raise ValueError(n)


def frame(payload):
    return struct.pack("<I", len(payload)) + payload + struct.pack("<I", zlib.crc32(payload))


def start_frame(sequence, previous=None):
    """The record a log file begins with: its number, and the file before it with that file's size."""
    prev_seq, prev_size = previous or (0, 0)
    fields = [13, sequence, 1 if previous else 0, prev_seq, prev_size, 0, 0]
    return frame(b"".join(varint(f) for f in fields))


def split_log_in_three(path):
    """Moves the frames of the database's only log file into three numbered files, each beginning
    with its start record as the writer makes them."""
    wal = path / "wal"
    (name,) = log_files(path)
    frames = frames_of((wal / name).read_bytes())[1:]  # without its start record
    third = len(frames) // 3
    parts = [frames[:third], frames[third:2 * third], frames[2 * third:]]
    (wal / name).unlink()
    previous = None
    for i, part in enumerate(parts):
        data = start_frame(i, previous) + b"".join(part)
        (wal / f"wal_{i:08d}.log").write_bytes(data)
        previous = (i, len(data))
    return [f"wal_{i:08d}.log" for i in range(3)]


def numbered_nodes_in_three_files(path, n):
    """A database of n nodes numbered by property "i", dropped without a close, its log split in three."""
    db = K(str(path))
    for i in range(n):
        db.create_node(["N"], {"i": i})
    del db
    gc.collect()
    return split_log_in_three(path)


def test_a_damaged_middle_file_opens_with_the_committed_prefix_and_keeps_every_byte(tmp_path):
    path = tmp_path / "db"
    names = numbered_nodes_in_three_files(path, 60)
    middle = path / "wal" / names[1]
    data = bytearray(middle.read_bytes())
    data[len(data) // 2] ^= 0x40
    middle.write_bytes(bytes(data))

    db = K(str(path))
    n = db.node_count
    assert 15 <= n < 45 and all(db.get_node(i)["i"].as_int() == i for i in range(n))
    db.create_node(["N"], {"i": n})
    files = sorted(p.name for p in (path / "wal").iterdir())
    assert f"{names[1]}.set-aside" in files and f"{names[2]}.set-aside" in files
    assert (path / "wal" / f"{names[1]}.set-aside").read_bytes() == bytes(data)  # a full copy
    del db
    gc.collect()
    db = K(str(path))
    assert db.node_count == n + 1 and db.get_node(n)["i"].as_int() == n


def test_a_flipped_bit_in_the_checkpoint_file_never_hides_the_database(tmp_path, caplog):
    path = tmp_path / "db"
    with K(str(path)) as db:
        for i in range(20):
            db.create_node([], {"i": i})
    del db  # else the next K(path) is a handle on this very database, which read the file long ago
    gc.collect()
    meta = path / "wal" / "checkpoint.meta"
    original = meta.read_bytes()
    warned = 0
    for bit in range(len(original) * 8):
        flipped = bytearray(original)
        flipped[bit // 8] ^= 1 << (bit % 8)
        meta.write_bytes(bytes(flipped))
        caplog.clear()
        db = K(str(path))
        assert db.node_count == 20, f"bit {bit}"
        records = [r for r in caplog.records if r.name == "korvane" and r.levelno == logging.WARNING]
        if records:
            # An undecodable file is named, and written anew by the next checkpoint (the close).
            warned += 1
            assert len(records) == 1
            assert records[0].getMessage().startswith(
                f'Ignored the damaged checkpoint file "{meta}" (Serialization error: checkpoint metadata: ')
            db.close()
            assert meta.read_bytes() != bytes(flipped)
        del db
        gc.collect()
    assert warned > 0


# ---- Whole files, names, and repairs the user hears about ----

def test_repairs_are_told_through_logging(tmp_path, caplog):
    path = tmp_path / "db"
    names = numbered_nodes_in_three_files(path, 30)
    middle = path / "wal" / names[1]
    data = middle.read_bytes()
    # An older file shortened at a frame boundary: damage at the start of the next one.
    middle.write_bytes(data[:len(data) - len(frames_of(data)[-1])])
    (path / "wal" / "old.log").write_text("notes, not a log\n")
    caplog.set_level(logging.INFO, logger="korvane")
    db = K(str(path))
    n = db.node_count
    assert 0 < n < 30 and all(db.get_node(i)["i"].as_int() == i for i in range(n))
    warnings = [r.getMessage() for r in caplog.records if r.name == "korvane" and r.levelno == logging.WARNING]
    wal = path / "wal"
    assert warnings[0] == f'Ignored "{wal / "old.log"}" in the WAL directory: not the name of a log file'
    assert warnings[1].startswith(f'WAL corruption detected in "{wal / names[2]}": Storage error: Storage corruption: ')
    assert warnings[2].startswith(f'Set aside the damaged WAL file "{wal / names[2]}" as "{wal / names[2]}.set-aside"')
    assert len(warnings) == 3
    assert (wal / "old.log").read_text() == "notes, not a log\n"  # left alone
    # The same prefix after a reopen, and nothing more to repair.
    db.close()
    del db
    gc.collect()
    caplog.clear()
    assert K(str(path)).node_count == n
    assert [r.getMessage() for r in caplog.records if r.name == "korvane" and r.levelno >= logging.WARNING] == [
        warnings[0]]


OPEN_WITH_LOGGING = """
    import logging, sys, korvane
    logging.basicConfig(level=logging.WARNING, format="%(name)s %(levelname)s %(message)s", stream=sys.stdout)
    db = korvane.KorvaneDB(sys.argv[1])
    db.create_node(["N"])
    db.close()
    print("closed")
"""


def test_warnings_are_seen_by_default_and_go_to_the_handlers_set_up(tmp_path):
    # Without any set-up a warning goes to logging's last-resort handler on stderr.
    path = tmp_path / "db"
    with K(str(path)) as db:
        db.create_node(["N"])
    del db
    gc.collect()
    (path / "wal" / "backup.log").write_bytes((path / "wal" / "wal_00000000.log").read_bytes())
    code, out, err = run("import sys, korvane; print(korvane.KorvaneDB(sys.argv[1]).node_count)", path)
    assert code == 0, err
    assert out.strip() == "1"  # the copy is not replayed a second time
    assert f'Ignored "{path / "wal" / "backup.log"}" in the WAL directory' in err
    code, out, err = run(OPEN_WITH_LOGGING, path)
    assert code == 0, err
    assert out.splitlines()[0].startswith("korvane WARNING Ignored ")
    assert out.splitlines()[-1] == "closed"


@pytest.mark.parametrize("name", ["old.log", "backup.log", "wal_1.log", "wal_+00000001.log"])
def test_only_the_writers_own_file_names_are_read(tmp_path, name):
    path = tmp_path / "db"
    with K(str(path)) as db:
        a = db.create_node(["A"])
        b = db.create_node(["B"])
        db.create_edge(a.id, b.id, "R")
    del db
    gc.collect()
    wal = path / "wal"
    content = b"text, not frames\n" if name == "old.log" else (wal / "wal_00000000.log").read_bytes()
    (wal / name).write_bytes(content)
    db = K(str(path))
    assert (db.node_count, db.edge_count) == (2, 1)
    assert len(db.execute("MATCH (a)-[r]->(b) RETURN r")) == 1
    assert (wal / name).read_bytes() == content


def test_io_errors_name_their_path(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(RuntimeError) as e:
        K(str(blocker / "db"))
    assert str(e.value) == f'I/O error: "{blocker / "db"}": Not a directory (os error 20)'


@pytest.mark.parametrize("name", ["wal_00000001.log", "checkpoint.meta"])
def test_a_fifo_in_the_log_directory_fails_the_opening_instead_of_hanging_it(tmp_path, name):
    path = tmp_path / "db"
    with K(str(path)) as db:
        db.create_node([])
    del db
    gc.collect()
    (path / "wal" / name).unlink(missing_ok=True)
    os.mkfifo(path / "wal" / name)
    started = time.monotonic()
    code, out, err = run(OPEN_ELSEWHERE, path, timeout=30)
    assert code == 0, err
    assert out.strip() == f'refused I/O error: "{path / "wal" / name}" is not a regular file'
    assert time.monotonic() - started < 20
