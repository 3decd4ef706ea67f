// FilterExpression: the expression tree a filter evaluates, built by the planner from the plan's
// expressions. Each node owns its sub-expressions. Trees may be as high as an accepted query
// allows (kMaxExpressionHeight); the evaluator refuses taller ones, and destruction walks the
// tree with an explicit stack, so no tree of any height recurses on the thread's stack.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/types/value.hpp"
#include "core/graph/lpg/records.hpp"

namespace korvane_core::execution::operators {

using korvane_common::Value;

// One-byte codes; the planner maps the plan's operators onto them.
enum class FilterBinaryOp : uint8_t {
  Eq = 0, Ne = 1, Lt = 2, Le = 3, Gt = 4, Ge = 5, And = 6, Or = 7, Xor = 8, Add = 9,
  Sub = 10, Mul = 11, Div = 12, Mod = 13, StartsWith = 14, EndsWith = 15, Contains = 16, In = 17, Regex = 18, Pow = 19,
};
enum class FilterUnaryOp : uint8_t { Not = 0, IsNull = 1, IsNotNull = 2, Neg = 3 };

class FilterExpression;
using FilterExpressionPtr = std::unique_ptr<FilterExpression>;

class FilterExpression {
 public:
  // Variant numbers, in the order of Node's alternatives.
  enum class Kind : uint8_t {
    Literal = 0, Variable = 1, Property = 2, Binary = 3, Unary = 4, FunctionCall = 5, List = 6, Map = 7,
    IndexAccess = 8, SliceAccess = 9, Case = 10, Id = 11, Labels = 12, Type = 13, ListComprehension = 14, Exists = 15,
  };

  struct Literal { Value value; };
  struct Variable { std::string name; };
  struct Property { std::string variable; std::string property; };
  struct Binary { FilterExpressionPtr left; FilterBinaryOp op; FilterExpressionPtr right; };
  struct Unary { FilterUnaryOp op; FilterExpressionPtr operand; };
  struct FunctionCall { std::string name; std::vector<FilterExpressionPtr> args; };
  struct List { std::vector<FilterExpressionPtr> elements; };
  // Entries in written order; a key written twice keeps its last value.
  struct Map { std::vector<std::pair<std::string, FilterExpressionPtr>> entries; };
  struct IndexAccess { FilterExpressionPtr base; FilterExpressionPtr index; };
  struct SliceAccess { FilterExpressionPtr base; FilterExpressionPtr start; FilterExpressionPtr end; };  // start, end optional
  // `operand` optional; each clause is (condition or comparand, result); `else_clause` optional.
  struct Case {
    FilterExpressionPtr operand;
    std::vector<std::pair<FilterExpressionPtr, FilterExpressionPtr>> when_clauses;
    FilterExpressionPtr else_clause;
  };
  struct Id { std::string variable; };
  struct Labels { std::string variable; };
  struct Type { std::string variable; };
  // `filter_expr` optional.
  struct ListComprehension {
    std::string variable;
    FilterExpressionPtr list_expr;
    FilterExpressionPtr map_expr;
    FilterExpressionPtr filter_expr;
  };
  // An EXISTS made of one expansion: is there an edge from `variable` in `direction` (of
  // `edge_type` when given) to `target_variable`, the ends carrying their labels? A name the
  // batch binds (a column of that name) ties the test to the row's element; a name it does not
  // bind is the subquery's own and stands for any element; source and target under one name are
  // one node. An absent edge or target name is an anonymous element of its own.
  struct Exists {
    std::string variable;
    std::optional<std::string> edge_type;
    std::optional<std::vector<std::string>> node_labels;  // of the source
    Direction direction = Direction::Outgoing;
    std::optional<std::string> edge_variable;
    std::optional<std::string> target_variable;
    std::vector<std::string> target_labels;
  };

  using Node = std::variant<Literal, Variable, Property, Binary, Unary, FunctionCall, List, Map, IndexAccess,
                            SliceAccess, Case, Id, Labels, Type, ListComprehension, Exists>;

  explicit FilterExpression(Node n) : node(std::move(n)) {}
  FilterExpression(const FilterExpression&) = delete;
  FilterExpression& operator=(const FilterExpression&) = delete;
  ~FilterExpression();

