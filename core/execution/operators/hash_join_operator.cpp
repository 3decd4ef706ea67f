/*
 * Works in phases that next() steps through. The build input is pulled to its end,
 * index_build_chunk giving rows their key numbers and finish_index turning those numbers into
 * ranges of entries. Then find_matches gives a probe batch one range per row, next() walks the
 * ranges into out_rows, and materialize turns that list into columns. For Right and Full,
 * emit_unmatched_build finally scans the flags set during the walk. Look-ups need the finished
 * index, so the phases cannot overlap. Progress lives in state_, which lets a call return at a
 * full batch and the following call resume there.
 */
#include "core/execution/operators/hash_join_operator.hpp"

#include <algorithm>
#include <bit>
#include <string>

namespace korvane_core::execution::operators {

namespace {

OperatorError no_column(size_t index) { return OperatorError::column_not_found("column " + std::to_string(index)); }
OperatorError no_output_column(size_t index) {
  return OperatorError::column_not_found("output column " + std::to_string(index));
}

// Whether the cell's single-column join key is the Null key.
bool is_null_cell(const ValueVector& column, size_t row) {
  // The bounds test comes first because the later tests read the cell. A row past the column's end
  // counts as Null, and a String or Generic cell can hold a Null value even where is_valid accepts
  // it.
  if (row >= column.len() || !column.is_valid(row)) return true;
  if (column.kind() == VectorKind::String || column.kind() == VectorKind::Generic) return column.values()[row].is_null();
  return false;
}

// Whether every row a batch names has a cell in the column, and no cell is Null.
bool plain_cells(const DataChunk& chunk, const ValueVector& column) {
  if (column.has_validity() || column.len() < chunk.count) return false;
  // Without a selection the rows are 0 to count - 1, which the length test has covered; a
  // selection names physical rows of its own, so these are checked one by one.
  if (!chunk.selection) return true;
  for (const SelectionIndex r : *chunk.selection) {
    if (r >= column.len()) return false;
  }
  return true;
}

// A null result means the cells cannot be read through a typed pointer. An empty vector may give
// null as well, which merely sends the column down the cell-by-cell way.
const void* cells_of(const ValueVector& column) {
  switch (column.kind()) {
    case VectorKind::Bool: return column.bools().data();
    case VectorKind::Int64: return column.int64s().data();
    case VectorKind::Float64: return column.float64s().data();
    case VectorKind::NodeId: return column.node_ids().data();
    case VectorKind::EdgeId: return column.edge_ids().data();
    default: return nullptr;
  }
}

// Appends the probe column's cells of the rows to dst: the cells themselves where both columns
// are of one fixed-width kind and the source holds no Null, else cell by cell.
template <class Rows>
void gather_probe_column(const ValueVector& src, const Rows& rows, ValueVector& dst) {
  const size_t len = src.len();
  auto typed = [&](auto cells, auto push) {
    for (const auto& r : rows) {
      if (r.probe_row < len) push(cells[r.probe_row]); else dst.push_null();
    }
  };
  // Equal kinds let the cells be pushed without conversion. Bool, String and Generic columns fall
  // through to append_from below.
  if (src.kind() == dst.kind() && !src.has_validity()) {
    switch (src.kind()) {
      case VectorKind::Int64: return typed(src.int64s(), [&](int64_t v) { dst.push_int64(v); });
      case VectorKind::NodeId: return typed(src.node_ids(), [&](NodeId v) { dst.push_node_id(v); });
      case VectorKind::EdgeId: return typed(src.edge_ids(), [&](EdgeId v) { dst.push_edge_id(v); });
      case VectorKind::Float64: return typed(src.float64s(), [&](double v) { dst.push_float64(v); });
      default: break;
    }
  }
  for (const auto& r : rows) dst.append_from(src, r.probe_row);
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
  // The flags are added before this return, so build_matched keeps one element per stored batch
  // even when a batch has no rows; mark_matched and emit_unmatched_build index it by batch number.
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
      // An integer cell is keyed by its value, anything else by key bytes built in key_.
      // find_matches chooses between the two in the same way, since a key must be sought in the
      // form it was stored in.
      const std::optional<int64_t> integer = single ? integer_key_cell(*single, row) : std::nullopt;
      if (integer) {
        number = s.keys.insert_int(*integer).first;
      } else {
        // For Inner, Cross, Semi and Anti a row with a Null in its single key column gets no
        // entry. The return leaves the lambda only, so the walk goes on with the next row.
        if (single && !indexes_null_keys() && is_null_cell(*single, row)) return;
        key_.clear();
        append_join_key(chunk.columns, row, build_keys_, key_);
        number = s.keys.insert(key_).first;
      }
    }
    // Both vectors grow together, so position i describes one row in each. Keys 7, 9, 7 give the
    // numbers 0, 1, 0, because a repeated key gets back the number it already has.
    s.entry_keys.push_back(number);
    s.entries.push_back(RowRef{index, static_cast<uint32_t>(row)});
  });
  return std::nullopt;
}

