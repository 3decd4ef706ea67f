"""korvane.Value and the conversions between Python objects and engine values."""

import datetime
import inspect
import math
import os
import time
import warnings
from contextlib import contextmanager

import pytest
from hypothesis import given, strategies as st

import korvane

V = korvane.Value
UTC = datetime.timezone.utc
EPOCH = datetime.datetime(1970, 1, 1)
EPOCH_UTC = EPOCH.replace(tzinfo=datetime.timezone.utc)
MICRO = datetime.timedelta(microseconds=1)
INT64_MIN, INT64_MAX = -2**63, 2**63 - 1


class Stored:
    """One engine value, kept as a property of its own node: str() gives its debug text (through
    korvane.Value), py() the Python object the engine gives back for it."""

    def __init__(self, node):
        self.node = node

    def __str__(self):
        return str(self.node["k"])

    def py(self):
        return self.node.properties()["k"]


class Engine:
    """The conversions, reached as a program reaches them: a Python object set as a node property
    of a real database (from_py) and read back (Stored)."""

    def __init__(self):
        self.db = korvane.KorvaneDB()

    def from_py(self, obj):
        nid = self.db.create_node([]).id
        self.db.set_node_property(nid, "k", obj)
        return Stored(self.db.get_node(nid))

    @staticmethod
    def to_py(stored):
        return stored.py()

    def timestamp(self, us):
        """A stored timestamp of exactly `us` microseconds, also outside what datetime can hold."""
        if micros(datetime.datetime.min) <= us <= micros(datetime.datetime.max):
            stored = self.from_py(EPOCH_UTC + us * MICRO)  # an aware datetime converts exactly
        else:
            stored = self.from_py(stamp(us / 1e6))  # timestamp() seconds, rounded to microseconds
        assert str(stored) == f"Timestamp(Timestamp({us}μs))"
        return stored


@pytest.fixture(scope="module")
def engine():
    return Engine()


@contextmanager
def local_zone(zone):
    """Runs the block with the process's local time zone set to `zone`."""
    old = os.environ.get("TZ")
    os.environ["TZ"] = zone
    time.tzset()
    try:
        yield
    finally:
        if old is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = old
        time.tzset()


# ---- Helper types for the conversion tables ----

class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


class OnlyFloat:
    def __float__(self):
        return 2.5


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class IntSub(int):
    pass


class DictSub(dict):
    pass


class Seq:
    """A sequence by __getitem__ alone, of `n` items."""

    def __init__(self, n, fail_at=None, length=None):
        self.n, self.fail_at, self.length = n, fail_at, length

    def __getitem__(self, i):
        if i == self.fail_at:
            raise RuntimeError("broken sequence")
        if i >= self.n:
            raise IndexError(i)
        return i

    def __len__(self):
        if self.length is None:
            raise TypeError("no length")
        return self.length


class BrokenSeq(Seq):
    pass


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def stamp(result):
    """A datetime whose timestamp() returns `result` (or raises it)."""
    class Stamp(datetime.datetime):
        def timestamp(self):
            if isinstance(result, BaseException):
                raise result
            return result
    return Stamp(2000, 1, 1)


def nested_list(depth):
    v = []
    for _ in range(depth - 1):
        v = [v]
    return v


def nested_dict(depth):
    v = {}
    for _ in range(depth - 1):
        v = {"k": v}
    return v


def nested_tuple(depth):
    v = ()
    for _ in range(depth - 1):
        v = (v,)
    return v


def self_list():
    a = [1]
    a.append(a)
    return a


def self_dict():
    d = {"a": 1}
    d["self"] = d
    return d


def mutual():
    a = [{}]
    a[0]["back"] = a
    return a


def micros(dt):
    """Exact microseconds since the epoch (naive datetimes read as UTC)."""
    if dt.tzinfo is not None:
        return (dt - datetime.datetime(1970, 1, 1, tzinfo=UTC)) // MICRO
    return (dt - EPOCH) // MICRO


# ---- The Value class ----

