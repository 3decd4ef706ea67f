// The store's bookkeeping of visibility and reclamation: each transition moves what readers may
// skip exactly as its rule says, the queue hands every committed deletion out once, in order and
// never before its readers are gone, and both hold up with threads racing.
#include "core/graph/lpg/reclaim_ledger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using korvane_common::EpochId;
using korvane_common::ReadView;
using korvane_common::TxId;
using korvane_core::ReclaimLedger;
using korvane_core::VisibleCount;

// A model map for VisibleCount: each element's creation and deletion epoch (UINT64_MAX: none,
// or pending), visible to a view outside transactions between the two.
struct ModelMap {
  struct Element {
    uint64_t created = UINT64_MAX;
    uint64_t deleted = UINT64_MAX;
    bool visible(const ReadView& view) const { return created <= view.epoch.value && view.epoch.value < deleted; }
  };
  std::vector<Element> elements = std::vector<Element>(8);
  VisibleCount count;
  uint64_t now = 5;

  VisibleCount::Recount walk(EpochId e, uint64_t staged) const {
    VisibleCount::Recount r;
    for (const Element& el : elements) {
      r.now += el.visible(ReadView::at(e));
      if (staged != UINT64_MAX) r.staged += el.visible(ReadView::at(EpochId(staged)));
      for (uint64_t stamp : {el.created, el.deleted}) {
        if (stamp != UINT64_MAX && stamp > e.value) r.ahead = std::min(r.ahead, stamp);
      }
    }
    return r;
  }
  void catch_up() {
    count.catch_up(EpochId(now), [&](EpochId e, uint64_t staged) { return walk(e, staged); });
  }
  // Stamps one element as the store does: caught up first, then the change counted.
  void stamp(size_t i, uint64_t created, uint64_t deleted, uint64_t at) {
    catch_up();
    Element& el = elements[i];
    count.changed(EpochId(now), EpochId(at), [&](const ReadView& v) { return el.visible(v); }, [&] {
      el.created = created;
      el.deleted = deleted;
    });
  }
  uint64_t truth() const { return walk(EpochId(now), UINT64_MAX).now; }
};