// Runs once, after the last build batch has been stored, and picks the layout of the index: one
// range for a join without keys, one entry per key, or entries grouped by counting.
void HashJoinOperator::finish_index() {
  State& s = state_;
  if (build_keys_.empty()) {
    s.offsets = {0, s.entries.size()};
  } else if (s.keys.size() == s.entries.size()) {
    // Keys are numbered in visiting order, so with one row per key the entries are in place.
    s.unique_keys = true;
    const uint64_t rows = s.build_chunks.empty() ? 0 : s.build_chunks.front().count;
    // A power of two lets entry() split an index by shift and mask instead of reading it. With
    // batches of 2048 rows the shift is 11, and entry 5000 is row 904 of batch 2. The upper bound
    // keeps the shift at 31 or less.
    bool dense = rows > 0 && std::has_single_bit(rows) && rows <= (uint64_t{1} << 31);
    uint64_t total = 0;
    for (size_t c = 0; dense && c < s.build_chunks.size(); ++c) {
      const DataChunk& b = s.build_chunks[c];
      // A selection would make entry order differ from physical row order, and a short batch
      // anywhere but at the end would shift the rows of the batches after it.
      dense = !b.selection && (b.count == rows || (c + 1 == s.build_chunks.size() && b.count < rows));
      total += b.count;
    }
    // Rows left out for a Null key make the total larger than the number of entries. Entry k is
    // then no longer the k-th stored row, and the entries have to be read.
    if (dense && total == s.entries.size()) s.dense_shift = static_cast<uint32_t>(std::countr_zero(rows));
  } else {
    // A stable counting sort by key number: each key's rows end up together, in visiting order.
    s.offsets.assign(s.keys.size() + 1, 0);
    // Counts are stored one place up so that the running sum yields start positions. Key numbers
    // 0, 1, 0 give counts 0, 2, 1 and then offsets 0, 2, 3: key 0 owns entries 0 and 1, key 1 owns
    // entry 2.
    for (const uint32_t k : s.entry_keys) ++s.offsets[k + 1];
    for (size_t k = 1; k < s.offsets.size(); ++k) s.offsets[k] += s.offsets[k - 1];
    // The write positions advance while entries are placed, so they are a copy; offsets must keep
    // the starts for the look-ups. The last offset is an end, not a start, and is left out.
    std::vector<uint64_t> fill(s.offsets.begin(), s.offsets.end() - 1);
    std::vector<RowRef> grouped(s.entries.size());
    for (size_t i = 0; i < s.entries.size(); ++i) grouped[fill[s.entry_keys[i]]++] = s.entries[i];
    s.entries = std::move(grouped);
  }
  s.entry_keys = {};
  // Build columns every batch holds alike are gathered without looking at each cell's kind.
  for (const DataChunk& b : s.build_chunks) s.widest_build = std::max(s.widest_build, b.column_count());
  // Semi and Anti output no build cells, and without batches there is nothing to type. typed_build
  // then stays empty, which gather_build_column takes as having no typed cells.
  if (!emits_build_columns() || s.build_chunks.empty()) return;
  const size_t columns = s.build_chunks.front().column_count();
  s.typed_build.assign(columns, std::nullopt);
  for (size_t j = 0; j < columns; ++j) {
    const VectorKind kind = s.build_chunks.front().columns[j].kind();
    TypedColumn typed{kind, {}};
    bool uniform = true;
    for (const DataChunk& b : s.build_chunks) {
      const ValueVector* column = j < b.column_count() ? &b.columns[j] : nullptr;
      // One batch that fails the test drops the whole column from typed gathering: cells is
      // indexed by batch number, so it needs a pointer for every batch. The missing-column test
      // must stay first, as the others dereference it.
      uniform = column && column->kind() == typed.kind && cells_of(*column) && plain_cells(b, *column);
      if (!uniform) break;
      typed.cells.push_back(cells_of(*column));
    }
    if (uniform) s.typed_build[j] = std::move(typed);
  }
}

