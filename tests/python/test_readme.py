"""The README holds: every Python block of its "Queries" section runs in order in one namespace,
and each statement marked "# -> value" (on its last line, or on a comment line right after it)
gives that value; and each statement of the other sections checked here is in the README and does
what it says (the table of differences from NetworkX run on both)."""

import ast
import inspect
import math
import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
EXPECTED = re.compile(r"#\s*->\s*(.+)$")


def section(text, title):
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def python_blocks(text):
    return re.findall(r"```python\n(.*?)```", text, flags=re.S)


def expectation(lines, statement):
    """The value the statement is marked with, or None."""
    last = lines[statement.end_lineno - 1]
    found = EXPECTED.search(last[statement.end_col_offset:])
    following = lines[statement.end_lineno] if statement.end_lineno < len(lines) else ""
    if not found and following.lstrip().startswith("#"):
        found = EXPECTED.search(following)
    return ast.literal_eval(found.group(1).strip()) if found else None


def run_block(source, namespace):
    lines = source.splitlines()
    checked = 0
    for statement in ast.parse(source).body:
        expected = expectation(lines, statement)
        if expected is None:
            exec(compile(ast.Module([statement], []), str(README), "exec"), namespace)
            continue
        assert isinstance(statement, ast.Expr), ast.unparse(statement)
        value = eval(compile(ast.Expression(statement.value), str(README), "eval"), namespace)
        assert value == expected, ast.unparse(statement)
        checked += 1
    return checked


def test_the_query_examples_run_as_shown(capsys):
    blocks = python_blocks(section(README.read_text(encoding="utf-8"), "Queries"))
    assert len(blocks) >= 3
    namespace = {}
    checked = 0
    for i, block in enumerate(blocks):
        checked += run_block(block, namespace)
        if i == 0:
            # The first block prints its rows.
            assert capsys.readouterr().out == "Cid 2\nAnn 1\nBob 1\n"
    assert checked >= 4


# ---- The statements of the other sections, each checked against the module ----

def phrase_in(title, phrase):
    """The README says `phrase` (line breaks and indentation aside) in the section `title`."""
    text = " ".join(section(README.read_text(encoding="utf-8"), title).split())
    assert " ".join(phrase.split()) in text, phrase


def fresh(n, edges):
    """A database of n nodes (ids 0 .. n-1) and the given (a, b) or (a, b, w) edges."""
    import korvane

    db = korvane.KorvaneDB()
    assert [db.create_node(["N"]).id for _ in range(n)] == list(range(n))
    for e in edges:
        db.create_edge(e[0], e[1], "E", properties(e))
    return db


def properties(edge):
    """An (a, b) edge has none, an (a, b, w) edge the weight "w", an (a, b, dict) edge that dict."""
    if len(edge) < 3:
        return None
    return edge[2] if isinstance(edge[2], dict) else {"w": edge[2]}


def raises(call):
    """The class of what call() raises, or its value."""
    try:
        return call()
    except Exception as e:  # the table names the class
        return type(e)


