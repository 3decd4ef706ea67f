/*
 * Folds the child's rows into one running state per aggregate, then finalizes the states into a
 * row. The constructor and reset both build the states through fresh_states, and done_ makes pulls
 * after that row report exhaustion.
 */
#include "core/execution/operators/simple_aggregate_operator.hpp"

namespace korvane_core::execution::operators {

SimpleAggregateOperator::SimpleAggregateOperator(OperatorPtr child, std::vector<aggregate::AggregateExpr> aggregates,
                                                 std::vector<LogicalType> output_schema)
    : child_(std::move(child)), aggregates_(std::move(aggregates)), output_schema_(std::move(output_schema)) {
  fresh_states();
}

void SimpleAggregateOperator::fresh_states() {
  // States stand in the order of aggregates_; without the clear, a reset would leave the old
  // totals in front of the new states.
  states_.clear();
  for (const aggregate::AggregateExpr& a : aggregates_) {
    states_.push_back(aggregate::AggregateState::make(a.function, a.distinct));
  }
}

OperatorResult SimpleAggregateOperator::next() {
  if (done_) return exhausted();
  for (;;) {
    OperatorResult in = child_->next();
    if (!in) return in;
    if (!*in) break;
    const DataChunk& chunk = **in;
    chunk.for_each_row([&](size_t row) { aggregate::feed_row(aggregates_, chunk, row, states_.data()); });
  }
  // An error held in a state surfaces only once the input has ended; the first in aggregate order
  // is returned and no row is built.
  for (const aggregate::AggregateState& state : states_) {
    if (std::optional<OperatorError> e = state.error()) return failed(std::move(*e));
  }
  DataChunk out = DataChunk::with_capacity(output_schema_, 1);
  for (size_t k = 0; k < states_.size() && k < out.column_count(); ++k) out.columns[k].push_value(states_[k].finalize());
  out.count = 1;
  done_ = true;
  return emit(std::move(out));
}

void SimpleAggregateOperator::reset() {
  child_->reset();
  fresh_states();
  done_ = false;
}

}  // namespace korvane_core::execution::operators
