#include "engine/transaction_manager.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvane_engine {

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
  // Finished transactions leave the table.
  EXPECT_EQ(manager.start_epoch(a), std::nullopt);
  EXPECT_EQ(manager.start_epoch(b), std::nullopt);
  EXPECT_FALSE(manager.is_active(a));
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
    EXPECT_EQ(manager.start_epoch(tx), std::nullopt);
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

WriteSet writes(std::initializer_list<std::pair<EntityId, uint8_t>> entries) {
  WriteSet w;
  for (const auto& [entity, kinds] : entries) w.add(entity, kinds);
  return w;
}

const EntityId kNode5 = EntityId::node(NodeId(5));

TEST(TransactionManager, write_conflict_with_a_transaction_committed_after_begin) {
  TransactionManager manager;
  const TxId first = manager.begin();
  const TxId second = manager.begin();
  const TxId other_entity = manager.begin();
  ASSERT_TRUE(manager.add_writes(first, writes({{kNode5, WriteSet::kDeleted}})));
  ASSERT_TRUE(manager.add_writes(second, writes({{kNode5, WriteSet::kDeleted}})));
  ASSERT_TRUE(manager.add_writes(other_entity, writes({{EntityId::edge(EdgeId(5)), WriteSet::kDeleted}})));
  ASSERT_EQ(manager.commit(first), EpochId(1));

  const auto conflict = manager.commit(second);
  expect_tx_error(conflict, TransactionError::Kind::WriteConflict, "Write-write conflict on entity Node(NodeId(5))");
  EXPECT_EQ(conflict.error().to_string(),
            "Transaction error: Write conflict: Write-write conflict on entity Node(NodeId(5))");
  EXPECT_EQ(manager.current_epoch(), EpochId(1));  // nothing taken
  // Still active after the refusal, so the caller can roll it back and get its writes.
  const auto undone = manager.abort(second);
  ASSERT_TRUE(undone.has_value());
  EXPECT_EQ(undone->kinds(kNode5), WriteSet::kDeleted);

  // Edge 5 is not node 5.
  EXPECT_EQ(manager.commit(other_entity), EpochId(2));

  // A transaction begun after the first commit does not conflict with it.
  const TxId later = manager.begin();
  ASSERT_TRUE(manager.add_writes(later, writes({{kNode5, WriteSet::kDeleted}})));
  EXPECT_EQ(manager.commit(later), EpochId(3));
}

TEST(TransactionManager, a_deletion_conflicts_with_any_other_write_of_the_element_and_attachments_do_not_conflict) {
  constexpr uint8_t D = WriteSet::kDeleted, A = WriteSet::kAttached, C = WriteSet::kCreated;
  const struct {
    uint8_t first, second;
    bool conflict;
  } cases[] = {
      // An element made by a commit is never seen by a transaction that began before it, so a
      // creation is not remembered for that transaction's deletion ({C, D}).
      {D, D, true},  {D, A, true},  {A, D, true},  {C, D, false},     {D, C, true},
      {A, A, false}, {C, A, false}, {A, C, false}, {A | C, A, false}, {A, A | D, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.first) << " then " << int(c.second));
    TransactionManager manager;
    const TxId first = manager.begin();
    const TxId second = manager.begin();
    ASSERT_TRUE(manager.add_writes(first, writes({{kNode5, c.first}})));
    ASSERT_TRUE(manager.add_writes(second, writes({{kNode5, c.second}, {EntityId::node(NodeId(6)), D}})));
    ASSERT_TRUE(manager.commit(first).has_value());
    EXPECT_EQ(!manager.commit(second).has_value(), c.conflict);
  }
}

TEST(TransactionManager, a_query_adds_to_the_write_set_of_its_transaction_only_while_it_is_active) {
  TransactionManager manager;
  const TxId tx = manager.begin();
  WriteSet first;
  first.created_edge(EdgeId(7), NodeId(1), NodeId(2));
  ASSERT_TRUE(manager.add_writes(tx, first));
  ASSERT_TRUE(manager.add_writes(tx, writes({{EntityId::node(NodeId(1)), WriteSet::kDeleted}})));
  const auto all = manager.abort(tx);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ(all->kinds(EntityId::edge(EdgeId(7))), WriteSet::kCreated);
  EXPECT_EQ(all->kinds(EntityId::node(NodeId(1))), WriteSet::kAttached | WriteSet::kDeleted);
  EXPECT_EQ(all->kinds(EntityId::node(NodeId(2))), WriteSet::kAttached);
  EXPECT_EQ(all->kinds(EntityId::node(NodeId(3))), 0);
  expect_invalid_state(manager.add_writes(tx, first), "Transaction is not active");
  expect_invalid_state(manager.add_writes(TxId(9), first), "Transaction not found");
}

