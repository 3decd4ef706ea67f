// Filter push-down: moves each conjunct of each Filter of a bound plan as far down as it can go
// without changing what the query returns, so that rows are dropped before expansions, projections
// and joins. A Filter over an AND is split into one Filter per conjunct; conjuncts of one Filter
// that end up next to each other are joined into one again. It never drops or duplicates a
// conjunct, and reads names only, never types, statistics or the store.
//
// A predicate moves below an operator only where every variable it names is still bound:
//   Expand     when it names neither the expansion's target nor its edge
//   Filter     when it can go on below the whole run of filters it meets (it never stops among
//              them, so filters that gain nothing keep their written order)
//   Project    (WITH) when it names none of the projection's aliases and nothing the projection
//              drops
//   Return     when it names none of the return's aliases
//   Join       into a side that produces all its variables (none: it stays above; both: the
//              right one), and only into a side the join type allows: either for Inner and
//              Cross, the left for Left, Semi and Anti; never for Right and Full. LeftJoin and
//              AntiJoin: the left side.
// Scans, aggregates and every other operator stop it. Filters in every part of the plan are moved
// (inside join sides, chained scans, unions), lower ones first; subquery plans are left as they are.
//
// The variables of a predicate are those it names directly plus, for EXISTS and COUNT
// subqueries, the names in the subquery that the plan below binds (a subquery is correlated with
// the outer query by name), so `WHERE EXISTS { MATCH (b)-[:S]->() }` stays above whatever binds b.
#pragma once

#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/utils/error.hpp"
#include "common/utils/hash.hpp"
#include "engine/query/logical_plan.hpp"

namespace korvane_engine::query::optimizer {

// A set of variable names that remembers the order of insertion (so that what is built from it
// is deterministic). The names are views into the plan they came from: valid while that plan is
// neither changed nor moved.
class NameSet {
 public:
  using Names = boost::container::small_vector<std::string_view, 8>;

  bool insert(std::string_view name);  // true when the name is new
  bool contains(std::string_view name) const;
  const Names& names() const { return order_; }
  size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }

 private:
  static constexpr size_t kLinearLimit = 8;  // small sets are searched in order, no hashing
  Names order_;
  korvane_common::FlatSet<std::string_view, korvane_common::SeededStringHash> index_;
};

class Optimizer {
 public:
  bool enable_filter_pushdown = true;

  // Returns the plan with its filters pushed down. Never fails; the result type lets callers pass
  // an error on like every other stage's.
  korvane_common::Result<plan::LogicalOperator> push_filters_down(plan::LogicalOperator plan) const;

  // Places `predicate` as low in `input` (already rewritten) as the rules allow: the input with the
  // predicate moved inside it, or a Filter with it over the input.
  korvane_common::Result<plan::LogicalOperator> try_push_filter_into(plan::LogicalExpression predicate,
                                                                     plan::LogicalOperator input) const;

  // Every variable an expression names, those inside subquery plans included.
  static void collect_variables(const plan::LogicalExpression& e, NameSet& out);
  // The same, with the names inside subquery plans kept apart (`from_subqueries` may be null, and
  // then they are left out).
  static void collect_variables(const plan::LogicalExpression& e, NameSet& direct, NameSet* from_subqueries);
  // The variables whose values a subtree's rows carry: scans, expansions, creations, unwinds and
  // binds add theirs to their input's; a projection (WITH) and an aggregation produce their
  // output names only; joins, left joins and unions the names of all their inputs, an anti join
  // those of its left input.
  static void collect_output_variables_recursive(const plan::LogicalOperator& op, NameSet& out);
  // Every variable a (subquery) plan binds or names in its expressions.
  static void collect_plan_names(const plan::LogicalOperator& op, NameSet& out);
};

// The variable a WITH item carries through unchanged: an item that is a variable, without an
// alias or aliased to its own name. Empty for any other item.
std::string_view carried_variable(const plan::Projection& p);
// The alias of a WITH item that introduces a new name (not the carried variable's own).
std::string_view introduced_alias(const plan::Projection& p);

}  // namespace korvane_engine::query::optimizer
