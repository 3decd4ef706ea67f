// Conversion of plan expressions into the filter's expression tree, with the reduction of an
// EXISTS subquery to a one-hop existence test.
//
// The walk goes part by part in field order and stops at the first error; no partly converted
// tree is returned. It recurses as high as the expression is (the parser bounds that), so the
// frames of the recursive path are kept small: the error is kept in the converter rather than
// passed up through every level, and the rarer forms are converted out of line.
#include <utility>

#include "engine/query/planner.hpp"
#include "engine/query/planner_internal.hpp"

namespace korvane_engine::query::planner {

namespace ops = korvane_core::execution::operators;
using korvane_common::Error;
using korvane_common::Result;
using korvane_common::Value;
using ops::FilterExpression;
using plan::LogicalExpression;
using plan::LogicalOperator;
using FE = FilterExpression;
using X = LogicalExpression;

Result<ops::FilterBinaryOp> convert_binary_op(plan::BinaryOp op) {
  using B = plan::BinaryOp;
  using F = ops::FilterBinaryOp;
  switch (op) {
    case B::Eq: return F::Eq;
    case B::Ne: return F::Ne;
    case B::Lt: return F::Lt;
    case B::Le: return F::Le;
    case B::Gt: return F::Gt;
    case B::Ge: return F::Ge;
    case B::And: return F::And;
    case B::Or: return F::Or;
    case B::Xor: return F::Xor;
    case B::Add: return F::Add;
    case B::Sub: return F::Sub;
    case B::Mul: return F::Mul;
    case B::Div: return F::Div;
    case B::Mod: return F::Mod;
    case B::StartsWith: return F::StartsWith;
    case B::EndsWith: return F::EndsWith;
    case B::Contains: return F::Contains;
    case B::In: return F::In;
    case B::Regex: return F::Regex;
    case B::Pow: return F::Pow;
    case B::Concat:
    case B::Like: break;
  }
  return internal("Binary operator " + std::string(plan::to_string(op)) + " not yet supported in filters");
}

namespace {

ops::FilterUnaryOp convert_unary_op(plan::UnaryOp op) {
  switch (op) {
    case plan::UnaryOp::Not: return ops::FilterUnaryOp::Not;
    case plan::UnaryOp::Neg: return ops::FilterUnaryOp::Neg;
    case plan::UnaryOp::IsNull: return ops::FilterUnaryOp::IsNull;
    case plan::UnaryOp::IsNotNull: return ops::FilterUnaryOp::IsNotNull;
  }
  return ops::FilterUnaryOp::Not;
}

constexpr std::string_view kUnsupportedExists = "Unsupported EXISTS subquery pattern";

class Converter {
 public:
  // The converted tree, or null once an error is recorded (every later call then does nothing).
  FilterExpressionPtr convert(const LogicalExpression& e);
  std::optional<Error> error;

