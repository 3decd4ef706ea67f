// The planner's dispatch and the arms for scans, expansion, filtering, projection, sorting,
// paging, distinct, union and unwind. Return and aggregation are in planner_return.cpp, joins and
// merge in planner_join.cpp, mutations in planner_mutation.cpp, expression conversion in
// planner_expression.cpp.
#include "engine/query/planner.hpp"

#include <algorithm>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "common/utils/overload.hpp"
#include "common/utils/try.hpp"
#include "core/execution/data_chunk.hpp"
#include "core/execution/expression/builtin_functions.hpp"
#include "core/execution/expression/expression_predicate.hpp"
#include "core/execution/operators/distinct_operator.hpp"
#include "core/execution/operators/expand_operator.hpp"
#include "core/execution/operators/filter_operator.hpp"
#include "core/execution/operators/limit_operator.hpp"
#include "core/execution/operators/scan_operator.hpp"
#include "core/execution/operators/skip_operator.hpp"
#include "core/execution/operators/sort_operator.hpp"
#include "core/execution/operators/union_operator.hpp"
#include "core/execution/operators/unwind_operator.hpp"
#include "engine/query/planner_internal.hpp"

namespace korvane_engine::query::planner {

namespace ops = korvane_core::execution::operators;
using korvane_common::LogicalType;
using korvane_common::ReadView;
using korvane_common::Result;
using korvane_core::execution::kBatchSize;
using plan::LogicalExpression;
using X = LogicalExpression;

std::optional<size_t> first_match(std::span<const std::string> columns, std::string_view name) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return i;
  }
  return std::nullopt;
}

std::optional<size_t> last_match(std::span<const std::string> columns, std::string_view name) {
  for (size_t i = columns.size(); i-- > 0;) {
    if (columns[i] == name) return i;
  }
  return std::nullopt;
}

Planner::Planner(std::optional<korvane_common::TxId> tx, std::shared_ptr<korvane_core::LpgStore> store,
                 std::shared_ptr<TransactionManager> tx_manager, korvane_common::EpochId viewing_epoch)
    : store_(std::move(store)),
      tx_manager_(std::move(tx_manager)),
      view_(tx ? ReadView::for_tx(viewing_epoch, *tx) : ReadView::at(viewing_epoch)) {}

std::vector<LogicalType> Planner::derive_schema_from_columns(size_t count) {
  return std::vector<LogicalType>(count, LogicalType::Id::Node);
}

namespace {

// The one input of an operator that has exactly one (boxed), and whether it may be absent.
struct OneInput {
  const plan::OperatorBox* box;
  bool optional;
};

std::optional<OneInput> one_input(const plan::LogicalOperator& op) {
  return std::visit(
      [](const auto& p) -> std::optional<OneInput> {
        using T = std::remove_cvref_t<decltype(p)>;
        if constexpr (requires { p.left; }) {
          return std::nullopt;
        } else if constexpr (requires { p.input; }) {
          constexpr bool optional = std::is_same_v<T, plan::NodeScanOp> || std::is_same_v<T, plan::EdgeScanOp> ||
                                    std::is_same_v<T, plan::CreateNodeOp> || std::is_same_v<T, plan::TripleScanOp>;
          return OneInput{&p.input, optional};
        } else {
          return std::nullopt;
        }
      },
      op.node);
}

// How many rows the input of `op` must deliver at most, given that `above` rows (none: all) are
// wanted of `op`: only paging bounds it, through operators that pass rows on one for one.
std::optional<uint64_t> rows_needed_below(const plan::LogicalOperator& op, std::optional<uint64_t> above) {
  if (const auto* l = op.get_if<plan::LimitOp>()) {
    if (l->count.parameter) return std::nullopt;
    return above ? std::min(*above, l->count.value) : l->count.value;
  }
  if (const auto* s = op.get_if<plan::SkipOp>()) {
    if (!above || s->count.parameter) return std::nullopt;
    return *above > UINT64_MAX - s->count.value ? UINT64_MAX : *above + s->count.value;
  }
  if (const auto* r = op.get_if<plan::ReturnOp>()) return r->distinct ? std::nullopt : above;
  if (op.is<plan::ProjectOp>()) return above;
  return std::nullopt;
}

}  // namespace

