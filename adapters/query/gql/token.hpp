// Tokens of the query language. The kind codes are the declaration order and the kind names are
// user-visible: the parser's "Expected {}" messages print them exactly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane_adapters::query::gql::lexer {

enum class TokenKind : uint8_t {
  // Keywords (0-37).
  Match, Return, Where, And, Or, Not, Insert, Delete, Set, Create, Node, Edge, Type, As, Distinct,
  Order, By, Asc, Desc, Skip, Limit, Null, True, False, Detach, Call, Yield, In, Like, Is, Case,
  When, Then, Else, End, Optional, With, Exists,
  // Literals and names (38-41).
  Integer, Float, String, Identifier,
  // Operators and punctuation (42-65). Eq..Ge follow the order of the syntax tree's comparison
  // operators and Star, Slash, Percent that of its multiplicative ones; the parser maps by offset.
  Eq, Ne, Lt, Le, Gt, Ge, Plus, Minus, Star, Slash, Percent, Concat, LParen, RParen, LBracket,
  RBracket, LBrace, RBrace, Colon, Comma, Dot, Arrow, LeftArrow, DoubleDash,
  // 66-68.
  Parameter, Eof, Error,
};

inline constexpr int kTokenKindCount = 69;
static_assert(static_cast<int>(TokenKind::Error) + 1 == kTokenKindCount);

// The kind's name as declared above ("RParen", "Match", "Eof").
std::string_view token_kind_name(TokenKind kind);

// A keyword: a reserved word, never a name.
constexpr bool is_keyword(TokenKind kind) { return kind <= TokenKind::Exists; }

// One token. Owns a copy of its slice of the input (quotes, backslashes and the "$" of a
// parameter included; empty for Eof). Offsets are bytes, end exclusive; line and column count
// from 1, the column in characters.
struct Token {
  std::string text;
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t line = 1;
  uint32_t column = 1;
  TokenKind kind = TokenKind::Eof;
};

}  // namespace korvane_adapters::query::gql::lexer
