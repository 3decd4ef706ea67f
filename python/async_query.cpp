#include "python/async_query.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/types/value.hpp"
#include "common/utils/interrupt.hpp"
#include "python/async_query_result.hpp"
#include "python/engine_call.hpp"
#include "python/errors.hpp"
#include "python/worker_pool.hpp"

namespace korvane {
namespace {

using korvane_common::InterruptToken;
using korvane_engine::KorvaneDB;
using korvane_engine::ParameterMap;
using korvane_engine::QueryResult;

// ---- Interpreter exit ----

std::atomic<bool> exiting{false};

// Deliveries between their check of `exiting` and the release of the interpreter lock. The exit
// hook waits for them (with the interpreter lock released), so that none is still on its way to
// the lock once the interpreter begins to tear itself down: a thread taking it then could be
// ended or find its thread state gone.
std::atomic<int> entering{0};

struct EnteringDone {
  std::mutex mutex;
  std::condition_variable cv;
};

EnteringDone& entering_done() {
  static EnteringDone* d = new EnteringDone;  // never destroyed
  return *d;
}

void left_delivery() {
  if (entering.fetch_sub(1) == 1 && exiting.load()) {
    EnteringDone& d = entering_done();
    std::lock_guard lock(d.mutex);
    d.cv.notify_all();
  }
}

PyObject* mark_exiting(PyObject*, PyObject*) {
  exiting.store(true);
  Py_BEGIN_ALLOW_THREADS
  {
    // Let go before the interpreter lock is taken back: a delivery may end on a thread that
    // holds the interpreter lock (see unless_exiting) and then takes this one.
    EnteringDone& d = entering_done();
    std::unique_lock lock(d.mutex);
    d.cv.wait_for(lock, std::chrono::seconds(10), [] { return entering.load() == 0; });
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef mark_exiting_def = {"_korvane_async_exit", &mark_exiting, METH_NOARGS, nullptr};

bool interpreter_exiting() { return exiting.load() || interpreter_finalizing(); }

// ---- Python objects the bridge uses, made once and kept for the process ----

PyObject* get_running_loop = nullptr;  // asyncio.get_running_loop
PyObject* completer = nullptr;         // complete_futures below, as a Python callable
PyObject* name_done = nullptr;
PyObject* name_set_result = nullptr;
PyObject* name_set_exception = nullptr;
PyObject* name_call_soon_threadsafe = nullptr;
PyObject* name_call_soon = nullptr;
PyObject* name_stop = nullptr;         // "_korvane_stop", the futures' slot holding their job's token
PyObject* future_type = nullptr;       // Future, below
PyObject* base_cancel = nullptr;       // asyncio.Future.cancel
PyObject* loop_keyword = nullptr;      // ("loop",), the keyword names of a future's construction
PyObject* name_add_done_callback = nullptr;
PyObject* name_remove_done_callback = nullptr;
PyObject* context_keyword = nullptr;  // ("context",), the keyword names of add_done_callback's call
PyObject* empty_context = nullptr;    // the context the done-callbacks run in (see stop_when_done)

// Reports the pending Python error as unraisable (printed, then dropped).
void unraisable(PyObject* where) { PyErr_WriteUnraisable(where); }

// 1 when the future is done (cancelled, say), 0 when not, -1 with the error set.
int future_done(PyObject* future) {
  PyRef done = PyRef::steal(PyObject_CallMethodNoArgs(future, name_done));
  return done ? PyObject_IsTrue(done.get()) : -1;
}

// On the loop thread: completer(items) takes (future, value, context, stopper, failed) tuples
// and, in each item's context, sets the future's exception or result, unless the future is done
// already (cancelled while the outcome was on its way). One item's failure does not keep the
// others back. The stopper (the done-callback that would stop the job, which has ended) is taken
// off first: left on, the future would have the loop schedule and run it for nothing.
void complete_future(PyObject* future, PyObject* value, PyObject* context, PyObject* stopper, bool failed) {
  if (PyContext_Enter(context) < 0) {
    unraisable(future);
    return;
  }
  const int done = future_done(future);
  bool ok = done >= 0;
  if (done == 0) {
    // Only a saving: a stopper left on does no harm.
    if (!PyRef::steal(PyObject_CallMethodOneArg(future, name_remove_done_callback, stopper))) PyErr_Clear();
    PyRef set = PyRef::steal(PyObject_CallMethodOneArg(future, failed ? name_set_exception : name_set_result, value));
    ok = static_cast<bool>(set);
  }
  if (!ok) unraisable(future);
  if (PyContext_Exit(context) < 0) unraisable(future);
}

PyObject* complete_futures(PyObject*, PyObject* items) {
  if (!PyList_Check(items)) {
    PyErr_SetString(PyExc_TypeError, "completer takes a list");
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
    PyObject* item = PyList_GET_ITEM(items, i);
    complete_future(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1), PyTuple_GET_ITEM(item, 2),
                    PyTuple_GET_ITEM(item, 3), PyTuple_GET_ITEM(item, 4) == Py_True);
  }
  Py_RETURN_NONE;
}

PyMethodDef completer_def = {"_korvane_complete", &complete_futures, METH_O, nullptr};

// ---- Cancellation ----

// The token of a future's job sits in the future's one slot, as a capsule holding a
// std::shared_ptr (so the token lives while either side needs it).
constexpr const char kTokenCapsule[] = "korvane.interrupt_token";

// The token of `future`'s job, or null: with the error set when the slot holds something else,
// without it when the future has none (not handed a job yet: a plain future).
InterruptToken* token_of(PyObject* future) {
  PyRef capsule = PyRef::steal(PyObject_GetAttr(future, name_stop));
  if (!capsule) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return nullptr;
  }
  auto* token = static_cast<std::shared_ptr<InterruptToken>*>(PyCapsule_GetPointer(capsule.get(), kTokenCapsule));
  return token ? token->get() : nullptr;  // the capsule lives on in the slot
}

// The futures' done-callback: asks the future's job to stop. Fired when the future is done for
// any reason; once it has its outcome the job has finished, so only a cancellation can reach a
// job still running. One callback object serves every future (it is given the future), so a
// query makes none.
PyObject* stop_job(PyObject*, PyObject* future) {
  if (InterruptToken* token = token_of(future)) token->request();
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef stop_job_def = {"_korvane_stop", &stop_job, METH_O, nullptr};
PyObject* stop_callback = nullptr;  // stop_job, as a Python callable

void free_token(PyObject* capsule) {
  delete static_cast<std::shared_ptr<InterruptToken>*>(PyCapsule_GetPointer(capsule, kTokenCapsule));
}

// A capsule (named `name`, freed by `release`) that owns a copy of `shared`; empty with the error set.
template <class T>
PyRef capsule_of(const std::shared_ptr<T>& shared, const char* name, PyCapsule_Destructor release) {
  auto* held = new std::shared_ptr<T>(shared);
  PyRef capsule = PyRef::steal(PyCapsule_New(held, name, release));
  if (!capsule) delete held;
  return capsule;
}

// A built-in function calling def with capsule_of(shared, name, release) as its self; empty with
// the error set.
template <class T>
PyRef bound_callback(const std::shared_ptr<T>& shared, const char* name, PyCapsule_Destructor release, PyMethodDef& def) {
  PyRef capsule = capsule_of(shared, name, release);
  return capsule ? PyRef::steal(PyCFunction_New(&def, capsule.get())) : PyRef();
}

// The futures execute_async hands out are asyncio futures whose cancel() takes the decision the
// job's token takes: it asks the job to stop first, and once a writing query is past its commit
// point that request is refused: cancel() then returns False (as for a future that can no longer
// be cancelled) and the future completes with the query's outcome. Otherwise the future is
// cancelled, and the job stops before it changes anything or rolls back. So a future that reports
// cancellation wrote nothing.
PyObject* cancel_future(PyObject*, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) < 1) {
    PyErr_SetString(PyExc_TypeError, "cancel() needs the future");
    return nullptr;
  }
  InterruptToken* token = token_of(PyTuple_GET_ITEM(args, 0));
  if (PyErr_Occurred()) return nullptr;
  if (token && !token->request()) Py_RETURN_FALSE;
  return PyObject_Call(base_cancel, args, kwargs);
}

PyMethodDef cancel_future_def = {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&cancel_future)),
                                 METH_VARARGS | METH_KEYWORDS, nullptr};

