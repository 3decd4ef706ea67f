// Query writes are logged: hand-built operator trees (every mutation operator and Merge) write
// through the engine's writer, their records are appended when the "query" ends, and reopening
// gives back exactly the store they left, also when the query failed at a row. The write mutex
// keeps direct writes out while a writing query runs. Inside a transaction a query is one
// statement: one that fails or is stopped leaves the transaction as it was before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/execution/execution_test_util.hpp"
#include "core/execution/operators/add_label_operator.hpp"
#include "core/execution/operators/create_edge_operator.hpp"
#include "core/execution/operators/create_node_operator.hpp"
#include "core/execution/operators/delete_edge_operator.hpp"
#include "core/execution/operators/delete_node_operator.hpp"
#include "core/execution/operators/merge_operator.hpp"
#include "core/execution/operators/remove_label_operator.hpp"
#include "core/execution/operators/set_property_operator.hpp"
#include "adapters/storage/wal/wal_recovery.hpp"
#include "engine/database.hpp"
#include "engine/query_writer.hpp"
#include "engine/session.hpp"
#include "tests/cpp/adapters/wal/wal_test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvane_test;
using namespace korvane_core::execution::operators;
using namespace korvane_core::execution::operators::mutation;
using korvane_adapters::WalRecord;
using korvane_engine::Config;
using korvane_engine::KorvaneDB;
using korvane_engine::QueryWriter;
using wal_test::Faults;
using wal_test::TempDir;

std::shared_ptr<KorvaneDB> open_at(const fs::path& dir) {
  auto db = KorvaneDB::with_config(Config::persistent(dir));
  EXPECT_TRUE(db.has_value()) << db.error().to_string();
  return db ? *db : nullptr;
}

std::vector<LogicalType> types(size_t n, LT t = LT::Node) { return std::vector<LogicalType>(n, LogicalType(t)); }
std::vector<LogicalType> count_schema() { return {LogicalType(LT::Int64)}; }
Value id_value(uint64_t id) { return I(static_cast<int64_t>(id)); }

// Every node and edge visible through `view` (default: the latest state) with its labels
// (sorted), type, ends and properties, as text.
std::vector<std::string> snapshot(const KorvaneDB& db, std::optional<ReadView> seen = std::nullopt) {
  const auto& store = *db.store();
  const ReadView view = seen.value_or(ReadView::at(store.current_epoch()));
  std::vector<std::string> out;
  for (uint64_t i = 0; i < store.next_node_id(); ++i) {
    auto n = store.get_node(NodeId(i), view);
    if (!n) continue;
    std::vector<std::string> labels;
    for (const auto& l : n->labels) labels.emplace_back(l.text());
    std::sort(labels.begin(), labels.end());
    std::string s = "node " + std::to_string(i);
    for (const auto& l : labels) s += " :" + l;
    for (const auto& [k, v] : n->properties) s.append(" ").append(k.text()).append("=").append(v.fmt());
    out.push_back(s);
  }
  for (uint64_t i = 0; i < store.next_edge_id(); ++i) {
    auto e = store.get_edge(EdgeId(i), view);
    if (!e) continue;
    std::string s = "edge " + std::to_string(i) + " " + std::to_string(e->src.value) + "-" +
                    std::string(e->edge_type.text()) + "->" + std::to_string(e->dst.value);
    for (const auto& [k, v] : e->properties) s.append(" ").append(k.text()).append("=").append(v.fmt());
    out.push_back(s);
  }
  return out;
}

// Pulls every batch; the first failure, if any.
std::optional<OperatorError> run(Operator& op) {
  for (;;) {
    OperatorResult r = op.next();
    if (!r) return r.error();
    if (!*r) return std::nullopt;
  }
}

