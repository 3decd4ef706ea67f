#include "python/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/utils/thread_start.hpp"

namespace korvane {
namespace {

size_t processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The processors this process may run on (a taskset or a container's limit), not the machine's.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<size_t>(online) : 2;
}

}  // namespace

WorkerPool* WorkerPool::get(pid_t process) {
  static WorkerPool* pool = nullptr;  // never destroyed (see the file comment)
  if (pool && pool->pid_ == process) return pool;
  WorkerPool* made = make(std::max<size_t>(2, processors()), kSpin, process);
  if (!made) return nullptr;
  // A pool inherited through fork() has no threads in this process; it is left as it is, since
  // its queue may hold tasks whose owners are gone.
  pool = made;
  return pool;
}

WorkerPool* WorkerPool::make(size_t threads, std::chrono::microseconds spin, pid_t process) {
  auto* made = new WorkerPool;
  made->pid_ = process;
  made->spin_ = spin;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete made;
    return nullptr;
  }
  size_t stack = 0;
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_setstacksize(&attr, std::max(stack, kStackSize));
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (size_t i = 0; i < threads; ++i) {
    pthread_t thread;
    if (korvane_common::thread_starts_refused() || pthread_create(&thread, &attr, &WorkerPool::thread_main, made) != 0)
      break;
    ++made->threads_;
  }
  pthread_attr_destroy(&attr);
  if (made->threads_ == 0) {
    delete made;
    return nullptr;
  }
  return made;
}

size_t WorkerPool::spinning_threads() {
  std::lock_guard lock(mutex_);
  return spinning_;
}

void WorkerPool::submit(std::unique_ptr<Task> task) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_release);
    // A thread spinning for work takes it without being woken; a sleeper is woken only for the
    // tasks the spinners cannot take. When every thread is busy, the next one to finish takes it.
    wake = sleeping_ > 0 && queue_.size() > spinning_;
  }
  if (wake) ready_.notify_one();
}

void* WorkerPool::thread_main(void* pool) {
  static_cast<WorkerPool*>(pool)->work();
  return nullptr;
}

bool WorkerPool::spin_for_work() {
  const auto until = std::chrono::steady_clock::now() + spin_;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (queued_.load(std::memory_order_acquire) != 0) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    // Lets a thread waiting for this processor run (the loop thread this one just signalled,
    // say, which is to submit the next task): the spin must not hold up the work it waits for.
    sched_yield();
  }
}

void WorkerPool::work() {
  bool spin = false;  // counted in spinning_: a task was just run, and more may follow at once
  for (;;) {
    // A caller awaiting one query after another submits the next a few microseconds after this
    // one's outcome reached it; a thread that is still awake takes it without the wake-up of a
    // sleeping one. Bounded: kSpinners threads, spin_ at most, then it sleeps.
    if (spin) (void)spin_for_work();
    std::unique_ptr<Task> task;
    {
      std::unique_lock lock(mutex_);
      if (spin) --spinning_;
      if (queue_.empty()) {
        ++sleeping_;
        ready_.wait(lock, [&] { return !queue_.empty(); });
        --sleeping_;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
    }
    // No lock is held while the task runs: the interpreter may end this thread inside it.
    task->run();
    {
      std::lock_guard lock(mutex_);
      spin = spin_ > std::chrono::microseconds::zero() && spinning_ < kSpinners;
      if (spin) ++spinning_;
    }
    task->hand_over();
    task.reset();
  }
}

}  // namespace korvane
