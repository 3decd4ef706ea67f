#include "engine/session.hpp"

#include <utility>

#include "adapters/query/gql/parser.hpp"
#include "engine/database.hpp"
#include "engine/query/processor.hpp"

namespace korvane_engine {

using korvane_common::EpochId;
using korvane_common::Error;
using korvane_common::fail;
using korvane_common::ReadView;
using korvane_common::Result;
using korvane_common::Status;
using korvane_common::TransactionError;
using korvane_common::TxId;

namespace {

Error invalid_state(const char* text) { return Error::transaction(TransactionError::invalid_state(text)); }

}  // namespace

Session::Session(std::shared_ptr<korvane_core::LpgStore> store, std::shared_ptr<TransactionManager> tx_manager,
                 KorvaneDB* database)
    : store_(std::move(store)), tx_manager_(std::move(tx_manager)), database_(database) {}

ReadView Session::read_view() const {
  if (!current_tx_) return ReadView::at(tx_manager_->current_epoch());
  const EpochId epoch = tx_manager_->start_epoch(*current_tx_).value_or(tx_manager_->current_epoch());
  return ReadView::for_tx(epoch, *current_tx_);
}

Result<QueryResult> Session::execute(std::string_view query) { return run(query, nullptr); }

Result<QueryResult> Session::execute_with_params(std::string_view query, ParameterMap params) {
  return run(query, &params);
}

// Both paths take the same stages; only the substitution depends on a map being given. Outside a
// transaction the processor reads the current epoch itself, after push-down.
Result<QueryResult> Session::run(std::string_view query, const ParameterMap* params) {
  if (current_tx_ && !tx_manager_->is_active(*current_tx_)) {
    // A transaction rolled back behind the session's back (the database was closed) takes no
    // more queries: its changes are gone and nothing it wrote now could ever be committed. A
    // syntax error still wins, as it does over every other stage.
    auto statement = korvane_adapters::query::gql::parser::Parser(query).parse();
    if (!statement) return fail(std::move(statement.error()));
    return fail(invalid_state("Transaction is not active"));
  }
  auto processor = query::processor::QueryProcessor::for_lpg_with_tx(store_, tx_manager_);
  processor.database = database_;
  if (current_tx_) {
    processor.tx_context.emplace(read_view().epoch, *current_tx_);
    processor.held_back = &held_back_;
  }
  return processor.process(query, params);
}

Status Session::begin_transaction() {
  if (current_tx_) return fail(invalid_state("Transaction already active"));
  current_tx_ = tx_manager_->begin();
  return {};
}

Status Session::commit() {
  const std::optional<TxId> tx = std::exchange(current_tx_, std::nullopt);
  if (!tx) return fail(invalid_state("No active transaction"));
  auto ticket = tx_manager_->prepare_commit(*tx);
  if (!ticket) {
    // A refused commit (a conflict) leaves nothing of the transaction behind. One that is no
    // longer active has been rolled back already.
    (void)roll_back(*store_, *tx_manager_, *tx);
    return fail(std::move(ticket.error()));
  }
  // The commit epoch is not needed here: the counter it came from is the store's own epoch.
  tx_manager_->finish_commit(std::move(*ticket));
  return {};
}

Status Session::rollback() {
  const std::optional<TxId> tx = std::exchange(current_tx_, std::nullopt);
  if (!tx) return fail(invalid_state("No active transaction"));
  held_back_.clear();
  return roll_back(*store_, *tx_manager_, *tx);
}

Status roll_back(korvane_core::LpgStore& store, TransactionManager& tx_manager, TxId tx) {
  // Ended in the manager first: that waits for a commit of the same transaction in progress on
  // another thread (closing the database), and only the caller that ended it undoes it, so
  // committed versions are never taken away.
  auto writes = tx_manager.abort(tx);
  if (!writes) return fail(std::move(writes.error()));
  store.discard_uncommitted_versions(tx);
  return {};
}

void roll_back_open_transactions(korvane_core::LpgStore& store, TransactionManager& tx_manager) {
  for (const TxId tx : tx_manager.active_transactions()) (void)roll_back(store, tx_manager, tx);
}

// ---- The database's query entry points: a fresh session without a transaction per query.

Result<QueryResult> KorvaneDB::execute(std::string_view query) { return Session(store_, tx_manager_, this).execute(query); }

Result<QueryResult> KorvaneDB::execute_with_params(std::string_view query, ParameterMap params) {
  return Session(store_, tx_manager_, this).execute_with_params(query, std::move(params));
}

}  // namespace korvane_engine
