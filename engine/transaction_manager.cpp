#include "engine/transaction_manager.hpp"

#include <mutex>
#include <utility>

namespace korvane_engine {

using korvane_common::EntityId;
using korvane_common::EpochId;
using korvane_common::Error;
using korvane_common::fail;
using korvane_common::Result;
using korvane_common::Status;
using korvane_common::TransactionError;
using korvane_common::TxId;

namespace {

Error not_found() { return Error::transaction(TransactionError::invalid_state("Transaction not found")); }
Error not_active() { return Error::transaction(TransactionError::invalid_state("Transaction is not active")); }
Error write_conflict(const EntityId& entity) {
  return Error::transaction(TransactionError::write_conflict("Write-write conflict on entity " + entity.debug()));
}

}  // namespace

TransactionManager::TransactionManager(std::shared_ptr<korvane_common::EpochCounter> epochs)
    : epochs_(std::move(epochs)) {}

TxId TransactionManager::begin() {
  const TxId id(next_tx_id_.fetch_add(1));
  const EpochId start = epochs_->current();
  std::unique_lock lock(transactions_mutex_);
  transactions_.try_emplace(id, TxInfo{WriteSet(), start, TxState::Active});
  return id;
}

std::optional<EpochId> TransactionManager::start_epoch(TxId tx) const {
  std::shared_lock lock(transactions_mutex_);
  const auto it = transactions_.find(tx);
  if (it == transactions_.end()) return std::nullopt;
  return it->second.start_epoch;
}

Result<EpochId> TransactionManager::commit(TxId tx) {
  // Held exclusively to the end: no other begin, commit or abort interleaves with this one, which
  // also makes it safe to drop the shared commit-table lock before retaking it exclusively.
  std::unique_lock tx_lock(transactions_mutex_);
  EpochId epoch;
  {
    std::shared_lock committed_lock(committed_mutex_);
    const auto it = transactions_.find(tx);
    if (it == transactions_.end()) return fail(not_found());
    TxInfo& info = it->second;
    if (info.state != TxState::Active) return fail(not_active());
    // Only transactions that committed after tx began can conflict with it. An empty write set
    // conflicts with nothing, so the walk over every committed transaction is skipped.
    if (!info.write_set.empty()) {
      for (const auto& [other, other_epoch] : committed_) {
        if (other == tx || other_epoch <= info.start_epoch) continue;
        const auto other_it = transactions_.find(other);
        if (other_it == transactions_.end()) continue;
        const WriteSet& other_writes = other_it->second.write_set;
        for (const EntityId& entity : info.write_set) {
          if (other_writes.contains(entity)) return fail(write_conflict(entity));
        }
      }
    }
    epoch = epochs_->advance();
    info.state = TxState::Committed;
  }
  std::unique_lock committed_lock(committed_mutex_);
  committed_.insert_or_assign(tx, epoch);
  return epoch;
}

Status TransactionManager::abort(TxId tx) {
  std::unique_lock lock(transactions_mutex_);
  const auto it = transactions_.find(tx);
  if (it == transactions_.end()) return fail(not_found());
  if (it->second.state != TxState::Active) return fail(not_active());
  it->second.state = TxState::Aborted;
  return {};
}

}  // namespace korvane_engine
