#include "core/execution/operators/sort_operator.hpp"

#include <cmath>

#include "core/execution/stable_merge_sort.hpp"

namespace korvane_core::execution::operators {

using Class = SortOperator::Cell::Class;
using Tag = Value::Tag;

namespace {

int sign(int64_t a, int64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

int compare_non_null(const SortOperator::Cell& a, const SortOperator::Cell& b) {
  if (a.cls == Class::Bool && b.cls == Class::Bool) return sign(a.i, b.i);
  if (a.cls == Class::Int && b.cls == Class::Int) return sign(a.i, b.i);
  const bool an = a.cls == Class::Int || a.cls == Class::Float;
  const bool bn = b.cls == Class::Int || b.cls == Class::Float;
  if (an && bn) {
    const double x = a.cls == Class::Int ? static_cast<double>(a.i) : a.f;
    const double y = b.cls == Class::Int ? static_cast<double>(b.i) : b.f;
    return x < y ? -1 : x > y ? 1 : 0;  // NaN on either side: equal
  }
  if (a.cls == Class::String && b.cls == Class::String) {
    const int c = a.s.compare(b.s);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return 0;  // no order between these kinds
}

// The result of a comparison of two cells that may be null, under the key's placement and
// direction (descending reverses everything, the null placement included).
int placed(bool a_null, bool b_null, int non_null, const SortColumn& key) {
  int r = non_null;
  if (a_null || b_null) {
    const int first = key.null_order == NullOrder::NullsFirst ? -1 : 1;
    r = a_null == b_null ? 0 : a_null ? first : -first;
  }
  return key.order == SortOrder::Descending ? -r : r;
}

SortOperator::Cell read_cell(const DataChunk& chunk, size_t column, size_t row) {
  SortOperator::Cell cell;
  if (column >= chunk.column_count()) return cell;
  const ValueVector& col = chunk.columns[column];
  if (row >= col.len() || !col.is_valid(row)) return cell;
  switch (col.kind()) {
    case VectorKind::Bool: cell.cls = Class::Bool, cell.i = col.bools()[row]; break;
    case VectorKind::Int64: cell.cls = Class::Int, cell.i = col.int64s()[row]; break;
    case VectorKind::NodeId: cell.cls = Class::Int, cell.i = static_cast<int64_t>(col.node_ids()[row].value); break;
    case VectorKind::EdgeId: cell.cls = Class::Int, cell.i = static_cast<int64_t>(col.edge_ids()[row].value); break;
    case VectorKind::Float64: cell.cls = Class::Float, cell.f = col.float64s()[row]; break;
    case VectorKind::String:
    case VectorKind::Generic: {
      const Value& v = col.values()[row];
      switch (v.tag()) {
        case Tag::Null: break;
        case Tag::Bool: cell.cls = Class::Bool, cell.i = v.as_bool(); break;
        case Tag::Int64: cell.cls = Class::Int, cell.i = v.as_int64(); break;
        case Tag::Float64: cell.cls = Class::Float, cell.f = v.as_float64(); break;
        case Tag::String: cell.cls = Class::String, cell.s = v.as_string(); break;
        default: cell.cls = Class::Unordered; break;
      }
      break;
    }
  }
  return cell;
}

// Entries of the typed paths: the first key's cell inline, the row's position in `rows`.
struct IntEntry {
  int64_t v;
  uint32_t index;
  bool null;
};
struct StringEntry {
  std::string_view v;
  uint32_t index;
  bool null;
};
struct CellEntry {
  SortOperator::Cell cell;
  uint32_t index;
};

}  // namespace

int SortOperator::compare_cells(const Cell& a, const Cell& b, const SortColumn& key) {
  const bool an = a.cls == Class::Null, bn = b.cls == Class::Null;
  return placed(an, bn, an || bn ? 0 : compare_non_null(a, b), key);
}

void SortOperator::materialise_and_sort() {
  State& s = state_;
  const size_t n = s.rows.size();
  const size_t keys = sort_keys_.size();
  s.order.resize(n);
  for (size_t i = 0; i < n; ++i) s.order[i] = static_cast<uint32_t>(i);
  if (keys == 0 || n < 2) return;

  // Every key's cells, read once; the first key's also decide which path sorts.
  std::vector<std::vector<Cell>> cells(keys);
  for (size_t k = 0; k < keys; ++k) {
    cells[k].resize(n);
    for (size_t i = 0; i < n; ++i) cells[k][i] = read_cell(s.chunks[s.rows[i].chunk], sort_keys_[k].column, s.rows[i].row);
  }
  auto rest = [&](uint32_t a, uint32_t b) {
    for (size_t k = 1; k < keys; ++k) {
      if (int r = compare_cells(cells[k][a], cells[k][b], sort_keys_[k])) return r;
    }
    return 0;
  };
  const SortColumn& first = sort_keys_[0];
  // A key whose non-null cells are all integers, all booleans or all texts orders totally, so a
  // compact entry with a direct comparison serves; any mixture goes through compare_cells.
  bool ints = true, bools = true, strings = true;
  for (const Cell& c : cells[0]) {
    ints &= c.cls == Class::Null || c.cls == Class::Int;
    bools &= c.cls == Class::Null || c.cls == Class::Bool;
    strings &= c.cls == Class::Null || c.cls == Class::String;
  }
  if (ints || bools) {
    std::vector<IntEntry> entries(n);
    for (size_t i = 0; i < n; ++i) entries[i] = {cells[0][i].i, static_cast<uint32_t>(i), cells[0][i].cls == Class::Null};
    stable_merge_sort(entries, [&](const IntEntry& a, const IntEntry& b) {
      if (int r = placed(a.null, b.null, sign(a.v, b.v), first)) return r;
      return rest(a.index, b.index);
    });
    for (size_t i = 0; i < n; ++i) s.order[i] = entries[i].index;
  } else if (strings) {
    std::vector<StringEntry> entries(n);
    for (size_t i = 0; i < n; ++i) entries[i] = {cells[0][i].s, static_cast<uint32_t>(i), cells[0][i].cls == Class::Null};
    stable_merge_sort(entries, [&](const StringEntry& a, const StringEntry& b) {
      const int c = a.v.compare(b.v);
      if (int r = placed(a.null, b.null, c < 0 ? -1 : c > 0 ? 1 : 0, first)) return r;
      return rest(a.index, b.index);
    });
    for (size_t i = 0; i < n; ++i) s.order[i] = entries[i].index;
  } else {
    std::vector<CellEntry> entries(n);
    for (size_t i = 0; i < n; ++i) entries[i] = {cells[0][i], static_cast<uint32_t>(i)};
    stable_merge_sort(entries, [&](const CellEntry& a, const CellEntry& b) {
      if (int r = compare_cells(a.cell, b.cell, first)) return r;
      return rest(a.index, b.index);
    });
    for (size_t i = 0; i < n; ++i) s.order[i] = entries[i].index;
  }
}

OperatorResult SortOperator::next() {
  State& s = state_;
  while (!s.sorted) {
    OperatorResult in = child_->next();
    if (!in) return in;
    if (!*in) {
      materialise_and_sort();
      s.sorted = true;
      break;
    }
    DataChunk& chunk = **in;
    if (!s.output_types) s.output_types = chunk.column_types();
    if (chunk.row_count() == 0) continue;
    // Batch and row numbers fit 32 bits: a batch holds far fewer rows, and memory would run out
    // long before 2^32 batches were stored.
    const auto index = static_cast<uint32_t>(s.chunks.size());
    chunk.for_each_row([&](size_t row) { s.rows.push_back(RowRef{index, static_cast<uint32_t>(row)}); });
    s.chunks.push_back(std::move(chunk));
  }
  if (s.output_position >= s.order.size()) return exhausted();
  DataChunk out = DataChunk::with_capacity(*s.output_types, kBatchSize);
  uint64_t k = 0;
  for (; k < kBatchSize && s.output_position < s.order.size(); ++k, ++s.output_position) {
    const RowRef ref = s.rows[s.order[s.output_position]];
    const DataChunk& chunk = s.chunks[ref.chunk];
    append_row(chunk, ref.row, out);
    // A stored batch with fewer columns leaves Nulls, so later rows stay in their places.
    for (size_t c = chunk.column_count(); c < out.column_count(); ++c) out.columns[c].push_null();
  }
  out.count = k;
  return emit(std::move(out));
}

void SortOperator::reset() {
  child_->reset();
  state_ = {};
}

}  // namespace korvane_core::execution::operators
