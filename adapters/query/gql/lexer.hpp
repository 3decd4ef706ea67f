// Lexer: turns one query text into tokens, one per call, and never fails: whatever it cannot
// read becomes an Error token. The text is untrusted bytes: every UTF-8 sequence is validated
// (a malformed byte is a one-byte Error token), NUL is an ordinary character, keywords fold case
// in ASCII only (never through the process locale), and nothing reads past the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/query/gql/token.hpp"

namespace korvane_adapters::query::gql::lexer {

class Lexer {
 public:
  // Borrows `input`, which must outlive the lexer and every call on it; a temporary string
  // cannot be passed (it would be gone before the first token is read).
  explicit Lexer(std::string_view input) : input_(input) {}
  explicit Lexer(const char* input) : input_(input) {}
  explicit Lexer(std::string&&) = delete;

  // The next token; at the end of the input an Eof token (empty text, start = end = the input's
  // length, line and column where the input ended), again on every later call.
  Token next_token();

  // The character at `position` (U+0000 at the end, U+FFFD for a malformed byte); consumes nothing.
  char32_t current_char() const;

  // Steps of next_token: each starts at the token's first character (a digit, or an ASCII letter
  // or '_'), consumes the rest of the number or word and returns its kind.
  TokenKind scan_number();
  TokenKind scan_identifier();

  uint64_t position() const { return position_; }
  uint32_t line() const { return line_; }
  uint32_t column() const { return column_; }

 private:
  bool at_end() const { return position_ >= input_.size(); }
  unsigned char byte_at(uint64_t pos) const { return static_cast<unsigned char>(input_[pos]); }
  void skip_whitespace();
  // Consumes one character inside a string literal. False (nothing consumed) when the byte at
  // `position` starts no valid UTF-8 sequence.
  bool consume_string_char();
  void consume_any_char();  // one valid character, or one malformed byte

  std::string_view input_;
  uint64_t position_ = 0;
  uint32_t line_ = 1;
  uint32_t column_ = 1;
};

}  // namespace korvane_adapters::query::gql::lexer
