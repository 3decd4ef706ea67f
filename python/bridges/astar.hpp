// astar_path: a cheapest directed path from source to target guided by a per-node estimate of
// the remaining distance, on an AlgoGraph built with weights. The heap is keyed by f = g + h
// alone; there is no closed set, so a node is expanded again when its distance falls. Ghost
// neighbours are followed like any other node; only source and target must be listed.
// A hop count per node proves a reachable cycle of negative total weight (the improving walk
// repeats a node), which ends the search with negative_cycle set; the path walk is bounded.
#pragma once

#include <optional>
#include <vector>

#include "adapters/plugins/algorithms/graph_view.hpp"
#include "common/utils/hash.hpp"

namespace korvane {

struct AStarPath {
  double cost = 0.0;
  std::vector<korvane_common::NodeId> path;  // source first, target last
};

struct AStarResult {
  std::optional<AStarPath> path;  // none: absent source or target, unreachable, or a cycle
  bool negative_cycle = false;
};

// The estimate of a node is its entry in `heuristic`, 0.0 for a node without one.
AStarResult astar_path(const korvane_adapters::algorithms::AlgoGraph& g, korvane_common::NodeId source,
                       korvane_common::NodeId target,
                       const korvane_common::FlatMap<uint64_t, double>& heuristic);

}  // namespace korvane
