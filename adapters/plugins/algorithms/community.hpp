// Community detection over the stored graph taken as undirected (a->b makes a and b neighbours
// of each other), edge properties ignored, edges to ghosts ignored: label propagation and one
// level of Louvain local moving. Results are per listed position, communities numbered densely
// from 0 in list order of their first member.
#pragma once

#include <cstdint>
#include <vector>

#include "adapters/plugins/algorithms/graph_view.hpp"

namespace korvane_adapters::algorithms::community {

// A node adopts the label most frequent among its neighbouring edge ends (the smallest label on a
// tie), in place, in list order, until an iteration changes nothing or max_iterations have run
// (0: 10 x n). Needs the incoming CSR.
std::vector<uint64_t> label_propagation(const AlgoGraph& g, uint64_t max_iterations);

struct LouvainResult {
  std::vector<uint64_t> communities;  // per listed position
  double modularity = 0.0;
  uint64_t num_communities = 0;
};

// Passes of local moving until none moves a node; the number of passes is capped far above what
// converging runs need, so a rounding cycle cannot make it run forever.
inline constexpr uint64_t kLouvainMaxPasses = 10000;
LouvainResult louvain(const AlgoGraph& g, double resolution);

}  // namespace korvane_adapters::algorithms::community