std::optional<OperatorError> HashJoinOperator::find_matches(const DataChunk& chunk) {
  State& s = state_;
  const size_t rows = chunk.row_count();
  s.ranges.resize(rows);
  if (probe_keys_.empty()) {
    // Without keys each probe row is paired with the whole entry array. If the build side is
    // empty, the range is 0 to 0 and the row counts as unmatched.
    std::fill(s.ranges.begin(), s.ranges.end(), std::pair<uint64_t, uint64_t>{0, s.entries.size()});
    return std::nullopt;
  }
  const ValueVector* single = nullptr;
  if (probe_keys_.size() == 1) {
    // A batch without rows passes even if it lacks the key column, because no cell of it will be
    // read.
    if (rows > 0 && probe_keys_[0] >= chunk.column_count()) return no_column(probe_keys_[0]);
    if (rows > 0) single = &chunk.columns[probe_keys_[0]];
  }
  auto range_of = [&](std::optional<uint32_t> number) -> std::pair<uint64_t, uint64_t> {
    // An empty range is the sign for no match; callers compare its two ends and need no separate
    // flag.
    if (!number) return {0, 0};
    if (s.unique_keys) return {*number, *number + 1};
    return {s.offsets[*number], s.offsets[*number + 1]};
  };
  // The usual key, one integer column without Nulls, is looked up straight from its cells.
  if (single && !single->has_validity() &&
      (single->kind() == VectorKind::Int64 || single->kind() == VectorKind::NodeId ||
       single->kind() == VectorKind::EdgeId)) {
    // The casts read NodeId and EdgeId cells as plain 64-bit integers, so this depends on both
    // types being stored as exactly that.
    const auto* cells = single->kind() == VectorKind::Int64 ? single->int64s().data()
                        : single->kind() == VectorKind::NodeId
                            ? reinterpret_cast<const int64_t*>(single->node_ids().data())
                            : reinterpret_cast<const int64_t*>(single->edge_ids().data());
    const size_t len = single->len();
    for (size_t i = 0; i < rows; ++i) {
      const size_t row = chunk.physical_row(i);
      s.ranges[i] = row < len ? range_of(s.keys.find_int(cells[row])) : range_of(std::nullopt);
    }
    return std::nullopt;
  }
  for (size_t i = 0; i < rows; ++i) {
    const size_t row = chunk.physical_row(i);
    std::optional<uint32_t> number;
    // Handles the remaining cases: several key columns, a column with validity, and kinds other
    // than the three above. Integer cells in a column with Nulls still take the integer look-up.
    if (const std::optional<int64_t> integer = single ? integer_key_cell(*single, row) : std::nullopt) {
      number = s.keys.find_int(*integer);
    } else {
      key_.clear();
      append_join_key(chunk.columns, row, probe_keys_, key_);
      number = s.keys.find(key_);
    }
    s.ranges[i] = range_of(number);
  }
  return std::nullopt;
}

void HashJoinOperator::prefetch_entry(size_t i) const {
  // Dense entries are computed, not read.
  const State& s = state_;
  // Callers look ahead without checking the batch's end, so i may lie beyond ranges. An empty
  // range is skipped because its start names no entry of this row.
  if (!s.dense_shift && i < s.ranges.size() && s.ranges[i].first != s.ranges[i].second) {
    __builtin_prefetch(s.entries.data() + s.ranges[i].first);
  }
}

