// DenseIdSegments: the layout DenseIdMap and DenseIdSet share. Ids below a limit live in
// fixed-size segments indexed by id, allocated on first use and never moved, each with one
// presence bit per id; every other id belongs in the owner's hash fallback. The limit is twice
// the larger of the number of dense entries and an optional population counter supplied by the
// owner, plus one segment (at least kMinDenseLimit), so the directory stays proportional to the
// work done and a sparse id can never force a large allocation. Ids are handed out once, so a
// segment whose ids have all been erased is not needed again as a rule: the owner retires it
// (retire_if_empty), which frees it, or keeps it as the one spare that the next allocation
// takes, so that an id erased and set again in turn at an emptied segment allocates nothing.
// Invariants: `dense_size()` is the number of presence bits set, and each segment's `members`
// the number of its own; no lock inside (the owner locks); the population counter, when given,
// must outlive the segments; a spare segment holds nothing (every bit clear, every slot as new).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace korvane_core {

// The presence bits of one segment of 2^kBits ids. Segments derive from it.
template <unsigned kBits>
struct SegmentPresence {
  static constexpr uint64_t kWords = (uint64_t{1} << kBits) / 64;
  uint64_t present[kWords] = {};
  uint32_t members = 0;  // bits set

  bool has(uint64_t i) const { return (present[i >> 6] >> (i & 63)) & 1; }
  // The callers set only a clear bit and clear only a set one.
  void set(uint64_t i) {
    present[i >> 6] |= uint64_t{1} << (i & 63);
    ++members;
  }
  void clear(uint64_t i) {
    present[i >> 6] &= ~(uint64_t{1} << (i & 63));
    --members;
  }
};

template <class Segment, unsigned kBits>
class DenseIdSegments {
 public:
  static constexpr uint64_t kSegmentSize = uint64_t{1} << kBits;
  static constexpr uint64_t kMinDenseLimit = 4 * kSegmentSize;

  explicit DenseIdSegments(const std::atomic<uint64_t>* population = nullptr) : population_(population) {}

  // The position of id inside its segment.
  static uint64_t offset(uint64_t id) { return id & (kSegmentSize - 1); }

  // The segment that covers id, when it has been allocated.
  Segment* segment(uint64_t id) const {
    const uint64_t s = id >> kBits;
    return s < segments_.size() ? segments_[s].get() : nullptr;
  }

  // The segment that is to hold a new entry for id, allocated on first use; null when id lies
  // past the dense limit (it then belongs in the hash fallback).
  Segment* segment_for_new(uint64_t id) {
    if (id >= dense_limit()) return nullptr;
    const uint64_t s = id >> kBits;
    if (s >= segments_.size()) segments_.resize(s + 1);
    if (!segments_[s]) segments_[s] = spare_ ? std::move(spare_) : std::make_unique<Segment>();
    return segments_[s].get();
  }

  // Once the segment covering id holds no id, frees it (or keeps it as the spare); true when it
  // went. The owner first returns whatever else the segment owns and leaves it as new.
  bool retire_if_empty(uint64_t id) {
    const uint64_t s = id >> kBits;
    if (s >= segments_.size() || !segments_[s] || segments_[s]->members != 0) return false;
    if (spare_) {
      segments_[s].reset();
    } else {
      spare_ = std::move(segments_[s]);
    }
    return true;
  }
  // retire_if_empty for every segment (after a walk that erased as it went).
  template <class Drain>
  void retire_empty(Drain&& drain) {
    for (uint64_t s = 0; s < segments_.size(); ++s) {
      if (segments_[s] && segments_[s]->members == 0) {
        drain(*segments_[s]);
        retire_if_empty(s << kBits);
      }
    }
  }
  void retire_empty() {
    retire_empty([](Segment&) {});
  }
  // Segments allocated, the spare included (tests and memory figures).
  size_t allocated_segments() const {
    size_t n = spare_ ? 1 : 0;
    for (const auto& seg : segments_) n += seg ? 1 : 0;
    return n;
  }

  // Kept by the owner as it sets and clears presence bits.
  void added() { ++dense_size_; }
  void removed() { --dense_size_; }
  size_t dense_size() const { return dense_size_; }
  // Number of ids the directory covers.
  size_t capacity() const { return segments_.size() * kSegmentSize; }

  // f(id, segment, offset) for every present id, in ascending order. f may clear the bit of
  // the id it is given (but not retire a segment).
  template <class F>
  void for_each_present(F&& f) const {
    for (size_t s = 0; s < segments_.size(); ++s) {
      Segment* seg = segments_[s].get();
      if (!seg) continue;
      for (uint64_t w = 0; w < Segment::kWords; ++w) {
        for (uint64_t bits = seg->present[w]; bits != 0; bits &= bits - 1) {
          const uint64_t i = w * 64 + static_cast<uint64_t>(std::countr_zero(bits));
          f((uint64_t{s} << kBits) | i, *seg, i);
        }
      }
    }
  }

  // A walk that can stop and resume: f(id, segment, offset) for every present id at or above
  // start, in ascending order, until f returns false. Returns the id to resume from, or none
  // once every present id has been visited.
  template <class F>
  std::optional<uint64_t> for_each_present_from(uint64_t start, F&& f) const {
    return for_each_word_from(start, [&](uint64_t base, uint64_t bits, const Segment& seg) -> std::optional<uint64_t> {
      const uint64_t first = offset(base);
      for (; bits != 0; bits &= bits - 1) {
        const uint64_t i = first + static_cast<uint64_t>(std::countr_zero(bits));
        if (!f(base - first + i, seg, i)) return base - first + i + 1;
      }
      return std::nullopt;
    });
  }
  // The same walk 64 ids at a time: f(base, bits, segment) for each non-empty presence word of
  // the ids from base (a multiple of 64, bit i standing for base + i), the bits below start
  // cleared, in ascending order, until f returns an id to resume from, which the walk returns.
  // None once every word has been visited.
  template <class F>
  std::optional<uint64_t> for_each_word_from(uint64_t start, F&& f) const {
    for (uint64_t s = start >> kBits; s < segments_.size(); ++s) {
      Segment* seg = segments_[s].get();
      if (!seg) continue;
      const uint64_t first = (s == start >> kBits) ? offset(start) : 0;
      for (uint64_t w = first >> 6; w < Segment::kWords; ++w) {
        uint64_t bits = seg->present[w];
        if (w == first >> 6) bits &= ~uint64_t{0} << (first & 63);
        if (bits == 0) continue;
        if (std::optional<uint64_t> resume = f((uint64_t{s} << kBits) | (w * 64), bits, *seg)) return resume;
      }
    }
    return std::nullopt;
  }
  // The presence word of the ids from base (a multiple of 64): 0 where no segment covers them.
  uint64_t word_at(uint64_t base) const {
    const Segment* seg = segment(base);
    return seg ? seg->present[offset(base) >> 6] : 0;
  }

 private:
  uint64_t dense_limit() const {
    uint64_t basis = dense_size_;
    if (population_) basis = std::max<uint64_t>(basis, population_->load(std::memory_order_relaxed));
    return std::max<uint64_t>(2 * basis + kSegmentSize, kMinDenseLimit);
  }

  std::vector<std::unique_ptr<Segment>> segments_;
  std::unique_ptr<Segment> spare_;
  size_t dense_size_ = 0;
  const std::atomic<uint64_t>* population_ = nullptr;
};

}  // namespace korvane_core
