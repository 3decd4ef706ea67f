#include "common/utils/hash.hpp"

#include <random>

namespace korvane_common {

uint64_t hash_seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

uint64_t hash_bytes(const void* data, size_t size) {
  // Eight bytes at a time through the finaliser; the length is mixed in so that prefixes differ.
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t h = hash_seed() ^ (size * 0x9e3779b97f4a7c15ULL);
  while (size >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix64(h ^ w) + 0x9e3779b97f4a7c15ULL;
    p += 8;
    size -= 8;
  }
  // The last 0-7 bytes as a little-endian number, read in at most two loads: a copy of a
  // variable count of bytes into a word is made byte by byte, and reading the word back then
  // waits for every one of those stores (most keys are short, so this is most of a hash).
  uint64_t tail = 0;
  if (size >= 4) {
    uint32_t lo = 0, hi = 0;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + size - 4, 4);  // overlaps lo by 8 - size bytes, which are the same bytes
    tail = lo | (uint64_t{hi} << (8 * (size - 4)));
  } else if (size > 0) {
    tail = uint64_t{p[0]} | (uint64_t{p[size / 2]} << (8 * (size / 2))) | (uint64_t{p[size - 1]} << (8 * (size - 1)));
  }
  return mix64(h ^ tail ^ (static_cast<uint64_t>(size) << 56));
}

}  // namespace korvane_common
