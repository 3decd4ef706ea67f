#include "adapters/query/gql/parser.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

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

// Propagates the error of a Result or Status; otherwise moves its value into `target`.
#define KORVANE_PARSE_CAT2(a, b) a##b
#define KORVANE_PARSE_CAT(a, b) KORVANE_PARSE_CAT2(a, b)
#define TRY_ASSIGN(target, expr)                                                    \
  auto KORVANE_PARSE_CAT(try_, __LINE__) = (expr);                                  \
  if (!KORVANE_PARSE_CAT(try_, __LINE__))                                           \
    return std::unexpected(std::move(KORVANE_PARSE_CAT(try_, __LINE__).error()));   \
  target = std::move(*KORVANE_PARSE_CAT(try_, __LINE__))
#define TRY_STATUS(expr)                                                            \
  do {                                                                              \
    if (auto s_ = (expr); !s_) return std::unexpected(std::move(s_.error()));       \
  } while (0)

namespace {

// The parser's own messages ("Expected {}" with a kind name is built by expect).
constexpr std::string_view kExpectedStatement = "Expected MATCH, INSERT, DELETE, or CREATE";
constexpr std::string_view kExpectedReturn = "Expected RETURN";
constexpr std::string_view kExpectedVariableName = "Expected variable name";
constexpr std::string_view kExpectedNodeOrEdge = "Expected NODE or EDGE";
constexpr std::string_view kExpectedTypeName = "Expected type name";
constexpr std::string_view kExpectedPropertyName = "Expected property name";
constexpr std::string_view kExpectedNullAfterNot = "Expected NULL after NOT";
constexpr std::string_view kExpectedAliasName = "Expected alias name";
constexpr std::string_view kExpectedLabelName = "Expected label name";
constexpr std::string_view kExpectedEdgeType = "Expected edge type";
constexpr std::string_view kExpectedEdgeEnd = "Expected -> or - after edge pattern";
constexpr std::string_view kExpectedExpression = "Expected expression";
constexpr std::string_view kInvalidInteger = "Invalid integer";
constexpr std::string_view kInvalidFloat = "Invalid float";
constexpr std::string_view kExistsNeedsMatch = "EXISTS subquery requires at least one MATCH clause";

bool starts_edge(TokenKind k) {
  return k == TokenKind::Minus || k == TokenKind::Arrow || k == TokenKind::LeftArrow || k == TokenKind::DoubleDash;
}

}  // namespace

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

Parser::Parser(std::string_view source) : lexer_(source), source_(source) { current_ = lexer_.next_token(); }

