#include "adapters/plugins/algorithms/components.hpp"
#include "common/utils/interrupt.hpp"

#include <utility>

namespace korvane_adapters::algorithms {

UnionFind::UnionFind(uint32_t n) : parent_(n), rank_(n, 0) {
  for (uint32_t i = 0; i < n; ++i) parent_[i] = i;
}

uint32_t UnionFind::find(uint32_t i) {
  uint32_t root = i;
  while (parent_[root] != root) root = parent_[root];
  while (parent_[i] != root) i = std::exchange(parent_[i], root);
  return root;
}

bool UnionFind::unite(uint32_t a, uint32_t b) {
  const uint32_t ra = find(a), rb = find(b);
  if (ra == rb) return false;
  if (rank_[ra] < rank_[rb]) {
    parent_[ra] = rb;
  } else if (rank_[ra] > rank_[rb]) {
    parent_[rb] = ra;
  } else {
    parent_[rb] = ra;
    ++rank_[ra];
  }
  return true;
}

namespace components {

std::optional<std::vector<NodeId>> topological_sort(const AlgoGraph& g) {
  const uint32_t n = g.listed();
  std::vector<uint64_t> indegree(n, 0);
  for (uint64_t s = 0; s < g.listed_slot_end(); ++s) {
    const uint32_t v = g.target(s);
    // A ghost target would be placed in the order without being a node of it (or a listed node
    // would be left out), so no order exists.
    if (v >= n) return std::nullopt;
    ++indegree[v];
  }
  std::vector<uint32_t> stack;
  for (uint32_t u = 0; u < n; ++u) {
    if (indegree[u] == 0) stack.push_back(u);
  }
  std::vector<NodeId> order;
  order.reserve(n);
  while (!stack.empty()) {
    const uint32_t u = stack.back();
    stack.pop_back();
    order.push_back(g.node(u));
    for (uint32_t v : g.targets(u)) {
      if (--indegree[v] == 0) stack.push_back(v);
    }
  }
  if (order.size() != n) return std::nullopt;
  return order;
}

std::vector<uint64_t> connected_components(const AlgoGraph& g) {
  const uint32_t n = g.listed();
  // A forest whose roots are the smallest position of their tree, with path halving. The
  // component ids below depend only on which nodes share a tree, not on its root.
  std::vector<uint32_t> parent(n);
  for (uint32_t i = 0; i < n; ++i) parent[i] = i;
  auto find = [&](uint32_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  // The incoming side of every listed pair is the outgoing side of its source, so the forward
  // rows alone join every pair the two indexes hold. u's root is carried along its row.
  for (uint32_t u = 0; u < n; ++u) {
    uint32_t ru = find(u);
    for (uint32_t v : g.targets(u)) {
      if (v >= n) continue;
      const uint32_t rv = find(v);
      if (rv == ru) continue;
      if (rv < ru) {
        parent[ru] = rv;
        ru = rv;
      } else {
        parent[rv] = ru;
      }
    }
  }
  // Each component's id is the count of components met before its first node.
  std::vector<uint64_t> component(n);
  uint64_t next = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t r = find(i);
    component[i] = r == i ? next++ : component[r];
  }
  return component;
}

uint64_t connected_component_count(const AlgoGraph& g) { return component_count(connected_components(g)); }

uint64_t component_count(const std::vector<uint64_t>& component) {
  uint64_t count = 0;
  for (uint64_t c : component) count = std::max(count, c + 1);
  return count;
}

std::vector<uint64_t> strongly_connected_components(const AlgoGraph& g) {
  const uint32_t n = g.size();
  constexpr uint32_t kUnvisited = UINT32_MAX;
  std::vector<uint32_t> index(n, kUnvisited), low(n, 0);
  std::vector<uint8_t> on_stack(n, 0);
  std::vector<uint64_t> component(n, UINT64_MAX);
  std::vector<uint32_t> members;                         // the component stack
  std::vector<std::pair<uint32_t, uint64_t>> frames;     // (position, next slot)
  uint32_t next_index = 0;
  uint64_t next_component = 0;
  auto enter = [&](uint32_t v) {
    index[v] = low[v] = next_index++;
    on_stack[v] = 1;
    members.push_back(v);
    frames.emplace_back(v, g.out_begin(v));
  };
  korvane_common::InterruptPoll<1024> poll;  // asked to stop, it returns part-way
  for (uint32_t s = 0; s < g.listed() && !poll.requested(); ++s) {
    if (index[s] != kUnvisited) continue;
    enter(s);
    while (!frames.empty()) {
      if (poll.requested()) return component;
      const uint32_t v = frames.back().first;
      uint64_t& next = frames.back().second;
      if (next < g.out_end(v)) {
        const uint32_t w = g.target(next++);
        if (index[w] == kUnvisited) {
          enter(w);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      frames.pop_back();
      if (low[v] == index[v]) {
        uint32_t w;
        do {
          w = members.back();
          members.pop_back();
          on_stack[w] = 0;
          component[w] = next_component;
        } while (w != v);
        ++next_component;
      }
      if (!frames.empty()) {
        const uint32_t parent = frames.back().first;
        low[parent] = std::min(low[parent], low[v]);
      }
    }
  }
  return component;
}

}  // namespace components
}  // namespace korvane_adapters::algorithms
