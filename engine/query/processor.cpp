#include "engine/query/processor.hpp"

#include <algorithm>
#include <functional>
#include <new>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "common/utils/try.hpp"
#include "engine/database.hpp"
#include "engine/query/binder.hpp"
#include "engine/query/constant_folding.hpp"
#include "engine/query/executor.hpp"
#include "engine/query/plan_visitor.hpp"
#include "engine/query/planner.hpp"
#include "engine/query/translator.hpp"
#include "engine/query_writer.hpp"
#include "engine/session.hpp"

namespace korvane_engine::query::processor {

using korvane_common::Error;
using korvane_common::LogicalType;
using korvane_common::Result;
using korvane_common::Status;
using plan::LogicalExpression;
using plan::LogicalOperator;
using X = LogicalExpression;

namespace {

std::unexpected<Error> missing_parameter(std::string_view name) {
  return korvane_common::fail(Error::query(korvane_common::QueryErrorKind::Parameter, "Missing parameter: $" + std::string(name)));
}

// A query run without parameter values that uses one.
std::unexpected<Error> no_parameters(std::string_view name) {
  return korvane_common::fail(Error::query(korvane_common::QueryErrorKind::Parameter,
                                           "The query uses $" + std::string(name) + ", and no parameters were given"));
}

// The recursive part of the expression walk, on a small frame: the name of a missing parameter
// is handed back through `missing`.
[[gnu::noinline]] bool substitute(LogicalExpression& e, const ParameterMap& params, const std::string*& missing, bool& changed) {
  if (auto* p = e.get_if<X::Parameter>()) {
    const auto it = params.find(std::string_view(p->name));
    if (it == params.end()) {
      missing = &p->name;
      return false;
    }
    e = X::Literal{it->second};
    changed = true;
    return true;
  }
  bool ok = true;
  plan::for_each_subexpression(e, [&](LogicalExpression& sub) {
    if (ok) ok = substitute(sub, params, missing, changed);
  });
  return ok;
}

Status substitute_count(plan::RowCount& count, const ParameterMap& params, plan::PagingClause clause) {
  if (!count.parameter) return {};
  const auto it = params.find(std::string_view(*count.parameter));
  if (it == params.end()) return missing_parameter(*count.parameter);
  return plan::resolve_row_count(count, it->second, clause);
}

bool is_join(const LogicalOperator& op) { return op.is<plan::JoinOp>() || op.is<plan::LeftJoinOp>(); }

// A node's own expressions, SKIP and LIMIT counts included.
Status substitute_own(LogicalOperator& op, const ParameterMap& params) {
  if (auto* s = op.get_if<plan::SkipOp>()) return substitute_count(s->count, params, plan::PagingClause::Skip);
  if (auto* l = op.get_if<plan::LimitOp>()) return substitute_count(l->count, params, plan::PagingClause::Limit);
  Status status;
  plan::for_each_expression(op, [&](LogicalExpression& e) {
    if (status) status = substitute_in_expression(e, params);
  });
  return status;
}

}  // namespace

Status substitute_in_expression(LogicalExpression& e, const ParameterMap& params) {
  const std::string* missing = nullptr;
  bool changed = false;
  if (!substitute(e, params, missing, changed)) return missing_parameter(*missing);
  if (changed) plan::fold_constants(e);
  return {};
}

// Iterative, so that plans as long as a query may be walk on a bounded stack: a join is met twice,
// first to walk its inputs, then (`conditions`) to substitute its conditions.
Status substitute_in_operator(LogicalOperator& root, const ParameterMap& params) {
  struct Step {
    LogicalOperator* op;
    bool conditions;
  };
  std::vector<Step> stack{{&root, false}};
  boost::container::small_vector<LogicalOperator*, 4> inputs;
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    if (step.conditions) {
      KORVANE_TRY(substitute_own(*step.op, params));
      continue;
    }
    if (is_join(*step.op)) {
      stack.push_back({step.op, true});
    } else {
      KORVANE_TRY(substitute_own(*step.op, params));
    }
    inputs.clear();
    plan::for_each_input(*step.op, [&](LogicalOperator& in) { inputs.push_back(&in); });
    for (size_t i = inputs.size(); i-- > 0;) stack.push_back({inputs[i], false});
  }
  return {};
}

Result<QueryResult> QueryProcessor::process(std::string_view query, const ParameterMap* params) {
  // Every stage allocates; running out of memory on the way is an error like any other.
  try {
    return run(query, params);
  } catch (const std::bad_alloc&) {
    return korvane_common::fail(Error::internal(std::string(executor::kOutOfMemory)));
  }
}

