"""Queries from Python: KorvaneDB.execute and KorvaneDB.query, korvane.QueryResult and
korvane.QueryBuilder, and how query errors reach Python."""

import inspect
import weakref

import pytest

import korvane

K = korvane.KorvaneDB

SYNTAX_QUERY = "MATCH (n) RETRUN n"
SYNTAX_ERROR = ("syntax error: Expected RETURN\n  --> query:1:11\n   |\n 1 | MATCH (n) RETRUN n\n   |"
                + " " * 11 + "^" * 6)


@pytest.fixture
def db():
    return korvane.KorvaneDB()


# ---- The class surface ----

@pytest.mark.parametrize("owner, name, signature, doc", [
    (K, "execute", "($self, query, params=None)", "Execute a GQL query."),
    (K, "query", "($self, query)", "Execute a query and return a query builder."),
    (korvane.QueryResult, "nodes", "($self)", "Get all nodes from the result."),
    (korvane.QueryResult, "edges", "($self)", "Get all edges from the result."),
    (korvane.QueryResult, "scalar", "($self)", "Get single value (first column of first row)."),
])
def test_method_signatures_and_docstrings(owner, name, signature, doc):
    member = getattr(owner, name)
    assert member.__text_signature__ == signature
    assert member.__doc__ == doc


def test_query_result_class():
    R = korvane.QueryResult
    assert R.__doc__ == "Query result wrapper."
    assert R.__module__ == "builtins"
    assert R.columns.__doc__ == "Get column names."
    assert R.to_list.__text_signature__ == "($self)"
    assert R.to_list.__doc__.startswith("Convert to list of dictionaries.\n\n")
    assert "memory" in R.to_list.__doc__
    # The database's members keep their declared order: the queries follow `open`.
    names = list(vars(K))
    assert names.index("open") + 1 == names.index("execute") == names.index("query") - 1


def test_query_builder_class(db):
    B = type(db.query("q"))
    assert B.__name__ == "QueryBuilder" and B.__module__ == "builtins"
    assert not hasattr(korvane, "QueryBuilder")
    assert B.__doc__ == "Query builder for fluent API."
    assert str(inspect.signature(B)) == "(query)"
    assert B.param.__text_signature__ == "($self, name, value)"
    assert B.param.__doc__ == "Set a parameter."
    assert B.query.__doc__ == "Get the query string."
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (B,), {})
    builder = B("MATCH (n) RETURN n")
    assert repr(builder).startswith("<builtins.QueryBuilder object at 0x")
    with pytest.raises(AttributeError):
        builder.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(builder)


# ---- KorvaneDB.query and QueryBuilder ----

def test_query_returns_a_builder_that_parses_and_runs_nothing(db):
    text = "MATCH (n ((( not a query \x00 é"
    builder = db.query(text)
    assert builder.query == text
    assert db.query(query="x").query == "x"
    assert type(builder)("other").query == "other"
    assert db.node_count == 0


def test_param_stores_or_silently_ignores_and_returns_none(db):
    builder = db.query("MATCH (n) WHERE n.x = $x RETURN n")
    assert builder.param("x", 1) is None
    assert builder.param("x", 2) is None  # replaces
    assert builder.param(name="y", value=object()) is None  # cannot convert: not set, no error
    assert builder.param("z", {1: 2}) is None  # a nested non-str key fails conversion too
    with pytest.raises(AttributeError):
        builder.param("a", 1).param("b", 2)  # param returns None, not the builder
    assert builder.query == "MATCH (n) WHERE n.x = $x RETURN n"


@pytest.mark.parametrize("call, argument", [
    (lambda db: db.query(5), "query"),
    (lambda db: type(db.query("q"))(b"q"), "query"),
    (lambda db: db.query("q").param(1, 2), "name"),
    (lambda db: db.execute(None), "query"),
    (lambda db: db.execute("RETURN 1", [("a", 1)]), "params"),
])
def test_argument_types_are_checked_naming_the_argument(db, call, argument):
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        call(db)


# ---- execute: parameters, errors and locks ----

@pytest.mark.parametrize("params", [None, {}, {"a": 1, "b": [1, "x"]}])
def test_query_errors_carry_the_query_errors_own_text(db, params):
    # Translation (the parser first) runs before anything uses the parameters.
    with pytest.raises(RuntimeError) as info:
        db.execute(SYNTAX_QUERY, params)
    assert type(info.value) is RuntimeError
    assert info.value.args == (SYNTAX_ERROR,)


def test_parameter_errors_carry_their_own_text(db):
    with pytest.raises(RuntimeError) as info:
        db.execute("MATCH (n) RETURN n LIMIT $l", {})
    assert info.value.args == ("parameter error: Missing parameter: $l",)


@pytest.mark.parametrize("params, exc_type, text", [
    ({1: "a"}, TypeError, None),  # a top-level key that is not a str: the binding layer's TypeError
    ({"a": object()}, ValueError, "Unsupported Python type: object"),
    ({"a": {"k": {2: 3}}}, ValueError, "Dict key must be string: "),
    ({"ok": 1, "a": {1, 2}}, ValueError, "Unsupported Python type: set"),
])
def test_parameters_that_do_not_convert_fail_before_the_query_runs(db, params, exc_type, text):
    with pytest.raises(exc_type) as info:
        db.execute(SYNTAX_QUERY, params)  # a syntax error would win if the query ran
    assert type(info.value) is exc_type
    if text:
        assert info.value.args[0].startswith(text)


def test_a_parameter_dict_changed_during_conversion_aborts_the_call(db):
    class Grows:
        def __init__(self, params):
            self.params = params

        def __index__(self):
            self.params["later"] = 2
            return 1

    params = {}
    params["a"] = Grows(params)
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        db.execute(SYNTAX_QUERY, params)


def test_parameter_conversion_runs_before_the_database_lock(db):
    # Conversion calls __index__, which here uses the same database: taking the lock before it
    # would re-enter the lock on this thread (or deadlock against a writer).
    seen = []

    class CallsBack:
        def __index__(self):
            seen.append(db.create_node(["Made"]).id)
            try:
                db.execute(SYNTAX_QUERY)
            except RuntimeError as e:
                seen.append(e.args[0] == SYNTAX_ERROR)
            return 7

    with pytest.raises(RuntimeError) as info:
        db.execute(SYNTAX_QUERY, {"a": CallsBack()})
    assert info.value.args == (SYNTAX_ERROR,)
    assert seen == [0, True]
    assert db.node_count == 1


def test_query_text_is_passed_whole(db):
    # A NUL does not cut the text short (cut there, it would be a valid query).
    with pytest.raises(RuntimeError) as info:
        db.execute("MATCH (n) RETURN n \x00 tail")
    assert info.value.args[0].startswith("syntax error: Expected Eof\n  --> query:1:20\n")
    assert " 1 | MATCH (n) RETURN n \x00 tail\n" in info.value.args[0]
