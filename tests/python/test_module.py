"""The module object, class registration and the binding layer that every class is built with."""

import inspect
import subprocess
import sys
import weakref

import pytest

import korvane

# The module's attributes in the order they are registered.
ALL_IN_ORDER = [
    "KorvaneDB", "Node", "Edge", "QueryResult", "AsyncQueryResult", "AsyncQueryResultIter",
    "Value", "Algorithms", "NetworkXAdapter", "QuorixAdapter", "__version__",
]
CLASS_NAMES = [n for n in korvane.__all__ if n != "__version__"]
WITH_CONSTRUCTOR = {"KorvaneDB"}


# ---- The module object ----

def test_module_metadata():
    assert korvane.__version__ == "0.0.1" and type(korvane.__version__) is str
    assert korvane.__doc__ == "Korvane Python module."
    assert korvane.__name__ == "korvane"


def test_all_lists_registered_names_in_registration_order_then_version():
    assert type(korvane.__all__) is list
    assert "Value" in korvane.__all__
    assert korvane.__all__[-1] == "__version__"
    assert korvane.__all__ == ALL_IN_ORDER
    for name in korvane.__all__:
        assert hasattr(korvane, name)


def test_star_import_brings_version_and_classes():
    namespace = {}
    exec("from korvane import *", namespace)
    assert namespace["__version__"] == "0.0.1"
    assert namespace["Value"] is korvane.Value


@pytest.mark.parametrize("name", ["Transaction", "QueryBuilder", "DbStats", "PyValue", "from_py"])
def test_classes_reached_only_through_methods_are_not_attributes(name):
    with pytest.raises(AttributeError):
        getattr(korvane, name)


def test_import_starts_nothing_and_imports_nothing():
    code = ("import sys, threading; before = set(sys.modules); n = threading.active_count(); import korvane; "
            "print(sorted(set(sys.modules) - before - {'korvane'}), threading.active_count() - n)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["[]", "0"]


def test_reimport_gives_the_same_module_and_types():
    first, value_type = korvane, korvane.Value
    del sys.modules["korvane"]
    try:
        import korvane as again
        assert again is first
        assert again.Value is value_type
    finally:
        sys.modules["korvane"] = first


def test_import_from_a_sub_interpreter_raises_import_error(tmp_path):
    interpreters = pytest.importorskip("_xxsubinterpreters")
    out = tmp_path / "result.txt"
    code = (
        "try:\n"
        "    import korvane\n"
        "    result = 'imported'\n"
        "except ImportError as e:\n"
        "    result = 'ImportError: ' + str(e)\n"
        f"open({str(out)!r}, 'w').write(result)\n"
    )
    # Sharing the main one's settings: an isolated one (3.12's default) refuses the module itself,
    # before the module's own check runs.
    interp = interpreters.create(isolated=False)
    try:
        interpreters.run_string(interp, code)
    finally:
        interpreters.destroy(interp)
    assert out.read_text() == "ImportError: korvane does not support sub-interpreters"


# ---- Properties shared by every class ----

@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_names_module_and_metaclass(name):
    cls = getattr(korvane, name)
    assert type(cls) is type
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name and cls.__name__ == name
    assert cls.__bases__ == (object,)


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_classes_cannot_be_subclassed(name):
    cls = getattr(korvane, name)
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", [n for n in CLASS_NAMES if n not in WITH_CONSTRUCTOR])
def test_classes_without_constructor_cannot_be_called(name):
    cls = getattr(korvane, name)
    with pytest.raises(TypeError, match="cannot create"):
        cls()


def instances():
    db = korvane.KorvaneDB()
    node = db.create_node([])
    return [korvane.Value.null(), db, node, db.create_edge(node.id, node.id, "T"), db.stats()]


@pytest.mark.parametrize("index", range(5))
def test_instances_have_no_dict_and_no_weak_references(index):
    v = instances()[index]
    assert not hasattr(v, "__dict__")
    with pytest.raises(AttributeError):
        v.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(v)


# ---- Errors towards Python ----

def engine_errors(tmp_path):
    db = korvane.KorvaneDB()
    node = db.create_node([]).id
    blocker = tmp_path / "file"
    blocker.write_text("")
    return {
        "node_not_found": lambda: db.set_node_property(7, "k", 1),
        "edge_not_found": lambda: db.set_edge_property(7, "k", 1),
        "io": lambda: korvane.KorvaneDB(str(blocker / "db")),  # a directory below a regular file
        "conversion": lambda: db.set_node_property(node, "k", set()),
        "syntax": lambda: db.execute("MATCH (n) RETRUN n"),
        "semantic": lambda: db.execute("MATCH (n) RETURN m"),
        "parameter": lambda: db.execute("MATCH (n) WHERE n.k = $k RETURN n", {}),
    }


@pytest.mark.parametrize("kind, exc_type, message", [
    ("node_not_found", RuntimeError, "Node not found: 7"),
    ("edge_not_found", RuntimeError, "Edge not found: 7"),
    ("io", RuntimeError, "I/O error: "),
    ("conversion", ValueError, "Unsupported Python type: set"),
    # Query errors carry their own text, without the "Query error: " of their display form.
    ("syntax", RuntimeError, "syntax error: Expected RETURN\n  --> query:1:11\n"),
    ("semantic", RuntimeError, "semantic error: Undefined variable 'm'"),
    ("parameter", RuntimeError, "parameter error: Missing parameter: $k"),
])
def test_engine_errors_become_builtin_exceptions_with_one_message(tmp_path, kind, exc_type, message):
    with pytest.raises(Exception) as info:
        engine_errors(tmp_path)[kind]()
    assert type(info.value) is exc_type
    assert len(info.value.args) == 1 and info.value.args[0].startswith(message)
    assert type(info.value).__module__ == "builtins"


# ---- Argument binding: every parameter positional-or-keyword ----

@pytest.fixture
def db():
    d = korvane.KorvaneDB()
    for _ in range(3):
        d.create_node([])
    return d


@pytest.mark.parametrize("args, kwargs", [
    ((0, 1, "T"), {}),
    ((0, 1, "T", None), {}),
    ((0,), {"target_id": 1, "edge_type": "T"}),
    ((), {"edge_type": "T", "target_id": 1, "source_id": 0, "properties": {"w": 2}}),
    ((0, 1), {"properties": {"w": 2}, "edge_type": "T"}),
    ((), {"".join(["source_id"]): 0, "target_id": 1, "edge_type": "T"}),  # a keyword that is not interned
])
def test_arguments_bind_by_position_or_keyword(db, args, kwargs):
    e = db.create_edge(*args, **kwargs)
    assert (e.source_id, e.target_id, e.edge_type) == (0, 1, "T")
    assert e.properties() == ({"w": 2} if "properties" in kwargs else {})


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {}, "create_edge() missing required argument 'source_id' (pos 1)"),
    ((0, 1), {"properties": {}}, "create_edge() missing required argument 'edge_type' (pos 3)"),
    ((0,), {"source_id": 0}, "create_edge() got multiple values for argument 'source_id'"),
    ((0, 1, "T"), {"weight": 2}, "create_edge() got an unexpected keyword argument 'weight'"),
    ((0, 1, "T", None, None), {}, "create_edge() takes at most 4 arguments (5 given)"),
])
def test_argument_binding_errors_name_the_argument(db, args, kwargs, text):
    with pytest.raises(TypeError) as info:
        db.create_edge(*args, **kwargs)
    assert str(info.value) == text
    assert db.edge_count == 0


