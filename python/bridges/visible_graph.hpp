// VisibleGraph: the graph the adapters present, read at one epoch (the store's own, read once):
// the nodes visible there and, for each of them, its outgoing edges visible there, in adjacency
// order. It is the graph the algorithm library copies, so every count, list and degree of the
// adapters agrees with the others and with what the algorithms see. An edge belongs to its
// source: edges out of an id that is not listed are not part of the graph, while the target of a
// listed edge is not tested (a target that is not listed still ends the edge).
//
// Ownership and locking: it refers to the store, holds no lock and no Python object; make it,
// use it and drop it under the database lock (with_shared_db). Not for concurrent use. It pins its
// epoch for its life, so elements deleted meanwhile stay whole for it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/graph/lpg/lpg_store.hpp"

namespace korvane {

// One listed edge: its source (listed), target and id.
struct ListedEdge {
  korvane_common::NodeId source;
  korvane_common::NodeId target;
  korvane_common::EdgeId edge;
};

class VisibleGraph {
 public:
  explicit VisibleGraph(const korvane_core::LpgStore& store);

  const korvane_common::ReadView& view() const { return view_; }
  bool has_node(korvane_common::NodeId id) const { return store_.is_node_visible(id, view_); }
  // The listed nodes, in the store's node-list order (unspecified).
  std::vector<korvane_common::NodeId> nodes() const { return store_.node_ids(view_); }
  uint64_t node_count() const;
  // For an edge already found in the adjacency: the store counts an edge this view cannot see
  // before it lists it, so the shortcut holds for it if it still holds now.
  bool edge_visible(korvane_common::EdgeId id) const {
    return (all_edges_visible_ && store_.listed_edges_visible(view_)) || store_.is_edge_visible(id, view_);
  }

  // f(target, edge) for each edge out of id, in adjacency order, while f returns true; nothing
  // for an id that is not listed.
  template <class F>
  void for_each_out_edge(korvane_common::NodeId id, F&& f) const {
    if (!has_node(id)) return;
    store_.edges_from(id, korvane_core::Direction::Outgoing, buffer_);
    for (const korvane_core::AdjacencyPair& p : buffer_) {
      if (edge_visible(p.second) && !f(p.first, p.second)) return;
    }
  }
  uint64_t out_degree(korvane_common::NodeId id) const;
  // Edges into id from listed sources (id itself need not be listed).
  uint64_t in_degree(korvane_common::NodeId id) const;
  // The sources of those edges, one per edge: in the backward index's order when the store keeps
  // one, else in edge-list order.
  std::vector<korvane_common::NodeId> in_sources(korvane_common::NodeId id) const;

  // Every edge of the graph: sources in the order of `sources` (the listed nodes), each
  // source's edges in adjacency order.
  std::vector<ListedEdge> edges(const std::vector<korvane_common::NodeId>& sources) const;
  uint64_t edge_count() const;
  // edge_count when the store's counter gives it (O(1)), else none.
  std::optional<uint64_t> counted_edges() const;

 private:
  std::optional<uint64_t> whole_degree(korvane_common::NodeId id, korvane_core::Direction direction) const;

  const korvane_core::LpgStore& store_;
  korvane_core::LpgStore::ReaderPin pin_;
  korvane_common::ReadView view_;
  // Read once: as a rule every edge the index lists is visible, and nothing needs testing; and
  // as a rule its source is listed too (listed_edges_whole), so degrees are the indexes' own.
  bool all_edges_visible_;
  bool whole_;
  mutable std::vector<korvane_core::AdjacencyPair> buffer_;
};

}  // namespace korvane