MEMBERS = [
    ("null", "()", "Create a null value."),
    ("boolean", "(v)", "Create a boolean value."),
    ("integer", "(v)", "Create an integer value."),
    ("float", "(v)", "Create a float value."),
    ("string", "(v)", "Create a string value."),
    ("is_null", "($self)", "Check if value is null."),
    ("as_bool", "($self)", "Get boolean value."),
    ("as_int", "($self)", "Get integer value."),
    ("as_float", "($self)", "Get float value."),
    ("as_str", "($self)", "Get string value."),
]


def test_value_class_surface():
    assert V.__doc__ == "Python-wrapped Value type."
    assert V.__text_signature__ is None
    for name, signature, doc in MEMBERS:
        member = getattr(V, name)
        assert member.__text_signature__ == signature, name
        assert member.__doc__ == doc, name
        shown = "(self, /)" if signature == "($self)" else signature
        assert str(inspect.signature(member)) == shown, name
    assert str(inspect.signature(V.integer(1).as_int)) == "()"


ACCESSORS = ["is_null", "as_bool", "as_int", "as_float", "as_str"]
WRONG_KIND = {
    "as_bool": "Value is not a boolean",
    "as_int": "Value is not an integer",
    "as_float": "Value is not a float",
    "as_str": "Value is not a string",
}
VALUES = [
    (lambda: V.null(), "Null", {"is_null": True}),
    (lambda: V.boolean(True), "Bool(true)", {"as_bool": True}),
    (lambda: V.boolean(v=False), "Bool(false)", {"as_bool": False}),
    (lambda: V.integer(5), "Int64(5)", {"as_int": 5}),
    (lambda: V.integer(0), "Int64(0)", {"as_int": 0}),
    (lambda: V.integer(True), "Int64(1)", {"as_int": 1}),
    (lambda: V.integer(Index(-3)), "Int64(-3)", {"as_int": -3}),
    (lambda: V.integer(INT64_MIN), "Int64(-9223372036854775808)", {"as_int": INT64_MIN}),
    (lambda: V.float(2), "Float64(2)", {"as_float": 2.0}),
    (lambda: V.float(1.0), "Float64(1)", {"as_float": 1.0}),
    (lambda: V.float(0.1), "Float64(0.1)", {"as_float": 0.1}),
    (lambda: V.float(-math.inf), "Float64(-inf)", {"as_float": -math.inf}),
    (lambda: V.float(OnlyFloat()), "Float64(2.5)", {"as_float": 2.5}),
    (lambda: V.float(Index(3)), "Float64(3)", {"as_float": 3.0}),
    (lambda: V.string('say "hi"'), 'String("say \\"hi\\"")', {"as_str": 'say "hi"'}),
    (lambda: V.string(StrSub("é\n")), 'String("é\\n")', {"as_str": "é\n"}),
    (lambda: V.string(""), 'String("")', {"as_str": ""}),
]


@pytest.mark.parametrize("make, text, answers", VALUES)
def test_factories_accessors_and_text_forms(make, text, answers):
    v = make()
    assert type(v) is V
    assert str(v) == text
    assert repr(v) == f"Value({text})"
    for accessor in ACCESSORS:
        if accessor in answers:
            result = getattr(v, accessor)()
            assert result == answers[accessor] and type(result) is type(answers[accessor])
        elif accessor == "is_null":
            assert v.is_null() is False
        else:
            with pytest.raises(ValueError) as info:
                getattr(v, accessor)()
            assert info.value.args == (WRONG_KIND[accessor],)
    assert str(v) == text  # unchanged by the failed accessors


@pytest.mark.parametrize("factory, arg, exc_type", [
    (V.boolean, 1, TypeError), (V.boolean, None, TypeError), (V.boolean, "true", TypeError),
    (V.integer, 1.5, TypeError), (V.integer, "1", TypeError), (V.integer, None, TypeError),
    (V.integer, 2**63, OverflowError), (V.integer, INT64_MIN - 1, OverflowError),
    (V.float, "1", TypeError), (V.float, None, TypeError), (V.float, 2**1100, OverflowError),
    (V.string, 1, TypeError), (V.string, b"x", TypeError), (V.string, "\ud800", UnicodeEncodeError),
])
def test_factory_argument_errors(factory, arg, exc_type):
    with pytest.raises(Exception) as info:
        factory(arg)
    assert type(info.value) is exc_type
    if exc_type is TypeError:
        assert "argument 'v'" in str(info.value)


