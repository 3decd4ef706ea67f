"""The module and the interpreter around it: exceptions that Python code run by a value
conversion raises to stop the program, and sub-interpreters."""

import datetime
import subprocess
import sys
import textwrap

import pytest

import korvane

STOPPING = [KeyboardInterrupt, SystemExit, MemoryError]


class Raises:
    """An object whose every conversion hook raises the given exception."""

    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc("from __index__")


class FloatRaises:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc("from __float__")


class SequenceRaises:
    def __init__(self, exc, where):
        self.exc, self.where = exc, where

    def __len__(self):
        if self.where == "len":
            raise self.exc("from __len__")
        return 2

    def __getitem__(self, i):
        if self.where == "item":
            raise self.exc("from __getitem__")
        if i >= 2:
            raise IndexError
        return i


class DatetimeRaises(datetime.datetime):
    def timestamp(self):
        raise self.exc("from timestamp()")


def datetime_raising(exc):
    d = DatetimeRaises(2020, 1, 1)
    d.exc = exc
    return d


VALUES = [
    ("__index__", lambda e: Raises(e)),
    ("__float__", lambda e: FloatRaises(e)),
    ("__len__", lambda e: SequenceRaises(e, "len")),
    ("iteration", lambda e: SequenceRaises(e, "item")),
    ("timestamp()", lambda e: datetime_raising(e)),
    ("nested in a list", lambda e: [1, [Raises(e)]]),
    ("nested in a dict", lambda e: {"a": {"b": FloatRaises(e)}}),
]

CALLS = [
    ("set_node_property", lambda db, v: db.set_node_property(0, "k", v)),
    ("create_node", lambda db, v: db.create_node(["A"], {"k": v})),
    ("create_edge", lambda db, v: db.create_edge(0, 0, "T", {"k": v})),
]


@pytest.mark.parametrize("exc", STOPPING)
@pytest.mark.parametrize("what, make", VALUES, ids=[v[0] for v in VALUES])
@pytest.mark.parametrize("call_name, call", CALLS, ids=[c[0] for c in CALLS])
def test_stopping_exceptions_raised_inside_a_conversion_propagate_unchanged(exc, what, make, call_name, call):
    db = korvane.KorvaneDB()
    db.create_node([])
    value = make(exc)
    with pytest.raises(BaseException) as info:
        call(db, value)
    assert type(info.value) is exc, repr(info.value)
    assert str(info.value).startswith("from ")
    assert (db.node_count, db.edge_count, db.get_node(0).properties()) == (1, 0, {})


@pytest.mark.parametrize("what, make", [v for v in VALUES if v[0] != "__len__"], ids=[v[0] for v in VALUES if v[0] != "__len__"])
def test_other_exceptions_inside_a_conversion_still_mean_the_value_does_not_convert(what, make):
    db = korvane.KorvaneDB()
    db.create_node([])
    with pytest.raises(ValueError):
        db.set_node_property(0, "k", make(ZeroDivisionError))


def test_an_ordinary_failure_of_len_is_still_only_a_missing_size_hint():
    db = korvane.KorvaneDB()
    db.create_node([])
    db.set_node_property(0, "k", SequenceRaises(ZeroDivisionError, "len"))
    assert db.get_node(0).properties() == {"k": [0, 1]}


SUB_INTERPRETERS = """
    import _xxsubinterpreters as interpreters
    code = (
        "try:\\n"
        "    import korvane\\n"
        "    result = 'imported ' + str(hasattr(korvane, 'KorvaneDB'))\\n"
        "except ImportError as e:\\n"
        "    result = 'ImportError: ' + str(e)\\n"
        "print(result, flush=True)\\n"
    )
    for _ in range(3):
        interp = interpreters.create()
        interpreters.run_string(interp, code)
        interpreters.destroy(interp)
"""


def test_a_new_sub_interpreter_gets_import_error_even_at_the_address_of_a_destroyed_one():
    pytest.importorskip("_xxsubinterpreters")
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(SUB_INTERPRETERS)], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["imported True"] + ["ImportError: korvane does not support sub-interpreters"] * 2
