// PropertyStorage: the property values of one kind of graph element, one column per property
// name. Each column maps element ids to values and keeps write statistics (a zone-map entry) and
// a stale flag. Properties are not versioned and nothing here knows whether an element exists.
// Invariants: a column is never removed once made, so column_count() is the number of names ever
// set; statistics only grow (overwrites and removals never lower a count or narrow the range);
// the stale flag is set whenever a value is removed and never cleared; each element's list of
// the columns it has a value in is kept beside the columns (numbers into a list that only grows),
// so reading or removing all of an element's values touches only its own columns.
// Costs: a new name costs one column (a few hundred bytes; its values start hashed and turn dense
// only when most ids use it, see AdaptiveIdMap); a write or a single look-up is O(1) in the number
// of names; reading or removing all of an element's values is O(its own number of values),
// whatever the number of names; an element's column list is 16 bytes up to two values. A dense
// column also keeps an 8-byte copy of its numbers by id (NumericColumn), rewritten with every
// write and removal (still O(1)), which batch comparisons, scans and sorts read instead of the
// values (8 bytes per id of each dense numeric column).
// Concurrency: one reader-writer lock guards all columns; writers hold it exclusively, readers
// shared, and no method takes another lock or calls out while holding it, so the store may call
// in while holding locks earlier in its order (see lpg_store.hpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <compare>
#include <cstddef>
#include <deque>
#include <optional>
#include <shared_mutex>  // std::shared_lock
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types/id.hpp"
#include "common/types/value.hpp"
#include "common/utils/hash.hpp"
#include "common/utils/rw_lock.hpp"
#include "core/index/adaptive_id_map.hpp"
#include "core/index/dense_id_map.hpp"
#include "core/index/inline_vector.hpp"
#include "core/index/numeric_column.hpp"
#include "core/index/zone_map.hpp"

namespace korvane_core {

namespace property {
// The order of a relative to b for the statistics only (sorting and expressions have their own):
// Bool with Bool (false < true); Int64 with Int64 as signed integers; Int64/Float64 mixes and
// Float64 pairs as doubles (NaN: unordered); String with String bytewise. Every other pair,
// Null included, is unordered (incomparable).
std::partial_ordering compare_values(const korvane_common::Value& a, const korvane_common::Value& b);
}  // namespace property

// Hashes and compares property keys by their text, so a plain text can look a key up.
struct PropertyKeyTextHash {
  using is_transparent = void;
  using is_avalanching = std::true_type;
  size_t operator()(const korvane_common::PropertyKey& k) const noexcept { return k.hash(); }
  size_t operator()(std::string_view s) const noexcept { return korvane_common::hash_bytes(s.data(), s.size()); }
};
struct PropertyKeyTextEq {
  using is_transparent = void;
  static std::string_view text(const korvane_common::PropertyKey& k) { return k.text(); }
  static std::string_view text(std::string_view s) { return s; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const { return text(a) == text(b); }
};

// A flat hash map keyed by property key (or any shared text), looked up by plain text; seeded
// like every engine map.
template <class V>
using KeyTextMap = boost::unordered_flat_map<korvane_common::PropertyKey, V, PropertyKeyTextHash, PropertyKeyTextEq>;

template <class Id>
struct PropertyColumn {
  explicit PropertyColumn(const std::atomic<uint64_t>* population = nullptr) : values(population) {}
  ZoneMapEntry zone_map;
  AdaptiveIdMap<korvane_common::Value> values;  // current value per element id
  // The numbers of a dense column, copied by id (see note_number).
  NumericColumn numbers;
  bool stale = false;
};

// A snapshot of one column's bookkeeping (tests and diagnostics).
struct PropertyColumnStats {
  ZoneMapEntry zone_map;
  bool stale = false;
  size_t value_count = 0;
};

template <class Id>
class PropertyStorage {
 public:
  using Key = korvane_common::PropertyKey;
  using Value = korvane_common::Value;
  using HashMap = korvane_common::FlatMap<Key, Value, korvane_common::PropertyKeyHash>;

  // `population`, when given, is the owner's count of elements ever created, which keeps each
  // column's values dense (see DenseIdMap); it must outlive the storage.
  explicit PropertyStorage(const std::atomic<uint64_t>* population = nullptr)
      : population_(population), element_columns_(population) {}
  PropertyStorage(const PropertyStorage&) = delete;
  PropertyStorage& operator=(const PropertyStorage&) = delete;

