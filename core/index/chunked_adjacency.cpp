#include "core/index/chunked_adjacency.hpp"

#include <mutex>

namespace korvane_core {

void AdjacencyList::add(NodeId neighbour, EdgeId edge) {
  if (chunks && !chunks->empty()) {
    AdjacencyChunk& last = chunks->back();
    if (last.entry_count() < last.capacity) {
      last.destinations.push_back(neighbour);
      last.edge_ids.push_back(edge);
      return;
    }
  }
  delta.emplace_back(neighbour, edge);
}

void AdjacencyList::mark_deleted(EdgeId edge) {
  if (!deleted) deleted = std::make_unique<korvane_common::FlatSet<EdgeId>>();
  deleted->insert(edge);
}

void ChunkedAdjacency::add_edge(NodeId node, NodeId neighbour, EdgeId edge) {
  std::unique_lock lock(mutex_);
  lists_.try_emplace(node.value).first->add(neighbour, edge);
  edge_count_.fetch_add(1);
}

void ChunkedAdjacency::mark_deleted(NodeId node, EdgeId edge) {
  std::unique_lock lock(mutex_);
  AdjacencyList* list = lists_.find(node.value);
  if (!list) return;
  list->mark_deleted(edge);
  deleted_count_.fetch_add(1);
}

std::vector<AdjacencyPair> ChunkedAdjacency::edges_from(NodeId node) const {
  std::vector<AdjacencyPair> out;
  append_edges_from(node, out);
  return out;
}


}  // namespace korvane_core