def differences():
    nx = __import__("networkx")
    nan = float("nan")
    path = [(0, 1), (1, 2)]
    parallel = [(0, 1), (0, 1), (1, 3), (0, 2), (2, 3)]
    chorded = [(0, 1), (1, 2), (2, 3), (3, 0), (0, 2)]
    return [
        # (the call as the table names it, nodes, edges, korvane's answer, NetworkX's answer)
        ("`kcore()`, edges a->b and b->a", 2, [(0, 1), (1, 0)],
         lambda db: db.algorithms.kcore(), {0: 1, 1: 1, "max_core": 1},
         lambda g: nx.core_number(nx.DiGraph(g)), {0: 2, 1: 2}),
        ("`degree_centrality(True)`, one node", 1, [],
         lambda db: db.algorithms.degree_centrality(True), {0: 0.0},
         lambda g: nx.degree_centrality(g), {0: 1.0}),
        ('`max_flow(s, t, "c")`, one edge s->t without "c"', 2, [(0, 1)],
         lambda db: db.algorithms.max_flow(0, 1, "c")["max_flow"], 1.0,
         lambda g: raises(lambda: nx.maximum_flow_value(nx.DiGraph(g), 0, 1, capacity="c")), nx.NetworkXUnbounded),
        ('`prim("w")`, edges a-b and c-d', 4, [(0, 1, 1.0), (2, 3, 1.0)],
         lambda db: db.algorithms.prim("w", 0)["edges"], [(0, 1, 1.0)],
         lambda g: sorted(nx.minimum_spanning_tree(nx.Graph(g), weight="w", algorithm="prim").edges), [(0, 1), (2, 3)]),
        ('`kruskal("w")`, a NaN weight', 3, [(0, 1, nan), (1, 2, 1.0)],
         lambda db: str(db.algorithms.kruskal("w")["total_weight"]), "nan",
         lambda g: raises(lambda: nx.minimum_spanning_tree(nx.Graph(g), weight="w")), ValueError),
        ("`dijkstra(99, t)`, `dijkstra(99)`, `bfs(99)`, `as_quorix().shortest_path(99, t)`, no node 99", 2, [(0, 1)],
         lambda db: [db.algorithms.dijkstra(99, 0), db.algorithms.dijkstra(99), db.algorithms.bfs(99),
                     db.as_quorix().shortest_path(99, 0)], [None, {}, [], None],
         lambda g: [raises(lambda: nx.dijkstra_path(g, 99, 0)), raises(lambda: nx.single_source_dijkstra(g, 99)),
                    raises(lambda: list(nx.bfs_edges(g, 99)))],
         [nx.NodeNotFound, nx.NodeNotFound, nx.NetworkXError]),
        ("`betweenness_centrality()`, path a->b->c", 3, path,
         lambda db: db.algorithms.betweenness_centrality(), {0: 0.0, 1: 1.0, 2: 0.0},
         lambda g: nx.betweenness_centrality(g), {0: 0.0, 1: 0.5, 2: 0.0}),
        ("`betweenness_centrality(False)`, a->b twice, b->d, a->c, c->d", 4, parallel,
         lambda db: {k: round(v, 12) for k, v in db.algorithms.betweenness_centrality(False).items()},
         {0: 0.0, 1: round(2 / 3, 12), 2: round(1 / 3, 12), 3: 0.0},
         lambda g: nx.betweenness_centrality(g, normalized=False), {0: 0.0, 1: 0.5, 2: 0.5, 3: 0.0}),
        ("`closeness_centrality()`, edge a->b", 2, [(0, 1)],
         lambda db: db.algorithms.closeness_centrality(), {0: 1.0, 1: 0.0},
         lambda g: nx.closeness_centrality(g), {0: 0.0, 1: 1.0}),
        ("`as_networkx().closeness_centrality()`, edge b->a, a third node c", 3, [(1, 0)],
         lambda db: db.as_networkx().closeness_centrality(), {0: 1.0, 1: 0.0, 2: 0.0},
         lambda g: nx.closeness_centrality(g), {0: 0.5, 1: 0.0, 2: 0.0}),
        ('`pagerank()`, `as_networkx().pagerank()`, edges a->b with "weight" 9 and a->c with "weight" 1', 3,
         [(0, 1, {"weight": 9}), (0, 2, {"weight": 1})],
         lambda db: [r[1] == r[2] for r in (db.algorithms.pagerank(), db.as_networkx().pagerank())], [True, True],
         lambda g: [round(nx_pagerank(g)[k], 3) for k in (1, 2)], [0.458, 0.282]),
        ("`pagerank(max_iterations=1)`, `as_networkx().pagerank(max_iter=1)`, path a->b->c", 3, path,
         lambda db: [sorted(db.algorithms.pagerank(max_iterations=1)), sorted(db.as_networkx().pagerank(max_iter=1))],
         [[0, 1, 2], [0, 1, 2]],
         lambda g: raises(lambda: nx_pagerank(g, max_iter=1)), nx.PowerIterationFailedConvergence),
        ("`pagerank()`, cycle a->b->c->d->a and a->c", 4, chorded,
         lambda db: [0 < max(abs(r[k] - nx_pagerank(nx.DiGraph(chorded))[k]) for k in r) < 1e-5
                     for r in (db.algorithms.pagerank(), db.as_networkx().pagerank())], [True, True],
         lambda g: {k: round(v, 5) for k, v in nx_pagerank(g).items()},
         {k: round(v, 5) for k, v in fresh(4, chorded).algorithms.pagerank().items()}),
        ("`topological_sort()`, edges a->b and b->a", 2, [(0, 1), (1, 0)],
         lambda db: db.algorithms.topological_sort(), None,
         lambda g: raises(lambda: list(nx.topological_sort(g))), nx.NetworkXUnfeasible),
        ("`dijkstra(a, b)`, `as_quorix().shortest_path(a, b)`, only an edge b->a", 2, [(1, 0)],
         lambda db: [db.algorithms.dijkstra(0, 1), db.as_quorix().shortest_path(0, 1)], [None, None],
         lambda g: raises(lambda: nx.dijkstra_path(g, 0, 1)), nx.NetworkXNoPath),
        ("`max_flow(s, s)`, edge s->t", 2, [(0, 1)],
         lambda db: db.algorithms.max_flow(0, 0)["max_flow"], 0.0,
         lambda g: raises(lambda: nx.maximum_flow_value(g, 0, 0)), nx.NetworkXError),
        ('`bellman_ford(a, "w")`, edges a->b and b->a of weight -1', 2, [(0, 1, -1.0), (1, 0, -1.0)],
         lambda db: db.algorithms.bellman_ford(0, "w")["has_negative_cycle"], True,
         lambda g: raises(lambda: nx.single_source_bellman_ford(g, 0, weight="w")), nx.NetworkXUnbounded),
        ('`max_flow(s, t, "c")`, one edge s->t with "c" inf', 2, [(0, 1, {"c": math.inf})],
         lambda db: db.algorithms.max_flow(0, 1, "c"), {"max_flow": math.inf, "flow_edges": [(0, 1, math.inf)]},
         lambda g: raises(lambda: nx.maximum_flow_value(g, 0, 1, capacity="c")), nx.NetworkXUnbounded),
        ("`kcore()`, one node with a self-loop", 1, [(0, 0)],
         lambda db: db.algorithms.kcore(), {0: 1, "max_core": 1},
         lambda g: raises(lambda: nx.core_number(g)), nx.NetworkXNotImplemented),
        ("`articulation_points()`, `bridges()`, path a->b->c", 3, path,
         lambda db: [db.algorithms.articulation_points(), sorted(db.algorithms.bridges())], [[1], [(0, 1), (1, 2)]],
         lambda g: [raises(lambda: list(nx.articulation_points(g))), raises(lambda: list(nx.bridges(g)))],
         [nx.NetworkXNotImplemented] * 2),
        ("`as_networkx()`: `neighbors(99)`, `degree(99)`, `in_degree(99)`, `shortest_path(99)`, "
         "`shortest_path_length(99)`, no node 99", 2, [(0, 1)],
         lambda db: (lambda v: [v.neighbors(99), v.degree(99), v.in_degree(99), v.shortest_path(99),
                                v.shortest_path_length(99)])(db.as_networkx()), [[], 0, 0, {}, {}],
         lambda g: [raises(lambda: list(g.neighbors(99))), raises(lambda: g.degree(99)), raises(lambda: g.in_degree(99)),
                    raises(lambda: nx.shortest_path(g, 99)), raises(lambda: nx.shortest_path_length(g, 99))],
         [nx.NetworkXError] * 3 + [nx.NodeNotFound] * 2),
        ("`astar(99, t)`, `bellman_ford(99)`, `dfs(99)`, `bfs_layers(99)`, `prim(start=99)`, no node 99", 2, [(0, 1)],
         lambda db: [db.algorithms.astar(99, 0), db.algorithms.bellman_ford(99)["distances"], db.algorithms.dfs(99),
                     db.algorithms.bfs_layers(99), db.algorithms.prim(start=99)["edges"]], [None, {}, [], [], []],
         lambda g: [raises(lambda: nx.astar_path(g, 99, 0)), raises(lambda: nx.single_source_bellman_ford(g, 99)),
                    raises(lambda: list(nx.dfs_preorder_nodes(g, 99))), raises(lambda: list(nx.bfs_layers(g, 99))),
                    "start" in inspect.signature(nx.minimum_spanning_tree).parameters],
         [nx.NodeNotFound, nx.NodeNotFound, nx.NetworkXError, TypeError, False]),
        ("`as_networkx().shortest_path_length(a, c)`, path a->b->c", 3, path,
         lambda db: (lambda d: (d, type(d)))(db.as_networkx().shortest_path_length(0, 2)), (2.0, float),
         lambda g: (lambda d: (d, type(d)))(nx.shortest_path_length(g, 0, 2)), (2, int)),
        ('`as_networkx().to_networkx()`, a node labelled P with a property "labels" ["X"], an edge of type E with a '
         'property "type" "S"', 0, [],
         lambda db: relabelled(db), [["X"], "S", ["X"]],
         lambda g: (g.add_edge(0, 1, type="S"), g.add_node(0, labels=["X"]), dict(g.nodes[0]), dict(g.edges[0, 1]))[2:],
         ({"labels": ["X"]}, {"type": "S"})),
    ]


