/*
 * Pairs each input row with what the pipeline found for it, and pads the rows it found nothing
 * for. feed_next() stores a batch in state_ and puts a numbered copy in the shared slot; the
 * pipeline pulls that copy through FeedOperator, and next() merges the results back by row number.
 * next_row is the merge cursor: rows before it have been answered. Because state_ holds the
 * cursors, next() can return a full batch at almost any point and resume there on the following
 * call.
 */
#include "core/execution/operators/optional_apply_operator.hpp"

namespace korvane_core::execution::operators {

OperatorResult FeedOperator::next() {
  if (!slot_->chunk) return exhausted();
  DataChunk chunk = std::move(*slot_->chunk);
  // Moving from the optional leaves it engaged, so it is reset by hand; otherwise the next call
  // would serve a moved-from batch instead of reporting exhaustion.
  slot_->chunk.reset();
  return emit(std::move(chunk));
}

OptionalApplyOperator::OptionalApplyOperator(OperatorPtr input, OperatorPtr pipeline, std::shared_ptr<FeedSlot> slot,
                                             size_t key_column, std::vector<LogicalType> added_types)
    : input_(std::move(input)),
      pipeline_(std::move(pipeline)),
      slot_(std::move(slot)),
      key_column_(key_column),
      added_types_(std::move(added_types)) {}

std::expected<bool, OperatorError> OptionalApplyOperator::feed_next() {
  State& s = state_;
  OperatorResult in = input_->next();
  if (!in) return std::unexpected(std::move(in.error()));
  if (!*in) return false;
  s.input = std::move(**in);
  const DataChunk& rows = *s.input;
  s.width = rows.column_count();
  s.next_row = 0;
  s.pipeline_done = false;
  s.matches.reset();
  s.match_pos = 0;
  // The pipeline extends a copy with the row numbers, of the rows whose key holds a node only.
  DataChunk fed = rows;
  ValueVector numbers = ValueVector::with_capacity(LogicalType::Id::Int64, static_cast<size_t>(rows.count));
  // The new column is addressed by physical row like the others, while the numbers follow row
  // order. With 3 physical rows and the selection [2, 0], number_at becomes {1, 0, 0}; physical
  // row 1 is unselected, so its 0 is not used.
  std::vector<int64_t> number_at(static_cast<size_t>(rows.count), 0);
  Selection keyed;
  keyed.reserve(rows.row_count());
  const bool has_key = key_column_ < rows.column_count();
  for (size_t i = 0; i < rows.row_count(); ++i) {
    const size_t physical = rows.physical_row(i);
    number_at[physical] = static_cast<int64_t>(i);
    // Rows without a node in the key column stay out of the pipeline's selection. Their numbers
    // then never come back, and next() pads them; a key column outside the batch does this to
    // every row.
    if (has_key && rows.columns[key_column_].get_node_id(physical)) keyed.push_back(static_cast<SelectionIndex>(physical));
  }
  for (const int64_t n : number_at) numbers.push_int64(n);
  fed.columns.push_back(std::move(numbers));
  fed.selection = std::move(keyed);
  // The pipeline ended on the previous batch and must start over for this one. FeedOperator's own
  // reset does not touch the slot.
  pipeline_->reset();
  slot_->chunk = std::move(fed);
  return true;
}

DataChunk OptionalApplyOperator::new_output() const {
  std::vector<LogicalType> types = state_.input->column_types();
  types.insert(types.end(), added_types_.begin(), added_types_.end());
  return DataChunk::with_capacity(types, kBatchSize);
}

void OptionalApplyOperator::pad(DataChunk& out, size_t row) const {
  const DataChunk& in = *state_.input;
  const size_t physical = in.physical_row(row);
  for (size_t c = 0; c < state_.width; ++c) out.columns[c].append_from(in.columns[c], physical);
  for (size_t a = 0; a < added_types_.size(); ++a) out.columns[state_.width + a].push_null();
  ++out.count;
}

void OptionalApplyOperator::copy_match(DataChunk& out, const DataChunk& from, size_t physical) const {
  const size_t w = state_.width;
  for (size_t c = 0; c < w; ++c) out.columns[c].append_from(from.columns[c], physical);
  // Skips the row-number column, which sits at index w in the pipeline's batch: with w = 2, output
  // column 2 comes from pipeline column 3.
  for (size_t a = 0; a < added_types_.size(); ++a) out.columns[w + a].append_from(from.columns[w + 1 + a], physical);
  ++out.count;
}

int64_t OptionalApplyOperator::row_number(const DataChunk& matches, size_t physical) const {
  return matches.columns[state_.width].int64s()[physical];
}

bool OptionalApplyOperator::passes_whole(const DataChunk& matches) const {
  int64_t expected = static_cast<int64_t>(state_.next_row);  // the first row must be the next one
  for (size_t i = 0; i < matches.row_count(); ++i) {
    const int64_t n = row_number(matches, matches.physical_row(i));
    // A number equal to expected - 1 is a further match of the row just answered, possibly from
    // the preceding pipeline batch. With next_row = 2, the numbers 2, 2, 3 pass, while a batch
    // starting at 3 fails because row 2 must be padded first.
    if (n != expected && n != expected - 1) return false;
    expected = n + 1;
  }
  return true;
}

OperatorResult OptionalApplyOperator::next() {
  State& s = state_;
  if (s.exhausted) return exhausted();
  if (stop_requested()) return interrupted();
  std::optional<DataChunk> out;
  // Creates the output on first need, so `out` being empty means that no row has been copied
  // during this call.
  const auto room = [&] {
    if (!out) out = new_output();
    return out->count < kBatchSize;
  };
  for (;;) {
    if (!s.input) {
      std::expected<bool, OperatorError> fed = feed_next();
      if (!fed) return failed(std::move(fed.error()));
      if (!*fed) {
        s.exhausted = true;
        return exhausted();
      }
    }
    if (!s.matches && !s.pipeline_done) {
      OperatorResult m = pipeline_->next();
      if (!m) return failed(std::move(m.error()));
      if (!*m) {
        s.pipeline_done = true;
      } else if ((*m)->row_count() > 0) {
        DataChunk& batch = **m;
        // Passing the batch on while `out` holds rows would put later rows ahead of earlier ones,
        // so it must be copied in that case.
        if (!out && passes_whole(batch)) {
          s.next_row = static_cast<size_t>(row_number(batch, batch.physical_row(batch.row_count() - 1))) + 1;
          batch.columns.erase(batch.columns.begin() + static_cast<std::ptrdiff_t>(s.width));
          return emit(std::move(batch));
        }
        s.matches = std::move(batch);
        s.match_pos = 0;
      }
      continue;
    }
    if (s.matches) {
      const DataChunk& m = *s.matches;
      while (s.match_pos < m.row_count()) {
        const size_t physical = m.physical_row(s.match_pos);
        const auto n = static_cast<size_t>(row_number(m, physical));
        // Gaps in the numbers are rows without a match. With next_row = 1 and n = 3, rows 1 and 2
        // are padded before row 3 is copied and next_row becomes 4; a second match of row 3 then
        // pads nothing.
        while (s.next_row < n) {
          if (!room()) return emit(std::move(*out));
          pad(*out, s.next_row++);
        }
        if (!room()) return emit(std::move(*out));
        copy_match(*out, m, physical);
        s.next_row = n + 1;
        ++s.match_pos;
      }
      s.matches.reset();
      continue;
    }
    // The pipeline has extended the whole batch: what it found nothing for is padded.
    while (s.next_row < s.input->row_count()) {
      if (!room()) return emit(std::move(*out));
      pad(*out, s.next_row++);
    }
    s.input.reset();
    // Batches of different input batches may hold columns of other kinds: never mixed.
    if (out && out->count > 0) return emit(std::move(*out));
    // The next output must take its column types from the next input batch, so new_output() has to
    // run again.
    out.reset();
  }
}

void OptionalApplyOperator::reset() {
  input_->reset();
  pipeline_->reset();
  // Drops a batch the pipeline had not yet taken, since resetting the pipeline leaves the slot
  // filled.
  slot_->chunk.reset();
  state_ = {};
}

}  // namespace korvane_core::execution::operators
