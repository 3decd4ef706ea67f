// Errors towards Python: the Python layer's own error value, PyKorvaneError, and the one place
// where an engine Error and a PyKorvaneError become Python exceptions. The module defines no
// exception class: Conversion becomes ValueError, every other kind RuntimeError, with the message
// as the exception's single argument.
#pragma once

#include <string>
#include <utility>

#include "common/utils/error.hpp"
#include "python/binding.hpp"

namespace korvane {

// Plain data (one kind, one message): may be made on any thread; raising it needs the interpreter lock.
class PyKorvaneError {
 public:
  enum class Kind : uint8_t { Database, Query, Conversion, Transaction, Raised, Interrupted };

  static PyKorvaneError database(std::string message) { return {Kind::Database, std::move(message)}; }
  static PyKorvaneError query(std::string message) { return {Kind::Query, std::move(message)}; }
  static PyKorvaneError conversion(std::string message) { return {Kind::Conversion, std::move(message)}; }
  static PyKorvaneError transaction(std::string message) { return {Kind::Transaction, std::move(message)}; }
  // The Python exception already set stands and reaches the caller unchanged (a
  // KeyboardInterrupt, SystemExit or MemoryError raised by Python code that a conversion ran);
  // raising this error sets nothing. Only made with the interpreter lock held.
  static PyKorvaneError raised() { return {Kind::Raised, {}}; }
  // The call was asked to stop (Ctrl-C) and did: raised as KeyboardInterrupt.
  static PyKorvaneError interrupted() { return {Kind::Interrupted, {}}; }

  // A transaction or query error keeps only the inner error's own text (no "Transaction error: "
  // or "Query error: " prefix); every other error its full display text.
  static PyKorvaneError from(korvane_common::Error error);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // Borrowed: PyExc_ValueError, PyExc_KeyboardInterrupt or PyExc_RuntimeError (none for Raised).
  PyObject* python_type() const;

 private:
  PyKorvaneError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// Set the error as the current Python exception; return an empty PyRef, so that a member can
// `return raise(error);`.
PyRef raise(const PyKorvaneError& error);
PyRef raise(korvane_common::Error error);

}  // namespace korvane
