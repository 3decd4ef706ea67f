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
// A SIGINT came after the watched work's commit point and was kept from the interpreter.
std::atomic<bool> late{false};
std::atomic<bool> in_handler{false};
std::atomic<bool> deciding{false};  // a handler is between reading `watched` and setting `late`
struct sigaction replaced;  // written before this module's handler is installed

void pass_on(int sig, siginfo_t* info, void* context) {
  if (replaced.sa_flags & SA_SIGINFO) {
    if (replaced.sa_sigaction) replaced.sa_sigaction(sig, info, context);
  } else if (replaced.sa_handler != SIG_DFL && replaced.sa_handler != SIG_IGN) {
    replaced.sa_handler(sig);
  }
}

void on_sigint(int sig, siginfo_t* info, void* context) {
  // Called again from within itself: a handler that was put over this one passes the signal
  // back to it. It has been seen once; going round again would never end.
  if (in_handler.exchange(true)) return;
  deciding.store(true);
  InterruptToken* token = watched.load();
  const bool too_late = token && !token->request();
  // Too late to stop the work: handed on once the call has returned.
  if (too_late) late.store(true, std::memory_order_relaxed);
  deciding.store(false);
  if (!too_late) pass_on(sig, info, context);
  in_handler.store(false);
}

bool is_plain(const struct sigaction& a) {
  return !(a.sa_flags & SA_SIGINFO) && (a.sa_handler == SIG_DFL || a.sa_handler == SIG_IGN);
}

bool same_handler(const struct sigaction& a, const struct sigaction& b) {
  if ((a.sa_flags & SA_SIGINFO) != (b.sa_flags & SA_SIGINFO)) return false;
  return (a.sa_flags & SA_SIGINFO) ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler;
}

// Puts this module's handler in front of the interpreter's. The program may set SIGINT's handler
// again at any time (signal.signal, asyncio.run on its way in and out), which replaces this one,
// so each call that can be stopped looks: one sigaction query, and no Python code while this
// handler is still in front (signal.signal always puts the interpreter's own C handler, SIG_DFL or
// SIG_IGN in its place, so while it is there the program's handler is the one seen last). A call
// that cannot be stopped (a direct write, which takes a microsecond or two, less than the system
// call on some machines) needs the handler only to hold back a SIGINT that comes while it runs,
// and looks only once 50 ms have passed since the last look. SIG_DFL
// and SIG_IGN are left as they are, and so is any handler but the interpreter's: the one found at
// the first look (the interpreter installs it at its start, and again at every signal.signal).
bool interpreters_known = false;
struct sigaction interpreters;  // the interpreter's own handler, once known
// Whether the program's SIGINT handler is the interpreter's default, which raises
// KeyboardInterrupt. Work is stopped for that one alone: a handler of the program's own decides
// for itself what Ctrl-C does, and the call then runs to its end.
bool default_handler = true;
PyObject* getsignal = nullptr;             // signal.getsignal
PyObject* default_int_handler = nullptr;   // signal.default_int_handler

bool is_ours(const struct sigaction& a) { return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == &on_sigint; }

// Whether the program's handler (signal.getsignal) is the interpreter's default.
bool programs_handler_is_default() {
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
  return handler && handler.get() == default_int_handler;
}

int64_t last_look_ns = 0;

int64_t coarse_now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void hook_sigint(bool stoppable) {
  const int64_t now = coarse_now_ns();
  if (!stoppable && last_look_ns != 0 && now - last_look_ns < 50'000'000) return;
  last_look_ns = now;
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0 || is_ours(current)) return;
  // Ignored or fatal, SIGINT runs no handler of the interpreter's: there is nothing to stop for.
  if (is_plain(current)) {
    default_handler = false;
    return;
  }
  default_handler = programs_handler_is_default();
  if (!interpreters_known) {
    interpreters = current;
    interpreters_known = true;
  } else if (!same_handler(current, interpreters)) {
    return;  // a library's own: it stays in front, and reaches this one if it passes signals on
  }
  replaced = current;
  struct sigaction ours {};
  ours.sa_sigaction = &on_sigint;
  ours.sa_flags = SA_SIGINFO | (current.sa_flags & (SA_RESTART | SA_ONSTACK));
  sigemptyset(&ours.sa_mask);
  (void)::sigaction(SIGINT, &ours, nullptr);
}