// Each case: transitions applied to a fresh ledger, then what a view outside transactions at
// epoch 5 may skip (listed_edges_visible, listed_edges_whole).
TEST(ReclaimLedgerTest, each_transition_moves_what_readers_may_skip) {
  struct Case {
    const char* name;
    std::function<void(ReclaimLedger&)> apply;
    bool visible;
    bool whole;
  };
  const Case cases[] = {
      {"nothing happened", [](ReclaimLedger&) {}, true, true},
      {"edge committed at the view's epoch", [](ReclaimLedger& l) { l.edge_created_at(EpochId(5)); }, true, true},
      {"edge committed after the view", [](ReclaimLedger& l) { l.edge_created_at(EpochId(6)); }, false, false},
      {"edge pending", [](ReclaimLedger& l) { l.edge_created_pending(); }, false, false},
      {"edge pending, then committed",
       [](ReclaimLedger& l) {
         l.edge_created_pending();
         l.edge_created_at(EpochId(4));
         l.edge_changes_settled(1);
       },
       true, true},
      {"pending deletion", [](ReclaimLedger& l) { l.edge_deletion_pending(); }, false, false},
      {"pending deletion rolled back",
       [](ReclaimLedger& l) {
         l.edge_deletion_pending();
         l.edge_changes_settled(1);
       },
       true, true},
      {"committed edge deletion waiting", [](ReclaimLedger& l) { l.edge_deletion_committed(); }, false, false},
      {"committed edge deletion reclaimed",
       [](ReclaimLedger& l) {
         l.edge_deletion_committed();
         l.edge_reclaimed();
       },
       true, true},
      {"rollback discarded an edge", [](ReclaimLedger& l) { l.edge_discarded(); }, false, false},
      {"node deletion waiting", [](ReclaimLedger& l) { l.node_deletion_committed(); }, true, false},
      {"node reclaimed with no edge left",
       [](ReclaimLedger& l) {
         l.node_deletion_committed();
         l.node_reclaimed(true);
       },
       true, true},
      {"node reclaimed with an edge standing out of it",
       [](ReclaimLedger& l) {
         l.node_deletion_committed();
         l.node_reclaimed(false);
       },
       true, false},
      {"edge out of a node its view does not see", [](ReclaimLedger& l) { l.edge_source_hidden(); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReclaimLedger ledger;
    c.apply(ledger);
    EXPECT_EQ(ledger.listed_edges_visible(ReadView::at(EpochId(5))), c.visible);
    EXPECT_EQ(ledger.listed_edges_whole(ReadView::at(EpochId(5))), c.whole);
    // A transaction's view never takes the whole-listing shortcut.
    EXPECT_FALSE(ledger.listed_edges_whole(ReadView::for_tx(EpochId(5), TxId(9))));
  }
}

// The queue drains from the front up to the horizon, in batches, and says what it holds.
TEST(ReclaimLedgerTest, the_queue_hands_out_deletions_up_to_the_horizon_in_order) {
  ReclaimLedger ledger;
  EXPECT_EQ(ledger.front_epoch(), UINT64_MAX);
  for (uint64_t i = 0; i < 200; ++i) ledger.reclaimable(i, EpochId(1 + i / 50), i % 2 == 1);
  EXPECT_EQ(ledger.queued(), 200u);
  EXPECT_EQ(ledger.front_epoch(), 1u);
  ReclaimLedger::Batch batch;
  std::vector<uint64_t> taken;
  while (ledger.take_reclaimable(2, batch)) {
    EXPECT_LE(batch.size(), batch.capacity());
    for (const ReclaimLedger::Queued& q : batch) {
      EXPECT_LE(q.epoch, 2u);
      EXPECT_EQ(q.edge, q.id % 2);
      taken.push_back(q.id);
    }
  }
  ASSERT_EQ(taken.size(), 100u);
  for (uint64_t i = 0; i < 100; ++i) EXPECT_EQ(taken[i], i);
  EXPECT_EQ(ledger.queued(), 100u);
  EXPECT_EQ(ledger.front_epoch(), 3u);
  EXPECT_FALSE(ledger.take_reclaimable(2, batch));
  while (ledger.take_reclaimable(UINT64_MAX, batch)) {
  }
  EXPECT_EQ(ledger.queued(), 0u);
  EXPECT_EQ(ledger.front_epoch(), UINT64_MAX);
}

// Threads queue and drain at once while another pair hands edge deletions over in lockstep:
// every queued deletion comes out exactly once, and a reader on another thread finds an edge
// deletion outstanding from its transition to its reclamation, and no longer after.
TEST(ReclaimLedgerTest, racing_threads_lose_no_deletion_and_see_every_outstanding_one) {
  ReclaimLedger ledger;
  constexpr uint64_t kPerThread = 3000;
  constexpr int kProducers = 3;
  constexpr int kHandovers = 500;
  std::atomic<int> producers_left{kProducers};
  std::vector<std::vector<uint64_t>> taken(2);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (uint64_t i = 0; i < kPerThread; ++i) ledger.reclaimable(p * kPerThread + i, EpochId(1), i % 2 == 0);
      producers_left.fetch_sub(1);
    });
  }
  for (int d = 0; d < 2; ++d) {
    threads.emplace_back([&, d] {
      ReclaimLedger::Batch batch;
      for (;;) {
        const bool last = producers_left.load() == 0;
        while (ledger.take_reclaimable(1, batch)) {
          for (const ReclaimLedger::Queued& q : batch) taken[d].push_back(q.id);
        }
        if (last) return;
      }
    });
  }
  // 1: deletion committed, 2: seen outstanding, 3: reclaimed, 0: seen visible again.
  std::atomic<int> stage{0};
  int missed = 0;
  threads.emplace_back([&] {
    for (int i = 0; i < kHandovers; ++i) {
      ledger.edge_deletion_committed();
      stage.store(1);
      while (stage.load() != 2) std::this_thread::yield();
      ledger.edge_reclaimed();
      stage.store(3);
      while (stage.load() != 0) std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kHandovers; ++i) {
      while (stage.load() != 1) std::this_thread::yield();
      missed += ledger.listed_edges_visible(ReadView::at(EpochId(1)));
      stage.store(2);
      while (stage.load() != 3) std::this_thread::yield();
      missed += !ledger.listed_edges_visible(ReadView::at(EpochId(1)));
      stage.store(0);
    }
  });
  for (auto& t : threads) t.join();
  std::multiset<uint64_t> all;
  for (const auto& v : taken) all.insert(v.begin(), v.end());
  ASSERT_EQ(all.size(), kProducers * kPerThread);
  for (uint64_t id = 0; id < kProducers * kPerThread; ++id) EXPECT_EQ(all.count(id), 1u) << id;
  EXPECT_EQ(missed, 0);
  EXPECT_EQ(ledger.queued(), 0u);
  EXPECT_EQ(ledger.front_epoch(), UINT64_MAX);
}

