// korvane.KorvaneDB: the Python object that owns one database. It holds a SharedKorvaneDB, the
// shared handle on a reader-writer lock around the engine's KorvaneDB; every object made from the
// database that must see live data holds a clone, and the engine database is closed and destroyed
// when the last clone goes.
//
// One database per directory in the process: opening a path whose database is still alive (held by
// any handle) returns a handle on that same database, marked open again if it was closed, so
// `db = korvane.KorvaneDB(path)` can be run again while the old object lives; close() on any
// handle closes it for all. Another process gets the engine's "in use" I/O error.
//
// Locking: Python code takes the database lock only in shared mode (the engine serialises its own
// changes), so it never waits on it. No Python code runs while it is held: every member converts
// its arguments (property values included) first, takes the lock for the engine calls alone, and
// builds its Python result after releasing it. Queries, and writes to a database with a log, give
// the interpreter lock away for the engine work (engine_call.hpp), so the handle and everything
// the engine call reads are shared between threads meanwhile: none of it is a Python object. Lock order: the registry of open directories (taken
// alone, only while opening and while the last handle of a database goes), then this lock, then
// the engine's own (engine/database.hpp).
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>  // std::shared_lock
#include <utility>

#include <sys/types.h>

#include "common/utils/rw_lock.hpp"
#include "engine/database.hpp"
#include "python/bridges/kept_copies.hpp"
#include "python/binding.hpp"
#include "python/engine_call.hpp"

namespace korvane {

// The engine database behind its lock. Never copied; reached through SharedKorvaneDB. Its
// destruction closes and releases the engine database, then takes it out of the registry. The
// lock is only ever taken shared (see above), so the engine's compact lock serves: one atomic
// operation to take and one to release, on every call that reaches the engine.
// The process this one is, kept current across fork() (no system call).
pid_t this_process();

// The text of the error every call on a database inherited through fork() raises.
inline constexpr const char kInheritedDatabase[] = "database opened in another process; open it again in this one";

struct LockedKorvaneDB {
  korvane_common::RwLock mutex;
  std::shared_ptr<korvane_engine::KorvaneDB> db;  // never null
  KeptCopies copies;  // the algorithms' last graph copies
  // The process that opened it. A child made by fork() inherits the object but not the right to
  // use it: the log and its order belong to the parent, so every call in the child is refused,
  // and the child never closes it (that would write to the parent's log).
  pid_t pid = this_process();
  bool logged = false;  // it has a log: its writes are worth releasing the interpreter lock for

  LockedKorvaneDB() = default;
  LockedKorvaneDB(const LockedKorvaneDB&) = delete;
  LockedKorvaneDB& operator=(const LockedKorvaneDB&) = delete;
  ~LockedKorvaneDB();
};

using SharedKorvaneDB = std::shared_ptr<LockedKorvaneDB>;

// Runs `work(db)` with the database lock held in shared mode and returns what it returns. `work`
// must run no Python code (it is engine work on engine data only).
// In a process that did not open the database (a child made by fork()), throws RaiseLater with
// kInheritedDatabase instead: the member's guard raises it as RuntimeError.
template <class F>
auto with_shared_db(const SharedKorvaneDB& shared, F&& work) {
  if (shared->pid != this_process()) throw RaiseLater{PyExc_RuntimeError, kInheritedDatabase};
  std::shared_lock lock(shared->mutex);
  return work(*shared->db);
}

// with_shared_db for a direct write: the interpreter lock is released meanwhile when the
// database has a log (the write may wait for the log's lock and its fsync); a write to memory
// alone is too short to give the interpreter away for. A write is not stopped by Ctrl-C once it
// has begun (engine_call.hpp); one that came before raises KeyboardInterrupt (PythonErrorSet)
// before anything is written.
template <class F>
auto with_shared_db_writing(const SharedKorvaneDB& shared, F&& work) {
  Interruptible unstoppable{Interruptible::Unstoppable{}};
  if (!unstoppable.begin()) throw PythonErrorSet{};
  if (!shared->logged) return with_shared_db(shared, std::forward<F>(work));
  WithoutGil released;
  return with_shared_db(shared, std::forward<F>(work));
}

// with_shared_db_writing for a direct write that logs `records` change records (a creation, a
// property set or removal): the interpreter lock is kept when the write will not wait (no fsync
// to wait for, no other write in progress).
// Handing the lock to another thread and taking it back costs more than such a write (a buffered
// write() and the store's change, a few microseconds), and with threads writing at once that
// hand-over is what caps their throughput. A write that may wait still lets the interpreter run
// meanwhile; when the hint misses (another write began just after it was taken), this one waits
// with the lock kept, for that one write.
template <class F>
auto with_shared_db_logging(const SharedKorvaneDB& shared, uint64_t records, F&& work) {
  Interruptible unstoppable{Interruptible::Unstoppable{}};
  if (!unstoppable.begin()) throw PythonErrorSet{};
  // A child made by fork() asks nothing of the inherited writer (its locks may be held for good).
  if (!shared->logged || shared->pid != this_process() || !shared->db->direct_write_may_wait(records))
    return with_shared_db(shared, std::forward<F>(work));
  WithoutGil released;
  return with_shared_db(shared, std::forward<F>(work));
}

// Stops and waits for the engine work still running on other threads (drain_engine_work), then
// flushes and fsyncs the log of every database at a path that is still alive. Registered with
// Py_AtExit: it runs after the interpreter has finished and calls no Python API.
void sync_open_databases();

// The converted entries of a parameter dict (a dict or subclass) into `out`: keys must be str
// (else TypeError), values convert through PyValue::from_py (else ValueError). False with the
// Python error set on the first failure.
bool parameters_from_py(PyObject* dict, korvane_engine::ParameterMap& out);
// The parameters argument at `i`: none when omitted or None (the query then runs without
// substitution), else the converted dict, even an empty one. False with the Python error set when
// it is not a dict or an entry does not convert.
bool parameters_arg(Args& args, size_t i, std::optional<korvane_engine::ParameterMap>& out);

struct PyKorvaneDB {
  SharedKorvaneDB inner;

  static PyTypeObject* type();  // korvane.KorvaneDB
};

}  // namespace korvane
