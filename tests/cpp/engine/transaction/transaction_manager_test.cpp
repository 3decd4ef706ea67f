#include "engine/transaction_manager.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvane_engine {

// Nothing in the engine adds to a write set yet; the conflict check is reached through this.
class TransactionManagerTestPeer {
 public:
  static void add_write(TransactionManager& manager, korvane_common::TxId tx, korvane_common::EntityId entity) {
    std::unique_lock lock(manager.transactions_mutex_);
    manager.transactions_.find(tx)->second.write_set.insert(entity);
  }
};

namespace {

using korvane_common::EdgeId;
using korvane_common::EntityId;
using korvane_common::EpochId;
using korvane_common::Error;
using korvane_common::NodeId;
using korvane_common::TransactionError;
using korvane_common::TxId;

// The failure's transaction error kind and text.
template <class T>
void expect_tx_error(const korvane_common::Result<T>& result, TransactionError::Kind kind, const std::string& text) {
  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(result.error().kind(), Error::Kind::Transaction);
  EXPECT_EQ(result.error().as_transaction().kind(), kind);
  EXPECT_EQ(result.error().as_transaction().text(), text);
}

void expect_invalid_state(const auto& result, const std::string& text) {
  expect_tx_error(result, TransactionError::Kind::InvalidState, text);
}

TEST(TransactionManager, new_manager_hands_out_2_first_at_epoch_0) {
  TransactionManager manager;
  EXPECT_EQ(manager.next_tx_id(), TxId(2));
  EXPECT_EQ(manager.current_epoch(), EpochId(0));
  const TxId first = manager.begin();
  EXPECT_EQ(first, TxId(2));
  EXPECT_EQ(manager.start_epoch(first), EpochId(0));
  EXPECT_EQ(manager.begin(), TxId(3));
  EXPECT_EQ(manager.next_tx_id(), TxId(4));
}

TEST(TransactionManager, commit_advances_the_epoch_and_later_transactions_start_there) {
  TransactionManager manager;
  const TxId a = manager.begin();
  const TxId b = manager.begin();  // also at epoch 0; empty write sets never conflict
  EXPECT_EQ(manager.commit(a), EpochId(1));
  EXPECT_EQ(manager.current_epoch(), EpochId(1));
  EXPECT_EQ(manager.start_epoch(manager.begin()), EpochId(1));
  EXPECT_EQ(manager.commit(b), EpochId(2));
  EXPECT_EQ(manager.current_epoch(), EpochId(2));
  // Finished transactions keep their start epochs.
  EXPECT_EQ(manager.start_epoch(a), EpochId(0));
  EXPECT_EQ(manager.start_epoch(b), EpochId(0));
}

TEST(TransactionManager, unknown_ids_are_not_found_and_change_nothing) {
  TransactionManager manager;
  manager.begin();
  for (const TxId id : {TxId(0), TxId::SYSTEM, TxId(3), TxId(99), TxId(UINT64_MAX)}) {
    expect_invalid_state(manager.commit(id), "Transaction not found");
    expect_invalid_state(manager.abort(id), "Transaction not found");
    EXPECT_EQ(manager.start_epoch(id), std::nullopt);
  }
  EXPECT_EQ(manager.current_epoch(), EpochId(0));
  EXPECT_EQ(manager.next_tx_id(), TxId(3));
}

TEST(TransactionManager, finished_transactions_cannot_be_committed_or_aborted_again) {
  enum class Op { Commit, Abort };
  const struct {
    Op first, second;
  } cases[] = {{Op::Commit, Op::Commit}, {Op::Commit, Op::Abort}, {Op::Abort, Op::Commit}, {Op::Abort, Op::Abort}};
  for (const auto& c : cases) {
    TransactionManager manager;
    const TxId tx = manager.begin();
    if (c.first == Op::Commit) {
      ASSERT_EQ(manager.commit(tx), EpochId(1));
    } else {
      ASSERT_TRUE(manager.abort(tx).has_value());
    }
    const EpochId epoch = manager.current_epoch();
    if (c.second == Op::Commit) {
      expect_invalid_state(manager.commit(tx), "Transaction is not active");
    } else {
      expect_invalid_state(manager.abort(tx), "Transaction is not active");
    }
    EXPECT_EQ(manager.current_epoch(), epoch);  // a refused commit takes no epoch
    EXPECT_EQ(manager.start_epoch(tx), EpochId(0));
  }
}

TEST(TransactionManager, error_display_texts) {
  TransactionManager manager;
  EXPECT_EQ(manager.commit(TxId(99)).error().to_string(),
            "Transaction error: Invalid transaction state: Transaction not found");
  const TxId tx = manager.begin();
  ASSERT_TRUE(manager.abort(tx).has_value());
  EXPECT_EQ(manager.abort(tx).error().to_string(),
            "Transaction error: Invalid transaction state: Transaction is not active");
}

TEST(TransactionManager, write_conflict_with_a_transaction_committed_after_begin) {
  TransactionManager manager;
  const TxId first = manager.begin();
  const TxId second = manager.begin();
  const TxId other_entity = manager.begin();
  TransactionManagerTestPeer::add_write(manager, first, EntityId::node(NodeId(5)));
  TransactionManagerTestPeer::add_write(manager, second, EntityId::node(NodeId(5)));
  TransactionManagerTestPeer::add_write(manager, other_entity, EntityId::edge(EdgeId(5)));
  ASSERT_EQ(manager.commit(first), EpochId(1));

  const auto conflict = manager.commit(second);
  expect_tx_error(conflict, TransactionError::Kind::WriteConflict, "Write-write conflict on entity Node(NodeId(5))");
  EXPECT_EQ(conflict.error().to_string(),
            "Transaction error: Write conflict: Write-write conflict on entity Node(NodeId(5))");
  EXPECT_EQ(manager.current_epoch(), EpochId(1));  // nothing taken
  EXPECT_TRUE(manager.abort(second).has_value());  // still Active after the refusal

  // Edge 5 is not node 5.
  EXPECT_EQ(manager.commit(other_entity), EpochId(2));

  // A transaction begun after the first commit does not conflict with it.
  const TxId later = manager.begin();
  TransactionManagerTestPeer::add_write(manager, later, EntityId::node(NodeId(5)));
  EXPECT_EQ(manager.commit(later), EpochId(3));
}

TEST(TransactionManager, concurrent_begins_and_commits_give_unique_ids_and_ordered_epochs) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 300;
  TransactionManager manager;
  struct Record {
    TxId id;
    EpochId start;
    std::optional<EpochId> commit;  // none when aborted
  };
  std::vector<std::vector<Record>> records(kThreads);
  std::atomic<bool> done{false};

