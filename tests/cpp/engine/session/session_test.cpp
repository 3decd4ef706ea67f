#include "engine/session.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/storage/wal/wal_recovery.hpp"
#include "engine/database.hpp"
#include "tests/cpp/adapters/wal/wal_test_util.hpp"

namespace korvane_engine {
namespace {

namespace fs = std::filesystem;
using korvane_common::EpochId;
using korvane_common::Error;
using korvane_common::NodeId;
using korvane_common::PropertyKey;
using korvane_common::QueryErrorKind;
using korvane_common::ReadView;
using korvane_common::TransactionError;
using korvane_common::TxId;
using korvane_common::Value;
using korvane_engine::WriteSet;

std::shared_ptr<KorvaneDB> in_memory() { return *KorvaneDB::with_config(Config::in_memory()); }

Session session_of(const KorvaneDB& db) { return Session(db.store(), db.tx_manager()); }

// What a create operator does inside the session's transaction: a pending node, in its write set.
NodeId create_in(const KorvaneDB& db, const Session& s) {
  const TxId tx = *s.current_tx();
  const NodeId made = db.store()->create_node_versioned({"P"}, korvane_common::kPendingEpoch, tx);
  WriteSet writes;
  writes.created(korvane_common::EntityId::node(made));
  EXPECT_TRUE(db.tx_manager()->add_writes(tx, writes));
  return made;
}

void commit_empty_transactions(const KorvaneDB& db, int n) {
  Session s = session_of(db);
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(s.begin_transaction());
    ASSERT_TRUE(s.commit());
  }
}

void expect_invalid_state(const korvane_common::Status& st, const std::string& text) {
  ASSERT_FALSE(st.has_value());
  ASSERT_EQ(st.error().kind(), Error::Kind::Transaction);
  EXPECT_EQ(st.error().as_transaction().kind(), TransactionError::Kind::InvalidState);
  EXPECT_EQ(st.error().as_transaction().text(), text);
}

// ---- Results ----

TEST(QueryResult, rows_of_any_width_keep_their_own_cells) {
  QueryResult r({"a", "b"}, {korvane_common::LogicalType(), korvane_common::LogicalType()});
  const std::vector<Value> wide{Value::int64(1), Value::string("x"), Value::null()};
  r.finish_row();  // a batch without columns gives empty rows
  r.append_row(wide);
  r.push_cell(Value::int64(2));
  r.finish_row();
  r.finish_row();
  ASSERT_EQ(r.row_count(), 4u);
  EXPECT_TRUE(r.row(0).empty());
  ASSERT_EQ(r.row(1).size(), 3u);
  EXPECT_EQ(r.row(1)[1], Value::string("x"));
  ASSERT_EQ(r.row(2).size(), 1u);
  EXPECT_EQ(r.row(2)[0], Value::int64(2));
  EXPECT_TRUE(r.row(3).empty());
  EXPECT_EQ(r.columns(), (std::vector<std::string>{"a", "b"}));
}

// ---- Transactions of a session ----

TEST(Session, transaction_state_errors_and_a_failed_commit_leaves_no_transaction) {
  auto db = in_memory();
  Session s = session_of(*db);
  expect_invalid_state(s.commit(), "No active transaction");
  expect_invalid_state(s.rollback(), "No active transaction");
  ASSERT_TRUE(s.begin_transaction());
  const TxId tx = *s.current_tx();
  EXPECT_EQ(tx, TxId(2));
  expect_invalid_state(s.begin_transaction(), "Transaction already active");
  EXPECT_EQ(s.current_tx(), tx);

  // The manager refuses the commit (the transaction was aborted behind the session's back): the
  // manager's error comes back, and the session holds no transaction any more.
  ASSERT_TRUE(db->tx_manager()->abort(tx));
  expect_invalid_state(s.commit(), "Transaction is not active");
  EXPECT_EQ(s.current_tx(), std::nullopt);
  expect_invalid_state(s.commit(), "No active transaction");
  ASSERT_TRUE(s.begin_transaction());  // a new one can begin afterwards
  EXPECT_EQ(s.current_tx(), TxId(3));
}

TEST(Session, read_view_is_the_start_epoch_inside_a_transaction_and_the_current_one_outside) {
  auto db = in_memory();
  commit_empty_transactions(*db, 2);
  Session s = session_of(*db);
  EXPECT_EQ(s.read_view().epoch, EpochId(2));
  EXPECT_EQ(s.read_view().tx, std::nullopt);
  ASSERT_TRUE(s.begin_transaction());
  commit_empty_transactions(*db, 3);  // other sessions commit meanwhile
  EXPECT_EQ(db->store()->current_epoch(), EpochId(5));
  EXPECT_EQ(s.read_view().epoch, EpochId(2));
  EXPECT_EQ(s.read_view().tx, s.current_tx());
  ASSERT_TRUE(s.commit());
  EXPECT_EQ(s.read_view().epoch, EpochId(6));
  EXPECT_EQ(s.read_view().tx, std::nullopt);
}

TEST(Session, rollback_removes_the_transactions_versions_and_commit_keeps_them) {
  auto db = in_memory();
  auto& store = *db->store();
  const NodeId before = *db->create_node({});
  Session s = session_of(*db);
  for (const bool commit : {false, true}) {
    ASSERT_TRUE(s.begin_transaction());
    const ReadView view = s.read_view();
    const NodeId made = create_in(*db, s);
    ASSERT_TRUE(store.is_node_visible(made, view));
    EXPECT_FALSE(store.is_node_visible(made, ReadView::at(store.current_epoch())));
    ASSERT_TRUE(commit ? s.commit() : s.rollback());
    EXPECT_EQ(store.get_node_at_epoch(made, store.current_epoch()).has_value(), commit);
    EXPECT_TRUE(store.get_node_at_epoch(before, store.current_epoch()).has_value());
  }
  EXPECT_EQ(store.node_count(), 2u);
}

TEST(Session, a_commit_refused_for_a_conflict_rolls_the_transaction_back) {
  auto db = in_memory();
  auto& store = *db->store();
  const NodeId shared = *db->create_node({});
  Session first = session_of(*db), second = session_of(*db);
  ASSERT_TRUE(first.begin_transaction());
  ASSERT_TRUE(second.begin_transaction());
  const ReadView view = second.read_view();
  const NodeId made = create_in(*db, second);
  // Both delete the same node (what a delete in each would record).
  WriteSet deletes;
  deletes.deleted(korvane_common::EntityId::node(shared));
  ASSERT_TRUE(db->tx_manager()->add_writes(*first.current_tx(), deletes));
  ASSERT_TRUE(db->tx_manager()->add_writes(*view.tx, deletes));
  ASSERT_TRUE(first.commit());

  const auto refused = second.commit();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().as_transaction().kind(), TransactionError::Kind::WriteConflict);
  EXPECT_EQ(second.current_tx(), std::nullopt);
  EXPECT_FALSE(db->tx_manager()->is_active(*view.tx));
  EXPECT_FALSE(store.node_version(made).has_value());  // its creation is gone
}

