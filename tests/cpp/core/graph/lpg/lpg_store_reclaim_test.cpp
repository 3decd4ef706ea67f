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

namespace {

// Churn as a long-running program makes it: elements made and deleted again, nothing left
// between rounds. Once the first rounds have sized what stays (directories, a spare segment per
// map), the store's bytes do not grow by a round, and what a round made is given back.
TEST(LpgStoreReclaimTest, churn_gives_back_what_every_round_made) {
  enum class Kind { NodesWithEdges, Nodes, EdgesOnFixedNodes };
  constexpr int kPerRound = 4000;
  for (const Kind kind : {Kind::NodesWithEdges, Kind::Nodes, Kind::EdgesOnFixedNodes}) {
    SCOPED_TRACE(static_cast<int>(kind));
    LpgStore s;
    std::vector<NodeId> fixed;
    if (kind == Kind::EdgesOnFixedNodes) {
      for (int i = 0; i < 1000; ++i) fixed.push_back(s.create_node_versioned({"F"}, s.current_epoch(), TxId::SYSTEM));
    }
    const size_t empty = s.memory_footprint().total();
    std::vector<size_t> after;
    size_t peak = 0;
    for (int round = 0; round < 6; ++round) {
      std::vector<NodeId> nodes;
      std::vector<EdgeId> edges;
      if (kind == Kind::EdgesOnFixedNodes) {
        for (int i = 0; i < kPerRound; ++i) {
          edges.push_back(s.create_edge_versioned(fixed[i % 1000], fixed[(i * 7 + 1) % 1000], "R", s.current_epoch(), TxId::SYSTEM));
          s.set_edge_property(edges.back(), "w", Value::int64(i));
        }
      } else {
        for (int i = 0; i < kPerRound; ++i) {
          nodes.push_back(s.create_node_versioned({"P", "Q"}, s.current_epoch(), TxId::SYSTEM));
          s.set_node_property(nodes.back(), "k", Value::string("a value long enough to be held on the heap"));
        }
        if (kind == Kind::NodesWithEdges) {
          for (int i = 0; i < kPerRound; ++i) {
            // Short lists, and one hub whose list is long enough to be compacted in steps.
            edges.push_back(s.create_edge_versioned(nodes[i], nodes[(i * 7 + 1) % kPerRound], "R", s.current_epoch(), TxId::SYSTEM));
            edges.push_back(s.create_edge_versioned(nodes[0], nodes[i], "H", s.current_epoch(), TxId::SYSTEM));
          }
        }
      }
      peak = std::max(peak, s.memory_footprint().total());
      for (EdgeId e : edges) delete_edge_directly(s, e);
      for (NodeId n : nodes) delete_node_directly(s, n);
      ASSERT_EQ(s.node_count(), fixed.size());
      ASSERT_EQ(s.edge_count(), 0u);
      after.push_back(s.memory_footprint().total());
    }
    const LpgStore::MemoryFootprint f = s.memory_footprint();
    EXPECT_EQ(f.queued, 0u);
    EXPECT_LE(after.back(), after[2]) << "a round left memory behind";
    EXPECT_LE(after.back() - empty, peak / 4) << "slots " << f.slots << " stamps " << f.stamps << " labels " << f.label_index
                                               << " properties " << f.properties << " adjacency " << f.adjacency;
    for (NodeId n : fixed) EXPECT_TRUE(s.edges_from(n, Direction::Both).empty());
    EXPECT_EQ(s.forward_adjacency().footprint().tombstones, 0u);
  }
}

// Readers pinned at several ages while edges out of one node are deleted in steps and the node's
// list is compacted as the oldest readers end: each reader sees, to its end, exactly the edges
// that existed at its epoch, in the order they were made, with their properties.
TEST(LpgStoreReclaimTest, readers_of_every_age_see_their_edges_while_adjacency_is_compacted) {
  LpgStore s;
  const NodeId hub = s.create_node_versioned({"H"}, s.current_epoch(), TxId::SYSTEM);
  std::vector<NodeId> leaves;
  std::vector<EdgeId> edges;
  for (int i = 0; i < 300; ++i) {
    leaves.push_back(s.create_node_versioned({"L"}, s.current_epoch(), TxId::SYSTEM));
    edges.push_back(s.create_edge_versioned(hub, leaves.back(), "R", s.current_epoch(), TxId::SYSTEM));
    s.set_edge_property(edges.back(), "i", Value::int64(i));
  }
  // The edges each reader must see: (leaf, edge) in order of making, by the reader's epoch.
  auto live_at = [&](const std::vector<bool>& gone) {
    std::vector<AdjacencyPair> out;
    for (size_t i = 0; i < edges.size(); ++i) {
      if (!gone[i]) out.emplace_back(leaves[i], edges[i]);
    }
    return out;
  };
  auto seen_by = [&](const ReadView& view) {
    std::vector<AdjacencyPair> out;
    for (const AdjacencyPair& p : s.edges_from(hub, Direction::Outgoing)) {
      if (!s.is_edge_visible(p.second, view)) continue;
      const std::optional<Edge> e = s.get_edge(p.second, view);
      EXPECT_TRUE(e && e->get_property("i").has_value()) << p.second.value;
      out.push_back(p);
    }
    // The incoming side of every leaf agrees.
    for (size_t i = 0; i < leaves.size(); ++i) {
      size_t in = 0;
      for (const AdjacencyPair& p : s.edges_from(leaves[i], Direction::Incoming)) in += s.is_edge_visible(p.second, view);
      EXPECT_EQ(in, size_t(std::find(out.begin(), out.end(), AdjacencyPair(leaves[i], edges[i])) != out.end()));
    }
    return out;
  };
  struct Reader {
    LpgStore::ReaderPin pin;
    std::vector<AdjacencyPair> expected;
  };
  std::vector<Reader> readers;
  std::vector<bool> gone(edges.size(), false);
  // Four steps: a reader pinned, then every third edge of a residue class deleted (interleaved,
  // so compaction must keep the survivors' order).
  for (int step = 0; step < 4; ++step) {
    readers.push_back(Reader{s.pin_reader(), live_at(gone)});
    for (size_t i = static_cast<size_t>(step); i < edges.size(); i += 4) {
      if (step == 3 && i % 8 == 7) continue;  // a few survive
      delete_edge_directly(s, edges[i]);
      gone[i] = true;
    }
  }
  const std::vector<AdjacencyPair> survivors = live_at(gone);
  auto check_all = [&] {
    for (const Reader& r : readers) {
      if (r.pin.pinned()) {
        EXPECT_EQ(seen_by(r.pin.view()), r.expected) << "reader at " << r.pin.epoch().value;
      }
    }
    EXPECT_EQ(seen_by(ReadView::at(s.current_epoch())), survivors);
  };
  check_all();
  // Ended out of age order: the second, then the oldest (which lets the first steps go), then the
  // rest; every reader still open keeps its view whatever compaction ran.
  for (const size_t end : {size_t{1}, size_t{0}, size_t{3}, size_t{2}}) {
    readers[end].pin.release();
    check_all();
  }
  EXPECT_EQ(s.deferred_deletions(), 0u);
  // What was deleted has left the lists themselves, bar tombstones under a quarter of the list
  // (each leaf's incoming entry went at once: a short list drops it).
  EXPECT_EQ(s.edges_from(hub, Direction::Outgoing), survivors);
  const ChunkedAdjacency::Footprint f = s.forward_adjacency().footprint();
  EXPECT_EQ(f.entries - f.tombstones, survivors.size());
  EXPECT_LT(4 * f.tombstones, f.entries);
  EXPECT_EQ(s.backward_adjacency()->footprint().entries, survivors.size());
  EXPECT_EQ(s.backward_adjacency()->footprint().tombstones, 0u);
}

}  // namespace
