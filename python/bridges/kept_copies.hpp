// KeptCopies: the last graph copy of each kind (each SnapshotOptions) one database made, kept so
// that a second algorithm call on an unchanged graph pays only for the algorithm.
//
// A kept copy is used only while it shows what a fresh one would: it was read from the same store
// at the store's current epoch (every commit, direct writes included, advances the epoch, so any
// committed change makes it stale). A copy with weights or costs is never kept, since setting a
// property does not move the epoch. Copies are read at the plain epoch view, never a
// transaction's, and handed only to callers that read at the current epoch. A copy is kept only
// while memory is not short: the kept copies together stay within an eighth of the database's
// memory budget, and each within a quarter of the memory the machine has available; otherwise it
// is used once and dropped. Stale copies are dropped at the next call. With a kept copy it may
// also keep what is worked out from it alone (its weakly connected components, and what a caller
// builds from those and counts with them), within the same share of the budget, so a repeated
// call on an unchanged graph pays only for its result.
//
// Thread safety: every member may be called from any thread; its mutex guards only the list
// (copies are built outside it). Taken while the database lock is held in shared mode.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "adapters/plugins/algorithms/graph_view.hpp"
#include "common/memory/buffer_manager.hpp"

namespace korvane {

class KeptCopies {
 public:
  using Copy = std::shared_ptr<const korvane_adapters::algorithms::AlgoGraph>;

  // The copy of `store` made with `options` at the store's current epoch: the kept one when it is
  // still current, else a new one, kept when it may be. Throws std::bad_alloc as AlgoGraph::build.
  Copy get(const std::shared_ptr<korvane_core::LpgStore>& store, const korvane_common::BufferManager& budget,
           const korvane_adapters::algorithms::SnapshotOptions& options);

  // The most the kept copies may hold together: an eighth of the database's memory budget.
  static uint64_t limit(const korvane_common::BufferManager& budget) { return budget.config().budget / 8; }

  // The weakly connected components of `copy` (components::connected_components): worked out
  // once while the copy is kept and kept with it when they fit `limit` bytes together with what
  // is kept already; worked out afresh for a copy that is not kept. Throws std::bad_alloc.
  using Components = std::shared_ptr<const std::vector<uint64_t>>;
  Components components(const Copy& copy, uint64_t limit);

  // Counts `bytes` with the kept components `of`, for what a caller keeps that was built from them
  // alone (their Python form), in place of what was counted with them before: true when they are
  // still kept and the bytes fit `limit` together with everything else kept. A false leaves the
  // earlier count. The count goes with the entry.
  bool count_with(const Components& of, uint64_t bytes, uint64_t limit);

  // What the kept copies hold now, in bytes.
  uint64_t kept_bytes() const;

 private:
  struct Entry {
    korvane_adapters::algorithms::SnapshotOptions options;
    std::weak_ptr<const korvane_core::LpgStore> store;
    Copy copy;
    Components components;  // null until worked out
    uint64_t bytes = 0;     // the copy's, the components' and `counted`
    uint64_t counted = 0;   // the last count_with for these components
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // at most one per options
};

}  // namespace korvane
