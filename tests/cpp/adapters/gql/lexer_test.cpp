#include "adapters/query/gql/lexer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using korvane_adapters::query::gql::lexer::kTokenKindCount;
using korvane_adapters::query::gql::lexer::Lexer;
using korvane_adapters::query::gql::lexer::Token;
using korvane_adapters::query::gql::lexer::token_kind_name;
using korvane_adapters::query::gql::lexer::TokenKind;
using namespace std::string_view_literals;

std::vector<Token> lex_all(std::string_view text) {
  Lexer lexer(text);
  std::vector<Token> tokens;
  do {
    tokens.push_back(lexer.next_token());
  } while (tokens.back().kind != TokenKind::Eof);
  return tokens;
}

// "Kind[text]line:col" per token, the final Eof included.
std::string render(std::string_view text) {
  std::string out;
  for (const Token& t : lex_all(text)) {
    if (!out.empty()) out += ' ';
    out += std::string(token_kind_name(t.kind)) + "[" + t.text + "]" + std::to_string(t.line) + ":" + std::to_string(t.column);
  }
  return out;
}

TEST(Lexer, token_sequences_with_positions) {
  struct Case {
    std::string_view text;
    std::string_view tokens;
  };
  const Case cases[] = {
      {""sv, "Eof[]1:1"},
      {"  \n\t "sv, "Eof[]2:3"},
      {"a\nb"sv, "Identifier[a]1:1 Identifier[b]2:1 Eof[]2:2"},
      {"\tx"sv, "Identifier[x]1:2 Eof[]1:3"},
      {"a\r\nb"sv, "Identifier[a]1:1 Identifier[b]2:1 Eof[]2:2"},
      {"!="sv, "Error[!]1:1 Eq[=]1:2 Eof[]1:3"},
      {"< >"sv, "Lt[<]1:1 Gt[>]1:3 Eof[]1:4"},
      {"-->"sv, "DoubleDash[--]1:1 Gt[>]1:3 Eof[]1:4"},
      {"<--"sv, "LeftArrow[<-]1:1 Minus[-]1:3 Eof[]1:4"},
      {"a->b"sv, "Identifier[a]1:1 Arrow[->]1:2 Identifier[b]1:4 Eof[]1:5"},
      {"<> <= <- < >= > -> -- - ||"sv,
       "Ne[<>]1:1 Le[<=]1:4 LeftArrow[<-]1:7 Lt[<]1:10 Ge[>=]1:12 Gt[>]1:15 Arrow[->]1:17 DoubleDash[--]1:20 "
       "Minus[-]1:23 Concat[||]1:25 Eof[]1:27"},
      {"%()*+,./:=[]{}"sv,
       "Percent[%]1:1 LParen[(]1:2 RParen[)]1:3 Star[*]1:4 Plus[+]1:5 Comma[,]1:6 Dot[.]1:7 Slash[/]1:8 "
       "Colon[:]1:9 Eq[=]1:10 LBracket[[]1:11 RBracket[]]1:12 LBrace[{]1:13 RBrace[}]1:14 Eof[]1:15"},
      {"a|b"sv, "Identifier[a]1:1 Error[|]1:2 Identifier[b]1:3 Eof[]1:4"},
      {"'it\\'s'"sv, "String['it\\'s']1:1 Eof[]1:8"},
      {"\"a'b\" 'c\"d'"sv, "String[\"a'b\"]1:1 String['c\"d']1:7 Eof[]1:12"},
      {"'abc"sv, "Error['abc]1:1 Eof[]1:5"},
      {"'abc\\"sv, "Error['abc\\]1:1 Eof[]1:6"},
      {"'x\ny' z"sv, "String['x\ny']1:1 Identifier[z]2:4 Eof[]2:5"},
      {"$name1 $1 $"sv, "Parameter[$name1]1:1 Error[$]1:8 Integer[1]1:9 Error[$]1:11 Eof[]1:12"},
      {"$match $_"sv, "Parameter[$match]1:1 Parameter[$_]1:8 Eof[]1:10"},
      {"Optional optional OPTIONAL optionally"sv,
       "Optional[Optional]1:1 Optional[optional]1:10 Optional[OPTIONAL]1:19 Identifier[optionally]1:28 Eof[]1:38"},
      {"1e5 .5 1.2.3 1. 007"sv,
       "Integer[1]1:1 Identifier[e5]1:2 Dot[.]1:5 Integer[5]1:6 Float[1.2]1:8 Dot[.]1:11 Integer[3]1:12 "
       "Float[1.]1:14 Integer[007]1:17 Eof[]1:20"},
      {"_a1 a_1 A"sv, "Identifier[_a1]1:1 Identifier[a_1]1:5 Identifier[A]1:9 Eof[]1:10"},
      // Whitespace beyond ASCII: U+00A0, U+3000, U+0085, U+2028 each count one column.
      {"a\xC2\xA0" "b\xE3\x80\x80" "c\xC2\x85\xE2\x80\xA8" "d"sv,
       "Identifier[a]1:1 Identifier[b]1:3 Identifier[c]1:5 Identifier[d]1:8 Eof[]1:9"},
      // NUL is a character like any other, not the end of the text.
      {"a\0b"sv, "Identifier[a]1:1 Error[\0]1:2 Identifier[b]1:3 Eof[]1:4"sv},
      // Only ASCII letters make words; case folding is ASCII only (dotless i is no I).
      {"\xC4\xB1nsert INSERT"sv, "Error[\xC4\xB1]1:1 Identifier[nsert]1:2 Insert[INSERT]1:8 Eof[]1:14"},
      {"caf\xC3\xA9"sv, "Identifier[caf]1:1 Error[\xC3\xA9]1:4 Eof[]1:5"},
      // A backslash takes a whole character with it, however many bytes it has.
      {"'\\\xC3\xA9' x"sv, "String['\\\xC3\xA9']1:1 Identifier[x]1:6 Eof[]1:7"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.text), c.tokens) << "text: " << c.text;
}

