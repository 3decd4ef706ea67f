/*
 * Reads the query text in one forward pass, handing out one token per next_token call. Whitespace
 * is skipped first, then the first byte picks the branch: punctuation, parameter, quoted string,
 * number or word, and a word is looked up in the table of kind names to tell keywords from
 * identifiers. All scanning shares position_, line_ and column_, which must move together:
 * position_ counts bytes, column_ counts characters. Input that fits no token comes back as an
 * Error token that still consumes at least one byte, so a caller looping until Eof finishes.
 */
#include "adapters/query/gql/lexer.hpp"

#include <array>
#include <cstring>

namespace korvane_adapters::query::gql::lexer {

namespace {

// Indexed by the kind's code, so the order must be that of TokenKind. The keyword entries double
// as the spellings that keyword_kind matches: changing one here changes the language as well as
// the error messages.
constexpr std::array<std::string_view, kTokenKindCount> kKindNames = {
    "Match", "Return", "Where", "And", "Or", "Not", "Insert", "Delete", "Set", "Create", "Node",
    "Edge", "Type", "As", "Distinct", "Order", "By", "Asc", "Desc", "Skip", "Limit", "Null", "True",
    "False", "Detach", "Call", "Yield", "In", "Like", "Is", "Case", "When", "Then", "Else", "End",
    "Optional", "With", "Exists", "Integer", "Float", "String", "Identifier", "Eq", "Ne", "Lt",
    "Le", "Gt", "Ge", "Plus", "Minus", "Star", "Slash", "Percent", "Concat", "LParen", "RParen",
    "LBracket", "RBracket", "LBrace", "RBrace", "Colon", "Comma", "Dot", "Arrow", "LeftArrow",
    "DoubleDash", "Parameter", "Eof", "Error",
};

// Relies on the keywords taking the first codes, with Exists the last. Later names such as Integer
// or String are therefore not reserved, and a query may use them as identifiers.
constexpr int kKeywordCount = static_cast<int>(TokenKind::Exists) + 1;
// The length of "Distinct" and "Optional". It also sizes the buffer in keyword_kind, so a longer
// keyword would never match until this grows.
constexpr size_t kLongestKeyword = 8;

// ASCII-only character classes: the host process may have set any locale, and <cctype> on a
// negative char is undefined.
constexpr bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_word_start(unsigned char c) { return is_ascii_letter(c) || c == '_'; }
constexpr bool is_word_char(unsigned char c) { return is_word_start(c) || is_ascii_digit(c); }
constexpr unsigned char ascii_upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 0x20 : c; }

constexpr bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length (2-4) of the valid UTF-8 sequence that starts at `pos` with a byte >= 0x80, storing its
// code point; 0 when the sequence is malformed, overlong, a surrogate, above U+10FFFF or cut off
// by the end of the text.
int decode_multibyte(std::string_view s, size_t pos, char32_t& cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(pos);
  const size_t left = s.size() - pos;
  // C0 and C1 are excluded because they could only start overlong forms. Example: C3 A9 gives
  // (0x03 << 6) | 0x29 = 0xE9.
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (left < 2 || !is_continuation(b(pos + 1))) return 0;
    cp = (char32_t(lead & 0x1F) << 6) | (b(pos + 1) & 0x3F);
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char c1 = b(pos + 1);
    const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (c1 < lo || c1 > hi || !is_continuation(b(pos + 2))) return 0;
    cp = (char32_t(lead & 0x0F) << 12) | (char32_t(c1 & 0x3F) << 6) | (b(pos + 2) & 0x3F);
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char c1 = b(pos + 1);
    // After F0 a second byte below 0x90 would encode less than 0x10000 (overlong); after F4 one
    // above 0x8F would pass U+10FFFF.
    const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !is_continuation(b(pos + 2)) || !is_continuation(b(pos + 3))) return 0;
    cp = (char32_t(lead & 0x07) << 18) | (char32_t(c1 & 0x3F) << 12) |
         (char32_t(b(pos + 2) & 0x3F) << 6) | (b(pos + 3) & 0x3F);
    return 4;
  }
  return 0;
}

