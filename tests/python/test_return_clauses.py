"""What RETURN and WITH give: DISTINCT before SKIP and LIMIT, the names of result columns, the
aliases WITH binds for the clauses after it (aggregates in WITH included), and what ORDER BY may
name. Each case runs through the installed module on one small graph."""

import pytest

import korvane

# Nodes 0, 1, 2 with x = 0, 1, 2 and s = 'a', 'a', 'b'; edges 0 -R-> 1, 0 -R-> 2, 1 -S-> 2.


@pytest.fixture(scope="module")
def db():
    d = korvane.KorvaneDB()
    ids = [d.create_node(["N"], {"x": x, "s": s}).id for x, s in enumerate("aab")]
    assert ids == [0, 1, 2]
    d.create_edge(0, 1, "R")
    d.create_edge(0, 2, "R")
    d.create_edge(1, 2, "S")
    return d


def rows(result):
    return [tuple(row.values()) for row in result.to_list()]


@pytest.mark.parametrize("query, params, columns, expected", [
    # DISTINCT comes before SKIP and LIMIT, which count distinct rows in ORDER BY's order.
    ("MATCH (n:N) RETURN DISTINCT n.s LIMIT 2", None, ["n.s"], [("a",), ("b",)]),
    ("MATCH (n:N) RETURN DISTINCT n.s SKIP 1", None, ["n.s"], [("b",)]),
    ("MATCH (n:N) RETURN DISTINCT n.s ORDER BY n.s DESC SKIP 1 LIMIT 5", None, ["n.s"], [("a",)]),
    ("MATCH (n:N) RETURN DISTINCT n.s ORDER BY n.x DESC LIMIT 1", None, ["n.s"], [("b",)]),
    ("MATCH (n:N) RETURN DISTINCT n.s AS s ORDER BY s SKIP $k LIMIT $l", {"k": 1, "l": 1}, ["s"], [("b",)]),
    ("MATCH (a:N)-[]->(b) RETURN DISTINCT a ORDER BY a LIMIT 2", None, ["a"], [(0,), (1,)]),
    ("MATCH (n:N) RETURN n.s SKIP 1 LIMIT 1", None, ["n.s"], [("a",)]),
    # Columns of one name are let through when they hold one value.
    ("MATCH (a:N) WHERE a.x = 1 RETURN count(a) AS c1, count(a.x) AS c2", None, ["c1", "c2"], [(1, 1)]),
    ("MATCH (a:N) WHERE a.x = 1 RETURN a.s AS v, a.s AS v", None, ["v", "v"], [("a",)]),
    ("MATCH (a:N) WHERE a.x = 1 RETURN $p, $q", {"p": 1, "q": 2}, ["Int64(1)", "Int64(2)"], [(1, 2)]),
    # WITH binds its aliases; the clauses after it see exactly its items.
    ("MATCH (a:N) WITH a.x AS v WHERE v > 0 RETURN v ORDER BY v", None, ["v"], [(1,), (2,)]),
    ("MATCH (a:N) WITH DISTINCT a.s AS v RETURN v ORDER BY v", None, ["v"], [("a",), ("b",)]),
    ("MATCH (a:N) WITH a.x AS a WHERE a > 0 RETURN a ORDER BY a DESC", None, ["a"], [(2,), (1,)]),
    ("MATCH (a:N) WITH a AS b MATCH (b)-[:S]->(c) RETURN b.x, c.x", None, ["b.x", "c.x"], [(1, 2)]),
    ("MATCH (a:N), (b:N) WITH a AS b, b.x AS a WHERE b.x = 2 AND a = 0 RETURN b, a", None, ["b", "a"], [(2, 0)]),
    # Aggregates in WITH group by its other items, as in RETURN.
    ("MATCH (a)-[]->(b) WITH a, count(b) AS c WHERE c > 1 RETURN a, c", None, ["a", "c"], [(0, 2)]),
    ("MATCH (a)-[]->(b) WITH b.x AS v, count() AS n RETURN v, n ORDER BY v", None, ["v", "n"], [(1, 1), (2, 2)]),
    ("MATCH (a)-[]->(b) WITH a, count(b) AS c MATCH (a)-[:R]->(d) RETURN d.x, c ORDER BY d.x", None, ["d.x", "c"],
     [(1, 2), (2, 2)]),
    ("MATCH (a:N) WITH a.s AS s, collect(a.x) AS xs RETURN s, xs ORDER BY s", None, ["s", "xs"],
     [("a", [0, 1]), ("b", [2])]),
    ("MATCH (a:N) WITH count() AS n RETURN n", None, ["n"], [(3,)]),
    ("MATCH (a)-[]->(b) WITH a, count(b) AS c WITH DISTINCT c RETURN c ORDER BY c", None, ["c"], [(1,), (2,)]),
    ("MATCH (a)-[]->(b) WITH a, count(b) AS c RETURN count(a) AS groups, sum(c) AS edges", None, ["groups", "edges"],
     [(2, 3)]),
    # ORDER BY names any RETURN column or alias, or a variable or property the MATCH bound.
    ("MATCH (a:N) RETURN a.x AS v ORDER BY v DESC", None, ["v"], [(2,), (1,), (0,)]),
    ("MATCH (n:N) RETURN n AS m ORDER BY m.s DESC, m.x", None, ["m"], [(2,), (0,), (1,)]),
    ("MATCH (a:N), (v:N) WHERE v.x = 0 RETURN a.x AS v ORDER BY v DESC", None, ["v"], [(2,), (1,), (0,)]),
    ("MATCH (n:N) RETURN n.s ORDER BY n.x DESC", None, ["n.s"], [("b",), ("a",), ("a",)]),
    ("MATCH (n:N) RETURN n.s, 1 AS one ORDER BY one, n.x DESC", None, ["n.s", "one"], [("b", 1), ("a", 1), ("a", 1)]),
    # After aggregation: an alias, a grouping key, an aggregate, or a property of a returned variable.
    ("MATCH (n:N) RETURN n, count(n) AS c ORDER BY n.x DESC", None, ["n", "c"], [(2, 1), (1, 1), (0, 1)]),
    ("MATCH (n:N) RETURN n AS m, count(n) AS c ORDER BY m.x DESC", None, ["n", "c"], [(2, 1), (1, 1), (0, 1)]),
    ("MATCH (n:N) RETURN n.s AS s, count(n) AS c ORDER BY s DESC", None, ["n.s", "c"], [("b", 1), ("a", 2)]),
    ("MATCH (n:N) RETURN n.s, count(n) ORDER BY count(n), n.s", None, ["n.s", "count(...)"], [("b", 1), ("a", 2)]),
])
def test_rows(db, query, params, columns, expected):
    result = db.execute(query, params)
    assert result.columns == columns
    assert rows(result) == expected


