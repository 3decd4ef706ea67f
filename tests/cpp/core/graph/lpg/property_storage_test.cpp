#include "core/graph/lpg/property_storage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using korvane_common::NodeId;
using korvane_common::Value;
using korvane_core::NodePropertyStorage;
namespace property = korvane_core::property;

TEST(CompareValuesTest, orders_only_the_comparable_pairs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Value a, b;
    std::partial_ordering expected;
  };
  const Case cases[] = {
      {"bools", Value::boolean(false), Value::boolean(true), std::partial_ordering::less},
      {"ints as signed", Value::int64(-1), Value::int64(1), std::partial_ordering::less},
      {"int with float", Value::int64(3), Value::float64(2.5), std::partial_ordering::greater},
      {"float with int, equal", Value::float64(2.0), Value::int64(2), std::partial_ordering::equivalent},
      {"NaN", Value::float64(nan), Value::int64(1), std::partial_ordering::unordered},
      {"strings bytewise", Value::string("ab"), Value::string("b"), std::partial_ordering::less},
      {"proper prefix is less", Value::string("ab"), Value::string("abc"), std::partial_ordering::less},
      {"high bytes above ASCII", Value::string("\xc3\xa9"), Value::string("z"), std::partial_ordering::greater},
      {"string with number", Value::string("1"), Value::int64(1), std::partial_ordering::unordered},
      {"nulls", Value::null(), Value::null(), std::partial_ordering::unordered},
      {"bytes", Value::bytes("a"), Value::bytes("b"), std::partial_ordering::unordered},
      {"timestamps", Value::timestamp(korvane_common::Timestamp(1)), Value::timestamp(korvane_common::Timestamp(2)),
       std::partial_ordering::unordered},
      {"lists", Value::list({Value::int64(1)}), Value::list({Value::int64(2)}), std::partial_ordering::unordered},
      {"bool with int", Value::boolean(true), Value::int64(1), std::partial_ordering::unordered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(property::compare_values(c.a, c.b), c.expected);
  }
}

TEST(PropertyStorageTest, statistics_record_the_history_of_writes) {
  struct Case {
    const char* name;
    std::vector<Value> writes;  // all to element 1 under "k"
    std::optional<Value> min, max;
    uint64_t nulls, rows;
  };
  const Case cases[] = {
      {"three overwrites count three rows", {Value::int64(1), Value::int64(2), Value::int64(3)}, Value::int64(1),
       Value::int64(3), 0, 3},
      {"null counts but leaves the range", {Value::int64(4), Value::null()}, Value::int64(4), Value::int64(4), 1, 2},
      {"only nulls", {Value::null()}, std::nullopt, std::nullopt, 1, 1},
      {"ints and floats mix", {Value::int64(5), Value::float64(2.5), Value::int64(10)}, Value::float64(2.5),
       Value::int64(10), 0, 3},
      {"string first stays both bounds", {Value::string("m"), Value::int64(1), Value::int64(100)}, Value::string("m"),
       Value::string("m"), 0, 3},
      {"first value of any kind becomes both", {Value::bytes("x"), Value::bytes("y")}, Value::bytes("x"),
       Value::bytes("x"), 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodePropertyStorage s;
    for (const Value& v : c.writes) s.set(NodeId(1), "k", v);
    auto stats = s.column_stats("k");
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->zone_map.min, c.min);
    EXPECT_EQ(stats->zone_map.max, c.max);
    EXPECT_EQ(stats->zone_map.null_count, c.nulls);
    EXPECT_EQ(stats->zone_map.row_count, c.rows);
    EXPECT_FALSE(stats->stale);
    // Only the last value is kept.
    EXPECT_EQ(s.get(NodeId(1), "k"), c.writes.back());
  }
}

TEST(PropertyStorageTest, float_minimum_keeps_its_kind) {
  NodePropertyStorage s;
  s.set(NodeId(0), "k", Value::int64(5));
  s.set(NodeId(1), "k", Value::float64(2.5));
  s.set(NodeId(2), "k", Value::int64(10));
  const auto read = s.column_stats("k");
  ASSERT_TRUE(read);
  const auto& stats = *read;
  ASSERT_TRUE(stats.zone_map.min && stats.zone_map.max);
  EXPECT_TRUE(stats.zone_map.min->is(Value::Tag::Float64));
  EXPECT_TRUE(stats.zone_map.max->is(Value::Tag::Int64));
  EXPECT_EQ(stats.value_count, 3u);
}

