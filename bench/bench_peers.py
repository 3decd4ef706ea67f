#!/usr/bin/env python3
"""Every speed figure that users feel, side by side with the peers, in one run.

The graph is bench_load.py's seeded one: NODES Person nodes with a str "name" and an int "age",
EDGES KNOWS edges with a float "weight". The peers are kuzu (queries), NetworkX (loading and single
calls) and python-igraph (not used here: bench_algorithms.py measures the algorithms). A missing
peer is installed into the running environment with pip first (--no-install to skip that); one
that still cannot be had is skipped with a message. Each figure is the fastest of --repeat rounds,
and every ratio is korvane's time over its baseline's, both measured in this run, on one thread each
(a query and kuzu's, and a single call and NetworkX's, take their rounds in turn):

  where       WHERE forms against the same condition written in the pattern (bench_where.py)
  scan        a property filter scan                         against kuzu
  edge        one hop with an edge-property filter           against kuzu
  group       count per group over nodes                     against kuzu
  hop         one-hop count with a node filter               against kuzu
  topk        ORDER BY n.age LIMIT 10                        against kuzu
  optional    OPTIONAL MATCH from every node                 against kuzu
              OPTIONAL MATCH from one node                   against the same query with MATCH
  farend      OPTIONAL MATCH toward a filtered far end       against kuzu
  edgeor      one hop, an OR of two edge-property tests      against kuzu
  endor       one hop, an OR of an edge and an end test      against kuzu
  threads     logged create_node from 2 and 4 threads        against one thread
  logcalls    create_node, create_edge, set_node_property    with the log against in memory (bench_logged_calls.py)
  load        loading with the log, then close()             against the in-memory load, kuzu's COPY, NetworkX
  open        opening the closed database                    against its in-memory load; its files against kuzu's
  calls       number_of_edges, degree(i), get_node(i)        against db.edge_count, NetworkX (strided and random ids)
  async       await execute_async(q)                         against execute(q) and run_in_executor, and the
              loop's CPU per query, for a tiny query and for queries of 30 us to 1 ms (bench_async.py)
  insert      INSERT through a query                         against create_node
  delete      DELETE n per node at N/10 and N nodes          against each other (flat is 1.0)

Each row with a goal says it ("goal <= 1.5x: met" or "above"); the goals at or above 1M nodes are
the larger graph's.

    python3 bench/bench_peers.py [--nodes N] [--edges M] [--repeat R] [--only NAME ...] [--no-install]
"""

import argparse
import asyncio
import gc
import importlib
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_async  # noqa: E402
import bench_load  # noqa: E402  (the seeded graph is bench_load.py's own)
import bench_logged_calls  # noqa: E402
import bench_where  # noqa: E402

FIGURES = ["where", "scan", "edge", "group", "hop", "topk", "optional", "farend", "edgeor", "endor", "threads", "logcalls", "load",
           "open", "calls", "async", "insert", "delete"]
KUZU_FIGURES = {"scan", "edge", "group", "hop", "topk", "optional", "farend", "edgeor", "endor"}

# The most each ratio may be: (at the smaller graph, at 1M nodes or more); None where there is none.
GOALS = {
    "scan": (1.5, 2.0), "edge": (1.5, 2.0), "group": (1.5, 2.0), "topk": (1.5, 1.5),
    "farend": (1.5, 1.5), "edgeor": (1.5, 2.0), "endor": (1.5, 2.0),
    "load": (2.0, None), "open": (0.25, None), "open size": (1.2, None), "get_node": (1.0, 1.0),
}
GOAL_SECONDS = {"open": (0.3, 3.0)}  # the most an opening may take
ASYNC_GOAL_US = bench_async.ASYNC_GOAL_US  # the most await execute_async(q) may add to execute(q)
LARGE = 1_000_000
PEERS = {"kuzu": "kuzu", "networkx": "networkx", "igraph": "igraph"}

