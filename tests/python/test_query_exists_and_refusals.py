"""EXISTS tied to the outer query on every name it shares, read at the query's view; the short
edge forms; and the queries the engine refuses, with the messages that say why (never a plan's
debug text, never an internal error for the user's own query)."""

import pytest

import korvane

# Nodes 0, 1, 2 with x = 0, 1, 2 (node 2 also labelled Last); edges 0 -R-> 1 and 1 -S-> 2.


def example():
    db = korvane.KorvaneDB()
    ids = [db.create_node(["N"] + (["Last"] if i == 2 else []), {"x": i}).id for i in range(3)]
    db.create_edge(ids[0], ids[1], "R")
    db.create_edge(ids[1], ids[2], "S")
    return db, ids


@pytest.fixture(scope="module")
def db():
    return example()[0]


def rows(result):
    return sorted(tuple(row.values()) for row in result.to_list())


ALL_PAIRS = [(a, b) for a in range(3) for b in range(3)]


@pytest.mark.parametrize("query, expected", [
    # The target is the outer node; the start is the subquery's own.
    ("MATCH (n) WHERE EXISTS { MATCH ()-[:R]->(n) } RETURN n.x", [(1,)]),
    ("MATCH (n) WHERE NOT EXISTS { MATCH ()-[:R]->(n) } RETURN n.x", [(0,), (2,)]),
    ("MATCH (n) WHERE EXISTS { MATCH (n)<-[:R]-() } RETURN n.x", [(1,)]),
    ("MATCH (n) WHERE EXISTS { MATCH (n)-[:R]->() } RETURN n.x", [(0,)]),
    ("MATCH (n) WHERE EXISTS { MATCH (n)--() } RETURN n.x", [(0,), (1,), (2,)]),
    # Names the outer query does not bind are the subquery's own: the test holds for every row or none.
    ("MATCH (n) WHERE EXISTS { MATCH (m)-[:R]->() } RETURN n.x", [(0,), (1,), (2,)]),
    ("MATCH (n) WHERE EXISTS { MATCH (m)-[:T]->() } RETURN n.x", []),
    ("MATCH (n) WHERE NOT EXISTS { MATCH (m)-[:S]->(:N) } RETURN n.x", []),
    ("MATCH (n) WHERE EXISTS { MATCH (m)-[:S]->(o:Last) } RETURN n.x", [(0,), (1,), (2,)]),
    # Both ends bound: the hop must join those two nodes.
    ("MATCH (n), (m) WHERE EXISTS { MATCH (n)-[:R]->(m) } RETURN n.x, m.x", [(0, 1)]),
    ("MATCH (n), (m) WHERE EXISTS { MATCH (n)-->(m) } RETURN n.x, m.x", [(0, 1), (1, 2)]),
    ("MATCH (n), (m) WHERE EXISTS { MATCH (m)<-[:S]-(n) } RETURN n.x, m.x", [(1, 2)]),
    ("MATCH (n), (m) WHERE NOT EXISTS { MATCH (n)--(m) } RETURN n.x, m.x",
     sorted(set(ALL_PAIRS) - {(0, 1), (1, 0), (1, 2), (2, 1)})),
    ("MATCH (n) WHERE EXISTS { MATCH (n)-->(n) } RETURN n.x", []),
    # A bound edge: only that edge counts.
    ("MATCH ()-[e]->(), (a) WHERE EXISTS { MATCH (a)-[e]->() } RETURN a.x", [(0,), (1,)]),
    ("MATCH ()-[e]->(), (a) WHERE EXISTS { MATCH ()-[e]->(a) } RETURN a.x", [(1,), (2,)]),
    ("MATCH ()-[e:S]->(), (a) WHERE NOT EXISTS { MATCH (a)-[e]-() } RETURN a.x", [(0,)]),
    ("MATCH ()-[e]->(), (a) WHERE EXISTS { MATCH (a)-[e:R]->() } RETURN a.x", [(0,)]),
    # Labels on either end are tested.
    ("MATCH (n) WHERE EXISTS { MATCH (n)-->(:Last) } RETURN n.x", [(1,)]),
    ("MATCH (n) WHERE EXISTS { MATCH (n:Last)<--() } RETURN n.x", [(2,)]),
    ("MATCH (n) WHERE EXISTS { MATCH (n)-->(:N:Last) } RETURN n.x", [(1,)]),
    ("MATCH (n) WHERE EXISTS { MATCH (n)-->(:Nothing) } RETURN n.x", []),
    # With AND, OR and NOT around it.
    ("MATCH (n) WHERE EXISTS { MATCH ()-[:R]->(n) } OR n.x = 0 RETURN n.x", [(0,), (1,)]),
    ("MATCH (n) WHERE n.x > 0 AND NOT EXISTS { MATCH (n)-->() } RETURN n.x", [(2,)]),
    ("MATCH (n) WHERE NOT (EXISTS { MATCH (n)-[:R]->() } OR EXISTS { MATCH (n)-[:S]->() }) RETURN n.x", [(2,)]),
    ("MATCH (a)-->(b) WHERE EXISTS { MATCH (b)-->() } AND EXISTS { MATCH (a)-[:R]->(b) } RETURN a.x", [(0,)]),
    # After WITH only what it carries ties the subquery; a null from OPTIONAL MATCH matches nothing.
    ("MATCH (a)-[:R]->(b) WITH a WHERE EXISTS { MATCH (b)-[:S]->() } RETURN a.x", [(0,)]),
    ("MATCH (a)-[:R]->(b) WITH a, b WHERE EXISTS { MATCH (a)-[:S]->() } RETURN a.x", []),
    ("MATCH (a) OPTIONAL MATCH (a)-[:R]->(b) WITH a, b WHERE NOT EXISTS { MATCH (b)-->() } RETURN a.x", [(1,), (2,)]),
])
def test_exists_is_a_semi_join_on_the_names_it_shares(db, query, expected):
    assert rows(db.execute(query)) == expected


