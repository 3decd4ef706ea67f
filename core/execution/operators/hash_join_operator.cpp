#include "core/execution/operators/hash_join_operator.hpp"

#include <string>

namespace korvane_core::execution::operators {

namespace {

OperatorError no_column(size_t index) { return OperatorError::column_not_found("column " + std::to_string(index)); }
OperatorError no_output_column(size_t index) {
  return OperatorError::column_not_found("output column " + std::to_string(index));
}

// Whether the cell's single-column join key is the Null key.
bool is_null_cell(const ValueVector& column, size_t row) {
  if (row >= column.len() || !column.is_valid(row)) return true;
  if (column.kind() == VectorKind::String || column.kind() == VectorKind::Generic) return column.values()[row].is_null();
  return false;
}

}  // namespace

HashJoinOperator::HashJoinOperator(OperatorPtr probe, OperatorPtr build, std::vector<size_t> probe_keys,
                                   std::vector<size_t> build_keys, JoinType join_type,
                                   std::vector<LogicalType> output_schema)
    : probe_(std::move(probe)),
      build_(std::move(build)),
      probe_keys_(std::move(probe_keys)),
      build_keys_(std::move(build_keys)),
      join_type_(join_type),
      output_schema_(std::move(output_schema)) {}

std::optional<OperatorError> HashJoinOperator::index_build_chunk(const DataChunk& chunk, uint32_t index) {
  State& s = state_;
  // Flags by physical row, so a batch with a selection still has a flag for every row it names.
  if (tracks_matches()) s.build_matched.emplace_back(chunk.count, 0);
  if (chunk.row_count() == 0) return std::nullopt;
  const ValueVector* single = nullptr;
  if (build_keys_.size() == 1) {
    if (build_keys_[0] >= chunk.column_count()) return no_column(build_keys_[0]);
    single = &chunk.columns[build_keys_[0]];
  }
  const bool keyless = build_keys_.empty();
  chunk.for_each_row([&](size_t row) {
    uint32_t number = 0;
    if (!keyless) {
      const std::optional<int64_t> integer = single ? integer_key_cell(*single, row) : std::nullopt;
      if (integer) {
        number = s.keys.insert_int(*integer).first;
      } else {
        if (single && !indexes_null_keys() && is_null_cell(*single, row)) return;
        key_.clear();
        append_join_key(chunk.columns, row, build_keys_, key_);
        number = s.keys.insert(key_).first;
      }
    }
    s.entry_keys.push_back(number);
    s.entries.push_back(RowRef{index, static_cast<uint32_t>(row)});
  });
  return std::nullopt;
}

void HashJoinOperator::finish_index() {
  State& s = state_;
  if (build_keys_.empty()) {
    s.offsets = {0, s.entries.size()};
  } else {
    // A stable counting sort by key number: each key's rows end up together, in visiting order.
    s.offsets.assign(s.keys.size() + 1, 0);
    for (const uint32_t k : s.entry_keys) ++s.offsets[k + 1];
    for (size_t k = 1; k < s.offsets.size(); ++k) s.offsets[k] += s.offsets[k - 1];
    std::vector<uint64_t> fill(s.offsets.begin(), s.offsets.end() - 1);
    std::vector<RowRef> grouped(s.entries.size());
    for (size_t i = 0; i < s.entries.size(); ++i) grouped[fill[s.entry_keys[i]]++] = s.entries[i];
    s.entries = std::move(grouped);
  }
  s.entry_keys = {};
}

std::expected<std::pair<size_t, size_t>, OperatorError> HashJoinOperator::probe_matches(const DataChunk& chunk,
                                                                                         size_t row) {
  State& s = state_;
  if (probe_keys_.empty()) return std::pair<size_t, size_t>{0, s.entries.size()};
  std::optional<uint32_t> number;
  std::optional<int64_t> integer;
  if (probe_keys_.size() == 1) {
    if (probe_keys_[0] >= chunk.column_count()) return std::unexpected(no_column(probe_keys_[0]));
    integer = integer_key_cell(chunk.columns[probe_keys_[0]], row);
  }
  if (integer) {
    number = s.keys.find_int(*integer);
  } else {
    key_.clear();
    append_join_key(chunk.columns, row, probe_keys_, key_);
    number = s.keys.find(key_);
  }
  if (!number) return std::pair<size_t, size_t>{0, 0};
  return std::pair<size_t, size_t>{s.offsets[*number], s.offsets[*number + 1]};
}

DataChunk HashJoinOperator::start_output(const DataChunk* probe) const {
  const State& s = state_;
  const size_t n = output_schema_.size();
  const DataChunk* first_build = s.build_chunks.empty() ? nullptr : &s.build_chunks.front();
  // Where the build columns start: after the probe columns, or, for the unmatched build rows,
  // after as many columns as are left of them.
  size_t build_from = n;
  if (probe) {
    build_from = emits_build_columns() ? probe->column_count() : n;
  } else if (first_build) {
    build_from = n >= first_build->column_count() ? n - first_build->column_count() : 0;
  }
  std::vector<LogicalType> types;
  types.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (probe && i < probe->column_count()) {
      types.push_back(probe->columns[i].data_type());
    } else if (first_build && i >= build_from && i - build_from < first_build->column_count()) {
      types.push_back(first_build->columns[i - build_from].data_type());
    } else {
      types.push_back(output_schema_[i]);
    }
  }
  return DataChunk::with_capacity(types, kBatchSize);
}

