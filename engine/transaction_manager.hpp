// Hands out transaction ids (2, 3, ...; TxId::SYSTEM = 1 stands for changes made outside any
// transaction) and commit epochs (each commit advances the epoch by one, from 0), keeps the start
// epoch and write set of every active transaction, and detects write-write conflicts. The manager
// never touches the graph store: stamping and undoing a transaction's versions is the caller's
// job, done between prepare_commit and finish_commit (or with the write set abort returns).
//
// The epoch is not the manager's own: it is the counter the graph store reads as its epoch
// (LpgStore::epoch_counter), handed in at construction, so a commit advances the store's epoch
// and every direct read, count, scan and look-up sees the committed change.
//
// Conflicts. Two transactions conflict when both delete one element, or one deletes an element
// the other creates or attaches an edge to, and the second to commit began before the first
// committed; that second commit fails with "Write-write conflict on entity {}". Only what an
// active transaction can still conflict with is kept: a commit's writes are remembered while a
// transaction that began before it is active, and nothing is remembered while none is, so a
// commit costs one look-up per written entity however long the history, and a run of implicit
// commits with no transaction open keeps nothing. Finished transactions leave the table: an id
// handed out earlier that is no longer active is reported as "Transaction is not active".
//
// Locks: the counters are atomic. commit_mutex_ serialises commits and aborts (a commit holds it
// from prepare_commit to finish_commit, so the caller's stamping runs with no other commit in
// between) and guards the remembered writes; table_mutex_ (taken after it, never held while
// calling out) guards the table of active transactions, so begins and start-epoch reads wait only
// for short table updates, never for a commit's stamping or log write.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/mvcc/epoch_counter.hpp"
#include "common/types/id.hpp"
#include "common/types/value.hpp"
#include "common/utils/error.hpp"
#include "common/utils/hash.hpp"
#include "common/utils/reserve.hpp"

namespace korvane_engine {

// The "Invalid transaction state: {text}" error of every transaction step.
inline korvane_common::Error invalid_state(const char* text) {
  return korvane_common::Error::transaction(korvane_common::TransactionError::invalid_state(text));
}

// Seeded hash of an entity, so write sets can be flat maps.
struct EntityIdHash {
  using is_avalanching = std::true_type;
  size_t operator()(const korvane_common::EntityId& id) const noexcept {
    return korvane_common::mix64(id.hash() ^ korvane_common::hash_seed());
  }
};

// What one transaction did to the elements it wrote: each entity with the kinds of write, as bits.
// Entities are listed in the order first written, so that a commit stamps them, and the store
// later frees them, in that order (a query's own, its scan's id order) rather than hash order,
// which would visit graph-sized structures at random.
class WriteSet {
 public:
  enum Kind : uint8_t {
    kCreated = 1,   // made by the transaction
    kDeleted = 2,   // deleted by it
    kAttached = 4,  // an endpoint of an edge it made
  };
  using Entry = std::pair<korvane_common::EntityId, uint8_t>;

  void add(korvane_common::EntityId entity, uint8_t kinds) {
    uint32_t& at = position(entity);
    if (at == 0) {
      entries_.emplace_back(entity, kinds);
      at = static_cast<uint32_t>(entries_.size());
    } else {
      entries_[at - 1].second |= kinds;
    }
  }
  // Room for n more entities, so that the next n adds allocate nothing: a writer takes it before
  // the change it records, so that no change is ever made without its entry.
  void reserve(size_t n) {
    korvane_common::reserve_more(entries_, n);
    korvane_common::reserve_more(pages_, n);
    korvane_common::reserve_more_hashed(page_of_, n);
  }
  void created(korvane_common::EntityId entity) { add(entity, kCreated); }
  void deleted(korvane_common::EntityId entity) { add(entity, kDeleted); }
  // An edge made from src to dst: the edge is created, its endpoints attached.
  void created_edge(korvane_common::EdgeId edge, korvane_common::NodeId src, korvane_common::NodeId dst);
  void merge(const WriteSet& other);
  // Takes other's entries whole when this set is empty. Otherwise it makes room for them first,
  // so that running out of memory leaves both sets as they were (a query's writes join its
  // transaction whole or not at all).
  void merge(WriteSet&& other);

  // A property value the transaction overwrote on an element: rollback puts `old` back (removes
  // the key when there was none) while the value is still the one the transaction wrote.
  struct PropertyUndo {
    korvane_common::EntityId entity;
    std::string key;
    std::optional<korvane_common::Value> old;
    korvane_common::Value written;
  };
  void overwrote(PropertyUndo undo) { undo_.push_back(std::move(undo)); }
  // In the order written.
  const std::vector<PropertyUndo>& property_undo() const { return undo_; }

