// DenseIdMap: a map from 64-bit ids to values, laid out for ids handed out densely from 0.
// Ids below a limit live in fixed-size segments indexed by id (allocated on first use, never
// moved); any other id lives in a seeded flat hash map. The limit is twice the larger of the
// number of dense entries and an optional population counter supplied by the owner (the store
// passes the number of elements of that kind ever created, so ids arriving in any order within
// the handed-out range stay dense), plus one segment. So dense ids cost one array access, while
// a sparse id (say 2^60 from a replayed log) costs one hash entry and can never force a large
// allocation: the segments and their directory stay proportional to the work done.
// Invariants: an id is stored in at most one place; the map takes no lock (its owner does); the
// population counter, when given, must outlive the map.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/utils/hash.hpp"

namespace korvane_core {

template <class T>
class DenseIdMap {
 public:
  static constexpr unsigned kSegmentBits = 10;
  static constexpr uint64_t kSegmentSize = uint64_t{1} << kSegmentBits;
  // Ids below this are always stored densely.
  static constexpr uint64_t kMinDenseLimit = 4 * kSegmentSize;

  DenseIdMap() = default;
  explicit DenseIdMap(const std::atomic<uint64_t>* population) : population_(population) {}
  DenseIdMap(DenseIdMap&&) noexcept = default;
  DenseIdMap& operator=(DenseIdMap&&) noexcept = default;

  size_t size() const { return dense_size_ + sparse_.size(); }
  bool empty() const { return size() == 0; }

  const T* find(uint64_t id) const {
    uint64_t s = id >> kSegmentBits;
    if (s < segments_.size()) {
      const Segment* seg = segments_[s].get();
      uint64_t i = id & (kSegmentSize - 1);
      if (seg && seg->has(i)) return &seg->slots[i];
    }
    if (sparse_.empty()) return nullptr;
    auto it = sparse_.find(id);
    return it == sparse_.end() ? nullptr : &it->second;
  }
  T* find(uint64_t id) { return const_cast<T*>(std::as_const(*this).find(id)); }
  bool contains(uint64_t id) const { return find(id) != nullptr; }

  // The value under id, default-constructed first when absent; second = whether it was inserted.
  std::pair<T*, bool> try_emplace(uint64_t id) {
    if (T* v = find(id)) return {v, false};
    if (id < dense_limit()) {
      uint64_t s = id >> kSegmentBits;
      if (s >= segments_.size()) segments_.resize(s + 1);
      if (!segments_[s]) segments_[s] = std::make_unique<Segment>();
      Segment& seg = *segments_[s];
      uint64_t i = id & (kSegmentSize - 1);
      seg.set(i);
      ++dense_size_;
      return {&seg.slots[i], true};
    }
    return {&sparse_.try_emplace(id).first->second, true};
  }

  // Stores v under id, replacing any earlier value.
  T& put(uint64_t id, T v) {
    T* slot = try_emplace(id).first;
    *slot = std::move(v);
    return *slot;
  }

  bool erase(uint64_t id) {
    uint64_t s = id >> kSegmentBits;
    if (s < segments_.size() && segments_[s]) {
      Segment& seg = *segments_[s];
      uint64_t i = id & (kSegmentSize - 1);
      if (seg.has(i)) {
        seg.slots[i] = T();  // releases what the slot held
        seg.clear(i);
        --dense_size_;
        return true;
      }
    }
    return sparse_.erase(id) > 0;
  }

  // f(id, value) for every entry: dense ids in ascending order, then the sparse ones in hash order.
  template <class F>
  void for_each(F&& f) const {
    for (size_t s = 0; s < segments_.size(); ++s) {
      const Segment* seg = segments_[s].get();
      if (!seg) continue;
      for (uint64_t w = 0; w < kWords; ++w) {
        for (uint64_t bits = seg->present[w]; bits != 0; bits &= bits - 1) {
          uint64_t i = w * 64 + static_cast<uint64_t>(std::countr_zero(bits));
          f((uint64_t{s} << kSegmentBits) | i, seg->slots[i]);
        }
      }
    }
    for (const auto& [id, v] : sparse_) f(id, v);
  }

