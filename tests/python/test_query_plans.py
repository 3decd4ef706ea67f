"""Where a pattern is walked from must not change its answer: random paths of one to three steps
over a random graph, with labels, property maps and WHERE conditions on random nodes and edges,
written forwards, backwards (against the arrows), split into two MATCH clauses at a random node,
and split by a WITH, each against a reference that enumerates the paths in Python. Then the
plans' edges: a later clause meeting a variable bound to None, an id lookup (present, absent,
deleted, of the wrong label, in a transaction), and ORDER BY on aliases the projection refuses."""

import random

import pytest

import korvane

N = 60


@pytest.fixture(scope="module")
def graph():
    rng = random.Random(20261218)
    db = korvane.KorvaneDB()
    labels, ids = {}, []
    for i in range(N):
        ls = (["A"] if i % 3 != 2 else []) + (["B"] if i % 4 == 0 else [])
        labels[i] = set(ls)
        ids.append(db.create_node(ls, {"i": i, "g": i % 5}).id)
    edges = []  # (source, target, type, w)
    for i in range(N):
        for _ in range(rng.choice([0, 1, 2, 3, 4])):
            edges.append((i, rng.randrange(N), rng.choice("RS"), rng.randrange(10)))
    edges += [(3, 3, "R", 5), (4, 9, "R", 1), (4, 9, "R", 2)]  # a self-loop, parallel edges
    for s, t, ty, w in edges:
        db.create_edge(ids[s], ids[t], ty, {"w": w})
    return db, labels, ids, edges


def rows(db, query, **params):
    return sorted((tuple(r.values()) for r in db.execute(query, params or None).to_list()), key=repr)


