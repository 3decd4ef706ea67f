#include "python/bridges/networkx_adapter.hpp"

#include <string>
#include <vector>

#include "adapters/plugins/algorithms/centrality.hpp"
#include "adapters/plugins/algorithms/components.hpp"
#include "adapters/plugins/algorithms/shortest_path.hpp"
#include "python/bridges/algorithms.hpp"
#include "python/bridges/arguments.hpp"
#include "python/bridges/networkx_convert.hpp"
#include "python/bridges/results.hpp"
#include "python/bridges/snapshot_run.hpp"
#include "python/bridges/visible_graph.hpp"
#include "python/engine_call.hpp"

namespace korvane {
namespace {

namespace alg = korvane_adapters::algorithms;
using alg::AlgoGraph;
using korvane_common::EdgeId;
using korvane_common::NodeId;
using korvane_engine::KorvaneDB;

// Runs work(graph) on the graph as visible now, under the database lock in shared mode.
template <class F>
auto with_visible_graph(const PyNetworkXAdapter& self, F&& work) {
  return with_shared_db(self.db, [&](KorvaneDB& db) { return work(VisibleGraph(*db.store())); });
}

// The same for a read of the whole graph, which lets other Python threads run meanwhile.
template <class F>
auto with_whole_graph(const PyNetworkXAdapter& self, F&& work) {
  WithoutGil released;
  return with_visible_graph(self, std::forward<F>(work));
}

PyRef py_count(uint64_t n) { return py_u64(n); }

// ---- Counts and lists ----

PyRef nx_number_of_nodes(const PyNetworkXAdapter& self) {
  return py_count(with_visible_graph(self, [](const VisibleGraph& g) { return g.node_count(); }));
}

// As a rule the store's counter answers, too soon over to let other threads run meanwhile.
uint64_t view_edge_count(const PyNetworkXAdapter& self) {
  if (std::optional<uint64_t> n = with_visible_graph(self, [](const VisibleGraph& g) { return g.counted_edges(); })) return *n;
  return with_whole_graph(self, [](const VisibleGraph& g) { return g.edge_count(); });
}

PyRef nx_number_of_edges(const PyNetworkXAdapter& self) { return py_count(view_edge_count(self)); }

PyRef nx_is_directed(const PyNetworkXAdapter& self) { return boolean(self.directed); }

PyRef nx_nodes(PyNetworkXAdapter& self) {
  return py_id_list(with_visible_graph(self, [](const VisibleGraph& g) { return g.nodes(); }));
}

PyRef nx_edges(PyNetworkXAdapter& self) {
  const std::vector<ListedEdge> edges = with_whole_graph(self, [](const VisibleGraph& g) { return g.edges(g.nodes()); });
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(edges.size())));
  if (!list) return {};
  SignalPoll<1024> poll;  // a million pairs take a while
  for (size_t i = 0; i < edges.size(); ++i) {
    if (!poll.keep_going()) return {};
    PyRef source = py_id(edges[i].source);
    PyRef target = py_id(edges[i].target);
    if (!source || !target) return {};
    PyObject* pair = PyTuple_Pack(2, source.get(), target.get());
    if (!pair) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}

// Undirected, an edge joins both ends: a node's neighbours are the targets of its edges and then
// the sources of the edges into it, one per edge (a self-loop once).
PyRef nx_neighbors(PyNetworkXAdapter& self, Args& args) {
  std::optional<uint64_t> id = args.u64(0);
  if (!id) return {};
  const NodeId node(*id);
  std::vector<NodeId> out = with_visible_graph(self, [&](const VisibleGraph& g) {
    std::vector<NodeId> neighbours;
    g.for_each_out_edge(node, [&](NodeId target, EdgeId) { return neighbours.push_back(target), true; });
    if (!self.directed && g.has_node(node)) {
      for (NodeId source : g.in_sources(node)) {
        if (source != node) neighbours.push_back(source);
      }
    }
    return neighbours;
  });
  return py_id_list(out);
}

// ---- Degrees and membership ----

// Directed: (in, out); undirected both are the degree, every edge counting at each end (so a
// self-loop twice).
std::pair<uint64_t, uint64_t> in_out_degree(const PyNetworkXAdapter& self, NodeId id) {
  const auto [in, out] = with_visible_graph(self, [&](const VisibleGraph& g) { return std::make_pair(g.in_degree(id), g.out_degree(id)); });
  if (self.directed) return {in, out};
  return {in + out, in + out};
}

PyRef nx_in_degree(PyNetworkXAdapter& self, Args& args) {
  std::optional<uint64_t> id = args.u64(0);
  if (!id) return {};
  return py_count(in_out_degree(self, NodeId(*id)).first);
}

PyRef nx_out_degree(PyNetworkXAdapter& self, Args& args) {
  std::optional<uint64_t> id = args.u64(0);
  if (!id) return {};
  return py_count(in_out_degree(self, NodeId(*id)).second);
}

PyRef nx_degree(PyNetworkXAdapter& self, Args& args) {
  std::optional<uint64_t> id = args.u64(0);
  if (!id) return {};
  const auto [in, out] = in_out_degree(self, NodeId(*id));
  return py_count(self.directed ? in + out : in);
}

PyRef nx_has_edge(PyNetworkXAdapter& self, Args& args) {
  std::optional<uint64_t> source = args.u64(0);
  if (!source) return {};
  std::optional<uint64_t> target = args.u64(1);
  if (!target) return {};
  return boolean(with_visible_graph(self, [&](const VisibleGraph& g) {
    auto stored = [&](uint64_t from, uint64_t to) {
      bool found = false;
      g.for_each_out_edge(NodeId(from), [&](NodeId t, EdgeId) { return !(found = t.value == to); });
      return found;
    };
    return stored(*source, *target) || (!self.directed && stored(*target, *source));
  }));
}

PyRef nx_has_node(PyNetworkXAdapter& self, Args& args) {
  std::optional<uint64_t> id = args.u64(0);
  if (!id) return {};
  return boolean(with_visible_graph(self, [&](const VisibleGraph& g) { return g.has_node(NodeId(*id)); }));
}

// ---- Algorithms of the library ----

// A copy of the view's graph: undirected, every edge is followed both ways.
alg::SnapshotOptions view_copy(const PyNetworkXAdapter& self, alg::SnapshotOptions options = {}) {
  options.undirected = !self.directed;
  return options;
}

PyRef nx_pagerank(PyNetworkXAdapter& self, Args& args) {
  return algorithm_members::pagerank_on(self.db, args, view_copy(self, incoming()));
}

// NetworkX's numbers: shortest paths counted over distinct neighbours (parallel edges are one
// step), each unordered pair once when undirected, and normalized over the (n - 1)(n - 2) ordered
// pairs, which is 1 / ((n - 1)(n - 2)) directed and 2 / ((n - 1)(n - 2)) undirected.
PyRef nx_betweenness_centrality(PyNetworkXAdapter& self, Args& args) {
  std::optional<bool> normalized = flag_arg(args, 0, true);
  if (!normalized) return {};
  alg::SnapshotOptions options = view_copy(self);
  options.distinct = true;
  auto run = run_on_snapshot(self.db, options, [&](const AlgoGraph& g) {
    std::vector<double> score = alg::centrality::betweenness_centrality(g, false);
    const uint64_t n = g.listed();
    // Both ways along an undirected edge, each pair's paths are counted twice.
    double factor = self.directed ? 1.0 : 0.5;
    if (*normalized && n > 2) factor = 1.0 / (static_cast<double>(n - 1) * static_cast<double>(n - 2));
    for (double& x : score) x *= factor;
    return score;
  });
  return py_id_map_f64(run.graph, run.result);
}

// NetworkX's direction: distances into each node on a directed view.
PyRef nx_closeness_centrality(PyNetworkXAdapter& self, Args& args) {
  std::optional<bool> wf_improved = flag_arg(args, 0, false);
  if (!wf_improved) return {};
  if (self.directed) {
    auto run = run_on_snapshot(self.db, incoming(),
                               [&](const AlgoGraph& g) { return alg::centrality::closeness_centrality_incoming(g, *wf_improved); });
    return py_id_map_f64(run.graph, run.result);
  }
  auto run = run_on_snapshot(self.db, view_copy(self),
                             [&](const AlgoGraph& g) { return alg::centrality::closeness_centrality(g, *wf_improved); });
  return py_id_map_f64(run.graph, run.result);
}

PyRef nx_connected_components(PyNetworkXAdapter& self) {
  // Components join the ends of every edge whatever the view's direction: the stored copy serves.
  auto run = run_components(self.db);
  return py_groups(run.graph, *run.result);  // the component ids themselves are dropped
}

constexpr const char kNoPath[] = "No path found";

// What shortest_path and shortest_path_length read: (source, target=None, weight=None).
struct PathArgs {
  NodeId source;
  std::optional<NodeId> target;
  std::optional<std::string_view> weight;
};

std::optional<PathArgs> path_args(const Args& args) {
  std::optional<NodeId> source = node_arg(args, 0);
  if (!source) return std::nullopt;
  PathArgs out{*source, {}, {}};
  if (!optional_node_arg(args, 1, out.target) || !name_arg(args, 2, out.weight)) return std::nullopt;
  return out;
}

// One pair searched from both ends on the kept copy (with incoming rows when directed), the
// weights read from the store for the edges the search meets; Unsure where it cannot answer.
alg::shortest_path::PairPath two_ended_path(const PyNetworkXAdapter& self, const PathArgs& a) {
  namespace sp = alg::shortest_path;
  alg::SnapshotOptions options = view_copy(self, self.directed ? incoming() : alg::SnapshotOptions{});
  auto ends = [&](const AlgoGraph& g) { return std::pair{g.listed_position(a.source), g.listed_position(*a.target)}; };
  if (!a.weight) {
    return run_on_snapshot(self.db, options, [&](const AlgoGraph& g) {
             const auto [s, t] = ends(g);
             if (s == alg::kNoPosition || t == alg::kNoPosition) return sp::PairPath{};
             return sp::bidirectional_bfs_path(g, !self.directed, s, t);
           })
        .result;
  }
  options.incoming_slots = self.directed;
  return run_on_snapshot_with_store(self.db, options, [&](const AlgoGraph& g, const korvane_core::LpgStore& store) {
           const auto [s, t] = ends(g);
           // With a negative weight anywhere the answer is the search from the source alone, whose
           // answer then depends on which edges it meets before the target.
           if (s == alg::kNoPosition || t == alg::kNoPosition ||
               store.edge_properties().has_negative_or_nan_number(*a.weight)) {
             return sp::PairPath{};
           }
           return sp::bidirectional_dijkstra_path(g, !self.directed, s, t, sp::store_weigher(store, *a.weight));
         })
      .result;
}

// With a target: the path (as_path) or its length; ValueError when there is none.
PyRef to_target(const PyNetworkXAdapter& self, const PathArgs& a, bool as_path) {
  alg::shortest_path::PairPath pair = two_ended_path(self, a);
  if (pair.outcome == alg::shortest_path::PairOutcome::Found) {
    return as_path ? py_id_list(pair.path) : py_f64(pair.distance);
  }
  if (pair.outcome == alg::shortest_path::PairOutcome::NoPath) return raise(PyExc_ValueError, kNoPath);
  // An absent end, a ghost, or a weight that is negative or NaN: the search from the source.
  auto run = run_on_snapshot(self.db, view_copy(self, weighted(a.weight)),
                             [&](const AlgoGraph& g) { return alg::shortest_path::dijkstra_path(g, a.source, *a.target); });
  if (run.result.negative_cycle) return raise(PyExc_ValueError, kNegativeCycle);
  if (!run.result.path) {
    // An end that is not in the graph is named: it is most likely a mistaken id.
    for (const auto& [end, id] : {std::pair{"Source", a.source}, std::pair{"Target", *a.target}}) {
      if (run.graph.listed_position(id) == alg::kNoPosition) {
        return raise(PyExc_ValueError, std::string(end) + " node " + std::to_string(id.value) + " is not in the graph");
      }
    }
    return raise(PyExc_ValueError, kNoPath);
  }
  return as_path ? py_id_list(run.result.path->path) : py_f64(run.result.path->distance);
}

PyRef nx_shortest_path(PyNetworkXAdapter& self, Args& args) {
  std::optional<PathArgs> a = path_args(args);
  if (!a) return {};
  if (a->target) return to_target(self, *a, true);
  auto run = run_on_snapshot(self.db, view_copy(self, weighted(a->weight)), [&](const AlgoGraph& g) {
    alg::shortest_path::DijkstraResult r = alg::shortest_path::dijkstra(g, a->source);
    // Every reached node's path, walked back from it along the predecessors.
    std::vector<std::pair<NodeId, std::vector<NodeId>>> paths;
    if (r.negative_cycle) return std::make_pair(true, std::move(paths));
    for (uint32_t p = 0; p < r.reached.size(); ++p) {
      if (!r.reached[p]) continue;
      if (std::optional<std::vector<NodeId>> path = r.path_to(g, a->source, g.node(p))) {
        paths.emplace_back(g.node(p), std::move(*path));
      }
    }
    return std::make_pair(false, std::move(paths));
  });
  if (run.result.first) return raise(PyExc_ValueError, kNegativeCycle);
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return {};
  for (const auto& [node, path] : run.result.second) {
    if (!dict_set(out.get(), py_id(node), py_id_list(path))) return {};
  }
  return out;
}

PyRef nx_shortest_path_length(PyNetworkXAdapter& self, Args& args) {
  std::optional<PathArgs> a = path_args(args);
  if (!a) return {};
  if (a->target) return to_target(self, *a, false);
  auto run = run_on_snapshot(self.db, view_copy(self, weighted(a->weight)),
                             [&](const AlgoGraph& g) { return alg::shortest_path::dijkstra(g, a->source); });
  const auto& r = run.result;
  if (r.negative_cycle) return raise(PyExc_ValueError, kNegativeCycle);
  return py_id_map(run.graph, r.distances, py_f64, [&](uint32_t p) { return r.reached[p] != 0; });
}

PyRef nx_to_networkx(PyNetworkXAdapter& self) { return to_networkx(self.db, self.directed); }

PyRef nx_from_networkx(Args& args) {
  std::optional<PyNetworkXAdapter> adapter = from_networkx(args[0]);
  if (!adapter) return {};
  return make_instance(std::move(*adapter));
}

PyRef nx_repr(const PyNetworkXAdapter& self) {
  // The two counts are read one after the other, each under its own hold of the lock.
  const uint64_t nodes = with_visible_graph(self, [](const VisibleGraph& g) { return g.node_count(); });
  const uint64_t edges = view_edge_count(self);
  return str_from_utf8("NetworkXAdapter(directed=" + std::string(self.directed ? "true" : "false") +
                       ", nodes=" + std::to_string(nodes) + ", edges=" + std::to_string(edges) + ")");
}

constexpr const char kPagerankDoc[] =
    "Compute PageRank (NetworkX-compatible).\n\nOn an undirected view every edge carries rank both ways\n"
    "(a self-loop once); parallel edges each count, as in a NetworkX multigraph.";
constexpr const char kBetweennessDoc[] =
    "Compute betweenness centrality (NetworkX-compatible).\n\n"
    "Parallel edges are one step. normalized divides by (n - 1)(n - 2) on a directed view and\n"
    "multiplies by 2 / ((n - 1)(n - 2)) on an undirected one, as NetworkX does.";
constexpr const char kClosenessDoc[] =
    "Compute closeness centrality (NetworkX-compatible).\n\n"
    "On a directed view, distances into the node, as NetworkX. wf_improved scales by the share\n"
    "of nodes that reach it (Wasserman-Faust).";

constexpr const char kToNetworkxDoc[] = "Convert to a NetworkX graph object.\n\nRequires networkx to be installed.";

constexpr const char kFromNetworkxDoc[] =
    "Create a Korvane database from a NetworkX graph.\n"
    "\n"
    "Args:\n"
    "    G: NetworkX graph object\n"
    "\n"
    "Returns:\n"
    "    New PyNetworkXAdapter wrapping the imported graph";

const Member kNetworkXAdapterMembers[] = {
    property<&nx_number_of_nodes>("number_of_nodes", "Get number of nodes."),
    property<&nx_number_of_edges>("number_of_edges", "Get number of edges."),
    property<&nx_is_directed>("is_directed", "Check if graph is directed."),
    method<&nx_nodes>("nodes", "($self)", "Get list of all node IDs."),
    method<&nx_edges>("edges", "($self)", "Get list of all edges as (source, target) tuples."),
    method<&nx_neighbors>("neighbors", "($self, node_id)", "Get neighbors of a node."),
    method<&nx_in_degree>("in_degree", "($self, node_id)", "Get in-degree of a node."),
    method<&nx_out_degree>("out_degree", "($self, node_id)", "Get out-degree of a node."),
    method<&nx_degree>("degree", "($self, node_id)", "Get degree of a node (in + out for directed, total for undirected)."),
    method<&nx_has_edge>("has_edge", "($self, source, target)", "Check if an edge exists."),
    method<&nx_has_node>("has_node", "($self, node_id)", "Check if a node exists."),
    method<&nx_pagerank>("pagerank", "($self, alpha=0.85, max_iter=100, tol=1e-6)", kPagerankDoc),
    method<&nx_betweenness_centrality>("betweenness_centrality", "($self, normalized=True)", kBetweennessDoc),
    method<&nx_closeness_centrality>("closeness_centrality", "($self, wf_improved=False)", kClosenessDoc),
    method<&nx_connected_components>("connected_components", "($self)", "Find connected components (NetworkX-compatible)."),
    method<&nx_shortest_path>("shortest_path", "($self, source, target=None, weight=None)",
                              "Compute shortest path using Dijkstra (NetworkX-compatible)."),
    method<&nx_shortest_path_length>("shortest_path_length", "($self, source, target=None, weight=None)",
                                     "Compute shortest path length (NetworkX-compatible)."),
    method<&nx_to_networkx>("to_networkx", "($self)", kToNetworkxDoc),
    static_method<&nx_from_networkx>("from_networkx", "(g)", kFromNetworkxDoc),
    repr_slot<&nx_repr>(),
};

const ClassDef kNetworkXAdapterClass{
    "NetworkXAdapter",
    "NetworkX-compatible adapter for Korvane.\n"
    "\n"
    "Provides a view of a Korvane graph that can be used with NetworkX\n"
    "algorithms or converted to a NetworkX graph.\n"
    "\n"
    "Usage:\n"
    "```python\n"
    "db = korvane.KorvaneDB()\n"
    "nx_adapter = db.as_networkx()\n"
    "\n"
    "import networkx as nx\n"
    "G = nx_adapter.to_networkx()\n"
    "pr = nx.pagerank(G)\n"
    "\n"
    "# Or use Korvane's own algorithms on the live graph\n"
    "pr = nx_adapter.pagerank()\n"
    "```",
    kNetworkXAdapterMembers};

}  // namespace

PyTypeObject* PyNetworkXAdapter::type() { return type_object<PyNetworkXAdapter>(kNetworkXAdapterClass); }

}  // namespace korvane