// A writing query as the session runs it outside a transaction: in a transaction of its own,
// the writer holding the write mutex from its first change until the commit.
struct Query {
  explicit Query(KorvaneDB& db)
      : db(db),
        tx(db.tx_manager()->begin()),
        writer(std::make_unique<QueryWriter>(db.store(), ReadView::for_tx(db.store()->current_epoch(), tx),
                                             db.wal() != nullptr, &db.write_mutex(), db.tx_manager().get())) {}
  // Commits, or rolls back a query that failed.
  korvane_common::Status finish(bool failed = false) {
    records = writer->take_records();
    auto lock = writer->take_write_lock();
    if (auto st = db.tx_manager()->add_writes(tx, writer->writes()); !st) return st;
    auto st = failed ? korvane_engine::roll_back(*db.store(), *db.tx_manager(), tx)
                     : korvane_engine::commit_transaction(*db.store(), *db.tx_manager(), &db, tx, records);
    writer.reset();
    return st;
  }
  KorvaneDB& db;
  korvane_common::TxId tx;
  std::unique_ptr<QueryWriter> writer;
  std::vector<WalRecord> records;
};

TEST(QueryWrites, every_kind_of_query_change_survives_a_reopen) {
  TempDir dir;
  auto db = open_at(dir.path());
  ASSERT_TRUE(db);
  const NodeId a = *db->create_node(std::vector<std::string>{"Seed"});
  const NodeId b = *db->create_node(std::vector<std::string>{"Seed"});
  ASSERT_TRUE(db->create_edge(a, b, "OLD").has_value());
  ASSERT_TRUE(db->create_edge(b, a, "OLD").has_value());
  {
    Query q(*db);
    // Three nodes from input rows (a, v): each gets labels, a property from the input and
    // constants; an edge from a to each; two more labels each.
    DataChunk in = chunk({column(LT::Node, {id_value(a.value), id_value(a.value), id_value(a.value)}),
                          column(LT::Any, {I(-1), S("two"), Value::list({I(1), Value::map({{"k", B(true)}})})})});
    auto create = std::make_unique<CreateNodeOperator>(
        std::vector<std::string>{"P"},
        PropertyList{{"v", PropertySource::from_column(1)}, {"c", PropertySource::constant(F(-0.0))}}, types(3),
        *q.writer, source({in}).first, 2);
    auto edge = std::make_unique<CreateEdgeOperator>(3, "HAS", PropertyList{{"w", PropertySource::from_column(1)}},
                                                     types(4), *q.writer, std::move(create), 0, 2);
    AddLabelOperator labels({"Q", "R"}, count_schema(), *q.writer, std::move(edge), 2);
    EXPECT_FALSE(run(labels));
    // Node ids 2, 3, 4 and edge ids 2, 3, 4 are the query's.
    RemoveLabelOperator unlabel({"R", "P"}, count_schema(), *q.writer, source({chunk({column(LT::Node, {I(2)})})}).first, 0);
    EXPECT_FALSE(run(unlabel));
    SetPropertyOperator set_node(PropertyList{{"v", PropertySource::constant(S("changed"))}}, types(1), *q.writer,
                                 source({chunk({column(LT::Node, {I(3)})})}).first, 0, false);
    EXPECT_FALSE(run(set_node));
    SetPropertyOperator set_edge(PropertyList{{"w", PropertySource::constant(I(7))}}, types(1), *q.writer,
                                 source({chunk({column(LT::Edge, {I(4)})})}).first, 0, true);
    EXPECT_FALSE(run(set_edge));
    MergeOperator create_m("m", {"M"}, {{"k", I(1)}}, {{"made", B(true)}}, {{"seen", B(true)}}, db->store(), *q.writer);
    EXPECT_FALSE(run(create_m));
    create_m.reset();  // the same merge again finds the node and applies ON MATCH
    EXPECT_FALSE(run(create_m));
    DeleteEdgeOperator del_edge(count_schema(), *q.writer, source({chunk({column(LT::Edge, {I(3)})})}).first, 0);
    EXPECT_FALSE(run(del_edge));
    // b goes with its two edges, edges first.
    DeleteNodeOperator del_node(count_schema(), *q.writer, source({chunk({column(LT::Node, {id_value(b.value)})})}).first,
                                0, true);
    EXPECT_FALSE(run(del_node));

    const auto records = q.writer->records();
    ASSERT_GE(records.size(), 3u);
    const auto n = records.size();
    EXPECT_EQ(records[n - 3], WalRecord(WalRecord::DeleteEdge{EdgeId(0)}));
    EXPECT_EQ(records[n - 2], WalRecord(WalRecord::DeleteEdge{EdgeId(1)}));
    EXPECT_EQ(records[n - 1], WalRecord(WalRecord::DeleteNode{b}));
    ASSERT_TRUE(q.finish().has_value());
  }
  const std::vector<std::string> before = snapshot(*db);
  EXPECT_EQ(before, (std::vector<std::string>{
                        "node 0 :Seed",
                        "node 2 :Q c=Float64(-0) v=Int64(-1)",
                        R"(node 3 :P :Q :R c=Float64(-0) v=String("changed"))",
                        R"(node 4 :P :Q :R c=Float64(-0) v=List([Int64(1), Map({PropertyKey("k"): Bool(true)})]))",
                        "node 5 :M k=Int64(1) made=Bool(true) seen=Bool(true)",
                        "edge 2 0-HAS->2 w=Int64(-1)",
                        "edge 4 0-HAS->4 w=Int64(7)",
                    }));
  const uint64_t next_node = db->store()->next_node_id();
  db.reset();  // closing; replay reads every log file whatever the checkpoint says
  db = open_at(dir.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(snapshot(*db), before);
  // A later direct write takes a fresh id and inherits nothing.
  const NodeId fresh = *db->create_node(std::vector<std::string>{});
  EXPECT_EQ(fresh.value, next_node);
  EXPECT_TRUE(db->store()->edges_from(fresh, korvane_core::Direction::Both).empty());
  const auto node = db->store()->get_node_at_epoch(fresh, db->store()->current_epoch());
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->properties.empty());
}

