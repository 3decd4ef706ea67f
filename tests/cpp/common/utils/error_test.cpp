/*
 * Pins the exact text that errors render to, down to spaces and line breaks, so a change of
 * wording or layout fails here. Two of the tests build their errors in a table beside the expected
 * text and compare the two in one loop at the end. Error::to_string() puts a category in front of
 * the inner error's own text, while QueryError::to_string() starts at the kind and can add a block
 * that points into the query. The kind texts have a test of their own, since both forms contain
 * them.
 */
#include "common/utils/error.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace korvane_common {
namespace {

// Wrapped errors nest their texts: StorageError::full() gives "Storage is full", and
// Error::storage puts "Storage error: " before it. The io_errno row takes both its message and its
// number from the platform, so it holds where ENOTDIR is 20 and is described as "Not a directory",
// as on Linux.
TEST(ErrorTest, DisplayTextsAreExact) {
  struct Case { Error error; std::string text; };
  const Case cases[] = {
      {Error::node_not_found(NodeId(5)), "Node not found: 5"},
      {Error::edge_not_found(EdgeId(7)), "Edge not found: 7"},
      {Error::property_not_found("age"), "Property not found: age"},
      {Error::label_not_found("Person"), "Label not found: Person"},
      {Error::type_mismatch("Int64 (node ID)", "Null"), "Type mismatch: expected Int64 (node ID), found Null"},
      {Error::invalid_value("x"), "Invalid value: x"},
      {Error::transaction(TransactionError::aborted()), "Transaction error: Transaction aborted"},
      {Error::transaction(TransactionError::conflict()), "Transaction error: Transaction conflict"},
      {Error::transaction(TransactionError::write_conflict("n1")), "Transaction error: Write conflict: n1"},
      {Error::transaction(TransactionError::deadlock()), "Transaction error: Deadlock detected"},
      {Error::transaction(TransactionError::timeout()), "Transaction error: Transaction timeout"},
      {Error::transaction(TransactionError::read_only()), "Transaction error: Cannot write in read-only transaction"},
      {Error::transaction(TransactionError::invalid_state("done")), "Transaction error: Invalid transaction state: done"},
      {Error::storage(StorageError::corruption("WAL checksum mismatch")),
       "Storage error: Storage corruption: WAL checksum mismatch"},
      {Error::storage(StorageError::full()), "Storage error: Storage is full"},
      {Error::storage(StorageError::invalid_wal_entry("x")), "Storage error: Invalid WAL entry: x"},
      {Error::storage(StorageError::recovery_failed("x")), "Storage error: Recovery failed: x"},
      {Error::storage(StorageError::checkpoint_failed("x")), "Storage error: Checkpoint failed: x"},
      {Error::query(QueryError{QueryErrorKind::Semantic, "Unknown variable", {}, {}, {}}),
       "Query error: semantic error: Unknown variable"},
      {Error::serialization("bad"), "Serialization error: bad"},
      {Error::io_errno(ENOTDIR), "I/O error: Not a directory (os error 20)"},
      {Error::io(IoError::other("failed to fill whole buffer")), "I/O error: failed to fill whole buffer"},
      {Error::internal("oops"), "Internal error: oops"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every wrong row.
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(QueryErrorTest, KindTexts) {
  // The function returns a C string, so STREQ is needed to compare characters; EXPECT_EQ would
  // compare the two pointers.
  EXPECT_STREQ(to_string(QueryErrorKind::Lexer), "lexer error");
  EXPECT_STREQ(to_string(QueryErrorKind::Syntax), "syntax error");
  EXPECT_STREQ(to_string(QueryErrorKind::Semantic), "semantic error");
  EXPECT_STREQ(to_string(QueryErrorKind::Optimization), "optimization error");
  EXPECT_STREQ(to_string(QueryErrorKind::Parameter), "parameter error");
  EXPECT_STREQ(to_string(QueryErrorKind::Execution), "execution error");
}

// The four numbers of a span are start, end, line and column. Line and column choose the text
// shown and the indent; start and end only set the number of carets. The span 10, 16, 1, 11 gives
// column - 1 = 10 spaces after the gutter and 16 - 10 = 6 carets. An empty or reversed span still
// gets one caret.
TEST(QueryErrorTest, PositionBlockLayout) {
  auto syntax = [](std::optional<SourceSpan> span, std::optional<std::string> source,
                   std::optional<std::string> hint = std::nullopt) {
    // Rendered straight from QueryError, so the expected texts lack the "Query error: " prefix
    // that the wrapping Error adds.
    return QueryError{QueryErrorKind::Syntax, "Expected RETURN", span, std::move(source), std::move(hint)}.to_string();
  };
  // The misspelt word takes up bytes 10 to 15 counted from zero. Its span therefore ends at 16,
  // one past the last letter, and its column, counted from one, is 11.
  const std::string q = "MATCH (n) RETRUN n";
  struct Case { std::string text, expected; };
  const Case cases[] = {
      {syntax(SourceSpan{10, 16, 1, 11}, q),
       "syntax error: Expected RETURN\n  --> query:1:11\n   |\n 1 | MATCH (n) RETRUN n\n   |           ^^^^^^"},
      // No span or no source: the first line only (and the help line).
      {syntax(std::nullopt, q), "syntax error: Expected RETURN"},
      {syntax(SourceSpan{0, 1, 1, 1}, std::nullopt), "syntax error: Expected RETURN"},
      {syntax(std::nullopt, q, "check spelling"), "syntax error: Expected RETURN\n   |\n  help: check spelling"},
      // A line beyond the source stops after the position line; the hint still follows.
      {syntax(SourceSpan{0, 1, 3, 1}, q), "syntax error: Expected RETURN\n  --> query:3:1"},
      {syntax(SourceSpan{0, 1, 3, 1}, q, "h"), "syntax error: Expected RETURN\n  --> query:3:1\n   |\n  help: h"},
      // Line 0 shows the first line, numbered 0; column 0 and 1 give no spaces.
      {syntax(SourceSpan{0, 2, 0, 0}, "ab\ncd"), "syntax error: Expected RETURN\n  --> query:0:0\n   |\n 0 | ab\n   | ^^"},
      {syntax(SourceSpan{0, 1, 1, 1}, "ab"), "syntax error: Expected RETURN\n  --> query:1:1\n   |\n 1 | ab\n   | ^"},
      // CRLF: the carriage return is not part of the line; a final line feed adds no line.
      {syntax(SourceSpan{0, 1, 1, 1}, "ab\r\ncd"), "syntax error: Expected RETURN\n  --> query:1:1\n   |\n 1 | ab\n   | ^"},
      {syntax(SourceSpan{4, 5, 2, 1}, "ab\r\ncd"), "syntax error: Expected RETURN\n  --> query:2:1\n   |\n 2 | cd\n   | ^"},
      {syntax(SourceSpan{3, 3, 2, 1}, "ab\n"), "syntax error: Expected RETURN\n  --> query:2:1"},
      // Empty span (the end of the text): one caret after the last character; a span past the
      // end of the line keeps every caret.
      {syntax(SourceSpan{2, 2, 1, 3}, "ab"), "syntax error: Expected RETURN\n  --> query:1:3\n   |\n 1 | ab\n   |   ^"},
      {syntax(SourceSpan{5, 2, 1, 3}, "ab"), "syntax error: Expected RETURN\n  --> query:1:3\n   |\n 1 | ab\n   |   ^"},
      {syntax(SourceSpan{0, 5, 1, 1}, "ab"), "syntax error: Expected RETURN\n  --> query:1:1\n   |\n 1 | ab\n   | ^^^^^"},
      // The gutter is not aligned to the number's width.
      {syntax(SourceSpan{0, 1, 12, 2}, std::string(11, '\n') + "xy"),
       "syntax error: Expected RETURN\n  --> query:12:2\n   |\n 12 | xy\n   |  ^"},
      // The empty query has no line.
      {syntax(SourceSpan{0, 0, 1, 1}, ""), "syntax error: Expected RETURN\n  --> query:1:1"},
      {syntax(SourceSpan{10, 16, 1, 11}, q, "did you mean RETURN?"),
       "syntax error: Expected RETURN\n  --> query:1:11\n   |\n 1 | MATCH (n) RETRUN n\n   |           ^^^^^^\n"
       "   |\n  help: did you mean RETURN?"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
}  // namespace korvane_common
