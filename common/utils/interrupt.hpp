// Interrupts: how long engine work is asked to stop before its end. A caller that can be
// interrupted (Ctrl-C on the main thread, a cancelled asynchronous query) owns an InterruptToken
// and runs the work inside an InterruptScope on its own thread; the work polls
// interrupt_requested() at batch boundaries (a scan's batch, an algorithm's outer step, a few
// thousand elements of a graph copy) and stops with Error::interrupted() or, where a function
// returns no Result, by returning early: its caller then sees the token set and discards what was
// made. Work that changes the graph marks its commit point (commit_point()) just before the
// change is logged or made visible: a request before it stops the work, which rolls back; a
// request after it is too late, and the work runs to its end. A request and the commit point
// are each one atomic compare-exchange on the token, safe from a signal handler and from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "common/utils/error.hpp"

namespace korvane_common {

class InterruptToken {
 public:
  // Asks the work to stop. False when it is past its commit point (commit_point()): too late,
  // the work runs to its end and succeeds.
  bool request() noexcept {
    uint8_t expected = kRunning;
    return state_.compare_exchange_strong(expected, kRequested) || expected == kRequested;
  }
  bool requested() const noexcept { return state_.load(std::memory_order_relaxed) == kRequested; }
  // The work's commit point: from here on no request stops it. False when it was asked to stop
  // before: it must then take back what it did. (The work sees its token read-only; marking the
  // point is the one change it makes.)
  bool commit() const noexcept {
    uint8_t expected = kRunning;
    return state_.compare_exchange_strong(expected, kCommitted) || expected == kCommitted;
  }
  bool committed() const noexcept { return state_.load(std::memory_order_relaxed) == kCommitted; }
  // For a token used again by the next piece of work.
  void clear() noexcept { state_.store(kRunning, std::memory_order_relaxed); }

 private:
  static constexpr uint8_t kRunning = 0, kRequested = 1, kCommitted = 2;
  // One atomic, so a request and the commit point are decided one against the other.
  mutable std::atomic<uint8_t> state_{kRunning};
};
static_assert(std::atomic<uint8_t>::is_always_lock_free, "requested from signal handlers");

namespace detail {
inline thread_local const InterruptToken* current_interrupt = nullptr;
inline std::atomic<bool> stop_everything{false};
}  // namespace detail

// Asks all work of the process to stop, for good: the process is ending (the Python module's
// exit, which then waits for the work to leave the engine before static objects are destroyed).
inline void interrupt_everything() noexcept { detail::stop_everything.store(true, std::memory_order_relaxed); }

// Makes `token` (which must outlive the scope; may be null) the token that work on this thread
// polls, until the scope ends; scopes nest.
class InterruptScope {
 public:
  explicit InterruptScope(const InterruptToken* token) noexcept
      : previous_(std::exchange(detail::current_interrupt, token)) {}
  ~InterruptScope() { detail::current_interrupt = previous_; }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  const InterruptToken* previous_;
};

// Whether the work running on this thread has been asked to stop.
inline bool interrupt_requested() noexcept {
  const InterruptToken* token = detail::current_interrupt;
  return (token && token->requested()) || detail::stop_everything.load(std::memory_order_relaxed);
}

// At the point past which the work running on this thread cannot be taken back (its change is
// about to be logged or made visible): false when it was asked to stop before, and must then
// roll back; true otherwise, and a request that comes later is too late to stop it.
inline bool commit_point() noexcept {
  const InterruptToken* token = detail::current_interrupt;
  if (detail::stop_everything.load(std::memory_order_relaxed)) return token && token->committed();
  return !token || token->commit();
}

// Error::interrupted() when asked to stop, else success.
inline Status check_interrupt() {
  if (interrupt_requested()) return fail(Error::interrupted());
  return {};
}

// Counts loop steps and polls the token only every `Every` of them, for loops whose step is too
// short for a poll each time.
template <unsigned Every>
class InterruptPoll {
 public:
  bool requested() noexcept { return ++count_ % Every == 0 && interrupt_requested(); }

 private:
  unsigned count_ = 0;
};

}  // namespace korvane_common
