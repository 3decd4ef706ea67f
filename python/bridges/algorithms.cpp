/*
 * Exposes the graph algorithms to Python as the methods of one class and, for some of them, as
 * plain C++ functions that other bindings can call. A call runs in three stages: the Python
 * arguments become C++ values, run_on_snapshot or run_components runs the algorithm on an
 * AlgoGraph, and only then are Python objects built from the result. The run object carries the
 * graph beside the result because many results are indexed by node position and need that same
 * graph to turn positions into node ids. A failure at any stage leaves a Python exception set and
 * returns an empty PyRef. The functions that take the database handle instead of the Python object
 * are shared between the member table and the algorithm_members functions at the end.
 */
#include "python/bridges/algorithms.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/plugins/algorithms/centrality.hpp"
#include "adapters/plugins/algorithms/community.hpp"
#include "adapters/plugins/algorithms/components.hpp"
#include "adapters/plugins/algorithms/flow.hpp"
#include "adapters/plugins/algorithms/mst.hpp"
#include "adapters/plugins/algorithms/shortest_path.hpp"
#include "adapters/plugins/algorithms/structure.hpp"
#include "adapters/plugins/algorithms/traversal.hpp"
#include "python/bridges/arguments.hpp"
#include "python/bridges/astar.hpp"
#include "python/bridges/kept_results.hpp"
#include "python/bridges/results.hpp"
#include "python/bridges/snapshot_run.hpp"
#include "python/value.hpp"