// The late SIGINT goes to the interpreter as if it came now (PyErr_SetInterruptEx), from a
// pending call: the interpreter runs that at its check for signals at the end of the call made
// from `late_frame`, before it stores the call's result, and handles the SIGINT so raised at its
// next check, after the result is stored. When the pending call runs in another frame (a
// finalizer run by the release of the call's arguments), that check is still to come: it waits
// for it, a bounded number of tries.
PyFrameObject* late_frame = nullptr;  // compared, never read through
int late_tries = 0;

int raise_late_sigint(void*) {
  if (PyEval_GetFrame() != late_frame && ++late_tries < 10000 && Py_AddPendingCall(&raise_late_sigint, nullptr) == 0)
    return 0;
  late_tries = 0;
  late_frame = nullptr;
  PyErr_SetInterruptEx(SIGINT);
  return 0;
}

void hand_on_late_sigint() {
  late_frame = PyEval_GetFrame();
  late_tries = 0;
  // When the interpreter's queue of pending calls is full, the SIGINT is dropped: raised now it
  // would be taken for a failure of the call.
  (void)Py_AddPendingCall(&raise_late_sigint, nullptr);
}

}  // namespace

bool init_interrupts() {
  // A child made by fork() starts with no call in flight.
  static bool hooked = false;
  if (!hooked) {
    pthread_atfork(nullptr, nullptr, [] {
      depth = 0;
      watched.store(nullptr);
      late.store(false);
    });
    hooked = true;
  }
  return true;
}

// The thread that handles signals (after fork(), the one that forked).
Interruptible::Interruptible() : Interruptible(true) {}

Interruptible::Interruptible(bool stoppable) : token_(on_main_thread() ? &main_token : &own_), scope_(token_) {
  if (token_ != &main_token || depth++ > 0) return;
  main_token.clear();
  hook_sigint(stoppable);
  if (default_handler) watched.store(&main_token, std::memory_order_release);
}

Interruptible::Interruptible(Unstoppable) : Interruptible(false) { token_->commit(); }

bool Interruptible::begin() {
  if (token_ != &main_token || depth > 1) return true;
  return PyErr_CheckSignals() == 0;
}

Interruptible::~Interruptible() {
  if (token_ != &main_token || --depth > 0) return;
  // A handler that found the token before this store, on another thread, is waited for (a few
  // atomic operations; it never blocks there): its SIGINT may be a late one, to be handed on now.
  watched.store(nullptr);
  while (deciding.load()) {
  }
  if (late.load(std::memory_order_relaxed)) {
    late.store(false, std::memory_order_relaxed);
    hand_on_late_sigint();
  }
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

namespace {

int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

}  // namespace

bool yield_and_check_signals() {
  // A thread waiting for the interpreter lock asks for it only once it has waited a whole switch
  // interval (5 ms by default) with no hand-over, and any hand-over starts its wait again: let go
  // more often than that, the lock would be taken back at once every time and the waiting thread
  // would never have it. So it is let go at most every two default intervals, and then the asking
  // thread takes it.
  static thread_local int64_t last_yield_ns = 0;
  const int64_t now = now_ns();
  if (now - last_yield_ns >= 10'000'000) {
    WithoutGil released;
    last_yield_ns = now;
  }
  return PyErr_CheckSignals() == 0;
}

PyRef raise_interrupted() {
  if (PyErr_CheckSignals() < 0) return {};
  // The signal was handled without raising (a handler of the program's own), or the stop came
  // from elsewhere: the call still did not finish.
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  return {};
}

}  // namespace korvane
