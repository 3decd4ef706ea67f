// EpochCounter: the one epoch of a database. The store owns it and reads it as its own epoch
// wherever an operation takes no epoch of its own (direct reads and writes, counts, id lists,
// replay); the transaction manager shares the same counter, hands its current value to new
// transactions and queries, and advances it on every commit. With one counter there is nothing
// to keep in step: every reader outside a transaction sees every committed change.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/types/id.hpp"

namespace korvane_common {

class EpochCounter {
 public:
  EpochCounter() = default;  // epoch 0
  EpochCounter(const EpochCounter&) = delete;
  EpochCounter& operator=(const EpochCounter&) = delete;

  EpochId current() const noexcept { return EpochId(value_.load()); }

  // Moves the epoch one step on and returns the new epoch. Atomic: callers that advance at the
  // same time each get an epoch of their own.
  EpochId advance() noexcept { return EpochId(value_.fetch_add(1) + 1); }

 private:
  std::atomic<uint64_t> value_{0};
};

}  // namespace korvane_common
