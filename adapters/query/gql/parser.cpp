// Statements, clauses and patterns; the expression half is parser_expression.cpp.
#include "adapters/query/gql/parser.hpp"

#include "common/utils/try.hpp"

namespace korvane_adapters::query::gql::parser {

using korvane_common::Error;
using korvane_common::fail;
using korvane_common::QueryError;
using korvane_common::QueryErrorKind;
using korvane_common::Result;
using korvane_common::SourceSpan;
using korvane_common::Status;
using lexer::Token;
using lexer::TokenKind;
using namespace messages;

namespace {

// parse_edge_step treats LeftArrow as its default case, so a kind added here needs its own case
// there.
bool starts_edge(TokenKind k) {
  return k == TokenKind::Minus || k == TokenKind::Arrow || k == TokenKind::LeftArrow || k == TokenKind::DoubleDash;
}

}  // namespace

// Reads the first token at once, so current_ is the lookahead each rule starts from. The lexer
// borrows `source`, which must stay alive until parsing ends.
Parser::Parser(std::string_view source) : lexer_(source), source_(source) { current_ = lexer_.next_token(); }

Result<ast::Statement> Parser::parse() {
  ast::Statement statement;
  statement = KORVANE_TRY(parse_statement());
  // Leftover text would otherwise be dropped silently (a WHERE after DELETE n, a SKIP after LIMIT).
  KORVANE_TRY(expect(TokenKind::Eof));
  return statement;
}

// ---- token primitives ----

void Parser::advance() { current_ = lexer_.next_token(); }

Status Parser::expect(TokenKind kind) {
  if (current_.kind != kind) return expected(kind);
  advance();
  return {};
}

std::unexpected<Error> Parser::expected(TokenKind kind) const {
  std::string message = "Expected ";
  message += lexer::token_kind_name(kind);
  return error(message);
}

// For a keyword where a name belongs, as in `MATCH (order)`, the message gains `: 'order' is a
// reserved word`. It reads current_, so call it before the text is moved out or the token is
// passed.
std::unexpected<Error> Parser::name_error(std::string_view message) const {
  if (!lexer::is_keyword(current_.kind)) return error(message);
  std::string text(message);
  text += ": '";
  text += current_.text;
  text += "' is a reserved word";
  return error(text);
}

std::unexpected<Error> Parser::error(std::string_view message) const {
  return error_at(span_of(current_), message);
}

std::unexpected<Error> Parser::error_at(const SourceSpan& span, std::string_view message) const {
  return fail(Error::query(QueryError{QueryErrorKind::Syntax, std::string(message), span, std::string(source_), std::nullopt}));
}

// Adds to one running total that is not reset between clauses, which bounds how many parts a
// statement may hold even when nothing is nested. A total of exactly kMaxQueryElements still
// passes; going over is reported with the depth message, at the current token.
Status Parser::count_element(uint32_t weight) {
  elements_ += weight;
  if (elements_ > kMaxQueryElements) return error(kDepthExceeded);
  return {};
}

Result<std::string> Parser::take_identifier(std::string_view message) {
  if (!at(TokenKind::Identifier)) return name_error(message);
  std::string name = std::move(current_.text);
  advance();
  return name;
}

// ---- statements ----

Result<ast::Statement> Parser::parse_statement() {
  // One token decides the rule. A statement that is a query has to open with MATCH: OPTIONAL MATCH
  // is accepted only later in it, and a lone RETURN is rejected here.
  switch (current_.kind) {
    case TokenKind::Match: return parse_query();
    case TokenKind::Insert: return parse_insert();
    case TokenKind::Delete: return parse_delete();
    case TokenKind::Create: return parse_schema();
    default: return error(kExpectedStatement);
  }
}

// Accepts a run of MATCH clauses, an optional WHERE, any number of WITH blocks and a mandatory
// RETURN. `MATCH (a) WITH a MATCH (b) RETURN b` puts both MATCH clauses in match_clauses and sets
// match_clauses_before to 1, which tells a reader that the second came after the WITH.
Result<ast::Statement> Parser::parse_query() {
  ast::QueryStatement query;
  while (at(TokenKind::Match) || at(TokenKind::Optional)) {
    query.match_clauses.emplace_back() = KORVANE_TRY(parse_match_clause());
  }
  if (at(TokenKind::Where)) {
    advance();
    query.where_clause = KORVANE_TRY(parse_expression());
  }
  while (at(TokenKind::With)) {
    // A WITH becomes up to three plan levels: projection, filter, distinct.
    KORVANE_TRY(count_element(3));
    advance();
    // The reference holds because nothing in the loop body adds to with_clauses.
    ast::WithClause& with = query.with_clauses.emplace_back();
    with.match_clauses_before = static_cast<uint32_t>(query.match_clauses.size());
    if (at(TokenKind::Distinct)) {
      advance();
      with.distinct = true;
    }
    // The loop condition consumes the comma, so a comma always commits to parsing another item.
    // The other comma lists written as do loops work the same way.
    do {
      with.items.emplace_back() = KORVANE_TRY(parse_return_item());
    } while (at(TokenKind::Comma) && (advance(), true));
    if (at(TokenKind::Where)) {
      advance();
      with.where_clause = KORVANE_TRY(parse_expression());
    }
    // MATCH clauses after a WITH join the one list (the WITH records its place); a WHERE cannot
    // follow them.
    while (at(TokenKind::Match) || at(TokenKind::Optional)) {
      query.match_clauses.emplace_back() = KORVANE_TRY(parse_match_clause());
    }
  }
  if (!at(TokenKind::Return)) return error(kExpectedReturn);
  query.return_clause = KORVANE_TRY(parse_return_clause());
  return ast::Statement{std::move(query)};
}

Result<ast::MatchClause> Parser::parse_match_clause() {
  KORVANE_TRY(count_element());
  ast::MatchClause clause;
  if (at(TokenKind::Optional)) {
    advance();
    clause.optional = true;
  }
  KORVANE_TRY(expect(TokenKind::Match));
  do {
    clause.patterns.emplace_back() = KORVANE_TRY(parse_pattern());
  } while (at(TokenKind::Comma) && (advance(), true));
  return clause;
}

Result<ast::Pattern> Parser::parse_pattern() {
  ast::NodePattern start;
  start = KORVANE_TRY(parse_node_pattern());
  if (!starts_edge(current_.kind)) return ast::Pattern{std::move(start)};
  ast::PathPattern path{std::move(start), {}};
  while (starts_edge(current_.kind)) {
    path.edges.emplace_back() = KORVANE_TRY(parse_edge_step());
  }
  return ast::Pattern{std::move(path)};
}

// Reads one connector and the node after it. Outgoing is `->`, `-->` or `-[..]->`, undirected is
// `--` or `-[..]-`, incoming is `<-`, `<--` or `<-[..]-`. The first token picks the branch, and
// bracket_part fills in the optional variable and types. With a bare `()` target a step makes two
// count_element calls, one here and one in parse_node_pattern.
Result<ast::EdgePattern> Parser::parse_edge_step() {
  KORVANE_TRY(count_element());
  ast::EdgePattern edge;
  // Expects current_ to be the opening bracket. Variable and types are both optional, so `[]`
  // passes; `[:A:B]` stores two types, each counted.
  const auto bracket_part = [&]() -> Status {
    advance();  // LBracket
    if (at(TokenKind::Identifier)) {
      edge.variable_span = span_of(current_);
      edge.variable = std::move(current_.text);
      advance();
    } else if (lexer::is_keyword(current_.kind)) {
      return name_error(kExpectedVariableName);
    }
    while (at(TokenKind::Colon)) {
      advance();
      if (!at(TokenKind::Identifier)) return name_error(kExpectedEdgeType);
      KORVANE_TRY(count_element());
      edge.types.push_back(std::move(current_.text));
      advance();
    }
    return expect(TokenKind::RBracket);
  };

  const TokenKind first = current_.kind;
  const uint64_t first_end = current_.end;
  advance();
  switch (first) {
    case TokenKind::Arrow: edge.direction = ast::EdgeDirection::Outgoing; break;
    case TokenKind::DoubleDash:
      // "-->" lexes as "--" and ">": the short outgoing form when nothing stands between them.
      edge.direction = ast::EdgeDirection::Undirected;
      // In `(a)-->(b)` the `--` ends at offset 5 and the `>` starts at 5, so the edge is outgoing.
      // With a space between them the `>` stays unread and the node pattern fails on it.
      if (at(TokenKind::Gt) && current_.start == first_end) {
        edge.direction = ast::EdgeDirection::Outgoing;
        advance();
      }
      break;
    case TokenKind::Minus:
      if (at(TokenKind::LBracket)) KORVANE_TRY(bracket_part());
      if (at(TokenKind::Minus)) {
        edge.direction = ast::EdgeDirection::Undirected;
      } else if (at(TokenKind::Arrow)) {
        edge.direction = ast::EdgeDirection::Outgoing;
      } else {
        return error(kExpectedEdgeEnd);
      }
      advance();
      break;
    default:  // LeftArrow; the closing minus is optional
      edge.direction = ast::EdgeDirection::Incoming;
      if (at(TokenKind::LBracket)) KORVANE_TRY(bracket_part());
      // In `<-[e]->` the closing token is an Arrow, not a Minus; it stays unread and
      // parse_node_pattern rejects it, so no edge points both ways.
      if (at(TokenKind::Minus)) advance();
      break;
  }
  // The node belongs to the edge: `(a)->(b)->(c)` stores `a` as the path's start and `b` and `c`
  // as the targets of its two edges.
  edge.target = KORVANE_TRY(parse_node_pattern());
  return edge;
}

// The parts between the parentheses are optional, so `()` is valid. The node, each label and each
// property are counted: `(n:A:B {x: $v})` makes four calls to count_element, besides anything its
// expression adds.
Result<ast::NodePattern> Parser::parse_node_pattern() {
  KORVANE_TRY(count_element());
  ast::NodePattern node;
  KORVANE_TRY(expect(TokenKind::LParen));
  if (at(TokenKind::Identifier)) {
    node.variable_span = span_of(current_);
    node.variable = std::move(current_.text);
    advance();
  } else if (lexer::is_keyword(current_.kind)) {
    return name_error(kExpectedVariableName);
  }
  while (at(TokenKind::Colon)) {
    advance();
    if (!at(TokenKind::Identifier)) return name_error(kExpectedLabelName);
    KORVANE_TRY(count_element());
    node.labels.push_back(std::move(current_.text));
    advance();
  }
  if (at(TokenKind::LBrace)) {
    // Values are expressions, which can hold EXISTS subqueries with property maps of their own, so
    // each map takes a nesting level. The guard lives until this block ends.
    Nesting nest(*this);
    if (nest.exceeded()) return error(kDepthExceeded);
    advance();
    if (at(TokenKind::Identifier)) {
      while (true) {
        KORVANE_TRY(count_element());
        // The key is moved in before advance replaces the token. The reference stays valid while
        // the value is parsed, since nested patterns fill their own NodePattern. A repeated key is
        // kept as a second entry.
        auto& entry = node.properties.emplace_back(std::move(current_.text), ast::Expression{});
        advance();
        KORVANE_TRY(expect(TokenKind::Colon));
        entry.second = KORVANE_TRY(parse_expression());
        if (!at(TokenKind::Comma)) break;
        advance();
        // A comma must be followed by another key, while `{}` with no entries is accepted.
        if (!at(TokenKind::Identifier)) return name_error(kExpectedPropertyName);
      }
    } else if (!at(TokenKind::RBrace)) {
      return name_error(kExpectedPropertyName);
    }
    KORVANE_TRY(expect(TokenKind::RBrace));
  }
  KORVANE_TRY(expect(TokenKind::RParen));
  return node;
}

Result<ast::ReturnClause> Parser::parse_return_clause() {
  ast::ReturnClause clause;
  KORVANE_TRY(expect(TokenKind::Return));
  if (at(TokenKind::Distinct)) {
    advance();
    clause.distinct = true;
  }
  do {
    clause.items.emplace_back() = KORVANE_TRY(parse_return_item());
  } while (at(TokenKind::Comma) && (advance(), true));
  // ORDER BY, SKIP and LIMIT only in this order; anything else is left over for the Eof check.
  if (at(TokenKind::Order)) {
    advance();
    KORVANE_TRY(expect(TokenKind::By));
    // Engaged only when ORDER BY is written, and then it holds at least one item once parsing
    // succeeds.
    ast::OrderByClause& order = clause.order_by.emplace();
    do {
      order.items.emplace_back() = KORVANE_TRY(parse_order_item());
    } while (at(TokenKind::Comma) && (advance(), true));
  }
  if (at(TokenKind::Skip)) {
    advance();
    clause.skip = KORVANE_TRY(parse_expression());
  }
  if (at(TokenKind::Limit)) {
    advance();
    clause.limit = KORVANE_TRY(parse_expression());
  }
  return clause;
}

Result<ast::ReturnItem> Parser::parse_return_item() {
  ast::ReturnItem item;
  item.expression = KORVANE_TRY(parse_expression());
  if (at(TokenKind::As)) {
    advance();
    item.alias = KORVANE_TRY(take_identifier(kExpectedAliasName));
  }
  return item;
}

Result<ast::OrderByItem> Parser::parse_order_item() {
  ast::OrderByItem item;
  item.expression = KORVANE_TRY(parse_expression());
  if (at(TokenKind::Desc)) {
    advance();
    item.descending = true;
  } else if (at(TokenKind::Asc)) {
    // Ascending is already the default, but the word must be consumed or it would be left over.
    advance();
  }
  return item;
}

Result<ast::Statement> Parser::parse_insert() {
  KORVANE_TRY(expect(TokenKind::Insert));
  ast::InsertStatement insert;
  do {
    insert.patterns.emplace_back() = KORVANE_TRY(parse_pattern());
  } while (at(TokenKind::Comma) && (advance(), true));
  return ast::Statement{ast::DataModificationStatement{std::move(insert)}};
}

Result<ast::Statement> Parser::parse_delete() {
  KORVANE_TRY(expect(TokenKind::Delete));
  ast::DeleteStatement del;
  do {
    // Each variable becomes one level of the deletion chain.
    if (!at(TokenKind::Identifier)) return name_error(kExpectedVariableName);
    // Counted before the name is consumed, so an error over the limit points at this variable.
    KORVANE_TRY(count_element());
    del.variables.emplace_back() = KORVANE_TRY(take_identifier(kExpectedVariableName));
  } while (at(TokenKind::Comma) && (advance(), true));
  return ast::Statement{ast::DataModificationStatement{std::move(del)}};
}

// The property list is optional: `CREATE NODE TYPE City` and `CREATE NODE TYPE City ()` both give
// an empty one.
Result<ast::Statement> Parser::parse_schema() {
  KORVANE_TRY(expect(TokenKind::Create));
  bool node_type;
  if (at(TokenKind::Node)) {
    node_type = true;
  } else if (at(TokenKind::Edge)) {
    node_type = false;
  } else {
    return error(kExpectedNodeOrEdge);
  }
  advance();
  KORVANE_TRY(expect(TokenKind::Type));
  std::string name;
  name = KORVANE_TRY(take_identifier(kExpectedTypeName));
  std::vector<ast::PropertyDefinition> properties;
  if (at(TokenKind::LParen)) {
    properties = KORVANE_TRY(parse_property_definitions());
  }
  if (node_type) return ast::Statement{ast::SchemaStatement{ast::CreateNodeType{std::move(name), std::move(properties)}}};
  return ast::Statement{ast::SchemaStatement{ast::CreateEdgeType{std::move(name), std::move(properties)}}};
}

// Each entry is a name, a type name and an optional NOT NULL. `(name STRING NOT NULL, age
// INTEGER)` makes `name` non-nullable and leaves `age` nullable; both type words arrive as
// identifiers, since the keyword lookup stops at Exists.
Result<std::vector<ast::PropertyDefinition>> Parser::parse_property_definitions() {
  std::vector<ast::PropertyDefinition> definitions;
  KORVANE_TRY(expect(TokenKind::LParen));
  if (!at(TokenKind::RParen)) {
    if (!at(TokenKind::Identifier)) return error(kExpectedPropertyName);
    while (true) {
      ast::PropertyDefinition& def = definitions.emplace_back();
      def.name = std::move(current_.text);
      advance();
      def.data_type = KORVANE_TRY(take_identifier(kExpectedTypeName));
      if (at(TokenKind::Not)) {
        advance();
        if (!at(TokenKind::Null)) return error(kExpectedNullAfterNot);
        advance();
        def.nullable = false;
      }
      if (!at(TokenKind::Comma)) break;
      advance();
      if (!at(TokenKind::Identifier)) return error(kExpectedPropertyName);
    }
  }
  KORVANE_TRY(expect(TokenKind::RParen));
  return definitions;
}

}  // namespace korvane_adapters::query::gql::parser