  // Asks for the slot of id to be brought into the cache ahead of a find (batch look-ups of
  // scattered ids); does nothing for an id outside the dense range.
  void prefetch(uint64_t id) const {
    const uint64_t s = id >> kSegmentBits;
    if (s >= segments_.size()) return;
    if (const Segment* seg = segments_[s].get()) {
      const uint64_t i = id & (kSegmentSize - 1);
      __builtin_prefetch(&seg->present[i >> 6]);
      __builtin_prefetch(&seg->slots[i]);
    }
  }

  // A walk that can stop and resume: f(id, value) for the dense entries at or above start, in
  // ascending id order, until f returns false. Returns the id to resume from, or none once every
  // dense entry has been visited. Entries in the hash fallback are left to for_each_sparse.
  template <class F>
  std::optional<uint64_t> for_each_dense_from(uint64_t start, F&& f) const {
    for (uint64_t s = start >> kSegmentBits; s < segments_.size(); ++s) {
      const Segment* seg = segments_[s].get();
      if (!seg) continue;
      const uint64_t first = (s == start >> kSegmentBits) ? (start & (kSegmentSize - 1)) : 0;
      for (uint64_t w = first >> 6; w < kWords; ++w) {
        uint64_t bits = seg->present[w];
        if (w == first >> 6) bits &= ~uint64_t{0} << (first & 63);
        for (; bits != 0; bits &= bits - 1) {
          const uint64_t i = w * 64 + static_cast<uint64_t>(std::countr_zero(bits));
          const uint64_t id = (uint64_t{s} << kSegmentBits) | i;
          if (!f(id, seg->slots[i])) return id + 1;
        }
      }
    }
    return std::nullopt;
  }
  // f(id, value) for the entries of the hash fallback, in hash order.
  template <class F>
  void for_each_sparse(F&& f) const {
    for (const auto& [id, v] : sparse_) f(id, v);
  }

  // Erases every entry for which pred(id, value) is true; returns how many went.
  template <class P>
  size_t erase_if(P&& pred) {
    size_t removed = 0;
    for (size_t s = 0; s < segments_.size(); ++s) {
      Segment* seg = segments_[s].get();
      if (!seg) continue;
      for (uint64_t w = 0; w < kWords; ++w) {
        for (uint64_t bits = seg->present[w]; bits != 0; bits &= bits - 1) {
          uint64_t i = w * 64 + static_cast<uint64_t>(std::countr_zero(bits));
          if (pred((uint64_t{s} << kSegmentBits) | i, seg->slots[i])) {
            seg->slots[i] = T();
            seg->clear(i);
            --dense_size_;
            ++removed;
          }
        }
      }
    }
    removed += boost::unordered::erase_if(sparse_, [&](auto& kv) { return pred(kv.first, kv.second); });
    return removed;
  }

  // Number of ids held in the hash fallback (for tests of the layout).
  size_t sparse_size() const { return sparse_.size(); }
  // Number of segment slots the directory covers (for tests of the bound).
  size_t dense_capacity() const { return segments_.size() * kSegmentSize; }

 private:
  static constexpr uint64_t kWords = kSegmentSize / 64;

  struct Segment {
    uint64_t present[kWords] = {};
    T slots[kSegmentSize];
    bool has(uint64_t i) const { return (present[i >> 6] >> (i & 63)) & 1; }
    void set(uint64_t i) { present[i >> 6] |= uint64_t{1} << (i & 63); }
    void clear(uint64_t i) { present[i >> 6] &= ~(uint64_t{1} << (i & 63)); }
  };

  // Dense storage grows only as far as the entries it holds justify.
  uint64_t dense_limit() const {
    uint64_t basis = dense_size_;
    if (population_) basis = std::max<uint64_t>(basis, population_->load(std::memory_order_relaxed));
    return std::max<uint64_t>(2 * basis + kSegmentSize, kMinDenseLimit);
  }

  std::vector<std::unique_ptr<Segment>> segments_;
  korvane_common::FlatMap<uint64_t, T> sparse_;
  size_t dense_size_ = 0;
  const std::atomic<uint64_t>* population_ = nullptr;
};

}  // namespace korvane_core
