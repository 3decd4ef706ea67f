// Creation, dictionaries, visibility and reads of the store, including the narrow accessors and
// the id-preserving creations used by replay.
#include "core/graph/lpg/lpg_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

namespace {

using namespace korvane_core;
using korvane_common::Value;

// A fresh store's epoch is 0, so an element created at E0 by a committed writer is visible at once
// and the tests need not advance the epoch counter.
const EpochId E0(0);

// Sorting makes comparisons independent of the order in which the store returns labels. Duplicates
// are kept on purpose: a label stored twice would show up as an extra string and fail the
// comparison.
std::vector<std::string> texts(const std::vector<SharedText>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.emplace_back(n.text());
  std::sort(out.begin(), out.end());
  return out;
}

// Takes the ids in whatever order an index yields them and returns the raw values in ascending
// order. Nothing is deduplicated, so an id listed twice under one label is caught.
std::vector<uint64_t> sorted(std::vector<NodeId> ids) {
  std::vector<uint64_t> out;
  for (NodeId id : ids) out.push_back(id.value);
  std::sort(out.begin(), out.end());
  return out;
}

// The first member is the neighbour, the second the edge: pair(1, 0) means "node 1, reached over
// edge 0". In an incoming list the neighbour is the edge's source.
AdjacencyPair pair(uint64_t n, uint64_t e) { return {NodeId(n), EdgeId(e)}; }

TEST(LpgStoreTest, fresh_store_is_empty) {
  LpgStore store;
  EXPECT_EQ(store.node_count(), 0u);
  EXPECT_EQ(store.edge_count(), 0u);
  EXPECT_TRUE(store.node_ids().empty());
  EXPECT_FALSE(store.get_node_at_epoch(NodeId(0), E0).has_value());
  EXPECT_EQ(store.current_epoch(), E0);
  EXPECT_NE(store.backward_adjacency(), nullptr);
  // The third config field switches the backward index. With it off the accessor returns null, so
  // callers have to test the pointer before using it.
  EXPECT_EQ(LpgStore(LpgStoreConfig{1024, 4096, false}).backward_adjacency(), nullptr);
}

// The counter follows the highest id used: after 0 and 1, replaying 10 moves it to 11, the next
// creation takes 11 and leaves 12, and replaying 3 afterwards does not pull it back. Lowering it
// would make later creations hand out ids that already belong to nodes.
TEST(LpgStoreTest, ids_are_dense_and_replay_raises_the_counter_without_lowering_it) {
  LpgStore store;
  EXPECT_EQ(store.create_node_versioned({}, E0, TxId::SYSTEM), NodeId(0));
  EXPECT_EQ(store.create_node_versioned({}, E0, TxId::SYSTEM), NodeId(1));
  EXPECT_TRUE(store.create_node_with_id(NodeId(10), {"A"}));
  EXPECT_EQ(store.create_node_versioned({}, E0, TxId::SYSTEM), NodeId(11));
  EXPECT_TRUE(store.create_node_with_id(NodeId(3), {}));
  EXPECT_EQ(store.next_node_id(), 12u);

  // Edges count separately from nodes: the first edge gets 0 although the node counter is at 12.
  // Replaying edge 5 then makes 6 the next id.
  EXPECT_EQ(store.create_edge_versioned(NodeId(0), NodeId(1), "T", E0, TxId::SYSTEM), EdgeId(0));
  EXPECT_TRUE(store.create_edge_with_id(EdgeId(5), NodeId(0), NodeId(1), "T"));
  EXPECT_EQ(store.create_edge_versioned(NodeId(0), NodeId(1), "T", E0, TxId::SYSTEM), EdgeId(6));

  // Replayed creations are stamped with the store's epoch and TxId::SYSTEM.
  auto v = store.node_version(NodeId(10));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->created_epoch, E0);
  EXPECT_EQ(v->created_by, TxId::SYSTEM);
  // The five are 0, 1, 10, 11 and 3. The ids skipped between them are holes and do not count as
  // nodes.
  EXPECT_EQ(store.node_count(), 5u);
}

