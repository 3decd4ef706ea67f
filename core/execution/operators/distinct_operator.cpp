/*
 * Drops repeated rows by trying to insert each row's key into seen_ and copying the row only when
 * the key was new. The set outlives each batch, so a repeat is caught however far apart the two
 * rows are. reset() must clear it along with the child, or a second run would lose its rows.
 */
#include "core/execution/operators/distinct_operator.hpp"

namespace korvane_core::execution::operators {

OperatorResult DistinctOperator::next() {
  for (;;) {
    OperatorResult in_result = child_->next();
    if (!in_result || !*in_result) return in_result;
    const DataChunk& in = **in_result;
    DataChunk out = DataChunk::with_capacity(in.column_types(), kBatchSize);
    uint64_t appended = 0;
    // A key of one integer-like column is looked up by its integer, without encoding it.
    const ValueVector* single = nullptr;
    if (key_columns_ ? key_columns_->size() == 1 && (*key_columns_)[0] < in.column_count() : in.column_count() == 1) {
      single = &in.columns[key_columns_ ? (*key_columns_)[0] : 0];
    }
    in.for_each_row([&](size_t row) {
      // A cell that yields no integer falls back to the encoded key, so one column may use both
      // ways.
      const std::optional<int64_t> integer = single ? integer_key_cell(*single, row) : std::nullopt;
      bool fresh;
      if (integer) {
        fresh = seen_.insert_int(*integer).second;
      } else {
        key_.clear();
        append_row_key(in.columns, row, key_columns_, key_);
        fresh = seen_.insert(key_).second;
      }
      if (!fresh) return;
      append_row(in, row, out);
      ++appended;
    });
    if (appended == 0) continue;
    out.count = appended;
    return emit(std::move(out));
  }
}

void DistinctOperator::reset() {
  child_->reset();
  seen_.clear();
}

}  // namespace korvane_core::execution::operators
