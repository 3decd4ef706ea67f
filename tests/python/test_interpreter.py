"""The module and the interpreter around it: exceptions that Python code run by a value
conversion raises to stop the program, sub-interpreters, and the interpreter's exit while
daemon threads are inside the module."""

import datetime
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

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
        interp = interpreters.create(isolated=False)  # see test_module.py
        interpreters.run_string(interp, code)
        interpreters.destroy(interp)
"""


def test_a_new_sub_interpreter_gets_import_error_even_at_the_address_of_a_destroyed_one():
    pytest.importorskip("_xxsubinterpreters")
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(SUB_INTERPRETERS)], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["imported True"] + ["ImportError: korvane does not support sub-interpreters"] * 2


# ---- Exit while event loops on daemon threads await queries ----

# The main thread ends while daemon threads run event loops that keep calling execute_async: the
# interpreter then ends those threads as they wait for its lock, some of them inside the module
# while it holds references (the loop, the copied context) across Python code. The variants add
# other threads inside the module at the same moment.
EXIT_FROM_LOOP_THREADS = """
    import asyncio, sys, threading, time
    import korvane
    variant = sys.argv[1]
    db = korvane.KorvaneDB(sys.argv[2]) if variant == "logged" else korvane.KorvaneDB()
    for i in range(300):
        db.create_node(["P"], {"i": i})
    query = "MATCH (a), (b) WHERE a.i < 3 RETURN count(b)"
    count = 6000 if variant == "more" else 2000

    async def main():
        await asyncio.gather(*(db.execute_async(query) for _ in range(count)))

    targets = [lambda: asyncio.run(main())] * (2 if variant == "two loops" else 1)
    if variant == "transaction":
        tx = db.begin_transaction()
        tx.execute("INSERT (:T)")
        def in_transaction():
            while True:
                tx.execute("MATCH (a:P), (b:P) WHERE a.i < 3 RETURN count(b)")
        targets.append(in_transaction)
    if variant == "logged":
        def writes():
            while True:
                db.create_node(["W"], {"i": 1})
        targets.append(writes)
    for target in targets:
        threading.Thread(target=target, daemon=True).start()
    time.sleep(0.01)
    print("exiting", flush=True)
"""

EXIT_VARIANTS = ["as reported", "more", "transaction", "logged", "two loops"]


def failed_exits(code, runs):
    """Runs the script once for each tuple of arguments, eight at a time (so that they also load
    the machine): the runs that did not print "exiting" and exit with 0, or that printed a fatal
    error, with what they gave."""
    def one(args):
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                             timeout=120)
        return out.returncode, out.stdout, out.stderr[-1000:]

    with ThreadPoolExecutor(8) as pool:
        outcomes = list(pool.map(one, runs))
    return [(run, o) for run, o in zip(runs, outcomes) if o[:2] != (0, "exiting\n") or "Fatal" in o[2]]


def test_the_interpreter_exits_without_a_signal_while_loop_threads_await_queries(tmp_path):
    # A reference released there without the lock ends one run in five or ten with SIGSEGV; 250
    # runs side by side leave such a fault no chance to pass.
    runs = [(variant, str(tmp_path / f"db{i}")) for i in range(50) for variant in EXIT_VARIANTS]
    assert failed_exits(EXIT_FROM_LOOP_THREADS, runs) == []
    # What was written before the exit is in the log.
    for i in range(0, 50, 10):
        reopened = korvane.KorvaneDB(str(tmp_path / f"db{i}"))
        assert reopened.execute("MATCH (n:P) RETURN count(n) AS c").to_list() == [{"c": 300}]
        reopened.close()


# The main thread's loop ends with asynchronous queries still queued (their futures never
# awaited) while daemon threads run queries on the same database: the exit stops and waits for
# both, and what was written before it is in the log.
EXIT_WITH_QUERIES_QUEUED = """
    import asyncio, sys, threading
    import korvane
    db = korvane.KorvaneDB(sys.argv[1])
    for i in range(200):
        db.create_node(["P"], {"i": i})
    def spin():
        while True:
            db.execute("MATCH (n:P) RETURN count(n) AS c").to_list()
    for _ in range(2):
        threading.Thread(target=spin, daemon=True).start()
    async def main():
        await asyncio.gather(*(db.execute_async("MATCH (n:P) RETURN n.i") for _ in range(50)))
        for _ in range(20):
            asyncio.ensure_future(db.execute_async("MATCH (a:P), (b:P) RETURN count(b) AS c"))
        await asyncio.sleep(0)
    asyncio.run(main())
    print("exiting", flush=True)
"""


def test_the_interpreter_exits_with_asynchronous_queries_queued_and_daemon_threads_querying(tmp_path):
    runs = [(str(tmp_path / f"db{i}"),) for i in range(40)]
    assert failed_exits(EXIT_WITH_QUERIES_QUEUED, runs) == []
    for i in range(0, 40, 10):
        reopened = korvane.KorvaneDB(str(tmp_path / f"db{i}"))
        assert reopened.execute("MATCH (n:P) RETURN count(n) AS c").to_list() == [{"c": 200}]
        reopened.close()
