#include "python/bridges/kept_copies.hpp"

#include <unistd.h>

#include <algorithm>

#include "adapters/plugins/algorithms/components.hpp"
#include "common/utils/interrupt.hpp"

namespace korvane {

namespace alg = korvane_adapters::algorithms;

namespace {

// Whether a copy's options leave it fixed by the store and its epoch alone.
bool keepable(const alg::SnapshotOptions& o) { return !o.weights && !o.costs; }

uint64_t available_memory() {
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
}

}  // namespace

KeptCopies::Copy KeptCopies::get(const std::shared_ptr<korvane_core::LpgStore>& store,
                                 const korvane_common::BufferManager& budget, const alg::SnapshotOptions& options) {
  // Pinned while the copy is made, so that nothing it lists is reclaimed under it.
  const korvane_core::LpgStore::ReaderPin pin = store->pin_reader();
  const korvane_common::ReadView view = pin.view();
  const bool keep = keepable(options);
  if (keep) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) {
      return e.copy->epoch() != view.epoch || e.store.owner_before(store) || store.owner_before(e.store);
    });
    for (const Entry& e : entries_) {
      if (e.options == options) return e.copy;
    }
  }
  Copy copy = std::make_shared<const alg::AlgoGraph>(alg::AlgoGraph::build_at(*store, view, options));
  // A copy cut short by an interrupt is incomplete: its caller discards it, and so does this.
  if (!keep || korvane_common::interrupt_requested()) return copy;
  const uint64_t bytes = copy->memory_bytes();
  std::lock_guard lock(mutex_);
  uint64_t held = 0;
  for (const Entry& e : entries_) held += e.options == options ? 0 : e.bytes;
  std::erase_if(entries_, [&](const Entry& e) { return e.options == options; });
  const bool fits = held + bytes <= limit(budget) && bytes <= available_memory() / 4;
  // A copy read at an older epoch than one kept meanwhile is stale already.
  const bool current = std::all_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.copy->epoch() == view.epoch; });
  if (fits && current) entries_.push_back(Entry{options, store, copy, nullptr, bytes});
  return copy;
}

KeptCopies::Components KeptCopies::components(const Copy& copy, uint64_t limit) {
  {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.copy == copy && e.components) return e.components;
    }
  }
  // Worked out outside the lock; two calls at once may both do it, and the first one kept stays.
  Components made = std::make_shared<const std::vector<uint64_t>>(alg::components::connected_components(*copy));
  if (korvane_common::interrupt_requested()) return made;  // possibly cut short
  const uint64_t bytes = made->capacity() * sizeof(uint64_t);
  std::lock_guard lock(mutex_);
  uint64_t held = 0;
  for (const Entry& e : entries_) held += e.bytes;
  for (Entry& e : entries_) {
    if (e.copy != copy) continue;
    if (e.components) return e.components;
    if (held + bytes <= limit) {
      e.components = made;
      e.bytes += bytes;
    }
  }
  return made;
}

bool KeptCopies::count_with(const Components& of, uint64_t bytes, uint64_t limit) {
  std::lock_guard lock(mutex_);
  uint64_t held = 0;
  for (const Entry& e : entries_) held += e.bytes;
  for (Entry& e : entries_) {
    if (!of || e.components != of) continue;
    // What was counted with them before is replaced: a caller that builds again counts once.
    const uint64_t others = held - e.counted;
    if (bytes > limit || others > limit - bytes) return false;
    e.bytes = e.bytes - e.counted + bytes;
    e.counted = bytes;
    return true;
  }
  return false;
}

uint64_t KeptCopies::kept_bytes() const {
  std::lock_guard lock(mutex_);
  uint64_t total = 0;
  for (const Entry& e : entries_) total += e.bytes;
  return total;
}

}  // namespace korvane
