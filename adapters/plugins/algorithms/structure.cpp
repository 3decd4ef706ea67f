#include "adapters/plugins/algorithms/structure.hpp"

#include <algorithm>

namespace korvane_adapters::algorithms::structure {

namespace {

// The undirected simple view: per listed position, its distinct neighbours (itself included when
// it has a self-loop).
struct SimpleView {
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> neighbours;

  uint64_t degree(uint32_t u) const { return offsets[u + 1] - offsets[u]; }
};

SimpleView simple_view(const AlgoGraph& g) {
  const uint32_t n = g.listed();
  SimpleView view;
  std::vector<uint64_t> start(static_cast<size_t>(n) + 1, 0);
  for (uint32_t u = 0; u < n; ++u) {
    for (uint32_t v : g.targets(u)) {
      if (v >= n) continue;
      ++start[u + 1];
      if (v != u) ++start[v + 1];
    }
  }
  for (uint32_t i = 0; i < n; ++i) start[i + 1] += start[i];
  std::vector<uint32_t> all(start[n]);
  {
    std::vector<uint64_t> fill(start.begin(), start.end() - 1);
    for (uint32_t u = 0; u < n; ++u) {
      for (uint32_t v : g.targets(u)) {
        if (v >= n) continue;
        all[fill[u]++] = v;
        if (v != u) all[fill[v]++] = u;
      }
    }
  }
  // Repeats dropped with a stamp per neighbour (the set's order is unspecified, so the order in
  // which edges were met serves).
  view.offsets.assign(static_cast<size_t>(n) + 1, 0);
  view.neighbours = std::move(all);  // compacted in place: a row never moves forward
  std::vector<uint32_t> stamp(n, kNoPosition);
  uint64_t kept = 0;
  for (uint32_t u = 0; u < n; ++u) {
    for (uint64_t k = start[u]; k < start[u + 1]; ++k) {
      const uint32_t v = view.neighbours[k];
      if (stamp[v] == u) continue;
      stamp[v] = u;
      view.neighbours[kept++] = v;
    }
    view.offsets[u + 1] = kept;
  }
  view.neighbours.resize(kept);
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
  const uint32_t n = g.listed();
  KCoreResult r;
  r.core_numbers.assign(n, 0);
  if (n == 0) return r;
  const SimpleView view = simple_view(g);
  // Bin sort by degree (Batagelj-Zaversnik): nodes in ascending current degree; taking the next
  // one and lowering its higher-degree neighbours by one moves each within the order in O(1).
  std::vector<uint64_t> degree(n);
  uint64_t max_degree = 0;
  for (uint32_t u = 0; u < n; ++u) max_degree = std::max(max_degree, degree[u] = view.degree(u));
  if (max_degree == 0) return r;
  std::vector<uint64_t> bin(max_degree + 2, 0);
  for (uint32_t u = 0; u < n; ++u) ++bin[degree[u] + 1];
  for (uint64_t d = 0; d <= max_degree; ++d) bin[d + 1] += bin[d];
  std::vector<uint32_t> order(n), where(n);
  {
    std::vector<uint64_t> fill(bin.begin(), bin.end() - 1);
    for (uint32_t u = 0; u < n; ++u) {
      where[u] = static_cast<uint32_t>(fill[degree[u]]++);
      order[where[u]] = u;
    }
  }
  // bin[d] is now the first place of degree d in `order`.
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t v = order[i];
    r.core_numbers[v] = degree[v];
    r.max_core = std::max(r.max_core, degree[v]);
    for (uint64_t k = view.offsets[v]; k < view.offsets[v + 1]; ++k) {
      const uint32_t u = view.neighbours[k];
      if (degree[u] <= degree[v]) continue;  // already taken, or as low as v (a self-loop too)
      // Swap u with the first node of its degree's run, then shrink the run from the front.
      const uint64_t du = degree[u];
      const uint32_t first = static_cast<uint32_t>(bin[du]);
      const uint32_t w = order[first];
      if (w != u) {
        order[where[u]] = w;
        where[w] = where[u];
        order[first] = u;
        where[u] = first;
      }
      ++bin[du];
      --degree[u];
    }
  }
  return r;
}

}  // namespace korvane_adapters::algorithms::structure
