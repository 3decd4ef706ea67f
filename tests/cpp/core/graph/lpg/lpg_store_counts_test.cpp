// The visible-element counters, checked against a full scan after every step of seeded random
// mixes of creation, replay under existing ids, deletion at several epochs, rollback and commits
// that move the epoch past stamps written ahead of it, and transactions' pending creations and
// deletions with their commits (stamped at the next epoch, then advanced) and rollbacks.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/graph/lpg/lpg_store.hpp"

namespace {

using namespace korvane_core;

// What node_count / edge_count must say: the elements a reader at the store's epoch sees.
size_t scanned_nodes(const LpgStore& store) { return store.node_ids().size(); }
size_t scanned_edges(const LpgStore& store) {
  size_t n = 0;
  for (uint64_t e = 0; e < store.next_edge_id(); ++e) n += store.get_edge_at_epoch(EdgeId(e), store.current_epoch()).has_value();
  return n;
}

TEST(LpgStoreCountsTest, counters_match_a_full_scan_through_every_kind_of_change) {
  for (uint64_t seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    LpgStore store;
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t bound) { return bound == 0 ? 0 : rng() % bound; };
    for (int step = 0; step < 400; ++step) {
      const uint64_t nodes = store.next_node_id(), edges = store.next_edge_id();
      // Epochs up to two past the store's, which a commit now and then moves on, and
      // transactions 1 (SYSTEM) .. 3, so that some versions are visible at the store's epoch and
      // some become so later, and rollback removes both kinds.
      const EpochId epoch(store.current_epoch().value + pick(3));
      const TxId tx(1 + pick(3));
      if (pick(25) == 0) store.epoch_counter()->advance();
      const TxId writer(2 + pick(2));
      switch (pick(12)) {
        case 0:
        case 1: store.create_node_versioned({"A"}, epoch, tx); break;
        case 2: store.create_node_with_id(NodeId(pick(nodes + 2)), {"B"}); break;  // may replace
        case 3: store.create_edge_versioned(NodeId(pick(nodes + 1)), NodeId(pick(nodes + 1)), "T", epoch, tx); break;
        case 4: store.create_edge_with_id(EdgeId(pick(edges + 2)), NodeId(0), NodeId(1), "T"); break;
        case 5: store.delete_node_at_epoch(NodeId(pick(nodes + 1)), epoch); break;
        case 6: store.delete_edge_at_epoch(EdgeId(pick(edges + 1)), epoch); break;
        case 7:
          if (pick(4) == 0) store.discard_uncommitted_versions(tx);
          else store.delete_node_edges(NodeId(pick(nodes + 1)));
          break;
        case 8:
          if (pick(2)) store.create_node_versioned({"A"}, korvane_common::kPendingEpoch, writer);
          else store.create_edge_versioned(NodeId(pick(nodes + 1)), NodeId(pick(nodes + 1)), "T", korvane_common::kPendingEpoch, writer);
          break;
        case 9: {
          const ReadView view = ReadView::for_tx(store.current_epoch(), writer);
          if (pick(2)) store.mark_node_deleted(NodeId(pick(nodes + 1)), view);
          else store.mark_edge_deleted(EdgeId(pick(edges + 1)), view);
          break;
        }
        case 10:
        case 11: {
          // The writer's commit (or rollback) of everything it has pending, as the engine walks a
          // write set.
          const bool commit = pick(11) == 10;
          const EpochId at(store.current_epoch().value + 1);
          auto pending_deletion = [&](const auto& v) {
            return v->deleted_epoch == korvane_common::kPendingEpoch && v->deleted_by == writer;
          };
          for (uint64_t id = 0; id < nodes; ++id) {
            auto v = store.node_version(NodeId(id));
            if (!v || !((v->created_epoch == korvane_common::kPendingEpoch && v->created_by == writer) || pending_deletion(v))) continue;
            if (commit) store.commit_node(NodeId(id), writer, at, pending_deletion(v));
            else store.roll_back_node(NodeId(id), writer);
          }
          for (uint64_t id = 0; id < edges; ++id) {
            auto v = store.edge_version(EdgeId(id));
            if (!v || !((v->created_epoch == korvane_common::kPendingEpoch && v->created_by == writer) || pending_deletion(v))) continue;
            if (commit) store.commit_edge(EdgeId(id), writer, at, pending_deletion(v));
            else store.roll_back_edge(EdgeId(id), writer);
          }
          ASSERT_EQ(store.node_count(), scanned_nodes(store)) << "step " << step << " before the commit's epoch";
          if (commit) store.epoch_counter()->advance();
          break;
        }
      }
      ASSERT_EQ(store.node_count(), scanned_nodes(store)) << "step " << step;
      ASSERT_EQ(store.edge_count(), scanned_edges(store)) << "step " << step;
    }
  }
}

TEST(LpgStoreCountsTest, a_deletion_or_creation_later_than_the_store_epoch_does_not_move_the_count) {
  LpgStore store;
  const NodeId a = store.create_node_versioned({}, EpochId(0), TxId::SYSTEM);
  store.create_node_versioned({}, EpochId(4), TxId(7));  // not visible at epoch 0
  EXPECT_EQ(store.node_count(), 1u);
  EXPECT_TRUE(store.delete_node_at_epoch(a, EpochId(5)));  // still visible at epoch 0
  EXPECT_EQ(store.node_count(), 1u);
  EXPECT_TRUE(store.delete_node_at_epoch(a, EpochId(0)));  // already stamped: nothing changes
  EXPECT_EQ(store.node_count(), 1u);
  store.discard_uncommitted_versions(TxId::SYSTEM);
  EXPECT_EQ(store.node_count(), 0u);
}

}  // namespace