constexpr bool is_non_ascii_space(char32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Folds the word to upper case and compares it with the keywords in turn, so `match` and `MATCH`
// both give Match. The length test comes first because it keeps the copy inside the buffer.
TokenKind keyword_kind(std::string_view word) {
  if (word.size() < 2 || word.size() > kLongestKeyword) return TokenKind::Identifier;
  char upper[kLongestKeyword];
  for (size_t i = 0; i < word.size(); ++i) upper[i] = static_cast<char>(ascii_upper(word[i]));
  for (int k = 0; k < kKeywordCount; ++k) {
    // The keyword texts are the upper-cased kind names.
    std::string_view name = kKindNames[k];
    if (name.size() != word.size()) continue;
    size_t i = 0;
    while (i < name.size() && ascii_upper(name[i]) == static_cast<unsigned char>(upper[i])) ++i;
    if (i == name.size()) return static_cast<TokenKind>(k);
  }
  return TokenKind::Identifier;
}

}  // namespace

std::string_view token_kind_name(TokenKind kind) {
  auto i = static_cast<size_t>(kind);
  return i < kKindNames.size() ? kKindNames[i] : std::string_view("Error");
}

// A NUL in the text also yields 0, so the result alone does not tell the end of the input.
char32_t Lexer::current_char() const {
  if (at_end()) return 0;
  unsigned char c = byte_at(position_);
  if (c < 0x80) return c;
  char32_t cp = 0;
  return decode_multibyte(input_, position_, cp) ? cp : 0xFFFD;
}

// A line feed resets the column, while other whitespace, a carriage return included, takes one
// column whatever its byte length: U+3000 moves position_ by 3 and column_ by 1.
void Lexer::skip_whitespace() {
  while (!at_end()) {
    unsigned char c = byte_at(position_);
    if (c == '\n') {
      ++position_;
      ++line_;
      column_ = 1;
    } else if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      ++position_;
      ++column_;
    } else if (c >= 0x80) {
      char32_t cp = 0;
      int len = decode_multibyte(input_, position_, cp);
      if (len == 0 || !is_non_ascii_space(cp)) return;
      position_ += len;
      ++column_;
    } else {
      return;
    }
  }
}

