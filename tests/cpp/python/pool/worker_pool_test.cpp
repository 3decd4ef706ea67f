#include "python/worker_pool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/utils/thread_start.hpp"

namespace {

using korvane::WorkerPool;
using namespace std::chrono_literals;

// Every wait is bounded far above what a working pool needs, so a fault fails the test rather
// than hangs it.
constexpr auto kBound = 20s;

// Counts down; waiters wake at zero. Tasks hold it by shared_ptr, so one still inside
// count_down never outlives it.
class Latch {
 public:
  explicit Latch(int n) : n_(n) {}
  void count_down() {
    std::lock_guard lock(m_);
    if (--n_ <= 0) cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kBound, [&] { return n_ <= 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_;
};

template <class F>
struct FnTask final : WorkerPool::Task {
  explicit FnTask(F f) : f(std::move(f)) {}
  void run() override { f(); }
  F f;
};
template <class F>
std::unique_ptr<WorkerPool::Task> task(F f) {
  return std::make_unique<FnTask<F>>(std::move(f));
}

WorkerPool& pool() {
  WorkerPool* p = WorkerPool::get(::getpid());
  EXPECT_NE(p, nullptr);
  return *p;
}

TEST(WorkerPoolTest, as_many_tasks_as_threads_run_at_once) {
  // Each task waits for all the others to have started: a pool that leaves a queued task
  // waiting while a thread idles never gets them all going.
  WorkerPool& p = pool();
  ASSERT_GE(p.thread_count(), 2u);
  for (int round = 0; round < 3; ++round) {
    const int n = static_cast<int>(p.thread_count());
    auto started = std::make_shared<Latch>(n);
    auto met = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<Latch>(n);
    for (int i = 0; i < n; ++i) {
      p.submit(task([started, met, done] {
        started->count_down();
        if (started->wait()) met->fetch_add(1);
        done->count_down();
      }));
    }
    ASSERT_TRUE(done->wait());
    EXPECT_EQ(met->load(), n) << "round " << round;
  }
}

// Runs one task to its end, which leaves the thread that ran it looking for the next.
void run_one(WorkerPool& p) {
  auto done = std::make_shared<Latch>(1);
  p.submit(task([done] { done->count_down(); }));
  ASSERT_TRUE(done->wait());
}

template <class P>
bool eventually(P p) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!p()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

TEST(WorkerPoolTest, a_spinning_thread_takes_one_task_and_a_sleeper_is_woken_for_the_next) {
  // Two threads, one spinning for longer than the test: it takes one of two tasks that wait for
  // each other, and the other must wake the sleeper rather than wait behind it.
  WorkerPool* p = WorkerPool::make(2, std::chrono::minutes(5), ::getpid());
  ASSERT_NE(p, nullptr);
  run_one(*p);
  ASSERT_TRUE(eventually([&] { return p->spinning_threads() == 1; }));
  auto both = std::make_shared<Latch>(2);
  auto met = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<Latch>(2);
  for (int i = 0; i < 2; ++i) {
    p->submit(task([both, met, done] {
      both->count_down();
      if (both->wait()) met->fetch_add(1);
      done->count_down();
    }));
  }
  ASSERT_TRUE(done->wait());
  EXPECT_EQ(met->load(), 2);
}

// A task whose hand_over() submits the next one, the soonest a caller awaiting one query after
// another can: the thread handing over already counts as awake, so no sleeper is woken and the
// next task runs on the same thread, as each of a chain of them does.
struct ChainTask final : WorkerPool::Task {
  struct Shared {
    WorkerPool* pool;
    int left;
    std::vector<std::thread::id> ran_on;  // written by one task at a time: each submits the next
    std::vector<size_t> awake_at_hand_over;
    std::shared_ptr<Latch> done = std::make_shared<Latch>(1);
  };
  explicit ChainTask(std::shared_ptr<Shared> s) : s(std::move(s)) {}
  void run() override { s->ran_on.push_back(std::this_thread::get_id()); }
  void hand_over() override {
    s->awake_at_hand_over.push_back(s->pool->spinning_threads());
    if (--s->left > 0) {
      s->pool->submit(std::make_unique<ChainTask>(s));
    } else {
      s->done->count_down();
    }
  }
  std::shared_ptr<Shared> s;
};

TEST(WorkerPoolTest, a_task_submitted_while_the_last_hands_over_runs_on_the_same_thread) {
  WorkerPool* p = WorkerPool::make(3, std::chrono::minutes(5), ::getpid());
  ASSERT_NE(p, nullptr);
  auto s = std::make_shared<ChainTask::Shared>();
  s->pool = p;
  s->left = 50;
  auto done = s->done;
  p->submit(std::make_unique<ChainTask>(s));
  ASSERT_TRUE(done->wait());
  ASSERT_EQ(s->ran_on.size(), 50u);
  for (size_t i = 0; i < s->ran_on.size(); ++i) {
    EXPECT_EQ(s->ran_on[i], s->ran_on[0]) << "task " << i;
    EXPECT_EQ(s->awake_at_hand_over[i], 1u) << "task " << i;
  }
}

TEST(WorkerPoolTest, every_task_runs_once_however_they_arrive) {
  struct Case {
    const char* name;
    int submitters;
    int each;
    std::chrono::microseconds pause;  // between one submitter's tasks
  };
  const Case cases[] = {
      {"one at a time, threads asleep between", 1, 50, 300us},
      {"a burst from one thread", 1, 2000, 0us},
      {"bursts from several threads at once", 4, 500, 0us},
  };
  struct Pool {
    const char* name;
    WorkerPool* pool;
  };
  const Pool pools[] = {
      {"the process's pool", &pool()},
      {"spinning after each task for longer than the test", WorkerPool::make(3, std::chrono::minutes(5), ::getpid())},
      {"spinning briefly, then asleep", WorkerPool::make(3, 50us, ::getpid())},
      {"never spinning", WorkerPool::make(3, 0us, ::getpid())},
  };
  for (const Pool& pl : pools) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(pl.name) + ": " + c.name);
      ASSERT_NE(pl.pool, nullptr);
      WorkerPool& p = *pl.pool;
      auto ran = std::make_shared<std::vector<std::atomic<int>>>(static_cast<size_t>(c.submitters * c.each));
      auto all = std::make_shared<Latch>(c.submitters * c.each);
      std::vector<std::thread> submitters;
      for (int s = 0; s < c.submitters; ++s) {
        submitters.emplace_back([&, s] {
          for (int i = 0; i < c.each; ++i) {
            const size_t k = static_cast<size_t>(s * c.each + i);
            p.submit(task([ran, all, k] {
              (*ran)[k].fetch_add(1);
              all->count_down();
            }));
            if (c.pause.count() > 0) std::this_thread::sleep_for(c.pause);
          }
        });
      }
      for (auto& t : submitters) t.join();
      ASSERT_TRUE(all->wait());
      for (size_t k = 0; k < ran->size(); ++k) ASSERT_EQ((*ran)[k].load(), 1) << "task " << k;
    }
  }
}

// With no thread to be had there is no pool (the caller reports it), and a later call, once
// threads can be started again, makes one that runs its tasks.
TEST(WorkerPoolTest, no_pool_is_made_without_a_thread_and_a_later_call_makes_one) {
  {
    korvane_common::ThreadStartsRefused no_threads;
    EXPECT_EQ(WorkerPool::make(2, WorkerPool::kSpin, ::getpid()), nullptr);
  }
  WorkerPool* p = WorkerPool::make(2, WorkerPool::kSpin, ::getpid());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->thread_count(), 2u);
  auto ran = std::make_shared<Latch>(1);
  p->submit(task([ran] { ran->count_down(); }));
  EXPECT_TRUE(ran->wait());
}

}  // namespace
