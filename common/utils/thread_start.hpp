// Starting a thread can fail (a process or system thread limit): std::thread and std::async
// throw std::system_error, pthread_create returns an error. Every place that starts one says
// what happens then: either the work runs on the calling thread, or the caller is told and does
// without it. The helpers below are those two shapes; a test makes every start fail through
// refuse_thread_starts_for_testing to see each place keep its word.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace korvane_common {

// Test hook: while set, every thread start through these helpers (and the module's worker pool)
// fails as when the system has no thread to give. Process-wide.
void refuse_thread_starts_for_testing(bool refuse) noexcept;
// Whether starts are refused by that hook.
bool thread_starts_refused() noexcept;

// Refuses thread starts for its lifetime (a test's scope).
class ThreadStartsRefused {
 public:
  ThreadStartsRefused() noexcept { refuse_thread_starts_for_testing(true); }
  ~ThreadStartsRefused() { refuse_thread_starts_for_testing(false); }
  ThreadStartsRefused(const ThreadStartsRefused&) = delete;
  ThreadStartsRefused& operator=(const ThreadStartsRefused&) = delete;
};

// A thread running `work`, or nullopt when none can be had (`work` is then dropped unrun).
template <class F>
std::optional<std::thread> try_start_thread(F&& work) {
  if (thread_starts_refused()) return std::nullopt;
  try {
    return std::thread(std::forward<F>(work));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// Runs `work` on a thread of its own, the future holding its outcome (and waiting for the thread
// when destroyed, as std::async's does); when no thread can be had, runs it here before
// returning, the future then ready. Either way `work` runs exactly once: it is kept apart from
// the thread's own copy, which a failed start destroys.
template <class F>
std::future<std::invoke_result_t<std::decay_t<F>&>> run_meanwhile(F&& work) {
  auto held = std::make_shared<std::decay_t<F>>(std::forward<F>(work));
  auto run = [held] { return (*held)(); };
  if (!thread_starts_refused()) {
    try {
      return std::async(std::launch::async, run);
    } catch (const std::system_error&) {
    }
  }
  auto here = std::async(std::launch::deferred, run);
  here.wait();  // a deferred function runs on the first wait
  return here;
}

}  // namespace korvane_common
