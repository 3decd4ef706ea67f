/*
 * Checks query parsing from two sides: tables of texts with their expected tree, error or caret
 * block, and hand-written queries whose tree is read field by field. The texts go through the
 * parse helper, which gives a statement or an error. Trees are rendered to text and syntax errors
 * folded into one line, so a table row needs just a string comparison. The later tests cover what
 * such a rendering can hide, such as flags, absent aliases, decoded bytes and exact doubles.
 * Compile-time assertions fix which argument types the parser and lexer accept.
 */
#include "adapters/query/gql/parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <type_traits>

#include "ast_print.hpp"
#include "query_cases.hpp"

namespace {

namespace ast = korvane_adapters::query::gql::ast;
using korvane_adapters::query::gql::parser::Parser;
using korvane_common::Error;
using korvane_common::QueryErrorKind;
using namespace std::string_view_literals;

korvane_common::Result<ast::Statement> parse(std::string_view text) { return Parser(text).parse(); }

// "message @line:column ^carets" of a syntax error, after checking its shape.
std::string summarize(std::string_view text, const Error& e) {
  // The kind is tested before as_query(). An error of another kind comes back as plain text, which
  // then shows up as a mismatch with the table row.
  if (e.kind() != Error::Kind::Query) return "not a query error: " + e.to_string();
  const auto& q = e.as_query();
  EXPECT_EQ(q.kind, QueryErrorKind::Syntax);
  EXPECT_EQ(q.source, std::string(text));
  EXPECT_FALSE(q.hint.has_value());
  // Must return before the lines below dereference the span.
  if (!q.span) return q.message + " (no span)";
  // The span is a half-open range of offsets into the text: 6 to 9 gives "^3". Its end may equal
  // text.size(), for an error met at the end of the text.
  EXPECT_LE(q.span->start, q.span->end);
  EXPECT_LE(q.span->end, text.size());
  return q.message + " @" + std::to_string(q.span->line) + ":" + std::to_string(q.span->column) + " ^" +
         std::to_string(q.span->end - q.span->start);
}

TEST(Parser, texts_that_parse_give_their_tree) {
  for (const auto& c : korvane_gql_cases::kParseCases) {
    auto result = parse(c.text);
    if (!result) {
      // ADD_FAILURE with continue, not ASSERT, so one bad row does not hide the rows after it.
      ADD_FAILURE() << "text: " << c.text << "\n" << result.error().to_string();
      continue;
    }
    EXPECT_EQ(ast::to_text(*result), c.tree) << "text: " << c.text;
  }
}

TEST(Parser, malformed_texts_give_positioned_syntax_errors) {
  for (const auto& c : korvane_gql_cases::kErrorCases) {
    auto result = parse(c.text);
    if (result) {
      // Printing the tree that came out shows how the text was understood, which a bare failure
      // would not.
      ADD_FAILURE() << "text parsed: " << c.text << "\n -> " << ast::to_text(*result);
      continue;
    }
    EXPECT_EQ(summarize(c.text, result.error()), c.error) << "text: " << c.text;
  }
}

TEST(Parser, error_display_shows_the_caret_block) {
  for (const auto& c : korvane_gql_cases::kBlockCases) {
    auto result = parse(c.text);
    // ASSERT ends the whole test here, because error() on the next line needs a failed result.
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().as_query().to_string(), c.display) << "text: " << c.text;
  }
  // With an empty text there is no source line to quote, so the display stops after the position,
  // which counts from 1:1.
  EXPECT_EQ(parse("").error().to_string(), "Query error: syntax error: Expected MATCH, INSERT, DELETE, or CREATE\n  --> query:1:1");
}

TEST(Parser, tree_fields_beyond_the_rendering) {
  // After C++ unescaping the query holds 'a\'b', an escaped quote inside a literal. "1." is a
  // float with no digits after the point.
  auto result = parse("MATCH (a)<-[r:R](b) RETURN 'a\\'b', $p, 1., n.x AS x ORDER BY x ASC, y DESC");
  ASSERT_TRUE(result) << result.error().to_string();
  // std::get throws if the variant holds another alternative, so each such access also checks the
  // node's type.
  const auto& q = std::get<ast::QueryStatement>(*result);
  const auto& path = std::get<ast::PathPattern>(q.match_clauses.at(0).patterns.at(0));
  // The left arrow alone makes the edge Incoming; the text has no dash after the closing bracket.
  EXPECT_EQ(path.edges.at(0).direction, ast::EdgeDirection::Incoming);
  // Pins the number itself, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(ast::EdgeDirection::Undirected), 2);
  const auto& items = q.return_clause.items;
  EXPECT_EQ(std::get<std::string>(std::get<ast::Literal>(items[0].expression.node)), "a'b");
  EXPECT_EQ(std::get<ast::Expression::Parameter>(items[1].expression.node).name, "p");
  EXPECT_EQ(std::get<double>(std::get<ast::Literal>(items[2].expression.node)), 1.0);
  EXPECT_EQ(items[3].expression.kind(), ast::Expression::Kind::PropertyAccess);
  EXPECT_EQ(items[3].alias, "x");
  EXPECT_FALSE(items[0].alias.has_value());
  // An explicit ASC leaves the flag false, and DESC sets it.
  EXPECT_FALSE(q.return_clause.order_by->items[0].descending);
  EXPECT_TRUE(q.return_clause.order_by->items[1].descending);

  auto del = parse("DELETE a, b");
  ASSERT_TRUE(del);
  EXPECT_FALSE(std::get<ast::DeleteStatement>(std::get<ast::DataModificationStatement>(*del)).detach);

  // Each WITH records how many MATCH clauses precede it.
  auto with = parse("MATCH (a) MATCH (b) WITH a WITH a OPTIONAL MATCH (a)->(c) WITH c RETURN c");
  ASSERT_TRUE(with);
  const auto& withs = std::get<ast::QueryStatement>(*with).with_clauses;
  ASSERT_EQ(withs.size(), 3u);
  // Both of the first two WITH clauses follow the same two MATCH clauses, so both record 2. The
  // OPTIONAL MATCH counts too, which gives the third 3.
  EXPECT_EQ(withs[0].match_clauses_before, 2u);
  EXPECT_EQ(withs[1].match_clauses_before, 2u);
  EXPECT_EQ(withs[2].match_clauses_before, 3u);

  // The body of EXISTS has no WITH clauses and an empty RETURN.
  auto ex = parse("MATCH (n) WHERE EXISTS { MATCH (n) } RETURN n");
  ASSERT_TRUE(ex);
  const auto& where = *std::get<ast::QueryStatement>(*ex).where_clause;
  const auto& body = *std::get<ast::Expression::ExistsSubquery>(where.node).query;
  EXPECT_TRUE(body.with_clauses.empty());
  EXPECT_TRUE(body.return_clause.items.empty());
  EXPECT_FALSE(body.return_clause.order_by || body.return_clause.skip || body.return_clause.limit);
}