TEST(Lexer, every_keyword_in_any_case) {
  for (int k = 0; k <= static_cast<int>(TokenKind::Exists); ++k) {
    std::string word(token_kind_name(static_cast<TokenKind>(k)));
    std::string lower, upper;
    for (char ch : word) {
      lower += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
      upper += static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    }
    for (const std::string& w : {word, lower, upper}) {
      auto tokens = lex_all(w);
      ASSERT_EQ(tokens.size(), 2u);
      EXPECT_EQ(tokens[0].kind, static_cast<TokenKind>(k)) << w;
      EXPECT_EQ(tokens[0].text, w);
    }
    EXPECT_EQ(lex_all(word + "x")[0].kind, TokenKind::Identifier) << word;
  }
  EXPECT_EQ(lex_all("count")[0].kind, TokenKind::Identifier);
  EXPECT_EQ(token_kind_name(TokenKind::RParen), "RParen");
  EXPECT_EQ(token_kind_name(TokenKind::Eof), "Eof");
  EXPECT_EQ(token_kind_name(TokenKind::DoubleDash), "DoubleDash");
  EXPECT_EQ(static_cast<int>(TokenKind::Integer), 38);
  EXPECT_EQ(static_cast<int>(TokenKind::Eq), 42);
  EXPECT_EQ(static_cast<int>(TokenKind::Error), kTokenKindCount - 1);
}

// Malformed UTF-8 is one Error token per bad byte, never a read past the end; valid non-ASCII
// characters outside strings are one Error token each, spanning the whole character.
TEST(Lexer, utf8_is_validated_byte_by_byte) {
  struct Case {
    std::string_view text;
    std::vector<std::pair<uint64_t, uint64_t>> error_spans;  // [start, end) of each Error token
  };
  const Case cases[] = {
      {"\xFF"sv, {{0, 1}}},
      {"\xC3"sv, {{0, 1}}},                        // cut off by the end of the text
      {"\xE2\x82"sv, {{0, 1}, {1, 2}}},            // cut off three-byte sequence
      {"\xE2\x82\xAC"sv, {{0, 3}}},                // a valid character (the euro sign)
      {"\xF0\x9F\x98\x80"sv, {{0, 4}}},            // a valid four-byte character
      {"\xC0\xAF"sv, {{0, 1}, {1, 2}}},            // overlong
      {"\xE0\x80\xAF"sv, {{0, 1}, {1, 2}, {2, 3}}},  // overlong
      {"\xED\xA0\x80"sv, {{0, 1}, {1, 2}, {2, 3}}},  // a surrogate
      {"\xF4\x90\x80\x80"sv, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},  // above U+10FFFF
      {"\x80"sv, {{0, 1}}},
      {"'\xC3"sv, {{1, 2}}},                       // inside a string: the bad byte itself
      {"'\xC3\xA9\xFF'"sv, {{3, 4}, {4, 5}}},      // then the closing quote opens an unterminated string
  };
  for (const Case& c : cases) {
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    uint64_t previous_end = 0;
    for (const Token& t : lex_all(c.text)) {
      EXPECT_GE(t.start, previous_end);
      EXPECT_LE(t.end, c.text.size());
      EXPECT_EQ(t.text, c.text.substr(t.start, t.end - t.start));
      previous_end = t.end;
      if (t.kind == TokenKind::Error) spans.emplace_back(t.start, t.end);
    }
    EXPECT_EQ(spans, c.error_spans) << "text: " << c.text;
  }
}

TEST(Lexer, columns_count_characters_and_offsets_count_bytes) {
  // A two-byte and a three-byte character inside a string, then a word on the next line.
  auto tokens = lex_all("'\xC3\xA9\xE2\x9C\x93' ab\n  c"sv);
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(tokens[0].kind, TokenKind::String);
  EXPECT_EQ(tokens[0].end, 7u);
  EXPECT_EQ(tokens[1].start, 8u);
  EXPECT_EQ(tokens[1].column, 6u);
  EXPECT_EQ(tokens[2].line, 2u);
  EXPECT_EQ(tokens[2].column, 3u);
  EXPECT_EQ(tokens[3].start, 14u);
  EXPECT_EQ(tokens[3].end, 14u);
}

TEST(Lexer, eof_repeats_and_current_char_consumes_nothing) {
  Lexer lexer("\xC3\xA9 \xFF"sv);
  EXPECT_EQ(lexer.current_char(), U'\u00E9');
  EXPECT_EQ(lexer.position(), 0u);
  EXPECT_EQ(lexer.next_token().kind, TokenKind::Error);
  lexer.next_token();  // skips the blank, then the malformed byte
  for (int i = 0; i < 3; ++i) {
    Token eof = lexer.next_token();
    EXPECT_EQ(eof.kind, TokenKind::Eof);
    EXPECT_EQ(eof.start, 4u);
    EXPECT_EQ(eof.end, 4u);
    EXPECT_EQ(eof.column, 4u);
    EXPECT_TRUE(eof.text.empty());
  }
  EXPECT_EQ(lexer.current_char(), U'\0');
  EXPECT_EQ(Lexer("\xFF"sv).current_char(), U'\uFFFD');
}

}  // namespace
