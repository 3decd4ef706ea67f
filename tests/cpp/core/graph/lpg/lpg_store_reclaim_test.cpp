// What a committed deletion leaves (labels, label index entries, properties, adjacency entries,
// the slot) stays for readers older than it and is reclaimed when the last of them ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/graph/lpg/lpg_store.hpp"

namespace {

using namespace korvane_core;
using korvane_common::EpochId;
using korvane_common::ReadView;
using korvane_common::TxId;
using korvane_common::Value;

// A direct deletion as the database makes it: stamped at the next epoch, which then advances,
// then reclaimed if nobody older is left.
void delete_node_directly(LpgStore& s, NodeId n) {
  const EpochId at(s.current_epoch().value + 1);
  ASSERT_TRUE(s.delete_node_at_epoch(n, at));
  s.epoch_counter()->advance();
  s.reclaim_deleted();
}
void delete_edge_directly(LpgStore& s, EdgeId e) {
  const EpochId at(s.current_epoch().value + 1);
  ASSERT_TRUE(s.delete_edge_at_epoch(e, at));
  s.epoch_counter()->advance();
  s.reclaim_deleted();
}

struct Graph {
  LpgStore s;
  NodeId a, b;
  EdgeId ab;
  Graph() {
    a = s.create_node_versioned({"A", "B"}, s.current_epoch(), TxId::SYSTEM);
    b = s.create_node_versioned({"B"}, s.current_epoch(), TxId::SYSTEM);
    s.set_node_property(a, "k", Value::int64(1));
    ab = s.create_edge_versioned(a, b, "R", s.current_epoch(), TxId::SYSTEM);
    s.set_edge_property(ab, "w", Value::int64(2));
  }
  // Whether a reader at view sees a and ab whole.
  bool whole(const ReadView& view) const {
    auto n = s.get_node(a, view);
    auto e = s.get_edge(ab, view);
    std::vector<NodeId> by_label = s.nodes_by_label("A");
    return n && n->labels.size() == 2 && n->get_property("k") == Value::int64(1) && e && e->get_property("w") == Value::int64(2) &&
           s.edges_from(b, Direction::Incoming).size() == 1 && std::count(by_label.begin(), by_label.end(), a) == 1;
  }
  bool reclaimed() const {
    return !s.node_version(a) && !s.edge_version(ab) && s.nodes_by_label("A").empty() &&
           s.node_properties().count(a) == 0 && s.edge_properties().count(ab) == 0 &&
           s.edges_from(b, Direction::Incoming).empty() && s.deferred_deletions() == 0 &&
           s.listed_edges_visible(ReadView::at(s.current_epoch()));
  }
};

TEST(LpgStoreReclaimTest, with_no_older_reader_a_deletion_is_reclaimed_at_commit) {
  Graph g;
  delete_edge_directly(g.s, g.ab);
  delete_node_directly(g.s, g.a);
  EXPECT_TRUE(g.reclaimed());
}

TEST(LpgStoreReclaimTest, an_older_reader_sees_the_deleted_elements_whole_until_the_last_one_ends) {
  for (const bool first_ends_first : {true, false}) {
    SCOPED_TRACE(first_ends_first);
    Graph g;
    LpgStore::ReaderPin first = g.s.pin_reader();
    const ReadView seen = first.view();
    LpgStore::ReaderPin second = g.s.pin_reader();
    delete_edge_directly(g.s, g.ab);
    delete_node_directly(g.s, g.a);
    const ReadView now = ReadView::at(g.s.current_epoch());
    EXPECT_TRUE(g.whole(seen));
    EXPECT_FALSE(g.s.is_node_visible(g.a, now) || g.s.is_edge_visible(g.ab, now));
    EXPECT_EQ(g.s.node_count(), 1u);
    EXPECT_EQ(g.s.edge_count(), 0u);
    EXPECT_FALSE(g.s.listed_edges_visible(now));  // a listed edge that the current view must skip
    EXPECT_EQ(g.s.deferred_deletions(), 2u);
    (first_ends_first ? first : second).release();
    EXPECT_TRUE(g.whole(seen));
    (first_ends_first ? second : first).release();
    EXPECT_TRUE(g.reclaimed());
  }
}

TEST(LpgStoreReclaimTest, a_transactions_committed_deletion_waits_for_older_readers_too) {
  Graph g;
  LpgStore::ReaderPin older = g.s.pin_reader();
  const TxId tx(5);
  const ReadView mine = ReadView::for_tx(g.s.current_epoch(), tx);
  ASSERT_EQ(g.s.mark_edge_deleted(g.ab, mine), LpgStore::MarkResult::Marked);
  ASSERT_EQ(g.s.mark_node_deleted(g.a, mine), LpgStore::MarkResult::Marked);
  const EpochId at(g.s.current_epoch().value + 1);
  g.s.commit_edge(g.ab, tx, at, true);
  g.s.commit_node(g.a, tx, at, true);
  g.s.reclaim_deleted();  // the epoch is not reached yet: nothing goes
  EXPECT_EQ(g.s.deferred_deletions(), 2u);
  g.s.epoch_counter()->advance();
  g.s.reclaim_deleted();
  EXPECT_TRUE(g.whole(older.view()));
  older.release();
  EXPECT_TRUE(g.reclaimed());
}

// The queue holds 16 bytes per deleted element, drains in commit order up to the oldest pin,
// and gives its memory back when empty.
TEST(LpgStoreReclaimTest, the_queue_drains_up_to_the_oldest_reader) {
  LpgStore s;
  std::vector<NodeId> nodes;
  for (int i = 0; i < 3000; ++i) nodes.push_back(s.create_node_versioned({"N"}, s.current_epoch(), TxId::SYSTEM));
  std::vector<LpgStore::ReaderPin> pins;
  for (int i = 0; i < 3000; ++i) {
    if (i % 1000 == 0) pins.push_back(s.pin_reader());
    delete_node_directly(s, nodes[i]);
  }
  EXPECT_EQ(s.deferred_deletions(), 3000u);
  EXPECT_EQ(s.nodes_by_label("N").size(), 3000u);
  pins[1].release();  // not the oldest: nothing goes
  EXPECT_EQ(s.deferred_deletions(), 3000u);
  pins[0].release();  // now the oldest is the third, pinned before deletion 2000
  EXPECT_EQ(s.deferred_deletions(), 1000u);
  EXPECT_EQ(s.nodes_by_label("N").size(), 1000u);
  pins[2].release();
  EXPECT_EQ(s.deferred_deletions(), 0u);
  EXPECT_TRUE(s.nodes_by_label("N").empty());
  EXPECT_EQ(s.node_count(), 0u);
}

// Readers pinning and reading while another thread deletes and reclaims never see a deleted
// node without its label or property.
TEST(LpgStoreReclaimTest, concurrent_readers_never_see_a_node_half_reclaimed) {
  LpgStore s;
  constexpr int kNodes = 4000;
  std::vector<NodeId> nodes;
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(s.create_node_versioned({"P"}, s.current_epoch(), TxId::SYSTEM));
    s.set_node_property(nodes.back(), "k", Value::int64(1));
  }
  std::atomic<bool> done{false};
  std::atomic<int> broken{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      for (size_t i = r; !done.load(); i = (i + 7) % kNodes) {
        const LpgStore::ReaderPin pin = s.pin_reader();
        if (!s.is_node_visible(nodes[i], pin.view())) continue;
        if (s.node_property(nodes[i], "k", pin.view()) != Value::int64(1) ||
            s.node_has_label(nodes[i], "P", pin.view()) != true)
          broken.fetch_add(1);
      }
    });
  }
  for (NodeId n : nodes) delete_node_directly(s, n);
  done.store(true);
  for (auto& t : readers) t.join();
  s.reclaim_deleted();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(s.deferred_deletions(), 0u);
  EXPECT_TRUE(s.nodes_by_label("P").empty());
}

}  // namespace