  // A reader that only sees the epoch grow, and start epochs that never exceed it.
  std::thread reader([&] {
    uint64_t last = 0;
    while (!done.load()) {
      const uint64_t now = manager.current_epoch().value;
      EXPECT_GE(now, last);
      last = now;
      const TxId probe(2 + now % (kThreads * kPerThread));
      if (const auto start = manager.start_epoch(probe)) {
        EXPECT_LE(start->value, manager.current_epoch().value);
      }
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const TxId id = manager.begin();
        const EpochId start = manager.start_epoch(id).value();
        if (i % 4 == 3) {
          EXPECT_TRUE(manager.abort(id).has_value());
          records[t].push_back({id, start, std::nullopt});
        } else {
          const auto epoch = manager.commit(id);
          ASSERT_TRUE(epoch.has_value());
          records[t].push_back({id, start, *epoch});
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  done.store(true);
  reader.join();

  std::vector<uint64_t> ids, epochs;
  for (const auto& thread_records : records) {
    uint64_t last_commit = 0, last_start = 0;
    for (const Record& r : thread_records) {
      ids.push_back(r.id.value);
      EXPECT_GE(r.start.value, last_start);  // each thread sees the epoch only grow
      last_start = r.start.value;
      if (r.commit) {
        EXPECT_GT(r.commit->value, r.start.value);
        EXPECT_GT(r.commit->value, last_commit);
        last_commit = r.commit->value;
        epochs.push_back(r.commit->value);
      }
    }
  }
  // Ids are exactly 2, 3, ...; commit epochs exactly 1, 2, ...: none lost, none repeated.
  std::sort(ids.begin(), ids.end());
  std::sort(epochs.begin(), epochs.end());
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], i + 2);
  for (size_t i = 0; i < epochs.size(); ++i) ASSERT_EQ(epochs[i], i + 1);
  EXPECT_EQ(epochs.size(), size_t{kThreads} * kPerThread * 3 / 4);
  EXPECT_EQ(manager.current_epoch(), EpochId(epochs.size()));
  EXPECT_EQ(manager.next_tx_id(), TxId(ids.size() + 2));
}

}  // namespace
}  // namespace korvane_engine
