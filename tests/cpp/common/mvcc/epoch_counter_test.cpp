// The registry of pinned readers beside the epoch counter: slots, the overflow table past them,
// and the oldest pinned epoch that reclamation waits for.
#include "common/mvcc/epoch_counter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using korvane_common::EpochCounter;
using korvane_common::EpochId;

TEST(EpochCounterTest, the_oldest_pin_is_tracked_through_slots_and_overflow) {
  EpochCounter counter;
  EXPECT_FALSE(counter.oldest_pinned().has_value());
  counter.advance();
  counter.advance();
  // More pins than slots: the rest go to the overflow table, and both count.
  std::vector<EpochCounter::Pin> pins;
  for (size_t i = 0; i < EpochCounter::kSlots + 10; ++i) pins.push_back(counter.pin());
  EXPECT_EQ(pins.back().slot, EpochCounter::Pin::kOverflow);
  EXPECT_EQ(pins.front().epoch, EpochId(2));
  EpochCounter::Pin old = counter.pin_at(EpochId(1));
  EXPECT_EQ(old.slot, EpochCounter::Pin::kOverflow);
  EXPECT_EQ(counter.oldest_pinned(), EpochId(1));
  counter.unpin(old);
  EXPECT_FALSE(old.pinned());
  counter.unpin(old);  // twice is nothing
  EXPECT_EQ(counter.oldest_pinned(), EpochId(2));
  // An old pin in a slot wins over newer ones in the overflow table, and the reverse.
  counter.unpin(pins[3]);
  counter.advance();
  EpochCounter::Pin slotted = counter.pin_at(EpochId(0));
  EXPECT_GE(slotted.slot, 0);
  EXPECT_EQ(counter.oldest_pinned(), EpochId(0));
  counter.unpin(slotted);
  for (auto& p : pins) counter.unpin(p);
  EXPECT_FALSE(counter.oldest_pinned().has_value());
  EXPECT_EQ(counter.pin().epoch, EpochId(3));  // every slot free again (this one stays pinned)
}

// A commit that advances the epoch and then finds no older pin must be able to trust it: a
// reader whose pinned epoch is older than the new one was in the registry when the commit looked.
TEST(EpochCounterTest, a_reader_older_than_a_commit_is_seen_by_it) {
  EpochCounter counter;
  constexpr int kReaders = 4, kCommits = 20000;
  std::atomic<bool> stop{false};
  // What the committer saw as the oldest pin after each advance (or the new epoch when none).
  std::atomic<uint64_t> horizon{0};
  std::atomic<int> violations{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        // Half the readers also use the overflow path by holding many pins.
        std::vector<EpochCounter::Pin> held;
        for (int i = 0; i < (r % 2 ? 40 : 1); ++i) held.push_back(counter.pin());
        // The committer may have reclaimed up to its horizon: nothing at or above our epoch.
        for (const auto& p : held) {
          if (horizon.load() > p.epoch.value) violations.fetch_add(1);
        }
        for (auto& p : held) counter.unpin(p);
      }
    });
  }
  for (int i = 0; i < kCommits; ++i) {
    const EpochId now = counter.advance();
    const auto oldest = counter.oldest_pinned();
    const uint64_t h = oldest ? std::min(oldest->value, now.value) : now.value;
    // Raised only: a horizon once reached stays reached.
    for (uint64_t cur = horizon.load(); cur < h && !horizon.compare_exchange_weak(cur, h);) {
    }
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(violations.load(), 0);
}

}  // namespace
