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



# A label test over many batches, written where the engine tests it for a batch at once and where
# it walks the test row by row: both give one answer to every reader, whichever nodes it sees.
LABEL_FORMS = [
    ("MATCH (b) WHERE haslabel(b, 'P') AND b.k > 0 RETURN b.i",
     "MATCH (b) WHERE (haslabel(b, 'P') OR false) AND b.k > 0 RETURN b.i"),
    ("MATCH (a:H)-[:R]->(b:P) WHERE b.k > 0 RETURN b.i",
     "MATCH (a:H)-[:R]->(b) WHERE b.k > 0 AND NOT NOT haslabel(b, 'P') RETURN b.i"),
    ("MATCH (a:H)-[:R]->(b) WHERE haslabel(b, 'Q') AND haslabel(b, 'P') RETURN b.i",
     "MATCH (a:H)-[:R]->(b) WHERE haslabel(b, 'Q') = true AND haslabel(b, 'P') = true RETURN b.i"),
    ("MATCH (b) WHERE haslabel(b, 'Never') RETURN b.i", "MATCH (b) WHERE NOT NOT haslabel(b, 'Never') RETURN b.i"),
    ("MATCH (a:H)-[:R]->(b:Never) WHERE b.k > 0 RETURN b.i",
     "MATCH (a:H)-[:R]->(b) WHERE b.k > 0 AND NOT NOT haslabel(b, 'Never') RETURN b.i"),
]


def test_batch_label_tests_give_each_reader_the_per_row_answer():
    db = korvane.KorvaneDB()
    hub = db.create_node(["H"]).id
    labels = [["P"], ["P", "Q"], ["Q"]]
    made = {}
    for i in range(6_000):
        node = db.create_node(labels[i % 3], {"k": i % 4, "i": i}).id
        db.create_edge(hub, node, "R")
        made[i] = (labels[i % 3], node)
    older = db.begin_transaction()  # sees every node made so far
    deleted = {i for i in made if i % 7 == 0}
    for i in sorted(deleted):
        assert db.delete_node(made[i][1])
    mine = db.begin_transaction()
    mine.execute("INSERT (:P {k: 1, i: -1}), (:P:Q {k: 2, i: -2}), (:Q {k: 3, i: -3})")  # its own, pending

    def expected(form, seen):
        def keep(labels, k):
            if "Never" in form:
                return False
            if "'Q'" in form:
                return "P" in labels and "Q" in labels
            return "P" in labels and k > 0
        return sorted(i for i, (labels, k) in seen.items() if keep(labels, k))

    everyone = {i: (labels, i % 4) for i, (labels, _) in made.items()}
    now = {i: v for i, v in everyone.items() if i not in deleted}
    pending = {-1: (["P"], 1), -2: (["P", "Q"], 2), -3: (["Q"], 3)}
    readers = [("older", older.execute, everyone, everyone), ("now", db.execute, now, now),
               ("mine", mine.execute, {**now, **pending}, now)]  # its new nodes have no edge
    for batch_form, row_form in LABEL_FORMS:
        for name, run, scanned, expanded in readers:
            seen = expanded if "-[:R]->" in batch_form else scanned
            got = sorted(row["b.i"] for row in run(batch_form).to_list())
            assert got == sorted(row["b.i"] for row in run(row_form).to_list()), (name, batch_form)
            assert got == expected(batch_form, seen), (name, batch_form)
    mine.rollback()
    older.rollback()


def test_edges_deleted_in_steps_under_readers_of_several_ages_stay_theirs_through_compaction(tmp_path):
    # A hub with a long list of edges (compacted in steps as deletions are reclaimed) and leaves
    # with short ones (rewritten at once); a transaction begun before each step of deletions.
    path = str(tmp_path / "db")
    db = korvane.KorvaneDB(path)
    hub = db.create_node(["H"]).id
    leaves = [db.create_node(["L"], {"i": i}).id for i in range(120)]
    edges = [db.create_edge(hub, leaf, "R", {"i": i}).id for i, leaf in enumerate(leaves)]
    out = "MATCH (h:H)-[e]->(x) RETURN x.i, e.i"

    def seen(reader):
        return [(r["x.i"], r["e.i"]) for r in reader.execute(out).to_list()]

    readers, gone = [], set()
    for step in range(4):
        readers.append((db.begin_transaction(), sorted((i, i) for i in range(len(edges)) if i not in gone)))
        for i in range(step, len(edges), 4):
            if step < 3 or i % 8 != 7:  # a few survive
                assert db.delete_edge(edges[i])
                gone.add(i)
    survivors = sorted((i, i) for i in range(len(edges)) if i not in gone)

    def check():
        for tx, expected in readers:
            if tx.is_active:
                assert sorted(seen(tx)) == expected
        assert sorted(seen(db)) == survivors
        g = db.as_networkx()
        assert sorted(g.neighbors(hub)) == sorted(leaves[i] for i, _ in survivors)
        assert g.number_of_edges == len(survivors) and g.degree(hub) == len(survivors)
        assert sorted(db.algorithms.bfs(hub))[1:] == sorted(leaves[i] for i, _ in survivors)

    check()
    for end in (1, 0, 3, 2):  # out of age order: the oldest lets the first steps go
        readers[end][0].rollback()
        check()
    db.close()
    reopened = korvane.KorvaneDB(path)
    assert sorted(seen(reopened)) == survivors
    reopened.close()