DataChunk HashJoinOperator::start_output(const DataChunk* probe) const {
  const State& s = state_;
  const size_t n = output_schema_.size();
  const DataChunk* first_build = s.build_chunks.empty() ? nullptr : &s.build_chunks.front();
  // Where the build columns start: after the probe columns, or, for the unmatched build rows,
  // after as many columns as are left of them.
  size_t build_from = n;
  // With a probe batch the build columns follow its own column count. Without one they are aligned
  // to the right: for 5 output columns and a first build batch of 2, build_from is 3, so columns 3
  // and 4 take build types and 0 to 2 the declared ones.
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

void HashJoinOperator::gather_build_column(size_t j, ValueVector& dst) const {
  const State& s = state_;
  // Columns beyond those of the first build batch have no element in typed_build and use the loop
  // at the end.
  const std::optional<TypedColumn>* typed = j < s.typed_build.size() ? &s.typed_build[j] : nullptr;
  if (typed && *typed && (*typed)->kind == dst.kind()) {
    const std::vector<const void*>& cells = (*typed)->cells;
    // The rows are scattered over the build side: each row's cell is asked for a few rows
    // ahead of its use, when it is sure to be still in the cache.
    auto gather = [&](auto tag, auto push) {
      using T = decltype(tag);
      const OutRow* rows = s.out_rows.data();
      const size_t n = s.out_rows.size();
      for (size_t i = 0; i < n; ++i) {
        // kNoBuild is not a batch number, so it has to be ruled out before cells is indexed. While
        // row 0 is written, the cell of row 8 is requested.
        if (i + kAhead < n && rows[i + kAhead].chunk != kNoBuild) {
          __builtin_prefetch(static_cast<const T*>(cells[rows[i + kAhead].chunk]) + rows[i + kAhead].row);
        }
        const OutRow& r = rows[i];
        if (r.chunk == kNoBuild) {
          dst.push_null();
        } else {
          push(static_cast<const T*>(cells[r.chunk])[r.row]);
        }
      }
    };
    // The tag's type must be the one cells_of took the pointer from. That holds because the stored
    // kind was compared with dst.kind() above; Bool cells are read as bytes.
    switch (dst.kind()) {
      case VectorKind::Int64: return gather(int64_t{}, [&](int64_t v) { dst.push_int64(v); });
      case VectorKind::NodeId: return gather(NodeId{}, [&](NodeId v) { dst.push_node_id(v); });
      case VectorKind::EdgeId: return gather(EdgeId{}, [&](EdgeId v) { dst.push_edge_id(v); });
      case VectorKind::Float64: return gather(double{}, [&](double v) { dst.push_float64(v); });
      case VectorKind::Bool: return gather(uint8_t{}, [&](uint8_t v) { dst.push_bool(v != 0); });
      default: break;
    }
  }
  const size_t n = s.out_rows.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const OutRow& a = s.out_rows[i + kAhead];
      if (a.chunk != kNoBuild && j < s.build_chunks[a.chunk].column_count()) s.build_chunks[a.chunk].columns[j].prefetch(a.row);
    }
    const OutRow& r = s.out_rows[i];
    const DataChunk* b = r.chunk == kNoBuild ? nullptr : &s.build_chunks[r.chunk];
    // Build batches may differ in width; a row whose batch lacks column j gets Null, which keeps
    // dst at one cell per output row.
    if (b && j < b->column_count()) {
      dst.append_from(b->columns[j], r.row);
    } else {
      dst.push_null();
    }
  }
}

bool HashJoinOperator::build_key_is_probe_key(const DataChunk& probe, size_t j) const {
  // One integer key of one kind on both sides, without Nulls: a matching build cell holds the
  // probe cell's integer, so it is copied from the probe batch, which is at hand.
  if (build_keys_.size() != 1 || build_keys_[0] != j || probe_keys_[0] >= probe.column_count()) return false;
  const std::optional<TypedColumn>& typed = j < state_.typed_build.size() ? state_.typed_build[j] : std::nullopt;
  const ValueVector& key = probe.columns[probe_keys_[0]];
  return typed && typed->kind == key.kind() && !key.has_validity() &&
         (key.kind() == VectorKind::Int64 || key.kind() == VectorKind::NodeId || key.kind() == VectorKind::EdgeId);
}