def nx_pagerank(g, **options):
    """NetworkX's pagerank without SciPy (the same iteration, weights and stopping rule)."""
    from networkx.algorithms.link_analysis.pagerank_alg import _pagerank_python
    return _pagerank_python(g, **options)


def relabelled(db):
    """The labels and the type to_networkx() gives a node labelled P with a property "labels" and
    its edge with a property "type", and the labels that node gets back through from_networkx."""
    import korvane

    p = db.create_node(["P"], {"labels": ["X"]}).id
    q = db.create_node([]).id
    db.create_edge(p, q, "E", {"type": "S"})
    g = db.as_networkx().to_networkx()
    back = korvane.NetworkXAdapter.from_networkx(g).to_networkx()  # numbered in g's order: p is 0
    return [g.nodes[p]["labels"], g.edges[p, q]["type"], back.nodes[0]["labels"]]


def test_the_table_of_differences_from_networkx_holds():
    nx = __import__("networkx")
    table = [line for line in section(README.read_text(encoding="utf-8"), "Algorithms").splitlines()
             if line.startswith("| `")]
    cases = differences()
    assert [line.split(" | ")[0].removeprefix("| ") for line in table] == [c[0] for c in cases]
    for call, n, edges, ours, expected, theirs, reference in cases:
        g = nx.MultiDiGraph()
        g.add_nodes_from(range(n))
        g.add_edges_from((e[0], e[1], properties(e) or {}) for e in edges)
        assert ours(fresh(n, edges)) == expected, call
        assert theirs(nx.DiGraph(g) if "twice" not in call else g) == reference, call


