// LpgStore: the in-memory labelled-property-graph store. Nodes and edges are version chains
// stamped with epochs and transaction ids. Each node's label set sits beside its chain, and the
// label index beside the node map, under the node map's reader-writer lock; the dictionaries,
// properties and adjacency live in separate maps, each behind its own lock, with no lock over
// the whole store. Only existence is versioned: every read returns the current labels and
// properties of whatever version it finds visible, and adjacency lists every edge not yet
// reclaimed (a reader tests each listed edge's visibility). A deleted element keeps its labels,
// properties and adjacency entries until no pinned reader older than the deletion is left (see
// ReaderPin), so a reader sees one state for its whole life. The store's own epoch is the database's one
// epoch counter, which the transaction manager shares and advances on every commit; the
// operations that take no epoch work at its current value.
//
// Ownership: callers share the store through std::shared_ptr. Every read returns a copy (Node,
// Edge, id lists, adjacency lists) that holds no lock and no reference into the store; the one
// exception is the adjacency visitor, which runs the caller's function under an index lock.
// Store operations never report errors: look-ups return std::optional, changes a bool or the
// removed value, creations the new id; running out of memory before a change's commit point
// throws std::bad_alloc, having changed nothing a reader sees (see the commit point below).
//
// Lock order. An operation that holds one store lock while taking another takes them in this
// order, and no thread ever takes a lock it already holds (locks taken and released one after
// the other impose nothing):
//    1. nodes_mutex_             (nodes_: chains and label sets; label_index_; recent_label_sets_)
//    2. edges_mutex_             (edges_, edge_deleted_, edge_contenders_, recent_edge_type_)
//    3. label_to_id_mutex_       (label_to_id_)
//    4. id_to_label_mutex_       (appending to id_to_label_; reading it takes no lock)
//    5. edge_type_to_id_mutex_   (edge_type_to_id_)
//    6. id_to_edge_type_mutex_   (appending to id_to_edge_type_; reading it takes no lock)
//    7. node_properties_         (its own lock)
//    8. edge_properties_         (its own lock)
//    9. forward_adjacency_       (its own lock)
//   10. backward_adjacency_      (its own lock)
// The locks are korvane_common::RwLock (not recursive). Nested uses: node reads hold 1 with 7
// (shared); edge reads 2 with 8 (shared); node_property 1 with 7, edge_property 2 with 8;
// node_has_label and remove_label 1 with 3; the dictionaries 3+4 or 5+6 (exclusive); node
// creation and add_label hold 1 (exclusive) with 3 (shared), or with 3+4 (exclusive) for a name
// the dictionary lacks, and a creation with properties then 7 (exclusive); edge creation likewise
// holds 2 (exclusive) with 5, or 5+6 for a new type, then 8 (exclusive) with properties.
// reclaiming a node holds 1 alone and takes 7 only after releasing it; the adjacency indexes
// are taken alone, 9 then 10; the ledger's queue lock is taken alone. An adjacency visitor runs
// under 9 or 10 and must take no store lock.
//
// The commit point. A change runs in two phases around its commit point (the log append, or the
// commit's stamp for a store without a log): before it, everything that can fail, running out of
// memory included, is done or reserved, and a failure there takes back what was made; after it,
// nothing allocates or throws. So a creation is made before its commit point, stamped at the
// commit's epoch, which no reader reaches until the commit finishes (its slot, label index
// entries, properties and the room in both adjacency lists all taken then; take_back_* undoes
// it); deletions and commits take their stamps' room (reserve_deletions) and property writes
// their column's room (reserve_*_property) first; and the apply phase (commit_node /
// commit_edge, the stamps of delete_*_at_epoch, set_*_property into reserved room, and the
// reclamation after) allocates nothing. Every writer holds the database's write mutex from its
// reservation to its apply, so only a reclamation, which gives memory back, runs in between.
// Optional work after the commit point (a tombstone, a smaller pool, a denser form) is skipped
// when its memory cannot be had. This holds for direct writes, writing queries and transaction
// commits alike.
//
// Operations touching several maps are not atomic as a whole (a reader may see a node before its
// properties, an edge before its adjacency entries, a label index entry of a node that rollback
// removed); every read copes.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>  // std::shared_lock
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/mvcc/epoch_counter.hpp"
#include "common/mvcc/version_chain.hpp"
#include "common/types/value.hpp"
#include "common/utils/hash.hpp"
#include "common/utils/rw_lock.hpp"
#include "core/graph/lpg/edge.hpp"
#include "core/graph/lpg/name_list.hpp"
#include "core/graph/lpg/node.hpp"
#include "core/graph/lpg/property_storage.hpp"
#include "core/graph/lpg/reclaim_ledger.hpp"
#include "core/graph/lpg/recent_label_sets.hpp"
#include "core/graph/lpg/records.hpp"
#include "core/index/adaptive_id_map.hpp"
#include "core/index/chunked_adjacency.hpp"
#include "core/index/dense_id_map.hpp"

namespace korvane_core {

// The edges of adjacency pairs as a sequence of ids, read in place (for the batch reads that take
// any sequence of edge ids).
struct PairEdges {
  std::span<const AdjacencyPair> pairs;
  size_t size() const { return pairs.size(); }
  EdgeId operator[](size_t i) const { return pairs[i].second; }
};

// The names of one node's labels as a direct creation hands them back (a label or two, inline).
using LabelNames = boost::container::small_vector<SharedText, 2>;

using korvane_common::ReadView;

struct LpgStoreConfig {
  // Sizing numbers kept with the configuration and never read by the store.
  uint64_t node_capacity_hint = 1024;
  uint64_t edge_capacity_hint = 4096;
  // Whether the store keeps backward_adjacency (incoming edges).
  bool backward_edges = true;
};

// What a full Edge copy says about an edge's type and endpoints, without its properties.
struct EdgeEnds {
  SharedText edge_type;
  NodeId src;
  NodeId dst;
};

class LpgStore {
 public:
  using Value = korvane_common::Value;
  template <class T>
  using VersionInfo = korvane_common::VersionInfo<T>;
  template <class T>
  using VersionChain = korvane_common::VersionChain<T>;
  // The label ids of one node; a set (no repeats) in an unspecified order.
  using LabelSet = korvane_core::LabelSet;

  // An empty store: no elements, both id counters and the epoch 0 (a counter of its own), the
  // backward index present exactly when config.backward_edges is set.
  explicit LpgStore(LpgStoreConfig config = {});
  static std::shared_ptr<LpgStore> with_config(LpgStoreConfig config);
  LpgStore(const LpgStore&) = delete;
  LpgStore& operator=(const LpgStore&) = delete;

  const LpgStoreConfig& config() const { return config_; }
  EpochId current_epoch() const { return epoch_->current(); }
  // The counter behind current_epoch(): the transaction manager shares it, so that a commit
  // advances the store's epoch itself. Never null; the same counter for the store's life.
  const std::shared_ptr<korvane_common::EpochCounter>& epoch_counter() const { return epoch_; }

  // ---- Dictionaries: ids dense from 0 in order of first use, never reused or removed.
  uint32_t get_or_create_label_id(std::string_view name);
  uint32_t get_or_create_edge_type_id(std::string_view name);
  std::optional<uint32_t> label_id(std::string_view name) const;
  std::optional<SharedText> label_name(uint32_t id) const;
  size_t label_count() const;  // every label name ever registered
  std::optional<uint32_t> edge_type_id(std::string_view name) const;
  std::optional<SharedText> edge_type_name(uint32_t id) const;
  size_t edge_type_count() const;

