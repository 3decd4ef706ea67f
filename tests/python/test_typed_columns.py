"""Comparisons of a property with a literal, grouping by one property and ORDER BY one property
with LIMIT are worked on the stored values of one column; these check that they answer as the
row-by-row rules do: kinds mixed in one property, missing values, NaN, -0.0, integers near 2^53
and at the ends of the range, empty texts, and every reader's own state (deleted nodes, an older
transaction, a transaction's own pending changes)."""

import math
import threading

import pytest

import korvane

# The values of "v", one node each, cycled; None leaves "v" off the node.
VALUES = [0, 1, 42, -1, 2**53, 2**53 + 1, 2**63 - 1, -2**63, 42.0, 1.0, 0.5, -0.0, 0.0, math.nan, math.inf,
          -math.inf, 2.0**53, "", "a", "42", "b", True, [1], None]
LITERALS = ["42", "0", "-1", str(2**53), str(2**53 + 1), str(-2**63 + 1), "42.0", "-0.0", "0.0", "1000000000000000000000.0", "0.5",
            "''", "'a'", "'42'"]
OPS = ["=", "<>", "<", "<=", ">", ">="]


def make(n=3000):
    """Nodes :P {i, z: 0, v} over several batches, v cycling through VALUES."""
    db = korvane.KorvaneDB()
    ids = []
    for i in range(n):
        v = VALUES[i % len(VALUES)]
        ids.append(db.create_node(["P"], {"i": i, "z": 0} if v is None else {"i": i, "z": 0, "v": v}).id)
    return db, ids


def picked(run, where):
    return sorted(row["n.i"] for row in run(f"MATCH (n:P) WHERE {where} RETURN n.i").to_list())


def readers(db, ids):
    """(name, run) for every kind of reader, after committed deletions, with inserts or a deletion
    of every node pending in transactions of their own."""
    older = db.begin_transaction()  # sees the nodes deleted below
    for k in range(0, len(ids), 7):
        assert db.delete_node(ids[k])
    inserter = db.begin_transaction()
    inserter.execute("INSERT (:P {i: -1, v: 42}), (:P {i: -2, v: 'a'}), (:P {i: -3, v: -0.0})")
    deleter = db.begin_transaction()
    deleter.execute("DELETE n")
    return [("now", db.execute), ("older", older.execute), ("inserter", inserter.execute),
            ("deleter", deleter.execute)], [older, inserter, deleter]


def test_comparisons_with_a_literal_answer_as_the_row_by_row_rule():
    db, ids = make()
    wheres = [w for lit in LITERALS for op in OPS for w in (f"n.v {op} {lit}", f"{lit} {op} n.v")]
    for where in wheres:  # nothing versioned yet: the scan tests presence alone
        assert picked(db.execute, where) == picked(db.execute, f"({where}) OR false"), ("fresh", where)
    runs, open_txs = readers(db, ids)
    for name, run in runs:
        for where in wheres:
            assert picked(run, where) == picked(run, f"({where}) OR false"), (name, where)
    for tx in open_txs:
        tx.rollback()


def kinds_of(db, where):
    """The distinct values (by repr) of v on the nodes that pass."""
    return sorted({repr(r["n.v"]) for r in db.execute(f"MATCH (n:P) WHERE {where} RETURN n.v").to_list()})


# What the language says, written out: numbers compare across int and float, -0.0 equals 0.0, NaN
# equals nothing and orders equal to every number (so passes <= and >=), texts never equal numbers.
EXPECTED = [
    ("n.v = 42", ["42", "42.0"]),
    ("42.0 = n.v", ["42", "42.0"]),
    ("n.v = -0.0", ["-0.0", "0", "0.0"]),
    # Integers exactly between themselves, as doubles against a float (2^53 + 1 is 2^53 then).
    ("n.v = 9007199254740993", ["9007199254740992.0", "9007199254740993"]),
    ("n.v = 9007199254740992", ["9007199254740992", "9007199254740992.0"]),
    ("n.v >= 9007199254740993", ["9007199254740992.0", "9007199254740993", "9223372036854775807", "inf", "nan"]),
    ("n.v < -9223372036854775807", ["-9223372036854775808", "-inf"]),
    ("n.v = ''", ["''"]),
    ("n.v < 'a'", ["''", "'42'"]),
    ("'a' <= n.v", ["'a'", "'b'"]),
    ("n.v = '42'", ["'42'"]),
]


