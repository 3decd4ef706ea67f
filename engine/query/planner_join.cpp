// The arms that combine two inputs or merge a node. Every join is a HashJoinOperator whose probe
// side is the left input and whose build side is the right one. A join is keyed by its
// conditions, or, when it has none, by the variables both sides bind (MATCH clauses and comma
// patterns that share variables; an OPTIONAL MATCH always). Of a variable both sides bind, the
// right side's copy stays among the columns under a name no look-up finds, so every later clause
// reads the left copy: for a left row an OPTIONAL MATCH found nothing for, that is the row's own
// value, not the Null of the padded right side (for matched rows the two copies are equal).
#include "engine/query/planner.hpp"

#include "common/utils/try.hpp"
#include "core/execution/operators/hash_join_operator.hpp"
#include "core/execution/operators/merge_operator.hpp"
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

Result<PhysicalPlan> Planner::plan_left_join(const plan::LeftJoinOp& op) {
  PhysicalPlan left = KORVANE_TRY(plan_operator(*op.left));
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