void Lexer::consume_any_char() {
  unsigned char c = byte_at(position_);
  int len = 1;
  if (c >= 0x80) {
    char32_t cp = 0;
    len = decode_multibyte(input_, position_, cp);
    // Step over a malformed byte alone; a length of 0 would leave the caller stuck on it.
    if (len == 0) len = 1;
  }
  position_ += len;
  if (c == '\n') {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
}

bool Lexer::consume_string_char() {
  unsigned char c = byte_at(position_);
  if (c < 0x80) {
    // Goes through consume_any_char so that a raw line feed inside a literal still advances line_.
    consume_any_char();
    return true;
  }
  char32_t cp = 0;
  int len = decode_multibyte(input_, position_, cp);
  if (len == 0) return false;
  position_ += len;
  ++column_;
  return true;
}

// Reads digits, and a dot with the digits after it, which may be none: `1.` is a Float. There is
// no exponent or sign, so `1e5` gives Integer `1` and Identifier `e5`, and `1.2.3` gives Float
// `1.2`, Dot, Integer `3`.
TokenKind Lexer::scan_number() {
  while (!at_end() && is_ascii_digit(byte_at(position_))) ++position_, ++column_;
  if (at_end() || byte_at(position_) != '.') return TokenKind::Integer;
  ++position_, ++column_;
  while (!at_end() && is_ascii_digit(byte_at(position_))) ++position_, ++column_;
  return TokenKind::Float;
}

TokenKind Lexer::scan_identifier() {
  const uint64_t start = position_;
  while (!at_end() && is_word_char(byte_at(position_))) ++position_, ++column_;
  return keyword_kind(input_.substr(start, position_ - start));
}

Token Lexer::next_token() {
  skip_whitespace();
  Token token;
  token.line = line_;
  token.column = column_;
  token.start = position_;
  if (at_end()) {
    token.start = token.end = input_.size();
    token.kind = TokenKind::Eof;
    return token;
  }

  const auto next_is = [&](char c) { return !at_end() && byte_at(position_) == static_cast<unsigned char>(c); };
  // Consumes one ASCII character (never a line feed) and gives `k`.
  const auto single = [&](TokenKind k) {
    ++position_;
    ++column_;
    return k;
  };
  const unsigned char c = byte_at(position_);
  TokenKind kind = TokenKind::Error;
  switch (c) {
    case '%': kind = single(TokenKind::Percent); break;
    case '(': kind = single(TokenKind::LParen); break;
    case ')': kind = single(TokenKind::RParen); break;
    case '*': kind = single(TokenKind::Star); break;
    case '+': kind = single(TokenKind::Plus); break;
    case ',': kind = single(TokenKind::Comma); break;
    case '.': kind = single(TokenKind::Dot); break;
    case '/': kind = single(TokenKind::Slash); break;
    case ':': kind = single(TokenKind::Colon); break;
    case '=': kind = single(TokenKind::Eq); break;
    case '[': kind = single(TokenKind::LBracket); break;
    case ']': kind = single(TokenKind::RBracket); break;
    case '{': kind = single(TokenKind::LBrace); break;
    case '}': kind = single(TokenKind::RBrace); break;
    case '-':
      kind = single(TokenKind::Minus);
      if (next_is('>')) kind = single(TokenKind::Arrow);
      else if (next_is('-')) kind = single(TokenKind::DoubleDash);
      break;
    // `<-` is taken as one token, so `<--` comes out as LeftArrow and Minus, which parse_edge_step
    // accepts as an incoming edge.
    case '<':
      kind = single(TokenKind::Lt);
      if (next_is('>')) kind = single(TokenKind::Ne);
      else if (next_is('=')) kind = single(TokenKind::Le);
      else if (next_is('-')) kind = single(TokenKind::LeftArrow);
      break;
    case '>':
      kind = single(TokenKind::Gt);
      if (next_is('=')) kind = single(TokenKind::Ge);
      break;
    case '|':
      kind = single(TokenKind::Error);  // a lone bar
      if (next_is('|')) kind = single(TokenKind::Concat);
      break;
    case '$':
      kind = single(TokenKind::Error);  // a "$" without a name
      // `$1` therefore gives an Error token for `$` and then an Integer. A Parameter's text keeps
      // the `$`.
      if (!at_end() && is_word_start(byte_at(position_))) {
        while (!at_end() && is_word_char(byte_at(position_))) ++position_, ++column_;
        kind = TokenKind::Parameter;
      }
      break;
    // The literal runs to the same quote character that opened it; the other kind is ordinary text
    // inside. The token's text keeps both quotes and leaves the escapes undecoded. If the input
    // ends first, the Error token covers everything from the opening quote.
    case '\'':
    case '"':
      single(TokenKind::String);  // the opening quote
      kind = TokenKind::Error;    // until the closing quote is found
      while (!at_end()) {
        const unsigned char b = byte_at(position_);
        if (b == c) {
          kind = single(TokenKind::String);
          break;
        }
        // Taking the next character along keeps an escaped quote from closing the literal:
        // `'a\'b'` is one String token.
        if (b == '\\') {
          single(TokenKind::Error);  // the backslash; the next character goes with it
          // consume_string_char reads a byte unconditionally, so a backslash as the last byte must
          // leave the loop here.
          if (at_end()) break;
        }
        if (!consume_string_char()) {
          // A malformed byte inside the literal: report that byte itself, so the caret points at it.
          token.start = position_;
          token.line = line_;
          token.column = column_;
          kind = single(TokenKind::Error);
          break;
        }
      }
      break;
    default:
      if (is_ascii_digit(c)) {
        kind = scan_number();
      } else if (is_word_start(c)) {
        kind = scan_identifier();
      } else {
        consume_any_char();  // a whole valid character, or one malformed byte
        kind = TokenKind::Error;
      }
      break;
  }
  token.kind = kind;
  token.end = position_;
  token.text.assign(input_.data() + token.start, position_ - token.start);
  return token;
}

}  // namespace korvane_adapters::query::gql::lexer
