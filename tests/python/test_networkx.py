"""korvane.NetworkXAdapter: the graph view against the same calls on NetworkX, and the conversion
to and from NetworkX graphs (db.as_networkx(), to_networkx(), NetworkXAdapter.from_networkx)."""

import collections.abc
import datetime
import gc
import inspect
import logging
import random
import sys
import threading

import networkx as nx
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import korvane

from graphs import build
from reference import pagerank as reference_pagerank

NXA = korvane.NetworkXAdapter
UTC = datetime.timezone.utc


@pytest.fixture
def db():
    return korvane.KorvaneDB()


# A small graph with everything the view must get right: parallel edges, a self-loop, a node
# with only incoming edges, an isolated node, a two-cycle.
FIXTURE_EDGES = [(0, 1), (0, 1), (0, 2), (1, 2), (2, 0), (3, 3), (3, 4), (4, 3), (1, 4)]
FIXTURE_NODES = 6


def nx_twin(ids, edges):
    """The same graph as a NetworkX MultiDiGraph (parallel edges kept)."""
    g = nx.MultiDiGraph()
    g.add_nodes_from(ids)
    g.add_edges_from((ids[a], ids[b]) for a, b in edges)
    return g


# ---- The class surface ----

VIEW_METHODS = [
    ("nodes", "($self)", "Get list of all node IDs."),
    ("edges", "($self)", "Get list of all edges as (source, target) tuples."),
    ("neighbors", "($self, node_id)", "Get neighbors of a node."),
    ("in_degree", "($self, node_id)", "Get in-degree of a node."),
    ("out_degree", "($self, node_id)", "Get out-degree of a node."),
    ("degree", "($self, node_id)", "Get degree of a node (in + out for directed, total for undirected)."),
    ("has_edge", "($self, source, target)", "Check if an edge exists."),
    ("has_node", "($self, node_id)", "Check if a node exists."),
    ("pagerank", "($self, alpha=0.85, max_iter=100, tol=1e-6)",
     "Compute PageRank (NetworkX-compatible).\n\nOn an undirected view every edge carries rank both ways\n"
     "(a self-loop once); parallel edges each count, as in a NetworkX multigraph."),
    ("betweenness_centrality", "($self, normalized=True)",
     "Compute betweenness centrality (NetworkX-compatible).\n\nParallel edges are one step. normalized divides "
     "by (n - 1)(n - 2) on a directed view and\nmultiplies by 2 / ((n - 1)(n - 2)) on an undirected one, as NetworkX does."),
    ("closeness_centrality", "($self, wf_improved=False)",
     "Compute closeness centrality (NetworkX-compatible).\n\nOn a directed view, distances into the node, as "
     "NetworkX. wf_improved scales by the share\nof nodes that reach it (Wasserman-Faust)."),
    ("connected_components", "($self)", "Find connected components (NetworkX-compatible)."),
    ("shortest_path", "($self, source, target=None, weight=None)",
     "Compute shortest path using Dijkstra (NetworkX-compatible)."),
    ("shortest_path_length", "($self, source, target=None, weight=None)",
     "Compute shortest path length (NetworkX-compatible)."),
    ("to_networkx", "($self)", "Convert to a NetworkX graph object.\n\nRequires networkx to be installed."),
]
PROPERTIES = {"number_of_nodes": "Get number of nodes.", "number_of_edges": "Get number of edges.",
              "is_directed": "Check if graph is directed."}


def test_class_surface(db):
    assert NXA.__doc__.startswith("NetworkX-compatible adapter for Korvane.\n\nProvides a view of a Korvane graph "
                                  "that can be used with NetworkX\nalgorithms or converted to a NetworkX graph.\n\n"
                                  "Usage:\n```python\n")
    assert "db.as_networkx()" in NXA.__doc__ and "to_networkx()" in NXA.__doc__ and "pagerank()" in NXA.__doc__
    for name, signature, doc in VIEW_METHODS:
        member = getattr(NXA, name)
        assert member.__text_signature__ == signature, name
        assert member.__doc__ == doc, name
    for name, doc in PROPERTIES.items():
        assert getattr(NXA, name).__doc__ == doc
    public = {n for n in vars(NXA) if not n.startswith("__")}
    assert public == {m[0] for m in VIEW_METHODS} | set(PROPERTIES) | {"from_networkx"}
    f = NXA.from_networkx
    assert f.__text_signature__ == "(g)" and str(inspect.signature(f)) == "(g)"
    assert f.__doc__ == ("Create a Korvane database from a NetworkX graph.\n\nArgs:\n    G: NetworkX graph object\n\n"
                         "Returns:\n    New PyNetworkXAdapter wrapping the imported graph")
    m = korvane.KorvaneDB.as_networkx
    assert m.__text_signature__ == "($self, directed=True)"
    assert m.__doc__.startswith("Get a NetworkX-compatible view of the graph.\n\nArgs:\n    directed: Whether to treat "
                                "as directed (default: True)\n\nReturns:\n    NetworkXAdapter that can be used")
    assert m.__doc__.endswith("    pr = nx_adapter.pagerank()    # Use native Korvane algorithms")
    with pytest.raises(TypeError):
        NXA()
    assert korvane.__all__.index("NetworkXAdapter") + 1 == korvane.__all__.index("QuorixAdapter")


def test_as_networkx_takes_a_bool_only(db):
    assert db.as_networkx().is_directed is True
    assert db.as_networkx(False).is_directed is False
    assert db.as_networkx(directed=True).is_directed is True
    for bad in (1, 0, None, "yes"):
        with pytest.raises(TypeError, match="argument 'directed'"):
            db.as_networkx(bad)
    a, b = db.as_networkx(), db.as_networkx()
    assert a is not b


def test_adapter_outlives_the_database_object_and_sees_live_data():
    db = korvane.KorvaneDB()
    adapter = db.as_networkx()
    other = db.as_networkx(False)
    n = db.create_node(["A"]).id
    assert adapter.nodes() == other.nodes() == [n]
    db.close()
    db.create_node([])
    del db
    assert adapter.number_of_nodes == 2 and other.number_of_nodes == 2


# ---- The view against NetworkX ----

