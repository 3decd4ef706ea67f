// AlgoGraph: the compact, read-only copy of the stored graph that one algorithm run works on.
// It is taken from the store at one epoch, read once: the nodes visible there (in the store's
// node-list order, which is unspecified) and, for each, its outgoing edges visible there, in
// adjacency order, as a compressed sparse row (CSR) over 32-bit positions.
//
// Positions 0 .. listed-1 are the listed nodes, in node-list order. A visible edge may still lead
// to a node that is not listed (a "ghost": an id that is not visible at the epoch); ghosts get the
// positions listed .. size()-1, in order of discovery, and their own visible outgoing edges are
// copied too, so that the functions that follow such neighbours can. Every function says whether
// it follows them, ignores them or counts them.
//
// Ownership: the copy holds no lock and no reference into the store; build it under the database
// lock, then run on it freely (and on any thread). Working arrays of the algorithms are indexed
// by position; ids appear only at the edges of the library (arguments and results).
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/types/id.hpp"
#include "common/types/value.hpp"
#include "common/utils/hash.hpp"
#include "core/graph/lpg/lpg_store.hpp"

namespace korvane_adapters::algorithms {

using korvane_common::EdgeId;
using korvane_common::NodeId;
using korvane_common::ReadView;
using korvane_core::LpgStore;

inline constexpr uint32_t kNoPosition = UINT32_MAX;

// The weight rule of every algorithm: an Int64 property converted to the nearest double, a
// Float64 taken as it is, anything else (no value, null, bool, string, ...) the fallback (1.0 for
// weights and capacities, 0.0 for costs).
double weight_or(const korvane_common::Value* value, double fallback);
inline double weight_or(const std::optional<korvane_common::Value>& value, double fallback) {
  return weight_or(value ? &*value : nullptr, fallback);
}

// Strict weak order on doubles with every NaN after every number (and NaNs equal to each other),
// so that sorts and heaps over weights have defined behaviour whatever the weights are.
inline bool nan_last_less(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

// What a run needs beyond the node list and the outgoing CSR.
struct SnapshotOptions {
  bool weights = false;                 // fill AlgoGraph::weights by the weight rule (fallback 1.0)
  std::optional<std::string_view> weight_key;
  bool costs = false;                   // fill AlgoGraph::costs (fallback 0.0)
  std::optional<std::string_view> cost_key;
  bool incoming = false;                // build the incoming CSR (sources)
  bool incoming_slots = false;          // with it the outgoing slot of each incoming edge
  // Every edge out of a listed node joins both ends: a row holds the node's outgoing edges, then
  // its incoming ones by source position (a self-loop once). Ghost rows are left empty, since
  // edges out of an id that is not listed are no part of the graph.
  bool undirected = false;
  // Each row keeps only the first slot to each target (for counts over neighbours, not edges).
  bool distinct = false;

  bool operator==(const SnapshotOptions&) const = default;
};

class AlgoGraph {
 public:
  // The graph as visible at the store's current epoch, read once. Throws std::bad_alloc when
  // memory runs out (or the graph has 2^32 - 1 nodes or more, beyond 32-bit positions).
  static AlgoGraph build(const LpgStore& store, const SnapshotOptions& options = {});
  // The same at a given view (a caller that keeps copies compares their epochs); the caller keeps
  // a reader pinned at that view while the copy is made.
  static AlgoGraph build_at(const LpgStore& store, const ReadView& view, const SnapshotOptions& options = {});
  // The same with the listed nodes in a given order (they must be visible under view, each
  // once): lets tests pin the orders that the store leaves unspecified.
  static AlgoGraph build(const LpgStore& store, std::vector<NodeId> node_order, const ReadView& view,
                         const SnapshotOptions& options = {});

  // The epoch the copy was read at.
  korvane_common::EpochId epoch() const { return epoch_; }
  // What the copy's arrays take, in bytes (the capacity held, not counting the object itself).
  uint64_t memory_bytes() const;

  uint32_t size() const { return static_cast<uint32_t>(nodes_.size()); }  // listed + ghosts
  uint32_t listed() const { return listed_; }
  NodeId node(uint32_t position) const { return nodes_[position]; }
  const std::vector<NodeId>& nodes() const { return nodes_; }
  // The position of an id (listed or ghost), or kNoPosition.
  uint32_t position(NodeId id) const;
  // The position of a listed node (visible at the epoch), or kNoPosition.
  uint32_t listed_position(NodeId id) const {
    uint32_t p = position(id);
    return p < listed_ ? p : kNoPosition;
  }

  // Outgoing slots of a position: [out_begin, out_end) index the arrays below.
  uint64_t out_begin(uint32_t p) const { return out_offsets_[p]; }
  uint64_t out_end(uint32_t p) const { return out_offsets_[p + 1]; }
  uint64_t out_degree(uint32_t p) const { return out_end(p) - out_begin(p); }
  uint64_t slot_count() const { return out_targets_.size(); }
  // Slots of listed sources come first: [0, listed_slot_end()).
  uint64_t listed_slot_end() const { return out_offsets_[listed_]; }
  uint32_t target(uint64_t slot) const { return out_targets_[slot]; }
  EdgeId edge(uint64_t slot) const { return out_edges_[slot]; }
  std::span<const uint32_t> targets(uint32_t p) const {
    return {out_targets_.data() + out_begin(p), out_targets_.data() + out_end(p)};
  }
  // Filled only when asked for in SnapshotOptions.
  double weight(uint64_t slot) const { return weights_[slot]; }
  double cost(uint64_t slot) const { return costs_[slot]; }
  bool has_incoming() const { return !in_offsets_.empty(); }
  bool has_incoming_slots() const { return has_incoming() && in_slots_.size() == in_sources_.size(); }
  // Incoming slots of a position, from listed sources only, in (source position, adjacency)
  // order: in_source(i) is the source, in_slot(i) the outgoing slot of the edge (when asked for).
  uint64_t in_begin(uint32_t p) const { return in_offsets_[p]; }
  uint64_t in_end(uint32_t p) const { return in_offsets_[p + 1]; }
  uint32_t in_source(uint64_t i) const { return in_sources_[i]; }
  uint64_t in_slot(uint64_t i) const { return in_slots_[i]; }

 private:
  // Id to position. When the listed ids are exactly 0 .. n-1 in order (the usual store: ids
  // handed out densely, listed in id order) an id below n is its own position and nothing is
  // stored for it. Otherwise a dense array covers the ids the store hands out densely. Any other
  // id (a ghost id can be anything) goes to a hash map, so no id can force a large allocation.
  struct PositionIndex {
    uint64_t identity = 0;  // ids below this are their own positions
    std::vector<uint32_t> dense;
    korvane_common::FlatMap<uint64_t, uint32_t> sparse;
    uint32_t find(uint64_t id) const {
      if (id < identity) return static_cast<uint32_t>(id);
      if (id < dense.size()) return dense[id];
      if (sparse.empty()) return kNoPosition;
      auto it = sparse.find(id);
      return it == sparse.end() ? kNoPosition : it->second;
    }
    void insert(uint64_t id, uint32_t position);
  };

  // `trust_listed`: skip the visibility test where the store says every listed edge is visible.
  static AlgoGraph build_from(const LpgStore& store, std::vector<NodeId> listed, const ReadView& view,
                              const SnapshotOptions& options, bool trust_listed = true);
  void fill_property(const LpgStore& store, std::optional<std::string_view> key, double fallback,
                     std::vector<double>& out) const;
  void build_incoming(bool with_slots);
  void make_undirected();
  void keep_distinct_targets();

  korvane_common::EpochId epoch_{0};
  std::vector<NodeId> nodes_;
  uint32_t listed_ = 0;
  PositionIndex index_;
  std::vector<uint64_t> out_offsets_;  // size() + 1
  std::vector<uint32_t> out_targets_;
  std::vector<EdgeId> out_edges_;
  std::vector<double> weights_;
  std::vector<double> costs_;
  std::vector<uint64_t> in_offsets_;  // size() + 1 when built
  std::vector<uint32_t> in_sources_;
  std::vector<uint64_t> in_slots_;
};

// Whether `bytes` more can reasonably be held: at most half the machine's physical memory, so a
// result that cannot fit is refused before anything is allocated for it.
bool memory_fits(double bytes);

}  // namespace korvane_adapters::algorithms
