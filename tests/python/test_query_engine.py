"""Queries end to end through the installed module: every clause form, result columns and rows,
parameters, the stage order of errors, and korvane.QueryResult over real results."""

import pytest

import korvane

PEOPLE = [("Ann", 31, "Oslo"), ("Bob", 25, "Rome"), ("Cid", 40, "Oslo"), ("Dee", None, "Rome"), ("Eve", 35, None)]
KNOWS = [("Ann", "Bob"), ("Ann", "Cid"), ("Bob", "Cid"), ("Cid", "Ann"), ("Dee", "Ann"), ("Eve", "Cid")]


@pytest.fixture(scope="module")
def db():
    d = korvane.KorvaneDB()
    ids = {}
    for name, age, city in PEOPLE:
        props = {"name": name}
        if age is not None:
            props["age"] = age
        if city is not None:
            props["city"] = city
        ids[name] = d.create_node(["Person"], props).id
    for since, (a, b) in enumerate(KNOWS):
        d.create_edge(ids[a], ids[b], "KNOWS", {"since": 2000 + since})
    d.create_edge(ids["Bob"], ids["Eve"], "LIKES")
    d.create_node(["Robot"], {"name": "R2"})
    return d


def rows(result):
    return [tuple(row.values()) for row in result.to_list()]


# ---- Clauses, columns and rows ----

