// OptionalApplyOperator: an OPTIONAL MATCH made from the rows it extends, instead of from the
// whole graph. Each batch of the input (the rows bound before the clause) is handed to
// `pipeline` through its source, a FeedOperator, as a copy with one more column: each row's
// number in the batch's row order (Int64). The pipeline (the clause's expansions and filters)
// extends the rows into their matches, keeping the input columns and the row numbers, in input
// row order, and adds its own columns behind them. Emits per input row, in order, its matches
// without the row-number column or, when it has none, the row itself with Nulls in the added
// columns. A row whose key column (the variable the clause starts from) holds no node has no
// match. Batches of at most kBatchSize rows; a pipeline batch that needs no padding passes on
// as it is (its row-number column removed). Keeps between calls: the input batch in progress,
// the next of its rows to emit, and the pipeline batch being copied.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/execution/operators/operator.hpp"

namespace korvane_core::execution::operators {

// What an OptionalApplyOperator hands its pipeline's source: one batch at a time.
struct FeedSlot {
  std::optional<DataChunk> chunk;
};

// The source of an OptionalApplyOperator's pipeline: the batch put in the slot, once, then
// exhausted until the next one is put there.
class FeedOperator final : public Operator {
 public:
  explicit FeedOperator(std::shared_ptr<FeedSlot> slot) : slot_(std::move(slot)) {}
  OperatorResult next() override;
  void reset() override {}
  std::string_view name() const override { return "Feed"; }

 private:
  std::shared_ptr<FeedSlot> slot_;
};

class OptionalApplyOperator final : public Operator {
 public:
  // `pipeline` reads from a FeedOperator over `slot`; `key_column` is the input column the
  // clause starts from; `added_types` are the types of the columns the pipeline adds (behind the
  // input columns and the row numbers), used for the padded rows.
  OptionalApplyOperator(OperatorPtr input, OperatorPtr pipeline, std::shared_ptr<FeedSlot> slot, size_t key_column,
                        std::vector<LogicalType> added_types);

  OperatorResult next() override;
  void reset() override;
  std::string_view name() const override { return "OptionalApply"; }

 private:
  // Hands the next input batch to the pipeline; false when the input is exhausted.
  std::expected<bool, OperatorError> feed_next();
  DataChunk new_output() const;
  void pad(DataChunk& out, size_t row) const;  // input row `row` (row order) with Nulls
  void copy_match(DataChunk& out, const DataChunk& from, size_t physical) const;
  // Whether the pipeline batch can pass on as it is: its rows continue the input rows emitted so
  // far without skipping one.
  bool passes_whole(const DataChunk& matches) const;
  int64_t row_number(const DataChunk& matches, size_t physical) const;

  OperatorPtr input_;
  OperatorPtr pipeline_;
  std::shared_ptr<FeedSlot> slot_;
  size_t key_column_;
  std::vector<LogicalType> added_types_;
  struct State {
    std::optional<DataChunk> input;  // the batch being extended
    size_t width = 0;                // its column count (the row numbers' column)
    size_t next_row = 0;             // next input row (row order) not yet emitted
    bool pipeline_done = false;
    std::optional<DataChunk> matches;  // the pipeline batch being copied
    size_t match_pos = 0;              // its next row (row order)
    bool exhausted = false;
  } state_;
};

}  // namespace korvane_core::execution::operators
