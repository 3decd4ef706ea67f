#include "adapters/plugins/algorithms/mst.hpp"

#include <algorithm>

#include "adapters/plugins/algorithms/components.hpp"
#include "adapters/plugins/algorithms/shortest_path.hpp"

namespace korvane_adapters::algorithms::mst {

double extract_weight(const LpgStore& store, EdgeId edge, std::optional<std::string_view> name, const ReadView& view) {
  return shortest_path::extract_weight(store, edge, name, view);
}

MstResult kruskal(const AlgoGraph& g) {
  MstResult result;
  const uint32_t n = g.listed();
  if (n == 0) return result;

  // The edges between listed nodes, grouped by their smaller end with a counting sort. Slots are
  // numbered in the order the node list and the adjacency lists meet them, and the sort keeps
  // that order inside each group.
  struct Met {
    uint64_t slot;
    uint32_t source;
    uint32_t larger;
  };
  std::vector<uint64_t> group(static_cast<size_t>(n) + 1, 0);
  for (uint32_t u = 0; u < n; ++u) {
    for (uint32_t v : g.targets(u)) {
      if (v < n) ++group[std::min(u, v) + 1];
    }
  }
  for (uint32_t i = 0; i < n; ++i) group[i + 1] += group[i];
  std::vector<Met> met(group[n]);
  {
    std::vector<uint64_t> fill(group.begin(), group.end() - 1);
    for (uint32_t u = 0; u < n; ++u) {
      for (uint64_t s = g.out_begin(u); s < g.out_end(u); ++s) {
        const uint32_t v = g.target(s);
        if (v < n) met[fill[std::min(u, v)]++] = Met{s, u, std::max(u, v)};
      }
    }
  }

  // One candidate per pair: the lightest edge, the first met on a tie (NaN counts as heaviest).
  struct Candidate {
    double weight;
    uint64_t first;  // slot of the pair's first edge: the candidate's place in collection order
    uint64_t slot;
    uint32_t source;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(met.size());
  std::vector<uint32_t> stamp(n, kNoPosition);
  std::vector<uint64_t> index_of(n, 0);
  for (uint32_t a = 0; a < n; ++a) {
    for (uint64_t i = group[a]; i < group[a + 1]; ++i) {
      const Met& m = met[i];
      const double w = g.weight(m.slot);
      if (stamp[m.larger] != a) {
        stamp[m.larger] = a;
        index_of[m.larger] = candidates.size();
        candidates.push_back(Candidate{w, m.slot, m.slot, m.source});
      } else {
        Candidate& c = candidates[index_of[m.larger]];
        if (nan_last_less(w, c.weight)) {
          c.weight = w;
          c.slot = m.slot;
          c.source = m.source;
        }
      }
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    if (nan_last_less(x.weight, y.weight)) return true;
    if (nan_last_less(y.weight, x.weight)) return false;
    return x.first < y.first;
  });

  UnionFind forest(n);
  for (const Candidate& c : candidates) {
    const uint32_t v = g.target(c.slot);
    if (!forest.unite(c.source, v)) continue;
    result.edges.push_back(MstEdge{g.node(c.source), g.node(v), g.edge(c.slot), c.weight});
    result.total_weight += c.weight;
    if (result.edges.size() + 1 == n) break;
  }
  return result;
}

MstResult prim(const AlgoGraph& g, std::optional<NodeId> start) {
  MstResult result;
  const uint32_t n = g.listed();
  if (n == 0) return result;
  const uint32_t s = start ? g.listed_position(*start) : 0;
  if (s == kNoPosition) return result;

  struct Candidate {
    double weight;
    uint32_t tree;
    uint32_t join;
    uint64_t slot;
  };
  auto later = [](const Candidate& a, const Candidate& b) { return nan_last_less(b.weight, a.weight); };
  std::vector<Candidate> heap;
  std::vector<uint8_t> visited(g.size(), 0);
  auto push = [&](uint32_t tree, uint32_t join, uint64_t slot) {
    heap.push_back(Candidate{g.weight(slot), tree, join, slot});
    std::push_heap(heap.begin(), heap.end(), later);
  };
  // The edges of j leading out of the tree, both ways: outgoing ones, and those that point into
  // j from listed nodes (ghost rows are not in the incoming index: a ghost is never a source).
  auto offer = [&](uint32_t j) {
    for (uint64_t slot = g.out_begin(j); slot < g.out_end(j); ++slot) {
      const uint32_t v = g.target(slot);
      if (!visited[v]) push(j, v, slot);
    }
    for (uint64_t i = g.in_begin(j); i < g.in_end(j); ++i) {
      const uint32_t u = g.in_source(i);
      if (!visited[u]) push(j, u, g.in_slot(i));
    }
  };

  visited[s] = 1;
  offer(s);
  uint32_t listed_joins = 0;
  for (;;) {
    Candidate c{};
    bool found = false;
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), later);
      c = heap.back();
      heap.pop_back();
      if (!visited[c.join]) {
        found = true;
        break;
      }
    }
    if (!found) break;
    visited[c.join] = 1;
    result.edges.push_back(MstEdge{g.node(c.tree), g.node(c.join), g.edge(c.slot), c.weight});
    result.total_weight += c.weight;
    if (c.join < n) ++listed_joins;
    if (listed_joins + 1 == n) break;
    offer(c.join);
  }
  return result;
}

}  // namespace korvane_adapters::algorithms::mst