namespace {

bool writes_graph(const LogicalOperator& op) {
  if (op.is<plan::CreateNodeOp>() || op.is<plan::CreateEdgeOp>() || op.is<plan::DeleteNodeOp>() ||
      op.is<plan::DeleteEdgeOp>() || op.is<plan::SetPropertyOp>() || op.is<plan::AddLabelOp>() ||
      op.is<plan::RemoveLabelOp>() || op.is<plan::MergeOp>())
    return true;
  bool found = false;
  plan::for_each_input(op, [&](const LogicalOperator& in) { found = found || writes_graph(in); });
  return found;
}

// The transaction a writing query outside any transaction runs in, ended (aborted) unless
// released: what fails before anything is written needs nothing undone.
struct OwnTransaction {
  TransactionManager& tx_manager;
  korvane_core::LpgStore& store;
  std::optional<korvane_common::TxId> tx;
  ~OwnTransaction() {
    if (!tx) return;
    (void)tx_manager.abort(*tx);
    store.reclaim_deleted();  // what its view held back
  }
};

// The names the translator made up for anonymous nodes that a result shows as columns (an
// INSERT's): those of the plan's return items that the text itself does not contain.
std::vector<std::string> invented_result_names(const LogicalOperator& root, std::string_view text) {
  std::vector<std::string> names;
  std::vector<const LogicalOperator*> stack{&root};
  while (!stack.empty()) {
    const LogicalOperator* op = stack.back();
    stack.pop_back();
    if (const auto* r = op->get_if<plan::ReturnOp>()) {
      for (const plan::ReturnItem& item : r->items) {
        const auto* v = item.expression.get_if<X::Variable>();
        if (!v || !v->name.starts_with("_anon_") || text.find(v->name) != std::string_view::npos) continue;
        if (std::find(names.begin(), names.end(), v->name) == names.end()) names.push_back(v->name);
      }
    }
    plan::for_each_input(*op, [&](const LogicalOperator& in) { stack.push_back(&in); });
  }
  return names;
}

// Every parameter the substitution replaces, subqueries aside (see substitute_in_operator).
std::vector<ParameterUse> parameter_uses(const LogicalOperator& root) {
  std::vector<ParameterUse> uses;
  const std::function<void(const LogicalExpression&)> walk = [&](const LogicalExpression& e) {
    if (const auto* p = e.get_if<X::Parameter>()) uses.push_back({p->name, std::nullopt});
    plan::for_each_subexpression(e, walk);
  };
  std::vector<const LogicalOperator*> stack{&root};
  while (!stack.empty()) {
    const LogicalOperator* op = stack.back();
    stack.pop_back();
    if (const auto* s = op->get_if<plan::SkipOp>(); s && s->count.parameter) {
      uses.push_back({*s->count.parameter, plan::PagingClause::Skip});
    } else if (const auto* l = op->get_if<plan::LimitOp>(); l && l->count.parameter) {
      uses.push_back({*l->count.parameter, plan::PagingClause::Limit});
    }
    plan::for_each_expression(*op, walk);
    plan::for_each_input(*op, [&](const LogicalOperator& in) { stack.push_back(&in); });
  }
  return uses;
}

// True when the substitution of `params` into the plan using `uses` succeeds: every name is
// given, and every count is a non-negative integer.
bool substitution_succeeds(const std::vector<ParameterUse>& uses, const ParameterMap& params) {
  for (const ParameterUse& use : uses) {
    const auto it = params.find(std::string_view(use.name));
    if (it == params.end()) return false;
    plan::RowCount scratch;
    if (use.count && !plan::resolve_row_count(scratch, it->second, *use.count)) return false;
  }
  return true;
}

// A kept plan's made-up names get fresh numbers in each run's columns, as a fresh translation's
// would.
void renumber_invented(std::vector<std::string>& columns, const std::vector<std::string>& invented) {
  for (const std::string& name : invented) {
    const std::string renamed = gql_translator::fresh_name();
    std::replace(columns.begin(), columns.end(), name, renamed);
  }
}

}  // namespace

// A text without parameters to substitute is kept ready (bound and pushed down). One with them
// keeps its translation and, when that binds, its bound and pushed-down form: a run whose values
// all substitute copies that and substitutes them (without a map it fails as a fresh run does,
// naming the same parameter); any other run takes every stage on a copy of the translation, so
// it fails as a fresh run does.
// Kept plans are made with push-down, the one way sessions run.
Status QueryProcessor::prepare(std::string_view query, const ParameterMap* params, Prepared& out) {
  StatementCache* const cache = optimizer.enable_filter_pushdown ? statements : nullptr;
  out.kept = cache ? cache->find(query) : nullptr;
  out.hit = out.kept != nullptr;
  LogicalOperator& owned = out.owned;
  if (out.hit) {
    const CachedStatement& kept = *out.kept;
    if (!kept.substitutes) return {};
    if (kept.bound && !params) return no_parameters(kept.parameters.front().name);
    if (kept.bound && substitution_succeeds(kept.parameters, *params)) {
      owned = plan::clone(*kept.bound);
      return substitute_in_operator(owned, *params);
    }
    owned = plan::clone(kept.plan);
  } else {
    owned = KORVANE_TRY(gql_translator::translate(query));
  }
  // Whether the plan holds parameters to substitute: the substitution with no values fails
  // exactly then, and changes nothing. Without a cache there is no need to know.
  const bool substitutes = out.hit || !cache || !substitute_in_operator(owned, ParameterMap{});
  if (!out.hit && cache && substitutes) {
    CachedStatement kept{plan::clone(owned), true, writes_graph(owned), invented_result_names(owned, query), {}, {}};
    LogicalOperator bound = plan::clone(owned);
    if (binder::Binder().bind(bound)) {
      if (auto pushed = optimizer.push_filters_down(std::move(bound))) {
        kept.bound = std::move(*pushed);
        kept.parameters = parameter_uses(owned);
      }
    }
    cache->insert(query, std::make_shared<const CachedStatement>(std::move(kept)));
  }
  if (params && substitutes) KORVANE_TRY(substitute_in_operator(owned, *params));
  KORVANE_TRY(binder::Binder().bind(owned));
  if (!params && substitutes) {
    // Named as the kept statement names it: its first use in the substitution's order.
    if (const std::vector<ParameterUse> uses = parameter_uses(owned); !uses.empty()) return no_parameters(uses.front().name);
  }
  if (optimizer.enable_filter_pushdown) owned = KORVANE_TRY(optimizer.push_filters_down(std::move(owned)));
  if (!cache || substitutes) return {};
  std::vector<std::string> invented = invented_result_names(owned, query);
  const bool writes = writes_graph(owned);
  out.kept = std::make_shared<const CachedStatement>(
      CachedStatement{std::move(owned), false, writes, std::move(invented), std::nullopt, {}});
  cache->insert(query, out.kept);
  return {};
}

