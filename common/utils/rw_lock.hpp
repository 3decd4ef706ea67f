// RwLock: a compact reader-writer lock for the hot maps of the store. One 32-bit word holds a
// writer bit, a waiters bit and the reader count; an uncontended acquire or release is a single
// atomic read-modify-write (the platform's rwlock costs several), and waiting threads sleep on
// the word (futex through std::atomic::wait) after a short spin. It meets the SharedMutex
// requirements, so std::shared_lock / std::unique_lock work with it.
// Rules: not recursive (a thread must never take it again while holding it, in either mode);
// readers are preferred, as with the platform lock, so a steady stream of readers can delay a
// writer.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvane_common {

class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() {
    uint32_t expected = 0;
    if (state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
    lock_slow();
  }
  bool try_lock() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    return (s & (kWriter | kReaderMask)) == 0 &&
           state_.compare_exchange_strong(s, s | kWriter, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    // Readers cannot enter while the writer bit is set, so the word holds at most the waiters bit.
    if (state_.exchange(0, std::memory_order_release) & kWaiters) state_.notify_all();
  }

  void lock_shared() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & kWriter) == 0 &&
        state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    lock_shared_slow();
  }
  bool try_lock_shared() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    while ((s & kWriter) == 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void unlock_shared() {
    const uint32_t prev = state_.fetch_sub(1, std::memory_order_release);
    // The last reader out wakes the waiters (writers waiting for the readers to drain). They
    // re-check and re-register if they still have to wait, so clearing the bit loses no one.
    if ((prev & kWaiters) && (prev & kReaderMask) == 1) {
      state_.fetch_and(~kWaiters, std::memory_order_relaxed);
      state_.notify_all();
    }
  }

 private:
  static constexpr uint32_t kWriter = 1u << 31;
  static constexpr uint32_t kWaiters = 1u << 30;
  static constexpr uint32_t kReaderMask = kWaiters - 1;
  static constexpr int kSpins = 64;

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  // Marks the word as having waiters and sleeps while it keeps the value seen; false when the
  // word changed first (the caller re-checks).
  bool wait_on(uint32_t s) {
    if (!(s & kWaiters)) {
      if (!state_.compare_exchange_weak(s, s | kWaiters, std::memory_order_relaxed, std::memory_order_relaxed)) {
        return false;
      }
      s |= kWaiters;
    }
    state_.wait(s, std::memory_order_relaxed);
    return true;
  }

  void lock_slow() {
    for (int spin = 0;; ++spin) {
      uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & (kWriter | kReaderMask)) == 0) {
        // Keep the waiters bit: whoever else waits is woken by our unlock.
        if (state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
        continue;
      }
      if (spin < kSpins) {
        pause();
        continue;
      }
      wait_on(s);
    }
  }

  void lock_shared_slow() {
    for (int spin = 0;; ++spin) {
      uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & kWriter) == 0) {
        if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
        continue;
      }
      if (spin < kSpins) {
        pause();
        continue;
      }
      wait_on(s);
    }
  }

  std::atomic<uint32_t> state_{0};
};

}  // namespace korvane_common