  // Stores value under key for id, replacing (and releasing) any earlier value; makes the
  // column on first use and updates its statistics. Never fails.
  void set(Id id, const Key& key, Value value);
  // As above; the key text becomes a shared key only when the column is new.
  void set(Id id, std::string_view key, Value value);
  void set(Id id, const char* key, Value value) { set(id, std::string_view(key), std::move(value)); }

  // A fresh map of every value id has (one entry per column holding one); empty when none.
  HashMap get_all(Id id) const;

  // The removed value, or none when the column is missing or holds no value for id. Sets the
  // column's stale flag on removal; statistics unchanged; never creates a column.
  std::optional<Value> remove(Id id, std::string_view key);
  // Removes id's values from every column, marking stale each column that lost one.
  void remove_all(Id id);
  // Makes key's column and the room a set(id, key, ...) of a value id does not hold yet needs,
  // so that the set allocates nothing (see LpgStore::reserve_node_property).
  void reserve_set(Id id, std::string_view key);

  size_t column_count() const;

  // Narrow reads: one column, one look-up; none when absent. A PropertyKey argument is looked up
  // by its cached hash, a text is hashed on each call.
  std::optional<Value> get(Id id, std::string_view key) const;
  std::optional<Value> get(Id id, const Key& key) const;
  // f(i, value) for each ids[i], value null when the id has no value under key: one hold of the
  // lock and one column look-up for the whole span (bulk readers such as the algorithm copy).
  // f runs under the shared lock and must not call back into this storage.
  template <class F>
  void get_each(std::span<const Id> ids, const Key& key, F&& f) const {
    std::shared_lock lock(mutex_);
    get_each_locked(ids, find_column(key), f);
  }
  // As get_each, except that where the column's numeric copy knows an id's value, f(i, x) gets
  // its payload x as an int64_t or a double (the value is Int64 x or Float64 x); every other id
  // gets f(i, value) as from get_each. So f must take all three. ids is a span of Id or any
  // sequence with size() whose ids[i] is an Id (the edges of adjacency pairs, read in place).
  template <class Ids, class F>
  void get_each_typed(const Ids& ids, const Key& key, F&& f) const {
    std::shared_lock lock(mutex_);
    const Column* col = find_column(key);
    if (!col || !col->numbers.built()) {
      get_each_locked(ids, col, f);
    } else if (col->numbers.kind() == Value::Tag::Int64) {
      get_numbers_locked<int64_t>(ids, *col, f);
    } else {
      get_numbers_locked<double>(ids, *col, f);
    }
  }
  std::optional<Value> get(Id id, const char* key) const { return get(id, std::string_view(key)); }
  // f(values): the values of the column under key (nullptr when no element ever had one), for
  // batch readers that walk the column's own layout; returns what f returns. f runs under the
  // shared lock, must not call back into this storage, and must not keep the pointer.
  template <class F>
  decltype(auto) visit_column(const Key& key, F&& f) const {
    std::shared_lock lock(mutex_);
    const Column* col = find_column(key);
    return f(col ? &col->values : nullptr);
  }
  // As visit_column, f(values, numbers) also gets the column's numeric copy (nullptr when it has
  // none): where numbers->word(id) is known it stands for id's value, which need not be read.
  template <class F>
  decltype(auto) visit_column_typed(const Key& key, F&& f) const {
    std::shared_lock lock(mutex_);
    const Column* col = find_column(key);
    return f(col ? &col->values : nullptr, col && col->numbers.built() ? &col->numbers : nullptr);
  }
  // out[i] = get(ids[i], key) for every i (out holds at least ids.size() slots), under one hold
  // of the lock: the batch form of get for operators.
  void get_each(std::span<const Id> ids, const Key& key, std::span<std::optional<Value>> out) const;
  // How many properties id has (what get_all(id).size() would say), without building the map; O(1).
  size_t count(Id id) const;
  // Appends id's (key, value) pairs to out in column order (unsorted).
  void append_all(Id id, std::vector<korvane_common::MapEntry>& out) const;
  // f(key, value) for each of id's values, in column order (unsorted), under the storage's shared
  // lock: f must be short and must not call back into the storage.
  template <class F>
  void for_each_of(Id id, F&& f) const {
    std::shared_lock lock(mutex_);
    visit_columns_of(id, [&](const Key& key, const Column& col) {
      if (const Value* v = col.values.find(id.value)) f(key, *v);
    });
  }