  // ---- Creation. Nothing is checked to exist and nothing fails. Ids come from counters that
  // never wrap and never hand out INVALID: once the id space is used up, a creation makes
  // nothing and returns INVALID.
  NodeId create_node_versioned(std::span<const std::string> labels, EpochId epoch, TxId tx);
  NodeId create_node_versioned(std::span<const std::string_view> labels, EpochId epoch, TxId tx);
  NodeId create_node_versioned(std::initializer_list<std::string_view> labels, EpochId epoch, TxId tx);
  // Log replay, or creation under an id from reserve_node_id: creates the node under id at the
  // store's epoch for TxId::SYSTEM, then raises the node counter to id + 1 (never lowering it).
  // Under any other id it is meant for replay before the store is shared, since a concurrent
  // create_node_versioned could take the same id. An existing node under id is replaced (chain
  // and label set; its properties stay), and the id leaves the label index of labels it no
  // longer has. Returns false and does nothing for NodeId::INVALID.
  bool create_node_with_id(NodeId id, std::span<const std::string> labels);
  bool create_node_with_id(NodeId id, std::span<const std::string_view> labels);
  // The same stamped at `epoch` instead (a direct write committed at the epoch the caller is
  // about to advance to).
  bool create_node_with_id_at(NodeId id, std::span<const std::string> labels, EpochId epoch);
  bool create_node_with_id(NodeId id, std::initializer_list<std::string_view> labels);
  // Takes a direct write's creation out again when its commit failed after it was made (stamped
  // at an epoch no reader has reached): slot, label index entries, properties and adjacency
  // entries, and the staged change of the count. Allocates nothing.
  void take_back_node(NodeId id) noexcept;
  void take_back_edge(EdgeId id) noexcept;
  // Takes the next id from the counter without creating anything (INVALID once the id space is
  // used up); a later create_*_with_id under it creates the element. For callers that must log a
  // creation before the element exists.
  NodeId reserve_node_id();
  EdgeId reserve_edge_id();
  // Raises the counters so that no id below next_node / next_edge is handed out (never lowers
  // them): replay of a compacted log, whose elements need not include the highest ids used.
  void raise_id_floors(uint64_t next_node, uint64_t next_edge);
  EdgeId create_edge_versioned(NodeId src, NodeId dst, std::string_view edge_type, EpochId epoch, TxId tx);
  // As create_node_with_id; false and nothing done for EdgeId::INVALID.
  bool create_edge_with_id(EdgeId id, NodeId src, NodeId dst, std::string_view edge_type);
  bool create_edge_with_id_at(EdgeId id, NodeId src, NodeId dst, std::string_view edge_type, EpochId epoch);
  // A direct write's creation in one pass: what create_node_with_id_at, node_properties().set per
  // entry and refresh_node_props_count leave, with the properties stored (in the order given, a
  // later key replacing an earlier one; the values are moved out) inside the one hold of the
  // node map's lock. Appends the names of the node's labels, in its set's order, to label_names.
  // False and nothing done for NodeId::INVALID.
  template <class Names>
  bool create_node_with_props_at(NodeId id, std::span<const std::string_view> labels,
                                 std::span<korvane_common::MapEntry> properties, EpochId epoch, Names& label_names) {
    LabelSet set;
    if (!create_node_with_props_at(id, labels, properties, epoch, set)) return false;
    append_label_names_locked(set, label_names);  // the name list is read without a lock
    return true;
  }
  bool create_node_with_props_at(NodeId id, std::span<const std::string_view> labels,
                                 std::span<korvane_common::MapEntry> properties, EpochId epoch, LabelSet& set);
  // The same for an edge: create_edge_with_id_at with edge_properties().set per entry, the
  // properties stored inside the edge map's lock.
  bool create_edge_with_props_at(EdgeId id, NodeId src, NodeId dst, std::string_view edge_type,
                                 std::span<korvane_common::MapEntry> properties, EpochId epoch);
  // Many edges at once into a store no reader or transaction uses yet (an opening's load): edge
  // i as create_edge_with_id_at(edges[i].edge, src, dst, the type of id types[i], epoch) would
  // make it (the caller checks that no id is INVALID), with the adjacency of the whole batch built by
  // ChunkedAdjacency::add_edges (the two directions on threads of their own while the edges'
  // slots are made). `types` are ids from get_or_create_edge_type_id. The batch's properties, in
  // the order they would be set, are written by EdgePropertyStorage::set_each meanwhile, on a
  // thread of their own as well. Every source must be a node visible at `epoch` (the caller has
  // checked), so no edge is noted as having a hidden source.
  void create_edges_at(std::span<const AdjacencyLoad> edges, std::span<const uint32_t> types, EpochId epoch,
                       std::span<const korvane_common::PropertyKey> keys = {},
                       std::span<EdgePropertyStorage::LoadValue> properties = {});
  // Ahead of such a load, when it is known whole: node nodes[i] (ascending) will be the source of
  // out[i] and the target of in[i] of the edges to come, so each adjacency list gets its room at
  // once (ChunkedAdjacency::reserve).
  void reserve_adjacency(std::span<const uint64_t> nodes, std::span<const uint32_t> out, std::span<const uint32_t> in);

  // ---- Full reads: copies, or none when no version is visible.
  std::optional<Node> get_node_at_epoch(NodeId id, EpochId epoch) const { return get_node(id, ReadView::at(epoch)); }
  std::optional<Node> get_node_versioned(NodeId id, EpochId epoch, TxId tx) const {
    return get_node(id, ReadView::for_tx(epoch, tx));
  }
  std::optional<Node> get_node(NodeId id, const ReadView& view) const;
  // Also none when the edge's type id has no name in the dictionary.
  std::optional<Edge> get_edge_at_epoch(EdgeId id, EpochId epoch) const { return get_edge(id, ReadView::at(epoch)); }
  std::optional<Edge> get_edge_versioned(EdgeId id, EpochId epoch, TxId tx) const {
    return get_edge(id, ReadView::for_tx(epoch, tx));
  }
  std::optional<Edge> get_edge(EdgeId id, const ReadView& view) const;

  // Nodes visible at the store's epoch, in map order (unspecified).
  std::vector<NodeId> node_ids() const;
  // The same under a given view (a caller that reads the epoch once and uses it throughout).
  std::vector<NodeId> node_ids(const ReadView& view) const;
  // The label's index set, with no visibility test (callers filter); empty for an unknown name.
  std::vector<NodeId> nodes_by_label(std::string_view label) const;
  // How many ids the label's index set holds (no visibility test): the planner's estimate of a
  // label scan's size. 0 for an unknown name.
  size_t nodes_with_label_count(std::string_view label) const;
  // Nodes (edges) visible at the store's epoch; O(1). Kept as counters that move exactly when a
  // version's visibility at the store's epoch changes: create_node_versioned /
  // create_edge_versioned (when the new version is visible at the store's epoch to a reader
  // outside transactions), create_node_with_id / create_edge_with_id (likewise, less the replaced
  // version when that one was visible), delete_node_at_epoch / delete_edge_at_epoch (when the
  // stamp hides a version visible at the store's epoch), and discard_uncommitted_versions (for
  // each removed version that was visible). Advancing the epoch changes no visibility as long as
  // every stamp is written at or below the epoch of the moment, which is what the database does
  // (transactions and queries stamp their viewing epoch). A stamp written above it (a caller
  // passing a later epoch) is noted, and the first count or change made once the epoch has
  // reached it recounts that map once under its lock.
  // Pending stamps (kPendingEpoch) change no count. A commit, which stamps at the epoch it is
  // about to advance to, stages its change of the count instead, and the first count or change
  // made once the epoch has reached it adds it in.
  size_t node_count() const {
    if (node_count_.behind(current_epoch())) catch_up_nodes();
    return static_cast<size_t>(node_count_.count());
  }
  size_t edge_count() const {
    if (edge_count_.behind(current_epoch())) catch_up_edges();
    return static_cast<size_t>(edge_count_.count());
  }