namespace korvane {
namespace {

namespace alg = korvane_adapters::algorithms;
using alg::AlgoGraph;
using alg::SnapshotOptions;
using korvane_common::NodeId;

// The A* estimates: each key converts as a node id, each value as a real number, with the
// interpreter's own error for the first entry that does not. The conversions may run Python code
// that changes the dict, so the walk holds the entry it converts and stops on a change of size.
bool heuristic_arg(const Args& args, size_t i, korvane_common::FlatMap<uint64_t, double>& out) {
  // An omitted or None heuristic counts as success and leaves `out` as it came, which is empty for
  // the A* caller.
  if (args.none_or_missing(i)) return true;
  std::optional<PyObject*> dict = args.dict(i);
  if (!dict) return false;
  // The callback returns false only with a Python exception already set, so stopping on a bad
  // entry needs no message of its own here.
  const Walk walk = walk_dict(*dict, [&](PyObject* key, PyObject* value) {
    // Takes an int or anything with __index__ and refuses a float key with a TypeError. The result
    // is a new reference, held by PyRef so that each way out of the callback drops it.
    PyRef index = PyRef::steal(PyNumber_Index(key));
    if (!index) return false;
    const unsigned long long id = PyLong_AsUnsignedLongLong(index.get());
    // The error value of the conversion is also a valid id: 18446744073709551615 converts to the
    // same bits as -1. Only a pending exception tells the two apart. A negative or too large key
    // fails here with OverflowError.
    if (id == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    const double estimate = PyFloat_AsDouble(value);
    // An estimate of -1.0 is legal input and also the error value, so the pending exception
    // decides here too.
    if (estimate == -1.0 && PyErr_Occurred()) return false;
    // Two different dict keys can convert to one id, such as the int 5 and an object whose
    // __index__ gives 5. The entry walked last then wins.
    out.insert_or_assign(id, estimate);
    return true;
  });
  // Only the exception that raise() sets matters here; the empty PyRef it returns is dropped,
  // since this function reports failure through its bool.
  if (walk == Walk::Changed) raise(PyExc_RuntimeError, kDictChanged);
  // For an outcome other than Done the exception is already set, by the line above or by the
  // callback, so the caller can return an empty PyRef straight away.
  return walk == Walk::Done;
}

// Builds the (from, to) dict key of the all-pairs result. Both arguments are positions in `g`, not
// node ids, and must come from a result computed on that same graph.
PyRef pair_tuple(const AlgoGraph& g, uint32_t a, uint32_t b) { return py_tuple({py_id(g.node(a)), py_id(g.node(b))}); }

// ---- Traversal ----

template <auto Search>
PyRef from_start(PyAlgorithms& self, Args& args) {
  // Shared body of the searches that take a start node and give a flat list. `Search` is a
  // template argument, so each search gets a function of its own with the signature the member
  // table expects. The result already holds node ids, which is why no graph is needed to make the
  // list.
  std::optional<NodeId> start = node_arg(args, 0);
  if (!start) return {};
  // The callback captures only C++ values. It must stay free of Python calls, because it may run
  // while an engine lock is held.
  auto run = run_on_snapshot(self.db, {}, [&](const AlgoGraph& g) { return Search(g, *start); });
  return py_id_list(run.result);
}

PyRef algo_bfs(PyAlgorithms& self, Args& args) { return from_start<&alg::traversal::bfs>(self, args); }
PyRef algo_dfs(PyAlgorithms& self, Args& args) { return from_start<&alg::traversal::dfs>(self, args); }

// Gives one inner list per layer, in the order of the search: layers {7} and {8, 9} become [[7],
// [8, 9]].
PyRef algo_bfs_layers(PyAlgorithms& self, Args& args) {
  std::optional<NodeId> start = node_arg(args, 0);
  if (!start) return {};
  auto run = run_on_snapshot(self.db, {}, [&](const AlgoGraph& g) { return alg::traversal::bfs_layers(g, *start); });
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return {};
  for (const auto& layer : run.result) {
    PyRef ids = py_id_list(layer);
    // PyList_Append adds a reference of its own, so `ids` keeps and later drops its own one. This
    // differs from PyList_SET_ITEM further down, which takes the reference over.
    if (!ids || PyList_Append(out.get(), ids.get()) < 0) return {};
  }
  return out;
}

PyRef algo_dfs_all(PyAlgorithms& self) {
  auto run = run_on_snapshot(self.db, {}, [](const AlgoGraph& g) { return alg::traversal::dfs_all(g); });
  return py_id_list(run.result);
}

// ---- Components ----

// A repeated call on an unchanged graph copies the dict made by the first (kept_results.hpp),
// which is kept only while the components are, and counted with them.
PyRef algo_connected_components(const SharedKorvaneDB& db) {
  // Filled by run_components through the pointer and handed on to count_with below, so the kept
  // dict is counted against the limit that belongs to this run.
  uint64_t limit = 0;
  auto run = run_components(db, &limit);
  // An optional with a value ends the call, whatever PyRef is inside. Only an optional without one
  // means that there is no kept dict and that it has to be made.
  if (std::optional<PyRef> kept = kept_result_copy(run.result)) return std::move(*kept);
  PyRef made = py_id_map_u64(run.graph, *run.result);
  // The test of `made` has to come first, as the size is measured on the finished dict. When
  // count_with refuses, the caller still gets the dict; it is just not kept, and the next call
  // builds it again.
  if (!made || !db->copies.count_with(run.result, kept_dict_bytes(made.get()), limit)) return made;
  // Ownership of the dict passes to keep_result, so `made` is empty from here on and what the
  // caller receives is whatever keep_result returns.
  return keep_result(run.result, std::move(made));
}

// Goes through the same run_components as the dict version but counts in C++ and builds no dict,
// so asking for the number alone costs one Python int.
PyRef algo_connected_component_count(PyAlgorithms& self) {
  auto run = run_components(self.db);
  return py_u64(alg::components::component_count(*run.result));
}

PyRef algo_strongly_connected_components(PyAlgorithms& self) {
  auto run = run_on_snapshot(self.db, {}, [](const AlgoGraph& g) { return alg::components::strongly_connected_components(g); });
  return py_groups(run.graph, run.result);
}

PyRef algo_topological_sort(const SharedKorvaneDB& db) {
  auto run = run_on_snapshot(db, {}, [](const AlgoGraph& g) { return alg::components::topological_sort(g); });
  // A graph with a cycle has no topological order. That comes back as None rather than as an
  // exception, so callers can tell it from an empty list.
  if (!run.result) return none();
  return py_id_list(*run.result);
}

// Runs the same sort as topological_sort and reduces it to a bool inside the callback, so the
// order itself is dropped there and never converted to Python.
PyRef algo_is_dag(PyAlgorithms& self) {
  auto run = run_on_snapshot(self.db, {}, [](const AlgoGraph& g) { return alg::components::topological_sort(g).has_value(); });
  return boolean(run.result);
}

// ---- Shortest paths ----


PyRef algo_dijkstra(PyAlgorithms& self, Args& args) {
  // With a target this is a search for one path that gives a (distance, path) tuple or None;
  // without one it gives a dict of distances. All three arguments are read before the choice is
  // made, so a bad weight name is reported in both forms.
  std::optional<NodeId> source = node_arg(args, 0);
  if (!source) return {};
  std::optional<NodeId> target;
  // The bool tells only whether the argument was acceptable. Whether a target was given at all
  // shows in `target`, which is tested further down.
  if (!optional_node_arg(args, 1, target)) return {};
  // The name is a view into the text of the argument's own str, not a copy. It remains valid
  // through the search because an argument lives for the whole call.
  std::optional<std::string_view> weight;
  if (!name_arg(args, 2, weight)) return {};
  if (target) {
    auto run = run_on_snapshot(self.db, weighted(weight),
                               [&](const AlgoGraph& g) { return alg::shortest_path::dijkstra_path(g, *source, *target); });
    // Tested before the path: with a negative cycle a missing path must not be reported as None,
    // which would read as "not reachable".
    if (run.result.negative_cycle) return raise(PyExc_ValueError, kNegativeCycle);
    if (!run.result.path) return none();
    return path_tuple(run.result.path->distance, run.result.path->path);
  }
  auto run = run_on_snapshot(self.db, weighted(weight), [&](const AlgoGraph& g) { return alg::shortest_path::dijkstra(g, *source); });
  if (run.result.negative_cycle) return raise(PyExc_ValueError, kNegativeCycle);
  const auto& r = run.result;
  // Distances are indexed by position, and the filter leaves out positions that were not reached.
  // With distances {0, x, 2.5} and reached {1, 0, 1} the dict has entries for the nodes at
  // positions 0 and 2 only, so the value x is never shown.
  return py_id_map(run.graph, r.distances, py_f64, [&](uint32_t p) { return r.reached[p] != 0; });
}

PyRef algo_astar(PyAlgorithms& self, Args& args) {
  std::optional<NodeId> source = node_arg(args, 0);
  if (!source) return {};
  std::optional<NodeId> target = node_arg(args, 1);
  if (!target) return {};
  // The heuristic's entries are converted (running any __index__ / __float__ they have) before
  // the database lock is taken; a failing entry ends the call before anything is searched.
  std::optional<std::string_view> weight;
  // Read ahead of the heuristic although it comes after it in the signature. When both arguments
  // are bad, the caller therefore sees the error about the weight, and no entry of the heuristic
  // has been converted yet.
  if (!name_arg(args, 3, weight)) return {};
  korvane_common::FlatMap<uint64_t, double> heuristic;
  if (!heuristic_arg(args, 2, heuristic)) return {};
  // The heuristic map is captured by reference and is complete by now, so estimates are looked up
  // during the search without calling into Python.
  auto run = run_on_snapshot(self.db, weighted(weight),
                             [&](const AlgoGraph& g) { return astar_path(g, *source, *target, heuristic); });
  if (run.result.negative_cycle) return raise(PyExc_ValueError, kNegativeCycle);
  if (!run.result.path) return none();
  return path_tuple(run.result.path->cost, run.result.path->path);
}

// Unlike dijkstra and astar, a negative cycle raises nothing here. It is reported as the
// has_negative_cycle entry beside the distances and predecessors, which callers should read first.
PyRef algo_bellman_ford(PyAlgorithms& self, Args& args) {
  std::optional<NodeId> source = node_arg(args, 0);
  if (!source) return {};
  std::optional<std::string_view> weight;
  if (!name_arg(args, 1, weight)) return {};
  auto run = run_on_snapshot(self.db, weighted(weight), [&](const AlgoGraph& g) { return alg::shortest_path::bellman_ford(g, *source); });
  const auto& r = run.result;
  const AlgoGraph& g = run.graph;
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return {};
  PyRef distances = py_id_map(g, r.distances, py_f64, [&](uint32_t p) { return r.reached[p] != 0; });
  // Both sides of this map are positions: predecessors[2] == 0 becomes the entry node(2): node(0).
  // A position holding kNoPosition has no predecessor and gets no entry, so it never reaches
  // g.node(), where it would be no valid position.
  PyRef predecessors = py_id_map(g, r.predecessors, [&](uint32_t q) { return py_id(g.node(q)); },
                                 [&](uint32_t p) { return r.predecessors[p] != alg::kNoPosition; });
  // The || chain stops at the first entry that fails, so later entries are not stored while an
  // exception is pending.
  if (!dict_set(out.get(), "distances", distances) || !dict_set(out.get(), "predecessors", predecessors) ||
      !dict_set(out.get(), "has_negative_cycle", boolean(r.has_negative_cycle))) {
    return {};
  }
  return out;
}

PyRef algo_floyd_warshall(const SharedKorvaneDB& db, Args& args) {
  std::optional<std::string_view> weight;
  if (!name_arg(args, 0, weight)) return {};
  auto run = run_on_snapshot(db, weighted(weight), [](const AlgoGraph& g) { return alg::shortest_path::floyd_warshall(g); });
  const AlgoGraph& g = run.graph;
  // No result means that the distance matrix itself would not fit. The node count in the message
  // comes from the graph, since there is no result to take `n` from.
  if (!run.result) {
    return raise(PyExc_MemoryError, "all-pairs distances of " + std::to_string(g.listed()) + " nodes do not fit in memory");
  }
  const auto& r = *run.result;
  const uint64_t n = r.n;
  uint64_t pairs = 0;
  // Adds 1 for each finite distance, as the comparison gives a bool. Infinity stands for "no
  // path", and a NaN would fail the comparison too and not be counted.
  for (double d : r.distances) pairs += d < std::numeric_limits<double>::infinity();
  // A dict entry with its tuple key, two ints and a float costs about 200 bytes.
  if (!alg::memory_fits(static_cast<double>(pairs) * 200.0)) {
    return raise(PyExc_MemoryError, "all-pairs distances of " + std::to_string(n) + " nodes do not fit in memory");
  }
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return {};
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < n; ++j) {
      // Row i holds the distances from node i: with n = 3 the pair (1, 2) is at 1 * 3 + 2 = 5. `n`
      // is 64 bits wide and must stay so, since the 32-bit product would overflow for 100,000
      // nodes.
      const double d = r.distances[i * n + j];
      // The same comparison as in the count above, so the dict gets as many entries as were
      // checked against memory. The negated form also skips a NaN.
      if (!(d < std::numeric_limits<double>::infinity())) continue;
      if (!dict_set(out.get(), pair_tuple(g, i, j), py_f64(d))) return {};
    }
  }
  return out;
}

// ---- Centrality ----

PyRef algo_degree_centrality(PyAlgorithms& self, Args& args) {
  std::optional<bool> normalized = flag_arg(args, 0, false);
  if (!normalized) return {};
  // The two settings give different shapes: a float per node here, a dict of three counts per node
  // below. They are separate algorithm calls with separate result types, hence the early return.
  if (*normalized) {
    auto run = run_on_snapshot(self.db, {}, [](const AlgoGraph& g) { return alg::centrality::degree_centrality_normalized(g); });
    return py_id_map_f64(run.graph, run.result);
  }
  auto run = run_on_snapshot(self.db, {}, [](const AlgoGraph& g) { return alg::centrality::degree_centrality(g); });
  const auto& r = run.result;
  return py_id_map(run.graph, r.total_degree, [&](const uint64_t& total) -> PyRef {
    // The callback is given a value but not its position, so the position is recovered from the
    // address: the element at data() + 3 gives p = 3, which then indexes the other two arrays.
    // This works only while `total` refers to the element inside total_degree. Taking it by value,
    // or through a type that needs a conversion, would make the subtraction meaningless.
    const size_t p = static_cast<size_t>(&total - r.total_degree.data());
    PyRef entry = PyRef::steal(PyDict_New());
    if (!entry || !dict_set(entry.get(), "in_degree", py_u64(r.in_degree[p])) ||
        !dict_set(entry.get(), "out_degree", py_u64(r.out_degree[p])) || !dict_set(entry.get(), "total_degree", py_u64(total))) {
      return {};
    }
    return entry;
  });
}

// The body behind both pagerank and pagerank_on, which differ only in the snapshot options.
// Arguments 0 to 2 are damping, max_iterations and tolerance, so a signature used with it must
// list them in that order.
PyRef pagerank_with(const SharedKorvaneDB& db, Args& args, const SnapshotOptions& options) {
  // The default applied is the one written here; the one in the text signature is only shown to
  // users. The values 0.85, 100 and 1e-6 therefore appear here, in the member table and in the
  // docstring, and have to be changed together.
  std::optional<double> damping = real_arg(args, 0, 0.85);
  if (!damping) return {};
  std::optional<uint64_t> max_iterations = count_arg(args, 1, 100);
  if (!max_iterations) return {};
  std::optional<double> tolerance = real_arg(args, 2, 1e-6);
  if (!tolerance) return {};
  auto run = run_on_snapshot(db, options, [&](const AlgoGraph& g) {
    // The algorithm takes the iteration count before the damping, the reverse of the Python order.
    // Both are plain numbers, so a swap could pass the compiler unnoticed.
    return alg::centrality::pagerank(g, *max_iterations, *damping, *tolerance);
  });
  return py_id_map_f64(run.graph, run.result);
}

PyRef algo_pagerank(const SharedKorvaneDB& db, Args& args) { return pagerank_with(db, args, incoming()); }

PyRef algo_betweenness_centrality(const SharedKorvaneDB& db, Args& args) {
  // Normalizing is on by default here, while the flags of degree_centrality and
  // closeness_centrality default to off.
  std::optional<bool> normalized = flag_arg(args, 0, true);
  if (!normalized) return {};
  auto run = run_on_snapshot(db, {}, [&](const AlgoGraph& g) { return alg::centrality::betweenness_centrality(g, *normalized); });
  return py_id_map_f64(run.graph, run.result);
}

PyRef algo_closeness_centrality(const SharedKorvaneDB& db, Args& args) {
  std::optional<bool> wf_improved = flag_arg(args, 0, false);
  if (!wf_improved) return {};
  auto run = run_on_snapshot(db, {}, [&](const AlgoGraph& g) { return alg::centrality::closeness_centrality(g, *wf_improved); });
  return py_id_map_f64(run.graph, run.result);
}

// ---- Communities ----

PyRef algo_label_propagation(PyAlgorithms& self, Args& args) {
  std::optional<uint64_t> max_iterations = count_arg(args, 0, 100);
  if (!max_iterations) return {};
  // Asks for the snapshot with the incoming() options, as pagerank, articulation_points and
  // bridges do; most other calls here pass empty options or a weight name.
  auto run = run_on_snapshot(self.db, incoming(), [&](const AlgoGraph& g) { return alg::community::label_propagation(g, *max_iterations); });
  return py_id_map_u64(run.graph, run.result);
}

PyRef algo_louvain(const SharedKorvaneDB& db, Args& args) {
  std::optional<double> resolution = real_arg(args, 0, 1.0);
  if (!resolution) return {};
  auto run = run_on_snapshot(db, {}, [&](const AlgoGraph& g) { return alg::community::louvain(g, *resolution); });
  const auto& r = run.result;
  PyRef out = PyRef::steal(PyDict_New());
  // The values are built inside the condition, so a failed step also keeps the later ones from
  // being built.
  if (!out || !dict_set(out.get(), "communities", py_id_map_u64(run.graph, r.communities)) ||
      !dict_set(out.get(), "modularity", py_f64(r.modularity)) ||
      !dict_set(out.get(), "num_communities", py_u64(r.num_communities))) {
    return {};
  }
  return out;
}

// ---- Spanning trees ----

PyRef algo_kruskal(PyAlgorithms& self, Args& args) {
  std::optional<std::string_view> weight;
  if (!name_arg(args, 0, weight)) return {};
  auto run = run_on_snapshot(self.db, weighted(weight), [](const AlgoGraph& g) { return alg::mst::kruskal(g); });
  return mst_dict(run.result);
}

// The weight is argument 0 and the start node argument 1, the other way round from dijkstra and
// bellman_ford, where the node comes first.
PyRef algo_prim(PyAlgorithms& self, Args& args) {
  std::optional<std::string_view> weight;
  if (!name_arg(args, 0, weight)) return {};
  std::optional<NodeId> start;
  if (!optional_node_arg(args, 1, start)) return {};
  SnapshotOptions options = weighted(weight);
  // Added on top of what weighted() sets up, so the options keep the weight name. kruskal, which
  // works from the same weights, does not ask for this.
  options.incoming_slots = true;
  // The optional is passed on as it is, so the algorithm itself picks the starting node when none
  // was given.
  auto run = run_on_snapshot(self.db, options, [&](const AlgoGraph& g) { return alg::mst::prim(g, start); });
  return mst_dict(run.result);
}

// ---- Flows ----

PyRef flow_list(const std::vector<alg::flow::FlowEdge>& edges, bool with_cost) {
  // The list is made at its full length with empty slots, which are filled below. It must not
  // reach other Python code before the loop ends. An early return is fine, as dropping a list
  // copes with slots that are still empty.
  PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(edges.size())));
  if (!out) return {};
  for (size_t i = 0; i < edges.size(); ++i) {
    const auto& e = edges[i];
    // Gives (source, target, flow, cost) tuples for the minimum-cost flow and (source, target,
    // flow) for the plain one. The ends are node ids already, so no graph is needed.
    PyRef t = with_cost ? py_tuple({py_id(e.source), py_id(e.target), py_f64(e.flow), py_f64(e.cost)})
                        : py_tuple({py_id(e.source), py_id(e.target), py_f64(e.flow)});
    if (!t) return {};
    // PyList_SET_ITEM takes over the reference, so it is released from `t`; without release() the
    // tuple would be dropped twice.
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), t.release());
  }
  return out;
}

