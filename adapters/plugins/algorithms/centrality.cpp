#include "adapters/plugins/algorithms/centrality.hpp"
#include "common/utils/interrupt.hpp"

#include <cmath>

namespace korvane_adapters::algorithms::centrality {

DegreeCentralityResult degree_centrality(const AlgoGraph& g) {
  const uint32_t n = g.listed();
  DegreeCentralityResult r;
  r.in_degree.assign(g.size(), 0);
  r.out_degree.resize(n);
  r.total_degree.resize(n);
  for (uint32_t u = 0; u < n; ++u) {
    r.out_degree[u] = g.out_degree(u);
    for (uint32_t v : g.targets(u)) ++r.in_degree[v];
  }
  for (uint32_t u = 0; u < n; ++u) r.total_degree[u] = r.in_degree[u] + r.out_degree[u];
  return r;
}

std::vector<double> degree_centrality_normalized(const AlgoGraph& g) {
  const uint32_t n = g.listed();
  std::vector<double> out(n, 0.0);
  if (n < 2) return out;
  const DegreeCentralityResult d = degree_centrality(g);
  const double scale = static_cast<double>(n - 1);
  for (uint32_t u = 0; u < n; ++u) out[u] = static_cast<double>(d.total_degree[u]) / scale;
  return out;
}

namespace {

// Breadth-first from each listed node over neighbours(v, visit), which calls visit(w) for each.
template <class Neighbours>
std::vector<double> closeness_over(const AlgoGraph& g, bool wf_improved, Neighbours&& neighbours) {
  const uint32_t n = g.listed();
  std::vector<double> out(n, 0.0);
  if (n < 2) return out;
  // One distance array for every source, reset only where the previous search wrote.
  std::vector<uint32_t> dist(g.size(), UINT32_MAX);
  std::vector<uint32_t> queue;
  queue.reserve(g.size());
  for (uint32_t s = 0; s < n && !korvane_common::interrupt_requested(); ++s) {
    queue.clear();
    queue.push_back(s);
    dist[s] = 0;
    uint64_t sum = 0;
    for (size_t head = 0; head < queue.size(); ++head) {
      const uint32_t v = queue[head];
      const uint32_t next = dist[v] + 1;
      neighbours(v, [&](uint32_t w) {
        if (dist[w] == UINT32_MAX) {
          dist[w] = next;
          sum += next;
          queue.push_back(w);
        }
      });
    }
    const double reached = static_cast<double>(queue.size() - 1);
    if (reached > 0 && sum > 0) {
      const double s_sum = static_cast<double>(sum);
      out[s] = wf_improved ? (reached / static_cast<double>(n - 1)) * (reached / s_sum) : reached / s_sum;
    }
    for (uint32_t v : queue) dist[v] = UINT32_MAX;
  }
  return out;
}

}  // namespace

std::vector<double> closeness_centrality(const AlgoGraph& g, bool wf_improved) {
  return closeness_over(g, wf_improved, [&](uint32_t v, auto&& visit) {
    for (uint32_t w : g.targets(v)) visit(w);
  });
}

std::vector<double> closeness_centrality_incoming(const AlgoGraph& g, bool wf_improved) {
  return closeness_over(g, wf_improved, [&](uint32_t v, auto&& visit) {
    for (uint64_t i = g.in_begin(v), end = g.in_end(v); i < end; ++i) visit(g.in_source(i));
  });
}

std::vector<double> betweenness_centrality(const AlgoGraph& g, bool normalized) {
  const uint32_t n = g.listed();
  std::vector<double> score(n, 0.0);
  if (n < 3) return score;
  std::vector<int32_t> dist(n, -1);
  std::vector<double> paths(n, 0.0), share(n, 0.0);
  std::vector<uint32_t> order;        // breadth-first order: the visit stack read backwards
  std::vector<uint32_t> successors;   // per node of `order`, its successors on shortest paths
  std::vector<uint64_t> first_successor;
  order.reserve(n);
  first_successor.reserve(static_cast<size_t>(n) + 1);
  for (uint32_t s = 0; s < n && !korvane_common::interrupt_requested(); ++s) {
    order.clear();
    successors.clear();
    first_successor.clear();
    order.push_back(s);
    dist[s] = 0;
    paths[s] = 1.0;
    for (size_t head = 0; head < order.size(); ++head) {
      const uint32_t v = order[head];
      const int32_t next = dist[v] + 1;
      first_successor.push_back(successors.size());
      for (uint32_t w : g.targets(v)) {
        if (w >= n) continue;  // an edge to a node outside the list has no place in the counts
        if (dist[w] < 0) {
          dist[w] = next;
          order.push_back(w);
        }
        if (dist[w] == next) {  // once per parallel edge
          paths[w] += paths[v];
          successors.push_back(w);
        }
      }
    }
    first_successor.push_back(successors.size());
    // Dependencies in reverse breadth-first order, gathered over each node's successors (the
    // same sums as pushing them to predecessors): the dependency of v is paths(v) times the sum
    // of (1 + dependency(w)) / paths(w) over them, so each node's share is divided out once.
    for (size_t k = order.size(); k-- > 0;) {
      const uint32_t v = order[k];
      double sum = 0.0;
      for (uint64_t i = first_successor[k]; i < first_successor[k + 1]; ++i) sum += share[successors[i]];
      const double d = paths[v] * sum;
      share[v] = (1.0 + d) / paths[v];
      if (v != s) score[v] += d;
    }
    for (uint32_t v : order) {
      dist[v] = -1;
      paths[v] = 0.0;
    }
  }
  if (normalized) {
    const uint64_t pairs = uint64_t{n - 1} * uint64_t{n - 2};
    const double factor = 2.0 / static_cast<double>(pairs);
    for (double& x : score) x *= factor;
  }
  return score;
}

std::vector<double> pagerank(const AlgoGraph& g, uint64_t max_iterations, double damping, double tolerance) {
  const uint32_t n = g.listed();
  std::vector<double> rank(n, n ? 1.0 / n : 0.0);
  if (n == 0) return rank;
  // Out-counts over listed targets only (duplicates kept); rank flows along the incoming rows,
  // which list sources in ascending order, so each node adds its shares in the order a push
  // from sources in position order would.
  std::vector<uint32_t> out_count(n, 0);
  std::vector<uint32_t> dangling;
  for (uint32_t u = 0; u < n; ++u) {
    for (uint32_t v : g.targets(u)) out_count[u] += v < n;
    if (out_count[u] == 0) dangling.push_back(u);
  }
  const double base = (1.0 - damping) / n;
  std::vector<double> next(n), share(n);
  for (uint64_t iteration = 0; iteration < max_iterations && !korvane_common::interrupt_requested(); ++iteration) {
    double dangling_sum = 0.0;
    for (uint32_t u : dangling) dangling_sum += rank[u];
    const double b = (dangling_sum * damping) / n + base;
    for (uint32_t u = 0; u < n; ++u) share[u] = out_count[u] ? (rank[u] * damping) / out_count[u] : 0.0;
    double diff = 0.0;
    for (uint32_t v = 0; v < n; ++v) {
      double x = b;
      for (uint64_t i = g.in_begin(v), end = g.in_end(v); i < end; ++i) x += share[g.in_source(i)];
      next[v] = x;
      const double d = std::fabs(rank[v] - x);
      if (d > diff) diff = d;  // a NaN difference is ignored
    }
    rank.swap(next);
    if (diff < tolerance) break;
  }
  return rank;
}

}  // namespace korvane_adapters::algorithms::centrality
