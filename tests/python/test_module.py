"""The module object, class registration and the binding layer that every class is built with."""

import importlib.util
import inspect
import subprocess
import sys
import weakref

import pytest

import korvane

# Registration order of the module's attributes; classes not built yet are simply absent.
ALL_IN_ORDER = [
    "KorvaneDB", "Node", "Edge", "QueryResult", "AsyncQueryResult", "AsyncQueryResultIter",
    "Value", "Algorithms", "NetworkXAdapter", "QuorixAdapter", "__version__",
]
CLASS_NAMES = [n for n in korvane.__all__ if n != "__version__"]
WITH_CONSTRUCTOR = {"KorvaneDB"}


@pytest.fixture(scope="module")
def probe():
    """The test seam that lives in korvane's shared library under its own module name."""
    spec = importlib.util.spec_from_file_location("_korvane_probe", korvane.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# ---- The module object ----

def test_module_metadata():
    assert korvane.__version__ == "0.0.1" and type(korvane.__version__) is str
    assert korvane.__doc__ == "Korvane Python module."
    assert korvane.__name__ == "korvane"


def test_all_lists_registered_names_in_registration_order_then_version():
    assert type(korvane.__all__) is list
    assert "Value" in korvane.__all__
    assert korvane.__all__[-1] == "__version__"
    assert korvane.__all__ == [n for n in ALL_IN_ORDER if n in korvane.__all__]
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
    interp = interpreters.create()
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


def test_instances_have_no_dict_and_no_weak_references():
    v = korvane.Value.null()
    assert not hasattr(v, "__dict__")
    with pytest.raises(AttributeError):
        v.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(v)


# ---- Errors towards Python ----

@pytest.mark.parametrize("kind, exc_type, message", [
    ("node_not_found", RuntimeError, "Node not found: 7"),
    ("io", RuntimeError, "I/O error: disk on fire"),
    ("internal", RuntimeError, "Internal error: Missing parameter: $v"),
    # Query and transaction errors carry the inner error's own text, without the outer prefix.
    ("query", RuntimeError, "syntax error: Expected RETURN"),
    ("transaction", RuntimeError, "Invalid transaction state: No active transaction"),
    ("conversion", ValueError, "Unsupported Python type: set"),
])
def test_engine_errors_become_builtin_exceptions_with_one_message(probe, kind, exc_type, message):
    with pytest.raises(Exception) as info:
        probe.engine_error(kind)
    assert type(info.value) is exc_type
    assert info.value.args == (message,)
    assert type(info.value).__module__ == "builtins"


@pytest.mark.parametrize("what, exc_type, text", [
    ("bad_alloc", MemoryError, None),
    ("exception", RuntimeError, "broken invariant"),
    ("anything", RuntimeError, "internal failure"),
])
def test_cpp_failures_become_python_exceptions(probe, what, exc_type, text):
    with pytest.raises(exc_type) as info:
        probe.fail(what)
    if text:
        assert text in str(info.value)


# ---- Argument binding: every parameter positional-or-keyword ----

E = ...  # what echo reports for an omitted argument


@pytest.mark.parametrize("args, kwargs, bound", [
    ((1,), {}, (1, E, E)),
    ((1, 2, 3), {}, (1, 2, 3)),
    ((), {"a": 1, "c": 3}, (1, E, 3)),
    ((1,), {"c": None}, (1, E, None)),
    ((), {"c": 3, "b": 2, "a": 1}, (1, 2, 3)),
    ((), {"".join(["a"]): 1}, (1, E, E)),  # a keyword that is not interned
])
def test_arguments_bind_by_position_or_keyword(probe, args, kwargs, bound):
    assert probe.echo(*args, **kwargs) == bound


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {}, "missing required argument 'a'"),
    ((), {"b": 1}, "missing required argument 'a'"),
    ((1,), {"a": 2}, "multiple values for argument 'a'"),
    ((1,), {"d": 2}, "unexpected keyword argument 'd'"),
    ((1, 2, 3, 4), {}, "takes at most 3 arguments (4 given)"),
])
def test_argument_binding_errors_name_the_argument(probe, args, kwargs, text):
    with pytest.raises(TypeError) as info:
        probe.echo(*args, **kwargs)
    assert text in str(info.value)