class Path:
    """A random path: nodes n0..nk, steps with a type (or none) and a direction, restrictions."""

    def __init__(self, rng, ids):
        k = rng.randint(1, 3)
        self.k = k
        self.label = [rng.choice([None, None, "A", "B"]) for _ in range(k + 1)]
        self.prop = [rng.choice([None, None, None, rng.randrange(5)]) for _ in range(k + 1)]
        self.types = [rng.choice([None, "R", "S"]) for _ in range(k)]
        self.dirs = [rng.choice(["->", "<-", "-"]) for _ in range(k)]
        self.where = []  # (text, test over (nodes, edges), the last node it needs bound, 0)
        for _ in range(rng.randint(0, 2)):
            n = rng.randrange(k + 1)
            kind = rng.choice(["lt", "eq", "id", "edge", "two"])
            if kind == "lt":
                x = rng.randrange(N)
                self.where.append((f"n{n}.i < {x}", lambda ns, es, n=n, x=x: ns[n] < x, n, 0))
            elif kind == "eq":
                x = rng.randrange(5)
                self.where.append((f"n{n}.g = {x}", lambda ns, es, n=n, x=x: ns[n] % 5 == x, n, 0))
            elif kind == "id":
                x = rng.randrange(N)
                self.where.append((f"id(n{n}) = {ids[x]}", lambda ns, es, n=n, x=x: ns[n] == x, n, 0))
            elif kind == "edge":
                e, x = rng.randrange(k), rng.randrange(10)
                self.where.append((f"e{e}.w > {x}", lambda ns, es, e=e, x=x: es[e][3] > x, e + 1, 0))
            else:
                m = rng.randrange(k + 1)
                self.where.append((f"n{n}.g <= n{m}.g", lambda ns, es, n=n, m=m: ns[n] % 5 <= ns[m] % 5, max(n, m), 0))

    def node(self, n, restricted=True):
        text = f"n{n}"
        if restricted and self.label[n]:
            text += ":" + self.label[n]
        if restricted and self.prop[n] is not None:
            text += f" {{g: {self.prop[n]}}}"
        return f"({text})"

    def edge(self, e, reverse):
        inner = f"[e{e}" + (f":{self.types[e]}" if self.types[e] else "") + "]"
        d = self.dirs[e]
        if reverse:
            d = {"->": "<-", "<-": "->", "-": "-"}[d]
        return {"->": f"-{inner}->", "<-": f"<-{inner}-", "-": f"-{inner}-"}[d]

    def segment(self, lo, hi, reverse=False, restrict_first=True):
        """The path from n_lo to n_hi written forwards, or from n_hi to n_lo when reversed."""
        order = range(hi, lo - 1, -1) if reverse else range(lo, hi + 1)
        text = ""
        for pos, n in enumerate(order):
            if pos:
                e = n if reverse else n - 1
                text += self.edge(e, reverse)
            text += self.node(n, restrict_first or pos)
        return text

    def where_text(self):
        return " WHERE " + " AND ".join(w[0] for w in self.where) if self.where else ""

    def returned(self):
        return " RETURN " + ", ".join(f"n{n}.i" for n in range(self.k + 1)) + ", " + ", ".join(f"e{e}.w" for e in range(self.k))

    def forms(self, rng):
        k = self.k
        j = rng.randrange(k + 1)
        carried = ", ".join([f"n{n}" for n in range(j + 1)] + [f"e{e}" for e in range(j)])
        first = self.segment(0, j)
        # The second clause names n_j again, without its restrictions (the first clause has them).
        second = self.segment(j, k, restrict_first=False)
        forms = {
            "forwards": f"MATCH {self.segment(0, k)}{self.where_text()}{self.returned()}",
            "backwards": f"MATCH {self.segment(0, k, reverse=True)}{self.where_text()}{self.returned()}",
        }
        if j < k:
            forms["two clauses"] = f"MATCH {first} MATCH {second}{self.where_text()}{self.returned()}"
            # A WHERE follows the MATCH before a WITH: only conditions on the first part go there.
            if all(w[2] <= j for w in self.where):
                forms["with"] = f"MATCH {first}{self.where_text()} WITH {carried} MATCH {second}{self.returned()}"
            forms["comma"] = f"MATCH {first}, {second}{self.where_text()}{self.returned()}"
        return forms

    def reference(self, labels, edges):
        steps = []  # per step: the (from, to, edge) moves it allows
        for e in range(self.k):
            moves = []
            for edge in edges:
                s, t, ty, _ = edge
                if self.types[e] and ty != self.types[e]:
                    continue
                if self.dirs[e] in ("->", "-"):
                    moves.append((s, t, edge))
                if self.dirs[e] in ("<-", "-"):
                    moves.append((t, s, edge))
            steps.append(moves)

        def node_ok(n, v):
            return (not self.label[n] or self.label[n] in labels[v]) and (self.prop[n] is None or v % 5 == self.prop[n])

        out = []

        def walk(ns, es):
            if len(es) == self.k:
                if all(w[1](ns, es) for w in self.where):
                    out.append(tuple(ns) + tuple(e[3] for e in es))
                return
            for s, t, edge in steps[len(es)]:
                # An edge may stand twice in one path (matching does not keep them apart).
                if s == ns[-1] and node_ok(len(ns), t):
                    walk(ns + [t], es + [edge])

        for v in range(N):
            if node_ok(0, v):
                walk([v], [])
        return sorted(out, key=repr)


@pytest.mark.parametrize("seed", range(40))
def test_every_writing_of_a_path_gives_the_paths_answer(graph, seed):
    db, labels, ids, edges = graph
    rng = random.Random(seed)
    for _ in range(5):
        path = Path(rng, ids)
        want = path.reference(labels, edges)
        for form, text in path.forms(rng).items():
            assert rows(db, text) == want, (form, text)


def test_an_undirected_self_loop_and_parallel_edges_count_once_per_edge(graph):
    db, labels, ids, edges = graph
    # Node 3's self-loop read both ways from either end, node 4's two edges to 9 from 9.
    loops = [e for e in edges if e[0] == e[1] == 3]
    assert rows(db, f"MATCH (a)-[e]-(b) WHERE id(b) = {ids[3]} AND id(a) = {ids[3]} RETURN e.w") == sorted(
        [(e[3],) for e in loops] * 2)
    assert rows(db, f"MATCH (a)-[e:R]->(b {{i: 9}}) WHERE id(a) = {ids[4]} RETURN e.w") == sorted(
        (e[3],) for e in edges if e[:3] == (4, 9, "R"))


