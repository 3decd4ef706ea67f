"""korvane.Algorithms (db.algorithms): the class surface, argument conversion, known answers on
small graphs, the awkward cases (negative cycles, NaN weights, parallel edges, flow sent back),
and cross-checks against NetworkX on seeded random graphs."""

import math
import os
import random
import subprocess
import sys
import textwrap
import threading

import pytest

import korvane

from graphs import build
from reference import pagerank as reference_pagerank


@pytest.fixture
def db():
    return korvane.KorvaneDB()


# ---- The class surface ----

METHODS = [
    ("bfs", "($self, start)", "Breadth-first search from a starting node."),
    ("bfs_layers", "($self, start)", "BFS layers - returns nodes grouped by distance from start."),
    ("dfs", "($self, start)", "Depth-first search from a starting node."),
    ("dfs_all", "($self)", "DFS visiting all nodes in the graph."),
    ("connected_components", "($self)", "Find connected components (treating graph as undirected)."),
    ("connected_component_count", "($self)", "Count the number of connected components."),
    ("strongly_connected_components", "($self)", "Find strongly connected components."),
    ("topological_sort", "($self)", "Topological sort of the graph."),
    ("is_dag", "($self)", "Check if the graph is a DAG."),
    ("dijkstra", "($self, source, target=None, weight=None)", "Dijkstra's shortest path algorithm."),
    ("astar", "($self, source, target, heuristic=None, weight=None)", "A* shortest path algorithm."),
    ("bellman_ford", "($self, source, weight=None)", "Bellman-Ford shortest path algorithm (handles negative weights)."),
    ("floyd_warshall", "($self, weight=None)", "Floyd-Warshall all-pairs shortest paths."),
    ("degree_centrality", "($self, normalized=False)", "Compute degree centrality for all nodes."),
    ("pagerank", "($self, damping=0.85, max_iterations=100, tolerance=1e-6)", "Compute PageRank scores."),
    ("betweenness_centrality", "($self, normalized=True)", "Compute betweenness centrality using Brandes' algorithm."),
    ("closeness_centrality", "($self, wf_improved=False)", "Compute closeness centrality."),
    ("label_propagation", "($self, max_iterations=100)", "Detect communities using Label Propagation."),
    ("louvain", "($self, resolution=1.0)", "Detect communities using Louvain algorithm."),
    ("kruskal", "($self, weight=None)", "Compute MST using Kruskal's algorithm."),
    ("prim", "($self, weight=None, start=None)", "Compute MST using Prim's algorithm."),
    ("max_flow", "($self, source, sink, capacity=None)", "Compute maximum flow using Edmonds-Karp."),
    ("min_cost_max_flow", "($self, source, sink, capacity=None, cost=None)", "Compute minimum cost maximum flow."),
    ("articulation_points", "($self)", "Find articulation points (cut vertices)."),
    ("bridges", "($self)", "Find bridges (cut edges)."),
    ("kcore", "($self, k=None)", "Compute k-core decomposition."),
]


def test_class_surface(db):
    cls = korvane.Algorithms
    assert cls.__module__ == "builtins"
    assert cls.__doc__ == ("Python algorithms interface.\n\nProvides access to all Korvane graph algorithms through a "
                           "unified API.\nAccessible via `db.algorithms` property.")
    assert [n for n in vars(cls) if not n.startswith("__")] == [m[0] for m in METHODS]
    for name, signature, summary in METHODS:
        member = getattr(cls, name)
        assert member.__text_signature__ == signature, name
        assert member.__doc__.split("\n")[0] == summary, name
        if name not in ("connected_component_count", "is_dag"):
            assert "\nReturns:\n" in member.__doc__, name
        if "," in signature:
            assert "\nArgs:\n" in member.__doc__, name
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    doc = korvane.KorvaneDB.algorithms.__doc__
    assert doc.startswith("Get the algorithms interface.\n\nReturns an Algorithms object")
    assert doc.endswith("    pr = db.algorithms.pagerank()\n    path = db.algorithms.dijkstra(1, 5)")
    a, b = db.algorithms, db.algorithms
    assert a is not b and repr(a) == str(a) == "Algorithms()"
    assert korvane.__all__.index("Algorithms") == korvane.__all__.index("Value") + 1


def test_arguments_are_checked_before_anything_runs(db):
    ids = build(db, 2, [(0, 1)])
    alg = db.algorithms
    for bad, error in [(-1, OverflowError), (2**64, OverflowError), ("x", TypeError), (None, TypeError)]:
        with pytest.raises(error):
            alg.bfs(bad)
    with pytest.raises(TypeError, match="'start'"):
        alg.dfs("x")
    for call in [lambda: alg.degree_centrality(normalized=1), lambda: alg.degree_centrality(None),
                 lambda: alg.pagerank(damping=None), lambda: alg.pagerank(max_iterations=None),
                 lambda: alg.louvain("x"), lambda: alg.dijkstra(ids[0], weight=5), lambda: alg.kcore("x"),
                 lambda: alg.bfs(ids[0], 1), lambda: alg.bfs(begin=ids[0])]:
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError, match="'heuristic'"):
        alg.astar(ids[0], ids[1], [1.0])
    # Heuristic entries are converted before the search, even when the source does not exist.
    with pytest.raises(TypeError):
        alg.astar(99, ids[1], {"x": 1.0})
    with pytest.raises(OverflowError):
        alg.astar(99, ids[1], {-1: 1.0})
    with pytest.raises(TypeError):
        alg.astar(ids[0], ids[1], {ids[0]: "far"})
    assert alg.pagerank(1, 3, 0) and alg.louvain(1) and alg.betweenness_centrality(normalized=True) is not None


