// The aggregates and their running states, shared by the hash and simple aggregation operators:
// count, sum, average, minimum, maximum, first, last and collect, each optionally over distinct
// values. A state owns its values; the distinct states keep the HashableValue form of every
// value seen in a seeded set.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/execution/data_chunk.hpp"
#include "core/execution/operators/operator.hpp"
#include "core/execution/row_key.hpp"

namespace korvane_core::execution::operators::aggregate {

using korvane_common::Value;

enum class AggregateKind : uint8_t {
  Count = 0, CountNonNull = 1, Sum = 2, Avg = 3, Min = 4, Max = 5, First = 6, Last = 7, Collect = 8,
};

struct AggregateExpr {
  AggregateKind function = AggregateKind::Count;
  std::optional<size_t> column;  // none: a plain row count
  bool distinct = false;
  std::optional<std::string> alias;  // not read by the operators
};

enum class Ordering : int8_t { Less = -1, Equal = 0, Greater = 1 };
// Bool with Bool (false first), Int64 with Int64, numbers as floats (NaN: none), texts bytewise;
// none for every other pair, Null included.
std::optional<Ordering> compare_values(const Value& a, const Value& b);

class AggregateState {
 public:
  enum class Variant : uint8_t {
    Count = 0, CountDistinct = 1, SumInt = 2, SumIntDistinct = 3, SumFloat = 4, SumFloatDistinct = 5, Avg = 6,
    AvgDistinct = 7, Min = 8, Max = 9, First = 10, Last = 11, Collect = 12, CollectDistinct = 13,
  };

  // A fresh state for the aggregate (the distinct flag is ignored by min, max, first and last).
  static AggregateState make(AggregateKind kind, bool distinct);

  Variant variant() const { return variant_; }
  // Folds a value in; none (an absent value, not Null) changes only a Count state.
  void update(const Value* value) {
    if (!value) {
      if (variant_ == Variant::Count) ++count_;
      return;
    }
    update_value(*value);
  }
  void update(const std::optional<Value>& value) { update(value ? &*value : nullptr); }
  // The aggregate's result so far; the state is left unchanged.
  Value finalize() const;
  // Why the result cannot be given: an integer sum beyond the 64-bit range (the sum is exact
  // while it runs, so only the final total counts). None otherwise.
  std::optional<OperatorError> error() const;

 private:
  explicit AggregateState(Variant v);
  void update_value(const Value& v);
  // Whether value is new to the distinct state's seen set (and records it).
  bool first_sight(const Value& value);

  Variant variant_;
  uint64_t count_ = 0;
  __int128 sum_int_ = 0;  // exact: 2^64 additions of 64-bit numbers stay in range
  double sum_float_ = 0;
  std::optional<Value> held_;
  std::vector<Value> values_;
  std::unique_ptr<KeySet> seen_;
};

// Feeds one input row (a physical row of chunk) into one state per aggregate, in order: a row
// count gets an absent value; every other aggregate the cell of its column when that cell is
// present and not Null.
void feed_row(std::span<const AggregateExpr> aggregates, const DataChunk& chunk, size_t row, AggregateState* states);
// feed_row(aggregates, chunk, rows[i], states + groups[i] * aggregates.size()) for each i, one
// aggregate at a time, so each state sees its rows in the same order; a count whose every row
// counts is only added up.
void feed_rows(std::span<const AggregateExpr> aggregates, const DataChunk& chunk, std::span<const uint32_t> rows,
               std::span<const uint32_t> groups, AggregateState* states);

}  // namespace korvane_core::execution::operators::aggregate