Result<QueryResult> QueryProcessor::run(std::string_view query, const ParameterMap* params) {
  Prepared prepared;
  KORVANE_TRY(prepare(query, params, prepared));
  const LogicalOperator& plan = prepared.plan();
  const bool writing = prepared.kept ? prepared.kept->writes : writes_graph(plan);
  // The view is read once, here: commits made while the query runs do not change what it sees. A
  // query that writes outside a transaction gets one of its own, begun now, so its changes stay
  // its own until it commits at its end and a concurrent commit it conflicts with is detected.
  // A reading query outside a transaction pins its epoch for its run (a transaction's own pin
  // covers the others), so what deletions committed meanwhile leave stays until it ends.
  OwnTransaction own{*tx_manager_, *store_, std::nullopt};
  if (!tx_context && writing) own.tx = tx_manager_->begin(/*query_own=*/true);
  korvane_core::LpgStore::ReaderPin pin;
  if (!tx_context && !own.tx) pin = store_->pin_reader();
  const auto [epoch, tx] = tx_context ? std::pair(tx_context->first, std::optional(tx_context->second))
                           : own.tx   ? std::pair(tx_manager_->start_epoch(*own.tx).value_or(tx_manager_->current_epoch()), own.tx)
                                      : std::pair(pin.epoch(), std::optional<korvane_common::TxId>());
  planner::Planner planner(tx, store_, tx_manager_, epoch);
  // Every change goes through one writer, which stamps and records it and takes the write mutex
  // at the first one, so the commit below follows every change applied before it.
  const bool record = database && database->wal() != nullptr;
  QueryWriter writer(store_, planner.view(), record, database ? &database->write_mutex() : nullptr, tx_manager_.get());
  planner.set_writer(&writer);
  planner::PhysicalPlan physical = KORVANE_TRY(planner.plan_operator(plan));
  if (prepared.hit && !prepared.kept->invented.empty()) renumber_invented(physical.columns, prepared.kept->invented);
  std::vector<LogicalType> types(physical.columns.size(), LogicalType::Id::Any);
  Result<QueryResult> result = [&]() -> Result<QueryResult> {
    // Caught here rather than by process(), so the changes made before are still accounted for.
    try {
      return executor::Executor(std::move(physical.columns), std::move(types)).execute(std::move(physical.op));
    } catch (const std::bad_alloc&) {
      return korvane_common::fail(Error::internal(std::string(executor::kOutOfMemory)));
    }
  }();
  if (!writer.wrote()) {
    if (result && pin.pinned()) result->hold_pin(store_, std::move(pin));
    return result;
  }
  if (!own.tx) {
    // Inside a transaction the query is one statement: it joins the transaction whole, or is
    // taken back whole when it failed or was stopped, leaving the transaction as it was.
    if (tx) KORVANE_TRY(end_statement(*store_, *tx_manager_, *tx, writer, result.has_value(), held_back));
    return result;
  }
  // The query's own transaction, under the write mutex the writer took: committed (logged, then
  // made visible at once), or rolled back when the query failed, leaving nothing behind.
  const korvane_common::TxId mine = *std::exchange(own.tx, std::nullopt);
  std::unique_lock<std::mutex> writes = writer.take_write_lock();
  KORVANE_TRY(tx_manager_->add_writes(mine, std::move(writer.writes())));
  // Asked to stop after its last batch, the commit below takes it all back (its commit point).
  if (!result) {
    (void)roll_back(*store_, *tx_manager_, mine);
    return result;
  }
  KORVANE_TRY(commit_transaction(*store_, *tx_manager_, database, mine, writer.take_records()));
  return result;
}

}  // namespace korvane_engine::query::processor
