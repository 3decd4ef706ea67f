// Operator: the pull interface of every physical operator. The caller asks for the next batch
// until the operator says it is exhausted; an operator owns its inputs (destroying it destroys
// them), is driven by one caller at a time, and keeps its configuration fixed from construction,
// so reset() returns it to its first state (inputs reset too) and pulling starts over.
// Failures are values: next() returns an OperatorError and never throws on bad data.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/utils/error.hpp"
#include "common/utils/interrupt.hpp"
#include "core/execution/data_chunk.hpp"

namespace korvane_core::execution::operators {

using execution::DataChunk;

class OperatorError {
 public:
  enum class Kind : uint8_t { TypeMismatch = 0, ColumnNotFound = 1, Execution = 2, Engine = 3 };

  static OperatorError type_mismatch(std::string expected, std::string found) {
    return OperatorError(Kind::TypeMismatch, std::move(expected), std::move(found));
  }
  // `text` names the column ("Column 3 not found", "Column 3", ...: each operator's own text).
  static OperatorError column_not_found(std::string text) { return OperatorError(Kind::ColumnNotFound, std::move(text), {}); }
  static OperatorError execution(std::string text) { return OperatorError(Kind::Execution, std::move(text), {}); }
  // A failure of the engine below the operator (a write it could not make), passed on unchanged;
  // the text is the error's display text.
  static OperatorError engine(korvane_common::Error error) {
    OperatorError e(Kind::Engine, error.to_string(), {});
    e.engine_ = std::make_shared<const korvane_common::Error>(std::move(error));
    return e;
  }

  Kind kind() const { return kind_; }
  // ColumnNotFound and Execution: the text; TypeMismatch: the expected text; Engine: the
  // error's display text.
  const std::string& text() const { return text_; }
  const std::string& found() const { return found_; }  // TypeMismatch only

  // The engine's error the executor reports: Error::type_mismatch with the same two texts,
  // Error::invalid_value("Column not found: {text}"), Error::internal(text), or the engine's
  // own error.
  korvane_common::Error to_error() const;

  bool operator==(const OperatorError&) const = default;

 private:
  OperatorError(Kind kind, std::string text, std::string found)
      : kind_(kind), text_(std::move(text)), found_(std::move(found)) {}
  Kind kind_;
  std::string text_;
  std::string found_;
  std::shared_ptr<const korvane_common::Error> engine_;  // Engine only
};

// A batch, nothing (the operator is exhausted), or a failure.
using OperatorResult = std::expected<std::optional<DataChunk>, OperatorError>;

inline OperatorResult exhausted() { return std::optional<DataChunk>(); }
inline OperatorResult emit(DataChunk chunk) { return std::optional<DataChunk>(std::move(chunk)); }
inline OperatorResult failed(OperatorError e) { return std::unexpected<OperatorError>(std::move(e)); }
// The operators whose one call can do long work (sources, expansion, joins) poll this once per
// call: true when the work on this thread was asked to stop (common/utils/interrupt.hpp).
inline bool stop_requested() { return korvane_common::interrupt_requested(); }
inline OperatorResult interrupted() { return failed(OperatorError::engine(korvane_common::Error::interrupted())); }

class Operator {
 public:
  virtual ~Operator() = default;
  virtual OperatorResult next() = 0;
  virtual void reset() = 0;
  // The display name ("Scan", "Filter", ...), a static text.
  virtual std::string_view name() const = 0;
};

using OperatorPtr = std::unique_ptr<Operator>;

}  // namespace korvane_core::execution::operators
