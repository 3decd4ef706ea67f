// Work handed to a thread that cannot be started still runs, exactly once, on the caller's
// thread; and a caller that does without the work is told.
#include "common/utils/thread_start.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using korvane_common::run_meanwhile;
using korvane_common::ThreadStartsRefused;
using korvane_common::try_start_thread;

TEST(ThreadStart, work_for_a_thread_runs_once_on_the_caller_when_none_can_be_had) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "no thread" : "a thread");
    std::optional<ThreadStartsRefused> no_threads;
    if (refused) no_threads.emplace();
    // Move-only state, as a moved-from copy would lose it.
    auto owned = std::make_unique<int>(41);
    int runs = 0;
    std::thread::id ran_on;
    auto done = run_meanwhile([&runs, &ran_on, owned = std::move(owned)] {
      ++runs;
      ran_on = std::this_thread::get_id();
      return *owned + 1;
    });
    ASSERT_TRUE(done.valid());
    EXPECT_EQ(done.get(), 42);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ran_on == std::this_thread::get_id(), refused);
    // A failure reaches the caller at get(), on either path.
    auto failed = run_meanwhile([] {
      throw std::runtime_error("work failed");
      return 0;
    });
    EXPECT_THROW(failed.get(), std::runtime_error);
  }
}

TEST(ThreadStart, a_start_refused_is_reported_and_runs_nothing) {
  bool ran = false;
  {
    ThreadStartsRefused no_threads;
    EXPECT_FALSE(try_start_thread([&] { ran = true; }).has_value());
  }
  EXPECT_FALSE(ran);
  std::optional<std::thread> started = try_start_thread([&] { ran = true; });
  ASSERT_TRUE(started.has_value());
  started->join();
  EXPECT_TRUE(ran);
}

}  // namespace
