"""What a transaction's changes look like to everyone: its own queries, direct reads and queries,
and another transaction begun before; while it is open, after commit and after rollback; write
conflicts; abandoned transactions; and durability of committed and uncommitted work across a
reopen and a kill -9."""

import gc
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import korvane

COUNT = "MATCH (n) RETURN count(n) AS c"
NAMES = "MATCH (n:P) RETURN n.name AS name"
CONFLICT = "Write conflict: Write-write conflict on entity Node(NodeId({}))"


def count(reader):
    return reader.execute(COUNT).to_list()[0]["c"]


def names(reader):
    return sorted(row["name"] for row in reader.execute(NAMES).to_list())


@pytest.fixture
def db():
    db = korvane.KorvaneDB()
    db.create_node(["P"], {"name": "a"})
    db.create_node(["Q"])
    return db


# Each change made in a transaction, and what each reader sees (the transaction itself, the
# database directly, and a transaction begun before the change) while it is open and once it is
# committed or rolled back: (count, P names) per reader, and the committed node_count().
CHANGES = {
    "insert": "INSERT (n:P {name: 'c'})",
    "delete": "DELETE n",
}
BEFORE = (2, ["a"])
CASES = [
    # change, end, itself, direct, older, node_count
    ("insert", None, (3, ["a", "c"]), BEFORE, BEFORE, 2),
    ("insert", "commit", None, (3, ["a", "c"]), BEFORE, 3),
    ("insert", "rollback", None, BEFORE, BEFORE, 2),
    ("delete", None, (0, []), BEFORE, BEFORE, 2),
    # The older transaction still sees the deleted nodes whole, labels and properties included.
    ("delete", "commit", None, (0, []), BEFORE, 0),
    ("delete", "rollback", None, BEFORE, BEFORE, 2),
]


@pytest.mark.parametrize("change,end,itself,direct,older,node_count", CASES)
def test_what_each_reader_sees_of_a_transactions_change(db, change, end, itself, direct, older, node_count):
    older_tx = db.begin_transaction()
    assert (count(older_tx), names(older_tx)) == BEFORE  # its snapshot is taken from here on
    tx = db.begin_transaction()
    tx.execute(CHANGES[change])
    if end:
        getattr(tx, end)()
    else:
        assert (count(tx), names(tx)) == itself
    assert (count(db), names(db)) == direct
    assert (count(older_tx), names(older_tx)) == older
    assert db.node_count == node_count
    # A transaction begun now sees what the database sees.
    newer = db.begin_transaction()
    assert (count(newer), names(newer)) == direct
    newer.rollback()
    older_tx.commit()


def test_direct_writes_and_queries_are_not_seen_by_an_earlier_transaction(db):
    tx = db.begin_transaction()
    made = db.create_node(["P"], {"name": "d"})
    db.execute("INSERT (n:P {name: 'e'})")
    assert db.delete_node(0)
    assert names(db) == ["d", "e"]
    assert db.get_node(0) is None and db.get_node(made.id) is not None
    # The transaction still reads the state of its start: node 0 is there (its name gone with the
    # deletion's commit, as properties are not versioned), d and e are not.
    assert count(tx) == 2
    assert tx.execute("MATCH (n) RETURN n").to_list() == [{"n": 0}, {"n": 1}]
    tx.rollback()


@pytest.mark.parametrize("second", ["transaction", "direct delete", "direct edge"])
def test_the_second_of_two_conflicting_writes_cannot_commit(db, second):
    first = db.begin_transaction()
    first.execute("DELETE n")
    if second == "transaction":
        other = db.begin_transaction()
        other.execute("DELETE n")
        assert count(other) == 0  # its own deletions, pending behind the first's
        assert other.execute("DELETE n").to_list() == []  # nothing left to delete
        other.commit()
    elif second == "direct delete":
        assert db.delete_node(1)
    else:
        db.create_edge(0, 1, "R")  # attaches to nodes the transaction deletes
    # Whatever the others committed, the first transaction still sees its own deletions.
    assert count(first) == 0
    with pytest.raises(RuntimeError) as e:
        first.commit()
    assert str(e.value) in {CONFLICT.format(0), CONFLICT.format(1)}
    # Refused and rolled back: it is over, and its deletions are gone with it; its queries no
    # longer run, not even as writes of their own.
    assert repr(first) == "Transaction(status=active)"
    with pytest.raises(RuntimeError, match="^Invalid transaction state: No active transaction$"):
        first.execute("INSERT (:P {name: 'late'})")
    with pytest.raises(RuntimeError, match="No active transaction"):
        first.rollback()
    expected = {"transaction": 0, "direct delete": 1, "direct edge": 2}[second]
    assert db.node_count == expected == count(db)


