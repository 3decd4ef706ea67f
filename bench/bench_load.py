#!/usr/bin/env python3
"""Loading one seeded graph through korvane's direct calls, into networkx, and into kuzu.

The graph: NODES nodes labelled Person with a str "name" and an int "age", EDGES edges of type
KNOWS with a float "weight" between seeded random nodes. Each way of loading runs in its own
process, so that the memory it reports (growth of the resident set while loading, divided by the
number of edges) is its own:

  korvane-memory     KorvaneDB() in memory: create_node / create_edge with properties
  korvane-log        KorvaneDB(path) with the write-ahead log on, the same calls, then close()
  korvane-bare       in memory, edges without properties (for the bytes per bare edge)
  networkx           networkx.DiGraph: add_node / add_edge with the same attributes
  kuzu-rows          kuzu on disk, one prepared statement per node and per edge
  kuzu-copy          kuzu on disk, COPY from CSV files (writing the files included)

kuzu runs are skipped when the package is not installed. kuzu-rows loads nodes and then edges for
at most --row-limit-s seconds each and extrapolates the rest (marked with ~).

    python3 bench/bench_load.py [--nodes N] [--edges M] [--only NAME ...] [--row-limit-s S] [--repeat R]
"""

import argparse
import gc
import json
import os
import random
import subprocess
import sys
import tempfile
import time

RUNS = ["korvane-memory", "korvane-log", "korvane-bare", "networkx", "kuzu-rows", "kuzu-copy"]
SEED = 20240601


def rss():
    """The resident set of this process, in bytes."""
    gc.collect()
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def make_graph(n, m):
    rng = random.Random(SEED)
    names = [f"person{i}" for i in range(n)]
    ages = [rng.randrange(18, 90) for _ in range(n)]
    src = [rng.randrange(n) for _ in range(m)]
    dst = [rng.randrange(n) for _ in range(m)]
    weights = [rng.random() for _ in range(m)]
    return names, ages, src, dst, weights


class Clock:
    """Times the phases of one run and the memory each one adds."""

    def __init__(self):
        self.result = {}
        self.mark = rss()
        self.t = time.perf_counter()

    def phase(self, name):
        now = time.perf_counter()
        mem = rss()
        self.result[name + "_s"] = now - self.t
        self.result[name + "_bytes"] = mem - self.mark
        self.mark = mem
        self.t = time.perf_counter()


def run_korvane(n, m, graph, path=None, edge_props=True):
    import korvane
    names, ages, src, dst, weights = graph
    labels = ["Person"]
    clock = Clock()
    db = korvane.KorvaneDB(path)
    create_node, create_edge = db.create_node, db.create_edge
    for i in range(n):
        create_node(labels, {"name": names[i], "age": ages[i]})
    clock.phase("nodes")
    if edge_props:
        for s, d, w in zip(src, dst, weights):
            create_edge(s, d, "KNOWS", {"weight": w})
    else:
        for s, d in zip(src, dst):
            create_edge(s, d, "KNOWS")
    clock.phase("edges")
    db.close()
    clock.phase("close")
    assert db.node_count == n and db.edge_count == m
    return clock.result


def run_networkx(n, m, graph):
    import networkx as nx
    names, ages, src, dst, weights = graph
    clock = Clock()
    g = nx.DiGraph()
    add_node, add_edge = g.add_node, g.add_edge
    for i in range(n):
        add_node(i, label="Person", name=names[i], age=ages[i])
    clock.phase("nodes")
    for s, d, w in zip(src, dst, weights):
        add_edge(s, d, type="KNOWS", weight=w)
    clock.phase("edges")
    return clock.result


def kuzu_schema(conn):
    conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, age INT64, PRIMARY KEY(id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, weight DOUBLE)")


def run_kuzu_rows(n, m, graph, limit_s):
    """One prepared statement per row, each its own transaction. Each phase stops after limit_s
    seconds and is extrapolated to all rows; edges then join only the nodes that were loaded."""
    import warnings
    import kuzu
    warnings.simplefilter("ignore", DeprecationWarning)  # prepare(): still the fastest per-row path
    names, ages, src, dst, weights = graph
    with tempfile.TemporaryDirectory() as tmp:
        clock = Clock()
        db = kuzu.Database(os.path.join(tmp, "db"))
        conn = kuzu.Connection(db)
        kuzu_schema(conn)
        node = conn.prepare("CREATE (:Person {id: $id, name: $name, age: $age})")
        start = time.perf_counter()
        nodes = 0
        for i in range(n):
            conn.execute(node, {"id": i, "name": names[i], "age": ages[i]})
            nodes += 1
            if nodes % 1000 == 0 and time.perf_counter() - start > limit_s:
                break
        clock.phase("nodes")
        edge = conn.prepare("MATCH (a:Person {id: $s}), (b:Person {id: $d}) CREATE (a)-[:KNOWS {weight: $w}]->(b)")
        start = time.perf_counter()
        edges = 0
        for s, d, w in zip(src, dst, weights):
            conn.execute(edge, {"s": s % nodes, "d": d % nodes, "w": w})
            edges += 1
            if edges % 1000 == 0 and time.perf_counter() - start > limit_s:
                break
        clock.phase("edges")
        result = clock.result
        for phase, done, total in (("nodes", nodes, n), ("edges", edges, m)):
            if done < total:
                result[phase + "_s"] *= total / done
                result[phase + "_bytes"] = int(result[phase + "_bytes"] * total / done)
                result["extrapolated_from"] = f"{nodes} nodes and {edges} edges"
        del conn, db
        return result


