#include "adapters/plugins/algorithms/mst.hpp"
#include "common/utils/interrupt.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "adapters/plugins/algorithms/components.hpp"
#include "adapters/plugins/algorithms/shortest_path.hpp"

namespace korvane_adapters::algorithms::mst {

double extract_weight(const LpgStore& store, EdgeId edge, std::optional<std::string_view> name, const ReadView& view) {
  return shortest_path::extract_weight(store, edge, name, view);
}

namespace {

// A key whose unsigned order is the order of nan_last_less: every NaN last (and equal), -0.0 and
// 0.0 equal, otherwise the IEEE order.
uint64_t weight_order_key(double w) {
  if (std::isnan(w)) return UINT64_MAX;
  if (w == 0.0) w = 0.0;
  const uint64_t bits = std::bit_cast<uint64_t>(w);
  return bits >> 63 ? ~bits : bits | (uint64_t{1} << 63);
}

// Stable least-significant-digit radix sort on the key, four passes of 16 bits; a pass whose
// digit is the same for every item is skipped.
void stable_sort_by_key(std::vector<std::pair<uint64_t, uint32_t>>& items) {
  if (items.size() < 2) return;
  std::vector<std::pair<uint64_t, uint32_t>> scratch(items.size());
  std::vector<uint64_t> count(1 << 16);
  for (unsigned shift = 0; shift < 64; shift += 16) {
    std::fill(count.begin(), count.end(), 0);
    for (const auto& item : items) ++count[(item.first >> shift) & 0xFFFF];
    if (count[(items[0].first >> shift) & 0xFFFF] == items.size()) continue;
    uint64_t sum = 0;
    for (uint64_t& c : count) sum += std::exchange(c, sum);
    for (const auto& item : items) scratch[count[(item.first >> shift) & 0xFFFF]++] = item;
    items.swap(scratch);
  }
}

}  // namespace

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
  korvane_common::InterruptPoll<1024> poll;  // asked to stop, it returns part-way
  for (uint32_t a = 0; a < n; ++a) {
    if (poll.requested()) return result;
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
  // Order: ascending weight (NaN last), ties in collection order. Candidates are put in
  // collection order through a slot-indexed table, then sorted stably on the weight's bits.
  std::vector<std::pair<uint64_t, uint32_t>> order;
  {
    std::vector<uint32_t> by_first(g.listed_slot_end(), kNoPosition);
    for (uint32_t c = 0; c < candidates.size(); ++c) by_first[candidates[c].first] = c;
    order.reserve(candidates.size());
    for (uint32_t c : by_first) {
      if (c != kNoPosition) order.emplace_back(weight_order_key(candidates[c].weight), c);
    }
  }
  stable_sort_by_key(order);

  UnionFind forest(n);
  for (const auto& [key, index] : order) {
    if (poll.requested()) return result;
    const Candidate& c = candidates[index];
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
  korvane_common::InterruptPoll<1024> poll;  // asked to stop, it returns part-way
  while (!poll.requested()) {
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