Result<ast::Statement> Parser::parse() {
  ast::Statement statement;
  TRY_ASSIGN(statement, parse_statement());
  // Leftover text would otherwise be dropped silently (a WHERE after DELETE n, a SKIP after LIMIT).
  TRY_STATUS(expect(TokenKind::Eof));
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

std::unexpected<Error> Parser::error(std::string_view message) const {
  return error_at(SourceSpan{current_.start, current_.end, current_.line, current_.column}, message);
}

std::unexpected<Error> Parser::error_at(const SourceSpan& span, std::string_view message) const {
  return fail(Error::query(QueryError{QueryErrorKind::Syntax, std::string(message), span, std::string(source_), std::nullopt}));
}

Status Parser::count_element(uint32_t weight) {
  elements_ += weight;
  if (elements_ > kMaxQueryElements) return error(kDepthExceeded);
  return {};
}

Result<std::string> Parser::take_identifier(std::string_view message) {
  if (!at(TokenKind::Identifier)) return error(message);
  std::string name = std::move(current_.text);
  advance();
  return name;
}

// ---- statements ----

Result<ast::Statement> Parser::parse_statement() {
  switch (current_.kind) {
    case TokenKind::Match: return parse_query();
    case TokenKind::Insert: return parse_insert();
    case TokenKind::Delete: return parse_delete();
    case TokenKind::Create: return parse_schema();
    default: return error(kExpectedStatement);
  }
}

Result<ast::Statement> Parser::parse_query() {
  ast::QueryStatement query;
  while (at(TokenKind::Match) || at(TokenKind::Optional)) {
    TRY_ASSIGN(query.match_clauses.emplace_back(), parse_match_clause());
  }
  if (at(TokenKind::Where)) {
    advance();
    TRY_ASSIGN(query.where_clause, parse_expression());
  }
  while (at(TokenKind::With)) {
    // A WITH becomes up to three plan levels: projection, filter, distinct.
    TRY_STATUS(count_element(3));
    advance();
    ast::WithClause& with = query.with_clauses.emplace_back();
    if (at(TokenKind::Distinct)) {
      advance();
      with.distinct = true;
    }
    do {
      TRY_ASSIGN(with.items.emplace_back(), parse_return_item());
    } while (at(TokenKind::Comma) && (advance(), true));
    if (at(TokenKind::Where)) {
      advance();
      TRY_ASSIGN(with.where_clause, parse_expression());
    }
    // MATCH clauses after a WITH join the one list; a WHERE cannot follow them.
    while (at(TokenKind::Match) || at(TokenKind::Optional)) {
      TRY_ASSIGN(query.match_clauses.emplace_back(), parse_match_clause());
    }
  }
  if (!at(TokenKind::Return)) return error(kExpectedReturn);
  TRY_ASSIGN(query.return_clause, parse_return_clause());
  return ast::Statement{std::move(query)};
}

Result<ast::MatchClause> Parser::parse_match_clause() {
  TRY_STATUS(count_element());
  ast::MatchClause clause;
  if (at(TokenKind::Optional)) {
    advance();
    clause.optional = true;
  }
  TRY_STATUS(expect(TokenKind::Match));
  do {
    TRY_ASSIGN(clause.patterns.emplace_back(), parse_pattern());
  } while (at(TokenKind::Comma) && (advance(), true));
  return clause;
}

Result<ast::Pattern> Parser::parse_pattern() {
  ast::NodePattern start;
  TRY_ASSIGN(start, parse_node_pattern());
  if (!starts_edge(current_.kind)) return ast::Pattern{std::move(start)};
  ast::PathPattern path{std::move(start), {}};
  while (starts_edge(current_.kind)) {
    TRY_ASSIGN(path.edges.emplace_back(), parse_edge_step());
  }
  return ast::Pattern{std::move(path)};
}

Result<ast::EdgePattern> Parser::parse_edge_step() {
  TRY_STATUS(count_element());
  ast::EdgePattern edge;
  const auto bracket_part = [&]() -> Status {
    advance();  // LBracket
    if (at(TokenKind::Identifier)) {
      edge.variable = std::move(current_.text);
      advance();
    }
    while (at(TokenKind::Colon)) {
      advance();
      if (!at(TokenKind::Identifier)) return error(kExpectedEdgeType);
      TRY_STATUS(count_element());
      edge.types.push_back(std::move(current_.text));
      advance();
    }
    return expect(TokenKind::RBracket);
  };

  const TokenKind first = current_.kind;
  advance();
  switch (first) {
    case TokenKind::Arrow: edge.direction = ast::EdgeDirection::Outgoing; break;
    case TokenKind::DoubleDash: edge.direction = ast::EdgeDirection::Undirected; break;
    case TokenKind::Minus:
      if (at(TokenKind::LBracket)) TRY_STATUS(bracket_part());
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
      if (at(TokenKind::LBracket)) TRY_STATUS(bracket_part());
      if (at(TokenKind::Minus)) advance();
      break;
  }
  TRY_ASSIGN(edge.target, parse_node_pattern());
  return edge;
}

Result<ast::NodePattern> Parser::parse_node_pattern() {
  TRY_STATUS(count_element());
  ast::NodePattern node;
  TRY_STATUS(expect(TokenKind::LParen));
  if (at(TokenKind::Identifier)) {
    node.variable = std::move(current_.text);
    advance();
  }
  while (at(TokenKind::Colon)) {
    advance();
    if (!at(TokenKind::Identifier)) return error(kExpectedLabelName);
    TRY_STATUS(count_element());
    node.labels.push_back(std::move(current_.text));
    advance();
  }
  if (at(TokenKind::LBrace)) {
    Nesting nest(*this);
    if (nest.exceeded()) return error(kDepthExceeded);
    advance();
    if (at(TokenKind::Identifier)) {
      while (true) {
        TRY_STATUS(count_element());
        auto& entry = node.properties.emplace_back(std::move(current_.text), ast::Expression{});
        advance();
        TRY_STATUS(expect(TokenKind::Colon));
        TRY_ASSIGN(entry.second, parse_expression());
        if (!at(TokenKind::Comma)) break;
        advance();
        if (!at(TokenKind::Identifier)) return error(kExpectedPropertyName);
      }
    } else if (!at(TokenKind::RBrace)) {
      return error(kExpectedPropertyName);
    }
    TRY_STATUS(expect(TokenKind::RBrace));
  }
  TRY_STATUS(expect(TokenKind::RParen));
  return node;
}

Result<ast::ReturnClause> Parser::parse_return_clause() {
  ast::ReturnClause clause;
  TRY_STATUS(expect(TokenKind::Return));
  if (at(TokenKind::Distinct)) {
    advance();
    clause.distinct = true;
  }
  do {
    TRY_ASSIGN(clause.items.emplace_back(), parse_return_item());
  } while (at(TokenKind::Comma) && (advance(), true));
  // ORDER BY, SKIP and LIMIT only in this order; anything else is left over for the Eof check.
  if (at(TokenKind::Order)) {
    advance();
    TRY_STATUS(expect(TokenKind::By));
    ast::OrderByClause& order = clause.order_by.emplace();
    do {
      TRY_ASSIGN(order.items.emplace_back(), parse_order_item());
    } while (at(TokenKind::Comma) && (advance(), true));
  }
  if (at(TokenKind::Skip)) {
    advance();
    TRY_ASSIGN(clause.skip, parse_expression());
  }
  if (at(TokenKind::Limit)) {
    advance();
    TRY_ASSIGN(clause.limit, parse_expression());
  }
  return clause;
}

Result<ast::ReturnItem> Parser::parse_return_item() {
  ast::ReturnItem item;
  TRY_ASSIGN(item.expression, parse_expression());
  if (at(TokenKind::As)) {
    advance();
    TRY_ASSIGN(item.alias, take_identifier(kExpectedAliasName));
  }
  return item;
}

Result<ast::OrderByItem> Parser::parse_order_item() {
  ast::OrderByItem item;
  TRY_ASSIGN(item.expression, parse_expression());
  if (at(TokenKind::Desc)) {
    advance();
    item.descending = true;
  } else if (at(TokenKind::Asc)) {
    advance();
  }
  return item;
}

Result<ast::Statement> Parser::parse_insert() {
  TRY_STATUS(expect(TokenKind::Insert));
  ast::InsertStatement insert;
  do {
    TRY_ASSIGN(insert.patterns.emplace_back(), parse_pattern());
  } while (at(TokenKind::Comma) && (advance(), true));
  return ast::Statement{ast::DataModificationStatement{std::move(insert)}};
}

Result<ast::Statement> Parser::parse_delete() {
  TRY_STATUS(expect(TokenKind::Delete));
  ast::DeleteStatement del;
  do {
    // Each variable becomes one level of the deletion chain.
    if (!at(TokenKind::Identifier)) return error(kExpectedVariableName);
    TRY_STATUS(count_element());
    TRY_ASSIGN(del.variables.emplace_back(), take_identifier(kExpectedVariableName));
  } while (at(TokenKind::Comma) && (advance(), true));
  return ast::Statement{ast::DataModificationStatement{std::move(del)}};
}

Result<ast::Statement> Parser::parse_schema() {
  TRY_STATUS(expect(TokenKind::Create));
  bool node_type;
  if (at(TokenKind::Node)) {
    node_type = true;
  } else if (at(TokenKind::Edge)) {
    node_type = false;
  } else {
    return error(kExpectedNodeOrEdge);
  }
  advance();
  TRY_STATUS(expect(TokenKind::Type));
  std::string name;
  TRY_ASSIGN(name, take_identifier(kExpectedTypeName));
  std::vector<ast::PropertyDefinition> properties;
  if (at(TokenKind::LParen)) {
    TRY_ASSIGN(properties, parse_property_definitions());
  }
  if (node_type) return ast::Statement{ast::SchemaStatement{ast::CreateNodeType{std::move(name), std::move(properties)}}};
  return ast::Statement{ast::SchemaStatement{ast::CreateEdgeType{std::move(name), std::move(properties)}}};
}

Result<std::vector<ast::PropertyDefinition>> Parser::parse_property_definitions() {
  std::vector<ast::PropertyDefinition> definitions;
  TRY_STATUS(expect(TokenKind::LParen));
  if (!at(TokenKind::RParen)) {
    if (!at(TokenKind::Identifier)) return error(kExpectedPropertyName);
    while (true) {
      ast::PropertyDefinition& def = definitions.emplace_back();
      def.name = std::move(current_.text);
      advance();
      TRY_ASSIGN(def.data_type, take_identifier(kExpectedTypeName));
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
  TRY_STATUS(expect(TokenKind::RParen));
  return definitions;
}

// ---- expressions ----
//
// The binary levels are one precedence-climbing loop rather than a function per level, and the
// nested forms have functions of their own, so each nesting level costs three small frames.

namespace {

// Binding levels, loosest first; -1 for a token that is no binary operator.
constexpr int kOrLevel = 0;
constexpr int kAndLevel = 1;
constexpr int kComparisonLevel = 2;
constexpr int kAdditiveLevel = 3;
constexpr int kMultiplicativeLevel = 4;

struct BinaryInfo {
  int level;
  ast::BinaryOp op;
};

BinaryInfo binary_info(TokenKind kind) {
  const int k = static_cast<int>(kind);
  switch (kind) {
    case TokenKind::Or: return {kOrLevel, ast::BinaryOp::Or};
    case TokenKind::And: return {kAndLevel, ast::BinaryOp::And};
    case TokenKind::Eq:
    case TokenKind::Ne:
    case TokenKind::Lt:
    case TokenKind::Le:
    case TokenKind::Gt:
    case TokenKind::Ge:
      return {kComparisonLevel, static_cast<ast::BinaryOp>(static_cast<int>(ast::BinaryOp::Eq) + k - static_cast<int>(TokenKind::Eq))};
    case TokenKind::Plus: return {kAdditiveLevel, ast::BinaryOp::Add};
    case TokenKind::Minus: return {kAdditiveLevel, ast::BinaryOp::Sub};
    case TokenKind::Star:
    case TokenKind::Slash:
    case TokenKind::Percent:
      return {kMultiplicativeLevel, static_cast<ast::BinaryOp>(static_cast<int>(ast::BinaryOp::Mul) + k - static_cast<int>(TokenKind::Star))};
    default: return {-1, ast::BinaryOp::Eq};
  }
}

SourceSpan span_of(const Token& t) { return SourceSpan{t.start, t.end, t.line, t.column}; }

}  // namespace

Result<ast::Expression> Parser::parse_expression() {
  Result<Parsed> parsed = parse_binary(kOrLevel);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  subquery_height_ = std::max(subquery_height_, parsed->height);
  return std::move(parsed->expr);
}

Result<ast::Expression> Parser::parse_where_clause() {
  TRY_STATUS(expect(TokenKind::Where));
  return parse_expression();
}

Status Parser::make_binary(Parsed& left, ast::BinaryOp op, Parsed&& right, const SourceSpan& at) {
  const uint32_t height = 1 + std::max(left.height, right.height);
  if (height > kMaxExpressionHeight) return error_at(at, kDepthExceeded);
  ast::Expression::Binary binary{std::make_unique<ast::Expression>(std::move(left.expr)), op,
                                 std::make_unique<ast::Expression>(std::move(right.expr))};
  left.expr.node = std::move(binary);
  left.height = height;
  return {};
}

// Operators of `min_level` and tighter, left-associative; comparison is not associative: a second
// comparison operator, or one after an AND or OR of this loop, is left for the caller.
Result<Parser::Parsed> Parser::parse_binary(int min_level) {
  Result<Parsed> left = parse_unary();
  if (!left) return left;
  bool below_comparison = true;  // no comparison, AND or OR at the top of `left` yet
  while (true) {
    const BinaryInfo info = binary_info(current_.kind);
    if (info.level < min_level) break;
    if (info.level == kComparisonLevel && !below_comparison) break;
    const SourceSpan at = span_of(current_);
    advance();
    Result<Parsed> right = parse_binary(info.level + 1);
    if (!right) return right;
    TRY_STATUS(make_binary(*left, info.op, std::move(*right), at));
    if (info.level <= kComparisonLevel) below_comparison = false;
  }
  return left;
}

Result<Parser::Parsed> Parser::parse_unary() {
  if (!at(TokenKind::Not) && !at(TokenKind::Minus)) return parse_primary();
  const ast::UnaryOp op = at(TokenKind::Not) ? ast::UnaryOp::Not : ast::UnaryOp::Neg;
  Nesting nest(*this);
  if (nest.exceeded()) return error(kDepthExceeded);
  const SourceSpan at = span_of(current_);
  advance();
  Result<Parsed> operand = parse_unary();
  if (!operand) return operand;
  if (operand->height + 1 > kMaxExpressionHeight) return error_at(at, kDepthExceeded);
  ast::Expression::Unary unary{op, std::make_unique<ast::Expression>(std::move(operand->expr))};
  operand->expr.node = std::move(unary);
  ++operand->height;
  return operand;
}

// Comma-separated expressions up to (not including) `close`; returns their greatest height.
Result<uint32_t> Parser::parse_arguments(std::vector<ast::Expression>& out, TokenKind close) {
  uint32_t height = 0;
  if (at(close)) return height;
  while (true) {
    Result<Parsed> arg = parse_binary(kOrLevel);
    if (!arg) return std::unexpected(std::move(arg.error()));
    height = std::max(height, arg->height);
    out.push_back(std::move(arg->expr));
    if (!at(TokenKind::Comma)) return height;
    advance();
  }
}

Result<Parser::Parsed> Parser::parse_primary() {
  switch (current_.kind) {
    case TokenKind::Null:
    case TokenKind::True:
    case TokenKind::False:
    case TokenKind::Integer:
    case TokenKind::Float:
    case TokenKind::String:
    case TokenKind::Parameter: return parse_literal();
    case TokenKind::Identifier: return parse_name();
    case TokenKind::LParen: return parse_parenthesized();
    case TokenKind::LBracket: return parse_list();
    case TokenKind::Exists: return parse_exists();
    default: return error(kExpectedExpression);
  }
}

// Literals and parameters: one token each.
Result<Parser::Parsed> Parser::parse_literal() {
  const std::string& text = current_.text;
  const char* const end = text.data() + text.size();
  ast::Expression::Node node;
  switch (current_.kind) {
    case TokenKind::Null: node = ast::Literal{ast::NullLiteral{}}; break;
    case TokenKind::True: node = ast::Literal{true}; break;
    case TokenKind::False: node = ast::Literal{false}; break;
    case TokenKind::Integer: {
      int64_t value = 0;
      auto [ptr, ec] = std::from_chars(text.data(), end, value);
      if (ec != std::errc() || ptr != end) return error(kInvalidInteger);
      node = ast::Literal{value};
      break;
    }
    case TokenKind::Float: {
      double value = 0;
      auto [ptr, ec] = std::from_chars(text.data(), end, value);
      if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched here. The nearest double of a literal beyond the
        // range is infinity when its integer part is not zero, else zero (it underflowed).
        const bool large = text.find_first_not_of('0') < text.find('.');
        value = large ? std::numeric_limits<double>::infinity() : 0.0;
      } else if (ec != std::errc() || ptr != end) {
        return error(kInvalidFloat);
      }
      node = ast::Literal{value};
      break;
    }
    case TokenKind::String:
      // The quotes are single ASCII bytes, so the slice stays on character boundaries.
      node = ast::Literal{text.substr(1, text.size() - 2)};
      break;
    default:  // Parameter
      node = ast::Expression::Parameter{text.substr(1)};
      break;
  }
  advance();
  return Parsed{ast::Expression{std::move(node)}, 1};
}

// A variable, a property access (one level only) or a function call.
Result<Parser::Parsed> Parser::parse_name() {
  const SourceSpan name_span = span_of(current_);
  std::string name = std::move(current_.text);
  advance();
  if (at(TokenKind::LParen)) {
    Nesting nest(*this);
    if (nest.exceeded()) return error(kDepthExceeded);
    advance();
    ast::Expression::FunctionCall call{std::move(name), {}};
    Result<uint32_t> height = parse_arguments(call.args, TokenKind::RParen);
    if (!height) return std::unexpected(std::move(height.error()));
    TRY_STATUS(expect(TokenKind::RParen));
    if (*height + 1 > kMaxExpressionHeight) return error_at(name_span, kDepthExceeded);
    return Parsed{ast::Expression{std::move(call)}, *height + 1};
  }
  if (at(TokenKind::Dot)) {
    advance();
    Result<std::string> property = take_identifier(kExpectedPropertyName);
    if (!property) return std::unexpected(std::move(property.error()));
    return Parsed{ast::Expression{ast::Expression::PropertyAccess{std::move(name), std::move(*property)}}, 1};
  }
  return Parsed{ast::Expression{ast::Expression::Variable{std::move(name)}}, 1};
}

Result<Parser::Parsed> Parser::parse_parenthesized() {
  Nesting nest(*this);
  if (nest.exceeded()) return error(kDepthExceeded);
  advance();
  Result<Parsed> inner = parse_binary(kOrLevel);
  if (!inner) return inner;
  TRY_STATUS(expect(TokenKind::RParen));
  return inner;  // parentheses make no node of their own
}

Result<Parser::Parsed> Parser::parse_list() {
  Nesting nest(*this);
  if (nest.exceeded()) return error(kDepthExceeded);
  const SourceSpan open = span_of(current_);
  advance();
  ast::Expression::List list;
  Result<uint32_t> height = parse_arguments(list.elements, TokenKind::RBracket);
  if (!height) return std::unexpected(std::move(height.error()));
  TRY_STATUS(expect(TokenKind::RBracket));
  if (*height + 1 > kMaxExpressionHeight) return error_at(open, kDepthExceeded);
  return Parsed{ast::Expression{std::move(list)}, *height + 1};
}

Result<Parser::Parsed> Parser::parse_exists() {
  Nesting nest(*this);
  if (nest.exceeded()) return error(kDepthExceeded);
  const SourceSpan exists_span = span_of(current_);
  advance();
  TRY_STATUS(expect(TokenKind::LBrace));
  const uint32_t outer_height = subquery_height_;
  subquery_height_ = 0;
  auto query = std::make_unique<ast::QueryStatement>();
  while (at(TokenKind::Match) || at(TokenKind::Optional)) {
    TRY_ASSIGN(query->match_clauses.emplace_back(), parse_match_clause());
  }
  if (query->match_clauses.empty()) return error(kExistsNeedsMatch);
  if (at(TokenKind::Where)) {
    TRY_ASSIGN(query->where_clause, parse_where_clause());
  }
  TRY_STATUS(expect(TokenKind::RBrace));
  // The subquery is as high as the highest expression inside it, plus its own level.
  const uint32_t height = subquery_height_ + 1;
  subquery_height_ = outer_height;
  if (height > kMaxExpressionHeight) return error_at(exists_span, kDepthExceeded);
  return Parsed{ast::Expression{ast::Expression::ExistsSubquery{std::move(query)}}, height};
}

}  // namespace korvane_adapters::query::gql::parser
