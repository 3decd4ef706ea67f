#include "core/index/adaptive_id_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

using korvane_core::AdaptiveIdMap;
using korvane_core::AdaptiveIdSet;

// Seeded random puts and erases over a dense range and a few far ids, checked against std::map
// after every step; the map must end dense for the dense fill and stay hashed for the sparse one.
TEST(AdaptiveIdMapTest, agrees_with_a_plain_map_and_turns_dense_only_when_ids_are_dense) {
  struct Case {
    const char* name;
    uint64_t id_range;  // ids drawn below this
    bool ends_dense;
  };
  for (const Case& c : {Case{"dense", 300, true}, Case{"sparse", 1'000'000, false}}) {
    SCOPED_TRACE(c.name);
    std::atomic<uint64_t> population{c.id_range};  // as the store passes: elements made so far
    AdaptiveIdMap<int> map(&population);
    std::map<uint64_t, int> model;
    std::mt19937_64 rng(3);
    for (int step = 0; step < 3000; ++step) {
      uint64_t id = rng() % c.id_range;
      if (step % 97 == 0) id = uint64_t{1} << 50;  // a far id in either form
      if (rng() % 5 == 0) {
        EXPECT_EQ(map.erase(id), model.erase(id) == 1);
      } else {
        EXPECT_EQ(map.put(id, step), !model.count(id));
        model[id] = step;
      }
      ASSERT_EQ(map.size(), model.size());
    }
    for (const auto& [id, v] : model) ASSERT_TRUE(map.find(id) && *map.find(id) == v) << id;
    std::map<uint64_t, int> seen;
    map.for_each([&](uint64_t id, int v) { seen[id] = v; });
    EXPECT_EQ(seen, model);
    EXPECT_EQ(map.is_dense(), c.ends_dense);
  }
}

TEST(AdaptiveIdSetTest, agrees_with_a_plain_set_in_both_forms) {
  for (uint64_t range : {uint64_t{500}, uint64_t{10'000'000}}) {
    SCOPED_TRACE(range);
    std::atomic<uint64_t> population{range};
    AdaptiveIdSet set(&population);
    std::set<uint64_t> model;
    std::mt19937_64 rng(5);
    for (int step = 0; step < 5000; ++step) {
      const uint64_t id = rng() % range;
      if (rng() % 4 == 0) {
        EXPECT_EQ(set.erase(id), model.erase(id) == 1);
      } else {
        EXPECT_EQ(set.insert(id), model.insert(id).second);
      }
    }
    std::vector<uint64_t> seen;
    set.for_each([&](uint64_t id) { seen.push_back(id); });
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, std::vector<uint64_t>(model.begin(), model.end()));
    EXPECT_EQ(set.is_dense(), range == 500);
  }
}

TEST(AdaptiveIdSetTest, a_few_members_cost_no_table) {
  // A label carried by one node must allocate neither a bitmap for the ids below it nor a table.
  AdaptiveIdSet set;
  set.insert(100'000);
  EXPECT_FALSE(set.is_dense());
  EXPECT_TRUE(set.contains(100'000));
  // Past the inline room and back: a set emptied from its table keeps working inline again.
  for (uint64_t id : {1, 2, 3}) set.insert(id);
  for (uint64_t id : {1, 2, 3, 100'000}) EXPECT_TRUE(set.erase(id));
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(set.insert(7));
  EXPECT_FALSE(set.insert(7));
  EXPECT_EQ(set.size(), 1u);
  std::vector<uint64_t> seen;
  set.for_each([&](uint64_t id) { seen.push_back(id); });
  EXPECT_EQ(seen, std::vector<uint64_t>{7});
}

}  // namespace
