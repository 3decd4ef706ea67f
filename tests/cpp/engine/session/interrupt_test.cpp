#include "common/utils/interrupt.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/plugins/algorithms/centrality.hpp"
#include "adapters/plugins/algorithms/graph_view.hpp"
#include "engine/database.hpp"
#include "engine/session.hpp"
#include "tests/cpp/adapters/wal/wal_test_util.hpp"

namespace korvane_engine {
namespace {

using korvane_common::Error;
using korvane_common::InterruptScope;
using korvane_common::InterruptToken;

std::shared_ptr<KorvaneDB> populated(const Config& config) {
  auto db = *KorvaneDB::with_config(config);
  const std::vector<std::string> labels{"P"};
  for (int i = 0; i < 3000; ++i) {
    auto id = db->create_node(labels);
    EXPECT_TRUE(id.has_value());
    if (i > 0) {
      EXPECT_TRUE(db->create_edge(*id, korvane_common::NodeId(id->value - 1), "E").has_value());
    }
  }
  return db;
}

uint64_t count_of(KorvaneDB& db, const std::string& query) {
  auto r = db.execute(query);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r ? r->row_count() : 0;
}

// Each shape of query stops at its first poll: a scan, an expansion, a join, a filter over a
// cross product, an aggregate over one, a lone INSERT and the DELETE of every node.
TEST(Interrupt, every_kind_of_query_stops_with_the_interrupted_error_and_a_writing_one_leaves_nothing) {
  wal_test::TempDir dir;
  const Config config = Config::persistent((dir / "db").string());
  const std::vector<std::string> queries = {
      "MATCH (n:P) RETURN n",
      "MATCH (a:P)-[:E]->(b) RETURN b",
      "MATCH (a:P), (b:P) RETURN a",
      "MATCH (a:P), (b:P) WHERE a.x = 1 RETURN a",
      "MATCH (a:P), (b:P) RETURN count(a) AS c",
      "INSERT (:Q {x: 1}), (:Q {x: 2})",
      "DELETE n",
  };
  {
    auto db = populated(config);
    for (const std::string& q : queries) {
      InterruptToken token;
      token.request();
      InterruptScope scope(&token);
      auto r = db->execute(q);
      ASSERT_FALSE(r.has_value()) << q;
      EXPECT_EQ(r.error().kind(), Error::Kind::Interrupted) << q;
      EXPECT_EQ(r.error().to_string(), "Interrupted");
    }
    // Out of the scope nothing is stopped, and the database is as it was.
    EXPECT_EQ(count_of(*db, "MATCH (n:P) RETURN n"), 3000u);
    EXPECT_EQ(count_of(*db, "MATCH (n:Q) RETURN n"), 0u);
    EXPECT_EQ(db->store()->edge_count(), 2999u);
    ASSERT_TRUE(db->close().has_value());
  }
  auto reopened = *KorvaneDB::with_config(config);
  EXPECT_EQ(reopened->store()->node_count(), 3000u);
  EXPECT_EQ(reopened->store()->edge_count(), 2999u);
}

// A transaction's commit against the token of the work: asked to stop before its commit point,
// it is rolled back and logs nothing; at that point already (the token marked), or not asked,
// it commits, and a request that comes afterwards is refused as too late.
TEST(Interrupt, the_commit_point_decides_between_a_request_and_the_commit) {
  enum class Before { Requested, Committed, Nothing };
  for (const Before before : {Before::Requested, Before::Committed, Before::Nothing}) {
    SCOPED_TRACE(static_cast<int>(before));
    wal_test::TempDir dir;
    const Config config = Config::persistent((dir / "db").string());
    const bool commits = before != Before::Requested;
    {
      auto db = *KorvaneDB::with_config(config);
      Session session(db->store(), db->tx_manager(), db.get());
      ASSERT_TRUE(session.begin_transaction().has_value());
      ASSERT_TRUE(session.execute("INSERT (:Q {x: 1}), (:Q {x: 2})").has_value());
      InterruptToken token;
      if (before == Before::Requested) {
        EXPECT_TRUE(token.request());
      } else if (before == Before::Committed) {
        EXPECT_TRUE(token.commit());
      }
      korvane_common::Status st;
      {
        InterruptScope scope(&token);
        st = session.commit();
      }
      ASSERT_EQ(st.has_value(), commits);
      if (!commits) {
        EXPECT_EQ(st.error().kind(), Error::Kind::Interrupted);
      }
      EXPECT_EQ(token.request(), !commits);  // too late once it has committed
      EXPECT_EQ(token.requested(), !commits);
      EXPECT_EQ(count_of(*db, "MATCH (n:Q) RETURN n"), commits ? 2u : 0u);
      EXPECT_FALSE(session.commit().has_value());  // the transaction has ended either way
    }
    // Reopened from its log: what was committed, and nothing else.
    auto reopened = *KorvaneDB::with_config(config);
    EXPECT_EQ(count_of(*reopened, "MATCH (n:Q) RETURN n"), commits ? 2u : 0u);
  }
}

TEST(Interrupt, a_token_is_polled_only_inside_its_scope_and_scopes_nest) {
  InterruptToken outer, inner;
  EXPECT_FALSE(korvane_common::interrupt_requested());
  {
    InterruptScope a(&outer);
    outer.request();
    EXPECT_TRUE(korvane_common::interrupt_requested());
    {
      InterruptScope b(&inner);
      EXPECT_FALSE(korvane_common::interrupt_requested());
      EXPECT_TRUE(korvane_common::check_interrupt().has_value());
    }
    EXPECT_FALSE(korvane_common::check_interrupt().has_value());
    outer.clear();
    EXPECT_FALSE(korvane_common::interrupt_requested());
  }
  outer.request();
  EXPECT_FALSE(korvane_common::interrupt_requested());
}

TEST(Interrupt, a_stopped_algorithm_returns_early_and_an_unstopped_one_runs_whole) {
  auto db = populated(Config::in_memory());
  const auto graph = korvane_adapters::algorithms::AlgoGraph::build(*db->store(), {});
  const std::vector<double> whole = korvane_adapters::algorithms::centrality::betweenness_centrality(graph, false);
  InterruptToken token;
  token.request();
  InterruptScope scope(&token);
  // A path 2999 -> ... -> 0: every inner node lies between others; stopped before the first
  // source, nothing is counted.
  const std::vector<double> stopped = korvane_adapters::algorithms::centrality::betweenness_centrality(graph, false);
  ASSERT_EQ(stopped.size(), whole.size());
  EXPECT_GT(whole[1500], 0.0);
  EXPECT_EQ(stopped[1500], 0.0);
}

TEST(Interrupt, closing_rolls_back_open_transactions_but_leaves_queries_own_to_them) {
  auto db = *KorvaneDB::with_config(Config::in_memory());
  TransactionManager& tm = *db->tx_manager();
  const korvane_common::TxId user = tm.begin();
  const korvane_common::TxId query_own = tm.begin(/*query_own=*/true);
  ASSERT_TRUE(db->close().has_value());
  EXPECT_FALSE(tm.is_active(user));
  EXPECT_TRUE(tm.is_active(query_own));
  EXPECT_EQ(tm.active_transactions(), std::vector<korvane_common::TxId>{query_own});
  EXPECT_TRUE(tm.active_transactions(/*with_query_own=*/false).empty());
  EXPECT_TRUE(tm.commit(query_own).has_value());
}

}  // namespace
}  // namespace korvane_engine