PyRef algo_max_flow(const SharedKorvaneDB& db, Args& args) {
  std::optional<NodeId> source = node_arg(args, 0);
  if (!source) return {};
  std::optional<NodeId> sink = node_arg(args, 1);
  if (!sink) return {};
  std::optional<std::string_view> capacity;
  if (!name_arg(args, 2, capacity)) return {};
  // The capacity takes the place of the weight: the snapshot reads the named property into the
  // edge weights, and the flow algorithm uses those as capacities.
  auto run = run_on_snapshot(db, weighted(capacity), [&](const AlgoGraph& g) { return alg::flow::max_flow(g, *source, *sink); });
  // An empty result means that the two ends cannot be used, and it has to be tested before
  // run.result is dereferenced below. A flow of zero between usable ends is a normal result, not
  // an error.
  if (!run.result) return raise(PyExc_ValueError, kInvalidEnds);
  PyRef out = PyRef::steal(PyDict_New());
  if (!out || !dict_set(out.get(), "max_flow", py_f64(run.result->max_flow)) ||
      !dict_set(out.get(), "flow_edges", flow_list(run.result->flow_edges, false))) {
    return {};
  }
  return out;
}

PyRef algo_min_cost_max_flow(const SharedKorvaneDB& db, Args& args) {
  std::optional<NodeId> source = node_arg(args, 0);
  if (!source) return {};
  std::optional<NodeId> sink = node_arg(args, 1);
  if (!sink) return {};
  std::optional<std::string_view> capacity, cost;
  if (!name_arg(args, 2, capacity) || !name_arg(args, 3, cost)) return {};
  // Two numbers per edge are needed here. The capacity uses the weight, as in max_flow, and the
  // cost is asked for separately through `costs` and `cost_key`. `costs` is set even when no cost
  // name was given, in which case `cost_key` stays empty.
  SnapshotOptions options = weighted(capacity);
  options.costs = true;
  options.cost_key = cost;
  auto run = run_on_snapshot(db, options, [&](const AlgoGraph& g) { return alg::flow::min_cost_max_flow(g, *source, *sink); });
  if (!run.result) return raise(PyExc_ValueError, kInvalidEnds);
  // The flow found before such a cycle stopped the search is no minimum-cost maximum flow.
  if (run.result->negative_cycle) return raise(PyExc_ValueError, kNegativeCycle);
  PyRef out = PyRef::steal(PyDict_New());
  if (!out || !dict_set(out.get(), "max_flow", py_f64(run.result->max_flow)) ||
      !dict_set(out.get(), "total_cost", py_f64(run.result->total_cost)) ||
      !dict_set(out.get(), "flow_edges", flow_list(run.result->flow_edges, true))) {
    return {};
  }
  return out;
}