# (figure, korvane text, kuzu text): the same question in both languages.
QUERIES = [
    ("scan", "MATCH (n:Person) WHERE n.age = 42 RETURN count(n)",
     "MATCH (n:Person) WHERE n.age = 42 RETURN count(n)"),
    ("edge", "MATCH (a:Person)-[e:KNOWS]->(b) WHERE e.weight > 0.9 RETURN count(b)",
     "MATCH (a:Person)-[e:KNOWS]->(b:Person) WHERE e.weight > 0.9 RETURN count(b)"),
    ("group", "MATCH (n:Person) RETURN n.age, count(n)",
     "MATCH (n:Person) RETURN n.age, count(n)"),
    ("hop", "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE b.age > 30 RETURN count(b)",
     "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE b.age > 30 RETURN count(b)"),
    ("topk", "MATCH (n:Person) RETURN n.age ORDER BY n.age LIMIT 10",
     "MATCH (n:Person) RETURN n.age ORDER BY n.age LIMIT 10"),
    ("optional", "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) RETURN count(b)",
     "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) RETURN count(b)"),
    # Only one in-edge in 72 reaches a b of that age: the far end's filter is what should be paid for.
    ("farend", "MATCH (a:Person) OPTIONAL MATCH (a)<-[:KNOWS]-(b:Person {age: 42}) RETURN count(a) AS a, count(b) AS b",
     "MATCH (a:Person) OPTIONAL MATCH (a)<-[:KNOWS]-(b:Person {age: 42}) RETURN count(a) AS a, count(b) AS b"),
    ("edgeor", "MATCH (a:Person)-[e:KNOWS]->(b) WHERE e.weight > 0.9 OR e.weight < -1.0 RETURN count(b)",
     "MATCH (a:Person)-[e:KNOWS]->(b:Person) WHERE e.weight > 0.9 OR e.weight < -1.0 RETURN count(b)"),
    ("endor", "MATCH (a:Person)-[e:KNOWS]->(b) WHERE e.weight > 0.9 OR b.age < 20 RETURN count(b)",
     "MATCH (a:Person)-[e:KNOWS]->(b:Person) WHERE e.weight > 0.9 OR b.age < 20 RETURN count(b)"),
]

# (OPTIONAL MATCH form, MATCH form) from one node: the optional form should cost what the rows
# it extends cost, not what the graph does, so it is set against the one-pattern MATCH.
SELECTIVE = ("MATCH (a:Person {name: 'person7'}) OPTIONAL MATCH (a)-[:KNOWS]->(b) RETURN count(b)",
             "MATCH (a:Person {name: 'person7'})-[:KNOWS]->(b) RETURN count(b)")


def peer(name, install):
    """The peer's module, installed first when it is missing and `install` is set; None if absent."""
    try:
        return importlib.import_module(name)
    except ImportError:
        if not install:
            return None
    done = subprocess.run([sys.executable, "-m", "pip", "install", "-q", PEERS[name]], capture_output=True, text=True)
    if done.returncode != 0:
        print(f"{name}: could not be installed: {done.stderr.strip()[:200]}")
        return None
    importlib.invalidate_caches()
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def best(fn, repeat, calls=1):
    """The fastest of `repeat` rounds of `calls` calls, in seconds per call."""
    out = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        for _ in range(calls):
            fn()
        out = min(out, (time.perf_counter() - t) / calls)
    return out


def best_alternated(fn, other, repeat, calls=1):
    """best() of fn and of other, their rounds taken in turn: a slow spell of the shared machine
    falls on both sides of the ratio, not on whichever happened to run through it."""
    out, theirs = float("inf"), float("inf")
    for _ in range(repeat):
        out = min(out, best(fn, 1, calls))
        theirs = min(theirs, best(other, 1, calls))
    return out, theirs


def shown(seconds):
    return f"{seconds * 1e3:.3f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.3f} us"


def goal(name, nodes):
    small, large = GOALS.get(name, (None, None))
    return large if nodes >= LARGE else small


def verdict(value, most, unit="x"):
    if most is None:
        return ""
    return f" (goal <= {most:g}{unit}: {'met' if value <= most else 'above'})"


def ratio_line(label, ours, theirs, what, most=None):
    if theirs is None:
        print(f"  {label}: {shown(ours)}; {what}: skipped")
    else:
        r = ours / theirs
        print(f"  {label}: {shown(ours)} against {what} {shown(theirs)}: {r:.2f}x{verdict(r, most)}")


def load_korvane(graph, path=None):
    import korvane
    names, ages, src, dst, weights = graph
    db = korvane.KorvaneDB(path)
    for i in range(len(names)):
        db.create_node(["Person"], {"name": names[i], "age": ages[i]})
    for s, d, w in zip(src, dst, weights):
        db.create_edge(s, d, "KNOWS", {"weight": w})
    return db


