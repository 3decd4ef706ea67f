/*
 * Gives Python a set of graph algorithms as the methods of one adapter class over a shared
 * database. A search parses its arguments first, and an empty optional or false from a parser
 * means the Python error is already set, so the method just returns an empty PyRef. The algorithm
 * then runs in a callback on a graph snapshot and hands back plain C++ data, from which the Python
 * objects are built afterwards. Functions written here choose an algorithm by name or shape a
 * result of their own; the rest are borrowed from algorithm_members, and one member table joins
 * them all to their Python names.
 */
#include "python/bridges/quorix_adapter.hpp"

#include <limits>
#include <string>
#include <string_view>

#include "adapters/plugins/algorithms/components.hpp"
#include "adapters/plugins/algorithms/mst.hpp"
#include "adapters/plugins/algorithms/shortest_path.hpp"
#include "python/bridges/algorithms.hpp"
#include "python/bridges/arguments.hpp"
#include "python/bridges/astar.hpp"
#include "python/bridges/results.hpp"
#include "python/bridges/snapshot_run.hpp"
#include "python/bridges/visible_graph.hpp"

namespace korvane {
namespace {

namespace alg = korvane_adapters::algorithms;
using alg::AlgoGraph;
using korvane_common::NodeId;
using korvane_engine::KorvaneDB;

// A method name: a str (None is an argument error, not the default), compared exactly.
std::optional<std::string_view> method_arg(const Args& args, size_t i, std::string_view fallback) {
  // The fallback is returned as a view without a copy, so it must outlive the call; the callers
  // pass string literals, which do. An empty optional comes only from a given argument that failed
  // to convert.
  return args.given(i) ? args.str(i) : std::optional<std::string_view>(fallback);
}

// The choices text is appended as it stands, so it carries its own quotes: "foo" with "'kruskal'
// or 'prim'" reads "Unknown method: foo. Use 'kruskal' or 'prim'".
PyRef unknown_method(std::string_view method, const char* choices) {
  return raise(PyExc_ValueError, "Unknown method: " + std::string(method) + ". Use " + choices);
}

// ---- Shortest paths ----

// (distance, path) from a search's optional path.
template <class Path>
PyRef path_or_none(const std::optional<Path>& path, double Path::*cost) {
  // The member pointer lets one template serve result structs that name their total differently,
  // DijkstraPath::distance and AStarPath::cost. A missing path is an ordinary answer and becomes
  // None, not an exception.
  if (!path) return none();
  return path_tuple((*path).*cost, path->path);
}

// Arguments are checked in order, so a bad node is reported before an unknown method. The method
// name is compared before any snapshot is taken, so a misspelt one costs no graph copy.
PyRef qx_shortest_path(PyQuorixAdapter& self, Args& args) {
  std::optional<NodeId> source = node_arg(args, 0);
  if (!source) return {};
  std::optional<NodeId> target = node_arg(args, 1);
  if (!target) return {};
  std::optional<std::string_view> weight;
  if (!name_arg(args, 2, weight)) return {};
  std::optional<std::string_view> method = method_arg(args, 3, "dijkstra");
  if (!method) return {};
  if (*method == "dijkstra") {
    auto run = run_on_snapshot(self.db, weighted(weight),
                               [&](const AlgoGraph& g) { return alg::shortest_path::dijkstra_path(g, *source, *target); });
    // This test has to come before path_or_none, which would turn an empty path into None and so
    // report a negative cycle as a mere lack of a route.
    if (run.result.negative_cycle) return raise(PyExc_ValueError, kNegativeCycle);
    return path_or_none(run.result.path, &alg::shortest_path::DijkstraPath::distance);
  }
  if (*method == "bellman_ford") {
    // Bellman-Ford works out distances from the source to the whole graph; only the target's share
    // of them is carried out of the callback.
    struct Found {
      bool negative_cycle = false;
      std::optional<std::vector<NodeId>> path;
      double distance = 0.0;
    };
    auto run = run_on_snapshot(self.db, weighted(weight), [&](const AlgoGraph& g) {
      const alg::shortest_path::BellmanFordResult r = alg::shortest_path::bellman_ford(g, *source);
      // The initialisers follow the field order of Found: flag, path, distance. The distance stays
      // infinite unless the target proves to be reached below.
      Found f{r.has_negative_cycle, {}, std::numeric_limits<double>::infinity()};
      if (f.negative_cycle) return f;  // whether or not the target is affected
      f.path = r.path_to(g, *target);
      // The result arrays are indexed by position in the snapshot, not by node id, so the target
      // is translated first. The kNoPosition test must stand before the array reads, since a
      // target absent from the graph has no valid index.
      const uint32_t p = g.position(*target);
      if (f.path && p != alg::kNoPosition && r.reached[p]) f.distance = r.distances[p];
      return f;
    });
    if (run.result.negative_cycle) return raise(PyExc_ValueError, kNegativeCycle);
    if (!run.result.path) return none();
    return path_tuple(run.result.distance, *run.result.path);
  }
  if (*method == "astar") {
    // With zero estimates the search is ordered by path cost alone, as in Dijkstra's method. The
    // callback holds this map by reference, so it must live until the run returns.
    const korvane_common::FlatMap<uint64_t, double> no_estimates;  // every estimate 0.0
    auto run = run_on_snapshot(self.db, weighted(weight),
                               [&](const AlgoGraph& g) { return astar_path(g, *source, *target, no_estimates); });
    if (run.result.negative_cycle) return raise(PyExc_ValueError, kNegativeCycle);
    return path_or_none(run.result.path, &AStarPath::cost);
  }
  // Reached by any name that matches none of the above exactly, so "Dijkstra" with a capital ends
  // here too.
  return unknown_method(*method, "'dijkstra', 'bellman_ford', or 'astar'");
}

// ---- Spanning trees and components ----

PyRef qx_minimum_spanning_tree(PyQuorixAdapter& self, Args& args) {
  // With no node arguments before them, weight and method sit at positions 0 and 1 here, not 2 and
  // 3 as in the path search.
  std::optional<std::string_view> weight;
  if (!name_arg(args, 0, weight)) return {};
  std::optional<std::string_view> method = method_arg(args, 1, "kruskal");
  if (!method) return {};
  if (*method == "kruskal") {
    auto run = run_on_snapshot(self.db, weighted(weight), [](const AlgoGraph& g) { return alg::mst::kruskal(g); });
    return mst_dict(run.result);
  }
  if (*method == "prim") {
    alg::SnapshotOptions options = weighted(weight);
    // Prim's method grows a tree outwards from its nodes and has to see edges that point at a node
    // as well as those that leave it. The option must be set before the run, because the snapshot
    // is built from it.
    options.incoming_slots = true;
    // No start: Prim's method grows from the first listed node.
    auto run = run_on_snapshot(self.db, options, [](const AlgoGraph& g) { return alg::mst::prim(g, std::nullopt); });
    return mst_dict(run.result);
  }
  return unknown_method(*method, "'kruskal' or 'prim'");
}

// Needs no weights, so default options do. The run keeps its graph beside the result because
// py_id_map_u64 needs both to key the component numbers by node id.
PyRef qx_strongly_connected_components(PyQuorixAdapter& self) {
  auto run = run_on_snapshot(self.db, {}, [](const AlgoGraph& g) { return alg::components::strongly_connected_components(g); });
  return py_id_map_u64(run.graph, run.result);
}

// ---- Summary ----

PyRef qx_graph_stats(PyQuorixAdapter& self) {
  struct Stats {
    uint64_t nodes, edges, components;
  };
  // One copy serves all three figures, so they describe one state of the graph.
  auto run = run_components(self.db);
  // The end of the listed slots serves as the edge count. For the density, 3 nodes and 3 edges
  // give 3 / (3 * 2) = 0.5, while 2 nodes with 3 parallel edges give 3 / 2 = 1.5, so it can exceed
  // 1. With 0 or 1 node the divisor would be zero, hence the fixed 0.0.
  const Stats s{run.graph.listed(), run.graph.listed_slot_end(), alg::components::component_count(*run.result)};
  // Every stored edge counts, parallel ones and self-loops too, against n (n - 1) ordered pairs.
  const double density = s.nodes >= 2 ? static_cast<double>(s.edges) / static_cast<double>(s.nodes * (s.nodes - 1)) : 0.0;
  PyRef out = PyRef::steal(PyDict_New());
  // The chain stops at the first step that fails, and the half-filled dictionary is released when
  // out goes out of scope.
  if (!out || !dict_set(out.get(), "nodes", py_u64(s.nodes)) || !dict_set(out.get(), "edges", py_u64(s.edges)) ||
      !dict_set(out.get(), "density", py_f64(density)) || !dict_set(out.get(), "components", py_u64(s.components))) {
    return {};
  }
  return out;
}

// Counts on the store itself under with_shared_db rather than on a snapshot, so printing an
// adapter does not copy the graph. Both counts come from one view and leave the callback as plain
// numbers; the text is built afterwards.
PyRef qx_repr(const PyQuorixAdapter& self) {
  struct Counts {
    uint64_t nodes, edges;
  };
  const Counts c = with_shared_db(self.db, [](KorvaneDB& db) {
    const VisibleGraph g(*db.store());
    return Counts{g.node_count(), g.edge_count()};
  });
  return str_from_utf8("QuorixAdapter(nodes=" + std::to_string(c.nodes) + ", edges=" + std::to_string(c.edges) + ")");
}

// ---- Docstrings (after each signature) ----

#define WEIGHT_ARG "    weight: Name of the edge property holding the weight (default None: every edge weighs 1.0).\n"

// WEIGHT_ARG is a macro because adjacent string literals are joined at compile time, which a
// constexpr variable in its place would not allow.
constexpr const char kShortestPathDoc[] =
    "Compute shortest path between two nodes.\n\nArgs:\n    source: Source node ID.\n    target: Target node ID.\n"
    WEIGHT_ARG
    "    method: \"dijkstra\" (default), \"bellman_ford\" or \"astar\".\n"
    "\nReturns:\n    A tuple (distance, path), the path a list of node IDs from source to target,\n"
    "    or None when there is no path.\n"
    "\nRaises ValueError for an unknown method and \"Graph contains negative cycle\" when one is\n"
    "reachable from the source.";
constexpr const char kAllPairsDoc[] =
    "Compute all-pairs shortest paths.\n\nArgs:\n" WEIGHT_ARG
    "\nReturns:\n    Dictionary mapping (source, target) node ID pairs to distances; pairs without a path\n"
    "    are absent.";
constexpr const char kMaxFlowDoc[] =
    "Compute maximum flow in a network.\n\nUses the Edmonds-Karp algorithm (BFS-based Ford-Fulkerson).\n"
    "\nArgs:\n    source: Source node ID.\n    sink: Sink node ID.\n"
    "    capacity: Name of the edge property holding the capacity (default None: 1.0).\n"
    "\nReturns:\n    Dictionary with \"max_flow\" (float) and \"flow_edges\" (list of (source, target, flow)).\n"
    "    Raises ValueError when the source or the sink does not exist.";
constexpr const char kMstDoc[] =
    "Compute minimum spanning tree.\n\nArgs:\n" WEIGHT_ARG "    method: \"kruskal\" (default) or \"prim\".\n"
    "\nReturns:\n    Dictionary with \"edges\" (list of (source, target, weight)) and \"total_weight\".";
constexpr const char kComponentsDoc[] =
    "Find connected components.\n\nReturns:\n    Dictionary mapping node ID to component ID (edges followed both ways).";
constexpr const char kSccDoc[] =
    "Find strongly connected components.\n\nReturns:\n    Dictionary mapping node ID to component ID.";
constexpr const char kPagerankDoc[] =
    "Compute PageRank scores.\n\nArgs:\n    damping: Damping factor (default 0.85).\n"
    "    max_iter: Maximum number of iterations (default 100).\n"
    "    tol: Stop when no score changes by this much (default 1e-6).\n"
    "\nReturns:\n    Dictionary mapping node ID to its PageRank score.";
// For n = 5 the factor is 2 / (4 * 3), about 0.167.
constexpr const char kBetweennessDoc[] =
    "Compute betweenness centrality.\n\nArgs:\n    normalized: Multiply by 2 / ((n - 1)(n - 2)) (default True).\n"
    "\nReturns:\n    Dictionary mapping node ID to its betweenness score.\n"
    "\nAs db.algorithms: paths follow the stored direction, and the factor is 2 / ((n - 1)(n - 2))\n"
    "whatever the direction (twice NetworkX's for a directed graph).";
constexpr const char kGraphStatsDoc[] =
    "Get graph statistics.\n\nReturns:\n    Dictionary with \"nodes\" (int), \"edges\" (int), \"density\" (edges per\n"
    "    ordered pair of distinct nodes, float) and \"components\" (connected components, int).";

#undef WEIGHT_ARG

// Adapts a shared algorithm function to this adapter type. Being a compile-time constant, the
// resulting function pointer can itself be a template argument of method<> in the table below.
template <auto Fn>
constexpr auto on = &on_db<Fn, PyQuorixAdapter>;
template <auto Fn>
constexpr auto on_noargs = &on_db_noargs<Fn, PyQuorixAdapter>;

namespace m = algorithm_members;

// Defaults appear both in these signatures and in the code, as with "dijkstra" in method_arg(args,
// 3, ...), so change the two together. Argument indexes count from the first name after $self:
// source 0, target 1, weight 2, method 3.
const Member kQuorixAdapterMembers[] = {
    method<&qx_shortest_path>("shortest_path", "($self, source, target, weight=None, method=\"dijkstra\")", kShortestPathDoc),
    method<on<&m::floyd_warshall>>("all_pairs_shortest_paths", "($self, weight=None)", kAllPairsDoc),
    method<on<&m::max_flow>>("max_flow", "($self, source, sink, capacity=None)", kMaxFlowDoc),
    method<on<&m::min_cost_max_flow>>("min_cost_max_flow", "($self, source, sink, capacity=None, cost=None)", m::kMinCostFlowDoc),
    method<&qx_minimum_spanning_tree>("minimum_spanning_tree", "($self, weight=None, method=\"kruskal\")", kMstDoc),
    method<on_noargs<&m::connected_components>>("connected_components", "($self)", kComponentsDoc),
    method<&qx_strongly_connected_components>("strongly_connected_components", "($self)", kSccDoc),
    method<on_noargs<&m::topological_sort>>("topological_sort", "($self)", m::kTopologicalSortDoc),
    method<on<&m::pagerank>>("pagerank", "($self, damping=0.85, max_iter=100, tol=1e-6)", kPagerankDoc),
    method<on<&m::betweenness_centrality>>("betweenness_centrality", "($self, normalized=True)", kBetweennessDoc),
    method<on<&m::louvain>>("louvain", "($self, resolution=1.0)", m::kLouvainDoc),
    method<on_noargs<&m::articulation_points>>("articulation_points", "($self)", m::kArticulationDoc),
    method<on_noargs<&m::bridges>>("bridges", "($self)", m::kBridgesDoc),
    method<&qx_graph_stats>("graph_stats", "($self)", kGraphStatsDoc),
    repr_slot<&qx_repr>(),
};

// Static storage keeps the strings and the member table alive for the whole program, as a Python
// type may go on pointing at them.
const ClassDef kQuorixAdapterClass{
    "QuorixAdapter",
    "Quorix-compatible adapter for Korvane.\n"
    "\n"
    "Provides Operations Research style graph algorithms with a Quorix-compatible API.\n"
    "\n"
    "Usage:\n"
    "```python\n"
    "db = korvane.KorvaneDB()\n"
    "quorix = db.as_quorix()\n"
    "\n"
    "distance, path = quorix.shortest_path(source=1, target=5)\n"
    "flow = quorix.max_flow(source=1, sink=10)\n"
    "value, edges = flow[\"max_flow\"], flow[\"flow_edges\"]\n"
    "mst = quorix.minimum_spanning_tree()\n"
    "```",
    kQuorixAdapterMembers};

}  // namespace

PyTypeObject* PyQuorixAdapter::type() { return type_object<PyQuorixAdapter>(kQuorixAdapterClass); }

}  // namespace korvane