def test_empty_graph(db):
    alg = db.algorithms
    for name in ["dfs_all", "topological_sort", "articulation_points", "bridges", "strongly_connected_components"]:
        assert getattr(alg, name)() == [], name
    for name in ["connected_components", "pagerank", "betweenness_centrality", "closeness_centrality",
                 "label_propagation", "degree_centrality", "floyd_warshall"]:
        assert getattr(alg, name)() == {}, name
    assert alg.connected_component_count() == 0 and alg.is_dag()
    assert alg.louvain() == {"communities": {}, "modularity": 0.0, "num_communities": 0}
    assert alg.kruskal() == alg.prim() == alg.prim(start=3) == {"edges": [], "total_weight": 0.0}
    assert alg.kcore() == {"max_core": 0} and alg.kcore(0) == []
    for name in ["bfs", "bfs_layers", "dfs"]:
        assert getattr(alg, name)(0) == []
    assert alg.dijkstra(0) == {} and alg.dijkstra(0, 1) is None and alg.astar(0, 1) is None
    assert alg.bellman_ford(0) == {"distances": {}, "predecessors": {}, "has_negative_cycle": False}
    for name in ["max_flow", "min_cost_max_flow"]:
        with pytest.raises(ValueError, match="^Invalid source or sink node$"):
            getattr(alg, name)(0, 1)


# ---- Known answers ----

def test_traversals(db):
    a, b, c, d, e = build(db, 5, [(0, 1), (0, 2), (1, 3), (3, 3), (0, 1)])
    alg = db.algorithms
    assert alg.bfs(a) == [a, b, c, d]
    assert alg.bfs_layers(a) == [[a], [b, c], [d]]
    assert alg.dfs(a) == [d, b, c, a]
    assert alg.bfs(e) == alg.dfs(e) == [e] and alg.bfs_layers(e) == [[e]]
    post = alg.dfs_all()
    assert sorted(post) == [a, b, c, d, e] and post.index(d) < post.index(b) < post.index(a)
    x, y = build(db, 2, [(0, 1), (1, 0)])
    assert alg.dfs(x) == [y, x] and alg.bfs(x) == [x, y]


def test_components_and_order(db):
    a, b, c, d = build(db, 4, [(0, 1), (1, 0), (1, 2)])
    alg = db.algorithms
    comp = alg.connected_components()
    assert comp[a] == comp[b] == comp[c] != comp[d] and sorted(set(comp.values())) == [0, 1]
    assert alg.connected_component_count() == 2
    assert sorted(sorted(g) for g in alg.strongly_connected_components()) == [[a, b], [c], [d]]
    assert alg.topological_sort() is None and not alg.is_dag()
    db2 = korvane.KorvaneDB()
    a, b, c = build(db2, 3, [(0, 1), (0, 2)])
    assert db2.algorithms.topological_sort() == [a, c, b] and db2.algorithms.is_dag()
    build(db2, 1, [(0, 0)])
    assert db2.algorithms.topological_sort() is None


WEIGHTS = [(7, 7.0), (-2.5, -2.5), ("5", 1.0), (False, 1.0), (True, 1.0), (None, 1.0), ([3], 1.0), (2**62, float(2**62))]


@pytest.mark.parametrize("value, weight", WEIGHTS)
def test_weight_rule(db, value, weight):
    a, b = build(db, 2, [])
    props = {} if value is None else {"w": value}
    db.create_edge(a, b, "E", props)
    alg = db.algorithms
    assert alg.dijkstra(a, weight="w")[b] == weight
    assert alg.dijkstra(a, b, "w") == (weight, [a, b]) == alg.astar(a, b, weight="w")
    assert alg.dijkstra(a)[b] == 1.0
    assert alg.kruskal("w")["total_weight"] == weight
    assert alg.floyd_warshall("w")[(a, b)] == weight


def test_shortest_paths(db):
    a, b, c, d = build(db, 4, [(0, 1, 1), (0, 2, 3), (2, 1, -3), (1, 3, 1), (0, 1, 5)])
    alg = db.algorithms
    assert alg.dijkstra(a, weight="w") == {a: 0.0, b: 0.0, c: 3.0, d: 1.0}
    assert alg.dijkstra(a, d, "w") == (2.0, [a, b, d])  # d leaves the heap before c's negative edge is used
    assert alg.dijkstra(a, a) == (0.0, [a]) and alg.dijkstra(d, a) is None and alg.dijkstra(a, 99) is None
    assert alg.astar(a, d, {b: 100.0}) == (2.0, [a, b, d])
    bf = alg.bellman_ford(a, "w")
    assert list(bf) == ["distances", "predecessors", "has_negative_cycle"]
    assert bf["distances"] == {a: 0.0, b: 0.0, c: 3.0, d: 1.0} and bf["predecessors"] == {b: c, c: a, d: b}
    fw = alg.floyd_warshall()
    assert fw[(a, d)] == 2.0 and (d, a) not in fw and fw[(c, c)] == 0.0 and len(fw) == 4 + 6


def test_a_reachable_negative_cycle_raises(db):
    a, b, c, d = build(db, 4, [(0, 1, 1), (1, 2, -3), (2, 1, 1), (2, 3, 100)])
    alg = db.algorithms
    # A target on the cycle leaves the heap first: that search ends with a path before it meets the cycle.
    assert alg.dijkstra(a, c, "w") == (-2.0, [a, b, c])
    for call in [lambda: alg.dijkstra(a, weight="w"), lambda: alg.dijkstra(a, d, "w"),
                 lambda: alg.astar(a, d, weight="w")]:
        with pytest.raises(ValueError, match="^Graph contains negative cycle$"):
            call()
    assert alg.bellman_ford(a, "w")["has_negative_cycle"] is True
    assert alg.bellman_ford(c)["has_negative_cycle"] is False
    assert alg.floyd_warshall("w")[(b, b)] < 0