def test_a_later_clause_from_a_variable_bound_to_none_matches_nothing(graph):
    db, labels, ids, edges = graph
    # Rows whose b is None (no S edge out of a) are dropped by the later MATCH from b.
    got = rows(db, "MATCH (a:A) OPTIONAL MATCH (a)-[:S]->(b) MATCH (b)-[:R]->(c) RETURN a.i, b.i, c.i")
    want = sorted(((s, t, u) for s, t, ty, _ in edges if ty == "S" and "A" in labels[s]
                   for t2, u, ty2, _ in edges if t2 == t and ty2 == "R"), key=repr)
    assert got == want
    got = rows(db, "MATCH (a:A) OPTIONAL MATCH (a)-[:S]->(b) MATCH (c)-[:R]->(b) RETURN a.i, b.i, c.i")
    want = sorted(((s, t, c) for s, t, ty, _ in edges if ty == "S" and "A" in labels[s]
                   for c, t2, ty2, _ in edges if t2 == t and ty2 == "R"), key=repr)
    assert got == want


def test_a_lookup_by_id_finds_that_node_or_none(graph):
    db, labels, ids, edges = graph
    assert rows(db, "MATCH (a:A) WHERE id(a) = $i RETURN a.i", i=ids[4]) == [(4,)]
    assert rows(db, "MATCH (a) WHERE a.g = 0 AND id(a) = $i RETURN a.i", i=ids[10]) == [(10,)]
    assert rows(db, "MATCH (a) WHERE a.g = 1 AND id(a) = $i RETURN a.i", i=ids[10]) == []
    assert rows(db, "MATCH (a:A) WHERE id(a) = $i RETURN a.i", i=ids[2]) == []  # no A
    assert rows(db, "MATCH (a) WHERE id(a) = $i RETURN a.i", i=10**12) == []
    assert rows(db, "MATCH (a) WHERE id(a) = 7.5 RETURN a.i") == []
    assert rows(db, f"MATCH (a)-[e]->(b) WHERE id(b) = {ids[9]} RETURN a.i, e.w") == sorted(
        ((s, w) for s, t, _, w in edges if t == 9), key=repr)
    assert rows(db, "MATCH (a) WHERE id(a) = $i RETURN count(a) AS n", i=ids[0]) == [(1,)]


def test_a_lookup_by_id_sees_what_its_reader_sees():
    db = korvane.KorvaneDB()
    a = db.create_node(["P"], {"x": 1}).id
    b = db.create_node(["P"], {"x": 2}).id
    db.delete_node(b)
    assert rows(db, "MATCH (n:P) WHERE id(n) = $i RETURN n.x", i=b) == []
    with db.begin_transaction() as tx:
        [c] = tx.execute("INSERT (n:P {x: 3})").nodes()
        assert tx.execute("MATCH (n:P) WHERE id(n) = $i RETURN n.x", {"i": c.id}).to_list() == [{"n.x": 3}]
        assert rows(db, "MATCH (n:P) WHERE id(n) = $i RETURN n.x", i=c.id) == []  # not committed yet
    assert rows(db, "MATCH (n:P) WHERE id(n) = $i RETURN n.x", i=a) == [(1,)]


@pytest.mark.parametrize("query, words", [
    ("MATCH (n) RETURN n.x + 1 AS y ORDER BY y", "Unsupported RETURN expression: the operator '+' in item 1"),
    ("MATCH (n)-[e]->() RETURN id(e) AS i ORDER BY i", "Unsupported RETURN expression: a call of 'id' in item 1"),
    ("MATCH (n) RETURN n, [n.x] AS y ORDER BY y", "Unsupported RETURN expression: a list in item 2"),
    ("MATCH (n) RETURN -n.x AS y ORDER BY y DESC", "Unsupported RETURN expression:"),
    ("MATCH (n) RETURN DISTINCT n.x + 1 AS y ORDER BY y", "Unsupported RETURN expression: the operator '+' in item 1"),
    ("MATCH (n) RETURN n.x AS y ORDER BY y + 1", "Unsupported ORDER BY expression: the operator '+' in key 1"),
    ("MATCH (n) RETURN n AS y ORDER BY n.x, -y.x", "Unsupported ORDER BY expression:"),
])
def test_order_by_on_a_refused_alias_names_what_is_not_taken(query, words):
    db = korvane.KorvaneDB()
    db.create_node(["P"], {"x": 1})
    with pytest.raises((RuntimeError, ValueError)) as e:
        db.execute(query)
    assert words in str(e.value)
    assert "Undefined variable" not in str(e.value)


