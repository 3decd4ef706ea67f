#include "engine/query_writer.hpp"

#include <algorithm>

namespace korvane_engine {

using korvane_adapters::WalRecord;
using korvane_common::EdgeId;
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

QueryWriter::QueryWriter(std::shared_ptr<LpgStore> store, ReadView view, bool record, std::mutex* write_mutex)
    : store_(std::move(store)), view_(view), write_mutex_(write_mutex), record_(record) {}

Result<NodeId> QueryWriter::create_node(std::span<const std::string> labels, std::span<const PropertyWrite> properties,
                                        WriteStamp stamp) {
  begin();
  const bool system = stamp == WriteStamp::System;
  const EpochId epoch = system ? store_->current_epoch() : view_.epoch;
  const NodeId id = store_->create_node_versioned(labels, epoch, system ? TxId::SYSTEM : tx());
  if (!id.is_valid()) return fail(Error::internal("Node id space exhausted"));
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
  begin();
  // An edge whose end is missing would be attached to whatever node later takes that id.
  if (!store_->is_node_visible(src, view_)) return fail(Error::node_not_found(src));
  if (!store_->is_node_visible(dst, view_)) return fail(Error::node_not_found(dst));
  const EdgeId id = store_->create_edge_versioned(src, dst, edge_type, view_.epoch, tx());
  if (!id.is_valid()) return fail(Error::internal("Edge id space exhausted"));
  note([&] { return WalRecord::CreateEdge{id, src, dst, std::string(edge_type)}; });
  for (const PropertyWrite& p : properties) {
    note([&] { return WalRecord::SetEdgeProperty{id, std::string(p.key), p.value}; });
    store_->set_edge_property(id, p.key, p.value);
  }
  return id;
}

Result<bool> QueryWriter::delete_edge(EdgeId id) {
  begin();
  if (!store_->delete_edge_at_epoch(id, view_.epoch)) return false;
  note([&] { return WalRecord::DeleteEdge{id}; });
  return true;
}

Result<bool> QueryWriter::delete_node(NodeId id, bool detach) {
  begin();
  if (detach) {
    // Edges first, in the log as in the store, so replay never meets an edge without its node.
    attached_edges(*store_, id, pairs_, edges_);
    const EpochId now = store_->current_epoch();
    for (const EdgeId edge : edges_) {
      if (store_->delete_edge_at_epoch(edge, now)) note([&] { return WalRecord::DeleteEdge{edge}; });
    }
  }
  if (!store_->delete_node_at_epoch(id, view_.epoch)) return false;
  note([&] { return WalRecord::DeleteNode{id}; });
  return true;
}

Result<bool> QueryWriter::set_node_property(NodeId id, std::string_view key, Value value) {
  begin();
  if (!store_->is_node_visible(id, view_)) return false;
  note([&] { return WalRecord::SetNodeProperty{id, std::string(key), value}; });
  store_->set_node_property(id, key, std::move(value));
  return true;
}

Result<bool> QueryWriter::set_edge_property(EdgeId id, std::string_view key, Value value) {
  begin();
  if (!store_->is_edge_visible(id, view_)) return false;
  note([&] { return WalRecord::SetEdgeProperty{id, std::string(key), value}; });
  store_->set_edge_property(id, key, std::move(value));
  return true;
}

Result<bool> QueryWriter::add_label(NodeId id, std::string_view label) {
  begin();
  if (!store_->add_label(id, label)) return false;
  note([&] { return WalRecord::AddLabel{id, std::string(label)}; });
  return true;
}

Result<bool> QueryWriter::remove_label(NodeId id, std::string_view label) {
  begin();
  if (!store_->remove_label(id, label)) return false;
  note([&] { return WalRecord::RemoveLabel{id, std::string(label)}; });
  return true;
}

}  // namespace korvane_engine
