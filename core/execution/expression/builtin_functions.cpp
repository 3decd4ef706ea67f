/*
 * Resolves the names of built-in functions to enum values and converts values between integer,
 * float, text and boolean for them. Names are found by a linear search of one table that also
 * holds the argument counts. Text conversions first check the whole text against a grammar, then
 * let std::from_chars compute the number, with the sign handled apart. An argument that cannot be
 * converted gives an empty optional rather than an error, and no state is kept between calls.
 */
#include "core/execution/expression/builtin_functions.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace korvane_core::execution::operators {

using korvane_common::Value;
using Tag = Value::Tag;

namespace {

struct BuiltinName {
  std::string_view name;
  Builtin builtin;
  int arity;  // -1: any number
};

// Names must be written in lower case here, because only the caller's text is folded before
// comparing. Two names may share one builtin, as size and length do.
constexpr BuiltinName kBuiltins[] = {
    {"id", Builtin::Id, 1},         {"type", Builtin::Type, 1},         {"labels", Builtin::Labels, 1},
    {"haslabel", Builtin::HasLabel, 2}, {"size", Builtin::Size, 1},       {"length", Builtin::Size, 1},
    {"toint", Builtin::ToInt, 1},   {"tointeger", Builtin::ToInt, 1},   {"tofloat", Builtin::ToFloat, 1},
    {"tobool", Builtin::ToBool, 1}, {"toboolean", Builtin::ToBool, 1}, {"exists", Builtin::Exists, 1},
    {"coalesce", Builtin::Coalesce, -1}, {"tostring", Builtin::ToString, 1},
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive comparison with a lower-case ASCII name. ASCII folding is exact here: no
// other character lower-cases to one of the letters these names are made of.
bool equals_lower(std::string_view text, std::string_view lower) {
  // Equal lengths also keep lower[i] in range in the loop below.
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Builtin builtin_for(std::string_view name, size_t arg_count) {
  for (const BuiltinName& b : kBuiltins) {
    if (!equals_lower(name, b.name)) continue;
    // The first entry with the name decides, so a second entry giving the same name another arity
    // would never be reached.
    if (b.arity >= 0 && static_cast<size_t>(b.arity) != arg_count) return Builtin::Unknown;
    return b.builtin;
  }
  return Builtin::Unknown;
}

// Tells a known name called with a wrong number of arguments from an unknown name; builtin_for
// answers Unknown to both.
bool is_builtin_name(std::string_view name) {
  return std::any_of(std::begin(kBuiltins), std::end(kBuiltins), [&](const BuiltinName& b) { return equals_lower(name, b.name); });
}

std::optional<int64_t> parse_decimal_int(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Empty text or a lone sign has no digits to read.
  if (i == text.size()) return std::nullopt;
  for (size_t k = i; k < text.size(); ++k) {
    if (!is_digit(text[k])) return std::nullopt;
  }
  // Read the magnitude as unsigned, so the smallest integer (whose magnitude has no positive
  // counterpart) reads too.
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), magnitude);
  // A magnitude beyond 64 unsigned bits is reported here; one that fits them but not int64_t is
  // caught by the limits below.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMaxMagnitude = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative) {
    if (magnitude > kMaxMagnitude) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxMagnitude + 1) return std::nullopt;
  // Negating while still unsigned avoids signed overflow: for -9223372036854775808 the magnitude
  // is 2^63, 0 - 2^63 wraps to 2^63, and the cast gives the smallest int64_t.
  return static_cast<int64_t>(0 - magnitude);
}

