// AdaptiveIdMap and AdaptiveIdSet: id-keyed storage that starts small and turns dense only when
// the ids it holds are dense enough to pay for it. Each keeps its first two entries inline, then
// moves to a seeded flat hash map (or set), a few dozen bytes per entry, and moves everything into a
// DenseIdMap (or DenseIdSet) once it holds at least kMinDense entries and they fill a fair share
// of the id range seen so far (ids far beyond the owner's population left out). So a property column or a label's member set that only a few
// elements use stays small, however many such columns or labels there are, while one that most
// elements use gets the dense layout (16 bytes per value, one bit per member).
// Erasing gives memory back: a hashed table emptied by erasures is freed, and the dense forms
// free their emptied segments; a map whose dense form is emptied starts over small, so a column
// that every element left costs nothing per id.
// Invariants: an entry lives in exactly one of the three forms (inline only while nothing is
// hashed or dense); a set's switch to dense is never undone; no lock inside (the owner locks);
// the population counter, when given, is handed to the dense form and must outlive it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "common/utils/hash.hpp"
#include "common/utils/reserve.hpp"
#include "core/index/dense_id_map.hpp"
#include "core/index/dense_id_set.hpp"

namespace korvane_core {

namespace adaptive {
inline constexpr size_t kMinDense = 64;
// Ids at or above this are outliers that the density test leaves out (a far id from a replayed
// log must not keep a column hashed for good); the dense forms keep such ids hashed themselves.
inline uint64_t outlier_bound(const std::atomic<uint64_t>* population, size_t count) {
  const uint64_t basis = std::max<uint64_t>(count, population ? population->load(std::memory_order_relaxed) : 0);
  return 2 * basis + 1024;
}
// True when `count` entries under ids below `span` are worth the dense form, which costs about
// `dense_bits_per_id` per id of the range against `hashed_bits_per_entry` per entry hashed.
constexpr bool worth_dense(size_t count, uint64_t span, uint64_t dense_bits_per_id, uint64_t hashed_bits_per_entry) {
  return count >= kMinDense && count * hashed_bits_per_entry >= span * dense_bits_per_id;
}

// The first entries, kept inline so that a column or member set that one or two elements use
// costs no table. Values are unused (and empty) for sets.
template <class T>
struct FewEntries {
  static constexpr uint8_t kCapacity = 2;
  uint8_t count = 0;
  uint64_t ids[kCapacity] = {};
  T values[kCapacity] = {};

  int index_of(uint64_t id) const {
    for (uint8_t i = 0; i < count; ++i) {
      if (ids[i] == id) return i;
    }
    return -1;
  }
  bool full() const { return count == kCapacity; }
  void clear() {
    for (uint8_t i = 0; i < count; ++i) values[i] = T();
    count = 0;
  }
  void append(uint64_t id, T v) {
    ids[count] = id;
    values[count++] = std::move(v);
  }
  void erase_at(int i) {
    --count;
    ids[i] = ids[count];
    values[i] = std::move(values[count]);
    values[count] = T();
  }
};
struct NoValue {};
// Erases id from a hashed form; a table left empty is freed.
template <class Table>
bool erase_hashed(Table& table, uint64_t id) {
  if (table.erase(id) == 0) return false;
  if (table.empty()) Table().swap(table);
  return true;
}
}  // namespace adaptive

template <class T>
class AdaptiveIdMap {
 public:
  AdaptiveIdMap() = default;
  explicit AdaptiveIdMap(const std::atomic<uint64_t>* population) : population_(population) {}
  AdaptiveIdMap(AdaptiveIdMap&&) noexcept = default;
  AdaptiveIdMap& operator=(AdaptiveIdMap&&) noexcept = default;

  size_t size() const { return dense_ ? dense_->size() : few_.count + hashed_.size(); }
  bool is_dense() const { return dense_ != nullptr; }
  // The dense form, or nullptr before the map turns dense; owned by the map, and valid until
  // its next change.
  const DenseIdMap<T>* dense_form() const { return dense_.get(); }

  // The dense look-up inlined into batch loops, the small forms out of line.
  [[gnu::always_inline]] const T* find(uint64_t id) const {
    if (dense_) return dense_->find(id);
    return find_small(id);
  }
  T* find(uint64_t id) { return const_cast<T*>(std::as_const(*this).find(id)); }
  bool contains(uint64_t id) const { return find(id) != nullptr; }
  // Asks for id's entry to be brought into the cache ahead of a find (dense form only).
  void prefetch(uint64_t id) const {
    if (dense_) dense_->prefetch(id);
  }