TEST(QueryWrites, a_query_failing_at_a_row_leaves_nothing_behind) {
  TempDir dir;
  auto db = open_at(dir.path());
  ASSERT_TRUE(db);
  const NodeId a = *db->create_node(std::vector<std::string>{});
  {
    Query q(*db);
    // Rows 0 and 1 make edges; row 2's target is Null.
    DataChunk in = chunk({column(LT::Any, {id_value(a.value), id_value(a.value), id_value(a.value)}),
                          column(LT::Any, {id_value(a.value), id_value(a.value), N()})});
    CreateEdgeOperator edges(std::nullopt, "SELF", {}, types(2), *q.writer, source({in}).first, 0, 1);
    const std::optional<OperatorError> error = run(edges);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->to_error().to_string(), "Type mismatch: expected Int64 (node ID), found Null");
    EXPECT_EQ(db->store()->forward_adjacency().edges_from(a).size(), 2u);  // the rows before it, pending
    ASSERT_TRUE(q.finish(true).has_value());
  }
  // Rolled back: the edges are gone from the store, the adjacency and the log.
  const std::vector<std::string> before = snapshot(*db);
  EXPECT_EQ(before, std::vector<std::string>{"node 0"});
  EXPECT_TRUE(db->store()->forward_adjacency().edges_from(a).empty());
  EXPECT_EQ(db->store()->edge_count(), 0u);
  db.reset();
  db = open_at(dir.path());
  EXPECT_EQ(snapshot(*db), before);
}

TEST(QueryWrites, a_failed_append_fails_with_the_io_error) {
  TempDir dir;
  auto db = open_at(dir.path());
  ASSERT_TRUE(db);
  {
    Query q(*db);
    CreateNodeOperator create({"P"}, PropertyList{{"s", PropertySource::constant(S(std::string(20000, 'x')))}}, types(1),
                              *q.writer, nullptr, 0);
    EXPECT_FALSE(run(create));
    Faults faults;
    faults.write_budget = 100;  // the disk fills during the append
    auto st = q.finish();
    ASSERT_FALSE(st.has_value());
    std::string want = "I/O error: ";
    want += korvane_common::quoted((dir.path() / "wal" / "wal_00000000.log").string());
    want += ": No space left on device (os error 28)";
    EXPECT_EQ(st.error().to_string(), want);
  }
  // The commit failed, so it was rolled back: nothing of it in the store, nor after a reopen.
  EXPECT_EQ(snapshot(*db), std::vector<std::string>{});
  EXPECT_FALSE(db->tx_manager()->is_active(korvane_common::TxId(2)));
  db.reset();
  db = open_at(dir.path());
  EXPECT_EQ(snapshot(*db), std::vector<std::string>{});
}

