// AdaptiveIdMap and AdaptiveIdSet: id-keyed storage that starts small and turns dense only when
// the ids it holds are dense enough to pay for it. Each starts as a seeded flat hash map (or set),
// which costs nothing while empty and a few dozen bytes per entry, and moves everything into a
// DenseIdMap (or DenseIdSet) once it holds at least kMinDense entries and they fill a fair share
// of the id range seen so far (ids far beyond the owner's population left out). So a property column or a label's member set that only a few
// elements use stays small, however many such columns or labels there are, while one that most
// elements use gets the dense layout (16 bytes per value, one bit per member).
// Invariants: an entry lives in exactly one of the two forms; the switch happens once and is
// never undone; no lock inside (the owner locks); the population counter, when given, is handed
// to the dense form and must outlive it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/utils/hash.hpp"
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
}  // namespace adaptive

template <class T>
class AdaptiveIdMap {
 public:
  AdaptiveIdMap() = default;
  explicit AdaptiveIdMap(const std::atomic<uint64_t>* population) : population_(population) {}
  AdaptiveIdMap(AdaptiveIdMap&&) noexcept = default;
  AdaptiveIdMap& operator=(AdaptiveIdMap&&) noexcept = default;

  size_t size() const { return dense_ ? dense_->size() : hashed_.size(); }
  bool is_dense() const { return dense_ != nullptr; }

  const T* find(uint64_t id) const {
    if (dense_) return dense_->find(id);
    if (hashed_.empty()) return nullptr;
    auto it = hashed_.find(id);
    return it == hashed_.end() ? nullptr : &it->second;
  }
  T* find(uint64_t id) { return const_cast<T*>(std::as_const(*this).find(id)); }
  bool contains(uint64_t id) const { return find(id) != nullptr; }

  // Stores v under id, replacing any earlier value; true when id was not there before.
  bool put(uint64_t id, T v) {
    if (dense_) {
      auto [slot, inserted] = dense_->try_emplace(id);
      *slot = std::move(v);
      return inserted;
    }
    auto [it, inserted] = hashed_.insert_or_assign(id, std::move(v));
    if (id < adaptive::outlier_bound(population_, hashed_.size())) span_ = std::max(span_, id + 1);
    if (inserted && adaptive::worth_dense(hashed_.size(), span_, 8 * sizeof(T), kHashedEntryBits)) densify();
    return inserted;
  }

  bool erase(uint64_t id) { return dense_ ? dense_->erase(id) : hashed_.erase(id) > 0; }

  // f(id, value) for every entry, in an unspecified order.
  template <class F>
  void for_each(F&& f) const {
    if (dense_) {
      dense_->for_each(f);
    } else {
      for (const auto& [id, v] : hashed_) f(id, v);
    }
  }

 private:
  // A hashed entry: the pair plus the table's spare room (flat tables run at most 7/8 full and
  // about half full after growing).
  static constexpr uint64_t kHashedEntryBits = 8 * (sizeof(uint64_t) + sizeof(T)) * 3 / 2;

  void densify() {
    auto dense = std::make_unique<DenseIdMap<T>>(population_);
    for (auto& [id, v] : hashed_) dense->put(id, std::move(v));
    dense_ = std::move(dense);
    hashed_ = {};
  }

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

  size_t size() const { return dense_ ? dense_->size() : hashed_.size(); }
  bool empty() const { return size() == 0; }
  bool is_dense() const { return dense_ != nullptr; }

  bool contains(uint64_t id) const { return dense_ ? dense_->contains(id) : hashed_.contains(id); }

  // True when the id was not there before.
  bool insert(uint64_t id) {
    if (dense_) return dense_->insert(id);
    if (!hashed_.insert(id).second) return false;
    if (id < adaptive::outlier_bound(population_, hashed_.size())) span_ = std::max(span_, id + 1);
    // The dense form costs one bit per id of the range (kept in 512-byte segments).
    if (adaptive::worth_dense(hashed_.size(), span_, 1, kHashedEntryBits)) densify();
    return true;
  }

  bool erase(uint64_t id) { return dense_ ? dense_->erase(id) : hashed_.erase(id) > 0; }

  // f(id) for every member, in an unspecified order.
  template <class F>
  void for_each(F&& f) const {
    if (dense_) {
      dense_->for_each(f);
    } else {
      for (uint64_t id : hashed_) f(id);
    }
  }

 private:
  static constexpr uint64_t kHashedEntryBits = 8 * sizeof(uint64_t) * 3 / 2;

  void densify() {
    auto dense = std::make_unique<DenseIdSet>(population_);
    for (uint64_t id : hashed_) dense->insert(id);
    dense_ = std::move(dense);
    hashed_ = {};
  }

  korvane_common::FlatSet<uint64_t> hashed_;
  std::unique_ptr<DenseIdSet> dense_;
  uint64_t span_ = 0;
  const std::atomic<uint64_t>* population_ = nullptr;
};

}  // namespace korvane_core