def test_a_rolled_back_deleter_hands_its_place_to_the_one_behind(db):
    first, second = db.begin_transaction(), db.begin_transaction()
    first.execute("DELETE n")
    second.execute("DELETE n")
    first.rollback()
    assert count(first := db.begin_transaction()) == 2 and count(second) == 0 and count(db) == 2
    first.rollback()
    second.commit()
    assert count(db) == 0 == db.node_count


def test_direct_property_changes_do_not_reach_another_transactions_new_node(tmp_path):
    db = korvane.KorvaneDB(str(tmp_path / "db"))
    tx = db.begin_transaction()
    [node] = tx.execute("INSERT (p:P {name: 'x'})").nodes()
    assert db.get_node(node.id) is None
    assert db.remove_node_property(node.id, "name") is False
    tx.commit()
    assert db.get_node(node.id).properties() == {"name": "x"}
    db.close()
    assert korvane.KorvaneDB(str(tmp_path / "db")).get_node(node.id).properties() == {"name": "x"}


def test_two_transactions_inserting_do_not_conflict(db):
    a, b = db.begin_transaction(), db.begin_transaction()
    a.execute("INSERT (n:P {name: 'x'})")
    b.execute("INSERT (n:P {name: 'y'})")
    assert names(a) == ["a", "x"] and names(b) == ["a", "y"]
    a.commit()
    b.commit()
    assert names(db) == ["a", "x", "y"]


def test_an_abandoned_transactions_changes_are_rolled_back(db):
    tx = db.begin_transaction()
    made = tx.execute("INSERT (n:P {name: 'gone'})").to_list()[0]["n"]
    tx.execute("DELETE n")
    del tx
    gc.collect()
    assert db.get_node(made) is None
    assert names(db) == ["a"] and db.node_count == 2


def test_an_exception_in_the_with_block_takes_back_every_change(db):
    tx = db.begin_transaction()
    tx.execute("INSERT (n:P {name: 'mine'})")
    with pytest.raises(RuntimeError):
        with tx:
            tx.execute("DELETE n")
            raise RuntimeError("boom")
    assert names(db) == ["a"] and count(db) == 2


# ---- Durability across a reopen and a kill -9 ----

KILLED = textwrap.dedent("""
    import os, signal, sys, korvane
    db = korvane.KorvaneDB(sys.argv[1])
    db.create_node(["P"], {"name": "direct"})
    committed = db.begin_transaction()
    committed.execute("INSERT (n:P {name: 'committed'})")
    committed.commit()
    open_tx = db.begin_transaction()
    open_tx.execute("INSERT (n:P {name: 'open'})")
    open_tx.execute("DELETE n")
    rolled = db.begin_transaction()
    rolled.execute("INSERT (n:P {name: 'rolled back'})")
    rolled.rollback()
    print("ready", flush=True)
    os.kill(os.getpid(), signal.SIGKILL)
""")


def test_a_kill_keeps_committed_transactions_and_loses_open_ones(tmp_path):
    path = str(tmp_path / "db")
    out = subprocess.run([sys.executable, "-c", KILLED, path], capture_output=True, text=True, timeout=60)
    assert out.returncode == -signal.SIGKILL and out.stdout == "ready\n", out.stderr
    db = korvane.KorvaneDB(path)
    assert names(db) == ["committed", "direct"]
    # Nothing of the open or rolled-back transactions is in the log.
    with open(os.path.join(path, "wal", sorted(os.listdir(os.path.join(path, "wal")))[0]), "rb") as log:
        content = log.read()
    assert b"committed" in content and b"open" not in content and b"rolled back" not in content


def test_committed_work_survives_a_reopen_and_uncommitted_work_does_not(tmp_path):
    path = str(tmp_path / "db")
    db = korvane.KorvaneDB(path)
    with db.begin_transaction() as tx:
        tx.execute("INSERT (n:P {name: 'kept'})")
    open_tx = db.begin_transaction()
    open_tx.execute("INSERT (n:P {name: 'lost'})")
    db.close()  # rolls the open transaction back
    del open_tx, tx, db
    gc.collect()
    db = korvane.KorvaneDB(path)
    assert names(db) == ["kept"]
    with db.begin_transaction() as tx:
        tx.execute("DELETE n")
    db.close()
    del tx, db
    gc.collect()
    assert count(korvane.KorvaneDB(path)) == 0
