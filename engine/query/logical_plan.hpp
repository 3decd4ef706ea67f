// The logical plan: the tree in which a query travels from the translator through the parameter
// substitution, the binder and the filter push-down to the planner. A plan is its root
// LogicalOperator; every operator owns its inputs (boxes, null where an input is optional) and
// every expression its sub-expressions, so a plan is a tree without sharing. Plans move: moving a
// subtree moves one pointer. The one copy is clone(), for a kept translation that each run
// rewrites (its parameters substituted) without touching the kept one.
//
// The variant alternatives stand in their fixed order (27 operators, 18 expressions): index() is
// the discriminant that the planner reports ("Unsupported operator: Discriminant(1)"). Walk a plan
// with std::visit over `node` and the traversal helpers of plan_visitor.hpp; every stage (binder,
// substitution, push-down, debug text, planner) uses that one pattern.
//
// Destroying a plan releases its operator chain in a loop, whatever its depth; expressions are
// released recursively, which the parser's height bound keeps shallow.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/types/value.hpp"
#include "common/utils/error.hpp"

namespace korvane_engine::query::plan {

using korvane_common::Value;

enum class ExpandDirection : uint8_t { Outgoing, Incoming, Both };  // numbered like the store's Direction
enum class JoinType : uint8_t { Inner, Left, Right, Full, Cross, Semi, Anti };
enum class SortOrder : uint8_t { Ascending, Descending };
enum class AggregateFunction : uint8_t { Count, Sum, Avg, Min, Max, Collect };
enum class UnaryOp : uint8_t { Not, Neg, IsNull, IsNotNull };
enum class BinaryOp : uint8_t {
  Eq, Ne, Lt, Le, Gt, Ge, And, Or, Xor, Add, Sub, Mul, Div, Mod, Concat, StartsWith, EndsWith,
  Contains, In, Like, Regex, Pow,
};

// Variant names ("Outgoing", "Cross", "Count", "Not", "Eq", ...), as the debug text prints them.
std::string_view to_string(ExpandDirection v);
std::string_view to_string(JoinType v);
std::string_view to_string(SortOrder v);
std::string_view to_string(AggregateFunction v);
std::string_view to_string(UnaryOp v);
std::string_view to_string(BinaryOp v);

struct LogicalOperator;
struct LogicalExpression;

// True when T is one of the variant's alternatives: only payloads convert to a plan node.
template <class T, class Variant>
struct IsAlternative : std::false_type {};
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

// The accessors the two tagged unions share; `D` holds the variant as `node` and its Kind enum.
template <class D>
struct TaggedUnion {
  auto kind() const { return static_cast<typename D::Kind>(self().node.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(self().node);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&static_cast<D&>(*this).node);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&self().node);
  }

 private:
  const D& self() const { return static_cast<const D&>(*this); }
};

using OperatorBox = std::unique_ptr<LogicalOperator>;
using ExpressionBox = std::unique_ptr<LogicalExpression>;

struct LogicalExpression : TaggedUnion<LogicalExpression> {
  struct Literal {
    Value value;
  };
  struct Variable {
    std::string name;
  };
  struct Property {
    std::string variable;
    std::string property;
  };
  struct Binary {
    ExpressionBox left;
    BinaryOp op;
    ExpressionBox right;
  };
  struct Unary {
    UnaryOp op;
    ExpressionBox operand;
  };
  struct FunctionCall {
    std::string name;
    std::vector<LogicalExpression> args;
  };
  struct List {
    std::vector<LogicalExpression> items;
  };
  struct Map {
    std::vector<std::pair<std::string, LogicalExpression>> entries;
  };
  struct IndexAccess {
    ExpressionBox base;
    ExpressionBox index;
  };
  struct SliceAccess {
    ExpressionBox base;
    ExpressionBox start;  // optional
    ExpressionBox end;    // optional
  };
  struct Case {
    ExpressionBox operand;  // optional
    std::vector<std::pair<LogicalExpression, LogicalExpression>> when_clauses;  // (when, then)
    ExpressionBox else_clause;  // optional
  };
  struct Parameter {
    std::string name;  // without the "$"
  };
  struct Labels {
    std::string variable;
  };
  struct Type {
    std::string variable;
  };
  struct Id {
    std::string variable;
  };
  struct ListComprehension {
    std::string variable;
    ExpressionBox list_expr;
    ExpressionBox filter_expr;  // optional
    ExpressionBox map_expr;
  };
  struct ExistsSubquery {
    OperatorBox plan;
  };
  struct CountSubquery {
    OperatorBox plan;
  };