// String literals decode their escapes into the exact bytes; the rendering cannot show them all.
TEST(Parser, string_literals_decode_escapes_to_exact_bytes) {
  struct Case {
    std::string_view literal;  // as written in the query, quotes included
    std::string_view value;
  };
  const Case cases[] = {
      {"'O\\'Brien'"sv, "O'Brien"sv},
      {"\"say \\\"hi\\\" it's\""sv, "say \"hi\" it's"sv},
      {"'a\\nb\\r\\t\\b\\f\\\\'"sv, "a\nb\r\t\b\f\\"sv},
      {"'\\u0041\\u00e9\\u20AC\\U0001F600\\u0000z'"sv, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\0z"sv},
      {"'\\U0010FFFF\\uFFFF\\uE000\\uD7FF'"sv, "\xF4\x8F\xBF\xBF\xEF\xBF\xBF\xEE\x80\x80\xED\x9F\xBF"sv},
      {"'no escapes \xC3\xA9'"sv, "no escapes \xC3\xA9"sv},
      {"''"sv, ""sv},
  };
  for (const Case& c : cases) {
    // A named string, so the bytes the parser views stay alive for the whole loop body.
    const std::string text = "MATCH (n) RETURN " + std::string(c.literal);
    auto result = parse(text);
    ASSERT_TRUE(result) << text << "\n" << result.error().to_string();
    const auto& item = std::get<ast::QueryStatement>(*result).return_clause.items.at(0);
    EXPECT_EQ(std::get<std::string>(std::get<ast::Literal>(item.expression.node)), c.value) << text;
  }
}

// Neither the parser nor the lexer can be built over a temporary string, which would be freed
// before the first token is read.
static_assert(!std::is_constructible_v<Parser, std::string>);
static_assert(!std::is_constructible_v<korvane_adapters::query::gql::lexer::Lexer, std::string>);
// In these traits plain std::string means a temporary and std::string& a named object, so named
// strings stay accepted.
static_assert(std::is_constructible_v<Parser, std::string&>);
static_assert(std::is_constructible_v<Parser, const std::string&>);
static_assert(std::is_constructible_v<Parser, std::string_view>);
// const char* converts to both std::string and std::string_view, so overloads for those two alone
// could make a literal ambiguous.
static_assert(std::is_constructible_v<Parser, const char*>);
static_assert(std::is_constructible_v<korvane_adapters::query::gql::lexer::Lexer, const char*>);

// Float literals convert to the nearest double, without reading an untouched result when the
// text is beyond the range.
TEST(Parser, float_literals_out_of_range_round_to_inf_or_zero) {
  // ASSERT cannot be used in a lambda that returns a value, so a failed parse yields -1.0, which
  // equals none of the values expected below.
  const auto value_of = [](const std::string& literal) {
    auto result = parse("MATCH (n) RETURN " + literal);
    EXPECT_TRUE(result) << literal;
    if (!result) return -1.0;
    return std::get<double>(std::get<ast::Literal>(std::get<ast::QueryStatement>(*result).return_clause.items[0].expression.node));
  };
  // About 1e400, above the largest double of about 1.8e308.
  EXPECT_EQ(value_of(std::string(400, '9') + ".5"), INFINITY);
  // This is 1e-401, below the smallest subnormal of about 4.9e-324.
  EXPECT_EQ(value_of("0." + std::string(400, '0') + "1"), 0.0);
  EXPECT_EQ(value_of("0." + std::string(319, '0') + "1"), 1e-320);  // a subnormal, not zero
  EXPECT_EQ(value_of("1.7976931348623157"), 1.7976931348623157);
  // A long text need not be out of range: the 300 leading zeros add nothing to the value.
  EXPECT_EQ(value_of(std::string(300, '0') + "2.50"), 2.5);
}

}  // namespace
