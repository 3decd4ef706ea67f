// Changes to an existing graph: labels, properties, deletion, detach, rollback and reclamation
// of what deletions leave. Only deletion is versioned; everything else changes at once for every
// reader. Lock order: see lpg_store.hpp.
#include <algorithm>
#include <mutex>

#include <boost/container/small_vector.hpp>

#include "core/graph/lpg/lpg_store.hpp"

namespace korvane_core {

using korvane_common::Value;

namespace {

// Stamps a deletion at epoch on a version that carries none yet (the epoch kept in the map's
// side table), or over a transaction's pending deletion (a committed deletion wins; that
// transaction's commit will conflict). When the version already has a (later) committed
// deletion, nothing is stamped and the deletion goes on all the same. Returns whether a pending
// deletion was replaced.
using Contenders = LpgStore::Contenders;

void add_contender(Contenders& c, uint64_t id, TxId tx) {
  std::vector<TxId>& txs = c[id];
  if (std::find(txs.begin(), txs.end(), tx) == txs.end()) txs.push_back(tx);
}
// Whether tx was a contender (and is no more).
bool drop_contender(Contenders& c, uint64_t id, TxId tx) {
  auto it = c.find(id);
  if (it == c.end()) return false;
  auto at = std::find(it->second.begin(), it->second.end(), tx);
  if (at == it->second.end()) return false;
  it->second.erase(at);
  if (it->second.empty()) c.erase(it);
  return true;
}

template <class Slot, class Deleted>
bool stamp_deleted(Slot& slot, Deleted& deleted, Contenders& contenders, uint64_t id, EpochId epoch,
                   TxId by = TxId::SYSTEM) {
  if (slot.flags & korvane_common::kStampDeleted) {
    korvane_common::DeletionStamp* d = deleted.find(id);
    if (!d || d->epoch != korvane_common::kPendingEpoch || epoch == korvane_common::kPendingEpoch) return false;
    // The transaction whose pending deletion this replaces goes on not seeing the element.
    add_contender(contenders, id, d->by);
    drop_contender(contenders, id, by);
    *d = korvane_common::DeletionStamp{epoch, by};
    return true;
  }
  deleted.put(id, korvane_common::DeletionStamp{epoch, by});
  slot.flags |= korvane_common::kStampDeleted;
  return false;
}

// The deletion on a slot, or null.
template <class Slot, class Deleted>
korvane_common::DeletionStamp* deletion_of(const Slot& slot, Deleted& deleted, uint64_t id) {
  if (!(slot.flags & korvane_common::kStampDeleted)) return nullptr;
  return deleted.find(id);
}
// Whether the slot carries a committed deletion already (queued when it was stamped).
template <class Slot, class Deleted>
bool committed_deletion(const Slot& slot, Deleted& deleted, uint64_t id) {
  const korvane_common::DeletionStamp* d = deletion_of(slot, deleted, id);
  return d && d->epoch != korvane_common::kPendingEpoch;
}
}  // namespace

// ---- Labels
// Both changes run in one exclusive hold of the node map's lock, which guards the node's label
// set, the label index and the record's label count alike, so they stay in step for readers.

bool LpgStore::add_label(NodeId id, std::string_view label, const ReadView& view) {
  std::unique_lock lock(nodes_mutex_);
  NodeSlot* slot = visible_node_locked(id, view);
  if (!slot) return false;
  const uint32_t label_id = get_or_create_label_id(label);  // registered even if we return false
  auto at = std::lower_bound(slot->labels.begin(), slot->labels.end(), label_id);
  if (at != slot->labels.end() && *at == label_id) return false;
  // Kept sorted: append, then rotate the new id into its place.
  const auto pos = at - slot->labels.begin();
  slot->labels.push_back(label_id);
  std::rotate(slot->labels.begin() + pos, slot->labels.end() - 1, slot->labels.end());
  label_index_entry_locked(label_id).insert(id.value);
  slot->label_count = clamp16(slot->labels.size());
  return true;
}

bool LpgStore::remove_label(NodeId id, std::string_view label, const ReadView& view) {
  std::unique_lock lock(nodes_mutex_);
  NodeSlot* slot = visible_node_locked(id, view);
  if (!slot) return false;
  const std::optional<uint32_t> label_id = this->label_id(label);  // never creates the name
  if (!label_id) return false;
  auto it = std::lower_bound(slot->labels.begin(), slot->labels.end(), *label_id);
  if (it == slot->labels.end() || *it != *label_id) return false;
  slot->labels.erase(it);
  if (*label_id < label_index_.size()) label_index_[*label_id].erase(id.value);
  slot->label_count = clamp16(slot->labels.size());
  return true;
}

// ---- Properties

void LpgStore::store_props_count(NodeId id, size_t count) {
  std::unique_lock lock(nodes_mutex_);
  NodeSlot* slot = nodes_.find(id.value);
  if (slot && slot->exists()) slot->props_count = clamp16(count);
}

void LpgStore::set_node_property(NodeId id, std::string_view key, Value value) {
  // No existence test: a value set for an id without a node belongs to a node created later.
  const size_t count = node_properties_.set_and_count(id, key, std::move(value));
  store_props_count(id, count);
}

void LpgStore::set_edge_property(EdgeId id, std::string_view key, Value value) {
  edge_properties_.set(id, key, std::move(value));
}

std::optional<Value> LpgStore::remove_node_property(NodeId id, std::string_view key) {
  size_t count = 0;
  std::optional<Value> removed = node_properties_.remove_and_count(id, key, count);
  store_props_count(id, count);  // refreshed also when nothing was removed
  return removed;
}

std::optional<Value> LpgStore::remove_edge_property(EdgeId id, std::string_view key) {
  return edge_properties_.remove(id, key);
}

void LpgStore::refresh_node_props_count(NodeId id) { store_props_count(id, node_properties_.count(id)); }

size_t LpgStore::property_key_count() const {
  return node_properties_.column_count() + edge_properties_.column_count();
}

// ---- Deletion

bool LpgStore::delete_node_at_epoch(NodeId id, EpochId epoch) {
  {
    std::unique_lock lock(nodes_mutex_);
    catch_up_nodes_locked();
    NodeSlot* slot = visible_node_locked(id, ReadView::at(epoch));
    if (!slot) return false;
    ledger_.node_deletion_committed();
    change_counted(node_count_, *slot, id.value, epoch, [&] { stamp_deleted(*slot, node_deleted_, node_contenders_, id.value, epoch); });
  }
  ledger_.reclaimable(id.value, epoch, false);
  // At once when the epoch is reached already (replay) and nobody is older; a commit's own
  // deletions wait for its epoch (the committer reclaims then).
  if (epoch <= current_epoch()) reclaim_deleted();
  return true;
}

bool LpgStore::delete_edge_at_epoch(EdgeId id, EpochId epoch) {
  {
    std::unique_lock lock(edges_mutex_);
    catch_up_edges_locked();
    EdgeSlot* slot = const_cast<EdgeSlot*>(visible_edge_locked(id, ReadView::at(epoch)));
    if (!slot) return false;
    ledger_.edge_deletion_committed();
    change_counted(edge_count_, *slot, id.value, epoch, [&] {
      if (stamp_deleted(*slot, edge_deleted_, edge_contenders_, id.value, epoch)) ledger_.edge_changes_settled(1);
    });
  }
  ledger_.reclaimable(id.value, epoch, true);
  if (epoch <= current_epoch()) reclaim_deleted();
  return true;
}

// ---- Room for a commit's deletions

namespace {
// Gives the stamp a deletion of id by `by` will write its room: an entry in the map of stamps
// (left unflagged, so no reader consults it), or, over another transaction's pending deletion,
// that transaction listed among the contenders already (it sees the element no more either
// way). The caller holds the map's lock exclusively.
template <class Slot, class Deleted>
void reserve_stamp(Slot* slot, Deleted& deleted, Contenders& contenders, uint64_t id, TxId by) {
  if (!slot || !slot->exists()) return;
  if (!(slot->flags & korvane_common::kStampDeleted)) {
    deleted.try_emplace(id);
    return;
  }
  const korvane_common::DeletionStamp* d = deleted.find(id);
  if (d && d->epoch == korvane_common::kPendingEpoch && d->by != by) add_contender(contenders, id, d->by);
}
// Takes away a room reserve_stamp left unused. A pending deletion's owner is never among its
// contenders otherwise, so finding it there means the reservation listed it.
template <class Slot, class Deleted>
void release_stamp(Slot* slot, Deleted& deleted, Contenders& contenders, uint64_t id) noexcept {
  if (!slot) return;
  if (!(slot->flags & korvane_common::kStampDeleted)) {
    deleted.erase(id);
    return;
  }
  const korvane_common::DeletionStamp* d = deleted.find(id);
  if (d && d->epoch == korvane_common::kPendingEpoch) drop_contender(contenders, id, d->by);
}
}  // namespace

void LpgStore::reserve_deletions(std::span<const NodeId> nodes, std::span<const EdgeId> edges, TxId by) {
  if (!nodes.empty()) {
    std::unique_lock lock(nodes_mutex_);
    for (NodeId id : nodes) reserve_stamp(nodes_.find(id.value), node_deleted_, node_contenders_, id.value, by);
  }
  if (!edges.empty()) {
    std::unique_lock lock(edges_mutex_);
    for (EdgeId id : edges) reserve_stamp(edges_.find(id.value), edge_deleted_, edge_contenders_, id.value, by);
  }
  ledger_.reserve(nodes.size() + edges.size());
}

void LpgStore::release_deletions(std::span<const NodeId> nodes, std::span<const EdgeId> edges) noexcept {
  if (!nodes.empty()) {
    std::unique_lock lock(nodes_mutex_);
    for (NodeId id : nodes) release_stamp(nodes_.find(id.value), node_deleted_, node_contenders_, id.value);
  }
  if (!edges.empty()) {
    std::unique_lock lock(edges_mutex_);
    for (EdgeId id : edges) release_stamp(edges_.find(id.value), edge_deleted_, edge_contenders_, id.value);
  }
}

void LpgStore::reserve_node_property(NodeId id, std::string_view key) { node_properties_.reserve_set(id, key); }
void LpgStore::reserve_edge_property(EdgeId id, std::string_view key) { edge_properties_.reserve_set(id, key); }

// ---- Reclamation

void LpgStore::reclaim_deleted() noexcept {
  if (ledger_.queued() == 0) return;
  // What may go: deletions the epoch has reached that no pinned reader is older than. The epoch
  // is read before the pins (a reader pinned after that read sees at least this epoch).
  const uint64_t now = current_epoch().value;
  if (ledger_.front_epoch() > now) return;  // the commit that queued it has not finished
  uint64_t horizon = now;
  if (const std::optional<EpochId> oldest = epoch_->oldest_pinned()) horizon = std::min(horizon, oldest->value);
  if (ledger_.front_epoch() > horizon) return;  // an older reader holds the first one back
  // Taken out in batches under the queue's lock, freed after it is released.
  ReclaimLedger::Batch batch;
  while (ledger_.take_reclaimable(horizon, batch)) {
    for (const ReclaimLedger::Queued& d : batch) {
      if (d.edge) {
        reclaim_edge(d.id);
      } else {
        reclaim_node(d.id);
      }
    }
  }
}

void LpgStore::reclaim_node(uint64_t id) noexcept {
  {
    std::unique_lock lock(nodes_mutex_);
    catch_up_nodes_locked();
    NodeSlot* slot = nodes_.find(id);
    const korvane_common::DeletionStamp* d = slot ? deletion_of(*slot, node_deleted_, id) : nullptr;
    if (!d || d->epoch == korvane_common::kPendingEpoch) {
      ledger_.node_reclaimed(true);  // replaced since (replay), which counted for itself
      return;
    }
    for (uint32_t label : slot->labels) {
      if (label < label_index_.size()) label_index_[label].erase(id);
    }
    // No view sees the node any more, at any epoch from now on: its slot goes and no count moves.
    node_deleted_.erase(id);
    node_contenders_.erase(id);
    nodes_.erase(id);
  }
  // Taken only after the node map's lock is released.
  node_properties_.remove_all(NodeId(id));
  // Read after the slot went: an edge listed later finds the node gone (note_edge_source).
  ledger_.node_reclaimed(edges_settled(NodeId(id)));
}

bool LpgStore::edges_settled(NodeId id) const noexcept {
  // Read in place under the edge map's lock, which comes before the indexes' in the order: a
  // reclamation allocates nothing. Deleted in the same commit, an edge may be reclaimed after
  // its node: it is settled all the same. A pending deletion may still be rolled back.
  std::shared_lock lock(edges_mutex_);
  bool settled = true;
  auto check = [&](NodeId, EdgeId edge) {
    const EdgeSlot* slot = edges_.find(edge.value);
    if (!slot || !slot->exists()) return;
    const korvane_common::DeletionStamp* d = deleted_epoch(edge_deleted_, slot->flags, edge.value);
    settled &= d && d->epoch != korvane_common::kPendingEpoch;
  };
  forward_adjacency_.for_each_edge_from(id, check);
  if (backward_adjacency_) backward_adjacency_->for_each_edge_from(id, check);
  return settled;
}

void LpgStore::note_edge_source(NodeId src, NodeId dst, EpochId epoch, TxId tx) {
  const ReadView view = epoch == korvane_common::kPendingEpoch ? ReadView::for_tx(current_epoch(), tx) : ReadView::at(epoch);
  std::shared_lock lock(nodes_mutex_);
  if (!visible_node_locked(src, view) || !visible_node_locked(dst, view)) ledger_.edge_source_hidden();
}

void LpgStore::reclaim_edge(uint64_t id) noexcept {
  std::optional<std::pair<NodeId, NodeId>> ends;
  {
    std::unique_lock lock(edges_mutex_);
    catch_up_edges_locked();
    EdgeSlot* slot = edges_.find(id);
    const korvane_common::DeletionStamp* d = slot ? deletion_of(*slot, edge_deleted_, id) : nullptr;
    if (d && d->epoch != korvane_common::kPendingEpoch) {
      ends.emplace(slot->src, slot->dst);
      edge_deleted_.erase(id);
      edge_contenders_.erase(id);
      edges_.erase(id);
    }
  }
  if (ends) {
    forward_adjacency_.mark_deleted(ends->first, EdgeId(id));
    if (backward_adjacency_) backward_adjacency_->mark_deleted(ends->second, EdgeId(id));
    edge_properties_.remove_all(EdgeId(id));
  }
  ledger_.edge_reclaimed();  // only once the entries have left the indexes
}

LpgStore::MemoryFootprint LpgStore::memory_footprint() const {
  MemoryFootprint f;
  {
    std::shared_lock lock(nodes_mutex_);
    f.slots += nodes_.allocated_bytes();
    f.stamps += node_deleted_.allocated_bytes();
    for (const LabelMembers& members : label_index_) f.label_index += members.allocated_bytes();
  }
  {
    std::shared_lock lock(edges_mutex_);
    f.slots += edges_.allocated_bytes();
    f.stamps += edge_deleted_.allocated_bytes();
  }
  f.properties = node_properties_.allocated_bytes() + edge_properties_.allocated_bytes();
  f.adjacency = forward_adjacency_.footprint().bytes + (backward_adjacency_ ? backward_adjacency_->footprint().bytes : 0);
  f.queued = ledger_.queued() * sizeof(ReclaimLedger::Queued);
  return f;
}

LpgStore::ReaderPin LpgStore::pin_reader() const {
  return ReaderPin(const_cast<LpgStore*>(this), epoch_->pin());
}

void LpgStore::ReaderPin::release() {
  if (!store_) return;
  const uint64_t epoch = pin_.epoch.value;
  store_->epoch_->unpin(pin_);
  // Only a pin older than the first queued deletion can have held it back.
  if (epoch < store_->ledger_.front_epoch()) store_->reclaim_deleted();
  store_ = nullptr;
}

void LpgStore::delete_node_edges(NodeId id) {
  std::vector<EdgeId> edges;
  for (const AdjacencyPair& p : forward_adjacency_.edges_from(id)) edges.push_back(p.second);
  if (backward_adjacency_) {
    for (const AdjacencyPair& p : backward_adjacency_->edges_from(id)) edges.push_back(p.second);
  } else {
    // Without a backward index the incoming edges are found by walking every edge.
    const ReadView view = ReadView::at(current_epoch());
    std::shared_lock lock(edges_mutex_);
    edges_.for_each([&](uint64_t edge, const EdgeSlot& slot) {
      if (visible(slot, edge, view) && slot.dst == id) edges.emplace_back(edge);
    });
  }
  // A self-loop is listed twice; its second deletion finds it no longer visible.
  for (EdgeId edge : edges) delete_edge_at_epoch(edge, current_epoch());
}

// ---- Rollback

void LpgStore::discard_uncommitted_versions(TxId tx) {
  // Removes the slot's version when tx wrote it; true when it did.
  auto discard = [&](uint64_t id, auto& slot, VisibleCount& counts, DeletedEpochs& deleted) {
    if (!slot.exists() || slot.stamp.created_by != tx) return false;
    change_counted(counts, slot, id, korvane_common::kPendingEpoch, [&] {
      if (slot.flags & korvane_common::kStampDeleted) deleted.erase(id);
      slot.flags = 0;
    });
    return true;
  };
  {
    std::unique_lock lock(nodes_mutex_);
    catch_up_nodes_locked();
    nodes_.erase_if([&](uint64_t id, NodeSlot& slot) {
      discard(id, slot, node_count_, node_deleted_);
      return !slot.exists() && slot.labels.empty();  // see NodeSlot
    });
  }
  std::unique_lock lock(edges_mutex_);
  catch_up_edges_locked();
  edges_.erase_if([&](uint64_t id, EdgeSlot& slot) {
    if (!discard(id, slot, edge_count_, edge_deleted_)) return false;
    ledger_.edge_discarded();  // its index entries stay
    return true;
  });
}

// ---- Transactions

namespace {
template <class Slot, class Deleted>
LpgStore::MarkResult mark_deleted(Slot* slot, Deleted& deleted, Contenders& contenders, uint64_t id, const ReadView& view) {
  if (!slot) return LpgStore::MarkResult::Absent;
  if (slot->flags & korvane_common::kStampDeleted) {
    // Another transaction's deletion, pending or committed after the view's start: this one no
    // longer sees the element either.
    add_contender(contenders, id, *view.tx);
    return LpgStore::MarkResult::Contended;
  }
  stamp_deleted(*slot, deleted, contenders, id, korvane_common::kPendingEpoch, *view.tx);
  return LpgStore::MarkResult::Marked;
}
}  // namespace

LpgStore::MarkResult LpgStore::mark_node_deleted(NodeId id, const ReadView& view) {
  std::unique_lock lock(nodes_mutex_);
  // A pending deletion changes no count: readers outside the transaction still see the node.
  return mark_deleted(visible_node_locked(id, view), node_deleted_, node_contenders_, id.value, view);
}

LpgStore::MarkResult LpgStore::mark_edge_deleted(EdgeId id, const ReadView& view) {
  std::unique_lock lock(edges_mutex_);
  EdgeSlot* slot = const_cast<EdgeSlot*>(visible_edge_locked(id, view));
  const MarkResult done = mark_deleted(slot, edge_deleted_, edge_contenders_, id.value, view);
  if (done == MarkResult::Marked) ledger_.edge_deletion_pending();
  return done;
}

namespace {
// Stamps a commit on a slot: the pending creation by tx gets the epoch, and a deletion is
// stamped {epoch, tx} over none or another transaction's pending one. Returns how many pending
// stamps of tx it replaced (what the pending-change count goes down by).
template <class Slot, class Deleted>
int stamp_commit(Slot& slot, Deleted& deleted, Contenders& contenders, uint64_t id, TxId tx, EpochId epoch, bool deleting) {
  int replaced = 0;
  if (slot.stamp.pending() && slot.stamp.created_by == tx) {
    slot.stamp.created_epoch = epoch;
    ++replaced;
  }
  if (!deleting) return replaced;
  if (korvane_common::DeletionStamp* d = deletion_of(slot, deleted, id)) {
    if (d->epoch != korvane_common::kPendingEpoch) return replaced;  // committed already
    ++replaced;  // a pending stamp, whoever's: the other transaction's own commit will conflict
    if (d->by != tx) {
      add_contender(contenders, id, d->by);
      drop_contender(contenders, id, tx);
    }
    *d = {epoch, tx};
  } else {
    stamp_deleted(slot, deleted, contenders, id, epoch, tx);
  }
  return replaced;
}
}  // namespace

void LpgStore::commit_node(NodeId id, TxId tx, EpochId epoch, bool deleted) noexcept {
  {
    std::unique_lock lock(nodes_mutex_);
    catch_up_nodes_locked();
    NodeSlot* slot = nodes_.find(id.value);
    if (!slot || !slot->exists()) return;
    const bool was_committed = committed_deletion(*slot, node_deleted_, id.value);
    if (deleted && !was_committed) ledger_.node_deletion_committed();
    change_counted(node_count_, *slot, id.value, epoch,
                   [&] { stamp_commit(*slot, node_deleted_, node_contenders_, id.value, tx, epoch, deleted); });
    if (!deleted || was_committed) return;
  }
  ledger_.reclaimable(id.value, epoch, false);
}

void LpgStore::commit_edge(EdgeId id, TxId tx, EpochId epoch, bool deleted) noexcept {
  {
    std::unique_lock lock(edges_mutex_);
    catch_up_edges_locked();
    EdgeSlot* slot = edges_.find(id.value);
    if (!slot || !slot->exists()) return;
    const bool created = slot->stamp.pending() && slot->stamp.created_by == tx;
    const bool defer = deleted && !committed_deletion(*slot, edge_deleted_, id.value);
    if (defer) ledger_.edge_deletion_committed();
    int replaced = 0;
    if (created) ledger_.edge_created_at(epoch);
    change_counted(edge_count_, *slot, id.value, epoch,
                   [&] { replaced = stamp_commit(*slot, edge_deleted_, edge_contenders_, id.value, tx, epoch, deleted); });
    ledger_.edge_changes_settled(replaced);
    if (!defer) return;
  }
  ledger_.reclaimable(id.value, epoch, true);
}

namespace {
// Takes tx's deletion off an element it did not create: a pending deletion of its own goes (or
// passes to a transaction that deletes it too, pending just the same), and its place among the
// contenders of another's deletion is cleared. Returns whether a pending stamp is gone altogether.
template <class Slot, class Deleted>
bool take_back_deletion(Slot& slot, Deleted& deleted, Contenders& contenders, uint64_t id, TxId tx) {
  korvane_common::DeletionStamp* d = deletion_of(slot, deleted, id);
  if (!d) return false;
  if (d->epoch == korvane_common::kPendingEpoch && d->by == tx) {
    if (auto it = contenders.find(id); it != contenders.end()) {
      const TxId next = it->second.front();
      drop_contender(contenders, id, next);
      *d = {korvane_common::kPendingEpoch, next};
      return false;
    }
    deleted.erase(id);
    slot.flags &= uint8_t(~korvane_common::kStampDeleted);
    return true;
  }
  drop_contender(contenders, id, tx);
  return false;
}
}  // namespace

void LpgStore::roll_back_node(NodeId id, TxId tx, bool keep_creation) {
  {
    std::unique_lock lock(nodes_mutex_);
    catch_up_nodes_locked();
    NodeSlot* slot = nodes_.find(id.value);
    if (!slot || !slot->exists()) return;
    korvane_common::DeletionStamp* d = deletion_of(*slot, node_deleted_, id.value);
    if (keep_creation || !(slot->stamp.pending() && slot->stamp.created_by == tx)) {
      // Not made by tx, or its creation stays: only a deletion of its own is taken away.
      take_back_deletion(*slot, node_deleted_, node_contenders_, id.value, tx);
      return;
    }
    // Pending creations were never counted.
    if (d) node_deleted_.erase(id.value);
    for (uint32_t label : slot->labels) {
      if (label < label_index_.size()) label_index_[label].erase(id.value);
    }
    nodes_.erase(id.value);
  }
  node_properties_.remove_all(id);
}

void LpgStore::roll_back_edge(EdgeId id, TxId tx, bool keep_creation) {
  NodeId src, dst;
  int changes = 0;
  {
    std::unique_lock lock(edges_mutex_);
    catch_up_edges_locked();
    EdgeSlot* slot = edges_.find(id.value);
    if (!slot || !slot->exists()) return;
    korvane_common::DeletionStamp* d = deletion_of(*slot, edge_deleted_, id.value);
    const bool deleted_by_tx = d && d->epoch == korvane_common::kPendingEpoch && d->by == tx;
    if (keep_creation || !(slot->stamp.pending() && slot->stamp.created_by == tx)) {
      if (take_back_deletion(*slot, edge_deleted_, edge_contenders_, id.value, tx)) ledger_.edge_changes_settled(1);
      return;
    }
    // Its adjacency entries leave the indexes so that no walk meets it again.
    changes = deleted_by_tx ? 2 : 1;
    if (d) edge_deleted_.erase(id.value);
    src = slot->src;
    dst = slot->dst;
    edges_.erase(id.value);
  }
  forward_adjacency_.mark_deleted(src, id);
  if (backward_adjacency_) backward_adjacency_->mark_deleted(dst, id);
  // Only once no walk can meet the edge: until then it keeps listed_edges_visible false.
  ledger_.edge_changes_settled(changes);
  edge_properties_.remove_all(id);
}

}  // namespace korvane_core
