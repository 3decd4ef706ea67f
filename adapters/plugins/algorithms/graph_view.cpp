#include "adapters/plugins/algorithms/graph_view.hpp"

#include <unistd.h>

#include <algorithm>
#include <new>

namespace korvane_adapters::algorithms {

using korvane_common::Value;
using korvane_core::Direction;

double weight_or(const Value* value, double fallback) {
  if (!value) return fallback;
  if (value->is(Value::Tag::Int64)) return static_cast<double>(value->as_int64());
  if (value->is(Value::Tag::Float64)) return value->as_float64();
  return fallback;
}

bool memory_fits(double bytes) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  const double total = pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : 1024.0 * 1024 * 1024;
  return bytes <= total / 2;
}

void AlgoGraph::PositionIndex::insert(uint64_t id, uint32_t position) {
  if (id < dense.size()) {
    dense[id] = position;
  } else {
    sparse.emplace(id, position);
  }
}

uint32_t AlgoGraph::position(NodeId id) const { return index_.find(id.value); }

AlgoGraph AlgoGraph::build(const LpgStore& store, const SnapshotOptions& options) {
  // One epoch for the whole copy: the node list and every edge test use the same view, pinned
  // while the copy is made so that nothing it lists is reclaimed under it.
  const LpgStore::ReaderPin pin = store.pin_reader();
  return build_at(store, pin.view(), options);
}

AlgoGraph AlgoGraph::build_at(const LpgStore& store, const ReadView& view, const SnapshotOptions& options) {
  return build_from(store, store.node_ids(view), view, options);
}

AlgoGraph AlgoGraph::build(const LpgStore& store, std::vector<NodeId> node_order, const ReadView& view,
                           const SnapshotOptions& options) {
  return build_from(store, std::move(node_order), view, options);
}

AlgoGraph AlgoGraph::build_from(const LpgStore& store, std::vector<NodeId> listed, const ReadView& view,
                                const SnapshotOptions& options, bool trust_listed) {
  // Positions are 32-bit and kNoPosition is reserved.
  if (listed.size() >= kNoPosition) throw std::bad_alloc();
  AlgoGraph g;
  g.epoch_ = view.epoch;
  g.listed_ = static_cast<uint32_t>(listed.size());

  bool identity = true;
  for (uint32_t p = 0; p < g.listed_ && identity; ++p) identity = listed[p].value == p;
  if (identity) {
    g.index_.identity = g.listed_;
  } else {
    // Listed ids are below the store's id counter; the dense part is bounded by the node count
    // so that a sparse replayed id cannot make it large.
    const uint64_t dense_limit = std::min<uint64_t>(store.next_node_id(), 4 * listed.size() + 4096);
    g.index_.dense.assign(dense_limit, kNoPosition);
    for (uint32_t p = 0; p < g.listed_; ++p) g.index_.insert(listed[p].value, p);
  }

  const auto& forward = store.forward_adjacency();
  const uint64_t expected = forward.edge_count() > forward.deleted_count() ? forward.edge_count() - forward.deleted_count() : 0;
  g.out_targets_.reserve(expected);
  g.out_edges_.reserve(expected);
  std::vector<uint64_t> counts(listed.size() + 1, 0);  // counts[p + 1] = out-degree of p

  // Visibility: as a rule every listed edge is visible and nothing needs testing. Otherwise the
  // visible ids are gathered in one sequential pass over the edge map instead of a look-up per
  // adjacency entry. An edge added after that pass is left out; one deleted after it is left out
  // by the walk's tombstones, or seen: either is a state the store passed through.
  const bool all_visible = trust_listed && store.listed_edges_visible(view);
  const korvane_core::DenseIdSet visible = all_visible ? korvane_core::DenseIdSet() : store.visible_edge_ids(view);
  std::vector<NodeId> ghosts;
  NodeId last_node = NodeId::INVALID;
  uint32_t last_position = kNoPosition;
  auto visit = [&](NodeId node, NodeId neighbour, EdgeId edge) {
    if (!all_visible && !visible.contains(edge.value)) return;
    if (node != last_node) {
      last_node = node;
      last_position = g.index_.find(node.value);
    }
    uint32_t q = g.index_.find(neighbour.value);
    if (q == kNoPosition) {
      const uint64_t next = listed.size() + ghosts.size();
      if (next >= kNoPosition) throw std::bad_alloc();
      q = static_cast<uint32_t>(next);
      ghosts.push_back(neighbour);
      g.index_.insert(neighbour.value, q);
      counts.push_back(0);
    }
    // Rows arrive in position order, each whole, so appending keeps them grouped.
    ++counts[last_position + 1];
    g.out_targets_.push_back(q);
    g.out_edges_.push_back(edge);
  };
  store.for_each_edge_from_each(listed, Direction::Outgoing, visit);
  // Ghost rows follow, round by round: a ghost found in one round is read in the next.
  for (size_t done = 0; done < ghosts.size();) {
    std::vector<NodeId> batch(ghosts.begin() + static_cast<ptrdiff_t>(done), ghosts.end());
    done = ghosts.size();
    store.for_each_edge_from_each(batch, Direction::Outgoing, visit);
  }

  // An edge listed while the walk ran (a write on another thread) is counted by the store before
  // it is listed, so the shortcut still holding now means the walk met none.
  if (all_visible && !store.listed_edges_visible(view)) return build_from(store, std::move(listed), view, options, false);
  g.nodes_ = std::move(listed);
  g.nodes_.insert(g.nodes_.end(), ghosts.begin(), ghosts.end());
  g.out_offsets_ = std::move(counts);
  for (size_t p = 1; p < g.out_offsets_.size(); ++p) g.out_offsets_[p] += g.out_offsets_[p - 1];

  if (options.undirected) g.make_undirected();
  if (options.distinct) g.keep_distinct_targets();
  if (options.weights) g.fill_property(store, options.weight_key, 1.0, g.weights_);
  if (options.costs) g.fill_property(store, options.cost_key, 0.0, g.costs_);
  if (options.incoming || options.incoming_slots) g.build_incoming(options.incoming_slots);
  return g;
}

