"""korvane.QuorixAdapter (db.as_quorix()): the class surface and what it reports of the graph."""

import pytest

import korvane

QA = korvane.QuorixAdapter


@pytest.fixture
def db():
    return korvane.KorvaneDB()


def test_class_surface(db):
    assert QA.__doc__.startswith("Quorix-compatible adapter for Korvane.\n\nProvides Operations Research style graph "
                                 "algorithms with a Quorix-compatible API.\n\nUsage:\n```python\n")
    assert "db.as_quorix()" in QA.__doc__ and "max_flow(source=1, sink=10)" in QA.__doc__
    m = korvane.KorvaneDB.as_quorix
    assert m.__text_signature__ == "($self)"
    assert m.__doc__ == ("Get a Quorix-compatible adapter for OR-style algorithms.\n\nReturns:\n    QuorixAdapter "
                         "providing Operations Research style algorithms.\n\nExample:\n    quorix = db.as_quorix()\n"
                         "    distance, path = quorix.shortest_path(1, 5)\n"
                         "    result = quorix.max_flow(source=1, sink=10)")
    with pytest.raises(TypeError):
        QA()
    with pytest.raises(TypeError):
        db.as_quorix(True)
    assert db.as_quorix() is not db.as_quorix()


def test_repr_counts_the_live_graph():
    db = korvane.KorvaneDB()
    q = db.as_quorix()
    assert repr(q) == str(q) == "QuorixAdapter(nodes=0, edges=0)"
    a, b = db.create_node([]).id, db.create_node([]).id
    for _ in range(3):
        db.create_edge(a, b, "E")
    del db  # the adapter keeps the database alive
    assert repr(q) == "QuorixAdapter(nodes=2, edges=3)"