def test_a_condition_that_can_fail_meets_only_the_rows_it_meets_as_written():
    # a0 has no edge in; its i overflows the sum. Walked from b as written, a0 is never reached.
    db = korvane.KorvaneDB()
    b = db.create_node(["B"], {"i": 5}).id
    db.create_node(["A"], {"i": 1, "v": 2})
    a1 = db.create_node(["A"], {"i": 0, "v": 2}).id
    db.create_edge(b, a1, "R")
    for _ in range(50):  # enough nodes that walking from a would be estimated cheaper
        db.create_node(["C"], {"i": 0})
    query = "MATCH (b)-[:R]->(a:A {v: 2}) WHERE a.i + 9223372036854775807 > 0 RETURN b.i"
    assert rows(db, query) == [(5,)]
    # Without the sum the pattern may start from a, with the same answer.
    assert rows(db, "MATCH (b)-[:R]->(a:A {v: 2}) WHERE a.i < 1 RETURN b.i") == [(5,)]


@pytest.fixture(scope="module")
def mixed():
    """A node :P and an edge to it from one :H per value of w, of every kind (and one without w)."""
    db = korvane.KorvaneDB()
    hub = db.create_node(["H"], {}).id
    for i, v in enumerate([1, 2.5, float("nan"), "a", "z", None, "missing", True, -3, 0.0, 1.0]):
        props = {"i": i} if v == "missing" else {"i": i, "w": v}
        db.create_edge(hub, db.create_node(["P"], props).id, "T", props)
    return db


@pytest.mark.parametrize("op", ["=", "<>", "<", "<=", ">", ">="])
@pytest.mark.parametrize("shape", ["MATCH (n:P) WHERE {} RETURN n.i", "MATCH (h:H)-[e:T]->(n) WHERE {} RETURN n.i"])
def test_a_negated_comparison_keeps_the_rows_of_the_negation(mixed, op, shape):
    # `(NOT c) = true` is evaluated as written, row by row; `NOT c` as the complementary test.
    x = "e.w" if "e:T" in shape else "n.w"
    for literal in ["1", "2.0", "'m'", "0", "null"]:
        want = rows(mixed, shape.format(f"(NOT ({x} {op} {literal})) = true"))
        assert rows(mixed, shape.format(f"NOT ({x} {op} {literal})")) == want, literal
        assert rows(mixed, shape.format(f"n.i >= 0 AND NOT ({literal} {op} {x})")) == rows(
            mixed, shape.format(f"n.i >= 0 AND (NOT ({literal} {op} {x})) = true")), literal


@pytest.mark.parametrize("seed", range(6))
def test_an_or_of_comparisons_keeps_the_rows_the_walk_keeps(mixed, seed):
    # `(c) = true` is evaluated as written, row by row; `c` from the prefetched values.
    rng = random.Random(seed)
    shape = "MATCH (h:H)-[e:T]->(n) WHERE {} RETURN n.i"
    for _ in range(25):
        leaves = []
        for _ in range(rng.randint(2, 3)):
            x = rng.choice(["e.w", "n.w", "n.i"])
            op = rng.choice(["=", "<>", "<", "<=", ">", ">="])
            literal = rng.choice(["1", "2.0", "'m'", "0", "null", "5", "-1.5"])
            leaves.append(f"{literal} {op} {x}" if rng.random() < 0.3 else f"{x} {op} {literal}")
        c = " OR ".join(leaves)
        assert rows(mixed, shape.format(c)) == rows(mixed, shape.format(f"({c}) = true")), c
        assert rows(mixed, shape.format(f"n.i > 2 AND ({c})")) == rows(mixed, shape.format(f"n.i > 2 AND ({c}) = true")), c


