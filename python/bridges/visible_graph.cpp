#include "python/bridges/visible_graph.hpp"

#include <span>

namespace korvane {

using korvane_common::EdgeId;
using korvane_common::NodeId;
using korvane_common::ReadView;
using korvane_core::AdjacencyPair;
using korvane_core::Direction;

VisibleGraph::VisibleGraph(const korvane_core::LpgStore& store)
    : store_(store),
      pin_(store.pin_reader()),
      view_(pin_.view()),
      all_edges_visible_(store.listed_edges_visible(view_)),
      whole_(store.listed_edges_whole(view_)) {}

// The index's entries for id, when each is an edge of this view: checked again after the walk,
// since an edge listed meanwhile may be one the view must not count.
std::optional<uint64_t> VisibleGraph::whole_degree(NodeId id, Direction direction) const {
  if (!whole_) return std::nullopt;
  uint64_t n = 0;
  store_.for_each_edge_from(id, direction, [&](NodeId, EdgeId) { ++n; });
  if (!store_.listed_edges_whole(view_)) return std::nullopt;
  return n;
}

uint64_t VisibleGraph::node_count() const {
  // The store counts at its own epoch: that count is this view's only while no commit came since.
  if (store_.current_epoch() == view_.epoch) {
    const uint64_t n = store_.node_count();
    if (store_.current_epoch() == view_.epoch) return n;
  }
  return store_.node_ids(view_).size();
}

uint64_t VisibleGraph::out_degree(NodeId id) const {
  if (!has_node(id)) return 0;
  if (std::optional<uint64_t> n = whole_degree(id, Direction::Outgoing)) return *n;
  uint64_t n = 0;
  for_each_out_edge(id, [&](NodeId, EdgeId) { return ++n, true; });
  return n;
}

uint64_t VisibleGraph::in_degree(NodeId id) const {
  if (store_.backward_adjacency()) {
    if (std::optional<uint64_t> n = whole_degree(id, Direction::Incoming)) return *n;
  }
  return in_sources(id).size();
}

std::vector<NodeId> VisibleGraph::in_sources(NodeId id) const {
  std::vector<NodeId> out;
  if (store_.backward_adjacency()) {
    // The backward index mirrors the forward one (both are written on creation and deletion),
    // so its list holds exactly the edges whose target is id: no need to walk the whole graph.
    store_.edges_from(id, Direction::Incoming, buffer_);
    for (const AdjacencyPair& p : buffer_) {
      if (edge_visible(p.second) && has_node(p.first)) out.push_back(p.first);
    }
    return out;
  }
  for (const ListedEdge& e : edges(nodes())) {
    if (e.target == id) out.push_back(e.source);
  }
  return out;
}

std::vector<ListedEdge> VisibleGraph::edges(const std::vector<NodeId>& sources) const {
  std::vector<ListedEdge> out;
  store_.for_each_edge_from_each(std::span<const NodeId>(sources), Direction::Outgoing,
                                 [&](NodeId source, NodeId target, EdgeId edge) { out.push_back({source, target, edge}); });
  if (!all_edges_visible_ || !store_.listed_edges_visible(view_)) {  // checked after the walk (edge_visible)
    // The visible ids in one sequential pass over the edge map, rather than a look-up per entry
    // (the walk's visitor runs under the index lock and may not call into the store anyway).
    const korvane_core::DenseIdSet visible = store_.visible_edge_ids(view_);
    std::erase_if(out, [&](const ListedEdge& e) { return !visible.contains(e.edge.value); });
  }
  return out;
}

std::optional<uint64_t> VisibleGraph::counted_edges() const {
  // The store counts the edges visible at its own epoch: this view's edges exactly when each of
  // them is listed out of a listed node and no commit came since (both read around the count).
  if (store_.current_epoch() != view_.epoch || !store_.listed_edges_whole(view_)) return std::nullopt;
  const uint64_t n = store_.edge_count();
  if (store_.current_epoch() != view_.epoch || !store_.listed_edges_whole(view_)) return std::nullopt;
  return n;
}

uint64_t VisibleGraph::edge_count() const {
  if (std::optional<uint64_t> n = counted_edges()) return *n;
  const std::vector<NodeId> sources = nodes();
  if (all_edges_visible_) {
    uint64_t n = 0;
    store_.for_each_edge_from_each(std::span<const NodeId>(sources), Direction::Outgoing,
                                   [&](NodeId, NodeId, EdgeId) { ++n; });
    if (store_.listed_edges_visible(view_)) return n;  // else an edge was listed meanwhile
  }
  return edges(sources).size();
}

}  // namespace korvane
