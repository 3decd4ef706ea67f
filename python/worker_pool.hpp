// WorkerPool: the threads of the process that run asynchronous queries. Made on first use and
// never destroyed, so no destructor runs at exit while a job is still in flight; its threads are
// detached (nothing joins them) and get stacks of at least kStackSize, enough for the deepest
// query the parser accepts. The pool itself never touches Python: a task that needs the
// interpreter takes it itself, and must first check that the interpreter is not shutting down.
//
// Size: one thread per processor the process may run on (at least two). Tasks never wait for
// Python or for one another, so a fixed number of threads cannot deadlock; a long task only keeps
// its own thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <sys/types.h>

namespace korvane {

class WorkerPool {
 public:
  static constexpr size_t kStackSize = size_t{8} << 20;

  // One piece of work. run() must not throw (a task reports its own failures); the task is
  // destroyed on the worker thread right after it ran, without the interpreter lock.
  struct Task {
    virtual ~Task() = default;
    virtual void run() = 0;
  };

  // The pool of this process, made on the first call, or nullptr when not one thread could be
  // started (a later call tries again). A child made by fork() gets a pool of its own, since it
  // inherits none of the parent's threads. Call with the interpreter lock held: it serialises
  // the making of the pool.
  static WorkerPool* get();

  // Queues the task; some idle thread runs it.
  void submit(std::unique_ptr<Task> task);
  size_t thread_count() const { return threads_; }

 private:
  WorkerPool() = default;
  static void* thread_main(void* pool);
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Task>> queue_;  // guarded by mutex_
  size_t sleeping_ = 0;                      // threads waiting on ready_; guarded by mutex_
  size_t threads_ = 0;
  pid_t pid_ = 0;  // the process that made it
};

}  // namespace korvane