  enum class Kind : uint8_t {
    Literal, Variable, Property, Binary, Unary, FunctionCall, List, Map, IndexAccess, SliceAccess,
    Case, Parameter, Labels, Type, Id, ListComprehension, ExistsSubquery, CountSubquery,
  };
  using Node = std::variant<Literal, Variable, Property, Binary, Unary, FunctionCall, List, Map,
                            IndexAccess, SliceAccess, Case, Parameter, Labels, Type, Id,
                            ListComprehension, ExistsSubquery, CountSubquery>;

  Node node;

  LogicalExpression() = default;  // Literal(Null)
  template <class T>
    requires IsAlternative<std::remove_cvref_t<T>, Node>::value
  LogicalExpression(T&& payload) : node(std::forward<T>(payload)) {}
  // Out of line, so that every move and release of an expression runs one copy of the code.
  LogicalExpression(LogicalExpression&&) noexcept;
  LogicalExpression& operator=(LogicalExpression&&) noexcept;
  ~LogicalExpression();
};

// (text, expression) pairs: property names with their values.
using PropertyList = std::vector<std::pair<std::string, LogicalExpression>>;

struct TripleComponent {
  struct Variable {
    std::string name;
  };
  struct Iri {
    std::string iri;
  };
  struct Literal {
    Value value;
  };
  std::variant<Variable, Iri, Literal> node;
};

struct Projection {
  LogicalExpression expression;
  std::optional<std::string> alias;
};

struct SortKey {
  LogicalExpression expression;
  SortOrder order = SortOrder::Ascending;
};

struct ReturnItem {
  LogicalExpression expression;
  std::optional<std::string> alias;
};

struct AggregateExpr {
  AggregateFunction function = AggregateFunction::Count;
  std::optional<LogicalExpression> expression;  // absent for a count of rows
  bool distinct = false;
  std::optional<std::string> alias;
};

struct JoinCondition {
  LogicalExpression left;   // over the left input
  LogicalExpression right;  // over the right input
};

// The count of a SKIP or LIMIT: a number, or the parameter that supplies it. The substitution
// resolves a parameter with resolve_row_count; the planner then reads `value` only.
struct RowCount {
  uint64_t value = 0;
  std::optional<std::string> parameter;  // the parameter's name (no "$") until it is substituted
};

// ---- operator payloads (fields in declaration order: the order is part of the debug text) ----

struct NodeScanOp {
  std::string variable;
  std::optional<std::string> label;
  OperatorBox input;  // optional
};

struct EdgeScanOp {
  std::string variable;
  std::optional<std::string> edge_type;
  OperatorBox input;  // optional
};

struct ExpandOp {
  std::string from_variable;
  std::string to_variable;
  std::optional<std::string> edge_variable;
  ExpandDirection direction = ExpandDirection::Outgoing;
  std::optional<std::string> edge_type;
  uint32_t min_hops = 1;
  std::optional<uint32_t> max_hops = 1;
  OperatorBox input;
};

struct FilterOp {
  LogicalExpression predicate;
  OperatorBox input;
};

struct ProjectOp {
  std::vector<Projection> projections;
  OperatorBox input;
};

struct JoinOp {
  OperatorBox left;
  OperatorBox right;
  JoinType join_type = JoinType::Cross;
  std::vector<JoinCondition> conditions;
};

