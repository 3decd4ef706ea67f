// SetPropertyOperator: SET of properties on the node (or, with is_edge, the edge) in
// entity_column of each input row, each (key, source) in order, so of two entries with one key
// the later wins. Emits the input rows copied, unchanged. Keeps nothing between calls.
#pragma once

#include <vector>

#include "core/execution/operators/mutation.hpp"

namespace korvane_core::execution::operators::mutation {

class SetPropertyOperator final : public Operator {
 public:
  // `writer` must outlive the operator.
  SetPropertyOperator(PropertyList properties, std::vector<LogicalType> output_schema, GraphWriter& writer,
                      OperatorPtr child, size_t entity_column, bool is_edge)
      : properties_(std::move(properties)), output_schema_(std::move(output_schema)), writer_(writer),
        child_(std::move(child)), entity_column_(entity_column), is_edge_(is_edge) {}

  OperatorResult next() override;
  void reset() override { child_->reset(); }
  std::string_view name() const override { return "SetProperty"; }

 private:
  PropertyList properties_;
  std::vector<LogicalType> output_schema_;
  GraphWriter& writer_;
  OperatorPtr child_;
  size_t entity_column_;
  bool is_edge_;
};

}  // namespace korvane_core::execution::operators::mutation