@pytest.mark.parametrize("call", [
    lambda: V.integer(), lambda: V.integer(1, 2), lambda: V.integer(x=1),
    lambda: V.integer(1, v=1), lambda: V.null(1), lambda: V.null().is_null(1),
])
def test_factory_arity_errors(call):
    with pytest.raises(TypeError):
        call()


def test_numpy_bool_is_a_boolean():
    np = pytest.importorskip("numpy")
    assert str(V.boolean(np.bool_(True))) == "Bool(true)"
    with pytest.raises(TypeError):
        V.boolean(np.int64(1))


def test_values_compare_and_hash_by_identity():
    a, b = V.integer(1), V.integer(1)
    assert a == a and a != b
    assert len({a, b}) == 2
    with pytest.raises(TypeError):
        a < b


# ---- Python to engine value ----

FROM_PY = [
    (None, "Null"),
    (True, "Bool(true)"),
    (False, "Bool(false)"),
    (1, "Int64(1)"),
    (-2**63, "Int64(-9223372036854775808)"),
    (2**63, "Float64(9223372036854776000)"),  # the shortest digits of 2.0**63
    (-2**63 - 1, "Float64(-9223372036854776000)"),
    (IntSub(5), "Int64(5)"),
    (Index(7), "Int64(7)"),
    (1.0, "Float64(1)"),
    (-0.0, "Float64(-0)"),
    (math.nan, "Float64(NaN)"),
    (math.inf, "Float64(inf)"),
    (OnlyFloat(), "Float64(2.5)"),
    ("", 'String("")'),
    ("é\t", 'String("é\\t")'),
    (StrSub("x"), 'String("x")'),
    (b"ab", "Bytes([97; 2 bytes])"),
    (b"", "Bytes([0; 0 bytes])"),
    (BytesSub(b"\xff"), "Bytes([255; 1 bytes])"),
    ([1, "a"], 'List([Int64(1), String("a")])'),
    ((1, "a"), 'List([Int64(1), String("a")])'),
    ([], "List([])"),
    (range(3), "List([Int64(0), Int64(1), Int64(2)])"),
    (bytearray(b"ab"), "List([Int64(97), Int64(98)])"),
    (memoryview(b"ab"), "List([Int64(97), Int64(98)])"),
    (Seq(2), "List([Int64(0), Int64(1)])"),
    (Seq(1, length=2**62), "List([Int64(0)])"),  # the length is only a capacity hint
    ({}, "Map({})"),
    ({"b": 1, "a": [True]}, 'Map({PropertyKey("a"): List([Bool(true)]), PropertyKey("b"): Int64(1)})'),
    (DictSub(z=None), 'Map({PropertyKey("z"): Null})'),
    ({"q\"": {"é": b""}}, 'Map({PropertyKey("q\\""): Map({PropertyKey("é"): Bytes([0; 0 bytes])})})'),
    (stamp(1.5), "Timestamp(Timestamp(1500000μs))"),
    (stamp(3), "Timestamp(Timestamp(3000000μs))"),
    (stamp(OnlyFloat()), "Timestamp(Timestamp(2500000μs))"),
    (stamp(1e300), "Timestamp(Timestamp(9223372036854775807μs))"),
    (stamp(-1e300), "Timestamp(Timestamp(-9223372036854775808μs))"),
    (stamp(math.nan), "Timestamp(Timestamp(0μs))"),
    (stamp(2.0**-20), "Timestamp(Timestamp(1μs))"),  # 0.95 µs rounds to nearest, not toward zero
    (stamp(-(2.0**-20)), "Timestamp(Timestamp(-1μs))"),
    (datetime.datetime(2020, 1, 1, tzinfo=UTC), "Timestamp(Timestamp(1577836800000000μs))"),
]


@pytest.mark.parametrize("obj, text", FROM_PY)
def test_from_py_converts(engine, obj, text):
    assert str(engine.from_py(obj)) == text


