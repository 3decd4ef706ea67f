"""Reads that hold still while deletions commit: a query or a transaction sees one state of the
graph for its whole life, deleted elements whole (labels, properties, edges), until the last
reader older than the deletion has ended."""

import asyncio
import threading

import pytest

import korvane

P_NODES = 40_000
H_NODES = 3
CROSS = "MATCH (m:H) MATCH (n:P) WHERE n.k = 1 RETURN n.k"
COUNT = "MATCH (n:P) RETURN count(n)"


def count_of(result):
    [row] = result.to_list()
    return next(iter(row.values()))


def loaded():
    db = korvane.KorvaneDB()
    for _ in range(H_NODES):
        db.create_node(["H"])
    ids = [db.create_node(["P"], {"k": 1}).id for _ in range(P_NODES)]
    return db, ids


def test_queries_running_while_deletions_commit_see_one_state():
    db, ids = loaded()
    for run in range(4):
        go = threading.Event()
        older = db.begin_transaction()  # begun before any of this run's deletions

        def delete_all(chunk):
            go.wait()
            for i in chunk:
                assert db.delete_node(i)

        deleter = threading.Thread(target=delete_all, args=(ids,))
        deleter.start()

        async def query_while_deleting():
            future = db.execute_async(CROSS)
            go.set()
            return await future

        rows = asyncio.run(query_while_deleting()).rows()
        # Whatever state it read, it read all of it: every n.k is 1 and each H met the same P's.
        assert all(row == [1] for row in rows), run
        assert len(rows) % H_NODES == 0 and len(rows) <= H_NODES * len(ids)
        # The transaction's count and cross product stay those of its begin throughout.
        assert count_of(older.execute(COUNT)) == len(ids)
        deleter.join()
        assert count_of(older.execute(COUNT)) == len(ids)
        assert len(older.execute(CROSS).to_list()) == H_NODES * len(ids)
        assert db.node_count == H_NODES and count_of(db.execute(COUNT)) == 0
        older.rollback()
        ids = [db.create_node(["P"], {"k": 1}).id for _ in range(P_NODES // 4)]


def test_counts_during_deletions_are_of_states_that_existed():
    db, ids = loaded()
    go = threading.Event()
    counts = []

    def count_while_deleting():
        go.wait()
        while not done.is_set():
            counts.append(count_of(db.execute(COUNT)))

    done = threading.Event()
    counter = threading.Thread(target=count_while_deleting)
    counter.start()
    go.set()
    for i in ids:
        db.delete_node(i)
    done.set()
    counter.join()
    # Each count is one the graph had, and they only go down.
    assert all(0 <= c <= len(ids) for c in counts)
    assert counts == sorted(counts, reverse=True)


def test_an_older_transaction_sees_deleted_elements_whole():
    db = korvane.KorvaneDB()
    a = db.create_node(["P", "Q"], {"name": "a", "k": 1})
    b = db.create_node(["P"], {"name": "b"})
    ab = db.create_edge(a.id, b.id, "R", {"w": 2})
    ba = db.create_edge(b.id, a.id, "S")
    bb = db.create_edge(b.id, b.id, "T", {"w": 5})
    tx = db.begin_transaction()
    assert db.delete_edge(bb.id)   # an edge deleted after it began
    assert db.delete_node(a.id)    # with its two edges

    [n] = tx.execute("MATCH (n:Q) RETURN n").nodes()
    assert (n.id, sorted(n.labels), n.properties()) == (a.id, ["P", "Q"], {"name": "a", "k": 1})
    assert tx.execute("MATCH (n:P) WHERE n.k = 1 RETURN n.name").to_list() == [{"n.name": "a"}]
    edges = [(r["x.name"], r["e.w"], r["y.name"]) for r in tx.execute("MATCH (x)-[e]->(y) RETURN x.name, e.w, y.name").to_list()]
    assert sorted(edges, key=repr) == sorted([("a", 2, "b"), ("b", None, "a"), ("b", 5, "b")], key=repr)
    assert count_of(tx.execute("MATCH (n:P) RETURN count(n)")) == 2
    # Everyone else sees the deletions.
    assert db.get_node(a.id) is None and db.get_edge(ab.id) is None and db.get_edge(ba.id) is None
    assert db.execute("MATCH (x)-[e]->(y) RETURN e").to_list() == []
    assert (db.node_count, db.edge_count) == (1, 0)
    tx.rollback()
    assert db.execute("MATCH (n:Q) RETURN n").to_list() == []
    assert db.execute("MATCH (n:P) RETURN n.name").to_list() == [{"n.name": "b"}]


@pytest.mark.parametrize("end", ["commit", "rollback", "close"])
def test_what_an_older_transaction_held_back_goes_when_it_ends(end):
    db = korvane.KorvaneDB()
    a = db.create_node(["P"], {"name": "a"})
    b = db.create_node(["P"], {"name": "b"})
    db.create_edge(a.id, b.id, "R")
    tx = db.begin_transaction()
    tx.execute("INSERT (n:N)")
    db.delete_node(a.id)
    assert len(tx.execute("MATCH (x)-[e]->(y) RETURN e").to_list()) == 1
    if end == "close":
        db.close()
    else:
        getattr(tx, end)()
    # A transaction begun now sees the deletion, and so do the adapters.
    later = db.begin_transaction()
    assert later.execute("MATCH (x)-[e]->(y) RETURN e").to_list() == []
    assert [r["n.name"] for r in later.execute("MATCH (n:P) RETURN n.name").to_list()] == ["b"]
    later.rollback()
    g = db.as_networkx()
    assert sorted(g.nodes()) == sorted(n.id for n in db.execute("MATCH (n) RETURN n").nodes())
    assert a.id not in g.nodes() and g.number_of_edges == 0