def test_a_nan_weight_yields_to_any_path_with_numbers(db):
    nan = float("nan")
    a, b, c = build(db, 3, [(0, 1, nan), (0, 2, 1), (2, 1, 1)])
    alg = db.algorithms
    assert alg.dijkstra(a, b, "w") == (2.0, [a, c, b])
    assert alg.dijkstra(a, weight="w")[b] == 2.0
    assert alg.astar(a, b, weight="w") == (2.0, [a, c, b])
    bf = alg.bellman_ford(a, "w")
    assert bf["distances"][b] == 2.0 and bf["predecessors"][b] == c and not bf["has_negative_cycle"]
    # Reached only through NaN: the distance is NaN, as before.
    d, e = build(db, 2, [(0, 1, nan)])
    assert math.isnan(alg.dijkstra(d, e, "w")[0])


def test_spanning_trees(db):
    a, b, c = build(db, 3, [(0, 1, 5), (1, 0, 1), (1, 2, 2)])
    alg = db.algorithms
    k = alg.kruskal("w")
    assert list(k) == ["edges", "total_weight"] and k["total_weight"] == 3.0
    assert sorted(k["edges"]) == sorted([(b, a, 1.0), (b, c, 2.0)])
    assert alg.prim("w", a)["edges"] == [(a, b, 1.0), (b, c, 2.0)]
    assert alg.prim("w", c) == {"edges": [(c, b, 2.0), (b, a, 1.0)], "total_weight": 3.0}
    assert alg.prim(start=99) == {"edges": [], "total_weight": 0.0}
    build(db, 2, [(0, 1, 4)])
    assert len(alg.kruskal()["edges"]) == 3 and len(alg.prim("w", a)["edges"]) == 2


def test_flows(db):
    s, a, t = build(db, 3, [(0, 1, 2), (0, 1, 3), (1, 2, 10)], key="cap")
    alg = db.algorithms
    r = alg.max_flow(s, t, "cap")
    assert list(r) == ["max_flow", "flow_edges"] and r["max_flow"] == 5.0
    assert sorted(r["flow_edges"]) == sorted([(s, a, 5.0), (a, t, 5.0)])
    assert alg.max_flow(s, t)["max_flow"] == 1.0  # capacity 1.0 per edge, the single edge a->t binds
    assert alg.max_flow(s, s) == {"max_flow": 0.0, "flow_edges": []}
    assert alg.max_flow(t, s)["max_flow"] == 0.0
    with pytest.raises(ValueError, match="^Invalid source or sink node$"):
        alg.max_flow(s, 99)
    with pytest.raises(ValueError, match="^Invalid source or sink node$"):
        alg.min_cost_max_flow(99, t)


def test_min_cost_flow_prices_flow_sent_back(db):
    # s->a->t and s->b->t, with a->b (cheap) and b->a (dear) both present: a residual path that
    # cancels flow on a->b must be priced at -cost(a->b), not +cost(b->a).
    nx = pytest.importorskip("networkx")
    edges = [(0, 1, 1, 1), (0, 2, 1, 10), (1, 3, 1, 10), (2, 3, 1, 1), (1, 2, 1, 1), (2, 1, 1, 100)]
    ids = [db.create_node(["N"]).id for _ in range(4)]
    g = nx.DiGraph()
    for u, v, cap, cost in edges:
        db.create_edge(ids[u], ids[v], "E", {"cap": cap, "cost": cost})
        g.add_edge(u, v, capacity=cap, weight=cost)
    r = db.algorithms.min_cost_max_flow(ids[0], ids[3], "cap", "cost")
    assert list(r) == ["max_flow", "total_cost", "flow_edges"]
    flow = nx.max_flow_min_cost(g, 0, 3)
    assert r["max_flow"] == 2.0 and r["total_cost"] == nx.cost_of_flow(g, flow)
    assert r["total_cost"] == sum(f * c for _, _, f, c in r["flow_edges"])


def test_min_cost_flow_with_a_negative_cost_cycle_raises(db):
    # The cycle b->c->b costs -2; the flow found before it stopped the search is not the answer.
    a, b, c, d = build(db, 4, [(0, 1, 1), (1, 2, -3), (2, 1, 1), (2, 3, 1)], key="cost")
    with pytest.raises(ValueError, match="^Graph contains negative cycle$"):
        db.algorithms.min_cost_max_flow(a, d, cost="cost")
    assert db.algorithms.max_flow(a, d)["max_flow"] == 1.0
    assert db.algorithms.min_cost_max_flow(a, d)["max_flow"] == 1.0  # costs 0.0 without the key


def test_parallel_edges_merge_into_one_arc_with_the_last_cost(db):
    a, b = build(db, 2, [])
    db.create_edge(a, b, "E", {"cap": 2, "cost": 1})
    db.create_edge(a, b, "E", {"cap": 3, "cost": 4})
    r = db.algorithms.min_cost_max_flow(a, b, "cap", "cost")
    assert r == {"max_flow": 5.0, "total_cost": 20.0, "flow_edges": [(a, b, 5.0, 4.0)]}


def test_centrality(db):
    a, b, c = build(db, 3, [(0, 1), (1, 2)])
    alg = db.algorithms
    assert alg.degree_centrality()[b] == {"in_degree": 1, "out_degree": 1, "total_degree": 2}
    assert list(alg.degree_centrality()[a]) == ["in_degree", "out_degree", "total_degree"]
    assert alg.degree_centrality(True) == {a: 0.5, b: 1.0, c: 0.5}
    assert alg.closeness_centrality() == pytest.approx({a: 2 / 3, b: 1.0, c: 0.0})
    assert alg.closeness_centrality(wf_improved=True) == pytest.approx({a: 2 / 3, b: 0.5, c: 0.0})
    assert alg.betweenness_centrality(False) == {a: 0.0, b: 1.0, c: 0.0}
    assert alg.betweenness_centrality() == {a: 0.0, b: 1.0, c: 0.0}
    pr = alg.pagerank()
    assert sum(pr.values()) == pytest.approx(1.0) and pr[c] > pr[b] > pr[a]
    assert alg.pagerank(max_iterations=0) == {a: 1 / 3, b: 1 / 3, c: 1 / 3}
    assert all(math.isnan(v) for v in alg.pagerank(damping=float("nan")).values())
    db.create_edge(a, b, "E")  # a parallel edge: two shortest paths from a to c
    assert alg.betweenness_centrality(False)[b] == 1.0 and alg.degree_centrality()[b]["in_degree"] == 2


