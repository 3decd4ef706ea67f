#include "core/graph/lpg/property_storage.hpp"


#include <algorithm>
#include <mutex>
#include <new>

namespace korvane_core {

using korvane_common::MapEntry;
using korvane_common::PropertyKey;
using korvane_common::Value;

namespace property {

std::partial_ordering compare_values(const Value& a, const Value& b) {
  using Tag = Value::Tag;
  const Tag ta = a.tag(), tb = b.tag();
  if (ta == Tag::Bool && tb == Tag::Bool) return a.as_bool() <=> b.as_bool();
  if (ta == Tag::Int64 && tb == Tag::Int64) return a.as_int64() <=> b.as_int64();
  const bool na = ta == Tag::Int64 || ta == Tag::Float64;
  const bool nb = tb == Tag::Int64 || tb == Tag::Float64;
  if (na && nb) {
    double x = ta == Tag::Int64 ? static_cast<double>(a.as_int64()) : a.as_float64();
    double y = tb == Tag::Int64 ? static_cast<double>(b.as_int64()) : b.as_float64();
    return x <=> y;  // unordered when either is NaN
  }
  if (ta == Tag::String && tb == Tag::String) return a.as_string().compare(b.as_string()) <=> 0;
  return std::partial_ordering::unordered;
}

}  // namespace property

namespace {

// The statistics rule, applied before the value is stored: every write counts; a Null only adds
// to the null count; otherwise the value widens the range when it compares outside it (the
// first non-null value becomes both bounds whatever its kind).
void update_zone_map(ZoneMapEntry& z, const Value& v) {
  ++z.row_count;
  if (v.is_null()) {
    ++z.null_count;
    return;
  }
  if (!z.min || property::compare_values(v, *z.min) == std::partial_ordering::less) z.min = v;
  if (!z.max || property::compare_values(v, *z.max) == std::partial_ordering::greater) z.max = v;
}

}  // namespace

template <class Id>
uint32_t PropertyStorage<Id>::column_for_write(std::string_view key, const Key* shared_key) {
  for (const RecentColumn& r : recent_) {
    if (r.key && r.key->text() == key) return r.column;
  }
  auto it = shared_key ? columns_.find(*shared_key) : columns_.find(key);
  if (it == columns_.end()) {
    const Key made = shared_key ? *shared_key : Key(key);
    column_list_.emplace_back(made, population_);
    it = columns_.try_emplace(made, static_cast<uint32_t>(column_list_.size() - 1)).first;
  }
  // The key kept in the column list: it stays put while columns are added.
  recent_[recent_next_] = RecentColumn{&column_list_[it->second].key, it->second};
  recent_next_ = (recent_next_ + 1) % kRecentColumns;
  return it->second;
}

template <class Id>
void PropertyStorage<Id>::set_locked(Id id, std::string_view key, const Key* shared_key, Value value) {
  set_in_column_locked(column_for_write(key, shared_key), id, std::move(value));
}

template <class Id>
void PropertyStorage<Id>::set_in_column_locked(uint32_t c, Id id, Value value) {
  Column& col = column_list_[c].column;
  update_zone_map(col.zone_map, value);
  const bool was_dense = col.values.is_dense();
  // The element's column list gets its room first: once the value is stored nothing may fail,
  // or remove_all would not know the column holds it.
  const bool had = col.values.contains(id.value);
  ColumnList* list = had ? nullptr : &*element_columns_.try_emplace(id.value).first;
  if (list) list->reserve(list->size() + 1);
  col.values.put(id.value, std::move(value));
  if (list) list->push_back(c);
  note_number(col, id.value, col.values.find(id.value), !was_dense);
}

template <class Id>
void PropertyStorage<Id>::note_number(Column& col, uint64_t id, const Value* v, bool was_sparse) noexcept {
  // The copy is a cache: a word it cannot make stays unknown, and readers read that id's value.
  try {
    note_number_or_throw(col, id, v, was_sparse);
  } catch (const std::bad_alloc&) {
  }
}

template <class Id>
void PropertyStorage<Id>::note_number_or_throw(Column& col, uint64_t id, const Value* v, bool was_sparse) {
  NumericColumn& numbers = col.numbers;
  if (!col.values.is_dense()) {
    if (numbers.built()) numbers = {};  // a column left sparse is read where its values are
    return;
  }
  // Far ids (beyond the dense map's own bound) are left to their values.
  const uint64_t bound = adaptive::outlier_bound(population_, col.values.size());
  if (was_sparse) {
    // Made once, as the column turns dense (O(its values), like that turn itself).
    numbers.build([&](auto&& f) { col.values.for_each(f); }, col.values.size(), bound);
  } else {
    numbers.put(id, v, col.values.size(), bound);
  }
}


template <class Id>
void PropertyStorage<Id>::set(Id id, const Key& key, Value value) {
  std::unique_lock lock(mutex_);
  set_locked(id, key.text(), &key, std::move(value));
}

template <class Id>
void PropertyStorage<Id>::set(Id id, std::string_view key, Value value) {
  std::unique_lock lock(mutex_);
  set_locked(id, key, nullptr, std::move(value));
}

template <class Id>
size_t PropertyStorage<Id>::set_and_count(Id id, std::string_view key, Value value) {
  std::unique_lock lock(mutex_);
  set_locked(id, key, nullptr, std::move(value));
  return count_locked(id);
}

template <class Id>
size_t PropertyStorage<Id>::set_all_and_count(Id id, std::span<MapEntry> entries) {
  std::unique_lock lock(mutex_);
  for (auto& [key, value] : entries) set_locked(id, key.text(), &key, std::move(value));
  return count_locked(id);
}

template <class Id>
void PropertyStorage<Id>::set_each(std::span<const Key> keys, std::span<LoadValue> values) {
  constexpr uint32_t kUnresolved = UINT32_MAX;
  boost::container::small_vector<uint32_t, 16> columns(keys.size(), kUnresolved);
  std::unique_lock lock(mutex_);
  for (LoadValue& v : values) {
    uint32_t& c = columns[v.key];
    if (c == kUnresolved) c = column_for_write(keys[v.key].text(), &keys[v.key]);
    set_in_column_locked(c, v.id, std::move(v.value));
  }
}

template <class Id>
typename PropertyStorage<Id>::HashMap PropertyStorage<Id>::get_all(Id id) const {
  HashMap out;
  for_each_of(id, [&](const Key& key, const Value& v) { out.emplace(key, v); });
  return out;
}

template <class Id>
void PropertyStorage<Id>::append_all(Id id, std::vector<MapEntry>& out) const {
  for_each_of(id, [&](const Key& key, const Value& v) { out.emplace_back(key, v); });
}

template <class Id>
std::optional<Value> PropertyStorage<Id>::get(Id id, std::string_view key) const {
  return get_impl(id, key);
}

template <class Id>
std::optional<Value> PropertyStorage<Id>::get(Id id, const Key& key) const {
  return get_impl(id, key);
}

template <class Id>
template <class K>
std::optional<Value> PropertyStorage<Id>::get_impl(Id id, const K& key) const {
  std::shared_lock lock(mutex_);
  const Column* col = find_column(key);
  if (!col) return std::nullopt;
  const Value* v = col->values.find(id.value);
  if (!v) return std::nullopt;
  return *v;
}

template <class Id>
void PropertyStorage<Id>::get_each(std::span<const Id> ids, const Key& key, std::span<std::optional<Value>> out) const {
  std::shared_lock lock(mutex_);
  const Column* col = find_column(key);
  if (!col) {
    for (size_t i = 0; i < ids.size(); ++i) out[i].reset();
    return;
  }
  const AdaptiveIdMap<Value>& values = col->values;
  // Ids of a batch may lie anywhere in the column (an expansion's are in adjacency order): the
  // values of the next block of scattered ids are requested while this block is read, so that
  // the cache misses overlap instead of following one another and none waits alone at a block's
  // start. A block of ids close together (a scan's) is left to the hardware's prefetcher.
  constexpr size_t kBlock = 32;
  auto request = [&](size_t first) {
    if (first >= ids.size()) return;
    const size_t end = std::min(ids.size(), first + kBlock);
    const uint64_t low = ids[first].value, high = ids[end - 1].value;
    if (high < low || high - low > 4 * kBlock) {
      for (size_t i = first; i < end; ++i) values.prefetch(ids[i].value);
    }
  };
  request(0);
  for (size_t first = 0; first < ids.size(); first += kBlock) {
    const size_t end = std::min(ids.size(), first + kBlock);
    request(end);
    for (size_t i = first; i < end; ++i) {
      if (const Value* v = values.find(ids[i].value)) {
        out[i] = *v;
      } else {
        out[i].reset();
      }
    }
  }
}

template <class Id>
size_t PropertyStorage<Id>::count(Id id) const {
  std::shared_lock lock(mutex_);
  return count_locked(id);
}

template <class Id>
std::optional<Value> PropertyStorage<Id>::remove(Id id, std::string_view key) {
  size_t ignored;
  return remove_and_count(id, key, ignored);
}

template <class Id>
std::optional<Value> PropertyStorage<Id>::remove_and_count(Id id, std::string_view key, size_t& count_after) {
  std::unique_lock lock(mutex_);
  std::optional<Value> removed;
  auto it = columns_.find(key);
  if (it != columns_.end()) {
    Column& col = column_list_[it->second].column;
    if (Value* v = col.values.find(id.value)) {
      removed = std::move(*v);
      col.values.erase(id.value);
      note_number(col, id.value, nullptr, false);
      col.stale = true;
      ColumnList* list = element_columns_.find(id.value);
      list->erase(std::find(list->begin(), list->end(), it->second));
      if (list->empty()) element_columns_.erase(id.value);
    }
  }
  count_after = count_locked(id);
  return removed;
}

template <class Id>
void PropertyStorage<Id>::reserve_set(Id id, std::string_view key) {
  std::unique_lock lock(mutex_);
  Column& col = column_list_[column_for_write(key, nullptr)].column;
  if (col.values.contains(id.value)) return;  // an overwrite takes no room
  col.values.reserve_one(id.value);
  ColumnList& list = *element_columns_.try_emplace(id.value).first;
  list.reserve(list.size() + 1);
}

template <class Id>
void PropertyStorage<Id>::remove_all(Id id) {
  std::unique_lock lock(mutex_);
  ColumnList* list = element_columns_.find(id.value);
  if (!list) return;
  for (uint32_t c : *list) {
    Column& col = column_list_[c].column;
    col.values.erase(id.value);
    note_number(col, id.value, nullptr, false);
    col.stale = true;
  }
  element_columns_.erase(id.value);
}

template <class Id>
size_t PropertyStorage<Id>::column_count() const {
  std::shared_lock lock(mutex_);
  return column_list_.size();
}

template <class Id>
std::optional<PropertyColumnStats> PropertyStorage<Id>::column_stats(std::string_view key) const {
  std::shared_lock lock(mutex_);
  const Column* col = find_column(key);
  if (!col) return std::nullopt;
  return PropertyColumnStats{col->zone_map, col->stale, col->values.size()};
}

template <class Id>
bool PropertyStorage<Id>::has_negative_or_nan_number(std::string_view key) const {
  std::shared_lock lock(mutex_);
  const Column* col = find_column(key);
  if (!col) return false;
  bool found = false;
  col->values.for_each([&](uint64_t, const Value& v) {
    if (v.is(Value::Tag::Int64)) {
      found = found || v.as_int64() < 0;
    } else if (v.is(Value::Tag::Float64)) {
      found = found || !(v.as_float64() >= 0.0);
    }
  });
  return found;
}

template <class Id>
size_t PropertyStorage<Id>::allocated_bytes() const {
  std::shared_lock lock(mutex_);
  size_t bytes = element_columns_.allocated_bytes();
  for (const NamedColumn& c : column_list_) bytes += c.column.values.allocated_bytes() + c.column.numbers.allocated_bytes();
  return bytes;
}

template class PropertyStorage<korvane_common::NodeId>;
template class PropertyStorage<korvane_common::EdgeId>;

}  // namespace korvane_core