def load_kuzu(kuzu, graph, tmp):
    names, ages, src, dst, weights = graph
    kdb = kuzu.Database(os.path.join(tmp, "kuzu"))
    conn = kuzu.Connection(kdb, num_threads=1)  # one thread each, as korvane's queries run
    conn.execute("CREATE NODE TABLE Person(uid INT64, name STRING, age INT64, PRIMARY KEY(uid))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, weight DOUBLE)")
    nodes_csv, edges_csv = os.path.join(tmp, "nodes.csv"), os.path.join(tmp, "edges.csv")
    with open(nodes_csv, "w") as f:
        f.writelines(f"{i},{names[i]},{ages[i]}\n" for i in range(len(names)))
    with open(edges_csv, "w") as f:
        f.writelines(f"{s},{d},{w!r}\n" for s, d, w in zip(src, dst, weights))
    t0 = time.perf_counter()
    conn.execute(f"COPY Person FROM '{nodes_csv}' (header=false)")
    conn.execute(f"COPY KNOWS FROM '{edges_csv}' (header=false)")
    load_kuzu.copy_seconds = time.perf_counter() - t0
    return kdb, conn


def disk_bytes(path):
    """Bytes of a file, or of every file below a directory."""
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)


def kuzu_bytes(tmp):
    """kuzu's database: its file or directory and the files it keeps beside it."""
    return sum(disk_bytes(os.path.join(tmp, f)) for f in os.listdir(tmp) if f.startswith("kuzu"))


def fig_where(db, a):
    print("where: WHERE form against its pattern form")
    for title, query, baseline in bench_where.PAIRS:
        if "ORDER BY" in query:
            continue
        ratio_line(title, best(lambda: db.execute(query).to_list(), a.repeat),
                   best(lambda: db.execute(baseline).to_list(), a.repeat), "pattern form")


def fig_queries(db, a, graph, kuzu, only):
    conn = None
    with tempfile.TemporaryDirectory() as tmp:
        if kuzu is not None:
            kdb, conn = load_kuzu(kuzu, graph, tmp)
        for name, ours, theirs in QUERIES:
            if name not in only:
                continue
            mine = [list(r.values()) for r in db.execute(ours).to_list()]
            t_theirs = None
            if conn is not None:
                got = [list(r) for r in conn.execute(theirs).get_all()]
                if "ORDER BY" not in ours:  # rows without an order may come in any
                    mine, got = sorted(mine), sorted(got)
                assert mine == got, (name, mine[:3], got[:3])
                t_ours, t_theirs = best_alternated(lambda: db.execute(ours).to_list(),
                                                   lambda: conn.execute(theirs).get_all(), a.repeat)
            else:
                t_ours = best(lambda: db.execute(ours).to_list(), a.repeat)
            print(f"{name}:")
            ratio_line(ours, t_ours, t_theirs, "kuzu", goal(name, a.nodes))
            if name == "optional":
                optional, plain = SELECTIVE
                assert list(db.execute(optional).to_list()[0].values()) == list(db.execute(plain).to_list()[0].values())
                ratio_line(optional, best(lambda: db.execute(optional).to_list(), a.repeat),
                           best(lambda: db.execute(plain).to_list(), a.repeat), "the MATCH form")
        if conn is not None:
            del conn, kdb


