// How a member runs engine work that may be long: with the interpreter lock released, so other
// Python threads run meanwhile, and stoppable by Ctrl-C.
//
// Ctrl-C: SIGINT goes first to a handler of this module, put in front of the interpreter's own
// by the first call, and again by any call that can be stopped once the program has set the
// interpreter's handler again. It asks the work of the main thread's call in flight
// (Interruptible), if any, to stop (common/utils/interrupt.hpp), then passes the signal on, so
// Python still sees it. The work stops at its next batch boundary with Error::interrupted();
// raising that error runs the interpreter's pending signal handlers (KeyboardInterrupt by
// default). Where the interpreter's handling of SIGINT is off (SIG_DFL or SIG_IGN), nothing is
// changed. Calls on other threads are not stopped by SIGINT (the interpreter raises
// KeyboardInterrupt in the main thread only); asynchronous queries are stopped by cancelling
// their future (async_query.hpp).
//
// A call that raises KeyboardInterrupt has changed nothing. Work that changes the graph can be
// stopped only until its commit point (a writing query), or not at all once begun (commit(),
// close(), a direct write): a SIGINT that comes after that is too late. The handler then keeps
// it from the interpreter, the call returns its result as usual, and the SIGINT is handed to
// the interpreter once that result has been stored: KeyboardInterrupt comes at the interpreter's
// next check for signals after the call's own (the next call made, or the next turn of a loop).
// A SIGINT that came before the call began is raised by the call itself, before it does
// anything (Interruptible::begin).
//
// The handler goes in front of the interpreter's own handler only (the one found in place the
// first time), never in front of another library's: a library that put its handler over this
// one and passes the signal on to it would otherwise be called back by it, for ever. A handler
// that calls this one again while it runs is ignored.
#pragma once

#include <signal.h>

#include <optional>
#include <utility>

#include "common/utils/interrupt.hpp"
#include "python/binding.hpp"

namespace korvane {

// Counts the threads doing engine work without the interpreter lock, so that the process's
// exit can wait for them to leave the engine before its static objects are destroyed (a thread
// still running engine code then would read freed memory).
class EngineWork {
 public:
  EngineWork() noexcept;
  ~EngineWork();
  EngineWork(const EngineWork&) = delete;
  EngineWork& operator=(const EngineWork&) = delete;
};

// At the end of the interpreter (a Py_AtExit hook, no Python API): asks all engine work to stop
// and waits, a bounded time, until no thread is inside it any more.
void drain_engine_work();

// Releases the interpreter lock for its lifetime (the calling thread must hold it), counted as
// engine work. Taking the lock back may end the thread instead (a daemon thread once the
// interpreter has finished): the interpreter then unwinds it, through this destructor.
class WithoutGil {
 public:
  WithoutGil() : state_(PyEval_SaveThread()) { work_.emplace(); }
  ~WithoutGil() noexcept(false) {
    work_.reset();
    PyEval_RestoreThread(state_);
  }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_;
  std::optional<EngineWork> work_;
};

// Prepares for fork(); called once by the module initialiser. False with the error set.
bool init_interrupts();

// Makes Ctrl-C stop the engine work this thread runs during its lifetime (see above). Made and
// destroyed with the interpreter lock held; nests (an inner one on the main thread shares the
// outer one's token). A member that changes the database keeps it until its Python result is
// made, so that a late SIGINT is handed on only after that.
class Interruptible {
 public:
  // For work that cannot be stopped once begun: it is at its commit point from the start.
  struct Unstoppable {};

  Interruptible();
  explicit Interruptible(Unstoppable);
  ~Interruptible();
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;

  // Runs the handlers of the signals that came before (as at a bytecode boundary), on the main
  // thread, for the outermost one. False with their exception set (KeyboardInterrupt by
  // default): the call must then return at once, having changed nothing.
  [[nodiscard]] bool begin();

  // Whether the work was asked to stop; its outcome is then to be discarded.
  bool requested() const { return token_->requested(); }

 private:
  explicit Interruptible(bool stoppable);

  korvane_common::InterruptToken own_;     // for calls off the main thread: never requested
  korvane_common::InterruptToken* token_;  // own_, or the main thread's token
  korvane_common::InterruptScope scope_;
};

// Runs work() (engine work on engine data only, no Python) with the interpreter lock released,
// stoppable by Ctrl-C; returns what it returns. `interrupted` is set when the work was asked to
// stop (work that returns an engine Result reports it as Error::interrupted() itself).
template <class F>
auto engine_call(F&& work, bool* interrupted = nullptr) {
  Interruptible interruptible;
  struct Done {
    const Interruptible& i;
    bool* out;
    ~Done() {
      if (out) *out = i.requested();
    }
  } done{interruptible, interrupted};
  WithoutGil released;
  return work();
}

// Raises KeyboardInterrupt the way the interpreter would (its pending signal handlers run, so
// a SIGINT is reported once); always returns an empty PyRef.
PyRef raise_interrupted();

// Lets other Python threads run a moment when one waits for the interpreter lock (as the
// interpreter's own loop does, every few milliseconds), then runs the pending signal handlers, on
// the main thread. False with their exception set (KeyboardInterrupt by default). For SignalPoll.
[[nodiscard]] bool yield_and_check_signals();

// For a long loop that holds the interpreter lock (it builds or reads Python objects): every
// `Every` steps, yield_and_check_signals(). A false keep_going() means the loop must stop, its
// exception set, and drop what it made. Without it such a loop would keep Ctrl-C waiting until
// its end, and every other Python thread too (the thread that sends a signal, say).
template <unsigned Every>
class SignalPoll {
 public:
  [[nodiscard]] bool keep_going() { return ++count_ % Every != 0 || yield_and_check_signals(); }

 private:
  unsigned count_ = 0;
};

}  // namespace korvane
