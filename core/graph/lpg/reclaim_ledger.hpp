// ReclaimLedger: the store's bookkeeping of visibility and reclamation, in one place. It holds
// the queue of committed deletions waiting for their readers, and the counters that let a reader
// skip per-edge visibility tests (listed_edges_visible, listed_edges_whole). The store calls one
// named transition for each change of an element's state:
//   created     an edge made (pending for a transaction, or committed at an epoch);
//   deleted     a deletion stamped (pending, or committed) or a node that may leave edges hidden;
//   committed   a transaction's pending stamps settled (committed or rolled back);
//   reclaimable a committed deletion queued, to be freed once no reader is older than it;
//   reclaimed   what a queued deletion left has been freed.
// Each ordering rule is written once, at its transition: a counter that makes
// listed_edges_visible false is raised before the change it covers becomes visible to anyone and
// lowered only after the change can no longer be met (the store calls the transitions in that
// order). All counters are sequentially consistent atomics, read without a lock; the queue has
// its own mutex, taken alone (never with a store lock held inside it). VisibleCount, below, keeps
// the count of visible elements of one kind that the store reports in O(1).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/mvcc/version_chain.hpp"
#include "common/utils/reserve.hpp"

namespace korvane_core {

class ReclaimLedger {
 public:
  using EpochId = korvane_common::EpochId;
  using ReadView = korvane_common::ReadView;

  // A queued deletion: 16 bytes.
  struct Queued {
    uint64_t id;
    uint64_t epoch : 63;
    uint64_t edge : 1;
  };
  static_assert(sizeof(Queued) == 16, "a queued deletion costs 16 bytes");
  using Batch = boost::container::small_vector<Queued, 64>;

  // ---- created
  // An edge made by a transaction, not yet committed: until it commits or rolls back, its
  // creator sees a listed edge others do not. Raised before the edge is listed.
  void edge_created_pending() { pending_edge_changes_.fetch_add(1); }
  // An edge committed at epoch (made outside a transaction, or a transaction's at its commit):
  // views older than epoch must test it. Raised before any pending count it replaces is lowered.
  void edge_created_at(EpochId epoch) {
    for (uint64_t newest = newest_edge_epoch_.load();
         newest < epoch.value && !newest_edge_epoch_.compare_exchange_weak(newest, epoch.value);) {
    }
  }
  // An edge made out of a node its view does not see, or a node replaced under its id (replay):
  // listed edges may have no visible source, for good.
  void edge_source_hidden() { hidden_edge_sources_.fetch_add(1); }

  // ---- deleted
  // A pending deletion of an edge by a transaction.
  void edge_deletion_pending() { pending_edge_changes_.fetch_add(1); }
  // A committed deletion of an edge, counted before its stamp is written (and before a pending
  // stamp it replaces is uncounted), so that listed_edges_visible never holds while the edge is
  // listed but hidden from some view; lowered by edge_reclaimed once its entries are gone.
  void edge_deletion_committed() { deferred_edges_.fetch_add(1); }
  // A committed deletion of a node, counted before the stamp hides it: its edges may stand out
  // of a node no view sees until node_reclaimed finds none.
  void node_deletion_committed() { hidden_edge_sources_.fetch_add(1); }

  // ---- committed
  // `n` pending edge stamps settled (committed, rolled back, or replaced by a committed stamp);
  // called only once no walk can meet what they covered.
  void edge_changes_settled(int64_t n) { pending_edge_changes_.fetch_sub(n); }
  // An edge version removed by rollback of a whole transaction: its index entries stay.
  void edge_discarded() { edges_discarded_.store(true); }

