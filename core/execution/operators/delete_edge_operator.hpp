// DeleteEdgeOperator: DELETE of the edge in edge_column of each input row. Emits one row per
// input batch: the number of edges deleted (Int64, column 0). Keeps nothing between calls.
#pragma once

#include <vector>

#include "core/execution/operators/mutation.hpp"

namespace korvane_core::execution::operators::mutation {

class DeleteEdgeOperator final : public Operator {
 public:
  // `writer` must outlive the operator.
  DeleteEdgeOperator(std::vector<LogicalType> output_schema, GraphWriter& writer, OperatorPtr child, size_t edge_column)
      : output_schema_(std::move(output_schema)), writer_(writer), child_(std::move(child)), edge_column_(edge_column) {}

  OperatorResult next() override;
  void reset() override { child_->reset(); }
  std::string_view name() const override { return "DeleteEdge"; }

 private:
  std::vector<LogicalType> output_schema_;
  GraphWriter& writer_;
  OperatorPtr child_;
  size_t edge_column_;
};

}  // namespace korvane_core::execution::operators::mutation
