// DeleteNodeOperator: DELETE of the node in node_column of each input row; with detach, the
// node's edges are deleted first. Emits one row per input batch: the number of nodes deleted
// (Int64, column 0). Keeps nothing between calls.
#pragma once

#include <vector>

#include "core/execution/operators/mutation.hpp"

namespace korvane_core::execution::operators::mutation {

class DeleteNodeOperator final : public Operator {
 public:
  // `writer` must outlive the operator.
  DeleteNodeOperator(std::vector<LogicalType> output_schema, GraphWriter& writer, OperatorPtr child, size_t node_column,
                     bool detach)
      : output_schema_(std::move(output_schema)), writer_(writer), child_(std::move(child)), node_column_(node_column),
        detach_(detach) {}

  OperatorResult next() override;
  void reset() override { child_->reset(); }
  std::string_view name() const override { return "DeleteNode"; }

 private:
  std::vector<LogicalType> output_schema_;
  GraphWriter& writer_;
  OperatorPtr child_;
  size_t node_column_;
  bool detach_;
};

}  // namespace korvane_core::execution::operators::mutation
