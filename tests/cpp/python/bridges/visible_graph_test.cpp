// What the adapters see of the store: nodes and edges visible at the store's epoch, edges with
// their (listed) source. The states Python cannot make yet (later epochs, rolled-back and ghost
// elements, a store without the backward index) are built on the store directly; every case
// checks that the counts, lists and degrees describe one graph.
#include "python/bridges/visible_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

namespace {

using namespace korvane_core;
using korvane::ListedEdge;
using korvane::VisibleGraph;
using korvane_common::kPendingEpoch;

const EpochId E0(0);
const EpochId LATER(1);

NodeId node(LpgStore& s, EpochId e = E0, TxId tx = TxId::SYSTEM) { return s.create_node_versioned({}, e, tx); }
EdgeId edge(LpgStore& s, NodeId a, NodeId b, EpochId e = E0, TxId tx = TxId::SYSTEM) {
  return s.create_edge_versioned(a, b, "E", e, tx);
}

using Row = std::tuple<uint64_t, uint64_t, uint64_t>;

std::vector<Row> rows(const std::vector<ListedEdge>& edges) {
  std::vector<Row> out;
  for (const ListedEdge& e : edges) out.emplace_back(e.source.value, e.target.value, e.edge.value);
  std::sort(out.begin(), out.end());
  return out;
}

// The invariants every member relies on, over the listed nodes and every target they reach.
void expect_one_graph(const VisibleGraph& g) {
  const std::vector<NodeId> nodes = g.nodes();
  const std::vector<ListedEdge> edges = g.edges(nodes);
  EXPECT_EQ(g.node_count(), nodes.size());
  EXPECT_EQ(g.edge_count(), edges.size());
  uint64_t out = 0, in = 0;
  std::vector<NodeId> targets;
  for (NodeId n : nodes) {
    out += g.out_degree(n);
    EXPECT_TRUE(g.has_node(n));
  }
  for (const ListedEdge& e : edges) {
    if (std::find(targets.begin(), targets.end(), e.target) == targets.end()) targets.push_back(e.target);
  }
  for (NodeId t : targets) in += g.in_degree(t);
  EXPECT_EQ(out, edges.size());
  EXPECT_EQ(in, edges.size());
}

TEST(VisibleGraphTest, lists_only_edges_visible_at_the_epoch) {
  LpgStore s;
  const NodeId a = node(s), b = node(s);
  const EdgeId kept = edge(s, a, b);
  edge(s, a, b, LATER);                 // created at a later epoch
  edge(s, b, a, E0, TxId(7));           // made in a transaction that then rolls back
  const EdgeId gone = edge(s, b, b);
  s.discard_uncommitted_versions(TxId(7));
  ASSERT_TRUE(s.delete_edge_at_epoch(gone, E0));

  VisibleGraph g(s);
  EXPECT_EQ(rows(g.edges(g.nodes())), (std::vector<Row>{{a.value, b.value, kept.value}}));
  EXPECT_EQ(g.out_degree(a), 1u);
  EXPECT_EQ(g.out_degree(b), 0u);
  EXPECT_EQ(g.in_degree(a), 0u);
  EXPECT_EQ(g.in_degree(b), 1u);
  std::vector<uint64_t> seen;
  g.for_each_out_edge(b, [&](NodeId t, EdgeId) { return seen.push_back(t.value), true; });
  EXPECT_TRUE(seen.empty());  // the rolled-back and the deleted edge leave entries in the index
  expect_one_graph(g);
}

TEST(VisibleGraphTest, an_edge_belongs_to_its_listed_source_whatever_its_target) {
  LpgStore s;
  const NodeId a = node(s), b = node(s);
  const NodeId ghost = node(s, LATER);  // not listed at the store's epoch
  const EdgeId to_ghost = edge(s, a, ghost);
  edge(s, ghost, b);  // out of a node that is not listed: not part of the graph
  const EdgeId ab = edge(s, a, b);
  edge(s, b, NodeId(1000));  // to an id that never existed
  const NodeId dead = node(s);
  edge(s, dead, a);
  ASSERT_TRUE(s.delete_node_at_epoch(dead, E0));  // its edges stay in the store

  VisibleGraph g(s);
  EXPECT_FALSE(g.has_node(ghost));
  EXPECT_EQ(g.node_count(), 2u);
  EXPECT_EQ(rows(g.edges(g.nodes())),
            (std::vector<Row>{{a.value, b.value, ab.value}, {a.value, ghost.value, to_ghost.value}, {b.value, 1000, 3}}));
  EXPECT_EQ(g.out_degree(ghost), 0u);
  EXPECT_EQ(g.out_degree(dead), 0u);
  EXPECT_EQ(g.in_degree(ghost), 1u);
  EXPECT_EQ(g.in_degree(a), 0u);  // the dead node's edge does not count
  EXPECT_EQ(g.in_degree(b), 1u);  // nor does the ghost's
  EXPECT_EQ(g.in_degree(NodeId(1000)), 1u);
  // The store's own count includes the edges of the ghost and of the deleted node.
  EXPECT_EQ(s.edge_count(), 5u);
  EXPECT_EQ(g.edge_count(), 3u);
  expect_one_graph(g);
}

// Each case leaves the store in a state where the store's own counter and the index's entries
// may or may not describe the view's graph; the view must count its own edges in every one, and
// the shortcut must stay open where nothing is hidden (so that the case tests something).
TEST(VisibleGraphTest, counts_and_degrees_are_the_views_whatever_the_store_holds_back) {
  struct Case {
    const char* name;
    uint64_t edges;  // the view's
    bool whole;      // whether the store may answer from its counter
    void (*make)(LpgStore& s, NodeId a, NodeId b, std::vector<LpgStore::ReaderPin>& pins);
  };
  const Case cases[] = {
      {"plain graph", 3, true, [](LpgStore&, NodeId, NodeId, auto&) {}},
      {"node deleted with its edges first", 1, true,
       [](LpgStore& s, NodeId a, NodeId, auto&) {
         for (const AdjacencyPair& p : s.edges_from(a, Direction::Both)) s.delete_edge_at_epoch(p.second, E0);
         ASSERT_TRUE(s.delete_node_at_epoch(a, E0));
       }},
      {"node deleted at a commit with its edges, node first", 1, true,
       [](LpgStore& s, NodeId a, NodeId, auto&) {
         const TxId tx(5);
         const ReadView view = ReadView::for_tx(E0, tx);
         ASSERT_EQ(s.mark_node_deleted(a, view), LpgStore::MarkResult::Marked);
         std::vector<EdgeId> edges;
         for (const AdjacencyPair& p : s.edges_from(a, Direction::Both)) {
           if (s.mark_edge_deleted(p.second, view) == LpgStore::MarkResult::Marked) edges.push_back(p.second);
         }
         s.commit_node(a, tx, LATER, true);
         for (EdgeId e : edges) s.commit_edge(e, tx, LATER, true);
         s.epoch_counter()->advance();
         s.reclaim_deleted();
       }},
      {"node deleted, its edges left standing", 2, false,  // b->a still ends at it
       [](LpgStore& s, NodeId a, NodeId, auto&) { ASSERT_TRUE(s.delete_node_at_epoch(a, E0)); }},
      {"node deletion held back by an older reader", 1, false,
       [](LpgStore& s, NodeId a, NodeId, auto& pins) {
         pins.push_back(s.pin_reader());
         for (const AdjacencyPair& p : s.edges_from(a, Direction::Both)) s.delete_edge_at_epoch(p.second, LATER);
         s.delete_node_at_epoch(a, LATER);
         s.epoch_counter()->advance();
       }},
      {"edge out of a node created later", 3, false,
       [](LpgStore& s, NodeId, NodeId b, auto&) { edge(s, node(s, LATER), b); }},
      {"edge out of an id that never held a node", 3, false,
       [](LpgStore& s, NodeId, NodeId b, auto&) { edge(s, NodeId(500), b); }},
      {"pending edge out of the transaction's own node", 3, false,
       [](LpgStore& s, NodeId, NodeId b, auto&) { edge(s, node(s, kPendingEpoch, TxId(9)), b, kPendingEpoch, TxId(9)); }},
      {"committed edge out of a node created with it", 4, true,
       [](LpgStore& s, NodeId, NodeId b, auto&) {
         const TxId tx(9);
         const NodeId c = node(s, kPendingEpoch, tx);
         const EdgeId e = edge(s, c, b, kPendingEpoch, tx);
         s.commit_node(c, tx, LATER, false);
         s.commit_edge(e, tx, LATER, false);
         s.epoch_counter()->advance();
       }},
      {"node deleted while a pending deletion of its edge is rolled back", 1, false,
       [](LpgStore& s, NodeId a, NodeId b, auto&) {
         const TxId tx(3);
         std::vector<EdgeId> out;
         for (const AdjacencyPair& p : s.edges_from(a, Direction::Outgoing)) out.push_back(p.second);
         for (const AdjacencyPair& p : s.edges_from(a, Direction::Incoming)) s.delete_edge_at_epoch(p.second, E0);
         ASSERT_EQ(s.mark_edge_deleted(out[0], ReadView::for_tx(E0, tx)), LpgStore::MarkResult::Marked);
         ASSERT_TRUE(s.delete_node_at_epoch(a, E0));
         s.roll_back_edge(out[0], tx);
         (void)b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LpgStore s;
    const NodeId a = node(s), b = node(s);
    edge(s, a, b);
    edge(s, b, a);
    edge(s, b, b);
    std::vector<LpgStore::ReaderPin> pins;
    c.make(s, a, b, pins);
    VisibleGraph g(s);
    EXPECT_EQ(g.edge_count(), c.edges);
    EXPECT_EQ(s.listed_edges_whole(g.view()), c.whole);
    expect_one_graph(g);
    if (!pins.empty()) {
      pins.clear();  // the deletion is reclaimed now, and nothing is hidden any more
      VisibleGraph after(s);
      EXPECT_TRUE(s.listed_edges_whole(after.view()));
      EXPECT_EQ(after.edge_count(), c.edges);
      expect_one_graph(after);
    }
  }
}

TEST(VisibleGraphTest, in_degree_is_the_same_without_the_backward_index) {
  for (bool backward : {true, false}) {
    LpgStore s(LpgStoreConfig{1024, 4096, backward});
    const NodeId a = node(s), b = node(s), c = node(s, LATER);
    edge(s, a, b);
    edge(s, a, b);
    edge(s, b, b);
    edge(s, c, b);
    edge(s, a, b, LATER);
    VisibleGraph g(s);
    EXPECT_EQ(g.in_degree(b), 3u) << backward;
    EXPECT_EQ(g.in_degree(a), 0u) << backward;
    expect_one_graph(g);
  }
}

TEST(VisibleGraphTest, out_edge_walk_stops_when_asked) {
  LpgStore s;
  const NodeId a = node(s), b = node(s), c = node(s);
  edge(s, a, b);
  edge(s, a, c);
  edge(s, a, b);
  VisibleGraph g(s);
  std::vector<uint64_t> seen;
  g.for_each_out_edge(a, [&](NodeId t, EdgeId) { return seen.push_back(t.value), t != c; });
  EXPECT_EQ(seen, (std::vector<uint64_t>{b.value, c.value}));
}

}  // namespace