@pytest.mark.parametrize("query, params, columns, expected", [
    ("MATCH (n:Person) RETURN n.name ORDER BY n.name", None, ["n.name"],
     [("Ann",), ("Bob",), ("Cid",), ("Dee",), ("Eve",)]),
    # ORDER BY a property orders by its value (not by the node); nulls last, and first when descending.
    ("MATCH (n:Person) RETURN n ORDER BY n.age", None, ["n"], [(1,), (0,), (4,), (2,), (3,)]),
    ("MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age DESC", None, ["n.name", "n.age"],
     [("Dee", None), ("Cid", 40), ("Eve", 35), ("Ann", 31), ("Bob", 25)]),
    ("MATCH (n:Person) RETURN n.name ORDER BY n.city, n.name DESC", None, ["n.name"],
     [("Cid",), ("Ann",), ("Dee",), ("Bob",), ("Eve",)]),
    ("MATCH (n:Person) RETURN n.name ORDER BY n.name SKIP 1 LIMIT 2", None, ["n.name"], [("Bob",), ("Cid",)]),
    ("MATCH (n:Person) RETURN n.name ORDER BY n.name SKIP $s LIMIT $l", {"s": 3, "l": 10}, ["n.name"],
     [("Dee",), ("Eve",)]),
    ("MATCH (n:Person) RETURN n.name LIMIT 0", None, ["n.name"], []),
    # Grouping keys come first, then the aggregates, ordered by alias or by function name.
    ("MATCH (a:Person)-[:KNOWS]->(b) WHERE a.age > $min RETURN b.name, count(a) AS c ORDER BY c DESC, b.name LIMIT 10",
     {"min": 30}, ["b.name", "c"], [("Cid", 2), ("Ann", 1), ("Bob", 1)]),
    ("MATCH (n:Person) RETURN count(n) AS c, n.city AS city", None, ["n.city", "c"],
     [("Oslo", 2), ("Rome", 2), (None, 1)]),
    ("MATCH (n:Person) RETURN n.city, sum(n.age), avg(n.age), min(n.age), max(n.age), collect(n.name) ORDER BY n.city",
     None, ["n.city", "sum(...)", "avg(...)", "min(...)", "max(...)", "collect(...)"],
     [("Oslo", 71, 35.5, 31, 40, ["Ann", "Cid"]), ("Rome", 25, 25.0, 25, 25, ["Bob", "Dee"]),
      (None, 35, 35.0, 35, 35, ["Eve"])]),
    # count of a property counts the rows where it has a value; count() counts rows.
    ("MATCH (n:Person) RETURN count(n.age) AS ages, count() AS all", None, ["ages", "all"], [(4, 5)]),
    # Every aggregate over an empty input gives one row.
    ("MATCH (n:Nobody) RETURN count(n), count() AS rows, sum(n.x), avg(n.x), min(n.x), max(n.x), collect(n.x)", None,
     ["count(...)", "rows", "sum(...)", "avg(...)", "min(...)", "max(...)", "collect(...)"],
     [(0, 0, 0, None, None, None, [])]),
    ("MATCH (n:Nobody) RETURN n.city, count(n)", None, ["n.city", "count(...)"], []),
    # Literals are named by their debug text; aliases name what they stand for.
    ("MATCH (n:Person) WHERE n.name = 'Ann' RETURN n, n.name, n.age AS age, 42, 'x', 1.5, true, null, -7", None,
     ["n", "n.name", "age", "Int64(42)", 'String("x")', "Float64(1.5)", "Bool(true)", "Null", "Int64(-7)"],
     [(0, "Ann", 31, 42, "x", 1.5, True, None, -7)]),
    ("MATCH (n:Person) WHERE n.name = 'Ann' RETURN $p, $p AS q", {"p": [1, "two"]}, ['List([Int64(1), String("two")])', "q"],
     [([1, "two"], [1, "two"])]),
    ("MATCH (n:Person) RETURN DISTINCT n.city", None, ["n.city"], [("Oslo",), ("Rome",), (None,)]),
    # WITH projects: DISTINCT compares its items only.
    ("MATCH (a:Person)-[:KNOWS]->(b) WITH DISTINCT a RETURN a", None, ["a"], [(0,), (1,), (2,), (3,), (4,)]),
    ("MATCH (a:Person)-[:KNOWS]->(b) WITH a RETURN count(a)", None, ["count(...)"], [(6,)]),
    ("MATCH (a:Person)-[:KNOWS]->(b) WITH DISTINCT b WHERE b.age > 30 RETURN b.name ORDER BY b.name", None, ["b.name"],
     [("Ann",), ("Cid",)]),
    # Directions, edge variables, unnamed edges and nodes.
    ("MATCH (a:Person)<-[:KNOWS]-(b) WHERE a.name = 'Ann' RETURN b.name ORDER BY b.name", None, ["b.name"],
     [("Cid",), ("Dee",)]),
    ("MATCH (a:Person)-[:KNOWS]-(b) WHERE a.name = 'Dee' RETURN b.name", None, ["b.name"], [("Ann",)]),
    ("MATCH (a:Person {name: 'Ann'})-[e:KNOWS]->(b) RETURN e, b.name ORDER BY b.name", None, ["e", "b.name"],
     [(0, "Bob"), (1, "Cid")]),
    ("MATCH (a:Person)-[:KNOWS]->()-[:KNOWS]->(c) WHERE a.name = 'Dee' RETURN c.name ORDER BY c.name", None, ["c.name"],
     [("Bob",), ("Cid",)]),
    ("MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(a) RETURN a.name, b.name ORDER BY a.name", None, ["a.name", "b.name"],
     [("Ann", "Cid"), ("Cid", "Ann")]),
    ("MATCH (n:Person) WHERE n.name = 'Bob' OR n.age >= 40 AND NOT n.city = 'Rome' RETURN n.name ORDER BY n.name",
     None, ["n.name"], [("Bob",), ("Cid",)]),
    ("MATCH (n:Person) WHERE n.age % 5 = 0 AND n.age * 2 - 10 > 50 RETURN n.name ORDER BY n.name", None, ["n.name"],
     [("Cid",), ("Eve",)]),
    # EXISTS is a one-hop test of the matched node.
    ("MATCH (n:Person) WHERE EXISTS { MATCH (n)-[:LIKES]->() } RETURN n.name", None, ["n.name"], [("Bob",)]),
    ("MATCH (n:Person) WHERE NOT EXISTS { MATCH (n)<-[:KNOWS]-() } RETURN n.name", None, ["n.name"],
     [("Dee",), ("Eve",)]),
])
def test_queries_return_their_columns_and_rows(db, query, params, columns, expected):
    result = db.execute(query, params)
    assert result.columns == columns
    assert rows(result) == expected


