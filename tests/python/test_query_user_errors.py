"""User mistakes in queries and their values: each is told in the user's words (never as an
"Internal error", which is kept for faults of the engine itself), with its position where the text
has one; what the language cannot answer is refused rather than answered wrongly; integer
arithmetic never wraps."""

import logging

import pytest

import korvane

INT_MAX = 2**63 - 1


@pytest.fixture
def db():
    """Three :P nodes (v = 0, 1, 2) and one edge 0 -T-> 1."""
    d = korvane.KorvaneDB()
    ids = [d.create_node(["P"], {"v": i}).id for i in range(3)]
    d.create_edge(ids[0], ids[1], "T")
    return d


def message_of(db, query, params=None):
    with pytest.raises((RuntimeError, ValueError)) as info:
        db.execute(query) if params is None else db.execute(query, params)
    assert len(info.value.args) == 1
    return info.value.args[0]


# ---- the wording of user mistakes ----

USER_MISTAKES = [
    # Parameters: none given, one missing, a count that is no count.
    ("MATCH (n) WHERE n.x = $p RETURN n", None,
     "parameter error: The query uses $p, and no parameters were given"),
    ("MATCH (n) RETURN n LIMIT $l", None, "parameter error: The query uses $l, and no parameters were given"),
    ("MATCH (n) WHERE n.v > $min RETURN n", {}, "parameter error: Missing parameter: $min"),
    ("MATCH (n) RETURN n LIMIT -1", None, "semantic error: LIMIT takes a non-negative integer or a parameter"),
    ("MATCH (n) RETURN n SKIP 1.5", None, "semantic error: SKIP takes a non-negative integer or a parameter"),
    ("MATCH (n) RETURN n LIMIT $l", {"l": 1.5},
     "parameter error: LIMIT takes a non-negative integer: the parameter $l is not one"),
    ("MATCH (n) RETURN n LIMIT $l", {"l": 2**70},
     "parameter error: LIMIT takes a non-negative integer: the parameter $l is not one"),
    ("MATCH (n) RETURN n SKIP $s", {"s": -3},
     "parameter error: SKIP takes a non-negative integer: the parameter $s is not one"),
    # What ORDER BY may name after an aggregation.
    ("MATCH (a) RETURN a.name, count() AS c ORDER BY a.v",
     "semantic error: Variable 'a' is not returned: after an aggregation ORDER BY takes the aliases, the grouping "
     "keys and the aggregates, and properties of returned variables"),
    ("MATCH (a) RETURN count(a, a)", None, "semantic error: Aggregate function count takes at most one argument"),
    ("INSERT (a:P), (a:Q)", None, "semantic error: Variable 'a' names two nodes in one INSERT"),
    # Reserved words where a name is wanted, and the caret at the end of the text.
    ("MATCH (b:End) RETURN b", None,
     "syntax error: Expected label name: 'End' is a reserved word\n  --> query:1:10\n   |\n"
     " 1 | MATCH (b:End) RETURN b\n   |          ^^^"),
    ("MATCH (a)-[r]->(b) RETURN type(r)", None,
     "syntax error: Expected expression: 'type' is a reserved word\n  --> query:1:27\n   |\n"
     " 1 | MATCH (a)-[r]->(b) RETURN type(r)\n   |                           ^^^^"),
    ("MATCH (end) RETURN end", None, "syntax error: Expected variable name: 'end' is a reserved word\n"),
    ("MATCH (n) RETURN n.type", None, "syntax error: Expected property name: 'type' is a reserved word\n"),
    ("MATCH (n) RETURN n AS node", None, "syntax error: Expected alias name: 'node' is a reserved word\n"),
    ("MATCH (n) RETURN", None,
     "syntax error: Expected expression\n  --> query:1:17\n   |\n 1 | MATCH (n) RETURN\n   |                 ^"),
    ("MATCH (n) WHERE n.v =", None,
     "syntax error: Expected expression\n  --> query:1:22\n   |\n 1 | MATCH (n) WHERE n.v =\n   |                      ^"),
]


@pytest.mark.parametrize("query, params, message", [c if len(c) == 3 else (c[0], None, c[1]) for c in USER_MISTAKES])
def test_user_mistakes_are_told_in_words(db, query, params, message):
    # A message ending in a line feed is the first line of a longer text; every other is whole.
    text = message_of(db, query, params)
    assert (text.startswith(message) if message.endswith("\n") else text == message), text
    assert "Internal error" not in text