TEST(Session, closing_the_database_rolls_back_open_transactions) {
  auto db = in_memory();
  auto& store = *db->store();
  Session open = session_of(*db);
  ASSERT_TRUE(open.begin_transaction());
  const ReadView view = open.read_view();
  const NodeId made = create_in(*db, open);
  const NodeId direct = *db->create_node({});
  ASSERT_TRUE(db->close());
  EXPECT_FALSE(store.node_version(made).has_value());
  EXPECT_FALSE(store.is_node_visible(made, view));  // not even to the transaction that made it
  EXPECT_TRUE(store.is_node_visible(direct, ReadView::at(store.current_epoch())));
  EXPECT_TRUE(db->tx_manager()->active_transactions().empty());
  // The session still names its transaction, which takes no more queries and cannot commit
  // (syntax errors still come first).
  const auto query = open.execute("MATCH (n) RETURN n");
  ASSERT_FALSE(query.has_value());
  EXPECT_EQ(query.error().to_string(), "Transaction error: Invalid transaction state: Transaction is not active");
  EXPECT_EQ(open.execute("MATCH (n) RETRUN n").error().kind(), Error::Kind::Query);
  expect_invalid_state(open.commit(), "Transaction is not active");
}

// ---- Queries ----

TEST(Session, syntax_errors_come_back_unchanged_with_or_without_parameters) {
  auto db = in_memory();
  for (const bool with_params : {false, true}) {
    ParameterMap params;
    params.insert_or_assign(PropertyKey("a"), Value::int64(1));
    auto r = with_params ? db->execute_with_params("MATCH (n) RETRUN n", params) : db->execute("MATCH (n) RETRUN n");
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().kind(), Error::Kind::Query);
    EXPECT_EQ(r.error().as_query().kind, QueryErrorKind::Syntax);
    EXPECT_EQ(r.error().as_query().to_string(),
              "syntax error: Expected RETURN\n  --> query:1:11\n   |\n 1 | MATCH (n) RETRUN n\n   |           ^^^^^^");
  }
  EXPECT_EQ(db->store()->node_count(), 0u);
}

