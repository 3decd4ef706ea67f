"""Values through queries: lists, maps, timestamps and byte strings are equal by what they hold
wherever a query compares them (WHERE, pattern property maps, grouping, DISTINCT) and come back
as the values they are; count(x) counts the rows where x has a value."""

import datetime

import pytest

import korvane

UTC = datetime.timezone.utc
T1 = datetime.datetime(2020, 1, 1, tzinfo=UTC)
T2 = datetime.datetime(2021, 1, 1, tzinfo=UTC)
# Timestamps come back as naive datetimes in UTC.
T1_OUT = T1.replace(tzinfo=None)
T2_OUT = T2.replace(tzinfo=None)
# A text that spells the debug text of the list ['a', 'b'].
LIST_TEXT = 'List([String("a"), String("b")])'

PEOPLE = [
    {"name": "Ann", "tags": ["a", "b"], "meta": {"k": 1, "z": [1]}, "at": T1, "blob": b"\x01\x02", "x": 1},
    {"name": "Bob", "tags": ["b", "a"], "meta": {"k": 1}, "at": T2, "blob": b"\x01\x03", "x": 2},
    {"name": "Cid", "tags": ["a", "b"], "meta": {"z": [1], "k": 1}, "at": T1, "blob": b"\x01\x02"},
    {"name": "Dee"},
    {"name": "Eve", "tags": LIST_TEXT},
]


@pytest.fixture(scope="module")
def db():
    d = korvane.KorvaneDB()
    ids = [d.create_node(["P"], props).id for props in PEOPLE]
    d.create_edge(ids[0], ids[1], "R")
    return d


def rows(result):
    return [tuple(row.values()) for row in result.to_list()]


@pytest.mark.parametrize("query, params, expected", [
    # Pattern property maps and WHERE, on the batch loop (`property op literal`, either side, in an
    # AND chain) and on the tree walk (under OR).
    ("MATCH (n {tags: ['a', 'b']}) RETURN n.name ORDER BY n.name", None, [("Ann",), ("Cid",)]),
    ("MATCH (n:P {tags: ['a', 'b'], name: 'Cid'}) RETURN n.name", None, [("Cid",)]),
    ("MATCH (n:P) WHERE n.tags = ['a', 'b'] RETURN n.name ORDER BY n.name", None, [("Ann",), ("Cid",)]),
    ("MATCH (n:P) WHERE ['a', 'b'] = n.tags AND n.name <> 'Ann' RETURN n.name", None, [("Cid",)]),
    ("MATCH (n:P) WHERE n.tags = ['a', 'b'] OR n.name = 'Bob' RETURN n.name ORDER BY n.name", None,
     [("Ann",), ("Bob",), ("Cid",)]),
    # Inequality is the negation; a missing property has no value and passes neither.
    ("MATCH (n:P) WHERE n.tags <> ['a', 'b'] RETURN n.name ORDER BY n.name", None, [("Bob",), ("Eve",)]),
    ("MATCH (n:P) WHERE NOT n.tags = ['a', 'b'] RETURN n.name ORDER BY n.name", None, [("Bob",), ("Eve",)]),
    # Order and length count; a list never equals a text, even one that spells it.
    ("MATCH (n:P) WHERE n.tags = ['b', 'a'] RETURN n.name", None, [("Bob",)]),
    ("MATCH (n:P) WHERE n.tags = ['a'] RETURN n.name", None, []),
    ("MATCH (n:P) WHERE n.tags = $t RETURN n.name", {"t": LIST_TEXT}, [("Eve",)]),
    ("MATCH (n:P) WHERE n.tags = $t RETURN n.name ORDER BY n.name", {"t": ["a", "b"]}, [("Ann",), ("Cid",)]),
    # Maps by their entries, in whatever order written; timestamps by instant; bytes by content.
    ("MATCH (n:P) WHERE n.meta = $m RETURN n.name ORDER BY n.name", {"m": {"z": [1], "k": 1}}, [("Ann",), ("Cid",)]),
    ("MATCH (n:P) WHERE n.meta = $m RETURN n.name", {"m": {"k": 1}}, [("Bob",)]),
    ("MATCH (n:P) WHERE n.at = $t RETURN n.name ORDER BY n.name", {"t": T1}, [("Ann",), ("Cid",)]),
    ("MATCH (n:P) WHERE n.at <> $t RETURN n.name", {"t": T1}, [("Bob",)]),
    ("MATCH (n:P) WHERE n.blob = $b RETURN n.name", {"b": b"\x01\x03"}, [("Bob",)]),
    # Two values of the graph against each other.
    ("MATCH (a:P), (b:P) WHERE a.tags = b.tags AND a.name < b.name RETURN a.name, b.name", None, [("Ann", "Cid")]),
    ("MATCH (a:P), (b:P) WHERE a.at = b.at AND a.blob = b.blob AND a.meta = b.meta AND a.name < b.name "
     "RETURN a.name, b.name", None, [("Ann", "Cid")]),
    # Ordering comparisons of lists have no value: nothing passes.
    ("MATCH (n:P) WHERE n.tags < ['b'] OR n.tags >= ['b'] RETURN n.name", None, []),
])
def test_lists_maps_timestamps_and_bytes_are_equal_by_what_they_hold(db, query, params, expected):
    assert rows(db.execute(query, params)) == expected


