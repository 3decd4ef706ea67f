// ChunkedAdjacency: for each node, the (neighbour, edge) pairs of the edges attached to it in one
// direction, in order of addition. It knows nothing of epochs, transactions or edge types.
// Invariants: entries are appended and never changed; mark_deleted hides an edge's entries in
// the list at once, and they are removed, not merely hidden, soon after: a short list drops them
// at once, a longer one records a tombstone (per node list, by edge id) and is compacted in
// place once its tombstones reach a quarter of it, so the work per deletion stays bounded
// (amortised) and a list's memory follows its live entries; a list left empty goes, and with its
// segment's last list the segment's memory goes too. Reads see the same live entries in the same
// order whatever has been compacted. Nothing checks that nodes or edges exist. One reader-writer lock guards every list; no method takes another lock while holding
// it (but add_edge_both, which holds the forward index's while it takes the backward one's, the
// store's order), so the store may call in while holding locks earlier in its lock order.
// Running out of memory throws only from the methods that add (add_edge and add_edge_both leave
// every list as it was; the bulk ones serve a store no one uses yet); removals never fail (a
// tombstone or a smaller pool that cannot be had is done without). The only code run
// under the lock that is not the index's own is a visitor passed to for_each_edge_from or
// for_each_edge_from_each, which must not call back into the index or the store.
// Lists returned by edges_from are copies owned by the caller.
//
// Layout: a compacted CSR per segment of 1024 consecutive node ids, appended to in place. A
// segment holds one pool of 16-byte entries and, per node, the span of the pool its list takes
// (begin, size, capacity). A list grows in place while it has room or ends the pool; otherwise
// it moves to the pool's end with more room (twice as much below 8 entries, a quarter more
// above), and its old span becomes garbage. When the pool is full and an eighth of it is
// garbage, the segment is rewritten with every list packed back to back in node order, each
// keeping its room. Room that reserve() gave a node without a list sits at that node's span
// and counts as garbage until the list starts there. So a walk over many nodes reads each segment's pool nearly front to back, a
// list costs no heap block of its own, and memory stays close to 16 bytes per entry (deletions
// shrink a list in place, a list left with far more room than entries gives the rest back as
// garbage, a pool mostly garbage is rewritten smaller, and a segment without lists is freed with
// its pool); the price is
// that an append in random node order touches two places (the span and the list's end) where a
// list kept beside its header would touch one. Ids too far beyond the number of nodes for dense
// segments (a sparse id from a replayed log) get a list of their own in a hash map, so no id can
// force a large allocation.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <shared_mutex>  // std::shared_lock
#include <span>
#include <utility>
#include <vector>

#include "common/types/id.hpp"
#include "common/utils/hash.hpp"
#include "common/utils/rw_lock.hpp"
#include "core/index/dense_id_segments.hpp"

namespace korvane_core {

using korvane_common::EdgeId;
using korvane_common::NodeId;

// (neighbour, edge)
using AdjacencyPair = std::pair<NodeId, EdgeId>;

// One edge of a bulk load: its source, target and id (raw values).
struct AdjacencyLoad {
  uint64_t src;
  uint64_t dst;
  uint64_t edge;
};

class ChunkedAdjacency {
 public:
  static constexpr uint64_t kChunkCapacity = 64;
  // Nodes walked per hold of the lock by for_each_edge_from_each.
  static constexpr size_t kVisitBatch = 256;
  static constexpr size_t kPrefetchAhead = 16;
  static constexpr unsigned kSegmentBits = 10;
  static constexpr uint64_t kSegmentSize = uint64_t{1} << kSegmentBits;

  // Empty, both counters 0. `population`, when given, is the owner's count of nodes ever
  // created, which decides which ids get dense segments; it must outlive the index.
  explicit ChunkedAdjacency(const std::atomic<uint64_t>* population = nullptr) : segments_(population) {}
  ChunkedAdjacency(const ChunkedAdjacency&) = delete;
  ChunkedAdjacency& operator=(const ChunkedAdjacency&) = delete;
  ~ChunkedAdjacency();

