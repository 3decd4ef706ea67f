#include "adapters/plugins/algorithms/structure.hpp"
#include "common/utils/interrupt.hpp"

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
  korvane_common::InterruptPoll<1024> poll;  // asked to stop, it returns part-way
  for (uint32_t root = 0; root < n && !poll.requested(); ++root) {
    if (disc[root] != kUnseen) continue;
    uint64_t root_children = 0;
    disc[root] = low[root] = time++;
    frames.emplace_back(root, view.offsets[root]);
    while (!frames.empty()) {
      if (poll.requested()) return;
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

namespace {

// Whether a and b are joined by more than one edge, counting both directions. Only the rows of
// the end with the shorter rows are read (a's outgoing edges hold a->b, its incoming ones b->a),
// so over the links of a search forest the reads add up to at most the number of edges.
bool joined_twice(const AlgoGraph& g, uint32_t a, uint32_t b) {
  auto row_length = [&](uint32_t p) { return g.out_degree(p) + (g.in_end(p) - g.in_begin(p)); };
  if (row_length(b) < row_length(a)) std::swap(a, b);
  int count = 0;
  for (uint32_t v : g.targets(a)) {
    if (v == b && ++count == 2) return true;
  }
  for (uint64_t i = g.in_begin(a); i < g.in_end(a); ++i) {
    if (g.in_source(i) == b && ++count == 2) return true;
  }
  return false;
}

}  // namespace

std::vector<std::pair<NodeId, NodeId>> bridges(const AlgoGraph& g) {
  const uint32_t n = g.listed();
  std::vector<std::pair<NodeId, NodeId>> out;
  if (n == 0) return out;
  const SimpleView view = simple_view(g);
  std::vector<uint32_t> disc, low, parent;
  depth_first(
      view, n, disc, low, parent,
      [&](uint32_t u, uint32_t p) {
        // A link made of parallel edges survives the removal of any one of them.
        if (low[u] > disc[p] && !joined_twice(g, u, p)) out.emplace_back(g.node(std::min(u, p)), g.node(std::max(u, p)));
      },
      [](uint32_t, uint64_t) {});
  return out;
}

namespace {

// The undirected simple view the peeling walks, built from the outgoing rows alone: per listed
// position its distinct listed neighbours (itself once when it has a self-loop), rows packed in
// position order. Each edge u->v is written into both rows in one counting pass; the repeats
// (parallel edges, an edge and its reverse) are then squeezed out row by row with a bit per
// node, which stays in cache where a stamp per node would not.
struct PeelRows {
  std::vector<uint64_t> offsets;  // listed + 1
  std::vector<uint32_t> neighbours;
  uint32_t max_degree = 0;
};

PeelRows peel_rows(const AlgoGraph& g) {
  const uint32_t n = g.listed();
  PeelRows rows;
  std::vector<uint64_t>& off = rows.offsets;
  // off[v + 1] counts row v, then becomes the fill cursor of row v (see below).
  off.assign(static_cast<size_t>(n) + 1, 0);
  for (uint32_t u = 0; u < n; ++u) {
    for (uint32_t v : g.targets(u)) {
      if (v >= n) continue;  // a ghost
      ++off[u + 1];
      if (v != u) ++off[v + 1];
    }
  }
  for (uint32_t u = 0; u < n; ++u) off[u + 1] += off[u];
  rows.neighbours.resize(off[n]);
  uint32_t* out = rows.neighbours.data();
  // The cursor of row v is off[v + 1] shifted down one row: start it at row v's beginning, and
  // after the fill it has moved to row v's end, which is where off[v + 1] must point.
  for (uint32_t u = n; u > 0; --u) off[u] = off[u - 1];
  for (uint32_t u = 0; u < n; ++u) {
    for (uint32_t v : g.targets(u)) {
      if (v >= n) continue;
      out[off[u + 1]++] = v;
      if (v != u) out[off[v + 1]++] = u;
    }
  }
  // Squeeze each row in place; rows only shrink, so writing never overtakes reading.
  std::vector<uint64_t> seen((static_cast<size_t>(n) + 63) / 64, 0);
  uint64_t write = 0;
  uint64_t begin = 0;
  for (uint32_t u = 0; u < n; ++u) {
    const uint64_t end = off[u + 1];
    const uint64_t row = write;
    for (uint64_t i = begin; i < end; ++i) {
      const uint32_t v = out[i];
      uint64_t& word = seen[v >> 6];
      const uint64_t bit = uint64_t{1} << (v & 63);
      if (word & bit) continue;
      word |= bit;
      out[write++] = v;
    }
    for (uint64_t i = row; i < write; ++i) seen[out[i] >> 6] = 0;
    rows.max_degree = std::max(rows.max_degree, static_cast<uint32_t>(write - row));
    begin = end;
    off[u + 1] = write;
  }
  rows.neighbours.resize(write);
  return rows;
}

// Peeling nodes of smallest current degree with a bucket of nodes per degree, filled lazily: a
// node whose degree drops is appended to its new degree's bucket and its old entry left behind,
// recognised as stale when reached (its degree no longer matches). A node enters each bucket at
// most once, since its degree only falls, and it is taken from the bucket of its final degree,
// which is its core number. Only degrees above the level being taken are lowered, so a taken
// node's degree stays put. D is the narrowest type that holds every degree, which keeps the
// array the neighbour reads land in small.
template <class D>
void peel(const PeelRows& rows, uint32_t n, std::vector<uint64_t>& core) {
  std::vector<D> degree(n);
  std::vector<std::vector<uint32_t>> bucket(static_cast<size_t>(rows.max_degree) + 1);
  for (uint32_t u = 0; u < n; ++u) {
    degree[u] = static_cast<D>(rows.offsets[u + 1] - rows.offsets[u]);
    bucket[degree[u]].push_back(u);
  }
  const uint32_t* nb = rows.neighbours.data();
  for (uint32_t d = 0; d <= rows.max_degree; ++d) {
    std::vector<uint32_t>& level = bucket[d];
    for (size_t i = 0; i < level.size(); ++i) {  // grows while it is walked
      // The nodes of a bucket are scattered, so their rows are fetched a few nodes ahead (the
      // offsets further ahead still, since the row's place depends on them).
      if (i + 16 < level.size()) __builtin_prefetch(&rows.offsets[level[i + 16]]);
      if (i + 8 < level.size()) {
        const uint32_t ahead = level[i + 8];
        const uint64_t b = rows.offsets[ahead], e = rows.offsets[ahead + 1];
        __builtin_prefetch(nb + b);
        if (e > b + 16) __builtin_prefetch(nb + e - 1);
      }
      const uint32_t v = level[i];
      if (degree[v] != d) continue;
      for (uint64_t j = rows.offsets[v]; j < rows.offsets[v + 1]; ++j) {
        const uint32_t u = nb[j];
        const D du = degree[u];
        if (du <= d) continue;  // taken, or no higher than v (a self-loop too)
        degree[u] = static_cast<D>(du - 1);
        bucket[du - 1].push_back(u);
      }
    }
    std::vector<uint32_t>().swap(level);
  }
  for (uint32_t u = 0; u < n; ++u) core[u] = degree[u];
}

}  // namespace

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
  const PeelRows rows = peel_rows(g);
  if (rows.max_degree == 0) return r;
  if (rows.max_degree <= UINT8_MAX) {
    peel<uint8_t>(rows, n, r.core_numbers);
  } else if (rows.max_degree <= UINT16_MAX) {
    peel<uint16_t>(rows, n, r.core_numbers);
  } else {
    peel<uint32_t>(rows, n, r.core_numbers);
  }
  for (uint64_t c : r.core_numbers) r.max_core = std::max(r.max_core, c);
  return r;
}

}  // namespace korvane_adapters::algorithms::structure
