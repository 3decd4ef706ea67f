/*
 * Inserts edges while it copies its input through. For each row, next() gives copy_per_row a
 * callback that resolves the two end nodes, fills values_ and calls the writer, whose new id goes
 * back for the output column. The first failure is returned from the callback as the row's error.
 */
#include "core/execution/operators/create_edge_operator.hpp"

#include <limits>

namespace korvane_core::execution::operators::mutation {

CreateEdgeOperator::CreateEdgeOperator(std::optional<size_t> output_column, std::string edge_type,
                                       PropertyList properties, std::vector<LogicalType> output_schema,
                                       GraphWriter& writer, OperatorPtr child, size_t from_column, size_t to_column)
    : output_column_(output_column),
      edge_type_(std::move(edge_type)),
      properties_(std::move(properties)),
      output_schema_(std::move(output_schema)),
      writer_(writer),
      child_(std::move(child)),
      from_column_(from_column),
      to_column_(to_column) {}

OperatorResult CreateEdgeOperator::next() {
  // The third argument bounds the input columns that are copied; the largest size_t leaves none
  // out, where CreateNodeOperator passes its output column.
  return copy_per_row(
      *child_, output_schema_, std::numeric_limits<size_t>::max(), output_column_,
      [&](const DataChunk& in, size_t row) -> std::expected<std::optional<uint64_t>, OperatorError> {
        // Both cells must be there before either is checked for its kind.
        auto src_cell = id_cell(in, from_column_, row, IdRole::From);
        if (!src_cell) return std::unexpected(std::move(src_cell.error()));
        auto dst_cell = id_cell(in, to_column_, row, IdRole::To);
        if (!dst_cell) return std::unexpected(std::move(dst_cell.error()));
        auto src = id_of(*src_cell, IdRole::From);
        if (!src) return std::unexpected(std::move(src.error()));
        auto dst = id_of(*dst_cell, IdRole::To);
        if (!dst) return std::unexpected(std::move(dst.error()));
        // Values are gathered only after both ids have passed, so a row with a bad end never
        // reaches the writer.
        property_values(properties_, &in, row, false, values_);
        auto id = writer_.create_edge(NodeId(*src), NodeId(*dst), edge_type_, values_);
        if (!id) return std::unexpected(OperatorError::engine(std::move(id.error())));
        return id->value;
      });
}

}  // namespace korvane_core::execution::operators::mutation
