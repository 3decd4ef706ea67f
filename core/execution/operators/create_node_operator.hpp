// CreateNodeOperator: INSERT of a node. With an input, creates one node per input row (labels,
// then the properties from their sources) and emits the input rows copied (the columns below
// output_column) with the new node's id in output_column. Without an input, creates exactly one
// node on its first call (constant properties only) and emits one row holding its id; later
// calls give none until reset(). Keeps between calls: whether the input-less node was made.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/execution/operators/mutation.hpp"

namespace korvane_core::execution::operators::mutation {

class CreateNodeOperator final : public Operator {
 public:
  // `writer` must outlive the operator; `input` may be null.
  CreateNodeOperator(std::vector<std::string> labels, PropertyList properties, std::vector<LogicalType> output_schema,
                     GraphWriter& writer, OperatorPtr input, size_t output_column);

  OperatorResult next() override;
  void reset() override;
  std::string_view name() const override { return "CreateNode"; }

 private:
  std::vector<std::string> labels_;
  PropertyList properties_;
  std::vector<LogicalType> output_schema_;
  GraphWriter& writer_;
  OperatorPtr input_;
  size_t output_column_;
  bool executed_ = false;
  std::vector<PropertyWrite> values_;  // scratch, reused row after row
};

}  // namespace korvane_core::execution::operators::mutation