@pytest.mark.parametrize("where, expected", EXPECTED, ids=[e[0] for e in EXPECTED])
def test_comparisons_follow_the_rules_of_the_language(where, expected):
    db, _ = make(len(VALUES))
    assert kinds_of(db, where) == expected


def test_a_pending_change_is_seen_by_its_transaction_only():
    db, ids = make(300)
    count = "MATCH (n:P) WHERE n.v = 42 RETURN count(n) AS c"
    before = db.execute(count).to_list()[0]["c"]
    scan = "MATCH (n:P) RETURN count(n) AS c"
    # Every node deleted, pending: gone for the deleter alone.
    deleter = db.begin_transaction()
    deleter.execute("DELETE n")
    assert deleter.execute(count).to_list()[0]["c"] == 0
    assert deleter.execute(scan).to_list()[0]["c"] == 0
    assert db.execute(count).to_list()[0]["c"] == before
    assert db.execute(scan).to_list()[0]["c"] == 300
    deleter.rollback()
    tx = db.begin_transaction()
    tx.execute("INSERT (:P {i: -1, v: 42}), (:P {i: -2, v: 42.0}), (:P {i: -3, v: 41})")
    assert tx.execute(count).to_list()[0]["c"] == before + 2
    assert db.execute(count).to_list()[0]["c"] == before
    tx.rollback()
    assert db.execute(count).to_list()[0]["c"] == before
    # A deletion outside transactions, with the label scan's count and a filter over it.
    assert db.delete_node(ids[2])
    assert db.execute(count).to_list()[0]["c"] == before - 1
    assert db.execute("MATCH (n:P) RETURN count(n) AS c").to_list()[0]["c"] == 299