  bool empty() const { return entries_.empty() && undo_.empty(); }
  void clear() {
    entries_.clear();
    page_of_.clear();
    pages_.clear();
    undo_.clear();
  }
  size_t size() const { return entries_.size(); }
  uint8_t kinds(korvane_common::EntityId entity) const;  // 0 when not written
  // (entity, kinds) in the order first written.
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  // Where each entity is in entries_, by pages of 16 neighbouring ids of one kind (a cache line
  // each): the ids a scan writes one after another share a page, and the map of pages stays
  // small, where a map by entity would be as large as the set and visited at random.
  static constexpr unsigned kPageBits = 4;
  using Page = std::array<uint32_t, size_t{1} << kPageBits>;  // 1 + position, 0: not written
  static uint64_t page_key(const korvane_common::EntityId& entity) {
    const uint64_t id = entity.is_node() ? entity.as_node().value : entity.as_edge().value;
    return (id >> kPageBits) << 1 | (entity.is_edge() ? 1 : 0);
  }
  static size_t page_offset(const korvane_common::EntityId& entity) {
    const uint64_t id = entity.is_node() ? entity.as_node().value : entity.as_edge().value;
    return static_cast<size_t>(id & ((uint64_t{1} << kPageBits) - 1));
  }
  // The entity's entry in its page, the page made (all absent) first when it has none.
  uint32_t& position(const korvane_common::EntityId& entity) {
    const auto [it, added] = page_of_.try_emplace(page_key(entity), static_cast<uint32_t>(pages_.size()));
    if (added) pages_.emplace_back();
    return pages_[it->second][page_offset(entity)];
  }

  std::vector<Entry> entries_;
  korvane_common::FlatMap<uint64_t, uint32_t> page_of_;  // page key -> index in pages_
  std::vector<Page> pages_;
  std::vector<PropertyUndo> undo_;
};

class TransactionManager;

// A commit in progress, from TransactionManager::prepare_commit (or prepare_implicit_commit) to
// TransactionManager::finish_commit. While it lives no other commit or abort runs; the caller
// stamps the writes with epoch() (which no reader reaches before the commit finishes) and writes
// the log. Dropping it without finishing abandons the commit: nothing has changed, the epoch has
// not moved and the transaction is still active.
class CommitTicket {
 public:
  CommitTicket(CommitTicket&&) noexcept = default;
  CommitTicket& operator=(CommitTicket&&) noexcept = default;

  korvane_common::EpochId epoch() const { return epoch_; }
  const WriteSet& writes() const { return *writes_; }  // valid while the ticket lives

 private:
  friend class TransactionManager;
  CommitTicket(std::unique_lock<std::mutex> lock, std::optional<korvane_common::TxId> tx,
               korvane_common::EpochId epoch, const WriteSet* writes)
      : lock_(std::move(lock)), tx_(tx), epoch_(epoch), writes_(writes) {}

  std::unique_lock<std::mutex> lock_;         // commit_mutex_
  std::optional<korvane_common::TxId> tx_;    // none for an implicit commit
  korvane_common::EpochId epoch_;
  const WriteSet* writes_;
};

class TransactionManager {
 public:
  // Next id 2, no transactions; commits advance `epochs` (a counter of its own when none is
  // given, for a manager without a store).
  explicit TransactionManager(std::shared_ptr<korvane_common::EpochCounter> epochs =
                                  std::make_shared<korvane_common::EpochCounter>());
  TransactionManager(const TransactionManager&) = delete;
  TransactionManager& operator=(const TransactionManager&) = delete;

  // A new active transaction whose start epoch is the current epoch. `query_own`: the
  // transaction a writing query runs in outside any other; closing the database leaves those to
  // finish (their query commits or rolls back itself) and rolls back only the others.
  korvane_common::TxId begin(bool query_own = false);

  // The start epoch of an active transaction; none otherwise.
  std::optional<korvane_common::EpochId> start_epoch(korvane_common::TxId tx) const;
  bool is_active(korvane_common::TxId tx) const { return start_epoch(tx).has_value(); }
  // The active transactions, in no particular order; without the queries' own when
  // `with_query_own` is false.
  std::vector<korvane_common::TxId> active_transactions(bool with_query_own = true) const;

  // Adds to an active transaction's write set. Calls for one transaction (this, its commit and
  // its abort) come from one thread at a time. Fails as commit does for an id that is not active.
  korvane_common::Status add_writes(korvane_common::TxId tx, const WriteSet& writes);
  korvane_common::Status add_writes(korvane_common::TxId tx, WriteSet&& writes);

