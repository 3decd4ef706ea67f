// NameList: the id -> name half of a dictionary (labels, edge types). Names are appended by one
// writer at a time (the dictionary's exclusive lock) and never change or go away, so readers need
// no lock: entries live in buckets that never move (bucket b holds 2^b names), and the count is
// published with release order after the entry is written, so a reader that sees id < size() sees
// the entry. This keeps two atomic read-modify-writes off every node, edge and type read.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/graph/lpg/records.hpp"

namespace korvane_core {

class NameList {
 public:
  NameList() = default;
  NameList(const NameList&) = delete;
  NameList& operator=(const NameList&) = delete;
  ~NameList() {
    for (auto& b : buckets_) delete[] b.load(std::memory_order_relaxed);
  }

  uint32_t size() const { return size_.load(std::memory_order_acquire); }

  // The name of id, or nullptr when id is not (yet) handed out. The pointer stays valid for the
  // list's life.
  const SharedText* find(uint32_t id) const {
    if (id >= size()) return nullptr;
    const Where w = where(id);
    return &buckets_[w.bucket].load(std::memory_order_acquire)[w.offset];
  }
  std::optional<SharedText> get(uint32_t id) const {
    const SharedText* name = find(id);
    return name ? std::optional<SharedText>(*name) : std::nullopt;
  }

  // Appends a name and returns its id; the caller is the only writer (it holds the lock that
  // guards appending).
  uint32_t push_back(SharedText name) {
    const uint32_t id = size_.load(std::memory_order_relaxed);
    const Where w = where(id);
    SharedText* bucket = buckets_[w.bucket].load(std::memory_order_relaxed);
    if (!bucket) {
      bucket = new SharedText[size_t{1} << w.bucket];
      buckets_[w.bucket].store(bucket, std::memory_order_release);
    }
    bucket[w.offset] = std::move(name);
    size_.store(id + 1, std::memory_order_release);
    return id;
  }

 private:
  struct Where {
    unsigned bucket;
    uint32_t offset;
  };
  static Where where(uint32_t id) {
    const uint64_t n = uint64_t{id} + 1;
    const unsigned b = static_cast<unsigned>(std::bit_width(n)) - 1;
    return Where{b, static_cast<uint32_t>(n - (uint64_t{1} << b))};
  }

  std::atomic<SharedText*> buckets_[33] = {};
  std::atomic<uint32_t> size_{0};
};

}  // namespace korvane_core
