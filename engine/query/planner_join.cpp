// The arms that combine two inputs or merge a node: joins (MATCH clauses and comma patterns that
// share variables, or none), OPTIONAL MATCH, anti joins and MERGE. Their operators are not built
// yet: each arm refuses its plan with a fixed Internal error.
#include "engine/query/planner.hpp"
#include "engine/query/planner_internal.hpp"

namespace korvane_engine::query::planner {

using korvane_common::Result;

Result<PhysicalPlan> Planner::plan_join(const plan::JoinOp&) { return internal("Joins not yet supported"); }

Result<PhysicalPlan> Planner::plan_left_join(const plan::LeftJoinOp&) { return internal("OPTIONAL MATCH not yet supported"); }

Result<PhysicalPlan> Planner::plan_anti_join(const plan::AntiJoinOp&) { return internal("Anti joins not yet supported"); }

Result<PhysicalPlan> Planner::plan_merge(const plan::MergeOp&, PhysicalPlan) { return internal("MERGE not yet supported"); }

}  // namespace korvane_engine::query::planner