@pytest.mark.parametrize("directed", [True, False])
def test_view_matches_networkx_on_the_fixture(db, directed):
    ids = build(db, FIXTURE_NODES, FIXTURE_EDGES)
    g = nx_twin(ids, FIXTURE_EDGES)
    u = nx.MultiGraph()  # each stored edge one undirected edge (a conversion would merge a two-cycle)
    u.add_nodes_from(ids)
    u.add_edges_from((ids[a], ids[b]) for a, b in FIXTURE_EDGES)
    a = db.as_networkx(directed)
    assert a.is_directed is directed
    assert sorted(a.nodes()) == sorted(g.nodes()) and len(a.nodes()) == len(ids)
    assert sorted(a.edges()) == sorted((u, v) for u, v, _ in g.edges(keys=True))
    assert all(type(e) is tuple and len(e) == 2 for e in a.edges())
    assert a.number_of_nodes == g.number_of_nodes() and a.number_of_edges == g.number_of_edges()
    for n in ids:
        # Neighbours one per edge, parallel edges repeated (NetworkX's own neighbors() lists each
        # neighbour once): directed the out-neighbours in stored order; undirected every edge's
        # other end, a self-loop once.
        if directed:
            assert a.neighbors(n) == [v for _, v in g.out_edges(n)], n
            assert a.out_degree(n) == g.out_degree(n) and a.in_degree(n) == g.in_degree(n), n
        else:
            assert sorted(a.neighbors(n)) == sorted(v for _, v in u.edges(n)), n
            assert a.out_degree(n) == a.in_degree(n) == u.degree(n), n
        assert a.degree(n) == (g if directed else u).degree(n), n
        assert a.has_node(n)
        for m in ids:
            assert a.has_edge(n, m) == (g if directed else u).has_edge(n, m), (n, m)
    # Lists, counts and degrees describe one graph.
    degree_sum = sum(map(a.out_degree, ids))
    assert a.number_of_edges == len(a.edges()) == (degree_sum if directed else degree_sum // 2)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_view_matches_networkx_after_random_writes_and_deletions(db, seed):
    rng = random.Random(seed)
    ids = build(db, 30, [])
    g = nx.MultiDiGraph()
    g.add_nodes_from(ids)
    for _ in range(120):
        a, b = rng.choice(ids), rng.choice(ids)
        g.add_edge(a, b, key=db.create_edge(a, b, "E").id)
    for e in rng.sample(list(g.edges(keys=True)), 20):
        assert db.delete_edge(e[2])
        g.remove_edge(*e)
    for n in rng.sample(ids, 5):
        assert db.delete_node(n)
        g.remove_node(n)
    a = db.as_networkx()
    assert sorted(a.nodes()) == sorted(g.nodes()) and a.number_of_nodes == g.number_of_nodes()
    assert sorted(a.edges()) == sorted((u, v) for u, v, _ in g.edges(keys=True))
    assert a.number_of_edges == len(a.edges()) == g.number_of_edges()
    for n in ids:
        alive = n in g
        expected = (True, g.out_degree(n), g.in_degree(n), g.degree(n)) if alive else (False, 0, 0, 0)
        assert (a.has_node(n), a.out_degree(n), a.in_degree(n), a.degree(n)) == expected, n
        assert sorted(a.neighbors(n)) == (sorted(v for _, v in g.out_edges(n)) if alive else []), n


def test_stored_direction_matters_only_on_the_directed_adapter(db):
    a, b = build(db, 2, [(0, 1)])
    d, u = db.as_networkx(), db.as_networkx(False)
    assert d.has_edge(a, b) and not d.has_edge(b, a) and u.has_edge(a, b) and u.has_edge(b, a)
    assert (d.neighbors(a), d.neighbors(b), u.neighbors(a), u.neighbors(b)) == ([b], [], [b], [a])
    assert [(x.degree(a), x.degree(b)) for x in (d, u)] == [(1, 1), (1, 1)]
    assert (d.out_degree(b), d.in_degree(a), u.out_degree(b), u.in_degree(a)) == (0, 0, 1, 1)
    assert d.edges() == u.edges() == [(a, b)] and d.number_of_edges == u.number_of_edges == 1
    loop = db.create_node([]).id
    db.create_edge(loop, loop, "L")
    assert d.neighbors(loop) == u.neighbors(loop) == [loop] and (loop, loop) in u.edges()
    assert (d.degree(loop), u.degree(loop)) == (2, 2)  # a self-loop counts at both its ends


def test_ids_that_name_no_node_give_empty_answers(db):
    ids = build(db, 3, [(0, 1), (1, 2)])
    a = db.as_networkx()
    for missing in (99, 2**64 - 1):
        assert a.neighbors(missing) == [] and not a.has_node(missing)
        assert a.out_degree(missing) == a.in_degree(missing) == a.degree(missing) == 0
        assert not a.has_edge(missing, ids[0]) and not a.has_edge(ids[0], missing)


def test_deletions_leave_the_view_consistent(db):
    ids = build(db, 4, [(0, 1), (1, 2), (2, 0), (2, 3), (3, 0)])
    a = db.as_networkx()
    edge = db.create_edge(ids[1], ids[3], "X")
    assert db.delete_edge(edge.id)
    assert not a.has_edge(ids[1], ids[3]) and a.number_of_edges == 5
    assert db.delete_node(ids[2])
    assert not a.has_node(ids[2]) and ids[2] not in a.nodes() and a.number_of_nodes == 3
    rest = [n for n in ids if n != ids[2]]
    assert sorted(a.edges()) == sorted([(ids[0], ids[1]), (ids[3], ids[0])])
    assert a.number_of_edges == len(a.edges()) == sum(map(a.out_degree, rest)) == sum(map(a.in_degree, rest)) == 2
    assert a.in_degree(ids[2]) == a.out_degree(ids[2]) == 0 and a.neighbors(ids[1]) == []


def test_the_edge_count_is_the_views_in_every_state_of_the_store(db):
    # The count may come from the store's own counter only while every listed edge is visible:
    # each state below lists an edge some reader must not count.
    ids = build(db, 3, [(0, 1), (1, 2), (2, 0)])

    def check(view, expected):
        assert view.number_of_edges == len(view.edges()) == expected

    check(db.as_networkx(), 3)
    tx = db.begin_transaction()  # begun before the deletion below: it keeps the edge listed
    assert db.delete_edge(db.create_edge(ids[0], ids[2], "X").id)
    check(db.as_networkx(), 3)
    pending = db.begin_transaction()
    pending.execute("DELETE n")  # deletions not committed: every edge still counts for others
    tx.rollback()
    check(db.as_networkx(), 3)
    pending.rollback()
    check(db.as_networkx(), 3)
    db.create_edge(ids[1], ids[0], "Y")
    check(db.as_networkx(), 4)
    check(db.as_networkx(directed=False), 4)


def one_graph(db, expected):
    """Both views count, list and give degrees of one graph of `expected` edges."""
    d, u = db.as_networkx(), db.as_networkx(directed=False)
    nodes = d.nodes()
    assert d.number_of_edges == len(d.edges()) == u.number_of_edges == len(u.edges()) == expected
    assert sum(map(d.out_degree, nodes)) == sum(map(d.in_degree, nodes)) == expected
    assert sum(map(d.degree, nodes)) == sum(map(u.degree, nodes)) == 2 * expected
    assert all(u.in_degree(n) == u.out_degree(n) == u.degree(n) for n in nodes)


def test_counts_and_degrees_agree_with_the_lists_as_deletions_are_held_back_and_let_go(db):
    # Self-loops and edges both ways: each deletion takes edges out of the node, into it and both.
    ids = build(db, 6, [(0, 1), (1, 2), (2, 0), (2, 2), (3, 4), (4, 3), (4, 5), (5, 5)])
    one_graph(db, 8)
    older = db.begin_transaction()
    older.execute("MATCH (n) RETURN count(n)")
    assert db.delete_node(ids[5])  # held back for the older transaction: 2 edges go from view
    one_graph(db, 6)
    doomed = db.begin_transaction()
    doomed.execute("DELETE n")  # every node and edge pending: others still see them all
    one_graph(db, 6)
    doomed.rollback()
    one_graph(db, 6)
    older.rollback()  # the deletion is reclaimed now
    assert db.delete_node(ids[4])
    one_graph(db, 4)
    db.create_edge(ids[0], ids[3], "E")
    db.create_edge(ids[3], ids[3], "E")
    one_graph(db, 6)
    tx = db.begin_transaction()
    tx.execute("DELETE n")
    one_graph(db, 6)  # not committed yet
    tx.commit()
    one_graph(db, 0)


def test_the_edge_count_stays_one_of_the_graphs_states_while_another_thread_writes(db):
    # The writer keeps the count between base and base + 2 at every moment; a count that walks
    # the edges releases the interpreter lock, so the writes land while it is taken (the
    # transactions it holds open now and then make the count walk).
    ids = build(db, 50, [(i, (i * 7 + 3) % 50) for i in range(50)] * 20)
    base = 1000
    view = db.as_networkx()
    done = threading.Event()
    failures = []

    def writer():
        try:
            for k in range(300):
                edge = db.create_edge(ids[k % 50], ids[(k * 3) % 50], "W")
                assert db.delete_edge(edge.id)
                node = db.create_node(["M"])
                db.create_edge(node.id, ids[k % 50], "W")
                db.create_edge(ids[k % 50], node.id, "W") if k % 2 else None
                assert db.delete_node(node.id)
                if k % 50 == 0:
                    tx = db.begin_transaction()  # holds back the deletions that follow for a while
                    tx.execute("MATCH (n) RETURN count(n)")
                    held.append(tx)
                if len(held) and k % 50 == 25:
                    held.pop().rollback()
        except Exception as e:  # reported by the main thread
            failures.append(e)
        finally:
            done.set()

    held = []
    thread = threading.Thread(target=writer)
    thread.start()
    seen = set()
    while not done.is_set():
        seen.add(view.number_of_edges)
    thread.join()
    assert failures == []
    assert seen <= {base, base + 1, base + 2}, seen
    one_graph(db, base)


def test_empty_database_and_repr(db):
    a = db.as_networkx()
    assert (a.number_of_nodes, a.number_of_edges, a.nodes(), a.edges()) == (0, 0, [], [])
    assert repr(a) == str(a) == "NetworkXAdapter(directed=true, nodes=0, edges=0)"
    build(db, 3, [(0, 1), (0, 1)])
    assert repr(db.as_networkx(False)) == "NetworkXAdapter(directed=false, nodes=3, edges=2)"


def test_arguments_are_converted_by_the_binding_layer(db):
    a = db.as_networkx()
    with pytest.raises(TypeError):
        a.number_of_nodes()  # a property: its value is an int
    with pytest.raises(AttributeError):
        a.number_of_nodes = 3
    for bad, error in ((-1, OverflowError), (2**64, OverflowError), ("x", TypeError), (None, TypeError), (1.0, TypeError)):
        with pytest.raises(error):
            a.neighbors(bad)
    with pytest.raises(TypeError, match="argument 'target'"):
        a.has_edge(0, "x")
    with pytest.raises(TypeError, match="missing required argument 'node_id'"):
        a.degree()
    assert a.has_edge(target=0, source=0) is False and a.in_degree(node_id=True) == 0


# ---- Algorithms ----

def partition(groups):
    return sorted(sorted(c) for c in groups)


def test_centralities_and_components_match_networkx(random_weighted):
    db, g, ids = random_weighted
    a = db.as_networkx()
    assert a.pagerank() == db.algorithms.pagerank() == a.pagerank(0.85, 100, 1e-6)
    reference = reference_pagerank(g, alpha=0.9, max_iter=1000, tol=1e-13)
    assert a.pagerank(alpha=0.9, max_iter=1000, tol=1e-13) == pytest.approx(reference, abs=1e-9)
    assert a.betweenness_centrality(False) == pytest.approx(nx.betweenness_centrality(g, normalized=False))
    assert a.betweenness_centrality() == pytest.approx(nx.betweenness_centrality(g))
    for wf in (False, True):
        assert a.closeness_centrality(wf) == pytest.approx(nx.closeness_centrality(g, wf_improved=wf))
    assert a.closeness_centrality() == a.closeness_centrality(False)
    components = a.connected_components()
    assert partition(components) == partition(nx.weakly_connected_components(g))
    assert sorted(n for c in components for n in c) == sorted(ids)


def path_cost(g, path, weight):
    return sum(g.edges[u, v][weight] if weight else 1 for u, v in zip(path, path[1:]))


@pytest.mark.parametrize("weight", ["w", None, "absent"])
def test_shortest_paths_match_networkx(random_weighted, weight):
    db, g, ids = random_weighted
    a = db.as_networkx()
    nx_weight = "w" if weight == "w" else None
    for s in ids[:5]:
        expected = nx.single_source_dijkstra_path_length(g, s, weight=nx_weight)
        lengths = a.shortest_path_length(s, weight=weight)
        assert lengths == pytest.approx(expected) and lengths[s] == 0.0
        assert all(type(d) is float for d in lengths.values())
        paths = a.shortest_path(s, weight=weight)
        assert paths.keys() == expected.keys() and paths[s] == [s]
        for t, path in paths.items():
            assert path[0] == s and path[-1] == t and path_cost(g, path, nx_weight) == expected[t]
        for t in ids[-5:]:
            if t in expected:
                path = a.shortest_path(s, t, weight)
                assert path_cost(g, path, nx_weight) == expected[t] == a.shortest_path_length(s, t, weight)
            else:
                for method in (a.shortest_path, a.shortest_path_length):
                    with pytest.raises(ValueError, match="^No path found$"):
                        method(s, t, weight)


def test_shortest_path_edge_cases(db):
    a, b, c, d = build(db, 4, [])
    for src, dst, w in [(a, b, 1), (b, d, 1), (a, c, 3), (c, b, -3)]:
        db.create_edge(src, dst, "E", {"w": w})
    x = db.as_networkx()
    # The single-target search stops when the target first leaves the heap; the full search goes
    # on and finds the cheaper way through the negative edge.
    assert x.shortest_path_length(a, d, "w") == 2.0 and x.shortest_path(a, d, "w") == [a, b, d]
    assert x.shortest_path_length(a, weight="w")[d] == 1.0 and x.shortest_path(a, weight="w")[d] == [a, c, b, d]
    assert x.shortest_path(99) == {} and x.shortest_path_length(99) == {}
    db.delete_node(db.create_node([]).id)  # a node that was there once is absent too
    gone = db.node_count + 1
    for args, message in [((99, a), "Source node 99 is not in the graph"), ((a, 99), "Target node 99 is not in the graph"),
                          ((99, 98), "Source node 99 is not in the graph"),
                          ((gone, a), f"Source node {gone} is not in the graph"), ((d, a), "No path found")]:
        for call in (x.shortest_path, x.shortest_path_length):
            with pytest.raises(ValueError, match=f"^{message}$"):
                call(*args)
    assert x.shortest_path(a, a) == [a] and x.shortest_path_length(a, None, None)[a] == 0.0
    with pytest.raises(TypeError, match="argument 'weight'"):
        x.shortest_path(a, weight=1)


@pytest.mark.parametrize("directed", [True, False])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_one_pair_searches_from_both_ends_find_networkx_lengths_for_every_pair(directed, seed):
    """Every ordered pair of a random multigraph (parallel edges, self-loops, weights 0 to 3 and
    some edges without one): the length is NetworkX's, the path one of that length, "No path
    found" where NetworkX finds none; unweighted, weighted, and by a key no edge has."""
    rng = random.Random(seed)
    n = 24
    db = korvane.KorvaneDB()
    ids = build(db, n, [])
    g = nx.MultiDiGraph() if directed else nx.MultiGraph()
    g.add_nodes_from(ids)
    for _ in range(45):
        a, b = ids[rng.randrange(n)], ids[rng.randrange(n)]
        w = rng.randint(0, 3) if rng.random() < 0.9 else None
        db.create_edge(a, b, "E", {"w": w} if w is not None else None)
        g.add_edge(a, b, w=1 if w is None else w)
    view = db.as_networkx(directed=directed)

    def cost(path, key):
        return sum(min(d[key] for d in g[a][b].values()) if key else 1 for a, b in zip(path, path[1:]))

    for weight, key in [(None, None), ("w", "w"), ("absent", None)]:
        lengths = dict(nx.all_pairs_dijkstra_path_length(g, weight=key)) if key else dict(nx.all_pairs_shortest_path_length(g))
        for s in ids:
            for t in ids:
                if t in lengths[s]:
                    length = view.shortest_path_length(s, t, weight)
                    path = view.shortest_path(s, t, weight)
                    assert type(length) is float and length == lengths[s][t], (s, t, weight)
                    assert path[0] == s and path[-1] == t and cost(path, key) == lengths[s][t], (s, t, weight)
                else:
                    for call in (view.shortest_path, view.shortest_path_length):
                        with pytest.raises(ValueError, match="^No path found$"):
                            call(s, t, weight)


def test_a_negative_weight_anywhere_leaves_the_pair_to_the_search_from_the_source(db):
    """The search from both ends would meet at a before it read the cycle's weights; a negative
    weight anywhere under the key gives the answer of the search from the source alone instead."""
    z, a, b, c, far = build(db, 5, [])
    edges = [db.create_edge(src, dst, "E", {"w": w}).id
             for src, dst, w in [(z, a, 1), (a, far, 50), (a, b, 1), (b, c, -3), (c, b, 1)]]
    x = db.as_networkx()
    with pytest.raises(ValueError, match="^Graph contains negative cycle$"):
        x.shortest_path_length(z, far, "w")
    db.set_edge_property(edges[3], "w", 3)
    assert x.shortest_path_length(z, far, "w") == 51.0 and x.shortest_path(z, far, "w") == [z, a, far]


def test_a_reachable_negative_cycle_raises_instead_of_hanging(db):
    a, b, c, far, z = build(db, 5, [])
    for src, dst, w in [(a, b, 1), (b, c, -3), (c, b, 1), (a, far, 50), (z, a, 1)]:
        db.create_edge(src, dst, "E", {"w": w})
    x = db.as_networkx()
    for call in [lambda: x.shortest_path(a, weight="w"), lambda: x.shortest_path_length(z, weight="w"),
                 lambda: x.shortest_path(a, far, "w"), lambda: x.shortest_path_length(z, far, "w")]:
        with pytest.raises(ValueError, match="^Graph contains negative cycle$"):
            call()
    # A target on the cycle leaves the heap before the cycle is proved: its path is returned.
    assert x.shortest_path(a, c, "w") == [a, b, c]
    assert x.shortest_path(far, weight="w") == {far: [far]}  # no cycle reachable from there
    assert x.shortest_path_length(a, far) == 1.0  # unweighted: no negative edge at all


def test_algorithm_arguments_and_the_empty_graph(db):
    a = db.as_networkx()
    assert (a.pagerank(), a.betweenness_centrality(), a.closeness_centrality(), a.connected_components()) == ({}, {}, {}, [])
    for call, error in [(lambda: a.pagerank(max_iter=-1), OverflowError), (lambda: a.pagerank(alpha=None), TypeError),
                        (lambda: a.pagerank(tol="x"), TypeError), (lambda: a.betweenness_centrality(1), TypeError),
                        (lambda: a.closeness_centrality(wf_improved=None), TypeError),
                        (lambda: a.shortest_path(-1), OverflowError), (lambda: a.shortest_path(0, "x"), TypeError)]:
        with pytest.raises(error):
            call()
    ids = build(db, 2, [(0, 1)])
    assert a.pagerank(alpha=1, max_iter=0, tol=0) == {ids[0]: 0.5, ids[1]: 0.5}


# ---- to_networkx ----

ALL_KINDS = {"null": None, "bool": True, "int": -2**63, "float": 2.5, "str": "héllo", "bytes": b"\x00\xff",
             "list": [1, "two", [3.0]], "map": {"b": 1, "a": [None]}, "big": 2**63 - 1}


def test_to_networkx_gives_the_graph_with_labels_types_and_properties(db):
    a = db.create_node(["A", "B"], {"age": 30, **ALL_KINDS})
    b = db.create_node([])
    e = db.create_edge(a.id, b.id, "KNOWS", {"since": 2019, "w": 0.5})
    db.create_edge(b.id, a.id, "BACK")
    g = db.as_networkx().to_networkx()
    assert type(g) is nx.DiGraph
    assert sorted(g.nodes) == [a.id, b.id] and all(type(n) is int for n in g.nodes)
    attrs = dict(g.nodes[a.id])
    assert sorted(attrs.pop("labels")) == ["A", "B"]
    assert attrs == {"age": 30, **ALL_KINDS}
    assert list(attrs) == sorted(attrs)  # properties in ascending key order, after the labels
    assert list(g.nodes[a.id])[0] == "labels" and g.nodes[b.id] == {"labels": []}
    assert g.edges[a.id, b.id] == {"type": "KNOWS", "since": 2019, "w": 0.5}
    assert g.edges[b.id, a.id] == {"type": "BACK"}
    assert e.id == 0 and db.node_count == 2 and db.edge_count == 2  # nothing changed


def test_to_networkx_undirected_gives_a_graph_and_passes_both_directions(db):
    ids = build(db, 3, [(0, 1), (2, 1)])
    g = db.as_networkx(False).to_networkx()
    assert type(g) is nx.Graph and sorted(g.nodes) == ids
    assert sorted((*sorted((u, v)), t) for u, v, t in g.edges(data="type")) == [(ids[0], ids[1], "E"), (ids[1], ids[2], "E")]


class DictSubclass(dict):
    pass


def through_add_edge(graph_class):
    """A subclass of graph_class whose dictionaries are not plain dicts, which to_networkx fills
    through its add_node and add_edge, the way NetworkX itself builds a graph."""
    return type("Through" + graph_class.__name__, (graph_class,), {"node_attr_dict_factory": DictSubclass})


def graph_rows(g):
    """Everything a graph holds, with types and orders: nodes and their attributes, then each
    node's neighbours with their edge attributes (and its predecessors when directed)."""
    rows = [repr(list(g.nodes(data=True)))]
    rows += [repr((u, list(nbrs.items()))) for u, nbrs in g.adj.items()]
    if g.is_directed():
        rows += [repr((v, list(preds.items()))) for v, preds in g.pred.items()]
    return rows


@pytest.mark.parametrize("directed", [True, False])
def test_to_networkx_makes_what_add_node_and_add_edge_make(db, monkeypatch, directed):
    a = db.create_node(["A", "B"], {"age": 30, **ALL_KINDS, "when": datetime.datetime(2021, 5, 6, 7, 8, 9, 5)})
    b = db.create_node([], {"labels": "mine"})
    c = db.create_node(["C"], {"n": 2**40, "f": -0.0, "t": True})
    for src, dst, kind, props in [(a, b, "KNOWS", {"w": 0.5, **ALL_KINDS}), (b, a, "BACK", None), (a, b, "AGAIN", {"x": 1}),
                                  (c, c, "SELF", {"type": 3}), (c, a, "E", {"w": 2}), (b, c, "E", {})]:
        db.create_edge(src.id, dst.id, kind, props)
    db.delete_node(db.create_node(["Gone"]).id)
    graph_class = nx.DiGraph if directed else nx.Graph
    fast = db.as_networkx(directed).to_networkx()
    monkeypatch.setattr(nx, graph_class.__name__, through_add_edge(graph_class))
    slow = db.as_networkx(directed).to_networkx()
    assert type(fast) is graph_class and type(slow) is not graph_class
    assert nx.utils.graphs_equal(fast, slow) and graph_rows(fast) == graph_rows(slow)
    assert fast.graph == {}
    # One attribute dict per edge, reached from both ends, as NetworkX keeps it.
    for u, v in fast.edges:
        assert (fast.pred[v][u] if directed else fast.adj[v][u]) is fast.adj[u][v]
    fast.edges[c.id, a.id]["w"] = 5
    assert (fast.pred[a.id][c.id] if directed else fast.adj[a.id][c.id])["w"] == 5
    fast.add_edge(a.id, 7, type="NEW")
    fast.remove_node(b.id)
    assert sorted(fast.nodes) == sorted([a.id, c.id, 7]) and fast.number_of_edges() == 3


@pytest.mark.parametrize("directed", [True, False])
def test_parallel_edges_become_the_last_edge_whole_never_a_mix(db, directed):
    a, b, c = (db.create_node([]).id for _ in range(3))
    db.create_edge(a, b, "KNOWS", {"w": 1.5, "since": 2019})
    db.create_edge(a, c, "X")
    db.create_edge(a, b, "LIKES", {"stars": 5})
    db.create_edge(b, a, "BACK", {"w": 9.0})
    g = db.as_networkx(directed).to_networkx()
    if directed:
        assert list(g.edges(data=True)) == [(a, b, {"type": "LIKES", "stars": 5}), (a, c, {"type": "X"}),
                                            (b, a, {"type": "BACK", "w": 9.0})]
    else:  # one pair either way round: the last of the three edges between a and b
        assert g.number_of_edges() == 2 and g.edges[a, b] == {"type": "BACK", "w": 9.0}
        assert g.edges[a, c] == {"type": "X"}


@pytest.mark.parametrize("collecting", [True, False])
def test_to_networkx_leaves_the_garbage_collector_as_it_found_it(db, collecting):
    build(db, 2, [(0, 1)])
    was = gc.isenabled()
    try:
        (gc.enable if collecting else gc.disable)()
        assert db.as_networkx().to_networkx().number_of_edges() == 1
        assert gc.isenabled() is collecting
    finally:
        (gc.enable if was else gc.disable)()


def test_properties_named_labels_or_type_stand_in_their_place(db):
    a = db.create_node(["A"], {"labels": "mine", "x": 1})
    db.create_edge(a.id, a.id, "T", {"type": 7, "y": 2})
    g = db.as_networkx().to_networkx()
    assert g.nodes[a.id] == {"labels": "mine", "x": 1} and list(g.nodes[a.id]) == ["labels", "x"]
    assert g.edges[a.id, a.id] == {"type": 7, "y": 2}


def test_timestamps_leave_as_naive_utc_datetimes(db):
    when = datetime.datetime(2021, 5, 6, 7, 8, 9, 123456, tzinfo=UTC)
    a = db.create_node([], {"t": when})
    assert db.as_networkx().to_networkx().nodes[a.id]["t"] == when.replace(tzinfo=None)


def test_to_networkx_without_networkx_raises_the_import_error(db, monkeypatch):
    build(db, 2, [(0, 1)])
    monkeypatch.setitem(sys.modules, "networkx", None)
    with pytest.raises(ImportError):
        db.as_networkx().to_networkx()
    assert (db.node_count, db.edge_count) == (2, 1)


class Recorder:
    """A stand-in for the networkx module whose graphs record their calls; `on_add` runs inside
    each add_node / add_edge call."""

    def __init__(self, on_add=None):
        self.on_add = on_add
        self.graphs = []
        recorder = self

        class Graph:
            def __init__(self):
                self.calls = []
                recorder.graphs.append(self)

            def add_node(self, n, **attr):
                self.calls.append(("node", n, attr))
                if recorder.on_add:
                    recorder.on_add()

            def add_edge(self, u, v, **attr):
                self.calls.append(("edge", u, v, attr))
                if recorder.on_add:
                    recorder.on_add()

        self.DiGraph = self.Graph = Graph


def test_networkx_code_may_call_back_into_the_database(db, monkeypatch):
    ids = build(db, 3, [(0, 1), (1, 2)])
    adapter = db.as_networkx()
    seen = []

    def call_back():
        # Reads and writes from inside NetworkX code: no engine lock is held while it runs.
        seen.append((adapter.number_of_nodes, len(adapter.edges())))
        db.create_node(["Late"])

    recorder = Recorder(call_back)
    monkeypatch.setitem(sys.modules, "networkx", recorder)
    g = adapter.to_networkx()
    # The graph is what was there when it was read; the writes made meanwhile are not in it.
    assert sorted(c[1] for c in g.calls if c[0] == "node") == ids
    assert sorted((c[1], c[2]) for c in g.calls if c[0] == "edge") == [(ids[0], ids[1]), (ids[1], ids[2])]
    assert seen[0] == (3, 2) and seen[-1] == (7, 2) and db.node_count == 8


def test_exceptions_from_networkx_reach_the_caller_unchanged(db, monkeypatch):
    build(db, 2, [(0, 1)])

    class Boom(Exception):
        pass

    def fail():
        raise Boom("no more")

    monkeypatch.setitem(sys.modules, "networkx", Recorder(fail))
    with pytest.raises(Boom, match="no more"):
        db.as_networkx().to_networkx()
    assert (db.node_count, db.edge_count) == (2, 1)


# ---- from_networkx ----

def convert(g):
    adapter = NXA.from_networkx(g)
    assert type(adapter) is NXA
    return adapter, adapter.to_networkx()


def test_from_networkx_renumbers_nodes_in_the_graph_order():
    g = nx.DiGraph()
    g.add_nodes_from([10, 20, 30])
    g.add_edge(20, 30)
    adapter, back = convert(g)
    assert sorted(adapter.nodes()) == [0, 1, 2] and adapter.edges() == [(1, 2)]
    assert adapter.is_directed is True and repr(adapter) == "NetworkXAdapter(directed=true, nodes=3, edges=1)"
    assert dict(back.nodes(data=True)) == {0: {"labels": ["Node"]}, 1: {"labels": ["Node"]}, 2: {"labels": ["Node"]}}
    assert list(back.edges(data=True)) == [(1, 2, {"type": "EDGE"})]


def test_edges_are_read_with_their_data_even_with_a_node_keyed_1():
    # g.edges(True) would be taken by NetworkX as the edges of node True, that is node 1.
    g = nx.DiGraph()
    g.add_edge(0, 1, type="A", w=1)
    g.add_edge(1, 2, type="B", w=2)
    g.add_edge(2, 0, type="C", w=3)
    _, back = convert(g)
    assert sorted(back.edges(data=True)) == [(0, 1, {"type": "A", "w": 1}), (1, 2, {"type": "B", "w": 2}),
                                             (2, 0, {"type": "C", "w": 3})]


@pytest.mark.parametrize("given, labels", [
    (None, ["Node"]),            # no "labels" attribute
    ("A", ["Node"]),             # a str is not a list of labels
    (["A"], ["A"]),
    (("A", "B"), ["A", "B"]),
    ([], []),
    ([1, "A"], ["Node"]),
    (5, ["Node"]),
    ({"A"}, ["Node"]),           # a set is not a sequence
])
def test_node_labels_come_from_a_sequence_of_str(given, labels):
    g = nx.Graph()
    g.add_node(0, **({} if given is None else {"labels": given}), x=1)
    adapter, back = convert(g)
    assert sorted(back.nodes[0].pop("labels")) == sorted(labels)
    assert back.nodes[0] == {"x": 1}  # "labels" is never stored as a property


@pytest.mark.parametrize("given, edge_type", [(None, "EDGE"), ("R", "R"), (5, "EDGE"), (["R"], "EDGE")])
def test_edge_type_comes_from_a_str(given, edge_type):
    g = nx.DiGraph()
    g.add_edge(0, 1, **({} if given is None else {"type": given}), w=2)
    _, back = convert(g)
    assert back.edges[0, 1] == {"type": edge_type, "w": 2}


def test_attributes_that_cannot_convert_are_left_out():
    g = nx.DiGraph()
    g.add_node(0, keep=1, bad=set(), obj=object(), nested=[1, {2}])
    g.nodes[0][7] = "int key"
    g.add_edge(0, 0, keep=2.5, bad={1: 2})  # a dict with a key that is not a str
    _, back = convert(g)
    assert back.nodes[0] == {"labels": ["Node"], "keep": 1}
    assert back.edges[0, 0] == {"type": "EDGE", "keep": 2.5}


def test_multigraph_parallel_edges_each_become_an_edge():
    g = nx.MultiDiGraph()
    g.add_edge(0, 1, w=1)
    g.add_edge(0, 1, w=2)
    g.add_edge(1, 0, w=3)
    adapter = NXA.from_networkx(g)
    assert sorted(adapter.edges()) == [(0, 1), (0, 1), (1, 0)] and adapter.number_of_edges == 3
    assert adapter.neighbors(0) == [1, 1] and adapter.out_degree(0) == 2


def test_undirected_and_empty_graphs():
    empty = NXA.from_networkx(nx.Graph())
    assert (empty.is_directed, empty.number_of_nodes, empty.number_of_edges) == (False, 0, 0)
    assert NXA.from_networkx(nx.DiGraph()).is_directed is True
    g = nx.Graph([(0, 1), (1, 2)])
    adapter, back = convert(g)
    assert adapter.number_of_edges == 2 and type(back) is nx.Graph
    assert nx.utils.graphs_equal(nx.Graph(back.edges()), nx.Graph(g.edges()))


class Duck:
    """Anything that answers is_directed, nodes and edges in NetworkX's way will do."""

    def __init__(self, nodes, edges, directed=True):
        self._nodes, self._edges, self._directed = nodes, edges, directed

    def is_directed(self):
        return self._directed

    def nodes(self, data=False):
        assert data is True
        return iter(self._nodes)

    def edges(self, data=False):
        assert data is True
        return self._edges


def test_any_object_answering_like_networkx_will_do():
    class Mapping:
        def __getitem__(self, key):
            if key == "labels":
                return ["M"]
            raise KeyError(key)

    adapter, back = convert(Duck([(5, {"labels": ["A"]}), (6, Mapping()), (5, {})],
                                 [(5, 6, {"type": "T"}), (6, 99, {}), (99, 5, {}), (6, 5, {"k": "v"})]))
    # A repeated key names the later node; edges with an unknown key are left out and use no id.
    assert sorted(adapter.nodes()) == [0, 1, 2]
    assert back.nodes[1] == {"labels": ["M"]} and back.nodes[2] == {"labels": ["Node"]}
    assert sorted(back.edges(data=True)) == [(1, 2, {"type": "EDGE", "k": "v"}), (2, 1, {"type": "T"})]


@pytest.mark.parametrize("nodes, edges, error", [
    ([("a", {})], [], TypeError),          # string node keys raise at the first node
    ([(2**63, {})], [], OverflowError),
    ([[0, {}]], [], TypeError),            # an item must be a tuple
    ([(0,)], [], IndexError),
    ([(0, {})], [(0, "b", {})], TypeError),
    ([(0, {})], [(0, 0)], IndexError),
    ([(0, {})], 5, TypeError),              # edges() that cannot be iterated
])
def test_malformed_graphs_raise(nodes, edges, error):
    with pytest.raises(error):
        NXA.from_networkx(Duck(nodes, edges))


def test_methods_of_g_that_fail_or_answer_wrongly_raise():
    with pytest.raises(TypeError, match="is_directed"):
        NXA.from_networkx(Duck([], [], directed=1))
    for no_graph, name in [(42, "int"), (None, "NoneType"), (object(), "object"), ("G", "str")]:
        with pytest.raises(TypeError, match=f"^from_networkx\\(\\) expected a NetworkX graph, not {name}$"):
            NXA.from_networkx(no_graph)

    class Stopping(Duck):
        @property
        def edges(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):  # only a missing method means "no graph"
        NXA.from_networkx(Stopping([], []))

    class Interrupting(dict):
        def __getitem__(self, key):
            raise KeyboardInterrupt

    # Only an absent or unusable attribute falls back to "Node"; an interrupt is not swallowed.
    with pytest.raises(KeyboardInterrupt):
        NXA.from_networkx(Duck([(0, Interrupting())], []))


LABELS_LEFT = '1 node whose "labels" is not a list of str (labelled "Node")'
TYPE_LEFT = '1 edge whose "type" is not a str (typed "EDGE")'


@pytest.mark.parametrize("nodes, edges, left_out", [
    ([(0, {"labels": ["A"], "x": 1})], [(0, 0, {"type": "T", "w": 2})], None),
    ([(0, {}), (1, {"x": 2})], [(0, 1, {})], None),  # no "labels" or "type" at all is not left out
    ([(0, {"labels": "A"})], [], LABELS_LEFT),
    ([(0, {"labels": [1, "A"]}), (1, {"labels": None})], [], LABELS_LEFT.replace("1 node whose", "2 nodes whose")),
    ([(0, {})], [(0, 0, {"type": 5})], TYPE_LEFT),
    ([(0, {})], [(0, 1, {}), (2, 0, {}), (0, 0, {})], "2 edges to or from a node the graph does not list"),
    ([(0, {7: "a", "s": {1}})], [(0, 0, {"b": object()})],
     "1 attribute whose key is not a str; 2 attributes whose value cannot be stored"),
    ([(0, {"labels": "A"})], [(0, 0, {"type": ["T"], 1: 2}), (0, 3, {})],
     f"{LABELS_LEFT}; {TYPE_LEFT}; 1 attribute whose key is not a str; 1 edge to or from a node the graph does not list"),
])
def test_what_from_networkx_leaves_out_is_counted_in_one_warning(caplog, nodes, edges, left_out):
    with caplog.at_level(logging.WARNING, logger="korvane"):
        NXA.from_networkx(Duck(nodes, edges))
    ours = [(r.name, r.levelno, r.getMessage()) for r in caplog.records if r.getMessage().startswith("from_networkx")]
    assert ours == ([] if left_out is None else [("korvane", logging.WARNING, f"from_networkx() left out {left_out}")])


class Attrs(collections.abc.MutableMapping):
    """An attribute dict that is no dict: what a graph class's factories may make."""

    def __init__(self):
        self.d = {}

    def __getitem__(self, k):
        return self.d[k]

    def __setitem__(self, k, v):
        self.d[k] = v

    def __delitem__(self, k):
        del self.d[k]

    def __iter__(self):
        return iter(self.d)

    def __len__(self):
        return len(self.d)


def with_mapping_attrs(cls):
    return type("Mapping" + cls.__name__, (cls,), {"node_attr_dict_factory": Attrs, "edge_attr_dict_factory": Attrs})


MAPPING_NODES = [(0, {"labels": ["P"], "name": "a", 7: "key", "s": {1}}), (1, {"x": 1.5, "labels": "bad"}), (2, {})]
MAPPING_EDGES = [(0, 1, {"w": 5, "type": "R", "o": object()}), (1, 2, {"type": 3, "tag": "t"}), (0, 0, {})]


@pytest.mark.parametrize("cls", [nx.Graph, nx.DiGraph, nx.MultiGraph, nx.MultiDiGraph])
def test_attributes_are_read_from_any_mapping_as_from_a_dict(caplog, cls):
    # The same graph with NetworkX's dicts and with a Mapping of its own gives the same database
    # and the same warning.
    def converted(graph_class):
        g = graph_class()
        g.add_nodes_from(MAPPING_NODES)
        g.add_edges_from(MAPPING_EDGES)
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="korvane"):
            back = NXA.from_networkx(g).to_networkx()
        warnings = [r.getMessage() for r in caplog.records if r.getMessage().startswith("from_networkx")]
        return dict(back.nodes(data=True)), sorted((u, v, sorted(d.items())) for u, v, d in back.edges(data=True)), warnings

    mapped = with_mapping_attrs(cls)
    g = mapped()
    g.add_node(0, a=1)
    assert type(g.nodes[0]) is Attrs
    expected = converted(cls)
    assert expected[0][0] == {"labels": ["P"], "name": "a"}
    assert expected[2] == ['from_networkx() left out 1 node whose "labels" is not a list of str (labelled "Node"); '
                           '1 edge whose "type" is not a str (typed "EDGE"); 1 attribute whose key is not a str; '
                           '2 attributes whose value cannot be stored']
    assert converted(mapped) == expected