  // (neighbour, edge) pairs from the adjacency index, in order of addition, reclaimed edges
  // left out, no epoch or type test. Outgoing: forward index; Incoming: backward index (nothing
  // without one); Both: outgoing then incoming, so a self-loop comes twice.
  std::vector<AdjacencyPair> edges_from(NodeId node, Direction direction) const;
  // The same pairs into a caller-supplied buffer, which is cleared first (reuse it across calls
  // so that expansion allocates nothing per node).
  void edges_from(NodeId node, Direction direction, std::vector<AdjacencyPair>& out) const;
  // f(neighbour, edge) for the same pairs in the same order, without copying them. Each index's
  // list is walked under that index's shared lock, so f must be short and must not call into the
  // store (a store call from f could end up waiting for that very lock).
  template <class F>
  void for_each_edge_from(NodeId node, Direction direction, F&& f) const {
    if (direction != Direction::Incoming) forward_adjacency_.for_each_edge_from(node, f);
    if (direction != Direction::Outgoing && backward_adjacency_) backward_adjacency_->for_each_edge_from(node, f);
  }
  // f(node, neighbour, edge) for each node of nodes in turn, as for_each_edge_from gives them,
  // taking each index's lock once per batch of nodes rather than once per node (see
  // ChunkedAdjacency::for_each_edge_from_each). Both walks every outgoing list of the nodes and
  // then every incoming one. The same rules for f.
  template <class F>
  void for_each_edge_from_each(std::span<const NodeId> nodes, Direction direction, F&& f) const {
    if (direction != Direction::Incoming) forward_adjacency_.for_each_edge_from_each(nodes, f);
    if (direction != Direction::Outgoing && backward_adjacency_) backward_adjacency_->for_each_edge_from_each(nodes, f);
  }
  // The ids of every edge visible under view, gathered in one hold of the edge map's lock (in id
  // order, so the map is read sequentially): a reader that walks much of the adjacency tests
  // visibility against this set instead of looking each edge up.
  DenseIdSet visible_edge_ids(const ReadView& view) const;
  // True when every edge the adjacency indexes list is visible under view: no edge was created at
  // a later epoch, no edge version was ever discarded and every deleted edge has been reclaimed
  // (which takes its entries out of the indexes), so such a reader may skip the visibility test
  // altogether.
  // An edge created or deleted by a transaction that has not committed yet makes it false for
  // every view: the creator sees a listed edge others do not, the deleter one it no longer sees.
  bool listed_edges_visible(const ReadView& view) const { return ledger_.listed_edges_visible(view); }
  // listed_edges_visible for a view outside transactions, and every listed edge is out of a node
  // the view sees: no committed node deletion is waiting for its reclamation, none left edges
  // standing, and no edge was made out of a node not there at its epoch (each of those keeps it
  // false for good). Such a reader may take degrees from the indexes and counts from the counters.
  bool listed_edges_whole(const ReadView& view) const { return ledger_.listed_edges_whole(view); }
  // Type name of the edge version visible at the store's epoch, or none.
  std::optional<SharedText> edge_type(EdgeId id) const;

  // The node's label names and its properties (ascending by key), as get_node would copy them,
  // appended to caller-owned containers (which are not cleared), so a caller that reuses them or
  // keeps them inline allocates nothing. False, with nothing appended, when not visible.
  template <class Labels, class Props>
  bool read_node(NodeId id, const ReadView& view, Labels& labels, Props& props) const;
  // The edge's type and endpoints and its properties (ascending by key), as get_edge would copy
  // them. False, with nothing appended, when not visible.
  template <class Props>
  bool read_edge(EdgeId id, const ReadView& view, EdgeEnds& ends, Props& props) const;

  // ---- Narrow reads for operators: each returns exactly what the full copy under the same view
  // would hold (none when the element is not visible), without building it.
  bool is_node_visible(NodeId id, const ReadView& view) const;
  bool is_edge_visible(EdgeId id, const ReadView& view) const;
  // get_node(id, view)->get_property(key): none when not visible or when the node lacks key.
  // A PropertyKey is looked up by its cached hash (cheaper in loops); a text is hashed per call.
  std::optional<Value> node_property(NodeId id, std::string_view key, const ReadView& view) const;
  std::optional<Value> node_property(NodeId id, const korvane_common::PropertyKey& key, const ReadView& view) const;
  std::optional<Value> node_property(NodeId id, const char* key, const ReadView& view) const {
    return node_property(id, std::string_view(key), view);
  }
  std::optional<Value> edge_property(EdgeId id, std::string_view key, const ReadView& view) const;
  std::optional<Value> edge_property(EdgeId id, const korvane_common::PropertyKey& key, const ReadView& view) const;
  std::optional<Value> edge_property(EdgeId id, const char* key, const ReadView& view) const {
    return edge_property(id, std::string_view(key), view);
  }
  // get_node(id, view)->labels.
  std::optional<std::vector<SharedText>> node_labels(NodeId id, const ReadView& view) const;
  // Whether get_node(id, view)->labels holds label (false when not visible).
  bool node_has_label(NodeId id, std::string_view label, const ReadView& view) const;
  // Type and endpoints of get_edge(id, view).
  std::optional<EdgeEnds> edge_ends(EdgeId id, const ReadView& view) const;

  // ---- Batch reads for operators: narrow reads over many elements, each lock taken once per
  // call instead of once per element; names are resolved to ids by the caller, once.
  // Where a node walk of scan_nodes stands between calls; a fresh cursor starts at the beginning.
  struct NodeScanCursor {
    uint64_t next_id = 0;       // dense ids below it have been visited
    bool dense_done = false;
    bool sparse_taken = false;  // the few ids of the hash fallback, copied once the dense walk ends
    std::vector<NodeId> sparse;
    size_t sparse_next = 0;