// One table of views is run through the reads that take a view, a transaction or a plain epoch, so
// that a change to the visibility rule in one of them alone makes the test fail.
TEST(LpgStoreTest, visibility_of_a_node_through_every_read) {
  // Node 0: created by tx 7 at epoch 3, deleted at epoch 9. Node 1: created by SYSTEM at 4.
  // Node 2: created by tx 7, pending (not committed).
  LpgStore store;
  store.create_node_versioned({"L"}, EpochId(3), TxId(7));
  store.create_node_versioned({"L"}, EpochId(4), TxId::SYSTEM);
  store.create_node_versioned({"L"}, korvane_common::kPendingEpoch, TxId(7));
  // The deletion is stamped with an epoch the store has not reached. It succeeds and only bounds
  // the version's life; readers below epoch 9 still get the node.
  ASSERT_TRUE(store.delete_node_at_epoch(NodeId(0), EpochId(9)));
  // Each property holds its node's own id, so a read that returned another node's properties would
  // be noticed. Setting it works on the pending node and on the one with a deletion stamp too.
  for (uint64_t n = 0; n < 3; ++n) store.set_node_property(NodeId(n), "p", Value::int64(static_cast<int64_t>(n)));

  // The expected answer belongs to the node and view together, and is the same for each form of
  // read tried below.
  struct Case {
    uint64_t node;
    ReadView view;
    bool visible;
  };
  // Node 0 lives in the half-open range [3, 9): epochs 3 and 8 see it, 2 and 9 do not. Node 2 is
  // pending, so no epoch reaches it, not even 1000, and only transaction 7 sees it, already at
  // epoch 0. Node 3 was never created and must read as absent, not fail.
  const Case cases[] = {
      {0, ReadView::for_tx(EpochId(2), TxId(8)), false},
      {0, ReadView::for_tx(EpochId(3), TxId(8)), true},
      {0, ReadView::for_tx(EpochId(8), TxId(8)), true},
      {0, ReadView::for_tx(EpochId(9), TxId(8)), false},
      {0, ReadView::for_tx(EpochId(0), TxId(7)), false},  // committed: its creator reads by epoch
      {0, ReadView::for_tx(EpochId(5), TxId(7)), true},
      {0, ReadView::at(EpochId(8)), true},
      {1, ReadView::at(EpochId(0)), false},
      {1, ReadView::at(EpochId(4)), true},
      {1, ReadView::for_tx(EpochId(0), TxId::SYSTEM), false},
      {2, ReadView::at(EpochId(4)), false},
      {2, ReadView::at(EpochId(1000)), false},
      {2, ReadView::for_tx(EpochId(0), TxId(7)), true},
      {2, ReadView::for_tx(EpochId(0), TxId(8)), false},
      {3, ReadView::at(EpochId(100)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "node " << c.node << " epoch " << c.view.epoch.value << " tx "
                                    << (c.view.tx ? std::to_string(c.view.tx->value) : "none"));
    EXPECT_EQ(store.get_node(NodeId(c.node), c.view).has_value(), c.visible);
    EXPECT_EQ(store.is_node_visible(NodeId(c.node), c.view), c.visible);
    // A read into containers that hold something already appends only what it sees.
    LabelNames labels{SharedText("kept")};
    std::vector<korvane_common::MapEntry> props{{korvane_common::PropertyKey("kept"), Value::int64(-1)}};
    EXPECT_EQ(store.read_node(NodeId(c.node), c.view, labels, props), c.visible);
    // One entry was there before the read and "L" is the node's single label, so a visible node
    // gives 2. An invisible one must leave both containers as they were.
    EXPECT_EQ(labels.size(), c.visible ? 2u : 1u);
    ASSERT_EQ(props.size(), c.visible ? 2u : 1u);
    // Index 0 still holds the "kept" entry, so the node's own property is at index 1.
    if (c.visible) {
      EXPECT_EQ(props[1].second, Value::int64(static_cast<int64_t>(c.node)));
    }
    // The older forms take the epoch and transaction as separate arguments. A view with a
    // transaction corresponds to the versioned read, one without to the read at an epoch, and
    // dereferencing the transaction is valid only in the first branch.
    if (c.view.tx) {
      EXPECT_EQ(store.get_node_versioned(NodeId(c.node), c.view.epoch, *c.view.tx).has_value(), c.visible);
    } else {
      EXPECT_EQ(store.get_node_at_epoch(NodeId(c.node), c.view.epoch).has_value(), c.visible);
    }
  }
  // The store's own epoch is 0: none of them counts there.
  EXPECT_EQ(store.node_count(), 0u);
  EXPECT_TRUE(store.node_ids().empty());
  // The label index applies no visibility test (node 0 keeps its labels until its deletion, at
  // an epoch not reached, is reclaimed).
  EXPECT_EQ(sorted(store.nodes_by_label("L")), (std::vector<uint64_t>{0, 1, 2}));
}

// Two numbers differ by design: {"A", "A", "B"} gives a set of two labels, while the record's
// label_count is 3, the length of the list passed in. Code that needs the size of the set must not
// take it from the record.
TEST(LpgStoreTest, labels_are_a_set_while_the_record_counts_the_names_given) {
  LpgStore store;
  NodeId n = store.create_node_versioned({"A", "A", "B"}, E0, TxId::SYSTEM);
  auto node = store.get_node_at_epoch(n, E0);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(texts(node->labels), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(store.node_version(n).value().data.label_count, 3u);
  EXPECT_EQ(store.node_version(n).value().data.epoch, E0);
  EXPECT_EQ(sorted(store.nodes_by_label("A")), (std::vector<uint64_t>{n.value}));
  EXPECT_TRUE(store.nodes_by_label("Nope").empty());
}

TEST(LpgStoreTest, dictionaries_hand_out_dense_ids_in_first_use_order) {
  LpgStore store;
  EXPECT_EQ(store.get_or_create_label_id("X"), 0u);
  EXPECT_EQ(store.get_or_create_label_id("Y"), 1u);
  // A repeated name gets its first id back and uses up no new one, which is why the count below is
  // 2 and id 2 has no name yet.
  EXPECT_EQ(store.get_or_create_label_id("X"), 0u);
  EXPECT_EQ(store.label_count(), 2u);
  EXPECT_EQ(store.label_name(1).value().text(), "Y");
  EXPECT_FALSE(store.label_name(2).has_value());
  EXPECT_EQ(store.label_id("Y"), 1u);
  EXPECT_FALSE(store.label_id("Z").has_value());
  // Edge types have their own dictionary.
  EXPECT_EQ(store.get_or_create_edge_type_id("Y"), 0u);
  EXPECT_EQ(store.get_or_create_edge_type_id("KNOWS"), 1u);
  EXPECT_EQ(store.edge_type_count(), 2u);
  EXPECT_EQ(store.edge_type_name(1).value().text(), "KNOWS");
  EXPECT_EQ(store.edge_type_id("Y"), 0u);
}

// A read returns a snapshot that owns its contents. The properties are inserted as zeta, alpha,
// mid and must come out in key order.
TEST(LpgStoreTest, copies_carry_sorted_properties_and_do_not_follow_later_changes) {
  LpgStore store;
  NodeId n = store.create_node_versioned({"P"}, E0, TxId::SYSTEM);
  store.set_node_property(n, "zeta", Value::int64(1));
  store.set_node_property(n, "alpha", Value::string("a"));
  // A stored null still counts as a property: "mid" appears among the keys below, whereas a key
  // that was never set reads as nullopt.
  store.set_node_property(n, "mid", Value::null());
  const auto read = store.get_node_at_epoch(n, E0);
  ASSERT_TRUE(read);
  const auto& node = *read;
  std::vector<std::string> keys;
  for (const auto& [k, v] : node.properties) keys.emplace_back(k.text());
  EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "mid", "zeta"}));
  EXPECT_EQ(node.get_property("alpha"), Value::string("a"));
  EXPECT_EQ(node.get_property("missing"), std::nullopt);

  // Both changes go to the store after the copy was taken. The copy must still hold the string "a"
  // and one label; sharing storage with the store would show 2 and "Q".
  store.set_node_property(n, "alpha", Value::int64(2));
  store.add_label(n, "Q");
  EXPECT_EQ(node.get_property("alpha"), Value::string("a"));
  EXPECT_EQ(node.labels.size(), 1u);
}