class RaisingItems(Attrs):
    def items(self):
        raise LookupError("no items")


class OddItems(Attrs):
    def items(self):
        return [("a", 1), "b"]


@pytest.mark.parametrize("attrs, error, match", [
    (RaisingItems, LookupError, "^no items$"),
    (OddItems, TypeError, r"^from_networkx\(\) attribute items must be \(key, value\) pairs, not str$"),
])
def test_a_mapping_whose_items_cannot_be_read_raises(attrs, error, match):
    a = attrs()
    a["x"] = 1
    with pytest.raises(error, match=match):
        NXA.from_networkx(Duck([(0, a)], []))


def test_an_attribute_dict_changed_during_its_conversion_raises():
    data = {"a": 1}

    class Shrinking:
        def __index__(self):
            data.clear()  # conversion runs this code, which empties the dict being walked
            return 1

    data["b"] = Shrinking()
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        NXA.from_networkx(Duck([(0, data)], []))


# ---- Round trips ----

def relabelled(g):
    """g with its nodes renumbered 0, 1, 2, ... in its own order, as from_networkx numbers them."""
    return nx.relabel_nodes(g, {n: i for i, n in enumerate(g.nodes)})


@pytest.mark.parametrize("directed", [True, False])
def test_database_to_networkx_and_back_keeps_everything(db, directed):
    people = [db.create_node(["Person", "Admin"] if i % 2 else ["Person"], {"name": f"p{i}", "i": i}) for i in range(5)]
    db.create_node([], dict(ALL_KINDS))
    for i, (a, b) in enumerate([(0, 1), (1, 2), (2, 0), (3, 4), (4, 4)]):
        db.create_edge(people[a].id, people[b].id, "KNOWS" if i % 2 else "LIKES", {"w": i / 2, "tag": str(i)})
    first = db.as_networkx(directed).to_networkx()
    adapter = NXA.from_networkx(first)
    again = adapter.to_networkx()
    assert adapter.is_directed is directed and type(again) is type(first)
    expected = relabelled(first)
    for n, attrs in expected.nodes(data=True):
        got = dict(again.nodes[n])
        assert sorted(got.pop("labels")) == sorted(attrs["labels"])
        assert got == {k: v for k, v in attrs.items() if k != "labels"}
    def edge_rows(g):
        ends = (lambda u, v: (u, v)) if directed else (lambda u, v: (min(u, v), max(u, v)))
        return sorted((*ends(u, v), sorted(d.items())) for u, v, d in g.edges(data=True))

    assert edge_rows(again) == edge_rows(expected)