    bool done() const { return dense_done && sparse_taken && sparse_next == sparse.size(); }
  };
  // Appends to out, continuing from cursor, up to max ids of nodes visible under view: members of
  // the label's index when label_id is given, else every node. The order is that of
  // nodes_by_label / node_ids (dense ids ascending, then the hash fallback's). Returns how many
  // were appended; fewer than max means the walk is over. Nodes created behind the cursor while
  // a walk is under way are not seen.
  size_t scan_nodes(NodeScanCursor& cursor, std::optional<uint32_t> label_id, const ReadView& view, size_t max,
                    std::vector<NodeId>& out) const;
  // scan_nodes keeping only the nodes holding a value v under key with test(v): what scan_nodes
  // and then node_property_test_each would keep, in the same order. While every stored node is
  // visible, a label's members, the node map's presence bits and the column's values are read 64
  // ids at a time, with no id looked up. A call walks at most kScanSpan ids past the cursor, so a
  // test that few nodes pass still returns between batches: an empty result does not end the
  // walk, cursor.done() does. test must also take the payload of an Int64 or Float64 value (an
  // int64_t or a double) and answer as for the value, which the column's numeric copy gives in
  // place of the value where it knows it. test runs under the node map's and the properties'
  // shared locks and must not call into the store.
  static constexpr uint64_t kScanSpan = uint64_t{1} << 18;
  template <class Test>
  size_t scan_nodes_where(NodeScanCursor& cursor, std::optional<uint32_t> label_id,
                          const korvane_common::PropertyKey& key, const ReadView& view, size_t max,
                          std::vector<NodeId>& out, Test&& test) const;
  // out[i] = node_property(ids[i], key, view) for every i (out holds at least ids.size() slots).
  void node_property_each(std::span<const NodeId> ids, const korvane_common::PropertyKey& key, const ReadView& view,
                          std::span<std::optional<Value>> out) const;
  void edge_property_each(std::span<const EdgeId> ids, const korvane_common::PropertyKey& key, const ReadView& view,
                          std::span<std::optional<Value>> out) const;
  // f(i, value) for each ids[i] in order, value pointing at the stored value node_property would
  // copy, or null when there is none: the batch read without copies. f runs under the node map's
  // and the properties' shared locks and must not call into the store.
  template <class F>
  void node_property_visit_each(std::span<const NodeId> ids, const korvane_common::PropertyKey& key,
                                const ReadView& view, F&& f) const {
    catch_up_nodes_for_reads();
    std::shared_lock lock(nodes_mutex_);
    // With every stored node visible, presence answers without the slot being read.
    const bool every_node_visible = all_nodes_visible_locked(view);
    node_properties_.visit_column(key, [&](const AdaptiveIdMap<Value>* values) {
      constexpr size_t kAhead = 8;  // slots requested ahead of their reads
      const DenseIdMap<Value>* dense = values ? values->dense_form() : nullptr;
      if (every_node_visible && dense && dense->sparse_size() == 0 && nodes_.sparse_size() == 0) {
        // Every stored value sits in the column's segments: an id has a visible value when its
        // bit is set in the node map's and the column's presence words, which the ids of one
        // 64-id word (most of a scan's batch) read once.
        uint64_t base = ~uint64_t{0}, bits = 0;
        const Value* slots = nullptr;
        for (size_t i = 0; i < ids.size(); ++i) {
          if (i + kAhead < ids.size()) dense->prefetch(ids[i + kAhead].value);
          const uint64_t id = ids[i].value;
          if ((id & ~uint64_t{63}) != base) {
            base = id & ~uint64_t{63};
            bits = nodes_.dense_word(base) & dense->dense_word(base);
            slots = bits != 0 ? dense->dense_slots(base) : nullptr;
          }
          f(i, (bits >> (id & 63)) & 1 ? slots + (id & 63) : static_cast<const Value*>(nullptr));
        }
        return;
      }
      for (size_t i = 0; i < ids.size(); ++i) {
        if (values && i + kAhead < ids.size()) values->prefetch(ids[i + kAhead].value);
        const Value* v = values ? values->find(ids[i].value) : nullptr;
        if (v && !(every_node_visible ? nodes_.contains(ids[i].value) : visible_node_locked(ids[i], view) != nullptr)) {
          v = nullptr;
        }
        f(i, v);
      }
    });
  }
  // As node_property_visit_each, except that where the column's numeric copy knows a visible
  // node's value, f(i, x) gets its payload x (an int64_t or a double: the value is Int64 x or
  // Float64 x) and the value is not read; every other id gets f(i, value) as there. So f must
  // take all three; it runs under the node map's and the properties' shared locks and must not
  // call into the store.
  template <class F>
  void node_property_visit_each_typed(std::span<const NodeId> ids, const korvane_common::PropertyKey& key,
                                      const ReadView& view, F&& f) const {
    catch_up_nodes_for_reads();
    std::shared_lock lock(nodes_mutex_);
    NodeSeenLocked seen(*this, view);
    node_properties_.get_each_typed(ids, key, [&](size_t i, auto v) __attribute__((always_inline)) {
      // The presence words are requested as far ahead as the words are: ids in an expansion's
      // order land anywhere in the node map, whose words lie in segments of their own.
      constexpr size_t kPresenceAhead = 32;
      if (i + kPresenceAhead < ids.size()) seen.prefetch(ids[i + kPresenceAhead].value);
      if constexpr (std::is_pointer_v<decltype(v)>) {
        if (!v) return f(i, v);
      }
      if (seen(ids[i].value)) {
        f(i, v);
      } else {
        f(i, static_cast<const Value*>(nullptr));
      }
    });
  }
  // out[i] = the word of the column's numeric copy for ids[i] (NumericColumn::word: nonzero,
  // standing for an Int64 or a Float64 of the returned kind) when the view sees that node and
  // the copy knows its value, else 0, for which node_property_visit_each reads what there is.
  // Returns Null, out untouched, when the column keeps no copy. out holds ids.size() words. For
  // loops that test most values on their words with state of their own (a top-k's threshold).
  korvane_common::Value::Tag node_property_words(std::span<const NodeId> ids, const korvane_common::PropertyKey& key,
                                                 const ReadView& view, std::span<uint64_t> out) const;
  // keep(i), in order, for each ids[i] whose node the view sees holding a value v under key with
  // test(v): what node_property_each and a test of each value would keep, with the values tested
  // where they are stored, never copied, and the visibility looked up only for those that pass.
  // test and keep run under the node map's and the properties' shared locks and must not call
  // into the store.
  template <class Test, class Keep>
  void node_property_test_each(std::span<const NodeId> ids, const korvane_common::PropertyKey& key,
                               const ReadView& view, Test&& test, Keep&& keep) const {
    std::shared_lock lock(nodes_mutex_);
    node_properties_.get_each(ids, key, [&](size_t i, const Value* v) {
      if (v && test(*v) && visible_node_locked(ids[i], view)) keep(i);
    });
  }
  // The same for edges, where test must also take the payload of an Int64 or Float64 value (an
  // int64_t or a double) and answer as for the value: the numbers an edge column copies are
  // tested without their values being read. No edge changes while the lock is held: when every
  // stored edge is visible to the view, an edge's presence bit stands for its visibility and its
  // slot is not read. ids is a span of EdgeId or PairEdges (the edges of adjacency pairs).
  template <class Ids, class Test, class Keep>
  void edge_property_test_each(const Ids& ids, const korvane_common::PropertyKey& key,
                               const ReadView& view, Test&& test, Keep&& keep) const {
    std::shared_lock lock(edges_mutex_);
    const bool every_edge_visible = all_edges_visible_locked(view);
    edge_properties_.get_each_typed(ids, key, [&](size_t i, auto v) {
      // The presence words are requested as far ahead as the values are: the values' misses
      // push them out of the cache, small as their array is.
      constexpr size_t kPresenceAhead = 32;
      if (every_edge_visible && i + kPresenceAhead < ids.size()) edges_.prefetch_presence(ids[i + kPresenceAhead].value);
      bool passed;
      if constexpr (std::is_pointer_v<decltype(v)>) {
        passed = v && test(*v);
      } else {
        passed = test(v);
      }
      if (passed &&
          (every_edge_visible ? edges_.contains(ids[i].value) : visible_edge_locked(ids[i], view) != nullptr)) {
        keep(i);
      }
    });
  }
  // f(i, v) for each ids[i] in order: v the payload (an int64_t or a double) of the Int64 or
  // Float64 value edge_property_each would copy, or a pointer at that value where stored, or a
  // null pointer when there is none. So f must take all three; it runs under the edge map's and
  // the properties' shared locks and must not call into the store.
  template <class F>
  void edge_property_visit_each(std::span<const EdgeId> ids, const korvane_common::PropertyKey& key,
                                const ReadView& view, F&& f) const {
    std::shared_lock lock(edges_mutex_);
    const bool every_edge_visible = all_edges_visible_locked(view);
    edge_properties_.get_each_typed(ids, key, [&](size_t i, auto v) {
      constexpr size_t kPresenceAhead = 32;  // as in edge_property_test_each
      if (every_edge_visible && i + kPresenceAhead < ids.size()) edges_.prefetch_presence(ids[i + kPresenceAhead].value);
      if constexpr (std::is_pointer_v<decltype(v)>) {
        if (!v) return f(i, v);
      }
      if (every_edge_visible ? edges_.contains(ids[i].value) : visible_edge_locked(ids[i], view) != nullptr) {
        f(i, v);
      } else {
        f(i, static_cast<const Value*>(nullptr));
      }
    });
  }
  // keep[i] = whether pairs[i] may be followed: its edge is visible under view and, when type_id
  // is given, has that type, and its neighbour is visible under view and, when neighbour_label_id
  // is given, has that label (tested with the same slot read as the visibility). The pairs are
  // entries as the adjacency lists them (the neighbour is the edge's other end).
  void expandable_each(std::span<const AdjacencyPair> pairs, std::optional<uint32_t> type_id, const ReadView& view,
                       std::span<uint8_t> keep, std::optional<uint32_t> neighbour_label_id = std::nullopt) const;
  // out[i] = whether node_has_label_id(ids[i], label_id, view) is true (out holds at least
  // ids.size() slots): one slot look-up per node, under one hold of the node map's lock.
  void node_has_label_each(std::span<const NodeId> ids, uint32_t label_id, const ReadView& view,
                           std::span<uint8_t> out) const;
  // Type id of get_edge(id, view), or none when not visible.
  std::optional<uint32_t> edge_type_id_of(EdgeId id, const ReadView& view) const;
  // Whether get_node(id, view)->labels holds the label with this dictionary id; none when the
  // node is not visible.
  std::optional<bool> node_has_label_id(NodeId id, uint32_t label_id, const ReadView& view) const;