@pytest.mark.parametrize("arg, ok", [
    (["a", "b", "a"], True), (("x",), True), ([], True),
    ("ab", False), ([1], False), (["a", None], False), (5, False), ({"a": 1}, False),
])
def test_labels_take_sequences_of_str_only(db, arg, ok):
    if ok:
        assert sorted(db.create_node(arg).labels) == sorted(set(arg))
    else:
        with pytest.raises(TypeError, match="argument 'labels'"):
            db.create_node(arg)
        assert db.node_count == 3


# ---- Docstrings, signatures and properties as the interpreter shows them ----

def test_constructor_signature_and_class_docstring():
    K = korvane.KorvaneDB
    assert K.__text_signature__ == "(path=None)"
    assert str(inspect.signature(K)) == "(path=None)"
    assert K.__doc__ == "Python wrapper for KorvaneDB."


def test_properties_are_read_only_with_plain_docstrings(db):
    assert korvane.KorvaneDB.node_count.__doc__ == "Get number of nodes."
    assert type(db.stats()).node_count.__doc__ is None
    with pytest.raises(AttributeError):
        db.node_count = 2
    with pytest.raises(AttributeError):
        db.stats().node_count = 2


def test_method_docstrings_split_into_signature_and_doc(db):
    K = korvane.KorvaneDB
    assert K.get_node.__text_signature__ == "($self, id)"
    assert K.get_node.__doc__ == "Get a node by ID."
    assert str(inspect.signature(K.get_node)) == "(self, /, id)"
    assert str(inspect.signature(db.get_node)) == "(id)"
    assert K.__enter__.__doc__ is None  # an empty docstring
    assert K.open.__text_signature__ == "(path)"
