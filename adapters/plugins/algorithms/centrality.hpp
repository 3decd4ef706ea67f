// Centrality measures on the stored, directed graph: degrees, closeness (distances from each node
// along outgoing edges), betweenness (Brandes' method) and PageRank (power iteration). Results
// are per listed position unless said otherwise. No argument is validated.
#pragma once

#include <cstdint>
#include <vector>

#include "adapters/plugins/algorithms/graph_view.hpp"

namespace korvane_adapters::algorithms::centrality {

struct DegreeCentralityResult {
  std::vector<uint64_t> in_degree;   // per position (a ghost counts the edges into it from listed nodes)
  std::vector<uint64_t> out_degree;  // per listed position: every outgoing entry, ghosts included
  std::vector<uint64_t> total_degree;  // per listed position: in + out
};

DegreeCentralityResult degree_centrality(const AlgoGraph& g);
// total / (n - 1); 0.0 everywhere when n < 2.
std::vector<double> degree_centrality_normalized(const AlgoGraph& g);
// Breadth-first from each listed node, ghosts reached and counted like any other node.
std::vector<double> closeness_centrality(const AlgoGraph& g, bool wf_improved);
// The same over distances into each node, along the incoming rows (listed sources only), which
// it needs.
std::vector<double> closeness_centrality_incoming(const AlgoGraph& g, bool wf_improved);
// Over the listed nodes; an edge to a ghost is skipped. Parallel edges are distinct shortest
// paths. normalized multiplies by 2 / ((n - 1)(n - 2)); all zeros when n < 3.
std::vector<double> betweenness_centrality(const AlgoGraph& g, bool normalized);
// Edges to ghosts are left out (a node whose every edge leaves the list is dangling); dangling
// rank is spread evenly. Needs the incoming CSR.
std::vector<double> pagerank(const AlgoGraph& g, uint64_t max_iterations, double damping, double tolerance);

}  // namespace korvane_adapters::algorithms::centrality