class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


@pytest.mark.parametrize("arg, result", [(0, 0), (2**64 - 1, 2**64 - 1), (True, 1), (Index(5), 5)])
def test_u64_accepts_ints_in_range(probe, arg, result):
    assert probe.u64(arg) == result


@pytest.mark.parametrize("arg, exc_type, text", [
    (-1, OverflowError, None),
    (2**64, OverflowError, None),
    (Index(-3), OverflowError, None),
    (1.5, TypeError, "argument 'id'"),
    ("1", TypeError, "argument 'id'"),
    (None, TypeError, "argument 'id'"),
])
def test_u64_refuses_out_of_range_and_other_types(probe, arg, exc_type, text):
    with pytest.raises(exc_type) as info:
        probe.u64(id=arg)
    if text:
        assert text in str(info.value)


@pytest.mark.parametrize("arg, ok", [
    (["a", "b", "a"], True), (("x",), True), ([], True),
    ("ab", False), ([1], False), (["a", None], False), (5, False), ({"a": 1}, False),
])
def test_str_list_takes_sequences_of_str_only(probe, arg, ok):
    if ok:
        assert probe.labels(arg) == list(arg)
    else:
        with pytest.raises(TypeError, match="argument 'labels'"):
            probe.labels(arg)


# ---- A class built from a table with a constructor, properties and methods ----

def test_constructor_signature_and_class_docstring(probe):
    P = probe.ProbePair
    assert P.__text_signature__ == "(first, second=0)"
    assert str(inspect.signature(P)) == "(first, second=0)"
    assert P.__doc__ == "A pair of numbers."
    assert P.__module__ == "builtins"


@pytest.mark.parametrize("args, kwargs, values", [
    ((1,), {}, (1, 0)),
    ((1, 2), {}, (1, 2)),
    ((), {"second": 2, "first": 1}, (1, 2)),
])
def test_constructor_binds_arguments(probe, args, kwargs, values):
    p = probe.ProbePair(*args, **kwargs)
    assert (p.first, p.second) == values
    assert p.total() == sum(values)


@pytest.mark.parametrize("args, kwargs, exc_type, text", [
    ((), {}, TypeError, "missing required argument 'first'"),
    ((1,), {"first": 1}, TypeError, "multiple values for argument 'first'"),
    ((1,), {"third": 1}, TypeError, "unexpected keyword argument 'third'"),
    ((1, 2, 3), {}, TypeError, "takes at most 2 arguments"),
    ((-1,), {}, OverflowError, ""),
])
def test_constructor_argument_errors(probe, args, kwargs, exc_type, text):
    with pytest.raises(exc_type) as info:
        probe.ProbePair(*args, **kwargs)
    assert text in str(info.value)


def test_properties_are_read_only_with_plain_docstrings(probe):
    P = probe.ProbePair
    assert P.first.__doc__ == "The first number."
    assert P.second.__doc__ is None
    with pytest.raises(AttributeError):
        P(1).first = 2


def test_method_docstrings_split_into_signature_and_doc(probe):
    P = probe.ProbePair
    assert P.swap_calling.__text_signature__ == "($self, callback)"
    assert P.swap_calling.__doc__ == "Swap, then call back."
    assert str(inspect.signature(P.swap_calling)) == "(self, /, callback)"
    assert P.total.__doc__ is None  # an empty docstring
    assert probe.echo.__text_signature__ == "(a, b=None, c=None)"


def test_reentrant_call_on_an_exclusively_held_object_raises(probe):
    p = probe.ProbePair(1, 2)
    with pytest.raises(RuntimeError, match="in use"):
        p.swap_calling(lambda q: q.first)
    assert (p.first, p.second) == (2, 1)  # the borrow is released after the failure
    seen = []
    p.swap_calling(lambda q: seen.append(q))
    assert seen == [p] and p.total() == 3
