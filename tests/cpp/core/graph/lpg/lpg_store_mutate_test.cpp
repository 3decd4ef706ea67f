// Labels, properties, deletion, detach and rollback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/graph/lpg/lpg_store.hpp"

namespace {

using namespace korvane_core;
using korvane_common::Value;

const EpochId E0(0);

std::vector<uint64_t> sorted(std::vector<NodeId> ids) {
  std::vector<uint64_t> out;
  for (NodeId id : ids) out.push_back(id.value);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint64_t> edge_ids(const std::vector<AdjacencyPair>& pairs) {
  std::vector<uint64_t> out;
  for (const auto& p : pairs) out.push_back(p.second.value);
  return out;
}

TEST(LpgStoreLabelsTest, add_label_needs_a_node_visible_at_the_store_epoch) {
  LpgStore store;
  NodeId later = store.create_node_versioned({}, EpochId(1), TxId(3));
  EXPECT_FALSE(store.add_label(later, "L"));
  // The visibility test comes first, so the name does not even reach the dictionary.
  EXPECT_FALSE(store.label_id("L").has_value());
  EXPECT_TRUE(store.nodes_by_label("L").empty());
  EXPECT_FALSE(store.add_label(NodeId(99), "M"));
}

TEST(LpgStoreLabelsTest, add_and_remove_keep_set_index_and_count_in_step) {
  LpgStore store;
  NodeId n = store.create_node_versioned({"A"}, E0, TxId::SYSTEM);
  EXPECT_TRUE(store.add_label(n, "B"));
  EXPECT_FALSE(store.add_label(n, "B"));
  EXPECT_FALSE(store.add_label(n, "A"));
  EXPECT_EQ(store.nodes_by_label("B"), (std::vector<NodeId>{n}));
  EXPECT_EQ(store.node_version(n).value().data.label_count, 2u);

  EXPECT_FALSE(store.remove_label(n, "Never"));
  EXPECT_FALSE(store.label_id("Never").has_value());
  EXPECT_TRUE(store.remove_label(n, "A"));
  EXPECT_FALSE(store.remove_label(n, "A"));
  EXPECT_TRUE(store.nodes_by_label("A").empty());
  EXPECT_EQ(store.node_version(n).value().data.label_count, 1u);
  EXPECT_FALSE(store.node_has_label(n, "A", ReadView::at(E0)));
  EXPECT_TRUE(store.node_has_label(n, "B", ReadView::at(E0)));
}

TEST(LpgStoreLabelsTest, remove_label_on_an_invisible_node_changes_nothing) {
  LpgStore store;
  NodeId n = store.create_node_versioned({"A"}, EpochId(2), TxId(4));
  EXPECT_FALSE(store.remove_label(n, "A"));
  EXPECT_EQ(store.nodes_by_label("A"), (std::vector<NodeId>{n}));
}

TEST(LpgStorePropertiesTest, values_set_before_the_node_exists_belong_to_it) {
  LpgStore store;
  store.set_node_property(NodeId(0), "early", Value::int64(1));
  NodeId n = store.create_node_versioned({}, E0, TxId::SYSTEM);
  ASSERT_EQ(n, NodeId(0));
  EXPECT_EQ(store.get_node_at_epoch(n, E0).value().get_property("early"), Value::int64(1));
}

TEST(LpgStorePropertiesTest, property_count_follows_every_writer) {
  LpgStore store;
  NodeId n = store.create_node_versioned({}, E0, TxId::SYSTEM);
  store.set_node_property(n, "a", Value::int64(1));
  store.set_node_property(n, "b", Value::int64(2));
  store.set_node_property(n, "a", Value::int64(3));
  EXPECT_EQ(store.node_version(n).value().data.props_count, 2u);

  EXPECT_EQ(store.remove_node_property(n, "a"), Value::int64(3));
  EXPECT_EQ(store.remove_node_property(n, "a"), std::nullopt);
  EXPECT_EQ(store.node_version(n).value().data.props_count, 1u);

  // Writers that go to the storage directly refresh the count afterwards.
  store.node_properties().set(n, "c", Value::int64(4));
  store.node_properties().set(n, "d", Value::int64(5));
  EXPECT_EQ(store.node_version(n).value().data.props_count, 1u);
  store.refresh_node_props_count(n);
  EXPECT_EQ(store.node_version(n).value().data.props_count, 3u);
}

TEST(LpgStorePropertiesTest, edge_properties_and_key_count) {
  LpgStore store;
  NodeId n = store.create_node_versioned({}, E0, TxId::SYSTEM);
  EdgeId e = store.create_edge_versioned(n, n, "T", E0, TxId::SYSTEM);
  store.set_node_property(n, "weight", Value::int64(1));
  store.set_edge_property(e, "weight", Value::float64(2.0));
  EXPECT_EQ(store.property_key_count(), 2u);
  EXPECT_EQ(store.remove_edge_property(e, "weight"), Value::float64(2.0));
  EXPECT_EQ(store.remove_edge_property(e, "weight"), std::nullopt);
  EXPECT_EQ(store.property_key_count(), 2u);  // columns are never removed
}

TEST(LpgStoreDeleteTest, deleted_node_is_seen_whole_earlier_until_reclaimed) {
  LpgStore store;
  NodeId n = store.create_node_versioned({"A"}, E0, TxId::SYSTEM);
  store.set_node_property(n, "p", Value::int64(1));
  ASSERT_TRUE(store.delete_node_at_epoch(n, EpochId(2)));

  auto before = store.get_node_at_epoch(n, EpochId(1));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->labels.size(), 1u);
  EXPECT_EQ(before->get_property("p"), Value::int64(1));
  EXPECT_EQ(sorted(store.nodes_by_label("A")), std::vector<uint64_t>{n.value});
  EXPECT_FALSE(store.get_node_at_epoch(n, EpochId(2)).has_value());
  EXPECT_FALSE(store.delete_node_at_epoch(n, EpochId(2)));
  EXPECT_EQ(store.node_version(n).value().deleted_epoch, EpochId(2));
  EXPECT_EQ(store.deferred_deletions(), 1u);

  // Nothing goes before the epoch reaches the deletion's.
  store.epoch_counter()->advance();
  store.reclaim_deleted();
  EXPECT_TRUE(store.node_version(n).has_value());
  store.epoch_counter()->advance();
  store.reclaim_deleted();
  EXPECT_FALSE(store.node_version(n).has_value());
  EXPECT_TRUE(store.nodes_by_label("A").empty());
  EXPECT_EQ(store.node_properties().count(n), 0u);
  EXPECT_EQ(store.deferred_deletions(), 0u);
}

TEST(LpgStoreDeleteTest, deleting_below_an_existing_deletion_keeps_the_stamp) {
  LpgStore store;
  NodeId n = store.create_node_versioned({}, E0, TxId::SYSTEM);
  ASSERT_TRUE(store.delete_node_at_epoch(n, EpochId(5)));
  EXPECT_TRUE(store.delete_node_at_epoch(n, E0));
  EXPECT_EQ(store.node_version(n).value().deleted_epoch, EpochId(5));
  EXPECT_FALSE(store.delete_node_at_epoch(NodeId(42), E0));
}

TEST(LpgStoreDeleteTest, deleted_edge_leaves_both_indexes_and_loses_its_properties) {
  LpgStore store;
  NodeId a = store.create_node_versioned({}, E0, TxId::SYSTEM);
  NodeId b = store.create_node_versioned({}, E0, TxId::SYSTEM);
  EdgeId keep = store.create_edge_versioned(a, b, "T", E0, TxId::SYSTEM);
  EdgeId gone = store.create_edge_versioned(a, b, "T", E0, TxId::SYSTEM);
  store.set_edge_property(gone, "w", Value::int64(1));
  ASSERT_TRUE(store.delete_edge_at_epoch(gone, EpochId(3)));
  EXPECT_FALSE(store.delete_edge_at_epoch(gone, EpochId(3)));
  // Seen whole before the deletion epoch until reclaimed; listed meanwhile, so the every-listed-
  // edge-is-visible shortcut is off.
  auto earlier = store.get_edge_at_epoch(gone, EpochId(2));
  ASSERT_TRUE(earlier.has_value());
  EXPECT_EQ(earlier->get_property("w"), Value::int64(1));
  EXPECT_FALSE(store.get_edge_at_epoch(gone, EpochId(3)).has_value());
  EXPECT_EQ(edge_ids(store.edges_from(a, Direction::Outgoing)), (std::vector<uint64_t>{keep.value, gone.value}));
  EXPECT_FALSE(store.listed_edges_visible(ReadView::at(EpochId(3))));

  for (int i = 0; i < 3; ++i) store.epoch_counter()->advance();
  store.reclaim_deleted();
  EXPECT_TRUE(store.listed_edges_visible(ReadView::at(EpochId(3))));
  EXPECT_FALSE(store.edge_version(gone).has_value());
  EXPECT_EQ(store.edge_properties().count(gone), 0u);
  EXPECT_EQ(edge_ids(store.edges_from(a, Direction::Outgoing)), (std::vector<uint64_t>{keep.value}));
  EXPECT_EQ(edge_ids(store.edges_from(b, Direction::Incoming)), (std::vector<uint64_t>{keep.value}));
  EXPECT_EQ(store.forward_adjacency().deleted_count(), 1u);
  EXPECT_EQ(store.backward_adjacency()->deleted_count(), 1u);
}

TEST(LpgStoreDeleteTest, deleting_a_node_leaves_its_edges) {
  LpgStore store;
  NodeId a = store.create_node_versioned({}, E0, TxId::SYSTEM);
  NodeId b = store.create_node_versioned({}, E0, TxId::SYSTEM);
  EdgeId e = store.create_edge_versioned(a, b, "T", E0, TxId::SYSTEM);
  ASSERT_TRUE(store.delete_node_at_epoch(a, E0));
  EXPECT_EQ(edge_ids(store.edges_from(a, Direction::Outgoing)), (std::vector<uint64_t>{e.value}));
  EXPECT_TRUE(store.get_edge_at_epoch(e, E0).has_value());
}

TEST(LpgStoreDeleteTest, delete_node_edges_detaches_with_or_without_backward_index) {
  for (bool backward : {true, false}) {
    SCOPED_TRACE(backward ? "with backward index" : "without backward index");
    LpgStore store(LpgStoreConfig{1024, 4096, backward});
    NodeId a = store.create_node_versioned({}, E0, TxId::SYSTEM);
    NodeId b = store.create_node_versioned({}, E0, TxId::SYSTEM);
    EdgeId out = store.create_edge_versioned(a, b, "T", E0, TxId::SYSTEM);
    EdgeId in = store.create_edge_versioned(b, a, "T", E0, TxId::SYSTEM);
    EdgeId loop = store.create_edge_versioned(a, a, "T", E0, TxId::SYSTEM);
    EdgeId future = store.create_edge_versioned(a, b, "T", EpochId(5), TxId(3));  // not visible at 0
    EdgeId other = store.create_edge_versioned(b, b, "T", E0, TxId::SYSTEM);
    store.delete_node_edges(a);

    for (EdgeId e : {out, in, loop}) EXPECT_FALSE(store.get_edge_at_epoch(e, E0).has_value()) << e.value;
    EXPECT_TRUE(store.get_edge_at_epoch(future, EpochId(5)).has_value());
    EXPECT_TRUE(store.get_edge_at_epoch(other, E0).has_value());
    // Deleted at the store's epoch with no reader older: reclaimed at once.
    EXPECT_FALSE(store.edge_version(loop).has_value());
    EXPECT_EQ(store.deferred_deletions(), 0u);
    EXPECT_EQ(edge_ids(store.edges_from(a, Direction::Outgoing)), (std::vector<uint64_t>{future.value}));
    EXPECT_EQ(store.edge_count(), 1u);
  }
}

TEST(LpgStoreRollbackTest, discard_removes_only_the_versions_of_the_transaction) {
  LpgStore store;
  NodeId mine = store.create_node_versioned({"L"}, EpochId(1), TxId(5));
  store.set_node_property(mine, "p", Value::int64(1));
  NodeId other = store.create_node_versioned({"L"}, E0, TxId::SYSTEM);
  EdgeId e = store.create_edge_versioned(other, mine, "T", EpochId(1), TxId(5));
  // The transaction also deleted a node it did not create.
  ASSERT_TRUE(store.delete_node_at_epoch(other, EpochId(1)));

  store.discard_uncommitted_versions(TxId(5));
  for (const ReadView& view : {ReadView::at(EpochId(1)), ReadView::for_tx(E0, TxId(5)), ReadView::at(EpochId(100))}) {
    EXPECT_FALSE(store.get_node(mine, view).has_value());
    EXPECT_FALSE(store.get_edge(e, view).has_value());
  }
  EXPECT_FALSE(store.node_version(mine).has_value());
  // Index entries stay: the discarded node's, and the deleted one's until it is reclaimed.
  EXPECT_EQ(sorted(store.nodes_by_label("L")), (std::vector<uint64_t>{mine.value, other.value}));
  EXPECT_EQ(edge_ids(store.edges_from(other, Direction::Outgoing)), (std::vector<uint64_t>{e.value}));
  EXPECT_EQ(store.node_properties().get(mine, "p"), Value::int64(1));
  // The deletion it made stays, and its ids are not handed out again.
  EXPECT_EQ(store.node_version(other).value().deleted_epoch, EpochId(1));
  EXPECT_EQ(store.create_node_versioned({}, E0, TxId::SYSTEM), NodeId(2));
  EXPECT_EQ(store.create_edge_versioned(other, other, "T", E0, TxId::SYSTEM), EdgeId(1));
  EXPECT_EQ(store.node_count(), 2u);  // other (deleted at 1, still visible at 0) and the new one
}

// Writers and readers on every map at once: the lock order must never deadlock, and the counts
// must add up afterwards.
TEST(LpgStoreConcurrencyTest, mixed_operations_from_several_threads_finish_consistently) {
  LpgStore store;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 400;
  std::atomic<int> deleted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<AdjacencyPair> buffer;
      NodeId prev = store.create_node_versioned({"Start"}, E0, TxId::SYSTEM);
      for (int i = 0; i < kPerThread; ++i) {
        NodeId n = store.create_node_versioned({"N", i % 2 ? "Odd" : "Even"}, E0, TxId::SYSTEM);
        store.set_node_property(n, "i", Value::int64(i));
        EdgeId e = store.create_edge_versioned(prev, n, "NEXT", E0, TxId::SYSTEM);
        store.add_label(n, "Extra");
        store.remove_label(prev, "Extra");
        store.get_node_at_epoch(prev, E0);
        store.edges_from(prev, Direction::Both, buffer);
        store.node_property(n, "i", ReadView::at(E0));
        store.nodes_by_label("N");
        if (i % 10 == 0) {
          store.delete_node_edges(prev);
          if (store.delete_node_at_epoch(prev, E0)) deleted.fetch_add(1);
        }
        if (i % 50 == 0) {
          store.create_node_versioned({"Tx"}, E0, TxId(100 + t));
          store.discard_uncommitted_versions(TxId(100 + t));
          store.node_count();
        }
        store.get_edge_at_epoch(e, E0);
        prev = n;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.node_count(), static_cast<size_t>(kThreads * (kPerThread + 1) - deleted.load()));
  // Every thread deleted its start node (at i = 0) and then only "N" nodes, which lose their labels.
  EXPECT_EQ(store.nodes_by_label("N").size(), static_cast<size_t>(kThreads * kPerThread - (deleted.load() - kThreads)));
  EXPECT_EQ(store.nodes_by_label("Tx").size(), static_cast<size_t>(kThreads * (kPerThread / 50)));
  EXPECT_EQ(store.edge_count() + store.forward_adjacency().deleted_count(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace

namespace {

using korvane_common::kPendingEpoch;
using korvane_common::ReadView;

// A store at epoch 1 with committed nodes 0 ("Old", k=1) and 1, and edge 0 from 0 to 1; then
// transaction 7 creates node 2 ("New") and edge 1 (2 -> 0), and deletes node 1 and edge 0.
struct PendingFixture {
  LpgStore store;
  const TxId tx{7};
  NodeId old_node, other, made;
  EdgeId old_edge, made_edge;

  PendingFixture() {
    old_node = store.create_node_versioned({"Old"}, E0, TxId::SYSTEM);
    other = store.create_node_versioned({}, E0, TxId::SYSTEM);
    store.set_node_property(old_node, "k", Value::int64(1));
    old_edge = store.create_edge_versioned(old_node, other, "R", E0, TxId::SYSTEM);
    store.set_edge_property(old_edge, "w", Value::int64(2));
    store.epoch_counter()->advance();
    pin = store.epoch_counter()->pin_at(EpochId(1));
    made = store.create_node_versioned({"New"}, kPendingEpoch, tx);
    made_edge = store.create_edge_versioned(made, old_node, "R", kPendingEpoch, tx);
    EXPECT_EQ(store.mark_edge_deleted(old_edge, mine()), LpgStore::MarkResult::Marked);
    EXPECT_EQ(store.mark_node_deleted(other, mine()), LpgStore::MarkResult::Marked);
  }
  ~PendingFixture() { store.epoch_counter()->unpin(pin); }
  ReadView mine() const { return ReadView::for_tx(EpochId(1), tx); }
  // Transaction 7 is over: its view's pin goes and what it held back is reclaimed.
  void finish() {
    store.epoch_counter()->unpin(pin);
    store.reclaim_deleted();
  }
  void end(bool commit) {
    const EpochId at(store.current_epoch().value + 1);
    for (NodeId n : {made, other}) commit ? store.commit_node(n, tx, at, n == other) : store.roll_back_node(n, tx);
    for (EdgeId e : {made_edge, old_edge}) commit ? store.commit_edge(e, tx, at, e == old_edge) : store.roll_back_edge(e, tx);
    // The count changes only once the epoch reaches the commit's.
    EXPECT_EQ(store.node_count(), 2u);
    EXPECT_EQ(store.edge_count(), 1u);
    if (commit) store.epoch_counter()->advance();
    finish();
  }
  korvane_common::EpochCounter::Pin pin;  // transaction 7's view, pinned as the manager does
};

TEST(LpgStorePendingTest, pending_changes_are_the_transactions_own_until_it_ends) {
  PendingFixture f;
  LpgStore& s = f.store;
  const ReadView others[] = {ReadView::at(EpochId(1)), ReadView::for_tx(EpochId(1), TxId(8)), ReadView::at(EpochId(50))};
  EXPECT_TRUE(s.is_node_visible(f.made, f.mine()) && s.is_edge_visible(f.made_edge, f.mine()));
  EXPECT_FALSE(s.is_node_visible(f.other, f.mine()) || s.is_edge_visible(f.old_edge, f.mine()));
  for (const ReadView& v : others) {
    EXPECT_FALSE(s.is_node_visible(f.made, v) || s.is_edge_visible(f.made_edge, v));
    EXPECT_TRUE(s.is_node_visible(f.other, v) && s.is_edge_visible(f.old_edge, v));
  }
  // A second deleter finds the pending deletion and stamps nothing; an unseen node is absent.
  EXPECT_EQ(s.mark_node_deleted(f.other, ReadView::for_tx(EpochId(1), TxId(8))), LpgStore::MarkResult::Contended);
  EXPECT_EQ(s.mark_node_deleted(f.made, ReadView::for_tx(EpochId(1), TxId(8))), LpgStore::MarkResult::Absent);
  // Counts are of the committed state; the deleted edge keeps its property and adjacency entry.
  EXPECT_EQ(s.node_count(), 2u);
  EXPECT_EQ(s.edge_count(), 1u);
  EXPECT_EQ(s.edge_property(f.old_edge, "w", others[0]), Value::int64(2));
  EXPECT_EQ(edge_ids(s.edges_from(f.old_node, Direction::Both)), (std::vector<uint64_t>{0, 1}));
  // Pending edges turn the every-listed-edge-is-visible shortcut off for everyone.
  EXPECT_FALSE(s.listed_edges_visible(others[2]));
}

TEST(LpgStorePendingTest, commit_makes_everything_visible_at_its_epoch_and_rollback_takes_it_back) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    PendingFixture f;
    LpgStore& s = f.store;
    auto theirs = s.epoch_counter()->pin_at(EpochId(1));  // transaction 8's, as the manager pins it
    f.end(commit);
    const ReadView now = ReadView::at(s.current_epoch());
    const ReadView before = ReadView::for_tx(EpochId(1), TxId(8));  // began before the commit
    EXPECT_EQ(s.is_node_visible(f.made, now), commit);
    EXPECT_EQ(s.is_edge_visible(f.made_edge, now), commit);
    EXPECT_EQ(s.is_node_visible(f.other, now), !commit);
    EXPECT_EQ(s.is_edge_visible(f.old_edge, now), !commit);
    EXPECT_FALSE(s.is_node_visible(f.made, before));
    EXPECT_TRUE(s.is_node_visible(f.other, before));
    EXPECT_EQ(s.node_count(), 2u);  // made for other, or nothing changed
    EXPECT_EQ(s.edge_count(), 1u);
    if (commit) {
      // Transaction 8 still sees the deleted elements whole, the edge listed.
      EXPECT_EQ(s.edge_property(f.old_edge, "w", before), Value::int64(2));
      EXPECT_EQ(edge_ids(s.edges_from(f.old_node, Direction::Both)), (std::vector<uint64_t>{0, 1}));
      EXPECT_FALSE(s.listed_edges_visible(now));
      s.epoch_counter()->unpin(theirs);
      s.reclaim_deleted();
      EXPECT_TRUE(s.listed_edges_visible(now));
      // With no reader left from before, the deletions took everything with them.
      EXPECT_EQ(s.edge_property(f.old_edge, "w", before), std::nullopt);
      EXPECT_EQ(edge_ids(s.edges_from(f.old_node, Direction::Both)), (std::vector<uint64_t>{1}));
      EXPECT_EQ(s.node_version(f.made).value().created_epoch, EpochId(2));
      EXPECT_FALSE(s.node_version(f.other).has_value());
      EXPECT_EQ(sorted(s.nodes_by_label("New")), std::vector<uint64_t>{f.made.value});
    } else {
      // Nothing of the transaction is left: no version, no label index entry, no listed edge.
      EXPECT_FALSE(s.node_version(f.made).has_value());
      EXPECT_FALSE(s.edge_version(f.made_edge).has_value());
      EXPECT_FALSE(s.node_version(f.other).value().deleted_epoch.has_value());
      EXPECT_TRUE(s.nodes_by_label("New").empty());
      EXPECT_EQ(edge_ids(s.edges_from(f.old_node, Direction::Both)), (std::vector<uint64_t>{0}));
      EXPECT_EQ(s.edge_property(f.old_edge, "w", now), Value::int64(2));
      EXPECT_TRUE(s.listed_edges_visible(now));
      s.epoch_counter()->unpin(theirs);
    }
  }
}

TEST(LpgStorePendingTest, a_committed_deletion_replaces_another_transactions_pending_one) {
  PendingFixture f;
  LpgStore& s = f.store;
  // A direct deletion (committed at epoch 2) of the edge transaction 7 deletes pending.
  ASSERT_TRUE(s.delete_edge_at_epoch(f.old_edge, EpochId(2)));
  s.epoch_counter()->advance();
  EXPECT_EQ(s.edge_version(f.old_edge).value().deleted_epoch, EpochId(2));
  EXPECT_EQ(s.edge_count(), 0u);
  // Transaction 7's rollback leaves the committed deletion alone.
  s.roll_back_edge(f.old_edge, f.tx);
  s.roll_back_edge(f.made_edge, f.tx);
  EXPECT_EQ(s.edge_version(f.old_edge).value().deleted_epoch, EpochId(2));
  f.finish();
  EXPECT_FALSE(s.edge_version(f.old_edge).has_value());
  EXPECT_TRUE(s.listed_edges_visible(ReadView::at(s.current_epoch())));
}

// A second transaction deleting what the first has pending no longer sees it either, whichever
// of them commits or rolls back first; the edge fast path comes back once both have ended.
TEST(LpgStorePendingTest, a_second_deleter_stops_seeing_the_element_in_every_order) {
  for (const bool second_commits_first : {false, true}) {
    PendingFixture f;
    LpgStore& s = f.store;
    const TxId u{8};
    const ReadView theirs = ReadView::for_tx(EpochId(1), u);
    EXPECT_EQ(s.mark_edge_deleted(f.old_edge, theirs), LpgStore::MarkResult::Contended);
    EXPECT_EQ(s.mark_node_deleted(f.other, theirs), LpgStore::MarkResult::Contended);
    EXPECT_FALSE(s.is_edge_visible(f.old_edge, theirs));
    EXPECT_FALSE(s.is_node_visible(f.other, theirs));
    EXPECT_EQ(s.mark_edge_deleted(f.old_edge, theirs), LpgStore::MarkResult::Absent);
    if (second_commits_first) {
      const EpochId at(s.current_epoch().value + 1);
      s.commit_edge(f.old_edge, u, at, true);
      s.commit_node(f.other, u, at, true);
      s.epoch_counter()->advance();
      // The first transaction's view is older than that commit, yet its own deletion holds.
      EXPECT_FALSE(s.is_edge_visible(f.old_edge, f.mine()));
      EXPECT_FALSE(s.is_node_visible(f.other, f.mine()));
      EXPECT_TRUE(s.is_node_visible(f.other, ReadView::at(EpochId(1))));
      // Refused for the conflict, so rolled back.
      for (NodeId n : {f.made, f.other}) s.roll_back_node(n, f.tx);
      for (EdgeId e : {f.made_edge, f.old_edge}) s.roll_back_edge(e, f.tx);
      EXPECT_TRUE(s.is_node_visible(f.other, ReadView::at(EpochId(1))));
      EXPECT_EQ(s.node_count(), 1u);
      f.finish();
    } else {
      f.end(false);
      // The deletion passes to the second transaction, pending as it was.
      EXPECT_FALSE(s.is_edge_visible(f.old_edge, theirs));
      EXPECT_TRUE(s.is_edge_visible(f.old_edge, ReadView::at(s.current_epoch())));
      EXPECT_FALSE(s.listed_edges_visible(ReadView::at(s.current_epoch())));
      s.roll_back_edge(f.old_edge, u);
      s.roll_back_node(f.other, u);
      EXPECT_TRUE(s.is_edge_visible(f.old_edge, theirs));
      EXPECT_TRUE(s.is_node_visible(f.other, theirs));
    }
    EXPECT_TRUE(s.listed_edges_visible(ReadView::at(s.current_epoch()))) << second_commits_first;
  }
}

// Any number of deleters behind one deletion, and a direct deletion over them all: none of the
// transactions sees the element again until it ends.
TEST(LpgStorePendingTest, every_deleter_behind_a_deletion_stops_seeing_it) {
  PendingFixture f;
  LpgStore& s = f.store;
  const std::vector<TxId> behind{TxId{8}, TxId{9}, TxId{10}};
  for (TxId t : behind) EXPECT_EQ(s.mark_node_deleted(f.other, ReadView::for_tx(EpochId(1), t)), LpgStore::MarkResult::Contended);
  ASSERT_TRUE(s.delete_node_at_epoch(f.other, EpochId(2)));
  s.epoch_counter()->advance();
  for (TxId t : behind) EXPECT_FALSE(s.is_node_visible(f.other, ReadView::for_tx(EpochId(1), t))) << t.value;
  EXPECT_FALSE(s.is_node_visible(f.other, f.mine()));
  EXPECT_TRUE(s.is_node_visible(f.other, ReadView::at(EpochId(1))));
  // As each one ends (rolled back for the conflict), its view of the older epoch sees it again.
  s.roll_back_node(f.other, behind[1]);
  EXPECT_TRUE(s.is_node_visible(f.other, ReadView::for_tx(EpochId(1), behind[1])));
  EXPECT_FALSE(s.is_node_visible(f.other, ReadView::for_tx(EpochId(1), behind[2])));
}

}  // namespace

// A direct write's one-pass creation must leave what the step-by-step creation leaves: the same
// version, label set, label index, properties, property count and counts, before and after the
// epoch reaches the creation's stamp.
TEST(LpgStoreCreationTest, one_pass_creation_leaves_what_the_steps_leave) {
  using korvane_common::MapEntry;
  struct Case {
    std::vector<std::string> labels;
    std::vector<MapEntry> props;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"Person"}, {{"name", Value::string("a")}, {"age", Value::int64(3)}}},
      {{"B", "A", "B"}, {{"x", Value::int64(1)}, {"x", Value::int64(2)}}},
      {{"A"}, {{"w", Value::float64(1.5)}}},
  };
  LpgStore steps, fused;
  for (const Case& c : cases) {
    const NodeId a = steps.reserve_node_id(), b = fused.reserve_node_id();
    ASSERT_EQ(a, b);
    const EpochId at(steps.current_epoch().value + 1);
    for (const auto& [k, v] : c.props) steps.node_properties().set(a, k, v);
    steps.create_node_with_id_at(a, c.labels, at);
    if (!c.props.empty()) steps.refresh_node_props_count(a);

    std::vector<std::string_view> names(c.labels.begin(), c.labels.end());
    std::vector<MapEntry> props = c.props;
    LabelNames label_names;
    ASSERT_TRUE(fused.create_node_with_props_at(b, names, props, at, label_names));

    for (LpgStore* s : {&steps, &fused}) {
      EXPECT_EQ(s->node_count(), a.value);  // not counted before the epoch reaches it
      EXPECT_FALSE(s->get_node_at_epoch(a, s->current_epoch()).has_value());
      s->epoch_counter()->advance();
    }
    ASSERT_EQ(steps.node_count(), fused.node_count());
    const auto va = steps.node_version(a), vb = fused.node_version(b);
    ASSERT_TRUE(va && vb);
    EXPECT_EQ(va->data.label_count, vb->data.label_count);
    EXPECT_EQ(va->data.props_count, vb->data.props_count);
    EXPECT_EQ(va->created_epoch, vb->created_epoch);
    const auto na = steps.get_node_at_epoch(a, steps.current_epoch());
    const auto nb = fused.get_node_at_epoch(b, fused.current_epoch());
    ASSERT_TRUE(na && nb);
    EXPECT_EQ(na->labels, nb->labels);
    EXPECT_EQ(std::vector<SharedText>(label_names.begin(), label_names.end()), nb->labels);
    EXPECT_EQ(na->properties, nb->properties);
    for (const std::string& l : c.labels) EXPECT_EQ(sorted(steps.nodes_by_label(l)), sorted(fused.nodes_by_label(l)));
  }