constexpr const char kFutureDoc[] =
    "The future of an execute_async query: an asyncio.Future whose cancel() returns False once a\n"
    "writing query has committed (the future then gets the query's result), so that a cancelled\n"
    "future means nothing was written.";

// Makes the Future class from asyncio.Future: false with the error set.
bool make_future_type(PyObject* asyncio) {
  PyRef base = PyRef::steal(PyObject_GetAttrString(asyncio, "Future"));
  if (!base) return false;
  PyRef cancel = PyRef::steal(PyCFunction_New(&cancel_future_def, nullptr));
  PyRef method = cancel ? PyRef::steal(PyInstanceMethod_New(cancel.get())) : PyRef();
  PyRef slots = PyRef::steal(Py_BuildValue("(O)", name_stop));
  PyRef members = method && slots ? PyRef::steal(Py_BuildValue("{s:O,s:O,s:s,s:s}", "cancel", method.get(), "__slots__",
                                                               slots.get(), "__module__", "korvane", "__doc__", kFutureDoc))
                                  : PyRef();
  if (!members) return false;
  PyRef type = PyRef::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O", "Future",
                                                  base.get(), members.get()));
  PyRef cancel_of_base = PyRef::steal(PyObject_GetAttrString(base.get(), "cancel"));
  if (!type || !cancel_of_base) return false;
  future_type = type.release();
  base_cancel = cancel_of_base.release();
  return true;
}