@pytest.mark.parametrize("query, expected", [
    # Groups in the order first met; a key comes back as the value, never as its debug text, and
    # the text that spells a list's debug text is a group of its own.
    ("MATCH (n:P) RETURN n.tags, count()",
     [(["a", "b"], 2), (["b", "a"], 1), (None, 1), (LIST_TEXT, 1)]),
    ("MATCH (n:P) RETURN n.tags, collect(n.name)",
     [(["a", "b"], ["Ann", "Cid"]), (["b", "a"], ["Bob"]), (None, ["Dee"]), (LIST_TEXT, ["Eve"])]),
    ("MATCH (n:P) RETURN n.meta, count(n)", [({"k": 1, "z": [1]}, 2), ({"k": 1}, 1), (None, 2)]),
    ("MATCH (n:P) RETURN n.at, count(n)", [(T1_OUT, 2), (T2_OUT, 1), (None, 2)]),
    ("MATCH (n:P) RETURN n.blob, count(n)", [(b"\x01\x02", 2), (b"\x01\x03", 1), (None, 2)]),
    ("MATCH (n:P) RETURN n.tags, n.at, count(n)",
     [(["a", "b"], T1_OUT, 2), (["b", "a"], T2_OUT, 1), (None, None, 1), (LIST_TEXT, None, 1)]),
    # DISTINCT keeps the same rows.
    ("MATCH (n:P) RETURN DISTINCT n.tags", [(["a", "b"],), (["b", "a"],), (None,), (LIST_TEXT,)]),
    ("MATCH (n:P) RETURN DISTINCT n.meta, n.blob", [({"k": 1, "z": [1]}, b"\x01\x02"), ({"k": 1}, b"\x01\x03"),
                                                    (None, None)]),
])
def test_grouping_keys_come_back_as_the_values_they_are(db, query, expected):
    assert rows(db.execute(query)) == expected


@pytest.mark.parametrize("query, expected", [
    # Only Ann has an R edge: count(b) counts the matched rows, count() every row.
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b) RETURN count(b) AS c, count() AS all", [(1, 5)]),
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b) RETURN a.name, count(b) AS c",
     [("Ann", 1), ("Bob", 0), ("Cid", 0), ("Dee", 0), ("Eve", 0)]),
    ("MATCH (a:P {name: 'Dee'}) OPTIONAL MATCH (a)-[:R]->(b) RETURN count(b) AS c, count(b.name) AS names", [(0, 0)]),
    # A missing property is not counted.
    ("MATCH (n:P) RETURN count(n.tags) AS tags, count(n.x) AS xs, count(n) AS nodes, count() AS all", [(4, 2, 5, 5)]),
    # The other aggregates skip what has no value, as before.
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b) "
     "RETURN sum(b.x) AS s, avg(b.x) AS v, min(b.x) AS lo, max(b.x) AS hi, collect(b.x) AS xs", [(2, 2.0, 2, 2, [2])]),
    ("MATCH (a:P {name: 'Dee'}) OPTIONAL MATCH (a)-[:R]->(b) "
     "RETURN sum(b.x) AS s, avg(b.x) AS v, min(b.x) AS lo, max(b.x) AS hi, collect(b) AS bs", [(0, None, None, None, [])]),
])
def test_count_of_an_expression_counts_the_rows_where_it_has_a_value(db, query, expected):
    assert rows(db.execute(query)) == expected


def test_the_readme_node_is_found_by_its_list():
    d = korvane.KorvaneDB()
    d.execute("INSERT (n:Person {name: 'Ann', tags: ['a', 'b']})")
    assert rows(d.execute("MATCH (n {tags: ['a', 'b']}) RETURN n.name")) == [("Ann",)]
    assert rows(d.execute("MATCH (n:Person) RETURN n.tags, count()")) == [(["a", "b"], 1)]
