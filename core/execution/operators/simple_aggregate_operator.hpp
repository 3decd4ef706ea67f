// SimpleAggregateOperator: aggregation without grouping. Consumes its whole input and emits
// exactly one row of finalized aggregates (also over an empty input), in columns of the
// declared types. Keeps between calls: the states and whether the row was emitted.
#pragma once

#include <vector>

#include "core/execution/operators/aggregate.hpp"
#include "core/execution/operators/operator.hpp"

namespace korvane_core::execution::operators {

class SimpleAggregateOperator final : public Operator {
 public:
  SimpleAggregateOperator(OperatorPtr child, std::vector<aggregate::AggregateExpr> aggregates,
                          std::vector<LogicalType> output_schema);

  OperatorResult next() override;
  void reset() override;
  std::string_view name() const override { return "SimpleAggregate"; }

 private:
  void fresh_states();

  OperatorPtr child_;
  std::vector<aggregate::AggregateExpr> aggregates_;
  std::vector<LogicalType> output_schema_;
  std::vector<aggregate::AggregateState> states_;
  bool done_ = false;
};

}  // namespace korvane_core::execution::operators
