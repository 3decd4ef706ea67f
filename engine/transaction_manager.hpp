// Hands out transaction ids (2, 3, ...; TxId::SYSTEM = 1 stands for changes made outside any
// transaction) and commit epochs (each commit advances the epoch by one, from 0), and keeps for
// every transaction ever begun its start epoch, write set and state, and for every committed one
// its commit epoch. Entries are never removed. The manager never touches the graph store; undoing
// a transaction's versions is the caller's job.
//
// The epoch is not the manager's own: it is the counter the graph store reads as its epoch
// (LpgStore::epoch_counter), handed in at construction, so a commit advances the store's epoch
// and every direct read, count, scan and look-up sees the committed change.
//
// Locks: the two counters are atomic; the two tables each have a reader-writer lock, always taken
// transactions_mutex_ before committed_mutex_. A commit holds transactions_mutex_ exclusively from
// start to end, so begins, commits and aborts are serialized and commit epochs follow the order
// in which commits take that lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "common/mvcc/epoch_counter.hpp"
#include "common/types/id.hpp"
#include "common/utils/error.hpp"
#include "common/utils/hash.hpp"

namespace korvane_engine {

enum class TxState : uint8_t { Active = 0, Committed = 1, Aborted = 2 };

// Seeded hash of an entity, so write sets can be flat sets.
struct EntityIdHash {
  using is_avalanching = std::true_type;
  size_t operator()(const korvane_common::EntityId& id) const noexcept {
    return korvane_common::mix64(id.hash() ^ korvane_common::hash_seed());
  }
};

using WriteSet = korvane_common::FlatSet<korvane_common::EntityId, EntityIdHash>;

struct TxInfo {
  WriteSet write_set;  // nodes and edges the transaction wrote
  korvane_common::EpochId start_epoch;  // the manager's current epoch at begin: the viewing epoch
  TxState state = TxState::Active;
};

class TransactionManager {
 public:
  // Next id 2, both tables empty; commits advance `epochs` (a counter of its own when none is
  // given, for a manager without a store).
  explicit TransactionManager(std::shared_ptr<korvane_common::EpochCounter> epochs =
                                  std::make_shared<korvane_common::EpochCounter>());
  TransactionManager(const TransactionManager&) = delete;
  TransactionManager& operator=(const TransactionManager&) = delete;

  // A new Active transaction whose start epoch is the current epoch.
  korvane_common::TxId begin();

  // The transaction's start epoch, also after it finished; none for an id never begun.
  std::optional<korvane_common::EpochId> start_epoch(korvane_common::TxId tx) const;

  // Marks tx Committed and returns its commit epoch (the previous current epoch + 1). Fails with
  // TransactionError::InvalidState ("Transaction not found", "Transaction is not active") or
  // TransactionError::WriteConflict when a transaction that committed after tx began wrote one of
  // tx's entities; on failure nothing changes and no epoch is taken.
  korvane_common::Result<korvane_common::EpochId> commit(korvane_common::TxId tx);

  // Marks tx Aborted; the same InvalidState failures as commit. The entry stays.
  korvane_common::Status abort(korvane_common::TxId tx);

  // The latest commit epoch: the shared counter's current value.
  korvane_common::EpochId current_epoch() const { return epochs_->current(); }
  // The id the next begin will hand out; minus 1 it names the most recently issued id, or
  // TxId::SYSTEM when none was issued.
  korvane_common::TxId next_tx_id() const { return korvane_common::TxId(next_tx_id_.load()); }

 private:
  friend class TransactionManagerTestPeer;

  std::atomic<uint64_t> next_tx_id_{2};
  const std::shared_ptr<korvane_common::EpochCounter> epochs_;  // never null
  mutable std::shared_mutex transactions_mutex_;  // first in the lock order
  korvane_common::FlatMap<korvane_common::TxId, TxInfo> transactions_;
  mutable std::shared_mutex committed_mutex_;  // second in the lock order
  korvane_common::FlatMap<korvane_common::TxId, korvane_common::EpochId> committed_;
};

}  // namespace korvane_engine
