"""Asynchronous queries: KorvaneDB.execute_async from asyncio, the errors it raises itself and
those the awaiting code receives, cancellation, and interpreter exit with queries in flight."""

import asyncio
import contextlib
import contextvars
import os
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

import korvane

SYNTAX_QUERY = "MATCH (n) RETRUN n"
SYNTAX_ERROR = ("syntax error: Expected RETURN\n  --> query:1:11\n   |\n 1 | MATCH (n) RETRUN n\n   |"
                + " " * 11 + "^" * 6)
QUERY = "MATCH (n) RETURN n"
PARAM_QUERY = "MATCH (n) WHERE n.x = $p RETURN n"


@pytest.fixture
def db():
    return korvane.KorvaneDB()


def sync_error(db, query, params=None):
    with pytest.raises(RuntimeError) as e:
        db.execute(query) if params is None else db.execute(query, params)
    return str(e.value)


# ---- The classes ----

def test_classes_and_docstrings():
    K, R, I = korvane.KorvaneDB, korvane.AsyncQueryResult, korvane.AsyncQueryResultIter
    assert K.execute_async.__text_signature__ == "($self, query, params=None)"
    assert K.execute_async.__doc__.startswith(
        "Execute a GQL query asynchronously.\n\nThis method returns a Python awaitable that can be used with "
        "asyncio.\n\nExample:\n")
    assert "asyncio.run(main())" in K.execute_async.__doc__
    order = list(vars(K))
    assert order.index("query") + 1 == order.index("execute_async") == order.index("create_node") - 1
    assert R.__doc__ == ("Result from async query execution.\n\nThis is a simpler result type used for async "
                         "queries since we can't\nsafely extract nodes/edges from a non-Python context.")
    assert I.__doc__ == "Iterator for async query results."
    assert R.rows.__text_signature__ == "($self)" and R.rows.__doc__ == "Get all rows as a list of lists."
    assert R.columns.__doc__ is None
    for cls in (R, I):
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError, match="not an acceptable base type"):
            type("Sub", (cls,), {})
    for missing in ("nodes", "edges", "to_list", "scalar", "column_types", "__getitem__"):
        assert not hasattr(R, missing)


# ---- Errors raised by the call itself ----

def test_argument_and_parameter_errors_come_before_the_loop_is_looked_up(db):
    # No loop runs here: each of these fails on its own account first.
    with pytest.raises(TypeError, match="query"):
        db.execute_async(5)
    with pytest.raises(TypeError, match="params"):
        db.execute_async(QUERY, [("a", 1)])
    with pytest.raises(TypeError):
        db.execute_async(QUERY, {1: 2})
    with pytest.raises(ValueError, match="Unsupported Python type: object"):
        db.execute_async(QUERY, {"p": object()})
    with pytest.raises(RuntimeError, match="no running event loop"):
        db.execute_async(QUERY)
    with pytest.raises(RuntimeError, match="no running event loop"):
        db.execute_async(QUERY, {})


FIRST_CALL = """
    import asyncio, os, korvane
    def threads():
        return len(os.listdir("/proc/self/task"))
    db = korvane.KorvaneDB()
    before = threads()
    try:
        db.execute_async("MATCH (n) RETURN n")
    except RuntimeError as e:
        assert str(e) == "no running event loop", e
    assert threads() == before, "a thread was started"
    async def main():
        try:
            await db.execute_async("MATCH (n) RETURN n")
        except RuntimeError:
            pass
    asyncio.run(main())
    assert threads() > before
    print("ok")
"""


def test_no_thread_starts_before_a_call_that_has_a_running_loop():
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(FIRST_CALL)], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


# ---- Errors received by the awaiting code ----

def test_engine_errors_reach_the_awaiting_code_as_the_synchronous_call_raises_them(db):
    cases = [(SYNTAX_QUERY, None), (SYNTAX_QUERY, {}), ("", None), ("MATCH (n) WHERE n.x = 'unterminated RETURN n", None),
             ("MATCH (n) RETURN m", None),
             # {} takes the substituting path (the parameter is missing), None the plain one.
             (PARAM_QUERY, {}), (PARAM_QUERY, None), (PARAM_QUERY, {"q": 1})]
    expected = [sync_error(db, q, p) for q, p in cases]
    assert expected[0] == SYNTAX_ERROR
    assert expected[5] == "parameter error: Missing parameter: $p" != expected[6]

    async def main():
        got = []
        for q, p in cases:
            future = db.execute_async(q) if p is None else db.execute_async(q, p)
            assert isinstance(future, asyncio.Future)
            try:
                await future
            except RuntimeError as e:
                got.append(str(e))
        return got

    assert asyncio.run(main()) == expected


