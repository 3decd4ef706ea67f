// What the mutation operators (create and delete of nodes and edges, label changes, SET) share:
// where a property's value comes from, how an id is read from a row (with the texts of its
// errors), and the two shapes of their output, the input rows copied (with a new id) or one
// count row per input batch. Each operator pulls exactly one input batch per call and answers it
// with one output batch; a failure at a row ends the call there, and the changes made for
// earlier rows stay. The operators change the graph only through their GraphWriter, which also
// decides the stamps of what they create and delete.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/execution/graph_writer.hpp"
#include "core/execution/operators/operator.hpp"

namespace korvane_core::execution::operators::mutation {

// Where a property's value comes from: an input column (Null when the index is not a column of
// the batch or the row has no cell there) or a constant.
struct PropertySource {
  enum class Kind : uint8_t { Column = 0, Constant = 1 };
  static PropertySource from_column(size_t index) { return PropertySource{Kind::Column, index, {}}; }
  static PropertySource constant(Value value) { return PropertySource{Kind::Constant, 0, std::move(value)}; }

  Value value_for(const DataChunk& chunk, size_t row) const;

  Kind kind;
  size_t column;
  Value value;
};

// (key, source) pairs, applied in order.
using PropertyList = std::vector<std::pair<std::string, PropertySource>>;

// Fills `out` with the row's property values (keys borrowed from `list`); with `constants_only`,
// column sources are left out.
void property_values(const PropertyList& list, const DataChunk* chunk, size_t row, bool constants_only,
                     std::vector<PropertyWrite>& out);

// The column an id is read from names the error texts.
enum class IdRole : uint8_t { Node, Edge, Entity, From, To };

// The row's cell in the id column; ColumnNotFound "node column {}" (edge, entity, from, to)
// when the index is not a column of the batch or the row has no cell there.
std::expected<Value, OperatorError> id_cell(const DataChunk& chunk, size_t column, size_t row, IdRole role);
// The id in a cell: TypeMismatch, expected "Int64 (node ID)" (from, to), "Int64 (edge ID)" or
// "Int64 (entity ID)", found the value's debug text, for anything but an Int64.
std::expected<uint64_t, OperatorError> id_of(const Value& cell, IdRole role);
std::expected<uint64_t, OperatorError> read_id(const DataChunk& chunk, size_t column, size_t row, IdRole role);

// A batch for the input's rows copied: column j takes input column j's kind when it receives
// copies of it (j below `copied`, the number of input columns copied, and not the id column),
// else its declared type; capacity = the input's row count.
DataChunk copy_output(const DataChunk& in, std::span<const LogicalType> schema, size_t copied,
                      std::optional<size_t> id_column);
// Appends the row: the id (as Int64) into `id_column` when given and present, input cells into
// the other columns below `copied`, Null into every other column.
void append_copied_row(const DataChunk& in, size_t row, size_t copied, std::optional<size_t> id_column,
                       std::optional<uint64_t> id, DataChunk& out);
// One row holding Int64 of the count in column 0 (when there is one), capacity 1.
DataChunk count_row(std::span<const LogicalType> schema, uint64_t count);

// Pulls one batch and, for each of its rows, reads the id in `column` and adds what `apply`(id)
// returns (a count, or an Error) to the batch's count; answers with the count row.
template <class F>
OperatorResult count_per_row(Operator& child, std::span<const LogicalType> schema, size_t column, IdRole role,
                             F&& apply) {
  OperatorResult pulled = child.next();
  if (!pulled || !*pulled) return pulled;
  const DataChunk& in = **pulled;
  uint64_t count = 0;
  for (size_t i = 0, n = in.row_count(); i < n; ++i) {
    auto id = read_id(in, column, in.physical_row(i), role);
    if (!id) return failed(std::move(id.error()));
    korvane_common::Result<uint64_t> added = apply(*id);
    if (!added) return failed(OperatorError::engine(std::move(added.error())));
    count += *added;
  }
  return emit(count_row(schema, count));
}

// Pulls one batch and adds (add) or removes each label, in order, on the node in `column` of
// every row; answers with the count row of the labels that changed.
OperatorResult change_labels(Operator& child, std::span<const LogicalType> schema, size_t column,
                             std::span<const std::string> labels, GraphWriter& writer, bool add);

// AddLabelOperator (kAdd) and RemoveLabelOperator: each label added to (removed from) the node in
// node_column of each input row, in order. Emits one row per input batch: the number of labels
// that changed (Int64, column 0). Keeps nothing between calls.
template <bool kAdd>
class LabelOperator final : public Operator {
 public:
  // `writer` must outlive the operator.
  LabelOperator(std::vector<std::string> labels, std::vector<LogicalType> output_schema, GraphWriter& writer,
                OperatorPtr child, size_t node_column)
      : labels_(std::move(labels)), output_schema_(std::move(output_schema)), writer_(writer),
        child_(std::move(child)), node_column_(node_column) {}

  OperatorResult next() override { return change_labels(*child_, output_schema_, node_column_, labels_, writer_, kAdd); }
  void reset() override { child_->reset(); }
  std::string_view name() const override { return kAdd ? "AddLabel" : "RemoveLabel"; }

 private:
  std::vector<std::string> labels_;
  std::vector<LogicalType> output_schema_;
  GraphWriter& writer_;
  OperatorPtr child_;
  size_t node_column_;
};

// Pulls one batch and answers with its rows copied: for each row `apply`(row) returns the id to
// store in `id_column` (none to store none) or an OperatorError.
template <class F>
OperatorResult copy_per_row(Operator& child, std::span<const LogicalType> schema, size_t copied_limit,
                            std::optional<size_t> id_column, F&& apply) {
  OperatorResult pulled = child.next();
  if (!pulled || !*pulled) return pulled;
  const DataChunk& in = **pulled;
  const size_t copied = std::min({in.column_count(), schema.size(), copied_limit});
  DataChunk out = copy_output(in, schema, copied, id_column);
  for (size_t i = 0, n = in.row_count(); i < n; ++i) {
    const size_t row = in.physical_row(i);
    std::expected<std::optional<uint64_t>, OperatorError> id = apply(in, row);
    if (!id) return failed(std::move(id.error()));
    append_copied_row(in, row, copied, id_column, *id, out);
  }
  return emit(std::move(out));
}

}  // namespace korvane_core::execution::operators::mutation
