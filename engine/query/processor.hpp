// QueryProcessor: runs one query text through every stage, in the one order every query takes:
// translation (the parser first), parameter substitution when a map is given, binding, filter
// push-down, the choice of the read view, planning and execution. The first stage that fails
// ends the query with its error, and nothing later runs.
//
// Substitution replaces each parameter in the plan by a literal copy of its value (never text),
// walking each operator's own expressions before its inputs (a join's inputs before its
// conditions), so the outermost missing parameter is the one named. SKIP and LIMIT parameters
// must be non-negative integers. Subquery plans are left as they are. These failures, and a
// query run without values that uses a parameter, are parameter errors.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/mvcc/version_chain.hpp"
#include "common/types/id.hpp"
#include "common/utils/error.hpp"
#include "adapters/storage/wal/record.hpp"
#include "core/graph/lpg/lpg_store.hpp"
#include "engine/query/logical_plan.hpp"
#include "engine/query/optimizer.hpp"
#include "engine/query/parameters.hpp"
#include "engine/query/statement_cache.hpp"
#include "engine/query_result.hpp"
#include "engine/transaction_manager.hpp"

namespace korvane_engine {
class KorvaneDB;
}

namespace korvane_engine::query::processor {

using query::CachedStatement;
using query::StatementCache;

class QueryProcessor {
 public:
  // No transaction context: queries read at the manager's current epoch, taken after push-down.
  static QueryProcessor for_lpg_with_tx(std::shared_ptr<korvane_core::LpgStore> store,
                                        std::shared_ptr<TransactionManager> tx_manager) {
    return QueryProcessor(std::move(store), std::move(tx_manager));
  }

  // The viewing epoch and transaction of a query inside a transaction.
  std::optional<std::pair<korvane_common::EpochId, korvane_common::TxId>> tx_context;
  // The database a writing query serialises with (its write mutex) and, outside a transaction,
  // commits into when it ends (commit_transaction: its records and one Commit as one append); a
  // failed append fails the query with the I/O error and leaves nothing behind, as does a query
  // that fails at a row. None: writes are committed in the store only.
  KorvaneDB* database = nullptr;
  // Inside a transaction, where the records of the query's writes are kept for the commit.
  std::vector<korvane_adapters::WalRecord>* held_back = nullptr;
  optimizer::Optimizer optimizer;
  // Where the plans of texts run before are kept (see statement_cache.hpp); none: every query is
  // translated afresh.
  StatementCache* statements = nullptr;

  // Runs `query`, with its parameters substituted from `params` when it is given (an empty map
  // then misses every parameter); without it a query that uses a parameter fails once bound.
  korvane_common::Result<QueryResult> process(std::string_view query, const ParameterMap* params);

 private:
  QueryProcessor(std::shared_ptr<korvane_core::LpgStore> store, std::shared_ptr<TransactionManager> tx_manager)
      : store_(std::move(store)), tx_manager_(std::move(tx_manager)) {}
  korvane_common::Result<QueryResult> run(std::string_view query, const ParameterMap* params);
  // A query's plan before the planner: the cache's own (`kept`, when ready), or `owned`, built by
  // every stage before the planner (from the kept translation, when there is one).
  struct Prepared {
    std::shared_ptr<const CachedStatement> kept;  // held until the query ends
    plan::LogicalOperator owned;
    bool hit = false;  // the text was kept before this run
    const plan::LogicalOperator& plan() const { return kept && !kept->substitutes ? kept->plan : owned; }
  };
  korvane_common::Status prepare(std::string_view query, const ParameterMap* params, Prepared& out);

  std::shared_ptr<korvane_core::LpgStore> store_;
  std::shared_ptr<TransactionManager> tx_manager_;
};

// Replaces every parameter of the plan (subqueries aside) by its value: "Missing parameter: ${}"
// for a name the map lacks. Expressions changed are folded again (a list of parameters becomes a
// constant list). The first failure stops the walk.
korvane_common::Status substitute_in_operator(plan::LogicalOperator& op, const ParameterMap& params);
// The same for one expression tree.
korvane_common::Status substitute_in_expression(plan::LogicalExpression& e, const ParameterMap& params);

}  // namespace korvane_engine::query::processor
