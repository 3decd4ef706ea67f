#include "adapters/plugins/algorithms/structure.hpp"

#include <algorithm>
#include <cassert>

namespace korvane_adapters::algorithms::structure {

namespace {

// The undirected simple view: per listed position, its distinct neighbours (itself included when
// it has a self-loop).
struct SimpleView {
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> neighbours;

};

// Built row by row from each node's outgoing and incoming rows (the graph must have the incoming
// CSR), repeats dropped with a stamp per neighbour; the set's order is unspecified, so the order
// in which the rows meet the neighbours serves.
SimpleView simple_view(const AlgoGraph& g) {
  assert(g.has_incoming());
  const uint32_t n = g.listed();
  SimpleView view;
  view.offsets.assign(static_cast<size_t>(n) + 1, 0);
  view.neighbours.reserve(2 * g.listed_slot_end());
  std::vector<uint32_t> stamp(n, kNoPosition);
  auto add = [&](uint32_t u, uint32_t v) {
    if (v >= n || stamp[v] == u) return;
    stamp[v] = u;
    view.neighbours.push_back(v);
  };
  for (uint32_t u = 0; u < n; ++u) {
    for (uint32_t v : g.targets(u)) add(u, v);
    for (uint64_t i = g.in_begin(u); i < g.in_end(u); ++i) add(u, g.in_source(i));
    view.offsets[u + 1] = view.neighbours.size();
  }
  return view;
}

// The depth-first search shared by articulation points and bridges: `finish(u, parent)` runs as
// each node's frame is popped (parent is kNoPosition for the root of a tree), and `root_done`
// with the root and its child count after each tree.
template <class Finish, class RootDone>
void depth_first(const SimpleView& view, uint32_t n, std::vector<uint32_t>& disc, std::vector<uint32_t>& low,
                 std::vector<uint32_t>& parent, Finish&& finish, RootDone&& root_done) {
  constexpr uint32_t kUnseen = UINT32_MAX;
  disc.assign(n, kUnseen);
  low.assign(n, 0);
  parent.assign(n, kNoPosition);
  uint32_t time = 0;
  std::vector<std::pair<uint32_t, uint64_t>> frames;
  for (uint32_t root = 0; root < n; ++root) {
    if (disc[root] != kUnseen) continue;
    uint64_t root_children = 0;
    disc[root] = low[root] = time++;
    frames.emplace_back(root, view.offsets[root]);
    while (!frames.empty()) {
      const uint32_t u = frames.back().first;
      uint64_t& next = frames.back().second;
      if (next < view.offsets[u + 1]) {
        const uint32_t v = view.neighbours[next++];
        if (disc[v] != kUnseen) {
          if (v != parent[u]) low[u] = std::min(low[u], disc[v]);
        } else {
          parent[v] = u;
          if (u == root) ++root_children;
          disc[v] = low[v] = time++;
          frames.emplace_back(v, view.offsets[v]);
        }
        continue;
      }
      frames.pop_back();
      if (parent[u] != kNoPosition) {
        const uint32_t p = parent[u];
        low[p] = std::min(low[p], low[u]);
        finish(u, p);
      }
    }
    root_done(root, root_children);
  }
}

}  // namespace

std::vector<NodeId> articulation_points(const AlgoGraph& g) {
  const uint32_t n = g.listed();
  std::vector<NodeId> out;
  if (n == 0) return out;
  const SimpleView view = simple_view(g);
  std::vector<uint32_t> disc, low, parent;
  std::vector<uint8_t> cut(n, 0);
  depth_first(
      view, n, disc, low, parent,
      [&](uint32_t u, uint32_t p) {
        if (parent[p] != kNoPosition && low[u] >= disc[p]) cut[p] = 1;
      },
      [&](uint32_t root, uint64_t children) {
        if (children >= 2) cut[root] = 1;
      });
  for (uint32_t u = 0; u < n; ++u) {
    if (cut[u]) out.push_back(g.node(u));
  }
  return out;
}

std::vector<std::pair<NodeId, NodeId>> bridges(const AlgoGraph& g) {
  const uint32_t n = g.listed();
  std::vector<std::pair<NodeId, NodeId>> out;
  if (n == 0) return out;
  const SimpleView view = simple_view(g);
  std::vector<uint32_t> disc, low, parent;
  depth_first(
      view, n, disc, low, parent,
      [&](uint32_t u, uint32_t p) {
        if (low[u] > disc[p]) out.emplace_back(g.node(std::min(u, p)), g.node(std::max(u, p)));
      },
      [](uint32_t, uint64_t) {});
  return out;
}

std::vector<NodeId> KCoreResult::k_core(const AlgoGraph& g, uint64_t k) const {
  std::vector<NodeId> out;
  for (uint32_t u = 0; u < core_numbers.size(); ++u) {
    if (core_numbers[u] >= k) out.push_back(g.node(u));
  }
  return out;
}

KCoreResult kcore_decomposition(const AlgoGraph& g) {
  assert(g.has_incoming());
  const uint32_t n = g.listed();
  KCoreResult r;
  r.core_numbers.assign(n, 0);
  if (n == 0) return r;
  // The neighbour sets are walked straight off the outgoing and incoming rows, repeats skipped
  // with a stamp (one pass for the degrees, one for the peeling), instead of being copied out.
  std::vector<uint32_t> stamp(n, kNoPosition);
  auto for_each_neighbour = [&](uint32_t u, auto&& f) {
    auto visit = [&](uint32_t v) {
      if (v >= n || stamp[v] == u) return;
      stamp[v] = u;
      f(v);
    };
    for (uint32_t v : g.targets(u)) visit(v);
    for (uint64_t i = g.in_begin(u); i < g.in_end(u); ++i) visit(g.in_source(i));
  };
  // Bin sort by degree (Batagelj-Zaversnik): nodes in ascending current degree; taking the next
  // one and lowering its higher-degree neighbours by one moves each within the order in O(1).
  // A node's degree is final once it is taken (only higher ones are lowered), so it is its core
  // number. Degrees and places are below n, so 32 bits hold them.
  std::vector<uint32_t> degree(n, 0);
  uint32_t max_degree = 0;
  for (uint32_t u = 0; u < n; ++u) {
    for_each_neighbour(u, [&](uint32_t) { ++degree[u]; });
    max_degree = std::max(max_degree, degree[u]);
  }
  if (max_degree == 0) return r;
  std::vector<uint32_t> bin(static_cast<size_t>(max_degree) + 2, 0);
  for (uint32_t u = 0; u < n; ++u) ++bin[degree[u] + 1];
  for (uint32_t d = 0; d <= max_degree; ++d) bin[d + 1] += bin[d];
  std::vector<uint32_t> order(n), where(n);
  {
    std::vector<uint32_t> fill(bin.begin(), bin.end() - 1);
    for (uint32_t u = 0; u < n; ++u) {
      where[u] = fill[degree[u]]++;
      order[where[u]] = u;
    }
  }
  // bin[d] is now the first place of degree d in `order`. The stamps restart for the peeling.
  std::fill(stamp.begin(), stamp.end(), kNoPosition);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t v = order[i];
    const uint32_t dv = degree[v];
    for_each_neighbour(v, [&](uint32_t u) {
      const uint32_t du = degree[u];
      if (du <= dv) return;  // already taken, or as low as v (a self-loop too)
      // Swap u with the first node of its degree's run, then shrink the run from the front.
      const uint32_t first = bin[du];
      const uint32_t w = order[first];
      if (w != u) {
        order[where[u]] = w;
        where[w] = where[u];
        order[first] = u;
        where[u] = first;
      }
      ++bin[du];
      degree[u] = du - 1;
    });
  }
  for (uint32_t u = 0; u < n; ++u) {
    r.core_numbers[u] = degree[u];
    r.max_core = std::max<uint64_t>(r.max_core, degree[u]);
  }
  return r;
}

}  // namespace korvane_adapters::algorithms::structure