TEST(PropertyStorageTest, null_is_a_stored_value) {
  NodePropertyStorage s;
  s.set(NodeId(3), "k", Value::null());
  auto all = s.get_all(NodeId(3));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all.begin()->second.is_null());
  EXPECT_EQ(s.count(NodeId(3)), 1u);
}

TEST(PropertyStorageTest, removal_keeps_the_column_marks_it_stale_and_leaves_statistics) {
  NodePropertyStorage s;
  s.set(NodeId(1), "a", Value::int64(1));
  EXPECT_EQ(s.remove(NodeId(1), "a"), Value::int64(1));
  EXPECT_EQ(s.remove(NodeId(1), "a"), std::nullopt);
  EXPECT_EQ(s.column_count(), 1u);
  const auto read = s.column_stats("a");
  ASSERT_TRUE(read);
  const auto& stats = *read;
  EXPECT_TRUE(stats.stale);
  EXPECT_EQ(stats.zone_map.row_count, 1u);
  EXPECT_EQ(stats.zone_map.min, Value::int64(1));
  EXPECT_EQ(stats.value_count, 0u);

  // Removing a never-written key creates nothing.
  EXPECT_EQ(s.remove(NodeId(1), "never"), std::nullopt);
  EXPECT_EQ(s.column_count(), 1u);
  EXPECT_FALSE(s.column_stats("never").has_value());
}

TEST(PropertyStorageTest, remove_all_marks_only_columns_that_lost_a_value) {
  NodePropertyStorage s;
  s.set(NodeId(1), "a", Value::int64(1));
  s.set(NodeId(1), "b", Value::int64(2));
  s.set(NodeId(2), "c", Value::int64(3));
  s.remove_all(NodeId(1));
  EXPECT_TRUE(s.get_all(NodeId(1)).empty());
  EXPECT_TRUE(s.column_stats("a").value().stale);
  EXPECT_TRUE(s.column_stats("b").value().stale);
  EXPECT_FALSE(s.column_stats("c").value().stale);
  EXPECT_EQ(s.get(NodeId(2), "c"), Value::int64(3));
  EXPECT_EQ(s.column_count(), 3u);
}

TEST(PropertyStorageTest, narrow_reads_agree_with_get_all) {
  NodePropertyStorage s;
  s.set(NodeId(1), "a", Value::int64(1));
  s.set(NodeId(1), korvane_common::PropertyKey("b"), Value::string("x"));
  s.set(NodeId(2), "a", Value::int64(2));
  for (uint64_t id : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{1} << 30}) {
    auto all = s.get_all(NodeId(id));
    EXPECT_EQ(s.count(NodeId(id)), all.size());
    for (const char* key : {"a", "b", "zz"}) {
      auto it = all.find(korvane_common::PropertyKey(key));
      EXPECT_EQ(s.get(NodeId(id), key), it == all.end() ? std::nullopt : std::optional<Value>(it->second));
    }
  }
  EXPECT_TRUE(s.get_all(NodeId(99)).empty());
}

// Writes alternate between many keys while new columns keep being added (which moves the
// columns around): every value must land in its own column.
TEST(PropertyStorageTest, interleaved_writes_to_growing_columns_land_in_the_right_column) {
  NodePropertyStorage s;
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 40; ++k) {
      std::string key = "k";
      key += std::to_string(k);
      for (uint64_t id = 0; id < 5; ++id) {
        s.set(NodeId(id), key, Value::int64(k * 100 + static_cast<int64_t>(id) + round * 10000));
        s.set(NodeId(id), korvane_common::PropertyKey(key), Value::int64(k * 100 + static_cast<int64_t>(id) + round * 10000));
      }
    }
  }
  EXPECT_EQ(s.column_count(), 40u);
  for (uint64_t id = 0; id < 5; ++id) {
    auto all = s.get_all(NodeId(id));
    ASSERT_EQ(all.size(), 40u);
    for (const auto& [key, value] : all) {
      const int k = std::stoi(std::string(key.text().substr(1)));
      EXPECT_EQ(value, Value::int64(k * 100 + static_cast<int64_t>(id) + 20000)) << key.text();
    }
  }
  EXPECT_EQ(s.column_stats("k7").value().zone_map.row_count, 30u);
}