  // ---- reclaimable
  // Room for n more reclaimable calls, taken by a commit before its commit point (under its
  // ticket, so no other commit uses it up), so that queueing allocates nothing. A reservation
  // left unused is replaced by the next one.
  void reserve(size_t n) {
    std::lock_guard lock(mutex_);
    cut_front_locked();
    korvane_common::reserve_more(queue_, n);
    reserved_ = n;
  }
  // Queues a committed deletion (commit order), in the room reserve gave.
  void reclaimable(uint64_t id, EpochId epoch, bool edge) {
    std::lock_guard lock(mutex_);
    if (size_.load() == 0) front_.store(epoch.value);
    if (queue_.size() == queue_.capacity()) cut_front_locked();
    // Without a reservation (replay, before the store is shared) the vector may still grow.
    queue_.push_back(Queued{id, epoch.value, edge ? 1u : 0u});
    if (reserved_ != 0) --reserved_;
    size_.store(queue_.size() - head_);
  }
  // Moves into batch (cleared first) up to its inline capacity of the queued deletions at or
  // below horizon, from the front; false when there were none. A queue emptied gives its memory
  // back, unless a commit holds room in it.
  bool take_reclaimable(uint64_t horizon, Batch& batch) noexcept {
    batch.clear();
    std::lock_guard lock(mutex_);
    while (head_ < queue_.size() && queue_[head_].epoch <= horizon && batch.size() < batch.capacity()) {
      batch.push_back(queue_[head_++]);
    }
    if (head_ == queue_.size()) {
      queue_.clear();
      head_ = 0;
      if (reserved_ == 0) std::vector<Queued>().swap(queue_);
    } else if (2 * head_ >= queue_.size()) {
      cut_front_locked();
    }
    size_.store(queue_.size() - head_);
    front_.store(head_ == queue_.size() ? UINT64_MAX : queue_[head_].epoch);
    return !batch.empty();
  }
  // The epoch of the oldest queued deletion (UINT64_MAX: none): a reader pinned at or after it
  // held nothing back, and its end need not look.
  uint64_t front_epoch() const { return front_.load(); }
  size_t queued() const { return size_.load(); }

  // ---- reclaimed
  // An edge's entries have left the indexes (or it had been replaced meanwhile).
  void edge_reclaimed() { deferred_edges_.fetch_sub(1); }
  // A node deletion reclaimed; `settled` when no edge stands out of it any more (else its count
  // stays for good), or when it had been replaced meanwhile (which counted for itself).
  void node_reclaimed(bool settled) {
    if (settled) hidden_edge_sources_.fetch_sub(1);
  }

  // ---- reads
  // True when every edge the indexes list is visible under view: no edge was created at a later
  // epoch, none was discarded by rollback, every committed deletion is reclaimed, and no
  // transaction holds a pending creation or deletion of one.
  bool listed_edges_visible(const ReadView& view) const {
    return !edges_discarded_.load() && pending_edge_changes_.load() == 0 && deferred_edges_.load() == 0 &&
           newest_edge_epoch_.load() <= view.epoch.value;
  }
  // listed_edges_visible for a view outside transactions, with every listed edge out of a node
  // the view sees.
  bool listed_edges_whole(const ReadView& view) const {
    return !view.tx && hidden_edge_sources_.load() == 0 && listed_edges_visible(view);
  }

 private:
  // Drops the taken entries before head_, in place.
  void cut_front_locked() noexcept {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }

  std::atomic<uint64_t> newest_edge_epoch_{0};
  std::atomic<bool> edges_discarded_{false};
  std::atomic<int64_t> pending_edge_changes_{0};
  // Committed edge deletions whose index entries are still there.
  std::atomic<int64_t> deferred_edges_{0};
  // What may leave an edge listed out of a node no view sees: one per queued node deletion,
  // from before its stamp until its reclamation has found no edge standing out of the node (for
  // good when it finds one), and one for good per edge made out of a node not there, or node
  // replaced under its id.
  std::atomic<int64_t> hidden_edge_sources_{0};

