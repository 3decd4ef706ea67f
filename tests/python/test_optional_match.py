"""OPTIONAL MATCH against a reference computed in Python over the same random graph: each row
before the clause extended by every match of its pattern, or kept with None when it has none, in
the order of those rows. Covers labels and filters on either end, two hops, undirected steps,
chained OPTIONAL MATCH clauses (whose start may be None), patterns that bind a second variable of
the rows before them, aggregation over the result, more rows than a batch, and one row with more
matches than a batch holds."""

import random

import pytest

import korvane

N = 5000  # more rows before the clause than one batch holds


@pytest.fixture(scope="module")
def graph():
    rng = random.Random(20261217)
    db = korvane.KorvaneDB()
    labels = {}
    ids = []
    for i in range(N):
        ls = (["A"] if i % 3 != 2 else []) + (["B"] if i % 2 == 0 else [])
        labels[i] = set(ls)
        ids.append(db.create_node(ls, {"i": i}).id)
    edges = []  # (source index, target index, type)
    for i in range(N):
        for _ in range(rng.choice([0, 0, 1, 2, 3])):
            edges.append((i, rng.randrange(N), "R"))
        if rng.random() < 0.4:
            edges.append((i, rng.randrange(N), "S"))
    edges += [(7, t, "R") for t in range(2500)]  # more matches than one batch holds
    edges += [(5, 5, "R"), (11, 11, "S")]  # self-loops
    for s, t, ty in edges:
        db.create_edge(ids[s], ids[t], ty)
    return db, labels, edges


_OUT = {}


def outgoing(edges, node, ty):
    """The targets of `node`'s edges of type `ty`, in the order they were made."""
    if id(edges) not in _OUT:
        out = {}
        for s, t, e in edges:
            out.setdefault((s, e), []).append(t)
        _OUT[id(edges)] = out
    return _OUT[id(edges)].get((node, ty), [])


def rows(db, query):
    return [tuple(r.values()) for r in db.execute(query).to_list()]


def reference(graph, shape):
    _, labels, edges = graph
    out = {}
    inc = {}
    both = {}
    for s, t, ty in edges:
        out.setdefault((s, ty), []).append(t)
        inc.setdefault((t, ty), []).append(s)
        both.setdefault(s, []).append(t)
        both.setdefault(t, []).append(s)
    a_rows = [i for i in range(N) if "A" in labels[i]]
    result = []
    for a in a_rows:
        if shape == "one hop":
            found = [(a, b) for b in out.get((a, "R"), [])]
        elif shape == "target label":
            found = [(a, b) for b in out.get((a, "R"), []) if "B" in labels[b]]
        elif shape == "incoming where":
            found = [(a, b) for b in inc.get((a, "R"), []) if b > 1500]
        elif shape == "two hops":
            found = [(a, b, c) for b in out.get((a, "R"), []) for c in out.get((b, "S"), [])]
        elif shape == "undirected":
            found = [(a, b) for b in both.get(a, [])]
        elif shape == "start label":
            found = [(a, b) for b in out.get((a, "S"), [])] if "B" in labels[a] else []
        else:
            raise AssertionError(shape)
        # Nothing found: the row itself, with None for every variable of the pattern.
        result += found or [(a,) + (None,) * (2 if shape == "two hops" else 1)]
    return result


QUERIES = [
    ("one hop", "MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b) RETURN a.i, b.i"),
    ("target label", "MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b:B) RETURN a.i, b.i"),
    ("incoming where", "MATCH (a:A) OPTIONAL MATCH (a)<-[:R]-(b) WHERE b.i > 1500 RETURN a.i, b.i"),
    ("two hops", "MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b)-[:S]->(c) RETURN a.i, b.i, c.i"),
    ("undirected", "MATCH (a:A) OPTIONAL MATCH (a)-[e]-(b) RETURN a.i, b.i"),
    ("start label", "MATCH (a:A) OPTIONAL MATCH (a:B)-[:S]->(b) RETURN a.i, b.i"),
]


@pytest.mark.parametrize("shape, query", QUERIES)
def test_optional_match_extends_each_row_or_keeps_it(graph, shape, query):
    db = graph[0]
    got = rows(db, query)
    want = reference(graph, shape)
    assert sorted(got, key=repr) == sorted(want, key=repr)
    # The rows come in the order of the rows they extend.
    assert [g[0] for g in got] == [w[0] for w in want]