def test_the_aggregations_own_columns_never_meet_a_user_variable(db):
    # n_city is a variable here, and n.city a property the grouping reads into a column of its own.
    result = db.execute("MATCH (n_city:Person)-[:KNOWS]->(n) RETURN n.city, count(n_city) ORDER BY n.city")
    assert rows(result) == [("Oslo", 5), ("Rome", 1)]
    result = db.execute("MATCH (n_age:Person)-[:KNOWS]->(n) RETURN n.name, n_age.name ORDER BY n.age, n_age.name")
    assert rows(result) == [("Bob", "Ann"), ("Ann", "Cid"), ("Ann", "Dee"), ("Cid", "Ann"), ("Cid", "Bob"), ("Cid", "Eve")]


@pytest.fixture(scope="module")
def big():
    d = korvane.KorvaneDB()
    for i in range(5000):
        d.create_node(["Many"], {"i": i, "even": i % 2 == 0})
    hub = d.create_node(["Hub"]).id
    for i in range(3000):
        d.create_edge(hub, i, "E")
    return d


@pytest.mark.parametrize("query, expected", [
    ("MATCH (n:Many) RETURN n.i", list(range(5000))),
    ("MATCH (n:Many) RETURN n.i SKIP 2047 LIMIT 3", [2047, 2048, 2049]),
    ("MATCH (n:Many) RETURN n.i SKIP 3 LIMIT 2", [3, 4]),
    ("MATCH (n:Many) RETURN n.i LIMIT 0", []),
    ("MATCH (n:Many) WHERE n.i > 4990 RETURN n.i LIMIT 3", [4991, 4992, 4993]),
    ("MATCH (n:Many) RETURN n.i ORDER BY n.i DESC SKIP 2046 LIMIT 4", [2953, 2952, 2951, 2950]),
    ("MATCH (n:Many) WHERE n.even RETURN n.i SKIP 2046", [4092 + 2 * k for k in range(454)]),
    ("MATCH (h:Hub)-[:E]->(m) RETURN m.i", list(range(3000))),
    ("MATCH (h:Hub)-[:E]->(m) WHERE m.i >= 2040 RETURN m.i LIMIT 20", list(range(2040, 2060))),
    ("MATCH (n:Many) RETURN DISTINCT n.even", [True, False]),
    ("MATCH (n:Many) RETURN count(n)", [5000]),
    ("MATCH (h:Hub)-[:E]->(m) RETURN count(m)", [3000]),
])
def test_results_cross_batch_boundaries_whole(big, query, expected):
    result = big.execute(query)
    assert [next(iter(row.values())) for row in result.to_list()] == expected


def test_grouping_over_many_batches_keeps_first_seen_order(big):
    result = big.execute("MATCH (n:Many) RETURN n.even, count(n), sum(n.i)")
    assert rows(result) == [(True, 2500, sum(range(0, 5000, 2))), (False, 2500, sum(range(1, 5000, 2)))]


# ---- Parameters ----

def test_parameters_behave_as_the_literals_they_stand_for(db):
    literal = rows(db.execute("MATCH (n:Person) WHERE n.age > 30 AND n.name <> 'Cid' RETURN n.name ORDER BY n.name"))
    assert literal == [("Ann",), ("Eve",)]
    query = "MATCH (n:Person) WHERE n.age > $age AND n.name <> $name RETURN n.name ORDER BY n.name"
    assert rows(db.execute(query, {"age": 30, "name": "Cid", "unused": object.__name__})) == literal
    # One parameter used twice; a value of another kind compares as it would written literally.
    assert rows(db.execute("MATCH (n:Person) WHERE n.age > $v AND n.age < $v + 10 RETURN n.name", {"v": 30})) == \
        [("Ann",), ("Eve",)]
    assert rows(db.execute("MATCH (n:Person) WHERE n.age > $v RETURN n.name", {"v": "x"})) == []