// A new future on `loop` for the job of `token`: empty with the error set.
PyRef new_future(PyObject* loop, const std::shared_ptr<InterruptToken>& token) {
  PyObject* args[] = {loop};
  PyRef future = PyRef::steal(PyObject_Vectorcall(future_type, args, 0, loop_keyword));
  PyRef capsule = future ? capsule_of(token, kTokenCapsule, &free_token) : PyRef();
  if (!capsule || PyObject_SetAttr(future.get(), name_stop, capsule.get()) < 0) return {};
  return future;
}

// Registers the done-callback that stops the job of `future` (whose slot holds its token): the
// callback, or empty with the error set.
PyRef stop_when_done(PyObject* future) {
  PyRef callback = PyRef::borrow(stop_callback);
  // In an empty context: the callback reads none, and a copy of the caller's would keep the
  // caller's context values alive for as long as the future lives (for ever, when its loop closed
  // before the outcome came). One serves every future: the callback runs no Python code, so no
  // two runs of it can overlap in it.
  PyObject* args[] = {future, callback.get(), empty_context};
  if (!PyRef::steal(PyObject_VectorcallMethod(name_add_done_callback, args, 2, context_keyword))) return {};
  return callback;
}

// Looks up what the bridge needs on first use; false with the Python error set.
bool bridge_ready() {
  if (get_running_loop) return true;
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return false;
  PyRef loop_fn = PyRef::steal(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
  PyRef complete = PyRef::steal(PyCFunction_New(&completer_def, nullptr));
  if (!loop_fn || !complete) return false;
  for (auto [slot, text] : {std::pair{&name_done, "done"}, std::pair{&name_set_result, "set_result"},
                            std::pair{&name_set_exception, "set_exception"},
                            std::pair{&name_call_soon_threadsafe, "call_soon_threadsafe"},
                            std::pair{&name_call_soon, "call_soon"},
                            std::pair{&name_stop, "_korvane_stop"},
                            std::pair{&name_add_done_callback, "add_done_callback"},
                            std::pair{&name_remove_done_callback, "remove_done_callback"}}) {
    if (!*slot && !(*slot = PyUnicode_InternFromString(text))) return false;
  }
  if (!context_keyword && !(context_keyword = Py_BuildValue("(s)", "context"))) return false;
  if (!loop_keyword && !(loop_keyword = Py_BuildValue("(s)", "loop"))) return false;
  if (!future_type && !make_future_type(asyncio.get())) return false;
  if (!empty_context && !(empty_context = PyContext_New())) return false;
  if (!stop_callback && !(stop_callback = PyCFunction_New(&stop_job_def, nullptr))) return false;
  completer = complete.release();
  get_running_loop = loop_fn.release();
  return true;
}

// The pool, with the exit hook registered the first time it is made.
WorkerPool* pool() {
  static bool hooked = false;
  if (!hooked) {
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    PyRef hook = PyRef::steal(PyCFunction_New(&mark_exiting_def, nullptr));
    if (!atexit || !hook) return nullptr;
    PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    if (!done) return nullptr;
    hooked = true;
  }
  WorkerPool* p = WorkerPool::get(this_process());
  if (!p) raise(PyExc_RuntimeError, "Internal error: cannot start a thread for asynchronous queries");
  return p;
}

// ---- Outcomes and their delivery ----

// What the awaiting code receives when the query failed: the exception type (a static object)
// and its message.
struct Failure {
  PyObject* type;
  std::string message;
};

using Outcome = std::variant<std::shared_ptr<const QueryResult>, Failure>;

// A finished query on its way to its future. The references are owned, and released only with
// the interpreter lock: never by the destructor, which runs without it (so a delivery dropped at
// interpreter exit leaves them behind on purpose).
struct Finished {
  PyObject* loop;
  PyObject* future;
  PyObject* context;
  PyObject* stopper;  // the future's done-callback that stops the job
  Outcome outcome;
};

// The Python value the future gets: an AsyncQueryResult, or the exception; the error raised
// while making it (memory) when that fails, with `failed` set.
PyRef outcome_value(Outcome& outcome, bool& failed) {
  failed = std::holds_alternative<Failure>(outcome);
  PyRef value;
  if (!failed) {
    value = make_instance(AsyncQueryResult{std::move(std::get<0>(outcome))});
  } else {
    const Failure& f = std::get<Failure>(outcome);
    if (f.message.empty()) {
      value = PyRef::steal(PyObject_CallNoArgs(f.type));
    } else if (PyRef message = str_from_utf8(f.message)) {
      value = PyRef::steal(PyObject_CallOneArg(f.type, message.get()));
    }
  }
  if (!value) {
    failed = true;
    value = take_exception();
  }
  return value;
}

// A finished query with the interpreter lock: its references taken over and the future's value
// made. False when the future is done already (cancelled), or making the value failed, the outcome
// then dropped.
struct Outgoing {
  PyRef loop, future, context, stopper, value;
  bool failed = false;
};

bool take_over(Finished& f, Outgoing& out) {
  out.loop = PyRef::steal(std::exchange(f.loop, nullptr));
  out.future = PyRef::steal(std::exchange(f.future, nullptr));
  out.context = PyRef::steal(std::exchange(f.context, nullptr));
  out.stopper = PyRef::steal(std::exchange(f.stopper, nullptr));
  const int done = future_done(out.future.get());
  if (done < 0) unraisable(out.future.get());
  if (done != 0) return false;
  out.value = outcome_value(f.outcome, out.failed);
  return static_cast<bool>(out.value);
}

// Finished queries wait here for the interpreter lock. The first worker to add one delivers
// until none is left, so the lock is taken, and each loop woken, once for as many outcomes as
// have gathered meanwhile rather than once per query. Never destroyed.
class Deliveries {
 public:
  static Deliveries& get() {
    static Deliveries* d = new Deliveries;
    return *d;
  }

  void add(Finished finished) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(finished));
      if (delivering_) return;
      delivering_ = true;
    }
    for (;;) {
      std::vector<Finished> batch;
      {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) {
          delivering_ = false;
          return;
        }
        batch.swap(pending_);
      }
      deliver(batch);
    }
  }

 private:
  void deliver(std::vector<Finished>& batch) {
    entering.fetch_add(1);
    if (interpreter_exiting()) {
      left_delivery();
      return;  // the references are left behind on purpose
    }
    // This thread keeps its Python thread state from one delivery to the next (one extra hold of
    // it is never released), so a delivery does not make and destroy one each time.
    thread_local bool thread_state_kept = false;
    const PyGILState_STATE gil = PyGILState_Ensure();
    if (!thread_state_kept) {
      (void)PyGILState_Ensure();
      thread_state_kept = true;
    }
    if (!interpreter_exiting()) deliver_locked(batch);
    PyGILState_Release(gil);
    left_delivery();
  }

  // With the interpreter lock: one call_soon_threadsafe per loop, carrying every outcome for it
  // whose future is not done.
 public:
  static void deliver_locked(std::vector<Finished>& batch) {
    std::vector<std::pair<PyRef, PyRef>> loops;  // loop, list of items; a handful at most
    for (Finished& f : batch) {
      Outgoing o;
      if (!take_over(f, o)) continue;
      PyRef& loop = o.loop;
      PyRef item = PyRef::steal(
          PyTuple_Pack(5, o.future.get(), o.value.get(), o.context.get(), o.stopper.get(), o.failed ? Py_True : Py_False));
      auto group = std::find_if(loops.begin(), loops.end(), [&](const auto& g) { return g.first.get() == loop.get(); });
      if (group == loops.end()) {
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list) {
          unraisable(loop.get());
          continue;
        }
        loops.emplace_back(std::move(loop), std::move(list));
        group = loops.end() - 1;
      }
      if (!item || PyList_Append(group->second.get(), item.get()) < 0) unraisable(o.future.get());
    }
    for (auto& [loop, items] : loops) {
      PyRef scheduled = PyRef::steal(
          PyObject_CallMethodObjArgs(loop.get(), name_call_soon_threadsafe, completer, items.get(), nullptr));
      if (!scheduled) unraisable(loop.get());  // a closed loop: reported, and the futures stay pending
    }
  }

 private:
  std::mutex mutex_;
  std::vector<Finished> pending_;  // guarded by mutex_
  bool delivering_ = false;        // guarded by mutex_
};

