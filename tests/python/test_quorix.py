"""korvane.QuorixAdapter (db.as_quorix()): the class surface, every method and method choice
against NetworkX or db.algorithms on small graphs, the error texts, graph_stats and repr."""

import math

import networkx as nx
import pytest

import korvane

from graphs import build

QA = korvane.QuorixAdapter


@pytest.fixture
def db():
    return korvane.KorvaneDB()


# ---- The class surface ----

METHODS = [
    ("shortest_path", '($self, source, target, weight=None, method="dijkstra")', "Compute shortest path between two nodes."),
    ("all_pairs_shortest_paths", "($self, weight=None)", "Compute all-pairs shortest paths."),
    ("max_flow", "($self, source, sink, capacity=None)", "Compute maximum flow in a network."),
    ("min_cost_max_flow", "($self, source, sink, capacity=None, cost=None)", "Compute minimum cost maximum flow."),
    ("minimum_spanning_tree", '($self, weight=None, method="kruskal")', "Compute minimum spanning tree."),
    ("connected_components", "($self)", "Find connected components."),
    ("strongly_connected_components", "($self)", "Find strongly connected components."),
    ("topological_sort", "($self)", "Topological sort of the graph."),
    ("pagerank", "($self, damping=0.85, max_iter=100, tol=1e-6)", "Compute PageRank scores."),
    ("betweenness_centrality", "($self, normalized=True)", "Compute betweenness centrality."),
    ("louvain", "($self, resolution=1.0)", "Detect communities using Louvain algorithm."),
    ("articulation_points", "($self)", "Find articulation points (cut vertices)."),
    ("bridges", "($self)", "Find bridges (cut edges)."),
    ("graph_stats", "($self)", "Get graph statistics."),
]


def test_class_surface(db):
    assert QA.__doc__.startswith("Quorix-compatible adapter for Korvane.\n\nProvides Operations Research style graph "
                                 "algorithms with a Quorix-compatible API.\n\nUsage:\n```python\n")
    assert "db.as_quorix()" in QA.__doc__ and "max_flow(source=1, sink=10)" in QA.__doc__
    assert [n for n in vars(QA) if not n.startswith("__")] == [m[0] for m in METHODS]
    for name, signature, summary in METHODS:
        member = getattr(QA, name)
        assert member.__text_signature__ == signature, name
        assert member.__doc__.split("\n")[0] == summary, name
        assert "\nReturns:\n" in member.__doc__, name
        assert ("\nArgs:\n" in member.__doc__) == ("," in signature), name
    assert "\n\nUses the Edmonds-Karp algorithm (BFS-based Ford-Fulkerson).\n\nArgs:\n" in QA.max_flow.__doc__
    m = korvane.KorvaneDB.as_quorix
    assert m.__text_signature__ == "($self)"
    assert m.__doc__ == ("Get a Quorix-compatible adapter for OR-style algorithms.\n\nReturns:\n    QuorixAdapter "
                         "providing Operations Research style algorithms.\n\nExample:\n    quorix = db.as_quorix()\n"
                         "    distance, path = quorix.shortest_path(1, 5)\n"
                         "    result = quorix.max_flow(source=1, sink=10)")
    with pytest.raises(TypeError):
        QA()
    with pytest.raises(TypeError):
        db.as_quorix(True)
    assert db.as_quorix() is not db.as_quorix()


def test_repr_counts_the_live_graph():
    db = korvane.KorvaneDB()
    q = db.as_quorix()
    assert repr(q) == str(q) == "QuorixAdapter(nodes=0, edges=0)"
    a, b = db.create_node([]).id, db.create_node([]).id
    for _ in range(3):
        db.create_edge(a, b, "E")
    del db  # the adapter keeps the database alive
    assert repr(q) == "QuorixAdapter(nodes=2, edges=3)"


def test_arguments_are_checked_by_the_binding_layer(db):
    ids = build(db, 2, [(0, 1)])
    q = db.as_quorix()
    for call, error in [
        (lambda: q.shortest_path(ids[0]), TypeError),                     # target is required
        (lambda: q.shortest_path(ids[0], ids[1], method=None), TypeError),  # None is not the default
        (lambda: q.shortest_path(ids[0], ids[1], weight=3), TypeError),
        (lambda: q.shortest_path(-1, ids[1]), OverflowError),
        (lambda: q.minimum_spanning_tree(method=None), TypeError),
        (lambda: q.max_flow(ids[0], "x"), TypeError),
        (lambda: q.pagerank(max_iter=-1), OverflowError),
        (lambda: q.pagerank(damping=None), TypeError),
        (lambda: q.louvain("x"), TypeError),
        (lambda: q.betweenness_centrality(normalized=0), TypeError),
    ]:
        with pytest.raises(error):
            call()
    assert q.shortest_path(source=ids[0], target=ids[1], method="astar") == (1.0, ids)


# ---- Against NetworkX on seeded random graphs ----

