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
#include <functional>
#include <optional>
#include <span>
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

// One pair searched from both ends at once, on a copy without weights: breadth-first (each edge
// one step, as Dijkstra's method with weight 1.0 finds) or Dijkstra's method with weights read on
// demand, so a search that meets the ends early reads few of them. Both take the smaller side's
// next step; a path found is a shortest one, though among equal ones not necessarily the one
// dijkstra_path returns. The ends are listed positions. A directed copy must have its incoming
// rows (their slots too, with weights); an undirected copy's rows serve both ways.
//
// Unsure, where dijkstra_path must answer instead: the copy has ghosts (their edges into listed
// nodes are in no incoming row) or lacks the rows named above, a weight met is negative or NaN
// (the method then proves nothing), or the search was interrupted.
enum class PairOutcome { Found, NoPath, Unsure };

struct PairPath {
  PairOutcome outcome = PairOutcome::Unsure;
  double distance = 0.0;  // summed from the source along the path, as dijkstra_path sums it
  std::vector<NodeId> path;
};

// weigh(edges, out): out[i] = the weight of edges[i] by the weight rule (out is as long).
using EdgeWeigher = std::function<void(std::span<const EdgeId>, std::span<double>)>;

PairPath bidirectional_bfs_path(const AlgoGraph& g, bool undirected, uint32_t source, uint32_t target);
PairPath bidirectional_dijkstra_path(const AlgoGraph& g, bool undirected, uint32_t source, uint32_t target,
                                     const EdgeWeigher& weigh);

// An EdgeWeigher over the store's column `key` (the weight rule, 1.0 by default). Reads the
// column alone, as a weighted copy does: the caller holds a reader pin taken before the copy was
// made, for as long as it weighs, so that no edge of the copy is reclaimed meanwhile.
EdgeWeigher store_weigher(const LpgStore& store, std::string_view key);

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
