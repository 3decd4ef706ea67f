// SortOperator: ORDER BY. Reads its whole input (every batch kept whole), orders the rows by the
// sort keys with a stable sort, and emits them in that order in batches of 2048 rows, with the
// kinds of the first input batch's columns. Each key's cells are read out of the batches once;
// the sort moves small (cell, row) entries, never rows, and calls only a three-way comparator,
// which need not be a strict weak order (values of kinds that have no order compare equal).
// With a row limit k (ORDER BY ... LIMIT) it emits only the first k rows of that same order: where
// the keys order consistently a partial heap selection ranks rows by (keys, input position), which
// is exactly the stable order's prefix, in O(n log k); otherwise it sorts everything and cuts.
// Keeps between calls: the stored batches, the sorted row order and the emission position.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/execution/operators/operator.hpp"

namespace korvane_core::execution::operators {

enum class SortOrder : uint8_t { Ascending = 0, Descending = 1 };
enum class NullOrder : uint8_t { NullsFirst = 0, NullsLast = 1 };

struct SortColumn {
  size_t column = 0;
  SortOrder order = SortOrder::Ascending;
  NullOrder null_order = NullOrder::NullsLast;
};

class SortOperator final : public Operator {
 public:
  // `limit`: how many rows of the order are wanted at most (none: all).
  SortOperator(OperatorPtr child, std::vector<SortColumn> sort_keys, std::optional<uint64_t> limit = std::nullopt)
      : child_(std::move(child)), sort_keys_(std::move(sort_keys)), limit_(limit) {}

  OperatorResult next() override;
  void reset() override;
  std::string_view name() const override { return "Sort"; }

  // One cell of a sort key, read out of its batch: its class decides how it compares.
  struct Cell {
    enum class Class : uint8_t { Null, Bool, Int, Float, String, Unordered } cls = Class::Null;
    int64_t i = 0;  // Bool (0, 1) and Int
    double f = 0;
    std::string_view s;
  };
  // -1, 0 or 1: the order of two cells under one key (null placement and direction included).
  static int compare_cells(const Cell& a, const Cell& b, const SortColumn& key);

 private:
  struct RowRef {
    uint32_t chunk;
    uint32_t row;
  };
  void materialise_and_sort();

  OperatorPtr child_;
  std::vector<SortColumn> sort_keys_;
  std::optional<uint64_t> limit_;
  struct State {
    bool sorted = false;
    std::vector<DataChunk> chunks;
    std::optional<std::vector<LogicalType>> output_types;  // of the first input batch
    std::vector<RowRef> rows;                              // input order, then sorted order
    std::vector<uint32_t> order;                           // sorted positions into rows
    size_t output_position = 0;
  } state_;
};

}  // namespace korvane_core::execution::operators
