// Version chains: the multi-version existence of one node or edge, newest version first, and
// VersionStamps, the compact form of one version that the store keeps per element.
// Invariants: a chain's versions are ordered newest first; the newest lives inline (a chain
// normally holds exactly one version, so creating one allocates nothing), older ones, if any,
// in a heap list owned by the chain. Visibility depends only on a version's epochs and creator,
// never on whether the creator committed, and one rule (version_visible) serves both forms.
#pragma once

#include <cassert>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/types/id.hpp"

namespace korvane_common {

// What a reader sees: the epoch it reads at and, inside a transaction, the transaction whose
// pending versions it sees as its own.
struct ReadView {
  EpochId epoch;
  std::optional<TxId> tx;

  static constexpr ReadView at(EpochId e) { return ReadView{e, std::nullopt}; }
  static constexpr ReadView for_tx(EpochId e, TxId t) { return ReadView{e, t}; }
};

// The stamp of a change not committed yet: no reader's epoch reaches it, and only the
// transaction that made it (the version's creator, or the deletion's deleter) counts it as made.
// Commit replaces it by the commit epoch; rollback takes it away.
inline constexpr EpochId kPendingEpoch{UINT64_MAX};

// A deletion: the epoch it was committed at (or kPendingEpoch) and the transaction that made it.
struct DeletionStamp {
  EpochId epoch;
  TxId by = TxId::SYSTEM;
};

// Whether the view counts a change stamped `stamp` by `by` as made: a committed stamp at or before
// the view's epoch, or a pending one of the view's own transaction.
constexpr bool stamp_reached(EpochId stamp, TxId by, const ReadView& view) {
  if (stamp == kPendingEpoch) return view.tx && *view.tx == by;
  return stamp <= view.epoch;
}
// Visible: the creation reached and the deletion (null while the version is live) not reached. So
// a transaction sees the committed state as of its start plus its own changes, and nobody else
// sees them before they are committed.
constexpr bool version_visible(EpochId created, TxId by, const DeletionStamp* deleted, const ReadView& view) {
  return stamp_reached(created, by, view) && !(deleted && stamp_reached(deleted->epoch, deleted->by, view));
}

template <class T>
struct VersionInfo {
  std::optional<EpochId> deleted_epoch;  // absent while live
  EpochId created_epoch;
  TxId created_by;
  T data;
  TxId deleted_by = TxId::SYSTEM;  // meaningful with deleted_epoch

  bool is_visible_at(EpochId e) const { return is_visible(ReadView::at(e)); }
  bool is_visible_to(TxId tx, EpochId e) const { return is_visible(ReadView::for_tx(e, tx)); }
  bool is_visible(const ReadView& view) const {
    if (!deleted_epoch) return version_visible(created_epoch, created_by, nullptr, view);
    const DeletionStamp d{*deleted_epoch, deleted_by};
    return version_visible(created_epoch, created_by, &d, view);
  }
};

// One version's stamps without its record, in 16 bytes: whether it exists and whether it carries
// a deletion are two bits the owner keeps beside it (kStampExists, kStampDeleted in a flags
// byte), and the deletion itself, which few versions carry, the owner keeps elsewhere and
// passes in. The store keeps one per node and edge (it never holds more than one version of an
// element) and rebuilds a VersionInfo when asked for one.
inline constexpr uint8_t kStampExists = 0x01;
inline constexpr uint8_t kStampDeleted = 0x02;

struct VersionStamp {
  EpochId created_epoch;
  TxId created_by;

  bool pending() const { return created_epoch == kPendingEpoch; }
  // Whether the version exists and the view sees it, by the one rule above; `deleted` is the
  // deletion when the flags say there is one.
  bool visible(uint8_t flags, const DeletionStamp* deleted, const ReadView& view) const {
    if (!(flags & kStampExists)) return false;
    return version_visible(created_epoch, created_by, (flags & kStampDeleted) ? deleted : nullptr, view);
  }
  template <class T>
  VersionInfo<T> info(uint8_t flags, const DeletionStamp* deleted, T data) const {
    VersionInfo<T> v{std::nullopt, created_epoch, created_by, std::move(data)};
    if ((flags & kStampDeleted) && deleted) {
      v.deleted_epoch = deleted->epoch;
      v.deleted_by = deleted->by;
    }
    return v;
  }
};

template <class T>
class VersionChain {
 public:
  VersionChain() = default;  // no versions
  VersionChain(VersionChain&&) noexcept = default;
  VersionChain& operator=(VersionChain&&) noexcept = default;

  static VersionChain with_initial(T data, EpochId created, TxId by) {
    VersionChain c;
    c.newest_.emplace(VersionInfo<T>{std::nullopt, created, by, std::move(data)});
    return c;
  }

  // Replaces every version by one live version, built in place (what with_initial makes).
  void reset(T data, EpochId created, TxId by) {
    older_.reset();
    newest_.emplace(std::nullopt, created, by, std::move(data));
  }

  bool empty() const { return !newest_.has_value(); }
  size_t size() const { return empty() ? 0 : 1 + (older_ ? older_->size() : 0); }

  // i = 0 is the newest version.
  const VersionInfo<T>& at(size_t i) const {
    assert(i < size());
    return i == 0 ? *newest_ : (*older_)[i - 1];
  }
  VersionInfo<T>& at(size_t i) { return const_cast<VersionInfo<T>&>(std::as_const(*this).at(i)); }
  const VersionInfo<T>& front() const { return at(0); }
  VersionInfo<T>& front() { return at(0); }

  void push_front(VersionInfo<T> v) {
    if (newest_) {
      if (!older_) older_ = std::make_unique<std::vector<VersionInfo<T>>>();
      older_->insert(older_->begin(), std::move(*newest_));
    }
    newest_ = std::move(v);
  }

  // The first version, newest first, that the view sees; nullptr when none does.
  const VersionInfo<T>* find_visible(const ReadView& view) const {
    for (size_t i = 0, n = size(); i < n; ++i) {
      const VersionInfo<T>& v = at(i);
      if (v.is_visible(view)) return &v;
    }
    return nullptr;
  }
  VersionInfo<T>* find_visible(const ReadView& view) {
    return const_cast<VersionInfo<T>*>(std::as_const(*this).find_visible(view));
  }

  // The newest version without a deleted epoch; nullptr when every version has one.
  VersionInfo<T>* newest_undeleted() {
    for (size_t i = 0, n = size(); i < n; ++i) {
      if (!at(i).deleted_epoch) return &at(i);
    }
    return nullptr;
  }

  // Removes every version written by tx, keeping the others in order; returns how many went.
  size_t remove_created_by(TxId tx) {
    size_t n = size();
    if (n == 0) return 0;
    if (n == 1) {
      if (newest_->created_by != tx) return 0;
      newest_.reset();
      return 1;
    }
    std::vector<VersionInfo<T>> kept;
    kept.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (at(i).created_by != tx) kept.push_back(std::move(at(i)));
    }
    size_t removed = n - kept.size();
    newest_.reset();
    older_.reset();
    for (size_t i = kept.size(); i-- > 0;) push_front(std::move(kept[i]));
    return removed;
  }

 private:
  std::optional<VersionInfo<T>> newest_;
  std::unique_ptr<std::vector<VersionInfo<T>>> older_;  // newest first; null while unused
};

}  // namespace korvane_common