TEST(PropertyStorageTest, sparse_element_ids_are_stored_and_read) {
  NodePropertyStorage s;
  const NodeId huge(uint64_t{1} << 60);
  s.set(huge, "k", Value::int64(7));
  s.set(NodeId(UINT64_MAX), "k", Value::int64(8));
  EXPECT_EQ(s.get(huge, "k"), Value::int64(7));
  EXPECT_EQ(s.get(NodeId(UINT64_MAX), "k"), Value::int64(8));
  EXPECT_EQ(s.get(NodeId(0), "k"), std::nullopt);
}

}  // namespace

namespace {

using korvane_core::NodePropertyStorage;
using korvane_common::NodeId;
using korvane_common::Value;

// Thousands of names each used by one element: counts stay exact through writes, overwrites and
// removals, reads of one element find all of its values, and every column stays in its small
// hashed form (a name must not cost a dense block of its own).
TEST(PropertyStorageTest, many_names_keep_exact_counts_and_small_columns) {
  NodePropertyStorage storage;
  constexpr int kNames = 5000;
  for (int i = 0; i < kNames; ++i) {
    const NodeId id(static_cast<uint64_t>(i % 7));
    const std::string key = std::string(1, 'k') += std::to_string(i);
    storage.set(id, key, Value::int64(i));
    storage.set(id, key, Value::int64(-i));  // an overwrite counts once
  }
  EXPECT_EQ(storage.column_count(), static_cast<size_t>(kNames));
  size_t total = 0;
  for (uint64_t id = 0; id < 7; ++id) {
    const size_t n = storage.count(NodeId(id));
    EXPECT_EQ(n, storage.get_all(NodeId(id)).size());
    total += n;
  }
  EXPECT_EQ(total, static_cast<size_t>(kNames));
  EXPECT_EQ(storage.remove(NodeId(3), "k3"), Value::int64(-3));
  EXPECT_EQ(storage.count(NodeId(3)), storage.get_all(NodeId(3)).size());
  storage.remove_all(NodeId(0));
  EXPECT_EQ(storage.count(NodeId(0)), 0u);
  EXPECT_TRUE(storage.get_all(NodeId(0)).empty());
  EXPECT_TRUE(storage.column_stats("k0").value().stale);
  EXPECT_FALSE(storage.column_stats("k1").value().stale);
}

// An element's values are found through its own list of columns: among many names, reading and
// removing them touches exactly its columns, and the list follows removals and re-sets.
TEST(PropertyStorageTest, an_elements_values_are_kept_in_its_own_column_list) {
  NodePropertyStorage storage;
  constexpr int kNames = 20000;
  const auto name = [](int i) {
    std::string k = "k";  // appended, not "k" + ...: g++ 12 misreads that as an overlapping copy
    k += std::to_string(i);
    return k;
  };
  for (int i = 0; i < kNames; ++i) storage.set(NodeId(1), name(i), Value::int64(i));
  const NodeId id(2);
  storage.set(id, name(kNames - 1), Value::int64(-1));
  storage.set(id, "k0", Value::int64(-2));
  storage.set(id, "own", Value::int64(-3));
  EXPECT_EQ(storage.count(id), 3u);
  EXPECT_EQ(storage.remove(id, "k0"), Value::int64(-2));
  storage.set(id, "k0", Value::int64(-4));  // back, once
  std::vector<std::string> keys;
  storage.for_each_of(id, [&](const auto& key, const Value&) { keys.emplace_back(key.text()); });
  EXPECT_EQ(keys, (std::vector<std::string>{name(kNames - 1), "own", "k0"}));
  storage.remove_all(id);
  EXPECT_EQ(storage.count(id), 0u);
  EXPECT_TRUE(storage.get_all(id).empty());
  EXPECT_EQ(storage.count(NodeId(1)), static_cast<size_t>(kNames));
  EXPECT_EQ(storage.get(NodeId(1), "k0"), Value::int64(0));
  EXPECT_TRUE(storage.column_stats("own")->stale);
  EXPECT_FALSE(storage.column_stats("k5")->stale);
  storage.remove_all(id);  // nothing left: nothing happens
  EXPECT_EQ(storage.column_count(), static_cast<size_t>(kNames + 1));
}

TEST(PropertyStorageTest, sorted_visit_asks_ready_first_and_gives_nothing_when_it_refuses) {
  NodePropertyStorage storage;
  const NodeId id(5);
  storage.set(NodeId(4), "name", Value::string("neighbour"));
  storage.set(id, "name", Value::string("a text long enough to live in its own payload"));
  storage.set(id, "age", Value::int64(41));
  storage.set(id, "tags", Value::list({Value::string("x"), Value::int64(2)}));
  storage.set(id, "gone", Value::string("removed before the read"));
  ASSERT_TRUE(storage.remove(id, "gone").has_value());
  // (element, what ready answers, what the visit must give after "ready")
  struct Case {
    uint64_t id;
    bool ready;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {5, true, {"age", "name", "tags"}},
      {5, false, {}},
      {9, true, {}},  // no values: ready is still asked
      {9, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << " ready " << c.ready);
    std::vector<std::string> seen;
    std::vector<Value> values;
    storage.for_each_of_sorted(
        NodeId(c.id),
        [&] {
          seen.emplace_back("ready");
          return c.ready;
        },
        [&](const auto& key, const Value& v) {
          seen.emplace_back(key.text());
          values.push_back(v);
        });
    std::vector<std::string> want{"ready"};
    want.insert(want.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(seen, want);
    if (c.after.size() == 3) {
      EXPECT_EQ(values[0], Value::int64(41));
      EXPECT_EQ(values[1], *storage.get(id, "name"));
      EXPECT_TRUE(values[1].shares_payload_with(*storage.get(id, "name")));
      EXPECT_EQ(values[2], *storage.get(id, "tags"));
    }
  }
}

TEST(PropertyStorageTest, sorted_visit_gives_each_value_once_ascending_by_key_bytes) {
  // Each case: the keys an element is given, in that order, values their positions; a key given
  // twice keeps its last value.
  struct Case {
    const char* name;
    std::vector<std::string> set;
  };
  std::vector<std::string> many;
  for (int i = 40; i > 0; --i) {  // past the insertion-sort size
    std::string k = "k";  // appended, as above
    k += std::to_string(i);
    many.push_back(k);
  }
  const Case cases[] = {
      {"none", {}},
      {"one", {"a"}},
      {"set descending", {"name", "age"}},
      {"bytes, not case or length", {"b", "B", "aa", "a", "\xc3\xa9", "z"}},
      {"a key set again", {"y", "x", "y"}},
      {"many", many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodePropertyStorage storage;
    const NodeId id(3);
    storage.set(NodeId(2), "x", Value::int64(-1));  // a neighbour's values are not visited
    std::map<std::string, int64_t> expected;
    for (size_t i = 0; i < c.set.size(); ++i) {
      storage.set(id, c.set[i], Value::int64(static_cast<int64_t>(i)));
      expected[c.set[i]] = static_cast<int64_t>(i);
    }
    std::vector<std::pair<std::string, Value>> seen;
    storage.for_each_of_sorted(id, [&](const auto& key, const Value& v) { seen.emplace_back(key.text(), v); });
    std::vector<std::pair<std::string, Value>> want;
    for (const auto& [k, v] : expected) want.emplace_back(k, Value::int64(v));
    EXPECT_EQ(seen, want);
  }
}

}  // namespace

namespace {

using korvane_common::EdgeId;
using korvane_common::PropertyKey;
using korvane_common::Value;
using korvane_core::EdgePropertyStorage;

// What get_each_typed hands over for each id, as the value it stands for (none: no value), and
// how many came as numbers.
template <class Storage, class Id>
std::vector<std::optional<Value>> typed_reads(const Storage& s, const std::vector<Id>& ids, const PropertyKey& key,
                                              size_t& numbers) {
  std::vector<std::optional<Value>> out(ids.size());
  numbers = 0;
  s.get_each_typed(ids, key, [&](size_t i, auto v) {
    if constexpr (std::is_same_v<decltype(v), const Value*>) {
      if (v) out[i] = *v;
    } else if constexpr (std::is_same_v<decltype(v), double>) {
      out[i] = Value::float64(v);
      ++numbers;
    } else {
      out[i] = Value::int64(v);
      ++numbers;
    }
  });
  return out;
}

// Seeded writes of every kind of value (payloads next to the numeric copy's marker, NaN, -0.0,
// strings, nulls), overwrites, removals and whole-element removals, over a column that turns
// dense, grows past the size at which its copy moves to huge pages, is emptied and turns dense
// again: the typed read of every id must give exactly what get gives, bit for bit. Node and
// edge columns keep the same copy.
template <class Id>
void expect_typed_reads_agree_through_every_change() {
  std::atomic<uint64_t> population{0};
  korvane_core::PropertyStorage<Id> s(&population);
  const PropertyKey key("w");
  const uint64_t marker = korvane_core::NumericColumn::kUnknown;
  const Value odd[] = {Value::float64(std::bit_cast<double>(marker)), Value::int64(static_cast<int64_t>(marker)),
                       Value::float64(std::numeric_limits<double>::quiet_NaN()), Value::float64(-0.0),
                       Value::int64(0), Value::string("0.5"), Value::null(), Value::boolean(true)};
  std::mt19937_64 rng(11);
  // `copied`, when given: whether most values are to come from the numeric copy.
  auto check = [&](uint64_t id_range, const char* stage, std::optional<bool> copied) {
    SCOPED_TRACE(stage);
    std::vector<Id> ids;
    for (uint64_t i = 0; i < id_range; ++i) ids.emplace_back(i);
    ids.emplace_back(uint64_t{1} << 50);
    std::shuffle(ids.begin(), ids.end(), rng);
    size_t numbers = 0;
    const std::vector<std::optional<Value>> got = typed_reads(s, ids, key, numbers);
    if (copied) {
      EXPECT_EQ(numbers > id_range / 2, *copied);
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::optional<Value> want = s.get(ids[i], key);
      ASSERT_EQ(got[i].has_value(), want.has_value()) << ids[i].value;
      if (!want) continue;
      ASSERT_EQ(got[i]->tag(), want->tag()) << ids[i].value;
      if (want->tag() == Value::Tag::Float64) {
        ASSERT_EQ(std::bit_cast<uint64_t>(got[i]->as_float64()), std::bit_cast<uint64_t>(want->as_float64()));
      } else {
        ASSERT_EQ(*got[i], *want) << ids[i].value;
      }
    }
  };
  auto random_value = [&]() -> Value {
    const uint64_t r = rng() % 10;
    if (r < 6) return Value::float64(static_cast<double>(rng() % 1000) / 7);
    if (r < 8) return Value::int64(static_cast<int64_t>(rng() % 1000) - 500);
    return odd[rng() % std::size(odd)];
  };
  // A small column (hashed, then dense with a copy in ordinary pages).
  const uint64_t small = 3000;
  population = small;
  for (uint64_t i = 0; i < small; ++i) s.set(Id(i), key, random_value());
  s.set(Id(uint64_t{1} << 50), key, Value::float64(1.5));  // a far id: never in the copy
  check(small, "filled", true);
  for (int step = 0; step < 4000; ++step) {
    const Id id(rng() % small);
    if (step % 5 == 0) {
      s.remove(id, "w");
    } else if (step % 17 == 0) {
      s.remove_all(id);
    } else {
      s.set(id, key, random_value());
    }
  }
  check(small, "changed", std::nullopt);
  // Past the size at which the copy asks for huge pages, over two segments.
  const uint64_t large = korvane_core::NumericColumn::kSegmentSize + 1000;
  population = large;
  for (uint64_t i = small; i < large; ++i) s.set(Id(i), key, Value::float64(static_cast<double>(i)));
  for (uint64_t i = 0; i < 500; ++i) s.set(Id(rng() % large), key, random_value());
  check(large, "large", true);
  // Emptied (the copy goes with the dense form), then filled with integers: a copy of that kind.
  for (uint64_t i = 0; i < large; ++i) s.remove(Id(i), "w");
  check(large, "emptied", false);
  for (uint64_t i = 0; i < small; ++i) s.set(Id(i), key, Value::int64(static_cast<int64_t>(i) - 7));
  check(small, "refilled", true);
}

TEST(EdgePropertyStorageTest, typed_reads_agree_with_the_stored_values_through_every_change) {
  expect_typed_reads_agree_through_every_change<EdgeId>();
}

TEST(NodePropertyStorageTest, typed_reads_agree_with_the_stored_values_through_every_change) {
  expect_typed_reads_agree_through_every_change<korvane_common::NodeId>();
}

// A bulk load's batch write leaves what the same writes made one by one leave: each element's
// values in the order first set (a key repeated in an element keeps its later value), every
// column's statistics, and the numeric copy of a column that turned dense during the batch.
TEST(EdgePropertyStorageTest, a_batch_write_leaves_what_writes_one_by_one_leave) {
  std::atomic<uint64_t> population{6000};
  EdgePropertyStorage one(&population), batch(&population);
  const std::vector<PropertyKey> keys = {PropertyKey("w"), PropertyKey("s"), PropertyKey("rare")};
  std::vector<EdgePropertyStorage::LoadValue> values;
  std::mt19937_64 rng(5);
  for (uint64_t id = 0; id < 6000; ++id) {
    // w on every element (mostly floats, so it gets a numeric copy), s on a third, rare on a few;
    // the order of an element's keys varies.
    std::vector<std::pair<uint32_t, Value>> mine;
    mine.emplace_back(0, rng() % 9 ? Value::float64(static_cast<double>(rng() % 1000) / 3) : Value::int64(int64_t(id)));
    if (id % 3 == 0) mine.emplace(mine.begin() + static_cast<long>(rng() % 2), 1, Value::string(std::to_string(id)));
    if (id % 1000 == 7) mine.emplace_back(2, Value::null());
    if (id % 500 == 1) mine.emplace_back(0, Value::float64(-1.0));  // the later value stays
    for (auto& [k, v] : mine) {
      one.set(EdgeId(id), keys[k], v);
      values.push_back({EdgeId(id), k, std::move(v)});
    }
  }
  batch.set_each(keys, values);
  std::vector<EdgeId> ids;
  for (uint64_t id = 0; id < 6001; ++id) ids.emplace_back(id);
  for (const PropertyKey& key : keys) {
    SCOPED_TRACE(std::string(key.text()));
    const auto a = one.column_stats(key.text()), b = batch.column_stats(key.text());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->value_count, b->value_count);
    EXPECT_EQ(a->zone_map.row_count, b->zone_map.row_count);
    EXPECT_EQ(a->zone_map.null_count, b->zone_map.null_count);
    EXPECT_EQ(a->zone_map.min, b->zone_map.min);
    EXPECT_EQ(a->zone_map.max, b->zone_map.max);
    size_t one_numbers = 0, batch_numbers = 0;
    EXPECT_EQ(typed_reads(one, ids, key, one_numbers), typed_reads(batch, ids, key, batch_numbers));
    EXPECT_EQ(one_numbers, batch_numbers);
  }
  size_t copied = 0;
  (void)typed_reads(batch, ids, keys[0], copied);
  EXPECT_GT(copied, ids.size() / 2);
  for (const EdgeId id : ids) {
    std::vector<korvane_common::MapEntry> a, b;
    one.append_all(id, a);
    batch.append_all(id, b);
    ASSERT_EQ(a.size(), b.size()) << id.value;
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].first.text(), b[i].first.text()) << id.value;
      EXPECT_EQ(a[i].second, b[i].second) << id.value;
    }
  }
}

}  // namespace
