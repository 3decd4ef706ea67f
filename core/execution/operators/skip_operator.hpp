// SkipOperator: drops the first `skip` rows of its input (rows counted by the row rule). Batches
// wholly inside the skipped range are discarded, the one batch the boundary falls in is rebuilt
// from its remaining rows (input column kinds, no selection), and every later batch passes
// through untouched, selection included. Keeps between calls: the number of rows dropped.
#pragma once

#include "core/execution/operators/operator.hpp"

namespace korvane_core::execution::operators {

class SkipOperator final : public Operator {
 public:
  SkipOperator(OperatorPtr child, uint64_t skip) : child_(std::move(child)), skip_(skip) {}

  OperatorResult next() override;
  void reset() override;
  std::string_view name() const override { return "Skip"; }

 private:
  OperatorPtr child_;
  uint64_t skip_;
  struct State {
    uint64_t skipped = 0;
  } state_;
};

}  // namespace korvane_core::execution::operators