  // Room for put(id, v) of an id not held, so that it allocates nothing (an erase that empties
  // the map leaves its inline form, which needs none).
  void reserve_one(uint64_t id) {
    if (dense_) return dense_->reserve(id);
    if (hashed_.empty()) {
      if (!few_.full()) return;
      korvane_common::FlatMap<uint64_t, T> table;  // the same entries, hashed, with the room
      table.reserve(size_t{few_.count} + 1);
      for (uint8_t i = 0; i < few_.count; ++i) table.emplace(few_.ids[i], few_.values[i]);
      hashed_.swap(table);
      few_.clear();
      return;
    }
    korvane_common::reserve_more_hashed(hashed_, 1);
  }

  // Stores v under id, replacing any earlier value; true when id was not there before.
  bool put(uint64_t id, T v) {
    if (dense_) {
      auto [slot, inserted] = dense_->try_emplace(id);
      *slot = std::move(v);
      return inserted;
    }
    if (id < adaptive::outlier_bound(population_, size())) span_ = std::max(span_, id + 1);
    if (hashed_.empty()) {
      if (const int i = few_.index_of(id); i >= 0) {
        few_.values[i] = std::move(v);
        return false;
      }
      if (!few_.full()) {
        few_.append(id, std::move(v));
        return true;
      }
      // Built aside and swapped in, so that running out of memory leaves the map as it was.
      korvane_common::FlatMap<uint64_t, T> table;
      table.reserve(size_t{few_.count} + 1);
      for (uint8_t i = 0; i < few_.count; ++i) table.emplace(few_.ids[i], few_.values[i]);
      table.emplace(id, std::move(v));
      hashed_.swap(table);
      few_.clear();
      return true;
    }
    auto [it, inserted] = hashed_.insert_or_assign(id, std::move(v));
    if (inserted && adaptive::worth_dense(hashed_.size(), span_, 8 * sizeof(T), kHashedEntryBits)) densify();
    return inserted;
  }

  bool erase(uint64_t id) {
    if (dense_) {
      if (!dense_->erase(id)) return false;
      if (dense_->empty()) {
        dense_.reset();
        span_ = 0;
      }
      return true;
    }
    if (!hashed_.empty()) return adaptive::erase_hashed(hashed_, id);
    const int i = few_.index_of(id);
    if (i >= 0) few_.erase_at(i);
    return i >= 0;
  }
  // Bytes of the table or the dense segments (memory figures).
  size_t allocated_bytes() const {
    return dense_ ? dense_->allocated_bytes() : hashed_.bucket_count() * (sizeof(uint64_t) + sizeof(T));
  }

  // f(id, value) for every entry, in an unspecified order.
  template <class F>
  void for_each(F&& f) const {
    if (dense_) {
      dense_->for_each(f);
      return;
    }
    for (uint8_t i = 0; i < few_.count; ++i) f(few_.ids[i], few_.values[i]);
    for (const auto& [id, v] : hashed_) f(id, v);
  }

 private:
  [[gnu::noinline]] const T* find_small(uint64_t id) const {
    if (hashed_.empty()) {
      const int i = few_.index_of(id);
      return i < 0 ? nullptr : &few_.values[i];
    }
    auto it = hashed_.find(id);
    return it == hashed_.end() ? nullptr : &it->second;
  }
  // A hashed entry: the pair plus the table's spare room (flat tables run at most 7/8 full and
  // about half full after growing).
  static constexpr uint64_t kHashedEntryBits = 8 * (sizeof(uint64_t) + sizeof(T)) * 3 / 2;

  // Only a change of form: without the memory for it the map stays hashed (the values are
  // copied, so a failure halfway loses none).
  void densify() noexcept {
    try {
      auto dense = std::make_unique<DenseIdMap<T>>(population_);
      for (const auto& [id, v] : hashed_) dense->put(id, v);
      dense_ = std::move(dense);
      hashed_ = {};
    } catch (const std::bad_alloc&) {
    }
  }

  adaptive::FewEntries<T> few_;
  korvane_common::FlatMap<uint64_t, T> hashed_;
  std::unique_ptr<DenseIdMap<T>> dense_;
  uint64_t span_ = 0;  // one past the largest id hashed so far, outliers left out
  const std::atomic<uint64_t>* population_ = nullptr;
};

class AdaptiveIdSet {
 public:
  AdaptiveIdSet() = default;
  explicit AdaptiveIdSet(const std::atomic<uint64_t>* population) : population_(population) {}
  AdaptiveIdSet(AdaptiveIdSet&&) noexcept = default;
  AdaptiveIdSet& operator=(AdaptiveIdSet&&) noexcept = default;

