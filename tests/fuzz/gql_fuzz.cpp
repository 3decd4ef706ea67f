// Fuzz target for the query front end: any bytes must lex and parse without a crash, a hang or a
// leak, and the results must keep their invariants (checked here, trapping on a violation):
// tokens tile the text in order with exact slices, Eof sits at the end, a syntax error's span
// lies inside the text, a text that parses contains no Error token, and parsing is deterministic.
// A text that parses then goes through translation, binding and filter push-down: each fails
// only with its own kind of error, and push-down keeps every filter (it only moves them).
// Built and run by scripts/fuzz-parser (libFuzzer or AFL++); with KORVANE_FUZZ_REPLAY it is a
// plain program that runs the files named on its command line once each.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "adapters/query/gql/lexer.hpp"
#include "adapters/query/gql/parser.hpp"
#include "engine/query/binder.hpp"
#include "engine/query/optimizer.hpp"
#include "engine/query/plan_visitor.hpp"
#include "engine/query/translator.hpp"

namespace {

namespace gql = korvane_adapters::query::gql;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

namespace query = korvane_engine::query;

// The conjuncts of an AND chain (one for any other expression).
size_t count_conjuncts(const query::plan::LogicalExpression& e) {
  const auto* b = e.get_if<query::plan::LogicalExpression::Binary>();
  if (!b || b->op != query::plan::BinaryOp::And) return 1;
  return count_conjuncts(*b->left) + count_conjuncts(*b->right);
}

// The conjuncts of the filters in a plan, those inside subquery plans too: push-down moves them
// apart and together, but never drops or duplicates one.
size_t count_filters(const query::plan::LogicalOperator& op) {
  const auto* f = op.get_if<query::plan::FilterOp>();
  size_t n = f ? count_conjuncts(f->predicate) : 0;
  const auto in_expression = [&](const auto& self, const query::plan::LogicalExpression& e) -> void {
    if (const auto* sub = query::plan::subquery_plan(e)) n += count_filters(*sub);
    query::plan::for_each_subexpression(e, [&](const query::plan::LogicalExpression& x) { self(self, x); });
  };
  query::plan::for_each_expression(op, [&](const query::plan::LogicalExpression& e) { in_expression(in_expression, e); });
  query::plan::for_each_input(op, [&](const query::plan::LogicalOperator& in) { n += count_filters(in); });
  return n;
}

void plan_stages(std::string_view text) {
  const auto semantic = [](const korvane_common::Error& e) {
    return e.kind() == korvane_common::Error::Kind::Query && e.as_query().kind == korvane_common::QueryErrorKind::Semantic;
  };
  auto plan = query::gql_translator::translate(text);
  if (!plan) {
    // A tree the translator cannot take is an internal error; a form the language does not take
    // yet, or a column name given twice, is the query's own (semantic) error.
    check(plan.error().kind() == korvane_common::Error::Kind::Internal || semantic(plan.error()));
    return;
  }
  query::binder::Binder binder;
  auto context = binder.bind(*plan);
  if (!context) check(semantic(context.error()));
  const size_t filters = count_filters(*plan);
  auto pushed = query::optimizer::Optimizer().push_filters_down(std::move(*plan));
  check(pushed.has_value() && count_filters(*pushed) == filters);
  check(!query::plan::debug_text(*pushed).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  bool has_error_token = false;
  gql::lexer::Lexer lexer(text);
  uint64_t previous_end = 0;
  uint32_t previous_line = 1;
  while (true) {
    gql::lexer::Token t = lexer.next_token();
    check(t.start >= previous_end && t.start <= t.end && t.end <= size);
    check(t.text == text.substr(t.start, t.end - t.start));
    check(t.line >= previous_line && t.column >= 1);
    previous_end = t.end;
    previous_line = t.line;
    if (t.kind == gql::lexer::TokenKind::Error) has_error_token = true;
    if (t.kind == gql::lexer::TokenKind::Eof) {
      check(t.start == size && t.text.empty());
      break;
    }
  }

  auto first = gql::parser::Parser(text).parse();
  auto second = gql::parser::Parser(text).parse();
  check(first.has_value() == second.has_value());
  if (first) {
    check(!has_error_token);
    plan_stages(text);
  } else {
    check(first.error().kind() == korvane_common::Error::Kind::Query);
    const auto& q = first.error().as_query();
    check(q.kind == korvane_common::QueryErrorKind::Syntax && q.span.has_value() && q.source.has_value());
    check(q.span->start <= q.span->end && q.span->end <= size && q.span->line >= 1);
    const std::string shown = q.to_string();
    check(shown == second.error().as_query().to_string());
  }
  return 0;
}

#ifdef KORVANE_FUZZ_REPLAY
#include <fstream>
#include <iterator>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  return 0;
}
#endif
