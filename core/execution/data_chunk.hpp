// DataChunk: one batch of rows, held column by column, with an optional selection.
// Row rule (every reader keeps it): the rows of a batch are the entries of its selection, in
// selection order, when it has one, else rows 0 .. count - 1; the i-th row is read at physical
// row selection[i] (or i). A filter only ever narrows a selection. Selection entries are 32-bit,
// so no batch the engine can hold in memory has rows a selection cannot name.
// A batch owns its columns and its selection; passing a batch passes ownership.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "core/execution/value_vector.hpp"

namespace korvane_core::execution {

// The standard number of rows of a batch (scan, expand, sort and the other built batches).
inline constexpr uint64_t kBatchSize = 2048;

using SelectionIndex = uint32_t;
using Selection = std::vector<SelectionIndex>;

struct DataChunk {
  std::vector<ValueVector> columns;
  std::optional<Selection> selection;
  uint64_t count = 0;     // rows stored in the columns
  uint64_t capacity = 0;  // rows the batch was created for

  // One column per type (ValueVector::with_capacity), no selection, count 0.
  static DataChunk with_capacity(std::span<const LogicalType> types, uint64_t capacity);
  static DataChunk with_capacity(std::initializer_list<LogicalType> types, uint64_t capacity) {
    return with_capacity(std::span<const LogicalType>(types.begin(), types.size()), capacity);
  }

  size_t column_count() const { return columns.size(); }
  // Number of rows by the row rule.
  size_t row_count() const { return selection ? selection->size() : static_cast<size_t>(count); }
  // Physical row of the i-th row (i < row_count()).
  size_t physical_row(size_t i) const { return selection ? (*selection)[i] : i; }
  // The declared types of the columns, in order (what a batch built from this one's cells takes).
  std::vector<LogicalType> column_types() const;
  // Whether the first columns of `other` have exactly this batch's column types, in order.
  bool types_match_prefix(const DataChunk& other) const;

  // f(physical row) for each row, in row order.
  template <class F>
  void for_each_row(F&& f) const {
    if (selection) {
      for (SelectionIndex r : *selection) f(static_cast<size_t>(r));
    } else {
      for (size_t r = 0; r < count; ++r) f(r);
    }
  }
};

// Appends the cells of src's physical row to dst's columns of the same positions (as far as both
// have columns), value by value with the push rule, a missing cell as Null; dst's count is left
// to the caller.
void append_row(const DataChunk& src, size_t physical_row, DataChunk& dst);

// A new batch of the rows first .. first + n - 1 (in src's row order) of src, columns of src's
// kinds, capacity n, no selection (skip and limit cut their boundary batch with it).
DataChunk copy_rows(const DataChunk& src, size_t first, size_t n);

}  // namespace korvane_core::execution
