"""Grouping by one text and ordering by one text work on the texts' own bytes; these check the
answers against the rules written out in Python: a group per distinct text (never meeting a
number, a list or a missing value), texts ordered by their UTF-8 bytes (code point order) with
missing values at the end ascending and at the front descending, ties in input order, over
several batches, for each reader's own state."""

import collections

import pytest

import korvane

PREFIX = "p" * 300
# Texts that differ only in their last byte after a long common prefix, empty ones, non-ASCII
# ones (whose bytes order as their code points), a text that is another's prefix, and a NUL.
TEXTS = ["", "a", "b", "ab", "a ", "A", "é", "e\u0301", "日本", "日", "\U0001f600", "\uffff", "a\x00b", "a\x00",
         PREFIX, PREFIX + "x", PREFIX + "y", PREFIX + "é"]
# Other kinds beside the texts in one property: none of them is ever one of the texts.
MIXED = TEXTS + [1, 1.0, True, "1", "True", [1], ["a"], b"a", b"", 0.0, -0.0]


def make(values, n=5000, extra=0):
    """Nodes :P {i, v} over several batches, v cycling through values; every 13th node has no v.
    `extra` > 0 adds that many nodes with distinct texts "t<i>" of their own."""
    db = korvane.KorvaneDB()
    props = []
    for i in range(n):
        p = {"i": i}
        if i % 13:
            p["v"] = values[(i * 7) % len(values)]
        props.append(p)
    props += [{"i": n + k, "v": f"t{k}"} for k in range(extra)]
    for p in props:
        db.create_node(["P"], p)
    return db, props


def counts(run, query="MATCH (n:P) RETURN n.v, count(n) AS c"):
    got = [(repr(r["n.v"]), r["c"]) for r in run(query).to_list()]
    assert len(got) == len({k for k, _ in got}), "a group came out twice"
    return sorted(got)


def expected_counts(props):
    return sorted(collections.Counter(repr(p.get("v")) for p in props).items())


@pytest.mark.parametrize("values", [TEXTS, MIXED], ids=["texts", "mixed"])
def test_a_group_per_distinct_value(values):
    db, props = make(values, extra=3000)
    assert counts(db.execute) == expected_counts(props)
    # The same groups through a two-column key, DISTINCT and a join on the text.
    assert counts(db.execute, "MATCH (n:P) RETURN n.v, n.z, count(n) AS c") == expected_counts(props)
    distinct = sorted(repr(r["n.v"]) for r in db.execute("MATCH (n:P) RETURN DISTINCT n.v").to_list())
    assert distinct == sorted({repr(p.get("v")) for p in props})


def test_a_join_on_a_text_pairs_equal_texts_only():
    db = korvane.KorvaneDB()
    left = [TEXTS[k % len(TEXTS)] for k in range(60)] + [1, 1.0, "1"]
    right = TEXTS + ["1", 1, "zz"]
    for v in left:
        db.create_node(["A"], {"v": v})
    for v in right:
        db.create_node(["B"], {"v": v})
    got = db.execute("MATCH (a:A) MATCH (b:B) WHERE a.v = b.v RETURN count(b) AS c").to_list()[0]["c"]
    # Equality is the language's: 1 = 1.0 across the kinds, a text only equals the same text.
    want = sum(1 for x in left for y in right if type(x) is type(y) or {type(x), type(y)} <= {int, float}
               if x == y and not isinstance(x, bool))
    assert got == want


def ordered(props, desc):
    """The rows of `props` in ORDER BY v (DESC) order: texts by their bytes, missing values
    last (first when descending), ties in input order."""
    keyed = [((0, p["v"].encode()) if "v" in p else (1, b""), k) for k, p in enumerate(props)]
    keyed.sort(key=lambda e: e[0], reverse=desc)  # a stable sort: ties keep input order
    return [(repr(props[k].get("v")), props[k]["i"]) for _, k in keyed]


def top(run, order, skip=None, limit=None):
    q = f"MATCH (n:P) RETURN n.v AS v, n.i AS i ORDER BY {order}"
    if skip is not None:
        q += f" SKIP {skip} LIMIT {limit}"
    return [(repr(r["v"]), r["i"]) for r in run(q).to_list()]


# Skips and limits that end inside a block of rows, at a batch's end and inside the next batch,
# and run past the input.
SLICES = [(0, 1), (0, 10), (3, 40), (2040, 20), (2047, 2), (0, 2049), (4090, 100), (4990, 30)]


@pytest.mark.parametrize("desc", [False, True], ids=["asc", "desc"])
def test_ordering_by_a_text_follows_its_bytes(desc):
    db, props = make(TEXTS)
    order = "n.v DESC" if desc else "n.v"
    want = ordered(props, desc)
    assert top(db.execute, order) == want
    for skip, limit in SLICES:
        assert top(db.execute, order, skip, limit) == want[skip:skip + limit], (skip, limit)


@pytest.mark.parametrize("desc", [False, True], ids=["asc", "desc"])
def test_ordering_by_mixed_kinds_with_a_limit_is_the_slice_of_the_full_order(desc):
    db, _ = make(MIXED)
    order = "n.v DESC" if desc else "n.v"
    full = top(db.execute, order)
    for skip, limit in SLICES:
        assert top(db.execute, order, skip, limit) == full[skip:skip + limit], (skip, limit)


def test_each_reader_sees_its_own_groups_and_order():
    db, props = make(TEXTS, n=3000)
    older = db.begin_transaction()  # sees every node, the ones deleted below included
    before = list(props)
    gone = set(range(0, 3000, 5))
    for k in sorted(gone):
        assert db.delete_node(k)
    now = [p for p in props if p["i"] not in gone]
    inserter = db.begin_transaction()
    inserter.execute(f"INSERT (:P {{i: -1, v: ''}}), (:P {{i: -2, v: 'zzz'}}), (:P {{i: -3}}), (:P {{i: -4, v: '{PREFIX}x'}})")
    mine = now + [{"i": -1, "v": ""}, {"i": -2, "v": "zzz"}, {"i": -3}, {"i": -4, "v": PREFIX + "x"}]
    deleter = db.begin_transaction()
    deleter.execute("DELETE n")
    for name, run, rows in [("now", db.execute, now), ("older", older.execute, before),
                            ("inserter", inserter.execute, mine), ("deleter", deleter.execute, [])]:
        assert counts(run) == expected_counts(rows), name
        for desc in (False, True):
            want = ordered(rows, desc)
            order = "n.v DESC" if desc else "n.v"
            assert top(run, order) == want, (name, desc)
            for skip, limit in ((0, 10), (2040, 20)):
                assert top(run, order, skip, limit) == want[skip:skip + limit], (name, desc, skip, limit)
    for tx in (older, inserter, deleter):
        tx.rollback()
    assert counts(db.execute) == expected_counts(now)
