// ChunkedAdjacency: for each node, the (neighbour, edge) pairs of the edges attached to it in one
// direction, in order of addition. It knows nothing of epochs, transactions or edge types.
// Invariants: entries are appended and never removed or changed; deletion leaves a tombstone
// (per node list, by edge id) that hides the edge for good; nothing checks that nodes or edges
// exist. One reader-writer lock guards every list; no method takes another lock or calls out
// while holding it, so the store may call in while holding locks earlier in its lock order.
// Lists returned by edges_from are copies owned by the caller.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>  // std::shared_lock
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types/id.hpp"
#include "common/utils/hash.hpp"
#include "common/utils/rw_lock.hpp"
#include "core/index/dense_id_map.hpp"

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
// them to a heap buffer that grows as needed.
struct AdjacencyList {
  static constexpr size_t kInlinePairs = 8;

  std::unique_ptr<korvane_common::FlatSet<EdgeId>> deleted;  // tombstones; null until the first
  std::unique_ptr<std::vector<AdjacencyChunk>> chunks;       // sealed blocks; null while none
  boost::container::small_vector<AdjacencyPair, kInlinePairs> delta;  // newest entries, in order

  // Appends to the last chunk while it has room, else to the delta (never starts a chunk).
  void add(NodeId neighbour, EdgeId edge);
  // Records a tombstone (idempotent); the edge need not be one of this list's entries.
  void mark_deleted(EdgeId edge);
  bool is_deleted(EdgeId edge) const { return deleted && deleted->contains(edge); }
  // Appends the live entries, chunks first (each up to the shorter of its two lists), then delta.
  void append_live_to(std::vector<AdjacencyPair>& out) const {
    if (chunks || (deleted && !deleted->empty())) {
      append_live_slow(out);
      return;
    }
    out.insert(out.end(), delta.begin(), delta.end());
  }

 private:
  void append_live_slow(std::vector<AdjacencyPair>& out) const;
};

class ChunkedAdjacency {
 public:
  static constexpr uint64_t kChunkCapacity = 64;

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