@pytest.mark.parametrize("query, params, message", [
    ("MATCH (n) WHERE n.age > $min RETURN n", {}, "parameter error: Missing parameter: $min"),
    ("MATCH (n) WHERE n.age > $min RETURN n", None,
     "parameter error: The query uses $min, and no parameters were given"),
    ("MATCH (n) RETURN n SKIP $s", None, "parameter error: The query uses $s, and no parameters were given"),
    ("MATCH (n) RETURN n LIMIT $l", None, "parameter error: The query uses $l, and no parameters were given"),
    ("MATCH (n) RETURN n SKIP $s", {"s": "1"}, "parameter error: SKIP takes a non-negative integer: the parameter $s is not one"),
    ("MATCH (n) RETURN n LIMIT $l", {"l": -1}, "parameter error: LIMIT takes a non-negative integer: the parameter $l is not one"),
    ("MATCH (n) RETURN n LIMIT $l", {"l": 1.0}, "parameter error: LIMIT takes a non-negative integer: the parameter $l is not one"),
    # A missing parameter is found before the binder runs, and the outermost one is named; without
    # any values the binder runs first.
    ("MATCH (n) WHERE m.x = $a RETURN n", {}, "parameter error: Missing parameter: $a"),
    ("MATCH (n) WHERE m.x = $a RETURN n", None, "semantic error: Undefined variable 'm' in property access"),
    ("MATCH (n) WHERE n.x = $a RETURN n, $b", {}, "parameter error: Missing parameter: $b"),
    ("MATCH (n) RETURN n LIMIT $l", {"x": 1}, "parameter error: Missing parameter: $l"),
])
def test_parameter_errors_keep_the_stage_order(db, query, params, message):
    with pytest.raises(RuntimeError) as info:
        db.execute(query, params)
    assert info.value.args == (message,)


@pytest.mark.parametrize("query, message", [
    ("MATCH (a)-[:KNOWS]->(b) WITH a RETURN b", "semantic error: Undefined variable 'b'"),
    ("MATCH (a)-[:KNOWS]->(b) WITH a WHERE b.age > 1 RETURN a", "semantic error: Undefined variable 'b'"),
    ("MATCH (a) WITH a.name AS x RETURN a", "semantic error: Undefined variable 'a'"),
    ("MATCH (n) RETURN n ORDER BY m.x", "semantic error: Undefined variable 'm'"),
    # A construct the language does not take is the query's error, said in words with its place.
    ("MATCH (n) RETURN size(n.name)", "semantic error: Unsupported RETURN expression: a call of 'size' in item 1; "
                                      "RETURN takes variables, their properties and constants"),
    ("MATCH (n) WITH n, size(n.name) AS s RETURN n", "semantic error: Unsupported WITH expression: a call of 'size' in "
                                                     "item 2; WITH takes variables, their properties and constants"),
    ("MATCH (n) RETURN n ORDER BY 1", "semantic error: Unsupported ORDER BY expression: a constant in key 1; "
                                      "ORDER BY takes variables and their properties"),
    ("MATCH (n) RETURN n.name || 'x'", "syntax error"),
    ("MATCH (n) WHERE n.name || 'x' = 'a' RETURN n", "syntax error"),
    ("MATCH (n) WHERE EXISTS { MATCH (n)-[:KNOWS]->(m {name: 'Bob'}) } RETURN n",
     "semantic error: Unsupported EXISTS subquery pattern"),
    ("MATCH (n) WHERE EXISTS { MATCH (n)-[:KNOWS]->(m) WHERE m.age > 30 } RETURN n",
     "semantic error: Unsupported EXISTS subquery pattern"),
    ("MATCH (n) WHERE EXISTS { MATCH (n) } RETURN n", "semantic error: EXISTS subquery must contain an edge pattern"),
    ("INSERT (:P {x: 1 + 2})", "semantic error: Property 'x' of a created element is not a constant: the operator '+'"),
    ("CREATE NODE TYPE T (name STRING)", "semantic error: Schema statements not yet supported"),
    ("MATCH (a)-[:KNOWS:LIKES]->(b) RETURN a", "semantic error: Multiple edge types not yet supported"),
])
def test_queries_that_cannot_run_fail_with_their_texts(db, query, message):
    with pytest.raises(RuntimeError) as info:
        db.execute(query)
    assert info.value.args[0].startswith(message)


def test_a_parameter_that_runs_a_query_while_it_converts(db):
    # Conversion runs Python code before any lock is taken: a query inside it runs normally.
    seen = []

    class CallsBack:
        def __index__(self):
            seen.append(db.execute("MATCH (n:Robot) RETURN n.name").scalar())
            return 30

    result = db.execute("MATCH (n:Person) WHERE n.age > $min RETURN count(n)", {"min": CallsBack()})
    assert result.scalar() == 3
    assert seen == ["R2"]