// ---- Structure ----

PyRef algo_articulation_points(const SharedKorvaneDB& db) {
  auto run = run_on_snapshot(db, incoming(), [](const AlgoGraph& g) { return alg::structure::articulation_points(g); });
  return py_id_list(run.result);
}

PyRef algo_bridges(const SharedKorvaneDB& db) {
  auto run = run_on_snapshot(db, incoming(), [](const AlgoGraph& g) { return alg::structure::bridges(g); });
  PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(run.result.size())));
  if (!out) return {};
  for (size_t i = 0; i < run.result.size(); ++i) {
    // The pair already holds node ids, so unlike pair_tuple this needs no graph to translate them.
    PyRef t = py_tuple({py_id(run.result[i].first), py_id(run.result[i].second)});
    if (!t) return {};
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), t.release());
  }
  return out;
}

// {node id: core number, ..., "max_core": max}.
PyRef kcore_dict(const AlgoGraph& g, const alg::structure::KCoreResult& r) {
  // The string key "max_core" shares the dict with the int node ids. An int never equals a str, so
  // it cannot overwrite a node's entry, but code that loops over the dict has to expect it.
  PyRef out = py_id_map_u64(g, r.core_numbers);
  if (!out || !dict_set(out.get(), "max_core", py_u64(r.max_core))) return {};
  return out;
}

