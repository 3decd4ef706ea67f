#include "core/index/dense_id_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <random>
#include <vector>

#include "common/types/value.hpp"
#include "core/index/dense_id_set.hpp"

namespace {

using korvane_core::DenseIdMap;

TEST(DenseIdMapTest, behaves_like_an_ordinary_map_for_mixed_dense_and_sparse_ids) {
  // A fixed-seed mix of small ids, ids near the dense limit and huge ids, checked against
  // std::map after every operation batch.
  DenseIdMap<int> map;
  std::map<uint64_t, int> model;
  std::mt19937_64 rng(7);
  auto pick = [&]() -> uint64_t {
    switch (rng() % 4) {
      case 0: return rng() % 64;
      case 1: return rng() % 20000;
      case 2: return (uint64_t{1} << 60) + rng() % 16;
      default: return UINT64_MAX - rng() % 4;
    }
  };
  for (int step = 0; step < 4000; ++step) {
    uint64_t id = pick();
    if (rng() % 3 == 0) {
      EXPECT_EQ(map.erase(id), model.erase(id) > 0);
    } else {
      int v = static_cast<int>(rng() % 1000);
      map.put(id, v);
      model[id] = v;
    }
  }
  EXPECT_EQ(map.size(), model.size());
  std::map<uint64_t, int> seen;
  map.for_each([&](uint64_t id, const int& v) { EXPECT_TRUE(seen.emplace(id, v).second); });
  EXPECT_EQ(seen, model);
  for (const auto& [id, v] : model) {
    ASSERT_NE(map.find(id), nullptr);
    EXPECT_EQ(*map.find(id), v);
  }
  EXPECT_EQ(map.find(123456789), nullptr);
}

// The flat copy of the presence bits answers contains() exactly as the segments do: ids stored
// densely, ids that went to the hash fallback while the dense limit was low and are now below
// it, erased ids and ids erased by erase_if, while the population counter rises under them.
TEST(DenseIdMapTest, flat_presence_answers_as_the_segments_do) {
  std::atomic<uint64_t> population{0};
  DenseIdMap<int, true> flat(&population);
  DenseIdMap<int> plain(&population);
  std::set<uint64_t> model;
  std::mt19937_64 rng(11);
  for (int step = 0; step < 20000; ++step) {
    if (step % 2000 == 0) population.fetch_add(40000);
    const uint64_t id = rng() % 8 == 0 ? (uint64_t{1} << 60) + rng() % 8 : rng() % (population.load() * 3);
    if (rng() % 3 == 0) {
      ASSERT_EQ(flat.erase(id), model.erase(id) > 0);
      plain.erase(id);
    } else {
      flat.put(id, 1);
      plain.put(id, 1);
      model.insert(id);
    }
    if (step % 5000 == 4999) {
      auto odd = [](uint64_t i, const int&) { return i % 2 == 1; };
      flat.erase_if(odd);
      plain.erase_if(odd);
      std::erase_if(model, [](uint64_t i) { return i % 2 == 1; });
    }
  }
  ASSERT_GT(plain.sparse_size(), 0u);  // the mix reached the hash fallback below the dense limit too
  for (uint64_t id = 0; id < population.load() * 3; ++id) ASSERT_EQ(flat.contains(id), model.count(id) == 1) << id;
  for (uint64_t k = 0; k < 8; ++k) EXPECT_EQ(flat.contains((uint64_t{1} << 60) + k), model.count((uint64_t{1} << 60) + k) == 1);
  EXPECT_EQ(flat.size(), model.size());
  // Emptied, the map gives back the copy's blocks with its segments.
  const size_t empty = DenseIdMap<int, true>(&population).allocated_bytes();
  flat.erase_if([](uint64_t, const int&) { return true; });
  plain.erase_if([](uint64_t, const int&) { return true; });
  EXPECT_LE(flat.allocated_bytes(), plain.allocated_bytes() + empty + 4096);
}

TEST(DenseIdMapTest, sparse_ids_do_not_grow_the_dense_directory) {
  DenseIdMap<int> map;
  map.put(0, 1);
  map.put(uint64_t{1} << 60, 2);
  map.put(UINT64_MAX, 3);
  map.put(50'000'000, 4);
  EXPECT_EQ(map.sparse_size(), 3u);
  EXPECT_LE(map.dense_capacity(), DenseIdMap<int>::kMinDenseLimit);
  ASSERT_NE(map.find(uint64_t{1} << 60), nullptr);
  ASSERT_NE(map.find(UINT64_MAX), nullptr);
  EXPECT_EQ(*map.find(uint64_t{1} << 60), 2);
  EXPECT_EQ(*map.find(UINT64_MAX), 3);
}

TEST(DenseIdMapTest, ids_handed_out_in_order_stay_dense_and_iterate_ascending) {
  DenseIdMap<int> map;
  for (uint64_t i = 0; i < 100'000; ++i) map.put(i, static_cast<int>(i));
  EXPECT_EQ(map.sparse_size(), 0u);
  uint64_t expected = 0;
  map.for_each([&](uint64_t id, const int& v) {
    EXPECT_EQ(id, expected++);
    EXPECT_EQ(v, static_cast<int>(id));
  });
  EXPECT_EQ(expected, 100'000u);
}

TEST(DenseIdMapTest, erase_if_and_erase_release_values) {
  DenseIdMap<korvane_common::Value> map;
  auto text = korvane_common::Value::string("a shared payload long enough to be allocated");
  for (uint64_t i = 0; i < 10; ++i) map.put(i, text);
  map.put(uint64_t{1} << 62, text);
  EXPECT_EQ(map.erase_if([](uint64_t id, const korvane_common::Value&) { return id % 2 == 0; }), 6u);
  EXPECT_EQ(map.size(), 5u);
  EXPECT_FALSE(map.contains(uint64_t{1} << 62));
  EXPECT_TRUE(map.contains(1));
  // Reinsertion after erase starts from a default value.
  EXPECT_TRUE(map.try_emplace(2).second);
  ASSERT_NE(map.find(2), nullptr);
  EXPECT_TRUE(map.find(2)->is_null());
}

}  // namespace

namespace {

using korvane_core::DenseIdSet;

TEST(DenseIdSetTest, behaves_like_an_ordinary_set_and_bounds_dense_storage) {
  std::atomic<uint64_t> population{10'000};
  DenseIdSet set(&population);
  std::set<uint64_t> model;
  std::mt19937_64 rng(11);
  for (int step = 0; step < 5000; ++step) {
    uint64_t id = rng() % 3 == 0 ? (uint64_t{1} << 50) + rng() % 8 : rng() % 30'000;
    if (rng() % 4 == 0) {
      EXPECT_EQ(set.erase(id), model.erase(id) > 0);
    } else {
      EXPECT_EQ(set.insert(id), model.insert(id).second);
    }
  }
  EXPECT_EQ(set.size(), model.size());
  std::set<uint64_t> seen;
  set.for_each([&](uint64_t id) { EXPECT_TRUE(seen.insert(id).second); });
  EXPECT_EQ(seen, model);
  for (uint64_t id : model) EXPECT_TRUE(set.contains(id));
  // Ids far beyond the population went to the hash fallback.
  EXPECT_GT(set.sparse_size(), 0u);
  EXPECT_LE(set.sparse_size(), 8u + 30'000u);
}

TEST(DenseIdMapTest, population_keeps_ids_arriving_in_any_order_dense) {
  std::atomic<uint64_t> population{50'000};
  DenseIdMap<int> map(&population);
  std::mt19937_64 rng(3);
  for (int i = 0; i < 2000; ++i) map.put(rng() % 50'000, i);
  EXPECT_EQ(map.sparse_size(), 0u);
  DenseIdMap<int> unhinted;
  for (int i = 0; i < 2000; ++i) unhinted.put(rng() % 50'000, i);
  EXPECT_GT(unhinted.sparse_size(), 0u);  // without a population the early ids look sparse
}

}  // namespace

namespace {

// Ids are handed out once, so segments whose ids have all gone are given back: a wave of ids
// made and erased, again and again, keeps the map (and the set) at a fixed number of segments
// (the one in use and one spare), a look-up of a released id finds nothing, and an id set again
// in a released segment is stored as before.
TEST(DenseIdMapTest, segments_of_ids_all_gone_are_given_back) {
  constexpr uint64_t kWave = 5 * DenseIdMap<int>::kSegmentSize;
  std::atomic<uint64_t> population{0};
  DenseIdMap<korvane_common::Value> map(&population);
  korvane_core::DenseIdSet set(&population);
  std::vector<size_t> map_bytes, set_bytes;
  for (uint64_t wave = 0; wave < 6; ++wave) {
    const uint64_t first = wave * kWave;
    population.store(first + kWave);
    for (uint64_t id = first; id < first + kWave; ++id) {
      map.put(id, korvane_common::Value::string("held on the heap, and released with its slot"));
      set.insert(id);
    }
    const size_t full = map.allocated_bytes();
    // Erased in an order unlike the one they were made in.
    for (uint64_t k = 0; k < kWave; ++k) {
      const uint64_t id = first + (k * 769) % kWave;
      ASSERT_TRUE(map.erase(id));
      ASSERT_TRUE(set.erase(id));
    }
    map_bytes.push_back(map.allocated_bytes());
    set_bytes.push_back(set.allocated_bytes());
    EXPECT_LE(map_bytes.back() * 4, full);  // five segments were full; at most the spare is left
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.find(first), nullptr);
    EXPECT_FALSE(set.contains(first + 1));
  }
  EXPECT_EQ(map_bytes.front(), map_bytes.back());
  EXPECT_EQ(set_bytes.front(), set_bytes.back());
  // A released id set again is an ordinary entry.
  map.put(7, korvane_common::Value::int64(7));
  ASSERT_NE(map.find(7), nullptr);
  EXPECT_EQ(*map.find(7), korvane_common::Value::int64(7));
  size_t seen = 0;
  map.for_each([&](uint64_t id, const korvane_common::Value&) { seen += id == 7; });
  EXPECT_EQ(seen, 1u);
  // erase_if gives back what it empties too.
  for (uint64_t id = 0; id < kWave; ++id) map.put(id, korvane_common::Value::int64(1));
  const size_t full = map.allocated_bytes();
  EXPECT_EQ(map.erase_if([](uint64_t, const korvane_common::Value&) { return true; }), kWave);
  EXPECT_LT(map.allocated_bytes() * 4, full);
}

}  // namespace