  // ---- Changes (not versioned unless said): labels, properties, deletion, rollback.
  // True when added; false when the node is not visible at the store's epoch or already has it
  // (the name enters the dictionary either way).
  bool add_label(NodeId id, std::string_view label) { return add_label(id, label, ReadView::at(current_epoch())); }
  // True when removed; false when not visible, unknown name (nothing created) or not carried.
  bool remove_label(NodeId id, std::string_view label) { return remove_label(id, label, ReadView::at(current_epoch())); }
  // The same for a node visible under view (a transaction's own node).
  bool add_label(NodeId id, std::string_view label, const ReadView& view);
  bool remove_label(NodeId id, std::string_view label, const ReadView& view);
  // Stores the value whether or not the node exists, then refreshes the node's property count.
  void set_node_property(NodeId id, std::string_view key, Value value);
  void set_edge_property(EdgeId id, std::string_view key, Value value);
  std::optional<Value> remove_node_property(NodeId id, std::string_view key);
  std::optional<Value> remove_edge_property(EdgeId id, std::string_view key);
  // For writers that store into node_properties() directly (create-with-properties, merge):
  // sets the newest version's property count to the node's current number of properties.
  void refresh_node_props_count(NodeId id);
  // Stamps the deletion at epoch (versioned). The node's labels (and label index entries),
  // properties and slot stay for readers older than the deletion and are reclaimed once none is
  // left (see reclaim_deleted); its edges and adjacency entries stay. False when no version is
  // visible at epoch.
  bool delete_node_at_epoch(NodeId id, EpochId epoch);
  // Stamps the deletion; its properties, slot and adjacency entries (taken out of both indexes)
  // are reclaimed as a node's are.
  // Both allocate nothing when reserve_deletions was called for the element (a direct write's
  // apply phase); replay, before the store is shared, calls them without.
  bool delete_edge_at_epoch(EdgeId id, EpochId epoch);
  // ---- Room ahead of a commit point (see the lock order above). The deletions a commit will
  // stamp (by `by`, TxId::SYSTEM for a direct write) get their room in the maps of stamps, the
  // contenders and the ledger's queue; release_deletions takes back what went unused (call it
  // after the stamps, or instead of them). A property write gets its column and its room in it.
  // All are called under the database's write mutex, which every writer holds, so nothing but a
  // reclamation runs between the room and its use, and a reclamation only gives memory back
  // where a write then needs none.
  void reserve_deletions(std::span<const NodeId> nodes, std::span<const EdgeId> edges, TxId by);
  void release_deletions(std::span<const NodeId> nodes, std::span<const EdgeId> edges) noexcept;
  void reserve_node_property(NodeId id, std::string_view key);
  void reserve_edge_property(EdgeId id, std::string_view key);
  // Deletes, at the store's epoch, every edge attached to the node (outgoing, then incoming).
  void delete_node_edges(NodeId id);
  // Removes every node and edge version created by tx and drops chains left empty. Labels,
  // properties, adjacency entries, tombstones, dictionary entries and used ids stay.
  void discard_uncommitted_versions(TxId tx);

  // ---- Transactions. A transaction creates with the stamp kPendingEpoch and its own id
  // (create_*_versioned), marks deletions pending, and at its end either stamps every element it
  // wrote with its commit epoch or rolls each one back. Both run under the caller's guarantee
  // that no other commit runs meanwhile (the transaction manager's commit ticket).
  // The transactions that delete an element whose deletion stamp is another's (pending, or
  // committed after they began): they no longer see it, and each one's commit will conflict.
  // Empty but for such contended deletions; an entry goes when its last transaction ends.
  using Contenders = korvane_common::FlatMap<uint64_t, std::vector<TxId>>;
  enum class MarkResult : uint8_t {
    Marked,     // the deletion is now pending for the view's transaction
    Absent,     // the view does not see the element: nothing done
    Contended,  // another transaction's pending deletion is on it: nothing stamped (the commit
                // that comes second will conflict)
  };
  // A pending deletion by view.tx (required) of an element the view sees. Its labels, properties
  // and adjacency entries stay until commit.
  MarkResult mark_node_deleted(NodeId id, const ReadView& view);
  MarkResult mark_edge_deleted(EdgeId id, const ReadView& view);
  // Commit of tx at epoch: a pending creation by tx gets the epoch; with `deleted`, the element
  // gets the deletion {epoch, tx} (replacing another's pending deletion), and what it leaves is
  // reclaimed as for delete_node_at_epoch. The counts change once the epoch has been reached.
  // The apply phase of a commit: with reserve_deletions called for its deletions before its
  // commit point, allocates nothing and cannot fail.
  void commit_node(NodeId id, TxId tx, EpochId epoch, bool deleted) noexcept;
  void commit_edge(EdgeId id, TxId tx, EpochId epoch, bool deleted) noexcept;
  // Rollback of tx: a pending creation by tx goes (with its labels, properties and adjacency
  // entries); a pending deletion by tx is cleared. With `keep_creation` only the deletion is
  // cleared: taking back one query of tx, which deleted what an earlier query of tx created.
  void roll_back_node(NodeId id, TxId tx, bool keep_creation = false);
  void roll_back_edge(EdgeId id, TxId tx, bool keep_creation = false);
  // Node property names plus edge property names ever written.
  size_t property_key_count() const;

  // ---- Readers and reclamation. A committed deletion hides an element from views at or after
  // its epoch; views before it still see the element whole (labels, properties, edges). So the
  // deletion only queues the element, and its labels, label index entries, properties, adjacency
  // entries and slot are freed once the epoch has been reached and no pinned reader is older.
  // Each queued element costs 16 bytes besides what it keeps; the queue drains in commit order.
  //
  // A reader's pin on the store's epoch counter: it reads at epoch() for its life, and what a
  // later deletion leaves stays until it ends. Movable; the store must outlive it. Ending the
  // last pin older than a queued deletion reclaims it (so no store lock may be held then).
  class ReaderPin {
   public:
    ReaderPin() = default;
    ReaderPin(ReaderPin&& other) noexcept : store_(std::exchange(other.store_, nullptr)), pin_(other.pin_) {}
    ReaderPin& operator=(ReaderPin&& other) noexcept {
      if (this != &other) {
        release();
        store_ = std::exchange(other.store_, nullptr);
        pin_ = other.pin_;
      }
      return *this;
    }
    ~ReaderPin() { release(); }
    bool pinned() const { return store_ != nullptr; }
    EpochId epoch() const { return pin_.epoch; }
    ReadView view() const { return ReadView::at(pin_.epoch); }
    void release();