PyRef algo_kcore(PyAlgorithms& self, Args& args) {
  std::optional<uint64_t> k;
  // Keeps "not given" apart from 0: kcore(k=0) returns a list, while kcore() and kcore(k=None)
  // return the dict.
  if (!args.none_or_missing(0)) {
    k = args.u64(0);
    // Has to be tested inside this block. After it an empty `k` means that none was asked for, so
    // a failed conversion would go on to build the dict with an exception pending.
    if (!k) return {};
  }
  // The peeling builds its own undirected rows from the outgoing ones: no incoming rows needed.
  auto run = run_on_snapshot(self.db, SnapshotOptions{}, [](const AlgoGraph& g) { return alg::structure::kcore_decomposition(g); });
  // `k` plays no part in the decomposition. All core numbers are computed in either case, and the
  // selection is made afterwards from the result and its graph.
  if (k) return py_id_list(run.result.k_core(run.graph, *k));
  return kcore_dict(run.graph, run.result);
}

// The text is fixed and reads nothing from the object. The const parameter is accepted because the
// slot's traits strip const to find the data type.
PyRef algo_repr(const PyAlgorithms&) { return str_from_utf8("Algorithms()"); }

// ---- Docstrings (after each signature) ----

#define START_ARG "    start: The node to start from (an int node ID).\n"