  std::mutex mutex_;
  // Queued from head_ on (the entries before it are taken); guarded by mutex_, as is reserved_.
  std::vector<Queued> queue_;
  size_t head_ = 0;
  size_t reserved_ = 0;
  std::atomic<size_t> size_{0};
  std::atomic<uint64_t> front_{UINT64_MAX};
};

// VisibleCount: one kind's count of the versions visible at the store's epoch, and what is noted
// or staged against it. Changed only under the map's lock held exclusively (the caller's); count
// and behind are read without it. Its transitions:
//   changed     one slot stamped (created, deleted, discarded): the count moves at once by what
//               the stamp changed at the store's epoch; a commit's stamp above the epoch stages
//               its change instead (the first such epoch is staged, another one ahead is noted);
//   caught up   once the epoch has reached the staged epoch the staged change is added in, and
//               once it has reached a noted stamp the map is recounted.
class VisibleCount {
 public:
  using EpochId = korvane_common::EpochId;
  using ReadView = korvane_common::ReadView;

  // One walk of the map: versions visible at the epoch, at the staged epoch, and the lowest
  // stamp above the epoch (UINT64_MAX for none).
  struct Recount {
    uint64_t now = 0;
    uint64_t staged = 0;
    uint64_t ahead = UINT64_MAX;
  };

  uint64_t count() const { return visible_.load(std::memory_order_relaxed); }
  // Whether count may miss what the epoch now has reached (a staged commit or a noted stamp):
  // the caller then catches up under the map's lock.
  bool behind(EpochId now) const { return now.value >= ahead_.load() || now.value >= staged_epoch_.load(); }

  // Runs change(), which stamps one slot at `stamp` (kPendingEpoch for a change that stamps no
  // epoch), and moves the count by what it changed; visible(view) is the slot's visibility. The
  // caller has caught up at now.
  template <class Visible, class Change>
  void changed(EpochId now, EpochId stamp, Visible&& visible, Change&& change) {
    if (stamp > now && stamp != korvane_common::kPendingEpoch) {
      const uint64_t at = staged_epoch_.load();
      if (at == UINT64_MAX) staged_epoch_.store(stamp.value);
      else if (at != stamp.value && stamp.value < ahead_.load()) ahead_.store(stamp.value);
    }
    // Every change is measured against the staged epoch too, so the staged change stays exact.
    const uint64_t at = staged_epoch_.load();
    const bool staged = at != UINT64_MAX;
    const ReadView current = ReadView::at(now);
    const ReadView later = ReadView::at(EpochId(at));
    const bool before_now = visible(current);
    const bool before_at = staged && visible(later);
    change();
    const bool after_now = visible(current);
    if (before_now != after_now) visible_.store(count() + (after_now ? 1 : -1), std::memory_order_relaxed);
    if (!staged) return;
    const bool after_at = visible(later);
    // What the count at the staged epoch will differ by from the count at the store's epoch.
    staged_delta_ += (int64_t(after_at) - int64_t(before_at)) - (int64_t(after_now) - int64_t(before_now));
  }

  // Adds in the staged change once now has reached it, and recounts with walk(now, staged epoch)
  // once now has reached a noted stamp (the staged change is then measured afresh, since the
  // recount takes in every stamp up to now).
  template <class Walk>
  void catch_up(EpochId now, Walk&& walk) {
    if (now.value >= staged_epoch_.load()) {
      visible_.store(uint64_t(int64_t(count()) + staged_delta_), std::memory_order_relaxed);
      staged_delta_ = 0;
      staged_epoch_.store(UINT64_MAX);
    }
    if (now.value < ahead_.load()) return;
    const uint64_t staged = staged_epoch_.load();
    const Recount r = walk(now, staged);
    visible_.store(r.now, std::memory_order_relaxed);
    if (staged != UINT64_MAX) staged_delta_ = int64_t(r.staged) - int64_t(r.now);
    ahead_.store(r.ahead);
  }

 private:
  std::atomic<uint64_t> visible_{0};
  // The lowest stamp written above the store's epoch of its moment and not staged, or
  // UINT64_MAX when none is outstanding.
  std::atomic<uint64_t> ahead_{UINT64_MAX};
  // The epoch of the commit whose change of the count is staged (UINT64_MAX: none), and that
  // change (under the map's lock only).
  std::atomic<uint64_t> staged_epoch_{UINT64_MAX};
  int64_t staged_delta_ = 0;
};

}  // namespace korvane_core
