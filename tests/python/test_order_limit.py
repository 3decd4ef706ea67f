"""ORDER BY followed by LIMIT (or SKIP and LIMIT) gives exactly the rows of the unlimited ORDER BY
at those places: ties in input order, missing values, kinds mixed in one key, both directions and
several keys. Each limited query is compared with its unlimited form sliced in Python, on graphs
large enough to span several batches."""

import random

import pytest
from hypothesis import given, strategies as st

import korvane


def rows(result):
    return [tuple(row.values()) for row in result.to_list()]


def build(values):
    """One node :P per entry, in order: {"k": k, "t": t} without the keys whose value is None,
    "i" its position (so every row is told apart)."""
    db = korvane.KorvaneDB()
    for i, (k, t) in enumerate(values):
        props = {"i": i}
        if k is not None:
            props["k"] = k
        if t is not None:
            props["t"] = t
        db.create_node(["P"], props)
    return db


def seeded(n, kinds, seed):
    rng = random.Random(seed)
    make = {
        "int": lambda: rng.randrange(40),
        "float": lambda: rng.randrange(40) / 4,
        "nan": lambda: float("nan") if rng.randrange(50) == 0 else rng.randrange(40) / 4,
        "str": lambda: rng.choice("abcdef") * rng.randrange(1, 3),
        "bool": lambda: rng.random() < 0.5,
        "list": lambda: [rng.randrange(3)],
        "none": lambda: None,
    }
    return [(make[rng.choice(kinds)](), rng.randrange(3) if rng.random() < 0.9 else None) for _ in range(n)]


# (name, kinds of "k" drawn per node, ORDER BY keys); every graph has 5000 nodes.
GRAPHS = [
    ("ints with ties", ["int"], "n.k"),
    ("ints with missing values", ["int", "int", "none"], "n.k"),
    ("ints descending", ["int", "none"], "n.k DESC"),
    ("texts", ["str", "none"], "n.k"),
    ("two keys", ["int", "none"], "n.k DESC, n.t"),
    ("ints and floats", ["int", "float"], "n.k"),
    ("floats with NaN", ["nan", "none"], "n.k"),
    ("kinds without an order between them", ["int", "str", "bool", "list", "none"], "n.k"),
    ("mixed second key", ["int"], "n.t, n.k"),
    ("booleans, all tied but two ways", ["bool"], "n.k DESC, n.i DESC"),
]
PAGES = [(None, 0), (None, 1), (None, 10), (None, 33), (None, 2048), (None, 4999), (None, 5000), (None, 9000),
         (1, 10), (2040, 20), (4995, 10), (6000, 5)]


@pytest.mark.parametrize("name, kinds, keys", GRAPHS, ids=[g[0] for g in GRAPHS])
def test_limited_order_is_the_slice_of_the_full_order(name, kinds, keys):
    values = seeded(5000, kinds, seed=len(name))
    # The rows of a late kind come last, after many batches of one kind.
    if name == "mixed second key":
        values[4990] = (values[4990][0], "late")
    db = build(values)
    base = f"MATCH (n:P) RETURN n.i, n.k, n.t ORDER BY {keys}"
    full = rows(db.execute(base))
    assert len(full) == 5000
    for skip, limit in PAGES:
        query = base + (f" SKIP {skip}" if skip is not None else "") + f" LIMIT {limit}"
        start = skip or 0
        got = rows(db.execute(query))
        # NaN equals nothing, so rows are compared by the position they carry.
        assert [r[0] for r in got] == [r[0] for r in full[start:start + limit]], query
    db.close()


# After batches of integers, whose selection bounds what later rows must beat, one stretch of
# another kind mixed with integers that lose to that bound: the stretch is still ordered with the
# rest as the full sort orders it.
@pytest.mark.parametrize("late", ["str", "nan", "float", "none", "bool", "list"])
@pytest.mark.parametrize("keys", ["n.k", "n.k DESC"])
def test_a_late_stretch_of_another_kind_after_integer_batches(late, keys):
    rng = random.Random(late)
    values = [(rng.randrange(40), None) for _ in range(6000)]
    other = seeded(200, [late], seed=1)
    for j in range(200):
        at = 4101 + 2 * j  # every other row, the rows between staying integers
        values[at] = (other[j][0], None)
    db = build(values)
    base = f"MATCH (n:P) RETURN n.i ORDER BY {keys}"
    full = [r[0] for r in rows(db.execute(base))]
    for skip, limit in [(None, 1), (None, 10), (None, 300), (5, 40)]:
        query = base + (f" SKIP {skip}" if skip is not None else "") + f" LIMIT {limit}"
        start = skip or 0
        assert [r[0] for r in rows(db.execute(query))] == full[start:start + limit], query
    db.close()


KEY = st.one_of(st.none(), st.integers(-5, 5), st.sampled_from([0.5, -1.5, 2.0, float("nan")]),
                st.sampled_from(["", "a", "b", "ab"]), st.booleans())


@given(values=st.lists(st.tuples(KEY, st.one_of(st.none(), st.integers(0, 2))), max_size=300),
       desc=st.booleans(), second=st.booleans(), skip=st.integers(0, 40), limit=st.integers(0, 80))
def test_top_k_equals_sort_then_slice(values, desc, second, skip, limit):
    db = build(values)
    keys = "n.k" + (" DESC" if desc else "") + (", n.t" if second else "")
    base = f"MATCH (n:P) RETURN n.i ORDER BY {keys}"
    full = [r[0] for r in rows(db.execute(base))]
    assert sorted(full) == list(range(len(values)))
    assert [r[0] for r in rows(db.execute(f"{base} LIMIT {limit}"))] == full[:limit]
    assert [r[0] for r in rows(db.execute(f"{base} SKIP {skip} LIMIT {limit}"))] == full[skip:skip + limit]
    db.close()


@pytest.mark.parametrize("values", [[1, float("nan"), 0], ["b", 2, "a", 1], [2.5, float("nan"), "x", 1]])
def test_values_without_an_order_between_them_come_back_as_stored(values):
    # NaN has no order with a number, a text none with a number: the sort leaves such rows where
    # they came, as the README says.
    db = build([(v, None) for v in values])
    got = [r[0] for r in rows(db.execute("MATCH (n:P) RETURN n.k ORDER BY n.k"))]
    assert [repr(v) for v in got] == [repr(v) for v in values]


def test_a_property_named_with_a_reserved_word_is_stored_but_not_named_by_a_query():
    db = korvane.KorvaneDB()
    node = db.create_node(["End"], {"type": 1, "order": 2})
    assert db.get_node(node.id).properties() == {"type": 1, "order": 2} and db.get_node(node.id).has_label("End")
    for query in ["MATCH (n:End) RETURN n", "MATCH (n) RETURN n.type", "MATCH (n) WHERE n.order = 2 RETURN n"]:
        with pytest.raises(RuntimeError, match="is a reserved word"):
            db.execute(query)
