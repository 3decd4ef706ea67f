// Planner: turns a translated, bound and pushed-down logical plan into a tree of physical
// operators and the names of its output columns. It is the one place that builds operators: it
// chooses their batch sizes, the read view, input column positions, declared output types and
// the filter expressions it converts from the plan's expressions.
//
// A planned subtree is known to its parent only by its column names; a column is addressed by
// its position, and names may repeat. Two look-up rules: first match (the first column of that
// name) and last match (the last one, which is what a map from name to position built in column
// order answers). Columns the planner adds for itself (property values a sort orders by or an
// aggregate reads, a list to unwind) carry names that begin with a space, which no identifier
// can, so they never meet a user's variable; the arm that adds them also consumes them.
//
// Every arm plans its inputs first (left before right) and returns the first error unchanged;
// every failure is an Internal error with a fixed text. One planner serves one query: its only
// changing state numbers the expansion edges that have no variable ("_anon_edge_0", ...).
// Planning reads only the store's counts (nodes, edges, nodes per label), for the estimates that
// choose where a pattern starts and whether a later clause is walked from the rows or joined
// (planner_pattern.cpp); operators get the store handle and the query's one view.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/mvcc/version_chain.hpp"
#include "common/types/id.hpp"
#include "common/types/logical_type.hpp"
#include "common/utils/error.hpp"
#include "core/execution/expression/filter_expression.hpp"
#include "core/execution/graph_writer.hpp"
#include "core/execution/operators/operator.hpp"
#include "core/execution/operators/project_operator.hpp"
#include "core/graph/lpg/lpg_store.hpp"
#include "engine/query/logical_plan.hpp"
#include "engine/transaction_manager.hpp"

namespace korvane_engine::query::planner {

using korvane_core::execution::operators::FilterExpressionPtr;
using korvane_core::execution::operators::OperatorPtr;

struct GraphCounts;  // planner_internal.hpp

struct PhysicalPlan {
  OperatorPtr op;                    // the root; every operator owns its inputs
  std::vector<std::string> columns;  // output column names of the root, in column order
};

// One item of a RETURN or WITH: what it computes and the name it was given, if any.
struct ProjectionItem {
  const plan::LogicalExpression* expression;
  const std::optional<std::string>* alias;
};

// The two look-up rules over a subtree's column names.
std::optional<size_t> first_match(std::span<const std::string> columns, std::string_view name);
std::optional<size_t> last_match(std::span<const std::string> columns, std::string_view name);

// The filter operator's code for a plan operator; Concat and Like have none.
korvane_common::Result<korvane_core::execution::operators::FilterBinaryOp> convert_binary_op(plan::BinaryOp op);

class Planner {
 public:
  // Scans and expansions see what `tx` sees at `viewing_epoch` (no transaction: the epoch alone);
  // every other operator and the evaluator read through the same view.
  Planner(std::optional<korvane_common::TxId> tx, std::shared_ptr<korvane_core::LpgStore> store,
          std::shared_ptr<TransactionManager> tx_manager, korvane_common::EpochId viewing_epoch);

  // The only entry point: plans `op` and everything below it. A chain of one-input operators
  // (as long as a query may make it) is planned from the bottom up in a loop, not by recursion.
  korvane_common::Result<PhysicalPlan> plan_operator(const plan::LogicalOperator& op);

  // `count` declared types for columns an operator copies from its input (the operator keeps the
  // input column's kind, so the declared type is not used): LogicalType::Node each.
  static std::vector<korvane_common::LogicalType> derive_schema_from_columns(size_t count);

  // The filter expression equivalent to `e` (pure; reads nothing).
  static korvane_common::Result<FilterExpressionPtr> convert_expression(const plan::LogicalExpression& e);

  const korvane_common::ReadView& view() const { return view_; }
  // The writer the query's mutation operators and merges change the graph through (it must
  // outlive the planned operators); without one, such plans are refused.
  void set_writer(korvane_core::execution::GraphWriter* writer) { writer_ = writer; }

 private:
  // The operators below a chain of one-input operators: leaves (scans, creations without an
  // input, Empty) and the operators with several inputs, which plan each input in turn.
  korvane_common::Result<PhysicalPlan> plan_leaf(const plan::LogicalOperator& op);
  // One operator over its planned input.
  korvane_common::Result<PhysicalPlan> plan_over(const plan::LogicalOperator& op, PhysicalPlan input);