def test_an_optional_match_toward_a_filtered_far_end_keeps_every_row_in_order():
    # Large enough that meeting the few B {g: 3} from their side and joining is the plan chosen.
    rng = random.Random(7)
    db = korvane.KorvaneDB()
    n = 3000
    ids = [db.create_node(["A"] + (["B"] if i % 4 == 0 else []), {"i": i, "g": i % 7}).id for i in range(n)]
    edges = [(rng.randrange(n), rng.randrange(n)) for _ in range(5 * n)]
    for s, t in edges:
        db.create_edge(ids[s], ids[t], "R")
    got = [tuple(r.values()) for r in db.execute(
        "MATCH (a:A) OPTIONAL MATCH (a)<-[:R]-(b:B {g: 3}) RETURN a.i, b.i").to_list()]
    order = [r["a.i"] for r in db.execute("MATCH (a:A) RETURN a.i").to_list()]
    want = []
    for a in order:
        found = [(a, s) for s, t in edges if t == a and s % 4 == 0 and s % 7 == 3]
        want += found or [(a, None)]
    assert sorted(got, key=repr) == sorted(want, key=repr)
    assert [a for a, _ in got] == [a for a, _ in want]  # each row's matches where the row stood
    assert db.execute("MATCH (a:A) OPTIONAL MATCH (a)<-[:R]-(b:B {g: 3}) RETURN count(a) AS a, count(b) AS b").to_list() == [
        {"a": len(want), "b": sum(1 for _, b in want if b is not None)}]


@pytest.mark.parametrize("shape", ["MATCH (n:P) WHERE {} RETURN n.i", "MATCH (h:H)-[e:T]->(n) WHERE {} RETURN n.i"])
def test_an_or_of_one_propertys_comparisons_keeps_the_rows_the_walk_keeps(mixed, shape):
    # Literals all numbers or all texts: the scan or the expansion tests them as one.
    x = "e.w" if "e:T" in shape else "n.w"
    for ors in [f"{x} > 2 OR {x} < 0.5", f"{x} = 1 OR {x} = 2.5 OR 0 >= {x}", f"{x} <> 1 OR {x} > 1.0",
                f"{x} = 'a' OR {x} > 'y'", f"{x} < 'b' OR 'q' = {x}", f"{x} = 1 OR {x} = 'a'", f"{x} > 0 OR {x} = null",
                f"{x} <> 1 OR {x} > 5", f"{x} = 1 OR {x} <> 2.5", f"{x} >= 2.5 OR {x} <= -3 OR {x} = 0",
                f"{x} <> 'a' OR {x} <> 'z'"]:
        want = rows(mixed, shape.format(f"({ors}) = true"))
        assert rows(mixed, shape.format(ors)) == want, ors
        assert rows(mixed, shape.format(f"n.i < 9 AND ({ors})")) == rows(mixed, shape.format(f"n.i < 9 AND ({ors}) = true")), ors


@pytest.mark.parametrize("seed", range(4))
def test_an_or_across_an_edge_and_its_ends_keeps_the_rows_the_walk_keeps(seed):
    # Numbers throughout (the edge column's numeric copy answers), a few other kinds and missing
    # values among them, then elements deleted under an older transaction: each reader must keep
    # what the row-by-row walk keeps for it.
    rng = random.Random(seed)
    db = korvane.KorvaneDB()
    odd = [None, "x", float("nan"), True, 7]  # 7: an integer among the floats
    ids = [db.create_node(["P"], {"i": i, "a": rng.choice([rng.randrange(30)] * 9 + [2.5, "t"])}).id for i in range(40)]
    edges = []
    for k in range(400):
        w = rng.random() * 4 - 2 if rng.random() < 0.95 else rng.choice(odd)
        edges.append(db.create_edge(rng.choice(ids), rng.choice(ids), "T", {"k": k} if w is None else {"k": k, "w": w}).id)
    shape = "MATCH (a:P)-[e:T]->(b) WHERE {} RETURN a.i, b.i, e.k"
    conditions = []
    for _ in range(12):
        leaves = []
        for _ in range(rng.randint(2, 3)):
            x = rng.choice(["e.w", "b.a", "a.i", "e.w"])
            op = rng.choice(["=", "<>", "<", "<=", ">", ">="])
            literal = rng.choice(["0.5", "-1.0", "1", "10", "'m'", "20"])
            leaves.append(f"{literal} {op} {x}" if rng.random() < 0.3 else f"{x} {op} {literal}")
        conditions.append(" OR ".join(leaves))

    def check(reader):
        for c in conditions:
            assert rows(reader, shape.format(c)) == rows(reader, shape.format(f"({c}) = true")), c

    check(db)  # every element visible
    tx = db.begin_transaction()
    for e in rng.sample(edges, 40):
        assert db.delete_edge(e)
    for n in rng.sample(ids, 3):
        assert db.delete_node(n)
    check(db)
    check(tx)
    tx.rollback()
