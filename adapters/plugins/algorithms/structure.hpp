// Structural measures on the undirected simple view of the listed nodes: edge direction dropped,
// several edges between two nodes one link, a self-loop a link of a node to itself (counted once
// in its degree, no effect on the searches), edges to ghosts dropped. Articulation points and
// bridges come from one iterative depth-first search per tree (the graph must have the incoming
// CSR); core numbers from peeling nodes of smallest degree (a bucket per degree, linear time),
// which needs the outgoing rows only.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "adapters/plugins/algorithms/graph_view.hpp"

namespace korvane_adapters::algorithms::structure {

// Cut vertices, in ascending position order.
std::vector<NodeId> articulation_points(const AlgoGraph& g);
// Cut edges: links of the simple view made of a single edge (an edge with a parallel twin, in
// either direction, is never one), each as (the end listed first, the other end), in order of
// discovery.
std::vector<std::pair<NodeId, NodeId>> bridges(const AlgoGraph& g);

struct KCoreResult {
  std::vector<uint64_t> core_numbers;  // per listed position
  uint64_t max_core = 0;

  // The listed nodes whose core number is at least k, in position order.
  std::vector<NodeId> k_core(const AlgoGraph& g, uint64_t k) const;
};

KCoreResult kcore_decomposition(const AlgoGraph& g);

}  // namespace korvane_adapters::algorithms::structure
