// A transaction's commit and rollback as the engine runs them: the writer's pending changes, the
// edges a deleted node has at commit, the log append, the epoch, and direct writes as commits of
// their own.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/database.hpp"
#include "engine/query_writer.hpp"
#include "engine/session.hpp"

namespace korvane_engine {
namespace {

using korvane_adapters::WalRecord;
using korvane_common::EdgeId;
using korvane_common::EntityId;
using korvane_common::EpochId;
using korvane_common::NodeId;
using korvane_common::ReadView;
using korvane_common::TxId;

// A named vector of strings, shared by the node creations here whose labels do not matter.
const std::vector<std::string> kNoLabels;

std::shared_ptr<KorvaneDB> in_memory() { return *KorvaneDB::with_config(Config::in_memory()); }

// One transaction's writes through the engine's writer, then its commit or rollback.
struct Tx {
  // The transaction begins first, because the writer's view is built from its id and start epoch.
  // That view stays at the start epoch however many commits follow, which is what lets a test put
  // other writes between the constructor and end().
  explicit Tx(KorvaneDB& db)
      : db(db), id(db.tx_manager()->begin()),
        writer(db.store(), ReadView::for_tx(*db.tx_manager()->start_epoch(id), id), true, &db.write_mutex(),
               db.tx_manager().get()) {}
  // The lock is held until the method returns, so adding the write set and the commit or rollback
  // that relies on it run under one hold. If add_writes refuses, its error is returned and neither
  // of the two runs. The log records go only to a commit; a rollback drops them.
  korvane_common::Status end(bool commit) {
    std::vector<WalRecord> records = writer.take_records();
    auto lock = writer.take_write_lock();
    if (auto st = db.tx_manager()->add_writes(id, writer.writes()); !st) return st;
    return commit ? commit_transaction(*db.store(), *db.tx_manager(), &db, id, std::move(records))
                  : roll_back(*db.store(), *db.tx_manager(), id);
  }
  // Held by reference, so the database must outlive this object.
  KorvaneDB& db;
  // Must stay declared before writer: members are initialised in declaration order, and the
  // writer's initialiser uses this id.
  TxId id;
  QueryWriter writer;
};

TEST(Commit, a_deleted_node_takes_the_edges_it_has_at_commit) {
  auto db = in_memory();
  auto& store = *db->store();
  const NodeId a = *db->create_node(kNoLabels), b = *db->create_node(kNoLabels);
  const EdgeId committed = *db->create_edge(a, b, "R");
  Tx tx(*db);
  // Its own edge to a, then a deleted without detaching: both edges must go at commit.
  const EdgeId own = *tx.writer.create_edge(b, a, "S", {});
  ASSERT_TRUE(*tx.writer.delete_node(a, false));
  EXPECT_TRUE(store.is_edge_visible(committed, ReadView::at(store.current_epoch())));  // not before
  const EpochId before = store.current_epoch();
  ASSERT_TRUE(tx.end(true));
  const ReadView now = ReadView::at(store.current_epoch());
  // The node and both edges go in one commit, so the epoch moves by exactly one.
  EXPECT_EQ(store.current_epoch().value, before.value + 1);
  EXPECT_FALSE(store.is_node_visible(a, now));
  EXPECT_FALSE(store.is_edge_visible(committed, now));
  EXPECT_FALSE(store.is_edge_visible(own, now));
  EXPECT_TRUE(store.edges_from(b, korvane_core::Direction::Both).empty());
  EXPECT_EQ(store.node_count(), 1u);
  EXPECT_EQ(store.edge_count(), 0u);
}

TEST(Commit, rollback_restores_what_the_transaction_changed_and_advances_nothing) {
  auto db = in_memory();
  auto& store = *db->store();
  const NodeId a = *db->create_node(kNoLabels);
  ASSERT_TRUE(db->set_node_property(a, "k", korvane_common::Value::int64(1)));
  const EpochId before = store.current_epoch();
  Tx tx(*db);
  ASSERT_TRUE(*tx.writer.set_node_property(a, "k", korvane_common::Value::int64(2)));
  ASSERT_TRUE(*tx.writer.set_node_property(a, "new", korvane_common::Value::int64(3)));
  const NodeId made = *tx.writer.create_node(kNoLabels, std::span<const QueryWriter::PropertyWrite>(), QueryWriter::WriteStamp::Query);
  // The same transaction has already changed this node's properties, so the rollback has to undo a
  // deletion and two property writes on one node, besides removing the node it made.
  ASSERT_TRUE(*tx.writer.delete_node(a, true));
  ASSERT_TRUE(tx.end(false));
  EXPECT_EQ(store.current_epoch(), before);
  EXPECT_FALSE(store.node_version(made).has_value());
  const ReadView now = ReadView::at(store.current_epoch());
  EXPECT_TRUE(store.is_node_visible(a, now));
  EXPECT_EQ(store.node_property(a, "k", now), korvane_common::Value::int64(1));
  EXPECT_FALSE(store.node_property(a, "new", now).has_value());
  EXPECT_FALSE(db->tx_manager()->is_active(tx.id));
}

// Creating a takes epoch 1, where the transaction starts. The direct writes then take one epoch
// each: later at 2, the edge at 3, the deletion of later at 4. The view stays at 1, so it sees a
// and nothing newer.
TEST(Commit, direct_writes_commit_at_the_next_epoch_unseen_by_an_earlier_transaction) {
  auto db = in_memory();
  auto& store = *db->store();
  const NodeId a = *db->create_node(kNoLabels);
  Tx tx(*db);
  const ReadView view = tx.writer.write_view().value();
  const NodeId later = *db->create_node(kNoLabels);
  const EdgeId edge = *db->create_edge(a, later, "R");
  EXPECT_FALSE(store.is_node_visible(later, view));
  EXPECT_FALSE(store.is_edge_visible(edge, view));
  ASSERT_TRUE(*db->delete_node(later));
  EXPECT_EQ(store.current_epoch(), EpochId(4));
  EXPECT_TRUE(store.is_node_visible(a, view));
  // The direct edge attached to a: the transaction's deletion of a conflicts with it.
  ASSERT_TRUE(*tx.writer.delete_node(a, true));
  const auto refused = tx.end(true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Transaction error: Write conflict: Write-write conflict on entity Node(NodeId(0))");
  EXPECT_TRUE(store.is_node_visible(a, ReadView::at(store.current_epoch())));
  // Only a is left, since later was deleted directly.
  EXPECT_EQ(store.node_count(), 1u);
}

TEST(Commit, a_writer_whose_transaction_ended_meanwhile_changes_nothing) {
  auto db = in_memory();
  Tx tx(*db);
  ASSERT_TRUE(db->close());  // rolls the transaction back
  const auto made = tx.writer.create_node(kNoLabels, std::span<const QueryWriter::PropertyWrite>(), QueryWriter::WriteStamp::Query);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().to_string(), "Transaction error: Invalid transaction state: Transaction is not active");
  // No node id was used up, so the refusal came before anything was allocated in the store.
  EXPECT_EQ(db->store()->next_node_id(), 0u);
}

TEST(Commit, concurrent_commits_direct_writes_and_counts_agree) {
  auto db = in_memory();
  auto& store = *db->store();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Threads 0 and 2 write directly, threads 1 and 3 through transactions. Each thread
        // touches only nodes it made itself, so no commit here has a conflict to fail on.
        if (t % 2 == 0) {
          const NodeId n = *db->create_node(kNoLabels);
          if (i % 3 == 0) {
            ASSERT_TRUE(db->delete_node(n).has_value());
          }
        } else {
          Tx tx(*db);
          ASSERT_TRUE(tx.writer.create_node(kNoLabels, std::span<const QueryWriter::PropertyWrite>(),
                                            QueryWriter::WriteStamp::Query));
          ASSERT_TRUE(tx.end(i % 4 != 0));
        }
        (void)store.node_count();  // counts are read (and caught up) while others commit
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.node_count(), store.node_ids().size());
  // Of i = 0..199, 67 are multiples of 3, so each direct thread keeps 200 - 67 = 133 nodes. 50 are
  // multiples of 4 and roll back, so each transaction thread keeps 150. Together that is 566.
  EXPECT_EQ(store.node_count(), 2u * 133 + 2u * 150);
  EXPECT_TRUE(db->tx_manager()->active_transactions().empty());
  // With no transaction open, there is nothing left that a remembered write could conflict with.
  EXPECT_EQ(db->tx_manager()->remembered_writes(), 0u);
}

}  // namespace
}  // namespace korvane_engine
