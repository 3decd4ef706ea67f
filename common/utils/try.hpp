// Error propagation for Result<T> and Status: KORVANE_TRY(expr) evaluates `expr`; on failure it
// returns the error from the enclosing function (whose result is any Result<U> or Status), and
// otherwise it yields the value, moved out (nothing for a Status):
//
//   Node node = KORVANE_TRY(parse_node());
//   KORVANE_TRY(expect(TokenKind::RParen));
//
// The temporary lives in a block of its own, so recursive functions that use it many times keep
// one stack slot for all of them. Uses a statement expression (GCC and Clang).
#pragma once

#include <expected>
#include <utility>

namespace korvane_common::detail {

template <class T, class E>
T take_value(std::expected<T, E>&& r) {
  return std::move(*r);
}

template <class E>
void take_value(std::expected<void, E>&&) {}

}  // namespace korvane_common::detail

#define KORVANE_TRY(...)                                                        \
  ({                                                                            \
    auto korvane_try_result_ = (__VA_ARGS__);                                   \
    if (!korvane_try_result_) [[unlikely]]                                      \
      return ::std::unexpected(::std::move(korvane_try_result_.error()));       \
    ::korvane_common::detail::take_value(::std::move(korvane_try_result_));     \
  })
