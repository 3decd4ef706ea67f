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
// statement is an error too ("Expected Eof").
#pragma once

#include <cstdint>
#include <string_view>

#include "adapters/query/gql/ast.hpp"
#include "adapters/query/gql/lexer.hpp"
#include "common/types/value.hpp"
#include "common/utils/error.hpp"
#include "common/utils/query_limits.hpp"

namespace korvane_adapters::query::gql::parser {

using korvane_common::kDepthExceeded;
using korvane_common::kMaxExpressionHeight;
using korvane_common::kMaxNestingDepth;
using korvane_common::kMaxQueryElements;

class Parser {
 public:
  // Borrows `source`, which must outlive the parser. Reads the first token.
  explicit Parser(std::string_view source);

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
  // binary levels from `min_level` (0 OR, 1 AND, 2 comparison, 3 additive, 4 multiplicative).
  korvane_common::Result<ast::Expression> parse_expression();
  korvane_common::Result<Parsed> parse_binary(int min_level);
  korvane_common::Result<Parsed> parse_unary();
  // parse_primary only dispatches; each form has its own out-of-line function so that a frame on
  // the recursive path holds the temporaries of its own form only.
  korvane_common::Result<Parsed> parse_primary();
  [[gnu::noinline]] korvane_common::Result<Parsed> parse_literal();
  [[gnu::noinline]] korvane_common::Result<Parsed> parse_name();
  [[gnu::noinline]] korvane_common::Result<Parsed> parse_parenthesized();
  [[gnu::noinline]] korvane_common::Result<Parsed> parse_list();
  [[gnu::noinline]] korvane_common::Result<Parsed> parse_exists();
  korvane_common::Result<ast::Expression> parse_where_clause();
  korvane_common::Result<uint32_t> parse_arguments(std::vector<ast::Expression>& out, TokenKind close);
  korvane_common::Status make_binary(Parsed& left, ast::BinaryOp op, Parsed&& right, const korvane_common::SourceSpan& at);

  Token current_;
  lexer::Lexer lexer_;
  std::string_view source_;
  uint32_t depth_ = 0;
  uint32_t elements_ = 0;
  // Highest expression parsed since the innermost EXISTS began (its height derives from it).
  uint32_t subquery_height_ = 0;
};

}  // namespace korvane_adapters::query::gql::parser
