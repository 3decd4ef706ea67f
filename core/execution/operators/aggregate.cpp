/*
 * Folds cells of a chunk into running states and turns each state into a result. feed_row and
 * feed_rows pick the cell for each aggregate and drop Nulls; update then passes a present value to
 * update_value, where the state's variant decides what is kept. The variant can change on the way,
 * as an integer sum becomes a float sum. For integer sums error() has to be consulted before
 * finalize(), which narrows the total to 64 bits.
 */
#include "core/execution/operators/aggregate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace korvane_core::execution::operators::aggregate {

using Tag = Value::Tag;
using V = AggregateState::Variant;

namespace {

bool is_number(const Value& v) { return v.tag() == Tag::Int64 || v.tag() == Tag::Float64; }
double as_double(const Value& v) { return v.tag() == Tag::Int64 ? static_cast<double>(v.as_int64()) : v.as_float64(); }

}  // namespace

std::optional<Ordering> compare_values(const Value& a, const Value& b) {
  const Tag ta = a.tag(), tb = b.tag();
  auto order = [](auto x, auto y) { return x < y ? Ordering::Less : x > y ? Ordering::Greater : Ordering::Equal; };
  if (ta == Tag::Bool && tb == Tag::Bool) return order(a.as_bool(), b.as_bool());
  if (ta == Tag::Int64 && tb == Tag::Int64) return order(a.as_int64(), b.as_int64());
  if (is_number(a) && is_number(b)) {
    const double x = as_double(a), y = as_double(b);
    // Without this test the lambda would find NaN neither less nor greater and call it Equal.
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return order(x, y);
  }
  // The text comparison yields a negative, zero or positive number, so ordering that number
  // against 0 gives the order of the texts.
  if (ta == Tag::String && tb == Tag::String) return order(a.as_string().compare(b.as_string()), 0);
  return std::nullopt;
}

// Only the distinct variants get a seen set. first_sight dereferences it without a check, so it
// may be called only from their cases.
AggregateState::AggregateState(Variant v) : variant_(v) {
  switch (v) {
    case V::CountDistinct:
    case V::SumIntDistinct:
    case V::SumFloatDistinct:
    case V::AvgDistinct:
    case V::CollectDistinct: seen_ = std::make_unique<KeySet>(false); break;
    default: break;
  }
}

// Count and CountNonNull share a variant because feed_one makes the difference by choosing which
// rows reach the state. A sum starts as an integer sum, so without any input it is the integer 0.
AggregateState AggregateState::make(AggregateKind kind, bool distinct) {
  switch (kind) {
    case AggregateKind::Count:
    case AggregateKind::CountNonNull: return AggregateState(distinct ? V::CountDistinct : V::Count);
    case AggregateKind::Sum: return AggregateState(distinct ? V::SumIntDistinct : V::SumInt);
    case AggregateKind::Avg: return AggregateState(distinct ? V::AvgDistinct : V::Avg);
    case AggregateKind::Min: return AggregateState(V::Min);
    case AggregateKind::Max: return AggregateState(V::Max);
    case AggregateKind::First: return AggregateState(V::First);
    case AggregateKind::Last: return AggregateState(V::Last);
    case AggregateKind::Collect: return AggregateState(distinct ? V::CollectDistinct : V::Collect);
  }
  return AggregateState(V::Count);
}

bool AggregateState::first_sight(const Value& value) {
  // The buffer is reused by all states on the thread to save allocations. It must be emptied
  // first, since the value's key is appended to what is there.
  thread_local std::string key;
  key.clear();
  append_value_part(value, key);
  return seen_->insert(key).second;
}

void AggregateState::update_value(const Value& v) {
  switch (variant_) {
    case V::Count: ++count_; return;
    case V::CountDistinct:
      if (first_sight(v)) ++count_;
      return;
    case V::SumIntDistinct:
      // Values of every kind are recorded before the numeric test.
      if (!first_sight(v)) return;
      [[fallthrough]];
    case V::SumInt:
      if (v.tag() == Tag::Int64) {
        sum_int_ += v.as_int64();
      } else if (v.tag() == Tag::Float64) {
        // The first float turns the sum into a float sum for good.
        sum_float_ = static_cast<double>(sum_int_) + v.as_float64();
        // The distinct form must stay distinct so that seen_ is still consulted. For 1, 2, 0.5, 4
        // the integer sum reaches 3, the float turns it into 3.5 and the last integer makes it
        // 7.5.
        variant_ = variant_ == V::SumInt ? V::SumFloat : V::SumFloatDistinct;
      }
      return;
    case V::SumFloatDistinct:
      if (!first_sight(v)) return;
      [[fallthrough]];
    case V::SumFloat:
      if (is_number(v)) sum_float_ += as_double(v);
      return;
    case V::AvgDistinct:
      if (!first_sight(v)) return;
      [[fallthrough]];
    case V::Avg:
      // The divisor grows only with numbers, so other values do not pull the average down: 1, "x",
      // 2 gives 3 / 2 = 1.5.
      if (is_number(v)) {
        sum_float_ += as_double(v);
        ++count_;
      }
      return;
    case V::Min:
    case V::Max: {
      if (!held_) {
        held_ = v;
        return;
      }
      const std::optional<Ordering> o = compare_values(v, *held_);
      // An absent order equals neither side, so a value that cannot be compared with the held one
      // is ignored: after 5, the text "a" changes nothing. On a tie the earlier value stays.
      if (o == (variant_ == V::Min ? Ordering::Less : Ordering::Greater)) held_ = v;
      return;
    }
    case V::First:
      if (!held_) held_ = v;
      return;
    case V::Last: held_ = v; return;
    case V::CollectDistinct:
      if (!first_sight(v)) return;
      [[fallthrough]];
    case V::Collect: values_.push_back(v); return;
  }
}

