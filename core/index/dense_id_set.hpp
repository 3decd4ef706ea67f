// DenseIdSet: a set of 64-bit ids laid out for ids handed out densely from 0: a segmented
// bitmap (one bit per id) for ids below the limit of dense_id_segments.hpp, which DenseIdMap
// uses too, and a seeded flat hash set for any other id, so a sparse id can never force a
// large allocation. Iteration visits dense ids in ascending order, then the sparse ones.
// Invariants: an id is held in at most one place; no lock inside (the owner locks); the
// population counter, when given, must outlive the set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/utils/hash.hpp"
#include "core/index/dense_id_segments.hpp"

namespace korvane_core {

class DenseIdSet {
  static constexpr unsigned kBits = 12;  // 4096 ids = 512 bytes per segment
  using Segment = SegmentPresence<kBits>;
  using Segments = DenseIdSegments<Segment, kBits>;

 public:
  static constexpr uint64_t kSegmentSize = Segments::kSegmentSize;
  static constexpr uint64_t kMinDenseLimit = Segments::kMinDenseLimit;

  DenseIdSet() = default;
  explicit DenseIdSet(const std::atomic<uint64_t>* population) : dense_(population) {}
  DenseIdSet(DenseIdSet&&) noexcept = default;
  DenseIdSet& operator=(DenseIdSet&&) noexcept = default;

  size_t size() const { return dense_.dense_size() + sparse_.size(); }
  bool empty() const { return size() == 0; }

  bool contains(uint64_t id) const {
    if (const Segment* seg = dense_.segment(id); seg && seg->has(Segments::offset(id))) return true;
    return !sparse_.empty() && sparse_.contains(id);
  }

  // True when the id was not there before.
  bool insert(uint64_t id) {
    if (contains(id)) return false;
    if (Segment* seg = dense_.segment_for_new(id)) {
      seg->set(Segments::offset(id));
      dense_.added();
      return true;
    }
    return sparse_.insert(id).second;
  }

  // True when the id was there.
  bool erase(uint64_t id) {
    if (Segment* seg = dense_.segment(id)) {
      const uint64_t i = Segments::offset(id);
      if (seg->has(i)) {
        seg->clear(i);
        dense_.removed();
        dense_.retire_if_empty(id);  // a segment of ids all gone is given back
        return true;
      }
    }
    if (sparse_.erase(id) == 0) return false;
    if (sparse_.empty()) decltype(sparse_)().swap(sparse_);
    return true;
  }

  template <class F>
  void for_each(F&& f) const {
    dense_.for_each_present([&](uint64_t id, const Segment&, uint64_t) { f(id); });
    for (uint64_t id : sparse_) f(id);
  }

  // A walk that can stop and resume: f(id) for the dense ids at or above start, ascending, until
  // f returns false. Returns the id to resume from, or none once every dense id has been visited.
  // Ids in the hash fallback are left to for_each_sparse.
  template <class F>
  std::optional<uint64_t> for_each_dense_from(uint64_t start, F&& f) const {
    return dense_.for_each_present_from(start, [&](uint64_t id, const Segment&, uint64_t) { return f(id); });
  }
  // The walk 64 ids at a time (see DenseIdSegments::for_each_word_from): f(base, bits) for each
  // non-empty word of dense members at or above start, until f returns an id to resume from.
  template <class F>
  std::optional<uint64_t> for_each_dense_word_from(uint64_t start, F&& f) const {
    return dense_.for_each_word_from(start, [&](uint64_t base, uint64_t bits, const Segment&) { return f(base, bits); });
  }
  // f(id) for the ids of the hash fallback, in hash order.
  template <class F>
  void for_each_sparse(F&& f) const {
    for (uint64_t id : sparse_) f(id);
  }

  size_t sparse_size() const { return sparse_.size(); }
  // Bytes of the bitmap segments and of the hash fallback's table (memory figures).
  size_t allocated_bytes() const {
    return dense_.allocated_segments() * sizeof(Segment) + sparse_.bucket_count() * sizeof(uint64_t);
  }

 private:
  Segments dense_;
  korvane_common::FlatSet<uint64_t> sparse_;
};

}  // namespace korvane_core
