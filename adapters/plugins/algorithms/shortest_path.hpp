// Shortest paths over the weights of an AlgoGraph built with weights (the weight rule, 1.0 by
// default): Dijkstra's method from one source and towards one target, Bellman-Ford, and
// Floyd-Warshall over the listed nodes. Results are indexed by position.
//
// Dijkstra's method keeps no finished set, so negative edges are followed (a node whose distance
// falls is expanded again). It keeps a hop count per node: when an improving walk has at least as
// many edges as there are nodes with a distance, it repeats a node, which proves a cycle of
// negative total weight reachable from the source; the search then stops and says so. Path walks
// are bounded by the number of positions, so a predecessor loop cannot make them run forever.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/plugins/algorithms/graph_view.hpp"

namespace korvane_adapters::algorithms::shortest_path {

// The weight of one edge by the weight rule, read from the store at the view: 1.0 without a
// name, for an edge that is not visible, or for a property that is missing or not a number.
double extract_weight(const LpgStore& store, EdgeId edge, std::optional<std::string_view> name, const ReadView& view);

struct DijkstraResult {
  std::vector<uint8_t> reached;        // per position: has a distance
  std::vector<double> distances;       // per position, where reached
  std::vector<uint32_t> predecessors;  // per position; kNoPosition for none (the source, as a rule)
  bool negative_cycle = false;         // the search stopped on a reachable negative cycle

  // Source to target, or none when the target has no distance or the walk does not reach source.
  std::optional<std::vector<NodeId>> path_to(const AlgoGraph& g, NodeId source, NodeId target) const;
};

struct DijkstraPath {
  double distance = 0.0;
  std::vector<NodeId> path;
};

struct DijkstraPathResult {
  std::optional<DijkstraPath> path;  // none: absent source or target, unreachable, or a cycle
  bool negative_cycle = false;
};

DijkstraResult dijkstra(const AlgoGraph& g, NodeId source);
// Stops at the first time the target leaves the heap.
DijkstraPathResult dijkstra_path(const AlgoGraph& g, NodeId source, NodeId target);

struct BellmanFordResult {
  std::vector<uint8_t> reached;
  std::vector<double> distances;
  std::vector<uint32_t> predecessors;
  uint32_t source = kNoPosition;  // kNoPosition when the source is absent
  bool has_negative_cycle = false;

  std::optional<std::vector<NodeId>> path_to(const AlgoGraph& g, NodeId target) const;
};

// Passes over the edges that leave listed nodes, bounded by the number of nodes that can hold a
// distance (listed nodes and the ghosts those edges reach) minus one.
BellmanFordResult bellman_ford(const AlgoGraph& g, NodeId source);

struct FloydWarshallResult {
  uint32_t n = 0;                 // listed nodes; position i is g.node(i)
  std::vector<double> distances;  // n * n, row-major; +infinity where there is no path

  std::optional<double> distance(const AlgoGraph& g, NodeId from, NodeId to) const;
};

// Over the listed nodes only (edges to ghosts ignored). None when the n * n matrix cannot fit.
std::optional<FloydWarshallResult> floyd_warshall(const AlgoGraph& g);

}  // namespace korvane_adapters::algorithms::shortest_path