   private:
    friend class LpgStore;
    ReaderPin(LpgStore* store, korvane_common::EpochCounter::Pin pin) : store_(store), pin_(pin) {}
    LpgStore* store_ = nullptr;
    korvane_common::EpochCounter::Pin pin_;
  };
  // Pins the current epoch. Reclamation frees only what no view can see, so a const store hands
  // out pins too.
  ReaderPin pin_reader() const;
  // Frees every queued deletion that no pinned reader (nor the epoch itself) is older than. Cheap
  // when nothing is queued; commits call it once their epoch has been reached, and a pin's end
  // calls it. Takes the store's locks one at a time; the caller holds none.
  void reclaim_deleted() noexcept;
  // Queued deletions not yet reclaimed (tests, statistics).
  size_t deferred_deletions() const { return ledger_.queued(); }
  // Bytes the store holds per element id, by part (tests and statistics): what creation takes
  // and reclamation gives back. Each map's lock is taken in turn, so the parts may come from
  // slightly different moments while writers run.
  struct MemoryFootprint {
    size_t slots = 0;       // node and edge slots with their label sets' maps
    size_t stamps = 0;      // deletion stamps
    size_t label_index = 0;
    size_t properties = 0;  // per-element column lists and the columns' values
    size_t adjacency = 0;   // both indexes
    size_t queued = 0;      // deletions waiting for their readers
    size_t total() const { return slots + stamps + label_index + properties + adjacency + queued; }
  };
  MemoryFootprint memory_footprint() const;

  // ---- Parts that other layers use directly.
  NodePropertyStorage& node_properties() { return node_properties_; }
  const NodePropertyStorage& node_properties() const { return node_properties_; }
  EdgePropertyStorage& edge_properties() { return edge_properties_; }
  const EdgePropertyStorage& edge_properties() const { return edge_properties_; }
  const ChunkedAdjacency& forward_adjacency() const { return forward_adjacency_; }
  const ChunkedAdjacency* backward_adjacency() const { return backward_adjacency_.get(); }  // null without

  // ---- Inspection (tests, statistics): the newest version, or none when the element has no
  // version; the next ids the counters would hand out.
  std::optional<VersionInfo<NodeRecord>> node_version(NodeId id) const;
  std::optional<VersionInfo<EdgeRecord>> edge_version(EdgeId id) const;
  uint64_t next_node_id() const { return next_node_id_.load(); }
  uint64_t next_edge_id() const { return next_edge_id_.load(); }

 private:
  using NameMap = KeyTextMap<uint32_t>;

  // What the node map keeps per id: the node's one version, packed (40 bytes with its label
  // set; a deleted epoch is kept in node_deleted_). The store never holds more than one version of an element: creation makes it, deletion
  // stamps it, rollback removes it. The version is gone once rollback has removed it; the slot
  // then stays while it still holds a label set, so that a later creation under the id can take
  // the id out of those labels' index sets.
  struct NodeSlot {
    korvane_common::VersionStamp stamp;
    uint16_t label_count = 0;  // NodeRecord.label_count
    uint16_t props_count = 0;  // NodeRecord.props_count
    uint8_t flags = 0;         // korvane_common::kStampExists / kStampDeleted
    LabelSet labels;           // ascending label ids

    bool exists() const { return (flags & korvane_common::kStampExists) != 0; }
  };
  // What the edge map keeps per id: the edge's one version and its record's fields (40 bytes; a
  // deleted epoch is kept in edge_deleted_).
  struct EdgeSlot {
    korvane_common::VersionStamp stamp;
    NodeId src;
    NodeId dst;
    uint32_t type_id = 0;
    uint8_t flags = 0;  // as NodeSlot::flags

    bool exists() const { return (flags & korvane_common::kStampExists) != 0; }
  };
  static_assert(sizeof(NodeSlot) <= 40 && sizeof(EdgeSlot) <= 40, "slots stay packed");
  using LabelMembers = AdaptiveIdSet;  // node ids carrying one label

  template <class K>
  std::optional<Value> node_property_impl(NodeId id, const K& key, const ReadView& view) const;
  template <class K>
  std::optional<Value> edge_property_impl(EdgeId id, const K& key, const ReadView& view) const;
  // The slot of a node with a visible version (deleted-flag test included), or nullptr; the
  // caller holds nodes_mutex_.
  [[gnu::always_inline]] const NodeSlot* visible_node_locked(NodeId id, const ReadView& view) const {
    const NodeSlot* slot = nodes_.find(id.value);
    return slot && visible(*slot, id.value, view) ? slot : nullptr;
  }
  NodeSlot* visible_node_locked(NodeId id, const ReadView& view);
  // The slot of a visible edge, or nullptr; the caller holds edges_mutex_.
  [[gnu::always_inline]] const EdgeSlot* visible_edge_locked(EdgeId id, const ReadView& view) const {
    const EdgeSlot* slot = edges_.find(id.value);
    return slot && visible(*slot, id.value, view) ? slot : nullptr;
  }
  // Whether every node the map stores is visible under view, so that presence alone answers: a
  // view at the store's epoch while every stored slot is counted visible (and, for a
  // transaction's view, no slot carries a deletion); the caller holds nodes_mutex_.
  bool all_nodes_visible_locked(const ReadView& view) const;
  // Whether the view sees node id, asked of the ids of a batch under nodes_mutex_: with every
  // stored node visible, whether the node map holds it, else its version.
  class NodeSeenLocked {
   public:
    NodeSeenLocked(const LpgStore& store, const ReadView& view)
        : store_(store), view_(view), every_(store.all_nodes_visible_locked(view)) {}
    [[gnu::always_inline]] bool operator()(uint64_t id) const {
      return every_ ? store_.nodes_.contains(id) : store_.visible_node_locked(NodeId(id), view_) != nullptr;
    }
    // Asks for what operator()(id) reads to be brought into the cache.
    void prefetch(uint64_t id) const {
      if (every_) store_.nodes_.prefetch_presence(id);
    }

