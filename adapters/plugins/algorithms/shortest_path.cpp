#include "adapters/plugins/algorithms/shortest_path.hpp"
#include "common/utils/interrupt.hpp"

#include <algorithm>
#include <limits>

namespace korvane_adapters::algorithms::shortest_path {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct HeapEntry {
  double distance;
  uint32_t position;
};
// Min-heap order on the distance alone, NaN last.
struct Later {
  bool operator()(const HeapEntry& a, const HeapEntry& b) const { return nan_last_less(b.distance, a.distance); }
};

// Follows predecessors from target back to source, at most g.size() steps.
std::optional<std::vector<NodeId>> walk_back(const AlgoGraph& g, const std::vector<uint32_t>& pred, uint32_t source,
                                             uint32_t target) {
  std::vector<NodeId> path{g.node(target)};
  if (target == source) return path;
  uint32_t at = target;
  for (uint32_t steps = 0; steps < g.size(); ++steps) {
    at = pred[at];
    if (at == kNoPosition) return std::nullopt;
    path.push_back(g.node(at));
    if (at == source) {
      std::reverse(path.begin(), path.end());
      return path;
    }
  }
  return std::nullopt;
}

// The search loop shared by dijkstra and dijkstra_path; stops early when `target` is popped.
// Returns whether it stopped there.
bool search(const AlgoGraph& g, uint32_t s, uint32_t target, DijkstraResult& r, double& target_distance) {
  const uint32_t n = g.size();
  r.reached.assign(n, 0);
  r.distances.assign(n, 0.0);
  r.predecessors.assign(n, kNoPosition);
  std::vector<uint32_t> hops(n, 0);
  uint32_t with_distance = 1;
  std::vector<HeapEntry> heap;
  r.reached[s] = 1;
  heap.push_back({0.0, s});
  korvane_common::InterruptPoll<1024> poll;  // stopped, it has not met the target
  while (!heap.empty() && !poll.requested()) {
    std::pop_heap(heap.begin(), heap.end(), Later{});
    const HeapEntry top = heap.back();
    heap.pop_back();
    const uint32_t u = top.position;
    if (u == target) {
      target_distance = top.distance;
      return true;
    }
    // Stale: u's distance fell after this entry was pushed.
    if (nan_last_less(r.distances[u], top.distance)) continue;
    const double du = r.distances[u];
    for (uint64_t slot = g.out_begin(u); slot < g.out_end(u); ++slot) {
      const uint32_t v = g.target(slot);
      const double candidate = du + g.weight(slot);
      // NaN-last: a path through a NaN weight yields to any path with a number.
      if (r.reached[v] && !nan_last_less(candidate, r.distances[v])) continue;
      if (!r.reached[v]) {
        r.reached[v] = 1;
        ++with_distance;
      }
      r.distances[v] = candidate;
      r.predecessors[v] = u;
      hops[v] = hops[u] + 1;
      if (hops[v] >= with_distance) {
        r.negative_cycle = true;
        return false;
      }
      heap.push_back({candidate, v});
      std::push_heap(heap.begin(), heap.end(), Later{});
    }
  }
  return false;
}

}  // namespace

double extract_weight(const LpgStore& store, EdgeId edge, std::optional<std::string_view> name, const ReadView& view) {
  if (!name) return 1.0;
  return weight_or(store.edge_property(edge, *name, view), 1.0);
}

std::optional<std::vector<NodeId>> DijkstraResult::path_to(const AlgoGraph& g, NodeId source, NodeId target) const {
  const uint32_t s = g.position(source), t = g.position(target);
  if (s == kNoPosition || t == kNoPosition || t >= reached.size() || !reached[t]) return std::nullopt;
  return walk_back(g, predecessors, s, t);
}

DijkstraResult dijkstra(const AlgoGraph& g, NodeId source) {
  DijkstraResult r;
  const uint32_t s = g.listed_position(source);
  if (s == kNoPosition) return r;
  double unused = 0.0;
  search(g, s, kNoPosition, r, unused);
  return r;
}

DijkstraPathResult dijkstra_path(const AlgoGraph& g, NodeId source, NodeId target) {
  DijkstraPathResult out;
  const uint32_t s = g.listed_position(source);
  if (s == kNoPosition) return out;
  const uint32_t t = g.listed_position(target);
  if (t == kNoPosition) return out;
  DijkstraResult r;
  double distance = 0.0;
  const bool found = search(g, s, t, r, distance);
  out.negative_cycle = r.negative_cycle;
  if (!found) return out;
  std::optional<std::vector<NodeId>> path = walk_back(g, r.predecessors, s, t);
  if (path) out.path = DijkstraPath{distance, std::move(*path)};
  return out;
}