def fig_threads(a):
    import korvane
    print("threads: logged create_node, total throughput against one thread")
    per_thread = max(2000, a.nodes // 20)
    rates = {}
    for threads in (1, 2, 4):
        best_rate = 0.0
        for _ in range(a.repeat):
            with tempfile.TemporaryDirectory() as tmp:
                db = korvane.KorvaneDB(tmp)
                start = threading.Barrier(threads + 1)

                def work():
                    start.wait()
                    for i in range(per_thread):
                        db.create_node(["Person"], {"i": i})

                pool = [threading.Thread(target=work) for _ in range(threads)]
                for t in pool:
                    t.start()
                start.wait()
                t0 = time.perf_counter()
                for t in pool:
                    t.join()
                rate = threads * per_thread / (time.perf_counter() - t0)
                db.close()
                best_rate = max(best_rate, rate)
        rates[threads] = best_rate
        print(f"  {threads} thread(s): {best_rate:,.0f} writes/s: {best_rate / rates[1]:.2f}x one thread")


def fig_load(a, graph, nx, kuzu, only):
    """The logged load (and, for "open", the opening of what it left) against the in-memory load."""
    def timed(fn):
        t0 = time.perf_counter()
        out = fn()
        return time.perf_counter() - t0, out

    in_memory = float("inf")
    for _ in range(max(1, min(a.repeat, 3))):
        t, db = timed(lambda: load_korvane(graph))
        db.close()
        del db  # the last one too: at 1M/10M two graphs at once would not fit the machine
        gc.collect()
        in_memory = min(in_memory, t)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "db")
        ours, _ = timed(lambda: load_korvane(graph, path).close())
        gc.collect()  # the directory is released only once its last handle is gone
        if "open" in only:
            # In a fresh interpreter each time: this process's handles share one open database.
            child = ("import sys, time, korvane\n"
                     "t = time.perf_counter(); db = korvane.KorvaneDB(sys.argv[1]); t = time.perf_counter() - t\n"
                     "print(t, db.node_count, db.edge_count)\n")
            opening = float("inf")
            for _ in range(max(1, min(a.repeat, 3))):
                out = subprocess.run([sys.executable, "-c", child, path], capture_output=True, text=True, check=True)
                t, nodes, edges = out.stdout.split()
                assert (int(nodes), int(edges)) == (a.nodes, a.edges), out.stdout
                opening = min(opening, float(t))
            most = GOAL_SECONDS["open"][1 if a.nodes >= LARGE else 0]
            print("open: opening the closed database")
            ratio_line(f"{a.nodes}/{a.edges}", opening, in_memory, "its in-memory load", goal("open", a.nodes))
            print(f"  {shown(opening)}{verdict(opening, most, ' s')}")
            ours_bytes = disk_bytes(path)
            if kuzu is not None:
                with tempfile.TemporaryDirectory() as ktmp:
                    kdb, conn = load_kuzu(kuzu, graph, ktmp)
                    del conn, kdb
                    theirs_bytes = kuzu_bytes(ktmp)
                r = ours_bytes / theirs_bytes
                print(f"  on disk: {ours_bytes / 2**20:.1f} MiB against kuzu's {theirs_bytes / 2**20:.1f} MiB: "
                      f"{r:.2f}x{verdict(r, goal('open size', a.nodes))}")
            else:
                print(f"  on disk: {ours_bytes / 2**20:.1f} MiB; kuzu: skipped")
    if "load" not in only:
        return
    print("load: with the log (then close)")
    ratio_line(f"{a.nodes}/{a.edges}", ours, in_memory, "the in-memory load", goal("load", a.nodes))
    if kuzu is not None:
        with tempfile.TemporaryDirectory() as ktmp:
            kdb, conn = load_kuzu(kuzu, graph, ktmp)
            del conn, kdb
        ratio_line("same", ours, load_kuzu.copy_seconds, "kuzu's COPY")
    theirs = None
    if nx is not None:
        names, ages, src, dst, weights = graph
        t0 = time.perf_counter()
        g = nx.DiGraph()
        for i in range(len(names)):
            g.add_node(i, labels=["Person"], name=names[i], age=ages[i])
        for s, d, w in zip(src, dst, weights):
            g.add_edge(s, d, type="KNOWS", weight=w)
        theirs = time.perf_counter() - t0
    ratio_line("same", ours, theirs, "NetworkX in memory")