SCALARS = st.one_of(st.none(), st.booleans(), st.integers(-2**63, 2**63 - 1), st.text(max_size=5), st.binary(max_size=5),
                    st.floats(allow_nan=False))
VALUES = st.recursive(SCALARS, lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=3), inner,
                                                                                           max_size=3), max_leaves=6)
ATTRS = st.dictionaries(st.text(min_size=1, max_size=4).filter(lambda k: k not in ("labels", "type")), VALUES, max_size=3)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(n=st.integers(0, 6), data=st.data())
def test_networkx_graphs_round_trip(n, data):
    g = nx.DiGraph()
    for i in range(n):
        g.add_node(i * 7 - 3, labels=data.draw(st.lists(st.sampled_from("ABC"), unique=True)), **data.draw(ATTRS))
    keys = list(g.nodes)
    if keys:
        for _ in range(data.draw(st.integers(0, 8))):
            u, v = data.draw(st.sampled_from(keys)), data.draw(st.sampled_from(keys))
            g.add_edge(u, v, type=data.draw(st.sampled_from(["R", "S"])), **data.draw(ATTRS))
    adapter = NXA.from_networkx(g)
    back = adapter.to_networkx()
    expected = relabelled(g)
    assert adapter.number_of_nodes == n and adapter.number_of_edges == g.number_of_edges()
    for node, attrs in expected.nodes(data=True):
        got = dict(back.nodes[node])
        assert sorted(got.pop("labels")) == sorted(attrs["labels"])
        assert got == {k: v for k, v in attrs.items() if k != "labels"}
    assert sorted(back.edges) == sorted(expected.edges)
    for u, v, attrs in expected.edges(data=True):
        assert back.edges[u, v] == attrs