  // for_each_of in ascending order of key text (the order of a store copy). The entries are
  // ordered as pointers under the lock, so no value is copied or moved to sort them.
  template <class F>
  void for_each_of_sorted(Id id, F&& f) const {
    for_each_of_sorted(id, [] { return true; }, f);
  }
  // The same, but ready() runs first, once the values are found and their payloads asked for and
  // before f sees any: work of the caller's own (such as reading its element's slot) then
  // overlaps the wait for them. When ready() returns false f is not called. Both run under the
  // shared lock.
  template <class Ready, class F>
  void for_each_of_sorted(Id id, Ready&& ready, F&& f) const {
    struct Entry {
      const Key* key;
      const Value* value;
    };
    std::shared_lock lock(mutex_);
    boost::container::small_vector<Entry, 16> entries;
    if (column_list_.size() <= kDirectColumns) {
      // Every column is asked for id's slot at once and then looked in, rather than waiting for
      // id's column list before asking for any: at a random id each is a miss, and these then
      // overlap.
      for (const NamedColumn& named : column_list_) named.column.values.prefetch(id.value);
      for (const NamedColumn& named : column_list_) {
        if (const Value* v = named.column.values.find(id.value)) entries.push_back({&named.key, v});
      }
    } else {
      visit_columns_of(id, [&](const Key& key, const Column& col) {
        if (const Value* v = col.values.find(id.value)) entries.push_back({&key, v});
      });
    }
    for (const Entry& e : entries) e.value->prefetch_payload();  // f copies them
    if (!ready()) return;
    auto less = [](const Entry& a, const Entry& b) { return a.key->text() < b.key->text(); };
    if (entries.size() > 16) {
      std::sort(entries.begin(), entries.end(), less);
    } else {
      // An element has a handful of values as a rule, which insertion sorts fastest.
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        for (auto j = it; j != entries.begin() && less(*j, *(j - 1)); --j) std::iter_swap(j, j - 1);
      }
    }
    for (const Entry& e : entries) f(*e.key, *e.value);
  }

  // Store helpers: a write and the count that follows it, in one hold of the lock.
  size_t set_and_count(Id id, std::string_view key, Value value);
  // Every entry in order (a later key replacing an earlier one), the values moved out, then id's
  // count: what set per entry then count() leave, in one hold of the lock.
  size_t set_all_and_count(Id id, std::span<korvane_common::MapEntry> entries);
  std::optional<Value> remove_and_count(Id id, std::string_view key, size_t& count_after);
  // A value of a bulk load: for `id` under the key numbered `key` in the list handed with it.
  struct LoadValue {
    Id id;
    uint32_t key;
    Value value;
  };
  // set(v.id, keys[v.key], v.value) for each v in order, the values moved out, under one hold of
  // the lock and with one column look-up per key: what a bulk load writes per batch.
  void set_each(std::span<const Key> keys, std::span<LoadValue> values);

  std::optional<PropertyColumnStats> column_stats(std::string_view key) const;
  // Whether some value under key is an Int64 below zero or a Float64 below zero or NaN (false
  // when the column is missing): one pass over the column's values, whatever ids they belong to.
  bool has_negative_or_nan_number(std::string_view key) const;
  // Bytes held per element: the column lists and every column's values (memory figures).
  size_t allocated_bytes() const;