FROM_PY_FAILS = [
    (2**1100, "Unsupported Python type: int"),
    (-(2**1100), "Unsupported Python type: int"),
    # A lone surrogate has no UTF-8 form: the text says so, with the encoder's own words.
    ("\ud800", "String is not valid UTF-8: UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800'"),
    (StrSub("\udfff"), "String is not valid UTF-8: UnicodeEncodeError: "),
    (["a", "b\udcff"], "String is not valid UTF-8: UnicodeEncodeError: "),
    (set(), "Unsupported Python type: set"),
    (frozenset(), "Unsupported Python type: frozenset"),
    ((x for x in []), "Unsupported Python type: generator"),
    (datetime.date(2020, 1, 1), "Unsupported Python type: date"),
    (1j, "Unsupported Python type: complex"),
    (object(), "Unsupported Python type: object"),
    (V.integer(1), "Unsupported Python type: Value"),  # wrapped values are not unwrapped
    (BrokenSeq(3, fail_at=1), "Unsupported Python type: BrokenSeq"),
    ([1, set()], "Unsupported Python type: set"),
    ({"a": {"b": frozenset()}}, "Unsupported Python type: frozenset"),
    ({1: 2}, "Dict key must be string: TypeError: 'int' object cannot be converted to 'str'"),
    ([1, [{1: 2}]], "Dict key must be string: TypeError: 'int' object cannot be converted to 'str'"),
    ({"\ud800": 1}, "Dict key must be string: UnicodeEncodeError: 'utf-8' codec can't encode character"),
    (stamp(ZeroDivisionError("division by zero")),
     "Failed to get datetime timestamp: ZeroDivisionError: division by zero"),
    (stamp(BadStr()), "Failed to get datetime timestamp: BadStr: <exception str() failed>"),
    (stamp("x"), "Failed to get datetime timestamp: TypeError: "),
]


@pytest.mark.parametrize("obj, message", FROM_PY_FAILS)
def test_from_py_refuses(engine, obj, message):
    with pytest.raises(ValueError) as info:
        engine.from_py(obj)
    assert type(info.value) is ValueError
    assert info.value.args[0].startswith(message)


# ---- Engine value to Python ----

def same(a, b):
    """Equal in type and value, recursively (lists in order, dicts in iteration order)."""
    if type(a) is not type(b):
        return False
    if type(a) is list:
        return len(a) == len(b) and all(map(same, a, b))
    if type(a) is dict:
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if type(a) is float:
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    return a == b


TO_PY = [
    (None, None), (True, True), (0, 0), (-5, -5), (1.5, 1.5), (-0.0, -0.0), (math.inf, math.inf),
    (math.nan, math.nan), ("é", "é"), (b"\x00x", b"\x00x"), ((1, (2,)), [1, [2]]),
    ({"b": 1, "a": {"d": None, "c": [b""]}}, {"a": {"c": [b""], "d": None}, "b": 1}),
]


@pytest.mark.parametrize("obj, expected", TO_PY)
def test_to_py_converts(engine, obj, expected):
    assert same(engine.to_py(engine.from_py(obj)), expected)


