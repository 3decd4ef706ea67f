// The seeded byte hash: every byte of a key counts, at every length, and nothing beyond the key
// is read (each key is hashed from an allocation of exactly its size, for the sanitizers).
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "common/utils/hash.hpp"

namespace {

uint64_t hashed(const std::string& key) {
  const auto copy = std::make_unique<char[]>(key.size());  // no spare byte after the key
  std::copy(key.begin(), key.end(), copy.get());
  return korvane_common::hash_bytes(copy.get(), key.size());
}

TEST(HashBytes, every_byte_of_a_key_changes_its_hash) {
  for (size_t length = 0; length <= 24; ++length) {
    const std::string base(length, 'a');
    std::set<uint64_t> seen{hashed(base)};
    EXPECT_EQ(hashed(base), korvane_common::hash_bytes(base.data(), base.size()));
    // Each byte in turn set to a few other values, including a zero and the top bit.
    for (size_t at = 0; at < length; ++at) {
      for (const char c : {'b', '\0', '\x80', '\xff'}) {
        std::string key = base;
        key[at] = c;
        EXPECT_TRUE(seen.insert(hashed(key)).second) << length << " " << at << " " << int{c};
      }
    }
    // A key and its extension by a zero byte differ too.
    EXPECT_NE(hashed(base), hashed(base + '\0')) << length;
  }
}

}  // namespace