// Nodes 40 and 41 do not exist. Edge creation does not check its endpoints, so an edge can be
// stored and read before its nodes are, and a caller that needs existing endpoints must check them
// itself.
TEST(LpgStoreTest, edges_are_readable_whatever_their_endpoints) {
  LpgStore store;
  EdgeId e = store.create_edge_versioned(NodeId(40), NodeId(41), "R", E0, TxId::SYSTEM);
  store.set_edge_property(e, "w", Value::float64(1.5));
  auto edge = store.get_edge_at_epoch(e, E0);
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->edge_type.text(), "R");
  EXPECT_EQ(edge->src, NodeId(40));
  EXPECT_EQ(edge->dst, NodeId(41));
  EXPECT_EQ(edge->get_property("w"), Value::float64(1.5));
  EXPECT_EQ(store.edge_type(e).value().text(), "R");
  EXPECT_EQ(store.edge_count(), 1u);
  EXPECT_FALSE(store.edge_type(EdgeId(9)).has_value());
  // The version rules apply to edges as to nodes.
  EdgeId later = store.create_edge_versioned(NodeId(1), NodeId(2), "R", EpochId(4), TxId(6));
  // The edge carries the committed epoch 4, so even its creator, transaction 6, reads it by epoch:
  // not at 0, but at 4.
  EXPECT_FALSE(store.get_edge_at_epoch(later, EpochId(3)).has_value());
  EXPECT_FALSE(store.get_edge_versioned(later, EpochId(0), TxId(6)).has_value());
  EXPECT_TRUE(store.get_edge_versioned(later, EpochId(4), TxId(6)).has_value());
  // With the pending epoch the creator's identity decides instead: transaction 6 sees the edge at
  // epoch 0, transaction 7 not even at 100.
  EdgeId pending = store.create_edge_versioned(NodeId(1), NodeId(2), "R", korvane_common::kPendingEpoch, TxId(6));
  EXPECT_TRUE(store.get_edge_versioned(pending, EpochId(0), TxId(6)).has_value());
  EXPECT_FALSE(store.get_edge_versioned(pending, EpochId(100), TxId(7)).has_value());
  EXPECT_FALSE(store.edge_type(later).has_value());  // not visible at the store's epoch
  // Three edges are stored, but the count is taken at the store's epoch 0, where only the first is
  // visible.
  EXPECT_EQ(store.edge_count(), 1u);
}