def run_kuzu_copy(n, m, graph):
    import kuzu
    names, ages, src, dst, weights = graph
    with tempfile.TemporaryDirectory() as tmp:
        clock = Clock()
        db = kuzu.Database(os.path.join(tmp, "db"))
        conn = kuzu.Connection(db)
        kuzu_schema(conn)
        nodes_csv, edges_csv = os.path.join(tmp, "nodes.csv"), os.path.join(tmp, "edges.csv")
        with open(nodes_csv, "w") as f:
            f.writelines(f"{i},{names[i]},{ages[i]}\n" for i in range(n))
        conn.execute(f"COPY Person FROM '{nodes_csv}' (header=false)")
        clock.phase("nodes")
        with open(edges_csv, "w") as f:
            f.writelines(f"{s},{d},{w!r}\n" for s, d, w in zip(src, dst, weights))
        conn.execute(f"COPY KNOWS FROM '{edges_csv}' (header=false)")
        clock.phase("edges")
        count = conn.execute("MATCH ()-[r:KNOWS]->() RETURN count(r)").get_next()[0]
        assert count == m, count
        del conn, db
        return clock.result


def run_one(name, n, m, limit_s):
    graph = make_graph(n, m)
    if name == "korvane-memory":
        return run_korvane(n, m, graph)
    if name == "korvane-log":
        with tempfile.TemporaryDirectory() as tmp:
            return run_korvane(n, m, graph, path=os.path.join(tmp, "db"))
    if name == "korvane-bare":
        return run_korvane(n, m, graph, edge_props=False)
    if name == "networkx":
        return run_networkx(n, m, graph)
    if name.startswith("kuzu"):
        try:
            import kuzu  # noqa: F401
        except ImportError:
            return {"skipped": "kuzu is not installed (pip install kuzu)"}
        return run_kuzu_rows(n, m, graph, limit_s) if name == "kuzu-rows" else run_kuzu_copy(n, m, graph)
    raise SystemExit(f"unknown run {name}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--edges", type=int, default=1_000_000)
    p.add_argument("--only", nargs="*", choices=RUNS, default=RUNS)
    p.add_argument("--row-limit-s", type=float, default=15.0)
    p.add_argument("--repeat", type=int, default=1, help="runs per way of loading; the fastest is shown")
    p.add_argument("--child", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.child:
        print(json.dumps(run_one(a.child, a.nodes, a.edges, a.row_limit_s)))
        return

    results = {}
    for name in a.only:
        cmd = [sys.executable, __file__, "--child", name, "--nodes", str(a.nodes), "--edges", str(a.edges),
               "--row-limit-s", str(a.row_limit_s)]
        for _ in range(1 if name == "kuzu-rows" else a.repeat):
            out = subprocess.run(cmd, capture_output=True, text=True)
            if out.returncode != 0:
                results[name] = {"skipped": "failed: " + out.stderr.strip().splitlines()[-1]}
                break
            r = json.loads(out.stdout.strip().splitlines()[-1])
            best = results.get(name)
            if "skipped" in r or best is None or r["nodes_s"] + r["edges_s"] < best["nodes_s"] + best["edges_s"]:
                results[name] = r  # the fastest of the repeats
            if "skipped" in r:
                break

    print(f"load: {a.nodes} nodes (label + 2 properties), {a.edges} edges (type + float weight), "
          f"fastest of {a.repeat}")
    base = results.get("networkx", {})
    base_total = base.get("nodes_s", 0) + base.get("edges_s", 0)
    print(f"{'run':16} {'nodes s':>9} {'edges s':>9} {'total s':>9} {'x networkx':>11} {'B/node':>8} {'B/edge':>8}")
    for name in a.only:
        r = results[name]
        if "skipped" in r:
            print(f"{name:16} skipped: {r['skipped']}")
            continue
        total = r["nodes_s"] + r["edges_s"]
        ratio = f"{total / base_total:.2f}" if base_total else "-"
        mark = "~" if "extrapolated_from" in r else " "
        print(f"{name:16} {r['nodes_s']:8.2f}{mark} {r['edges_s']:8.2f}{mark} {total:8.2f}{mark} {ratio:>11} "
              f"{r['nodes_bytes'] / a.nodes:8.0f} {r['edges_bytes'] / a.edges:8.0f}")
        if "extrapolated_from" in r:
            print(f"{'':16} (~ extrapolated from the first {r['extrapolated_from']})")
        if "close_s" in r and r["close_s"] > 0.01:
            print(f"{'':16} (close: {r['close_s']:.2f} s, not in the total)")


if __name__ == "__main__":
    main()
