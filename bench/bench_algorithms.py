#!/usr/bin/env python3
"""Graph algorithms through db.algorithms against python-igraph and NetworkX, on one seeded uniform
random directed graph, in the same run. Each korvane figure includes copying the graph out of the
store and building the Python result; the peers run on their own graph objects, built beforehand.
The ratio is korvane's time over igraph's (the aim is 1.0 or less). The table's korvane figures are
first calls (each after a write, so the copy is made afresh). A peer that is not installed
is skipped with a message; NetworkX runs only on graphs up to --nx-max-edges edges.

    python3 bench/bench_algorithms.py [--nodes N] [--edges M] [--small-nodes N] [--small-edges M]
                                      [--repeat R] [--only NAME ...] [--nx-max-edges M]

The default is 100k nodes / 1M edges for every algorithm but betweenness and closeness, which run
on 5k nodes / 50k edges; --nodes 1000000 --edges 10000000 --only pagerank wcc scc bfs kcore gives
the linear ones at ten times the size.

For wcc, scc, bfs and kcore it then prints first-call and repeated-call figures side by side: a
first call follows a write (so the database's kept copy of the graph is stale and the copy is
made again), a repeated call follows a call on the unchanged graph (korvane reuses its copy,
igraph runs again on the same graph object, keeping what it learned about it), in wall-clock
and in CPU time, korvane's and igraph's repeated calls taken in turn. Both sides return a new
object with one entry per node (for wcc korvane's dict of node id to component, igraph's
membership list). With --before DIR, also the first and repeated calls of the korvane module
built in DIR (an earlier build), measured in a child process of the same run on the same graph,
with igraph's repeated calls taken in turn there too.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import time

SEED = 20240601


def make_edges(n, m, seed=SEED):
    rng = random.Random(seed)
    src = [rng.randrange(n) for _ in range(m)]
    dst = [rng.randrange(n) for _ in range(m)]
    w = [rng.randint(1, 100) for _ in range(m)]
    return src, dst, w


def best_of(fn, repeat, clock=time.perf_counter):
    best = float("inf")
    for _ in range(repeat):
        t = clock()
        fn()
        best = min(best, clock() - t)
    return best


def best_of_first(fn, repeat, db):
    """Best of `repeat` first calls: each after a write (not timed), so the graph is copied again."""
    best = float("inf")
    for _ in range(repeat):
        touch(db)
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def load_korvane(n, src, dst, w):
    import korvane
    db = korvane.KorvaneDB()
    ids = [db.create_node(["N"]).id for _ in range(n)]
    ce = db.create_edge
    for a, b, x in zip(src, dst, w):
        ce(ids[a], ids[b], "E", {"w": x})
    return db, ids


def ensure_igraph():
    """Installs igraph into the virtual environment in use when it is absent (never into the
    system's interpreter); a failed install leaves it absent, and the igraph figures are skipped."""
    import importlib.util
    if importlib.util.find_spec("igraph") is not None:
        return
    if sys.prefix == sys.base_prefix:
        print("igraph: not installed and no virtual environment in use, so not installed here")
        return
    print("igraph: not installed, installing it into the virtual environment", flush=True)
    done = subprocess.run([sys.executable, "-m", "pip", "install", "-q", "igraph"], capture_output=True, text=True)
    if done.returncode != 0:
        print(f"igraph: could not be installed ({done.stderr.strip().splitlines()[-1:]})")
    importlib.invalidate_caches()


def load_igraph(n, src, dst, w):
    try:
        import igraph
    except ImportError:
        print("igraph: not installed, skipped (pip install igraph)")
        return None
    g = igraph.Graph(n=n, edges=list(zip(src, dst)), directed=True)
    g.es["w"] = w
    return g


def load_networkx(n, src, dst, w):
    try:
        import networkx as nx
    except ImportError:
        print("networkx: not installed, skipped")
        return None
    g = nx.DiGraph()
    g.add_nodes_from(range(n))
    for a, b, x in zip(src, dst, w):
        g.add_edge(a, b, w=x)
    return g


def cases(db, ids, ig, nxg, ig_und_cache):
    """(name, korvane call, igraph call or None, networkx call or None). igraph keeps results such
    as connectivity on the graph object, so each igraph call runs on a fresh copy made beforehand
    (see run) and reads it through fresh()."""
    alg = db.algorithms
    s = ids[0]

    def und():
        if "g" not in ig_und_cache:
            ig_und_cache["g"] = fresh().as_undirected(mode="collapse")
        return ig_und_cache["g"]

    import importlib
    nx = importlib.import_module("networkx") if nxg is not None else None
    return [
        ("pagerank", lambda: alg.pagerank(), ig and (lambda: fresh().pagerank(damping=0.85)),
         nx and (lambda: nx.pagerank(nxg))),
        ("wcc", lambda: alg.connected_components(), ig and (lambda: fresh().connected_components(mode="weak").membership),
         nx and (lambda: list(nx.weakly_connected_components(nxg)))),
        ("scc", lambda: alg.strongly_connected_components(),
         ig and (lambda: list(ig.connected_components(mode="strong"))),
         nx and (lambda: list(nx.strongly_connected_components(nxg)))),
        ("bfs", lambda: alg.bfs(s), ig and (lambda: fresh().bfs(0)[0]), nx and (lambda: list(nx.bfs_tree(nxg, 0)))),
        ("dijkstra", lambda: alg.dijkstra(s, weight="w"), ig and (lambda: fresh().distances(source=0, weights="w")),
         nx and (lambda: nx.single_source_dijkstra_path_length(nxg, 0, weight="w"))),
        ("kcore", lambda: alg.kcore(), ig and (lambda: und().coreness()),
         nx and (lambda: nx.core_number(without_loops(nx.Graph(nxg.to_undirected()))))),
        ("label_propagation", lambda: alg.label_propagation(),
         ig and (lambda: und().community_label_propagation().membership),
         nx and (lambda: list(nx.community.label_propagation_communities(nxg.to_undirected())))),
        ("louvain", lambda: alg.louvain(), ig and (lambda: und().community_multilevel().membership),
         nx and (lambda: nx.community.louvain_communities(nxg.to_undirected(), seed=1))),
        ("mst", lambda: alg.kruskal("w"), ig and (lambda: fresh().spanning_tree(weights="w")),
         nx and (lambda: nx.minimum_spanning_tree(nxg.to_undirected(), weight="w"))),
        ("max_flow", lambda: alg.max_flow(s, ids[1], "w"), ig and (lambda: fresh().maxflow(0, 1, capacity="w").value),
         None),
        ("betweenness", lambda: alg.betweenness_centrality(), ig and (lambda: fresh().betweenness(directed=True)),
         nx and (lambda: nx.betweenness_centrality(nxg))),
        ("closeness", lambda: alg.closeness_centrality(), ig and (lambda: fresh().closeness(mode="out")),
         nx and (lambda: nx.closeness_centrality(nxg.reverse(copy=False), wf_improved=False))),
    ]


SMALL = {"betweenness", "closeness"}


def without_loops(g):
    import networkx as nx
    g.remove_edges_from(list(nx.selfloop_edges(g)))
    return g

_fresh = {}


def fresh():
    return _fresh["g"]


def best_of_fresh(fn, repeat, make, und_cache):
    """Best of `repeat` runs of fn, each on a graph that `make` built just before (not timed)."""
    best = float("inf")
    for _ in range(repeat):
        _fresh["g"] = make()
        und_cache.clear()
        und_cache["g"] = _fresh["g"].as_undirected(mode="collapse")
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def run(n, m, names, args):
    print(f"\n== {n} nodes, {m} edges: {', '.join(names)}")
    src, dst, w = make_edges(n, m)
    t = time.perf_counter()
    db, ids = load_korvane(n, src, dst, w)
    print(f"korvane load: {time.perf_counter() - t:.1f} s")
    ig = load_igraph(n, src, dst, w)
    nxg = load_networkx(n, src, dst, w) if m <= args.nx_max_edges else None
    if nxg is None and m > args.nx_max_edges:
        print(f"networkx: skipped above {args.nx_max_edges} edges")
    rows = []
    und_cache = {}
    make = (lambda: load_igraph(n, src, dst, w)) if ig is not None else None
    for name, ours, theirs, nxf in cases(db, ids, ig, nxg, und_cache):
        if name not in names:
            continue
        t_ours = best_of_first(ours, args.repeat, db)
        t_ig = best_of_fresh(theirs, args.repeat, make, und_cache) if theirs else None
        try:
            t_nx = best_of(nxf, 1) if nxf else None
        except Exception as e:  # a peer that cannot run this case is reported, not fatal
            print(f"networkx {name}: {type(e).__name__}: {e}")
            t_nx = None
        rows.append((name, t_ours, t_ig, t_nx))
        fmt = lambda x: f"{x * 1e3:10.1f}" if x is not None else "         -"
        ratio = f"{t_ours / t_ig:8.2f}" if t_ig else "       -"
        print(f"{name:18} korvane {fmt(t_ours)} ms   igraph {fmt(t_ig)} ms   networkx {fmt(t_nx)} ms   ratio {ratio}",
              flush=True)
    kept_copy_rows(db, ids, names, args, make, n, m)
    # Copying the graph alone: the count of components builds no Python result beyond one int.
    t_copy = best_of_first(lambda: db.algorithms.connected_component_count(), args.repeat, db)
    print(f"{'wcc count':18} korvane {t_copy * 1e3:10.1f} ms   ({t_copy * 1e3 / (m / 1e6):.1f} ms per 1M edges, "
          "copy and components)")
    return rows


KEPT = ["wcc", "scc", "bfs", "kcore"]
REPEATED_GOAL = 1.2  # the most a repeated wcc call may take, in CPU time, over igraph's


def touch(db):
    """A committed change that leaves the graph as it was: the kept copy is stale afterwards."""
    db.delete_node(db.create_node([]).id)


def alternated(fns, repeat, clock=time.perf_counter):
    """The best of `repeat` timed calls of each of `fns`, their calls taken in turn, so that a slow
    spell of the shared machine falls on every side of a ratio alike."""
    out = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t = clock()
            fn()
            out[i] = min(out[i], clock() - t)
    return out


def igraph_repeated(g, u=None):
    """igraph's repeated calls on its graph g (u: its undirected form for kcore, made at the first
    kcore call when not given). Each returns what korvane's does, one entry per node: wcc the
    membership list against korvane's dict of node id to component, scc the list of groups
    against its list of lists."""
    und = [u]

    def kcore():
        if und[0] is None:
            und[0] = g.as_undirected(mode="collapse")
        return und[0].coreness()

    return {"wcc": lambda: g.connected_components(mode="weak").membership,
            "scc": lambda: list(g.connected_components(mode="strong")),
            "bfs": lambda: g.bfs(0)[0], "kcore": kcore}


def kept_ours(db, ids, chosen, repeat, peer=None):
    """{name: (first call, repeated call, repeated call in CPU time, and igraph's repeated call in
    wall-clock and CPU time or None)}, in seconds. The repeated calls alternate with igraph's
    (given `peer`, igraph_repeated of graphs made in this process), so each ratio is taken in one
    process over the same spell of the machine."""
    alg = db.algorithms
    ours = {"wcc": lambda: alg.connected_components(), "scc": lambda: alg.strongly_connected_components(),
            "bfs": lambda: alg.bfs(ids[0]), "kcore": lambda: alg.kcore()}
    out = {}
    for name in chosen:
        first = best_of_first(ours[name], repeat, db)
        theirs = peer[name] if peer else None
        fns = [ours[name]] + ([theirs] if theirs else [])
        for fn in fns:
            fn()  # korvane's copy is kept from here, and igraph has run once on its graph
        # The same repeated calls in CPU time too (the process's, so work on other threads counts).
        wall = alternated(fns, repeat)
        cpu = alternated(fns, repeat, time.process_time)
        out[name] = (first, wall[0], cpu[0], wall[1] if theirs else None, cpu[1] if theirs else None)
    return out


def igraph_peer(n, src, dst, w):
    """igraph_repeated over a graph built here, or None without igraph."""
    g = load_igraph(n, src, dst, w)
    return igraph_repeated(g) if g is not None else None


def kept_before(n, m, chosen, args):
    """kept_ours with the module built in --before, in a child process on the same graph."""
    env = dict(os.environ, PYTHONPATH=os.path.abspath(args.before))
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--kept-child", "--nodes", str(n), "--edges", str(m),
                           "--repeat", str(args.repeat), "--only", *chosen], env=env, capture_output=True, text=True,
                          check=True)
    return json.loads(done.stdout.splitlines()[-1])


