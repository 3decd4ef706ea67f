// The filter's built-in functions: names (matched in lower case, exact arity) and the pure value
// conversions behind them. Number parsing checks the whole text against a fixed grammar and
// reads it with std::from_chars, so no locale, leading space, hex form or partial read applies.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/types/value.hpp"

namespace korvane_core::execution::operators {

enum class Builtin : uint8_t {
  Unknown = 0, Id, Type, Labels, HasLabel, Size, ToInt, ToFloat, ToBool, Exists, Coalesce, ToString,
};

// The built-in a call names (case-insensitively) with that many arguments; Unknown for any
// other name or a wrong number of arguments ("coalesce" takes any number).
Builtin builtin_for(std::string_view name, size_t arg_count);
// Whether a built-in has that name (case-insensitively), whatever the number of arguments.
bool is_builtin_name(std::string_view name);

// The functions' value rules; none where the function has no value for the argument.
std::optional<korvane_common::Value> builtin_size(const korvane_common::Value& v);
std::optional<korvane_common::Value> builtin_to_int(const korvane_common::Value& v);
std::optional<korvane_common::Value> builtin_to_float(const korvane_common::Value& v);
std::optional<korvane_common::Value> builtin_to_bool(const korvane_common::Value& v);

// A text read as a decimal integer: optional sign, then decimal digits only, within 64 bits.
std::optional<int64_t> parse_decimal_int(std::string_view text);
// A text read as a float: optional sign, then digits with an optional point and an optional
// exponent, or the words inf, infinity and nan in any case; beyond the range it is an infinity,
// below it a zero.
std::optional<double> parse_decimal_float(std::string_view text);
// A float truncated towards zero, saturating at the 64-bit range; NaN gives 0.
int64_t saturating_to_int(double f);

}  // namespace korvane_core::execution::operators
