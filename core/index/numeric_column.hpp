// NumericColumn: an 8-byte copy of a property column's numbers, kept beside its 16-byte values
// in segments indexed by id, so that a comparison over a batch of scattered ids reads one word
// per id from a dense array instead of a presence bit and a value in another cache line. The
// column holds one kind of number (Int64 or Float64: the kind most values have when it is built,
// or the kind next written while no word is known); an id's word is
// its value's raw payload, xor kUnknown, when that value is of the column's kind, and 0 (unknown)
// otherwise, which sends the reader to the 16-byte value: a value of another kind, no value, or
// the one payload equal to kUnknown. Segments are mapped pages, so a page no word was written
// to costs nothing; once the column is large they ask for huge pages, since ids in adjacency
// order hit a new page almost every time and the misses of the address translation are then
// what such a read waits for.
// Invariants: a word never disagrees with the value it copies (every write and removal rewrites
// it, under the owner's exclusive lock); an id without a segment is unknown; a segment whose
// words are all unknown is freed; a segment is made only for an id below the bound the writer
// passes, so a far id can never force a large directory. No lock inside (the owner locks).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/types/value.hpp"
#include "core/index/dense_id_map.hpp"  // prefetch_line

namespace korvane_core {

class NumericColumn {
 public:
  using Tag = korvane_common::Value::Tag;
  // A NaN as a double and a large negative number as an integer: rare as a payload, and the one
  // that is met only costs the read of its value.
  static constexpr uint64_t kUnknown = 0xfff8'7a6e'5c4b'3a29ULL;
  static constexpr unsigned kBits = 18;  // 2 MiB of words per segment: one huge page
  static constexpr uint64_t kSegmentSize = uint64_t{1} << kBits;
  // A column with this many values asks for huge pages (below it, they would mostly be empty).
  static constexpr uint64_t kHugeFrom = kSegmentSize / 2;

  NumericColumn() = default;
  NumericColumn(NumericColumn&&) noexcept = default;
  NumericColumn& operator=(NumericColumn&&) noexcept = default;

  // Int64 or Float64 once built; Null while the column has no copy.
  Tag kind() const { return kind_; }
  bool built() const { return kind_ != Tag::Null; }

  // Makes the copy of the kind most of the values have (none when no value is a number):
  // for_each(f) calls f(id, value) for each of the column's `count` values. Ids at or above
  // bound stay unknown.
  template <class ForEach>
  void build(ForEach&& for_each, size_t count, uint64_t bound) {
    size_t ints = 0, floats = 0;
    for_each([&](uint64_t, const korvane_common::Value& v) {
      ints += v.tag() == Tag::Int64;
      floats += v.tag() == Tag::Float64;
    });
    *this = {};
    if (ints + floats == 0) return;
    kind_ = ints > floats ? Tag::Int64 : Tag::Float64;
    for_each([&](uint64_t id, const korvane_common::Value& v) { store(id, encode(v), count, bound); });
  }

  // Rewrites id's word for its new value (nullptr: the value was removed), the column then
  // holding `count` values. O(1), except once, when the column grows to kHugeFrom values and
  // its segments are moved to huge pages.
  void put(uint64_t id, const korvane_common::Value* v, size_t count, uint64_t bound) {
    if (known_total_ == 0 && v && (v->tag() == Tag::Int64 || v->tag() == Tag::Float64)) {
      kind_ = v->tag();  // no word to disagree with: the copy takes the kind now written
    }
    store(id, v ? encode(*v) : 0, count, bound);
  }

  // id's word: nonzero (the payload xor kUnknown) when known, else 0.
  [[gnu::always_inline]] uint64_t word(uint64_t id) const {
    const uint64_t s = id >> kBits;
    if (s >= segments_.size() || !segments_[s]) [[unlikely]] return 0;
    return segments_[s]->words[id & (kSegmentSize - 1)];
  }
  // The 64 words of ids base .. base + 63 (base a multiple of 64), or nullptr when all are
  // unknown: what a walk over presence words reads per word.
  const uint64_t* words_at(uint64_t base) const {
    const uint64_t s = base >> kBits;
    if (s >= segments_.size() || !segments_[s]) return nullptr;
    return &segments_[s]->words[base & (kSegmentSize - 1)];
  }
  // The payload a known word stands for.
  static uint64_t payload(uint64_t word) { return word ^ kUnknown; }
  void prefetch(uint64_t id) const {
    const uint64_t s = id >> kBits;
    if (s < segments_.size() && segments_[s]) prefetch_line(&segments_[s]->words[id & (kSegmentSize - 1)]);
  }

  // The directory and the segments: a huge-page segment whole, another by the pages its known
  // words would fill if they lay together (about what such a column, written densely, holds).
  size_t allocated_bytes() const;

 private:
  struct Segment {
    uint64_t words[kSegmentSize];
  };
  struct Unmap {
    void operator()(Segment* seg) const;
  };
  using SegmentPtr = std::unique_ptr<Segment, Unmap>;
  // Zeroed pages (every word unknown); huge pages asked for when `huge`.
  static SegmentPtr make_segment(bool huge);

  uint64_t encode(const korvane_common::Value& v) const {
    if (v.tag() != kind_) return 0;
    const uint64_t p =
        kind_ == Tag::Int64 ? static_cast<uint64_t>(v.as_int64()) : std::bit_cast<uint64_t>(v.as_float64());
    return p ^ kUnknown;
  }
  void store(uint64_t id, uint64_t word, size_t count, uint64_t bound) {
    if (count >= kHugeFrom && !huge_) use_huge_pages();
    const uint64_t s = id >> kBits;
    Segment* seg = s < segments_.size() ? segments_[s].get() : nullptr;
    if (!seg) {
      if (word == 0 || id >= bound) return;
      if (s >= segments_.size()) {
        // Both get their room before either grows, so they never disagree in length.
        const size_t room = std::max<size_t>(s + 1, 2 * segments_.size());
        segments_.reserve(room);
        known_.reserve(room);
        segments_.resize(s + 1);
        known_.resize(s + 1);
      }
      segments_[s] = make_segment(huge_);
      seg = segments_[s].get();
    }
    uint64_t& slot = seg->words[id & (kSegmentSize - 1)];
    const uint32_t delta = static_cast<uint32_t>(word != 0) - static_cast<uint32_t>(slot != 0);
    known_[s] += delta;
    known_total_ += static_cast<uint64_t>(static_cast<int32_t>(delta));
    slot = word;
    if (known_[s] == 0) segments_[s].reset();
  }
  // Copies every segment into one with huge pages; from then on, new segments get them too.
  void use_huge_pages();

  Tag kind_ = Tag::Null;
  bool huge_ = false;
  std::vector<SegmentPtr> segments_;
  std::vector<uint32_t> known_;  // nonzero words per segment
  uint64_t known_total_ = 0;
};

}  // namespace korvane_core