TEST(LpgStoreTest, edges_from_follows_direction) {
  LpgStore store;
  store.create_edge_versioned(NodeId(0), NodeId(1), "T", E0, TxId::SYSTEM);  // e0
  store.create_edge_versioned(NodeId(0), NodeId(0), "T", E0, TxId::SYSTEM);  // e1, self-loop
  store.create_edge_versioned(NodeId(2), NodeId(0), "T", E0, TxId::SYSTEM);  // e2
  // The self-loop e1 is in the outgoing and the incoming list of node 0, so Both returns it twice,
  // outgoing entries first. A caller that wants distinct edges has to drop the repeat.
  EXPECT_EQ(store.edges_from(NodeId(0), Direction::Outgoing), (std::vector{pair(1, 0), pair(0, 1)}));
  EXPECT_EQ(store.edges_from(NodeId(0), Direction::Incoming), (std::vector{pair(0, 1), pair(2, 2)}));
  EXPECT_EQ(store.edges_from(NodeId(0), Direction::Both), (std::vector{pair(1, 0), pair(0, 1), pair(0, 1), pair(2, 2)}));
  EXPECT_TRUE(store.edges_from(NodeId(7), Direction::Both).empty());

  // The buffer form clears what the buffer held.
  std::vector<AdjacencyPair> buffer{pair(9, 9)};
  store.edges_from(NodeId(2), Direction::Outgoing, buffer);
  EXPECT_EQ(buffer, (std::vector{pair(0, 2)}));
  // Node 1 has only an incoming edge. The buffer must be cleared even when there is nothing to put
  // in, or the result for node 2 would pass for node 1's.
  store.edges_from(NodeId(1), Direction::Outgoing, buffer);
  EXPECT_TRUE(buffer.empty());

  // The direct forward index gives the same outgoing pairs.
  EXPECT_EQ(store.forward_adjacency().edges_from(NodeId(0)), store.edges_from(NodeId(0), Direction::Outgoing));
}

// Without the index, incoming edges are not searched for some other way; the answer is just empty.
// Both then holds the outgoing half only, so the self-loop appears once here and not twice.
TEST(LpgStoreTest, incoming_without_a_backward_index_yields_nothing) {
  LpgStore store(LpgStoreConfig{1024, 4096, false});
  store.create_edge_versioned(NodeId(0), NodeId(0), "T", E0, TxId::SYSTEM);
  EXPECT_TRUE(store.edges_from(NodeId(0), Direction::Incoming).empty());
  EXPECT_EQ(store.edges_from(NodeId(0), Direction::Both), (std::vector{pair(0, 0)}));
}

