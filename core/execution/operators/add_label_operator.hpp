// AddLabelOperator: adds each label to the node in node_column of each input row, in order. Emits
// one row per input batch: the number of labels added (Int64, column 0). Keeps nothing
// between calls.
#pragma once

#include <string>
#include <vector>

#include "core/execution/operators/mutation.hpp"

namespace korvane_core::execution::operators::mutation {

class AddLabelOperator final : public Operator {
 public:
  // `writer` must outlive the operator.
  AddLabelOperator(std::vector<std::string> labels, std::vector<LogicalType> output_schema, GraphWriter& writer,
                  OperatorPtr child, size_t node_column)
      : labels_(std::move(labels)), output_schema_(std::move(output_schema)), writer_(writer),
        child_(std::move(child)), node_column_(node_column) {}

  OperatorResult next() override {
    return change_labels(*child_, output_schema_, node_column_, labels_, writer_, true);
  }
  void reset() override { child_->reset(); }
  std::string_view name() const override { return "AddLabel"; }

 private:
  std::vector<std::string> labels_;
  std::vector<LogicalType> output_schema_;
  GraphWriter& writer_;
  OperatorPtr child_;
  size_t node_column_;
};

}  // namespace korvane_core::execution::operators::mutation
