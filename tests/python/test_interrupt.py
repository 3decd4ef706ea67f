"""Stopping long work and living with threads and processes: Ctrl-C during queries, algorithms
and conversions, cancelled asynchronous queries, close() with queries in flight, interpreter
exit with work on other threads, and fork()."""

import asyncio
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

import korvane

# A query whose run takes minutes: a filter over every triple of 1,000 nodes.
LONG_QUERY = "MATCH (a:P), (b:P), (c:P) WHERE a.i + b.i + c.i = -1 RETURN a.i"


def run_python(script, *args, timeout=120):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args], capture_output=True, text=True,
                          timeout=timeout)


# ---- Ctrl-C ----

# The child loads a graph, then a thread sends it SIGINT while the main thread is in the long
# call (were the signal to come before the call, KeyboardInterrupt would still end the call, so
# the short wait only makes it land in the middle). It prints how long the stop took, then
# checks that the database still answers, and closes it; the parent reopens it.
CTRL_C = """
    import os, random, signal, sys, threading, time
    # A child started from a shell without job control inherits SIGINT ignored: take Python's own.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import korvane
    path, what = sys.argv[1], sys.argv[2]
    db = korvane.KorvaneDB(path)
    if what in ("query", "transaction"):
        for i in range(1000):
            db.create_node(["P"], {"i": i})
    else:
        rng = random.Random(7)
        n = {"floyd_warshall": 3000, "delete": 60000}.get(what, 20000)  # its n * n table must fit
        ids = [db.create_node(["P"], {"i": i}).id for i in range(n)]
        for _ in range(4 * n):
            db.create_edge(rng.choice(ids), rng.choice(ids), "E")
    calls = {
        "query": lambda: db.execute(%r),
        "transaction": lambda: db.begin_transaction().execute(%r),
        "betweenness": lambda: db.algorithms.betweenness_centrality(),
        "closeness": lambda: db.algorithms.closeness_centrality(),
        "floyd_warshall": lambda: db.algorithms.floyd_warshall(),
        "to_networkx": lambda: [db.as_networkx().to_networkx() for _ in range(1000)],
        "delete": lambda: db.execute("DELETE n"),  # a writing query (about 0.5 s): all of it goes
    }
    sent = []
    def interrupt():
        time.sleep(0.1 if what == "delete" else 0.3)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt).start()
    try:
        calls[what]()
        print("finished")
    except KeyboardInterrupt:
        print("stopped after %%.3f s" %% (time.monotonic() - sent[0]), file=sys.stderr)
        print("interrupted")
    print(db.node_count, db.edge_count, db.execute("MATCH (n:P) RETURN count(n) AS c").to_list())
    db.close()
""" % (LONG_QUERY, LONG_QUERY)


@pytest.mark.parametrize("what", ["query", "transaction", "betweenness", "closeness", "floyd_warshall",
                                  "to_networkx", "delete"])
def test_ctrl_c_stops_a_long_call_and_the_database_stays_whole(tmp_path, what):
    if what == "to_networkx":
        pytest.importorskip("networkx")
    path = str(tmp_path / "db")
    out = run_python(CTRL_C, path, what)
    assert out.returncode == 0, out.stderr[-3000:]
    nodes = {"query": 1000, "transaction": 1000, "floyd_warshall": 3000, "delete": 60000}.get(what, 20000)
    edges = 0 if nodes == 1000 else 4 * nodes
    assert out.stdout.splitlines() == ["interrupted", f"{nodes} {edges} [{{'c': {nodes}}}]"]
    print(what, out.stderr.strip())  # the time the stop took, for the record (-s shows it)
    reopened = korvane.KorvaneDB(path)
    assert (reopened.node_count, reopened.edge_count) == (nodes, edges)
    reopened.close()


