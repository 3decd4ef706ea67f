// korvane.Transaction: one explicit transaction, returned by KorvaneDB.begin_transaction. It owns
// the engine Session that holds the transaction, behind a mutex, and a clone of the database
// handle, so it keeps the database alive and usable after the KorvaneDB object is released.
//
// It is active while neither `committed` nor `rolled_back` is set; a successful commit or rollback
// sets one and drops the session. A transaction that is collected while still active is rolled
// back (as closing the database rolls back every open one), so abandoned work never lingers.
//
// Locks: the database lock (shared) first, then the session mutex, which is never waited on with
// the interpreter lock held; no Python code runs under either (parameters are converted first,
// result objects made after both are released).
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "engine/session.hpp"
#include "python/binding.hpp"
#include "python/database.hpp"

namespace korvane {

struct PyTransaction {
  struct Slot {
    std::mutex mutex;
    std::optional<korvane_engine::Session> session;  // guarded by mutex
  };

  SharedKorvaneDB db;
  std::unique_ptr<Slot> slot;  // boxed: the mutex does not move; null only once moved from
  bool committed = false;
  bool rolled_back = false;
  // Parameter conversions of execute() in progress (they run Python code, which may call back
  // into this transaction): commit and rollback are refused meanwhile, as a re-entrant call.
  // They are not exclusive members otherwise, so that a commit from another thread waits for a
  // query running without the interpreter lock instead of failing.
  int converting = 0;

  PyTransaction(SharedKorvaneDB db, korvane_engine::Session session);
  PyTransaction(PyTransaction&&) noexcept = default;
  PyTransaction& operator=(PyTransaction&&) noexcept = default;
  ~PyTransaction();  // rolls back a transaction still open in the session

  static PyTypeObject* type();  // korvane.Transaction (not a module attribute)
};

}  // namespace korvane
