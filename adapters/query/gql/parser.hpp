// Parser: recursive descent with one token of look-ahead over the lexer, building the syntax tree
// of one statement. Every failure is a positioned syntax error at the look-ahead token
// (Error::query with kind Syntax, the token's span and a copy of the whole text).
//
// The tree it returns is bounded so that no later stage can exhaust the stack walking it:
// nesting (parentheses, lists, call arguments, unary operators, EXISTS, property maps) is at
// most kMaxNestingDepth levels, every expression is at most kMaxExpressionHeight high (left-deep
// chains such as `a OR b OR ...` included), and a statement holds at most kMaxQueryElements
// pattern and clause elements (each becomes one level of a plan chain). Crossing any of them is
// the syntax error kDepthExceeded at the token where it is crossed. Text after a complete
// statement is an error too ("Expected Eof"). A keyword where a name is wanted (a label, a
// variable, a property, an alias, a function) is said to be a reserved word.
//
// Expressions, loosest first: OR, AND, prefix NOT (its operand is a comparison-level expression,
// so NOT a = b is NOT (a = b)), one comparison, additive, multiplicative, prefix minus, primary.
// A minus written directly before a number is part of the number (so -9223372036854775808 is
// the smallest integer), and string literals decode their escapes (\\ \' \" \n \r \t \b \f
// \uXXXX \UXXXXXXXX; any other is "Invalid escape sequence" at the literal).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/query/gql/ast.hpp"
#include "adapters/query/gql/lexer.hpp"
#include "common/types/value.hpp"
#include "common/utils/error.hpp"
#include "common/utils/query_limits.hpp"

namespace korvane_adapters::query::gql::parser {

// The parser's own messages ("Expected {}" with a kind name is built by expect).
namespace messages {
inline constexpr std::string_view kExpectedStatement = "Expected MATCH, INSERT, DELETE, or CREATE";
inline constexpr std::string_view kExpectedReturn = "Expected RETURN";
inline constexpr std::string_view kExpectedVariableName = "Expected variable name";
inline constexpr std::string_view kExpectedNodeOrEdge = "Expected NODE or EDGE";
inline constexpr std::string_view kExpectedTypeName = "Expected type name";
inline constexpr std::string_view kExpectedPropertyName = "Expected property name";
inline constexpr std::string_view kExpectedNullAfterNot = "Expected NULL after NOT";
inline constexpr std::string_view kExpectedAliasName = "Expected alias name";
inline constexpr std::string_view kExpectedLabelName = "Expected label name";
inline constexpr std::string_view kExpectedEdgeType = "Expected edge type";
inline constexpr std::string_view kExpectedEdgeEnd = "Expected -> or - after edge pattern";
inline constexpr std::string_view kExpectedExpression = "Expected expression";
inline constexpr std::string_view kInvalidInteger = "Invalid integer";
inline constexpr std::string_view kInvalidFloat = "Invalid float";
inline constexpr std::string_view kInvalidEscape = "Invalid escape sequence";
inline constexpr std::string_view kExistsNeedsMatch = "EXISTS subquery requires at least one MATCH clause";
}  // namespace messages

using korvane_common::kDepthExceeded;
using korvane_common::kMaxExpressionHeight;
using korvane_common::kMaxNestingDepth;
using korvane_common::kMaxQueryElements;

// Where a token stands in the text.
inline korvane_common::SourceSpan span_of(const lexer::Token& t) { return {t.start, t.end, t.line, t.column}; }

class Parser {
 public:
  // Borrows `source`, which must outlive the parser. Reads the first token. A temporary string
  // cannot be passed: the syntax tree and the errors would be read from freed memory.
  explicit Parser(std::string_view source);
  explicit Parser(const char* source) : Parser(std::string_view(source)) {}
  explicit Parser(std::string&&) = delete;

  // The statement of the whole text, or its first syntax error. Call once.
  korvane_common::Result<ast::Statement> parse();

 private:
  using Token = lexer::Token;
  using TokenKind = lexer::TokenKind;
  // An expression with its height (a leaf is 1).
  struct Parsed {
    ast::Expression expr;
    uint32_t height = 0;
  };
  class Nesting;

