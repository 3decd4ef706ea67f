// LimitOperator: passes at most `limit` rows of its input (rows counted by the row rule), then
// stops pulling it. Batches that fit pass untouched, selection included; batches without rows
// are dropped; the batch the limit falls in is cut to its first rows (input column kinds, no
// selection). Keeps between calls: the number of rows passed.
#pragma once

#include "core/execution/operators/operator.hpp"

namespace korvane_core::execution::operators {

class LimitOperator final : public Operator {
 public:
  LimitOperator(OperatorPtr child, uint64_t limit) : child_(std::move(child)), limit_(limit) {}

  OperatorResult next() override;
  void reset() override;
  std::string_view name() const override { return "Limit"; }

 private:
  OperatorPtr child_;
  uint64_t limit_;
  struct State {
    uint64_t returned = 0;
  } state_;
};

}  // namespace korvane_core::execution::operators