// ---- Completion on the loop's thread ----

// Where the loop watches file descriptors (add_reader), outcomes reach it without the interpreter
// lock: the worker queues them on the loop's inbox and signals its eventfd, and the loop's own
// thread completes the futures when it wakes. That is one wake-up per batch, where handing the
// outcome over through call_soon_threadsafe takes the interpreter lock from the loop's thread and
// gives it back. Once the loop has let go of the reader (closed), the inbox refuses outcomes and
// they go through Deliveries, which reports them as it does for any closed loop.
// How long after a job is handed over the loop looks for its outcome itself, awake: about a
// short query's hand-over, run and return on a thread that took it at once. A loop left to sleep
// is woken 15-25 us after the signal, which the look saves; what it spends is the loop's CPU
// while it waits, so it stays within what a sleep and a wake-up cost the loop. The loop looks
// once an outcome has come within kQuick, and stops looking once one came later than kLook; in
// between it keeps to what it did, so a query whose outcome takes about either bound does not
// make it look and not look in turn.
constexpr std::chrono::microseconds kLook{16};
constexpr std::chrono::microseconds kQuick{10};

class Inbox {
 public:
  explicit Inbox(int fd) : fd_(fd) {}
  ~Inbox() { ::close(fd_); }  // outcomes still queued are left behind (see Finished)
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  int fd() const { return fd_; }
  // From a worker: takes `finished` over, or leaves it alone and returns false once closed;
  // `took` is the time since its submission. Outcomes that come while a signal is unread share
  // it, and while the loop looks for them none is needed.
  bool add(Finished& finished, std::chrono::steady_clock::duration took) {
    bool signal;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      pending_.push_back(std::move(finished));
      arrived_.store(true, std::memory_order_release);
      signal = !looking_ && !std::exchange(signalled_, true);
    }
    if (took <= kQuick || took > kLook) quick_.store(took <= kQuick, std::memory_order_relaxed);
    if (signal) this->signal();
    return true;
  }
  // On the loop's thread, before it hands a job over: true when the loop is to look for the
  // outcome itself (look(), scheduled by the caller, or end_look() when it cannot be), which it
  // does while the outcomes have been quick (see kLook) and no look is scheduled already.
  bool will_look(std::chrono::steady_clock::time_point submitted) {
    if (!quick_.load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(mutex_);
    look_until_ = submitted + kLook;
    return !std::exchange(looking_, true);
  }
  // The scheduled look, on the loop's thread: waits, awake, until an outcome has come or the
  // time given has passed, then ends the look with what has come. A short query's outcome is so
  // taken without the loop's thread going to sleep in its selector and being woken: that
  // wake-up takes longer than the query.
  std::vector<Finished> look() {
    std::chrono::steady_clock::time_point until;
    {
      std::lock_guard lock(mutex_);
      until = look_until_;
    }
    while (!arrived_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 16 && !arrived_.load(std::memory_order_acquire); ++i) cpu_relax();
    }
    return end_look();
  }
  // No look follows: from here outcomes signal; the ones that came without a signal are
  // returned, for the loop's thread to complete now.
  std::vector<Finished> end_look() {
    std::lock_guard lock(mutex_);
    looking_ = false;
    return taken();
  }
  // On the loop's thread, when the reader fires: what has come. The signal is read first, so an
  // outcome added after it either comes now or signals again.
  std::vector<Finished> take() {
    uint64_t count;
    (void)!::read(fd_, &count, sizeof count);  // non-blocking: nothing to read is no error here
    std::lock_guard lock(mutex_);
    signalled_ = false;
    return taken();
  }
  // The loop let go: what is queued, and nothing accepted from now on.
  std::vector<Finished> close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return taken();
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  void signal() {
    const uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);  // cannot fail short of a counter at 2^64 - 1
  }
  // With mutex_: the queued outcomes.
  std::vector<Finished> taken() {
    arrived_.store(false, std::memory_order_relaxed);
    return std::exchange(pending_, {});
  }

  const int fd_;
  std::mutex mutex_;
  std::vector<Finished> pending_;    // guarded by mutex_
  std::atomic<bool> arrived_{false};  // !pending_.empty(), written under mutex_, read by look()
  bool signalled_ = false;           // guarded by mutex_: a signal is unread
  bool closed_ = false;              // guarded by mutex_
  bool looking_ = false;             // guarded by mutex_: a look is scheduled or running
  std::chrono::steady_clock::time_point look_until_;  // guarded by mutex_
  std::atomic<bool> quick_{true};    // the loop is to look for outcomes (see kLook)
};