def layouts():
    """(name, db) for graphs whose label members and values lie in each of the store's layouts: a
    label most nodes carry and one few do, a property most nodes hold and one few do, ids past
    deleted and reclaimed ones."""
    made = []
    db = korvane.KorvaneDB()  # the label and the property on most of 3000 nodes
    for i in range(3000):
        v = VALUES[i % len(VALUES)]
        db.create_node(["P"] if i % 10 else ["R"], {"i": i} if v is None else {"i": i, "v": v})
    made.append(("most", db))
    db = korvane.KorvaneDB()  # few P nodes, few values, among many others
    for i in range(3000):
        props = {"i": i}
        if i % 97 == 0:
            props["v"] = VALUES[(i // 97) % len(VALUES)]
        db.create_node(["P"] if i % 31 == 0 or i % 97 == 0 else ["R"], props)
    made.append(("few", db))
    db = korvane.KorvaneDB()  # the first nodes deleted and reclaimed, the later ones made after
    first = [db.create_node(["P"], {"i": -1, "v": 42}).id for _ in range(2100)]
    for node in first:
        db.delete_node(node)
    for i in range(2100):
        db.create_node(["P"], {"i": i, "v": VALUES[i % len(VALUES)]})
    made.append(("after deletions", db))
    return made


@pytest.mark.parametrize("name, db", layouts(), ids=lambda x: x if isinstance(x, str) else "")
def test_a_label_scan_testing_stored_values_keeps_the_rows_and_order_of_the_row_by_row_rule(name, db):
    def rows(query):
        return [r["n.i"] for r in db.execute(query).to_list()]

    for where in ["n.v = 42", "0.5 >= n.v", "n.v > 'a'", "n.v <> 0", "n.v >= -1 AND n.i % 2 = 0",
                  "n.v < 100 AND n.v > 0.5 AND n.i > 10"]:
        for tail in ["", " LIMIT 1", " SKIP 3 LIMIT 5"]:
            query = f"MATCH (n:P) WHERE {where} RETURN n.i{tail}"
            assert rows(query) == rows(f"MATCH (n:P) WHERE ({where}) OR false RETURN n.i{tail}"), (name, query)
    count = db.execute("MATCH (n:P) WHERE n.v = 42 RETURN count(n) AS c").to_list()[0]["c"]
    assert count == len(rows("MATCH (n:P) WHERE n.v = 42 OR false RETURN n.i"))


def test_a_conjunct_before_the_stored_value_test_still_sees_every_scanned_node():
    db = korvane.KorvaneDB()
    for i in range(100):
        db.create_node(["P"], {"i": i, "v": 1 if i == 0 else 2})
    # The overflow of the first conjunct is met on a node the second would drop.
    with pytest.raises((RuntimeError, ValueError), match="Integer overflow"):
        db.execute("MATCH (n:P) WHERE n.i + 9223372036854775807 > 0 AND n.v = 1 RETURN n.i").to_list()
    assert db.execute("MATCH (n:P) WHERE n.v = 1 AND n.i + 9223372036854775807 > 0 RETURN n.i").to_list() == [{"n.i": 0}]


def edge_graph(n=600):
    """Edges :T {i, v} among 20 nodes :P {i}, v cycling through VALUES, so that the edges of one
    node lie far apart in creation order and the walk meets their values out of it."""
    db = korvane.KorvaneDB()
    nodes = [db.create_node(["P"], {"i": i}).id for i in range(20)]
    for i in range(n):
        v = VALUES[i % len(VALUES)]
        db.create_edge(nodes[(i * 7) % 20], nodes[(i * 3 + 1) % 20], "T", {"i": i} if v is None else {"i": i, "v": v})
    return db, nodes


# A filter on a pattern's edge, and the same over an edge column with nulls in it (the rows of
# the nodes without an edge out).
EDGE_FORMS = ["MATCH (a)-[e:T]->(b) WHERE {} RETURN e.i",
              "MATCH (a:P) OPTIONAL MATCH (a)-[e:T]->(b) WITH e WHERE {} RETURN e.i"]


def test_edge_comparisons_with_a_literal_answer_as_the_row_by_row_rule():
    db, nodes = edge_graph()
    db.create_node(["P"], {"i": -1})  # no edge out: a null in the optional form
    wheres = [w for lit in LITERALS for op in OPS for w in (f"e.v {op} {lit}", f"{lit} {op} e.v")]

    def agree(name, run):
        for form in EDGE_FORMS:
            for where in wheres:
                got = sorted(r["e.i"] for r in run(form.format(where)).to_list())
                want = sorted(r["e.i"] for r in run(form.format(f"({where}) OR false")).to_list())
                assert got == want, (name, form, where)

    agree("fresh", db.execute)  # every stored edge visible: presence alone
    older = db.begin_transaction()  # sees the edges deleted below
    for e in range(0, 600, 7):
        assert db.delete_edge(e)
    # A rolled-back deletion of every node and edge leaves its stamps undone for later readers.
    gone = db.begin_transaction()
    gone.execute("DELETE n")
    gone.rollback()
    agree("after deletions and a rollback", db.execute)
    inserter = db.begin_transaction()
    inserter.execute("INSERT (:P {i: -2})")
    deleter = db.begin_transaction()
    deleter.execute("DELETE n")  # every edge too, pending
    for name, tx in [("older", older), ("inserter", inserter), ("deleter", deleter)]:
        agree(name, tx.execute)
    agree("beside the transactions", db.execute)
    for tx in (older, inserter, deleter):
        tx.rollback()
    agree("after every transaction", db.execute)


def groups(db, query):
    return sorted((repr(r["n.v"]), r["c"]) for r in db.execute(query).to_list())


def test_grouping_by_one_property_keeps_the_groups_of_a_two_column_key():
    db, ids = make()
    one = groups(db, "MATCH (n:P) RETURN n.v, count(n) AS c")
    two = groups(db, "MATCH (n:P) RETURN n.v, n.z, count(n) AS c")
    assert one == two
    # Integers and floats of one number stay apart, and so do 0.0 and -0.0; NaN is one group.
    keys = [k for k, _ in one]
    for k in ["42", "42.0", "0", "0.0", "-0.0", "nan", "''", "None"]:
        assert keys.count(k) == 1, k
    assert dict(one)["42"] == len(range(2, 3000, len(VALUES)))


# ORDER BY one property with LIMIT, against the full order sliced, over kinds the typed top-k
# path compares on their own.
ORDERS = ["n.v", "n.v DESC"]
KINDS = {
    "floats with both zeros": [0.5, -0.0, 0.0, 2.0, -1.5, 0.0, -0.0],
    "texts with empty ones": ["b", "", "a", "", "ab", "b"],
    "large integers": [2**53 + 1, 2**53, 2**63 - 1, -2**63, 2**53 + 1, 0],
    "floats and a NaN": [1.5, math.nan, 0.5, 1.5],
    # Ties everywhere: which rows win them is the input order's choice.
    "one integer": [7],
    "kinds mixed": [3, "a", 2.5, True, -0.0, 0, math.nan, [1], "", 2**53 + 1],
}


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("order", ORDERS)
def test_top_k_of_one_property_is_the_slice_of_the_full_order(kind, order):
    db = korvane.KorvaneDB()
    vals = KINDS[kind]
    for i in range(5000):
        props = {"i": i}
        if i % 11:
            props["v"] = vals[(i * 7) % len(vals)]
        db.create_node(["P"], props)
    full = [(repr(r["n.v"]), r["n.i"]) for r in db.execute(f"MATCH (n:P) RETURN n.v, n.i ORDER BY {order}").to_list()]
    # Limits and skips that end inside a block of rows, a batch and the whole input.
    for skip, limit in ((0, 1), (0, 10), (0, 100), (0, 3000), (7, 33), (2040, 20), (4990, 30)):
        got = db.execute(f"MATCH (n:P) RETURN n.v, n.i ORDER BY {order} SKIP {skip} LIMIT {limit}").to_list()
        assert [(repr(r["n.v"]), r["n.i"]) for r in got] == full[skip:skip + limit], (skip, limit)


def top_k_and_slice(run, query, order, skip, limit):
    full = [(repr(r["v"]), r["i"]) for r in run(f"{query} ORDER BY {order}").to_list()]
    got = [(repr(r["v"]), r["i"]) for r in run(f"{query} ORDER BY {order} SKIP {skip} LIMIT {limit}").to_list()]
    return got, full[skip:skip + limit]


@pytest.mark.parametrize("order", ["n.v", "n.v DESC"])
def test_top_k_of_one_property_sees_each_readers_own_state(order):
    db, ids = make()
    runs, open_txs = readers(db, ids)
    # A transaction's own pending nodes, with keys ahead of and behind every stored value.
    setter = db.begin_transaction()
    setter.execute("INSERT (:P {i: -10, v: -1000}), (:P {i: -11, v: 'zz'}), (:P {i: -12}), (:P {i: -13, v: -1000})")
    runs.append(("setter", setter.execute))
    open_txs.append(setter)
    query = "MATCH (n:P) RETURN n.v AS v, n.i AS i"
    for name, run in runs:
        for skip, limit in ((0, 10), (3, 50)):
            got, want = top_k_and_slice(run, query, order, skip, limit)
            assert got == want, (name, skip, limit)
    # The pending nodes are among the rows the transaction's top-k picks, in their order.
    mine = [row for row in top_k_and_slice(setter.execute, query, "n.v", 0, 3000)[0] if row[1] in (-10, -13)]
    assert mine == [("-1000", -10), ("-1000", -13)]
    assert not [row for row in top_k_and_slice(db.execute, query, "n.v", 0, 3000)[0] if row[1] in (-10, -13)]
    for tx in open_txs:
        tx.rollback()


# Keys whose element column is not a plain node scan: nodes a filter leaves out of its batches,
# nodes missing from optional matches, and edges.
ELEMENT_QUERIES = [
    ("filtered", "MATCH (n:P) WHERE n.i % 3 <> 1 RETURN n.v AS v, n.i AS i", "n.v"),
    ("optional", "MATCH (n:P) OPTIONAL MATCH (n)-[:R]->(m:P) RETURN m.v AS v, n.i AS i", "m.v"),
    ("edges", "MATCH (:P)-[e:R]->(:P) RETURN e.v AS v, e.i AS i", "e.v"),
]


@pytest.mark.parametrize("name,query,key", ELEMENT_QUERIES, ids=[q[0] for q in ELEMENT_QUERIES])
def test_top_k_of_a_property_of_other_element_columns_is_the_slice_of_the_full_order(name, query, key):
    db, ids = make(1000)
    for k in range(0, len(ids) - 1, 3):
        v = VALUES[k % len(VALUES)]
        db.create_edge(ids[k], ids[k + 1], "R", {"i": k} if v is None else {"i": k, "v": v})
    for order in (key, f"{key} DESC"):
        for skip, limit in ((0, 10), (5, 40)):
            got, want = top_k_and_slice(db.execute, query, order, skip, limit)
            assert got == want, (order, skip, limit)


# Patterns whose edge filter the expansion tests as it walks, in every direction, with a type
# and a label on the far end, under a second conjunct, and counted: the rows and their order are
# those of the row-by-row rule.
EXPANSION_FORMS = ["MATCH (a:P)-[e:T]->(b) WHERE {} RETURN a.i, e.i, b.i",
                   "MATCH (a:P)<-[e:T]-(b) WHERE {} RETURN a.i, e.i, b.i",
                   "MATCH (a:P)-[e]-(b:P) WHERE {} RETURN a.i, e.i, b.i",
                   "MATCH (a:P)-[e:U]->(b) WHERE {} RETURN e.i",
                   "MATCH (a:P)-[e:T]->(b) WHERE ({}) AND b.i > 3 RETURN e.i",
                   "MATCH (a:P)-[e:T]->(b) WHERE {} RETURN count(b)"]


def test_an_expansion_testing_its_edge_values_keeps_the_rows_and_order_of_the_row_by_row_rule():
    db, nodes = edge_graph()
    for i in range(40):  # a second type, whose values the first type's walk must not see
        db.create_edge(nodes[i % 20], nodes[(i + 1) % 20], "U", {"i": 1000 + i, "v": 42})
    wheres = [w for lit in ["42", "0.5", "'a'", "-1"] for op in ["=", "<", ">="]
              for w in (f"e.v {op} {lit}", f"{lit} {op} e.v")]

    def agree(name, run):
        for form in EXPANSION_FORMS:
            for where in wheres:
                got = [list(r.values()) for r in run(form.format(where)).to_list()]
                want = [list(r.values()) for r in run(form.format(f"({where}) OR false")).to_list()]
                assert got == want, (name, form, where)

    agree("fresh", db.execute)
    older = db.begin_transaction()
    for e in range(0, 600, 5):
        assert db.delete_edge(e)
    deleter = db.begin_transaction()
    deleter.execute("DELETE n")  # every edge too, pending
    for name, run in [("now", db.execute), ("older", older.execute), ("deleter", deleter.execute)]:
        agree(name, run)
    older.rollback()
    deleter.rollback()


def test_edge_comparisons_agree_over_integers_and_after_changes_of_kind():
    """A column of mostly integers, then values changed to other kinds, removed and set again."""
    db = korvane.KorvaneDB()
    nodes = [db.create_node(["P"], {"i": i}).id for i in range(20)]
    for i in range(600):
        v = VALUES[i % len(VALUES)] if i % 3 == 0 else i - 300
        db.create_edge(nodes[(i * 7) % 20], nodes[(i * 3 + 1) % 20], "T", {"i": i} if v is None else {"i": i, "v": v})
    wheres = [w for lit in ["42", "-1", "42.0", "0.5", "'a'", str(2**53 + 1)] for op in OPS
              for w in (f"e.v {op} {lit}", f"{lit} {op} e.v")]

    def agree(name):
        for where in wheres:
            got = sorted(r["e.i"] for r in db.execute(EDGE_FORMS[0].format(where)).to_list())
            want = sorted(r["e.i"] for r in db.execute(EDGE_FORMS[0].format(f"({where}) OR false")).to_list())
            assert got == want, (name, where)

    agree("integers")
    for e in range(600):
        if e % 5 == 0:
            db.set_edge_property(e, "v", "a")
        elif e % 5 == 1:
            db.set_edge_property(e, "v", 42.0)
        elif e % 5 == 2:
            db.remove_edge_property(e, "v")
    agree("changed kinds")
    for e in range(2, 600, 5):
        db.set_edge_property(e, "v", 42)
    agree("set again")


# Node columns of one kind of number with other kinds among them (their numeric copy answers for
# most nodes, the stored value for the rest): the kinds a copy may hold, and values near its
# marker (a NaN's payload, a large negative integer).
NODE_COLUMNS = {
    "integers": lambda i: i % 90 - 30 if i % 13 else VALUES[i % len(VALUES)],
    "floats": lambda i: (i % 90) / 3 - 10.25 if i % 13 else VALUES[i % len(VALUES)],
    "floats with NaN and zeros": lambda i: [math.nan, -0.0, 0.0, 19.5, -math.inf, 42.0][i % 6] if i % 13 else None,
    "integers near the marker": lambda i: [-(2**62) - i, 2**63 - 1, -2**63, 19, 42][i % 5] if i % 13 else 2.5,
}
# Every reader of one node column: a filter scan, an OR of an edge and an end test, grouping and
# a top-k, each against the row-by-row rule (the full order sliced, the walk's OR, a two-column key).
NODE_WHERES = ["n.v = 42", "n.v < 20", "n.v >= 19.5", "0.5 > n.v", "n.v <> 0", "n.v = 'a'"]
END_ORS = ["e.w > 0.9 OR b.v < 20", "b.v = 42 OR e.w < 0.1", "19.5 <= b.v OR e.w = 0.5", "b.v > 'a' OR e.w > 0.5"]


def node_column_graph(values, n=3000):
    db = korvane.KorvaneDB()
    ids = []
    for i in range(n):
        v = values(i)
        ids.append(db.create_node(["P"], {"i": i, "z": 0} if v is None else {"i": i, "z": 0, "v": v}).id)
    for k in range(3 * n):  # edges in an order that reads the far ends' values out of id order
        db.create_edge(ids[(k * 7) % n], ids[(k * 613 + 5) % n], "T", {"k": k, "w": ((k * 37) % 100) / 100})
    return db, ids


def expect_node_column_readers_agree(run, what):
    def picked(query):
        return [r["n.i"] for r in run(query).to_list()]

    for where in NODE_WHERES:
        assert picked(f"MATCH (n:P) WHERE {where} RETURN n.i") == picked(f"MATCH (n:P) WHERE ({where}) OR false RETURN n.i"), (what, where)
    for where in END_ORS:
        got = sorted(r["e.k"] for r in run(f"MATCH (a:P)-[e:T]->(b) WHERE {where} RETURN e.k").to_list())
        want = sorted(r["e.k"] for r in run(f"MATCH (a:P)-[e:T]->(b) WHERE ({where}) = true RETURN e.k").to_list())
        assert got == want, (what, where)
    one = sorted((repr(r["n.v"]), r["c"]) for r in run("MATCH (n:P) RETURN n.v, count(n) AS c").to_list())
    two = {}  # a node a transaction inserted has no z: its own group, counted back into its v's
    for r in run("MATCH (n:P) RETURN n.v, n.z, count(n) AS c").to_list():
        two[repr(r["n.v"])] = two.get(repr(r["n.v"]), 0) + r["c"]
    assert one == sorted(two.items()), what
    for order in ("n.v", "n.v DESC"):
        for skip, limit in ((0, 10), (2000, 30)):
            got, want = top_k_and_slice(run, "MATCH (n:P) RETURN n.v AS v, n.i AS i", order, skip, limit)
            assert got == want, (what, order, skip, limit)


@pytest.mark.parametrize("column", list(NODE_COLUMNS))
def test_readers_of_a_node_column_with_a_numeric_copy_answer_as_the_row_by_row_rules(column):
    db, ids = node_column_graph(NODE_COLUMNS[column])
    expect_node_column_readers_agree(db.execute, "fresh")
    # After the copy is made: values of other kinds, removals, numbers again, a node's all gone.
    for k, node in enumerate(ids):
        if k % 5 == 0:
            db.set_node_property(node, "v", "a")
        elif k % 5 == 1:
            db.set_node_property(node, "v", 42.0 if k % 2 else 42)
        elif k % 5 == 2:
            db.remove_node_property(node, "v")
    for node in ids[::17]:
        db.set_node_property(node, "v", 19)
    expect_node_column_readers_agree(db.execute, "changed")
    runs, open_txs = readers(db, ids)
    for name, run in runs:
        expect_node_column_readers_agree(run, name)
    for tx in open_txs:
        tx.rollback()
    expect_node_column_readers_agree(db.execute, "after the transactions")


def test_a_node_column_turning_dense_reads_its_numbers_from_then_on():
    # A few values among many nodes (kept hashed), then most nodes given one (the column turns
    # dense and its copy is made from what it holds), then all of them removed and set again.
    db = korvane.KorvaneDB()
    ids = [db.create_node(["P"], {"i": i, "z": 0}).id for i in range(3000)]
    for node in ids[::100]:
        db.set_node_property(node, "v", 42)
    db.create_edge(ids[0], ids[100], "T", {"k": 0, "w": 0.0})
    expect_node_column_readers_agree(db.execute, "sparse")
    for k, node in enumerate(ids):
        if k % 100:
            db.set_node_property(node, "v", k % 50 if k % 7 else k / 8)
    for k in range(6000):
        db.create_edge(ids[(k * 11) % 3000], ids[(k * 29 + 3) % 3000], "T", {"k": k + 1, "w": (k % 10) / 10})
    expect_node_column_readers_agree(db.execute, "dense")
    for node in ids:
        db.remove_node_property(node, "v")
    assert db.execute("MATCH (n:P) WHERE n.v < 100 RETURN count(n) AS c").to_list() == [{"c": 0}]
    for k, node in enumerate(ids):
        db.set_node_property(node, "v", float(k % 30))
    expect_node_column_readers_agree(db.execute, "set again")


def test_readers_of_a_node_column_see_only_values_written_while_a_writer_changes_them():
    # Properties are not versioned: a reader sees each node's value as it is when read. What it
    # must never see is a value nobody wrote (a number of the copy out of step with its value),
    # a node twice or a node lost from a grouping, whatever the writer does meanwhile: values
    # of another kind, numbers, removals, over the nodes a scan and a top-k are reading.
    db = korvane.KorvaneDB()
    ids = [db.create_node(["P"], {"i": i, "v": i % 50}).id for i in range(3000)]
    for k in range(6000):
        db.create_edge(ids[(k * 7) % 3000], ids[(k * 613 + 5) % 3000], "T", {"w": (k % 100) / 100})
    later = [1000, -1000, "w", 2.5]
    written = {repr(v) for v in list(range(50)) + later + [None]}
    stop, under_way = threading.Event(), threading.Event()

    def writer():
        k = 0
        try:
            while not stop.is_set():
                if k == 1000:
                    under_way.set()  # the column has changed under the copy already
                node = ids[(k * 7919) % len(ids)]
                if k % 5 == 4:
                    db.remove_node_property(node, "v")
                else:
                    db.set_node_property(node, "v", later[k % 5])
                k += 1
        finally:
            under_way.set()  # a writer that failed leaves the reader to finish

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        under_way.wait()
        for _ in range(60):
            for r in db.execute("MATCH (n:P) RETURN n.v AS v ORDER BY n.v LIMIT 5").to_list():
                assert repr(r["v"]) in written
            for r in db.execute("MATCH (n:P) WHERE n.v < 20 RETURN n.v AS v").to_list():
                assert repr(r["v"]) in written
            groups = db.execute("MATCH (n:P) RETURN n.v, count(n) AS c").to_list()
            assert {repr(r["n.v"]) for r in groups} <= written
            assert sum(r["c"] for r in groups) == len(ids)
            n = db.execute("MATCH (a:P)-[e:T]->(b) WHERE e.w > 0.9 OR b.v < 20 RETURN count(b) AS c").to_list()[0]["c"]
            assert 0 <= n <= 6000
    finally:
        stop.set()
        thread.join()
