// The store's bookkeeping of visibility and reclamation: each transition moves what readers may
// skip exactly as its rule says, the queue hands every committed deletion out once, in order and
// never before its readers are gone, and both hold up with threads racing.
#include "core/graph/lpg/reclaim_ledger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace {

using korvane_common::EpochId;
using korvane_common::ReadView;
using korvane_common::TxId;
using korvane_core::ReclaimLedger;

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

}  // namespace
