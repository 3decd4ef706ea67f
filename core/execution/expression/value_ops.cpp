// The filter's operators on values: equality (with the numeric tolerance; lists and maps
// element by element, timestamps by instant, byte strings by content), ordering, the binary and
// unary operators. Integer arithmetic never wraps: a sum, difference, product, quotient or
// negation beyond the 64-bit range has no value and is reported as an overflow to the caller
// that asks (the smallest integer modulo -1 is 0, never a trap).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/execution/expression/expression_predicate.hpp"
#include "core/execution/expression/regex_search.hpp"

namespace korvane_core::execution::operators {

using korvane_common::MapEntry;
using Tag = Value::Tag;

namespace {

bool is_number(const Value& v) { return v.tag() == Tag::Int64 || v.tag() == Tag::Float64; }
// An Int64 beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.0. Callers
// therefore handle two Int64 values before they turn to this conversion.
double as_double(const Value& v) { return v.tag() == Tag::Int64 ? static_cast<double>(v.as_int64()) : v.as_float64(); }

// No value for a result beyond the range, and `*overflow` set when given.
std::optional<Value> overflowed(bool* overflow) {
  if (overflow) *overflow = true;
  return std::nullopt;
}

// Each builtin reports whether the exact result fits in 64 bits, so r is used only when it does.
// Division or modulo by zero has no value either but leaves `*overflow` untouched, which lets a
// caller tell the two apart.
std::optional<Value> int_arithmetic(int64_t a, FilterBinaryOp op, int64_t b, bool* overflow) {
  int64_t r = 0;
  switch (op) {
    case FilterBinaryOp::Add:
      if (__builtin_add_overflow(a, b, &r)) return overflowed(overflow);
      return Value::int64(r);
    case FilterBinaryOp::Sub:
      if (__builtin_sub_overflow(a, b, &r)) return overflowed(overflow);
      return Value::int64(r);
    case FilterBinaryOp::Mul:
      if (__builtin_mul_overflow(a, b, &r)) return overflowed(overflow);
      return Value::int64(r);
    case FilterBinaryOp::Div:
      if (b == 0) return std::nullopt;
      // The quotient would be 2^63, one more than the largest int64_t, and the division itself
      // would be undefined, so it must be caught before it runs.
      if (b == -1 && a == std::numeric_limits<int64_t>::min()) return overflowed(overflow);
      return Value::int64(a / b);
    case FilterBinaryOp::Mod:
      if (b == 0) return std::nullopt;
      if (b == -1) return Value::int64(0);  // also MIN % -1
      // Both operators truncate toward zero, so the remainder takes the sign of a: -7 / 2 is -3
      // and -7 % 2 is -1.
      return Value::int64(a % b);
    default: return std::nullopt;
  }
}

// Reached when at least one side is a Float64; an Int64 on the other side is converted first.
// Results too large become infinity rather than an overflow report.
std::optional<Value> float_arithmetic(const Value& l, FilterBinaryOp op, const Value& r) {
  const double a = as_double(l), b = as_double(r);
  switch (op) {
    case FilterBinaryOp::Add: return Value::float64(a + b);
    case FilterBinaryOp::Sub: return Value::float64(a - b);
    case FilterBinaryOp::Mul: return Value::float64(a * b);
    case FilterBinaryOp::Div: return Value::float64(a / b);
    case FilterBinaryOp::Mod:
      if (b == 0.0) return std::nullopt;  // 0, 0.0 and -0.0 alike
      return Value::float64(std::fmod(a, b));
    default: return std::nullopt;
  }
}

// A pair without an order gives no value, not false. Le and Ge are tested as the absence of the
// opposite order, so whatever compare_values calls Equal satisfies both.
std::optional<Value> ordering_test(std::optional<Ordering> o, FilterBinaryOp op) {
  if (!o) return std::nullopt;
  switch (op) {
    case FilterBinaryOp::Lt: return Value::boolean(*o == Ordering::Less);
    case FilterBinaryOp::Le: return Value::boolean(*o != Ordering::Greater);
    case FilterBinaryOp::Gt: return Value::boolean(*o == Ordering::Greater);
    case FilterBinaryOp::Ge: return Value::boolean(*o != Ordering::Less);
    default: return std::nullopt;
  }
}

}  // namespace

bool ExpressionPredicate::values_equal(const Value& a, const Value& b) {
  const Tag ta = a.tag(), tb = b.tag();
  if (ta == Tag::Null && tb == Tag::Null) return true;
  if (ta == Tag::Bool && tb == Tag::Bool) return a.as_bool() == b.as_bool();
  // Must come before the numeric test below: as doubles, 9007199254740993 and 9007199254740992
  // would have a difference of 0 and pass as equal.
  if (ta == Tag::Int64 && tb == Tag::Int64) return a.as_int64() == b.as_int64();
  if (is_number(a) && is_number(b)) return std::fabs(as_double(a) - as_double(b)) < kEqualityTolerance;
  // The numeric test has already taken Int64 against Float64, so any remaining pair of different
  // tags is unequal, Null against a value included.
  if (ta != tb) return false;
  switch (ta) {
    case Tag::String: return a.as_string() == b.as_string();
    case Tag::Bytes: return a.as_bytes() == b.as_bytes();
    case Tag::Timestamp: return a.as_timestamp().micros == b.as_timestamp().micros;
    case Tag::List: {
      // Element by element with this same equality; recursion is bounded by kMaxValueDepth.
      const auto x = a.as_list(), y = b.as_list();
      // The form with both end iterators also compares lengths, so a list is unequal to its own
      // prefix. Since elements use the numeric tolerance, [1, 2] equals [1.0, 2.0].
      return std::equal(x.begin(), x.end(), y.begin(), y.end(), values_equal);
    }
    case Tag::Map: {
      // Entries are kept sorted by key, so equal maps list them in the same order.
      const auto x = a.as_map(), y = b.as_map();
      return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const MapEntry& l, const MapEntry& r) {
        // Keys must match exactly; only the values go through the tolerant comparison.
        return l.first == r.first && values_equal(l.second, r.second);
      });
    }
    default: return false;
  }
}

