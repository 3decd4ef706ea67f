// SortOperator: ORDER BY. Reads its whole input, orders the rows by the sort keys with a stable
// sort, and emits them in that order in batches of 2048 rows, with the kinds of the first input
// batch's columns. Each key's cells are read out of the batches once; the sort moves small (cell,
// row) entries, never rows, and calls only a three-way comparator, which need not be a strict weak
// order (values of kinds that have no order compare equal). Without a row limit every input batch
// is kept whole until the end.
// With a row limit k up to kStreamedLimit (ORDER BY ... LIMIT, SKIP s LIMIT k: s + k) it emits only
// the first k rows of that same order and keeps no input batch: the rows are folded, as they come,
// into the runs of the bottom-up merge sort the unlimited sort performs (blocks of 32 rows, runs
// of 2^l blocks merged pairwise), each run cut to its first k rows, since the first k rows of a
// merge come from the first k of each side whatever the comparator. A run whose rows order
// consistently (a strict weak order) is selected directly through a bounded heap ranking rows by
// (keys, input position), which is that stable order's prefix. It holds copies of at most k rows
// per run level, i.e. O(k log n) rows.
// A key read from the store (ORDER BY one property of a node or edge column with such a limit)
// takes its cells straight from the stored values of the elements in its column, as a projection
// of that property would give them, without a column of values built first.
// Keeps between calls: the stored batches (or the held rows and their runs), the sorted row order
// and the emission position.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/execution/operators/operator.hpp"
#include "core/graph/lpg/lpg_store.hpp"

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
  // The largest row limit folded into runs; above it the batches are kept and sorted at the end.
  static constexpr uint64_t kStreamedLimit = 8192;
  // `limit`: how many rows of the order are wanted at most (none: all).
  SortOperator(OperatorPtr child, std::vector<SortColumn> sort_keys, std::optional<uint64_t> limit = std::nullopt)
      : child_(std::move(child)), sort_keys_(std::move(sort_keys)), limit_(limit) {}

  // A key holding the property `property` of the elements in column sort_keys[0].column, read
  // from the store under view; used only with one key and a streamed limit.
  struct StoreKey {
    std::shared_ptr<const LpgStore> store;
    korvane_common::ReadView view;
    korvane_common::PropertyKey property;
  };
  SortOperator(OperatorPtr child, SortColumn key, uint64_t limit, StoreKey store_key)
      : child_(std::move(child)), sort_keys_{key}, limit_(limit), store_key_(std::move(store_key)) {}

  OperatorResult next() override;
  void reset() override;
  std::string_view name() const override { return "Sort"; }
  // Rows whose cells the operator holds now: every row read, or under a streamed limit the copies
  // it keeps (tests, statistics).
  size_t rows_held() const;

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
  // A run of the merge sort: rows of the pool in their order, at most k of them; it covers 2^level
  // blocks of the input.
  struct Run {
    uint32_t level;
    std::vector<uint32_t> rows;
  };
  void materialise_and_sort();
  bool streamed() const { return limit_ && *limit_ <= kStreamedLimit; }
  // Folds one input batch into the runs (the rows that can still be among the first k are copied).
  void fold_batch(const DataChunk& chunk);
  // The run of `len` rows of chunk from its row `first` (an aligned range of 2^level blocks).
  std::vector<uint32_t> unit_run(const DataChunk& chunk, size_t first, size_t len, uint32_t level);
  std::optional<int64_t> block_seed() const;
  // Scratch rows [lo, lo + len) of unit_cells_ sorted as the merge sort would, cut to k.
  std::vector<uint32_t> merge_sorted(uint32_t lo, uint32_t len, uint32_t level);
  void push_run(uint32_t level, std::vector<uint32_t> rows);
  // Sorts the held rows of one block (the pending ones) into a run of level 0.
  void push_pending();
  std::vector<uint32_t> merge_runs(const std::vector<uint32_t>& left, const std::vector<uint32_t>& right) const;
  // Copies a row into the pool with its key cells (cells: already read, or null to read them).
  // holders: the values text cells point into (one per key), or null when cells are.
  uint32_t copy_to_pool(const DataChunk& chunk, size_t row, const Cell* cells, const Value* holders = nullptr);
  // The store key's cells of rows [first, first + len) of chunk into unit_cells_, the values of
  // text cells into unit_values_, and took(r) for each row once its cell is written (in order,
  // except that the rows whose value the column's numeric copy does not know may come last). A
  // row of a node whose stored value is an integer x with loses(x) is left out of took and its
  // cell is not written.
  template <class Loses, class Took>
  void read_store_cells(const DataChunk& chunk, size_t first, size_t len, Loses&& loses, Took&& took);
  bool from_store() const { return store_key_.has_value(); }
  void compact_pool();
  void finish_streamed();
  int compare_pool(uint32_t a, uint32_t b) const;
  int compare_unit(uint32_t a, uint32_t b) const;

  OperatorPtr child_;
  std::vector<SortColumn> sort_keys_;
  std::optional<uint64_t> limit_;
  std::optional<StoreKey> store_key_;
  struct State {
    bool sorted = false;
    std::vector<DataChunk> chunks;
    std::optional<std::vector<LogicalType>> output_types;  // of the first input batch
    std::vector<RowRef> rows;                              // input order, then sorted order
    std::vector<uint32_t> order;                           // sorted positions into rows
    size_t output_position = 0;
    // Under a streamed limit: copies of the rows still held, with their key cells (row-major)
    // and the values whose texts string cells point into; the rows of the unfinished block; the
    // runs, largest first (a binary counter of blocks); the input rows folded so far.
    std::optional<DataChunk> pool;
    std::vector<Cell> pool_cells;
    std::vector<Value> pool_holders;
    std::vector<uint32_t> pending;
    std::vector<Run> runs;
    uint64_t folded = 0;
    // Whether every first-key cell folded so far is an integer or Null, so that the held rows
    // order consistently among themselves and with a block of integers (see block_seed).
    bool ints_only = true;
  } state_;
  // Scratch of unit_run, kept for its capacity.
  std::vector<Cell> unit_cells_;
  // Scratch of read_store_cells, kept for its capacity.
  std::vector<Value> unit_values_;
  std::vector<uint64_t> unit_words_;  // a batch's words of the store key's numeric copy
  std::vector<NodeId> rest_nodes_;    // the nodes of those without a known word
  std::vector<NodeId> store_nodes_;
  std::vector<EdgeId> store_edges_;
  std::vector<std::optional<Value>> store_read_;
  std::vector<uint32_t> store_rows_;
};

}  // namespace korvane_core::execution::operators
