/*
 * Runs a best-first search over graph positions, then rebuilds the route from predecessors. Each
 * improvement to a node updates its distance, predecessor and hop count together and pushes a new
 * heap entry, leaving older entries to be skipped when popped. An absent endpoint or an exhausted
 * heap returns an empty result.
 */
#include "python/bridges/astar.hpp"

#include <algorithm>

namespace korvane {

using korvane_adapters::algorithms::AlgoGraph;
using korvane_adapters::algorithms::kNoPosition;
using korvane_adapters::algorithms::nan_last_less;
using korvane_common::NodeId;

AStarResult astar_path(const AlgoGraph& g, NodeId source, NodeId target,
                       const korvane_common::FlatMap<uint64_t, double>& heuristic) {
  AStarResult out;
  const uint32_t s = g.listed_position(source);
  if (s == kNoPosition) return out;
  const uint32_t t = g.listed_position(target);
  if (t == kNoPosition) return out;

  const uint32_t n = g.size();
  std::vector<double> h(n, 0.0);
  if (!heuristic.empty()) {
    for (uint32_t p = 0; p < n; ++p) {
      auto it = heuristic.find(g.node(p).value);
      if (it != heuristic.end()) h[p] = it->second;
    }
  }
  std::vector<uint8_t> reached(n, 0);
  std::vector<double> dist(n, 0.0);
  std::vector<uint32_t> pred(n, kNoPosition), hops(n, 0);
  uint32_t with_distance = 1;
  struct Entry {
    double f;
    uint32_t position;
  };
  // The standard heap keeps its largest element on top, so the swapped operands bring the smallest
  // f there.
  auto later = [](const Entry& a, const Entry& b) { return nan_last_less(b.f, a.f); };
  std::vector<Entry> heap{{h[s], s}};
  reached[s] = 1;
  bool found = false;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const Entry top = heap.back();
    heap.pop_back();
    const uint32_t u = top.position;
    // Stopping at the first pop gives the cheapest cost only if no estimate exceeds the true
    // remaining cost and the target's own is 0.
    if (u == t) {
      found = true;
      break;
    }
    // An entry pushed before u's distance last fell: a fresher one (smaller f) has already
    // expanded u with the same distance, so expanding again would change nothing.
    if (top.f > dist[u] + h[u]) continue;
    const double gu = dist[u];
    for (uint64_t slot = g.out_begin(u); slot < g.out_end(u); ++slot) {
      const uint32_t v = g.target(slot);
      const double candidate = g.weight(slot) + gu;
      // Ties are refused, so a zero-weight cycle cannot requeue its nodes forever.
      if (reached[v] && !nan_last_less(candidate, dist[v])) continue;  // NaN weights last
      if (!reached[v]) {
        reached[v] = 1;
        ++with_distance;
      }
      pred[v] = u;
      dist[v] = candidate;
      hops[v] = hops[u] + 1;
      // A walk without repeats over k reached nodes has at most k - 1 edges. With s->a at 1 and
      // a->s at -2, s improves to -1 at 2 hops with 2 nodes reached, which proves the cycle.
      if (hops[v] >= with_distance) {
        out.negative_cycle = true;
        return out;
      }
      heap.push_back({candidate + h[v], v});
      std::push_heap(heap.begin(), heap.end(), later);
    }
  }
  if (!found) return out;
  std::vector<NodeId> path{target};
  // When source and target coincide, the path is that one node at cost 0.
  if (t != s) {
    uint32_t at = t;
    for (uint32_t steps = 0;; ++steps) {
      if (steps >= n) return out;
      at = pred[at];
      if (at == kNoPosition) return out;
      path.push_back(g.node(at));
      if (at == s) break;
    }
    std::reverse(path.begin(), path.end());
  }
  out.path = AStarPath{dist[t], std::move(path)};
  return out;
}

}  // namespace korvane