// Orders texts and numbers only. Booleans, timestamps, lists, maps, Null and mixed pairs such as a
// text with a number have no order here, which eval_binary_op passes on as no value.
std::optional<Ordering> ExpressionPredicate::compare_values(const Value& a, const Value& b) {
  const Tag ta = a.tag(), tb = b.tag();
  if (ta == Tag::String && tb == Tag::String) {
    const int c = a.as_string().compare(b.as_string());  // unsigned bytewise
    return c < 0 ? Ordering::Less : c > 0 ? Ordering::Greater : Ordering::Equal;
  }
  // Compared as integers so that large neighbours are not rounded to the same double.
  if (ta == Tag::Int64 && tb == Tag::Int64) {
    const int64_t x = a.as_int64(), y = b.as_int64();
    return x < y ? Ordering::Less : x > y ? Ordering::Greater : Ordering::Equal;
  }
  if (is_number(a) && is_number(b)) {
    const double x = as_double(a), y = as_double(b);
    return x < y ? Ordering::Less : x > y ? Ordering::Greater : Ordering::Equal;  // NaN: equal
  }
  return std::nullopt;
}

// Operands of the wrong type give no value rather than an error. `*overflow` is only ever set to
// true, never cleared, so the caller must start it at false; a null pointer means the caller does
// not ask.
std::optional<Value> ExpressionPredicate::eval_binary_op(const Value& left, FilterBinaryOp op, const Value& right, bool* overflow) {
  const Tag tl = left.tag(), tr = right.tag();
  switch (op) {
    // Equality is defined for every pair of values, so Eq and Ne always give a boolean, unlike the
    // ordering operators: 1 = "a" is false, while 1 < "a" has no value.
    case FilterBinaryOp::Eq: return Value::boolean(values_equal(left, right));
    case FilterBinaryOp::Ne: return Value::boolean(!values_equal(left, right));
    case FilterBinaryOp::Lt:
    case FilterBinaryOp::Le:
    case FilterBinaryOp::Gt:
    case FilterBinaryOp::Ge: return ordering_test(compare_values(left, right), op);
    case FilterBinaryOp::And:
    case FilterBinaryOp::Or:
    case FilterBinaryOp::Xor: {
      // Both sides must be booleans whatever the other one holds: false And Null has no value, not
      // false.
      if (tl != Tag::Bool || tr != Tag::Bool) return std::nullopt;
      const bool a = left.as_bool(), b = right.as_bool();
      return Value::boolean(op == FilterBinaryOp::And ? (a && b) : op == FilterBinaryOp::Or ? (a || b) : (a != b));
    }
    case FilterBinaryOp::Add:
    case FilterBinaryOp::Sub:
    case FilterBinaryOp::Mul:
    case FilterBinaryOp::Div:
    case FilterBinaryOp::Mod:
      // Only two Int64 operands stay in integer arithmetic: 7 / 2 is 3, while 7 / 2.0 goes to
      // float_arithmetic and is 3.5.
      if (tl == Tag::Int64 && tr == Tag::Int64) return int_arithmetic(left.as_int64(), op, right.as_int64(), overflow);
      if (is_number(left) && is_number(right)) return float_arithmetic(left, op, right);
      return std::nullopt;
    case FilterBinaryOp::StartsWith:
    case FilterBinaryOp::EndsWith:
    case FilterBinaryOp::Contains: {
      if (tl != Tag::String || tr != Tag::String) return std::nullopt;
      const std::string_view a = left.as_string(), b = right.as_string();
      // An empty right side is a prefix, a suffix and a substring of every text, so all three
      // operators then give true.
      if (op == FilterBinaryOp::StartsWith) return Value::boolean(a.starts_with(b));
      if (op == FilterBinaryOp::EndsWith) return Value::boolean(a.ends_with(b));
      return Value::boolean(a.find(b) != std::string_view::npos);
    }
    case FilterBinaryOp::In: return std::nullopt;
    case FilterBinaryOp::Regex: {
      if (tl != Tag::String || tr != Tag::String) return std::nullopt;
      RegexSearch regex;
      // The pattern is the right operand and the text the left, the reverse of the order in which
      // search takes its operands from the expression. The object lives for this call only, so its
      // compiled pattern does not carry over to the next one.
      const std::optional<bool> found = regex.search(right.as_string(), left.as_string());
      if (!found) return std::nullopt;
      return Value::boolean(*found);
    }
    case FilterBinaryOp::Pow:
      if (!is_number(left) || !is_number(right)) return std::nullopt;
      // Computed in floating point even for two integers, so 2 to the power 3 is 8.0 and a large
      // result never reports an overflow.
      return Value::float64(std::pow(as_double(left), as_double(right)));
  }
  return std::nullopt;
}

// The operand may be absent as well as Null. IsNull and IsNotNull treat the two alike and always
// give a boolean; Not and Neg give no value for either.
std::optional<Value> ExpressionPredicate::eval_unary_op(FilterUnaryOp op, const std::optional<Value>& operand, bool* overflow) {
  switch (op) {
    case FilterUnaryOp::Not:
      if (!operand || operand->tag() != Tag::Bool) return std::nullopt;
      return Value::boolean(!operand->as_bool());
    case FilterUnaryOp::IsNull: return Value::boolean(!operand || operand->is_null());
    case FilterUnaryOp::IsNotNull: return Value::boolean(operand && !operand->is_null());
    case FilterUnaryOp::Neg:
      if (!operand) return std::nullopt;
      if (operand->tag() == Tag::Int64) {
        // The range has no positive counterpart for the smallest integer: its negation would be
        // 2^63.
        if (operand->as_int64() == std::numeric_limits<int64_t>::min()) return overflowed(overflow);
        return Value::int64(-operand->as_int64());
      }
      if (operand->tag() == Tag::Float64) return Value::float64(-operand->as_float64());
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace korvane_core::execution::operators