// Every narrow accessor must say exactly what the full copy under the same view says.
TEST(LpgStoreTest, narrow_accessors_agree_with_full_copies) {
  // The graph mixes the states that could make a narrow accessor stray from the full copy: a node
  // created later (b), one deleted at epoch 2 (c), one discarded (d) and a property without a node
  // (50). The full copy is the reference, so no expected values are written out.
  LpgStore store;
  NodeId a = store.create_node_versioned({"A", "B"}, E0, TxId::SYSTEM);
  NodeId b = store.create_node_versioned({"B"}, EpochId(3), TxId(7));
  NodeId c = store.create_node_versioned({}, E0, TxId::SYSTEM);
  NodeId d = store.create_node_versioned({"A"}, E0, TxId(9));
  store.set_node_property(a, "x", Value::int64(1));
  store.set_node_property(b, "x", Value::int64(2));
  store.set_node_property(b, "y", Value::string("s"));
  store.set_node_property(NodeId(50), "x", Value::int64(3));  // no node there
  store.delete_node_at_epoch(c, EpochId(2));
  store.discard_uncommitted_versions(TxId(9));  // d is gone, its label and index entry stay
  EdgeId e1 = store.create_edge_versioned(a, b, "T", E0, TxId::SYSTEM);
  EdgeId e2 = store.create_edge_versioned(b, a, "U", EpochId(4), TxId(7));
  // This edge lives at epoch 0 only, since it is deleted at 1, while its target c is still visible
  // at epoch 1. Edge visibility must come from the edge's own version.
  EdgeId e3 = store.create_edge_versioned(a, c, "T", E0, TxId::SYSTEM);
  store.set_edge_property(e1, "w", Value::float64(0.5));
  store.set_edge_property(e2, "w", Value::int64(4));
  store.delete_edge_at_epoch(e3, EpochId(1));

  // The epochs fall on both sides of the changes: c and e3 are visible at 0, e3 is gone at 1, b
  // has appeared and c is gone at 3, and e2 is there at 9. The view of transaction 7 at epoch 0
  // must not see b, whose creation is already committed at 3.
  const ReadView views[] = {ReadView::at(E0),          ReadView::at(EpochId(1)),          ReadView::at(EpochId(3)),
                            ReadView::at(EpochId(9)),  ReadView::for_tx(E0, TxId(7)),     ReadView::for_tx(E0, TxId::SYSTEM),
                            ReadView::for_tx(EpochId(5), TxId(8))};
  // Node 50 has a property but no version, and 1000 has nothing at all. Both must read as absent,
  // the first despite its stored value.
  const NodeId nodes[] = {a, b, c, d, NodeId(50), NodeId(1000)};
  const EdgeId edges[] = {e1, e2, e3, EdgeId(77)};
  for (const ReadView& view : views) {
    for (NodeId n : nodes) {
      SCOPED_TRACE(testing::Message() << "node " << n.value << " epoch " << view.epoch.value);
      auto full = store.get_node(n, view);
      EXPECT_EQ(store.is_node_visible(n, view), full.has_value());
      // "x" is on a, b and the nodeless id 50, "y" on b alone, and "none" is never set, so a
      // property can be absent on a visible node as well as hidden with an invisible one.
      for (const char* key : {"x", "y", "none"}) {
        EXPECT_EQ(store.node_property(n, key, view), full ? full->get_property(key) : std::nullopt);
      }
      auto labels = store.node_labels(n, view);
      ASSERT_EQ(labels.has_value(), full.has_value());
      if (full) {
        EXPECT_EQ(texts(*labels), texts(full->labels));
      }
      // "C" is never given to a node here, so the lookup also runs with a name the label
      // dictionary does not know. An invisible node answers false, like a visible node without the
      // label.
      for (const char* label : {"A", "B", "C"}) {
        bool has = full && std::any_of(full->labels.begin(), full->labels.end(),
                                       [&](const SharedText& t) { return t.text() == label; });
        EXPECT_EQ(store.node_has_label(n, label, view), has);
      }
    }
    for (EdgeId e : edges) {
      SCOPED_TRACE(testing::Message() << "edge " << e.value << " epoch " << view.epoch.value);
      auto full = store.get_edge(e, view);
      EXPECT_EQ(store.is_edge_visible(e, view), full.has_value());
      EXPECT_EQ(store.edge_property(e, "w", view), full ? full->get_property("w") : std::nullopt);
      auto ends = store.edge_ends(e, view);
      ASSERT_EQ(ends.has_value(), full.has_value());
      if (full) {
        EXPECT_EQ(ends->edge_type, full->edge_type);
        EXPECT_EQ(ends->src, full->src);
        EXPECT_EQ(ends->dst, full->dst);
      }
    }
  }
}

// A refused creation must leave no trace: the counters stay at 1 and 0, and "B" does not enter the
// label dictionary, so the id has to be tested before the label names are registered.
TEST(LpgStoreTest, id_preserving_creation_refuses_invalid) {
  LpgStore store;
  NodeId n = store.create_node_versioned({"A"}, E0, TxId::SYSTEM);
  EXPECT_FALSE(store.create_node_with_id(NodeId::INVALID, {"B"}));
  EXPECT_FALSE(store.create_edge_with_id(EdgeId::INVALID, n, n, "T"));
  EXPECT_EQ(store.next_node_id(), 1u);
  EXPECT_EQ(store.next_edge_id(), 0u);
  EXPECT_FALSE(store.get_node_at_epoch(NodeId::INVALID, E0).has_value());
  EXPECT_FALSE(store.label_id("B").has_value());
  // The next ordinary creations take the ids they would have had without the refused calls.
  EXPECT_EQ(store.create_node_versioned({}, E0, TxId::SYSTEM), NodeId(1));
  EXPECT_EQ(store.create_edge_versioned(n, n, "T", E0, TxId::SYSTEM), EdgeId(0));
}