// A write set lists each entity once, in the order first written, with every kind written to it;
// node and edge ids are apart, and ids of one page, of neighbouring pages and far apart alike.
using Entries = std::vector<std::pair<EntityId, uint8_t>>;

TEST(WriteSet, entities_are_listed_once_in_first_written_order_with_their_kinds_merged) {
  using K = WriteSet;
  const auto node = [](uint64_t id) { return EntityId::node(NodeId(id)); };
  const auto edge = [](uint64_t id) { return EntityId::edge(EdgeId(id)); };
  const Entries adds = {
      {node(17), K::kCreated}, {edge(17), K::kDeleted},  {node(16), K::kAttached}, {node(UINT64_MAX), K::kCreated},
      {node(0), K::kDeleted},  {node(17), K::kAttached}, {edge(1ull << 40), K::kCreated}, {node(31), K::kDeleted},
      {node(32), K::kCreated}, {node(UINT64_MAX), K::kDeleted}, {node(16), K::kAttached},
  };
  const Entries listed = {
      {node(17), K::kCreated | K::kAttached}, {edge(17), K::kDeleted}, {node(16), K::kAttached},
      {node(UINT64_MAX), K::kCreated | K::kDeleted}, {node(0), K::kDeleted}, {edge(1ull << 40), K::kCreated},
      {node(31), K::kDeleted}, {node(32), K::kCreated},
  };
  WriteSet set;
  for (const auto& [entity, kinds] : adds) set.add(entity, kinds);
  const auto check = [&](const WriteSet& w, const char* what) {
    EXPECT_EQ(Entries(w.begin(), w.end()), listed) << what;
    for (const auto& [entity, kinds] : listed) EXPECT_EQ(w.kinds(entity), kinds) << what << " " << entity.debug();
    for (const EntityId absent : {node(18), edge(16), node(1), edge(0), node(UINT64_MAX - 1), node(33)}) {
      EXPECT_EQ(w.kinds(absent), 0) << what << " " << absent.debug();
    }
  };
  check(set, "added");
  WriteSet copied, moved, onto;
  copied.merge(set);
  check(copied, "copied");
  WriteSet source = set;
  moved.merge(std::move(source));
  check(moved, "moved");
  // Merged into a set that has entries: the new entities go after its own, kinds joined.
  onto.add(node(32), K::kAttached);
  onto.add(node(5), K::kCreated);
  WriteSet again = set;
  onto.merge(std::move(again));
  Entries want = {{node(32), K::kAttached | K::kCreated}, {node(5), K::kCreated}};
  for (const auto& entry : listed) {
    if (!(entry.first == node(32))) want.push_back(entry);
  }
  EXPECT_EQ(Entries(onto.begin(), onto.end()), want);
  set.clear();
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.kinds(node(17)), 0);
  set.add(node(17), K::kDeleted);
  EXPECT_EQ(set.kinds(node(17)), K::kDeleted);
  EXPECT_EQ(set.size(), 1u);
}

TEST(TransactionManager, implicit_commits_are_remembered_only_while_an_older_transaction_is_active) {
  TransactionManager manager;
  // A bulk load with nothing open: every commit advances the epoch and nothing is kept.
  for (uint64_t i = 0; i < 1000; ++i) {
    const WriteSet w = writes({{EntityId::node(NodeId(i)), WriteSet::kCreated}});
    manager.finish_commit(manager.prepare_implicit_commit(w));
  }
  EXPECT_EQ(manager.current_epoch(), EpochId(1000));
  EXPECT_EQ(manager.remembered_writes(), 0u);

  // An open transaction makes later direct writes count against it: a direct deletion of node 5
  // makes its own deletion of node 5 fail.
  const TxId open = manager.begin();
  ASSERT_TRUE(manager.add_writes(open, writes({{kNode5, WriteSet::kDeleted}})));
  for (const uint64_t id : {5, 6}) {
    const WriteSet w = writes({{EntityId::node(NodeId(id)), WriteSet::kDeleted}});
    manager.finish_commit(manager.prepare_implicit_commit(w));
  }
  EXPECT_EQ(manager.remembered_writes(), 2u);
  expect_tx_error(manager.commit(open), TransactionError::Kind::WriteConflict,
                  "Write-write conflict on entity Node(NodeId(5))");
  ASSERT_TRUE(manager.abort(open).has_value());
  EXPECT_EQ(manager.remembered_writes(), 0u);  // none left that anything could conflict with
}