def test_exists_in_a_transaction_reads_the_transactions_view():
    db, ids = example()
    query = "MATCH (x) WHERE EXISTS { MATCH (x)-[]->() } RETURN x.x"
    tx = db.begin_transaction()
    assert rows(tx.execute(query)) == [(0,), (1,)]
    # Committed after the transaction began: not in its view, as for MATCH.
    db.create_edge(ids[2], ids[0], "T")
    assert rows(tx.execute(query)) == rows(tx.execute("MATCH (x)-[]->() RETURN x.x")) == [(0,), (1,)]
    assert rows(tx.execute("MATCH (x) WHERE EXISTS { MATCH ()-[:T]->(x) } RETURN x.x")) == []
    tx.rollback()
    assert rows(db.execute(query)) == [(0,), (1,), (2,)]
    assert rows(db.execute("MATCH (x) WHERE EXISTS { MATCH ()-[:T]->(x) } RETURN x.x")) == [(0,)]


@pytest.mark.parametrize("query, expected", [
    ("MATCH (a)-->(b) RETURN a.x, b.x", [(0, 1), (1, 2)]),
    ("MATCH (a)<--(b) RETURN a.x, b.x", [(1, 0), (2, 1)]),
    ("MATCH (a)--(b) RETURN a.x, b.x", [(0, 1), (1, 0), (1, 2), (2, 1)]),
    ("MATCH (a)-->(b)-->(c) RETURN a.x, c.x", [(0, 2)]),
    ("MATCH (a)-->(b)<--(c) RETURN a.x", [(0,), (1,)]),
])
def test_short_edge_forms_mean_any_edge(db, query, expected):
    assert rows(db.execute(query)) == expected


BOTH = "semantic error: Variable '{}' is used both as a node and as an edge"


@pytest.mark.parametrize("query, message", [
    # One name for a node and an edge.
    ("MATCH (a)-[a]->(b) RETURN a", BOTH.format("a")),
    ("MATCH (a)-[b]->(b) RETURN a", BOTH.format("b")),
    ("MATCH ()-[e]->() MATCH (e) RETURN e", BOTH.format("e")),
    ("MATCH ()-[e]->(), (e) RETURN e", BOTH.format("e")),
    ("MATCH ()-[e]->() WITH e MATCH (e) RETURN e", BOTH.format("e")),
    ("MATCH (n) MATCH ()-[n]->() RETURN n", BOTH.format("n")),
    ("MATCH ()-[e]->() WHERE EXISTS { MATCH (e)-->() } RETURN e", BOTH.format("e")),
    ("MATCH (n) WHERE NOT EXISTS { MATCH (n)-[n]->() } RETURN n", BOTH.format("n")),
    # Calls a filter cannot make.
    ("MATCH (n) WHERE count(n) > 0 RETURN n", "semantic error: Aggregate functions are not allowed in WHERE"),
    ("MATCH (n) WITH n WHERE sum(n.x) = 1 RETURN n", "semantic error: Aggregate functions are not allowed in WHERE"),
    ("MATCH (n) WHERE foo(n.x) RETURN n", "semantic error: Unknown function 'foo'"),
    ("MATCH (n) WHERE n.x = 1 OR NOT bar(n) RETURN n", "semantic error: Unknown function 'bar'"),
    ("MATCH (n) WHERE size(n.x, 2) = 1 RETURN n", "semantic error: Wrong number of arguments for function 'size'"),
    # Constructs the language does not take: what and where, in words.
    ("MATCH (a) RETURN a.x + 1", "semantic error: Unsupported RETURN expression: the operator '+' in item 1; "
                                 "RETURN takes variables, their properties and constants"),
    ("MATCH (a) RETURN a, [a.x]", "semantic error: Unsupported RETURN expression: a list in item 2; "
                                  "RETURN takes variables, their properties and constants"),
    ("MATCH (a) RETURN a ORDER BY a.x, -a.x", "semantic error: Unsupported ORDER BY expression: the operator '-' in "
                                               "key 2; ORDER BY takes variables and their properties"),
    ("MATCH (a) RETURN a.x, count(a) ORDER BY a.x * 2", "semantic error: Unsupported ORDER BY expression: the "
                                                         "operator '*'; after aggregation ORDER BY takes the returned "
                                                         "variables, properties and aggregates"),
    ("MATCH (n) WHERE EXISTS { MATCH (n)-->(m) WHERE m.x = 1 } RETURN n",
     "semantic error: Unsupported EXISTS subquery pattern"),
    ("MATCH (n) WHERE EXISTS { MATCH (n)-->()-->() } RETURN n", "semantic error: Unsupported EXISTS subquery pattern"),
])
def test_refused_queries_say_why(db, query, message):
    with pytest.raises(RuntimeError) as info:
        db.execute(query)
    assert info.value.args == (message,)


def test_no_refusal_shows_a_plans_debug_text(db):
    queries = ["MATCH (a) RETURN a.x + 1", "MATCH (a) RETURN size(a.x)", "MATCH (a) RETURN a ORDER BY 1",
               "MATCH (a) RETURN a.x, count(a) ORDER BY size(a.x)", "INSERT (:P {x: 1 + 2})",
               "MATCH (a) RETURN a.x = 1", "MATCH (a) WITH a, -a.x AS m RETURN a"]
    for query in queries:
        with pytest.raises(RuntimeError) as info:
            db.execute(query)
        text = info.value.args[0]
        assert text.startswith("semantic error: ") and not any(
            word in text for word in ("Binary {", "Literal(", "FunctionCall {", "Property {", "Map(", "Case {")), text
