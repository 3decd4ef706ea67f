"""Joins through queries: MATCH after MATCH, comma patterns and correlated clauses (keyed on the
variables they share), OPTIONAL MATCH (the left row keeps its own variables), across 2048-row
batches and with a row that has more matches than a batch holds."""

import pytest

import korvane


def rows(result):
    return [tuple(row.values()) for row in result.to_list()]


@pytest.fixture(scope="module")
def db():
    d = korvane.KorvaneDB()
    a = [d.create_node(["A"], {"i": i}).id for i in range(3)]
    b = [d.create_node(["B"], {"j": j}).id for j in range(2)]
    d.create_edge(a[0], b[0], "R")
    d.create_edge(a[0], b[1], "R")
    d.create_edge(a[1], b[1], "R")
    d.create_node(["Lone"])
    return d


@pytest.mark.parametrize("query, expected", [
    # No shared variable: every pair, left rows in order, right rows in order for each.
    ("MATCH (a:A) MATCH (b:B) RETURN a.i, b.j", [(0, 0), (0, 1), (1, 0), (1, 1), (2, 0), (2, 1)]),
    ("MATCH (a:A), (b:B) RETURN a.i, b.j", [(0, 0), (0, 1), (1, 0), (1, 1), (2, 0), (2, 1)]),
    # A shared variable keys the join: no cartesian product.
    ("MATCH (a:A) MATCH (a)-[:R]->(b) RETURN a.i, b.j", [(0, 0), (0, 1), (1, 1)]),
    ("MATCH (a:A), (a)-[:R]->(b:B) RETURN a.i, b.j", [(0, 0), (0, 1), (1, 1)]),
    ("MATCH (a:A)-[:R]->(b) MATCH (c:A)-[:R]->(b) WHERE a.i < c.i RETURN a.i, c.i, b.j", [(0, 1, 1)]),
    # OPTIONAL MATCH: a left row without a match keeps its own a, with b None.
    ("MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b) RETURN a.i, b.j", [(0, 0), (0, 1), (1, 1), (2, None)]),
    ("MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b) RETURN a.i, b.j ORDER BY a.i DESC",
     [(2, None), (1, 1), (0, 0), (0, 1)]),
    ("MATCH (a:Lone) OPTIONAL MATCH (a)-[:R]->(b) RETURN a, b", [(5, None)]),
    # A WHERE written right after the OPTIONAL MATCH filters the optional side.
    ("MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b) WHERE b.j = 1 RETURN a.i, b.j", [(0, 1), (1, 1), (2, None)]),
    ("MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b) WITH a, b WHERE a.i > 0 RETURN a.i, b.j", [(1, 1), (2, None)]),
    # count(b) counts the rows that found a b; the row padded for a[2] has none.
    ("MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b) RETURN a.i, count(b) AS n ORDER BY a.i", [(0, 2), (1, 1), (2, 0)]),
])
def test_joins_give_the_rows_of_their_patterns(db, query, expected):
    got = rows(db.execute(query))
    if "ORDER BY" not in query:  # join order within a left row is the build side's
        got, expected = sorted(got, key=repr), sorted(expected, key=repr)
    assert got == expected


def test_an_optional_match_returns_the_left_node_itself(db):
    result = db.execute("MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b) WHERE b.j = 5 RETURN a, b")
    assert [r["a"] for r in result.to_list()] == [0, 1, 2]
    assert [r["b"] for r in result.to_list()] == [None, None, None]
    assert sorted(n.id for n in result.nodes()) == [0, 1, 2]


@pytest.fixture(scope="module")
def big():
    d = korvane.KorvaneDB()
    hub = d.create_node(["Hub"]).id
    for i in range(5000):
        n = d.create_node(["Leaf"], {"i": i}).id
        d.create_edge(hub, n, "R")
    for i in range(3000):
        d.create_node(["Many"], {"i": i})
    d.create_node(["One"])
    return d


def test_a_row_with_more_matches_than_a_batch_holds(big):
    # The hub is the one left row; the right side holds it 5000 times.
    result = big.execute("MATCH (h:Hub) MATCH (h)-[:R]->(x) RETURN x.i")
    assert sorted(r[0] for r in rows(result)) == list(range(5000))


def test_joins_across_batch_boundaries(big):
    result = big.execute("MATCH (m:Many), (o:One) RETURN m.i")
    assert [r[0] for r in rows(result)] == list(range(3000))
    result = big.execute("MATCH (o:One) MATCH (m:Many) RETURN m.i")
    assert [r[0] for r in rows(result)] == list(range(3000))
    result = big.execute("MATCH (m:Many) OPTIONAL MATCH (m)-[:R]->(x) RETURN m.i, x")
    assert rows(result) == [(i, None) for i in range(3000)]
    assert len(big.execute("MATCH (m:Many), (l:Leaf) WHERE l.i < 2 RETURN m, l")) == 6000