def test_communities(db):
    a, b = build(db, 2, [(0, 1)])
    alg = db.algorithms
    assert alg.label_propagation() == {a: 0, b: 0} and alg.label_propagation(0) == {a: 0, b: 0}
    r = alg.louvain()
    assert list(r) == ["communities", "modularity", "num_communities"]
    assert r == {"communities": {a: 0, b: 0}, "modularity": 0.0, "num_communities": 1}
    assert alg.louvain(2.0)["num_communities"] == 2
    c = db.create_node(["N"]).id
    assert alg.label_propagation()[c] != alg.label_propagation()[a]


def test_structure(db):
    a, b, c, d = build(db, 4, [(0, 1), (1, 2), (2, 0), (3, 0)])
    alg = db.algorithms
    assert alg.articulation_points() == [a]
    assert [tuple(sorted(p)) for p in alg.bridges()] == [(a, d)]
    assert alg.kcore() == {a: 2, b: 2, c: 2, d: 1, "max_core": 2}
    assert list(alg.kcore())[-1] == "max_core"
    assert sorted(alg.kcore(2)) == [a, b, c] and alg.kcore(3) == [] and alg.kcore(None) == alg.kcore()


@pytest.mark.parametrize("n, edges, expected", [
    (3, [(0, 1), (1, 2), (1, 2)], [(0, 1)]),                   # a doubled edge
    (3, [(0, 1), (1, 2), (2, 1)], [(0, 1)]),                   # an edge and its reverse
    (2, [(0, 1), (1, 0), (0, 1)], []),
    (2, [(1, 0)], [(0, 1)]),
    (3, [(0, 1), (1, 1), (1, 2)], [(0, 1), (1, 2)]),           # a self-loop is no twin
    (5, [(0, 1), (1, 2), (2, 0), (2, 3), (3, 2), (3, 4)], [(3, 4)]),
])
def test_an_edge_with_a_parallel_twin_is_never_a_bridge(db, n, edges, expected):
    nx = pytest.importorskip("networkx")
    ids = build(db, n, edges)
    index = {node: i for i, node in enumerate(ids)}
    multi = nx.MultiGraph()
    multi.add_nodes_from(range(n))
    multi.add_edges_from(edges)
    assert sorted(tuple(sorted(b)) for b in nx.bridges(multi)) == expected
    for found in (db.algorithms.bridges(), db.as_quorix().bridges()):
        assert sorted(tuple(sorted(index[x] for x in b)) for b in found) == expected
    for cut in (db.algorithms.articulation_points(), db.as_quorix().articulation_points()):
        assert sorted(index[x] for x in cut) == sorted(nx.articulation_points(multi))


def test_the_object_outlives_the_database_handle_and_sees_live_data(db):
    alg = db.algorithms
    a, b = build(db, 2, [(0, 1)])
    db.close()
    assert alg.bfs(a) == [a, b]
    del db
    assert alg.connected_component_count() == 1


def test_runs_alongside_writers_on_other_threads(db):
    ids = build(db, 200, [(i, (i * 7 + 1) % 200) for i in range(200)])
    errors = []

    def writer():
        try:
            for i in range(300):
                db.create_edge(ids[i % 200], ids[(i * 3) % 200], "E")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer) for _ in range(2)]
    for t in threads:
        t.start()
    for _ in range(20):
        assert len(db.algorithms.pagerank()) == 200
        assert db.algorithms.connected_component_count() >= 1
    for t in threads:
        t.join()
    assert not errors


# ---- Cross-checks against NetworkX ----

def random_graph(seed, n, m, weights=True):
    rng = random.Random(seed)
    edges = set()
    while len(edges) < m:
        u, v = rng.randrange(n), rng.randrange(n)
        if u != v:
            edges.add((u, v))
    return [(u, v, rng.randint(1, 20) if weights else 1) for u, v in sorted(edges)]


@pytest.fixture(params=[1, 2, 3])
def pair(request):
    nx = pytest.importorskip("networkx")
    n, m = 40, 110
    edges = random_graph(request.param, n, m)
    db = korvane.KorvaneDB()
    ids = build(db, n, edges)
    g = nx.DiGraph()
    g.add_nodes_from(ids)
    g.add_weighted_edges_from((ids[u], ids[v], w) for u, v, w in edges)
    return db.algorithms, g, ids, nx


def partition(groups):
    return sorted(sorted(c) for c in groups)


def test_against_networkx_paths_and_components(pair):
    alg, g, ids, nx = pair
    s = ids[0]
    assert set(alg.bfs(s)) == nx.descendants(g, s) | {s}
    assert [sorted(layer) for layer in alg.bfs_layers(s)] == [sorted(layer) for layer in nx.bfs_layers(g, s)]
    assert sorted(alg.dfs(s)) == sorted(alg.bfs(s)) and sorted(alg.dfs_all()) == sorted(ids)
    comp = alg.connected_components()
    groups = {}
    for node, c in comp.items():
        groups.setdefault(c, []).append(node)
    assert partition(groups.values()) == partition(nx.weakly_connected_components(g))
    assert partition(alg.strongly_connected_components()) == partition(nx.strongly_connected_components(g))
    assert alg.dijkstra(s, weight="w") == pytest.approx(nx.single_source_dijkstra_path_length(g, s))
    assert alg.bellman_ford(s, "w")["distances"] == pytest.approx(nx.single_source_bellman_ford_path_length(g, s))
    t = ids[-1]
    if nx.has_path(g, s, t):
        expected = nx.dijkstra_path_length(g, s, t)
        assert alg.dijkstra(s, t, "w")[0] == pytest.approx(expected) == alg.astar(s, t, weight="w")[0]
    fw = alg.floyd_warshall("w")
    expected = {(u, v): d for u, row in nx.floyd_warshall(g).items() for v, d in row.items() if d < math.inf}
    assert fw == pytest.approx(expected)
    dag = nx.DiGraph((u, v) for u, v in g.edges if u < v)
    dag.add_nodes_from(ids)


