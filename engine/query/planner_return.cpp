// The arms that shape a query's final columns: RETURN (and WITH, the same projection) and the
// aggregation of an aggregating RETURN.
#include <utility>

#include "common/utils/try.hpp"
#include "core/execution/operators/aggregate.hpp"
#include "core/execution/operators/distinct_operator.hpp"
#include "core/execution/operators/hash_aggregate_operator.hpp"
#include "core/execution/operators/project_operator.hpp"
#include "core/execution/operators/simple_aggregate_operator.hpp"
#include "engine/query/planner.hpp"
#include "engine/query/planner_internal.hpp"

namespace korvane_engine::query::planner {

namespace ops = korvane_core::execution::operators;
namespace agg = korvane_core::execution::operators::aggregate;
using korvane_common::LogicalType;
using korvane_common::Result;
using plan::LogicalExpression;
using X = LogicalExpression;

// ---- RETURN and WITH ----

Result<PhysicalPlan> Planner::plan_projection(PhysicalPlan in, std::span<const ProjectionItem> items, std::string_view clause) {
  // Names are built in a separate vector because the loop below still looks variables up in the
  // input's own column names, which are replaced only at the end.
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const ProjectionItem& item : items) {
    // `item.alias` points at an optional: the first star reaches the optional, the second its
    // text. An item without an alias is named after its expression's text.
    names.push_back(*item.alias ? **item.alias : plan::expression_to_string(*item.expression));
  }
  std::vector<ops::ProjectExpr> projections;
  projections.reserve(items.size());
  std::vector<LogicalType> types;
  types.reserve(items.size());
  // Only variables, each standing at its own position, make the identity that needs no operator.
  bool identity = items.size() == in.columns.size();
  // `projections` and `types` grow in step, one entry per item. With input columns [a, b], the
  // items a, b match positions 0 and 1 and stay an identity; b, a finds column 1 for item 0 and
  // needs the operator; a alone already fails the size check above.
  for (size_t k = 0; k < items.size(); ++k) {
    const LogicalExpression& e = *items[k].expression;
    if (const auto* v = e.get_if<X::Variable>()) {
      const std::optional<size_t> c = last_match(in.columns, v->name);
      if (!c) return internal("Variable '" + v->name + "' not found in input");
      identity = identity && *c == k;
      projections.push_back(ops::ProjectExpr::column(*c));
      types.push_back(LogicalType::Id::Node);  // the column keeps the kind of the one it copies
    } else if (const auto* p = e.get_if<X::Property>()) {
      const std::optional<size_t> c = last_match(in.columns, p->variable);
      if (!c) return internal("Variable '" + p->variable + "' not found in input");
      identity = false;
      projections.push_back(ops::ProjectExpr::property_access(*c, p->property));
      types.push_back(LogicalType::Id::Any);
    } else if (const auto* l = e.get_if<X::Literal>()) {
      identity = false;
      projections.push_back(ops::ProjectExpr::constant(l->value));
      types.push_back(literal_type(l->value));
    } else {
      // The clause name matters only here, for the error's wording; RETURN and WITH are otherwise
      // projected alike.
      const std::string prefix = "Unsupported " + std::string(clause) + " expression: ";
      const std::string takes = std::string(clause) + " takes variables, their properties and constants";
      return unsupported_expression(prefix, e, item_place("item", k), takes);
    }
  }
  // For an identity the collected projections and types are dropped and the input operator is
  // passed on as it is, so `a AS x` on a one-column input [a] costs nothing per row.
  if (!identity) {
    in.op = std::make_unique<ops::ProjectOperator>(std::move(in.op), std::move(projections), std::move(types), store_, view_);
  }
  // Renaming happens with or without an operator: what is planned on top finds columns by these
  // names and no longer by the input's.
  in.columns = std::move(names);
  return in;
}

// Adapts the RETURN items to the shared projection, then puts DISTINCT on top of it. That order
// makes DISTINCT compare projected rows: (1, x) and (1, y) cut down to their first column are
// duplicates.
Result<PhysicalPlan> Planner::plan_return(const plan::ReturnOp& op, PhysicalPlan in) {
  std::vector<ProjectionItem> items;
  items.reserve(op.items.size());
  // The items hold pointers into `op`, not copies, so they are good only while `op` lives, which
  // covers this call.
  for (const plan::ReturnItem& item : op.items) items.push_back({&item.expression, &item.alias});
  PhysicalPlan out = KORVANE_TRY(plan_projection(std::move(in), items, "RETURN"));
  if (op.distinct) out.op = std::make_unique<ops::DistinctOperator>(std::move(out.op));
  return out;
}

// ---- Aggregation ----

namespace {

// Never yields CountNonNull: whether a count has an argument is not visible from the function
// alone, so `plan_aggregate` makes that switch itself.
agg::AggregateKind aggregate_kind(plan::AggregateFunction f) {
  using F = plan::AggregateFunction;
  switch (f) {
    case F::Count: return agg::AggregateKind::Count;
    case F::Sum: return agg::AggregateKind::Sum;
    case F::Avg: return agg::AggregateKind::Avg;
    case F::Min: return agg::AggregateKind::Min;
    case F::Max: return agg::AggregateKind::Max;
    case F::Collect: return agg::AggregateKind::Collect;
  }
  return agg::AggregateKind::Count;
}

// Sum, Min, Max and Collect share the default, Any. A function added to the enum lands there too
// unless it gets a case of its own.
LogicalType aggregate_type(plan::AggregateFunction f) {
  switch (f) {
    case plan::AggregateFunction::Count: return LogicalType::Id::Int64;
    case plan::AggregateFunction::Avg: return LogicalType::Id::Float64;
    default: return LogicalType::Id::Any;
  }
}

// A property the aggregation reads, materialised into a column of its own behind the input's.
struct PropertyColumn {
  // Borrowed from the aggregation's own expressions, so it must not outlive the plan node.
  const X::Property* property;
  // Position in the widened input, counted from the first input column.
  size_t column;
};

}  // namespace