TEST(QueryWrites, a_database_without_a_log_records_nothing) {
  auto db = *KorvaneDB::with_config(Config{});
  Query q(*db);
  CreateNodeOperator create({"P"}, {}, types(1), *q.writer, nullptr, 0);
  EXPECT_FALSE(run(create));
  EXPECT_TRUE(q.writer->records().empty());
  EXPECT_TRUE(q.writer->wrote());
  EXPECT_TRUE(q.finish().has_value());
  EXPECT_EQ(db->store()->node_count(), 1u);
}

TEST(QueryWrites, direct_writes_wait_while_a_query_writes) {
  TempDir dir;
  auto db = open_at(dir.path());
  ASSERT_TRUE(db);
  std::atomic<bool> done = false;
  std::thread direct;
  {
    Query q(*db);
    // The query's first change takes the mutex; the direct write then waits for the append.
    CreateNodeOperator create({"Query"}, {}, types(1), *q.writer, nullptr, 0);
    EXPECT_FALSE(run(create));
    direct = std::thread([&] {
      EXPECT_TRUE(db->create_node(std::vector<std::string>{"Direct"}).has_value());
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    ASSERT_TRUE(q.finish().has_value());
  }
  direct.join();
  EXPECT_TRUE(done.load());
  // The log holds the query's node before the direct one, in the order they were applied.
  auto recovered = korvane_adapters::WalRecovery(dir.path() / "wal").recover();
  ASSERT_TRUE(recovered.has_value());
  std::vector<std::string> created;
  for (const WalRecord& r : recovered->records) {
    if (const auto* c = r.get<WalRecord::CreateNode>()) created.push_back(c->labels.at(0));
  }
  EXPECT_EQ(created, (std::vector<std::string>{"Query", "Direct"}));
}

// Through the query path: outside a transaction a query's writes are appended when it ends;
// inside one they are held back in the session (for the commit) and dropped by a rollback.
TEST(QueryWrites, queries_log_outside_a_transaction_and_hold_back_inside_one) {
  TempDir dir;
  auto db = open_at(dir.path());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("INSERT (a:P {k: -1}), (b:P {k: [1, 2]})").has_value());
  korvane_engine::Session session(db->store(), db->tx_manager(), db.get());
  ASSERT_TRUE(session.begin_transaction().has_value());
  ASSERT_TRUE(session.execute("INSERT (c:Q)").has_value());
  const std::vector<WalRecord> held = session.held_back_records();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].kind(), WalRecord::Kind::CreateNode);
  ASSERT_TRUE(session.rollback().has_value());
  EXPECT_TRUE(session.held_back_records().empty());
  // The log holds the first query's records, with one commit after them, and nothing of the rest.
  auto recovered = korvane_adapters::WalRecovery(dir.path() / "wal").recover();
  ASSERT_TRUE(recovered.has_value());
  std::vector<WalRecord::Kind> kinds;
  for (const WalRecord& r : recovered->records) kinds.push_back(r.kind());
  using Kind = WalRecord::Kind;
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::CreateNode, Kind::SetNodeProperty, Kind::CreateNode, Kind::SetNodeProperty,
                                      Kind::Commit}));
  const std::vector<std::string> before = snapshot(*db);
  db.reset();
  db = open_at(dir.path());
  EXPECT_EQ(snapshot(*db), before);
  EXPECT_EQ(before, (std::vector<std::string>{"node 0 :P k=Int64(-1)", "node 1 :P k=List([Int64(1), Int64(2)])"}));
}

// ---- Statements inside a transaction

// One query of an open transaction as the processor runs it: a writer of its own, holding the
// write mutex from its first change, ended by end_statement.
struct Statement {
  Statement(KorvaneDB& db, korvane_common::TxId tx, std::vector<WalRecord>& held)
      : db(db), tx(tx), held(held),
        writer(std::make_unique<QueryWriter>(db.store(), ReadView::for_tx(*db.tx_manager()->start_epoch(tx), tx),
                                             db.wal() != nullptr, &db.write_mutex(), db.tx_manager().get())) {}
  korvane_common::Status end(bool succeeded) {
    auto st = korvane_engine::end_statement(*db.store(), *db.tx_manager(), tx, *writer, succeeded, &held);
    writer.reset();
    return st;
  }
  KorvaneDB& db;
  korvane_common::TxId tx;
  std::vector<WalRecord>& held;
  std::unique_ptr<QueryWriter> writer;
};