  // One arm per plan variant; an arm with one input gets it planned.
  korvane_common::Result<PhysicalPlan> plan_node_scan(const plan::NodeScanOp& op, std::optional<PhysicalPlan> input);
  // With `neighbour_label`, only neighbours with that label are followed.
  korvane_common::Result<PhysicalPlan> plan_expand(const plan::ExpandOp& op, PhysicalPlan input,
                                                   std::optional<std::string> neighbour_label = std::nullopt);
  korvane_common::Result<PhysicalPlan> plan_filter(const plan::FilterOp& op, PhysicalPlan input);
  korvane_common::Result<PhysicalPlan> plan_project(const plan::ProjectOp& op, PhysicalPlan input);
  korvane_common::Result<PhysicalPlan> plan_sort(const plan::SortOp& op, PhysicalPlan input);
  korvane_common::Result<PhysicalPlan> plan_skip(const plan::SkipOp& op, PhysicalPlan input);
  korvane_common::Result<PhysicalPlan> plan_limit(const plan::LimitOp& op, PhysicalPlan input);
  korvane_common::Result<PhysicalPlan> plan_distinct(const plan::DistinctOp& op, PhysicalPlan input);
  korvane_common::Result<PhysicalPlan> plan_union(const plan::UnionOp& op);
  korvane_common::Result<PhysicalPlan> plan_unwind(const plan::UnwindOp& op, PhysicalPlan input);
  korvane_common::Result<PhysicalPlan> plan_return(const plan::ReturnOp& op, PhysicalPlan input);
  korvane_common::Result<PhysicalPlan> plan_aggregate(const plan::AggregateOp& op, PhysicalPlan input);
  // Joins and merge (planner_join.cpp): a join plans its two inputs itself, left first.
  korvane_common::Result<PhysicalPlan> plan_join(const plan::JoinOp& op);
  korvane_common::Result<PhysicalPlan> plan_left_join(const plan::LeftJoinOp& op);
  // An OPTIONAL MATCH whose pattern of one-hop steps starts from a variable the rows before it
  // bind, as the outer expansion of those rows (none: it must be a join).
  korvane_common::Result<std::optional<PhysicalPlan>> plan_optional_apply(const plan::LeftJoinOp& op, PhysicalPlan& left);
  // A join whose right side is a pattern naming a node the left rows bind, as the expansion of
  // those rows from that node (planner_pattern.cpp); none: a join is estimated cheaper, or the
  // join is no such one.
  korvane_common::Result<std::optional<PhysicalPlan>> plan_bound_expansion(const plan::JoinOp& op, PhysicalPlan& left);
  GraphCounts counts() const;
  // Whether the pattern `right` (extending the rows of `left` from its written start) is
  // estimated much cheaper matched from its best start over the graph and joined.
  bool joined_is_cheaper(const plan::LogicalOperator& left, const plan::LogicalOperator& right) const;
  korvane_common::Result<PhysicalPlan> plan_anti_join(const plan::AntiJoinOp& op);
  korvane_common::Result<PhysicalPlan> plan_merge(const plan::MergeOp& op, PhysicalPlan input);
  // Mutations (planner_mutation.cpp).
  korvane_common::Result<PhysicalPlan> plan_create_node(const plan::CreateNodeOp& op, std::optional<PhysicalPlan> input);
  korvane_common::Result<PhysicalPlan> plan_create_edge(const plan::CreateEdgeOp& op, PhysicalPlan input);
  korvane_common::Result<PhysicalPlan> plan_delete_node(const plan::DeleteNodeOp& op, PhysicalPlan input);
  korvane_common::Result<PhysicalPlan> plan_delete_edge(const plan::DeleteEdgeOp& op, PhysicalPlan input);
  korvane_common::Result<PhysicalPlan> plan_set_property(const plan::SetPropertyOp& op, PhysicalPlan input);
  korvane_common::Result<PhysicalPlan> plan_add_label(const plan::AddLabelOp& op, PhysicalPlan input);
  korvane_common::Result<PhysicalPlan> plan_remove_label(const plan::RemoveLabelOp& op, PhysicalPlan input);

  // The projection of a RETURN or a WITH (`clause` names it in messages): an input column per
  // variable, a property read per property, a constant per literal, under the items' names.
  korvane_common::Result<PhysicalPlan> plan_projection(PhysicalPlan input, std::span<const ProjectionItem> items,
                                                       std::string_view clause);
  // Appends to `input` one column per entry of `extra` (property reads or constants) behind a
  // projection that copies every input column; `extra` is consumed.
  void append_columns(PhysicalPlan& input, std::vector<korvane_core::execution::operators::ProjectExpr> extra,
                      std::vector<std::string> names);
  // Keeps the first `count` columns of `input` only.
  void keep_columns(PhysicalPlan& input, size_t count);

  std::shared_ptr<korvane_core::LpgStore> store_;
  std::shared_ptr<TransactionManager> tx_manager_;  // always present; planning never reads it
  korvane_core::execution::GraphWriter* writer_ = nullptr;
  korvane_common::ReadView view_;
  uint32_t anon_edge_counter_ = 0;
  // The most rows the scan at the bottom of the chain being planned must deliver, if bounded.
  std::optional<uint64_t> scan_budget_;
  // Rows wanted of the operator being planned over its input by the paging above it (none: all).
  std::optional<uint64_t> rows_wanted_;
  // While an OPTIONAL MATCH's pattern is planned over the rows it extends: the scan of its start
  // variable, and what plans in its place (the rows, fed to the pattern one batch at a time).
  const plan::NodeScanOp* feed_scan_ = nullptr;
  std::optional<PhysicalPlan> feed_;
};

}  // namespace korvane_engine::query::planner
