// The arms that combine two inputs or merge a node. An OPTIONAL MATCH whose pattern of one-hop
// steps starts from a variable of the rows before it extends those rows (unless matching the
// pattern from its selective far end and joining is estimated much cheaper): its pattern is planned
// over them, fed batch by batch (another variable of theirs it binds is tied to their copy, see
// plan_expand), and a row it finds nothing for is kept with Nulls (OptionalApplyOperator), so its
// cost follows the rows, not the graph. Every other join is a
// HashJoinOperator whose probe side is the left input and whose build side is the right one. A
// join is keyed by its conditions, or, when it has none, by the variables both sides bind (MATCH
// clauses and comma patterns that share variables; an OPTIONAL MATCH always). Of a variable both
// sides bind, the right side's copy stays among the columns under a name no look-up finds, so
// every later clause reads the left copy: for a left row an OPTIONAL MATCH found nothing for, that
// is the row's own value, not the Null of the padded right side (for matched rows the two copies
// are equal).

#include "engine/query/planner.hpp"

#include "common/utils/try.hpp"
#include "core/execution/operators/hash_join_operator.hpp"
#include "core/execution/operators/merge_operator.hpp"
#include "core/execution/operators/optional_apply_operator.hpp"
#include "engine/query/planner_internal.hpp"

