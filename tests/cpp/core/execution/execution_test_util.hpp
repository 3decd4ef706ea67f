// Shared fixtures of the operator tests: hand-made batches, an input operator that replays them
// (or fails at a chosen pull), and readers that turn an operator's output into rows.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/execution/data_chunk.hpp"
#include "core/execution/operators/operator.hpp"
#include "core/graph/lpg/lpg_store.hpp"

namespace korvane_test {

using korvane_common::LogicalType;
using korvane_common::Value;
using korvane_core::execution::DataChunk;
using korvane_core::execution::Selection;
using korvane_core::execution::SelectionIndex;
using korvane_core::execution::ValueVector;
using korvane_core::execution::operators::Operator;
using korvane_core::execution::operators::OperatorError;
using korvane_core::execution::operators::OperatorPtr;
using korvane_core::execution::operators::OperatorResult;
using LT = LogicalType::Id;
using korvane_common::EdgeId;
using korvane_common::EpochId;
using korvane_common::NodeId;
using korvane_common::ReadView;
using korvane_common::TxId;
using korvane_core::Direction;
using korvane_core::LpgStore;
using korvane_core::execution::VectorKind;

inline const EpochId E0(0);

inline Value I(int64_t v) { return Value::int64(v); }
inline Value F(double v) { return Value::float64(v); }
inline Value S(std::string_view v) { return Value::string(v); }
inline Value B(bool v) { return Value::boolean(v); }
inline Value N() { return Value::null(); }

// A column of the type holding the values, pushed with the push rule.
inline ValueVector column(LogicalType type, const std::vector<Value>& values) {
  ValueVector v = ValueVector::with_capacity(std::move(type), values.size());
  for (const Value& x : values) v.push_value(x);
  return v;
}

// A batch of the columns; count = the longest column unless given.
inline DataChunk chunk(std::vector<ValueVector> columns, std::optional<Selection> selection = std::nullopt,
                       std::optional<uint64_t> count = std::nullopt) {
  DataChunk c;
  uint64_t n = 0;
  for (const ValueVector& v : columns) n = std::max<uint64_t>(n, v.len());
  c.columns = std::move(columns);
  c.count = count.value_or(n);
  c.capacity = c.count;
  c.selection = std::move(selection);
  return c;
}

// A batch of one Int64 column holding first .. first + n - 1.
inline DataChunk int_chunk(int64_t first, size_t n) {
  std::vector<Value> values;
  for (size_t i = 0; i < n; ++i) values.push_back(I(first + static_cast<int64_t>(i)));
  return chunk({column(LT::Int64, values)});
}

// Replays copies of its batches; with fail_at set, that pull (0-based) fails instead. Counts pulls.
class ChunkSource final : public Operator {
 public:
  explicit ChunkSource(std::vector<DataChunk> chunks, std::optional<size_t> fail_at = std::nullopt)
      : chunks_(std::move(chunks)), fail_at_(fail_at) {}
  OperatorResult next() override {
    const size_t pull = pulls_++;
    if (on_pull) on_pull(pull);
    if (fail_at_ && pull == *fail_at_) return korvane_core::execution::operators::failed(OperatorError::execution("input failed"));
    if (position_ >= chunks_.size()) return korvane_core::execution::operators::exhausted();
    return korvane_core::execution::operators::emit(chunks_[position_++]);
  }
  void reset() override {
    position_ = 0;
    ++resets_;
  }
  std::string_view name() const override { return "Source"; }
  size_t pulls() const { return pulls_; }
  size_t resets() const { return resets_; }
  // Runs at the start of every pull, given the pull's number.
  std::function<void(size_t)> on_pull;

 private:
  std::vector<DataChunk> chunks_;
  std::optional<size_t> fail_at_;
  size_t position_ = 0;
  size_t pulls_ = 0;
  size_t resets_ = 0;
};

// A source that the test keeps a pointer to after handing it to an operator.
inline std::pair<OperatorPtr, ChunkSource*> source(std::vector<DataChunk> chunks, std::optional<size_t> fail_at = std::nullopt) {
  auto s = std::make_unique<ChunkSource>(std::move(chunks), fail_at);
  ChunkSource* raw = s.get();
  return {std::move(s), raw};
}

using Row = std::vector<std::optional<Value>>;

// The rows of a batch by the row rule, every column read with get_value.
inline std::vector<Row> rows_of(const DataChunk& c) {
  std::vector<Row> rows;
  c.for_each_row([&](size_t r) {
    Row row;
    for (const ValueVector& col : c.columns) row.push_back(col.get_value(r));
    rows.push_back(std::move(row));
  });
  return rows;
}

// Pulls until exhaustion (or the first error, which fails the test); every batch returned.
inline std::vector<DataChunk> drain(Operator& op, size_t limit = 100000) {
  std::vector<DataChunk> out;
  for (size_t i = 0; i < limit; ++i) {
    OperatorResult r = op.next();
    if (!r) {
      ADD_FAILURE() << "operator failed: " << r.error().text();
      return out;
    }
    if (!*r) return out;
    out.push_back(std::move(**r));
  }
  ADD_FAILURE() << "operator did not end";
  return out;
}

inline std::vector<Row> all_rows(Operator& op) {
  std::vector<Row> rows;
  for (const DataChunk& c : drain(op)) {
    for (Row& r : rows_of(c)) rows.push_back(std::move(r));
  }
  return rows;
}

inline std::vector<size_t> batch_sizes(const std::vector<DataChunk>& chunks) {
  std::vector<size_t> sizes;
  for (const DataChunk& c : chunks) sizes.push_back(c.row_count());
  return sizes;
}

// The text of a row's cells for readable comparisons: debug texts, "none" for a missing cell.
inline std::string text(const Row& row) {
  std::string out;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) out += ", ";
    out += row[i] ? row[i]->fmt() : "none";
  }
  return out;
}
inline std::vector<std::string> texts(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(text(r));
  return out;
}

}  // namespace korvane_test