  Kind kind() const { return static_cast<Kind>(node.index()); }

  // Builders, for the planner and for tests.
  static FilterExpressionPtr literal(Value v);
  static FilterExpressionPtr variable(std::string name);
  static FilterExpressionPtr property(std::string variable, std::string property);
  static FilterExpressionPtr binary(FilterExpressionPtr left, FilterBinaryOp op, FilterExpressionPtr right);
  static FilterExpressionPtr unary(FilterUnaryOp op, FilterExpressionPtr operand);
  static FilterExpressionPtr function(std::string name, std::vector<FilterExpressionPtr> args);
  static FilterExpressionPtr list(std::vector<FilterExpressionPtr> elements);
  static FilterExpressionPtr map(std::vector<std::pair<std::string, FilterExpressionPtr>> entries);
  static FilterExpressionPtr index(FilterExpressionPtr base, FilterExpressionPtr index);
  static FilterExpressionPtr slice(FilterExpressionPtr base, FilterExpressionPtr start, FilterExpressionPtr end);
  static FilterExpressionPtr case_of(FilterExpressionPtr operand,
                                     std::vector<std::pair<FilterExpressionPtr, FilterExpressionPtr>> when_clauses,
                                     FilterExpressionPtr else_clause);
  static FilterExpressionPtr id(std::string variable);
  static FilterExpressionPtr labels(std::string variable);
  static FilterExpressionPtr type(std::string variable);
  static FilterExpressionPtr comprehension(std::string variable, FilterExpressionPtr list_expr,
                                           FilterExpressionPtr map_expr, FilterExpressionPtr filter_expr);
  static FilterExpressionPtr exists(std::string variable, std::optional<std::string> edge_type,
                                    std::optional<std::vector<std::string>> node_labels, Direction direction);
  static FilterExpressionPtr exists(Exists test);

  // f(child) for each present sub-expression, in evaluation order.
  template <class F>
  void for_each_child(F&& f) const;

  Node node;

  // Where the owning predicate keeps what it resolved for this node; set by the predicate only.
  uint32_t eval_slot = UINT32_MAX;

 private:
  // f(slot) for each sub-expression slot (an owning pointer, possibly empty), in evaluation order.
  template <class Self, class F>
  static void visit_slots(Self& self, F&& f);
};

// Height of the tree: 1 for a leaf, else 1 + the greatest height of a sub-expression. Iterative.
uint32_t expression_height(const FilterExpression& root);

template <class Self, class F>
void FilterExpression::visit_slots(Self& self, F&& f) {
  auto& n = self.node;
  switch (self.kind()) {
    case Kind::Binary: {
      auto& b = std::get<Binary>(n);
      f(b.left);
      f(b.right);
      break;
    }
    case Kind::Unary: f(std::get<Unary>(n).operand); break;
    case Kind::FunctionCall:
      for (auto& a : std::get<FunctionCall>(n).args) f(a);
      break;
    case Kind::List:
      for (auto& a : std::get<List>(n).elements) f(a);
      break;
    case Kind::Map:
      for (auto& entry : std::get<Map>(n).entries) f(entry.second);
      break;
    case Kind::IndexAccess: {
      auto& x = std::get<IndexAccess>(n);
      f(x.base);
      f(x.index);
      break;
    }
    case Kind::SliceAccess: {
      auto& x = std::get<SliceAccess>(n);
      f(x.base);
      f(x.start);
      f(x.end);
      break;
    }
    case Kind::Case: {
      auto& x = std::get<Case>(n);
      f(x.operand);
      for (auto& clause : x.when_clauses) {
        f(clause.first);
        f(clause.second);
      }
      f(x.else_clause);
      break;
    }
    case Kind::ListComprehension: {
      auto& x = std::get<ListComprehension>(n);
      f(x.list_expr);
      f(x.filter_expr);
      f(x.map_expr);
      break;
    }
    default: break;
  }
}

template <class F>
void FilterExpression::for_each_child(F&& f) const {
  visit_slots(*this, [&](const FilterExpressionPtr& e) {
    if (e) f(static_cast<const FilterExpression&>(*e));
  });
}

}  // namespace korvane_core::execution::operators