@pytest.mark.parametrize("value", ["a\udcff", "\ud800", ["ok", "b\udfff"], {"k": "\udcff"}])
def test_a_parameter_string_with_a_lone_surrogate_is_not_valid_utf8(db, value):
    with pytest.raises(ValueError) as info:
        db.execute("MATCH (n) WHERE n.v = $p RETURN n", {"p": value})
    assert info.value.args[0].startswith("String is not valid UTF-8: UnicodeEncodeError: 'utf-8' codec can't encode")


def test_the_recovery_log_line_is_in_words(tmp_path, caplog):
    path = str(tmp_path / "db")
    first = korvane.KorvaneDB(path)
    first.create_node(["P"], {"v": 1})
    first.close()
    del first
    caplog.set_level(logging.INFO, logger="korvane")
    again = korvane.KorvaneDB(path)
    lines = [r.getMessage() for r in caplog.records if r.name == "korvane" and "checkpoint at epoch" in r.getMessage()]
    assert len(lines) == 1, [r.getMessage() for r in caplog.records]
    assert lines[0].startswith("Recovering from the checkpoint at epoch ")
    assert "Some(" not in lines[0] and "EpochId(" not in lines[0]
    again.close()


# ---- values used where nodes, edges or their properties are needed, and the other way round ----

@pytest.mark.parametrize("query, message, column", [
    ("MATCH (a) WITH 1 AS n MATCH (n) RETURN n", "Variable 'n' holds a value, not a node", 30),
    ("MATCH (a) WITH a.v AS n MATCH (n) RETURN n", "Variable 'n' holds a value, not a node", 32),
    ("MATCH (a) WITH a.v AS n MATCH (b)-[:T]->(n) RETURN b", "Variable 'n' holds a value, not a node", 42),
    ("MATCH (a) WITH 1 AS r MATCH (x)-[r]->(y) RETURN x", "Variable 'r' holds a value, not an edge", 34),
    ("MATCH (a) WITH collect(a) AS l MATCH (l) RETURN l", "Variable 'l' holds a value, not a node", 39),
    ("MATCH (a) WITH 123 AS x RETURN x.num",
     "Variable 'x' holds a value, not a node or an edge: it has no properties", 32),
    ("MATCH (a) WITH count(a) AS c WHERE c.k > 0 RETURN c",
     "Variable 'c' holds a value, not a node or an edge: it has no properties", 36),
    # Nodes and edges where numbers are needed: computing on them would compute on their ids.
    ("MATCH (a) RETURN sum(a)", "sum() takes numbers: 'a' holds a node", 22),
    ("MATCH (a) RETURN avg(a)", "avg() takes numbers: 'a' holds a node", 22),
    ("MATCH (x)-[r]->(y) RETURN x, sum(r)", "sum() takes numbers: 'r' holds an edge", 34),
    ("MATCH (a) WITH a AS n RETURN sum(n)", "sum() takes numbers: 'n' holds a node", 34),
    ("MATCH (a) OPTIONAL MATCH (a)-[:T]->(b) RETURN avg(b)", "avg() takes numbers: 'b' holds a node", 51),
    ("MATCH (a) WHERE a + 1 > 1 RETURN a", "'+' takes numbers: 'a' holds a node", 17),
    ("MATCH (a) WHERE 10 - a > 9 RETURN a", "'-' takes numbers: 'a' holds a node", 22),
    ("MATCH (a) WHERE -a < 0 RETURN a", "'-' takes numbers: 'a' holds a node", 18),
    ("MATCH (a) WHERE a > 0 RETURN a", "'>' compares a node only with a node: 'a' holds a node", 17),
    ("MATCH (a) WHERE a < $p RETURN a", "'<' compares a node only with a node: 'a' holds a node", 17),
    ("MATCH (a)-[r]->(b) WHERE a <= r RETURN a", "'<=' compares a node only with a node: 'a' holds a node", 26),
])
def test_values_and_elements_are_refused_where_they_do_not_belong(db, query, message, column):
    text = message_of(db, query, {"p": 1})
    assert text.startswith(f"semantic error: {message}\n  --> query:1:{column}\n"), text
    # Refused alike from the statement cache, with or without parameters.
    assert message_of(db, query, {"p": 1}) == text
    assert message_of(db, query) == text