void HashJoinOperator::copy_probe_key(const ValueVector& key, ValueVector& dst) const {
  const size_t len = key.len();
  auto copy = [&](auto cells, auto push) {
    for (const OutRow& r : state_.out_rows) {
      // A padded row must not show its probe key on the build side. For a Left row with key 7 and
      // no match, the probe column holds 7 and the build key column Null.
      if (r.chunk != kNoBuild && r.probe_row < len) push(cells[r.probe_row]); else dst.push_null();
    }
  };
  switch (key.kind()) {
    case VectorKind::Int64: return copy(key.int64s(), [&](int64_t v) { dst.push_int64(v); });
    case VectorKind::NodeId: return copy(key.node_ids(), [&](NodeId v) { dst.push_node_id(v); });
    default: return copy(key.edge_ids(), [&](EdgeId v) { dst.push_edge_id(v); });
  }
}

DataChunk HashJoinOperator::materialize(const DataChunk& probe) const {
  DataChunk out = start_output(&probe);
  const size_t n = out.column_count();
  const size_t p = std::min(probe.column_count(), n);
  // Each column, here and below, receives one cell per element of out_rows, in the same order;
  // that keeps the columns equally long and the rows aligned.
  for (size_t c = 0; c < p; ++c) gather_probe_column(probe.columns[c], state_.out_rows, out.columns[c]);
  for (size_t c = p; c < n; ++c) {
    if (emits_build_columns() && c >= probe.column_count()) {
      const size_t j = c - probe.column_count();
      if (j == state_.key_from_probe && out.columns[c].kind() == probe.columns[probe_keys_[0]].kind()) {
        copy_probe_key(probe.columns[probe_keys_[0]], out.columns[c]);
        continue;
      }
      gather_build_column(j, out.columns[c]);
    } else {
      // Columns beyond the probe's in a Semi or Anti join have no source and are filled with Null.
      for (size_t i = 0; i < state_.out_rows.size(); ++i) out.columns[c].push_null();
    }
  }
  out.count = state_.out_rows.size();
  return out;
}

