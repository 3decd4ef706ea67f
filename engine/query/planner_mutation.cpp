// The arms of the operators that change the graph: node and edge creation (INSERT), deletion
// (DELETE), property sets (SET) and label changes. Their operators are not built yet: each arm
// refuses its plan with a fixed Internal error.
#include "engine/query/planner.hpp"
#include "engine/query/planner_internal.hpp"

namespace korvane_engine::query::planner {

using korvane_common::Result;

Result<PhysicalPlan> Planner::plan_create_node(const plan::CreateNodeOp&, std::optional<PhysicalPlan>) { return internal("INSERT not yet supported"); }

Result<PhysicalPlan> Planner::plan_create_edge(const plan::CreateEdgeOp&, PhysicalPlan) { return internal("Edge creation not yet supported"); }

Result<PhysicalPlan> Planner::plan_delete_node(const plan::DeleteNodeOp&, PhysicalPlan) { return internal("DELETE not yet supported"); }

Result<PhysicalPlan> Planner::plan_delete_edge(const plan::DeleteEdgeOp&, PhysicalPlan) { return internal("Edge deletion not yet supported"); }

Result<PhysicalPlan> Planner::plan_set_property(const plan::SetPropertyOp&, PhysicalPlan) { return internal("SET not yet supported"); }

Result<PhysicalPlan> Planner::plan_add_label(const plan::AddLabelOp&, PhysicalPlan) { return internal("Adding labels not yet supported"); }

Result<PhysicalPlan> Planner::plan_remove_label(const plan::RemoveLabelOp&, PhysicalPlan) {
  return internal("Removing labels not yet supported");
}

}  // namespace korvane_engine::query::planner