def test_a_missing_element_raises_on_writes_but_deletes_and_removals_return_false():
    phrase_in("Using it", '''Writes on a node or edge that does not exist raise `RuntimeError` ("Node not found: 5"), but
        `delete_node`, `delete_edge` and `remove_node_property` / `remove_edge_property` of one that
        does not exist return False''')
    db = fresh(1, [])
    for write, message in [(lambda: db.set_node_property(5, "x", 1), "Node not found: 5"),
                           (lambda: db.set_edge_property(5, "x", 1), "Edge not found: 5"),
                           (lambda: db.create_edge(0, 5, "E"), "Node not found: 5")]:
        with __import__("pytest").raises(RuntimeError, match=f"^{message}$"):
            write()
    assert [db.delete_node(5), db.delete_edge(5), db.remove_node_property(5, "x"), db.remove_edge_property(5, "x"),
            db.remove_node_property(0, "x")] == [False] * 5


def test_indexing_gives_value_objects_and_properties_plain_values():
    phrase_in("Using it", '''`node["age"] == 31` is False, `node["age"].as_int() == 31` is True.
        `node.properties()` gives plain Python values: `node.properties()["age"] == 31`.''')
    import korvane

    node = korvane.KorvaneDB().create_node(["Person"], {"age": 31})
    assert (node["age"] == 31, node.get("age") == 31, node["age"].as_int() == 31, node.properties()["age"] == 31) == \
        (False, False, True, True)
    assert type(node["age"]) is korvane.Value and node["age"] != node["age"]  # each look-up a new object