 private:
  // A sub-expression a hand-built plan may leave out stays out; the evaluator refuses a tree
  // that lacks one it needs.
  FilterExpressionPtr convert_box(const plan::ExpressionBox& e) { return e ? convert(*e) : nullptr; }
  [[gnu::noinline]] FilterExpressionPtr other(const LogicalExpression& e);
  [[gnu::noinline]] FilterExpressionPtr exists(const LogicalOperator* subquery);
  [[gnu::cold, gnu::noinline]] FilterExpressionPtr fail(std::string message) {
    if (!error) error = Error::internal(std::move(message));
    return nullptr;
  }
  // A construct of the user's query that the filter cannot evaluate.
  [[gnu::cold, gnu::noinline]] FilterExpressionPtr fail_unsupported(std::string message) {
    if (!error) error = unsupported(std::move(message)).error();
    return nullptr;
  }
};

// Binary and unary operators make the long chains: they recurse here on a small frame.
FilterExpressionPtr Converter::convert(const LogicalExpression& e) {
  if (error) return nullptr;
  if (const auto* b = e.get_if<X::Binary>()) {
    FilterExpressionPtr left = convert_box(b->left);
    if (error) return nullptr;
    FilterExpressionPtr right = convert_box(b->right);
    if (error) return nullptr;
    Result<ops::FilterBinaryOp> op = convert_binary_op(b->op);
    if (!op) {
      error = std::move(op.error());
      return nullptr;
    }
    return FE::binary(std::move(left), *op, std::move(right));
  }
  if (const auto* u = e.get_if<X::Unary>()) {
    FilterExpressionPtr operand = convert_box(u->operand);
    if (error) return nullptr;
    return FE::unary(convert_unary_op(u->op), std::move(operand));
  }
  return other(e);
}

FilterExpressionPtr Converter::other(const LogicalExpression& e) {
  const auto all = [&](const std::vector<LogicalExpression>& in) {
    std::vector<FilterExpressionPtr> out;
    out.reserve(in.size());
    for (const LogicalExpression& x : in) {
      out.push_back(convert(x));
      if (error) break;
    }
    return out;
  };
  switch (e.kind()) {
    case X::Kind::Literal: return FE::literal(e.get_if<X::Literal>()->value);
    case X::Kind::Variable: return FE::variable(e.get_if<X::Variable>()->name);
    case X::Kind::Property: {
      const auto& p = *e.get_if<X::Property>();
      return FE::property(p.variable, p.property);
    }
    case X::Kind::FunctionCall: {
      const auto& f = *e.get_if<X::FunctionCall>();
      std::vector<FilterExpressionPtr> args = all(f.args);
      if (error) return nullptr;
      return FE::function(f.name, std::move(args));
    }
    case X::Kind::List: {
      std::vector<FilterExpressionPtr> items = all(e.get_if<X::List>()->items);
      if (error) return nullptr;
      return FE::list(std::move(items));
    }
    case X::Kind::Map: {
      std::vector<std::pair<std::string, FilterExpressionPtr>> entries;
      for (const auto& [key, value] : e.get_if<X::Map>()->entries) {
        FilterExpressionPtr v = convert(value);
        if (error) return nullptr;
        entries.emplace_back(key, std::move(v));
      }
      return FE::map(std::move(entries));
    }
    case X::Kind::IndexAccess: {
      const auto& x = *e.get_if<X::IndexAccess>();
      FilterExpressionPtr base = convert_box(x.base);
      FilterExpressionPtr index = convert_box(x.index);
      if (error) return nullptr;
      return FE::index(std::move(base), std::move(index));
    }
    case X::Kind::SliceAccess: {
      const auto& x = *e.get_if<X::SliceAccess>();
      FilterExpressionPtr base = convert_box(x.base);
      FilterExpressionPtr start = convert_box(x.start);
      FilterExpressionPtr end = convert_box(x.end);
      if (error) return nullptr;
      return FE::slice(std::move(base), std::move(start), std::move(end));
    }
    case X::Kind::Case: {
      const auto& x = *e.get_if<X::Case>();
      FilterExpressionPtr operand = convert_box(x.operand);
      std::vector<std::pair<FilterExpressionPtr, FilterExpressionPtr>> clauses;
      clauses.reserve(x.when_clauses.size());
      for (const auto& [when, then] : x.when_clauses) {
        FilterExpressionPtr w = convert(when);
        FilterExpressionPtr t = convert(then);
        if (error) return nullptr;
        clauses.emplace_back(std::move(w), std::move(t));
      }
      FilterExpressionPtr otherwise = convert_box(x.else_clause);
      if (error) return nullptr;
      return FE::case_of(std::move(operand), std::move(clauses), std::move(otherwise));
    }
    case X::Kind::Parameter: return fail("Parameters not yet supported in filters");
    case X::Kind::Labels: return FE::labels(e.get_if<X::Labels>()->variable);
    case X::Kind::Type: return FE::type(e.get_if<X::Type>()->variable);
    case X::Kind::Id: return FE::id(e.get_if<X::Id>()->variable);
    case X::Kind::ListComprehension: {
      const auto& x = *e.get_if<X::ListComprehension>();
      FilterExpressionPtr list = convert_box(x.list_expr);
      FilterExpressionPtr filter = convert_box(x.filter_expr);
      FilterExpressionPtr map = convert_box(x.map_expr);
      if (error) return nullptr;
      return FE::comprehension(x.variable, std::move(list), std::move(map), std::move(filter));
    }
    case X::Kind::ExistsSubquery: return exists(e.get_if<X::ExistsSubquery>()->plan.get());
    case X::Kind::CountSubquery: return fail("COUNT subqueries not yet supported");
    default: break;  // Binary and Unary are converted by convert()
  }
  return fail_unsupported("Unsupported expression: " + plan::describe_expression(e));
}

// EXISTS { MATCH (a)-[e:T]->(b) } is the test "an edge of type T leads from a to b", tied to
// the row on every name the row binds (the predicate finds out which at its batch's columns).
// The test holds the ends, their labels, the edge, its type and the direction, so only a
// subquery that says no more than that is reduced: its filters may test labels of the ends and
// tie a repeated name to the first; a WHERE, a property map, a second hop or anything else would
// be ignored by the test, so such a subquery is refused rather than answered wrongly.
FilterExpressionPtr Converter::exists(const LogicalOperator* op) {
  std::vector<const LogicalExpression*> conditions;
  while (op) {
    const auto* f = op->get_if<plan::FilterOp>();
    if (!f) break;
    conditions.push_back(&f->predicate);
    op = f->input.get();
  }
  if (const auto* s = op ? op->get_if<plan::NodeScanOp>() : nullptr; s && !s->input) {
    return fail_unsupported("EXISTS subquery must contain an edge pattern");
  }
  const auto* expand = op ? op->get_if<plan::ExpandOp>() : nullptr;
  const auto* start = expand && expand->input ? expand->input->get_if<plan::NodeScanOp>() : nullptr;
  if (!start || start->input || start->variable != expand->from_variable || expand->min_hops != 1 ||
      expand->max_hops != std::optional<uint32_t>(1)) {
    return fail_unsupported(std::string(kUnsupportedExists));
  }
  FE::Exists test;
  test.variable = start->variable;
  test.edge_type = expand->edge_type;
  test.direction = static_cast<korvane_core::Direction>(expand->direction);
  test.edge_variable = expand->edge_variable;
  test.target_variable = expand->to_variable;
  std::vector<std::string> source_labels;
  if (start->label) source_labels.push_back(*start->label);
  for (const LogicalExpression* c : conditions) {
    if (const auto* call = c->get_if<X::FunctionCall>(); call && call->name == "haslabel" && call->args.size() == 2) {
      const auto* v = call->args[0].get_if<X::Variable>();
      const auto* label = call->args[1].get_if<X::Literal>();
      if (v && label && label->value.tag() == Value::Tag::String) {
        if (v->name == test.variable) {
          source_labels.emplace_back(label->value.as_string());
          continue;
        }
        if (v->name == *test.target_variable) {
          test.target_labels.emplace_back(label->value.as_string());
          continue;
        }
      }
    }
    // A name repeated in the pattern: the step bound a fresh name, tied here to the first.
    if (const auto* b = c->get_if<X::Binary>(); b && b->op == plan::BinaryOp::Eq && b->left && b->right) {
      const auto* fresh = b->left->get_if<X::Variable>();
      const auto* first = b->right->get_if<X::Variable>();
      if (fresh && first && fresh->name == *test.target_variable) {
        test.target_variable = first->name;
        continue;
      }
    }
    return fail_unsupported(std::string(kUnsupportedExists));
  }
  if (!source_labels.empty()) test.node_labels = std::move(source_labels);
  return FE::exists(std::move(test));
}

}  // namespace

Result<FilterExpressionPtr> Planner::convert_expression(const LogicalExpression& e) {
  Converter c;
  FilterExpressionPtr out = c.convert(e);
  if (c.error) return korvane_common::fail(std::move(*c.error));
  return out;
}

}  // namespace korvane_engine::query::planner