std::optional<FoldedLabel> fold_target_label(const plan::ExpandOp& expand, const plan::FilterOp& filter) {
  if (expand.min_hops != 1 || expand.max_hops != std::optional<uint32_t>(1)) return std::nullopt;
  std::vector<const LogicalExpression*> parts;
  split_conjuncts(filter.predicate, parts);
  const std::optional<std::string_view> label = tested_label(*parts.front(), expand.to_variable);
  if (!label) return std::nullopt;
  FoldedLabel out{std::string(*label), std::nullopt};
  for (size_t i = 1; i < parts.size(); ++i) {
    LogicalExpression c = plan::clone(*parts[i]);
    if (!out.rest) {
      out.rest = std::move(c);
    } else {
      out.rest = X::Binary{std::make_unique<LogicalExpression>(std::move(*out.rest)), plan::BinaryOp::And,
                           std::make_unique<LogicalExpression>(std::move(c))};
    }
  }
  return out;
}

std::optional<korvane_common::NodeId> id_equality(const LogicalExpression& predicate, std::string_view variable) {
  const auto is_id = [&](const LogicalExpression& e) {
    if (const auto* i = e.get_if<X::Id>()) return i->variable == variable;
    const auto* call = e.get_if<X::FunctionCall>();
    if (!call || call->args.size() != 1 || ops::builtin_for(call->name, 1) != ops::Builtin::Id) return false;
    const auto* v = call->args[0].get_if<X::Variable>();
    return v && v->name == variable;
  };
  std::vector<const LogicalExpression*> parts;
  split_conjuncts(predicate, parts);
  for (const LogicalExpression* c : parts) {
    const auto* b = c->get_if<X::Binary>();
    if (!b || b->op != plan::BinaryOp::Eq || !b->left || !b->right) continue;
    const auto* literal = is_id(*b->left) ? b->right->get_if<X::Literal>() : is_id(*b->right) ? b->left->get_if<X::Literal>() : nullptr;
    if (literal && literal->value.is(korvane_common::Value::Tag::Int64) && literal->value.as_int64() >= 0) {
      return korvane_common::NodeId(static_cast<uint64_t>(literal->value.as_int64()));
    }
  }
  return std::nullopt;
}

Result<PhysicalPlan> Planner::plan_operator(const plan::LogicalOperator& root) {
  // Down the chain to the first operator without exactly one present input, then up again: each
  // operator of the chain is built over what is planned below it.
  // Short for every ordinary query, so kept off the heap.
  boost::container::small_vector<const plan::LogicalOperator*, 8> chain;
  boost::container::small_vector<std::optional<uint64_t>, 8> wanted;  // rows wanted of chain[i] by what is above it
  const plan::LogicalOperator* op = &root;
  std::optional<uint64_t> budget;
  for (std::optional<OneInput> in; (in = one_input(*op)) && *in->box;) {
    chain.push_back(op);
    wanted.push_back(budget);
    budget = rows_needed_below(*op, budget);
    op = in->box->get();
  }
  // The pattern chain at the bottom (filters and expansions over a scan) walked from its
  // cheapest start, when that is not the written one; `walk` owns the chain planned instead.
  plan::OperatorBox walk;
  if (const auto* scan = op->get_if<plan::NodeScanOp>(); scan && scan != feed_scan_ && store_) {
    size_t k = chain.size();
    while (k > 0 && (chain[k - 1]->is<plan::FilterOp>() || chain[k - 1]->is<plan::ExpandOp>())) --k;
    const std::optional<PatternChain> pattern = k < chain.size() ? pattern_chain(*chain[k]) : std::nullopt;
    const size_t start = pattern && !pattern->steps.empty() ? pattern->best_start(counts()) : 0;
    if (start != 0) {
      walk = pattern->walk_from(start);
      const std::optional<uint64_t> top_wanted = wanted[k];
      chain.resize(k);
      wanted.resize(k);
      const plan::LogicalOperator* at = walk.get();
      while (!at->is<plan::NodeScanOp>()) {
        wanted.push_back(chain.size() == k ? top_wanted : std::nullopt);
        chain.push_back(at);
        const auto* f = at->get_if<plan::FilterOp>();
        at = f ? f->input.get() : at->get_if<plan::ExpandOp>()->input.get();
      }
      op = at;
    }
  }
  scan_budget_ = budget;
  if (const std::optional<OneInput> in = one_input(*op); in && !in->optional) {
    return internal(std::string(kEmptyPlan));  // a required input a hand-built plan left out
  }
  PhysicalPlan planned = KORVANE_TRY(plan_leaf(*op));
  for (size_t i = chain.size(); i-- > 0;) {
    rows_wanted_ = wanted[i];
    const auto* expand = chain[i]->get_if<plan::ExpandOp>();
    const auto* filter = expand && i > 0 ? chain[i - 1]->get_if<plan::FilterOp>() : nullptr;
    if (std::optional<FoldedLabel> folded = filter ? fold_target_label(*expand, *filter) : std::nullopt) {
      planned = KORVANE_TRY(plan_expand(*expand, std::move(planned), std::move(folded->label)));
      rows_wanted_ = wanted[--i];
      if (folded->rest) planned = KORVANE_TRY(plan_filter(plan::FilterOp{std::move(*folded->rest), nullptr}, std::move(planned)));
      continue;
    }
    planned = KORVANE_TRY(plan_over(*chain[i], std::move(planned)));
  }
  return planned;
}

