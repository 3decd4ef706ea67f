// korvane.Algorithms: the Python face of the algorithm library, reached as db.algorithms. It
// holds a clone of the database handle and nothing else: every call copies the live graph and
// computes afresh (see snapshot_run.hpp for the locking).
#pragma once

#include "adapters/plugins/algorithms/graph_view.hpp"
#include "python/binding.hpp"
#include "python/database.hpp"

namespace korvane {

struct PyAlgorithms {
  SharedKorvaneDB db;

  static PyTypeObject* type();
};

// The members of korvane.Algorithms that the adapters offer too, with the same parameters in the
// same positions (their names may differ): each takes the database handle and the bound arguments.
namespace algorithm_members {
PyRef connected_components(const SharedKorvaneDB& db);
PyRef topological_sort(const SharedKorvaneDB& db);
PyRef floyd_warshall(const SharedKorvaneDB& db, Args& args);          // (weight=None)
PyRef pagerank(const SharedKorvaneDB& db, Args& args);                // (damping, max_iterations, tolerance)
PyRef betweenness_centrality(const SharedKorvaneDB& db, Args& args);  // (normalized=True)
// pagerank on a copy made with `options` (which must include the incoming rows).
PyRef pagerank_on(const SharedKorvaneDB& db, Args& args, const korvane_adapters::algorithms::SnapshotOptions& options);
PyRef louvain(const SharedKorvaneDB& db, Args& args);                 // (resolution=1.0)
PyRef max_flow(const SharedKorvaneDB& db, Args& args);                // (source, sink, capacity=None)
PyRef min_cost_max_flow(const SharedKorvaneDB& db, Args& args);       // (source, sink, capacity=None, cost=None)
PyRef articulation_points(const SharedKorvaneDB& db);
PyRef bridges(const SharedKorvaneDB& db);

// Their docstrings where the adapters' methods read the same (after each signature).
inline constexpr char kMinCostFlowDoc[] =
    "Compute minimum cost maximum flow.\n\nArgs:\n    source: Source node ID.\n    sink: Sink node ID.\n"
    "    capacity: Name of the edge property holding the capacity (default None: 1.0).\n"
    "    cost: Name of the edge property holding the cost per unit (default None: 0.0).\n"
    "\nReturns:\n    Dictionary with \"max_flow\", \"total_cost\" and \"flow_edges\"\n"
    "    (list of (source, target, flow, cost)). Raises ValueError when the source or the sink\n"
    "    does not exist.";
inline constexpr char kLouvainDoc[] =
    "Detect communities using Louvain algorithm.\n\nArgs:\n    resolution: Resolution parameter (default 1.0).\n"
    "\nReturns:\n    Dictionary with \"communities\" (node ID to community ID), \"modularity\" (float)\n"
    "    and \"num_communities\" (int).\n"
    "\nOne level of local moving: nodes move between communities until no move raises the\n"
    "modularity, and communities are not merged further, so the modularity is lower than a\n"
    "multilevel method's.";
inline constexpr char kArticulationDoc[] =
    "Find articulation points (cut vertices).\n\nReturns:\n    List of node IDs.";
inline constexpr char kBridgesDoc[] = "Find bridges (cut edges).\n\nReturns:\n    List of (node ID, node ID) pairs.";
inline constexpr char kTopologicalSortDoc[] =
    "Topological sort of the graph.\n\nReturns:\n"
    "    List of node IDs in which every edge points forward, or None when the graph has a cycle.";

}  // namespace algorithm_members

// A member of a class whose data holds the database handle as `db`, served by a function of the
// handle: method<&on_db<&algorithm_members::pagerank, PyQuorixAdapter>>("pagerank", ...).
template <auto Fn, class T>
PyRef on_db(T& self, Args& args) {
  return Fn(self.db, args);
}
template <auto Fn, class T>
PyRef on_db_noargs(T& self) {
  return Fn(self.db);
}

}  // namespace korvane