// ---- One epoch: commits advance the epoch every reader outside a transaction uses ----

TEST(OneEpoch, commits_advance_the_stores_epoch) {
  auto db = in_memory();
  commit_empty_transactions(*db, 3);
  EXPECT_EQ(db->tx_manager()->current_epoch(), EpochId(3));
  EXPECT_EQ(db->store()->current_epoch(), EpochId(3));
  EXPECT_EQ(session_of(*db).read_view().epoch, EpochId(3));  // a query now plans at epoch 3
  // A manager made on its own keeps a counter of its own.
  TransactionManager alone;
  ASSERT_TRUE(alone.commit(alone.begin()));
  EXPECT_EQ(alone.current_epoch(), EpochId(1));
  EXPECT_EQ(db->store()->current_epoch(), EpochId(3));
}

TEST(OneEpoch, changes_made_at_a_querys_view_after_a_commit_reach_every_direct_reader) {
  auto db = in_memory();
  auto& store = *db->store();
  commit_empty_transactions(*db, 1);
  const ReadView view = session_of(*db).read_view();
  // What a query's create operator does outside a transaction: a version at its viewing epoch.
  const NodeId made = store.create_node_versioned({"P"}, view.epoch, TxId::SYSTEM);
  store.set_node_property(made, "name", Value::string("Ann"));
  const NodeId direct = *db->create_node(std::vector<std::string>{"P"});

  EXPECT_EQ(store.node_count(), 2u);
  EXPECT_EQ(store.node_ids().size(), 2u);
  auto node = store.get_node_at_epoch(made, store.current_epoch());
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->get_property("name"), Value::string("Ann"));
  EXPECT_EQ(store.node_property(made, "name", ReadView::at(store.current_epoch())), Value::string("Ann"));
  EXPECT_TRUE(store.is_node_visible(direct, session_of(*db).read_view()));  // and the other way round
  ASSERT_TRUE(db->set_node_property(made, "age", Value::int64(3)));  // direct writes find it

  // A deletion a query stamps at its viewing epoch after another commit hides the node from them.
  commit_empty_transactions(*db, 1);
  ASSERT_TRUE(store.delete_node_at_epoch(made, session_of(*db).read_view().epoch));
  EXPECT_EQ(store.node_count(), 1u);
  EXPECT_FALSE(store.get_node_at_epoch(made, store.current_epoch()).has_value());
  EXPECT_EQ(db->delete_node(made), false);
}

// Checkpoints now carry epochs above 0; pruning must still keep every file replay reads.
TEST(OneEpoch, reopening_after_many_commits_and_rotations_keeps_every_direct_write) {
  wal_test::TempDir dir;
  constexpr int kRounds = 3, kNodesPerRound = 1500;
  Config config = Config::persistent(dir.path());
  config.wal_rotation_size = 4096;
  for (int round = 0; round < kRounds; ++round) {
    auto db = *KorvaneDB::with_config(config);
    ASSERT_EQ(db->store()->node_count(), static_cast<size_t>(round * kNodesPerRound));
    // Epochs well above the log file numbers, before and between the writes.
    commit_empty_transactions(*db, 200);
    for (int i = 0; i < kNodesPerRound; ++i) {
      Properties props{{PropertyKey("i"), Value::int64(round * kNodesPerRound + i)}};
      ASSERT_TRUE(db->create_node_with_props(std::vector<std::string>{"N"}, std::move(props)));
      if (i % 500 == 0) commit_empty_transactions(*db, 50);
    }
    const EpochId at_close = db->store()->current_epoch();
    ASSERT_TRUE(db->close());
    auto meta = korvane_adapters::WalRecovery(dir.path() / "wal").read_checkpoint_metadata();
    ASSERT_TRUE(meta.has_value() && meta->has_value());
    EXPECT_EQ((*meta)->epoch, at_close);
    EXPECT_GT((*meta)->epoch.value, 300u);
  }
  auto db = *KorvaneDB::with_config(config);
  const auto& store = *db->store();
  ASSERT_EQ(store.node_count(), static_cast<size_t>(kRounds * kNodesPerRound));
  for (uint64_t id = 0; id < kRounds * kNodesPerRound; ++id)
    ASSERT_EQ(store.node_property(NodeId(id), "i", ReadView::at(store.current_epoch())),
              Value::int64(static_cast<int64_t>(id)));
}

}  // namespace
}  // namespace korvane_engine