Result<PhysicalPlan> Planner::plan_leaf(const plan::LogicalOperator& op) {
  // The variants no query produces name their place in the operator list.
  const auto unsupported = [&]() -> Result<PhysicalPlan> {
    return internal("Unsupported operator: Discriminant(" + std::to_string(op.node.index()) + ")");
  };
  if (const auto* x = op.get_if<plan::NodeScanOp>()) {
    if (x == feed_scan_ && feed_) {
      PhysicalPlan fed = std::move(*feed_);
      feed_.reset();
      if (!x->label) return fed;
      // The pattern's label on its start node tests the rows it extends.
      std::vector<LogicalExpression> args;
      args.push_back(X::Variable{x->variable});
      args.push_back(X::Literal{korvane_common::Value::string(*x->label)});
      return plan_filter(plan::FilterOp{X::FunctionCall{"haslabel", std::move(args)}, nullptr}, std::move(fed));
    }
    return plan_node_scan(*x, std::nullopt);
  }
  if (const auto* x = op.get_if<plan::CreateNodeOp>()) return plan_create_node(*x, std::nullopt);
  if (const auto* x = op.get_if<plan::UnionOp>()) return plan_union(*x);
  if (const auto* x = op.get_if<plan::JoinOp>()) return plan_join(*x);
  if (const auto* x = op.get_if<plan::LeftJoinOp>()) return plan_left_join(*x);
  if (const auto* x = op.get_if<plan::AntiJoinOp>()) return plan_anti_join(*x);
  if (op.is<plan::EmptyOp>()) return internal(std::string(kEmptyPlan));
  return unsupported();  // EdgeScan and TripleScan
}

Result<PhysicalPlan> Planner::plan_over(const plan::LogicalOperator& op, PhysicalPlan in) {
  using korvane_common::Overload;
  return std::visit(
      Overload{
          [&](const plan::NodeScanOp& x) { return plan_node_scan(x, std::move(in)); },
          [&](const plan::ExpandOp& x) { return plan_expand(x, std::move(in)); },
          [&](const plan::FilterOp& x) { return plan_filter(x, std::move(in)); },
          [&](const plan::ProjectOp& x) { return plan_project(x, std::move(in)); },
          [&](const plan::AggregateOp& x) { return plan_aggregate(x, std::move(in)); },
          [&](const plan::LimitOp& x) { return plan_limit(x, std::move(in)); },
          [&](const plan::SkipOp& x) { return plan_skip(x, std::move(in)); },
          [&](const plan::SortOp& x) { return plan_sort(x, std::move(in)); },
          [&](const plan::DistinctOp& x) { return plan_distinct(x, std::move(in)); },
          [&](const plan::CreateNodeOp& x) { return plan_create_node(x, std::move(in)); },
          [&](const plan::CreateEdgeOp& x) { return plan_create_edge(x, std::move(in)); },
          [&](const plan::DeleteNodeOp& x) { return plan_delete_node(x, std::move(in)); },
          [&](const plan::DeleteEdgeOp& x) { return plan_delete_edge(x, std::move(in)); },
          [&](const plan::SetPropertyOp& x) { return plan_set_property(x, std::move(in)); },
          [&](const plan::AddLabelOp& x) { return plan_add_label(x, std::move(in)); },
          [&](const plan::RemoveLabelOp& x) { return plan_remove_label(x, std::move(in)); },
          [&](const plan::ReturnOp& x) { return plan_return(x, std::move(in)); },
          [&](const plan::UnwindOp& x) { return plan_unwind(x, std::move(in)); },
          [&](const plan::MergeOp& x) { return plan_merge(x, std::move(in)); },
          // EdgeScan, TripleScan and Bind, over an input: refused like the leaves.
          [&](const auto&) -> Result<PhysicalPlan> {
            return internal("Unsupported operator: Discriminant(" + std::to_string(op.node.index()) + ")");
          },
      },
      op.node);
}