constexpr const char kInboxCapsule[] = "korvane.async_inbox";

std::shared_ptr<Inbox>& inbox_of(PyObject* capsule) {
  return *static_cast<std::shared_ptr<Inbox>*>(PyCapsule_GetPointer(capsule, kInboxCapsule));
}

// Runs deliver(), which holds Python references in C++ objects while it calls Python code,
// unless the interpreter has begun to exit; counted in `entering` meanwhile, so that the exit
// waits for it rather than end the thread inside it (whose unwinding would release them without
// the interpreter). Skipped, the references are left behind.
template <class F>
void unless_exiting(F&& deliver) {
  entering.fetch_add(1);
  if (!interpreter_exiting()) deliver();
  left_delivery();
}

// Completes the futures of `batch`, which came through an inbox, on the loop's thread.
void complete_all(std::vector<Finished>& batch) {
  unless_exiting([&] {
    for (Finished& f : batch) {
      Outgoing o;
      if (take_over(f, o)) complete_future(o.future.get(), o.value.get(), o.context.get(), o.stopper.get(), o.failed);
    }
  });
}

// The reader's callback, on the loop's thread.
PyObject* drain_inbox(PyObject* capsule, PyObject*) {
  std::vector<Finished> batch = inbox_of(capsule)->take();
  complete_all(batch);
  Py_RETURN_NONE;
}