def fig_calls(db, a, graph, nx):
    print("calls: single calls (per call)")
    view = db.as_networkx()
    ratio_line("as_networkx().number_of_edges", best(lambda: view.number_of_edges, a.repeat, 20),
               best(lambda: db.edge_count, a.repeat, 20), "db.edge_count")
    if nx is None:
        print("  degree, get_node: NetworkX skipped")
        return
    names, ages, src, dst, weights = graph
    g = nx.DiGraph()
    for i in range(len(names)):
        g.add_node(i, labels=["Person"], name=names[i], age=ages[i])
    g.add_edges_from(zip(src, dst))
    # Both sides are called the same way: a bound callable per side, no wrapper on either. The
    # strided ids stay in cache; the random ones (seeded) pay what a lookup costs out of cache.
    strided = list(range(0, len(names), max(1, len(names) // 1000)))
    rng = random.Random(11)
    scattered = [rng.randrange(len(names)) for _ in range(min(20_000, len(names)))]
    node_of = g.nodes.__getitem__
    assert db.get_node(scattered[0]).properties()["age"] == node_of(scattered[0])["age"]
    # A round of the strided calls is a fraction of a millisecond, so one preemption on a busy
    # machine takes a whole round: they are given ten times the rounds.
    for kind, ids, rounds in (("strided", strided, 10 * a.repeat), ("random", scattered, a.repeat)):
        def each(fn, ids=ids):
            return lambda: [fn(i) for i in ids]

        calls = len(ids)
        ours, theirs = best_alternated(each(view.degree), each(g.degree), rounds)
        ratio_line(f"degree(i), {calls} {kind} ids", ours / calls, theirs / calls, "NetworkX G.degree(i)")
        ours, theirs = best_alternated(each(db.get_node), each(node_of), rounds)
        ratio_line(f"get_node(i), {calls} {kind} ids", ours / calls, theirs / calls, "G.nodes[i]",
                   goal("get_node", a.nodes))


def fig_async(db, a):
    print("async: await execute_async(q) against execute(q)")
    q = "MATCH (n:Person) RETURN n LIMIT 1"

    async def many(k):
        for _ in range(k):
            await db.execute_async(q)

    k = 500
    loop = asyncio.new_event_loop()  # one loop for every round: its making is not the query's cost
    ours = best(lambda: loop.run_until_complete(many(k)), a.repeat) / k
    loop.close()
    plain = best(lambda: db.execute(q), a.repeat, k)
    added = (ours - plain) * 1e6
    print(f"  {ours * 1e6:.1f} us against {plain * 1e6:.1f} us: {ours / plain:.2f}x, "
          f"{added:.1f} us added{verdict(added, ASYNC_GOAL_US, ' us')}")
    cases, made = bench_async.cases_for(db, a.nodes)
    bench_async.report(cases, a.repeat)
    for small in made:
        small.close()


def fig_insert(a):
    import korvane
    print("insert: INSERT through a query against create_node (in memory)")
    k = 5000
    db = korvane.KorvaneDB()
    ours = best(lambda: db.execute("INSERT (p:Person {name: 'Ann', age: 30})"), a.repeat, k)
    theirs = best(lambda: db.create_node(["Person"], {"name": "Ann", "age": 30}), a.repeat, k)
    ratio_line("per node", ours, theirs, "create_node")
    db.close()


def fig_delete(a):
    import korvane
    print("delete: DELETE n, per node, at two sizes")
    per = {}
    for n in (max(1000, a.nodes // 10), a.nodes):
        t = float("inf")
        for _ in range(a.repeat):
            db = korvane.KorvaneDB()
            for i in range(n):
                db.create_node(["Person"], {"i": i})
            t0 = time.perf_counter()
            db.execute("DELETE n").to_list()
            t = min(t, (time.perf_counter() - t0) / n)
            db.close()
        per[n] = t
        print(f"  {n} nodes: {t * 1e6:.2f} us per node")
    small, large = sorted(per)
    print(f"  per node at {large} against {small}: {per[large] / per[small]:.2f}x")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--edges", type=int, default=1_000_000)
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--only", nargs="*", choices=FIGURES, default=FIGURES)
    p.add_argument("--no-install", action="store_true", help="do not pip install missing peers")
    a = p.parse_args()
    only = set(a.only)
    install = not a.no_install
    kuzu = peer("kuzu", install) if only & (KUZU_FIGURES | {"load", "open"}) else None
    nx = peer("networkx", install) if only & {"load", "calls"} else None
    graph = bench_load.make_graph(a.nodes, a.edges)
    print(f"bench_peers: {a.nodes} nodes, {a.edges} edges, fastest of {a.repeat}")
    if only & KUZU_FIGURES and kuzu is None:
        print("kuzu: skipped: not installed and could not be installed")
    db = load_korvane(graph) if only & (KUZU_FIGURES | {"where", "calls", "async"}) else None
    if "where" in only:
        fig_where(db, a)
    if only & KUZU_FIGURES:
        fig_queries(db, a, graph, kuzu, only)
    if "calls" in only:
        fig_calls(db, a, graph, nx)
    if "async" in only:
        fig_async(db, a)
    if db is not None:
        db.close()
        del db  # gone before the phases below build graphs of their own
        gc.collect()
    if "threads" in only:
        fig_threads(a)
    if "logcalls" in only:
        bench_logged_calls.run(a.nodes, a.edges, 50_000, a.repeat)
    if only & {"load", "open"}:
        fig_load(a, graph, nx, kuzu, only)
    if "insert" in only:
        fig_insert(a)
    if "delete" in only:
        fig_delete(a)


if __name__ == "__main__":
    main()
