/*
 * Builds the nodes of a filter's expression tree, measures its height and destroys it. Each
 * builder moves its arguments into one alternative of the node variant, which fixes the node's
 * kind, and returns the sole owner. Destruction and height both keep waiting nodes in a vector
 * instead of recursing. They find children through the header's visit_slots, so a kind whose
 * sub-expressions are not listed there would be missing from the height and destroyed by nested
 * calls.
 */
#include "core/execution/expression/filter_expression.hpp"

#include <algorithm>

namespace korvane_core::execution::operators {

namespace {

FilterExpressionPtr make(FilterExpression::Node n) { return std::make_unique<FilterExpression>(std::move(n)); }

}  // namespace

FilterExpression::~FilterExpression() {
  // A chain of owned children would otherwise be destroyed one nested call per level.
  std::vector<FilterExpressionPtr> pending;
  // Moving the pointer out leaves the slot null, so a node's own destructor later finds no
  // children to descend into.
  auto take = [&](FilterExpressionPtr& e) {
    if (e) pending.push_back(std::move(e));
  };
  visit_slots(*this, take);
  while (!pending.empty()) {
    FilterExpressionPtr e = std::move(pending.back());
    pending.pop_back();
    // Must run before e goes out of scope: e then dies childless, and its destructor nests just
    // one level.
    visit_slots(*e, take);
  }
}

// Counts nodes on the longest path, the root being 1. For `n.a = 1 AND b`, AND is at 1, `=` and b
// at 2, n.a and the literal at 3, so the result is 3.
uint32_t expression_height(const FilterExpression& root) {
  uint32_t height = 0;
  std::vector<std::pair<const FilterExpression*, uint32_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    // A copy, since pop_back and the later emplace_back would invalidate a reference into the
    // stack.
    auto [e, depth] = stack.back();
    stack.pop_back();
    height = std::max(height, depth);
    e->for_each_child([&, depth = depth](const FilterExpression& c) { stack.emplace_back(&c, depth + 1); });
  }
  return height;
}

// The builders store a null child as given; the walks above skip empty slots.
FilterExpressionPtr FilterExpression::literal(Value v) { return make(Literal{std::move(v)}); }
FilterExpressionPtr FilterExpression::variable(std::string name) { return make(Variable{std::move(name)}); }
FilterExpressionPtr FilterExpression::property(std::string variable, std::string property) {
  return make(Property{std::move(variable), std::move(property)});
}
FilterExpressionPtr FilterExpression::binary(FilterExpressionPtr left, FilterBinaryOp op, FilterExpressionPtr right) {
  return make(Binary{std::move(left), op, std::move(right)});
}
FilterExpressionPtr FilterExpression::unary(FilterUnaryOp op, FilterExpressionPtr operand) {
  return make(Unary{op, std::move(operand)});
}
FilterExpressionPtr FilterExpression::function(std::string name, std::vector<FilterExpressionPtr> args) {
  return make(FunctionCall{std::move(name), std::move(args)});
}
FilterExpressionPtr FilterExpression::list(std::vector<FilterExpressionPtr> elements) {
  return make(List{std::move(elements)});
}
FilterExpressionPtr FilterExpression::map(std::vector<std::pair<std::string, FilterExpressionPtr>> entries) {
  return make(Map{std::move(entries)});
}
FilterExpressionPtr FilterExpression::index(FilterExpressionPtr base, FilterExpressionPtr index) {
  return make(IndexAccess{std::move(base), std::move(index)});
}
FilterExpressionPtr FilterExpression::slice(FilterExpressionPtr base, FilterExpressionPtr start, FilterExpressionPtr end) {
  return make(SliceAccess{std::move(base), std::move(start), std::move(end)});
}
FilterExpressionPtr FilterExpression::case_of(FilterExpressionPtr operand,
                                              std::vector<std::pair<FilterExpressionPtr, FilterExpressionPtr>> when_clauses,
                                              FilterExpressionPtr else_clause) {
  return make(Case{std::move(operand), std::move(when_clauses), std::move(else_clause)});
}
FilterExpressionPtr FilterExpression::id(std::string variable) { return make(Id{std::move(variable)}); }
FilterExpressionPtr FilterExpression::labels(std::string variable) { return make(Labels{std::move(variable)}); }
FilterExpressionPtr FilterExpression::type(std::string variable) { return make(Type{std::move(variable)}); }
FilterExpressionPtr FilterExpression::comprehension(std::string variable, FilterExpressionPtr list_expr,
                                                    FilterExpressionPtr map_expr, FilterExpressionPtr filter_expr) {
  // The map comes before the filter here, though visit_slots visits the filter first; both have
  // one pointer type, so a swap would still compile.
  return make(ListComprehension{std::move(variable), std::move(list_expr), std::move(map_expr), std::move(filter_expr)});
}
FilterExpressionPtr FilterExpression::exists(std::string variable, std::optional<std::string> edge_type,
                                             std::optional<std::vector<std::string>> node_labels, Direction direction) {
  // The three empty fields leave the edge and target anonymous and the target without required
  // labels.
  return make(Exists{std::move(variable), std::move(edge_type), std::move(node_labels), direction, {}, {}, {}});
}
FilterExpressionPtr FilterExpression::exists(Exists test) { return make(std::move(test)); }

}  // namespace korvane_core::execution::operators
