/*
 * Counts rows off the front of the child's stream, then hands its batches on.
 */
#include "core/execution/operators/skip_operator.hpp"

namespace korvane_core::execution::operators {

OperatorResult SkipOperator::next() {
  while (state_.skipped < skip_) {
    OperatorResult in = child_->next();
    if (!in || !*in) return in;
    const DataChunk& chunk = **in;
    const uint64_t n = chunk.row_count();
    const uint64_t still = skip_ - state_.skipped;
    // With skip_ 5 and batches of 3 and 4 rows, the first goes whole; the second meets still = 2
    // and yields its last 2 rows.
    if (n <= still) {
      state_.skipped += n;
      continue;
    }
    state_.skipped = skip_;
    return emit(copy_rows(chunk, still, n - still));
  }
  return child_->next();
}

void SkipOperator::reset() {
  child_->reset();
  state_ = {};
}

}  // namespace korvane_core::execution::operators