  size_t size() const { return dense_ ? dense_->size() : few_.count + hashed_.size(); }
  bool empty() const { return size() == 0; }
  bool is_dense() const { return dense_ != nullptr; }

  bool contains(uint64_t id) const {
    if (dense_) return dense_->contains(id);
    return hashed_.empty() ? few_.index_of(id) >= 0 : hashed_.contains(id);
  }

  // True when the id was not there before.
  bool insert(uint64_t id) {
    if (dense_) return dense_->insert(id);
    if (hashed_.empty()) {
      if (few_.index_of(id) >= 0) return false;
      if (id < adaptive::outlier_bound(population_, size())) span_ = std::max(span_, id + 1);
      if (!few_.full()) {
        few_.append(id, {});
        return true;
      }
      korvane_common::FlatSet<uint64_t> table;  // built aside, as for the map
      table.reserve(size_t{few_.count} + 1);
      for (uint8_t i = 0; i < few_.count; ++i) table.insert(few_.ids[i]);
      hashed_.swap(table);
      few_.clear();
    }
    if (!hashed_.insert(id).second) return false;
    if (id < adaptive::outlier_bound(population_, hashed_.size())) span_ = std::max(span_, id + 1);
    // The dense form costs one bit per id of the range (kept in 512-byte segments).
    if (adaptive::worth_dense(hashed_.size(), span_, 1, kHashedEntryBits)) densify();
    return true;
  }

  bool erase(uint64_t id) {
    if (dense_) return dense_->erase(id);
    if (!hashed_.empty()) return adaptive::erase_hashed(hashed_, id);
    const int i = few_.index_of(id);
    if (i >= 0) few_.erase_at(i);
    return i >= 0;
  }
  size_t allocated_bytes() const { return dense_ ? dense_->allocated_bytes() : hashed_.bucket_count() * sizeof(uint64_t); }

  // f(id) for every member in DenseIdSet's order: ascending, except that ids in the dense form's
  // own hash fallback (far beyond the population) come last, in hash order.
  template <class F>
  void for_each(F&& f) const {
    if (dense_) {
      dense_->for_each(f);
      return;
    }
    for (uint64_t id : sorted_members()) f(id);
  }
  // The resumable walk of DenseIdSet: f(id) for the members in dense storage at or above start,
  // ascending, until f returns false; the id to resume from, or none once done. Before the set is
  // dense nothing is in dense storage, and every member is left to for_each_sparse.
  template <class F>
  std::optional<uint64_t> for_each_dense_from(uint64_t start, F&& f) const {
    if (!dense_) return std::nullopt;
    return dense_->for_each_dense_from(start, f);
  }
  // for_each_dense_from 64 ids at a time (see DenseIdSet::for_each_dense_word_from).
  template <class F>
  std::optional<uint64_t> for_each_dense_word_from(uint64_t start, F&& f) const {
    if (!dense_) return std::nullopt;
    return dense_->for_each_dense_word_from(start, f);
  }
  // f(id) for the members outside dense storage (all of them, ascending, before the set is dense).
  template <class F>
  void for_each_sparse(F&& f) const {
    if (dense_) {
      dense_->for_each_sparse(f);
      return;
    }
    for (uint64_t id : sorted_members()) f(id);
  }

 private:
  static constexpr uint64_t kHashedEntryBits = 8 * sizeof(uint64_t) * 3 / 2;

  // The members before the set is dense, ascending (a hashed set is sparse, so this is short
  // beside the id range it spans).
  boost::container::small_vector<uint64_t, adaptive::FewEntries<adaptive::NoValue>::kCapacity> sorted_members() const {
    boost::container::small_vector<uint64_t, adaptive::FewEntries<adaptive::NoValue>::kCapacity> ids(
        few_.ids, few_.ids + few_.count);
    ids.insert(ids.end(), hashed_.begin(), hashed_.end());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  void densify() noexcept {
    try {
      auto dense = std::make_unique<DenseIdSet>(population_);
      for (uint64_t id : hashed_) dense->insert(id);
      dense_ = std::move(dense);
      hashed_ = {};
    } catch (const std::bad_alloc&) {
    }
  }

  adaptive::FewEntries<adaptive::NoValue> few_;
  korvane_common::FlatSet<uint64_t> hashed_;
  std::unique_ptr<DenseIdSet> dense_;
  uint64_t span_ = 0;
  const std::atomic<uint64_t>* population_ = nullptr;
};

}  // namespace korvane_core
