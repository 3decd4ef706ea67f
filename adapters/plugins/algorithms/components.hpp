// Components and topological order: Kahn's method with a stack, weakly connected components
// through a disjoint-set forest, and Tarjan's strongly connected components on explicit stacks.
// Results are indexed by position (see AlgoGraph); ids are dense from 0.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "adapters/plugins/algorithms/graph_view.hpp"

namespace korvane_adapters::algorithms {

// A disjoint-set forest over 0 .. n-1: union by rank (on a tie the first argument's root stays
// the root) and full path compression, so no tree is higher than log2 n.
class UnionFind {
 public:
  explicit UnionFind(uint32_t n);
  uint32_t find(uint32_t i);
  // True when the two sets were different and have been joined.
  bool unite(uint32_t a, uint32_t b);
  uint32_t parent(uint32_t i) const { return parent_[i]; }
  uint8_t rank(uint32_t i) const { return rank_[i]; }

 private:
  std::vector<uint32_t> parent_;
  std::vector<uint8_t> rank_;
};

namespace components {

// An order of the listed nodes in which every edge between them goes forward, or none when the
// graph has a cycle. It succeeds only when every listed node is placed and nothing else is, so a
// visible edge to a ghost (a node that would be placed although it is not listed) gives none.
// The node made ready last is placed next. An empty graph gives an empty order.
std::optional<std::vector<NodeId>> topological_sort(const AlgoGraph& g);

// Per listed position, its weakly connected component: ids dense from 0 in list order of each
// component's first member. Edges to ghosts are ignored.
std::vector<uint64_t> connected_components(const AlgoGraph& g);
uint64_t connected_component_count(const AlgoGraph& g);
// The number of components in a result of connected_components.
uint64_t component_count(const std::vector<uint64_t>& component);

// Per position (ghosts included: they are entered when met), its strongly connected component,
// ids dense from 0 in order of completion (reverse topological order of the condensation).
std::vector<uint64_t> strongly_connected_components(const AlgoGraph& g);

}  // namespace components
}  // namespace korvane_adapters::algorithms