# A conversion stopped by Ctrl-C in the middle: the child converts a graph over and over while a
# timer thread sends SIGINT. The graph classes of to_networkx are replaced by subclasses that keep
# each graph they make, so that the child sees how far the stopped call got: part of the way
# through the graph (its loops look for a stop request as they go). A SIGINT that lands between
# two calls, in the loop's own code, or before the fill began proves nothing: the child tries
# again (a call that runs to its end every time fails the test). It prints how long the
# stop took, checks that nothing of the stopped call stays behind (no graph, no new objects, the
# database as it was), and that the database still converts whole.
CONVERSION_CTRL_C = """
    import gc, os, random, signal, sys, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import networkx as nx
    import korvane
    what, directed = sys.argv[1], sys.argv[2] == "directed"
    n, m = 20000, 200000
    rng = random.Random(7)
    g = nx.DiGraph() if directed else nx.Graph()
    for i in range(n):
        g.add_node(i, labels=["P"], i=i)
    g.add_edges_from((rng.randrange(n), rng.randrange(n), {"type": "E", "w": 1.5}) for _ in range(m))
    view = korvane.NetworkXAdapter.from_networkx(g)
    made = []
    class Kept(nx.DiGraph if directed else nx.Graph):
        def __init__(self):
            super().__init__()
            made.append(self)
    setattr(nx, "DiGraph" if directed else "Graph", Kept)
    call = view.to_networkx if what == "to" else lambda: korvane.NetworkXAdapter.from_networkx(g)
    def size_of(x):
        if isinstance(x, korvane.NetworkXAdapter):
            return x.number_of_nodes, x.number_of_edges
        return x.number_of_nodes(), x.number_of_edges()
    whole = call()
    size = size_of(whole)
    del whole
    made.clear()
    gc.collect()
    objects = len(gc.get_objects())
    for attempt in range(5):
        sent = []
        def interrupt():
            time.sleep(0.05 + 0.05 * attempt)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
        try:
            for _ in range(1000):
                made.clear()
                call()
            print("finished")
            break
        except KeyboardInterrupt:
            took = time.monotonic() - sent[0]
        # to_networkx: the graph it was filling, which must be part-filled; from_networkx makes none.
        midway = what == "from" or (made and (0, 0) < size_of(made[-1]) < size)
        made.clear()
        if not midway:
            continue  # stopped between two calls, or before the fill began
        print("stopped after %.1f ms" % (took * 1e3), file=sys.stderr)
        print("stopped")
        break
    gc.collect()
    # Nothing of the stopped call is left: the objects alive are those alive before it (a few
    # hundred made by the loop and the threads at most, where a graph left behind keeps tens of
    # thousands).
    print("objects", "as before" if len(gc.get_objects()) < objects + 1000 else len(gc.get_objects()) - objects)
    again = call()
    print(size_of(again) == size, view.number_of_nodes, view.number_of_edges)
"""