// Every property a grouping key or an aggregate names gets a column of its own, whatever the
// input's columns are called, so a user variable can never stand in for it.
Result<PhysicalPlan> Planner::plan_aggregate(const plan::AggregateOp& op, PhysicalPlan in) {
  // Taken before anything is appended: positions below `width` are the input's columns, those from
  // `width` on are property columns.
  const size_t width = in.columns.size();

  std::vector<PropertyColumn> properties;
  std::vector<ops::ProjectExpr> reads;
  std::vector<std::string> read_names;
  // Anything but a property is passed over without an error; `resolve` later finds the variables
  // and refuses the rest.
  const auto materialise = [&](const LogicalExpression& e) -> korvane_common::Status {
    const auto* p = e.get_if<X::Property>();
    if (!p) return {};
    // One column serves every use of the same property. With input [a, b], key a.x and aggregates
    // over b.y and a.x, a.x gets column 2, b.y column 3, and the second a.x adds nothing.
    for (const PropertyColumn& m : properties) {
      if (m.property->variable == p->variable && m.property->property == p->property) return {};
    }
    const std::optional<size_t> c = last_match(in.columns, p->variable);
    if (!c) return internal("Variable '" + p->variable + "' not found for property projection");
    // Must come before the push to `reads`, whose size is still the offset of the column being
    // added.
    properties.push_back({p, width + reads.size()});
    reads.push_back(ops::ProjectExpr::property_access(*c, p->property));
    read_names.push_back(planner_column_name(plan::expression_to_string(e)));
    return {};
  };
  // Both loops have to finish before the first `resolve`, which only searches the list they fill.
  for (const LogicalExpression& key : op.group_by) KORVANE_TRY(materialise(key));
  for (const plan::AggregateExpr& a : op.aggregates) {
    if (a.expression) KORVANE_TRY(materialise(*a.expression));
  }

  // Gives the input column an expression is read from. Properties are matched by variable and
  // property name in `properties`, not by column name.
  const auto resolve = [&](const LogicalExpression& e) -> Result<size_t> {
    if (const auto* v = e.get_if<X::Variable>()) {
      const std::optional<size_t> c = last_match(std::span(in.columns).first(width), v->name);
      if (!c) return internal("Variable '" + v->name + "' not found");
      return *c;
    }
    if (const auto* p = e.get_if<X::Property>()) {
      for (const PropertyColumn& m : properties) {
        if (m.property->variable == p->variable && m.property->property == p->property) return m.column;
      }
      return internal("Property column '" + p->variable + "_" + p->property + "' not found (from " + p->variable + "." +
                      p->property + ")");
    }
    return unsupported_expression("Cannot resolve expression to column: ", e, "",
                                  "grouping keys and aggregate arguments take variables and their properties");
  };

  std::vector<size_t> group_columns;
  group_columns.reserve(op.group_by.size());
  std::vector<std::string> names;
  std::vector<LogicalType> types;
  // Output columns are the keys in order, then the aggregates; `names` and `types` both follow
  // this, so one key and two aggregates give three entries in each.
  for (const LogicalExpression& key : op.group_by) {
    group_columns.push_back(KORVANE_TRY(resolve(key)));
    names.push_back(plan::expression_to_string(key));
    types.push_back(key.is<X::Variable>() ? LogicalType(LogicalType::Id::Node) : LogicalType(LogicalType::Id::Any));
  }
  std::vector<agg::AggregateExpr> aggregates;
  aggregates.reserve(op.aggregates.size());
  for (const plan::AggregateExpr& a : op.aggregates) {
    agg::AggregateExpr out{aggregate_kind(a.function), std::nullopt, a.distinct, a.alias};
    // count(x) counts the rows where x has a value; count() counts rows.
    if (out.function == agg::AggregateKind::Count && a.expression) out.function = agg::AggregateKind::CountNonNull;
    if (a.expression) out.column = KORVANE_TRY(resolve(*a.expression));
    aggregates.push_back(std::move(out));
    names.push_back(plan::aggregate_column_name(a));
    // Typed by the plan's function rather than by `out.function`, so a count turned into
    // CountNonNull is still Int64.
    types.push_back(aggregate_type(a.function));
  }

  // The property columns go in beneath the aggregation, in the order of `reads`, which makes the
  // positions handed out above true. Without properties the input stays as it is.
  if (!reads.empty()) append_columns(in, std::move(reads), std::move(read_names));
  // No grouping keys means the whole input is one group, so this operator takes no key columns.
  if (group_columns.empty()) {
    in.op = std::make_unique<ops::SimpleAggregateOperator>(std::move(in.op), std::move(aggregates), std::move(types));
  } else {
    in.op = std::make_unique<ops::HashAggregateOperator>(std::move(in.op), std::move(group_columns), std::move(aggregates),
                                                         std::move(types));
  }
  // From here on only keys and aggregates can be found by name; the input's columns and the
  // appended ones end at the aggregation.
  in.columns = std::move(names);
  return in;
}

}  // namespace korvane_engine::query::planner