def test_the_three_shortest_path_methods_agree_with_networkx(random_weighted):
    db, g, ids = random_weighted
    q = db.as_quorix()
    for s in ids[:4]:
        lengths = nx.single_source_dijkstra_path_length(g, s, weight="w")
        for t in ids[-6:]:
            answers = [q.shortest_path(s, t, "w", method) for method in ("dijkstra", "bellman_ford", "astar")]
            if t not in lengths:
                assert answers == [None, None, None]
                continue
            for distance, path in answers:
                assert distance == lengths[t] and type(distance) is float
                assert path[0] == s and path[-1] == t
                assert sum(g.edges[u, v]["w"] for u, v in zip(path, path[1:])) == lengths[t]
    # Without a weight every edge weighs 1.0.
    s, t = ids[0], max(nx.descendants(g, ids[0]), default=ids[0])
    assert q.shortest_path(s, t)[0] == nx.shortest_path_length(g, s, t)


def test_all_pairs_and_flows_agree_with_networkx(random_weighted):
    db, g, ids = random_weighted
    q = db.as_quorix()
    expected = {(u, v): d for u, row in nx.floyd_warshall(g, weight="w").items() for v, d in row.items() if d < math.inf}
    assert q.all_pairs_shortest_paths("w") == pytest.approx(expected)
    assert q.all_pairs_shortest_paths() == db.algorithms.floyd_warshall()
    s, t = ids[0], ids[-1]
    flow = q.max_flow(s, t, "w")
    assert list(flow) == ["max_flow", "flow_edges"]
    assert flow["max_flow"] == nx.maximum_flow_value(g, s, t, capacity="w")
    assert all(len(e) == 3 and type(e[2]) is float for e in flow["flow_edges"])
    cost = q.min_cost_max_flow(s, t, "w", "w")
    assert list(cost) == ["max_flow", "total_cost", "flow_edges"]
    assert cost == db.algorithms.min_cost_max_flow(s, t, "w", "w")
    priced = nx.DiGraph()
    priced.add_edges_from((u, v, {"capacity": w, "weight": w}) for u, v, w in g.edges(data="w"))
    priced.add_nodes_from(g)
    assert cost["total_cost"] == nx.cost_of_flow(priced, nx.max_flow_min_cost(priced, s, t))


def test_spanning_trees_components_and_structure_agree_with_networkx(random_weighted):
    db, g, ids = random_weighted
    q = db.as_quorix()
    u = nx.Graph()
    u.add_nodes_from(g)
    for a, b, w in g.edges(data="w"):
        if not u.has_edge(a, b) or u[a][b]["w"] > w:
            u.add_edge(a, b, w=w)
    kruskal = q.minimum_spanning_tree("w")
    assert list(kruskal) == ["edges", "total_weight"] and kruskal == q.minimum_spanning_tree("w", "kruskal")
    assert kruskal["total_weight"] == nx.minimum_spanning_tree(u, weight="w").size(weight="w")
    assert all(len(e) == 3 for e in kruskal["edges"])
    first = db.as_networkx().nodes()[0]  # Prim's method grows from the first listed node
    part = u.subgraph(nx.node_connected_component(u, first))
    assert q.minimum_spanning_tree("w", "prim")["total_weight"] == nx.minimum_spanning_tree(part, weight="w").size(weight="w")
    components = q.connected_components()
    assert components == db.algorithms.connected_components() and sorted(components) == sorted(ids)
    groups = {}
    for node, c in q.strongly_connected_components().items():
        groups.setdefault(c, set()).add(node)
    assert sorted(map(sorted, groups.values())) == sorted(map(sorted, nx.strongly_connected_components(g)))
    assert sorted(q.articulation_points()) == sorted(nx.articulation_points(u))
    as_multi = nx.MultiGraph(list(g.edges))
    as_multi.add_nodes_from(g)
    assert sorted(tuple(sorted(b)) for b in q.bridges()) == sorted(tuple(sorted(b)) for b in nx.bridges(as_multi))
    assert q.pagerank() == db.algorithms.pagerank() == q.pagerank(0.85, 100, 1e-6)
    assert q.pagerank(damping=0.5, max_iter=3, tol=0) == db.algorithms.pagerank(0.5, 3, 0)
    assert q.betweenness_centrality(False) == pytest.approx(nx.betweenness_centrality(g, normalized=False))
    assert q.betweenness_centrality() == db.algorithms.betweenness_centrality()
    louvain = q.louvain()
    assert list(louvain) == ["communities", "modularity", "num_communities"] and louvain == db.algorithms.louvain()
    order = q.topological_sort()
    if nx.is_directed_acyclic_graph(g):
        assert sorted(order) == sorted(ids) and all(order.index(a) < order.index(b) for a, b in g.edges)
    else:
        assert order is None


# ---- Method choice, errors and edge cases ----