@pytest.mark.parametrize("what", ["to", "from"])
@pytest.mark.parametrize("directed", ["directed", "undirected"])
def test_ctrl_c_stops_a_conversion_midway_and_leaves_nothing_behind(what, directed):
    pytest.importorskip("networkx")
    out = run_python(CONVERSION_CTRL_C, what, directed, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    lines = out.stdout.splitlines()
    assert lines[:2] == ["stopped", "objects as before"]
    assert lines[2].startswith("True 20000 ")
    print(what, directed, out.stderr.strip())  # the time the stop took, for the record (-s shows it)


def test_a_sigint_handler_of_the_programs_own_decides_and_the_call_runs_to_its_end():
    script = """
        import os, signal, threading
        import korvane
        db = korvane.KorvaneDB()
        for i in range(250):
            db.create_node(["P"], {"i": i})
        seen = []
        signal.signal(signal.SIGINT, lambda *a: seen.append("handled"))
        # The signal lands during the query (about a second) or before it: handled either way.
        threading.Timer(0.05, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        rows = db.execute("MATCH (a:P), (b:P), (c:P) WHERE a.i + b.i + c.i = -1 RETURN a.i").to_list()
        print(rows, seen)
    """
    out = run_python(script)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.strip() == "[] ['handled']"


# After the module's first call, SIGINT's handler changes: a library puts its own over the
# module's and passes each signal on to the handler it replaced, as C libraries do (sigaction
# through ctypes), or the program sets the interpreter's handler again (signal.signal, or
# asyncio.run on its way out). The module must not put itself over the library's (the two would
# call each other for ever), but must over the interpreter's, at the very next call (one made at
# once, before any time passes): either way the long query stops, and the library's handler ran
# once.
HANDLER_CHANGES = """
    import asyncio, ctypes, signal, sys, threading
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import korvane
    SA_SIGINFO = 4
    class Sigaction(ctypes.Structure):
        _fields_ = [("handler", ctypes.c_void_p), ("mask", ctypes.c_ulong * (1024 // (8 * ctypes.sizeof(ctypes.c_ulong)))),
                    ("flags", ctypes.c_int), ("restorer", ctypes.c_void_p)]
    Handler = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
    Plain = ctypes.CFUNCTYPE(None, ctypes.c_int)
    libc = ctypes.CDLL(None, use_errno=True)
    previous = Sigaction()
    calls = []
    def chained(sig, info, context):
        calls.append(sig)
        if previous.flags & SA_SIGINFO:
            Handler(previous.handler)(sig, info, context)
        elif previous.handler not in (None, 0, 1):  # SIG_DFL, SIG_IGN
            Plain(previous.handler)(sig)
    library = Handler(chained)
    db = korvane.KorvaneDB()
    for i in range(1000):
        db.create_node(["P"], {"i": i})
    print(db.execute("MATCH (n:P) RETURN count(n) AS c").to_list())  # the module's handler goes in
    if sys.argv[1] == "library":
        ours = Sigaction(ctypes.cast(library, ctypes.c_void_p).value, flags=SA_SIGINFO)
        assert libc.sigaction(signal.SIGINT, ctypes.byref(ours), ctypes.byref(previous)) == 0
    elif sys.argv[1] == "program":
        signal.signal(signal.SIGINT, lambda *a: None)
        signal.signal(signal.SIGINT, signal.default_int_handler)
    else:  # asyncio.run puts a handler of its own in and the interpreter's back on its way out
        asyncio.run(asyncio.sleep(0))
    print(db.execute("MATCH (n:P) RETURN count(n) AS c").to_list())
    # Which handler that call left in front: the library's stays, the interpreter's is covered.
    now = Sigaction()
    assert libc.sigaction(signal.SIGINT, None, ctypes.byref(now)) == 0
    if now.handler == ctypes.cast(library, ctypes.c_void_p).value:
        print("in front: library")
    else:
        print("in front:", "module" if now.flags & SA_SIGINFO else "interpreter")
    # Sent to the sending thread itself, which runs the handlers: Python code there (the
    # library's handler is written in Python) cannot be interrupted in turn by the signal.
    threading.Timer(0.2, lambda: signal.pthread_kill(threading.get_ident(), signal.SIGINT)).start()
    try:
        db.execute(%r)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted")
    print(calls, db.execute("MATCH (n:P) RETURN count(n) AS c").to_list())
""" % LONG_QUERY


@pytest.mark.parametrize("change, in_front, library_calls",
                         [("library", "library", [2]), ("program", "module", []), ("asyncio", "module", [])])
def test_ctrl_c_still_stops_a_query_after_sigints_handler_changed(change, in_front, library_calls):
    out = run_python(HANDLER_CHANGES, change)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stderr == ""
    assert out.stdout.splitlines() == ["[{'c': 1000}]", "[{'c': 1000}]", f"in front: {in_front}", "interrupted",
                                       f"{library_calls} [{{'c': 1000}}]"]


def test_a_query_stopped_before_its_commit_leaves_nothing_in_the_log(tmp_path):
    # SIGINT raised from Python code that runs on the main thread while the query's parameters
    # are converted; the INSERT itself is short, so the stop lands where it may: either the
    # insert never ran, or it ran whole. Never half, and the reopened log agrees. The INSERT
    # stays within the statement's element limit (three elements a pattern), so that it can run.
    script = """
        import os, signal, sys
        # A child started with SIGINT ignored inherits that: take Python's own handler.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        import korvane
        db = korvane.KorvaneDB(sys.argv[1])
        class Late:
            def __index__(self):
                os.kill(os.getpid(), signal.SIGINT)
                return 1
        try:
            db.execute("INSERT " + ", ".join("(:Q {x: $p})" for _ in range(300)), {"p": Late()})
        except KeyboardInterrupt:
            print("interrupted")
        print(db.node_count)
        db.close()
    """
    path = str(tmp_path / "db")
    out = run_python(script, path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() in (["interrupted", "0"], ["300"])
    assert korvane.KorvaneDB(path).node_count == int(out.stdout.split()[-1])


# ---- Ctrl-C and the commit point ----

# A call either raises KeyboardInterrupt and changed nothing, or returns, its change durable; a
# SIGINT that comes after its commit point is raised once its result is stored. The child copies
# a template database, starts a thread that sends SIGINT after `delay`, runs the call, and
# reports how far it got ("stage": 0 or 1 the KeyboardInterrupt came before the call or from
# it, 2 the call returned and the KeyboardInterrupt came after, 3 none came), how many writes of a burst returned, and whether the signal left
# while the call ran. It ends with os._exit: what a returned call wrote must already be in the
# log, and nothing else may be.
COMMIT_POINT = """
    import os, shutil, signal, sys, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import korvane
    template, path, what, delay = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    shutil.copytree(template, path)
    db = korvane.KorvaneDB(path)
    if what == "commit":
        tx = db.begin_transaction()
        tx.execute("DELETE n")
    in_call = [False]
    sent_during_call = []
    def interrupt():
        time.sleep(delay)
        os.kill(os.getpid(), signal.SIGINT)
        sent_during_call.append(in_call[0])
    sender = threading.Thread(target=interrupt)
    stage = done = 0
    try:
        sender.start()
        stage = 1
        in_call[0] = True
        if what == "query":
            db.execute("DELETE n")
        elif what == "commit":
            tx.commit()
        else:
            for i in range(%d):
                db.create_node(["B"], {"i": i})
                done += 1
        in_call[0] = False
        stage = 2
        sender.join()
        stage = 3
    except KeyboardInterrupt:
        pass
    sender.join()
    print(stage, done, sent_during_call[0], flush=True)
    os._exit(0)
"""
NODES = 12000  # and four times as many edges: DELETE n takes about 0.15 s
BURST = 6000


def make_template(path, nodes, edges_per_node, seed):
    """A closed database at `path`: `nodes` :P nodes numbered by their property i, and
    edges_per_node times as many random edges."""
    import random
    db = korvane.KorvaneDB(path)
    rng = random.Random(seed)
    ids = [db.create_node(["P"], {"i": i}).id for i in range(nodes)]
    for _ in range(edges_per_node * nodes):
        db.create_edge(rng.choice(ids), rng.choice(ids), "E")
    db.close()


def time_on_a_copy(template, path, call, prepare=lambda db, tx: None):
    """How long call(db, tx) takes on a copy of the template at `path`, given a transaction that is
    rolled back after it (unless the call ended it), and prepared by prepare(db, tx) untimed."""
    import shutil
    import time
    shutil.copytree(template, path)
    db = korvane.KorvaneDB(path)
    tx = db.begin_transaction()
    prepare(db, tx)
    start = time.monotonic()
    call(db, tx)
    took = time.monotonic() - start
    if tx.is_active:
        tx.rollback()
    db.close()
    return took


def test_a_call_interrupted_by_ctrl_c_changed_nothing_and_one_that_returned_is_durable(tmp_path):
    template = str(tmp_path / "template")
    make_template(template, NODES, 4, 7)
    # How long each call takes here, so that the moments spread over it and a little beyond.
    calls = {
        "query": lambda db, tx: db.execute("DELETE n"),
        "commit": lambda db, tx: tx.commit(),
        "writes": lambda db, tx: [db.create_node(["B"], {"i": i}) for i in range(BURST)],
    }
    took = {what: time_on_a_copy(template, str(tmp_path / f"timing-{what}"), call,
                                 (lambda db, tx: tx.execute("DELETE n")) if what == "commit" else (lambda db, tx: None))
            for what, call in calls.items()}
    runs = [(what, took[what] * 2 * k / 19) for what in ("query", "commit", "writes") for k in range(20)]

    def one(i_run):
        i, (what, delay) = i_run
        out = run_python(COMMIT_POINT % BURST, template, str(tmp_path / f"run{i}"), what, str(delay), timeout=120)
        assert out.returncode == 0, out.stderr[-3000:]
        stage, done, during = out.stdout.split()
        reopened = korvane.KorvaneDB(str(tmp_path / f"run{i}"))
        state = (reopened.node_count, reopened.edge_count,
                 reopened.execute("MATCH (n:B) RETURN count(n) AS c").to_list()[0]["c"])
        reopened.close()
        return what, delay, int(stage), int(done), during == "True", state

    with ThreadPoolExecutor(4) as pool:
        outcomes = list(pool.map(one, enumerate(runs)))
    table = {}
    wrong = []
    for what, delay, stage, done, during, state in outcomes:
        # The Ctrl-C is never lost: the call raised it, or it came once the call had returned.
        if stage == 3:
            wrong.append((what, delay, "no KeyboardInterrupt"))
        if what == "writes":
            expected = (NODES + done, 4 * NODES, done)  # every write that returned, nothing of one that raised
        else:
            expected = (NODES, 4 * NODES, 0) if stage <= 1 else (0, 0, 0)
        if state != expected:
            wrong.append((what, delay, stage, done, state))
        key = (what, "raised" if stage <= 1 else "returned", "during the call" if during else "outside it")
        table[key] = table.get(key, 0) + 1
    print(sorted(table.items()))  # how the moments fell, for the record (-s shows it)
    assert wrong == []


# ---- Ctrl-C inside a transaction: a query is one statement ----

def tx_state(q):
    """What a transaction or a database sees: counts by label, of nodes and of edges with sums of
    their properties, and the properties of every :W node (JSON-shaped)."""
    counts = {l: q.execute(f"MATCH (n:{l}) RETURN count(n) AS c").to_list()[0]["c"] for l in ("P", "T", "W", "After")}
    nodes = q.execute("MATCH (n) RETURN count(n) AS c, sum(n.i) AS i, sum(n.t) AS t").to_list()[0]
    edges = q.execute("MATCH (a)-[e]->(b) RETURN count(e) AS c, sum(a.i) AS a, sum(b.i) AS b").to_list()[0]
    w = sorted(sorted(map(list, n.properties().items())) for n in q.execute("MATCH (n:W) RETURN n").nodes())
    return [counts, nodes, edges, w]


# The child copies a template database, begins a transaction that inserts two :T nodes, and
# notes what the transaction sees ("before"). With "contend", another transaction has deleted
# every committed node first (pending), so that a DELETE n of the transaction meets those
# deletions midway and its commit would conflict. A thread sends SIGINT after `delay` while the
# main thread runs the statement: stopped (stage 0 or 1), the transaction must see "before"
# again; returned (stage 2 or 3, the KeyboardInterrupt coming just after), "before" plus the
# statement. Either way the transaction then takes another query and commits (the other one
# committing first: a taken-back DELETE n no longer conflicts with it), and the child prints what
# each step saw and what the database holds in the end, then closes it for the parent to reopen.
TX_STATEMENT = """
    import json, os, shutil, signal, sys, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import korvane
    template, path, shape, contend, delay = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "contend", float(sys.argv[5])
    shutil.copytree(template, path)
    db = korvane.KorvaneDB(path)
    statement = {"delete": "DELETE n", "patterns": %r, "properties": %r}[shape]
    exec(sys.argv[6])  # the parent's tx_state
    state = tx_state
    other = db.begin_transaction()
    if contend:
        other.execute("DELETE n")
    tx = db.begin_transaction()
    tx.execute("INSERT (:T {t: 1}), (:T {t: 2})")
    before = state(tx)
    in_call = [False]
    sent_during_call = []
    def interrupt():
        time.sleep(delay)
        os.kill(os.getpid(), signal.SIGINT)
        sent_during_call.append(in_call[0])
    sender = threading.Thread(target=interrupt)
    stage = 0
    try:
        sender.start()
        stage = 1
        in_call[0] = True
        tx.execute(statement)
        in_call[0] = False
        stage = 2
        sender.join()
        stage = 3
    except KeyboardInterrupt:
        pass
    sender.join()
    seen = state(tx)
    tx.execute("INSERT (:After)")
    after_query = state(tx)
    other.commit()
    try:
        tx.commit()
        committed = "committed"
    except RuntimeError as e:
        committed = str(e).split(" on entity")[0]
    print(json.dumps([stage, sent_during_call[0], committed, before, seen, after_query, state(db)]), flush=True)
    db.close()
"""
TX_NODES = 8000  # and three times as many edges: DELETE n takes about 0.05 s
PATTERNS = "INSERT " + ", ".join("(:W {w: %d})" % k for k in range(300))
PROPERTIES = "INSERT (:W {" + ", ".join("p%d: %d" % (k, k) for k in range(900)) + "})"


def test_a_statement_stopped_by_ctrl_c_inside_a_transaction_leaves_the_transaction_as_it_was(tmp_path):
    import inspect
    import json
    template = str(tmp_path / "template")
    make_template(template, TX_NODES, 3, 11)
    # How long each statement takes here, so that the moments spread over it and a little beyond.
    took = {shape: time_on_a_copy(template, str(tmp_path / f"timing-{shape}"), lambda db, tx, q=statement: tx.execute(q))
            for shape, statement in [("delete", "DELETE n"), ("patterns", PATTERNS), ("properties", PROPERTIES)]}
    runs = ([("delete", contend, took["delete"] * 3 * k / 9) for contend in ("plain", "contend") for k in range(10)] +
            [(shape, "plain", took[shape] * 3 * k / 5) for shape in ("patterns", "properties") for k in range(6)])

    def one(i_run):
        i, (shape, contend, delay) = i_run
        path = str(tmp_path / f"run{i}")
        out = run_python(TX_STATEMENT % (PATTERNS, PROPERTIES), template, path, shape, contend, str(delay),
                         inspect.getsource(tx_state), timeout=120)
        assert out.returncode == 0, out.stderr[-3000:]
        reopened = korvane.KorvaneDB(path)
        again = tx_state(reopened)
        reopened.close()
        return (shape, contend, delay, *json.loads(out.stdout), again)

    with ThreadPoolExecutor(4) as pool:
        outcomes = list(pool.map(one, enumerate(runs)))
    table = {}
    wrong = []
    for shape, contend, delay, stage, during, committed, before, seen, after_query, final, reopened in outcomes:
        stopped = stage <= 1
        if stage == 3:
            wrong.append((shape, contend, delay, "no KeyboardInterrupt"))
        if stopped and seen != before:
            wrong.append((shape, contend, delay, "a stopped statement left something", before, seen))
        if not stopped and seen == before:
            wrong.append((shape, contend, delay, "a statement that returned did nothing"))
        if after_query[0] != {**seen[0], "After": 1} or after_query[1]["c"] != seen[1]["c"] + 1:
            wrong.append((shape, contend, delay, "the next query", seen, after_query))
        # A DELETE n that ran conflicts with the other transaction's committed deletions.
        expected_commit = "committed" if stopped or contend == "plain" or shape != "delete" else "Write conflict: Write-write conflict"
        if committed != expected_commit:
            wrong.append((shape, contend, delay, stage, committed))
        if committed == "committed":
            # What the other transaction deleted is gone; everything else of the transaction's view stays.
            p = 0 if contend == "contend" else after_query[0]["P"]
            if final[0] != {**after_query[0], "P": p} or final[3] != after_query[3]:
                wrong.append((shape, contend, delay, "committed", after_query, final))
        elif final[0] != {"P": 0, "T": 0, "W": 0, "After": 0}:
            wrong.append((shape, contend, delay, "rolled back", final))
        if reopened != final:
            wrong.append((shape, contend, delay, "reopened", final, reopened))
        key = (shape, contend, "stopped" if stopped else "returned", "during the call" if during else "outside it")
        table[key] = table.get(key, 0) + 1
    print(sorted(table.items()))  # how the moments fell, for the record (-s shows it)
    assert wrong == []


# ---- Cancelled asynchronous queries ----

def occupy_every_worker(db):
    """As many long queries as the pool has threads, so a job queued after them waits."""
    return [db.execute_async(LONG_QUERY) for _ in range(max(2, os.cpu_count() or 2) + 1)]


def test_cancelling_async_queries_stops_their_work_and_a_queued_insert_writes_nothing(tmp_path):
    path = str(tmp_path / "db")
    db = korvane.KorvaneDB(path)
    for i in range(1000):
        db.create_node(["P"], {"i": i})

    async def main():
        long = occupy_every_worker(db)
        insert = db.execute_async("INSERT (:Q {x: 1}), (:Q {x: 2})")
        insert.cancel()
        for f in long:
            f.cancel()
        # Only workers freed by the cancellations can run this one: the long queries would take
        # minutes (the test's time bound catches a cancellation that did not stop them).
        after = await db.execute_async("MATCH (n:P) RETURN count(n) AS c")
        return long, insert, after.rows()

    long, insert, rows = asyncio.run(asyncio.wait_for(main(), timeout=60))
    assert all(f.cancelled() for f in long) and insert.cancelled()
    assert rows == [[1000]]
    assert db.execute("MATCH (n:Q) RETURN count(n) AS c").to_list() == [{"c": 0}]
    db.close()
    assert korvane.KorvaneDB(path).node_count == 1000


def test_an_async_insert_that_is_not_cancelled_still_commits(tmp_path):
    db = korvane.KorvaneDB(str(tmp_path / "db"))

    async def main():
        inserts = [db.execute_async("INSERT (:Q {x: 1})") for _ in range(50)]
        inserts[0].cancel()  # possibly already committed: either way it is all or nothing
        await asyncio.gather(*inserts[1:])
        return inserts[0]

    asyncio.run(main())
    assert db.execute("MATCH (n:Q) RETURN count(n) AS c").to_list()[0]["c"] in (49, 50)


def test_a_cancelled_write_wrote_nothing_and_one_whose_cancel_was_refused_gives_its_result(tmp_path):
    # Round after round, a write (every other round DELETE n of 4,000 nodes, else an INSERT of
    # 100 :W nodes marked with the round) is cancelled at a moment spread over its run and a little
    # beyond, the loop's thread busy meanwhile so that some cancellations come after the job has
    # finished but before its future has its outcome. cancel() either succeeds, and the future
    # is cancelled with nothing written, or returns False, and the future gives the write's result,
    # written whole.
    import time
    path = str(tmp_path / "db")
    db = korvane.KorvaneDB(path)
    insert = "INSERT " + ", ".join("(:W {r: $r})" for _ in range(100))

    def graph(db=db):
        """The node count, and how many :W nodes each round left."""
        return db.node_count, {row["n.r"]: row["c"] for row in db.execute("MATCH (n:W) RETURN n.r, count(n) AS c")}

    async def timed(query, params=None):
        start = time.perf_counter()
        await db.execute_async(query, params)
        return time.perf_counter() - start

    async def main():
        def top_up():
            for _ in range(4000 - db.node_count):
                db.create_node(["P"])

        took = {"insert": min([await timed(insert, {"r": -1}) for _ in range(5)])}
        top_up()
        took["delete"] = await timed("DELETE n")
        outcomes = []
        for k in range(200):
            what = "delete" if k % 2 else "insert"
            if what == "delete":
                top_up()
            before = graph()
            future = db.execute_async("DELETE n") if what == "delete" else db.execute_async(insert, {"r": k})
            wait = took[what] * 2 * (k % 20) / 19
            start = time.perf_counter()
            while time.perf_counter() - start < wait:
                pass
            refused = not future.cancel()
            try:
                rows = (await future).rows()
            except asyncio.CancelledError:
                rows = None
            outcomes.append((k, what, refused, before, rows, graph()))
        return outcomes

    outcomes = asyncio.run(main())
    wrong = []
    table = {}
    for k, what, refused, before, rows, after in outcomes:
        table[(what, "refused" if refused else "cancelled")] = table.get((what, "refused" if refused else "cancelled"), 0) + 1
        if not refused:
            if rows is not None or after != before:
                wrong.append((k, what, "cancelled", rows, before, after))
        elif what == "delete":
            if rows is None or sum(r[0] for r in rows) != before[0] or after != (0, {}):
                wrong.append((k, what, "refused", rows, before, after))
        elif rows is None or len(rows[0]) != 100 or after != (before[0] + 100, {**before[1], k: 100}):
            wrong.append((k, what, "refused", rows, before, after))
    print(sorted(table.items()))  # how the moments fell, for the record (-s shows it)
    assert wrong == []
    last = graph()
    db.close()
    reopened = korvane.KorvaneDB(path)
    assert graph(reopened) == last
    reopened.close()


# ---- close() with queries in flight ----

def test_close_leaves_in_flight_inserts_to_finish(tmp_path):
    path = str(tmp_path / "db")
    db = korvane.KorvaneDB(path)

    async def main():
        inserts = [db.execute_async("INSERT (:Q {x: 1})") for _ in range(10000)]
        await asyncio.sleep(0)
        db.close()  # while most of them are queued or running
        return await asyncio.gather(*inserts, return_exceptions=True)

    outcomes = asyncio.run(main())
    failures = [str(o) for o in outcomes if isinstance(o, BaseException)]
    assert failures == []
    assert db.node_count == 10000
    db.close()
    assert korvane.KorvaneDB(path).node_count == 10000


# ---- Threads ----

def test_queries_of_several_threads_run_side_by_side_with_a_transaction(tmp_path):
    db = korvane.KorvaneDB(str(tmp_path / "db"))
    for i in range(50):
        db.create_node(["P"], {"i": i})
    tx = db.begin_transaction()
    tx.execute("INSERT (:T)")

    def work(k):
        if k % 5 == 0:
            return len(tx.execute("MATCH (a:P), (b:P) RETURN a.i").to_list())
        db.create_node(["W"])
        return len(db.execute("MATCH (a:P), (b:P) RETURN a.i").to_list())

    with ThreadPoolExecutor(8) as pool:
        assert list(pool.map(work, range(200))) == [2500] * 200
    tx.commit()  # waits for nothing: no query of the transaction runs any more
    assert db.execute("MATCH (n:W) RETURN count(n) AS c").to_list() == [{"c": 160}]
    assert db.execute("MATCH (n:T) RETURN count(n) AS c").to_list() == [{"c": 1}]


# ---- Interpreter exit with work on other threads ----

EXIT_WITH_WORK = """
    import asyncio, sys, threading
    import korvane
    mode = sys.argv[1]
    db = korvane.KorvaneDB(sys.argv[2]) if len(sys.argv) > 2 else korvane.KorvaneDB()
    for i in range(200):
        db.create_node(["P"], {"i": i})
    query = "MATCH (a:P), (b:P) WHERE a.i = b.i RETURN a.i"
    started = threading.Event()
    def run_async():
        async def main():
            while True:
                futures = [db.execute_async(query) for _ in range(20)]
                started.set()
                await asyncio.gather(*futures)
        asyncio.run(main())
    def run_sync():
        while True:
            started.set()
            db.execute(query)
            db.create_node(["X"])
    def run_algorithm():
        while True:
            started.set()
            db.algorithms.pagerank()
    target = {"async": run_async, "sync": run_sync, "algorithm": run_algorithm}[mode]
    for _ in range(3):
        threading.Thread(target=target, daemon=True).start()
    started.wait()
    print("exiting", flush=True)
"""


def test_the_interpreter_exits_cleanly_200_times_with_work_on_daemon_threads(tmp_path):
    runs = [["async"], ["sync"], ["algorithm"]] * 60 + [["sync", str(tmp_path / f"db{i}")] for i in range(20)]

    def one(args):
        out = run_python(EXIT_WITH_WORK, *args, timeout=120)
        return out.returncode, out.stdout, out.stderr[-1000:]

    with ThreadPoolExecutor(8) as pool:
        outcomes = list(pool.map(one, runs))
    failed = [(args, o) for args, o in zip(runs, outcomes) if o[0] != 0 or o[1] != "exiting\n"]
    assert failed == []
    for i in range(20):
        reopened = korvane.KorvaneDB(str(tmp_path / f"db{i}"))
        assert reopened.execute("MATCH (n:P) RETURN count(n) AS c").to_list() == [{"c": 200}]
        reopened.close()


# ---- fork() ----

FORK = """
    import multiprocessing, os, sys
    import korvane
    path = sys.argv[1]
    db = korvane.KorvaneDB(path)
    node = db.create_node(["P"])
    tx = db.begin_transaction()

    def child(conn):
        refusals = []
        for call in (lambda: db.create_node(["C"]), lambda: db.execute("MATCH (n) RETURN n"),
                     lambda: db.node_count, lambda: db.algorithms.pagerank(), lambda: tx.execute("INSERT (:C)"),
                     lambda: db.close()):
            try:
                call()
                refusals.append("accepted")
            except RuntimeError as e:
                refusals.append(str(e))
        # Its own handle on the directory is refused while the parent holds it.
        try:
            korvane.KorvaneDB(path)
            refusals.append("opened")
        except RuntimeError as e:
            refusals.append("in use" if "in use" in str(e) else str(e))
        conn.send(refusals)
        conn.recv()  # lives until the parent has reopened the directory

    ctx = multiprocessing.get_context("fork")
    ours, theirs = ctx.Pipe()
    p = ctx.Process(target=child, args=(theirs,))
    p.start()
    print(ours.recv())
    tx.rollback()
    db.close()
    del db, tx
    again = korvane.KorvaneDB(path)  # the child still lives
    print(again.node_count)
    ours.send("done")
    p.join()
    print(p.exitcode)
    # A program started by exec inherits no lock either.
    child = __import__("subprocess").Popen([sys.executable, "-c", "import sys; sys.stdin.read()"],
                                          stdin=__import__("subprocess").PIPE)
    again.close()
    del again
    print(korvane.KorvaneDB(path).node_count)
    child.communicate(b"")
"""


def test_a_forked_child_is_refused_the_inherited_database_and_does_not_keep_its_lock(tmp_path):
    out = run_python(FORK, str(tmp_path / "db"))
    assert out.returncode == 0, out.stderr[-3000:]
    refused = "database opened in another process; open it again in this one"
    lines = out.stdout.splitlines()
    assert lines[0] == str([refused] * 6 + ["in use"])
    assert lines[1:] == ["1", "0", "1"]
