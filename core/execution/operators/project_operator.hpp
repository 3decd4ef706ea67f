// ProjectOperator: computes one output column per item from each input batch: a copy of an input
// column (which keeps that column's kind), a constant, or a property of the node or edge whose
// id stands in an input column (Null when not visible or missing). Emits as many rows as the
// input batch has, no selection. Property items read the store under the reader's view, one
// store call per item and batch. Keeps nothing between calls.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/execution/operators/operator.hpp"
#include "core/graph/lpg/lpg_store.hpp"

namespace korvane_core::execution::operators {

struct ProjectExpr {
  struct Column { size_t index; };
  struct Constant { Value value; };
  struct PropertyAccess { size_t column; std::string property; };
  std::variant<Column, Constant, PropertyAccess> item;

  static ProjectExpr column(size_t index) { return {Column{index}}; }
  static ProjectExpr constant(Value v) { return {Constant{std::move(v)}}; }
  static ProjectExpr property_access(size_t column, std::string property) {
    return {PropertyAccess{column, std::move(property)}};
  }
};

class ProjectOperator final : public Operator {
 public:
  // Without a store: property items fail at run time. `output_types` has one type per item.
  ProjectOperator(OperatorPtr child, std::vector<ProjectExpr> projections, std::vector<LogicalType> output_types);
  // With a store, read under `view`.
  ProjectOperator(OperatorPtr child, std::vector<ProjectExpr> projections, std::vector<LogicalType> output_types,
                  std::shared_ptr<const LpgStore> store, korvane_common::ReadView view);

  OperatorResult next() override;
  void reset() override { child_->reset(); }
  std::string_view name() const override { return "Project"; }

 private:
  // Output column `out` of property item p for the rows of `in`.
  void fill_property(const DataChunk& in, const ProjectExpr::PropertyAccess& p, const korvane_common::PropertyKey& key,
                     ValueVector& out);

  OperatorPtr child_;
  std::vector<ProjectExpr> projections_;
  std::vector<LogicalType> output_types_;
  std::vector<korvane_common::PropertyKey> keys_;  // per item: the property's key (property items)
  std::shared_ptr<const LpgStore> store_;
  korvane_common::ReadView view_;
  // Scratch buffers reused from batch to batch.
  std::vector<size_t> rows_;
  std::vector<NodeId> nodes_;
  std::vector<EdgeId> edges_;
  std::vector<std::optional<Value>> values_;
};

}  // namespace korvane_core::execution::operators
