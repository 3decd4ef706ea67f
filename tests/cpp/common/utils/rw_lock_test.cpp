#include "common/utils/rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

using korvane_common::RwLock;

TEST(RwLockTest, try_lock_respects_both_modes) {
  RwLock lock;
  ASSERT_TRUE(lock.try_lock_shared());
  EXPECT_TRUE(lock.try_lock_shared());  // readers share
  EXPECT_FALSE(lock.try_lock());        // a writer waits for readers
  lock.unlock_shared();
  lock.unlock_shared();
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock();
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

// Writers increment a plain counter under the exclusive lock while readers check, under the
// shared lock, that no writer is inside; blocked threads must all be woken in the end.
TEST(RwLockTest, writers_exclude_everyone_and_blocked_threads_are_woken) {
  RwLock lock;
  uint64_t counter = 0;  // guarded by lock
  std::atomic<int> writers_inside{0};
  std::atomic<bool> violation{false};
  constexpr int kWriters = 4, kReaders = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock guard(lock);
        if (writers_inside.fetch_add(1) != 0) violation = true;
        ++counter;
        writers_inside.fetch_sub(1);
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      uint64_t last = 0;
      for (int i = 0; i < kRounds; ++i) {
        std::shared_lock guard(lock);
        if (writers_inside.load() != 0) violation = true;
        if (counter < last) violation = true;
        last = counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(violation.load());
  EXPECT_EQ(counter, static_cast<uint64_t>(kWriters) * kRounds);
}

TEST(RwLockTest, a_writer_blocked_by_a_long_reader_gets_in_after_it) {
  RwLock lock;
  lock.lock_shared();
  std::atomic<bool> entered{false};
  std::thread writer([&] {
    std::unique_lock guard(lock);
    entered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // long enough to go to sleep
  EXPECT_FALSE(entered.load());
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(entered.load());
}

}  // namespace
