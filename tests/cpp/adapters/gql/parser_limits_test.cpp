// Depth and size bounds of the parser, and its robustness on arbitrary bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "adapters/query/gql/lexer.hpp"
#include "adapters/query/gql/parser.hpp"
#include "query_cases.hpp"

namespace {

namespace gql = korvane_adapters::query::gql;
using gql::parser::kDepthExceeded;
using gql::parser::kMaxExpressionHeight;
using gql::parser::kMaxNestingDepth;
using gql::parser::kMaxQueryElements;
using gql::parser::Parser;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Parses `text`; "ok", or "message @start" (byte offset of the error).
std::string outcome(const std::string& text) {
  auto result = Parser(text).parse();
  if (result) return "ok";
  const auto& q = result.error().as_query();
  return q.message + " @" + std::to_string(q.span->start);
}

std::string depth_error_at(size_t offset) { return std::string(kDepthExceeded) + " @" + std::to_string(offset); }

TEST(ParserLimits, nesting_is_bounded_at_the_opening_token) {
  const std::string head = "MATCH (n) RETURN ";
  const size_t n = kMaxNestingDepth;
  struct Case {
    std::string_view open, close;
  };
  // Parentheses, lists, calls, unary operators, and mixtures share one counter.
  const Case cases[] = {{"(", ")"}, {"[", "]"}, {"f(", ")"}, {"NOT ", ""}, {"- ", ""}, {"[(", ")]"}};
  for (const Case& c : cases) {
    // Mixtures nest two levels per repetition.
    const size_t per = c.open == "[(" ? 2 : 1;
    const std::string ok = head + repeat(c.open, n / per) + "1" + repeat(c.close, n / per);
    EXPECT_EQ(outcome(ok), "ok") << c.open;
    const std::string deep = head + repeat(c.open, n / per + 1) + "1" + repeat(c.close, n / per + 1);
    // The level past the limit is the last repetition's first one; a call's level is its "(".
    const size_t offset = head.size() + (n / per) * c.open.size() + (c.open == "f(" ? 1 : 0);
    EXPECT_EQ(outcome(deep), depth_error_at(offset)) << c.open;
  }

  // EXISTS bodies and property maps are levels too.
  const std::string exists_ok = "MATCH (n) WHERE " + repeat("EXISTS { MATCH (n) WHERE ", n) + "true" + repeat(" }", n) + " RETURN n";
  EXPECT_EQ(outcome(exists_ok), "ok");
  const std::string exists_deep = "MATCH (n) WHERE " + repeat("EXISTS { MATCH (n) WHERE ", n + 1) + "true" + repeat(" }", n + 1) + " RETURN n";
  EXPECT_EQ(outcome(exists_deep), depth_error_at(16 + n * 25));
  const std::string maps = "MATCH (n) WHERE " + repeat("EXISTS { MATCH (n {k: ", n / 2 + 1) + "1" + repeat("}) }", n / 2 + 1) + " RETURN n";
  // Two levels per repetition (EXISTS, then the map): the last EXISTS is one too many.
  EXPECT_EQ(outcome(maps), depth_error_at(16 + (n / 2) * 22));
}

TEST(ParserLimits, expression_height_is_bounded_for_left_deep_chains) {
  const std::string head = "MATCH (n) RETURN ";
  const size_t h = kMaxExpressionHeight;
  for (std::string_view op : {" OR ", " AND ", " + ", " - ", " * ", " % "}) {
    // k operators make a chain of height k + 1.
    const std::string ok = head + "1" + repeat(std::string(op) + "1", h - 1);
    EXPECT_EQ(outcome(ok), "ok") << op;
    const std::string high = head + "1" + repeat(std::string(op) + "1", h + 5000);
    EXPECT_EQ(outcome(high), depth_error_at(head.size() + 1 + (h - 1) * (op.size() + 1) + 1)) << op;
  }
  // Height adds up through parentheses, which nest only one level each.
  const std::string inner = "(1" + repeat(" + 1", h - 1) + ")";
  EXPECT_EQ(outcome(head + inner), "ok");
  EXPECT_EQ(outcome(head + inner + " = 2"), depth_error_at(head.size() + inner.size() + 1));
  EXPECT_EQ(outcome(head + "[" + inner + "]"), depth_error_at(head.size()));
  EXPECT_EQ(outcome(head + "f(" + inner + ")"), depth_error_at(head.size()));
  EXPECT_EQ(outcome(head + "-" + inner), depth_error_at(head.size()));
  // An EXISTS is as high as the expressions inside it, plus one.
  EXPECT_EQ(outcome("MATCH (n) WHERE EXISTS { MATCH (n) WHERE " + inner + " } RETURN n"), depth_error_at(16));
  EXPECT_EQ(outcome("MATCH (n) WHERE EXISTS { MATCH (n {k: " + inner + "}) } RETURN n"), depth_error_at(16));
}

TEST(ParserLimits, pattern_and_clause_elements_are_bounded) {
  const size_t e = kMaxQueryElements;
  // One MATCH clause and e - 1 node patterns fill the budget; one more pattern crosses it.
  EXPECT_EQ(outcome("MATCH " + repeat("(a), ", e - 2) + "(a) RETURN a"), "ok");
  EXPECT_EQ(outcome("MATCH " + repeat("(a), ", e - 1) + "(a) RETURN a"), depth_error_at(6 + (e - 1) * 5));
  // A path: the clause, the start node, then two per step.
  const size_t steps = (e - 2) / 2;
  EXPECT_EQ(outcome("MATCH (a)" + repeat("-[]->(b)", steps) + " RETURN a"), "ok");
  EXPECT_EQ(outcome("MATCH (a)" + repeat("-[]->(b)", steps + 1) + " RETURN a"), depth_error_at(9 + steps * 8));
  // Clauses, each with its node pattern.
  EXPECT_EQ(outcome(repeat("MATCH (a) ", e / 2) + "RETURN a"), "ok");
  EXPECT_EQ(outcome(repeat("MATCH (a) ", e / 2 + 1) + "RETURN a"), depth_error_at(e / 2 * 10));
  // A WITH counts three (its projection, filter and distinct levels).
  const size_t withs = (e - 2) / 3;
  EXPECT_EQ(outcome("MATCH (a)" + repeat(" WITH a", withs) + " RETURN a"), "ok");
  EXPECT_EQ(outcome("MATCH (a)" + repeat(" WITH a", withs + 1) + " RETURN a"), depth_error_at(9 + withs * 7 + 1));
  // Labels, edge types and property entries.
  EXPECT_EQ(outcome("MATCH (a" + repeat(":L", e) + ") RETURN a"), depth_error_at(8 + (e - 2) * 2 + 1));
  EXPECT_EQ(outcome("MATCH (a {" + repeat("k: 1, ", e) + "k: 1}) RETURN a"), depth_error_at(10 + (e - 2) * 6));
  EXPECT_EQ(outcome("MATCH (a)-[" + repeat(":T", e) + "]->(b) RETURN a"), depth_error_at(11 + (e - 3) * 2 + 1));
  // DELETE variables.
  EXPECT_EQ(outcome("DELETE " + repeat("a, ", e - 1) + "a"), "ok");
  EXPECT_EQ(outcome("DELETE " + repeat("a, ", e) + "a"), depth_error_at(7 + e * 3));
  // Width is not limited: many items, list elements and arguments.
  EXPECT_EQ(outcome("MATCH (n) RETURN [" + repeat("1, ", 100000) + "1], " + repeat("n.x, ", 10000) + "n"), "ok");
}

// The texts of the test tables, mutated at random (fixed seed), must never crash, hang or break
// the span invariants; the fuzz script does the same at scale.
TEST(ParserLimits, mutated_texts_fail_cleanly) {
  std::vector<std::string> seeds;
  for (const auto& c : korvane_gql_cases::kParseCases) seeds.emplace_back(c.text);
  for (const auto& c : korvane_gql_cases::kErrorCases) seeds.emplace_back(c.text);
  const std::string_view fragments[] = {"(", ")", "[", "]", "{", "}", "'", "\"", "\\", "-", "->", "<-", "EXISTS {",
                                        " MATCH ", " RETURN ", "NOT ", ",", ":", "$", "\n", "\xC3", "\xFF", "\0", "9999999999999999999999.9"};
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[rng() % seeds.size()];
    for (int m = 1 + rng() % 4; m > 0; --m) {
      const size_t pos = text.empty() ? 0 : rng() % (text.size() + 1);
      switch (rng() % 4) {
        case 0: text.insert(pos, fragments[rng() % std::size(fragments)]); break;
        case 1: if (pos < text.size()) text[pos] = static_cast<char>(rng()); break;
        case 2: text.erase(pos, rng() % 8); break;
        default: text.insert(pos, text.substr(0, std::min<size_t>(text.size(), 40))); break;
      }
    }
    auto result = Parser(text).parse();
    if (!result) {
      const auto& q = result.error().as_query();
      ASSERT_TRUE(q.span.has_value());
      ASSERT_LE(q.span->start, q.span->end);
      ASSERT_LE(q.span->end, text.size());
      ASSERT_GE(q.span->line, 1u);
      ASSERT_FALSE(q.to_string().empty());
    }
  }
}

}  // namespace