PyMethodDef drain_inbox_def = {"_korvane_drain", &drain_inbox, METH_NOARGS, nullptr};

// The look's callback (see Inbox::will_look), scheduled with call_soon on the loop's thread.
PyObject* look_inbox(PyObject* capsule, PyObject*) {
  std::vector<Finished> batch = inbox_of(capsule)->look();
  complete_all(batch);
  Py_RETURN_NONE;
}

PyMethodDef look_inbox_def = {"_korvane_look", &look_inbox, METH_NOARGS, nullptr};

// The look's capsule only holds the inbox: the reader's, when the loop drops it, closes it.
void free_inbox(PyObject* capsule) { delete &inbox_of(capsule); }

// The capsule goes when the loop drops the reader's callback: at its close, or with the loop.
void inbox_released(PyObject* capsule) {
  auto* held = static_cast<std::shared_ptr<Inbox>*>(PyCapsule_GetPointer(capsule, kInboxCapsule));
  std::vector<Finished> left = (*held)->close();
  delete held;
  if (left.empty()) return;
  // Each meets the loop as it is now, as a worker's outcome would (a closed loop reports it).
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  unless_exiting([&] { Deliveries::deliver_locked(left); });
  PyErr_Restore(type, value, traceback);
}

// The loops with an inbox, each by a weak reference, in this process. A loop type that cannot
// have one (no add_reader, or no weak references) is remembered and served by Deliveries.
struct Watched {
  PyRef loop;  // a weak reference
  std::shared_ptr<Inbox> inbox;
  PyRef look;  // look_inbox, bound to the inbox
};

struct Inboxes {
  pid_t pid = 0;
  std::vector<Watched> loops;
  std::vector<PyRef> without;  // loop types
};

Inboxes& inboxes() {
  static Inboxes* i = new Inboxes;  // never destroyed: it holds Python references
  if (i->pid != this_process()) {  // not ::getpid(): a system call on every query
    // Inherited through fork(): the eventfds are the parent's; the entries are left as they are.
    i = new Inboxes;
    i->pid = this_process();
  }
  return *i;
}

bool watch(PyObject* loop, Inboxes& all);

// Whether the weak reference still points to `o` (nullptr: to anything).
bool refers_to(PyObject* ref, PyObject* o) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* target = nullptr;
  if (PyWeakref_GetRef(ref, &target) <= 0) return false;  // gone (ref is always a weak reference)
  Py_DECREF(target);  // only compared: the object lives on through the reference it had
  return !o || target == o;
#else
  PyObject* target = PyWeakref_GetObject(ref);
  return target != Py_None && (!o || target == o);
#endif
}

