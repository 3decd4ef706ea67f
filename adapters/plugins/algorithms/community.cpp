/*
 * Both algorithms start with each listed node in a group named by its own position, then let nodes
 * switch in place to a group seen among their neighbours, so later nodes in a sweep already see
 * earlier switches. Group ids therefore stay below n and can index the per-group tallies directly.
 * A touched list records which tallies were used, so resetting them costs a node's neighbourhood,
 * not n. Sweeps end when nothing switches, at a cap, or on an interrupt, and the surviving ids are
 * then made dense.
 */
#include "adapters/plugins/algorithms/community.hpp"
#include "common/utils/interrupt.hpp"

#include <algorithm>

namespace korvane_adapters::algorithms::community {

namespace {

// Renumbers values densely from 0 in order of first appearance.
uint64_t renumber(std::vector<uint64_t>& values, uint64_t bound) {
  // Each value must be below bound, as it indexes this table. For example, {4, 1, 4} becomes {0,
  // 1, 0} and 2 is returned.
  std::vector<uint64_t> number(bound, UINT64_MAX);
  uint64_t next = 0;
  for (uint64_t& v : values) {
    if (number[v] == UINT64_MAX) number[v] = next++;
    v = number[v];
  }
  return next;
}

}  // namespace

std::vector<uint64_t> label_propagation(const AlgoGraph& g, uint64_t max_iterations) {
  const uint32_t n = g.listed();
  std::vector<uint64_t> label(n);
  if (n == 0) return label;
  for (uint32_t i = 0; i < n; ++i) label[i] = i;
  const uint64_t cap = max_iterations == 0 ? 10 * uint64_t{n} : max_iterations;
  std::vector<uint64_t> count(n, 0);
  std::vector<uint32_t> touched;
  auto add = [&](uint64_t l) {
    // A label is listed only when its count leaves zero, so touched holds no duplicates.
    if (count[l]++ == 0) touched.push_back(static_cast<uint32_t>(l));
  };
  for (uint64_t iteration = 0; iteration < cap && !korvane_common::interrupt_requested(); ++iteration) {
    bool changed = false;
    for (uint32_t u = 0; u < n; ++u) {
      for (uint32_t v : g.targets(u)) {
        if (v < n) add(label[v]);
      }
      // Incoming sources are listed nodes, so they need no range check. A pair with edges both
      // ways votes twice, and a self-loop gives two votes for the node's own label.
      for (uint64_t i = g.in_begin(u); i < g.in_end(u); ++i) add(label[g.in_source(i)]);
      // With no neighbouring ends there is no vote, and an isolated node keeps its label.
      if (touched.empty()) continue;
      uint64_t best = UINT64_MAX, best_count = 0;
      for (uint32_t l : touched) {
        if (count[l] > best_count || (count[l] == best_count && l < best)) {
          best = l;
          best_count = count[l];
        }
        count[l] = 0;
      }
      touched.clear();
      if (best != label[u]) {
        label[u] = best;
        changed = true;
      }
    }
    if (!changed) break;
  }
  renumber(label, n);
  return label;
}

LouvainResult louvain(const AlgoGraph& g, double resolution) {
  LouvainResult result;
  const uint32_t n = g.listed();
  if (n == 0) return result;

  // Symmetric adjacency of unit weights: each edge a->b lists b at a and a at b, so a self-loop
  // lists a twice at a (weight 2.0 towards itself); m counts each edge once.
  std::vector<uint64_t> offsets(static_cast<size_t>(n) + 1, 0);
  uint64_t m = 0;
  for (uint32_t u = 0; u < n; ++u) {
    for (uint32_t v : g.targets(u)) {
      if (v >= n) continue;
      // Row lengths are counted one place ahead, so that the running sum below turns them into row
      // starts.
      ++offsets[u + 1];
      ++offsets[v + 1];
      ++m;
    }
  }
  result.communities.resize(n);
  for (uint32_t i = 0; i < n; ++i) result.communities[i] = i;
  // Without edges each node stays alone, and returning here avoids dividing by a zero two_m later.
  if (m == 0) {
    result.num_communities = n;
    return result;
  }
  for (uint32_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
  std::vector<uint32_t> neighbours(offsets[n]);
  {
    // Separate write cursors leave offsets intact as the row bounds.
    std::vector<uint64_t> fill(offsets.begin(), offsets.end() - 1);
    for (uint32_t u = 0; u < n; ++u) {
      for (uint32_t v : g.targets(u)) {
        if (v >= n) continue;
        neighbours[fill[u]++] = v;
        neighbours[fill[v]++] = u;
      }
    }
  }
  const double two_m = 2.0 * static_cast<double>(m);
  std::vector<double> degree(n), total(n);
  for (uint32_t i = 0; i < n; ++i) total[i] = degree[i] = static_cast<double>(offsets[i + 1] - offsets[i]);
  // The moving works on 32-bit community ids (positions), half the memory that its scattered
  // reads of the neighbours' communities touch; the result takes them at the end.
  std::vector<uint32_t> community(n);
  for (uint32_t i = 0; i < n; ++i) community[i] = i;

  std::vector<double> weight_to(n, 0.0);
  std::vector<uint32_t> touched;
  for (uint64_t pass = 0; pass < kLouvainMaxPasses && !korvane_common::interrupt_requested(); ++pass) {
    bool moved = false;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t old = community[i];
      for (uint64_t k = offsets[i]; k < offsets[i + 1]; ++k) {
        const uint32_t c = community[neighbours[k]];
        // Weights grow by whole units, so an exact zero reliably means not yet seen.
        if (weight_to[c] == 0.0) touched.push_back(c);
        weight_to[c] += 1.0;
      }
      const double w_old = weight_to[old];
      const double k_i = degree[i];
      double best_gain = 0.0;
      uint32_t best = old;
      for (uint32_t c : touched) {
        if (c != old) {
          // total[old] still includes k_i, and adding k_i back compares against the old community
          // without this node. For two nodes joined by one edge at resolution 1, the first move
          // gains 1 - 0 - 1 * (1 - 1 + 1) / 2 = 0.5.
          const double gain = weight_to[c] - w_old - resolution * k_i * (total[c] - total[old] + k_i) / two_m;
          // The strict comparison from 0.0 keeps a node in place unless it gains, and on a tie
          // keeps the community met first.
          if (gain > best_gain) {
            best_gain = gain;
            best = c;
          }
        }
      }
      for (uint32_t c : touched) weight_to[c] = 0.0;
      touched.clear();
      if (best != old) {
        // Totals change at once because the next node's gain reads them.
        total[old] -= k_i;
        community[i] = best;
        total[best] += k_i;
        moved = true;
      }
    }
    if (!moved) break;
  }

  // Modularity of the final partition: per community the weight inside (both directions,
  // self-loops included) and the sum of its degrees.
  std::vector<double> inside(n, 0.0), degrees(n, 0.0);
  for (uint32_t i = 0; i < n; ++i) {
    degrees[community[i]] += degree[i];
    for (uint64_t k = offsets[i]; k < offsets[i + 1]; ++k) {
      if (community[neighbours[k]] == community[i]) inside[community[i]] += 1.0;
    }
  }
  double q = 0.0;
  for (uint32_t c = 0; c < n; ++c) {
    if (degrees[c] == 0.0 && inside[c] == 0.0) continue;
    const double share = degrees[c] / two_m;
    q += inside[c] / two_m - resolution * share * share;
  }
  result.modularity = q;
  std::copy(community.begin(), community.end(), result.communities.begin());
  result.num_communities = renumber(result.communities, n);
  return result;
}

}  // namespace korvane_adapters::algorithms::community
