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

// The same for a hash table (FlatMap, FlatSet). Its own reserve(n) rehashes to fit n exactly,
// shrinking a larger table, so it is called only when the table would grow.
template <class HashTable>
void reserve_more_hashed(HashTable& t, size_t n) {
  if (t.size() + n > t.max_load()) t.reserve(std::max(t.size() + n, 2 * t.size()));
}

}  // namespace korvane_common