// START_ARG is a macro rather than a constant because the compiler joins adjacent string literals
// only. It is undefined again after the last docstring.
constexpr const char kBfsDoc[] =
    "Breadth-first search from a starting node.\n\nArgs:\n" START_ARG
    "\nReturns:\n    List of node IDs in the order they were discovered, start first\n"
    "    (empty when the start node does not exist).";
constexpr const char kBfsLayersDoc[] =
    "BFS layers - returns nodes grouped by distance from start.\n\nArgs:\n" START_ARG
    "\nReturns:\n    List of lists: entry i holds the node IDs at i hops from start.";
constexpr const char kDfsDoc[] =
    "Depth-first search from a starting node.\n\nArgs:\n" START_ARG
    "\nReturns:\n    List of node IDs in the order their searches finished; start is last.";
constexpr const char kDfsAllDoc[] =
    "DFS visiting all nodes in the graph.\n\nReturns:\n"
    "    List of node IDs in depth-first finishing order over every node.";
constexpr const char kConnectedComponentsDoc[] =
    "Find connected components (treating graph as undirected).\n\nReturns:\n"
    "    Dictionary mapping node ID to component ID (0, 1, 2, ...).";
constexpr const char kComponentCountDoc[] = "Count the number of connected components.";
constexpr const char kSccDoc[] =
    "Find strongly connected components.\n\nReturns:\n    List of components, each a list of node IDs.";
constexpr const char kIsDagDoc[] = "Check if the graph is a DAG.";
constexpr const char kDijkstraDoc[] =
    "Dijkstra's shortest path algorithm.\n\nArgs:\n    source: Source node ID.\n"
    "    target: Target node ID (default None: distances to every reachable node).\n"
    "    weight: Name of the edge property holding the weight (default None: every edge weighs 1.0).\n"
    "\nReturns:\n    With a target: a tuple (distance, path) or None when there is no path.\n"
    "    Without: a dictionary mapping each reachable node ID to its distance.\n"
    "\nRaises ValueError \"Graph contains negative cycle\" when one is reachable from the source.";
constexpr const char kAstarDoc[] =
    "A* shortest path algorithm.\n\nArgs:\n    source: Source node ID.\n    target: Target node ID.\n"
    "    heuristic: Dictionary mapping node ID to its estimated distance to the target\n"
    "        (default None: 0.0 for every node).\n"
    "    weight: Name of the edge property holding the weight (default None: 1.0).\n"
    "\nReturns:\n    A tuple (cost, path) or None when there is no path.";
constexpr const char kBellmanFordDoc[] =
    "Bellman-Ford shortest path algorithm (handles negative weights).\n\nArgs:\n    source: Source node ID.\n"
    "    weight: Name of the edge property holding the weight (default None: 1.0).\n"
    "\nReturns:\n    Dictionary with \"distances\" (node ID to distance), \"predecessors\"\n"
    "    (node ID to node ID) and \"has_negative_cycle\" (bool).";
