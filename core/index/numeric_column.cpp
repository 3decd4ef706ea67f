/*
 * Maps, moves and measures the 2 MiB blocks of words behind a column. make_segment produces each
 * block and Unmap gives it back, so both must use sizeof(Segment) as the length. Moving to huge
 * pages leaves known_ alone, since the words do not change.
 */
#include "core/index/numeric_column.hpp"

#include <cstring>
#include <new>

#include <sys/mman.h>

namespace korvane_core {

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t{2} << 20;


}  // namespace

void NumericColumn::Unmap::operator()(Segment* seg) const { munmap(seg, sizeof(Segment)); }

NumericColumn::SegmentPtr NumericColumn::make_segment(bool huge) {
  constexpr size_t bytes = sizeof(Segment);
  static_assert(bytes % kHugePage == 0, "a segment is whole huge pages");
  void* p = MAP_FAILED;
  if (huge) {
    // A huge page needs an aligned start: map one page's worth more, then cut off both ends.
    void* wide = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (wide != MAP_FAILED) {
      const auto start = reinterpret_cast<uintptr_t>(wide);
      // Rounds up to a 2 MiB boundary: start 0x201000 gives 0x400000, leaving 0x1ff000 bytes to
      // cut in front and 0x1000 behind.
      const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
      if (aligned > start) munmap(wide, aligned - start);
      const uintptr_t end = start + bytes + kHugePage;
      if (end > aligned + bytes) munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
      p = reinterpret_cast<void*>(aligned);
      // Advice only: without huge pages the segment works the same.
      madvise(p, bytes, MADV_HUGEPAGE);
    }
  } else {
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Mapped pages read as zeros: every word unknown.
  return SegmentPtr(static_cast<Segment*>(p));
}

void NumericColumn::use_huge_pages() {
  huge_ = true;
  for (SegmentPtr& seg : segments_) {
    if (!seg) continue;
    SegmentPtr moved = make_segment(true);
    // Writes even the pages that were never touched, so a moved segment is counted whole in
    // allocated_bytes.
    std::memcpy(moved.get(), seg.get(), sizeof(Segment));
    // Unmaps the old segment, so pointers from words_at do not survive this.
    seg = std::move(moved);
  }
}

size_t NumericColumn::allocated_bytes() const {
  size_t bytes = segments_.capacity() * sizeof(SegmentPtr) + known_.capacity() * sizeof(uint32_t);
  for (size_t s = 0; s < segments_.size(); ++s) {
    if (!segments_[s]) continue;
    // Without huge pages, 513 known words are 4104 bytes, counted as two pages, 8192.
    bytes += huge_ ? sizeof(Segment) : (known_[s] * sizeof(uint64_t) + kPage - 1) / kPage * kPage;
  }
  return bytes;
}

}  // namespace korvane_core