std::optional<OperatorError> HashJoinOperator::append_combined(const DataChunk& probe, size_t probe_row, RowRef build,
                                                               DataChunk& out) const {
  const DataChunk& b = state_.build_chunks[build.chunk];
  const size_t p = probe.column_count();
  const size_t n = out.column_count();
  if (n < p + b.column_count()) return no_output_column(n);
  for (size_t c = 0; c < p; ++c) out.columns[c].append_from(probe.columns[c], probe_row);
  for (size_t j = 0; j < b.column_count(); ++j) out.columns[p + j].append_from(b.columns[j], build.row);
  // Columns beyond both sides get Nulls, so every column keeps one cell per row.
  for (size_t c = p + b.column_count(); c < n; ++c) out.columns[c].push_null();
  ++out.count;
  return std::nullopt;
}

void HashJoinOperator::append_probe_only(const DataChunk& probe, size_t probe_row, DataChunk& out) {
  const size_t p = std::min(probe.column_count(), out.column_count());
  for (size_t c = 0; c < p; ++c) out.columns[c].append_from(probe.columns[c], probe_row);
  for (size_t c = p; c < out.column_count(); ++c) out.columns[c].push_null();
  ++out.count;
}

OperatorResult HashJoinOperator::next() {
  State& s = state_;
  while (!s.build_complete) {
    OperatorResult in = build_->next();
    if (!in) return in;
    if (!*in) {
      finish_index();
      s.build_complete = true;
      break;
    }
    if (auto error = index_build_chunk(**in, static_cast<uint32_t>(s.build_chunks.size()))) return failed(*error);
    s.build_chunks.push_back(std::move(**in));
  }
  if (s.probe_exhausted) return emit_unmatched_build();

  const bool semi = join_type_ == JoinType::Semi;
  const bool anti = join_type_ == JoinType::Anti;
  const bool pads_probe = join_type_ == JoinType::Left || join_type_ == JoinType::Full;
  for (;;) {
    if (!s.probe_chunk) {
      OperatorResult in = probe_->next();
      if (!in) return in;
      if (!*in) {
        if (!tracks_matches()) return exhausted();
        s.probe_exhausted = true;
        return emit_unmatched_build();
      }
      s.probe_chunk = std::move(**in);
      s.probe_position = 0;
    }
    // An output batch holds rows of one probe batch only, so it takes that batch's kinds.
    const DataChunk& probe = *s.probe_chunk;
    DataChunk out = start_output(&probe);
    const size_t rows = probe.row_count();
    while (s.probe_position < rows) {
      const size_t row = probe.physical_row(s.probe_position);
      if (!s.matches.active) {
        auto range = probe_matches(probe, row);
        if (!range) return failed(std::move(range.error()));
        const bool found = range->first != range->second;
        if (semi || anti) {
          if (found == semi) append_probe_only(probe, row, out);
          ++s.probe_position;
          if (out.count >= kBatchSize) return emit(std::move(out));
          continue;
        }
        s.matches = Matches{true, !found, range->first, range->second};
      }
      // A row whose matches overflow the batch goes on from here in the next call.
      while (s.matches.next < s.matches.end) {
        const RowRef ref = s.entries[s.matches.next];
        if (tracks_matches()) {
          std::vector<uint8_t>& flags = s.build_matched[ref.chunk];
          if (ref.row < flags.size()) flags[ref.row] = 1;
        }
        if (auto error = append_combined(probe, row, ref, out)) return failed(*error);
        ++s.matches.next;
        if (out.count >= kBatchSize) return emit(std::move(out));
      }
      if (s.matches.none && pads_probe) append_probe_only(probe, row, out);
      s.matches = Matches{};
      ++s.probe_position;
      if (out.count >= kBatchSize) return emit(std::move(out));
    }
    s.probe_chunk.reset();
    s.probe_position = 0;
    if (out.count > 0) return emit(std::move(out));
  }
}

OperatorResult HashJoinOperator::emit_unmatched_build() {
  State& s = state_;
  if (s.build_chunks.empty()) return exhausted();
  DataChunk out = start_output(nullptr);
  const size_t n = out.column_count();
  for (; s.unmatched_chunk < s.build_chunks.size(); ++s.unmatched_chunk, s.unmatched_position = 0) {
    const DataChunk& b = s.build_chunks[s.unmatched_chunk];
    const std::vector<uint8_t>& flags = s.build_matched[s.unmatched_chunk];
    const size_t rows = b.row_count();
    while (s.unmatched_position < rows) {
      const size_t row = b.physical_row(s.unmatched_position++);
      if (row < flags.size() && flags[row]) continue;
      if (n < b.column_count()) return failed(no_output_column(n));
      const size_t p = n - b.column_count();
      for (size_t c = 0; c < p; ++c) out.columns[c].push_null();
      for (size_t j = 0; j < b.column_count(); ++j) out.columns[p + j].append_from(b.columns[j], row);
      ++out.count;
      if (out.count >= kBatchSize) return emit(std::move(out));
    }
  }
  if (out.count > 0) return emit(std::move(out));
  return exhausted();
}

void HashJoinOperator::reset() {
  probe_->reset();
  build_->reset();
  state_ = State{};
}

}  // namespace korvane_core::execution::operators
