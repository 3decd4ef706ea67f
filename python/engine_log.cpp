#include "python/engine_log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/utils/log.hpp"
#include "python/binding.hpp"

namespace korvane {
namespace {

using korvane_common::LogLevel;

// Events beyond this many, unread, are counted instead of kept (a quiet main thread must not let
// a worker's events grow without bound).
constexpr size_t kMaxQueued = 10000;

struct EventQueue {
  std::mutex mutex;
  std::deque<std::pair<LogLevel, std::string>> events;  // guarded by mutex
  size_t dropped = 0;                                    // guarded by mutex
  bool scheduled = false;  // a pending call is on its way; guarded by mutex
};

// Never destroyed: an event may come from a worker thread at any moment, process exit included.
EventQueue& queue() {
  static EventQueue* q = new EventQueue;
  return *q;
}

int drain_pending(void*) {
  forward_engine_log();
  return 0;
}

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARNING";
    case LogLevel::Error: return "ERROR";
  }
  return "WARNING";
}

// An event `logging` can no longer take (the interpreter has finished), as one line on the
// standard error, in logging's plain form "LEVEL:korvane:message". Warnings and errors only, as
// `logging` shows with nothing configured: what a sync at exit reports must not go unseen.
void write_to_stderr(LogLevel level, std::string_view message) {
  if (level != LogLevel::Warn && level != LogLevel::Error) return;
  std::string line = std::string(level_name(level)) + ":korvane:";
  for (const char c : message) {
    if (c == '\n') line += "\\n";
    else line += c;
  }
  line += '\n';
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n > 0) done += static_cast<size_t>(n);
    else if (n < 0 && errno == EINTR) continue;
    else return;
  }
}

void sink(LogLevel level, std::string_view message) {
  EventQueue& q = queue();
  std::lock_guard lock(q.mutex);
  if (!Py_IsInitialized()) {
    write_to_stderr(level, message);
    return;
  }
  if (q.events.size() < kMaxQueued) {
    q.events.emplace_back(level, std::string(message));
  } else {
    ++q.dropped;
  }
  // Events the interpreter's finalisation leaves unread go to the standard error at the end.
  if (!q.scheduled) q.scheduled = Py_AddPendingCall(&drain_pending, nullptr) == 0;
}

int python_level(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return 10;
    case LogLevel::Info: return 20;
    case LogLevel::Warn: return 30;
    case LogLevel::Error: return 40;
  }
  return 30;
}

// logging.getLogger("korvane"), imported on first use (importing the module imports nothing).
PyRef logger() {
  static PyObject* cached = nullptr;  // kept for the life of the process
  if (cached) return PyRef::borrow(cached);
  PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
  if (!logging) return {};
  PyRef got = PyRef::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "korvane"));
  if (!got) return {};
  cached = PyRef(got).release();
  return got;
}

void emit(PyObject* log, int level, std::string_view message) {
  // A path in a message need not be UTF-8.
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  PyRef done = text ? PyRef::steal(PyObject_CallMethod(log, "log", "iO", level, text.get())) : PyRef();
  if (!done) PyErr_WriteUnraisable(log);
}

}  // namespace

void install_engine_log() { korvane_common::set_log_sink(&sink); }

void forward_engine_log() {
  std::deque<std::pair<LogLevel, std::string>> events;
  size_t dropped = 0;
  {
    EventQueue& q = queue();
    std::lock_guard lock(q.mutex);
    events.swap(q.events);
    std::swap(dropped, q.dropped);
    q.scheduled = false;
  }
  if (events.empty() && dropped == 0) return;
  // The caller may be raising an exception of its own; it is kept across the handlers.
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* raised = PyErr_GetRaisedException();
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
#endif
  PyRef log = logger();
  if (!log) {
    PyErr_WriteUnraisable(nullptr);
  } else {
    for (const auto& [level, message] : events) emit(log.get(), python_level(level), message);
    if (dropped) {
      emit(log.get(), 30, std::to_string(dropped) + " further korvane log events were dropped unread");
    }
  }
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(raised);
#else
  PyErr_Restore(type, value, traceback);
#endif
}

void write_unforwarded_engine_log() {
  EventQueue& q = queue();
  std::lock_guard lock(q.mutex);
  for (const auto& [level, message] : q.events) write_to_stderr(level, message);
  q.events.clear();
  if (q.dropped) write_to_stderr(LogLevel::Warn, std::to_string(q.dropped) + " further korvane log events were dropped unread");
  q.dropped = 0;
}

}  // namespace korvane
