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
  EXPECT_EQ(store.node_version(n)->data.label_count, 2u);

  EXPECT_FALSE(store.remove_label(n, "Never"));
  EXPECT_FALSE(store.label_id("Never").has_value());
  EXPECT_TRUE(store.remove_label(n, "A"));
  EXPECT_FALSE(store.remove_label(n, "A"));
  EXPECT_TRUE(store.nodes_by_label("A").empty());
  EXPECT_EQ(store.node_version(n)->data.label_count, 1u);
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
  EXPECT_EQ(store.get_node_at_epoch(n, E0)->get_property("early"), Value::int64(1));
}

TEST(LpgStorePropertiesTest, property_count_follows_every_writer) {
  LpgStore store;
  NodeId n = store.create_node_versioned({}, E0, TxId::SYSTEM);
  store.set_node_property(n, "a", Value::int64(1));
  store.set_node_property(n, "b", Value::int64(2));
  store.set_node_property(n, "a", Value::int64(3));
  EXPECT_EQ(store.node_version(n)->data.props_count, 2u);

  EXPECT_EQ(store.remove_node_property(n, "a"), Value::int64(3));
  EXPECT_EQ(store.remove_node_property(n, "a"), std::nullopt);
  EXPECT_EQ(store.node_version(n)->data.props_count, 1u);

  // Writers that go to the storage directly refresh the count afterwards.
  store.node_properties().set(n, "c", Value::int64(4));
  store.node_properties().set(n, "d", Value::int64(5));
  EXPECT_EQ(store.node_version(n)->data.props_count, 1u);
  store.refresh_node_props_count(n);
  EXPECT_EQ(store.node_version(n)->data.props_count, 3u);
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

TEST(LpgStoreDeleteTest, deleted_node_is_seen_earlier_without_labels_or_properties) {
  LpgStore store;
  NodeId n = store.create_node_versioned({"A"}, E0, TxId::SYSTEM);
  store.set_node_property(n, "p", Value::int64(1));
  ASSERT_TRUE(store.delete_node_at_epoch(n, EpochId(2)));

  auto before = store.get_node_at_epoch(n, EpochId(1));
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(before->labels.empty());
  EXPECT_TRUE(before->properties.empty());
  EXPECT_TRUE(store.nodes_by_label("A").empty());
  EXPECT_FALSE(store.get_node_at_epoch(n, EpochId(2)).has_value());
  EXPECT_FALSE(store.delete_node_at_epoch(n, EpochId(2)));
  EXPECT_EQ(store.node_version(n)->deleted_epoch, EpochId(2));
}

TEST(LpgStoreDeleteTest, deleting_below_an_existing_deletion_keeps_the_stamp) {
  LpgStore store;
  NodeId n = store.create_node_versioned({}, E0, TxId::SYSTEM);
  ASSERT_TRUE(store.delete_node_at_epoch(n, EpochId(5)));
  EXPECT_TRUE(store.delete_node_at_epoch(n, E0));
  EXPECT_EQ(store.node_version(n)->deleted_epoch, EpochId(5));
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

  EXPECT_EQ(edge_ids(store.edges_from(a, Direction::Outgoing)), (std::vector<uint64_t>{keep.value}));
  EXPECT_EQ(edge_ids(store.edges_from(b, Direction::Incoming)), (std::vector<uint64_t>{keep.value}));
  EXPECT_EQ(store.forward_adjacency().deleted_count(), 1u);
  EXPECT_EQ(store.backward_adjacency()->deleted_count(), 1u);
  // The version is still seen before the deletion epoch, without its properties.
  auto earlier = store.get_edge_at_epoch(gone, EpochId(2));
  ASSERT_TRUE(earlier.has_value());
  EXPECT_TRUE(earlier->properties.empty());
  EXPECT_FALSE(store.get_edge_at_epoch(gone, EpochId(3)).has_value());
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
    EXPECT_EQ(store.edge_version(loop)->deleted_epoch, E0);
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
  EXPECT_EQ(sorted(store.nodes_by_label("L")), (std::vector<uint64_t>{mine.value}));  // index entry stays
  EXPECT_EQ(edge_ids(store.edges_from(other, Direction::Outgoing)), (std::vector<uint64_t>{e.value}));
  EXPECT_EQ(store.node_properties().get(mine, "p"), Value::int64(1));
  // The deletion it made stays, and its ids are not handed out again.
  EXPECT_EQ(store.node_version(other)->deleted_epoch, EpochId(1));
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