def test_unknown_methods_are_refused_case_sensitively(db):
    a, b = build(db, 2, [(0, 1)])
    q = db.as_quorix()
    with pytest.raises(ValueError) as info:
        q.shortest_path(a, b, method="Dijkstra")
    assert str(info.value) == "Unknown method: Dijkstra. Use 'dijkstra', 'bellman_ford', or 'astar'"
    with pytest.raises(ValueError) as info:
        q.minimum_spanning_tree(method="Prim")
    assert str(info.value) == "Unknown method: Prim. Use 'kruskal' or 'prim'"
    with pytest.raises(ValueError, match="^Unknown method: . Use 'kruskal' or 'prim'$"):
        q.minimum_spanning_tree(None, "")


def test_no_path_is_none_for_every_method(db):
    a, b, c = build(db, 3, [(0, 1)])
    q = db.as_quorix()
    for method in ("dijkstra", "bellman_ford", "astar"):
        assert q.shortest_path(b, a, method=method) is None
        assert q.shortest_path(a, c, method=method) is None
        assert q.shortest_path(a, 99, method=method) is None and q.shortest_path(99, a, method=method) is None
        assert q.shortest_path(a, a, method=method) == (0.0, [a])


def test_a_reachable_negative_cycle_raises_for_every_method(db):
    a, b, c, t = build(db, 4, [(0, 1, 1), (1, 2, -3), (2, 1, 1), (0, 3, 50)])
    q = db.as_quorix()
    for method in ("dijkstra", "bellman_ford", "astar"):
        with pytest.raises(ValueError, match="^Graph contains negative cycle$"):
            q.shortest_path(a, t, "w", method)  # the target lies off the cycle
    # Bellman-Ford reports the cycle whatever the target, even one it cannot reach.
    with pytest.raises(ValueError, match="^Graph contains negative cycle$"):
        q.shortest_path(b, a, "w", "bellman_ford")
    assert q.shortest_path(t, t, "w", "bellman_ford") == (0.0, [t])


def test_negative_edges_without_a_cycle(db):
    a, b, c, d = build(db, 4, [(0, 1, 1), (1, 3, 1), (0, 2, 3), (2, 1, -3)])
    q = db.as_quorix()
    assert q.shortest_path(a, d, "w", "bellman_ford") == (1.0, [a, c, b, d])
    # The single-target Dijkstra stops when the target first leaves the heap.
    assert q.shortest_path(a, d, "w") == (2.0, [a, b, d])


def test_flows_need_both_ends(db):
    a, b = build(db, 2, [(0, 1, 4)])
    q = db.as_quorix()
    for call in [lambda: q.max_flow(a, 99), lambda: q.max_flow(99, b), lambda: q.min_cost_max_flow(a, 99, "w", "w")]:
        with pytest.raises(ValueError, match="^Invalid source or sink node$"):
            call()
    assert q.max_flow(a, b, "w") == {"max_flow": 4.0, "flow_edges": [(a, b, 4.0)]}
    assert q.min_cost_max_flow(a, b, capacity="w") == {"max_flow": 4.0, "total_cost": 0.0, "flow_edges": [(a, b, 4.0, 0.0)]}


def test_components_topological_order_and_all_pairs_on_small_graphs(db):
    q = db.as_quorix()
    assert q.topological_sort() == [] and q.all_pairs_shortest_paths() == {} and q.connected_components() == {}
    ids = build(db, 3, [])
    assert q.all_pairs_shortest_paths() == {(n, n): 0.0 for n in ids}
    assert q.strongly_connected_components().keys() == set(ids)
    db.create_edge(ids[0], ids[1], "E")
    order = q.topological_sort()
    assert sorted(order) == ids and order.index(ids[0]) < order.index(ids[1])
    db.create_edge(ids[2], ids[2], "E")
    assert q.topological_sort() is None  # a self-loop is a cycle
    assert len(set(q.connected_components().values())) == 2


@pytest.mark.parametrize("n, edges, stats", [
    (0, [], {"nodes": 0, "edges": 0, "density": 0.0, "components": 0}),
    (1, [], {"nodes": 1, "edges": 0, "density": 0.0, "components": 1}),
    (1, [(0, 0)], {"nodes": 1, "edges": 1, "density": 0.0, "components": 1}),
    (2, [(0, 1)], {"nodes": 2, "edges": 1, "density": 0.5, "components": 1}),
    (2, [(0, 1), (0, 1), (1, 0)], {"nodes": 2, "edges": 3, "density": 1.5, "components": 1}),
    (4, [(0, 1), (2, 3), (3, 3)], {"nodes": 4, "edges": 3, "density": 0.25, "components": 2}),
])
def test_graph_stats(db, n, edges, stats):
    build(db, n, edges)
    got = db.as_quorix().graph_stats()
    assert got == stats and list(got) == ["nodes", "edges", "density", "components"]
    assert type(got["density"]) is float


def test_graph_stats_and_repr_follow_deletions(db):
    ids = build(db, 3, [(0, 1), (1, 2), (2, 0)])
    q = db.as_quorix()
    assert db.delete_node(ids[1])
    assert q.graph_stats() == {"nodes": 2, "edges": 1, "density": 0.5, "components": 1}
    assert repr(q) == "QuorixAdapter(nodes=2, edges=1)"