@pytest.mark.parametrize("query, expected", [
    ("MATCH (a) WITH a AS n MATCH (n)-[:T]->(m) RETURN m.v", [(1,)]),
    ("MATCH (a) WITH a AS n RETURN n.v ORDER BY n.v", [(0,), (1,), (2,)]),
    # A node variable that holds null after OPTIONAL MATCH keeps working in later patterns.
    ("MATCH (a) OPTIONAL MATCH (a)-[:T]->(b) WITH b MATCH (b)<-[:T]-(c) RETURN c.v", [(0,)]),
    ("MATCH (a) OPTIONAL MATCH (a)-[:T]->(b) WITH a, b RETURN a.v, b.v ORDER BY a.v", [(0, 1), (1, None), (2, None)]),
    ("MATCH (a) WITH a.v AS v WHERE v > 0 RETURN v ORDER BY v", [(1,), (2,)]),
    # Counted, collected, compared for equality, or ordered against another node, as ORDER BY does.
    ("MATCH (a) RETURN count(a) AS c", [(3,)]),
    ("MATCH (a) RETURN collect(a) AS l", [([0, 1, 2],)]),
    # The first and the last node in the order ORDER BY gives them.
    ("MATCH (a) RETURN min(a) AS lo, max(a) AS hi", [(0, 2)]),
    ("MATCH (a), (b) WHERE a = b RETURN a ORDER BY a", [(0,), (1,), (2,)]),
    ("MATCH (a), (b) WHERE a < b RETURN a, b ORDER BY a, b", [(0, 1), (0, 2), (1, 2)]),
    ("MATCH (a)-[r]->(b) WHERE a <> b RETURN a, r, b", [(0, 0, 1)]),
    ("MATCH (a) WITH a AS n WHERE n = 1 RETURN n", [(1,)]),
    ("MATCH (a) WITH a.v AS a RETURN sum(a), avg(a)", [(3, 1.0)]),
    ("MATCH (a) WHERE a.v + 1 > 2 RETURN a.v", [(2,)]),
])
def test_variables_holding_nodes_keep_working(db, query, expected):
    assert [tuple(r.values()) for r in db.execute(query).to_list()] == expected


# ---- integer overflow ----

@pytest.mark.parametrize("query, symbol", [
    (f"MATCH (n) WHERE n.v + {INT_MAX} < 0 RETURN n.v", "+"),
    (f"MATCH (n) WHERE n.v - {INT_MAX} - 2 < 0 RETURN n.v", "-"),
    (f"MATCH (n) WHERE n.v * {INT_MAX} < 0 RETURN n.v", "*"),
    ("MATCH (n) WHERE n.v / $d = 0 RETURN n.v", "/"),
    ("MATCH (n) WHERE -(n.v + $min) > 0 RETURN n.v", "-"),
])
def test_integer_overflow_in_arithmetic_is_an_error_naming_the_operator(db, query, symbol):
    params = {"d": -1, "min": -2**63}
    db.create_node(["Q"], {"v": -2**63})
    text = message_of(db, query, params)
    assert text == f"execution error: Integer overflow in '{symbol}': the result is beyond the 64-bit integer range"


def test_arithmetic_at_the_edge_of_the_range_is_exact(db):
    rows = db.execute(f"MATCH (n) WHERE n.v + {INT_MAX - 2} = {INT_MAX} RETURN n.v").to_list()
    assert rows == [{"n.v": 2}]
    rows = db.execute("MATCH (n) WHERE n.v * 2 > 1 RETURN n.v ORDER BY n.v").to_list()
    assert rows == [{"n.v": 1}, {"n.v": 2}]


@pytest.mark.parametrize("values, expected", [
    ([INT_MAX, 1], None),
    ([-2**63, -1], None),
    ([INT_MAX, 1, -2], INT_MAX - 1),  # only the total counts
    ([INT_MAX, INT_MAX, 0.5], float(2 * INT_MAX) + 0.5),
])
def test_sum_beyond_the_range_is_an_error(values, expected):
    db = korvane.KorvaneDB()
    for v in values:
        db.create_node(["S"], {"x": v, "g": 0})
    # Without groups and with one group of all rows.
    for query, row in [("MATCH (n:S) RETURN sum(n.x) AS s", {"s": expected}),
                       ("MATCH (n:S) RETURN n.g, sum(n.x) AS s", {"n.g": 0, "s": expected})]:
        if expected is None:
            assert message_of(db, query) == \
                "execution error: Integer overflow in sum(): the sum is beyond the 64-bit integer range"
        else:
            assert db.execute(query).to_list() == [row]