constexpr const char kFloydWarshallDoc[] =
    "Floyd-Warshall all-pairs shortest paths.\n\nArgs:\n"
    "    weight: Name of the edge property holding the weight (default None: 1.0).\n"
    "\nReturns:\n    Dictionary mapping (from, to) node ID pairs to distances; pairs without a path\n"
    "    are absent. Raises MemoryError when the result cannot fit in memory.";
constexpr const char kDegreeDoc[] =
    "Compute degree centrality for all nodes.\n\nArgs:\n"
    "    normalized: Divide the total degree by n - 1 (default False).\n"
    "\nReturns:\n    Not normalized: dictionary mapping node ID to {\"in_degree\", \"out_degree\",\n"
    "    \"total_degree\"}. Normalized: dictionary mapping node ID to a float.";
constexpr const char kPagerankDoc[] =
    "Compute PageRank scores.\n\nArgs:\n    damping: Damping factor (default 0.85).\n"
    "    max_iterations: Maximum number of iterations (default 100).\n"
    "    tolerance: Stop when no score changes by this much (default 1e-6).\n"
    "\nReturns:\n    Dictionary mapping node ID to its PageRank score.";
constexpr const char kBetweennessDoc[] =
    "Compute betweenness centrality using Brandes' algorithm.\n\nArgs:\n"
    "    normalized: Multiply by 2 / ((n - 1)(n - 2)) (default True).\n"
    "\nReturns:\n    Dictionary mapping node ID to its betweenness score.\n"
    "\nPaths follow the stored direction and each parallel edge is a path of its own. The factor is\n"
    "2 / ((n - 1)(n - 2)) whatever the direction: twice NetworkX's for a directed graph (the\n"
    "NetworkX view uses NetworkX's).";
constexpr const char kClosenessDoc[] =
    "Compute closeness centrality.\n\nArgs:\n"
    "    wf_improved: Scale by the share of nodes reached (Wasserman-Faust; default False).\n"
    "\nReturns:\n    Dictionary mapping node ID to its closeness score (distances along outgoing edges).\n"
    "\nDistances run out of each node; NetworkX's run into it, so its figures are these of the\n"
    "reversed graph (the NetworkX view uses NetworkX's direction).";
constexpr const char kLabelPropagationDoc[] =
    "Detect communities using Label Propagation.\n\nArgs:\n"
    "    max_iterations: Maximum number of iterations (default 100; 0: 10 times the node count).\n"
    "\nReturns:\n    Dictionary mapping node ID to community ID.\n"
    "\nDeterministic: nodes are visited in node-list order and a tie between labels goes to the\n"
    "smallest, so few, large communities form (on the karate club graph, one).";
constexpr const char kKruskalDoc[] =
    "Compute MST using Kruskal's algorithm.\n\nArgs:\n"
    "    weight: Name of the edge property holding the weight (default None: 1.0).\n"
    "\nReturns:\n    Dictionary with \"edges\" (list of (source, target, weight)) and \"total_weight\".";
constexpr const char kPrimDoc[] =
    "Compute MST using Prim's algorithm.\n\nArgs:\n"
    "    weight: Name of the edge property holding the weight (default None: 1.0).\n"
    "    start: Node ID to grow the tree from (default None: the first node).\n"
    "\nReturns:\n    Dictionary with \"edges\" (list of (source, target, weight)) and \"total_weight\".";
constexpr const char kMaxFlowDoc[] =
    "Compute maximum flow using Edmonds-Karp.\n\nArgs:\n    source: Source node ID.\n    sink: Sink node ID.\n"
    "    capacity: Name of the edge property holding the capacity (default None: 1.0).\n"
    "\nReturns:\n    Dictionary with \"max_flow\" (float) and \"flow_edges\" (list of (source, target, flow)).\n"
    "    Raises ValueError when the source or the sink does not exist.";
constexpr const char kKcoreDoc[] =
    "Compute k-core decomposition.\n\nArgs:\n    k: Core number to select (default None).\n"
    "\nReturns:\n    With k: list of the node IDs whose core number is at least k.\n"
    "    Without: dictionary mapping node ID to core number, plus \"max_core\".";

#undef START_ARG

