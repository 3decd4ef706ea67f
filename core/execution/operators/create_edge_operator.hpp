// CreateEdgeOperator: INSERT of an edge per input row, from the node in from_column to the node
// in to_column, with its type and properties. Emits the input rows copied, with the new edge's
// id in output_column when there is one. Keeps nothing between calls.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/execution/operators/mutation.hpp"

namespace korvane_core::execution::operators::mutation {

class CreateEdgeOperator final : public Operator {
 public:
  // `writer` must outlive the operator.
  CreateEdgeOperator(std::optional<size_t> output_column, std::string edge_type, PropertyList properties,
                     std::vector<LogicalType> output_schema, GraphWriter& writer, OperatorPtr child,
                     size_t from_column, size_t to_column);

  OperatorResult next() override;
  void reset() override { child_->reset(); }
  std::string_view name() const override { return "CreateEdge"; }

 private:
  std::optional<size_t> output_column_;
  std::string edge_type_;
  PropertyList properties_;
  std::vector<LogicalType> output_schema_;
  GraphWriter& writer_;
  OperatorPtr child_;
  size_t from_column_;
  size_t to_column_;
  std::vector<PropertyWrite> values_;  // scratch
};

}  // namespace korvane_core::execution::operators::mutation
