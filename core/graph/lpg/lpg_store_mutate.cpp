// Changes to an existing graph: labels, properties, deletion, detach and rollback. Only deletion
// is versioned; everything else changes at once for every reader. Lock order: see lpg_store.hpp.
#include <algorithm>
#include <mutex>

#include "core/graph/lpg/lpg_store.hpp"

namespace korvane_core {

using korvane_common::Value;

// ---- Labels
// Both changes run in one exclusive hold of the node map's lock, which guards the node's label
// set, the label index and the record's label count alike, so they stay in step for readers.

bool LpgStore::add_label(NodeId id, std::string_view label) {
  std::unique_lock lock(nodes_mutex_);
  NodeSlot* slot = visible_node_locked(id, ReadView::at(current_epoch()));
  if (!slot) return false;
  const uint32_t label_id = get_or_create_label_id(label);  // registered even if we return false
  if (std::find(slot->labels.begin(), slot->labels.end(), label_id) != slot->labels.end()) return false;
  slot->labels.push_back(label_id);
  label_index_entry_locked(label_id).insert(id.value);
  slot->chain.front().data.label_count = clamp16(slot->labels.size());
  return true;
}

bool LpgStore::remove_label(NodeId id, std::string_view label) {
  std::unique_lock lock(nodes_mutex_);
  NodeSlot* slot = visible_node_locked(id, ReadView::at(current_epoch()));
  if (!slot) return false;
  const std::optional<uint32_t> label_id = this->label_id(label);  // never creates the name
  if (!label_id) return false;
  auto it = std::find(slot->labels.begin(), slot->labels.end(), *label_id);
  if (it == slot->labels.end()) return false;
  slot->labels.erase(it);
  if (*label_id < label_index_.size()) label_index_[*label_id].erase(id.value);
  slot->chain.front().data.label_count = clamp16(slot->labels.size());
  return true;
}

// ---- Properties

void LpgStore::store_props_count(NodeId id, size_t count) {
  std::unique_lock lock(nodes_mutex_);
  NodeSlot* slot = nodes_.find(id.value);
  if (slot && !slot->chain.empty()) slot->chain.front().data.props_count = clamp16(count);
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
    NodeSlot* slot = visible_node_locked(id, ReadView::at(epoch));
    if (!slot) return false;
    // Stamp the newest version still live. When the visible version already carries a later
    // deleted epoch, nothing is stamped and the deletion goes on all the same.
    if (auto* live = slot->chain.newest_undeleted()) live->deleted_epoch = epoch;
    for (uint32_t label : slot->labels) {
      if (label < label_index_.size()) label_index_[label].erase(id.value);
    }
    slot->labels = LabelSet();
  }
  // Taken only after the node map's lock is released.
  node_properties_.remove_all(id);
  return true;
}

bool LpgStore::delete_edge_at_epoch(EdgeId id, EpochId epoch) {
  NodeId src, dst;
  {
    std::unique_lock lock(edges_mutex_);
    const auto* v = visible_edge_locked(id, ReadView::at(epoch));
    if (!v) return false;
    src = v->data.src;
    dst = v->data.dst;
    if (auto* live = edges_.find(id.value)->newest_undeleted()) live->deleted_epoch = epoch;
  }
  forward_adjacency_.mark_deleted(src, id);
  if (backward_adjacency_) backward_adjacency_->mark_deleted(dst, id);
  edge_properties_.remove_all(id);
  return true;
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
    edges_.for_each([&](uint64_t edge, const EdgeChain& chain) {
      const auto* v = chain.find_visible(view);
      if (v && !v->data.is_deleted() && v->data.dst == id) edges.emplace_back(edge);
    });
  }
  // A self-loop is listed twice; its second deletion finds it no longer visible.
  for (EdgeId edge : edges) delete_edge_at_epoch(edge, current_epoch());
}

// ---- Rollback

void LpgStore::discard_uncommitted_versions(TxId tx) {
  {
    std::unique_lock lock(nodes_mutex_);
    nodes_.erase_if([&](uint64_t, NodeSlot& slot) {
      slot.chain.remove_created_by(tx);
      return slot.chain.empty() && slot.labels.empty();  // see NodeSlot
    });
  }
  std::unique_lock lock(edges_mutex_);
  edges_.erase_if([&](uint64_t, EdgeChain& chain) {
    if (chain.remove_created_by(tx) > 0) edges_discarded_.store(true);
    return chain.empty();
  });
}

}  // namespace korvane_core
