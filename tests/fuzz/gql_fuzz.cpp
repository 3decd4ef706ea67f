// Fuzz target for the query front end: any bytes must lex and parse without a crash, a hang or a
// leak, and the results must keep their invariants (checked here, trapping on a violation):
// tokens tile the text in order with exact slices, Eof sits at the end, a syntax error's span
// lies inside the text, a text that parses contains no Error token, and parsing is deterministic.
// Built and run by scripts/fuzz-parser (libFuzzer or AFL++); with KORVANE_FUZZ_REPLAY it is a
// plain program that runs the files named on its command line once each.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "adapters/query/gql/lexer.hpp"
#include "adapters/query/gql/parser.hpp"

namespace {

namespace gql = korvane_adapters::query::gql;

void check(bool ok) {
  if (!ok) __builtin_trap();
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