// ---- Scans and expansion ----

Result<PhysicalPlan> Planner::plan_node_scan(const plan::NodeScanOp& op, std::optional<PhysicalPlan> input) {
  // The translator joins pattern parts instead of chaining scans; a scan over an input would have
  // to combine the two, which no operator here does, so it is refused rather than its input lost.
  if (input) return internal("Node scan over an input not yet supported");
  // A scan under nothing but paging and projections (LIMIT 1) reads no more candidates than the
  // rows wanted; batches are an internal matter, so this changes no result.
  uint64_t batch = kBatchSize;
  if (scan_budget_) batch = std::clamp<uint64_t>(*scan_budget_, 1, kBatchSize);
  PhysicalPlan out;
  out.op = std::make_unique<ops::ScanOperator>(store_, op.label, view_, batch);
  out.columns.push_back(op.variable);
  return out;
}

Result<PhysicalPlan> Planner::plan_expand(const plan::ExpandOp& op, PhysicalPlan in, std::optional<std::string> neighbour_label) {
  const std::optional<size_t> source = first_match(in.columns, op.from_variable);
  if (!source) return internal("Source variable '" + op.from_variable + "' not found in input columns");
  // The expand operator makes one hop; a range would silently lose its longer paths.
  if (op.min_hops != 1 || op.max_hops != std::optional<uint32_t>(1)) return internal("Variable-length expansion not yet supported");
  std::string edge_column = op.edge_variable ? *op.edge_variable : "_anon_edge_" + std::to_string(anon_edge_counter_++);
  in.op = std::make_unique<ops::ExpandOperator>(std::move(in.op), store_, *source, static_cast<korvane_core::Direction>(op.direction),
                                                op.edge_type, view_, kBatchSize, std::move(neighbour_label));
  // Over the rows an OPTIONAL MATCH extends, a variable those rows bind already is the same
  // element: the expansion's copy is kept under a planner name and must equal theirs.
  std::vector<LogicalExpression> ties;
  const auto distinct = [&](std::string name) {
    if (!feed_scan_ || !first_match(in.columns, name)) return name;
    std::string copy = planner_column_name(name);
    ties.push_back(X::Binary{std::make_unique<LogicalExpression>(X::Variable{copy}), plan::BinaryOp::Eq,
                             std::make_unique<LogicalExpression>(X::Variable{std::move(name)})});
    return copy;
  };
  in.columns.push_back(distinct(std::move(edge_column)));
  in.columns.push_back(distinct(op.to_variable));
  for (LogicalExpression& tie : ties) in = KORVANE_TRY(plan_filter(plan::FilterOp{std::move(tie), nullptr}, std::move(in)));
  return in;
}

// ---- Filtering ----

