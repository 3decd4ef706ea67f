// Traversal of logical plans, shared by every stage that walks one. A stage matches the variant
// it cares about with std::visit (or LogicalOperator::get_if) and reaches the rest through these
// helpers, which know where each payload keeps its inputs and its expressions:
//
//   for_each_input(op, f)         every present input operator, left before right
//   for_each_input_box(op, f)     the same inputs as their owning boxes, for rewriting in place
//   for_each_expression(op, f)    the operator's own expressions, in field order
//   for_each_subexpression(e, f)  the direct sub-expressions of an expression, in field order
//
// They keep the constness of what they are given: a const plan yields const references, a
// mutable one mutable references (the parameter substitution rewrites expressions through them).
// Subquery plans are not sub-expressions: reach them with subquery_plan().
#pragma once

#include <type_traits>
#include <utility>

#include "engine/query/logical_plan.hpp"

namespace korvane_engine::query::plan {

namespace detail {

// `x` with the constness of `Like`.
template <class Like, class T>
constexpr auto& with_constness_of(T& x) {
  if constexpr (std::is_const_v<Like>) {
    return std::as_const(x);
  } else {
    return x;
  }
}

template <class Op>
concept PlanNode = std::is_same_v<std::remove_const_t<Op>, LogicalOperator>;
template <class E>
concept ExpressionNode = std::is_same_v<std::remove_const_t<E>, LogicalExpression>;

}  // namespace detail

// The boxed inputs only, present or not: a union's inputs are held by value and are not visited.
template <detail::PlanNode Op, class F>
void for_each_input_box(Op& op, F&& f) {
  std::visit(
      [&](auto& p) {
        if constexpr (requires { p.left; p.right; }) {
          f(p.left);
          f(p.right);
        } else if constexpr (requires { p.input; }) {
          f(p.input);
        }
      },
      op.node);
}

template <detail::PlanNode Op, class F>
void for_each_input(Op& op, F&& f) {
  if (auto* u = op.template get_if<UnionOp>()) {
    for (auto& in : u->inputs) f(in);
    return;
  }
  for_each_input_box(op, [&](const OperatorBox& b) {
    if (b) f(detail::with_constness_of<Op>(*b));
  });
}

template <detail::PlanNode Op, class F>
void for_each_expression(Op& op, F&& f) {
  const auto properties = [&](auto& list) {
    for (auto& entry : list) f(entry.second);
  };
  std::visit(
      [&](auto& p) {
        using T = std::remove_cvref_t<decltype(p)>;
        if constexpr (std::is_same_v<T, FilterOp>) {
          f(p.predicate);
        } else if constexpr (std::is_same_v<T, ProjectOp>) {
          for (auto& item : p.projections) f(item.expression);
        } else if constexpr (std::is_same_v<T, JoinOp>) {
          for (auto& c : p.conditions) {
            f(c.left);
            f(c.right);
          }
        } else if constexpr (std::is_same_v<T, AggregateOp>) {
          for (auto& key : p.group_by) f(key);
          for (auto& a : p.aggregates) {
            if (a.expression) f(*a.expression);
          }
        } else if constexpr (std::is_same_v<T, SortOp>) {
          for (auto& key : p.keys) f(key.expression);
        } else if constexpr (std::is_same_v<T, ReturnOp>) {
          for (auto& item : p.items) f(item.expression);
        } else if constexpr (std::is_same_v<T, CreateNodeOp> || std::is_same_v<T, CreateEdgeOp> ||
                             std::is_same_v<T, SetPropertyOp>) {
          properties(p.properties);
        } else if constexpr (std::is_same_v<T, LeftJoinOp>) {
          if (p.condition) f(*p.condition);
        } else if constexpr (std::is_same_v<T, BindOp> || std::is_same_v<T, UnwindOp>) {
          f(p.expression);
        } else if constexpr (std::is_same_v<T, MergeOp>) {
          properties(p.match_properties);
          properties(p.on_create);
          properties(p.on_match);
        }
      },
      op.node);
}

template <detail::ExpressionNode E, class F>
void for_each_subexpression(E& e, F&& f) {
  using X = LogicalExpression;
  const auto boxed = [&](const ExpressionBox& b) {
    if (b) f(detail::with_constness_of<E>(*b));
  };
  std::visit(
      [&](auto& x) {
        using T = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<T, X::Binary>) {
          boxed(x.left);
          boxed(x.right);
        } else if constexpr (std::is_same_v<T, X::Unary>) {
          boxed(x.operand);
        } else if constexpr (std::is_same_v<T, X::FunctionCall>) {
          for (auto& a : x.args) f(a);
        } else if constexpr (std::is_same_v<T, X::List>) {
          for (auto& item : x.items) f(item);
        } else if constexpr (std::is_same_v<T, X::Map>) {
          for (auto& entry : x.entries) f(entry.second);
        } else if constexpr (std::is_same_v<T, X::IndexAccess>) {
          boxed(x.base);
          boxed(x.index);
        } else if constexpr (std::is_same_v<T, X::SliceAccess>) {
          boxed(x.base);
          boxed(x.start);
          boxed(x.end);
        } else if constexpr (std::is_same_v<T, X::Case>) {
          boxed(x.operand);
          for (auto& w : x.when_clauses) {
            f(w.first);
            f(w.second);
          }
          boxed(x.else_clause);
        } else if constexpr (std::is_same_v<T, X::ListComprehension>) {
          boxed(x.list_expr);
          boxed(x.filter_expr);
          boxed(x.map_expr);
        }
      },
      e.node);
}

// The plan of an EXISTS or COUNT subquery expression; nullptr for every other expression.
inline const LogicalOperator* subquery_plan(const LogicalExpression& e) {
  if (const auto* x = e.get_if<LogicalExpression::ExistsSubquery>()) return x->plan.get();
  if (const auto* x = e.get_if<LogicalExpression::CountSubquery>()) return x->plan.get();
  return nullptr;
}

}  // namespace korvane_engine::query::plan