OperatorResult HashJoinOperator::next() {
  State& s = state_;
  if (stop_requested()) return interrupted();
  while (!s.build_complete) {
    OperatorResult in = build_->next();
    if (!in) return in;
    // An input without a batch marks the end of the build side. Only now is the full set of keys
    // known, so the index is finished here, and later calls skip this loop.
    if (!*in) {
      finish_index();
      s.build_complete = true;
      break;
    }
    // The batch is indexed before it is stored, so the current size of build_chunks is the number
    // it is about to get.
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
        // Joins that do not track matches end with the probe input. For Right and Full the flag is
        // kept, so later calls go on with the unmatched build rows without pulling the probe
        // again.
        if (!tracks_matches()) return exhausted();
        s.probe_exhausted = true;
        return emit_unmatched_build();
      }
      s.probe_chunk = std::move(**in);
      s.probe_position = 0;
      // The ranges and key_from_probe describe this batch alone and are computed once, when it
      // arrives. A call that resumes within the batch uses them as they are.
      if (auto error = find_matches(*s.probe_chunk)) return failed(*error);
      s.key_from_probe = build_key_is_probe_key(*s.probe_chunk, build_keys_.empty() ? 0 : build_keys_[0])
                             ? build_keys_[0]
                             : SIZE_MAX;
    }
    // An output batch holds rows of one probe batch only, so it takes that batch's kinds.
    const DataChunk& probe = *s.probe_chunk;
    const size_t rows = probe.row_count();
    const size_t n = output_schema_.size();
    // Rows collected by an earlier call have already been materialized, so the list starts empty.
    s.out_rows.clear();
    const bool gathers = !semi && !anti;
    const bool fits = n >= probe.column_count() + s.widest_build;  // every combined row has its columns
    if (gathers) {
      // The walk below requests the entry 8 rows ahead of its position, which leaves out the first
      // 8 rows; they are requested here.
      for (size_t i = s.probe_position; i < std::min(rows, s.probe_position + kAhead); ++i) prefetch_entry(i);
    }
    // With unique keys a row has at most one match, so it is done in one step and a batch fills
    // up exactly when as many rows have matched (or been padded) as it has room for.
    while (s.unique_keys && gathers && fits && s.probe_position < rows) {
      // Taking no more rows than there is room for means the batch cannot overflow without a test
      // per row. If 2048 rows yield 1500 output rows, the next round takes up to 548 more.
      const size_t stop = std::min(rows, s.probe_position + (kBatchSize - s.out_rows.size()));
      for (; s.probe_position < stop; ++s.probe_position) {
        const auto row = static_cast<uint32_t>(probe.physical_row(s.probe_position));
        const uint64_t first = s.ranges[s.probe_position].first;
        if (first != s.ranges[s.probe_position].second) {
          const RowRef ref = entry(first);
          if (tracks_matches()) mark_matched(ref);
          s.out_rows.push_back(OutRow{row, ref.chunk, ref.row});
        } else if (pads_probe) {
          s.out_rows.push_back(OutRow{row, kNoBuild, 0});
        }
      }
      if (s.out_rows.size() >= kBatchSize) return emit(materialize(probe));
    }
    while (s.probe_position < rows) {
      const auto row = static_cast<uint32_t>(probe.physical_row(s.probe_position));
      if (gathers) prefetch_entry(s.probe_position + kAhead);
      if (!s.matches.active) {
        const auto [begin, end] = s.ranges[s.probe_position];
        const bool found = begin != end;
        if (semi || anti) {
          // The comparison serves both kinds: Semi keeps a row that was found, Anti one that was
          // not. Several matches still give a single output row.
          if (found == semi) s.out_rows.push_back(OutRow{row, kNoBuild, 0});
          ++s.probe_position;
          if (s.out_rows.size() >= kBatchSize) return emit(materialize(probe));
          continue;
        }
        // Marks the row as started, so that a call resuming in the middle of its matches does not
        // begin its range again.
        s.matches = Matches{true, !found, begin, end};
      }
      // A row whose matches overflow the batch goes on from here in the next call.
      while (s.matches.next < s.matches.end) {
        const RowRef ref = entry(s.matches.next);
        if (tracks_matches()) mark_matched(ref);
        // When the schema may be too narrow, the width is tested per match, so the join fails only
        // if a matching row comes from a build batch that is too wide.
        if (!fits && n < probe.column_count() + s.build_chunks[ref.chunk].column_count()) return failed(no_output_column(n));
        s.out_rows.push_back(OutRow{row, ref.chunk, ref.row});
        ++s.matches.next;
        if (s.out_rows.size() >= kBatchSize) return emit(materialize(probe));
      }
      // The test uses none rather than an empty remainder. If the last match filled the batch, the
      // next call arrives here with nothing left to emit, and the row must not be padded.
      if (s.matches.none && pads_probe) s.out_rows.push_back(OutRow{row, kNoBuild, 0});
      s.matches = Matches{};
      ++s.probe_position;
      if (s.out_rows.size() >= kBatchSize) return emit(materialize(probe));
    }
    if (!s.out_rows.empty()) {
      // The output is built before the reset because probe refers to the batch held in
      // probe_chunk.
      DataChunk out = materialize(probe);
      s.probe_chunk.reset();
      s.probe_position = 0;
      return emit(std::move(out));
    }
    // Reached when the rest of the batch produced no output, also when the previous call ended
    // exactly on its last row. The loop then pulls another batch instead of emitting an empty one.
    s.probe_chunk.reset();
    s.probe_position = 0;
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
      // The cursor moves on before the row is examined, so a return at a full batch does not emit
      // the row again. The position counts rows by the row rule, while the flags are looked up by
      // physical row.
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
  // A last, partly filled batch goes out here; the following call finds the cursor at the end and
  // reports exhaustion.
  if (out.count > 0) return emit(std::move(out));
  return exhausted();
}

void HashJoinOperator::reset() {
  probe_->reset();
  build_->reset();
  // Drops the stored build side and its index too, so the next call reads and indexes the build
  // input anew.
  state_ = State{};
}

}  // namespace korvane_core::execution::operators