  // Edges likewise, with and without properties.
  for (bool with_props : {false, true}) {
    const EdgeId a = steps.reserve_edge_id(), b = fused.reserve_edge_id();
    const EpochId at(steps.current_epoch().value + 1);
    std::vector<MapEntry> props;
    if (with_props) props = {{"w", Value::float64(0.5)}, {"w", Value::float64(2.5)}, {"k", Value::string("x")}};
    for (const auto& [k, v] : props) steps.edge_properties().set(a, k, v);
    steps.create_edge_with_id_at(a, NodeId(1), NodeId(2), "KNOWS", at);
    ASSERT_TRUE(fused.create_edge_with_props_at(b, NodeId(1), NodeId(2), "KNOWS", props, at));
    for (LpgStore* s : {&steps, &fused}) s->epoch_counter()->advance();
    EXPECT_EQ(steps.edge_count(), fused.edge_count());
    const auto ea = steps.get_edge_at_epoch(a, steps.current_epoch());
    const auto eb = fused.get_edge_at_epoch(b, fused.current_epoch());
    ASSERT_TRUE(ea && eb);
    EXPECT_EQ(ea->edge_type, eb->edge_type);
    EXPECT_EQ(ea->properties, eb->properties);
    EXPECT_EQ(edge_ids(steps.edges_from(NodeId(1), Direction::Outgoing)), edge_ids(fused.edges_from(NodeId(1), Direction::Outgoing)));
  }
}
