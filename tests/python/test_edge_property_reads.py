"""Edge-property filters read each edge's current value whatever happened to it: the filter on a
pattern's edge (read in the order the expansion walks, forwards, backwards or both ways) keeps
exactly the rows that the same filter over the bare edges keeps, after overwrites, removals,
values of several kinds under one name, deletions that compact a node's list, rolled-back
transactions, readers of several ages and a reopening from the log."""

import random

import pytest

import korvane

# The filter in a pattern, each way an edge can be walked, and the same filter over the edges
# alone (a WITH leaves no pattern behind it), which every form must agree with.
PATTERNS = {
    "forwards": "MATCH (a)-[e:T]->(b) WHERE e.w > 0.5 AND e.w < 50 RETURN e",
    "backwards": "MATCH (b)<-[e:T]-(a) WHERE e.w > 0.5 AND e.w < 50 RETURN e",
    "both ways": "MATCH (a)-[e:T]-(b) WHERE e.w > 0.5 AND e.w < 50 RETURN e",
}
BARE = "MATCH (a)-[e:T]->(b) WITH e WHERE e.w > 0.5 AND e.w < 50 RETURN e"
NODES = 30


def ids(reader, query):
    return sorted(row["e"] for row in reader.execute(query).to_list())


def expect_agreement(reader, what):
    bare = ids(reader, BARE)
    for way, query in PATTERNS.items():
        expected = sorted(bare + bare) if way == "both ways" else bare
        assert ids(reader, query) == expected, (what, way)
    return bare


def some_value(rng):
    """A value of one of the kinds a property may hold, or None for no value at all."""
    return rng.choice([
        None, rng.randint(-2, 60), rng.uniform(-1.0, 60.0), "text", True, rng.randint(0, 1) + 0.25,
    ])


def create_edge(db, rng, src, dst):
    w = some_value(rng)
    return db.create_edge(src, dst, "T", {} if w is None else {"w": w}).id


def populated(path=None, seed=3):
    rng = random.Random(seed)
    db = korvane.KorvaneDB(path) if path else korvane.KorvaneDB()
    for _ in range(NODES):
        db.create_node(["N"])
    # Edges in random order, so a node's edges are far apart in creation order; node 0 has many.
    edges = [create_edge(db, rng, rng.randrange(NODES), rng.randrange(NODES)) for _ in range(300)]
    edges += [create_edge(db, rng, 0, rng.randrange(NODES)) for _ in range(200)]
    return db, rng, edges


def change_values(db, rng, edges, count):
    """Overwrites (often with another kind) and removals, on edges of every age."""
    for e in rng.sample(edges, count):
        w = some_value(rng)
        if w is None:
            db.remove_edge_property(e, "w")
        else:
            db.set_edge_property(e, "w", w)


def test_changed_values_and_kinds_are_read_where_the_walk_meets_them():
    db, rng, edges = populated()
    before = expect_agreement(db, "as created")
    assert 0 < len(before) < len(edges)
    change_values(db, rng, edges, 250)
    expect_agreement(db, "after overwrites and removals")
    # One edge's value through every kind and back.
    e = edges[7]
    for w in [10, 10.5, "10", None, 0.75, 3]:
        if w is None:
            db.remove_edge_property(e, "w")
        else:
            db.set_edge_property(e, "w", w)
        assert (e in expect_agreement(db, f"edge {e} at {w!r}")) == (isinstance(w, (int, float)) and 0.5 < w < 50)


def test_values_follow_their_edges_through_deletions_and_compaction():
    db, rng, edges = populated()
    # Most of node 0's long list goes (compacted in place), then it grows again.
    own = [e for e in edges if db.get_edge(e).source_id == 0]
    for e in own[: len(own) * 3 // 4]:
        assert db.delete_edge(e)
    expect_agreement(db, "after deleting most of node 0's edges")
    more = [create_edge(db, rng, 0, rng.randrange(NODES)) for _ in range(100)]
    change_values(db, rng, own[len(own) * 3 // 4:] + more, 60)
    expect_agreement(db, "after node 0's list grew again")
    # A node deleted with its edges takes their values with it.
    assert db.delete_node(1)
    expect_agreement(db, "after a node's deletion")


def test_a_rolled_back_transaction_leaves_every_value_as_it_was():
    db, rng, edges = populated()
    before = expect_agreement(db, "before")
    tx = db.begin_transaction()
    tx.execute("DELETE n")  # every node, with its edges
    tx.execute("INSERT (n:N {w: 1.0})")
    assert expect_agreement(tx, "inside the transaction") == []
    assert expect_agreement(db, "beside the transaction") == before
    tx.rollback()
    assert expect_agreement(db, "after the rollback") == before
    change_values(db, rng, edges, 100)
    expect_agreement(db, "changed after the rollback")


def test_readers_of_several_ages_each_agree_with_themselves():
    db, rng, edges = populated()
    readers = []
    for age in range(3):
        readers.append((age, db.begin_transaction()))
        change_values(db, rng, edges, 80)
        for e in rng.sample(edges, 40):
            assert db.delete_edge(e)
            edges.remove(e)
        edges += [create_edge(db, rng, rng.randrange(NODES), rng.randrange(NODES)) for _ in range(40)]
    for age, reader in readers:
        expect_agreement(reader, f"reader {age}")
        reader.rollback()
    expect_agreement(db, "now")


def test_values_read_after_reopening_from_the_log_are_those_written(tmp_path):
    path = str(tmp_path / "db")
    db, rng, edges = populated(path)
    change_values(db, rng, edges, 150)
    for e in edges[::9]:
        db.delete_edge(e)
    before = expect_agreement(db, "before closing")
    db.close()
    del db
    again = korvane.KorvaneDB(path)
    assert expect_agreement(again, "reopened") == before
    again.close()
