// ChunkedAdjacency: for each node, the (neighbour, edge) pairs of the edges attached to it in one
// direction, in order of addition. It knows nothing of epochs, transactions or edge types.
// Invariants: entries are appended and never removed or changed; deletion leaves a tombstone
// (per node list, by edge id) that hides the edge for good; nothing checks that nodes or edges
// exist. One reader-writer lock guards every list; no method takes another lock while holding
// it, so the store may call in while holding locks earlier in its lock order. The only code run
// under the lock that is not the index's own is a visitor passed to for_each_edge_from or
// for_each_edge_from_each, which must not call back into the index or the store.
// Lists returned by edges_from are copies owned by the caller.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>  // std::shared_lock
#include <span>
#include <utility>
#include <vector>

#include "common/types/id.hpp"
#include "common/utils/hash.hpp"
#include "common/utils/rw_lock.hpp"
#include "core/index/dense_id_map.hpp"
#include "core/index/inline_vector.hpp"

namespace korvane_core {

using korvane_common::EdgeId;
using korvane_common::NodeId;

// (neighbour, edge)
using AdjacencyPair = std::pair<NodeId, EdgeId>;

// A sealed block of entries in two parallel lists. Nothing in this system creates one yet; the
// list operations below honour them so that a later compaction step needs no reader changes.
struct AdjacencyChunk {
  std::vector<NodeId> destinations;
  std::vector<EdgeId> edge_ids;
  uint64_t capacity = 0;

  size_t entry_count() const { return std::min(destinations.size(), edge_ids.size()); }
};

// The entries of one node. The first eight pairs live inside the list itself; a ninth moves
// them to a heap buffer that grows as needed. Tombstones and chunks sit behind pointers that stay
// null until first needed, so a list without them is read as one contiguous run with no
// tombstone test.
struct AdjacencyList {
  static constexpr uint32_t kInlinePairs = 8;

  std::unique_ptr<korvane_common::FlatSet<EdgeId>> deleted;  // tombstones; null until the first
  std::unique_ptr<std::vector<AdjacencyChunk>> chunks;       // sealed blocks; null while none
  InlineVector<AdjacencyPair, kInlinePairs> delta;           // newest entries, in order

  // Appends to the last chunk while it has room, else to the delta (never starts a chunk).
  void add(NodeId neighbour, EdgeId edge);
  // Records a tombstone (idempotent); the edge need not be one of this list's entries.
  void mark_deleted(EdgeId edge);
  bool is_deleted(EdgeId edge) const { return deleted && deleted->contains(edge); }

  // f(neighbour, edge) for each live entry: chunks first (each up to the shorter of its two
  // lists), then delta, in order of addition.
  template <class F>
  void for_each_live(F&& f) const {
    if (!chunks && !deleted) {
      for (const AdjacencyPair& p : delta) f(p.first, p.second);
      return;
    }
    const bool filter = deleted && !deleted->empty();
    if (chunks) {
      for (const AdjacencyChunk& c : *chunks) {
        for (size_t i = 0, n = c.entry_count(); i < n; ++i) {
          if (!filter || !deleted->contains(c.edge_ids[i])) f(c.destinations[i], c.edge_ids[i]);
        }
      }
    }
    for (const AdjacencyPair& p : delta) {
      if (!filter || !deleted->contains(p.second)) f(p.first, p.second);
    }
  }
  // Appends the live entries, in the order for_each_live visits them.
  void append_live_to(std::vector<AdjacencyPair>& out) const {
    if (!chunks && !deleted) {
      out.insert(out.end(), delta.begin(), delta.end());
      return;
    }
    for_each_live([&](NodeId neighbour, EdgeId edge) { out.emplace_back(neighbour, edge); });
  }
};

class ChunkedAdjacency {
 public:
  static constexpr uint64_t kChunkCapacity = 64;
  // Nodes walked per hold of the lock by for_each_edge_from_each.
  static constexpr size_t kVisitBatch = 256;

  // Empty, both counters 0. `population`, when given, is the owner's count of nodes ever
  // created, which keeps the per-node lists dense (see DenseIdMap); it must outlive the index.
  explicit ChunkedAdjacency(const std::atomic<uint64_t>* population = nullptr) : lists_(population) {}
  ChunkedAdjacency(const ChunkedAdjacency&) = delete;
  ChunkedAdjacency& operator=(const ChunkedAdjacency&) = delete;

  void add_edge(NodeId node, NodeId neighbour, EdgeId edge);
  // A node without a list records nothing and changes no counter; otherwise the tombstone is
  // set and deleted_count grows, also when the edge was already marked.
  void mark_deleted(NodeId node, EdgeId edge);

  // A copy of the node's live entries in order of addition; empty when it has no list.
  std::vector<AdjacencyPair> edges_from(NodeId node) const;
  // The same entries appended to `out` (which keeps what it held), so hot loops can reuse one
  // buffer instead of allocating a list per call.
  void append_edges_from(NodeId node, std::vector<AdjacencyPair>& out) const {
    std::shared_lock lock(mutex_);
    if (const AdjacencyList* list = lists_.find(node.value)) list->append_live_to(out);
  }
  // f(neighbour, edge) for the same entries in the same order, without copying them: f runs
  // under the shared lock, so it must be short and must not call into this index or the store.
  template <class F>
  void for_each_edge_from(NodeId node, F&& f) const {
    std::shared_lock lock(mutex_);
    if (const AdjacencyList* list = lists_.find(node.value)) list->for_each_live(f);
  }
  // f(node, neighbour, edge) for the live entries of each node of nodes in turn, exactly as
  // for_each_edge_from would give them node by node. The lock is taken once per kVisitBatch
  // nodes instead of once per node (each list is still read whole under one hold) and released
  // between batches, so writers wait no longer than one batch.
  template <class F>
  void for_each_edge_from_each(std::span<const NodeId> nodes, F&& f) const {
    for (size_t first = 0; first < nodes.size(); first += kVisitBatch) {
      const size_t last = std::min(nodes.size(), first + kVisitBatch);
      std::shared_lock lock(mutex_);
      for (size_t i = first; i < last; ++i) {
        const NodeId node = nodes[i];
        if (const AdjacencyList* list = lists_.find(node.value)) {
          list->for_each_live([&](NodeId neighbour, EdgeId edge) { f(node, neighbour, edge); });
        }
      }
    }
  }

  uint64_t edge_count() const { return edge_count_.load(); }
  uint64_t deleted_count() const { return deleted_count_.load(); }
  uint64_t chunk_capacity() const { return chunk_capacity_; }

 private:
  mutable korvane_common::RwLock mutex_;
  DenseIdMap<AdjacencyList> lists_;  // guarded by mutex_
  uint64_t chunk_capacity_ = kChunkCapacity;
  std::atomic<uint64_t> edge_count_{0};
  std::atomic<uint64_t> deleted_count_{0};
};

}  // namespace korvane_core
