// FilterOperator: passes on only the rows of its input for which the predicate holds. Batches
// are filtered in place: the passing rows become the batch's selection (narrowing any it had)
// and no column is copied; a batch with no passing row is dropped and the next one pulled, in a
// loop. Keeps nothing between calls beyond the predicate's reusable buffers.
#pragma once

#include <memory>

#include "core/execution/expression/expression_predicate.hpp"
#include "core/execution/operators/operator.hpp"

namespace korvane_core::execution::operators {

class FilterOperator final : public Operator {
 public:
  FilterOperator(OperatorPtr child, std::unique_ptr<Predicate> predicate)
      : child_(std::move(child)), predicate_(std::move(predicate)) {}

  OperatorResult next() override;
  void reset() override { child_->reset(); }
  std::string_view name() const override { return "Filter"; }

  const Predicate& predicate() const { return *predicate_; }

 private:
  OperatorPtr child_;
  std::unique_ptr<Predicate> predicate_;
  Selection spare_;  // the row list of a batch that came without a selection and kept no row
};

}  // namespace korvane_core::execution::operators