TEST(TransactionManager, remembered_writes_are_forgotten_as_the_oldest_transactions_end) {
  TransactionManager manager;
  const TxId oldest = manager.begin();
  const auto direct_delete = [&](uint64_t id) {
    const WriteSet w = writes({{EntityId::node(NodeId(id)), WriteSet::kDeleted}});
    manager.finish_commit(manager.prepare_implicit_commit(w));
  };
  direct_delete(1);                      // epoch 1: only `oldest` can conflict with it
  const TxId younger = manager.begin();  // starts at 1
  direct_delete(2);                      // epoch 2: both can
  EXPECT_EQ(manager.remembered_writes(), 2u);
  ASSERT_TRUE(manager.commit(oldest).has_value());  // epoch 3, nothing written
  EXPECT_EQ(manager.remembered_writes(), 1u);       // node 1 is older than every open transaction
  ASSERT_TRUE(manager.add_writes(younger, writes({{EntityId::node(NodeId(1)), WriteSet::kAttached}})));
  EXPECT_TRUE(manager.commit(younger).has_value());  // node 1 was deleted before it began
  EXPECT_EQ(manager.remembered_writes(), 0u);
}

// The table grows with what an open transaction must be checked against, and its room is given
// back (all but a small table kept for the commits to come) when no transaction is left,
// whichever way the last one ends.
TEST(TransactionManager, the_room_of_remembered_writes_is_given_back_when_the_last_transaction_ends) {
  for (const bool commit : {true, false}) {
    TransactionManager manager;
    EXPECT_EQ(manager.remembered_capacity(), 0u);
    const TxId held_open = manager.begin();
    const TxId other = manager.begin();
    for (uint64_t id = 0; id < 20000; ++id) {
      const WriteSet w = writes({{EntityId::node(NodeId(id)), WriteSet::kDeleted}});
      manager.finish_commit(manager.prepare_implicit_commit(w));
    }
    EXPECT_EQ(manager.remembered_writes(), 20000u);
    EXPECT_GE(manager.remembered_capacity(), 20000u);
    ASSERT_TRUE(manager.abort(other).has_value());  // one is still open: all is kept for it
    EXPECT_EQ(manager.remembered_writes(), 20000u);
    if (commit) {
      ASSERT_TRUE(manager.commit(held_open).has_value());
    } else {
      ASSERT_TRUE(manager.abort(held_open).has_value());
    }
    EXPECT_EQ(manager.remembered_writes(), 0u);
    EXPECT_LE(manager.remembered_capacity(), TransactionManager::kKeptRememberedRoom) << (commit ? "commit" : "abort");
    // And it grows again as it is needed.
    const TxId again = manager.begin();
    const WriteSet w = writes({{EntityId::node(NodeId(1)), WriteSet::kDeleted}});
    manager.finish_commit(manager.prepare_implicit_commit(w));
    EXPECT_EQ(manager.remembered_writes(), 1u);
    ASSERT_TRUE(manager.abort(again).has_value());
  }
}

TEST(TransactionManager, a_commit_ticket_holds_the_epoch_back_until_it_finishes) {
  TransactionManager manager;
  const TxId tx = manager.begin();
  {
    auto ticket = manager.prepare_commit(tx);
    ASSERT_TRUE(ticket.has_value());
    EXPECT_EQ(ticket->epoch(), EpochId(1));
    EXPECT_EQ(manager.current_epoch(), EpochId(0));  // readers do not reach the stamps yet
    // Begins and start-epoch reads do not wait for a commit in progress.
    const TxId during = manager.begin();
    EXPECT_EQ(manager.start_epoch(during), EpochId(0));
  }  // dropped: the commit never happened
  EXPECT_EQ(manager.current_epoch(), EpochId(0));
  EXPECT_TRUE(manager.is_active(tx));
  auto ticket = manager.prepare_commit(tx);
  ASSERT_TRUE(ticket.has_value());
  EXPECT_EQ(manager.finish_commit(std::move(*ticket)), EpochId(1));
  EXPECT_EQ(manager.current_epoch(), EpochId(1));
  EXPECT_FALSE(manager.is_active(tx));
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
