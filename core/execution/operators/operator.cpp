/*
 * Translates an operator's failure into the engine error that gets reported, choosing by kind.
 */
#include "core/execution/operators/operator.hpp"

namespace korvane_core::execution::operators {

korvane_common::Error OperatorError::to_error() const {
  switch (kind_) {
    case Kind::TypeMismatch: return korvane_common::Error::type_mismatch(text_, found_);
    case Kind::ColumnNotFound: return korvane_common::Error::invalid_value("Column not found: " + text_);
    case Kind::Execution: break;
    // Only engine() builds this kind, and it fills engine_, so the original error is copied out.
    case Kind::Engine: return *engine_;
  }
  return korvane_common::Error::internal(text_);
}

}  // namespace korvane_core::execution::operators
