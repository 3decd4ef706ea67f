// HashJoinOperator: combines the rows of two inputs whose key columns hold matching join keys
// (row_key.hpp). The build input is drained first and every build batch kept whole; its rows are
// indexed by key number into one array in which each key's rows lie together, in build order, so
// a probe row walks its matches in place. The probe input is streamed batch by batch. Emits
// batches of at most 2048 rows: for each probe row its combined rows (probe cells, then build
// cells, in the kinds of the input columns), Left and Full rows without a match padded with
// Nulls at their place, Semi and Anti rows with the probe cells alone, and for Right and Full the
// build rows that never matched after all probe rows. A join without key columns matches every
// probe row with every build row, walking the build rows in place without hashing anything.
// Keeps between calls: the stored build side and its index, the probe batch in progress, the
// position within it and within the current row's matches, and the unmatched-build cursor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/execution/operators/operator.hpp"
#include "core/execution/row_key.hpp"

namespace korvane_core::execution::operators {

// The plan's join kinds, by their codes.
enum class JoinType : uint8_t { Inner = 0, Left = 1, Right = 2, Full = 3, Cross = 4, Semi = 5, Anti = 6 };

class HashJoinOperator final : public Operator {
 public:
  // probe_keys and build_keys pair up position by position; output_schema gives the declared
  // types of the output columns (probe columns, then, except for Semi and Anti, build columns),
  // used only for a side that produced no batch.
  HashJoinOperator(OperatorPtr probe, OperatorPtr build, std::vector<size_t> probe_keys, std::vector<size_t> build_keys,
                   JoinType join_type, std::vector<LogicalType> output_schema);

  OperatorResult next() override;
  void reset() override;
  std::string_view name() const override { return "HashJoin"; }

 private:
  struct RowRef {
    uint32_t chunk;
    uint32_t row;  // physical row
  };
  // One output row: a probe row and its build row, or none (chunk kNoBuild).
  struct OutRow {
    uint32_t probe_row;
    uint32_t chunk;
    uint32_t row;
  };
  static constexpr uint32_t kNoBuild = UINT32_MAX;
  // A build column that every stored batch holds with the same fixed-width kind, no Null and a
  // cell for every row: each batch's cells, gathered without looking at the cells' kinds.
  struct TypedColumn {
    VectorKind kind;
    std::vector<const void*> cells;  // per build batch
  };
  // The matches of the probe row in progress still to emit: entries [next, end) of the index.
  struct Matches {
    bool active = false;
    bool none = false;  // the row has no match at all
    size_t next = 0;
    size_t end = 0;
  };

  bool emits_build_columns() const { return join_type_ != JoinType::Semi && join_type_ != JoinType::Anti; }
  bool indexes_null_keys() const {
    return join_type_ == JoinType::Left || join_type_ == JoinType::Right || join_type_ == JoinType::Full;
  }
  bool tracks_matches() const { return join_type_ == JoinType::Right || join_type_ == JoinType::Full; }

  std::optional<OperatorError> index_build_chunk(const DataChunk& chunk, uint32_t index);
  void finish_index();
  // Looks up every row of a new probe batch at once (the look-ups then overlap in memory):
  // ranges[i] = the index entries whose key equals the key of the batch's i-th row. A failure
  // for a single key column beyond the batch.
  std::optional<OperatorError> find_matches(const DataChunk& chunk);
  // Asks for the first index entry of the probe batch's i-th row to be brought into the cache.
  void prefetch_entry(size_t i) const;
  RowRef entry(uint64_t index) const {
    if (state_.dense_shift) {
      const uint32_t shift = *state_.dense_shift;
      return RowRef{static_cast<uint32_t>(index >> shift), static_cast<uint32_t>(index & ((uint64_t{1} << shift) - 1))};
    }
    return state_.entries[index];
  }
  void mark_matched(RowRef ref) {
    std::vector<uint8_t>& flags = state_.build_matched[ref.chunk];
    if (ref.row < flags.size()) flags[ref.row] = 1;
  }
  static constexpr size_t kAhead = 8;
  DataChunk start_output(const DataChunk* probe) const;
  // The output batch of the rows collected for the probe batch in progress, built column by
  // column: probe cells, then build cells (Null for a row without one), Null beyond both.
  DataChunk materialize(const DataChunk& probe) const;
  void gather_build_column(size_t j, ValueVector& dst) const;
  bool build_key_is_probe_key(const DataChunk& probe, size_t j) const;
  // Appends the probe key cell of every collected row that has a build row, Null for the others.
  void copy_probe_key(const ValueVector& key, ValueVector& dst) const;
  OperatorResult emit_unmatched_build();

  OperatorPtr probe_;
  OperatorPtr build_;
  std::vector<size_t> probe_keys_;
  std::vector<size_t> build_keys_;
  JoinType join_type_;
  std::vector<LogicalType> output_schema_;

  struct State {
    bool build_complete = false;
    bool probe_exhausted = false;
    std::vector<DataChunk> build_chunks;
    // Right and Full: one flag per physical row of each build batch, set once the row matched.
    std::vector<std::vector<uint8_t>> build_matched;
    // The index: entries grouped by key number (key k owns [offsets[k], offsets[k + 1])), in the
    // order the build rows were visited. Before finish_index, entries are in visiting order and
    // entry_keys holds each one's key number.
    KeySet keys{true, false};  // numbers only
    std::vector<uint32_t> entry_keys;
    std::vector<RowRef> entries;
    std::vector<uint64_t> offsets;
    bool unique_keys = false;  // every key has one row: key k owns entry k, offsets unused
    // With unique keys over whole build batches of 2^dense_shift rows each (the last may be
    // shorter), entry k is row k % 2^dense_shift of batch k >> dense_shift, and `entries` is
    // not read.
    std::optional<uint32_t> dense_shift;
    std::optional<DataChunk> probe_chunk;
    size_t probe_position = 0;  // among the probe batch's rows, by the row rule
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // of the probe batch's rows
    std::vector<OutRow> out_rows;  // collected for the next output batch
    // The build key column whose cells equal the probe batch's key cells, copied from there
    // (see build_key_is_probe_key); SIZE_MAX when none.
    size_t key_from_probe = SIZE_MAX;
    std::vector<std::optional<TypedColumn>> typed_build;  // per build column
    size_t widest_build = 0;  // the most columns of any build batch
    Matches matches;
    size_t unmatched_chunk = 0;
    size_t unmatched_position = 0;
  } state_;
  std::string key_;  // scratch
};

}  // namespace korvane_core::execution::operators