namespace {

// The comparison `NOT (a op b)` is the same as, or none.
std::optional<plan::BinaryOp> complement(const LogicalExpression& e) {
  const auto* u = e.get_if<X::Unary>();
  const auto* b = u && u->op == plan::UnaryOp::Not && u->operand ? u->operand->get_if<X::Binary>() : nullptr;
  if (!b || !b->left || !b->right) return std::nullopt;
  using B = plan::BinaryOp;
  switch (b->op) {
    case B::Eq: return B::Ne;
    case B::Ne: return B::Eq;
    case B::Lt: return B::Ge;
    case B::Le: return B::Gt;
    case B::Gt: return B::Le;
    case B::Ge: return B::Lt;
    default: return std::nullopt;
  }
}

// The predicate with each conjunct `NOT (a op b)` written as the complementary comparison, or
// none when it has no such conjunct. The two agree on every row: `<>` is the negation of `=`,
// the evaluator's order of two numbers or two texts is total (a NaN compares equal to every
// number), and a value missing or of another kind rejects the row under either form. The
// comparison can then be a typed test.
std::optional<LogicalExpression> negations_as_comparisons(const LogicalExpression& predicate) {
  std::vector<const LogicalExpression*> parts;
  split_conjuncts(predicate, parts);
  if (std::none_of(parts.begin(), parts.end(), [](const LogicalExpression* c) { return complement(*c).has_value(); })) {
    return std::nullopt;
  }
  std::optional<LogicalExpression> out;
  for (const LogicalExpression* c : parts) {
    LogicalExpression part;
    if (const std::optional<plan::BinaryOp> op = complement(*c)) {
      const auto& b = *c->get_if<X::Unary>()->operand->get_if<X::Binary>();
      part = X::Binary{std::make_unique<LogicalExpression>(plan::clone(*b.left)), *op,
                       std::make_unique<LogicalExpression>(plan::clone(*b.right))};
    } else {
      part = plan::clone(*c);
    }
    out = out ? LogicalExpression(X::Binary{std::make_unique<LogicalExpression>(std::move(*out)), plan::BinaryOp::And,
                                            std::make_unique<LogicalExpression>(std::move(part))})
              : std::move(part);
  }
  return out;
}

}  // namespace

Result<PhysicalPlan> Planner::plan_filter(const plan::FilterOp& op, PhysicalPlan in) {
  const std::optional<LogicalExpression> rewritten = negations_as_comparisons(op.predicate);
  FilterExpressionPtr tree = KORVANE_TRY(convert_expression(rewritten ? *rewritten : op.predicate));
  auto predicate = std::make_unique<ops::ExpressionPredicate>(
      std::move(tree), ops::ExpressionPredicate::columns_from_names(in.columns), store_, view_);
  // A filter straight over a scan with a conjunct `id(node) = integer` can pass that one node
  // only: the scan looks it up (the whole filter still runs over it).
  bool looked_up = false;
  if (auto* scan = dynamic_cast<ops::ScanOperator*>(in.op.get()); scan && !scan->has_test() && in.columns.size() == 1) {
    if (const std::optional<korvane_common::NodeId> id = id_equality(op.predicate, in.columns[0])) {
      in.op = scan->with_id(*id);
      looked_up = true;
    }
  }
  // A filter straight over a scan with a conjunct `node.property op literal` hands that test to
  // the scan, which tests the stored values as it walks and makes no row for a node that fails.
  if (auto* scan = dynamic_cast<ops::ScanOperator*>(in.op.get()); scan && !looked_up && !scan->has_test() && in.columns.size() == 1) {
    if (std::optional<ops::ExpressionPredicate::PropertyTest> test = predicate->take_test(0)) {
      in.op = scan->with_test(std::move(*test));
    }
  }
  // Likewise `edge.property op literal` over the expansion making the edge column (the one before
  // its last): the expansion tests the stored values as it walks, and emits no row for an edge
  // that fails.
  if (auto* expand = dynamic_cast<ops::ExpandOperator*>(in.op.get()); expand && !expand->has_edge_test() && in.columns.size() >= 2) {
    if (std::optional<ops::ExpressionPredicate::PropertyTest> test = predicate->take_test(in.columns.size() - 2)) {
      in.op = std::move(*expand).with_edge_test(std::move(*test));
    }
  }
  in.op = std::make_unique<ops::FilterOperator>(std::move(in.op), std::move(predicate));
  return in;
}

// ---- WITH ----

// A WITH is the projection it reads as: after it only its items are columns, and a DISTINCT
// above it (planned by its own arm) compares those.
Result<PhysicalPlan> Planner::plan_project(const plan::ProjectOp& op, PhysicalPlan in) {
  std::vector<ProjectionItem> items;
  items.reserve(op.projections.size());
  for (const plan::Projection& p : op.projections) items.push_back({&p.expression, &p.alias});
  return plan_projection(std::move(in), items, "WITH");
}