// Each case: stamps and advances of the epoch on a model map at epoch 5. After every step the
// count, caught up only when it says it is behind (as the store reads it), matches the map.
TEST(VisibleCountTest, the_count_follows_every_stamp_and_commit) {
  constexpr uint64_t P = UINT64_MAX;  // pending, or none
  struct Step {
    size_t element;  // SIZE_MAX: advance the epoch to `at`
    uint64_t created, deleted, at;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"created and deleted at the store's epoch", {{0, 5, P, 5}, {1, 5, P, 5}, {0, 5, 5, 5}}},
      {"pending creation counts nothing until its commit is reached",
       {{0, P, P, P}, {0, 6, P, 6}, {SIZE_MAX, 0, 0, 6}}},
      {"rollback of a pending creation", {{0, P, P, P}, {0, P, P, P}, {SIZE_MAX, 0, 0, 6}}},
      {"commit deleting what the epoch sees, staged until reached",
       {{0, 5, P, 5}, {1, 5, P, 5}, {0, 5, 6, 6}, {1, 5, 6, 6}, {SIZE_MAX, 0, 0, 6}}},
      {"changes at the epoch while a commit is staged",
       {{0, 6, P, 6}, {1, 5, P, 5}, {2, 5, P, 5}, {2, 5, 5, 5}, {SIZE_MAX, 0, 0, 6}}},
      {"a second epoch ahead is noted and recounted once reached",
       {{0, 6, P, 6}, {1, 8, P, 8}, {2, 5, 8, 8}, {SIZE_MAX, 0, 0, 6}, {SIZE_MAX, 0, 0, 7}, {SIZE_MAX, 0, 0, 9}}},
      {"the epoch jumps past staged and noted stamps at once",
       {{0, 6, P, 6}, {1, 7, P, 7}, {0, 6, 7, 7}, {SIZE_MAX, 0, 0, 10}}},
      {"an element made in the staged commit deleted by it",
       {{0, 6, P, 6}, {0, 6, 6, 6}, {SIZE_MAX, 0, 0, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelMap map;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      if (s.element == SIZE_MAX) map.now = s.at;
      else map.stamp(s.element, s.created, s.deleted, s.at);
      if (map.count.behind(EpochId(map.now))) map.catch_up();
      EXPECT_EQ(map.count.count(), map.truth());
    }
    // Caught up, nothing outstanding at the epoch: reads take no lock.
    EXPECT_FALSE(map.count.behind(EpochId(map.now)));
  }
}

// Commits stage their creations and advance the epoch while readers on other threads take the
// count as the store does (catching up under the writer's lock when it says it is behind): no
// reader sees it go down or past what was made, and it ends exact.
TEST(VisibleCountTest, racing_readers_see_commits_counted_in_order) {
  constexpr uint64_t kElements = 2000;
  ModelMap map;
  map.elements.resize(kElements);
  std::mutex mutex;  // the map's lock
  std::atomic<uint64_t> epoch{map.now};
  std::atomic<bool> done{false};
  auto caught_up = [&] {
    std::lock_guard lock(mutex);
    map.now = epoch.load();
    map.catch_up();
  };
  std::vector<std::thread> readers;
  std::atomic<int> faults{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      while (!done.load()) {
        if (map.count.behind(EpochId(epoch.load()))) caught_up();
        const uint64_t c = map.count.count();
        if (c < last || c > kElements) faults.fetch_add(1);
        last = c;
      }
    });
  }
  for (uint64_t i = 0; i < kElements; ++i) {
    {
      std::lock_guard lock(mutex);
      map.now = epoch.load();
      // Every third made outside a commit, at the epoch; the rest committed at the next one.
      const uint64_t at = i % 3 == 0 ? map.now : map.now + 1;
      map.stamp(i, at, UINT64_MAX, at);
    }
    if (i % 3 != 0) epoch.fetch_add(1);
  }
  done.store(true);
  for (auto& t : readers) t.join();
  caught_up();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(map.count.count(), kElements);
  EXPECT_EQ(map.truth(), kElements);
}

}  // namespace