// With the largest valid id taken, the counter stops at UINT64_MAX. If it wrapped, the next
// creation would receive id 0 and overwrite the node labelled "Keep", which is why that node is
// made first and checked at the end.
TEST(LpgStoreTest, id_counters_saturate_instead_of_wrapping) {
  LpgStore store;
  NodeId first = store.create_node_versioned({"Keep"}, E0, TxId::SYSTEM);
  const uint64_t last = UINT64_MAX - 1;  // the largest valid id
  ASSERT_TRUE(store.create_node_with_id(NodeId(last), {"Top"}));
  ASSERT_TRUE(store.create_edge_with_id(EdgeId(last), first, NodeId(last), "T"));
  EXPECT_EQ(store.next_node_id(), UINT64_MAX);
  EXPECT_EQ(store.next_edge_id(), UINT64_MAX);

  // The id space is used up: creations make nothing and say INVALID; nothing is overwritten.
  EXPECT_EQ(store.create_node_versioned({"New"}, E0, TxId::SYSTEM), NodeId::INVALID);
  EXPECT_EQ(store.create_edge_versioned(first, first, "T", E0, TxId::SYSTEM), EdgeId::INVALID);
  // A refused creation must not move the counter either, or the second attempt would already start
  // again from 0.
  EXPECT_EQ(store.next_node_id(), UINT64_MAX);
  EXPECT_EQ(store.node_count(), 2u);
  EXPECT_EQ(store.edge_count(), 1u);
  EXPECT_EQ(texts(store.get_node_at_epoch(first, E0).value().labels), (std::vector<std::string>{"Keep"}));
  EXPECT_EQ(texts(store.get_node_at_epoch(NodeId(last), E0).value().labels), (std::vector<std::string>{"Top"}));
  EXPECT_TRUE(store.nodes_by_label("New").empty());
  // Neighbour and edge happen to share the same number, the largest valid id. The refused
  // self-loop on the first node has left no entry in its list.
  EXPECT_EQ(store.edges_from(first, Direction::Outgoing), (std::vector{pair(last, last)}));
}

// Creating an id again replaces the node's labels as a whole. "Old" must lose its index entry,
// "Both" must keep exactly one, and "New" must gain one; otherwise a label search would return a
// node that no longer carries the label.
TEST(LpgStoreTest, replaying_an_existing_id_moves_it_out_of_its_old_labels) {
  LpgStore store;
  ASSERT_TRUE(store.create_node_with_id(NodeId(0), {"Old", "Both"}));
  store.set_node_property(NodeId(0), "p", Value::int64(1));
  ASSERT_TRUE(store.create_node_with_id(NodeId(0), {"New", "Both", "Both"}));

  EXPECT_TRUE(store.nodes_by_label("Old").empty());
  EXPECT_EQ(sorted(store.nodes_by_label("Both")), (std::vector<uint64_t>{0}));
  EXPECT_EQ(sorted(store.nodes_by_label("New")), (std::vector<uint64_t>{0}));
  auto node = store.get_node_at_epoch(NodeId(0), E0);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(texts(node->labels), (std::vector<std::string>{"Both", "New"}));
  EXPECT_EQ(node->get_property("p"), Value::int64(1));  // properties stay, as replay expects
  // The second creation replaced the version and did not add a node.
  EXPECT_EQ(store.node_count(), 1u);
  EXPECT_EQ(store.node_version(NodeId(0)).value().data.label_count, 3u);

  // The same holds when the id's earlier node was rolled back but its labels stayed behind.
  store.create_node_versioned({"Gone"}, E0, TxId(5));  // id 1
  store.discard_uncommitted_versions(TxId(5));
  EXPECT_EQ(sorted(store.nodes_by_label("Gone")), (std::vector<uint64_t>{1}));
  ASSERT_TRUE(store.create_node_with_id(NodeId(1), {"Here"}));
  EXPECT_TRUE(store.nodes_by_label("Gone").empty());
  EXPECT_EQ(sorted(store.nodes_by_label("Here")), (std::vector<uint64_t>{1}));
}

// Ids near 2^60 and 2^62 rule out storage sized by the largest id. Slots, label index, properties
// and adjacency must all work with such gaps.
TEST(LpgStoreTest, sparse_replayed_ids_work_everywhere) {
  LpgStore store;
  const NodeId big(uint64_t{1} << 60);
  const NodeId bigger((uint64_t{1} << 62) + 5);
  ASSERT_TRUE(store.create_node_with_id(big, {"S"}));
  ASSERT_TRUE(store.create_node_with_id(bigger, {"S"}));
  // Id 2 comes after the huge ones, so the counter must stay one past the largest id.
  ASSERT_TRUE(store.create_node_with_id(NodeId(2), {}));
  EXPECT_EQ(store.next_node_id(), bigger.value + 1);
  NodeId next = store.create_node_versioned({"S"}, E0, TxId::SYSTEM);
  EXPECT_EQ(next.value, bigger.value + 1);

  ASSERT_TRUE(store.create_edge_with_id(EdgeId(uint64_t{1} << 61), big, bigger, "T"));
  // The edge counter follows its own replayed id: 2^61 was taken, so this edge gets 2^61 + 1.
  EdgeId e2 = store.create_edge_versioned(bigger, big, "T", E0, TxId::SYSTEM);
  EXPECT_EQ(e2.value, (uint64_t{1} << 61) + 1);
  store.set_node_property(big, "k", Value::int64(1));
  store.set_edge_property(e2, "w", Value::int64(2));

  EXPECT_EQ(sorted(store.node_ids()), (std::vector<uint64_t>{2, big.value, bigger.value, next.value}));
  EXPECT_EQ(sorted(store.nodes_by_label("S")), (std::vector<uint64_t>{big.value, bigger.value, next.value}));
  EXPECT_EQ(store.node_property(big, "k", ReadView::at(E0)), Value::int64(1));
  EXPECT_EQ(store.get_edge_at_epoch(e2, E0).value().get_property("w"), Value::int64(2));
  // The first entry is the outgoing edge, the second the incoming one. Both name the same
  // neighbour, because an entry holds the node at the other end whichever way the edge points.
  EXPECT_EQ(store.edges_from(big, Direction::Both), (std::vector{pair(bigger.value, uint64_t{1} << 61), pair(bigger.value, e2.value)}));
  EXPECT_EQ(store.edge_count(), 2u);
  // Created and deleted at the same epoch 0, the node has an empty range of visibility, so the
  // count at epoch 0 drops from 4 to 3.
  EXPECT_TRUE(store.delete_node_at_epoch(bigger, E0));
  EXPECT_EQ(store.node_count(), 3u);
}