std::vector<Value> ids(std::initializer_list<uint64_t> list) {
  std::vector<Value> out;
  for (uint64_t id : list) out.push_back(id_value(id));
  return out;
}

korvane_common::Status commit(KorvaneDB& db, korvane_common::TxId tx, std::vector<WalRecord>& held) {
  std::lock_guard lock(db.write_mutex());
  return korvane_engine::commit_transaction(*db.store(), *db.tx_manager(), &db, tx, std::exchange(held, {}));
}

// A second query of a transaction fails at a row (an execution error after some rows were
// written) or is asked to stop once it has written everything (at its commit point), over every
// kind of change: deletions (of the transaction's own nodes, of committed ones with their edges,
// and of one another transaction's pending deletion holds, which would make its commit conflict),
// many creations with edges, and creations and updates with many properties. The transaction
// then sees exactly what it saw before that query, the rest of the world too, and it goes on:
// another query and its commit work, the other transaction's commit as well, and a reopen gives
// back the committed state.
TEST(QueryWrites, a_failed_or_stopped_statement_leaves_its_transaction_as_it_was) {
  enum class Shape { Delete, Insert, SetProperties };
  for (const bool stopped : {false, true}) {
    for (const Shape shape : {Shape::Delete, Shape::Insert, Shape::SetProperties}) {
      SCOPED_TRACE(std::string(stopped ? "stopped " : "failed ") + std::to_string(static_cast<int>(shape)));
      TempDir dir;
      auto db = open_at(dir.path());
      ASSERT_TRUE(db);
      for (int64_t i = 0; i < 6; ++i) {
        ASSERT_TRUE(db->create_node_with_props(std::vector<std::string>{"Seed"}, {{korvane_common::PropertyKey("k"), I(i)}}).has_value());
      }
      for (auto [a, b] : {std::pair{0, 1}, std::pair{1, 2}, std::pair{2, 3}}) {
        ASSERT_TRUE(db->create_edge(NodeId(a), NodeId(b), "OLD").has_value());
      }
      // Another transaction's pending deletion of node 5.
      const auto other = db->tx_manager()->begin();
      std::vector<WalRecord> other_held;
      {
        Statement d(*db, other, other_held);
        ASSERT_TRUE(*d.writer->delete_node(NodeId(5), true));
        ASSERT_TRUE(d.end(true).has_value());
      }
      const auto tx = db->tx_manager()->begin();
      const ReadView view = ReadView::for_tx(*db->tx_manager()->start_epoch(tx), tx);
      std::vector<WalRecord> held;
      {
        // The first query: nodes 6 and 7 with an edge, node 0 deleted with its edge, and node 1's
        // property overwritten.
        Statement first(*db, tx, held);
        CreateNodeOperator create({"P"}, PropertyList{{"k", PropertySource::from_column(0)}}, types(2),
                                  *first.writer, source({chunk({column(LT::Any, {I(60), I(70)})})}).first, 1);
        EXPECT_FALSE(run(create));
        ASSERT_TRUE(first.writer->create_edge(NodeId(6), NodeId(7), "NEW", {}).has_value());
        ASSERT_TRUE(*first.writer->delete_node(NodeId(0), true));
        ASSERT_TRUE(*first.writer->set_node_property(NodeId(1), "k", S("one")));
        ASSERT_TRUE(first.end(true).has_value());
      }
      const std::vector<std::string> tx_before = snapshot(*db, view);
      const std::vector<std::string> others_before = snapshot(*db);
      const size_t held_before = held.size();
      ASSERT_NE(tx_before, others_before);
      {
        Statement second(*db, tx, held);
        // Failing: the source fails at its last pull, after every batch before it was written.
        const std::optional<size_t> fail_at = stopped ? std::nullopt : std::optional<size_t>(2);
        std::optional<OperatorError> error;
        switch (shape) {
          case Shape::Delete: {
            DeleteNodeOperator del(count_schema(), *second.writer,
                                   source({chunk({column(LT::Node, ids({6, 1}))}), chunk({column(LT::Node, ids({5, 7, 2}))})},
                                          fail_at).first,
                                   0, true);
            error = run(del);
            break;
          }
          case Shape::Insert: {
            // Forty nodes, each with an edge to node 7 (the transaction's) or 3 (committed).
            std::vector<DataChunk> batches;
            for (int b = 0; b < 2; ++b) {
              std::vector<Value> targets;
              for (int i = 0; i < 20; ++i) targets.push_back(id_value(i % 2 ? 7 : 3));
              batches.push_back(chunk({column(LT::Node, targets)}));
            }
            auto create = std::make_unique<CreateNodeOperator>(std::vector<std::string>{"Q"}, PropertyList{},
                                                               types(2), *second.writer, source(batches, fail_at).first, 1);
            CreateEdgeOperator edges(std::nullopt, "TO", {}, types(2), *second.writer, std::move(create), 1, 0);
            error = run(edges);
            break;
          }
          case Shape::SetProperties: {
            // Ten nodes of thirty properties each, then thirty properties set on nodes 1 (its
            // k overwritten again), 3 and 6 (the transaction's own).
            PropertyList many;
            for (int i = 0; i < 30; ++i) {
              std::string key = std::to_string(i);
              key.insert(0, 1, 'p');
              many.emplace_back(std::move(key), PropertySource::constant(I(i)));
            }
            many.emplace_back("k", PropertySource::constant(S("set")));
            std::vector<DataChunk> rows(2, chunk({column(LT::Any, std::vector<Value>(5, I(0)))}));
            CreateNodeOperator create({"R"}, many, types(2), *second.writer, source(rows).first, 1);
            EXPECT_FALSE(run(create));
            SetPropertyOperator set(many, types(1), *second.writer,
                                    source({chunk({column(LT::Node, ids({1, 3}))}), chunk({column(LT::Node, ids({6}))})},
                                           fail_at).first,
                                    0, false);
            error = run(set);
            break;
          }
        }
        EXPECT_EQ(error.has_value(), !stopped);
        ASSERT_NE(snapshot(*db, view), tx_before);  // it did write
        if (stopped) {
          korvane_common::InterruptToken token;
          token.request();
          korvane_common::InterruptScope scope(&token);
          auto st = second.end(true);
          ASSERT_FALSE(st.has_value());
          EXPECT_EQ(st.error().to_string(), korvane_common::Error::interrupted().to_string());
        } else {
          EXPECT_TRUE(second.end(false).has_value());
        }
      }
      EXPECT_EQ(snapshot(*db, view), tx_before);
      EXPECT_EQ(snapshot(*db), others_before);
      EXPECT_EQ(held.size(), held_before);
      // The other transaction commits its deletion, which the taken-back query no longer contends for.
      ASSERT_TRUE(commit(*db, other, other_held).has_value());
      {
        Statement third(*db, tx, held);
        const std::vector<std::string> labels{"After"};
        ASSERT_TRUE(third.writer->create_node(labels, {}, korvane_core::execution::WriteStamp::Query).has_value());
        ASSERT_TRUE(third.end(true).has_value());
      }
      auto st = commit(*db, tx, held);
      ASSERT_TRUE(st.has_value()) << st.error().to_string();
      std::vector<std::string> after = snapshot(*db);
      std::vector<std::string> expected;
      for (const std::string& line : tx_before) {
        if (!line.starts_with("node 5 ")) expected.push_back(line);
      }
      const auto added = std::find_if(after.begin(), after.end(), [](const std::string& l) { return l.ends_with(" :After"); });
      ASSERT_NE(added, after.end());
      after.erase(added);
      EXPECT_EQ(after, expected);
      const std::vector<std::string> committed = snapshot(*db);
      db.reset();
      db = open_at(dir.path());
      ASSERT_TRUE(db);
      EXPECT_EQ(snapshot(*db), committed);
    }
  }
}

}  // namespace
