// Room taken ahead: a change reserves what it will need before its commit point, so that what it
// does after allocates nothing (see the commit point in lpg_store.hpp).
#pragma once

#include <algorithm>
#include <cstddef>

namespace korvane_common {

// Room for n more elements in a vector, growing it geometrically (so that reserving ahead of
// every push keeps pushes amortised O(1)).
template <class Vector>
void reserve_more(Vector& v, size_t n) {
  const size_t need = v.size() + n;
  if (need > v.capacity()) v.reserve(std::max(need, 2 * v.capacity()));
}

}  // namespace korvane_common
