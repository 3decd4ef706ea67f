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
  uint64_t tail = 0;
  std::memcpy(&tail, p, size);
  return mix64(h ^ tail ^ (static_cast<uint64_t>(size) << 56));
}

}  // namespace korvane_common