std::optional<double> parse_decimal_float(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // std::from_chars accepts no leading plus, so it gets the text after the sign. A second sign, as
  // in "+-5", then fails the digit check.
  const std::string_view body = text.substr(i);
  const double sign = negative ? -1.0 : 1.0;
  if (equals_lower(body, "inf") || equals_lower(body, "infinity")) return sign * std::numeric_limits<double>::infinity();
  if (equals_lower(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

  // digits [ "." digits ] | "." digits, then [ ("e" | "E") [sign] digits ].
  size_t k = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (k < body.size() && is_digit(body[k])) ++k, ++int_digits;
  if (k < body.size() && body[k] == '.') {
    ++k;
    while (k < body.size() && is_digit(body[k])) ++k, ++frac_digits;
  }
  // One side of the point may be empty, so "5." and ".5" pass while "." and "e5" do not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  const size_t mantissa_end = k;
  if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
    ++k;
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
    size_t exp_digits = 0;
    while (k < body.size() && is_digit(body[k])) ++k, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (k != body.size()) return std::nullopt;

  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: an infinity when the number is large, a zero when it is
    // tiny. Which one is told by the decimal exponent of the first non-zero digit.
    int64_t leading = 0;  // position of the first non-zero digit relative to the point
    bool found = false;
    for (size_t p = 0; p < mantissa_end && !found; ++p) {
      if (body[p] == '.') continue;
      if (body[p] != '0') found = true;
      else ++leading;
    }
    // The number equals 0.d... * 10^(first + exponent), d being its first non-zero digit. For
    // "12e400", first is 2 and the sum 402, giving infinity; for "0.001e-400", first is 1 - 3 = -2
    // and the sum -402, giving zero.
    const int64_t first = static_cast<int64_t>(int_digits) - leading;  // > 0: digits before the point
    int64_t exponent = 0;
    // Skips the exponent letter. Without an exponent this lies past the end, so the checks below
    // read nothing and exponent stays 0.
    size_t e = mantissa_end + 1;
    bool exp_negative = false;
    if (e < body.size() && (body[e] == '+' || body[e] == '-')) exp_negative = body[e++] == '-';
    // The cap at 2^40 keeps the next multiplication by 10 from overflowing, however many digits
    // the exponent has.
    for (; e < body.size(); ++e) exponent = std::min<int64_t>(exponent * 10 + (body[e] - '0'), int64_t{1} << 40);
    if (exp_negative) exponent = -exponent;
    value = (first + exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  // The sign is applied last, so "-1e400" gives minus infinity and "-0" keeps its negative zero.
  return sign * value;
}

// Converting a NaN or an out-of-range double to an integer is undefined behaviour, so those cases
// must return before the cast. The upper test uses 2^63 because the largest int64_t, 2^63 - 1, has
// no exact double.
int64_t saturating_to_int(double f) {
  if (std::isnan(f)) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;  // 2^63, exactly representable
  if (f >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (f <= -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(f));
}

// Text is measured in bytes, so a character that takes two bytes in UTF-8 counts as 2.
std::optional<Value> builtin_size(const Value& v) {
  if (v.tag() == Tag::String) return Value::int64(static_cast<int64_t>(v.as_string().size()));
  if (v.tag() == Tag::List) return Value::int64(static_cast<int64_t>(v.as_list().size()));
  return std::nullopt;
}

// A float is truncated but a text must be a whole integer: 3.7 gives 3, while the text "3.7" gives
// no value.
std::optional<Value> builtin_to_int(const Value& v) {
  switch (v.tag()) {
    case Tag::Int64: return v;
    case Tag::Float64: return Value::int64(saturating_to_int(v.as_float64()));
    case Tag::String: {
      const std::optional<int64_t> i = parse_decimal_int(v.as_string());
      if (!i) return std::nullopt;
      return Value::int64(*i);
    }
    default: return std::nullopt;
  }
}

std::optional<Value> builtin_to_float(const Value& v) {
  switch (v.tag()) {
    // Integers of magnitude above 2^53 may be rounded to the nearest double.
    case Tag::Int64: return Value::float64(static_cast<double>(v.as_int64()));
    case Tag::Float64: return v;
    case Tag::String: {
      const std::optional<double> f = parse_decimal_float(v.as_string());
      if (!f) return std::nullopt;
      return Value::float64(*f);
    }
    default: return std::nullopt;
  }
}

// Numbers have no boolean value here, and neither do texts such as "1" or " true", since the whole
// text must match.
std::optional<Value> builtin_to_bool(const Value& v) {
  if (v.tag() == Tag::Bool) return v;
  if (v.tag() != Tag::String) return std::nullopt;
  if (equals_lower(v.as_string(), "true")) return Value::boolean(true);
  if (equals_lower(v.as_string(), "false")) return Value::boolean(false);
  return std::nullopt;
}

}  // namespace korvane_core::execution::operators