  // Checks tx for conflicts and starts its commit. Fails with TransactionError::InvalidState
  // ("Transaction not found" for an id never handed out, "Transaction is not active" for one
  // that finished) or TransactionError::WriteConflict; on failure nothing changes and tx stays
  // active (the caller rolls it back).
  korvane_common::Result<CommitTicket> prepare_commit(korvane_common::TxId tx);
  // Starts the commit of a change made outside any transaction at the current epoch, under the
  // caller's write lock (a direct write): it read the latest state, so it conflicts with
  // nothing; its writes are remembered only while a transaction is active.
  CommitTicket prepare_implicit_commit(const WriteSet& writes);
  // Advances the epoch to ticket.epoch(), ends the transaction and returns the epoch. What the
  // commit deleted, and what the transaction's pin held back, is the store's to reclaim next
  // (LpgStore::reclaim_deleted), as it is after an abort.
  // Allocates nothing and never fails: what it keeps was reserved by the prepare call.
  korvane_common::EpochId finish_commit(CommitTicket ticket) noexcept;
  // prepare_commit then finish_commit, with nothing to stamp in between.
  korvane_common::Result<korvane_common::EpochId> commit(korvane_common::TxId tx);

  // Ends an active transaction without committing it and hands back its write set (for the
  // caller to undo); the same InvalidState failures as prepare_commit.
  korvane_common::Result<WriteSet> abort(korvane_common::TxId tx);

  // The latest commit epoch: the shared counter's current value.
  korvane_common::EpochId current_epoch() const { return epochs_->current(); }
  // The id the next begin will hand out; minus 1 it names the most recently issued id, or
  // TxId::SYSTEM when none was issued.
  korvane_common::TxId next_tx_id() const { return korvane_common::TxId(next_tx_id_.load()); }
  // How many entities' writes are remembered for conflict checks (for tests and statistics).
  size_t remembered_writes() const;
  // How many the table of remembered writes has room for (for tests): at most
  // kKeptRememberedRoom while no transaction is active.
  size_t remembered_capacity() const;
  // The room of remembered writes kept while no transaction is active, for the commits to come.
  static constexpr size_t kKeptRememberedRoom = 256;

 private:
  struct TxInfo {
    korvane_common::EpochId start_epoch;
    bool query_own = false;
    WriteSet write_set;
    // The transaction reads at start_epoch for its life: pinned, so that what deletions
    // committed after it began leave stays until it ends.
    korvane_common::EpochCounter::Pin pin;
  };
  // The latest commit epochs at which some commit deleted, or created or attached to, an entity
  // (0: none remembered; commit epochs start at 1).
  struct Remembered {
    uint64_t deleted = 0;
    uint64_t touched = 0;
  };

  korvane_common::Error not_active_or_not_found(korvane_common::TxId tx) const;
  // The first entity of writes that a commit after `start` wrote in a conflicting way.
  std::optional<korvane_common::EntityId> conflict(const WriteSet& writes, korvane_common::EpochId start) const;
  // Remembers writes committed at epoch, then forgets what no active transaction can conflict
  // with any more. Both under commit_mutex_; `oldest_active_start` is none when none is active.
  void remember(const WriteSet& writes, korvane_common::EpochId epoch) noexcept;
  // Room for what remember will keep of writes, taken before the commit point so that
  // finish_commit allocates nothing; under commit_mutex_.
  void reserve_remembered(const WriteSet& writes);
  void forget_before(std::optional<korvane_common::EpochId> oldest_active_start) noexcept;
  std::optional<korvane_common::EpochId> oldest_active_start_locked() const noexcept;  // table_mutex_ held

  std::atomic<uint64_t> next_tx_id_{2};
  const std::shared_ptr<korvane_common::EpochCounter> epochs_;  // never null

  mutable std::mutex commit_mutex_;  // first in the lock order
  korvane_common::FlatMap<korvane_common::EntityId, Remembered, EntityIdHash> remembered_;
  // In commit order from remembered_front_ on (the entries before it are forgotten): a vector,
  // so that a commit can take its room before its commit point.
  std::vector<std::pair<uint64_t, korvane_common::EntityId>> remembered_order_;
  size_t remembered_front_ = 0;

  mutable std::shared_mutex table_mutex_;  // second
  // Active transactions only. Entries are boxed so that a commit can read its write set while
  // begins change the table.
  korvane_common::FlatMap<korvane_common::TxId, std::unique_ptr<TxInfo>> active_;
};

}  // namespace korvane_engine
