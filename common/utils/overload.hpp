// Overload: a visitor made of lambdas, one per alternative, for std::visit over the engine's
// tagged unions (log records, values, plans).
#pragma once

namespace korvane_common {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace korvane_common
