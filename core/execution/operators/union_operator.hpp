// UnionOperator: the concatenation of its inputs, drained in list order; batches pass unchanged
// and duplicates stay. Keeps between calls: the index of the input being drained.
#pragma once

#include <vector>

#include "core/execution/operators/operator.hpp"

namespace korvane_core::execution::operators {

class UnionOperator final : public Operator {
 public:
  explicit UnionOperator(std::vector<OperatorPtr> children) : children_(std::move(children)) {}

  OperatorResult next() override;
  void reset() override;
  std::string_view name() const override { return "Union"; }

 private:
  std::vector<OperatorPtr> children_;
  struct State {
    size_t current = 0;
  } state_;
};

}  // namespace korvane_core::execution::operators
