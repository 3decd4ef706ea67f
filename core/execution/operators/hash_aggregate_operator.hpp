// HashAggregateOperator: grouped aggregation. Consumes its whole input, groups the rows by the
// values of the group columns (keys as DISTINCT takes them, floats by their bits) and keeps one
// state per aggregate and group; then emits one row per group, in batches of up to 2048: the
// group's key values as its first row held them (a list as the list), then the finalized
// aggregates. A group column takes the kind of the input column it comes from; aggregate columns
// their declared types.
// Groups come out in the order they were first met. Keeps between calls: the groups and the
// emission position.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/execution/operators/aggregate.hpp"
#include "core/execution/operators/operator.hpp"
#include "core/execution/row_key.hpp"

namespace korvane_core::execution::operators {

class HashAggregateOperator final : public Operator {
 public:
  // output_schema: one type per group column, then one per aggregate.
  HashAggregateOperator(OperatorPtr child, std::vector<size_t> group_columns,
                        std::vector<aggregate::AggregateExpr> aggregates, std::vector<LogicalType> output_schema);

  OperatorResult next() override;
  void reset() override;
  std::string_view name() const override { return "HashAggregate"; }

 private:
  OperatorPtr child_;
  std::optional<std::vector<size_t>> group_columns_;
  std::vector<aggregate::AggregateExpr> aggregates_;
  std::vector<LogicalType> output_schema_;
  struct State {
    bool aggregated = false;
    KeySet groups{true, false};                  // group number by key
    std::vector<Value> keys;                     // group-major, one per group column
    std::vector<aggregate::AggregateState> states;  // group-major, one per aggregate
    std::optional<std::vector<LogicalType>> output_types;
    size_t next_group = 0;
  } state_;
  std::string key_;  // scratch
  // Scratch of one batch: its physical rows and each one's group, in row order.
  std::vector<uint32_t> rows_;
  std::vector<uint32_t> groups_;
};

}  // namespace korvane_core::execution::operators
