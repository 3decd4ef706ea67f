// The kept graph copies of one database: reused while the store's epoch stands, never for
// weighted copies (a property write does not move the epoch), dropped when they do not fit the
// memory budget, and never handed out for another store.
#include "python/bridges/kept_copies.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using korvane::KeptCopies;
using korvane_adapters::algorithms::SnapshotOptions;
using korvane_common::BufferManager;
using korvane_common::BufferManagerConfig;
using korvane_common::EpochId;
using korvane_common::TxId;
using korvane_core::LpgStore;

BufferManager budget(uint64_t bytes) {
  BufferManagerConfig c;
  c.budget = bytes;
  return BufferManager(c);
}

std::shared_ptr<LpgStore> chain(int n) {
  auto store = std::make_shared<LpgStore>();
  korvane_common::NodeId last = store->create_node_versioned({"N"}, EpochId(0), TxId::SYSTEM);
  for (int i = 1; i < n; ++i) {
    korvane_common::NodeId next = store->create_node_versioned({"N"}, EpochId(0), TxId::SYSTEM);
    store->create_edge_versioned(last, next, "E", EpochId(0), TxId::SYSTEM);
    last = next;
  }
  return store;
}

TEST(KeptCopiesTest, a_copy_is_reused_until_the_epoch_moves) {
  auto store = chain(10);
  BufferManager memory = budget(uint64_t{1} << 30);
  KeptCopies kept;
  SnapshotOptions in;
  in.incoming = true;
  const KeptCopies::Copy plain = kept.get(store, memory, {});
  EXPECT_EQ(kept.get(store, memory, {}), plain);
  const KeptCopies::Copy with_in = kept.get(store, memory, in);
  EXPECT_NE(with_in, plain);  // one per kind, both kept
  EXPECT_EQ(kept.get(store, memory, in), with_in);
  EXPECT_EQ(kept.get(store, memory, {}), plain);
  EXPECT_EQ(kept.kept_bytes(), plain->memory_bytes() + with_in->memory_bytes());

  // A commit moves the epoch: the next copy is read afresh and sees the change.
  store->create_edge_versioned(korvane_common::NodeId(9), korvane_common::NodeId(0), "E", EpochId(1), TxId::SYSTEM);
  store->epoch_counter()->advance();
  const KeptCopies::Copy fresh = kept.get(store, memory, {});
  EXPECT_NE(fresh, plain);
  EXPECT_EQ(fresh->epoch(), EpochId(1));
  EXPECT_EQ(fresh->slot_count(), plain->slot_count() + 1);
  EXPECT_EQ(kept.kept_bytes(), fresh->memory_bytes());  // the stale ones went

  // Another store at the same epoch never gets this one's copy.
  auto other = chain(10);
  other->epoch_counter()->advance();
  EXPECT_NE(kept.get(other, memory, {}), fresh);
}

TEST(KeptCopiesTest, weighted_copies_and_copies_beyond_the_budget_are_not_kept) {
  auto store = chain(50);
  KeptCopies kept;
  BufferManager memory = budget(uint64_t{1} << 30);
  SnapshotOptions weighted;
  weighted.weights = true;
  weighted.weight_key = "w";
  const KeptCopies::Copy first = kept.get(store, memory, weighted);
  EXPECT_NE(kept.get(store, memory, weighted), first);
  EXPECT_EQ(kept.kept_bytes(), 0u);

  const uint64_t size = kept.get(store, memory, {})->memory_bytes();
  KeptCopies tight;
  BufferManager small = budget(size * 8 - 1);
  const KeptCopies::Copy once = tight.get(store, small, {});
  EXPECT_NE(tight.get(store, small, {}), once);
  EXPECT_EQ(tight.kept_bytes(), 0u);
  BufferManager enough = budget(size * 8);
  const KeptCopies::Copy kept_one = tight.get(store, enough, {});
  EXPECT_EQ(tight.get(store, enough, {}), kept_one);
}

