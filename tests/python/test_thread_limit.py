"""A process that may start no thread (a thread limit reached): a database with a graph image
opens whole, its writes are durable, its close writes the next image, and an asynchronous query
is refused with a clear error having changed nothing."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

import korvane


def load(db):
    """Past the 4 MiB of log after which a close writes the image: nodes, and edges with a weight."""
    for i in range(3000):
        db.create_node(["P"], {"i": i})
    for i in range(100000):
        db.create_edge(i % 3000, (i * 7 + 1) % 3000, "K", {"w": i})

# Runs the rest of the script as a user that may start no thread (root becomes "nobody", whose
# capabilities are gone, so the limit holds for it too); exit status 3 when the system starts
# one all the same. What it imports is imported first: that user may not read the interpreter's
# library.
LIMITED = """
import asyncio, os, resource, sys, threading
import korvane
if os.getuid() == 0:
    os.setgid(65534)
    os.setuid(65534)
resource.setrlimit(resource.RLIMIT_NPROC, (0, 0))
try:
    threading.Thread(target=lambda: None).start()
    sys.exit(3)
except RuntimeError:
    pass
"""


def run(code, *args):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], capture_output=True,
                         text=True, timeout=300)
    return out.returncode, out.stdout, out.stderr


SUMMARY = """
def summary(db):
    rows = db.execute("MATCH (n:P) RETURN count(n) AS c, sum(n.i) AS s").to_list()
    edges = db.execute("MATCH (:P)-[e:K]->(:P) RETURN count(e) AS c, sum(e.w) AS s").to_list()
    return rows[0]["c"], rows[0]["s"], edges[0]["c"], edges[0]["s"]
"""
exec(SUMMARY)


@pytest.fixture
def shared_dir():
    """A directory the limited child can write in whoever it runs as."""
    d = tempfile.mkdtemp()
    os.chmod(d, 0o777)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def test_without_threads_an_image_opens_whole_writes_last_and_async_queries_are_refused(shared_dir):
    path = os.path.join(shared_dir, "db")
    db = korvane.KorvaneDB(path)
    load(db)
    before = summary(db)  # noqa: F821 (defined by SUMMARY)
    db.close()
    del db
    image = os.path.join(path, "wal", "graph.image")
    with open(image, "rb") as f:
        first_image = f.read()
    if os.getuid() == 0:  # the child runs as "nobody"
        for root, dirs, files in os.walk(shared_dir):
            for name in dirs + files:
                os.chown(os.path.join(root, name), 65534, 65534)
    code, out, err = run(LIMITED + SUMMARY + """
db = korvane.KorvaneDB(sys.argv[1])
print(summary(db))
async def main():
    await db.execute_async("INSERT (:Async)")
try:
    asyncio.run(main())
    print("async ran")
except RuntimeError as e:
    print("async refused:", e)
# Direct writes, each made durable by itself; then enough log after the image, in a few large
# writes, for the close to write the next one.
n = db.create_node(["P"], {"i": 3000})
db.create_edge(n.id, 0, "K", {"w": 100000})
for _ in range(45):
    db.execute("INSERT (:Big {s: $s})", {"s": "x" * 100000})
print(summary(db))
db.close()
""", path)
    if code == 3:
        pytest.skip("this system starts threads past RLIMIT_NPROC")
    assert code == 0, err
    lines = out.splitlines()
    assert lines[0] == repr(before)
    assert lines[1] == "async refused: Internal error: cannot start a thread for asynchronous queries"
    after = (3001, before[1] + 3000, 100001, before[3] + 100000)
    assert lines[2] == repr(after)
    with open(image, "rb") as f:
        assert f.read() != first_image
    db = korvane.KorvaneDB(path)
    assert summary(db) == after  # noqa: F821 (defined by SUMMARY)
    assert db.execute("MATCH (n:Big) RETURN count(n) AS c").to_list() == [{"c": 45}]
    assert db.execute("MATCH (n:Async) RETURN count(n) AS c").to_list() == [{"c": 0}]
    db.close()
