// Interrupts: how long engine work is asked to stop before its end. A caller that can be
// interrupted (Ctrl-C on the main thread, a cancelled asynchronous query) owns an InterruptToken
// and runs the work inside an InterruptScope on its own thread; the work polls
// interrupt_requested() at batch boundaries (a scan's batch, an algorithm's outer step, a few
// thousand elements of a graph copy) and stops with Error::interrupted() or, where a function
// returns no Result, by returning early: its caller then sees the token set and discards what was
// made. A request is one relaxed atomic store, safe from a signal handler and from any thread.
#pragma once

#include <atomic>
#include <utility>

#include "common/utils/error.hpp"

namespace korvane_common {

class InterruptToken {
 public:
  void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
  bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }
  // For a token used again by the next piece of work.
  void clear() noexcept { requested_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> requested_{false};
};
static_assert(std::atomic<bool>::is_always_lock_free, "requested from signal handlers");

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
