#include "engine/transaction_manager.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <utility>

#include "common/utils/reserve.hpp"

namespace korvane_engine {

using korvane_common::EdgeId;
using korvane_common::EntityId;
using korvane_common::EpochId;
using korvane_common::Error;
using korvane_common::fail;
using korvane_common::NodeId;
using korvane_common::Result;
using korvane_common::Status;
using korvane_common::TransactionError;
using korvane_common::TxId;

namespace {

Error write_conflict(const EntityId& entity) {
  return Error::transaction(TransactionError::write_conflict("Write-write conflict on entity " + entity.debug()));
}

}  // namespace

// ---- WriteSet ----

void WriteSet::created_edge(EdgeId edge, NodeId src, NodeId dst) {
  created(EntityId::edge(edge));
  add(EntityId::node(src), kAttached);
  add(EntityId::node(dst), kAttached);
}

void WriteSet::merge(const WriteSet& other) {
  undo_.insert(undo_.end(), other.undo_.begin(), other.undo_.end());
  if (entries_.empty()) {
    entries_ = other.entries_;
    page_of_ = other.page_of_;
    pages_ = other.pages_;
    return;
  }
  for (const auto& [entity, kinds] : other.entries_) add(entity, kinds);
}

namespace {
// Room for `extra` more items, grown geometrically: a transaction's set takes many queries' writes
// in turn, and an exact reserve each time would copy it whole each time.
template <class Vector>
void make_room(Vector& v, size_t extra) {
  if (v.capacity() - v.size() < extra) v.reserve(std::max(v.size() + extra, 2 * v.capacity()));
}
}  // namespace

void WriteSet::merge(WriteSet&& other) {
  if (empty()) {
    *this = std::move(other);
    return;
  }
  // Everything that allocates comes first; the moves and additions below then cannot fail.
  make_room(entries_, other.entries_.size());
  make_room(pages_, other.pages_.size());
  make_room(undo_, other.undo_.size());
  if (page_of_.size() + other.page_of_.size() > page_of_.max_load()) {
    page_of_.reserve(std::max(page_of_.size() + other.page_of_.size(), 2 * page_of_.size()));
  }
  std::move(other.undo_.begin(), other.undo_.end(), std::back_inserter(undo_));
  for (const auto& [entity, kinds] : other.entries_) add(entity, kinds);
  other.clear();
}

uint8_t WriteSet::kinds(EntityId entity) const {
  const auto it = page_of_.find(page_key(entity));
  if (it == page_of_.end()) return 0;
  const uint32_t at = pages_[it->second][page_offset(entity)];
  return at == 0 ? 0 : entries_[at - 1].second;
}

// ---- TransactionManager ----

TransactionManager::TransactionManager(std::shared_ptr<korvane_common::EpochCounter> epochs)
    : epochs_(std::move(epochs)) {}

TxId TransactionManager::begin(bool query_own) {
  const TxId id(next_tx_id_.fetch_add(1));
  auto info = std::make_unique<TxInfo>();
  info->query_own = query_own;
  // The epoch is read under the table lock, which commits hold while they advance it: a
  // transaction either starts after a commit or is in the table when that commit decides
  // whether its writes must be remembered.
  std::unique_lock lock(table_mutex_);
  info->start_epoch = epochs_->current();
  info->pin = epochs_->pin_at(info->start_epoch);
  active_.try_emplace(id, std::move(info));
  return id;
}

std::optional<EpochId> TransactionManager::start_epoch(TxId tx) const {
  std::shared_lock lock(table_mutex_);
  const auto it = active_.find(tx);
  if (it == active_.end()) return std::nullopt;
  return it->second->start_epoch;
}

std::vector<TxId> TransactionManager::active_transactions(bool with_query_own) const {
  std::shared_lock lock(table_mutex_);
  std::vector<TxId> out;
  out.reserve(active_.size());
  for (const auto& [id, info] : active_) {
    if (with_query_own || !info->query_own) out.push_back(id);
  }
  return out;
}

Error TransactionManager::not_active_or_not_found(TxId tx) const {
  // Ids are handed out in order, so one below the next id was begun and has finished.
  const bool issued = tx.value >= 2 && tx.value < next_tx_id_.load();
  return invalid_state(issued ? "Transaction is not active" : "Transaction not found");
}

Status TransactionManager::add_writes(TxId tx, const WriteSet& writes) {
  std::unique_lock lock(table_mutex_);
  const auto it = active_.find(tx);
  if (it == active_.end()) return fail(not_active_or_not_found(tx));
  it->second->write_set.merge(writes);
  return {};
}

// A query's writes usually arrive at a transaction that has none yet: moved, they are not copied
// under the table's lock.
Status TransactionManager::add_writes(TxId tx, WriteSet&& writes) {
  std::unique_lock lock(table_mutex_);
  const auto it = active_.find(tx);
  if (it == active_.end()) return fail(not_active_or_not_found(tx));
  it->second->write_set.merge(std::move(writes));
  return {};
}

std::optional<EntityId> TransactionManager::conflict(const WriteSet& writes, EpochId start) const {
  if (remembered_.empty()) return std::nullopt;
  const uint64_t s = start.value;
  for (const auto& [entity, kinds] : writes) {
    const auto it = remembered_.find(entity);
    if (it == remembered_.end()) continue;
    const Remembered& r = it->second;
    // A deletion conflicts with any later write of the element; a creation or attachment only
    // with a later deletion (two edges added to one node do not conflict).
    const bool conflicts = (kinds & WriteSet::kDeleted) ? (r.deleted > s || r.touched > s) : r.deleted > s;
    if (conflicts) return entity;
  }
  return std::nullopt;
}

Result<CommitTicket> TransactionManager::prepare_commit(TxId tx) {
  std::unique_lock commit_lock(commit_mutex_);
  TxInfo* info = nullptr;
  {
    std::shared_lock lock(table_mutex_);
    const auto it = active_.find(tx);
    if (it == active_.end()) return fail(not_active_or_not_found(tx));
    info = it->second.get();  // boxed: stays put while the table changes; only an abort, which
                              // waits for commit_mutex_, could remove it
  }
  if (auto entity = conflict(info->write_set, info->start_epoch)) return fail(write_conflict(*entity));
  reserve_remembered(info->write_set);
  const EpochId epoch(epochs_->current().value + 1);  // only commits advance it, and they wait for us
  return CommitTicket(std::move(commit_lock), tx, epoch, &info->write_set);
}

CommitTicket TransactionManager::prepare_implicit_commit(const WriteSet& writes) {
  std::unique_lock commit_lock(commit_mutex_);
  reserve_remembered(writes);
  const EpochId epoch(epochs_->current().value + 1);
  return CommitTicket(std::move(commit_lock), std::nullopt, epoch, &writes);
}

EpochId TransactionManager::finish_commit(CommitTicket ticket) noexcept {
  assert(ticket.lock_.owns_lock());
  std::unique_ptr<TxInfo> finished;  // keeps the ticket's write set alive until it is remembered
  std::optional<EpochId> oldest;
  {
    std::unique_lock lock(table_mutex_);
    [[maybe_unused]] const EpochId advanced = epochs_->advance();
    assert(advanced == ticket.epoch_);
    if (ticket.tx_) {
      const auto it = active_.find(*ticket.tx_);
      assert(it != active_.end());
      finished = std::move(it->second);
      active_.erase(it);
      epochs_->unpin(finished->pin);
    }
    oldest = oldest_active_start_locked();
  }
  // Every transaction still active began before this commit and may yet conflict with it.
  if (oldest) remember(ticket.writes(), ticket.epoch_);
  forget_before(oldest);
  return ticket.epoch_;
}

Result<EpochId> TransactionManager::commit(TxId tx) {
  auto ticket = prepare_commit(tx);
  if (!ticket) return fail(std::move(ticket.error()));
  return finish_commit(std::move(*ticket));
}

Result<WriteSet> TransactionManager::abort(TxId tx) {
  std::unique_lock commit_lock(commit_mutex_);
  std::unique_ptr<TxInfo> finished;
  std::optional<EpochId> oldest;
  {
    std::unique_lock lock(table_mutex_);
    const auto it = active_.find(tx);
    if (it == active_.end()) return fail(not_active_or_not_found(tx));
    finished = std::move(it->second);
    active_.erase(it);
    epochs_->unpin(finished->pin);
    oldest = oldest_active_start_locked();
  }
  forget_before(oldest);
  return std::move(finished->write_set);
}

std::optional<EpochId> TransactionManager::oldest_active_start_locked() const noexcept {
  if (active_.empty()) return std::nullopt;  // the common case of a direct write
  std::optional<EpochId> oldest;
  for (const auto& [id, info] : active_) {
    if (!oldest || info->start_epoch < *oldest) oldest = info->start_epoch;
  }
  return oldest;
}

void TransactionManager::reserve_remembered(const WriteSet& writes) {
  // A transaction may begin between this and finish_commit, so the room is taken whether or not
  // one is active now; once the table has grown to what commits need, this allocates nothing.
  size_t n = 0;
  for (const auto& [entity, kinds] : writes) n += (kinds & WriteSet::kCreated) ? 0 : 1;
  korvane_common::reserve_more_hashed(remembered_, n);
  korvane_common::reserve_more(remembered_order_, n);
}

void TransactionManager::remember(const WriteSet& writes, EpochId epoch) noexcept {
  for (const auto& [entity, kinds] : writes) {
    // An element this commit made is invisible to every transaction that began before it, so
    // none of them can delete it or attach to it: nothing to remember (a bulk load beside an open
    // transaction would otherwise grow the table by one entry per element).
    if (kinds & WriteSet::kCreated) continue;
    Remembered& r = remembered_[entity];
    if (kinds & WriteSet::kDeleted) r.deleted = epoch.value;
    if (kinds & (WriteSet::kCreated | WriteSet::kAttached)) r.touched = epoch.value;
    remembered_order_.emplace_back(epoch.value, entity);
  }
}

void TransactionManager::forget_before(std::optional<EpochId> oldest_active_start) noexcept {
  if (!oldest_active_start) {
    // None is active: nothing is remembered. A large table's room goes too, or a transaction held
    // open over many deletions would leave it at its largest for the life of the database; a
    // small one is kept, so that the room each commit reserves is not allocated and freed again
    // on every write. Neither allocates (this runs after a commit's point of no return).
    remembered_.clear();
    if (remembered_.bucket_count() > kKeptRememberedRoom) remembered_.rehash(0);
    remembered_order_.clear();
    if (remembered_order_.capacity() > kKeptRememberedRoom) std::vector<std::pair<uint64_t, EntityId>>().swap(remembered_order_);
    remembered_front_ = 0;
    return;
  }
  if (remembered_.empty()) return;
  // A commit at or before the oldest start is older than every active transaction.
  const uint64_t horizon = oldest_active_start->value;
  while (remembered_front_ < remembered_order_.size() && remembered_order_[remembered_front_].first <= horizon) {
    const auto it = remembered_.find(remembered_order_[remembered_front_].second);
    if (it != remembered_.end() && it->second.deleted <= horizon && it->second.touched <= horizon) {
      remembered_.erase(it);
    }
    ++remembered_front_;
  }
  // The forgotten front is cut off once it is most of the vector (in place: no allocation).
  if (remembered_front_ * 2 >= remembered_order_.size()) {
    remembered_order_.erase(remembered_order_.begin(), remembered_order_.begin() + static_cast<std::ptrdiff_t>(remembered_front_));
    remembered_front_ = 0;
  }
}

size_t TransactionManager::remembered_writes() const {
  std::lock_guard lock(commit_mutex_);
  return remembered_.size();
}

size_t TransactionManager::remembered_capacity() const {
  std::lock_guard lock(commit_mutex_);
  return remembered_.bucket_count();
}

}  // namespace korvane_engine