# ---- QueryResult over real results ----

def test_query_result_indexes_iterates_and_names_its_elements(db):
    r = db.execute("MATCH (a:Person)-[e:KNOWS]->(b) WHERE a.name = 'Ann' RETURN a, e, b.name ORDER BY b.name")
    assert len(r) == 2
    assert repr(r) == 'QueryResult(columns=["a", "e", "b.name"], rows=2)'
    assert r[0] == {"a": 0, "e": 0, "b.name": "Bob"}
    assert r[-1] == r[1] == {"a": 0, "e": 1, "b.name": "Cid"}
    for bad in (2, -3):
        with pytest.raises(IndexError, match="Row index out of range"):
            r[bad]
    assert [n.id for n in r.nodes()] == [0]  # each node once, from the node columns only
    assert [(e.id, e.edge_type, e.source_id, e.target_id) for e in r.edges()] == [(0, "KNOWS", 0, 1), (1, "KNOWS", 0, 2)]
    assert r.edges()[0]["since"].as_int() == 2000
    # Iteration consumes rows; indexing and to_list do not.
    assert next(iter(r)) == r[0]
    assert [row["b.name"] for row in r] == ["Cid"]
    assert list(r) == []
    assert len(r.to_list()) == 2


def test_query_result_elements_are_snapshots_taken_with_the_result():
    d = korvane.KorvaneDB()
    a = d.create_node(["P"], {"v": 1}).id
    b = d.create_node(["P"], {"v": 2}).id
    d.create_edge(a, b, "R")
    r = d.execute("MATCH (x:P)-[e:R]->(y) RETURN x, e, y")
    d.set_node_property(a, "v", 9)
    d.delete_edge(0)
    d.delete_node(b)
    assert [n["v"].as_int() for n in r.nodes()] == [1, 2]
    assert [e.id for e in r.edges()] == [0]
    assert d.execute("MATCH (x:P) RETURN x.v").to_list() == [{"x.v": 9}]


def test_scalar_reads_the_first_value_or_says_why_it_cannot(db):
    assert db.execute("MATCH (n:Person) RETURN count(n)").scalar() == 5
    assert db.execute("MATCH (n:Person) RETURN n.name ORDER BY n.name DESC").scalar() == "Eve"
    with pytest.raises(ValueError, match="No rows in result"):
        db.execute("MATCH (n:Nobody) RETURN n").scalar()


def test_a_query_builders_text_runs_through_execute(db):
    builder = db.query("MATCH (n:Person) WHERE n.age > $min RETURN n.name ORDER BY n.name")
    builder.param("min", 35)
    assert rows(db.execute(builder.query, {"min": 35})) == [("Cid",)]


def test_results_see_direct_writes_made_before_them():
    d = korvane.KorvaneDB()
    assert d.execute("MATCH (n) RETURN count(n)").scalar() == 0
    n = d.create_node(["P"], {"x": 1}).id
    assert d.execute("MATCH (n:P) WHERE n.x = 1 RETURN n").to_list() == [{"n": n}]
    d.delete_node(n)
    assert d.execute("MATCH (n) RETURN count(n)").scalar() == 0


def test_running_out_of_memory_in_a_query_is_an_exception_and_the_database_stays_usable():
    # In a child process whose address space leaves room for the graph but not for a result of
    # 400 columns x 20000 rows: the engine's allocation failure comes back as an error.
    import subprocess
    import sys
    import textwrap
    script = textwrap.dedent("""
        import resource, korvane
        db = korvane.KorvaneDB()
        for i in range(20000):
            db.create_node(["N"], {"x": i})
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 64 * 2**20, resource.RLIM_INFINITY))
        try:
            db.execute("MATCH (n:N) RETURN " + ", ".join(f"n.x AS c{i}" for i in range(400)))
            print("no error")
        except (MemoryError, RuntimeError) as e:
            print(type(e).__name__, e)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(db.execute("MATCH (n:N) RETURN count(n)").scalar())
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    first, second = done.stdout.splitlines()
    assert first in ("RuntimeError Internal error: Out of memory", "MemoryError ") or first.startswith("MemoryError")
    assert second == "20000"