TWICE = "semantic error: Column name '{}' appears twice in {}; give the items distinct aliases"


@pytest.mark.parametrize("query, message", [
    # Two columns of one name would leave one value unseen in each row.
    ("MATCH (a:N), (b:N) RETURN count(a), count(b)", TWICE.format("count(...)", "RETURN")),
    ("MATCH (a:N), (b:N) RETURN a.x AS v, b.x AS v", TWICE.format("v", "RETURN")),
    ("MATCH (a:N) RETURN a.s, count(a) AS a.s", "syntax error"),
    ("MATCH (c:N) RETURN c, count(c) AS c", TWICE.format("c", "RETURN")),
    ("MATCH (a:N) RETURN DISTINCT a.x AS v, a.s AS v ORDER BY v", TWICE.format("v", "RETURN")),
    ("MATCH (a:N) WITH a.x AS v, a.s AS v RETURN v", TWICE.format("v", "WITH")),
    ("MATCH (a:N) WITH a.x AS v, count(a) AS v RETURN v", TWICE.format("v", "WITH")),
    # After a WITH only its items are bound.
    ("MATCH (a:N) WITH a.x AS v RETURN a", "semantic error: Undefined variable 'a'"),
    ("MATCH (a)-[]->(b) WITH a, count(b) AS c RETURN b", "semantic error: Undefined variable 'b'"),
    ("MATCH (a)-[]->(b) WITH a, count(b) AS c WHERE b.x > 0 RETURN a", "semantic error: Undefined variable 'b'"),
    # After aggregation ORDER BY cannot reach what the aggregation consumed.
    ("MATCH (n:N) RETURN n.s, count(n) ORDER BY n.x", "semantic error: Variable 'n' is not returned: after an aggregation"),
])
def test_refused(db, query, message):
    with pytest.raises(RuntimeError) as info:
        db.execute(query)
    assert info.value.args[0].startswith(message)
