// Minimum spanning trees over the stored graph taken as undirected (an edge a->b joins a and b
// either way), on the weights of an AlgoGraph built with weights. Kruskal's method gives a
// spanning forest of the listed nodes; Prim's method the tree of the start's part only.
#pragma once

#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "adapters/plugins/algorithms/graph_view.hpp"

namespace korvane_adapters::algorithms::mst {

struct MstEdge {
  NodeId source;  // Kruskal: the stored source; Prim: the node already in the tree
  NodeId target;  // Kruskal: the stored target; Prim: the node the edge brought in
  EdgeId edge;
  double weight;
};

struct MstResult {
  std::vector<MstEdge> edges;  // in order of acceptance
  double total_weight = 0.0;   // their weights added in that order, from 0.0
};

// The same rule as shortest_path::extract_weight.
double extract_weight(const LpgStore& store, EdgeId edge, std::optional<std::string_view> name, const ReadView& view);

// One candidate per pair of listed nodes: the lightest of the edges between them, either
// direction (on equal weights the first met in node-list and adjacency order). Candidates are
// taken by ascending weight (NaN after every number; ties in order of the pair's first edge);
// edges to ghosts are ignored.
MstResult kruskal(const AlgoGraph& g);

// From start (default: the first listed node; none when it is not listed). Needs the incoming
// CSR. An edge to a ghost is followed like any other, so a ghost can join the tree; only listed
// nodes count towards the stop at n - 1 listed joins.
MstResult prim(const AlgoGraph& g, std::optional<NodeId> start);

}  // namespace korvane_adapters::algorithms::mst