# ---- The undirected view and NetworkX's numbers, graph by graph ----

def seeded_graph(kind, seed=7, n=40, m=110):
    """A seeded random graph with integer weights "w" (1 to 9): "multi" is an undirected
    multigraph with self-loops and parallel edges, "directed" and "undirected" simple graphs."""
    rng = random.Random(seed)
    g = {"multi": nx.MultiGraph, "directed": nx.DiGraph, "undirected": nx.Graph}[kind]()
    g.add_nodes_from(range(n))
    while g.number_of_edges() < m:
        u, v = rng.randrange(n), rng.randrange(n)
        if kind == "multi" and rng.random() < 0.15:
            v = u
        if kind == "multi" and rng.random() < 0.2 and g.number_of_edges():
            u, v = rng.choice([e[:2] for e in g.edges])  # one more edge between a joined pair
        if kind != "multi" and (u == v or g.has_edge(u, v)):
            continue
        g.add_edge(u, v, w=rng.randint(1, 9))
    return g


NX_GRAPHS = {
    "karate": nx.karate_club_graph,
    "les_miserables": lambda: nx.convert_node_labels_to_integers(nx.les_miserables_graph()),
    "random_multi": lambda: seeded_graph("multi"),
    "random_directed": lambda: seeded_graph("directed"),
    "random_undirected": lambda: seeded_graph("undirected"),
}