def test_what_a_round_trip_changes():
    phrase_in("Using it", '''a timezone-aware `datetime` comes back naive, in UTC; a tuple comes
        back as a list; and an integer outside the signed 64-bit range (-2**63 to 2**63 - 1) is stored
        as the nearest float.''')
    import datetime
    import korvane

    db = korvane.KorvaneDB()
    plus_two = datetime.timezone(datetime.timedelta(hours=2))
    sent = {"t": datetime.datetime(2024, 1, 1, 12, 0, tzinfo=plus_two), "tuple": (1, "a"), "big": 2**70,
            "top": 2**63, "small": -2**63 - 1, "fits": 2**63 - 1}
    got = db.get_node(db.create_node([], sent).id).properties()
    assert got == {"t": datetime.datetime(2024, 1, 1, 10, 0), "tuple": [1, "a"], "big": float(2**70),
                   "top": float(2**63), "small": float(-2**63 - 1), "fits": 2**63 - 1}
    assert got["t"].tzinfo is None and type(got["big"]) is float and type(got["fits"]) is int


def test_networkx_functions_take_the_converted_graph_not_the_view():
    phrase_in("NetworkX", '''The view is not a NetworkX graph: NetworkX's functions cannot take it (`nx.shortest_path(view,
        a, b)` raises `TypeError`); call them on the graph `to_networkx()` makes.''')
    nx = __import__("networkx")
    view = fresh(3, [(0, 1), (1, 2)]).as_networkx()
    with __import__("pytest").raises(TypeError):
        nx.shortest_path(view, 0, 2)
    assert nx.shortest_path(view.to_networkx(), 0, 2) == [0, 1, 2]


def test_close_leaves_the_handles_usable_and_the_directory_in_use_until_the_last_is_gone(tmp_path):
    phrase_in("Durability", '''the handles stay
        usable after it (reads and writes go on, logged as before, and a later
        `close()` forces them to the disk too). The directory stays in use, and another process opening
        it gets "already in use", until the last handle and every object made from one (`db.algorithms`,
        a view) are gone.''')
    import gc
    import subprocess
    import sys
    import korvane

    def other_process_opens():
        code = f"import korvane\ntry:\n    korvane.KorvaneDB({str(tmp_path)!r})\nexcept RuntimeError as e:\n    print(e)\n"
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
        assert out == "" or "is already in use by another open database" in out, out
        return out == ""

    db = korvane.KorvaneDB(str(tmp_path))
    db.create_node(["A"])
    db.close()
    db.create_node(["B"])  # after the close: still written, and logged
    assert db.node_count == 2 and len(db.execute("MATCH (n) RETURN n").to_list()) == 2
    db.close()
    held = [db.algorithms, db.as_networkx()]
    del db
    gc.collect()
    assert not other_process_opens()
    held.clear()
    gc.collect()
    assert other_process_opens()
    assert korvane.KorvaneDB(str(tmp_path)).node_count == 2  # the write after the first close was kept


def test_the_setup_names_the_build_folder_and_how_to_reuse_it():
    text = README.read_text(encoding="utf-8")
    head = text[:text.index("\n## ")]
    build_dir = re.search(r'^build-dir = "(.+)"$', (README.parent / "pyproject.toml").read_text(), re.M).group(1)
    assert build_dir.startswith("build/wheel-") and "`build/wheel-<tag>`, pyproject.toml's `build-dir`" in " ".join(head.split())
    assert "python -m pip install --no-build-isolation ." in head and "python -m pip install scikit-build-core cmake ninja" in head
