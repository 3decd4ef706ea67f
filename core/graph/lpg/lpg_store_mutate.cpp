// Changes to an existing graph: labels, properties, deletion, detach and rollback. Only deletion
// is versioned; everything else changes at once for every reader. Lock order: see lpg_store.hpp.
#include <algorithm>
#include <mutex>

#include "core/graph/lpg/lpg_store.hpp"

namespace korvane_core {

using korvane_common::Value;

namespace {
uint16_t clamp16(size_t n) { return static_cast<uint16_t>(std::min<size_t>(n, UINT16_MAX)); }
}  // namespace

// ---- Labels

void LpgStore::refresh_label_count(NodeId id) {
  // nodes (exclusive) with node_labels (shared) inside it, in lock order.
  std::unique_lock lock(nodes_mutex_);
  NodeChain* chain = nodes_.find(id.value);
  if (!chain || chain->empty()) return;
  size_t count = 0;
  {
    std::shared_lock labels_lock(node_labels_mutex_);
    if (const LabelSet* set = node_labels_.find(id.value)) count = set->size();
  }
  chain->front().data.label_count = clamp16(count);
}

bool LpgStore::add_label(NodeId id, std::string_view label) {
  {
    std::shared_lock lock(nodes_mutex_);
    if (!visible_node_locked(id, ReadView::at(current_epoch()))) return false;
  }
  const uint32_t label_id = get_or_create_label_id(label);  // registered even if we return false
  {
    std::unique_lock lock(node_labels_mutex_);
    LabelSet& set = *node_labels_.try_emplace(id.value).first;
    if (std::find(set.begin(), set.end(), label_id) != set.end()) return false;
    set.push_back(label_id);
  }
  {
    std::unique_lock lock(label_index_mutex_);
    label_index_entry_locked(label_id).insert(id.value);
  }
  // The label index is released before the node map is taken (see the lock order).
  refresh_label_count(id);
  return true;
}

bool LpgStore::remove_label(NodeId id, std::string_view label) {
  {
    std::shared_lock lock(nodes_mutex_);
    if (!visible_node_locked(id, ReadView::at(current_epoch()))) return false;
  }
  const std::optional<uint32_t> label_id = this->label_id(label);  // never creates the name
  if (!label_id) return false;
  {
    std::unique_lock lock(node_labels_mutex_);
    LabelSet* set = node_labels_.find(id.value);
    if (!set) return false;
    auto it = std::find(set->begin(), set->end(), *label_id);
    if (it == set->end()) return false;
    set->erase(it);
  }
  {
    std::unique_lock lock(label_index_mutex_);
    if (*label_id < label_index_.size()) label_index_[*label_id].erase(id.value);
  }
  refresh_label_count(id);
  return true;
}

// ---- Properties

void LpgStore::store_props_count(NodeId id, size_t count) {
  std::unique_lock lock(nodes_mutex_);
  NodeChain* chain = nodes_.find(id.value);
  if (chain && !chain->empty()) chain->front().data.props_count = clamp16(count);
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
    if (!visible_node_locked(id, ReadView::at(epoch))) return false;
    // Stamp the newest version still live. When the visible version already carries a later
    // deleted epoch, nothing is stamped and the deletion goes on all the same.
    if (auto* live = nodes_.find(id.value)->newest_undeleted()) live->deleted_epoch = epoch;
    std::unique_lock index_lock(label_index_mutex_);
    std::unique_lock labels_lock(node_labels_mutex_);
    if (const LabelSet* set = node_labels_.find(id.value)) {
      for (uint32_t label : *set) {
        if (label < label_index_.size()) label_index_[label].erase(id.value);
      }
      node_labels_.erase(id.value);
    }
  }
  // Taken only after the three map locks are released.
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
    nodes_.erase_if([&](uint64_t, NodeChain& chain) {
      chain.remove_created_by(tx);
      return chain.empty();
    });
  }
  std::unique_lock lock(edges_mutex_);
  edges_.erase_if([&](uint64_t, EdgeChain& chain) {
    chain.remove_created_by(tx);
    return chain.empty();
  });
}

}  // namespace korvane_core