def test_against_networkx_trees_and_flows(pair):
    alg, g, ids, nx = pair
    u = nx.Graph()
    u.add_nodes_from(g)
    for a, b, w in g.edges(data="weight"):
        if not u.has_edge(a, b) or u[a][b]["weight"] > w:
            u.add_edge(a, b, weight=w)
    forest = nx.minimum_spanning_tree(u).size(weight="weight")
    assert alg.kruskal("w")["total_weight"] == forest
    s = ids[0]
    part = nx.node_connected_component(u, s)
    assert alg.prim("w", s)["total_weight"] == nx.minimum_spanning_tree(u.subgraph(part)).size(weight="weight")
    t = ids[-1]
    assert alg.max_flow(s, t, "w")["max_flow"] == nx.maximum_flow_value(g, s, t, capacity="weight")
    cost = nx.DiGraph()
    cost.add_nodes_from(g)
    for a, b, w in g.edges(data="weight"):
        cost.add_edge(a, b, capacity=w, weight=(a * 31 + b) % 7)
    db2 = korvane.KorvaneDB()
    remap = {}
    for node in g:
        remap[node] = db2.create_node(["N"]).id
    for a, b, data in cost.edges(data=True):
        db2.create_edge(remap[a], remap[b], "E", {"cap": data["capacity"], "cost": data["weight"]})
    r = db2.algorithms.min_cost_max_flow(remap[s], remap[t], "cap", "cost")
    flow = nx.max_flow_min_cost(cost, s, t)
    assert r["max_flow"] == nx.maximum_flow_value(cost, s, t)
    assert r["total_cost"] == nx.cost_of_flow(cost, flow) == sum(f * c for _, _, f, c in r["flow_edges"])


def test_against_networkx_centrality_and_structure(pair):
    alg, g, ids, nx = pair
    pr = alg.pagerank(max_iterations=1000, tolerance=1e-13)
    assert pr == pytest.approx(reference_pagerank(g), abs=1e-6)
    assert alg.betweenness_centrality(False) == pytest.approx(nx.betweenness_centrality(g, normalized=False))
    doubled = {k: 2 * v for k, v in nx.betweenness_centrality(g).items()}
    assert alg.betweenness_centrality() == pytest.approx(doubled)
    for wf in (False, True):
        assert alg.closeness_centrality(wf) == pytest.approx(nx.closeness_centrality(g.reverse(), wf_improved=wf))
    u = nx.Graph(g.to_undirected())
    core = alg.kcore()
    assert core.pop("max_core") == max(nx.core_number(u).values())
    assert core == nx.core_number(u)
    assert sorted(alg.articulation_points()) == sorted(nx.articulation_points(u))
    as_multi = nx.MultiGraph(list(g.edges))
    as_multi.add_nodes_from(g)
    assert sorted(tuple(sorted(b)) for b in alg.bridges()) == sorted(tuple(sorted(b)) for b in nx.bridges(as_multi))
    r = alg.louvain()
    groups = {}
    for node, c in r["communities"].items():
        groups.setdefault(c, set()).add(node)
    assert len(groups) == r["num_communities"] and sorted(groups) == list(range(len(groups)))
    multi = nx.MultiGraph()
    multi.add_nodes_from(g)
    multi.add_edges_from(g.edges)
    assert r["modularity"] == pytest.approx(nx.community.modularity(multi, groups.values()))
    lp = alg.label_propagation()
    assert set(lp) == set(ids) and sorted(set(lp.values())) == list(range(len(set(lp.values()))))


