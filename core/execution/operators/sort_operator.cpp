#include "core/execution/operators/sort_operator.hpp"

#include <algorithm>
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

SortOperator::Cell read_cell(const ValueVector& col, size_t row) {
  SortOperator::Cell cell;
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

// f(position, cell) for the cell of `column` in every row of the stored batches, in input
// order (the order of SortOperator's row list); a column a batch lacks gives Null cells.
template <class F>
void for_each_cell(const std::vector<DataChunk>& chunks, size_t column, F&& f) {
  uint32_t position = 0;
  for (const DataChunk& chunk : chunks) {
    if (column >= chunk.column_count()) {
      chunk.for_each_row([&](size_t) { f(position++, SortOperator::Cell{}); });
      continue;
    }
    const ValueVector& col = chunk.columns[column];
    chunk.for_each_row([&](size_t row) { f(position++, read_cell(col, row)); });
  }
}

// Entries of the typed paths: the first key's (non-null) cell inline, the row's position in
// `rows`. Integer and boolean keys are mapped onto unsigned numbers whose order is the key's
// order, direction included.
struct IntEntry {
  uint64_t key;
  uint32_t index;
};
struct StringEntry {
  std::string_view key;
  uint32_t index;
};
struct CellEntry {
  SortOperator::Cell cell;
  uint32_t index;
};

uint64_t ordered_bits(int64_t v, bool descending) {
  const uint64_t u = static_cast<uint64_t>(v) ^ (uint64_t{1} << 63);
  return descending ? ~u : u;
}

// Follows whether a key's cells order consistently among themselves: every non-null cell of
// one class (a float class without NaN). Mixtures can break transitivity (1 < 2, yet "a"
// equals both).
struct ClassTracker {
  std::optional<Class> seen;
  bool single = true;
  void add(const SortOperator::Cell& c) {
    if (c.cls == Class::Null) return;
    if ((c.cls == Class::Float && std::isnan(c.f)) || (seen && *seen != c.cls)) single = false;
    seen = c.cls;
  }
};

// Sorts entries by key_cmp, then by the later keys (rest) when there are any, so that the first
// `wanted` entries are in their final order (the rest, when fewer are wanted, in none). When
// every key orders consistently the comparison is a strict weak order: the library's stable sort
// may be used, and a prefix is selected by a partial sort that breaks ties by position, which
// keeps exactly the stable order's first entries. Otherwise only the merge sort, which needs
// nothing of the comparator, is.
template <class Entry, class KeyCmp, class Rest>
void sort_by(std::vector<Entry>& entries, KeyCmp key_cmp, const Rest& rest, bool has_rest, bool consistent,
             size_t wanted) {
  auto cmp = [&](const Entry& a, const Entry& b) {
    if (int r = key_cmp(a, b)) return r;
    return has_rest ? rest(a.index, b.index) : 0;
  };
  if (!consistent) {
    stable_merge_sort(entries, cmp);
  } else if (wanted < entries.size()) {
    // Entries are made in input order, so `index` orders ties as the stable sort would.
    std::partial_sort(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(wanted), entries.end(),
                      [&](const Entry& a, const Entry& b) {
                        const int r = cmp(a, b);
                        return r < 0 || (r == 0 && a.index < b.index);
                      });
  } else {
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) { return cmp(a, b) < 0; });
  }
}

}  // namespace

int SortOperator::compare_cells(const Cell& a, const Cell& b, const SortColumn& key) {
  const bool an = a.cls == Class::Null, bn = b.cls == Class::Null;
  return placed(an, bn, an || bn ? 0 : compare_non_null(a, b), key);
}