  void advance();
  korvane_common::Status expect(TokenKind kind);
  // The syntax error at the look-ahead token, or at `span`. Error paths stay out of line so that
  // the recursive frames carry none of their temporaries.
  [[gnu::cold, gnu::noinline]] std::unexpected<korvane_common::Error> error(std::string_view message) const;
  [[gnu::cold, gnu::noinline]] std::unexpected<korvane_common::Error> error_at(const korvane_common::SourceSpan& span,
                                                                               std::string_view message) const;
  [[gnu::cold, gnu::noinline]] std::unexpected<korvane_common::Error> expected(TokenKind kind) const;
  // The error of a place that takes a name: `message`, and when the look-ahead is a keyword
  // (a reserved word, which no name can be), that it is one.
  [[gnu::cold, gnu::noinline]] std::unexpected<korvane_common::Error> name_error(std::string_view message) const;
  bool at(TokenKind kind) const { return current_.kind == kind; }
  // Counts pattern or clause elements at the look-ahead token.
  korvane_common::Status count_element(uint32_t weight = 1);
  korvane_common::Result<std::string> take_identifier(std::string_view message);

  // Statements, clauses and patterns.
  korvane_common::Result<ast::Statement> parse_statement();
  korvane_common::Result<ast::Statement> parse_query();
  korvane_common::Result<ast::MatchClause> parse_match_clause();
  korvane_common::Result<ast::Pattern> parse_pattern();
  korvane_common::Result<ast::NodePattern> parse_node_pattern();
  korvane_common::Result<ast::EdgePattern> parse_edge_step();
  korvane_common::Result<ast::ReturnClause> parse_return_clause();
  korvane_common::Result<ast::ReturnItem> parse_return_item();
  korvane_common::Result<ast::OrderByItem> parse_order_item();
  korvane_common::Result<ast::Statement> parse_insert();
  korvane_common::Result<ast::Statement> parse_delete();
  korvane_common::Result<ast::Statement> parse_schema();
  korvane_common::Result<std::vector<ast::PropertyDefinition>> parse_property_definitions();

  // Expressions: parse_expression is the entry point (the OR level); parse_binary climbs the
  // levels from `min_level` (0 OR, 1 AND, 2 prefix NOT, 3 comparison, 4 additive,
  // 5 multiplicative).
  korvane_common::Result<ast::Expression> parse_expression();
  korvane_common::Result<Parsed> parse_binary(int min_level);
  [[gnu::noinline]] korvane_common::Status parse_operators(Parsed& left, int min_level, bool starts_not);
  korvane_common::Result<Parsed> parse_not();
  korvane_common::Result<Parsed> parse_unary();
  // parse_primary only dispatches; each form has its own out-of-line function so that a frame on
  // the recursive path holds the temporaries of its own form only.
  korvane_common::Result<Parsed> parse_primary();
  // `negative`: a prefix minus stood directly before this number token.
  [[gnu::noinline]] korvane_common::Result<Parsed> parse_literal(bool negative = false);
  [[gnu::noinline]] korvane_common::Result<Parsed> parse_name();
  [[gnu::noinline]] korvane_common::Result<Parsed> parse_parenthesized();
  [[gnu::noinline]] korvane_common::Result<Parsed> parse_list();
  [[gnu::noinline]] korvane_common::Result<Parsed> parse_exists();
  korvane_common::Result<ast::Expression> parse_where_clause();
  korvane_common::Result<uint32_t> parse_arguments(std::vector<ast::Expression>& out, TokenKind close);
  korvane_common::Status make_binary(Parsed& left, ast::BinaryOp op, Parsed&& right, const korvane_common::SourceSpan& at);
  korvane_common::Status make_unary(Parsed& operand, ast::UnaryOp op, const korvane_common::SourceSpan& at);

  Token current_;
  lexer::Lexer lexer_;
  std::string_view source_;
  uint32_t depth_ = 0;
  uint32_t elements_ = 0;
  // Highest expression parsed since the innermost EXISTS began (its height derives from it).
  uint32_t subquery_height_ = 0;
};

// One level of nesting for as long as it lives; the level past the limit is refused.
class Parser::Nesting {
 public:
  explicit Nesting(Parser& p) : p_(p) { ++p_.depth_; }
  ~Nesting() { --p_.depth_; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;
  bool exceeded() const { return p_.depth_ > kMaxNestingDepth; }

 private:
  Parser& p_;
};

}  // namespace korvane_adapters::query::gql::parser
