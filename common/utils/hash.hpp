// Hashing for the engine's flat hash maps: one random seed per process, mixed into every hash, so
// that iteration order differs between runs and crafted keys cannot aim at one bucket.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

namespace korvane_common {

// The process-wide seed, drawn from the platform's random source on first use.
uint64_t hash_seed();

// A strong 64-bit finaliser (splitmix64): every input bit affects every output bit.
constexpr uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Seeded hash of a byte string (deterministic within one process).
uint64_t hash_bytes(const void* data, size_t size);

template <class T, class = void>
struct SeededHash;

// Integers and the id types (anything with a `value` member of integer type).
template <class T>
struct SeededHash<T, std::enable_if_t<std::is_integral_v<T>>> {
  using is_avalanching = std::true_type;
  size_t operator()(T v) const noexcept { return mix64(static_cast<uint64_t>(v) ^ hash_seed()); }
};
template <class T>
struct SeededHash<T, std::enable_if_t<std::is_integral_v<decltype(T::value)>>> {
  using is_avalanching = std::true_type;
  size_t operator()(const T& v) const noexcept { return mix64(static_cast<uint64_t>(v.value) ^ hash_seed()); }
};

struct SeededStringHash {
  using is_avalanching = std::true_type;
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return hash_bytes(s.data(), s.size()); }
};

template <class K, class V, class H = SeededHash<K>>
using FlatMap = boost::unordered_flat_map<K, V, H>;
template <class K, class H = SeededHash<K>>
using FlatSet = boost::unordered_flat_set<K, H>;

}  // namespace korvane_common