// ---- Sorting and paging ----

Result<PhysicalPlan> Planner::plan_sort(const plan::SortOp& op, PhysicalPlan in) {
  const size_t width = in.columns.size();
  // One property key under a limit the sort streams: the sort reads the property's stored
  // values itself, so no column of them is built for every row.
  if (op.keys.size() == 1 && rows_wanted_ && *rows_wanted_ <= ops::SortOperator::kStreamedLimit && store_) {
    const plan::SortKey& key = op.keys[0];
    if (const auto* p = key.expression.get_if<X::Property>()) {
      const std::optional<size_t> c = last_match(in.columns, p->variable);
      if (!c) return internal("Variable '" + p->variable + "' not found for ORDER BY");
      const auto order = key.order == plan::SortOrder::Descending ? ops::SortOrder::Descending : ops::SortOrder::Ascending;
      in.op = std::make_unique<ops::SortOperator>(
          std::move(in.op), ops::SortColumn{*c, order, ops::NullOrder::NullsLast}, *rows_wanted_,
          ops::SortOperator::StoreKey{store_, view_, korvane_common::PropertyKey(p->property)});
      return in;
    }
  }
  std::vector<ops::SortColumn> keys;
  keys.reserve(op.keys.size());
  // A property key orders by the property's value: it is read into a column of its own below the
  // sort, and that column is dropped again above it.
  std::vector<ops::ProjectExpr> values;
  std::vector<std::string> value_names;
  for (const plan::SortKey& key : op.keys) {
    const LogicalExpression& e = key.expression;
    const size_t index = static_cast<size_t>(&key - op.keys.data());
    size_t column = 0;
    if (const auto* v = e.get_if<X::Variable>()) {
      const std::optional<size_t> c = last_match(in.columns, v->name);
      if (!c) return internal("Variable '" + v->name + "' not found for ORDER BY");
      column = *c;
    } else if (const auto* p = e.get_if<X::Property>()) {
      const std::optional<size_t> c = last_match(in.columns, p->variable);
      if (!c) return internal("Variable '" + p->variable + "' not found for ORDER BY");
      column = width + values.size();
      values.push_back(ops::ProjectExpr::property_access(*c, p->property));
      value_names.push_back(planner_column_name(plan::expression_to_string(e)));
    } else {
      return unsupported_expression("Unsupported ORDER BY expression: ", e, item_place("key", index),
                                    "ORDER BY takes variables and their properties");
    }
    const auto order = key.order == plan::SortOrder::Descending ? ops::SortOrder::Descending : ops::SortOrder::Ascending;
    keys.push_back({column, order, ops::NullOrder::NullsLast});
  }
  if (!values.empty()) append_columns(in, std::move(values), std::move(value_names));
  // Under paging (ORDER BY ... LIMIT) only the first rows of the order are kept.
  in.op = std::make_unique<ops::SortOperator>(std::move(in.op), std::move(keys), rows_wanted_);
  if (in.columns.size() > width) keep_columns(in, width);
  return in;
}

namespace {

// SKIP and LIMIT counts: a parameter still in place was never given a value.
Result<uint64_t> row_count(const plan::RowCount& count, plan::PagingClause clause) {
  if (count.parameter) {
    return internal(clause == plan::PagingClause::Skip ? "Parameters not yet supported in SKIP"
                                                       : "Parameters not yet supported in LIMIT");
  }
  return count.value;
}

}  // namespace

Result<PhysicalPlan> Planner::plan_skip(const plan::SkipOp& op, PhysicalPlan in) {
  const uint64_t n = KORVANE_TRY(row_count(op.count, plan::PagingClause::Skip));
  in.op = std::make_unique<ops::SkipOperator>(std::move(in.op), n);
  return in;
}

Result<PhysicalPlan> Planner::plan_limit(const plan::LimitOp& op, PhysicalPlan in) {
  const uint64_t n = KORVANE_TRY(row_count(op.count, plan::PagingClause::Limit));
  in.op = std::make_unique<ops::LimitOperator>(std::move(in.op), n);
  return in;
}

