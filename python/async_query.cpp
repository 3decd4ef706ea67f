#include "python/async_query.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/types/value.hpp"
#include "python/async_query_result.hpp"
#include "python/errors.hpp"
#include "python/worker_pool.hpp"

namespace korvane {
namespace {

using korvane_engine::KorvaneDB;
using korvane_engine::ParameterMap;
using korvane_engine::QueryResult;

// ---- Interpreter exit ----

std::atomic<bool> exiting{false};

PyObject* mark_exiting(PyObject*, PyObject*) {
  exiting.store(true);
  Py_RETURN_NONE;
}

PyMethodDef mark_exiting_def = {"_korvane_async_exit", &mark_exiting, METH_NOARGS, nullptr};

bool interpreter_exiting() {
  if (exiting.load()) return true;
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// ---- Python objects the bridge uses, made once and kept for the process ----

PyObject* get_running_loop = nullptr;  // asyncio.get_running_loop
PyObject* completer = nullptr;         // complete_future below, as a Python callable
PyObject* context_kwname = nullptr;    // ("context",)

// On the loop thread: completer(future, setter, value) calls setter(value) unless the future is
// done already (cancelled while the completion was on its way).
PyObject* complete_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "completer takes 3 arguments");
    return nullptr;
  }
  PyRef done = PyRef::steal(PyObject_CallMethod(args[0], "done", nullptr));
  if (!done) return nullptr;
  const int is_done = PyObject_IsTrue(done.get());
  if (is_done < 0) return nullptr;
  if (is_done) Py_RETURN_NONE;
  return PyObject_CallOneArg(args[1], args[2]);
}

PyMethodDef completer_def = {"_korvane_complete", reinterpret_cast<PyCFunction>(&complete_future), METH_FASTCALL,
                             nullptr};