std::optional<std::vector<NodeId>> BellmanFordResult::path_to(const AlgoGraph& g, NodeId target) const {
  const uint32_t t = g.position(target);
  if (source == kNoPosition || t == kNoPosition || t >= reached.size() || !reached[t]) return std::nullopt;
  return walk_back(g, predecessors, source, t);
}

BellmanFordResult bellman_ford(const AlgoGraph& g, NodeId source) {
  BellmanFordResult r;
  const uint32_t s = g.listed_position(source);
  if (s == kNoPosition) return r;
  const uint32_t n = g.size();
  r.source = s;
  r.reached.assign(n, 0);
  r.distances.assign(n, 0.0);
  r.predecessors.assign(n, kNoPosition);
  r.reached[s] = 1;
  const uint32_t listed = g.listed();
  const uint64_t edges = g.listed_slot_end();
  if (edges == 0) return r;

  // Every node that can hold a distance counts towards the pass bound: the listed nodes and the
  // ghosts that the edge list reaches (their own edges are not in it).
  std::vector<uint8_t> ghost_seen(n - listed, 0);
  uint64_t holders = listed;
  for (uint64_t slot = 0; slot < edges; ++slot) {
    const uint32_t v = g.target(slot);
    if (v >= listed && !ghost_seen[v - listed]) {
      ghost_seen[v - listed] = 1;
      ++holders;
    }
  }
  for (uint64_t pass = 0; pass + 1 < holders && !korvane_common::interrupt_requested(); ++pass) {
    bool changed = false;
    for (uint32_t u = 0; u < listed; ++u) {
      if (!r.reached[u]) continue;
      for (uint64_t slot = g.out_begin(u); slot < g.out_end(u); ++slot) {
        // The distance of u is read afresh per edge: a self-loop may have just lowered it.
        const double candidate = r.distances[u] + g.weight(slot);
        const uint32_t v = g.target(slot);
        if (!r.reached[v] || nan_last_less(candidate, r.distances[v])) {
          r.reached[v] = 1;
          r.distances[v] = candidate;
          r.predecessors[v] = u;
          changed = true;
        }
      }
    }
    if (!changed) break;
  }
  for (uint32_t u = 0; u < listed && !r.has_negative_cycle; ++u) {
    if (!r.reached[u]) continue;
    for (uint64_t slot = g.out_begin(u); slot < g.out_end(u); ++slot) {
      const uint32_t v = g.target(slot);
      if (r.reached[v] && nan_last_less(r.distances[u] + g.weight(slot), r.distances[v])) {
        r.has_negative_cycle = true;
        break;
      }
    }
  }
  return r;
}

std::optional<double> FloydWarshallResult::distance(const AlgoGraph& g, NodeId from, NodeId to) const {
  const uint32_t i = g.listed_position(from), j = g.listed_position(to);
  if (i == kNoPosition || j == kNoPosition || i >= n || j >= n) return std::nullopt;
  const double d = distances[static_cast<size_t>(i) * n + j];
  if (!(d < kInf)) return std::nullopt;
  return d;
}

std::optional<FloydWarshallResult> floyd_warshall(const AlgoGraph& g) {
  const uint64_t n = g.listed();
  if (!memory_fits(static_cast<double>(n) * static_cast<double>(n) * sizeof(double))) return std::nullopt;
  FloydWarshallResult r;
  r.n = static_cast<uint32_t>(n);
  r.distances.assign(n * n, kInf);
  double* d = r.distances.data();
  for (uint64_t i = 0; i < n; ++i) d[i * n + i] = 0.0;
  for (uint32_t u = 0; u < n; ++u) {
    for (uint64_t slot = g.out_begin(u); slot < g.out_end(u); ++slot) {
      const uint32_t v = g.target(slot);
      if (v >= n) continue;
      const double w = g.weight(slot);
      if (w < d[u * n + v]) d[u * n + v] = w;  // the lightest parallel edge; a self-loop only when negative
    }
  }
  for (uint64_t k = 0; k < n && !korvane_common::interrupt_requested(); ++k) {
    const double* row_k = d + k * n;
    for (uint64_t i = 0; i < n && !korvane_common::interrupt_requested(); ++i) {
      const double dik = d[i * n + k];
      // +infinity plus anything never improves an entry (and -infinity gives NaN, which neither).
      if (dik == kInf) continue;
      double* row_i = d + i * n;
      for (uint64_t j = 0; j < n; ++j) {
        const double sum = dik + row_k[j];
        if (sum < row_i[j]) row_i[j] = sum;
      }
    }
  }
  return r;
}

}  // namespace korvane_adapters::algorithms::shortest_path