@pytest.fixture(params=sorted(NX_GRAPHS))
def nx_graph(request):
    """(the NetworkX graph, its view through from_networkx), node keys equal to the ids."""
    g = NX_GRAPHS[request.param]()
    v = korvane.NetworkXAdapter.from_networkx(g)
    assert sorted(v.nodes()) == sorted(g.nodes) == list(range(len(g)))
    assert v.is_directed == g.is_directed()
    return g, v


def close(ours, theirs):
    assert ours.keys() == theirs.keys()
    return all(abs(ours[k] - theirs[k]) <= 1e-9 for k in theirs)


def test_the_view_answers_as_the_networkx_graph(nx_graph):
    g, v = nx_graph
    assert (v.number_of_nodes, v.number_of_edges) == (g.number_of_nodes(), g.number_of_edges())
    ends = sorted if g.is_directed() else (lambda e: sorted(tuple(sorted(x)) for x in e))
    assert ends(v.edges()) == ends(e[:2] for e in g.edges)
    edges_of = g.out_edges if g.is_directed() else g.edges
    for n in g:
        # One neighbour per edge (NetworkX lists each once): the other end, a self-loop once.
        assert sorted(v.neighbors(n)) == sorted(b for _, b in edges_of(n)), n
        assert v.degree(n) == g.degree(n), n
        if not g.is_directed():
            assert v.in_degree(n) == v.out_degree(n) == g.degree(n), n
        for m in g:
            assert v.has_edge(n, m) == g.has_edge(n, m), (n, m)
    assert partition(v.connected_components()) == partition(
        nx.weakly_connected_components(g) if g.is_directed() else nx.connected_components(g))


