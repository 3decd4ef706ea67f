#include "core/execution/operators/sort_operator.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>

#include "core/execution/stable_merge_sort.hpp"

namespace korvane_core::execution::operators {

using Class = SortOperator::Cell::Class;
using Tag = Value::Tag;

namespace {

inline int sign(int64_t a, int64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

inline int compare_non_null(const SortOperator::Cell& a, const SortOperator::Cell& b) {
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
inline int placed(bool a_null, bool b_null, int non_null, const SortColumn& key) {
  int r = non_null;
  if (a_null || b_null) {
    const int first = key.null_order == NullOrder::NullsFirst ? -1 : 1;
    r = a_null == b_null ? 0 : a_null ? first : -first;
  }
  return key.order == SortOrder::Descending ? -r : r;
}

// The cell of a value (a fresh cell's fields as they are for what it leaves unset).
[[gnu::always_inline]] inline void cell_of_value(const Value& v, SortOperator::Cell& cell) {
  cell = SortOperator::Cell{};
  switch (v.tag()) {
    case Tag::Null: break;
    case Tag::Bool: cell.cls = Class::Bool, cell.i = v.as_bool(); break;
    case Tag::Int64: cell.cls = Class::Int, cell.i = v.as_int64(); break;
    case Tag::Float64: cell.cls = Class::Float, cell.f = v.as_float64(); break;
    case Tag::String: cell.cls = Class::String, cell.s = v.as_string(); break;
    default: cell.cls = Class::Unordered; break;
  }
}

// Writes the cell in place: a cell returned by value is built by small stores and read back
// whole, which stalls the hot loops that read one per row.
[[gnu::always_inline]] inline void read_cell_into(const ValueVector& col, size_t row, SortOperator::Cell& cell) {
  cell = SortOperator::Cell{};
  if (row >= col.len() || !col.is_valid(row)) return;
  switch (col.kind()) {
    case VectorKind::Bool: cell.cls = Class::Bool, cell.i = col.bools()[row]; break;
    case VectorKind::Int64: cell.cls = Class::Int, cell.i = col.int64s()[row]; break;
    case VectorKind::NodeId: cell.cls = Class::Int, cell.i = static_cast<int64_t>(col.node_ids()[row].value); break;
    case VectorKind::EdgeId: cell.cls = Class::Int, cell.i = static_cast<int64_t>(col.edge_ids()[row].value); break;
    case VectorKind::Float64: cell.cls = Class::Float, cell.f = col.float64s()[row]; break;
    case VectorKind::String:
    case VectorKind::Generic: cell_of_value(col.values()[row], cell); break;
  }
}

SortOperator::Cell read_cell(const ValueVector& col, size_t row) {
  SortOperator::Cell cell;
  read_cell_into(col, row, cell);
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

inline int cell_order(const SortOperator::Cell& a, const SortOperator::Cell& b, const SortColumn& key) {
  const bool an = a.cls == Class::Null, bn = b.cls == Class::Null;
  return placed(an, bn, an || bn ? 0 : compare_non_null(a, b), key);
}

}  // namespace

int SortOperator::compare_cells(const Cell& a, const Cell& b, const SortColumn& key) { return cell_order(a, b, key); }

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
  // Keys that do not order consistently are one merge sort over every row in input order, the
  // sort a limited one folds its runs into.
  const bool typed = consistent && (!cls || *cls == Class::Int || *cls == Class::Bool || *cls == Class::String);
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
  if (has_rest) std::stable_sort(nulls.begin(), nulls.end(), [&](uint32_t a, uint32_t b) { return rest(a, b) < 0; });
  if (nulls_first) ordered.insert(ordered.begin(), nulls.begin(), nulls.end());
  else ordered.insert(ordered.end(), nulls.begin(), nulls.end());
  ordered.resize(std::min(ordered.size(), wanted));
  s.order = std::move(ordered);
}

// ---- Limited: the merge sort's runs, each cut to its first k rows

namespace {

constexpr uint32_t kBlock = 32;  // the merge sort's first runs, sorted by insertion

SortOperator::Cell cell_at(const DataChunk& chunk, size_t column, size_t row) {
  return column < chunk.column_count() ? read_cell(chunk.columns[column], row) : SortOperator::Cell{};
}

// The first k rows of a block, sorted by insertion as the merge sort sorts its blocks: a row
// moves left only past rows that compare greater.
template <class Cmp>
std::vector<uint32_t> block_prefix(std::span<const uint32_t> block, size_t k, Cmp cmp) {
  std::vector<uint32_t> v;
  v.reserve(block.size());
  for (const uint32_t row : block) {
    size_t j = v.size();
    v.push_back(row);
    for (; j > 0 && cmp(v[j - 1], row) > 0; --j) v[j] = v[j - 1];
    v[j] = row;
  }
  if (v.size() > k) v.resize(k);
  return v;
}

// The first k rows of the merge sort's merge of two runs, which need only the first k of each:
// the right run's row goes first only when it compares less.
template <class Cmp>
std::vector<uint32_t> merge_prefix(const std::vector<uint32_t>& left, const std::vector<uint32_t>& right, size_t k,
                                   Cmp cmp) {
  std::vector<uint32_t> out;
  out.reserve(std::min(k, left.size() + right.size()));
  size_t i = 0, j = 0;
  while (out.size() < k && i < left.size() && j < right.size()) {
    out.push_back(cmp(right[j], left[i]) < 0 ? right[j++] : left[i++]);
  }
  while (out.size() < k && i < left.size()) out.push_back(left[i++]);
  while (out.size() < k && j < right.size()) out.push_back(right[j++]);
  return out;
}

}  // namespace

int SortOperator::compare_pool(uint32_t a, uint32_t b) const {
  const size_t keys = sort_keys_.size();
  const Cell* x = state_.pool_cells.data() + size_t{a} * keys;
  const Cell* y = state_.pool_cells.data() + size_t{b} * keys;
  for (size_t k = 0; k < keys; ++k) {
    if (int r = cell_order(x[k], y[k], sort_keys_[k])) return r;
  }
  return 0;
}

int SortOperator::compare_unit(uint32_t a, uint32_t b) const {
  const size_t keys = sort_keys_.size();
  const Cell* x = unit_cells_.data() + size_t{a} * keys;
  const Cell* y = unit_cells_.data() + size_t{b} * keys;
  for (size_t k = 0; k < keys; ++k) {
    if (int r = cell_order(x[k], y[k], sort_keys_[k])) return r;
  }
  return 0;
}

uint32_t SortOperator::copy_to_pool(const DataChunk& chunk, size_t row, const Cell* cells, const Value* holders) {
  State& s = state_;
  DataChunk& pool = *s.pool;
  append_row(chunk, row, pool);
  // A batch with fewer columns leaves Nulls, so later cells stay in their places.
  for (size_t c = chunk.column_count(); c < pool.column_count(); ++c) pool.columns[c].push_null();
  const auto at = static_cast<uint32_t>(pool.count++);
  for (size_t k = 0; k < sort_keys_.size(); ++k) {
    const size_t column = sort_keys_[k].column;
    const Cell c = cells ? cells[k] : cell_at(chunk, column, row);
    if (k == 0 && c.cls != Class::Int && c.cls != Class::Null) s.ints_only = false;
    s.pool_cells.push_back(c);
    // A text cell points into its value's payload, which this copy keeps alive.
    s.pool_holders.push_back(c.cls != Class::String ? Value::null() : holders ? holders[k] : chunk.columns[column].values()[row]);
  }
  return at;
}

template <class Loses, class Took>
void SortOperator::read_store_cells(const DataChunk& chunk, size_t first, size_t len, Loses&& loses, Took&& took) {
  const StoreKey& key = *store_key_;
  // Grown only: a resize down and up again would rebuild every cell.
  if (unit_cells_.size() < len) unit_cells_.resize(len);
  if (unit_values_.size() < len) unit_values_.resize(len);
  const size_t column = sort_keys_[0].column;
  const ValueVector* id_column = column < chunk.column_count() ? &chunk.columns[column] : nullptr;
  // The cell and, for a text, the value it points into (a shared payload, so a count taken).
  auto put = [&](uint32_t r, const Value& v) {
    Cell& c = unit_cells_[r];
    cell_of_value(v, c);
    if (c.cls == Class::String) {
      unit_values_[r] = v;
      c.s = unit_values_[r].as_string();
    }
  };
  if (id_column && id_column->kind() == VectorKind::NodeId && !id_column->has_validity()) {
    const std::span<const NodeId> ids = id_column->node_ids().first(std::min(id_column->node_ids().size(), id_column->len()));
    std::span<const NodeId> nodes;
    if (!chunk.selection && first + len <= ids.size()) {
      nodes = ids.subspan(first, len);  // a scan's batch: its ids are read in place
    } else {
      store_nodes_.clear();
      for (size_t r = 0; r < len; ++r) {
        const size_t row = chunk.physical_row(first + r);
        if (row >= ids.size()) break;
        store_nodes_.push_back(ids[row]);
      }
      nodes = store_nodes_;
    }
    if (nodes.size() == len) {
      // Every row has a node: the i-th value read is row i's. Most rows of a long input hold an
      // integer that loses to what is already selected: tested on the word of the column's
      // numeric copy, in this loop (where the test's state stays in registers), such a row's
      // cell is left as it was (see unit_run). The rows without a known word are read after.
      if (unit_words_.size() < len) unit_words_.resize(len);
      const Tag kind = key.store->node_property_words(nodes, key.property, key.view, unit_words_);
      if (kind != Tag::Null) {
        store_rows_.clear();
        for (uint32_t r = 0; r < len; ++r) {
          const uint64_t word = unit_words_[r];
          if (word == 0) {
            store_rows_.push_back(r);
            continue;
          }
          const uint64_t payload = NumericColumn::payload(word);
          if (kind == Tag::Int64) {
            const auto x = std::bit_cast<int64_t>(payload);
            if (loses(x)) continue;
            put(r, Value::int64(x));
          } else {
            put(r, Value::float64(std::bit_cast<double>(payload)));
          }
          took(r);
        }
        if (store_rows_.empty()) return;
        rest_nodes_.clear();
        for (uint32_t r : store_rows_) rest_nodes_.push_back(nodes[r]);
        nodes = rest_nodes_;
      } else {
        store_rows_.resize(len);
        for (uint32_t r = 0; r < len; ++r) store_rows_[r] = r;
      }
      key.store->node_property_visit_each(nodes, key.property, key.view, [&](size_t i, const Value* v) {
        const uint32_t r = store_rows_[i];
        if (!v) {
          unit_cells_[r] = Cell{};
        } else if (v->tag() == Tag::Int64 && loses(v->as_int64())) {
          return;
        } else {
          put(r, *v);
        }
        took(r);
      });
      return;
    }
  }
  std::fill_n(unit_cells_.begin(), len, Cell{});
  if (id_column) {
    const ValueVector& col = *id_column;
    store_rows_.clear();
    if (col.kind() == VectorKind::NodeId) {
      // What a projection of the property reads: the stored value of each id's node the view sees.
      store_nodes_.clear();
      for (size_t r = 0; r < len; ++r) {
        if (std::optional<NodeId> id = col.get_node_id(chunk.physical_row(first + r))) {
          store_nodes_.push_back(*id);
          store_rows_.push_back(static_cast<uint32_t>(r));
        }
      }
      key.store->node_property_visit_each(store_nodes_, key.property, key.view, [&](size_t i, const Value* v) {
        if (v) put(store_rows_[i], *v);
      });
    } else if (col.kind() == VectorKind::EdgeId) {
      store_edges_.clear();
      for (size_t r = 0; r < len; ++r) {
        if (std::optional<EdgeId> id = col.get_edge_id(chunk.physical_row(first + r))) {
          store_edges_.push_back(*id);
          store_rows_.push_back(static_cast<uint32_t>(r));
        }
      }
      store_read_.resize(store_edges_.size());
      key.store->edge_property_each(store_edges_, key.property, key.view, store_read_);
      for (size_t i = 0; i < store_edges_.size(); ++i) {
        if (store_read_[i]) put(store_rows_[i], *store_read_[i]);
        store_read_[i].reset();
      }
    }
    // Any other column holds no element: its property is Null, the cells as assigned.
  }
  for (uint32_t r = 0; r < len; ++r) took(r);
}

std::vector<uint32_t> SortOperator::merge_runs(const std::vector<uint32_t>& left, const std::vector<uint32_t>& right) const {
  return merge_prefix(left, right, static_cast<size_t>(*limit_), [&](uint32_t a, uint32_t b) { return compare_pool(a, b); });
}

void SortOperator::push_run(uint32_t level, std::vector<uint32_t> rows) {
  State& s = state_;
  s.runs.push_back(Run{level, std::move(rows)});
  while (s.runs.size() >= 2 && s.runs[s.runs.size() - 2].level == s.runs.back().level) {
    Run right = std::move(s.runs.back());
    s.runs.pop_back();
    Run& left = s.runs.back();
    left.rows = merge_runs(left.rows, right.rows);
    ++left.level;
  }
  compact_pool();
}

// The pool only grows as rows are copied in; once most of its rows belong to no run, the held
// ones are copied into a fresh pool.
void SortOperator::compact_pool() {
  State& s = state_;
  size_t live = s.pending.size();
  for (const Run& run : s.runs) live += run.rows.size();
  if (s.pool->count <= 2 * live + 2 * kBatchSize) return;
  const size_t keys = sort_keys_.size();
  DataChunk pool = DataChunk::with_capacity(*s.output_types, 2 * live);
  std::vector<Cell> cells;
  std::vector<Value> holders;
  cells.reserve(live * keys);
  holders.reserve(live * keys);
  auto move_row = [&](uint32_t& row) {
    append_row(*s.pool, row, pool);
    for (size_t k = 0; k < keys; ++k) {
      cells.push_back(s.pool_cells[size_t{row} * keys + k]);
      holders.push_back(std::move(s.pool_holders[size_t{row} * keys + k]));
    }
    row = static_cast<uint32_t>(pool.count++);
  };
  for (Run& run : s.runs) {
    for (uint32_t& row : run.rows) move_row(row);
  }
  for (uint32_t& row : s.pending) move_row(row);
  s.pool = std::move(pool);
  s.pool_cells = std::move(cells);
  s.pool_holders = std::move(holders);
}

std::vector<uint32_t> SortOperator::merge_sorted(uint32_t lo, uint32_t len, uint32_t level) {
  const size_t k = static_cast<size_t>(*limit_);
  auto cmp = [&](uint32_t a, uint32_t b) { return compare_unit(a, b); };
  if (level == 0) {
    std::vector<uint32_t> block(len);
    for (uint32_t i = 0; i < len; ++i) block[i] = lo + i;
    return block_prefix(block, k, cmp);
  }
  return merge_prefix(merge_sorted(lo, len / 2, level - 1), merge_sorted(lo + len / 2, len / 2, level - 1), k, cmp);
}

// A bound every row of the next block must beat to be among the first k, from the held runs: a
// run of k rows whose last is an integer x has k rows ranked before any later row whose single
// key is x or worse (ties go to the earlier row). Only while every held cell is an integer or
// Null, whose order is consistent; a block of other classes is selected by the merge sort whole.
std::optional<int64_t> SortOperator::block_seed() const {
  const State& s = state_;
  const size_t k = static_cast<size_t>(*limit_);
  if (sort_keys_.size() != 1 || !s.ints_only || k == 0) return std::nullopt;
  const bool descending = sort_keys_[0].order == SortOrder::Descending;
  std::optional<int64_t> seed;
  for (const Run& run : s.runs) {
    if (run.rows.size() < k) continue;
    const Cell& c = s.pool_cells[run.rows[k - 1]];
    if (c.cls != Class::Int) continue;
    if (!seed || (descending ? c.i > *seed : c.i < *seed)) seed = c.i;
  }
  return seed;
}

std::vector<uint32_t> SortOperator::unit_run(const DataChunk& chunk, size_t first, size_t len, uint32_t level) {
  const size_t keys = sort_keys_.size();
  const size_t k = static_cast<size_t>(*limit_);
  if (unit_cells_.size() < len * keys) unit_cells_.resize(len * keys);  // grown only, as above
  std::vector<ClassTracker> classes(keys);
  // Selected as for a strict weak order while the cells are read: ranked by (keys, position), the
  // first k of a bounded heap whose top is the last of them are the stable order's first k. When
  // the cells turn out not to order consistently, the merge sort's own steps decide instead.
  auto before = [&](uint32_t a, uint32_t b) {
    // One key, the usual case, is compared inline.
    const int r = keys == 1 ? cell_order(unit_cells_[a], unit_cells_[b], sort_keys_[0]) : compare_unit(a, b);
    return r < 0 || (r == 0 && a < b);
  };
  std::vector<uint32_t> order;
  auto beats_top = [&](uint32_t r) {
    // Most rows lose to the heap's top on the first key alone.
    if (keys > 0) {
      const int c = cell_order(unit_cells_[size_t{r} * keys], unit_cells_[size_t{order.front()} * keys], sort_keys_[0]);
      if (c != 0) return c < 0;
    }
    return before(r, order.front());
  };
  order.reserve(std::min(k, len) + 1);
  // The heap's top when the heap is full and the top is an integer, kept up to date as the heap
  // changes: the test each row of a long input meets then reads two locals, not the heap and a cell.
  struct IntTop {
    bool set = false;
    int64_t i = 0;
  } int_top;
  if (const std::optional<int64_t> seed = block_seed()) int_top = IntTop{true, *seed};
  auto offer = [&](uint32_t r) {
    if (order.size() < k) {
      order.push_back(r);
      std::push_heap(order.begin(), order.end(), before);
    } else if (beats_top(r)) {
      std::pop_heap(order.begin(), order.end(), before);
      order.back() = r;
      std::push_heap(order.begin(), order.end(), before);
    } else {
      return;
    }
    if (keys > 0 && order.size() == k) {  // k > 0 here: a row was taken
      const Cell& top = unit_cells_[size_t{order.front()} * keys];
      int_top = IntTop{top.cls == Class::Int, top.i};
    }
  };
  const bool descending_first = keys > 0 && sort_keys_[0].order == SortOrder::Descending;
  // Whether a single key's integer loses to the heap's top, or ties with it, the top being an
  // integer too: such a row comes after every row in the heap and is passed over.
  auto int_loses = [&](int64_t x) __attribute__((always_inline)) {
    return int_top.set && (descending_first ? x <= int_top.i : x >= int_top.i);
  };
  // The same for a cell of any class, compared with the top only when of the top's class. Cells
  // of mixed classes or a NaN go to the heap, whose selection is then replaced by the merge
  // sort's (see below).
  auto passed_over = [&](const Cell& c) {
    if (c.cls == Class::Int) return int_loses(c.i);
    if (order.size() != k || k == 0) return false;
    const Cell& top = unit_cells_[order.front()];
    if (c.cls != top.cls) return false;
    if (c.cls == Class::Float) return descending_first ? c.f <= top.f : c.f >= top.f;
    if (c.cls == Class::String) {
      const int o = c.s.compare(top.s);
      return descending_first ? o <= 0 : o >= 0;
    }
    return false;
  };
  const ValueVector* ints_column = keys == 1 && !from_store() && sort_keys_[0].column < chunk.column_count()
                                       ? &chunk.columns[sort_keys_[0].column]
                                       : nullptr;
  if (from_store()) {
    // An integer passed over is left out of took: its class, the top's or the seed's, is added
    // once after.
    size_t taken = 0;
    read_store_cells(chunk, first, len, int_loses, [&](uint32_t r) {
      const Cell& c = unit_cells_[r];
      ++taken;
      classes[0].add(c);
      if (!passed_over(c)) offer(r);
    });
    if (taken < len) {
      Cell passed;
      passed.cls = Class::Int;
      classes[0].add(passed);
    }
  } else if (ints_column && ints_column->kind() == VectorKind::Int64 && !ints_column->has_validity()) {
    // One integer key without nulls, the usual ORDER BY x LIMIT k: a row that loses to the heap's
    // top on its integer is passed over without the general comparison. A tie loses too: the row
    // comes after every row in the heap.
    const std::span<const int64_t> ints = ints_column->int64s().first(std::min(ints_column->int64s().size(), ints_column->len()));
    for (uint32_t r = 0; r < len; ++r) {
      const size_t row = chunk.physical_row(first + r);
      Cell& c = unit_cells_[r];
      if (row < ints.size()) {
        c.cls = Class::Int, c.i = ints[row], c.f = 0, c.s = {};
      } else {
        c = Cell{};
      }
      classes[0].add(c);
      if (c.cls == Class::Int && int_loses(c.i)) continue;
      offer(r);
    }
  } else if (ints_column) {
    // One key of any other column: a row whose cell loses to the top's, or ties with it, is
    // passed over likewise.
    // The cells of a value column without nulls are read from its values directly.
    const bool plain = (ints_column->kind() == VectorKind::Generic || ints_column->kind() == VectorKind::String) &&
                       !ints_column->has_validity();
    const std::span<const Value> values =
        plain ? ints_column->values().first(std::min(ints_column->values().size(), ints_column->len()))
              : std::span<const Value>();
    for (uint32_t r = 0; r < len; ++r) {
      Cell& c = unit_cells_[r];
      const size_t row = chunk.physical_row(first + r);
      if (plain && row < values.size()) {
        cell_of_value(values[row], c);
      } else {
        read_cell_into(*ints_column, row, c);
      }
      classes[0].add(c);
      if (!passed_over(c)) offer(r);
    }
  } else {
    for (uint32_t r = 0; r < len; ++r) {
      const size_t row = chunk.physical_row(first + r);
      for (size_t key = 0; key < keys; ++key) {
        Cell& c = unit_cells_[size_t{r} * keys + key];
        const size_t column = sort_keys_[key].column;
        if (column < chunk.column_count()) {
          read_cell_into(chunk.columns[column], row, c);
        } else {
          c = Cell{};
        }
        classes[key].add(c);
      }
      offer(r);
    }
  }
  if (!classes.empty() && !(classes[0].single && (!classes[0].seen || *classes[0].seen == Class::Int))) {
    state_.ints_only = false;
  }
  if (std::all_of(classes.begin(), classes.end(), [](const ClassTracker& t) { return t.single; })) {
    std::sort_heap(order.begin(), order.end(), before);
  } else {
    // The merge sort compares every row's cell: the rows passed over while the store's key was
    // read have none yet, so the block's cells are read again whole (a block of mixed classes).
    if (from_store()) read_store_cells(chunk, first, len, [](int64_t) { return false; }, [](uint32_t) {});
    order = merge_sorted(0, static_cast<uint32_t>(len), level);
  }
  for (uint32_t& r : order) {
    r = copy_to_pool(chunk, chunk.physical_row(first + r), unit_cells_.data() + size_t{r} * keys,
                     from_store() ? unit_values_.data() + r : nullptr);
  }
  return order;
}

void SortOperator::push_pending() {
  State& s = state_;
  std::vector<uint32_t> run =
      block_prefix(s.pending, static_cast<size_t>(*limit_), [&](uint32_t a, uint32_t b) { return compare_pool(a, b); });
  s.pending.clear();
  push_run(0, std::move(run));
}

void SortOperator::fold_batch(const DataChunk& chunk) {
  State& s = state_;
  if (!s.pool) s.pool = DataChunk::with_capacity(*s.output_types, kBatchSize);
  const size_t n = chunk.row_count();
  size_t i = 0;
  // Rows [from, to) held as they come: a store key's cells are read for them first.
  auto hold = [&](size_t from, size_t to) {
    if (from_store()) read_store_cells(chunk, from, to - from, [](int64_t) { return false; }, [](uint32_t) {});
    for (size_t j = from; j < to; ++j, ++s.folded) {
      const size_t at = j - from;
      s.pending.push_back(from_store() ? copy_to_pool(chunk, chunk.physical_row(j), &unit_cells_[at], &unit_values_[at])
                                       : copy_to_pool(chunk, chunk.physical_row(j), nullptr));
      if (s.pending.size() == kBlock) push_pending();
    }
  };
  // A block begun by the last batch is completed first, its rows held in the pool.
  if (!s.pending.empty()) {
    const size_t to = std::min(n, kBlock - s.pending.size());
    hold(0, to);
    i = to;
  }
  // Then the batch's rows in the largest aligned ranges of blocks they fill, each one run.
  while (n - i >= kBlock) {
    const uint64_t blocks = s.folded / kBlock;
    uint32_t level = 0;
    while (level < 24 && blocks % (uint64_t{2} << level) == 0 && (size_t{kBlock} << (level + 1)) <= n - i) ++level;
    const size_t len = size_t{kBlock} << level;
    push_run(level, unit_run(chunk, i, len, level));
    i += len;
    s.folded += len;
  }
  hold(i, n);
}

void SortOperator::finish_streamed() {
  State& s = state_;
  if (!s.pending.empty()) push_pending();  // the last block, shorter than the others
  // The merge sort merges what is left from the last (shortest) run backwards.
  while (s.runs.size() >= 2) {
    Run right = std::move(s.runs.back());
    s.runs.pop_back();
    s.runs.back().rows = merge_runs(s.runs.back().rows, right.rows);
  }
  if (s.runs.empty()) return;
  // The rows wanted, in order, become the one stored batch, emitted as the unlimited sort emits.
  const std::vector<uint32_t>& wanted = s.runs.back().rows;
  DataChunk out = DataChunk::with_capacity(*s.output_types, wanted.size());
  for (uint32_t row : wanted) {
    append_row(*s.pool, row, out);
    s.order.push_back(static_cast<uint32_t>(s.rows.size()));
    s.rows.push_back(RowRef{0, static_cast<uint32_t>(out.count++)});
  }
  s.chunks.push_back(std::move(out));
  s.pool.reset();
  s.pool_cells.clear();
  s.pool_holders.clear();
  s.runs.clear();
}

OperatorResult SortOperator::next() {
  State& s = state_;
  while (!s.sorted) {
    OperatorResult in = child_->next();
    if (!in) return in;
    if (!*in) {
      if (streamed()) {
        finish_streamed();
      } else {
        materialise_and_sort();
      }
      s.sorted = true;
      break;
    }
    DataChunk& chunk = **in;
    if (!s.output_types) s.output_types = chunk.column_types();
    if (chunk.row_count() == 0) continue;
    if (streamed()) {
      // The batch goes when this pull ends; only copies of its rows that may still be wanted stay.
      if (*limit_ > 0) fold_batch(chunk);
      continue;
    }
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

size_t SortOperator::rows_held() const {
  size_t n = state_.pool ? state_.pool->count : 0;
  for (const DataChunk& chunk : state_.chunks) n += chunk.count;
  return n;
}

void SortOperator::reset() {
  child_->reset();
  state_ = {};
}

}  // namespace korvane_core::execution::operators
