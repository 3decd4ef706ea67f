// DenseIdMap: a map from 64-bit ids to values, laid out for ids handed out densely from 0.
// Ids below a limit live in fixed-size segments indexed by id; any other id lives in a seeded
// flat hash map (the layout and its limit: dense_id_segments.hpp). The owner may supply a
// population counter (the store passes the number of elements of that kind ever created, so ids
// arriving in any order within the handed-out range stay dense). So dense ids cost one array
// access, while a sparse id (say 2^60 from a replayed log) costs one hash entry and can never
// force a large allocation.
// An erase that empties a segment retires it (see DenseIdSegments), so the memory behind ids that
// are all gone is returned; a look-up of such an id finds nothing, as for any absent id.
// With kFlatPresence, the map also keeps a copy of its dense presence bits in one flat array (an
// eighth of a byte per id), set and cleared with the segments' own: a contains() over scattered
// ids then reads a small array that stays in the cache instead of the header of each id's
// segment, which lies on a page of its own.
// Invariants: an id is stored in at most one place; the flat copy's bit of an id is set exactly
// when the id's segment bit is; the map takes no lock (its owner does); the population counter,
// when given, must outlive the map.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/utils/hash.hpp"
#include "common/utils/reserve.hpp"
#include "core/index/dense_id_segments.hpp"