def test_the_view_computes_networkx_centralities(nx_graph):
    g, v = nx_graph
    for normalized in (True, False):
        assert close(v.betweenness_centrality(normalized), nx.betweenness_centrality(g, normalized=normalized)), normalized
    for wf in (False, True):
        assert close(v.closeness_centrality(wf), nx.closeness_centrality(g, wf_improved=wf)), wf
    directed = g if g.is_directed() else g.to_directed()  # each undirected edge both ways, a loop once
    assert close(v.pagerank(alpha=0.85, max_iter=1000, tol=1e-14), reference_pagerank(directed, tol=1e-15))


def test_the_view_finds_networkx_shortest_paths(nx_graph):
    g, v = nx_graph
    weight = "weight" if "weight" in next(iter(g.edges(data=True)))[2] else "w"

    def cost(path, w):
        if g.is_multigraph():
            return sum(min(d[w] for d in g[a][b].values()) if w else 1 for a, b in zip(path, path[1:]))
        return sum(g[a][b][w] if w else 1 for a, b in zip(path, path[1:]))

    for s in list(g)[:: max(1, len(g) // 8)]:
        for w in (None, weight):
            expected = nx.single_source_dijkstra_path_length(g, s, weight=w) if w else nx.single_source_shortest_path_length(g, s)
            assert close(v.shortest_path_length(s, weight=w), {k: float(d) for k, d in expected.items()}), (s, w)
            paths = v.shortest_path(s, weight=w)
            assert all(p[0] == s and p[-1] == t and abs(cost(p, w) - expected[t]) <= 1e-9 for t, p in paths.items())
            for t in list(g)[-3:]:
                if t in expected:
                    assert abs(cost(v.shortest_path(s, t, w), w) - expected[t]) <= 1e-9
                else:
                    with pytest.raises(ValueError, match="^No path found$"):
                        v.shortest_path(s, t, w)


def test_as_networkx_undirected_is_the_same_view_of_the_stored_graph():
    g = nx.karate_club_graph()
    db = korvane.KorvaneDB()
    ids = build(db, len(g), list(g.edges))
    assert ids == list(range(len(g)))
    v = db.as_networkx(directed=False)
    assert v.degree(33) == 17 and v.shortest_path(33, 0) == [33, 8, 0]
    assert abs(v.betweenness_centrality()[0] - nx.betweenness_centrality(g)[0]) <= 1e-9
    # The directed view and the algorithms keep the stored direction and their own factors.
    d = db.as_networkx()
    assert d.degree(33) == 17 and d.out_degree(33) == 0 and d.betweenness_centrality()[0] == 0.0
    with pytest.raises(ValueError, match="^No path found$"):
        d.shortest_path(33, 0)
    assert db.algorithms.betweenness_centrality()[0] == 0.0
