// The expression half of the parser: the precedence levels, the primary forms, EXISTS, and the
// reading of number and string literals.
//
// The binary levels are one precedence-climbing loop rather than a function per level, and the
// nested forms have functions of their own, so each nesting level costs three small frames.
#include <algorithm>
#include <charconv>
#include <limits>

#include "adapters/query/gql/parser.hpp"
#include "common/utils/try.hpp"

namespace korvane_adapters::query::gql::parser {

using korvane_common::Result;
using korvane_common::SourceSpan;
using korvane_common::Status;
using lexer::Token;
using lexer::TokenKind;
using namespace messages;

namespace {

// Binding levels, loosest first; -1 for a token that is no binary operator. Prefix NOT sits
// between AND and comparison: it may start an operand of OR and AND (or a whole expression),
// never an operand of a comparison or of arithmetic.
constexpr int kOrLevel = 0;
constexpr int kAndLevel = 1;
constexpr int kNotLevel = 2;
constexpr int kComparisonLevel = 3;
constexpr int kAdditiveLevel = 4;
constexpr int kMultiplicativeLevel = 5;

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

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the body of a string literal (the text between its quotes, valid UTF-8 by the lexer)
// into `out`; false on an escape other than \\ \' \" \n \r \t \b \f \uXXXX \UXXXXXXXX, or a
// \u or \U escape that is not a Unicode scalar value.
bool decode_string_body(std::string_view body, std::string& out) {
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    const size_t backslash = body.find('\\', i);
    if (backslash == std::string_view::npos) {
      out.append(body.substr(i));
      break;
    }
    out.append(body.substr(i, backslash - i));
    i = backslash + 1;
    if (i == body.size()) return false;  // the lexer never ends a literal so; kept for safety
    const char c = body[i++];
    switch (c) {
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u':
      case 'U': {
        const size_t digits = c == 'u' ? 4 : 8;
        if (body.size() - i < digits) return false;
        char32_t cp = 0;
        for (size_t d = 0; d < digits; ++d) {
          const int h = hex_digit(static_cast<unsigned char>(body[i + d]));
          if (h < 0) return false;
          cp = (cp << 4) | static_cast<char32_t>(h);
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        append_utf8(out, cp);
        i += digits;
        break;
      }
      default: return false;
    }
  }
  return true;
}

}  // namespace

Result<ast::Expression> Parser::parse_expression() {
  Parsed parsed = KORVANE_TRY(parse_binary(kOrLevel));
  subquery_height_ = std::max(subquery_height_, parsed.height);
  return std::move(parsed.expr);
}

Result<ast::Expression> Parser::parse_where_clause() {
  KORVANE_TRY(expect(TokenKind::Where));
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

Status Parser::make_unary(Parsed& operand, ast::UnaryOp op, const SourceSpan& at) {
  if (operand.height + 1 > kMaxExpressionHeight) return error_at(at, kDepthExceeded);
  ast::Expression::Unary unary{op, std::make_unique<ast::Expression>(std::move(operand.expr))};
  operand.expr.node = std::move(unary);
  ++operand.height;
  return {};
}

// Operators of `min_level` and tighter, left-associative; comparison is not associative: a second
// comparison operator, or one after an AND, OR or NOT of this loop, is left for the caller.
// The first operand is built in the result itself and the operators after it in a function of
// their own, so that nesting (which recurses through the first operand) costs little stack.
Result<Parser::Parsed> Parser::parse_binary(int min_level) {
  const bool starts_not = min_level <= kNotLevel && at(TokenKind::Not);
  Result<Parsed> left = starts_not ? parse_not() : parse_unary();
  if (left) {
    if (Status rest = parse_operators(*left, min_level, starts_not); !rest) left = std::unexpected(std::move(rest.error()));
  }
  return left;
}

Status Parser::parse_operators(Parsed& left, int min_level, bool starts_not) {
  bool below_comparison = !starts_not;  // no comparison, AND, OR or NOT at the top of `left` yet
  while (true) {
    const BinaryInfo info = binary_info(current_.kind);
    if (info.level < min_level) break;
    if (info.level == kComparisonLevel && !below_comparison) break;
    const SourceSpan at = span_of(current_);
    advance();
    // The right operand of OR and AND (levels up to kNotLevel) may itself begin with NOT.
    Parsed right = KORVANE_TRY(parse_binary(info.level + 1));
    KORVANE_TRY(make_binary(left, info.op, std::move(right), at));
    if (info.level <= kComparisonLevel) below_comparison = false;
  }
  return {};
}

// NOT followed by a NOT-level operand: another NOT, or a comparison-level expression.
Result<Parser::Parsed> Parser::parse_not() {
  Nesting nest(*this);
  if (nest.exceeded()) return error(kDepthExceeded);
  const SourceSpan at = span_of(current_);
  advance();
  Result<Parsed> operand = this->at(TokenKind::Not) ? parse_not() : parse_binary(kComparisonLevel);
  if (!operand) return operand;
  KORVANE_TRY(make_unary(*operand, ast::UnaryOp::Not, at));
  return operand;
}

// Prefix minus; the operand is another unary expression. A number directly after the minus
// is read as a negative number, so that the smallest integer can be written.
Result<Parser::Parsed> Parser::parse_unary() {
  if (!at(TokenKind::Minus)) return parse_primary();
  Nesting nest(*this);
  if (nest.exceeded()) return error(kDepthExceeded);
  const SourceSpan at = span_of(current_);
  advance();
  if (this->at(TokenKind::Integer) || this->at(TokenKind::Float)) return parse_literal(/*negative=*/true);
  Result<Parsed> operand = parse_unary();
  if (!operand) return operand;
  KORVANE_TRY(make_unary(*operand, ast::UnaryOp::Neg, at));
  return operand;
}

// Comma-separated expressions up to (not including) `close`; returns their greatest height.
Result<uint32_t> Parser::parse_arguments(std::vector<ast::Expression>& out, TokenKind close) {
  uint32_t height = 0;
  if (at(close)) return height;
  while (true) {
    Parsed arg = KORVANE_TRY(parse_binary(kOrLevel));
    height = std::max(height, arg.height);
    out.push_back(std::move(arg.expr));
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
    default: {
      // A keyword written as a function or a variable with a property (type(r), end.x).
      lexer::Lexer ahead = lexer_;
      const TokenKind next = ahead.next_token().kind;
      if (next == TokenKind::LParen || next == TokenKind::Dot) return name_error(kExpectedExpression);
      return error(kExpectedExpression);
    }
  }
}

// Literals and parameters: one token each.
Result<Parser::Parsed> Parser::parse_literal(bool negative) {
  const std::string& text = current_.text;
  const char* const end = text.data() + text.size();
  ast::Expression::Node node;
  switch (current_.kind) {
    case TokenKind::Null: node = ast::Literal{ast::NullLiteral{}}; break;
    case TokenKind::True: node = ast::Literal{true}; break;
    case TokenKind::False: node = ast::Literal{false}; break;
    case TokenKind::Integer: {
      // Read as a magnitude so that 9223372036854775808 is allowed after a minus.
      uint64_t magnitude = 0;
      auto [ptr, ec] = std::from_chars(text.data(), end, magnitude);
      const uint64_t limit = uint64_t{1} << 63;  // one past the largest integer
      if (ec != std::errc() || ptr != end || magnitude > limit || (magnitude == limit && !negative)) {
        return error(kInvalidInteger);
      }
      // Unsigned negation, then the two's-complement reading: exact for the whole range.
      node = ast::Literal{static_cast<int64_t>(negative ? uint64_t{0} - magnitude : magnitude)};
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
      node = ast::Literal{negative ? -value : value};
      break;
    }
    case TokenKind::String: {
      // The quotes are single ASCII bytes, so the slice stays on character boundaries.
      std::string decoded;
      if (!decode_string_body(std::string_view(text).substr(1, text.size() - 2), decoded)) return error(kInvalidEscape);
      node = ast::Literal{std::move(decoded)};
      break;
    }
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
    const uint32_t height = KORVANE_TRY(parse_arguments(call.args, TokenKind::RParen));
    KORVANE_TRY(expect(TokenKind::RParen));
    if (height + 1 > kMaxExpressionHeight) return error_at(name_span, kDepthExceeded);
    return Parsed{ast::Expression{std::move(call)}, height + 1};
  }
  if (at(TokenKind::Dot)) {
    advance();
    std::string property = KORVANE_TRY(take_identifier(kExpectedPropertyName));
    return Parsed{ast::Expression{ast::Expression::PropertyAccess{std::move(name), std::move(property), name_span}}, 1};
  }
  return Parsed{ast::Expression{ast::Expression::Variable{std::move(name), name_span}}, 1};
}

Result<Parser::Parsed> Parser::parse_parenthesized() {
  Nesting nest(*this);
  if (nest.exceeded()) return error(kDepthExceeded);
  advance();
  Result<Parsed> inner = parse_binary(kOrLevel);
  if (!inner) return inner;
  KORVANE_TRY(expect(TokenKind::RParen));
  return inner;  // parentheses make no node of their own
}

Result<Parser::Parsed> Parser::parse_list() {
  Nesting nest(*this);
  if (nest.exceeded()) return error(kDepthExceeded);
  const SourceSpan open = span_of(current_);
  advance();
  ast::Expression::List list;
  const uint32_t height = KORVANE_TRY(parse_arguments(list.elements, TokenKind::RBracket));
  KORVANE_TRY(expect(TokenKind::RBracket));
  if (height + 1 > kMaxExpressionHeight) return error_at(open, kDepthExceeded);
  return Parsed{ast::Expression{std::move(list)}, height + 1};
}

Result<Parser::Parsed> Parser::parse_exists() {
  Nesting nest(*this);
  if (nest.exceeded()) return error(kDepthExceeded);
  const SourceSpan exists_span = span_of(current_);
  advance();
  KORVANE_TRY(expect(TokenKind::LBrace));
  const uint32_t outer_height = subquery_height_;
  subquery_height_ = 0;
  auto query = std::make_unique<ast::QueryStatement>();
  while (at(TokenKind::Match) || at(TokenKind::Optional)) {
    query->match_clauses.emplace_back() = KORVANE_TRY(parse_match_clause());
  }
  if (query->match_clauses.empty()) return error(kExistsNeedsMatch);
  if (at(TokenKind::Where)) {
    query->where_clause = KORVANE_TRY(parse_where_clause());
  }
  KORVANE_TRY(expect(TokenKind::RBrace));
  // The subquery is as high as the highest expression inside it, plus its own level.
  const uint32_t height = subquery_height_ + 1;
  subquery_height_ = outer_height;
  if (height > kMaxExpressionHeight) return error_at(exists_span, kDepthExceeded);
  return Parsed{ast::Expression{ast::Expression::ExistsSubquery{std::move(query)}}, height};
}

}  // namespace korvane_adapters::query::gql::parser