// The watched loop `loop` (nullptr: none), after the entries of loops gone or closed are dropped.
const Watched* watched(PyObject* loop, Inboxes& all) {
  std::erase_if(all.loops, [](const Watched& e) { return !refers_to(e.loop.get(), nullptr) || e.inbox->closed(); });
  for (const Watched& e : all.loops) {
    if (refers_to(e.loop.get(), loop)) return &e;
  }
  return nullptr;
}

// The inbox of the running loop, made and watched on first use; null when the loop cannot have
// one (outcomes then go through Deliveries). False with the error set only when memory runs out
// or the loop fails otherwise.
bool inbox_for(PyObject* loop, std::shared_ptr<Inbox>& out, PyObject*& look) {
  Inboxes& all = inboxes();
  for (PyRef& type : all.without) {
    if (type.get() == reinterpret_cast<PyObject*>(Py_TYPE(loop))) return true;
  }
  const Watched* e = watched(loop, all);
  // add_reader runs Python code, inside which a thread may be ended at interpreter exit.
  bool ok = true;
  if (!e) unless_exiting([&] { ok = watch(loop, all) && (e = watched(loop, all), true); });
  if (e) {
    out = e->inbox;
    look = e->look.get();
  }
  return ok;
}

// inbox_for's registration of a new loop.
bool watch(PyObject* loop, Inboxes& all) {
  PyRef ref = PyRef::steal(PyWeakref_NewRef(loop, nullptr));
  PyRef add = ref ? PyRef::steal(PyObject_GetAttrString(loop, "add_reader")) : PyRef();
  if (!ref || !add) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all.without.push_back(PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(loop))));
    return true;
  }
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return true;  // out of descriptors: this query goes the other way
  auto inbox = std::make_shared<Inbox>(fd);
  PyRef callback = bound_callback(inbox, kInboxCapsule, &inbox_released, drain_inbox_def);
  PyRef look = callback ? bound_callback(inbox, kInboxCapsule, &free_inbox, look_inbox_def) : PyRef();
  PyRef fd_obj = PyRef::steal(PyLong_FromLong(fd));
  if (!look || !fd_obj) return false;
  // Registered in an empty context: the loop keeps the reader's for its life, and the caller's
  // would keep the caller's context values alive as long (see stop_when_done).
  PyRef empty = PyRef::steal(PyContext_New());
  if (!empty || PyContext_Enter(empty.get()) < 0) return false;
  PyRef added = PyRef::steal(PyObject_CallFunctionObjArgs(add.get(), fd_obj.get(), callback.get(), nullptr));
  if (PyContext_Exit(empty.get()) < 0) return false;
  if (!added) {
    if (!PyErr_ExceptionMatches(PyExc_NotImplementedError)) return false;
    PyErr_Clear();  // a loop that watches no descriptors (a proactor, say)
    all.without.push_back(PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(loop))));
    return true;
  }
  all.loops.push_back(Watched{std::move(ref), std::move(inbox), std::move(look)});
  return true;
}

// Schedules the loop's look at its inbox, in the empty context (it reads none): true, or false
// with the error set.
bool look_soon(PyObject* loop, PyObject* look) {
  PyObject* args[] = {loop, look, empty_context};
  return static_cast<bool>(PyRef::steal(PyObject_VectorcallMethod(name_call_soon, args, 2, context_keyword)));
}

// ---- The job ----

std::atomic<uint64_t> next_task_id{1};

class AsyncQueryJob final : public WorkerPool::Task {
 public:
  // Takes over one reference each to loop, future, context and stopper.
  AsyncQueryJob(SharedKorvaneDB db, std::string query, std::optional<ParameterMap> params,
                std::shared_ptr<InterruptToken> stop, std::shared_ptr<Inbox> inbox,
                std::chrono::steady_clock::time_point submitted, PyObject* loop, PyObject* future, PyObject* context,
                PyObject* stopper)
      : id_(next_task_id.fetch_add(1)),
        submitted_(submitted),
        db_(std::move(db)),
        stop_(std::move(stop)),
        inbox_(std::move(inbox)),
        query_(std::move(query)),
        params_(std::move(params)),
        loop_(loop),
        future_(future),
        context_(context),
        stopper_(stopper) {}

