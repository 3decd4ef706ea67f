#include "engine/query_writer.hpp"

#include <algorithm>

#include "common/utils/try.hpp"

namespace korvane_engine {

using korvane_adapters::WalRecord;
using korvane_common::EdgeId;
using korvane_common::EntityId;
using korvane_common::EpochId;
using korvane_common::Error;
using korvane_common::fail;
using korvane_common::NodeId;
using korvane_common::PropertyKey;
using korvane_common::ReadView;
using korvane_common::Result;
using korvane_common::TxId;
using korvane_common::Value;
using korvane_core::AdjacencyPair;
using korvane_core::Direction;
using korvane_core::LpgStore;

void attached_edges(const LpgStore& store, NodeId id, std::vector<AdjacencyPair>& pairs, std::vector<EdgeId>& out) {
  pairs.clear();
  store.edges_from(id, Direction::Both, pairs);
  out.clear();
  out.reserve(pairs.size());
  for (const auto& [neighbour, edge] : pairs) out.push_back(edge);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

QueryWriter::QueryWriter(std::shared_ptr<LpgStore> store, ReadView view, bool record, std::mutex* write_mutex,
                         const TransactionManager* tx_manager)
    : store_(std::move(store)), view_(view), write_mutex_(write_mutex), tx_manager_(tx_manager), record_(record) {}

void QueryWriter::remember_property(EntityId entity, std::string_view key, Value written) {
  std::optional<Value> old = entity.is_node() ? store_->node_properties().get(entity.as_node(), key)
                                              : store_->edge_properties().get(entity.as_edge(), key);
  writes_.overwrote({entity, std::string(key), std::move(old), std::move(written)});
}

// Merge's creations (WriteStamp::System) are stamped like every other: a node a transaction
// merges is its own until it commits, and goes if it rolls back.
Result<NodeId> QueryWriter::create_node(std::span<const std::string> labels, std::span<const PropertyWrite> properties,
                                        WriteStamp) {
  KORVANE_TRY(begin());
  writes_.reserve(1);  // the entry's room first: a node is never made without it
  const NodeId id = store_->create_node_versioned(labels, korvane_common::kPendingEpoch, tx());
  if (!id.is_valid()) return fail(Error::internal("Node id space exhausted"));
  writes_.created(EntityId::node(id));
  note([&] { return WalRecord::CreateNode{id, std::vector<std::string>(labels.begin(), labels.end())}; });
  if (!properties.empty()) {
    // Stored straight into the property map and counted once, not once per property.
    for (const PropertyWrite& p : properties) {
      note([&] { return WalRecord::SetNodeProperty{id, std::string(p.key), p.value}; });
      store_->node_properties().set(id, p.key, p.value);
    }
    store_->refresh_node_props_count(id);
  }
  return id;
}

Result<EdgeId> QueryWriter::create_edge(NodeId src, NodeId dst, std::string_view edge_type,
                                        std::span<const PropertyWrite> properties) {
  KORVANE_TRY(begin());
  // An edge whose end is missing would be attached to whatever node later takes that id.
  if (!store_->is_node_visible(src, view_)) return fail(Error::node_not_found(src));
  if (!store_->is_node_visible(dst, view_)) return fail(Error::node_not_found(dst));
  writes_.reserve(3);  // the edge and its two ends
  const EdgeId id = store_->create_edge_versioned(src, dst, edge_type, korvane_common::kPendingEpoch, tx());
  if (!id.is_valid()) return fail(Error::internal("Edge id space exhausted"));
  writes_.created_edge(id, src, dst);
  note([&] { return WalRecord::CreateEdge{id, src, dst, std::string(edge_type)}; });
  for (const PropertyWrite& p : properties) {
    note([&] { return WalRecord::SetEdgeProperty{id, std::string(p.key), p.value}; });
    store_->set_edge_property(id, p.key, p.value);
  }
  return id;
}

Result<bool> QueryWriter::delete_edge(EdgeId id) {
  KORVANE_TRY(begin());
  writes_.reserve(1);
  // Contended: another transaction's deletion is pending on it; whichever commits second fails.
  if (store_->mark_edge_deleted(id, view_) == LpgStore::MarkResult::Absent) return false;
  writes_.deleted(EntityId::edge(id));
  note([&] { return WalRecord::DeleteEdge{id}; });
  return true;
}

Result<bool> QueryWriter::delete_node(NodeId id, bool detach) {
  KORVANE_TRY(begin());
  if (!store_->is_node_visible(id, view_)) return false;
  if (detach) {
    // Edges first, in the log as in the store, so replay never meets an edge without its node.
    // The commit deletes whatever edges the node has by then as well.
    attached_edges(*store_, id, pairs_, edges_);
    writes_.reserve(edges_.size());
    for (const EdgeId edge : edges_) {
      if (store_->mark_edge_deleted(edge, view_) == LpgStore::MarkResult::Absent) continue;
      writes_.deleted(EntityId::edge(edge));
      note([&] { return WalRecord::DeleteEdge{edge}; });
    }
  }
  writes_.reserve(1);
  if (store_->mark_node_deleted(id, view_) == LpgStore::MarkResult::Absent) return false;
  writes_.deleted(EntityId::node(id));
  note([&] { return WalRecord::DeleteNode{id}; });
  return true;
}

Result<bool> QueryWriter::set_node_property(NodeId id, std::string_view key, Value value) {
  KORVANE_TRY(begin());
  if (!store_->is_node_visible(id, view_)) return false;
  remember_property(EntityId::node(id), key, value);
  note([&] { return WalRecord::SetNodeProperty{id, std::string(key), value}; });
  store_->set_node_property(id, key, std::move(value));
  return true;
}

Result<bool> QueryWriter::set_edge_property(EdgeId id, std::string_view key, Value value) {
  KORVANE_TRY(begin());
  if (!store_->is_edge_visible(id, view_)) return false;
  remember_property(EntityId::edge(id), key, value);
  note([&] { return WalRecord::SetEdgeProperty{id, std::string(key), value}; });
  store_->set_edge_property(id, key, std::move(value));
  return true;
}

Result<bool> QueryWriter::add_label(NodeId id, std::string_view label) {
  KORVANE_TRY(begin());
  if (!store_->add_label(id, label, view_)) return false;
  note([&] { return WalRecord::AddLabel{id, std::string(label)}; });
  return true;
}

Result<bool> QueryWriter::remove_label(NodeId id, std::string_view label) {
  KORVANE_TRY(begin());
  if (!store_->remove_label(id, label, view_)) return false;
  note([&] { return WalRecord::RemoveLabel{id, std::string(label)}; });
  return true;
}

}  // namespace korvane_engine
