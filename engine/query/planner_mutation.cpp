// The arms of the operators that change the graph: node and edge creation (INSERT), deletion
// (DELETE), property sets (SET) and label changes. Each builds one mutation operator over the
// planned input; the operators change the store only through the query's writer, which stamps
// and logs what they do. Created properties must be constants (the translator folds negative
// numbers, lists and maps into literals); anything else is refused rather than stored as Null.
#include "engine/query/planner.hpp"

#include "common/utils/try.hpp"
#include "core/execution/operators/add_label_operator.hpp"
#include "core/execution/operators/create_edge_operator.hpp"
#include "core/execution/operators/create_node_operator.hpp"
#include "core/execution/operators/delete_edge_operator.hpp"
#include "core/execution/operators/delete_node_operator.hpp"
#include "core/execution/operators/remove_label_operator.hpp"
#include "core/execution/operators/set_property_operator.hpp"
#include "engine/query/planner_internal.hpp"

namespace korvane_engine::query::planner {

namespace mut = korvane_core::execution::operators::mutation;
using korvane_common::LogicalType;
using korvane_common::Result;
using korvane_common::Value;
using plan::LogicalExpression;
using X = LogicalExpression;

namespace {

// The constant properties of a creation; a value that is not a constant is refused.
Result<mut::PropertyList> constant_properties(const plan::PropertyList& list) {
  // One value that is not a literal ends the whole list with an error. The creation arms call this
  // before they build their operator, so a refused property leaves no partly built plan. An empty
  // list gives an empty result, not an error.
  mut::PropertyList out;
  out.reserve(list.size());
  for (const auto& [name, e] : list) {
    const auto* l = e.get_if<X::Literal>();
    if (!l) return unsupported_expression("Property '" + name + "' of a created element is not a constant: ", e, "", "");
    out.emplace_back(name, mut::PropertySource::constant(l->value));
  }
  return out;
}

// Schema of the arms that report a count instead of passing rows on. It is one column wide, so
// each arm that uses it must also cut its column names down to one.
std::vector<LogicalType> count_schema() { return {LogicalType::Id::Int64}; }

}  // namespace

// Without an input, the plan starts with no operator and no columns, so the new node is column 0.
// With an input, its columns keep their positions and the node follows them.
Result<PhysicalPlan> Planner::plan_create_node(const plan::CreateNodeOp& op, std::optional<PhysicalPlan> input) {
  // The writer is dereferenced further down, so a planner without one has to stop here.
  if (!writer_) return internal(std::string(kNoWriter));
  mut::PropertyList properties = KORVANE_TRY(constant_properties(op.properties));
  PhysicalPlan out;
  if (input) out = std::move(*input);
  // Taken before the push, so the size is the new column's index: over columns a and b the node
  // goes to index 2, and the schema derived after the push is 3 wide.
  const size_t output_column = out.columns.size();
  out.columns.push_back(op.variable);
  // The right side is built first, so the input operator has moved into the new one before out.op
  // is overwritten.
  out.op = std::make_unique<mut::CreateNodeOperator>(op.labels, std::move(properties),
                                                     derive_schema_from_columns(out.columns.size()), *writer_,
                                                     std::move(out.op), output_column);
  return out;
}

Result<PhysicalPlan> Planner::plan_create_edge(const plan::CreateEdgeOp& op, PhysicalPlan in) {
  if (!writer_) return internal(std::string(kNoWriter));
  // Both ends are looked up before the edge's own column is added, so they can only resolve to
  // columns of the input. A missing end is an error at planning, before any row is read.
  const std::optional<size_t> from = first_match(in.columns, op.from_variable);
  if (!from) return internal("Source variable '" + op.from_variable + "' not found");
  const std::optional<size_t> to = first_match(in.columns, op.to_variable);
  if (!to) return internal("Target variable '" + op.to_variable + "' not found");
  mut::PropertyList properties = KORVANE_TRY(constant_properties(op.properties));
  // Stays empty for an edge without a variable: the rows then keep their width. With a variable
  // over three columns it is 3, and the schema is 4 wide.
  std::optional<size_t> output_column;
  if (op.variable) {
    output_column = in.columns.size();
    in.columns.push_back(*op.variable);
  }
  in.op = std::make_unique<mut::CreateEdgeOperator>(output_column, op.edge_type, std::move(properties),
                                                    derive_schema_from_columns(in.columns.size()), *writer_,
                                                    std::move(in.op), *from, *to);
  return in;
}

Result<PhysicalPlan> Planner::plan_delete_node(const plan::DeleteNodeOp& op, PhysicalPlan in) {
  if (!writer_) return internal(std::string(kNoWriter));
  // The position refers to the input's columns, so it must be found before they are replaced
  // below.
  const std::optional<size_t> column = first_match(in.columns, op.variable);
  if (!column) return internal("Variable '" + op.variable + "' not found for delete");
  // Every node deletion deletes the node's edges first: the plan has no choice to make here.
  in.op = std::make_unique<mut::DeleteNodeOperator>(count_schema(), *writer_, std::move(in.op), *column, true);
  // From here on the plan has this one column, so a later look-up of a variable bound before the
  // deletion finds nothing.
  in.columns = {"deleted_count"};
  return in;
}

Result<PhysicalPlan> Planner::plan_delete_edge(const plan::DeleteEdgeOp& op, PhysicalPlan in) {
  if (!writer_) return internal(std::string(kNoWriter));
  const std::optional<size_t> column = first_match(in.columns, op.variable);
  if (!column) return internal("Variable '" + op.variable + "' not found for delete");
  in.op = std::make_unique<mut::DeleteEdgeOperator>(count_schema(), *writer_, std::move(in.op), *column);
  in.columns = {"deleted_count"};
  return in;
}

// Unlike the deletion and label arms, this one keeps the input's columns and a schema of the same
// width, so later operators can still look up every variable.
Result<PhysicalPlan> Planner::plan_set_property(const plan::SetPropertyOp& op, PhysicalPlan in) {
  if (!writer_) return internal(std::string(kNoWriter));
  const std::optional<size_t> entity = first_match(in.columns, op.variable);
  if (!entity) return internal("Variable '" + op.variable + "' not found for SET");
  mut::PropertyList properties;
  properties.reserve(op.properties.size());
  for (const auto& [name, e] : op.properties) {
    if (const auto* l = e.get_if<X::Literal>()) {
      properties.emplace_back(name, mut::PropertySource::constant(l->value));
    } else if (const auto* v = e.get_if<X::Variable>()) {
      // A variable is resolved to a position in the same rows that hold the entity: over columns a
      // and b, setting a property of a from b gives entity 0 and source column 1.
      const std::optional<size_t> c = first_match(in.columns, v->name);
      if (!c) return internal("Variable '" + v->name + "' not found for property source");
      properties.emplace_back(name, mut::PropertySource::from_column(*c));
    } else if (const auto* p = e.get_if<X::Parameter>()) {
      properties.emplace_back(name, mut::PropertySource::constant(Value::string("$" + p->name)));
    } else {
      return unsupported_expression("Unsupported expression type for property source: ", e, "",
                                    "SET takes constants, parameters and variables");
    }
  }
  // The plan's replace flag is not used: both forms set the listed properties one by one.
  in.op = std::make_unique<mut::SetPropertyOperator>(std::move(properties), derive_schema_from_columns(in.columns.size()),
                                                     *writer_, std::move(in.op), *entity, false);
  return in;
}

Result<PhysicalPlan> Planner::plan_add_label(const plan::AddLabelOp& op, PhysicalPlan in) {
  if (!writer_) return internal(std::string(kNoWriter));
  const std::optional<size_t> column = first_match(in.columns, op.variable);
  if (!column) return internal("Variable '" + op.variable + "' not found for ADD LABEL");
  // The whole label list goes to one operator, so several labels still make a single step in the
  // plan.
  in.op = std::make_unique<mut::AddLabelOperator>(op.labels, count_schema(), *writer_, std::move(in.op), *column);
  in.columns = {"labels_added"};
  return in;
}

Result<PhysicalPlan> Planner::plan_remove_label(const plan::RemoveLabelOp& op, PhysicalPlan in) {
  if (!writer_) return internal(std::string(kNoWriter));
  const std::optional<size_t> column = first_match(in.columns, op.variable);
  if (!column) return internal("Variable '" + op.variable + "' not found for REMOVE LABEL");
  in.op = std::make_unique<mut::RemoveLabelOperator>(op.labels, count_schema(), *writer_, std::move(in.op), *column);
  // Renamed only after the look-up and the build, which both rely on the input's columns.
  in.columns = {"labels_removed"};
  return in;
}

}  // namespace korvane_engine::query::planner
