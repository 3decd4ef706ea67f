/*
 * Turns error values into the text users see. Error::to_string picks a prefix by kind and appends
 * either its own payload or the text of the nested transaction, storage, query or I/O error, so
 * one message is built from the outside in. Query errors can also quote the offending source line
 * with carets under the span. The formatting only reads the error; at_path is the one function
 * here that changes it.
 */
#include "common/utils/error.hpp"

#include <cstring>

#include "common/types/value.hpp"

namespace korvane_common {

std::string IoError::to_string() const {
  if (os_errno == 0) return message;
  char buf[256];
  // GNU strerror_r returns the message (possibly a static string rather than buf).
  const char* text = strerror_r(os_errno, buf, sizeof buf);
  std::string out;
  if (!path.empty()) {
    out = quoted(path);
    out += ": ";
  }
  out += text;
  out += " (os error ";
  out += std::to_string(os_errno);
  out += ")";
  return out;
}

std::string TransactionError::to_string() const {
  switch (kind_) {
    case Kind::Aborted: return "Transaction aborted";
    case Kind::Conflict: return "Transaction conflict";
    case Kind::WriteConflict: return "Write conflict: " + text_;
    case Kind::Deadlock: return "Deadlock detected";
    case Kind::Timeout: return "Transaction timeout";
    case Kind::ReadOnly: return "Cannot write in read-only transaction";
    case Kind::InvalidState: return "Invalid transaction state: " + text_;
  }
  return {};
}

std::string StorageError::to_string() const {
  switch (kind_) {
    case Kind::Corruption: return "Storage corruption: " + text_;
    case Kind::Full: return "Storage is full";
    case Kind::InvalidWalEntry: return "Invalid WAL entry: " + text_;
    case Kind::RecoveryFailed: return "Recovery failed: " + text_;
    case Kind::CheckpointFailed: return "Checkpoint failed: " + text_;
  }
  return {};
}

const char* to_string(QueryErrorKind kind) {
  switch (kind) {
    case QueryErrorKind::Lexer: return "lexer error";
    case QueryErrorKind::Syntax: return "syntax error";
    case QueryErrorKind::Semantic: return "semantic error";
    case QueryErrorKind::Optimization: return "optimization error";
    case QueryErrorKind::Execution: return "execution error";
    case QueryErrorKind::Parameter: return "parameter error";
  }
  return "";
}

namespace {

// Line `number` (from 1; 0 counts as 1) of `source`, split at line feeds, without a carriage
// return before the line feed; a final empty piece after a closing line feed is no line.
std::optional<std::string_view> source_line(std::string_view source, uint32_t number) {
  uint32_t wanted = number == 0 ? 1 : number;
  size_t pos = 0;
  for (uint32_t line = 1; pos < source.size(); ++line) {
    size_t nl = source.find('\n', pos);
    size_t end = nl == std::string_view::npos ? source.size() : nl;
    if (line == wanted) {
      std::string_view text = source.substr(pos, end - pos);
      if (nl != std::string_view::npos && !text.empty() && text.back() == '\r') text.remove_suffix(1);
      return text;
    }
    // Without this stop, npos + 1 would wrap to 0 and the scan would start again from the first
    // line.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string QueryError::to_string() const {
  // Qualified because the member to_string hides the free function of the same name here.
  std::string out = korvane_common::to_string(kind);
  out += ": ";
  out += message;
  if (span && source) {
    out += "\n  --> query:" + std::to_string(span->line) + ":" + std::to_string(span->column);
    // When the text has no such line, the position above still stands and only the excerpt is left
    // out.
    if (auto line = source_line(*source, span->line)) {
      out += "\n   |";
      out += "\n " + std::to_string(span->line) + " | ";
      out += *line;
      out += "\n   | ";
      // Guarded: column 0 or 1 gives no spaces. An empty span (the end of the text) still gets
      // one caret, right after the last character.
      if (span->column > 1) out.append(span->column - 1, ' ');
      // With start 7, end 10 and column 8, this follows seven spaces with three carets. The
      // comparison also keeps the unsigned subtraction from wrapping.
      out.append(span->end > span->start ? span->end - span->start : 1, '^');
    }
  }
  if (hint) {
    out += "\n   |\n  help: ";
    out += *hint;
  }
  return out;
}

Error Error::at_path(std::string path) && {
  if (kind_ == Kind::Io) {
    IoError& io = std::get<IoError>(payload_);
    // The first path given stays, so a caller further out cannot replace a more precise one. A
    // failure without an errno is skipped, as its text never shows a path.
    if (io.os_errno != 0 && io.path.empty()) io.path = std::move(path);
  }
  return std::move(*this);
}

std::string Error::to_string() const {
  // Each accessor must match the payload its kind was built with, since std::get throws on another
  // alternative. A syntax error with message "x" and no span or hint reads "Query error: syntax
  // error: x".
  switch (kind_) {
    case Kind::NodeNotFound: return "Node not found: " + std::to_string(id());
    case Kind::EdgeNotFound: return "Edge not found: " + std::to_string(id());
    case Kind::PropertyNotFound: return "Property not found: " + text();
    case Kind::LabelNotFound: return "Label not found: " + text();
    case Kind::TypeMismatch: {
      const auto& [expected, found] = std::get<std::pair<std::string, std::string>>(payload_);
      return "Type mismatch: expected " + expected + ", found " + found;
    }
    case Kind::InvalidValue: return "Invalid value: " + text();
    case Kind::Transaction: return "Transaction error: " + as_transaction().to_string();
    case Kind::Storage: return "Storage error: " + as_storage().to_string();
    case Kind::Query: return "Query error: " + as_query().to_string();
    case Kind::Serialization: return "Serialization error: " + text();
    case Kind::Io: return "I/O error: " + as_io().to_string();
    case Kind::Internal: return "Internal error: " + text();
    case Kind::Interrupted: return "Interrupted";
  }
  return {};
}

}  // namespace korvane_common
