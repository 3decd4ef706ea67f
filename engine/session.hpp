// Session: the context queries run in. It holds the graph store, the transaction manager and at
// most one open transaction, and drives a query through its stages in a fixed order: translation
// (lexer and parser included), parameter substitution when a map is given, binding, filter
// push-down, the choice of the read view, planning and execution. The first stage that fails
// ends the query with its error; nothing later runs. A failed query leaves nothing behind: inside
// a transaction it is one statement, whose changes join the transaction when it succeeds and are
// taken back when it fails or is stopped, the transaction then as it was before the query (see
// end_statement); a query that writes outside one runs in a transaction of its own, committed
// when it succeeds and rolled back when it fails. A session of a database takes the plans of texts run before from
// the database's statement cache (engine/query/statement_cache.hpp): the stages up to push-down
// are then skipped, with the same outcome.
//
// Read view: one per query, taken after push-down and before planning, and handed to every
// operator and the expression evaluator. Inside a transaction it is the transaction's start epoch
// (the current epoch when the manager does not know the transaction) with the transaction's id;
// outside one, the current epoch (with the query's own transaction when it writes). Commits made
// elsewhere while a query runs therefore do not change what it sees.
//
// A session never begins, commits or aborts a transaction by itself, and is driven by one thread
// at a time (callers that share one guard it with a mutex). Several sessions may run on one store
// and manager at once: those do their own locking.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "adapters/storage/wal/record.hpp"
#include "common/mvcc/version_chain.hpp"
#include "common/types/id.hpp"
#include "common/utils/error.hpp"
#include "core/graph/lpg/lpg_store.hpp"
#include "engine/query/parameters.hpp"
#include "engine/query_result.hpp"
#include "engine/transaction_manager.hpp"

namespace korvane_engine {

class KorvaneDB;
class QueryWriter;

class Session {
 public:
  // A session without a transaction over the database's store and manager (both never null).
  // Queries that write serialise with `database` (when given) and log into it (see
  // QueryProcessor::database); the database must outlive the session.
  Session(std::shared_ptr<korvane_core::LpgStore> store, std::shared_ptr<TransactionManager> tx_manager,
          KorvaneDB* database = nullptr);

  // Runs the query; parameters are not substituted, so one that is used fails in the planner.
  korvane_common::Result<QueryResult> execute(std::string_view query);
  // Runs the query with the parameters substituted right after translation; a parameter the map
  // lacks fails with "Missing parameter: ${}" (the outermost one first).
  korvane_common::Result<QueryResult> execute_with_params(std::string_view query, ParameterMap params);

  // Fails with "Transaction already active" while the session holds one.
  korvane_common::Status begin_transaction();
  // Both take the transaction out of the session first, so the session holds none afterwards,
  // whatever follows; without one they fail with "No active transaction". Commit appends the
  // transaction's records with its Commit to the log as one write and then makes its changes
  // visible at once (see commit_transaction); rollback undoes them and logs nothing. A commit
  // that fails (a write-write conflict, a failed append) is rolled back before its error is
  // returned.
  korvane_common::Status commit();
  korvane_common::Status rollback();

  std::optional<korvane_common::TxId> current_tx() const { return current_tx_; }
  // From now on the session runs queries only inside a transaction; without one they fail with
  // "No active transaction" (a session that stands for one transaction, whose queries must never
  // become writes of their own once it has ended).
  void run_only_in_transactions() { transaction_only_ = true; }
  // The view the next query would read through (see the file comment).
  korvane_common::ReadView read_view() const;
  // The log records of the writes the open transaction's queries made, in the order applied
  // (appended when the transaction commits; dropped when it rolls back).
  std::vector<korvane_adapters::WalRecord>& held_back_records() { return held_back_; }

 private:
  korvane_common::Result<QueryResult> run(std::string_view query, const ParameterMap* params);

  std::optional<korvane_common::TxId> current_tx_;
  std::shared_ptr<korvane_core::LpgStore> store_;
  std::shared_ptr<TransactionManager> tx_manager_;
  KorvaneDB* database_;
  std::vector<korvane_adapters::WalRecord> held_back_;
  bool transaction_only_ = false;
};

// Ends an active transaction in the manager and undoes its changes in the store (what a
// session's rollback does once it has taken the transaction out): the properties it overwrote
// get their old values back (while they still hold what it wrote), its pending creations go and
// its pending deletions are cleared. Fails as TransactionManager::abort does, touching nothing,
// when the transaction is not active. The caller holds the database's write mutex, if any.
korvane_common::Status roll_back(korvane_core::LpgStore& store, TransactionManager& tx_manager,
                                 korvane_common::TxId tx);
// Ends one writing query of the active transaction tx, under the database's write mutex, which
// its writer holds: a query that succeeded and whose work was not asked to stop by then (its
// commit point, commit_point in common/utils/interrupt.hpp: a request after it is too late) joins
// the transaction, its writes added to tx's write set and its records to `held_back` (when
// given). A query that failed, was asked to stop (Error::interrupted() is returned) or cannot join
// (memory, or tx no longer active: that error is returned) is taken back: what it created goes,
// what it deleted is no longer deleted by tx, the properties it overwrote get their old values
// back, and tx is as it was before the query, its earlier writes in place.
korvane_common::Status end_statement(korvane_core::LpgStore& store, TransactionManager& tx_manager,
                                     korvane_common::TxId tx, QueryWriter& writer, bool succeeded,
                                     std::vector<korvane_adapters::WalRecord>* held_back);
// Commits an active transaction whose write set the manager holds, with `records` (its log
// records, in the order applied), under the database's write mutex, which the caller holds when
// `database` is given: the conflict check; the deletion of the edges every node it deleted has
// now (its own and committed ones), added to its writes and records; one append of the records
// and its Commit when the database has a log (synced per the durability mode); the stamping of
// every element it wrote with the commit epoch; then the epoch advances, so everything appears
// at once. A conflict or a failed append rolls it back and returns the error, leaving the store
// and the log as they were; so does a request to stop the work of this thread that came before
// the append (Error::interrupted(); commit_point, common/utils/interrupt.hpp), while one that
// comes after it no longer stops the commit.
korvane_common::Status commit_transaction(korvane_core::LpgStore& store, TransactionManager& tx_manager,
                                          KorvaneDB* database, korvane_common::TxId tx,
                                          std::vector<korvane_adapters::WalRecord> records);
// Rolls back every transaction still active except queries' own (a query in flight finishes,
// committing or rolling back itself). Closing the database does this first, so work left in an
// open transaction never outlives the close.
void roll_back_open_transactions(korvane_core::LpgStore& store, TransactionManager& tx_manager);

}  // namespace korvane_engine
