// DenseIdSet: a set of 64-bit ids laid out for ids handed out densely from 0: a segmented
// bitmap (one bit per id, segments allocated on first use) for ids below the same limit that
// DenseIdMap uses, and a seeded flat hash set for any other id, so a sparse id can never force
// a large allocation. Iteration visits dense ids in ascending order, then the sparse ones.
// Invariants: an id is held in at most one place; no lock inside (the owner locks); the
// population counter, when given, must outlive the set.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/utils/hash.hpp"

namespace korvane_core {

class DenseIdSet {
 public:
  static constexpr unsigned kSegmentBits = 12;  // 4096 ids = 512 bytes per segment
  static constexpr uint64_t kSegmentSize = uint64_t{1} << kSegmentBits;
  static constexpr uint64_t kMinDenseLimit = 4 * kSegmentSize;

  DenseIdSet() = default;
  explicit DenseIdSet(const std::atomic<uint64_t>* population) : population_(population) {}
  DenseIdSet(DenseIdSet&&) noexcept = default;
  DenseIdSet& operator=(DenseIdSet&&) noexcept = default;

  size_t size() const { return dense_size_ + sparse_.size(); }
  bool empty() const { return size() == 0; }

  bool contains(uint64_t id) const {
    uint64_t s = id >> kSegmentBits;
    if (s < segments_.size() && segments_[s]) {
      uint64_t i = id & (kSegmentSize - 1);
      if ((segments_[s][i >> 6] >> (i & 63)) & 1) return true;
    }
    return !sparse_.empty() && sparse_.contains(id);
  }

  // True when the id was not there before.
  bool insert(uint64_t id) {
    if (contains(id)) return false;
    if (id < dense_limit()) {
      uint64_t s = id >> kSegmentBits;
      if (s >= segments_.size()) segments_.resize(s + 1);
      if (!segments_[s]) segments_[s] = std::make_unique<uint64_t[]>(kWords);  // zeroed
      uint64_t i = id & (kSegmentSize - 1);
      segments_[s][i >> 6] |= uint64_t{1} << (i & 63);
      ++dense_size_;
      return true;
    }
    return sparse_.insert(id).second;
  }

  // True when the id was there.
  bool erase(uint64_t id) {
    uint64_t s = id >> kSegmentBits;
    if (s < segments_.size() && segments_[s]) {
      uint64_t i = id & (kSegmentSize - 1);
      uint64_t& word = segments_[s][i >> 6];
      const uint64_t bit = uint64_t{1} << (i & 63);
      if (word & bit) {
        word &= ~bit;
        --dense_size_;
        return true;
      }
    }
    return sparse_.erase(id) > 0;
  }

  template <class F>
  void for_each(F&& f) const {
    for (size_t s = 0; s < segments_.size(); ++s) {
      const uint64_t* seg = segments_[s].get();
      if (!seg) continue;
      for (uint64_t w = 0; w < kWords; ++w) {
        for (uint64_t bits = seg[w]; bits != 0; bits &= bits - 1) {
          f((uint64_t{s} << kSegmentBits) | (w * 64 + static_cast<uint64_t>(std::countr_zero(bits))));
        }
      }
    }
    for (uint64_t id : sparse_) f(id);
  }

  // A walk that can stop and resume: f(id) for the dense ids at or above start, ascending, until
  // f returns false. Returns the id to resume from, or none once every dense id has been visited.
  // Ids in the hash fallback are left to for_each_sparse.
  template <class F>
  std::optional<uint64_t> for_each_dense_from(uint64_t start, F&& f) const {
    for (uint64_t s = start >> kSegmentBits; s < segments_.size(); ++s) {
      const uint64_t* seg = segments_[s].get();
      if (!seg) continue;
      const uint64_t first = (s == start >> kSegmentBits) ? (start & (kSegmentSize - 1)) : 0;
      for (uint64_t w = first >> 6; w < kWords; ++w) {
        uint64_t bits = seg[w];
        if (w == first >> 6) bits &= ~uint64_t{0} << (first & 63);
        for (; bits != 0; bits &= bits - 1) {
          const uint64_t id = (uint64_t{s} << kSegmentBits) | (w * 64 + static_cast<uint64_t>(std::countr_zero(bits)));
          if (!f(id)) return id + 1;
        }
      }
    }
    return std::nullopt;
  }
  // f(id) for the ids of the hash fallback, in hash order.
  template <class F>
  void for_each_sparse(F&& f) const {
    for (uint64_t id : sparse_) f(id);
  }

  size_t sparse_size() const { return sparse_.size(); }

 private:
  static constexpr uint64_t kWords = kSegmentSize / 64;

  uint64_t dense_limit() const {
    uint64_t basis = dense_size_;
    if (population_) basis = std::max<uint64_t>(basis, population_->load(std::memory_order_relaxed));
    return std::max<uint64_t>(2 * basis + kSegmentSize, kMinDenseLimit);
  }

  std::vector<std::unique_ptr<uint64_t[]>> segments_;
  korvane_common::FlatSet<uint64_t> sparse_;
  size_t dense_size_ = 0;
  const std::atomic<uint64_t>* population_ = nullptr;
};

}  // namespace korvane_core