namespace korvane_core {

// Asks for the cache line holding p. An asm statement, because the compiler drops a prefetch
// builtin whose address it computes under a condition, as these look-ups do.
inline void prefetch_line(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

// The flat copy of a map's dense presence bits: one bit per id, in blocks of 2^16 ids (8 KiB)
// made when a bit is first set in them and freed when their last bit is cleared, so the copy's
// memory follows the ids present, as the segments' does. The directory is small enough (one
// pointer per 65536 ids) to stay in the cache beside the blocks.
class FlatPresenceBits {
  static constexpr unsigned kBlockBits = 16;
  static constexpr uint64_t kBlockWords = (uint64_t{1} << kBlockBits) / 64;
  struct Block {
    uint64_t words[kBlockWords] = {};
    uint32_t members = 0;  // bits set
  };

 public:
  [[gnu::always_inline]] bool test(uint64_t id) const {
    const uint64_t b = id >> kBlockBits;
    if (b >= blocks_.size() || !blocks_[b]) return false;
    return (blocks_[b]->words[(id >> 6) & (kBlockWords - 1)] >> (id & 63)) & 1;
  }
  void prefetch(uint64_t id) const {
    const uint64_t b = id >> kBlockBits;
    if (b < blocks_.size() && blocks_[b]) prefetch_line(&blocks_[b]->words[(id >> 6) & (kBlockWords - 1)]);
  }
  // The callers set only a clear bit and clear only a set one (the segments' bits say which).
  // Makes id's block, so that set(id) allocates nothing.
  void make_room(uint64_t id) {
    const uint64_t b = id >> kBlockBits;
    if (b >= blocks_.size()) blocks_.resize(b + 1);
    if (!blocks_[b]) blocks_[b] = std::make_unique<Block>();
  }
  void set(uint64_t id) {
    make_room(id);
    const uint64_t b = id >> kBlockBits;
    blocks_[b]->words[(id >> 6) & (kBlockWords - 1)] |= uint64_t{1} << (id & 63);
    ++blocks_[b]->members;
  }
  void clear(uint64_t id) {
    Block& block = *blocks_[id >> kBlockBits];
    block.words[(id >> 6) & (kBlockWords - 1)] &= ~(uint64_t{1} << (id & 63));
    if (--block.members == 0) blocks_[id >> kBlockBits].reset();
  }
  size_t allocated_bytes() const {
    size_t n = blocks_.capacity() * sizeof(blocks_[0]);
    for (const auto& b : blocks_) n += b ? sizeof(Block) : 0;
    return n;
  }

 private:
  std::vector<std::unique_ptr<Block>> blocks_;
};

template <class T, bool kFlatPresence = false>
class DenseIdMap {
  static constexpr unsigned kBits = 10;
  struct Segment : SegmentPresence<kBits> {
    T slots[uint64_t{1} << kBits];
  };
  using Segments = DenseIdSegments<Segment, kBits>;

 public:
  static constexpr uint64_t kSegmentSize = Segments::kSegmentSize;
  // Ids below this are always stored densely.
  static constexpr uint64_t kMinDenseLimit = Segments::kMinDenseLimit;

  DenseIdMap() = default;
  explicit DenseIdMap(const std::atomic<uint64_t>* population) : dense_(population) {}
  DenseIdMap(DenseIdMap&&) noexcept = default;
  DenseIdMap& operator=(DenseIdMap&&) noexcept = default;

  size_t size() const { return dense_.dense_size() + sparse_.size(); }
  bool empty() const { return size() == 0; }

  // The dense look-up is kept small enough to be inlined into batch loops; the hash fallback is
  // out of line.
  [[gnu::always_inline]] const T* find(uint64_t id) const {
    if (const Segment* seg = dense_.segment(id)) {
      const uint64_t i = Segments::offset(id);
      if (seg->has(i)) return &seg->slots[i];
    }
    if (sparse_.empty()) return nullptr;
    return find_sparse(id);
  }
  T* find(uint64_t id) { return const_cast<T*>(std::as_const(*this).find(id)); }
  [[gnu::always_inline]] bool contains(uint64_t id) const {
    if constexpr (kFlatPresence) {
      if (flat_.test(id)) return true;
      return !sparse_.empty() && find_sparse(id) != nullptr;
    } else {
      return find(id) != nullptr;
    }
  }

  // The value under id, default-constructed first when absent; second = whether it was inserted.
  std::pair<T*, bool> try_emplace(uint64_t id) {
    if (T* v = find(id)) return {v, false};
    if (Segment* seg = dense_.segment_for_new(id)) {
      if constexpr (kFlatPresence) flat_.make_room(id);  // before any bit is set
      const uint64_t i = Segments::offset(id);
      seg->set(i);
      dense_.added();
      if constexpr (kFlatPresence) flat_.set(id);
      return {&seg->slots[i], true};
    }
    return {&sparse_.try_emplace(id).first->second, true};
  }

  // Room for try_emplace(id) of an id not held, so that it allocates nothing: its segment (which
  // stays, or becomes the spare a later segment takes, when erasures empty it) or room in the
  // hash fallback.
  void reserve(uint64_t id) {
    if (find(id)) return;
    if (dense_.segment_for_new(id)) {
      if constexpr (kFlatPresence) flat_.make_room(id);
      return;
    }
    korvane_common::reserve_more_hashed(sparse_, 1);
  }

  // Stores v under id, replacing any earlier value.
  T& put(uint64_t id, T v) {
    T* slot = try_emplace(id).first;
    *slot = std::move(v);
    return *slot;
  }

  bool erase(uint64_t id) {
    if (Segment* seg = dense_.segment(id)) {
      const uint64_t i = Segments::offset(id);
      if (seg->has(i)) {
        release(*seg, i, id);
        dense_.retire_if_empty(id);
        return true;
      }
    }
    return erase_sparse(id);
  }

  // f(id, value) for every entry: dense ids in ascending order, then the sparse ones in hash order.
  template <class F>
  void for_each(F&& f) const {
    dense_.for_each_present([&](uint64_t id, const Segment& seg, uint64_t i) { f(id, seg.slots[i]); });
    for (const auto& [id, v] : sparse_) f(id, v);
  }

  // Asks for the slot of id to be brought into the cache ahead of a find (batch look-ups of
  // scattered ids); does nothing for an id outside the dense range.
  void prefetch(uint64_t id) const {
    if (const Segment* seg = dense_.segment(id)) {
      const uint64_t i = Segments::offset(id);
      prefetch_line(&seg->present[i >> 6]);
      prefetch_line(&seg->slots[i]);
      // A slot whose size does not divide a line may straddle two (a node's 40 bytes do).
      if constexpr (64 % sizeof(T) != 0) prefetch_line(reinterpret_cast<const char*>(&seg->slots[i] + 1) - 1);
    }
  }
  // The same for a contains() to come: only the id's presence word.
  void prefetch_presence(uint64_t id) const {
    if constexpr (kFlatPresence) {
      flat_.prefetch(id);
    } else if (const Segment* seg = dense_.segment(id)) {
      prefetch_line(&seg->present[Segments::offset(id) >> 6]);
    }
  }

  // A walk that can stop and resume: f(id, value) for the dense entries at or above start, in
  // ascending id order, until f returns false. Returns the id to resume from, or none once every
  // dense entry has been visited. Entries in the hash fallback are left to for_each_sparse.
  template <class F>
  std::optional<uint64_t> for_each_dense_from(uint64_t start, F&& f) const {
    return dense_.for_each_present_from(start, [&](uint64_t id, const Segment& seg, uint64_t i) { return f(id, seg.slots[i]); });
  }
  // Batch readers of runs of ids: the presence word of the dense ids from base (a multiple of
  // 64; 0 where no segment covers them) and, where it is not 0, the 64 slots it stands for (slot
  // i for base + i, valid only where bit i is set). Entries in the hash fallback are in neither.
  uint64_t dense_word(uint64_t base) const { return dense_.word_at(base); }
  const T* dense_slots(uint64_t base) const {
    const Segment* seg = dense_.segment(base);
    return seg ? &seg->slots[Segments::offset(base)] : nullptr;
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
    dense_.for_each_present([&](uint64_t id, Segment& seg, uint64_t i) {
      if (pred(id, seg.slots[i])) {
        release(seg, i, id);
        ++removed;
      }
    });
    dense_.retire_empty();
    removed += boost::unordered::erase_if(sparse_, [&](auto& kv) { return pred(kv.first, kv.second); });
    if (sparse_.empty()) decltype(sparse_)().swap(sparse_);
    return removed;
  }

  // Number of ids held in the hash fallback (for tests of the layout).
  size_t sparse_size() const { return sparse_.size(); }
  // Number of segment slots the directory covers (for tests of the bound).
  size_t dense_capacity() const { return dense_.capacity(); }
  // Bytes of the segments, of the hash fallback's table and of the flat copy (memory figures).
  size_t allocated_bytes() const {
    size_t n = dense_.allocated_segments() * sizeof(Segment) + sparse_.bucket_count() * sizeof(std::pair<uint64_t, T>);
    if constexpr (kFlatPresence) n += flat_.allocated_bytes();
    return n;
  }

 private:
  // A hash fallback emptied by churn gives its table back.
  bool erase_sparse(uint64_t id) {
    if (sparse_.erase(id) == 0) return false;
    if (sparse_.empty()) decltype(sparse_)().swap(sparse_);
    return true;
  }
  [[gnu::noinline]] const T* find_sparse(uint64_t id) const {
    auto it = sparse_.find(id);
    return it == sparse_.end() ? nullptr : &it->second;
  }
  // id is the one slot i of seg stands for.
  void release(Segment& seg, uint64_t i, uint64_t id) {
    seg.slots[i] = T();  // releases what the slot held
    seg.clear(i);
    dense_.removed();
    if constexpr (kFlatPresence) flat_.clear(id);
  }

  Segments dense_;
  korvane_common::FlatMap<uint64_t, T> sparse_;
  struct NoFlatPresence {};
  [[no_unique_address]] std::conditional_t<kFlatPresence, FlatPresenceBits, NoFlatPresence> flat_;
};

}  // namespace korvane_core
