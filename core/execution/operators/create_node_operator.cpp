/*
 * Inserts nodes in one of two modes, chosen by whether input_ is set. With an input, a callback
 * run through copy_per_row makes a node from each row; without one, next() builds a single row
 * itself, and executed_ keeps it from doing so twice. Both modes fill values_ just before calling
 * the writer.
 */
#include "core/execution/operators/create_node_operator.hpp"

namespace korvane_core::execution::operators::mutation {

CreateNodeOperator::CreateNodeOperator(std::vector<std::string> labels, PropertyList properties,
                                       std::vector<LogicalType> output_schema, GraphWriter& writer, OperatorPtr input,
                                       size_t output_column)
    : labels_(std::move(labels)),
      properties_(std::move(properties)),
      output_schema_(std::move(output_schema)),
      writer_(writer),
      input_(std::move(input)),
      output_column_(output_column) {}

OperatorResult CreateNodeOperator::next() {
  if (input_) {
    return copy_per_row(*input_, output_schema_, output_column_, output_column_,
                        [&](const DataChunk& in, size_t row) -> std::expected<std::optional<uint64_t>, OperatorError> {
                          property_values(properties_, &in, row, false, values_);
                          auto id = writer_.create_node(labels_, values_);
                          if (!id) return std::unexpected(OperatorError::engine(std::move(id.error())));
                          return id->value;
                        });
  }
  if (executed_) return exhausted();
  // Set before the write, so after a failed create_node the next call reports the end and does not
  // try again until reset().
  executed_ = true;
  property_values(properties_, nullptr, 0, true, values_);
  auto id = writer_.create_node(labels_, values_);
  if (!id) return failed(OperatorError::engine(std::move(id.error())));
  DataChunk out = DataChunk::with_capacity(output_schema_, 1);
  // With three columns and output_column_ 1, the row comes out as null, id, null.
  for (size_t c = 0; c < out.column_count(); ++c) {
    if (c == output_column_) {
      out.columns[c].push_value(Value::int64(static_cast<int64_t>(id->value)));
    } else {
      out.columns[c].push_null();
    }
  }
  out.count = 1;
  return emit(std::move(out));
}

void CreateNodeOperator::reset() {
  if (input_) input_->reset();
  executed_ = false;
}

}  // namespace korvane_core::execution::operators::mutation