   private:
    const LpgStore& store_;
    const ReadView& view_;
    const bool every_;
  };
  // The ids a node walk visits after its dense part (the label index's, or the node map's hash
  // fallback), copied into the cursor once; the caller holds nodes_mutex_.
  void take_sparse_locked(NodeScanCursor& cursor, const LabelMembers* index) const;
  // After a call's walk of the dense ids stopped at resume (none: they are all visited): true,
  // the cursor left to resume there; or false, the dense part over and the sparse ids taken.
  bool dense_part_paused(NodeScanCursor& cursor, std::optional<uint64_t> resume, const LabelMembers* index) const {
    if (resume) {
      cursor.next_id = *resume;
      return true;
    }
    cursor.dense_done = true;
    take_sparse_locked(cursor, index);
    return false;
  }
  // The sparse ids left to the cursor, each handed to append (which returns how many it
  // appended) until appended reaches max; returns appended.
  template <class Append>
  size_t walk_sparse_locked(NodeScanCursor& cursor, size_t max, size_t appended, Append&& append) const {
    while (appended < max && cursor.sparse_next < cursor.sparse.size()) appended += append(cursor.sparse[cursor.sparse_next++]);
    return appended;
  }
  static void finish_scan(NodeScanCursor& cursor) {
    cursor.dense_done = true;
    cursor.sparse_taken = true;
    cursor.sparse.clear();
    cursor.sparse_next = 0;
  }
  // Catches the node count up (briefly exclusive) when a commit's epoch has been reached since,
  // as a bulk load leaves it, so that all_nodes_visible_locked can hold; called before a batch
  // read takes its shared lock.
  void catch_up_nodes_for_reads() const {
    if (node_count_.behind(current_epoch())) catch_up_nodes();
  }
  // Whether every edge the map stores is visible under view, so that presence alone answers
  // (see listed_edges_visible); the caller holds edges_mutex_.
  bool all_edges_visible_locked(const ReadView& view) const;
  // Whether a slot's version is visible at the store's epoch to a reader outside transactions
  // (what the visible-element counters count).
  template <class Slot>
  bool counted(const Slot& slot, uint64_t id) const { return visible(slot, id, ReadView::at(current_epoch())); }
  // A slot's visibility under a view, its deleted epoch looked up when it has one; the caller
  // holds the lock of the slot's map.
  [[gnu::always_inline]] bool visible(const NodeSlot& slot, uint64_t id, const ReadView& view) const {
    return live_before(slot, view) || visible_by_stamps(slot, id, view);
  }
  [[gnu::always_inline]] bool visible(const EdgeSlot& slot, uint64_t id, const ReadView& view) const {
    return live_before(slot, view) || visible_by_stamps(slot, id, view);
  }
  // The full rule, the deletion and its contenders looked up (out of line: rarely needed).
  bool visible_by_stamps(const NodeSlot& slot, uint64_t id, const ReadView& view) const;
  bool visible_by_stamps(const EdgeSlot& slot, uint64_t id, const ReadView& view) const;
  // A version committed at or before the view's epoch that no deletion touches: visible from its
  // slot alone, the case of nearly every slot a scan meets (the full rule needs no look-up then).
  template <class Slot>
  static bool live_before(const Slot& slot, const ReadView& view) {
    return slot.flags == korvane_common::kStampExists && !slot.stamp.pending() && slot.stamp.created_epoch <= view.epoch;
  }
  // Keyed by id like the slots, so a run of deletions over neighbouring ids touches neighbouring
  // stamps rather than hash buckets anywhere in a table as large as the deletions.
  using DeletedEpochs = DenseIdMap<korvane_common::DeletionStamp>;
  static bool contended_by(const Contenders& c, uint8_t flags, uint64_t id, const ReadView& view) {
    if (c.empty() || !view.tx || !(flags & korvane_common::kStampDeleted)) return false;
    auto it = c.find(id);
    return it != c.end() && std::find(it->second.begin(), it->second.end(), *view.tx) != it->second.end();
  }
  static const korvane_common::DeletionStamp* deleted_epoch(const DeletedEpochs& map, uint8_t flags, uint64_t id) {
    if (!(flags & korvane_common::kStampDeleted)) return nullptr;
    return map.find(id);
  }
  // Recounts the visible nodes (edges) when the epoch has reached a stamp noted as ahead of it,
  // or adds in a staged commit's change, taking the map's lock exclusively; *_locked: the caller
  // holds it so.
  void catch_up_nodes() const;
  void catch_up_edges() const;
  void catch_up_nodes_locked() const;
  void catch_up_edges_locked() const;
  // Runs change(), which stamps one slot at `stamp` (kPendingEpoch for one that stamps no epoch),
  // and moves the kind's count by what it changed (see VisibleCount::changed). The caller holds
  // the map's lock exclusively and has caught up.
  template <class Slot, class Change>
  void change_counted(VisibleCount& counts, Slot& slot, uint64_t id, EpochId stamp, Change&& change) {
    counts.changed(current_epoch(), stamp, [&](const ReadView& view) { return visible(slot, id, view); }, change);
  }
  // Copies the label names and sorted properties of a visible node (caller holds nodes_mutex_).
  template <class Labels>
  void append_label_names_locked(const LabelSet& labels, Labels& out) const;

  // With properties, they are stored under the map's lock (the storage's lock taken inside it) and
  // a node's record counts them; `set`, when given, receives the node's label set.
  NodeId create_node_impl(std::optional<NodeId> given, std::span<const std::string_view> labels, EpochId epoch, TxId tx,
                          std::span<korvane_common::MapEntry> properties = {}, LabelSet* set_out = nullptr);
  EdgeId create_edge_impl(std::optional<EdgeId> given, NodeId src, NodeId dst, std::string_view edge_type, EpochId epoch,
                          TxId tx, std::span<korvane_common::MapEntry> properties = {});
  // The label set of the names (dictionary entries made on first use, ids without repeats),
  // from recent_label_sets_ when it has them; the caller holds nodes_mutex_ exclusively.
  LabelSet resolve_labels_locked(std::span<const std::string_view> names);
  // The edge type's id (made on first use), from the last one resolved when it is the same name;
  // the caller holds edges_mutex_ exclusively.
  uint32_t edge_type_id_locked(std::string_view name);
  // Grows the label index to cover label; the caller holds nodes_mutex_ exclusively.
  LabelMembers& label_index_entry_locked(uint32_t label);
  // Sets NodeRecord.props_count on the newest version, when there is one.
  void store_props_count(NodeId id, size_t count);
  // Frees what a deleted element left (nothing when its slot no longer holds that deletion).
  void reclaim_node(uint64_t id) noexcept;
  // Whether every edge the indexes list out of id (either way) is gone or deleted for good.
  bool edges_settled(NodeId id) const noexcept;
  // Tells the ledger (edge_source_hidden) when no version of a new edge's source or target is
  // visible at the edge's epoch (to its transaction, for a pending one): either end is a node
  // some index lists the edge out of. Called once the edge is listed.
  void note_edge_source(NodeId src, NodeId dst, EpochId epoch, TxId tx);
  void reclaim_edge(uint64_t id) noexcept;

  LpgStoreConfig config_;

  // Elements of each kind ever created (replay included). The maps keyed by node or edge id use
  // them as their density bound, so ids anywhere in the handed-out range stay in dense storage
  // while a sparse replayed id falls back to hashing (see DenseIdMap). nodes_created_ is only
  // written under nodes_mutex_ held exclusively, so it needs no read-modify-write.
  std::atomic<uint64_t> nodes_created_{0};
  std::atomic<uint64_t> edges_created_{0};

  // Guards nodes_, node_deleted_, node_contenders_, label_index_ and recent_label_sets_.
  mutable korvane_common::RwLock nodes_mutex_;
  // Its flat presence bits answer the far ends' presence tests of expansions, whose ids land
  // anywhere in the map; a creation makes their room with the slot's, before its commit point.
  DenseIdMap<NodeSlot, true> nodes_{&nodes_created_};
  DeletedEpochs node_deleted_{&nodes_created_};  // deleted epochs of the node versions that carry one
  Contenders node_contenders_;
  std::vector<LabelMembers> label_index_;  // node ids by label id; grown on demand
  RecentLabelSets recent_label_sets_;
  mutable korvane_common::RwLock edges_mutex_;
  // Its flat presence bits answer the presence tests of expansions and edge filters, whose ids
  // come in adjacency order, scattered over the whole map.
  DenseIdMap<EdgeSlot, true> edges_{&edges_created_};
  DeletedEpochs edge_deleted_{&edges_created_};  // guarded by edges_mutex_
  Contenders edge_contenders_;  // likewise
  // The last edge type creation resolved (its name in id_to_edge_type_, and its id); guarded by
  // edges_mutex_.
  std::pair<const SharedText*, uint32_t> recent_edge_type_{nullptr, 0};
  // Versions visible at the store's epoch (see node_count); changed only under the node (edge)
  // map's lock held exclusively, read without it.
  mutable VisibleCount node_count_;
  mutable VisibleCount edge_count_;

  NodePropertyStorage node_properties_{&nodes_created_};
  EdgePropertyStorage edge_properties_{&edges_created_};

