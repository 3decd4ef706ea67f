// WorkerPool: the threads of the process that run asynchronous queries. Made on first use and
// never destroyed, so no destructor runs at exit while a job is still in flight; its threads are
// detached (nothing joins them) and get stacks of at least kStackSize, enough for the deepest
// query the parser accepts. The pool itself never touches Python: a task that needs the
// interpreter takes it itself, and must first check that the interpreter is not shutting down.
//
// A thread that has just run a task stays awake for a short while (kSpin, one thread at a time)
// before it sleeps, so that a task submitted right after another's outcome was handed over is
// taken at once rather than after a wake-up. It counts itself awake before the task hands its
// outcome over: the next task, submitted as soon as that outcome is seen, finds it so, and goes
// to the same thread (caches warm) instead of waking a sleeper on another processor.
//
// Size: one thread per processor the process may run on (at least two). Tasks never wait for
// Python or for one another, so a fixed number of threads cannot deadlock; a long task only keeps
// its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <sys/types.h>

namespace korvane {

// One step of a wait that spins: tells the processor so (a sibling hardware thread runs on).
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

class WorkerPool {
 public:
  static constexpr size_t kStackSize = size_t{8} << 20;
  static constexpr std::chrono::microseconds kSpin{200};
  static constexpr size_t kSpinners = 1;

  // One piece of work. run() then hand_over() are called on one worker thread; neither may
  // throw (a task reports its own failures). hand_over() is for a short step that, as a rule, does
  // not wait (queueing an outcome and signalling it): it runs once this thread is counted as awake
  // for the next task, which a queued task then waits for (no sleeper is woken for it). The task is destroyed on the worker thread right after, without the interpreter
  // lock.
  struct Task {
    virtual ~Task() = default;
    virtual void run() = 0;
    virtual void hand_over() {}
  };

  // The pool of this process, made on the first call, or nullptr when not one thread could be
  // started (a later call tries again). A child made by fork() gets a pool of its own, since it
  // inherits none of the parent's threads. `process` is the calling process's id, passed in
  // rather than asked of the system on every call (a system call costs more than the rest of
  // this). Call with the interpreter lock held: it serialises the making of the pool.
  static WorkerPool* get(pid_t process);

  // A pool of its own with `threads` threads that spin for `spin` after a task, or nullptr when
  // not one thread could be started; never destroyed (tests make one each).
  static WorkerPool* make(size_t threads, std::chrono::microseconds spin, pid_t process);

  // Queues the task; some idle thread runs it.
  void submit(std::unique_ptr<Task> task);
  size_t thread_count() const { return threads_; }
  // The threads waiting awake for a task at this moment, or about to (handing an outcome over).
  size_t spinning_threads();

 private:
  WorkerPool() = default;
  static void* thread_main(void* pool);
  void work();
  // Waits up to spin_, without sleeping, for a task to be queued; true when one was.
  bool spin_for_work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Task>> queue_;  // guarded by mutex_
  std::atomic<size_t> queued_{0};            // queue_.size(), written under mutex_, read by spinners
  size_t sleeping_ = 0;                      // threads waiting on ready_; guarded by mutex_
  size_t spinning_ = 0;                      // threads in hand_over or spin_for_work; guarded by mutex_
  size_t threads_ = 0;
  std::chrono::microseconds spin_{0};
  pid_t pid_ = 0;  // the process that made it
};

}  // namespace korvane