// ---- Distinct, union, unwind ----

Result<PhysicalPlan> Planner::plan_distinct(const plan::DistinctOp&, PhysicalPlan in) {
  in.op = std::make_unique<ops::DistinctOperator>(std::move(in.op));
  return in;
}

Result<PhysicalPlan> Planner::plan_union(const plan::UnionOp& op) {
  if (op.inputs.empty()) return internal("Union requires at least one input");
  std::vector<OperatorPtr> children;
  children.reserve(op.inputs.size());
  std::vector<std::string> columns;
  for (const plan::LogicalOperator& input : op.inputs) {
    PhysicalPlan p = KORVANE_TRY(plan_operator(input));
    if (children.empty()) columns = std::move(p.columns);  // the later inputs' names are not compared
    children.push_back(std::move(p.op));
  }
  return PhysicalPlan{std::make_unique<ops::UnionOperator>(std::move(children)), std::move(columns)};
}

// The list to unwind must be in a column: a variable's own, or one the arm adds for a property's
// value or a literal list. Any other expression would need evaluating per row, which no operator
// here does, so it is refused rather than some other column unwound.
Result<PhysicalPlan> Planner::plan_unwind(const plan::UnwindOp& op, PhysicalPlan in) {
  const LogicalExpression& e = op.expression;
  size_t list_column = in.columns.size();
  if (const auto* v = e.get_if<X::Variable>()) {
    const std::optional<size_t> c = first_match(in.columns, v->name);
    if (!c) return internal("Variable '" + v->name + "' not found for UNWIND");
    list_column = *c;
  } else if (const auto* p = e.get_if<X::Property>()) {
    const std::optional<size_t> c = first_match(in.columns, p->variable);
    if (!c) return internal("Variable '" + p->variable + "' not found for UNWIND");
    std::vector<ops::ProjectExpr> value;
    value.push_back(ops::ProjectExpr::property_access(*c, p->property));
    append_columns(in, std::move(value), {planner_column_name(plan::expression_to_string(e))});
  } else if (const auto* l = e.get_if<X::Literal>()) {
    std::vector<ops::ProjectExpr> value;
    value.push_back(ops::ProjectExpr::constant(l->value));
    append_columns(in, std::move(value), {planner_column_name("unwind")});
  } else {
    return unsupported_expression("Unsupported UNWIND expression: ", e, "", "UNWIND takes a constant, a variable or a property");
  }
  std::vector<LogicalType> schema = derive_schema_from_columns(in.columns.size());
  schema.push_back(LogicalType::Id::Any);
  in.op = std::make_unique<ops::UnwindOperator>(std::move(in.op), list_column, op.variable, std::move(schema));
  in.columns.push_back(op.variable);
  return in;
}

// ---- Columns the planner adds ----

void Planner::append_columns(PhysicalPlan& in, std::vector<ops::ProjectExpr> extra, std::vector<std::string> names) {
  const size_t width = in.columns.size();
  std::vector<ops::ProjectExpr> items;
  items.reserve(width + extra.size());
  for (size_t i = 0; i < width; ++i) items.push_back(ops::ProjectExpr::column(i));
  std::vector<LogicalType> types = derive_schema_from_columns(width);
  for (ops::ProjectExpr& x : extra) {
    const auto* constant = std::get_if<ops::ProjectExpr::Constant>(&x.item);
    types.push_back(constant ? literal_type(constant->value) : LogicalType(LogicalType::Id::Any));
    items.push_back(std::move(x));
  }
  in.op = std::make_unique<ops::ProjectOperator>(std::move(in.op), std::move(items), std::move(types), store_, view_);
  for (std::string& name : names) in.columns.push_back(std::move(name));
}

void Planner::keep_columns(PhysicalPlan& in, size_t count) {
  std::vector<ops::ProjectExpr> items;
  items.reserve(count);
  for (size_t i = 0; i < count; ++i) items.push_back(ops::ProjectExpr::column(i));
  in.op = std::make_unique<ops::ProjectOperator>(std::move(in.op), std::move(items), derive_schema_from_columns(count));
  in.columns.resize(count);
}

}  // namespace korvane_engine::query::planner
