"""Queries that change the graph: INSERT (every kind of value, the node it returns) and DELETE (with
the nodes' edges; one count row per batch of its input), and how durable their changes are:
logged as one committed write when the query ends, kept through a reopen and a kill -9, and a
failed append reported as the query's error, leaving nothing of the query behind."""

import signal
import subprocess
import sys
import textwrap

import pytest

import korvane

K = korvane.KorvaneDB


def rows(result):
    return [tuple(row.values()) for row in result.to_list()]


VALUES = [
    ("null", None), ("true", True), ("false", False), ("0", 0), ("-1", -1), ("9223372036854775807", 2 ** 63 - 1),
    ("-9223372036854775807", -2 ** 63 + 1), ("1.5", 1.5), ("-0.25", -0.25), ("'text'", "text"), ("''", ""),
    ("'é'", "é"), ("[]", []), ("[1, 'a', null, [true]]", [1, "a", None, [True]]), ("[-1, -2.5]", [-1, -2.5]),
]


@pytest.mark.parametrize("literal, value", VALUES)
def test_insert_stores_every_kind_of_value_and_returns_the_node(literal, value):
    db = K()
    result = db.execute(f"INSERT (n:P {{v: {literal}}})")
    assert result.columns == ["n"]
    [node] = result.nodes()
    assert node.labels == ["P"]
    assert db.get_node(node.id).properties() == {"v": value}
    assert db.node_count == 1


def test_insert_of_several_nodes_and_a_value_that_is_not_a_constant():
    db = K()
    result = db.execute("INSERT (a:P {i: 1}), (b:Q {i: 2})")
    assert result.columns == ["a", "b"]
    assert sorted((n.labels, n["i"].as_int()) for n in result.nodes()) == [(["P"], 1), (["Q"], 2)]
    with pytest.raises(RuntimeError, match=r"^semantic error: Property 'v' of a created element is not a constant"):
        db.execute("INSERT (n:P {v: 1 + 2})")
    assert db.node_count == 2


@pytest.mark.parametrize("count, expected", [(0, []), (1, [(1,)]), (5000, [(2048,), (2048,), (904,)])])
def test_delete_counts_per_batch_of_its_input(count, expected):
    db = K()
    for i in range(count):
        db.create_node(["X"], {"i": i})
    assert rows(db.execute("DELETE n")) == expected
    assert db.node_count == 0


def test_delete_takes_the_nodes_edges_with_it():
    db = K()
    a, b = (db.create_node(["N"]).id for _ in range(2))
    edges = [db.create_edge(a, b, "R").id, db.create_edge(b, a, "R").id, db.create_edge(a, a, "R").id]
    assert rows(db.execute("DELETE n")) == [(2,)]
    assert db.edge_count == 0 and all(db.get_edge(e) is None for e in edges)


# ---- Durability ----

def nodes_of(db):
    return sorted((n.id, n.labels, n.properties()) for n in db.execute("MATCH (n) RETURN n").nodes())


def test_query_writes_survive_a_reopen(tmp_path):
    path = str(tmp_path / "db")
    db = K(path)
    db.execute("INSERT (a:P {name: 'a'}), (b:P {name: 'b'})")
    keep = db.create_node(["K"], {"v": 1}).id
    db.create_edge(keep, 0, "R")
    assert rows(db.execute("DELETE n")) == [(3,)]
    db.execute("INSERT (c:P {name: 'c', tags: ['x', 'y'], at: -5})")
    before = nodes_of(db)
    assert before == [(3, ["P"], {"name": "c", "tags": ["x", "y"], "at": -5})]
    del db  # no close: the log alone must give it all back
    db = K(path)
    assert nodes_of(db) == before
    assert db.edge_count == 0
    # A later write takes a fresh id: none that the queries used is handed out again.
    assert db.create_node([]).id == 4


def test_query_writes_survive_a_kill_after_the_query_returned(tmp_path):
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import sys, korvane
        db = korvane.KorvaneDB(sys.argv[1])
        db.execute("INSERT (n:Gone)")
        db.execute("DELETE n")
        for i in range(50):
            db.execute("INSERT (n:N {i: %d})" % i)
        print("done", flush=True)
        sys.stdin.read()
    """), str(tmp_path / "db")], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "done"
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    db = K(str(tmp_path / "db"))
    assert nodes_of(db) == [(i + 1, ["N"], {"i": i}) for i in range(50)]


FAILING_QUERY_LOG = textwrap.dedent("""
    import os, resource, signal, sys, time, korvane
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG instead
    path = sys.argv[1]
    db = korvane.KorvaneDB(path)
    db.create_node(["A"])
    db.close()
    log = sorted(os.listdir(os.path.join(path, "wal")))[-1]
    size = os.path.getsize(os.path.join(path, "wal", log))
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, resource.RLIM_INFINITY))  # the log cannot grow
    first = None
    for i in range(20000):  # writes are buffered: the append fails once the buffer goes out
        try:
            db.execute("INSERT (n:P {i: %d})" % i)
        except RuntimeError as x:
            first = str(x)
            break
    print(repr(first))
    # The failed query left nothing behind: only the inserts before it are there.
    print(repr(str(len(db.execute("MATCH (n:P) RETURN n").to_list()) == i)))
    time.sleep(0.15)  # past the log's sync interval: from now on every append goes to the file
    for query in ["INSERT (n:Q)", "DELETE n"]:
        try:
            db.execute(query)
            print("ok")
        except RuntimeError as x:
            print(repr(str(x)))
""")


def test_a_failed_append_fails_the_query_with_the_io_error(tmp_path):
    out = subprocess.run([sys.executable, "-c", FAILING_QUERY_LOG, str(tmp_path / "db")], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 4
    assert lines.pop(1) == repr("True")
    for line in lines:
        assert line != "ok" and eval(line).startswith("I/O error: ")