// Looks up what the bridge needs on first use; false with the Python error set.
bool bridge_ready() {
  if (get_running_loop) return true;
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return false;
  PyRef loop_fn = PyRef::steal(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
  PyRef complete = PyRef::steal(PyCFunction_New(&completer_def, nullptr));
  PyRef kwnames = PyRef::steal(Py_BuildValue("(s)", "context"));
  if (!loop_fn || !complete || !kwnames) return false;
  completer = complete.release();
  context_kwname = kwnames.release();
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
  WorkerPool* p = WorkerPool::get();
  if (!p) raise(PyExc_RuntimeError, "Internal error: cannot start a thread for asynchronous queries");
  return p;
}

// ---- The job ----

// What the awaiting code receives when the query failed: the exception type (a static object)
// and its message.
struct Failure {
  PyObject* type;
  std::string message;
};

std::atomic<uint64_t> next_task_id{1};

class AsyncQueryJob final : public WorkerPool::Task {
 public:
  // Takes over one reference each to loop, future and context.
  AsyncQueryJob(SharedKorvaneDB db, std::string query, std::optional<ParameterMap> params, PyObject* loop,
                PyObject* future, PyObject* context)
      : id_(next_task_id.fetch_add(1)),
        db_(std::move(db)),
        query_(std::move(query)),
        params_(std::move(params)),
        loop_(loop),
        future_(future),
        context_(context) {}

  void run() override {
    std::variant<std::shared_ptr<const QueryResult>, Failure> outcome = execute();
    // The handle goes before the interpreter lock is taken: if it was the last one, the database
    // closes here, on engine code alone.
    db_.reset();
    params_.reset();
    complete(std::move(outcome));
  }

 private:
  std::variant<std::shared_ptr<const QueryResult>, Failure> execute() {
    try {
      korvane_common::Result<QueryResult> result = with_shared_db(db_, [&](KorvaneDB& db) {
        return params_ ? db.execute_with_params(query_, std::move(*params_)) : db.execute(query_);
      });
      if (!result) {
        PyKorvaneError error = PyKorvaneError::from(std::move(result.error()));
        return Failure{error.python_type(), error.message()};
      }
      return std::make_shared<const QueryResult>(std::move(*result));
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (const std::bad_alloc&) {
      return Failure{PyExc_MemoryError, {}};
    } catch (const std::exception& e) {
      return internal_failure(e.what());
    } catch (...) {
      return internal_failure("unknown exception");
    }
  }

  Failure internal_failure(std::string_view what) const {
    std::string message = "task " + std::to_string(id_) + " failed with message ";
    korvane_common::append_quoted(message, what);
    return Failure{PyExc_RuntimeError, std::move(message)};
  }

  void complete(std::variant<std::shared_ptr<const QueryResult>, Failure> outcome) {
    if (interpreter_exiting()) return;  // the references are left behind on purpose
    // This thread keeps its Python thread state from one job to the next (one extra hold of it
    // is never released), so a completion does not make and destroy one each time.
    thread_local bool thread_state_kept = false;
    const PyGILState_STATE gil = PyGILState_Ensure();
    if (!thread_state_kept) {
      (void)PyGILState_Ensure();
      thread_state_kept = true;
    }
    if (!interpreter_exiting()) {
      PyRef loop = PyRef::steal(std::exchange(loop_, nullptr));
      PyRef future = PyRef::steal(std::exchange(future_, nullptr));
      PyRef context = PyRef::steal(std::exchange(context_, nullptr));
      deliver(loop.get(), future.get(), context.get(), std::move(outcome));
    }
    PyGILState_Release(gil);
  }

  // With the interpreter lock: schedules setter(value) on the loop unless the future is done.
  static void deliver(PyObject* loop, PyObject* future, PyObject* context,
                      std::variant<std::shared_ptr<const QueryResult>, Failure> outcome) {
    PyRef done = PyRef::steal(PyObject_CallMethod(future, "done", nullptr));
    if (!done) return unraisable(future);
    const int is_done = PyObject_IsTrue(done.get());
    if (is_done < 0) return unraisable(future);
    if (is_done) return;  // cancelled: the outcome is dropped

    PyRef value;
    bool failed = std::holds_alternative<Failure>(outcome);
    if (!failed) {
      value = make_instance(AsyncQueryResult{std::move(std::get<0>(outcome))});
    } else {
      const Failure& f = std::get<Failure>(outcome);
      PyRef message = f.message.empty() && f.type == PyExc_MemoryError ? PyRef() : str_from_utf8(f.message);
      value = PyRef::steal(message ? PyObject_CallOneArg(f.type, message.get()) : PyObject_CallNoArgs(f.type));
    }
    if (!value) {
      // The object could not be made (memory): the awaiting code gets that error instead.
      failed = true;
      value = take_exception();
      if (!value) return;
    }
    PyRef setter = PyRef::steal(PyObject_GetAttrString(future, failed ? "set_exception" : "set_result"));
    if (!setter) return unraisable(future);
    PyObject* call[] = {loop, completer, future, setter.get(), value.get(), context};
    PyRef scheduled = PyRef::steal(PyObject_VectorcallMethod(str_call_soon_threadsafe(), call, 5, context_kwname));
    if (!scheduled) unraisable(loop);  // a closed loop: reported, and the future stays pending
  }

  static PyObject* str_call_soon_threadsafe() {
    static PyObject* name = PyUnicode_InternFromString("call_soon_threadsafe");  // kept for the process
    return name;
  }

  static void unraisable(PyObject* where) { PyErr_WriteUnraisable(where); }

  const uint64_t id_;
  SharedKorvaneDB db_;
  const std::string query_;
  std::optional<ParameterMap> params_;
  // Owned references, released only with the interpreter lock (never by the destructor, which
  // runs without it): left behind when the job ends during interpreter exit.
  PyObject* loop_;
  PyObject* future_;
  PyObject* context_;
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
  PyRef future = PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return {};
  WorkerPool* workers = pool();
  if (!workers) return {};
  PyRef result = future;
  workers->submit(std::make_unique<AsyncQueryJob>(db, std::string(*query), std::move(params), loop.release(),
                                                  future.release(), context.release()));
  return result;
}

}  // namespace korvane