  mutable korvane_common::RwLock label_to_id_mutex_;
  NameMap label_to_id_;
  mutable korvane_common::RwLock id_to_label_mutex_;  // taken by writers only (see NameList)
  NameList id_to_label_;
  mutable korvane_common::RwLock edge_type_to_id_mutex_;
  NameMap edge_type_to_id_;
  mutable korvane_common::RwLock id_to_edge_type_mutex_;  // taken by writers only
  NameList id_to_edge_type_;

  ChunkedAdjacency forward_adjacency_{&nodes_created_};
  std::unique_ptr<ChunkedAdjacency> backward_adjacency_;

  std::atomic<uint64_t> next_node_id_{0};
  std::atomic<uint64_t> next_edge_id_{0};
  const std::shared_ptr<korvane_common::EpochCounter> epoch_ = std::make_shared<korvane_common::EpochCounter>();

  // The deletion queue and the counters behind listed_edges_visible / listed_edges_whole. Its
  // queue is taken alone (never with another store lock), so a pin's end may reclaim from any
  // thread.
  ReclaimLedger ledger_;
};

template <class Labels>
void LpgStore::append_label_names_locked(const LabelSet& labels, Labels& out) const {
  for (uint32_t label : labels) {
    if (const SharedText* name = id_to_label_.find(label)) out.push_back(*name);
  }
}

template <class Labels, class Props>
bool LpgStore::read_node(NodeId id, const ReadView& view, Labels& labels, Props& props) const {
  std::shared_lock lock(nodes_mutex_);
  // A lone node's slot, its column list, its property slots and the texts they point to all miss
  // the cache: the slot is asked for beside the property entries, and read while the texts come,
  // so the misses wait for memory together rather than one after another.
  nodes_.prefetch(id.value);
  bool visible_now = false;
  node_properties_.for_each_of_sorted(
      id,
      [&] {
        const NodeSlot* slot = visible_node_locked(id, view);
        if (slot) append_label_names_locked(slot->labels, labels);
        visible_now = slot != nullptr;
        return visible_now;
      },
      [&](const korvane_common::PropertyKey& k, const Value& v) { props.emplace_back(k, v); });
  return visible_now;
}

template <class Props>
bool LpgStore::read_edge(EdgeId id, const ReadView& view, EdgeEnds& ends, Props& props) const {
  std::shared_lock lock(edges_mutex_);
  edges_.prefetch(id.value);  // asked for beside the property entries, as for read_node
  bool visible_now = false;
  edge_properties_.for_each_of_sorted(
      id,
      [&] {
        const EdgeSlot* slot = visible_edge_locked(id, view);
        if (!slot) return false;
        const SharedText* type = id_to_edge_type_.find(slot->type_id);
        if (!type) return false;
        ends.edge_type = *type;
        ends.src = slot->src;
        ends.dst = slot->dst;
        visible_now = true;
        return true;
      },
      [&](const korvane_common::PropertyKey& k, const Value& v) { props.emplace_back(k, v); });
  return visible_now;
}

template <class Test>
size_t LpgStore::scan_nodes_where(NodeScanCursor& cursor, std::optional<uint32_t> label_id,
                                  const korvane_common::PropertyKey& key, const ReadView& view, size_t max,
                                  std::vector<NodeId>& out, Test&& caller_test) const {
  if (max == 0 || cursor.done()) return 0;
  catch_up_nodes_for_reads();
  std::shared_lock lock(nodes_mutex_);
  const LabelMembers* index = nullptr;
  if (label_id) {
    if (*label_id >= label_index_.size()) {  // no node has ever carried the label
      finish_scan(cursor);
      return 0;
    }
    index = &label_index_[*label_id];
  }
  const bool every_node_visible = all_nodes_visible_locked(view);
  // A copy the loops can keep in registers: the caller's test could change with any write to out.
  const std::decay_t<Test> test = caller_test;
  return node_properties_.visit_column_typed(key, [&](const AdaptiveIdMap<Value>* values,
                                                      const NumericColumn* numbers) -> size_t {
    if (!values) {  // no node has ever held a value under key
      finish_scan(cursor);
      return 0;
    }
    const bool int_words = numbers && numbers->kind() == Value::Tag::Int64;
    // The bits of `bits` whose member passes: by its word where known (payloads of Number), else
    // by its slot.
    auto passing_slots = [&test](uint64_t bits, const Value* slots) {
      uint64_t pass = 0;
      for (; bits != 0; bits &= bits - 1) {
        const unsigned i = static_cast<unsigned>(std::countr_zero(bits));
        pass |= uint64_t{test(slots[i])} << i;
      }
      return pass;
    };
    auto passing_words = [&test]<class Number>(std::type_identity<Number>, uint64_t bits, const uint64_t* words,
                                               const Value* slots) {
      uint64_t pass = 0;
      for (; bits != 0; bits &= bits - 1) {
        const unsigned i = static_cast<unsigned>(std::countr_zero(bits));
        const uint64_t word = words[i];
        const bool passed =
            word != 0 ? test(std::bit_cast<Number>(NumericColumn::payload(word))) : test(slots[i]);
        pass |= uint64_t{passed} << i;
      }
      return pass;
    };
    size_t appended = 0;
    // The visibility is asked only of the nodes whose value passes.
    auto keep = [&](uint64_t id, auto&& seen) {
      const Value* v = values->find(id);
      if (v && test(*v) && seen()) {
        out.emplace_back(id);
        ++appended;
      }
      return appended < max;
    };
    if (!cursor.dense_done) {
      const uint64_t end = cursor.next_id + kScanSpan;
      const DenseIdMap<Value>* dense = values->dense_form();
      std::optional<uint64_t> resume;
      if (index && every_node_visible && dense && dense->sparse_size() == 0 && nodes_.sparse_size() == 0) {
        // Every member the node map stores is visible and every stored value is in the column's
        // segments: a member passes when its three presence bits are set and its slot's value
        // passes.
        resume = index->for_each_dense_word_from(cursor.next_id, [&](uint64_t base, uint64_t bits) -> std::optional<uint64_t> {
          if (base >= end) return base;
          bits &= nodes_.dense_word(base) & dense->dense_word(base);
          if (bits == 0) return std::nullopt;
          const Value* slots = dense->dense_slots(base);
          // A known word of the numeric copy is tested instead of its slot: half the bytes read.
          // The members that pass are marked first and appended after, so that the tests run
          // with nothing stored between them.
          const uint64_t* words = numbers ? numbers->words_at(base) : nullptr;
          const uint64_t pass = !words ? passing_slots(bits, slots)
                                : int_words ? passing_words(std::type_identity<int64_t>{}, bits, words, slots)
                                            : passing_words(std::type_identity<double>{}, bits, words, slots);
          for (uint64_t p = pass; p != 0; p &= p - 1) {
            const unsigned i = static_cast<unsigned>(std::countr_zero(p));
            out.emplace_back(base + i);
            if (++appended == max) return base + i + 1;
          }
          return std::nullopt;
        });
      } else if (index) {
        resume = index->for_each_dense_from(cursor.next_id, [&](uint64_t id) {
          auto seen = [&] {
            return every_node_visible ? nodes_.contains(id) : visible_node_locked(NodeId(id), view) != nullptr;
          };
          return keep(id, seen) && id + 1 < end;
        });
      } else {
        resume = nodes_.for_each_dense_from(cursor.next_id, [&](uint64_t id, const NodeSlot& slot) {
          return keep(id, [&] { return visible(slot, id, view); }) && id + 1 < end;
        });
      }
      if (dense_part_paused(cursor, resume, index)) return appended;
    }
    return walk_sparse_locked(cursor, max, appended, [&](NodeId id) {
      const size_t before = appended;
      keep(id.value, [&] { return visible_node_locked(id, view) != nullptr; });
      return appended - before;
    });
  });
}

}  // namespace korvane_core
