#include "core/execution/operators/filter_operator.hpp"

#include <cassert>
#include <limits>
#include <numeric>

namespace korvane_core::execution::operators {

OperatorResult FilterOperator::next() {
  if (std::optional<OperatorError> e = predicate_->error()) return failed(std::move(*e));
  for (;;) {
    OperatorResult in = child_->next();
    if (!in || !*in) return in;
    DataChunk& chunk = **in;
    Selection rows;
    if (chunk.selection) {
      rows = std::move(*chunk.selection);
      chunk.selection.reset();
    } else {
      // Selection entries name any row the batch can hold.
      assert(chunk.count <= std::numeric_limits<SelectionIndex>::max());
      rows = std::move(spare_);
      rows.resize(static_cast<size_t>(chunk.count));
      std::iota(rows.begin(), rows.end(), SelectionIndex{0});
    }
    predicate_->select(chunk, rows);
    // A row the predicate could not compute (an integer overflow) ends the query.
    if (std::optional<OperatorError> e = predicate_->error()) [[unlikely]] return failed(std::move(*e));
    if (rows.empty()) {
      spare_ = std::move(rows);  // keeps its buffer for the next batch
      continue;
    }
    chunk.selection = std::move(rows);
    return in;
  }
}

}  // namespace korvane_core::execution::operators
