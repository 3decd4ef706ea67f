#include "core/execution/operators/distinct_operator.hpp"

namespace korvane_core::execution::operators {

OperatorResult DistinctOperator::next() {
  for (;;) {
    OperatorResult in_result = child_->next();
    if (!in_result || !*in_result) return in_result;
    const DataChunk& in = **in_result;
    DataChunk out = DataChunk::with_capacity(in.column_types(), kBatchSize);
    uint64_t appended = 0;
    in.for_each_row([&](size_t row) {
      key_.clear();
      append_row_key(in.columns, row, key_columns_, key_);
      if (!seen_.insert(key_).second) return;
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
