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
// builds its Python result after releasing it. Lock order: the registry of open directories (taken
// alone, only while opening and while the last handle of a database goes), then this lock, then
// the engine's own (engine/database.hpp).
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>  // std::shared_lock

#include "common/utils/rw_lock.hpp"
#include "engine/database.hpp"
#include "python/bridges/kept_copies.hpp"
#include "python/binding.hpp"

namespace korvane {

// The engine database behind its lock. Never copied; reached through SharedKorvaneDB. Its
// destruction closes and releases the engine database, then takes it out of the registry. The
// lock is only ever taken shared (see above), so the engine's compact lock serves: one atomic
// operation to take and one to release, on every call that reaches the engine.
struct LockedKorvaneDB {
  korvane_common::RwLock mutex;
  std::shared_ptr<korvane_engine::KorvaneDB> db;  // never null
  KeptCopies copies;  // the algorithms' last graph copies

  LockedKorvaneDB() = default;
  LockedKorvaneDB(const LockedKorvaneDB&) = delete;
  LockedKorvaneDB& operator=(const LockedKorvaneDB&) = delete;
  ~LockedKorvaneDB();
};

using SharedKorvaneDB = std::shared_ptr<LockedKorvaneDB>;

// Runs `work(db)` with the database lock held in shared mode and returns what it returns. `work`
// must run no Python code (it is engine work on engine data only).
template <class F>
auto with_shared_db(const SharedKorvaneDB& shared, F&& work) {
  std::shared_lock lock(shared->mutex);
  return work(*shared->db);
}

// Flushes and fsyncs the log of every database at a path that is still alive. Registered with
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