void AlgoGraph::fill_property(const LpgStore& store, std::optional<std::string_view> key, double fallback,
                              std::vector<double>& out) const {
  if (!key) {
    out.assign(out_edges_.size(), fallback);
    return;
  }
  // Every edge of the copy is visible at its epoch, so the rule reads the property column alone,
  // in batches (the storage lock is released between them so writers are not held up long).
  constexpr size_t kBatch = 1 << 16;
  const korvane_common::PropertyKey property(*key);
  const auto& storage = store.edge_properties();
  out.resize(out_edges_.size());
  for (size_t first = 0; first < out_edges_.size(); first += kBatch) {
    const std::span<const EdgeId> batch(out_edges_.data() + first, std::min(kBatch, out_edges_.size() - first));
    storage.get_each(batch, property, [&](size_t i, const Value* v) { out[first + i] = weight_or(v, fallback); });
  }
}

uint64_t AlgoGraph::memory_bytes() const {
  auto bytes = [](const auto& v) { return static_cast<uint64_t>(v.capacity() * sizeof(v[0])); };
  return bytes(nodes_) + bytes(index_.dense) + index_.sparse.size() * (sizeof(uint64_t) + sizeof(uint32_t)) +
         bytes(out_offsets_) + bytes(out_targets_) + bytes(out_edges_) + bytes(weights_) + bytes(costs_) +
         bytes(in_offsets_) + bytes(in_sources_) + bytes(in_slots_);
}

void AlgoGraph::make_undirected() {
  const uint32_t n = size();
  const uint64_t end = listed_slot_end();
  std::vector<uint64_t> offsets(static_cast<size_t>(n) + 1, 0);
  for (uint32_t u = 0; u < listed_; ++u) {
    offsets[u + 1] += out_degree(u);
    for (uint64_t s = out_begin(u); s < out_end(u); ++s) offsets[out_targets_[s] + 1] += out_targets_[s] != u;
  }
  for (uint32_t p = 0; p < n; ++p) offsets[p + 1] += offsets[p];
  std::vector<uint32_t> targets(offsets[n]);
  std::vector<EdgeId> edges(offsets[n]);
  std::vector<uint64_t> fill(offsets.begin(), offsets.end() - 1);
  // Each row's own edges first, in adjacency order; then the reversed ones, sources ascending.
  for (uint32_t u = 0; u < listed_; ++u) {
    for (uint64_t s = out_begin(u); s < out_end(u); ++s) {
      const uint64_t at = fill[u]++;
      targets[at] = out_targets_[s];
      edges[at] = out_edges_[s];
    }
  }
  for (uint64_t s = 0, u = 0; s < end; ++s) {
    while (out_offsets_[u + 1] <= s) ++u;
    const uint32_t t = out_targets_[s];
    if (t == u) continue;
    const uint64_t at = fill[t]++;
    targets[at] = static_cast<uint32_t>(u);
    edges[at] = out_edges_[s];
  }
  out_offsets_ = std::move(offsets);
  out_targets_ = std::move(targets);
  out_edges_ = std::move(edges);
}

void AlgoGraph::keep_distinct_targets() {
  const uint32_t n = size();
  std::vector<uint32_t> seen_in(n, kNoPosition);  // the row that last wrote each target
  uint64_t kept = 0;
  uint64_t begin = 0;
  for (uint32_t p = 0; p < n; ++p) {
    const uint64_t end = out_offsets_[p + 1];
    for (uint64_t s = begin; s < end; ++s) {
      const uint32_t t = out_targets_[s];
      if (seen_in[t] == p) continue;
      seen_in[t] = p;
      out_targets_[kept] = t;
      out_edges_[kept] = out_edges_[s];
      ++kept;
    }
    begin = end;
    out_offsets_[p + 1] = kept;
  }
  out_targets_.resize(kept);
  out_edges_.resize(kept);
}

void AlgoGraph::build_incoming(bool with_slots) {
  const uint32_t n = size();
  in_offsets_.assign(static_cast<size_t>(n) + 1, 0);
  const uint64_t end = listed_slot_end();
  for (uint64_t s = 0; s < end; ++s) ++in_offsets_[out_targets_[s] + 1];
  for (uint32_t p = 0; p < n; ++p) in_offsets_[p + 1] += in_offsets_[p];
  in_sources_.resize(end);
  if (with_slots) in_slots_.resize(end);
  std::vector<uint64_t> fill(in_offsets_.begin(), in_offsets_.end() - 1);
  // Sources ascending, each row in adjacency order: a counting sort keeps that order per target.
  for (uint32_t u = 0; u < listed_; ++u) {
    for (uint64_t s = out_begin(u); s < out_end(u); ++s) {
      const uint64_t at = fill[out_targets_[s]]++;
      in_sources_[at] = u;
      if (with_slots) in_slots_[at] = s;
    }
  }
}

}  // namespace korvane_adapters::algorithms
