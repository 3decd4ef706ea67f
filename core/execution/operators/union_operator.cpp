/*
 * Each call asks the current input again; a batch or an error returns at once, and only an end of
 * stream moves the index on.
 */
#include "core/execution/operators/union_operator.hpp"

namespace korvane_core::execution::operators {

OperatorResult UnionOperator::next() {
  while (state_.current < children_.size()) {
    OperatorResult in = children_[state_.current]->next();
    if (!in || *in) return in;
    ++state_.current;
  }
  return exhausted();
}

void UnionOperator::reset() {
  for (OperatorPtr& child : children_) child->reset();
  state_ = {};
}

}  // namespace korvane_core::execution::operators
