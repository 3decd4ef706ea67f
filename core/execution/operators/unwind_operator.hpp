// UnwindOperator: for each input row whose list column holds a non-empty List, one output row
// per element: the row's other cells (in columns of their input kinds), then the element in the
// last column (its declared type). Every batch it returns holds exactly one row; the column at
// the list column's position holds no cell. Keeps between calls: the input batch, the row being
// unwound and the next element of its list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/execution/operators/operator.hpp"

namespace korvane_core::execution::operators {

class UnwindOperator final : public Operator {
 public:
  // output_schema: one type per input column, then the element column's type (only the count
  // and the last type are used).
  UnwindOperator(OperatorPtr child, size_t list_column, std::string variable, std::vector<LogicalType> output_schema)
      : child_(std::move(child)),
        list_column_(list_column),
        variable_(std::move(variable)),
        output_schema_(std::move(output_schema)) {}

  OperatorResult next() override;
  void reset() override;
  std::string_view name() const override { return "Unwind"; }

 private:
  DataChunk emit_row();

  OperatorPtr child_;
  size_t list_column_;
  std::string variable_;
  std::vector<LogicalType> output_schema_;
  struct State {
    std::optional<DataChunk> chunk;
    std::optional<Value> list;  // the List being unwound
    size_t row = 0;             // position (row order) in chunk
    size_t element = 0;         // next element of list
  } state_;
};

}  // namespace korvane_core::execution::operators
