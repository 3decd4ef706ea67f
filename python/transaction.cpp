#include "python/transaction.hpp"

#include <string>
#include <utility>

#include "python/errors.hpp"
#include "python/query_result.hpp"

namespace korvane {
namespace {

using korvane_common::Result;
using korvane_common::Status;
using korvane_engine::KorvaneDB;
using korvane_engine::Session;

bool completed(const PyTransaction& self) { return self.committed || self.rolled_back; }

enum class Finish { Commit, Rollback };

// commit and rollback: the guards, then the session's own step; the session goes (and the flag is
// set) only when that step succeeds. Both run without the interpreter lock (a commit waits for
// the log's fsync), so another thread may finish the transaction meanwhile: the one that finds
// the session gone reports it as completed.
PyRef finish(PyTransaction& self, Finish how) {
  if (self.converting > 0) {
    detail::borrow_failed(object_of(self), true);
    return {};
  }
  if (completed(self)) return raise(PyExc_RuntimeError, "Transaction already completed");
  // Not stopped by Ctrl-C once begun: a commit runs to its end (engine_call.hpp).
  Interruptible unstoppable{Interruptible::Unstoppable{}};
  if (!unstoppable.begin()) return {};
  bool gone = false;
  Status st = [&] {
    WithoutGil released;
    return with_shared_db(self.db, [&](KorvaneDB&) -> Status {
      std::lock_guard lock(self.slot->mutex);
      std::optional<Session>& session = self.slot->session;
      if (!session) {
        gone = true;
        return Status{};
      }
      Status done = how == Finish::Commit ? session->commit() : session->rollback();
      if (done) session.reset();
      return done;
    });
  }();
  if (gone) return raise(PyExc_RuntimeError, "Transaction already completed");
  if (!st) return raise(std::move(st.error()));
  (how == Finish::Commit ? self.committed : self.rolled_back) = true;
  return none();
}

PyRef tx_commit(PyTransaction& self) { return finish(self, Finish::Commit); }
PyRef tx_rollback(PyTransaction& self) { return finish(self, Finish::Rollback); }

PyRef tx_execute(PyTransaction& self, Args& args) {
  std::optional<std::string_view> query = args.str(0);
  if (!query) return {};
  std::optional<PyObject*> dict;
  if (!args.none_or_missing(1)) {
    dict = args.dict(1);
    if (!dict) return {};
  }
  if (completed(self)) return raise(PyExc_RuntimeError, "Cannot execute on completed transaction");
  // Converted before any lock: conversion runs Python code, which may use this transaction or
  // its database. (The session can only be gone once a flag is set, so checking for it later
  // changes no outcome.)
  std::optional<korvane_engine::ParameterMap> params;
  if (dict) {
    params.emplace();
    struct Converting {
      int& n;
      explicit Converting(int& count) : n(++count) {}
      ~Converting() { --n; }
    } converting(self.converting);
    if (!parameters_from_py(*dict, *params)) return {};
  }
  bool no_session = false;
  // Without the interpreter lock, stoppable by Ctrl-C (engine_call.hpp) until its writes join the
  // transaction; a query stopped so is taken back whole, as any failed query is.
  Result<PyQueryResult> done = engine_call([&] {
    return with_shared_db(self.db, [&](KorvaneDB& db) -> Result<PyQueryResult> {
      std::lock_guard lock(self.slot->mutex);
      std::optional<Session>& session = self.slot->session;
      if (!session) {
        no_session = true;
        return PyQueryResult{};
      }
      Result<korvane_engine::QueryResult> result =
          params ? session->execute_with_params(*query, std::move(*params)) : session->execute(*query);
      if (!result) return korvane_common::fail(std::move(result.error()));
      // Nodes and edges are looked up as the transaction sees them.
      return PyQueryResult::from_result(std::move(*result), *db.store(), session->read_view());
    });
  });
  if (no_session) return raise(PyExc_RuntimeError, "Transaction session not available");
  if (!done) return raise(std::move(done.error()));
  return make_instance(std::move(*done));
}

PyRef tx_is_active(const PyTransaction& self) { return boolean(!completed(self)); }

PyRef tx_enter(PyTransaction& self) { return PyRef::borrow(object_of(self)); }

PyRef tx_exit(PyTransaction& self, Args& args) {
  if (!completed(self)) {
    const bool raised = args[0] != Py_None;
    if (!finish(self, raised ? Finish::Rollback : Finish::Commit)) return {};
  }
  return boolean(false);  // an exception raised in the block propagates
}

PyRef tx_repr(const PyTransaction& self) {
  const char* status = self.committed ? "committed" : self.rolled_back ? "rolled_back" : "active";
  return str_from_utf8(std::string("Transaction(status=") + status + ")");
}

constexpr const char kTransactionDoc[] =
    "Transaction wrapper.\n"
    "\n"
    "Use this as a context manager for transactional operations:\n"
    "\n"
    "```python\n"
    "with db.begin_transaction() as tx:\n"
    "    tx.execute(\"INSERT (:Person {name: 'Alice'})\")\n"
    "    tx.commit()\n"
    "```\n"
    "\n"
    "Changes are isolated until commit and automatically rolled back on exception.\n"
    "\n"
    "Only the existence of nodes and edges is isolated: properties and labels are not versioned.\n"
    "A transaction that began before another one committed the deletion of a node still sees that\n"
    "node whole, with its properties, labels and edges, until it ends. (Queries cannot change the\n"
    "properties or labels of elements that already exist.) A transaction that is released while still active, or is\n"
    "still open when its database is closed, is rolled back.";

constexpr const char kCommitDoc[] =
    "Commit the transaction.\n"
    "\n"
    "Makes all changes permanent. Raises an error if the transaction is\n"
    "already completed or if there's a write-write conflict.";

constexpr const char kExecuteDoc[] =
    "Execute a query within this transaction.\n"
    "\n"
    "All queries executed through this method see the same snapshot\n"
    "and their changes are isolated until commit.";

const Member kTransactionMembers[] = {
    // Shared: these wait for a query of another thread on the session mutex rather than fail.
    method<&tx_commit>("commit", "($self)", kCommitDoc),
    method<&tx_rollback>("rollback", "($self)", "Rollback the transaction.\n\nDiscards all changes made within this transaction."),
    method<&tx_execute>("execute", "($self, query, params=None)", kExecuteDoc),
    property<&tx_is_active>("is_active", "Check if transaction is active."),
    method<&tx_enter>("__enter__", "($self)", ""),
    method<&tx_exit>("__exit__", "($self, exc_type, _exc_val, _exc_tb)", ""),
    repr_slot<&tx_repr>(),
};

const ClassDef kTransactionClass{"Transaction", kTransactionDoc, kTransactionMembers};

}  // namespace

PyTransaction::PyTransaction(SharedKorvaneDB db_handle, Session session)
    : db(std::move(db_handle)), slot(std::make_unique<Slot>()) {
  slot->session.emplace(std::move(session));
  // A commit that fails leaves the object active as Python sees it but without a transaction:
  // its queries must fail then, never run as writes of their own.
  slot->session->run_only_in_transactions();
}

PyTransaction::~PyTransaction() {
  if (!slot || !db || db->pid != this_process()) return;
  // Collected while active: nothing else can reach the object any more, so the session mutex is
  // free. Rolling back is engine work only (no Python), as a close does.
  with_shared_db(db, [&](KorvaneDB&) {
    std::lock_guard lock(slot->mutex);
    if (slot->session && slot->session->current_tx()) (void)slot->session->rollback();
  });
}

PyTypeObject* PyTransaction::type() { return type_object<PyTransaction>(kTransactionClass); }

}  // namespace korvane
