#include "python/engine_call.hpp"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace korvane {
namespace {

using korvane_common::InterruptToken;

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

// Puts this module's handler in front of the interpreter's. Once there it stays (with nothing
// watched it only passes the signal on), so a call pays no system call for it; but the program
// may set SIGINT's handler again (signal.signal), which replaces it, so whether it is still in
// place, and which handler the program has, is looked at again by the first call once 50 ms
// have passed since the last look. SIG_DFL and SIG_IGN are left as they are.
bool hooked = false;
int64_t last_look_ns = 0;
// Whether the program's SIGINT handler is the interpreter's default, which raises
// KeyboardInterrupt. Work is stopped for that one alone: a handler of the program's own decides
// for itself what Ctrl-C does, and the call then runs to its end.
bool default_handler = true;
PyObject* getsignal = nullptr;             // signal.getsignal
PyObject* default_int_handler = nullptr;   // signal.default_int_handler

int64_t coarse_now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void hook_sigint() {
  const int64_t now = coarse_now_ns();
  if (last_look_ns != 0 && now - last_look_ns < 50'000'000) return;
  last_look_ns = now;
  if (!getsignal) {
    // _signal is loaded at the interpreter's start: looking it up imports nothing.
    PyRef module = PyRef::steal(PyImport_ImportModule("_signal"));
    if (module) {
      getsignal = PyObject_GetAttrString(module.get(), "getsignal");
      default_int_handler = PyObject_GetAttrString(module.get(), "default_int_handler");
    }
    if (!getsignal || !default_int_handler) PyErr_Clear();
  }
  PyRef handler;
  if (getsignal) handler = PyRef::steal(PyObject_CallFunction(getsignal, "i", SIGINT));
  if (!handler) PyErr_Clear();
  default_handler = handler && handler.get() == default_int_handler;
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0) return;
  hooked = (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == &on_sigint;
  if (hooked || is_plain(current)) return;
  replaced = current;
  struct sigaction ours {};
  ours.sa_sigaction = &on_sigint;
  ours.sa_flags = SA_SIGINFO | (current.sa_flags & (SA_RESTART | SA_ONSTACK));
  sigemptyset(&ours.sa_mask);
  hooked = ::sigaction(SIGINT, &ours, nullptr) == 0;
}

}  // namespace

bool init_interrupts() {
  // A child made by fork() starts with no call in flight.
  static bool hooked = false;
  if (!hooked) {
    pthread_atfork(nullptr, nullptr, [] {
      depth = 0;
      watched.store(nullptr);
    });
    hooked = true;
  }
  return true;
}

// The thread that handles signals (after fork(), the one that forked).
Interruptible::Interruptible() : token_(on_main_thread() ? &main_token : &own_), scope_(token_) {
  if (token_ != &main_token || depth++ > 0) return;
  main_token.clear();
  hook_sigint();
  if (default_handler) watched.store(&main_token);
}

Interruptible::~Interruptible() {
  if (token_ != &main_token || --depth > 0) return;
  watched.store(nullptr);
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
