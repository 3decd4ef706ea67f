#include "core/index/inline_vector.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

using korvane_core::InlineVector;
using Vec = InlineVector<uint64_t, 4>;

std::vector<uint64_t> items(const Vec& v) { return std::vector<uint64_t>(v.begin(), v.end()); }

TEST(InlineVectorTest, moves_to_the_heap_past_its_inline_room_and_keeps_order) {
  Vec v;
  std::vector<uint64_t> expected;
  for (uint64_t i = 0; i < 20; ++i) {
    EXPECT_EQ(v.is_inline(), i <= 4) << i;
    v.push_back(i * 10);
    expected.push_back(i * 10);
    ASSERT_EQ(items(v), expected);
  }
  EXPECT_FALSE(v.is_inline());
  EXPECT_GE(v.capacity(), 20u);

  // Erasing keeps the order of the rest; clearing keeps the buffer for reuse.
  v.erase(v.begin() + 1);
  expected.erase(expected.begin() + 1);
  EXPECT_EQ(items(v), expected);
  v.clear();
  EXPECT_TRUE(v.empty());
  v.push_back(7);
  EXPECT_EQ(items(v), (std::vector<uint64_t>{7}));
}

TEST(InlineVectorTest, copies_and_moves_from_either_storage) {
  for (uint64_t n : {0u, 3u, 4u, 5u, 17u}) {
    Vec source;
    for (uint64_t i = 0; i < n; ++i) source.push_back(i + 1);
    const std::vector<uint64_t> expected = items(source);

    Vec copy(source);
    EXPECT_EQ(items(copy), expected) << n;
    Vec assigned{99, 98, 97, 96, 95, 94};  // on the heap before the assignment
    assigned = source;
    EXPECT_EQ(items(assigned), expected) << n;
    Vec small{1};
    small = assigned;  // grows to fit when the source is larger
    EXPECT_EQ(items(small), expected) << n;

    Vec moved(std::move(copy));
    EXPECT_EQ(items(moved), expected) << n;
    EXPECT_TRUE(copy.empty() && copy.is_inline()) << n;  // NOLINT: checking the moved-from state
    Vec target{5, 6, 7, 8, 9};
    target = std::move(moved);
    EXPECT_EQ(items(target), expected) << n;
    EXPECT_TRUE(target == source) << n;

    target = target;  // self-assignment changes nothing
    EXPECT_EQ(items(target), expected) << n;
  }
}

TEST(InlineVectorTest, pushing_its_own_element_while_growing_copies_it_first) {
  Vec v{1, 2, 3, 4};
  v.push_back(v[0]);  // the fifth element moves everything to the heap
  v.push_back(v[4]);
  EXPECT_EQ(items(v), (std::vector<uint64_t>{1, 2, 3, 4, 1, 1}));
}

}  // namespace
