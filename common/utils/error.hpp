// Error: the failure of every fallible engine operation, returned as a value (Result<T>).
// Every display text is user-visible (the Python layer raises with it) and is built here only.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/types/id.hpp"

namespace korvane_common {

// An operating-system I/O failure: an errno, or a plain description when no errno is involved.
struct IoError {
  int os_errno = 0;
  std::string message;  // used when os_errno is 0
  std::string path;     // the file or directory an errno failure concerns, when known

  static IoError from_errno(int e, std::string path = {}) { return IoError{e, {}, std::move(path)}; }
  static IoError other(std::string message) { return IoError{0, std::move(message), {}}; }
  // "{quoted path}: {system message} (os error {n})" (without the path when none is known), or
  // the plain description.
  std::string to_string() const;
};

class TransactionError {
 public:
  enum class Kind : uint8_t { Aborted, Conflict, WriteConflict, Deadlock, Timeout, ReadOnly, InvalidState };
  static TransactionError aborted() { return {Kind::Aborted, {}}; }
  static TransactionError conflict() { return {Kind::Conflict, {}}; }
  static TransactionError write_conflict(std::string s) { return {Kind::WriteConflict, std::move(s)}; }
  static TransactionError deadlock() { return {Kind::Deadlock, {}}; }
  static TransactionError timeout() { return {Kind::Timeout, {}}; }
  static TransactionError read_only() { return {Kind::ReadOnly, {}}; }
  static TransactionError invalid_state(std::string s) { return {Kind::InvalidState, std::move(s)}; }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string to_string() const;
  bool operator==(const TransactionError&) const = default;

 private:
  TransactionError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

class StorageError {
 public:
  enum class Kind : uint8_t { Corruption, Full, InvalidWalEntry, RecoveryFailed, CheckpointFailed };
  static StorageError corruption(std::string s) { return {Kind::Corruption, std::move(s)}; }
  static StorageError full() { return {Kind::Full, {}}; }
  static StorageError invalid_wal_entry(std::string s) { return {Kind::InvalidWalEntry, std::move(s)}; }
  static StorageError recovery_failed(std::string s) { return {Kind::RecoveryFailed, std::move(s)}; }
  static StorageError checkpoint_failed(std::string s) { return {Kind::CheckpointFailed, std::move(s)}; }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string to_string() const;
  bool operator==(const StorageError&) const = default;

 private:
  StorageError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

// Parameter: the values given for a query's parameters (one missing, none given, a count that
// is no count); Execution: a row the query cannot compute (an integer overflow).
enum class QueryErrorKind : uint8_t { Lexer = 0, Syntax = 1, Semantic = 2, Optimization = 3, Execution = 4, Parameter = 5 };
const char* to_string(QueryErrorKind kind);  // "syntax error", ...

// Where in the query text an error lies: byte offsets (end exclusive); line and column from 1,
// the column counting characters.
struct SourceSpan {
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t line = 1;
  uint32_t column = 1;
  bool operator==(const SourceSpan&) const = default;
};

struct QueryError {
  QueryErrorKind kind = QueryErrorKind::Syntax;
  std::string message;
  std::optional<SourceSpan> span;
  std::optional<std::string> source;  // the whole query text
  std::optional<std::string> hint;

  // "{kind}: {message}", then the position block when both span and source are present, then
  // the help line when there is a hint. No trailing line break.
  std::string to_string() const;
};

class Error {
 public:
  enum class Kind : uint8_t {
    NodeNotFound, EdgeNotFound, PropertyNotFound, LabelNotFound, TypeMismatch, InvalidValue,
    Transaction, Storage, Query, Serialization, Io, Internal, Interrupted,
  };

  static Error node_not_found(NodeId id) { return Error(Kind::NodeNotFound, id.value); }
  static Error edge_not_found(EdgeId id) { return Error(Kind::EdgeNotFound, id.value); }
  static Error property_not_found(std::string s) { return Error(Kind::PropertyNotFound, std::move(s)); }
  static Error label_not_found(std::string s) { return Error(Kind::LabelNotFound, std::move(s)); }
  static Error type_mismatch(std::string expected, std::string found) {
    return Error(Kind::TypeMismatch, std::pair<std::string, std::string>(std::move(expected), std::move(found)));
  }
  static Error invalid_value(std::string s) { return Error(Kind::InvalidValue, std::move(s)); }
  static Error transaction(TransactionError e) { return Error(Kind::Transaction, std::move(e)); }
  static Error storage(StorageError e) { return Error(Kind::Storage, std::move(e)); }
  static Error query(QueryError e) { return Error(Kind::Query, std::make_shared<const QueryError>(std::move(e))); }
  // A query error of `kind` with no position: "{kind}: {message}".
  static Error query(QueryErrorKind kind, std::string message) {
    return query(QueryError{kind, std::move(message), std::nullopt, std::nullopt, std::nullopt});
  }
  static Error serialization(std::string s) { return Error(Kind::Serialization, std::move(s)); }
  static Error io(IoError e) { return Error(Kind::Io, std::move(e)); }
  static Error io_errno(int e, std::string path = {}) { return io(IoError::from_errno(e, std::move(path))); }
  static Error internal(std::string s) { return Error(Kind::Internal, std::move(s)); }
  // The work was asked to stop (Ctrl-C, a cancelled query) and did; it left nothing behind.
  static Error interrupted() { return Error(Kind::Interrupted, std::string()); }

  Kind kind() const { return kind_; }
  // The full display text ("Node not found: 5", "Query error: syntax error: ...").
  std::string to_string() const;

  // Payload access; the caller has checked kind().
  uint64_t id() const { return std::get<uint64_t>(payload_); }
  const std::string& text() const { return std::get<std::string>(payload_); }
  const TransactionError& as_transaction() const { return std::get<TransactionError>(payload_); }
  const StorageError& as_storage() const { return std::get<StorageError>(payload_); }
  const QueryError& as_query() const { return *std::get<std::shared_ptr<const QueryError>>(payload_); }
  const IoError& as_io() const { return std::get<IoError>(payload_); }
  // Names `path` in an errno failure that names none yet (a failure on a descriptor knows no
  // path; its caller does). Other errors are returned unchanged.
  Error at_path(std::string path) &&;

 private:
  using Payload = std::variant<uint64_t, std::string, std::pair<std::string, std::string>, TransactionError,
                               StorageError, std::shared_ptr<const QueryError>, IoError>;
  Error(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace korvane_common
