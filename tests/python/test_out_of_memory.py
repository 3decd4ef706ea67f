"""Running out of memory in a direct write: the call either succeeds with the whole change or
raises with nothing changed, in memory and in the log. Each case runs in a child process whose
address space is capped a little above what it holds, so some allocation of the write path
fails; which one depends on the heap, and every one must keep the rule."""
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import resource, sys, korvane
    path = sys.argv[1] or None
    db = korvane.KorvaneDB(path) if path else korvane.KorvaneDB()
    a, b = db.create_node(["A"]).id, db.create_node(["B"]).id
    for _ in range(150000):
        db.create_edge(a, b, "R")
    last = None
    vm = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 20), hard))
    try:
        # Nothing here allocates but the call: `last` is the edge of the last call that returned.
        while True:
            last = db.create_edge(a, b, "R")
    except MemoryError:
        pass
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    made = last.id + 1 if last is not None else 150000  # edge ids are 0, 1, ...
    db.create_node(["C"])

    def counts(d):
        return [d.stats().edge_count,
                d.execute("MATCH ()-[e]->() RETURN count(e) AS c").scalar(),
                d.execute("MATCH (:B)<-[e]-() RETURN count(e) AS c").scalar(),
                d.execute("MATCH (:A)-[e]->() RETURN count(e) AS c").scalar()]

    print(made, *counts(db))
    if path:
        db.close()
        print(made, *counts(korvane.KorvaneDB(path)))
""")


@pytest.mark.parametrize("logged", [False, True], ids=["in_memory", "logged"])
def test_a_direct_write_that_runs_out_of_memory_leaves_no_edge_anywhere(tmp_path, logged):
    path = str(tmp_path / "db") if logged else ""
    done = subprocess.run([sys.executable, "-c", CHILD, path], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.split("\n")[:-1]
    assert len(lines) == (2 if logged else 1), done.stdout
    for line in lines:
        made, *counted = (int(x) for x in line.split())
        # Every edge whose call returned is there whole, reachable both ways, and no other one.
        assert counted == [made] * 4