def kept_copy_rows(db, ids, names, args, make, n, m):
    """First and repeated calls of the linear algorithms, korvane and igraph in one run (and the
    module of --before, in a child process of this run, with igraph's repeated calls again there)."""
    chosen = [x for x in KEPT if x in names]
    if not chosen:
        return
    if make is None:
        print("first and repeated calls: igraph not installed, skipped")
        return
    before = kept_before(n, m, chosen, args) if args.before else {}
    print("first call (after a write) and repeated call (unchanged graph), ratio korvane / igraph:")
    for name in chosen:
        ig_first = float("inf")
        for _ in range(args.repeat):
            g = make()
            u = g.as_undirected(mode="collapse") if name == "kcore" else None
            t = time.perf_counter()
            igraph_repeated(g, u)[name]()
            ig_first = min(ig_first, time.perf_counter() - t)
        first, again, cpu, ig_again, ig_cpu = kept_ours(db, ids, [name], args.repeat, igraph_repeated(g, u))[name]
        goal = f"   goal <= {REPEATED_GOAL}: {'met' if cpu <= REPEATED_GOAL * ig_cpu else 'above'}" if name == "wcc" else ""
        print(f"{name:18} first {first * 1e3:8.1f} ms / igraph {ig_first * 1e3:8.1f} ms = {first / ig_first:5.2f}   "
              f"repeated {again * 1e3:8.1f} ms / igraph {ig_again * 1e3:8.1f} ms = {again / ig_again:5.2f}   "
              f"cpu {cpu * 1e3:8.1f} ms / igraph {ig_cpu * 1e3:8.1f} ms = {cpu / ig_cpu:5.2f}{goal}", flush=True)
        if name in before:
            b_first, b_again, b_cpu, b_ig_again, b_ig_cpu = before[name]
            ig_part = (lambda ours, theirs: f" / igraph {theirs * 1e3:8.1f} ms = {ours / theirs:5.2f}" if theirs
                       else f"{'':26}")
            print(f"{'  before':18} first {b_first * 1e3:8.1f} ms{'':24}repeated {b_again * 1e3:8.1f} ms"
                  f"{ig_part(b_again, b_ig_again)}   cpu {b_cpu * 1e3:8.1f} ms{ig_part(b_cpu, b_ig_cpu)}   "
                  f"(its igraph in its own process)", flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--edges", type=int, default=1_000_000)
    p.add_argument("--small-nodes", type=int, default=5_000)
    p.add_argument("--small-edges", type=int, default=50_000)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--only", nargs="*")
    p.add_argument("--nx-max-edges", type=int, default=1_000_000)
    p.add_argument("--before", help="a directory holding an earlier korvane module build, for the kept-copy rows")
    p.add_argument("--kept-child", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.kept_child:
        src, dst, w = make_edges(args.nodes, args.edges)
        db, ids = load_korvane(args.nodes, src, dst, w)
        chosen = [x for x in KEPT if x in args.only]
        peer = igraph_peer(args.nodes, src, dst, w)
        print(json.dumps(kept_ours(db, ids, chosen, args.repeat, peer)))
        return 0
    import korvane  # noqa: F401 - fail early when the module is missing
    ensure_igraph()
    all_names = ["pagerank", "wcc", "scc", "bfs", "dijkstra", "kcore", "label_propagation", "louvain", "mst",
                 "max_flow", "betweenness", "closeness"]
    names = args.only or all_names
    big = [x for x in names if x not in SMALL]
    small = [x for x in names if x in SMALL]
    if big:
        run(args.nodes, args.edges, big, args)
    if small:
        run(args.small_nodes, args.small_edges, small, args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
