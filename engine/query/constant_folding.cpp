/*
 * Replaces expressions whose value is already known with literals, working in place on the tree.
 * fold_constants recurses into the subexpressions first and then hands the node itself to
 * fold_constant, which looks only one level down and so relies on its parts having been folded
 * before. A node that cannot be folded is left exactly as it was.
 */
#include "engine/query/constant_folding.hpp"

#include <limits>

#include "engine/query/plan_visitor.hpp"

namespace korvane_engine::query::plan {

using korvane_common::MapEntry;
using korvane_common::PropertyKey;
using X = LogicalExpression;

namespace {

const Value* literal_value(const LogicalExpression& e) {
  const auto* l = e.get_if<X::Literal>();
  return l ? &l->value : nullptr;
}

}  // namespace

bool fold_constant(LogicalExpression& e) {
  if (auto* u = e.get_if<X::Unary>()) {
    if (u->op != UnaryOp::Neg) return false;
    const Value* v = literal_value(*u->operand);
    if (!v) return false;
    if (v->is(Value::Tag::Int64)) {
      // The smallest integer has no negation in range: left to the evaluator, which reports it.
      if (v->as_int64() == std::numeric_limits<int64_t>::min()) return false;
      e = X::Literal{Value::int64(-v->as_int64())};
      return true;
    }
    if (v->is(Value::Tag::Float64)) {
      e = X::Literal{Value::float64(-v->as_float64())};
      return true;
    }
    return false;
  }
  if (auto* list = e.get_if<X::List>()) {
    // All items are checked before the first one is moved: stopping halfway would leave a list
    // with emptied literals. An empty list passes the check and folds to an empty list value.
    for (const auto& item : list->items) {
      if (!literal_value(item)) return false;
    }
    std::vector<Value> values;
    values.reserve(list->items.size());
    for (auto& item : list->items) values.push_back(std::move(item.get_if<X::Literal>()->value));
    e = X::Literal{Value::list(std::move(values))};
    return true;
  }
  if (auto* map = e.get_if<X::Map>()) {
    for (const auto& entry : map->entries) {
      if (!literal_value(entry.second)) return false;
    }
    std::vector<MapEntry> entries;
    entries.reserve(map->entries.size());
    for (auto& entry : map->entries) {
      entries.emplace_back(PropertyKey(entry.first), std::move(entry.second.get_if<X::Literal>()->value));
    }
    e = X::Literal{Value::map(std::move(entries))};
    return true;
  }
  return false;
}

void fold_constants(LogicalExpression& e) {
  // Children go first so that a fold can enable the next one: in [-1, 2] the minus over 1 becomes
  // the literal -1, and only then does the list consist of literals.
  for_each_subexpression(e, [](LogicalExpression& sub) { fold_constants(sub); });
  fold_constant(e);
}

}  // namespace korvane_engine::query::plan