def test_chained_optional_matches_start_from_none_too(graph):
    db, labels, edges = graph
    got = rows(db, "MATCH (a:A) OPTIONAL MATCH (a)-[:S]->(b) OPTIONAL MATCH (b)-[:S]->(c) RETURN a.i, b.i, c.i")
    want = []
    for a in (i for i in range(N) if "A" in labels[i]):
        bs = outgoing(edges, a, "S")
        if not bs:
            want.append((a, None, None))
        for b in bs:
            cs = outgoing(edges, b, "S")
            want += [(a, b, c) for c in cs] or [(a, b, None)]
    assert sorted(got, key=repr) == sorted(want, key=repr)


def test_aggregates_over_an_optional_match(graph):
    db, labels, edges = graph
    got = dict(rows(db, "MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b) RETURN a.i, count(b) AS c"))
    assert got == {a: len(outgoing(edges, a, "R")) for a in range(N) if "A" in labels[a]}
    [(total,)] = rows(db, "MATCH (a:A {i: 7}) OPTIONAL MATCH (a)-[:R]->(b) RETURN count(b)")
    assert total == len(outgoing(edges, 7, "R"))
    lone = next(a for a in range(N) if "A" in labels[a] and not outgoing(edges, a, "R"))
    assert rows(db, f"MATCH (a:A {{i: {lone}}}) OPTIONAL MATCH (a)-[:R]->(b) RETURN count(b) AS found, count() AS all") == [(0, 1)]


def test_a_pattern_binding_a_second_variable_of_the_rows(graph):
    db, labels, edges = graph
    # b is bound before the clause: the pattern matches only the edges between the two.
    got = rows(db, "MATCH (a:A {i: 7}), (b:B) OPTIONAL MATCH (a)-[r:R]->(b) WITH b, r WHERE b.i < 40 RETURN b.i, r")
    want = [(b, (7, b, "R") in edges) for b in range(40) if "B" in labels[b]]
    assert sorted((b, r is not None) for b, r in got) == sorted(want)


def test_selective_and_paged_left_sides(graph):
    db, labels, edges = graph
    for a in (4, 7, 9, 10, 13):  # A nodes, some without an R edge
        want = [(b,) for b in sorted(outgoing(edges, a, "R"))] or [(None,)]
        assert rows(db, f"MATCH (a:A {{i: {a}}}) OPTIONAL MATCH (a)-[:R]->(b) RETURN b.i ORDER BY b.i") == want
    got = rows(db, "MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b) RETURN a.i, b.i LIMIT 5")
    assert len(got) == 5


def test_patterns_meeting_variables_of_the_rows_again(graph):
    db, labels, edges = graph
    a_rows = [i for i in range(N) if "A" in labels[i]]
    # The rows' b closes a triangle: a -R-> c -R-> b beside a -R-> b.
    got = rows(db, "MATCH (a:A)-[:R]->(b) OPTIONAL MATCH (a)-[:R]->(c)-[:R]->(b) RETURN a.i, b.i, c.i")
    want = []
    for a in a_rows:
        for b in outgoing(edges, a, "R"):
            cs = [c for c in outgoing(edges, a, "R") for t in outgoing(edges, c, "R") if t == b]
            want += [(a, b, c) for c in cs] or [(a, b, None)]
    assert sorted(got, key=repr) == sorted(want, key=repr)
    assert any(c is not None for _, _, c in got) and any(c is None for _, _, c in got)
    # The rows' b from an earlier OPTIONAL MATCH, None included: a None matches nothing.
    got = rows(db, "MATCH (a:A) OPTIONAL MATCH (a)-[:S]->(b) OPTIONAL MATCH (a)-[:R]->(b) RETURN a.i, b.i, count() AS n")
    want = {}
    for a in a_rows:
        for b in outgoing(edges, a, "S") or [None]:
            hits = sum(1 for t in outgoing(edges, a, "R") if t == b) if b is not None else 0
            want[(a, b)] = want.get((a, b), 0) + max(hits, 1)
    assert {(a, b): n for a, b, n in got} == want
