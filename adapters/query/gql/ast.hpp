// Syntax tree of one query: plain records and tagged unions built by the parser and read once by
// the translator. Every record owns its children (operands and subqueries are single-owner
// boxes); names and texts are owned copies; lists keep source order. Variant alternatives are in
// their code order, so `index()` is the code. The parser bounds the tree's depth (see parser.hpp),
// which also bounds the recursion of its destruction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/utils/error.hpp"

namespace korvane_adapters::query::gql::ast {

// Codes 0-5 follow the comparison token kinds Eq..Ge, 10-12 the kinds Star, Slash, Percent.
// The parser produces 0-12 only.
enum class BinaryOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge, And, Or, Add, Sub, Mul, Div, Mod, Concat, Like, In };
enum class UnaryOp : uint8_t { Not, Neg };
// The codes equal the plan's expand directions (Outgoing, Incoming, Both).
enum class EdgeDirection : uint8_t { Outgoing = 0, Incoming = 1, Undirected = 2 };

struct NullLiteral {
  bool operator==(const NullLiteral&) const = default;
};
// Literal::Null, Bool, Integer, Float, String (the text between the quotes with its escapes
// decoded). A minus sign written directly before a number is part of the literal.
using Literal = std::variant<NullLiteral, bool, int64_t, double, std::string>;

struct QueryStatement;
struct Expression;
struct CaseWhen;
using ExpressionBox = std::unique_ptr<Expression>;

struct Expression {
  struct Variable {
    std::string name;
    korvane_common::SourceSpan span;  // where it is written
  };
  struct Parameter {
    std::string name;  // without the "$"
  };
  struct PropertyAccess {
    std::string variable;
    std::string property;
    korvane_common::SourceSpan span;  // where the variable is written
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
    std::string name;  // as written
    std::vector<Expression> args;
  };
  struct List {
    std::vector<Expression> elements;
  };
  // Never produced by the parser.
  struct Case {
    std::optional<ExpressionBox> operand;
    std::vector<CaseWhen> when_clauses;
    std::optional<ExpressionBox> else_clause;
  };
  // Holds at least one match clause, an optional where_clause, no WITH clauses and an empty
  // return clause.
  struct ExistsSubquery {
    std::unique_ptr<QueryStatement> query;
    ExistsSubquery();
    explicit ExistsSubquery(std::unique_ptr<QueryStatement> q);
    ExistsSubquery(ExistsSubquery&&) noexcept;
    ExistsSubquery& operator=(ExistsSubquery&&) noexcept;
    ~ExistsSubquery();
  };

  enum class Kind : uint8_t { Literal, Variable, Parameter, PropertyAccess, Binary, Unary, FunctionCall, List, Case, ExistsSubquery };
  using Node = std::variant<ast::Literal, Variable, Parameter, PropertyAccess, Binary, Unary, FunctionCall, List, Case, ExistsSubquery>;

  Node node;

  Kind kind() const { return static_cast<Kind>(node.index()); }
};

// One WHEN of a CASE.
struct CaseWhen {
  Expression condition;
  Expression result;
};

struct ReturnItem {
  Expression expression;
  std::optional<std::string> alias;
};

struct OrderByItem {
  Expression expression;
  bool descending = false;
};

struct OrderByClause {
  std::vector<OrderByItem> items;
};

struct ReturnClause {
  bool distinct = false;
  std::vector<ReturnItem> items;
  std::optional<OrderByClause> order_by;
  std::optional<Expression> skip;
  std::optional<Expression> limit;
};

struct NodePattern {
  std::optional<std::string> variable;
  korvane_common::SourceSpan variable_span;  // where the variable is written, when there is one
  std::vector<std::string> labels;
  std::vector<std::pair<std::string, Expression>> properties;
};

// One step of a path.
struct EdgePattern {
  std::optional<std::string> variable;
  korvane_common::SourceSpan variable_span;  // where the variable is written, when there is one
  std::vector<std::string> types;
  EdgeDirection direction = EdgeDirection::Outgoing;
  NodePattern target;
};

struct PathPattern {
  NodePattern start;
  std::vector<EdgePattern> edges;  // at least one
};

// Pattern::Node (a lone node pattern) or Pattern::Path.
using Pattern = std::variant<NodePattern, PathPattern>;

struct MatchClause {
  bool optional = false;
  std::vector<Pattern> patterns;
};

struct WithClause {
  bool distinct = false;
  std::vector<ReturnItem> items;
  std::optional<Expression> where_clause;
  // How many entries of the query's match_clauses were written before this WITH: clauses are
  // kept in one list, and this records where the WITH stands among them.
  uint32_t match_clauses_before = 0;
};

struct QueryStatement {
  std::vector<MatchClause> match_clauses;  // every MATCH of the query, also those after a WITH
  std::optional<Expression> where_clause;  // the WHERE after the first run of MATCH clauses
  std::vector<WithClause> with_clauses;
  ReturnClause return_clause;
};

struct InsertStatement {
  std::vector<Pattern> patterns;
};

struct DeleteStatement {
  std::vector<std::string> variables;
  bool detach = false;  // always false from the parser
};

struct PropertyAssignment {
  std::string variable;
  std::string property;
  Expression value;
};

// Never produced by the parser.
struct SetStatement {
  std::vector<PropertyAssignment> assignments;
};

// DataModificationStatement::Insert, Delete, Set.
using DataModificationStatement = std::variant<InsertStatement, DeleteStatement, SetStatement>;

struct PropertyDefinition {
  std::string name;
  std::string data_type;  // as written; not checked against any list of types
  bool nullable = true;   // false after NOT NULL
};

struct CreateNodeType {
  std::string name;
  std::vector<PropertyDefinition> properties;
};

struct CreateEdgeType {
  std::string name;
  std::vector<PropertyDefinition> properties;
};

// SchemaStatement::CreateNodeType, CreateEdgeType.
using SchemaStatement = std::variant<CreateNodeType, CreateEdgeType>;

// Statement::Query, DataModification, Schema.
using Statement = std::variant<QueryStatement, DataModificationStatement, SchemaStatement>;

}  // namespace korvane_adapters::query::gql::ast
