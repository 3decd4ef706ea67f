#include "python/engine_call.hpp"

#include <pthread.h>
#include <pythread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace korvane {
namespace {

using korvane_common::InterruptToken;

unsigned long main_thread = 0;  // the interpreter's main thread, as PyThread_get_thread_ident

// The main thread's calls share one token, never destroyed, so a handler running on another
// thread never reaches a token that is gone. Only the main thread changes what follows, with
// the interpreter lock held.
InterruptToken main_token;
int depth = 0;  // Interruptibles alive on the main thread
std::atomic<InterruptToken*> watched{nullptr};
struct sigaction replaced;  // written before this module's handler is installed

void on_sigint(int sig, siginfo_t* info, void* context) {
  if (InterruptToken* token = watched.load()) token->request();
  if (replaced.sa_flags & SA_SIGINFO) {
    if (replaced.sa_sigaction) replaced.sa_sigaction(sig, info, context);
  } else if (replaced.sa_handler != SIG_DFL && replaced.sa_handler != SIG_IGN) {
    replaced.sa_handler(sig);
  }
}

bool is_plain(const struct sigaction& a) {
  return !(a.sa_flags & SA_SIGINFO) && (a.sa_handler == SIG_DFL || a.sa_handler == SIG_IGN);
}

}  // namespace

bool init_interrupts() {
  main_thread = PyThread_get_thread_ident();
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  if (!threading) return false;
  PyRef main = PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  if (!main) return false;
  PyRef ident = PyRef::steal(PyObject_GetAttrString(main.get(), "ident"));
  if (!ident) return false;
  if (ident.get() != Py_None) {
    const unsigned long id = PyLong_AsUnsignedLong(ident.get());
    if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    main_thread = id;
  }
  // A child made by fork() runs on the thread that forked, which the interpreter makes its
  // main thread.
  static bool hooked = false;
  if (!hooked) {
    pthread_atfork(nullptr, nullptr, [] { main_thread = PyThread_get_thread_ident(); depth = 0; watched.store(nullptr); });
    hooked = true;
  }
  return true;
}

Interruptible::Interruptible()
    : token_(PyThread_get_thread_ident() == main_thread ? &main_token : &own_), scope_(token_) {
  if (token_ != &main_token) return;
  if (depth++ == 0) {
    main_token.clear();
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) == 0 && !is_plain(current) && current.sa_sigaction != &on_sigint) {
      replaced = current;
      watched.store(&main_token);
      struct sigaction ours {};
      ours.sa_sigaction = &on_sigint;
      ours.sa_flags = SA_SIGINFO | (current.sa_flags & (SA_RESTART | SA_ONSTACK));
      sigemptyset(&ours.sa_mask);
      watching_ = ::sigaction(SIGINT, &ours, nullptr) == 0;
      if (!watching_) watched.store(nullptr);
    }
  }
}

Interruptible::~Interruptible() {
  if (token_ != &main_token) return;
  if (watching_) {
    (void)::sigaction(SIGINT, &replaced, nullptr);
    watched.store(nullptr);
  }
  --depth;
}

namespace {

std::atomic<int> in_engine{0};
std::atomic<bool> draining{false};

struct Drain {
  std::mutex mutex;
  std::condition_variable left;
};

Drain& drain() {
  static Drain* d = new Drain;  // never destroyed: threads may still use it as the process ends
  return *d;
}

}  // namespace

EngineWork::EngineWork() noexcept { in_engine.fetch_add(1); }

EngineWork::~EngineWork() {
  if (in_engine.fetch_sub(1) == 1 && draining.load()) {
    Drain& d = drain();
    std::lock_guard lock(d.mutex);
    d.left.notify_all();
  }
}

void drain_engine_work() {
  Drain& d = drain();
  draining.store(true);
  korvane_common::interrupt_everything();
  std::unique_lock lock(d.mutex);
  // Work polls at batch boundaries and writes are short: a long wait means a thread is stuck
  // elsewhere, and the exit goes on rather than hang.
  d.left.wait_for(lock, std::chrono::seconds(10), [] { return in_engine.load() == 0; });
}

PyRef raise_interrupted() {
  if (PyErr_CheckSignals() < 0) return {};
  // The signal was handled without raising (a handler of the program's own), or the stop came
  // from elsewhere: the call still did not finish.
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  return {};
}

}  // namespace korvane