struct AggregateOp {
  std::vector<LogicalExpression> group_by;
  std::vector<AggregateExpr> aggregates;
  OperatorBox input;
};

struct LimitOp {
  RowCount count;
  OperatorBox input;
};

struct SkipOp {
  RowCount count;
  OperatorBox input;
};

struct SortOp {
  std::vector<SortKey> keys;
  OperatorBox input;
};

struct DistinctOp {
  OperatorBox input;
};

struct CreateNodeOp {
  std::string variable;
  std::vector<std::string> labels;
  PropertyList properties;
  OperatorBox input;  // optional
};

struct CreateEdgeOp {
  std::optional<std::string> variable;
  std::string from_variable;
  std::string to_variable;
  std::string edge_type;
  PropertyList properties;
  OperatorBox input;
};

struct DeleteNodeOp {
  std::string variable;
  OperatorBox input;
};

struct DeleteEdgeOp {
  std::string variable;
  OperatorBox input;
};

struct SetPropertyOp {
  std::string variable;
  PropertyList properties;
  bool replace = false;
  OperatorBox input;
};

struct AddLabelOp {
  std::string variable;
  std::vector<std::string> labels;
  OperatorBox input;
};

struct RemoveLabelOp {
  std::string variable;
  std::vector<std::string> labels;
  OperatorBox input;
};

struct ReturnOp {
  std::vector<ReturnItem> items;
  bool distinct = false;
  OperatorBox input;
};

struct EmptyOp {};

struct TripleScanOp {
  TripleComponent subject;
  TripleComponent predicate;
  TripleComponent object;
  std::optional<TripleComponent> graph;
  OperatorBox input;  // optional
};

struct UnionOp {
  std::vector<LogicalOperator> inputs;
};

struct LeftJoinOp {
  OperatorBox left;
  OperatorBox right;
  std::optional<LogicalExpression> condition;
};

struct AntiJoinOp {
  OperatorBox left;
  OperatorBox right;
};

struct BindOp {
  LogicalExpression expression;
  std::string variable;
  OperatorBox input;
};

struct UnwindOp {
  LogicalExpression expression;
  std::string variable;
  OperatorBox input;
};

struct MergeOp {
  std::string variable;
  std::vector<std::string> labels;
  PropertyList match_properties;
  PropertyList on_create;
  PropertyList on_match;
  OperatorBox input;
};

struct LogicalOperator : TaggedUnion<LogicalOperator> {
  enum class Kind : uint8_t {
    NodeScan, EdgeScan, Expand, Filter, Project, Join, Aggregate, Limit, Skip, Sort, Distinct,
    CreateNode, CreateEdge, DeleteNode, DeleteEdge, SetProperty, AddLabel, RemoveLabel, Return,
    Empty, TripleScan, Union, LeftJoin, AntiJoin, Bind, Unwind, Merge,
  };
  using Node = std::variant<NodeScanOp, EdgeScanOp, ExpandOp, FilterOp, ProjectOp, JoinOp,
                            AggregateOp, LimitOp, SkipOp, SortOp, DistinctOp, CreateNodeOp,
                            CreateEdgeOp, DeleteNodeOp, DeleteEdgeOp, SetPropertyOp, AddLabelOp,
                            RemoveLabelOp, ReturnOp, EmptyOp, TripleScanOp, UnionOp, LeftJoinOp,
                            AntiJoinOp, BindOp, UnwindOp, MergeOp>;

  Node node = EmptyOp{};

  LogicalOperator() = default;  // Empty
  template <class T>
    requires IsAlternative<std::remove_cvref_t<T>, Node>::value
  LogicalOperator(T&& payload) : node(std::forward<T>(payload)) {}
  LogicalOperator(LogicalOperator&&) noexcept;
  LogicalOperator& operator=(LogicalOperator&&) noexcept;
  ~LogicalOperator();
};

