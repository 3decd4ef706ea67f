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

// Each side's row of a node in a two-ended search: f(neighbour, slot) for each of its edges. The
// backward row of a directed copy is the node's incoming row, by the edges' outgoing slots, which
// are read only `with_slots` (a copy may have its incoming rows without them).
template <bool with_slots, class F>
void for_row(const AlgoGraph& g, bool undirected, bool backward, uint32_t u, F&& f) {
  if (!backward || undirected) {
    for (uint64_t slot = g.out_begin(u); slot < g.out_end(u); ++slot) f(g.target(slot), slot);
  } else {
    for (uint64_t i = g.in_begin(u); i < g.in_end(u); ++i) f(g.in_source(i), with_slots ? g.in_slot(i) : 0);
  }
}

// Expansions between two polls for an interrupt.
constexpr uint32_t kPollEvery = 1024;

// The path through `meet`: back along the forward predecessors to the source, then on along the
// backward ones to the target.
std::vector<NodeId> joined_path(const AlgoGraph& g, const std::vector<uint32_t>& forward,
                                const std::vector<uint32_t>& backward, uint32_t source, uint32_t target,
                                uint32_t meet) {
  std::vector<NodeId> path;
  for (uint32_t at = meet; at != source; at = forward[at]) path.push_back(g.node(at));
  path.push_back(g.node(source));
  std::reverse(path.begin(), path.end());
  for (uint32_t at = meet; at != target;) {
    at = backward[at];
    path.push_back(g.node(at));
  }
  return path;
}

bool two_ended_search_applies(const AlgoGraph& g, bool undirected, bool with_slots) {
  return g.size() == g.listed() && (undirected || (with_slots ? g.has_incoming_slots() : g.has_incoming()));
}

}  // namespace

PairPath bidirectional_bfs_path(const AlgoGraph& g, bool undirected, uint32_t source, uint32_t target) {
  PairPath out;
  if (!two_ended_search_applies(g, undirected, false)) return out;
  if (source == target) return PairPath{PairOutcome::Found, 0.0, {g.node(source)}};
  // pred[side][v]: v's neighbour one step nearer that side's end (the end itself at the end).
  std::vector<uint32_t> pred[2] = {std::vector<uint32_t>(g.size(), kNoPosition),
                                   std::vector<uint32_t>(g.size(), kNoPosition)};
  pred[0][source] = source;
  pred[1][target] = target;
  std::vector<uint32_t> fringe[2] = {{source}, {target}}, next;
  uint32_t expanded = 0;
  // A whole level of the smaller fringe at a time: the first node found that the other side has
  // reached closes a shortest path, as the two searched balls were disjoint before.
  while (!fringe[0].empty() && !fringe[1].empty()) {
    const int side = fringe[0].size() <= fringe[1].size() ? 0 : 1;
    std::vector<uint32_t>& own = pred[side];
    const std::vector<uint32_t>& other = pred[1 - side];
    next.clear();
    uint32_t meet = kNoPosition;
    for (uint32_t u : fringe[side]) {
      if (++expanded % kPollEvery == 0 && korvane_common::interrupt_requested()) return out;
      for_row<false>(g, undirected, side == 1, u, [&](uint32_t w, uint64_t) {
        if (meet != kNoPosition) return;
        if (own[w] == kNoPosition) {
          own[w] = u;
          next.push_back(w);
        }
        if (other[w] != kNoPosition) meet = w;
      });
      if (meet != kNoPosition) {
        out.outcome = PairOutcome::Found;
        out.path = joined_path(g, pred[0], pred[1], source, target, meet);
        out.distance = static_cast<double>(out.path.size() - 1);
        return out;
      }
    }
    fringe[side].swap(next);
  }
  out.outcome = PairOutcome::NoPath;
  return out;
}

PairPath bidirectional_dijkstra_path(const AlgoGraph& g, bool undirected, uint32_t source, uint32_t target,
                                     const EdgeWeigher& weigh) {
  PairPath out;
  if (!two_ended_search_applies(g, undirected, true)) return out;
  if (source == target) return PairPath{PairOutcome::Found, 0.0, {g.node(source)}};
  const uint32_t n = g.size();
  // Per side: the distance from that side's end, the neighbour one step nearer it, and the
  // weight of the edge to that neighbour (so the path's length is summed from the source).
  std::vector<double> dist[2] = {std::vector<double>(n, kInf), std::vector<double>(n, kInf)};
  std::vector<uint32_t> pred[2] = {std::vector<uint32_t>(n, kNoPosition), std::vector<uint32_t>(n, kNoPosition)};
  std::vector<double> step[2] = {std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  std::vector<HeapEntry> heap[2] = {{{0.0, source}}, {{0.0, target}}};
  dist[0][source] = 0.0;
  dist[1][target] = 0.0;
  std::vector<EdgeId> edges;
  std::vector<double> weights;
  double best = kInf;  // the shortest path through a node both sides reached
  uint32_t meet = kNoPosition;
  uint32_t expanded = 0;
  // Stops once no path through a node still to be expanded can be shorter than the best one.
  while (!heap[0].empty() && !heap[1].empty() && heap[0].front().distance + heap[1].front().distance < best) {
    if (++expanded % kPollEvery == 0 && korvane_common::interrupt_requested()) return out;
    const int side = heap[0].front().distance <= heap[1].front().distance ? 0 : 1;
    std::pop_heap(heap[side].begin(), heap[side].end(), Later{});
    const HeapEntry top = heap[side].back();
    heap[side].pop_back();
    const uint32_t u = top.position;
    if (dist[side][u] < top.distance) continue;  // stale: u's distance fell after the push
    edges.clear();
    for_row<true>(g, undirected, side == 1, u, [&](uint32_t, uint64_t slot) { edges.push_back(g.edge(slot)); });
    weights.resize(edges.size());
    weigh(edges, weights);
    size_t i = 0;
    bool proves_nothing = false;
    for_row<true>(g, undirected, side == 1, u, [&](uint32_t w, uint64_t) {
      const double weight = weights[i++];
      if (!(weight >= 0.0)) proves_nothing = true;  // negative or NaN
      if (proves_nothing) return;
      const double candidate = top.distance + weight;
      if (!(candidate < dist[side][w])) return;
      dist[side][w] = candidate;
      pred[side][w] = u;
      step[side][w] = weight;
      heap[side].push_back({candidate, w});
      std::push_heap(heap[side].begin(), heap[side].end(), Later{});
      if (candidate + dist[1 - side][w] < best) {
        best = candidate + dist[1 - side][w];
        meet = w;
      }
    });
    if (proves_nothing) return out;
  }
  if (meet == kNoPosition) {
    out.outcome = PairOutcome::NoPath;
    return out;
  }
  out.outcome = PairOutcome::Found;
  out.path = joined_path(g, pred[0], pred[1], source, target, meet);
  double distance = dist[0][meet];
  for (uint32_t at = meet; at != target; at = pred[1][at]) distance += step[1][at];
  out.distance = distance;
  return out;
}

EdgeWeigher store_weigher(const LpgStore& store, std::string_view key) {
  return [&storage = store.edge_properties(), property = korvane_common::PropertyKey(key)](
             std::span<const EdgeId> edges, std::span<double> out) {
    storage.get_each(edges, property, [&](size_t i, const korvane_common::Value* v) { out[i] = weight_or(v, 1.0); });
  };
}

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