// The visitors walk the same lists as edges_from: per node in the same order, and in the batch
// form node by node (all outgoing lists before all incoming ones for Both).
TEST(LpgStoreTest, adjacency_visitors_agree_with_edges_from) {
  // Both configurations are run because the visitors, like edges_from, must treat an absent
  // backward index as an empty incoming half.
  for (bool backward : {true, false}) {
    LpgStore store(LpgStoreConfig{1024, 4096, backward});
    store.create_edge_versioned(NodeId(0), NodeId(1), "T", E0, TxId::SYSTEM);
    store.create_edge_versioned(NodeId(0), NodeId(0), "T", E0, TxId::SYSTEM);  // self-loop
    EdgeId gone = store.create_edge_versioned(NodeId(2), NodeId(0), "T", E0, TxId::SYSTEM);
    store.create_edge_versioned(NodeId(2), NodeId(0), "T", E0, TxId::SYSTEM);
    // The visitors pass on what the lists hold and test no visibility, so an edge with a deletion
    // stamp must be handled just as edges_from handles it.
    store.delete_edge_at_epoch(gone, E0);
    // Node 1 has no outgoing edges, 7 has no edges at all, and 0 is given twice. The batch must
    // skip the empty ones quietly and walk a repeated node again, not merge the repeats.
    const std::vector<NodeId> nodes{NodeId(0), NodeId(1), NodeId(2), NodeId(7), NodeId(0)};
    for (Direction d : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
      // For Both this order differs from joining the edges_from(n, Both) results: node 2's
      // outgoing edges come before node 0's incoming ones. A single direction takes just one turn
      // of the loop over halves.
      std::vector<std::pair<NodeId, AdjacencyPair>> expected_batch;
      for (Direction half : {Direction::Outgoing, Direction::Incoming}) {
        if (d != Direction::Both && d != half) continue;
        for (NodeId n : nodes) {
          for (const AdjacencyPair& p : store.edges_from(n, half)) expected_batch.emplace_back(n, p);
        }
      }
      for (NodeId n : nodes) {
        std::vector<AdjacencyPair> visited;
        store.for_each_edge_from(n, d, [&](NodeId nb, EdgeId e) { visited.emplace_back(nb, e); });
        EXPECT_EQ(visited, store.edges_from(n, d)) << backward << " " << static_cast<int>(d) << " " << n.value;
      }
      std::vector<std::pair<NodeId, AdjacencyPair>> batch;
      store.for_each_edge_from_each(nodes, d, [&](NodeId n, NodeId nb, EdgeId e) { batch.emplace_back(n, AdjacencyPair{nb, e}); });
      EXPECT_EQ(batch, expected_batch) << backward << " " << static_cast<int>(d);
    }
  }
}