  void run() override {
    Outcome outcome = [&] {
      EngineWork counted;
      Outcome done = execute();
      // The handle goes before the interpreter lock is taken: if it was the last one, the
      // database closes here, on engine code alone.
      db_.reset();
      params_.reset();
      return done;
    }();
    finished_.emplace(Finished{std::exchange(loop_, nullptr), std::exchange(future_, nullptr),
                               std::exchange(context_, nullptr), std::exchange(stopper_, nullptr), std::move(outcome)});
    // Without an inbox the outcome waits for the interpreter lock, which is no step for
    // hand_over() (see WorkerPool::Task).
    if (!inbox_) Deliveries::get().add(*std::exchange(finished_, std::nullopt));
  }

  // Queues the outcome on the loop's inbox; only when the loop has just let go of it does this
  // take the interpreter lock.
  void hand_over() override {
    if (finished_ && !inbox_->add(*finished_, std::chrono::steady_clock::now() - submitted_)) {
      Deliveries::get().add(std::move(*finished_));
    }
    finished_.reset();
    inbox_.reset();
  }

 private:
  // A cancelled future stops the query at its next batch boundary (before it starts, when it
  // is cancelled while queued); a writing query then rolls its own transaction back, unless it
  // had committed already.
  Outcome execute() {
    korvane_common::InterruptScope scope(stop_.get());
    try {
      if (stop_->requested()) return Failure{PyExc_KeyboardInterrupt, {}};
      korvane_common::Result<QueryResult> result = with_shared_db(db_, [&](KorvaneDB& db) {
        return params_ ? db.execute_with_params(query_, std::move(*params_)) : db.execute(query_);
      });
      if (!result) {
        PyKorvaneError error = PyKorvaneError::from(std::move(result.error()));
        return Failure{error.python_type(), error.message()};
      }
      result->read_pin().release();  // rows only: nothing is read from the store afterwards
      return std::make_shared<const QueryResult>(std::move(*result));
    } catch (const RaiseLater& e) {
      return Failure{e.type, e.message};
    } catch (const std::bad_alloc&) {
      return Failure{PyExc_MemoryError, {}};
    } catch (const std::exception& e) {
      return internal_failure(e.what());
    }
    // Nothing else is thrown here; thread cancellation goes through (see guard in binding.hpp).
  }

  Failure internal_failure(std::string_view what) const {
    std::string message = "task " + std::to_string(id_) + " failed with message ";
    korvane_common::append_quoted(message, what);
    return Failure{PyExc_RuntimeError, std::move(message)};
  }

  const uint64_t id_;
  const std::chrono::steady_clock::time_point submitted_;
  SharedKorvaneDB db_;
  const std::shared_ptr<InterruptToken> stop_;
  std::shared_ptr<Inbox> inbox_;  // null: delivered through Deliveries
  const std::string query_;
  std::optional<ParameterMap> params_;
  // Owned references, handed on with the outcome (see Finished).
  PyObject* loop_;
  PyObject* future_;
  PyObject* context_;
  PyObject* stopper_;
  std::optional<Finished> finished_;  // from run() to hand_over(), when it goes to the inbox
};

}  // namespace

PyRef execute_async(const SharedKorvaneDB& db, Args& args) {
  std::optional<std::string_view> query = args.str(0);
  if (!query) return {};
  std::optional<ParameterMap> params;
  if (!parameters_arg(args, 1, params)) return {};
  if (!bridge_ready()) return {};
  PyRef loop = PyRef::steal(PyObject_CallNoArgs(get_running_loop));  // RuntimeError without a running loop
  if (!loop) return {};
  PyRef context = PyRef::steal(PyContext_CopyCurrent());
  if (!context) return {};
  auto stop = std::make_shared<InterruptToken>();
  PyRef future = new_future(loop.get(), stop);
  if (!future) return {};
  PyRef stops = stop_when_done(future.get());
  if (!stops) return {};
  WorkerPool* workers = pool();
  if (!workers) return {};
  std::shared_ptr<Inbox> inbox;
  PyObject* look = nullptr;
  if (!inbox_for(loop.get(), inbox, look)) return {};
  const auto submitted = std::chrono::steady_clock::now();
  if (inbox && inbox->will_look(submitted) && !look_soon(loop.get(), look)) {
    // Outcomes queued meanwhile had their signal; they are completed now all the same.
    std::vector<Finished> came = inbox->end_look();
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    complete_all(came);
    PyErr_Restore(type, value, traceback);
    return {};
  }
  PyRef result = future;
  workers->submit(std::make_unique<AsyncQueryJob>(db, std::string(*query), std::move(params), std::move(stop),
                                                  std::move(inbox), submitted, loop.release(), future.release(),
                                                  context.release(), stops.release()));
  return result;
}

}  // namespace korvane