  // Appends (neighbour, edge) to node's list. Running out of memory throws and changes nothing
  // a reader can see.
  void add_edge(NodeId node, NodeId neighbour, EdgeId edge);
  // An edge's two entries, (src: dst, edge) in forward and (dst: src, edge) in backward (when
  // given), both or neither: each list's room is made, under both locks, before either is written.
  static void add_edge_both(ChunkedAdjacency& forward, ChunkedAdjacency* backward, NodeId src, NodeId dst, EdgeId edge);
  // Takes an edge's entries out of node's list again, without a tombstone, and lowers edge_count
  // (a creation whose commit failed). Allocates nothing.
  void take_back(NodeId node, EdgeId edge) noexcept;
  // The same as add_edge for each edge in order (src, dst, edge; with `reversed`, dst, src,
  // edge), with the same lists as the result, but the work is a count of each list's new
  // entries, one rewrite of each segment they reach giving every list its room at once, and a
  // fill: no list moves entry by entry. Lists that are not in a segment take theirs one by one.
  void add_edges(std::span<const AdjacencyLoad> edges, bool reversed);
  // Room ahead of a bulk load whose lists' final lengths are known: each of `nodes` (ascending)
  // gets room for `counts[i]` more entries, laid out in node order in one rewrite of each segment
  // reached, so that the add_edges calls bringing those entries move no list and rewrite no
  // segment. Room given to a node that has no list yet is garbage until its list starts there
  // (and is dropped, as garbage, by a rewrite before that). Nodes whose lists live outside the
  // segments get none.
  void reserve(std::span<const uint64_t> nodes, std::span<const uint32_t> counts);
  // A node without a list records nothing and changes no counter; otherwise the edge's entries
  // are hidden for good (and removed, see above) and deleted_count grows, also when the edge was
  // already marked. The caller marks an edge once no reader may still walk to it. Never fails:
  // without memory for a tombstone the entries are removed at once.
  void mark_deleted(NodeId node, EdgeId edge) noexcept;
  // Lists with at most this many entries and no tombstone drop a deleted edge's entries at once.
  static constexpr uint32_t kDirectRemoval = 32;

  // A copy of the node's live entries in order of addition; empty when it has no list.
  std::vector<AdjacencyPair> edges_from(NodeId node) const;
  // The same entries appended to `out` (which keeps what it held), so hot loops can reuse one
  // buffer instead of allocating a list per call.
  void append_edges_from(NodeId node, std::vector<AdjacencyPair>& out) const {
    std::shared_lock lock(mutex_);
    const List list = find(node.value);
    out.reserve(out.size() + list.size);
    list_for_each(node.value, list, [&](NodeId nb, EdgeId e) { out.emplace_back(nb, e); });
  }
  // f(neighbour, edge) for the same entries in the same order, without copying them: f runs
  // under the shared lock, so it must be short and must not call into this index or the store.
  template <class F>
  void for_each_edge_from(NodeId node, F&& f) const {
    std::shared_lock lock(mutex_);
    list_for_each(node.value, find(node.value), f);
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
      // Node lists usually come in id order: the segment of the last node is kept at hand.
      uint64_t seg_index = UINT64_MAX;
      const Segment* seg = nullptr;
      for (size_t i = first; i < last; ++i) {
        const NodeId node = nodes[i];
        if ((node.value >> kSegmentBits) != seg_index) {
          seg_index = node.value >> kSegmentBits;
          seg = segments_.segment(node.value);
        }
        List list;
        if (seg && seg->spans[Segments::offset(node.value)].size != 0) {
          const Span& sp = seg->spans[Segments::offset(node.value)];
          list = List{seg->pool + sp.begin, sp.size, sp.tombstoned != 0};
          // The lists of later nodes sit wherever their last move put them: ask for one early.
          const uint64_t ahead = i + kPrefetchAhead < last ? nodes[i + kPrefetchAhead].value : UINT64_MAX;
          if ((ahead >> kSegmentBits) == seg_index) __builtin_prefetch(seg->pool + seg->spans[Segments::offset(ahead)].begin);
        } else {
          list = find(node.value);
        }
        list_for_each(node.value, list, [&](NodeId neighbour, EdgeId edge) { f(node, neighbour, edge); });
      }
    }
  }

  uint64_t edge_count() const { return edge_count_.load(); }
  uint64_t deleted_count() const { return deleted_count_.load(); }
  uint64_t chunk_capacity() const { return chunk_capacity_; }

  // Layout figures (tests and benchmarks): entry slots the pools hold, the live entries among
  // them, and the lists kept outside the segments.
  struct Footprint {
    uint64_t pool_slots = 0;
    uint64_t entries = 0;
    uint64_t sparse_lists = 0;
    uint64_t tombstones = 0;  // recorded and not yet compacted away
    uint64_t segments = 0;    // allocated, the spare included
    uint64_t bytes = 0;       // segments, pools, sparse lists and tombstone sets
  };
  Footprint footprint() const;
  // Whether the bookkeeping agrees with the lists (tests): in each segment, a presence bit for
  // exactly the nodes with a list and `members` counting them, their sum the dense size, `used`
  // within the pool and `garbage` exactly the slots of [0, used) that no list owns.
  bool consistent() const;