TEST(KeptCopiesTest, components_are_kept_with_a_kept_copy_and_counted_with_it) {
  auto store = chain(10);
  BufferManager memory = budget(uint64_t{1} << 30);
  KeptCopies kept;
  const KeptCopies::Copy plain = kept.get(store, memory, {});
  const KeptCopies::Components first = kept.components(plain, KeptCopies::limit(memory));
  EXPECT_EQ(*first, std::vector<uint64_t>(10, 0));  // one chain, one component
  EXPECT_EQ(kept.components(plain, KeptCopies::limit(memory)), first);
  EXPECT_EQ(kept.kept_bytes(), plain->memory_bytes() + first->capacity() * sizeof(uint64_t));

  // A commit makes the copy stale: the components of the fresh copy see the change.
  store->create_node_versioned({"N"}, EpochId(1), TxId::SYSTEM);
  store->epoch_counter()->advance();
  const KeptCopies::Copy fresh = kept.get(store, memory, {});
  const KeptCopies::Components again = kept.components(fresh, KeptCopies::limit(memory));
  EXPECT_NE(again, first);
  EXPECT_EQ(*again, (std::vector<uint64_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(kept.kept_bytes(), fresh->memory_bytes() + again->capacity() * sizeof(uint64_t));

  // A copy that is not kept, or components beyond the limit: worked out each time, nothing held.
  const uint64_t copy_bytes = fresh->memory_bytes();
  KeptCopies tight;
  BufferManager just_the_copy = budget(copy_bytes * 8);
  const KeptCopies::Copy only = tight.get(store, just_the_copy, {});
  const KeptCopies::Components once = tight.components(only, KeptCopies::limit(just_the_copy));
  EXPECT_NE(tight.components(only, KeptCopies::limit(just_the_copy)), once);
  EXPECT_EQ(tight.kept_bytes(), copy_bytes);
  const KeptCopies::Copy stale = plain;  // no longer among the kept ones
  EXPECT_NE(kept.components(stale, KeptCopies::limit(memory)), kept.components(stale, KeptCopies::limit(memory)));
}

TEST(KeptCopiesTest, bytes_counted_with_kept_components_must_fit_and_go_with_them) {
  auto store = chain(10);
  BufferManager memory = budget(uint64_t{1} << 30);
  const uint64_t limit = KeptCopies::limit(memory);
  KeptCopies kept;
  const KeptCopies::Copy plain = kept.get(store, memory, {});
  const KeptCopies::Components first = kept.components(plain, limit);
  const uint64_t held = kept.kept_bytes();
  EXPECT_TRUE(kept.count_with(first, 100, limit));
  EXPECT_EQ(kept.kept_bytes(), held + 100);
  // A second count replaces the first, however often it comes.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(kept.count_with(first, 60, limit));
  EXPECT_EQ(kept.kept_bytes(), held + 60);
  // Beyond the limit, by a little or by everything (no wrap-around): not counted, the last stays.
  EXPECT_FALSE(kept.count_with(first, limit - held + 1, limit));
  EXPECT_FALSE(kept.count_with(first, UINT64_MAX, limit));
  EXPECT_EQ(kept.kept_bytes(), held + 60);
  EXPECT_TRUE(kept.count_with(first, limit - held, limit));
  EXPECT_EQ(kept.kept_bytes(), limit);

  // Components that are not kept, or no longer: nothing counted. The stale entry's bytes went.
  const KeptCopies::Components loose = std::make_shared<const std::vector<uint64_t>>(*first);
  EXPECT_FALSE(kept.count_with(loose, 1, limit));
  store->create_node_versioned({"N"}, EpochId(1), TxId::SYSTEM);
  store->epoch_counter()->advance();
  const KeptCopies::Copy fresh = kept.get(store, memory, {});
  EXPECT_EQ(kept.kept_bytes(), fresh->memory_bytes());
  EXPECT_FALSE(kept.count_with(first, 1, limit));
  EXPECT_EQ(kept.kept_bytes(), fresh->memory_bytes());
}

}  // namespace
