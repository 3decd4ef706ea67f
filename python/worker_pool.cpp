#include "python/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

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

WorkerPool* WorkerPool::get() {
  static WorkerPool* pool = nullptr;  // never destroyed (see the file comment)
  if (pool && pool->pid_ == ::getpid()) return pool;
  auto* made = new WorkerPool;
  made->pid_ = ::getpid();
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete made;
    return nullptr;
  }
  size_t stack = 0;
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_setstacksize(&attr, std::max(stack, kStackSize));
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const size_t wanted = std::max<size_t>(2, processors());
  for (size_t i = 0; i < wanted; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &attr, &WorkerPool::thread_main, made) != 0) break;
    ++made->threads_;
  }
  pthread_attr_destroy(&attr);
  if (made->threads_ == 0) {
    delete made;
    return nullptr;
  }
  // A pool inherited through fork() has no threads in this process; it is left as it is, since
  // its queue may hold tasks whose owners are gone.
  pool = made;
  return pool;
}

void WorkerPool::submit(std::unique_ptr<Task> task) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    wake = sleeping_ > 0;  // when every thread is busy, the next one to finish takes it
  }
  if (wake) ready_.notify_one();
}

void* WorkerPool::thread_main(void* pool) {
  static_cast<WorkerPool*>(pool)->work();
  return nullptr;
}

void WorkerPool::work() {
  for (;;) {
    std::unique_ptr<Task> task;
    {
      std::unique_lock lock(mutex_);
      if (queue_.empty()) {
        ++sleeping_;
        ready_.wait(lock, [&] { return !queue_.empty(); });
        --sleeping_;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // No lock is held while the task runs: the interpreter may end this thread inside it.
    task->run();
  }
}

}  // namespace korvane