Value AggregateState::finalize() const {
  switch (variant_) {
    case V::Count:
    case V::CountDistinct: return Value::int64(static_cast<int64_t>(count_));
    case V::SumInt:
    case V::SumIntDistinct: return Value::int64(static_cast<int64_t>(sum_int_));  // in range unless error()
    case V::SumFloat:
    case V::SumFloatDistinct: return Value::float64(sum_float_);
    case V::Avg:
    case V::AvgDistinct:
      // Without a single number there is no average, and the division would be 0 / 0.
      if (count_ == 0) return Value::null();
      return Value::float64(sum_float_ / static_cast<double>(count_));
    case V::Min:
    case V::Max:
    case V::First:
    case V::Last: return held_ ? *held_ : Value::null();
    case V::Collect:
    case V::CollectDistinct: return Value::list(values_);
  }
  return Value::null();
}

std::optional<OperatorError> AggregateState::error() const {
  // Once a float has arrived the result comes from sum_float_, and sum_int_ no longer matters.
  if (variant_ != V::SumInt && variant_ != V::SumIntDistinct) return std::nullopt;
  // Compared in 128 bits. Adding the largest int64_t, then 1, then -1 leaves the range for a
  // moment but ends inside it, so it is no error.
  if (sum_int_ >= std::numeric_limits<int64_t>::min() && sum_int_ <= std::numeric_limits<int64_t>::max()) return std::nullopt;
  return OperatorError::engine(korvane_common::Error::query(
      korvane_common::QueryErrorKind::Execution, "Integer overflow in sum(): the sum is beyond the 64-bit integer range"));
}

namespace {

// One aggregate's part of feed_row.
inline void feed_one(const AggregateExpr& a, const DataChunk& chunk, size_t row, AggregateState& state) {
  if (a.function == AggregateKind::Count) {
    state.update(nullptr);
    return;
  }
  // An aggregate without a usable column leaves its state as it was made.
  if (!a.column || *a.column >= chunk.column_count()) return;
  const ValueVector& col = chunk.columns[*a.column];
  if (row >= col.len() || !col.is_valid(row)) return;  // Null and missing reach no state
  switch (col.kind()) {
    case VectorKind::String:
    case VectorKind::Generic: {
      const Value& v = col.values()[row];
      // In these two kinds a cell marked valid can still hold a Null value, so validity alone is
      // not enough.
      if (!v.is_null()) state.update(&v);
      break;
    }
    default: {
      // A valid typed cell is a value: a plain count needs no more (its state is a Count,
      // which an absent value advances).
      if (a.function == AggregateKind::CountNonNull && !a.distinct) {
        state.update(nullptr);
        break;
      }
      // Dereferenced without a test because the validity check above has already ruled out a
      // missing cell.
      const Value v = *col.get_value(row);
      state.update(&v);
      break;
    }
  }
}

// Whether every row below rows_end counts for a: a row count, or a plain count of a typed column
// without nulls that has a cell for each of them (typed cells are never Null).
bool every_row_counts(const AggregateExpr& a, const DataChunk& chunk, size_t rows_end) {
  if (a.function == AggregateKind::Count) return true;
  if (a.function != AggregateKind::CountNonNull || a.distinct || !a.column || *a.column >= chunk.column_count()) {
    return false;
  }
  const ValueVector& col = chunk.columns[*a.column];
  return col.kind() != VectorKind::String && col.kind() != VectorKind::Generic && !col.has_validity() &&
         col.len() >= rows_end;
}

}  // namespace

void feed_row(std::span<const AggregateExpr> aggregates, const DataChunk& chunk, size_t row, AggregateState* states) {
  // states must point to aggregates.size() consecutive states, in the order of the aggregates.
  for (size_t k = 0; k < aggregates.size(); ++k) feed_one(aggregates[k], chunk, row, states[k]);
}

// States lie group after group: with two aggregates, the second one (k = 1) of group 3 is states[3
// * 2 + 1] = states[7]. rows and groups run in parallel and must have the same length.
void feed_rows(std::span<const AggregateExpr> aggregates, const DataChunk& chunk, std::span<const uint32_t> rows,
               std::span<const uint32_t> groups, AggregateState* states) {
  const size_t n = aggregates.size();
  size_t rows_end = 0;
  // The rows need not be sorted, so the end is taken from the largest: rows 4, 9, 2 give 10.
  for (const uint32_t r : rows) rows_end = std::max<size_t>(rows_end, size_t{r} + 1);
  for (size_t k = 0; k < n; ++k) {
    const AggregateExpr& a = aggregates[k];
    if (every_row_counts(a, chunk, rows_end)) {
      // The cells are not read at all here, so one step per entry of groups stands for one step
      // per row.
      for (const uint32_t g : groups) states[size_t{g} * n + k].update(nullptr);
      continue;
    }
    for (size_t i = 0; i < rows.size(); ++i) feed_one(a, chunk, rows[i], states[size_t{groups[i]} * n + k]);
  }
}

}  // namespace korvane_core::execution::operators::aggregate