// The order of names in a signature fixes the indices that the function passes to Args, so
// reordering a signature means changing the function as well. Rows wrapped in on_db or
// on_db_noargs adapt functions that take the database handle to the form method() expects. No row
// gives an access mode, so these members take shared borrows and may overlap on one object. There
// is no constructor row, so Python code cannot create the class itself.
const Member kAlgorithmsMembers[] = {
    method<&algo_bfs>("bfs", "($self, start)", kBfsDoc),
    method<&algo_bfs_layers>("bfs_layers", "($self, start)", kBfsLayersDoc),
    method<&algo_dfs>("dfs", "($self, start)", kDfsDoc),
    method<&algo_dfs_all>("dfs_all", "($self)", kDfsAllDoc),
    method<&on_db_noargs<&algo_connected_components, PyAlgorithms>>("connected_components", "($self)", kConnectedComponentsDoc),
    method<&algo_connected_component_count>("connected_component_count", "($self)", kComponentCountDoc),
    method<&algo_strongly_connected_components>("strongly_connected_components", "($self)", kSccDoc),
    method<&on_db_noargs<&algo_topological_sort, PyAlgorithms>>("topological_sort", "($self)", algorithm_members::kTopologicalSortDoc),
    method<&algo_is_dag>("is_dag", "($self)", kIsDagDoc),
    method<&algo_dijkstra>("dijkstra", "($self, source, target=None, weight=None)", kDijkstraDoc),
    method<&algo_astar>("astar", "($self, source, target, heuristic=None, weight=None)", kAstarDoc),
    method<&algo_bellman_ford>("bellman_ford", "($self, source, weight=None)", kBellmanFordDoc),
    method<&on_db<&algo_floyd_warshall, PyAlgorithms>>("floyd_warshall", "($self, weight=None)", kFloydWarshallDoc),
    method<&algo_degree_centrality>("degree_centrality", "($self, normalized=False)", kDegreeDoc),
    method<&on_db<&algo_pagerank, PyAlgorithms>>("pagerank", "($self, damping=0.85, max_iterations=100, tolerance=1e-6)", kPagerankDoc),
    method<&on_db<&algo_betweenness_centrality, PyAlgorithms>>("betweenness_centrality", "($self, normalized=True)", kBetweennessDoc),
    method<&on_db<&algo_closeness_centrality, PyAlgorithms>>("closeness_centrality", "($self, wf_improved=False)", kClosenessDoc),
    method<&algo_label_propagation>("label_propagation", "($self, max_iterations=100)", kLabelPropagationDoc),
    method<&on_db<&algo_louvain, PyAlgorithms>>("louvain", "($self, resolution=1.0)", algorithm_members::kLouvainDoc),
    method<&algo_kruskal>("kruskal", "($self, weight=None)", kKruskalDoc),
    method<&algo_prim>("prim", "($self, weight=None, start=None)", kPrimDoc),
    method<&on_db<&algo_max_flow, PyAlgorithms>>("max_flow", "($self, source, sink, capacity=None)", kMaxFlowDoc),
    method<&on_db<&algo_min_cost_max_flow, PyAlgorithms>>("min_cost_max_flow", "($self, source, sink, capacity=None, cost=None)", algorithm_members::kMinCostFlowDoc),
    method<&on_db_noargs<&algo_articulation_points, PyAlgorithms>>("articulation_points", "($self)", algorithm_members::kArticulationDoc),
    method<&on_db_noargs<&algo_bridges, PyAlgorithms>>("bridges", "($self)", algorithm_members::kBridgesDoc),
    method<&algo_kcore>("kcore", "($self, k=None)", kKcoreDoc),
    repr_slot<&algo_repr>(),
};

// Holds only a view of the table above, which must therefore live as long as the class definition;
// both are static.
const ClassDef kAlgorithmsClass{"Algorithms",
                                "Python algorithms interface.\n\n"
                                "Provides access to all Korvane graph algorithms through a unified API.\n"
                                "Accessible via `db.algorithms` property.",
                                kAlgorithmsMembers};

}  // namespace

namespace algorithm_members {

// The functions above are local to this source file because of the unnamed namespace. These
// forwarders give some of them names that other sources can link to, with the same arguments,
// results and exceptions as the methods.
PyRef connected_components(const SharedKorvaneDB& db) { return algo_connected_components(db); }
PyRef topological_sort(const SharedKorvaneDB& db) { return algo_topological_sort(db); }
PyRef floyd_warshall(const SharedKorvaneDB& db, Args& args) { return algo_floyd_warshall(db, args); }
PyRef pagerank(const SharedKorvaneDB& db, Args& args) { return algo_pagerank(db, args); }
PyRef betweenness_centrality(const SharedKorvaneDB& db, Args& args) { return algo_betweenness_centrality(db, args); }
// The one forwarder that lets its caller choose the snapshot, so PageRank can run on other options
// than the incoming() ones of the method. The Python arguments are read in the same way.
PyRef pagerank_on(const SharedKorvaneDB& db, Args& args, const korvane_adapters::algorithms::SnapshotOptions& options) {
  return pagerank_with(db, args, options);
}
PyRef louvain(const SharedKorvaneDB& db, Args& args) { return algo_louvain(db, args); }
PyRef max_flow(const SharedKorvaneDB& db, Args& args) { return algo_max_flow(db, args); }
PyRef min_cost_max_flow(const SharedKorvaneDB& db, Args& args) { return algo_min_cost_max_flow(db, args); }
PyRef articulation_points(const SharedKorvaneDB& db) { return algo_articulation_points(db); }
PyRef bridges(const SharedKorvaneDB& db) { return algo_bridges(db); }

}  // namespace algorithm_members

// The first successful call builds the type from the definition and later calls return that same
// object. On failure it returns nullptr with the exception set, and callers must check for that.
PyTypeObject* PyAlgorithms::type() { return type_object<PyAlgorithms>(kAlgorithmsClass); }

}  // namespace korvane