 private:
  // One pair as stored: plain words, so pools move with memcpy.
  struct Entry {
    uint64_t neighbour;
    uint64_t edge;
  };
  // Where a node's list sits in its segment's pool; size 0 means the node has no list.
  struct Span {
    uint32_t begin = 0;
    uint32_t size = 0;
    uint32_t capacity = 0;
    uint32_t tombstoned = 0;  // tombstones recorded for the list (in tombstones_)
  };
  // A presence bit marks each node whose list lives here (size != 0 says the same).
  struct Segment : SegmentPresence<kSegmentBits> {
    Span spans[kSegmentSize];
    Entry* pool = nullptr;  // see resize_pool; [0, used) holds every span, live or garbage
    uint32_t pool_capacity = 0;
    uint32_t used = 0;
    uint32_t garbage = 0;  // slots of [0, used) that no span owns
    Segment() = default;
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    ~Segment();
  };
  struct SparseList {
    std::vector<Entry> entries;
    uint32_t tombstoned = 0;  // as Span::tombstoned
  };
  // A node's list as read: its entries and whether tombstones must be consulted.
  struct List {
    const Entry* entries = nullptr;
    uint32_t size = 0;
    bool tombstoned = false;
  };

  List find(uint64_t node) const {
    if (const Segment* seg = segments_.segment(node)) {
      const Span& sp = seg->spans[Segments::offset(node)];
      if (sp.size != 0) return List{seg->pool + sp.begin, sp.size, sp.tombstoned != 0};
    }
    if (sparse_.empty()) return List{};
    auto it = sparse_.find(node);
    if (it == sparse_.end()) return List{};
    return List{it->second.entries.data(), static_cast<uint32_t>(it->second.entries.size()), it->second.tombstoned != 0};
  }

  template <class F>
  void list_for_each(uint64_t node, const List& list, F&& f) const {
    if (!list.tombstoned) {
      for (const Entry* e = list.entries, *end = list.entries + list.size; e != end; ++e) f(NodeId(e->neighbour), EdgeId(e->edge));
      return;
    }
    const korvane_common::FlatSet<uint64_t>& dead = tombstones_.find(node)->second;
    for (const Entry* e = list.entries, *end = list.entries + list.size; e != end; ++e) {
      if (!dead.contains(e->edge)) f(NodeId(e->neighbour), EdgeId(e->edge));
    }
  }

  // Batches of at least this many edges are put in segment order before they are added.
  static constexpr size_t kOrderedBatch = size_t{1} << 14;
  void add_edges_locked(std::span<const AdjacencyLoad> edges, bool reversed);
  // Gives node's list room for one more entry (starting none: a node without a list gets room at
  // its span, or an empty list in the sparse map), so that append_in_room allocates nothing. May
  // throw; what it changes no reader sees.
  void make_room_for_one(uint64_t node);
  void append_in_room(uint64_t node, Entry entry) noexcept;
  // Rewrites the segment's pool in node order, each list with room for `extra[offset]` more
  // entries than it has (at least the room it had); a node without a list and with extra room
  // gets that room as garbage, kept at its span.
  static void repack_with_room(Segment& seg, const uint32_t* extra);
  // Starts the list of a node without one at its segment (its presence bit), taking back the
  // room a reservation left at its span.
  void start_list(Segment& seg, uint64_t at);
  // Gives sp room for one more entry, moving it (or rewriting the whole segment) as needed.
  void make_room(Segment& seg, Span& sp);
  // Rewrites the segment's pool with every list packed back to back in node order.
  static void compact(Segment& seg);
  static void reserve_pool(Segment& seg, uint64_t slots);
  // Deletion of an edge from a list that has one (its entries and size, tombstone count of the
  // list): removes the entries at once from a short list without tombstones, else records the
  // tombstone and compacts the list once tombstones reach a quarter of it. Returns the list's
  // new size.
  uint32_t remove_edge(uint64_t node, Entry* entries, uint32_t size, uint32_t& tombstoned, uint64_t edge) noexcept;
  // Removes the edge's entries in place (order kept); the new size.
  static uint32_t remove_entries(Entry* entries, uint32_t size, uint64_t edge) noexcept;
  // The dense list's room after its size went down: a list left empty goes (and its segment with
  // its last list), one left far smaller than its room gives the rest back to the pool, and a
  // pool mostly garbage is rewritten smaller.
  void shrink_dense(uint64_t node, Segment& seg, Span& sp) noexcept;
  static void compact_to(Segment& seg, uint64_t capacity);

  mutable korvane_common::RwLock mutex_;
  // Guarded by mutex_. Ids past the segments' dense limit keep their lists in sparse_.
  using Segments = DenseIdSegments<Segment, kSegmentBits>;
  Segments segments_;
  korvane_common::FlatMap<uint64_t, SparseList> sparse_;
  korvane_common::FlatMap<uint64_t, korvane_common::FlatSet<uint64_t>> tombstones_;  // by node

  uint64_t chunk_capacity_ = kChunkCapacity;
  std::atomic<uint64_t> edge_count_{0};
  std::atomic<uint64_t> deleted_count_{0};
};

}  // namespace korvane_core
