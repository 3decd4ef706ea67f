// EpochCounter: the one epoch of a database. The store owns it and reads it as its own epoch
// wherever an operation takes no epoch of its own (direct reads and writes, counts, id lists,
// replay); the transaction manager shares the same counter, hands its current value to new
// transactions and queries, and advances it on every commit. With one counter there is nothing
// to keep in step: every reader outside a transaction sees every committed change.
//
// It also keeps the registry of active readers: every reader that reads at an epoch for longer
// than one look-up (a query, a transaction, an algorithm's copy, an adapter call) pins that epoch
// for its life, and the store frees what a deletion left behind only once no pinned epoch is
// older than the deletion. A pin takes a free slot of a small fixed array (one compare-exchange on
// the common path, no lock); when every slot is taken, pins go to a mutex-guarded overflow table.
// Pinning at the current epoch publishes the epoch and reads the counter again until the two
// agree, so a commit that advanced the epoch and then looked at the pins either sees the reader or
// the reader sees the new epoch (both sides use sequentially consistent operations).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "common/types/id.hpp"

namespace korvane_common {

class EpochCounter {
 public:
  // A pinned reader: its slot (kOverflow for the overflow table, kUnpinned when not pinned) and
  // its epoch. Moved, never copied, so that it is unpinned once.
  struct Pin {
    static constexpr int32_t kUnpinned = -1;
    static constexpr int32_t kOverflow = -2;
    int32_t slot = kUnpinned;
    EpochId epoch{0};

    bool pinned() const { return slot != kUnpinned; }
  };
  static constexpr size_t kSlots = 64;

  EpochCounter() = default;  // epoch 0
  EpochCounter(const EpochCounter&) = delete;
  EpochCounter& operator=(const EpochCounter&) = delete;

  EpochId current() const noexcept { return EpochId(value_.load()); }

  // Moves the epoch one step on and returns the new epoch. Atomic: callers that advance at the
  // same time each get an epoch of their own.
  EpochId advance() noexcept { return EpochId(value_.fetch_add(1) + 1); }

  // Pins the current epoch (see the file comment); the pin's epoch is the one to read at.
  Pin pin() noexcept;
  // Pins a given epoch, for a caller that holds the epoch still meanwhile (the transaction
  // manager pins a transaction's start under the lock its commits advance the epoch under).
  Pin pin_at(EpochId epoch) noexcept;
  // Ends a pin (nothing for one not pinned); the pin is left unpinned.
  void unpin(Pin& pin) noexcept;
  // The lowest pinned epoch, or none when no reader is pinned. O(kSlots), plus the overflow
  // table's lock when it is in use.
  std::optional<EpochId> oldest_pinned() const;

 private:
  static constexpr uint64_t kFree = UINT64_MAX;
  struct alignas(64) Slot {
    std::atomic<uint64_t> epoch{kFree};
  };
  // A free slot taken for epoch, or -1 when all are taken.
  int32_t take_slot(uint64_t epoch) noexcept;

  std::atomic<uint64_t> value_{0};
  Slot slots_[kSlots];
  mutable std::mutex overflow_mutex_;
  std::map<uint64_t, uint32_t> overflow_;  // epoch -> pins; guarded by overflow_mutex_
  std::atomic<uint32_t> overflow_pins_{0};
};

inline int32_t EpochCounter::take_slot(uint64_t epoch) noexcept {
  // Each thread starts where its last pin went, so concurrent readers rarely meet on a slot.
  thread_local size_t hint = 0;
  for (size_t i = 0; i < kSlots; ++i) {
    const size_t s = (hint + i) % kSlots;
    uint64_t expected = kFree;
    if (slots_[s].epoch.load(std::memory_order_relaxed) == kFree && slots_[s].epoch.compare_exchange_strong(expected, epoch)) {
      hint = s;
      return static_cast<int32_t>(s);
    }
  }
  return -1;
}

inline EpochCounter::Pin EpochCounter::pin() noexcept {
  uint64_t e = value_.load();
  const int32_t s = take_slot(e);
  if (s >= 0) {
    // Published, then checked: a commit that advanced meanwhile may have missed the slot.
    for (uint64_t now = value_.load(); now != e; now = value_.load()) {
      e = now;
      slots_[s].epoch.store(e);
    }
    return Pin{s, EpochId(e)};
  }
  // Counted before the epoch is read: a commit that advanced and then found no overflow pins
  // counted was seen by this read; one that found some waits here for the lock.
  std::lock_guard lock(overflow_mutex_);
  overflow_pins_.fetch_add(1);
  e = value_.load();
  ++overflow_[e];
  return Pin{Pin::kOverflow, EpochId(e)};
}

inline EpochCounter::Pin EpochCounter::pin_at(EpochId epoch) noexcept {
  const int32_t s = take_slot(epoch.value);
  if (s >= 0) return Pin{s, epoch};
  std::lock_guard lock(overflow_mutex_);
  overflow_pins_.fetch_add(1);
  ++overflow_[epoch.value];
  return Pin{Pin::kOverflow, epoch};
}

inline void EpochCounter::unpin(Pin& pin) noexcept {
  if (pin.slot >= 0) {
    slots_[pin.slot].epoch.store(kFree);
  } else if (pin.slot == Pin::kOverflow) {
    std::lock_guard lock(overflow_mutex_);
    auto it = overflow_.find(pin.epoch.value);
    if (it != overflow_.end() && --it->second == 0) overflow_.erase(it);
    overflow_pins_.fetch_sub(1);
  }
  pin.slot = Pin::kUnpinned;
}

inline std::optional<EpochId> EpochCounter::oldest_pinned() const {
  uint64_t oldest = kFree;
  for (const Slot& s : slots_) {
    const uint64_t e = s.epoch.load();
    if (e < oldest) oldest = e;
  }
  if (overflow_pins_.load() != 0) {
    std::lock_guard lock(overflow_mutex_);
    if (!overflow_.empty() && overflow_.begin()->first < oldest) oldest = overflow_.begin()->first;
  }
  if (oldest == kFree) return std::nullopt;
  return EpochId(oldest);
}

}  // namespace korvane_common