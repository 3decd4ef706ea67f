/*
 * Turns each element of a list column into a one-row batch, the element last, beside cells copied
 * from its row. next() looks for a row with a non-empty list and keeps batch, row, list and
 * element position in the state, from which emit_row() builds one batch and advances. Rows whose
 * cell is missing, empty or not a list yield nothing.
 */
#include "core/execution/operators/unwind_operator.hpp"

namespace korvane_core::execution::operators {

DataChunk UnwindOperator::emit_row() {
  State& s = state_;
  const DataChunk& in = *s.chunk;
  const Value element = s.list->as_list()[s.element];
  const size_t ncols = output_schema_.size();
  std::vector<LogicalType> types = output_schema_;
  for (size_t i = 0; i + 1 < ncols && i < in.column_count(); ++i) types[i] = in.columns[i].data_type();
  // One row per batch: room for one row is all a batch needs.
  DataChunk out = DataChunk::with_capacity(types, 1);
  const size_t row = in.physical_row(s.row);
  for (size_t i = 0; i < in.column_count() && i < ncols; ++i) {
    if (i == list_column_) continue;
    if (std::optional<Value> v = in.columns[i].get_value(row)) out.columns[i].push_value(std::move(*v));
  }
  if (ncols > 0) out.columns[ncols - 1].push_value(element);
  out.count = 1;
  // Past the last element the row advances here, so next() resumes scanning at the following row:
  // [7, 8] gives two batches, and the second clears the list.
  if (++s.element == s.list->as_list().size()) {
    s.list.reset();
    s.element = 0;
    ++s.row;
  }
  return out;
}

OperatorResult UnwindOperator::next() {
  State& s = state_;
  if (stop_requested()) return interrupted();
  if (s.chunk && s.list && s.element < s.list->as_list().size()) return emit(emit_row());
  s.element = 0;
  s.list.reset();
  for (;;) {
    if (!s.chunk) {
      OperatorResult in = child_->next();
      if (!in || !*in) return in;
      s.chunk = std::move(**in);
      s.row = 0;
    }
    const DataChunk& chunk = *s.chunk;
    if (list_column_ < chunk.column_count()) {
      for (; s.row < chunk.row_count(); ++s.row) {
        std::optional<Value> cell = chunk.columns[list_column_].get_value(chunk.physical_row(s.row));
        if (cell && cell->tag() == Value::Tag::List && !cell->as_list().empty()) {
          // emit_row() reads element 0 unchecked, which the non-empty test above makes valid.
          s.list = std::move(cell);
          return emit(emit_row());
        }
      }
    }
    s.chunk.reset();
  }
}

void UnwindOperator::reset() {
  child_->reset();
  state_ = {};
}

}  // namespace korvane_core::execution::operators
