// Traversals from a start node along outgoing edges: breadth-first order, breadth-first layers,
// depth-first post-order, and depth-first post-order over the whole graph. They follow edges to
// ghost neighbours like any other (such a node is part of the result); only listed nodes start.
// An absent start (not listed) gives an empty result. Depth-first searches use an explicit stack.
#pragma once

#include <vector>

#include "adapters/plugins/algorithms/graph_view.hpp"

namespace korvane_adapters::algorithms::traversal {

// Discovery order, start first.
std::vector<NodeId> bfs(const AlgoGraph& g, NodeId start);
// Entry i: the nodes at hop distance i, in discovery order; no empty layer.
std::vector<std::vector<NodeId>> bfs_layers(const AlgoGraph& g, NodeId start);
// Finish order; the start is last.
std::vector<NodeId> dfs(const AlgoGraph& g, NodeId start);
// Finish order of searches started from every listed node in list order, one visited set.
std::vector<NodeId> dfs_all(const AlgoGraph& g);

}  // namespace korvane_adapters::algorithms::traversal