def test_a_gather_of_a_hundred_queries_gives_each_its_own_outcome(db):
    for i in range(3):
        db.create_node(["P"], {"i": i})
    queries = [f"MATCH (n{i}) RETRUN n{i}" if i % 2 else f"MATCH (n{i}:P) WHERE n{i}.i < {i % 4} RETURN n{i}.i"
               for i in range(100)]
    expected = [sync_error(db, q) if i % 2 else [[k] for k in range(i % 4)] for i, q in enumerate(queries)]

    async def main():
        return await asyncio.gather(*(db.execute_async(q) for q in queries), return_exceptions=True)

    outcomes = asyncio.run(main())
    for i, (outcome, want) in enumerate(zip(outcomes, expected)):
        if i % 2:
            assert type(outcome) is RuntimeError and str(outcome) == want
        else:
            assert type(outcome) is korvane.AsyncQueryResult
            assert outcome.columns == [f"n{i}.i"] and sorted(outcome.rows()) == want


class LoopWithoutReaders(asyncio.SelectorEventLoop):
    """A loop that watches no descriptors of its callers, as some loops cannot."""

    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


def gathered(db, queries):
    async def main():
        return await asyncio.gather(*(db.execute_async(q) for q in queries), return_exceptions=True)
    return main()


@pytest.mark.parametrize("make_loop", [asyncio.new_event_loop, LoopWithoutReaders], ids=["readers", "no readers"])
def test_outcomes_reach_loops_in_several_threads_each_its_own(db, make_loop):
    for i in range(5):
        db.create_node(["P"], {"i": i})
    queries = [[f"MATCH (n:P) WHERE n.i < {(t + k) % 6} RETURN n.i" if k % 3 else SYNTAX_QUERY for k in range(60)]
               for t in range(4)]
    got = [None] * len(queries)

    def on_own_loop(t):
        loop = make_loop()
        try:
            for _ in range(3):  # the same loop again, its inbox kept
                got[t] = loop.run_until_complete(gathered(db, queries[t]))
        finally:
            loop.close()

    threads = [threading.Thread(target=on_own_loop, args=(t,)) for t in range(len(queries))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for t, outcomes in enumerate(got):
        for k, outcome in enumerate(outcomes):
            if k % 3:
                assert sorted(outcome.rows()) == [[i] for i in range((t + k) % 6)], (t, k)
            else:
                assert type(outcome) is RuntimeError and str(outcome) == SYNTAX_ERROR, (t, k)


@pytest.mark.parametrize("threads", [1, 4])
def test_queries_awaited_one_after_another_each_get_their_own_outcome(db, threads):
    # Each query goes out as soon as the one before it came back, from one loop or from several
    # loops in threads at once; failures and results alternate.
    for i in range(8):
        db.create_node(["P"], {"i": i})
    got = [None] * threads

    def in_own_loop(t):
        async def main():
            out = []
            for k in range(120):
                q = SYNTAX_QUERY if k % 5 == 4 else f"MATCH (n:P) WHERE n.i < {(t + k) % 9} RETURN n.i"
                try:
                    out.append(sorted((await db.execute_async(q)).rows()))
                except RuntimeError as e:
                    out.append(str(e))
            return out
        got[t] = asyncio.run(main())

    workers = [threading.Thread(target=in_own_loop, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for t, outcomes in enumerate(got):
        assert outcomes == [SYNTAX_ERROR if k % 5 == 4 else [[i] for i in range((t + k) % 9)] for k in range(120)], t


def test_quick_and_slow_outcomes_wake_the_loop_in_turn(db):
    # A quick query's outcome may come before the loop has gone to sleep in its selector; a slow
    # one's wakes it.
    for i in range(300):
        db.create_node(["P"], {"i": i})
    slow = "MATCH (a:P), (b:P) WHERE a.i < b.i RETURN count(a)"
    quick = "MATCH (n:P) WHERE n.i < 3 RETURN n.i"

    async def main():
        out = []
        for k in range(12):
            q = slow if k % 3 == 2 else quick
            out.append((await asyncio.wait_for(db.execute_async(q), 60)).rows())
        return out

    assert asyncio.run(main()) == [[[300 * 299 // 2]] if k % 3 == 2 else [[0], [1], [2]] for k in range(12)]


def test_the_loop_sleeps_while_a_query_is_out_and_one_signal_wakes_it(db):
    # The loop's selector is asked to wait for as long as it takes (no timeout: nothing of the
    # query's is scheduled on the loop meanwhile), and the outcome costs one pass of the loop
    # before the awaiting coroutine runs again. When outcomes have been coming within
    # microseconds, one pass of the loop comes first, in which it looks for the outcome itself;
    # having it, the loop never sleeps.
    import selectors

    for i in range(50):
        db.create_node(["P"], {"i": i})
    timeouts = []

    class Recording(selectors.DefaultSelector):
        def select(self, timeout=None):
            timeouts.append(timeout)
            return super().select(timeout)

    loop = asyncio.SelectorEventLoop(Recording())

    async def main():
        await db.execute_async("MATCH (n:P) RETURN n.i LIMIT 1")  # the first call sets the loop up
        seen = []
        for q in ("MATCH (n:P) WHERE n.i < 3 RETURN n.i", "MATCH (a:P), (b:P) WHERE a.i < b.i RETURN count(a)"):
            future = db.execute_async(q)
            timeouts.clear()
            rows = (await future).rows()
            seen.append((list(timeouts), rows))
        return seen

    try:
        seen = loop.run_until_complete(main())
    finally:
        loop.close()

    def after_look(passes):
        return passes[1:] if passes[:1] == [0] else passes

    (quick, quick_rows), (slow, slow_rows) = seen
    assert (quick_rows, slow_rows) == ([[0], [1], [2]], [[50 * 49 // 2]])
    assert after_look(quick) in ([None, 0], [0]) and after_look(slow) == [None, 0], seen


def test_outcomes_come_whether_the_loop_finds_them_itself_or_is_woken(db):
    # Tiny queries, whose outcomes the loop mostly finds itself, in turn with slow ones, which
    # wake it; alone and in bursts, so outcomes also come while the loop looks, or after it
    # stopped looking and before it sleeps.
    for i in range(200):
        db.create_node(["P"], {"i": i})
    tiny = "MATCH (n:P) RETURN n.i LIMIT 1"
    slow = "MATCH (a:P), (b:P) WHERE a.i < b.i RETURN count(a)"

    async def main():
        out = []
        for k in range(300):
            if k % 50 == 49:
                out.append((await asyncio.wait_for(db.execute_async(slow), 60)).rows())
            elif k % 7 == 6:
                burst = [db.execute_async(slow if j == 2 else tiny) for j in range(4)]
                out.append([o.rows() for o in await asyncio.wait_for(asyncio.gather(*burst), 60)])
            else:
                out.append((await asyncio.wait_for(db.execute_async(tiny), 60)).rows())
        return out

    want_slow = [[200 * 199 // 2]]
    assert asyncio.run(main()) == [
        want_slow if k % 50 == 49 else [[[0]], [[0]], want_slow, [[0]]] if k % 7 == 6 else [[0]] for k in range(300)]


def test_a_look_the_loop_cannot_schedule_fails_the_call_and_later_outcomes_still_wake_it(db):
    # A fresh loop looks for its first outcome itself; when scheduling that look raises, the call
    # raises it and hands nothing over, and the loop is woken for the outcomes that follow.
    db.create_node(["P"], {"i": 0})
    refused = []

    class Refusing(asyncio.SelectorEventLoop):
        def call_soon(self, callback, *args, **kwargs):
            if getattr(callback, "__name__", "") == "_korvane_look" and len(refused) < 1:
                refused.append(callback)
                raise RuntimeError("no room")
            return super().call_soon(callback, *args, **kwargs)

    loop = Refusing()

    async def main():
        with pytest.raises(RuntimeError, match="^no room$"):
            db.execute_async("CREATE (n:P {i: 1})")
        slow = "MATCH (a:P), (b:P), (c:P) RETURN count(a)"
        return [(await asyncio.wait_for(db.execute_async(q), 60)).rows()
                for q in ("MATCH (n:P) RETURN count(n)", slow, slow)]

    try:
        outcomes = loop.run_until_complete(main())
    finally:
        loop.close()
    assert refused and outcomes == [[[1]], [[1]], [[1]]]


def test_a_loop_stopped_while_its_queries_are_out_completes_them_when_it_runs_again(db):
    # The outcomes come while the loop is stopped (the queries take some milliseconds), and wait
    # for it, whether it was still looking for them or not.
    for i in range(200):
        db.create_node(["P"], {"i": i})
    query = "MATCH (a:P), (b:P) WHERE a.i < b.i RETURN count(a)"
    loop = asyncio.new_event_loop()
    try:
        for pause in (0, 0.05, 0.2):
            async def submit():
                return [db.execute_async(query) for _ in range(3)]

            futures = loop.run_until_complete(submit())
            time.sleep(pause)
            outcomes = loop.run_until_complete(asyncio.wait_for(asyncio.gather(*futures), 60))
            assert [o.rows() for o in outcomes] == [[[200 * 199 // 2]]] * 3
    finally:
        loop.close()


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts descriptors through /proc")
def test_loops_that_come_and_go_leave_no_descriptor_behind(db):
    asyncio.run(gathered(db, [QUERY]))  # the pool and the first loop's share of everything
    before = open_descriptors()
    for _ in range(50):
        assert [o.rows() for o in asyncio.run(gathered(db, [QUERY] * 3))] == [[]] * 3
    assert open_descriptors() <= before + 1  # at most the last loop's, until the next call


# ---- Results ----

def run(coro):
    return asyncio.run(coro)


def test_a_result_holds_rows_as_lists_and_can_be_iterated_again(db):
    people = [db.create_node(["Person"], {"name": n, "age": a}) for n, a in [("Ann", 31), ("Bob", 25), ("Cy", 40)]]

    async def main():
        return (await db.execute_async("MATCH (n:Person) RETURN n, n.name, n.age ORDER BY n.age"),
                await db.execute_async("MATCH (n:Person) WHERE n.age > $a RETURN n.name ORDER BY n.name",
                                       {"a": 30}),
                await db.execute_async("MATCH (n:Nobody) RETURN n"))

    full, filtered, empty = run(main())
    rows = [[people[1].id, "Bob", 25], [people[0].id, "Ann", 31], [people[2].id, "Cy", 40]]
    assert full.columns == ["n", "n.name", "n.age"] and len(full) == 3
    assert full.rows() == rows and full.rows() is not full.rows()
    assert all(type(v) is int for v in full.rows()[0][::2])  # node ids, never Node objects
    it = iter(full)
    assert type(it) is korvane.AsyncQueryResultIter and iter(it) is it
    assert list(it) == rows and list(it) == [] and next(iter(full)) == rows[0]
    assert list(full) == rows == [r for r in full]  # every iteration starts at the first row
    assert repr(full) == str(full) == 'AsyncQueryResult(columns=["n", "n.name", "n.age"], rows=3)'
    assert filtered.rows() == [["Ann"], ["Cy"]]
    assert len(empty) == 0 and empty.rows() == [] and list(empty) == []
    assert repr(empty) == 'AsyncQueryResult(columns=["n"], rows=0)'
    # The result holds no database: it outlives a closed one.
    db.close()
    assert full.rows() == rows


def test_the_database_object_may_go_while_its_query_runs():
    async def main():
        db = korvane.KorvaneDB()
        future = db.execute_async(SYNTAX_QUERY)
        del db
        with pytest.raises(RuntimeError) as e:
            await future
        return str(e.value)

    assert asyncio.run(main()) == SYNTAX_ERROR


# ---- Cancellation and closed loops ----

SLOW_QUERY = "MATCH (n) WHERE n.x = " + " OR ".join(["1"] * 400) + " RETRUN n"


# Every query keeps a copy of its caller's context until its outcome has been handed to the loop
# or dropped, so a marker set in that context while the queries are submitted is freed once the
# last of them got there: a condition to wait on, instead of a pause long enough on a quiet machine.
_marker_var = contextvars.ContextVar("marker")


class _Marker:
    pass


class Handed:
    """Marks the queries submitted inside `with self.marking():`; wait() returns once each of them
    has reached its loop (or been dropped)."""

    def __init__(self):
        self._marker = _Marker()
        self._done = threading.Event()
        weakref.finalize(self._marker, self._done.set)

    @contextlib.contextmanager
    def marking(self):
        token = _marker_var.set(self._marker)
        try:
            yield
        finally:
            _marker_var.reset(token)

    def wait(self, timeout=120):
        self._marker = None  # from here on only the queries' contexts hold it
        assert self._done.wait(timeout), "queries still on their way after %ss" % timeout


def unraisable_text(record):
    """What an unraisable report says, kept without its traceback: the traceback's frames would
    hold the arguments of the failed call, and with them the queries' contexts (see Handed)."""
    return type(record.exc_value).__name__ + ": " + str(record.exc_value)


def capture_unraisable(run):
    seen = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda record: seen.append(unraisable_text(record))
    try:
        result = run()
    finally:
        sys.unraisablehook = old_hook
    return result, seen


def test_a_cancelled_future_stays_cancelled_and_its_outcome_is_dropped(db):
    loop_errors = []

    handed = Handed()

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: loop_errors.append(context))
        with handed.marking():
            futures = [db.execute_async(SYNTAX_QUERY) for _ in range(50)]
        for f in futures[::2]:
            f.cancel()
        # A task awaiting a query is cancelled with it; the query, queued behind slow ones, has
        # surely not finished yet.
        backlog = [db.execute_async(SLOW_QUERY) for _ in range(2000)]
        with handed.marking():
            inner = db.execute_async(QUERY)

        async def waiter():
            return await inner

        task = asyncio.ensure_future(waiter())
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        outcomes = await asyncio.gather(*futures[1::2], *backlog, return_exceptions=True)
        await asyncio.to_thread(handed.wait)  # the cancelled jobs have finished and reached the loop
        return futures, inner, outcomes

    (futures, inner, outcomes), unraisable = capture_unraisable(lambda: asyncio.run(main()))
    assert all(f.cancelled() for f in futures[::2]) and inner.cancelled()
    assert [str(o) for o in outcomes[:25]] == [SYNTAX_ERROR] * 25
    assert unraisable == [] and loop_errors == []


def test_an_outcome_for_a_closed_loop_is_reported_and_dropped(db):
    async def submit(handed):
        with handed.marking():
            return [db.execute_async(SLOW_QUERY) for _ in range(50)]

    async def probe():  # comes back once the jobs queued before it have been taken
        with pytest.raises(RuntimeError):
            await db.execute_async(SYNTAX_QUERY)

    def run():
        # Whether a completion beats the close is a race; a few tries make one lose it.
        for _ in range(10):
            loop = asyncio.new_event_loop()
            loop.set_exception_handler(lambda loop, context: None)
            handed = Handed()
            futures = loop.run_until_complete(submit(handed))
            loop.close()
            asyncio.run(probe())
            handed.wait()  # every job has met the closed loop or completed before the close
            if seen:
                return futures
        return futures

    seen = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda record: seen.append(unraisable_text(record))
    try:
        futures = run()
    finally:
        sys.unraisablehook = old_hook
    assert seen, "no completion met the closed loop"
    assert all(u == "RuntimeError: Event loop is closed" for u in seen)
    assert not all(f.done() for f in futures)  # those that met the closed loop never complete


# ---- Interpreter exit ----

IN_FLIGHT = """
    import asyncio, sys, korvane
    path = sys.argv[1] if len(sys.argv) > 2 else None  # the last argument names the variant
    db = korvane.KorvaneDB(path) if path else korvane.KorvaneDB()
    queries = ["MATCH (n) WHERE n.x = " + " OR ".join(["1"] * 400) + " RETRUN n"] * 4000
    if sys.argv[-1] == "closed":
        # Completions then meet a closed loop: each is reported and dropped.
        loop = asyncio.new_event_loop()
        async def main():
            return [db.execute_async(q) for q in queries[:200]]
        futures = loop.run_until_complete(main())
        loop.close()
    else:
        # The loop stays open and the interpreter ends while jobs are queued and running.
        loop = asyncio.new_event_loop()
        loop.set_exception_handler(lambda loop, context: None)  # exceptions never retrieved
        asyncio.set_event_loop(loop)
        async def main():
            return [db.execute_async(q) for q in queries]
        futures = loop.run_until_complete(main())
        if db.create_node(["P"]) is None:
            sys.exit(3)
    print("exiting", flush=True)
"""


@pytest.mark.parametrize("args", [["open"], ["closed"], ["persistent", "open"]])
def test_the_interpreter_exits_cleanly_with_queries_in_flight(tmp_path, args):
    if args[0] == "persistent":
        args = [str(tmp_path / "db")] + args[1:]
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(IN_FLIGHT), *args], capture_output=True,
                             text=True, timeout=120)
        assert out.returncode == 0, out.stderr[-2000:]
        assert out.stdout == "exiting\n"
        assert "Fatal Python error" not in out.stderr
        if args[-1] == "open":
            assert out.stderr == ""
    if len(args) == 2:
        check = subprocess.run([sys.executable, "-c", "import korvane, sys; print(korvane.KorvaneDB(sys.argv[1])"
                                ".node_count)", args[0]], capture_output=True, text=True, timeout=60)
        assert check.stdout.strip() == "3", check.stderr