def test_all_pairs_that_cannot_fit_raise_memory_error_before_allocating(db):
    # Above half the machine's memory the check refuses; below it, an address-space limit makes
    # the allocation itself fail, which must also come out as MemoryError (in a child process).
    half = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 2
    for _ in range(math.isqrt(half // 8) + 1):
        db.create_node([])
    with pytest.raises(MemoryError, match="do not fit in memory$"):
        db.algorithms.floyd_warshall()
    script = textwrap.dedent("""
        import resource, korvane
        db = korvane.KorvaneDB()
        for _ in range(12000):
            db.create_node([])
        with open("/proc/self/status") as f:
            size = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), resource.RLIM_INFINITY))
        try:
            db.algorithms.floyd_warshall()
        except MemoryError:
            print("MemoryError")
        print(db.node_count)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["MemoryError", "12000"]


@pytest.mark.parametrize("ring", [300, 70_000])
def test_core_numbers_around_a_hub_of_high_degree(ring):
    """A wheel (a hub linked to every node of a ring) with a clique of five ring nodes and ten
    pendants on the hub: degrees beyond one and two bytes, the hub lowered many times. Hub links
    are repeated and reversed here and there, which changes nothing."""
    db = korvane.KorvaneDB()
    pendants = 10
    n = 1 + ring + pendants  # the hub is 0, the ring 1..ring, then the pendants
    edges = [(0, i) for i in range(1, n)] + [(i, 0) for i in range(1, n, 3)] + [(0, i) for i in range(1, n, 5)]
    edges += [(i, i % ring + 1) for i in range(1, ring + 1)]
    edges += [(a, b) for a in range(1, 6) for b in range(a + 1, 6)]
    ids = build(db, n, edges)
    core = db.algorithms.kcore()
    assert list(core) == ids + ["max_core"]
    expected = [5] * 6 + [3] * (ring - 5) + [1] * pendants
    assert core == dict(zip(ids, expected), max_core=5)


# ---- Caller dicts that change while they are converted ----

HEURISTIC_MUTATIONS = textwrap.dedent("""
    import gc, sys, korvane
    db = korvane.KorvaneDB()
    a, b, c = (db.create_node([]).id for _ in range(3))
    db.create_edge(a, b, "E"); db.create_edge(b, c, "E")

    class Key:
        def __init__(self, id, act): self.id, self.act = id, act
        def __hash__(self): return hash(self.id)
        def __eq__(self, other): return self is other
        def __index__(self):
            self.act(self)
            gc.collect()
            return self.id

    class Value:
        def __init__(self, act): self.act = act
        def __float__(self):
            self.act(self)
            gc.collect()
            return 1.0

    h = {}
    cases = {
        "key clears": lambda: {Key(a, lambda k: h.clear()): Value(lambda v: None), b: 2.0},
        "key pops itself": lambda: {Key(a, lambda k: h.pop(k)): Value(lambda v: None), b: 2.0},
        "key adds": lambda: {Key(a, lambda k: h.update({c: 0.0})): 1.0},
        "key swaps a value": lambda: {Key(a, lambda k: h.__setitem__(k, 3.5)): Value(lambda v: None)},
        "value clears": lambda: {a: Value(lambda v: h.clear()), b: Value(lambda v: None)},
        "value pops a later key": lambda: {a: Value(lambda v: h.pop(b)), b: Value(lambda v: None)},
        "value raises": lambda: {a: Value(lambda v: 1 / 0)},
    }
    for name, make in cases.items():
        h = make()
        try:
            out = db.algorithms.astar(a, c, h)
        except Exception as e:
            out = type(e).__name__ + ": " + str(e)
        print(name, "|", out)
""")


def test_a_heuristic_dict_changed_by_its_own_keys_or_values_never_crashes():
    out = subprocess.run([sys.executable, "-c", HEURISTIC_MUTATIONS], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    changed = "RuntimeError: dictionary changed size during iteration"
    assert dict(line.split(" | ") for line in out.stdout.splitlines()) == {
        "key clears": changed,
        "key pops itself": changed,
        "key adds": changed,
        "key swaps a value": "(2.0, [0, 1, 2])",  # the entry's value as it was when the walk reached it
        "value clears": changed,
        "value pops a later key": changed,
        "value raises": "ZeroDivisionError: division by zero",
    }


# ---- The kept copy ----

def test_a_kept_copy_answers_as_a_fresh_one_after_every_kind_of_change():
    """Repeated calls between changes of every kind: each call must see exactly the committed
    graph, whatever copy it was served."""
    db = korvane.KorvaneDB()
    ids = build(db, 6, [(0, 1, 1), (1, 2, 1), (3, 4, 1)])
    alg, und = db.algorithms, db.as_networkx(False)

    def state():
        # The components twice, kept with the copy after the first: both must be current.
        assert alg.connected_components() == alg.connected_components()
        assert alg.connected_component_count() == max(alg.connected_components().values()) + 1
        return (alg.connected_component_count(), sorted(alg.bfs(ids[0])), partition(alg.strongly_connected_components()),
                alg.kcore()["max_core"], sorted(und.neighbors(ids[2])), alg.dijkstra(ids[0], ids[2], "w"))

    def partition(groups):
        return sorted(sorted(g) for g in groups)

    seen = [state()]
    assert state() == seen[-1] == (3, ids[:3], [[i] for i in ids], 1, [ids[1]], (2.0, ids[:3]))
    e = db.create_edge(ids[2], ids[0], "E", {"w": 1})
    assert state() == (3, ids[:3], [ids[:3]] + [[i] for i in ids[3:]], 2, [ids[0], ids[1]], (2.0, ids[:3]))
    db.set_edge_property(0, "w", 5)  # moves no epoch, but weighted copies are never kept
    assert state()[5] == (6.0, ids[:3])
    assert db.delete_edge(e.id)
    assert state() == (3, ids[:3], [[i] for i in ids], 1, [ids[1]], (6.0, ids[:3]))
    tx = db.begin_transaction()
    tx.execute("INSERT (n:P)")
    assert state()[0] == 3  # not committed: not seen, and nothing kept from it
    tx.commit()
    assert state()[0] == 4 and state()[0] == 4
    tx = db.begin_transaction()
    tx.execute("DELETE n")
    assert state()[0] == 4
    tx.rollback()
    assert state()[0] == 4
    assert db.delete_node(ids[5])
    assert state()[0] == 3


def after(_, ids):
    return ids


def inserted(db, ids, transaction):
    """ids and the node an INSERT query adds, run in a transaction or alone."""
    if transaction:
        with db.begin_transaction() as tx:
            tx.execute("INSERT (n:P)")
    else:
        db.execute("INSERT (n:P)")
    return ids + [row["n"] for row in db.execute("MATCH (n:P) RETURN n")]


# Changes after a repeated components call: (change, returning the node ids then listed; the
# component of each, in that order). The graph: 0-1-2, 3-4, 5, each edge one way.
COMPONENT_CHANGES = {
    "an edge joins two components": (lambda db, ids: after(db.create_edge(ids[2], ids[3], "E"), ids), [0, 0, 0, 0, 0, 1]),
    "an edge is deleted": (lambda db, ids: after(db.delete_edge(1), ids), [0, 0, 1, 2, 2, 3]),
    "a node is created": (lambda db, ids: ids + [db.create_node(["N"]).id], [0, 0, 0, 1, 1, 2, 3]),
    "a node is deleted": (lambda db, ids: after(db.delete_node(ids[5]), ids[:5]), [0, 0, 0, 1, 1]),
    "a query inserts a node": (lambda db, ids: inserted(db, ids, False), [0, 0, 0, 1, 1, 2, 3]),
    "a transaction commits": (lambda db, ids: inserted(db, ids, True), [0, 0, 0, 1, 1, 2, 3]),
    "everything is deleted": (lambda db, ids: after(db.execute("DELETE n"), []), []),
}


@pytest.mark.parametrize("change", COMPONENT_CHANGES, ids=list(COMPONENT_CHANGES))
def test_a_repeated_components_call_sees_the_next_change_and_none_of_its_callers_edits(change):
    """A repeated call on an unchanged graph is served from what the first one kept: each call
    still gets a dict of its own, which its caller may change freely, and the first call after
    a change gives the changed graph's components."""
    db = korvane.KorvaneDB()
    ids = build(db, 6, [(0, 1), (1, 2), (3, 4)])
    alg = db.algorithms
    before = dict(zip(ids, [0, 0, 0, 1, 1, 2]))
    results = [alg.connected_components() for _ in range(3)] + [db.as_quorix().connected_components()]
    assert all(r == before for r in results)
    assert len({id(r) for r in results}) == len(results)
    results[0].clear()
    results[1][ids[0]] = 7
    del results[2][ids[5]]
    results[3][99] = 0
    assert alg.connected_components() == before
    make, expected = COMPONENT_CHANGES[change]
    now = make(db, ids)
    for _ in range(2):
        assert alg.connected_components() == dict(zip(now, expected))


def test_repeated_components_calls_on_two_databases_answer_for_each():
    first, second = korvane.KorvaneDB(), korvane.KorvaneDB()
    a = build(first, 3, [(0, 1)])
    b = build(second, 3, [(1, 2)])
    for _ in range(3):
        assert first.algorithms.connected_components() == dict(zip(a, [0, 0, 1]))
        assert second.algorithms.connected_components() == dict(zip(b, [0, 1, 1]))
    first.close()
    assert second.algorithms.connected_components() == dict(zip(b, [0, 1, 1]))


def test_what_a_repeated_components_call_keeps_is_let_go_as_the_interpreter_exits():
    """The dict kept for repeated calls holds an int per node; the exit callbacks free it, so it
    never outlives the interpreter."""
    code = textwrap.dedent("""
        import atexit, sys, korvane
        db = korvane.KorvaneDB()
        ids = [db.create_node(["N"]).id for _ in range(20000)]
        for a, b in zip(ids, ids[1:]):
            db.create_edge(a, b, "E")
        r = db.algorithms.connected_components()
        assert db.algorithms.connected_components() == r
        del r, a, b
        held = sys.getallocatedblocks()
        atexit._run_exitfuncs()
        print(held - sys.getallocatedblocks())
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) >= 19000  # the kept dict's own ids (those in `ids` are held elsewhere)


def test_a_components_call_that_runs_out_of_memory_raises_or_answers_and_the_next_one_answers():
    """Each Python allocation of a first call (which builds and keeps the dict) and of a repeated
    one (which copies it) made to fail in turn: the call raises MemoryError or gives the right
    answer, and every later call gives it."""
    pytest.importorskip("_testcapi")
    code = textwrap.dedent("""
        import _testcapi, korvane
        db = korvane.KorvaneDB()
        ids = [db.create_node(["N"]).id for _ in range(300)]
        for a, b in zip(ids[::2], ids[1::2]):
            db.create_edge(a, b, "E")
        want = {i: k // 2 for k, i in enumerate(ids)}
        failed = {True: 0, False: 0}
        for k in range(300):
            for first in (True, False):
                if first:
                    db.delete_node(db.create_node([]).id)  # the kept copy and dict are stale now
                else:
                    assert db.algorithms.connected_components() == want
                _testcapi.set_nomemory(k, k + 1)
                try:
                    got = db.algorithms.connected_components()
                except MemoryError:
                    got = None
                finally:
                    _testcapi.remove_mem_hooks()
                failed[first] += got is None
                assert got is None or got == want, (k, first)
                got = db.algorithms.connected_components()
                got.clear()
                assert db.algorithms.connected_components() == want
        print(min(failed.values()))
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) > 0  # both kinds of call met failures


def test_the_community_algorithms_are_what_their_docs_say():
    nx = pytest.importorskip("networkx")
    g = nx.karate_club_graph()
    db = korvane.KorvaneDB()
    ids = build(db, len(g), list(g.edges))
    alg = db.algorithms
    # Label propagation: node-list order, ties to the smallest label, so here one community.
    assert "smallest" in alg.label_propagation.__doc__
    assert set(alg.label_propagation().values()) == {0}
    # Louvain: one level of local moving; its modularity is the partition's, below a multilevel run's.
    assert "One level of local moving" in alg.louvain.__doc__ and "One level" in db.as_quorix().louvain.__doc__
    r = alg.louvain()
    groups = [{ids.index(n) for n, c in r["communities"].items() if c == k} for k in range(r["num_communities"])]
    assert r["modularity"] == pytest.approx(nx.community.modularity(g, groups, weight=None), abs=1e-12)
    multilevel = nx.community.louvain_communities(g, weight=None, seed=1)
    assert r["modularity"] < nx.community.modularity(g, multilevel, weight=None)
    # Each front end says which factor and direction it uses.
    for doc in (alg.betweenness_centrality.__doc__, db.as_quorix().betweenness_centrality.__doc__):
        assert "2 / ((n - 1)(n - 2)) whatever the direction" in " ".join(doc.split())
    assert "Distances run out of each node" in alg.closeness_centrality.__doc__


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_max_flow_with_two_way_parallel_and_looping_edges_matches_networkx(seed):
    """Edges both ways between pairs (each serving as the other's reverse), parallel edges (their
    capacities summed) and self-loops (no part of any flow): the value is NetworkX's, and the
    flow is one: within each pair's capacity, conserved at every node but the two ends."""
    nx = pytest.importorskip("networkx")
    rng = random.Random(seed)
    n = 30
    db = korvane.KorvaneDB()
    ids = build(db, n, [])
    g = nx.DiGraph()
    g.add_nodes_from(ids)
    for _ in range(160):
        a, b = rng.randrange(n), rng.randrange(n)
        if rng.random() < 0.3 and g.number_of_edges():
            a, b = ids.index(rng.choice(list(g.edges))[1]), ids.index(rng.choice(list(g.edges))[0])
        cap = rng.randint(1, 9)
        db.create_edge(ids[a], ids[b], "E", {"c": cap})
        if a != b:
            g.add_edge(ids[a], ids[b], capacity=g.edges[ids[a], ids[b]]["capacity"] + cap if g.has_edge(ids[a], ids[b]) else cap)
    for s, t in [(ids[0], ids[1]), (ids[2], ids[-1]), (ids[5], ids[7])]:
        r = db.algorithms.max_flow(s, t, "c")
        assert r["max_flow"] == nx.maximum_flow_value(g, s, t), (s, t)
        net = {}
        for u, v, f in r["flow_edges"]:
            assert f <= g.edges[u, v]["capacity"] + 1e-9
            net[u] = net.get(u, 0.0) - f
            net[v] = net.get(v, 0.0) + f
        assert all(abs(x) <= 1e-9 for k, x in net.items() if k not in (s, t))
        assert net.get(t, 0.0) == pytest.approx(r["max_flow"]) and net.get(s, 0.0) == pytest.approx(-r["max_flow"])


def pyramid(levels):
    """NetworkX's pyramid test network: a flow of value 1 fills every arc but those into the sink,
    which are unbounded. Returns (n, edges, source, sink) over positions 0 .. n-1."""
    index = {}
    node = lambda x: index.setdefault(x, len(index))  # noqa: E731
    edges = []
    for i in range(levels - 1):
        cap = 1.0 / (i + 2)
        for j in range(i + 1):
            edges.append((node((i, j)), node((i + 1, j)), cap))
            cap = 1.0 / (i + 1) - cap
            edges.append((node((i, j)), node((i + 1, j + 1)), cap))
            cap = 1.0 / (i + 2) - cap
    edges += [(node((levels - 1, j)), node("t"), math.inf) for j in range(levels)]
    return len(index), edges, node((0, 0)), node("t")


UNBOUNDED_ARC_FLOWS = {
    # name: (n, edges (a, b, capacity), source, sink); each network's maximum flow is unique.
    "inf after a finite arc": (3, [(0, 1, 2.0), (1, 2, math.inf)], 0, 2),
    "inf before a finite arc": (3, [(0, 1, math.inf), (1, 2, 3.0)], 0, 2),
    "inf both ways": (3, [(0, 1, math.inf), (1, 0, math.inf), (1, 2, 3.0)], 0, 2),
    "inf between two finite": (5, [(0, 1, 2.0), (1, 2, math.inf), (2, 4, 3.5), (0, 3, 1.0), (3, 2, math.inf)], 0, 4),
    "pyramid 3": pyramid(3),
    "pyramid 6": pyramid(6),
    "pyramid 10": pyramid(10),
}


@pytest.mark.parametrize("name", list(UNBOUNDED_ARC_FLOWS))
def test_flows_through_arcs_of_unbounded_capacity_are_listed_as_networkx_finds_them(name):
    """Every arc's flow is listed, inf capacity or not: the flows are NetworkX's (an arc without a
    capacity is unbounded there) and conserved, in max_flow, min_cost_max_flow and Quorix's max_flow."""
    nx = pytest.importorskip("networkx")
    n, edges, s, t = UNBOUNDED_ARC_FLOWS[name]
    db = korvane.KorvaneDB()
    ids = build(db, n, edges, key="c")
    g = nx.DiGraph()
    g.add_nodes_from(range(n))
    g.add_edges_from((a, b, {"capacity": c} if c < math.inf else {}) for a, b, c in edges)
    value, expected = nx.maximum_flow(g, s, t)
    expected = {(u, v): f for u, row in expected.items() for v, f in row.items() if f > 1e-9}
    for r in [db.algorithms.max_flow(ids[s], ids[t], "c"), db.as_quorix().max_flow(ids[s], ids[t], "c"),
              db.algorithms.min_cost_max_flow(ids[s], ids[t], "c")]:
        got = {(ids.index(e[0]), ids.index(e[1])): e[2] for e in r["flow_edges"]}
        assert r["max_flow"] == pytest.approx(value, abs=1e-12)
        assert got.keys() == expected.keys() and all(got[k] == pytest.approx(f, abs=1e-12) for k, f in expected.items())
        net = [0.0] * n
        for (u, v), f in got.items():
            net[u] -= f
            net[v] += f
        assert all(abs(x) <= 1e-12 for k, x in enumerate(net) if k not in (s, t))
        assert net[t] == pytest.approx(r["max_flow"], abs=1e-12)


def test_a_path_of_unbounded_capacity_gives_an_inf_flow_along_it():
    """NetworkX raises NetworkXUnbounded; korvane gives max_flow inf, and the flow inf on each arc of
    the unbounded path, the finite flows found before it conserved."""
    nx = pytest.importorskip("networkx")
    db = korvane.KorvaneDB()
    s, a, b, t = build(db, 4, [(0, 2, 2.0), (2, 3, 1.0), (0, 1, math.inf), (1, 3, math.inf)], key="c")
    with pytest.raises(nx.NetworkXUnbounded):
        nx.maximum_flow_value(nx.DiGraph([(0, 2, {"capacity": 2.0}), (2, 3, {"capacity": 1.0}), (0, 1), (1, 3)]), 0, 3)
    for r in [db.algorithms.max_flow(s, t, "c"), db.as_quorix().max_flow(s, t, "c"),
              db.algorithms.min_cost_max_flow(s, t, "c")]:
        assert r["max_flow"] == math.inf
        flows = {(e[0], e[1]): e[2] for e in r["flow_edges"]}
        assert flows[s, a] == flows[a, t] == math.inf
        assert flows.get((s, b), 0.0) == flows.get((b, t), 0.0) in (0.0, 1.0)