 private:
  using Column = PropertyColumn<Id>;
  struct NamedColumn {
    NamedColumn(Key k, const std::atomic<uint64_t>* population) : key(std::move(k)), column(population) {}
    Key key;
    Column column;
  };
  // The columns an element has a value in, by number.
  using ColumnList = InlineVector<uint32_t, 2>;
  // The number of the column for key (made on first use).
  uint32_t column_for_write(std::string_view key, const Key* shared_key);
  template <class K>
  const Column* find_column(const K& key) const {
    auto it = columns_.find(key);
    return it == columns_.end() ? nullptr : &column_list_[it->second].column;
  }
  template <class K>
  std::optional<Value> get_impl(Id id, const K& key) const;
  // Ids in an expansion's order land anywhere in the column: each entry is requested this many
  // ids ahead, so that the cache misses overlap instead of following one another.
  static constexpr size_t kAhead = 8;
  template <class Ids, class F>
  void get_each_locked(const Ids& ids, const Column* col, F& f) const {
    if (!col) {
      for (size_t i = 0; i < ids.size(); ++i) f(i, static_cast<const Value*>(nullptr));
      return;
    }
    const AdaptiveIdMap<Value>& values = col->values;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i + kAhead < ids.size()) values.prefetch(ids[i + kAhead].value);
      f(i, values.find(ids[i].value));
    }
  }
  template <class Number, class Ids, class F>
  void get_numbers_locked(const Ids& ids, const Column& col, F& f) const {
    const NumericColumn& numbers = col.numbers;
    auto visit = [&](size_t i, uint64_t word) __attribute__((always_inline)) {
      if (word != 0) [[likely]] {
        f(i, std::bit_cast<Number>(NumericColumn::payload(word)));
      } else {
        f(i, col.values.find(ids[i].value));
      }
    };
    // A word is tested in a few instructions: its requests go further ahead.
    constexpr size_t kWordsAhead = 32;
    const size_t n = ids.size();
    if (n > kWordsAhead && !(ids[0].value <= ids[n - 1].value && ids[n - 1].value - ids[0].value < 2 * n)) {
      for (size_t i = 0; i < n; ++i) {
        if (i + kWordsAhead < n) numbers.prefetch(ids[i + kWordsAhead].value);
        visit(i, numbers.word(ids[i].value));
      }
      return;
    }
    // Ids close together (a scan's batch) lie in one segment or two, left to the hardware's
    // prefetcher: the segment is looked up when the ids leave it.
    constexpr uint64_t kMask = NumericColumn::kSegmentSize - 1;
    uint64_t segment = ~uint64_t{0};
    const uint64_t* words = nullptr;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t id = ids[i].value;
      if ((id & ~kMask) != segment) [[unlikely]] {
        segment = id & ~kMask;
        words = numbers.words_at(segment);
      }
      visit(i, words ? words[id & kMask] : 0);
    }
  }
  // Brings the numeric copy up to date with id's value in col (v null: removed); makes it when
  // the column has just turned dense (was_sparse) and drops it once the column is not dense.
  // Every dense column keeps one: expansions read values in adjacency order, scattered over the
  // whole column, and scans and sorts read every id's, where 8 bytes per id in one array cost
  // far fewer misses and half the bytes of the values.
  void note_number(Column& col, uint64_t id, const Value* v, bool was_sparse) noexcept;
  void note_number_or_throw(Column& col, uint64_t id, const Value* v, bool was_sparse);
  void set_locked(Id id, std::string_view key, const Key* shared_key, Value value);
  void set_in_column_locked(uint32_t c, Id id, Value value);
  // Up to this many columns, a read of all of an element's values looks in each column rather
  // than in the element's column list first (for_each_of_sorted).
  static constexpr size_t kDirectColumns = 8;
  size_t count_locked(Id id) const {
    const ColumnList* list = element_columns_.find(id.value);
    return list ? list->size() : 0;
  }
  // f(key, column) for each column id has a value in, in the order the values were first set;
  // the caller holds the lock.
  template <class F>
  void visit_columns_of(Id id, F&& f) const {
    const ColumnList* list = element_columns_.find(id.value);
    if (!list) return;
    for (uint32_t c : *list) f(column_list_[c].key, column_list_[c].column);
  }

  const std::atomic<uint64_t>* population_;
  mutable korvane_common::RwLock mutex_;
  // Every column, by number (a deque, so a column never moves), and the numbers by name; both
  // guarded by mutex_.
  std::deque<NamedColumn> column_list_;
  KeyTextMap<uint32_t> columns_;
  // The columns of each element with values (absent: none); guarded by mutex_.
  DenseIdMap<ColumnList> element_columns_;
  // The columns the latest writes went to (writers only, under the exclusive lock): bulk writes
  // repeat a few keys, and comparing a short text is cheaper than hashing it.
  struct RecentColumn {
    const Key* key = nullptr;
    uint32_t column = 0;
  };
  static constexpr size_t kRecentColumns = 4;
  RecentColumn recent_[kRecentColumns];
  size_t recent_next_ = 0;
};

using NodePropertyStorage = PropertyStorage<korvane_common::NodeId>;
using EdgePropertyStorage = PropertyStorage<korvane_common::EdgeId>;

extern template class PropertyStorage<korvane_common::NodeId>;
extern template class PropertyStorage<korvane_common::EdgeId>;

}  // namespace korvane_core