// Boxes a payload or an operator.
template <class T>
OperatorBox box(T&& op) {
  return std::make_unique<LogicalOperator>(std::forward<T>(op));
}
template <class T>
ExpressionBox box_expr(T&& e) {
  return std::make_unique<LogicalExpression>(std::forward<T>(e));
}

// A deep copy of the plan, subquery plans included (same debug text). Like destruction, a chain
// of any length is copied in a loop.
LogicalOperator clone(const LogicalOperator& op);
LogicalExpression clone(const LogicalExpression& e);

// ---- debug text: the derived, user-visible text of every type above ----
// "NodeScan(NodeScanOp { variable: \"n\", label: None, input: None })", "Empty",
// "Binary { left: Variable(\"a\"), op: Eq, right: Literal(Int64(1)) }". Error paths only.

void append_debug(std::string& out, const LogicalOperator& op);
void append_debug(std::string& out, const LogicalExpression& e);
void append_debug(std::string& out, const TripleComponent& c);
void append_debug(std::string& out, const Projection& p);
void append_debug(std::string& out, const SortKey& k);
void append_debug(std::string& out, const ReturnItem& i);
void append_debug(std::string& out, const AggregateExpr& a);
void append_debug(std::string& out, const JoinCondition& c);
void append_debug(std::string& out, const RowCount& c);
std::string debug_text(const LogicalOperator& op);
std::string debug_text(const LogicalExpression& e);

// ---- names of result columns ----

// The default column name of an expression (a return item or grouping key without alias): a
// variable's name, "{}.{}" for a property, "{}(...)" for a function call, the value's debug text
// for a literal, else "expr".
std::string expression_to_string(const LogicalExpression& e);
// An aggregate's column name: its alias, else the function's name in lower case and "(...)".
std::string aggregate_column_name(const AggregateExpr& a);

// The operator as the query writes it: "+", "<=", "STARTS WITH".
std::string_view symbol_of(BinaryOp op);
// What the expression is, in the query's own words, for a message to the user: "the operator
// '+'", "a call of 'size'", "a list" (never the plan's debug text).
std::string describe_expression(const LogicalExpression& e);

// A construct of the user's query that the engine does not take: a semantic query error in the
// user's words, not an internal one.
std::unexpected<korvane_common::Error> unsupported(std::string message);
// An expression that cannot be planned where the user's query put it: "{prefix}{what it
// is}{where}; {what the place takes}" (no "; ..." when `takes` is empty).
std::unexpected<korvane_common::Error> unsupported_expression(std::string_view prefix, const LogicalExpression& e,
                                                              std::string_view where, std::string_view takes);

// What a variable holding a value (a WITH alias of anything but a node or an edge) cannot be
// used as. The message of the semantic error: "Variable 'n' holds a value, not a node".
enum class ElementUse : uint8_t { Node, Edge, Properties };
std::string holds_value_message(std::string_view variable, ElementUse use);
// What takes values given a variable holding a node (`kind` Node) or an edge (Edge): the message
// of the semantic error "sum() takes numbers: 'a' holds a node", `takes` being its first part.
std::string holds_element_message(std::string_view takes, std::string_view variable, ElementUse kind);

// True when the two expressions are the same tree (texts and values equal; subqueries are equal
// only to themselves).
bool same_expression(const LogicalExpression& a, const LogicalExpression& b);

// ---- SKIP and LIMIT counts ----

enum class PagingClause : uint8_t { Skip, Limit };
// The semantic error of a SKIP or LIMIT written as anything but a non-negative integer literal
// or a parameter ("SKIP takes a non-negative integer or a parameter").
korvane_common::Error invalid_row_count(PagingClause clause);
// Sets the count of `count` from the value of its parameter: a non-negative Int64, else the
// parameter error "SKIP takes a non-negative integer: the parameter $s is not one" (or LIMIT).
// Clears the parameter on success.
korvane_common::Status resolve_row_count(RowCount& count, const Value& value, PagingClause clause);

}  // namespace korvane_engine::query::plan