@pytest.mark.parametrize("us, expected", [
    (0, EPOCH),
    (-1, datetime.datetime(1969, 12, 31, 23, 59, 59, 999999)),
    (5, datetime.datetime(1970, 1, 1, 0, 0, 0, 5)),
    (micros(datetime.datetime.max), datetime.datetime.max),
    (micros(datetime.datetime.min), datetime.datetime.min),
    (micros(datetime.datetime.max) + 1, None),
    (micros(datetime.datetime.min) - 8, None),  # the nearest count a timestamp() float can give
    (INT64_MAX, None),
    (INT64_MIN, None),
    (micros(datetime.datetime(1900, 3, 4, 5, 6, 7, 841235)), datetime.datetime(1900, 3, 4, 5, 6, 7, 841235)),
])
def test_to_py_timestamps_are_naive_utc_datetimes_or_none(engine, us, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no deprecated API on the way
        result = engine.to_py(engine.timestamp(us))
    assert result == expected
    if expected is not None:
        assert type(result) is datetime.datetime and result.tzinfo is None


@given(st.integers(micros(datetime.datetime.min), micros(datetime.datetime.max)))
def test_to_py_timestamps_are_exact(engine, us):
    assert engine.to_py(engine.timestamp(us)) == EPOCH + us * MICRO


# ---- Round trips ----

scalars = (st.none() | st.booleans() | st.integers(INT64_MIN, INT64_MAX) | st.floats(allow_nan=False)
           | st.text() | st.binary())
values = st.recursive(
    scalars,
    lambda inner: st.lists(inner, max_size=4) | st.tuples(inner, inner)
    | st.dictionaries(st.text(max_size=4), inner, max_size=4),
    max_leaves=20)


def as_engine_sees(obj):
    """What a round trip gives back: tuples as lists, dicts in ascending key order."""
    if isinstance(obj, (list, tuple)):
        return [as_engine_sees(x) for x in obj]
    if isinstance(obj, dict):
        return {k: as_engine_sees(obj[k]) for k in sorted(obj)}
    return obj


@given(values)
def test_round_trip_keeps_values(engine, obj):
    back = engine.to_py(engine.from_py(obj))
    assert same(back, as_engine_sees(obj))
    assert str(engine.from_py(back)) == str(engine.from_py(obj))


# ---- Top-level property dicts ----

def test_create_node_converts_each_property_value(engine):
    node = engine.db.create_node([], {"b": 1, "a": [2.5]})
    assert [(k, str(node[k])) for k in ("a", "b")] == [("a", "List([Float64(2.5)])"), ("b", "Int64(1)")]


@pytest.mark.parametrize("properties, exc_type", [
    ({1: "x"}, TypeError),                # top-level keys: the str conversion's own error
    ({"\ud800": 1}, UnicodeEncodeError),
    ({"a": set()}, ValueError),
    ({"a": {1: 2}}, ValueError),          # nested keys: a conversion error
])
def test_create_node_property_errors_create_nothing(engine, properties, exc_type):
    before = engine.db.node_count
    with pytest.raises(Exception) as info:
        engine.db.create_node([], properties)
    assert type(info.value) is exc_type
    assert engine.db.node_count == before


# ---- Nesting is bounded (a self-containing value must not crash the interpreter) ----

DEPTH = 512  # the engine's value nesting limit


@pytest.mark.parametrize("make", [nested_list, nested_dict, nested_tuple])
def test_nesting_up_to_the_limit_converts_both_ways(engine, make):
    value = engine.from_py(make(DEPTH))
    back = engine.to_py(value)
    assert str(engine.from_py(back)) == str(value)
    depth = 0
    while back is not None and type(back) in (list, dict):
        depth += 1
        back = back[0] if type(back) is list and back else back.get("k") if type(back) is dict else None
    assert depth == DEPTH


@pytest.mark.parametrize("obj", [
    nested_list(DEPTH + 1), nested_dict(DEPTH + 1), nested_tuple(DEPTH + 1), nested_list(100_000),
    self_list(), self_dict(), mutual(), {"k": self_list()},
])
def test_nesting_beyond_the_limit_or_cycles_raise_value_error(engine, obj):
    with pytest.raises(ValueError) as info:
        engine.from_py(obj)
    assert info.value.args[0].startswith("Value nested too deeply")


def test_cycles_in_top_level_property_values_raise_value_error(engine):
    with pytest.raises(ValueError, match="nested too deeply"):
        engine.db.create_node([], {"k": self_dict()})


# ---- A dict changed during its conversion ----

class Mutator:
    """An integer-like object that runs `action` when it is converted."""

    def __init__(self, action):
        self.action = action

    def __index__(self):
        self.action()
        return 1


def changing_dicts():
    grows = {"a": None}
    grows["a"] = Mutator(lambda: grows.__setitem__("c", 3))
    shrinks = {"a": None, "b": 2}
    shrinks["a"] = Mutator(lambda: shrinks.pop("b"))
    drops_itself = {"a": None, "b": 1}
    drops_itself["a"] = Mutator(lambda: drops_itself.pop("a"))  # the only other reference to the value
    return [grows, shrinks, drops_itself]


@pytest.mark.parametrize("index", range(3))
@pytest.mark.parametrize("where", ["value", "nested", "entries"])
def test_dict_changing_size_during_conversion_raises_runtime_error(engine, index, where):
    d = changing_dicts()[index]
    with pytest.raises(RuntimeError) as info:
        if where == "value":
            engine.from_py(d)
        elif where == "nested":
            engine.from_py([{"outer": d}])
        else:
            engine.db.create_node([], d)
    assert info.value.args == ("dictionary changed size during iteration",)


def test_dict_cleared_by_a_failing_value_does_not_crash(engine):
    d = {}

    class Evil:
        def __index__(self):
            d.clear()
            raise TypeError("gone")

    d.update(a=Evil(), b=1)
    with pytest.raises(ValueError, match="Unsupported Python type: Evil"):
        engine.from_py(d)
    assert d == {}


def test_list_changed_during_conversion_converts_its_snapshot(engine):
    items = [None, "kept"]
    items[0] = Mutator(lambda: items.clear())
    assert str(engine.from_py(items)) == 'List([Int64(1), String("kept")])'


# ---- Datetimes in: exact microseconds ----

FAR = datetime.datetime(1900, 3, 4, 5, 6, 7, 841235)  # float arithmetic loses 1 µs here


def test_naive_datetime_far_from_1970_is_exact(engine):
    with local_zone("UTC"):
        v = engine.from_py(FAR)
        assert str(v) == "Timestamp(Timestamp(-2203613632158765μs))"
        assert engine.to_py(v) == FAR


def test_naive_datetime_reads_as_local_time(engine):
    with local_zone("EST+5"):  # five hours behind UTC, no daylight saving
        for dt in (datetime.datetime(2000, 1, 1), FAR):
            expected = micros(dt) + 5 * 3600 * 10**6
            assert str(engine.from_py(dt)) == f"Timestamp(Timestamp({expected}μs))"


@pytest.mark.parametrize("offset", [
    datetime.timedelta(0), datetime.timedelta(hours=5, minutes=30), -datetime.timedelta(hours=11),
    datetime.timedelta(hours=1, microseconds=7),
])
def test_aware_datetime_is_exact(engine, offset):
    dt = FAR.replace(tzinfo=datetime.timezone(offset))
    assert str(engine.from_py(dt)) == f"Timestamp(Timestamp({micros(dt)}μs))"


class NoOffset(datetime.tzinfo):
    def utcoffset(self, dt):
        return None


class BrokenOffset(datetime.tzinfo):
    def utcoffset(self, dt):
        raise ZeroDivisionError("no offset today")


@pytest.mark.parametrize("dt, message", [
    (datetime.datetime(2000, 1, 1, tzinfo=NoOffset()), "Failed to get datetime timestamp: TypeError: "),
    (datetime.datetime(2000, 1, 1, tzinfo=BrokenOffset()),
     "Failed to get datetime timestamp: ZeroDivisionError: no offset today"),
])
def test_datetime_without_usable_offset_fails(engine, dt, message):
    with pytest.raises(ValueError) as info:
        engine.from_py(dt)
    assert info.value.args[0].startswith(message)


@given(st.datetimes(min_value=datetime.datetime(1, 1, 3), max_value=datetime.datetime(9999, 12, 29)))
def test_naive_datetimes_round_trip_exactly_in_utc(engine, dt):
    with local_zone("UTC"):
        v = engine.from_py(dt)
        assert str(v) == f"Timestamp(Timestamp({micros(dt)}μs))"
        assert engine.to_py(v) == dt


@given(st.datetimes(min_value=datetime.datetime(1, 1, 3), max_value=datetime.datetime(9999, 12, 29),
                    timezones=st.sampled_from([UTC, datetime.timezone(datetime.timedelta(hours=-3, seconds=1))])))
def test_aware_datetimes_convert_exactly(engine, dt):
    assert str(engine.from_py(dt)) == f"Timestamp(Timestamp({micros(dt)}μs))"