void SortOperator::materialise_and_sort() {
  State& s = state_;
  const size_t n = s.rows.size();
  const size_t keys = sort_keys_.size();
  const size_t wanted = limit_ ? static_cast<size_t>(std::min<uint64_t>(*limit_, n)) : n;
  s.order.resize(n);
  for (size_t i = 0; i < n; ++i) s.order[i] = static_cast<uint32_t>(i);
  if (keys == 0 || n < 2) {
    s.order.resize(wanted);
    return;
  }

  // The first key's cells decide which path sorts; the later keys' are read once for ties.
  ClassTracker first_classes;
  for_each_cell(s.chunks, sort_keys_[0].column, [&](uint32_t, const Cell& c) { first_classes.add(c); });
  bool consistent = first_classes.single;
  std::vector<std::vector<Cell>> cells(keys);
  for (size_t k = 1; k < keys; ++k) {
    ClassTracker classes;
    cells[k].reserve(n);
    for_each_cell(s.chunks, sort_keys_[k].column, [&](uint32_t, const Cell& c) {
      classes.add(c);
      cells[k].push_back(c);
    });
    consistent = consistent && classes.single;
  }
  const bool has_rest = keys > 1;
  auto rest = [&](uint32_t a, uint32_t b) {
    for (size_t k = 1; k < keys; ++k) {
      if (int r = compare_cells(cells[k][a], cells[k][b], sort_keys_[k])) return r;
    }
    return 0;
  };
  const SortColumn& first = sort_keys_[0];
  const bool descending = first.order == SortOrder::Descending;
  const std::optional<Class> cls = first_classes.seen;
  const bool typed = first_classes.single && (!cls || *cls == Class::Int || *cls == Class::Bool || *cls == Class::String);
  if (!typed) {
    std::vector<CellEntry> entries;
    entries.reserve(n);
    for_each_cell(s.chunks, first.column, [&](uint32_t i, const Cell& c) { entries.push_back({c, i}); });
    sort_by(entries, [&](const CellEntry& a, const CellEntry& b) { return compare_cells(a.cell, b.cell, first); }, rest,
            has_rest, consistent, wanted);
    s.order.resize(wanted);
    for (size_t i = 0; i < wanted; ++i) s.order[i] = entries[i].index;
    return;
  }

  // One class (or nulls only): the nulls, equal among themselves, all go to one end, and the
  // others sort by a direct comparison. Descending reverses the null placement with everything
  // else. Of the non-null entries only as many are ordered as can be among the wanted rows.
  const bool nulls_first = (first.null_order == NullOrder::NullsFirst) != descending;
  std::vector<uint32_t> nulls;
  std::vector<uint32_t> ordered;
  ordered.reserve(n);
  if (cls == Class::String) {
    std::vector<StringEntry> entries;
    entries.reserve(n);
    for_each_cell(s.chunks, first.column, [&](uint32_t i, const Cell& c) {
      if (c.cls == Class::Null) nulls.push_back(i);
      else entries.push_back({c.s, i});
    });
    const size_t take = nulls_first ? wanted - std::min(wanted, nulls.size()) : std::min(wanted, entries.size());
    sort_by(entries, [descending](const StringEntry& a, const StringEntry& b) {
      const int c = a.key.compare(b.key);
      const int r = c < 0 ? -1 : c > 0 ? 1 : 0;
      return descending ? -r : r;
    }, rest, has_rest, consistent, take);
    for (size_t i = 0; i < take; ++i) ordered.push_back(entries[i].index);
  } else {
    std::vector<IntEntry> entries;
    entries.reserve(n);
    for_each_cell(s.chunks, first.column, [&](uint32_t i, const Cell& c) {
      if (c.cls == Class::Null) nulls.push_back(i);
      else entries.push_back({ordered_bits(c.i, descending), i});
    });
    const size_t take = nulls_first ? wanted - std::min(wanted, nulls.size()) : std::min(wanted, entries.size());
    sort_by(entries, [](const IntEntry& a, const IntEntry& b) { return a.key < b.key ? -1 : a.key > b.key ? 1 : 0; },
            rest, has_rest, consistent, take);
    for (size_t i = 0; i < take; ++i) ordered.push_back(entries[i].index);
  }
  if (has_rest) {
    if (consistent) {
      std::stable_sort(nulls.begin(), nulls.end(), [&](uint32_t a, uint32_t b) { return rest(a, b) < 0; });
    } else {
      stable_merge_sort(nulls, rest);
    }
  }
  if (nulls_first) ordered.insert(ordered.begin(), nulls.begin(), nulls.end());
  else ordered.insert(ordered.end(), nulls.begin(), nulls.end());
  ordered.resize(std::min(ordered.size(), wanted));
  s.order = std::move(ordered);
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
  // Rows come from anywhere in the stored batches: their references and cells are fetched
  // into the cache a few rows ahead.
  constexpr size_t kRefsAhead = 32, kCellsAhead = 8;
  const size_t total = s.order.size();
  for (; k < kBatchSize && s.output_position < total; ++k, ++s.output_position) {
    if (s.output_position + kRefsAhead < total) __builtin_prefetch(&s.rows[s.order[s.output_position + kRefsAhead]]);
    if (s.output_position + kCellsAhead < total) {
      const RowRef ahead = s.rows[s.order[s.output_position + kCellsAhead]];
      for (const ValueVector& col : s.chunks[ahead.chunk].columns) col.prefetch(ahead.row);
    }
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
