/*
 * Lets the child's batches flow by while counting their rows against the limit, copying only when
 * one must be cut.
 */
#include "core/execution/operators/limit_operator.hpp"

namespace korvane_core::execution::operators {

OperatorResult LimitOperator::next() {
  if (state_.returned >= limit_) return exhausted();
  // Cannot wrap, since returned is below limit_ here. With limit 10, two batches of 6 leave 4 for
  // the second.
  const uint64_t allowed = limit_ - state_.returned;
  for (;;) {
    OperatorResult in = child_->next();
    if (!in || !*in) return in;
    const uint64_t n = (*in)->row_count();
    if (n == 0) continue;
    if (n <= allowed) {
      state_.returned += n;
      return in;
    }
    state_.returned = limit_;
    return emit(copy_rows(**in, 0, allowed));
  }
}

void LimitOperator::reset() {
  child_->reset();
  state_ = {};
}

}  // namespace korvane_core::execution::operators