namespace korvane_engine::query::planner {

namespace ops = korvane_core::execution::operators;
using korvane_common::LogicalType;
using korvane_common::Result;
using plan::LogicalExpression;
using X = LogicalExpression;

namespace {

struct Keys {
  std::vector<size_t> probe;
  std::vector<size_t> build;
};

// For a Variable, its first-match position in the columns; none for a name not there and for
// any other expression.
std::optional<size_t> expression_to_column(const LogicalExpression& e, std::span<const std::string> columns) {
  if (const auto* v = e.get_if<X::Variable>()) return first_match(columns, v->name);
  return std::nullopt;
}

// Keys by shared names: each right column whose name the left columns have too (the first of
// them). The planner's own columns (and hidden copies) take no part.
Keys shared_keys(std::span<const std::string> left, std::span<const std::string> right) {
  Keys keys;
  for (size_t j = 0; j < right.size(); ++j) {
    if (is_planner_column(right[j])) continue;
    if (const std::optional<size_t> i = first_match(left, right[j])) {
      keys.probe.push_back(*i);
      keys.build.push_back(j);
    }
  }
  return keys;
}

// The right side's copies of the key variables go under a name no look-up finds.
void hide_build_keys(std::vector<std::string>& right, std::span<const size_t> build) {
  for (const size_t j : build) right[j] = planner_column_name(right[j]);
}

PhysicalPlan join(PhysicalPlan left, PhysicalPlan right, Keys keys, ops::JoinType type, bool keep_right) {
  std::vector<std::string> columns = std::move(left.columns);
  if (keep_right) {
    for (std::string& c : right.columns) columns.push_back(std::move(c));
  }
  std::vector<LogicalType> schema = Planner::derive_schema_from_columns(columns.size());
  auto op = std::make_unique<ops::HashJoinOperator>(std::move(left.op), std::move(right.op), std::move(keys.probe),
                                                    std::move(keys.build), type, std::move(schema));
  return PhysicalPlan{std::move(op), std::move(columns)};
}

}  // namespace

Result<PhysicalPlan> Planner::plan_join(const plan::JoinOp& op) {
  PhysicalPlan left = KORVANE_TRY(plan_operator(*op.left));
  if (std::optional<PhysicalPlan> walked = KORVANE_TRY(plan_bound_expansion(op, left))) return std::move(*walked);
  PhysicalPlan right = KORVANE_TRY(plan_operator(*op.right));
  Keys keys;
  if (op.conditions.empty()) {
    keys = shared_keys(left.columns, right.columns);
    hide_build_keys(right.columns, keys.build);
  } else {
    // A condition either side cannot resolve to a column is left out.
    for (const plan::JoinCondition& c : op.conditions) {
      const std::optional<size_t> probe = expression_to_column(c.left, left.columns);
      const std::optional<size_t> build = expression_to_column(c.right, right.columns);
      if (!probe || !build) continue;
      keys.probe.push_back(*probe);
      keys.build.push_back(*build);
    }
    // Equal on every matched row: the right copies of variables equated by name are hidden too.
    for (size_t k = 0; k < keys.build.size(); ++k) {
      if (left.columns[keys.probe[k]] == right.columns[keys.build[k]]) {
        right.columns[keys.build[k]] = planner_column_name(right.columns[keys.build[k]]);
      }
    }
  }
  return join(std::move(left), std::move(right), std::move(keys), static_cast<ops::JoinType>(op.join_type), true);
}

Result<std::optional<PhysicalPlan>> Planner::plan_optional_apply(const plan::LeftJoinOp& op, PhysicalPlan& left) {
  // The pattern: filters and one-hop expansions down to the scan of its start variable.
  std::vector<LogicalType> added;
  const plan::LogicalOperator* at = op.right.get();
  while (at) {
    if (const auto* f = at->get_if<plan::FilterOp>()) {
      at = f->input.get();
    } else if (const auto* x = at->get_if<plan::ExpandOp>()) {
      if (x->min_hops != 1 || x->max_hops != std::optional<uint32_t>(1)) return std::nullopt;
      added.insert(added.begin(), {LogicalType::Id::Edge, LogicalType::Id::Node});
      at = x->input.get();
    } else {
      break;
    }
  }
  const auto* scan = at ? at->get_if<plan::NodeScanOp>() : nullptr;
  if (!scan || scan->input) return std::nullopt;
  const std::optional<size_t> key = first_match(left.columns, scan->variable);
  if (!key) return std::nullopt;

  const size_t width = left.columns.size();
  auto slot = std::make_shared<ops::FeedSlot>();
  PhysicalPlan fed{std::make_unique<ops::FeedOperator>(slot), left.columns};
  fed.columns.push_back(planner_column_name("row"));
  feed_scan_ = scan;
  feed_ = std::move(fed);
  Result<PhysicalPlan> planned = plan_operator(*op.right);
  feed_scan_ = nullptr;
  feed_.reset();
  PhysicalPlan pipeline = KORVANE_TRY(std::move(planned));
  if (pipeline.columns.size() != width + 1 + added.size()) return internal("OPTIONAL MATCH pattern planned with unexpected columns");
  std::vector<std::string> columns = std::move(left.columns);
  for (size_t c = width + 1; c < pipeline.columns.size(); ++c) columns.push_back(std::move(pipeline.columns[c]));
  auto apply = std::make_unique<ops::OptionalApplyOperator>(std::move(left.op), std::move(pipeline.op), std::move(slot), *key,
                                                            std::move(added));
  return std::optional<PhysicalPlan>(PhysicalPlan{std::move(apply), std::move(columns)});
}

Result<PhysicalPlan> Planner::plan_left_join(const plan::LeftJoinOp& op) {
  PhysicalPlan left = KORVANE_TRY(plan_operator(*op.left));
  if (!joined_is_cheaper(*op.left, *op.right)) {
    if (std::optional<PhysicalPlan> apply = KORVANE_TRY(plan_optional_apply(op, left))) return std::move(*apply);
  }
  PhysicalPlan right = KORVANE_TRY(plan_operator(*op.right));
  Keys keys = shared_keys(left.columns, right.columns);
  hide_build_keys(right.columns, keys.build);
  return join(std::move(left), std::move(right), std::move(keys), ops::JoinType::Left, true);
}

Result<PhysicalPlan> Planner::plan_anti_join(const plan::AntiJoinOp& op) {
  PhysicalPlan left = KORVANE_TRY(plan_operator(*op.left));
  PhysicalPlan right = KORVANE_TRY(plan_operator(*op.right));
  Keys keys = shared_keys(left.columns, right.columns);
  return join(std::move(left), std::move(right), std::move(keys), ops::JoinType::Anti, false);
}

namespace {

// The literal pairs of a merge property list; the others are left out.
ops::MergeOperator::Properties literal_properties(const plan::PropertyList& list) {
  ops::MergeOperator::Properties out;
  for (const auto& [name, e] : list) {
    if (const auto* l = e.get_if<X::Literal>()) out.emplace_back(name, l->value);
  }
  return out;
}

}  // namespace

Result<PhysicalPlan> Planner::plan_merge(const plan::MergeOp& op, PhysicalPlan input) {
  if (!writer_) return internal(std::string(kNoWriter));
  // The merge operator has no input: the planned one is dropped. Its batches hold the merged
  // node alone, so that is the one column.
  input.op.reset();
  auto merge = std::make_unique<ops::MergeOperator>(op.variable, op.labels, literal_properties(op.match_properties),
                                                    literal_properties(op.on_create), literal_properties(op.on_match),
                                                    store_, *writer_);
  return PhysicalPlan{std::move(merge), {op.variable}};
}

}  // namespace korvane_engine::query::planner