// Creation remembers the label sets of recent name lists; cycling through more lists than it
// keeps, with repeats, long lists and a name added elsewhere in between, must give every node
// the set a fresh look-up would.
TEST(LpgStoreTest, recurring_label_lists_give_the_same_sets_as_fresh_look_ups) {
  LpgStore store;
  const std::vector<std::vector<std::string_view>> lists{
      {"A", "A", "B"}, {"B", "A"}, {}, {"C"}, {"A", "B", "C", "D", "E"}, {"D"}, {"E", "C"}};
  std::vector<std::vector<std::string>> expected;
  std::vector<uint16_t> given;
  std::vector<NodeId> ids;
  for (int round = 0; round < 3; ++round) {
    for (const auto& names : lists) {
      ids.push_back(store.create_node_versioned(std::span<const std::string_view>(names), E0, TxId::SYSTEM));
      // The expected set is worked out here without the store. The sort has to come first, since
      // std::unique drops only neighbouring repeats.
      std::vector<std::string> set(names.begin(), names.end());
      std::sort(set.begin(), set.end());
      set.erase(std::unique(set.begin(), set.end()), set.end());
      expected.push_back(set);
      // The record counts names as given, so {"A", "A", "B"} expects 3 here although its set has
      // two. A remembered set must not bring its own size along as the count.
      given.push_back(static_cast<uint16_t>(names.size()));
    }
    if (round == 0) {
      // Only the very first node gets "F". Later rounds use the same list {"A", "A", "B"}, and
      // their nodes must not inherit it, so adding a label may not alter a set remembered for that
      // list.
      EXPECT_TRUE(store.add_label(ids.front(), "F"));  // a new name between rounds
    }
  }
  // Appending keeps the expected list sorted, because "F" comes after "A" and "B".
  expected.front().push_back("F");
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(texts(store.node_labels(ids[i], ReadView::at(E0)).value()), expected[i]) << i;
    // The first node is left out because add_label changed it after its creation, and this test
    // does not fix what its record then counts.
    if (i > 0) {
      EXPECT_EQ(store.node_version(ids[i]).value().data.label_count, given[i]) << i;
    }
  }
  // Ids in order of first use, whatever was reused.
  for (uint32_t id = 0; std::string_view name : {"A", "B", "C", "D", "E", "F"}) {
    EXPECT_EQ(store.label_id(name), id++);
  }
  // "A" is in three of the seven lists and "E" in two; over three rounds that makes 9 and 6. "F"
  // was added to a single node.
  EXPECT_EQ(store.nodes_by_label("A").size(), 9u);
  EXPECT_EQ(store.nodes_by_label("E").size(), 6u);
  EXPECT_EQ(store.nodes_by_label("F").size(), 1u);
}

}  // namespace

namespace {

using namespace korvane_core;

// A node with many labels: creation dedupes them, membership and removal work on the sorted set,
// and every label's index holds the node exactly while it carries the label.
TEST(LpgStoreTest, large_label_sets_stay_exact) {
  LpgStore store;
  std::vector<std::string> names;
  // Numbers 0 to 1999 come once and 0 to 999 a second time, so the 3000 names hold 2000 distinct
  // labels.
  for (int i = 0; i < 3000; ++i) names.push_back(std::string(1, 'L') += std::to_string(i % 2000));  // 1000 repeats
  const NodeId n = store.create_node_versioned(std::span<const std::string>(names), EpochId(0), TxId::SYSTEM);
  const ReadView view = ReadView::at(EpochId(0));
  EXPECT_EQ(store.node_labels(n, view).value().size(), 2000u);
  EXPECT_EQ(store.node_version(n).value().data.label_count, 3000u);
  EXPECT_TRUE(store.node_has_label(n, "L1999", view));
  // "L2000" is the first name past the generated range, so it was never registered as a label.
  EXPECT_FALSE(store.node_has_label(n, "L2000", view));
  // The node is the only one with "L7", so removal must empty that label's index. Adding it back
  // reports a change and adding it again reports none, and the index must end with a single entry.
  EXPECT_TRUE(store.remove_label(n, "L7"));
  EXPECT_FALSE(store.node_has_label(n, "L7", view));
  EXPECT_TRUE(store.nodes_by_label("L7").empty());
  EXPECT_TRUE(store.add_label(n, "L7"));
  EXPECT_FALSE(store.add_label(n, "L7"));
  EXPECT_EQ(store.nodes_by_label("L7"), std::vector<NodeId>{n});
  EXPECT_EQ(store.node_labels(n, view).value().size(), 2000u);
}

}  // namespace

namespace {

// Names are read without a lock while other threads add new ones: every id a reader can see
// names exactly the text it was handed out for, and the count never runs ahead of the names.
TEST(LpgStoreTest, dictionary_names_read_while_others_are_added) {
  LpgStore store;
  constexpr int kPerThread = 3000;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The first letter differs per thread, so no two writers ever add the same name and the
        // final count is exactly 3 * 3000 = 9000.
        std::string name(1, static_cast<char>('a' + t));
        name += std::to_string(i);
        const uint32_t id = store.get_or_create_label_id(name);
        EXPECT_EQ(store.label_name(id).value().text(), name);
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      // The count is read first and then taken as a promise that all smaller ids have names. The
      // store must therefore publish a name before it raises the count; the other way round, the
      // lookup below could find an id without one.
      const size_t n = store.label_count();
      for (uint32_t id = 0; id < n; ++id) ASSERT_TRUE(store.label_name(id).has_value());
    }
  });
  // The writers are joined before the flag is set, so the reader keeps checking for as long as
  // names are being added. The reader is joined in turn before the locals it captured by reference
  // go away.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(store.label_count(), 3u * kPerThread);
  // Ids run from 0 to 8999, so 9000 is the first one without a name.
  EXPECT_FALSE(store.label_name(3u * kPerThread).has_value());
}

}  // namespace
