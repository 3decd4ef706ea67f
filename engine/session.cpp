#include "engine/session.hpp"

#include <utility>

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
  // The commit epoch is not needed here: the counter it came from is the store's own epoch.
  if (auto epoch = tx_manager_->commit(*tx); !epoch) return fail(std::move(epoch.error()));
  return {};
}

Status Session::rollback() {
  const std::optional<TxId> tx = std::exchange(current_tx_, std::nullopt);
  if (!tx) return fail(invalid_state("No active transaction"));
  held_back_.clear();
  store_->discard_uncommitted_versions(*tx);
  return tx_manager_->abort(*tx);
}

// ---- The database's query entry points: a fresh session without a transaction per query.

Result<QueryResult> KorvaneDB::execute(std::string_view query) { return Session(store_, tx_manager_, this).execute(query); }

Result<QueryResult> KorvaneDB::execute_with_params(std::string_view query, ParameterMap params) {
  return Session(store_, tx_manager_, this).execute_with_params(query, std::move(params));
}

}  // namespace korvane_engine
