/*
 * Checks which version of a record a reader sees, and how a chain of versions is kept newest
 * first. One table drives the visibility rule through several entry points, the full version
 * record and the packed stamps among them, so that they can't drift apart. The chain tests then
 * build small histories and check lookup by epoch, removal by creating transaction and reset. The
 * epochs and transaction numbers are picked so that each expected result depends on one
 * comparison.
 */
#include "common/mvcc/version_chain.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using korvane_common::EpochId;
using korvane_common::ReadView;
using korvane_common::TxId;
using korvane_common::VersionChain;
using korvane_common::VersionInfo;

// Note the order: data comes before deleted_by. The deleter is used only when a deletion epoch is
// given; otherwise both deletion fields are left as constructed.
VersionInfo<int> version(uint64_t created, uint64_t by, std::optional<uint64_t> deleted, int data = 0,
                         uint64_t deleted_by = 1) {
  VersionInfo<int> v{std::nullopt, EpochId(created), TxId(by), data};
  if (deleted) {
    v.deleted_epoch = EpochId(*deleted);
    v.deleted_by = TxId(deleted_by);
  }
  return v;
}

// The raw value of the pending stamp, so that table rows can mix pending and committed epochs in
// plain uint64_t columns.
constexpr uint64_t P = korvane_common::kPendingEpoch.value;

struct VisibilityCase {
  const char* name;
  uint64_t created;  // P: pending
  uint64_t created_by;
  std::optional<uint64_t> deleted;  // P: pending
  uint64_t deleted_by;
  uint64_t read_epoch;
  std::optional<uint64_t> reader_tx;  // none: the rule at an epoch
  bool visible;
};

// A committed creation is seen from its own epoch on, and a committed deletion hides from its own
// epoch on: created at 3 and deleted at 9, a version is seen at 8 but not at 9. A pending creation
// is seen by its creator alone, and a pending deletion hides from its deleter alone. Once
// committed, the creator has no privilege: created at 5 by 7, it is unseen by 7 reading at 0.
TEST(VersionInfoTest, visibility_follows_epochs_and_pending_stamps) {
  const VisibilityCase cases[] = {
      {"created after the read epoch", 5, 7, std::nullopt, 1, 4, std::nullopt, false},
      {"created at the read epoch", 5, 7, std::nullopt, 1, 5, std::nullopt, true},
      {"created before the read epoch", 5, 7, std::nullopt, 1, 9, std::nullopt, true},
      {"deleted after the read epoch", 3, 7, 9, 1, 8, std::nullopt, true},
      {"deleted at the read epoch", 3, 7, 9, 1, 9, std::nullopt, false},
      {"committed creator reads by epoch like anyone", 5, 7, std::nullopt, 1, 0, 7, false},
      {"other transaction before the epoch", 3, 7, std::nullopt, 1, 2, 8, false},
      {"other transaction at the epoch", 3, 7, std::nullopt, 1, 3, 8, true},
      {"other transaction sees a later deletion", 3, 7, 9, 7, 8, 8, true},
      {"pending creation seen by its creator", P, 7, std::nullopt, 1, 0, 7, true},
      {"pending creation unseen by another transaction", P, 7, std::nullopt, 1, 1000, 8, false},
      {"pending creation unseen at any epoch", P, 7, std::nullopt, 1, P - 1, std::nullopt, false},
      {"own pending creation deleted by itself", P, 7, P, 7, 0, 7, false},
      {"pending deletion hides from its deleter", 3, 1, P, 7, 5, 7, false},
      {"pending deletion leaves others seeing", 3, 1, P, 7, 5, 8, true},
      {"pending deletion leaves epoch readers seeing", 3, 1, P, 7, 5, std::nullopt, true},
      {"pending deletion of a later creation", 6, 1, P, 8, 5, 8, false},
      {"system reader reads by epoch", 4, 1, std::nullopt, 1, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = version(c.created, c.created_by, c.deleted, 0, c.deleted_by);
    ReadView view = c.reader_tx ? ReadView::for_tx(EpochId(c.read_epoch), TxId(*c.reader_tx))
                                : ReadView::at(EpochId(c.read_epoch));
    EXPECT_EQ(v.is_visible(view), c.visible);
    // The packed form the store keeps follows the same rule, and a missing version is never seen.
    const korvane_common::VersionStamp stamp{EpochId(c.created), TxId(c.created_by)};
    // Built even for rows without a deletion, with epoch 0 as filler. Only the flag bit says
    // whether it counts.
    const korvane_common::DeletionStamp deleted{EpochId(c.deleted.value_or(0)), TxId(c.deleted_by)};
    const uint8_t flags = korvane_common::kStampExists | (c.deleted ? korvane_common::kStampDeleted : 0);
    EXPECT_EQ(stamp.visible(flags, c.deleted ? &deleted : nullptr, view), c.visible);
    // With no flags set the version does not exist, whatever epochs the stamp holds, so even a
    // pending version's creator must not see it.
    EXPECT_FALSE(stamp.visible(0, nullptr, view));
    // The deletion stamp is passed here in every case. For undeleted rows the result must still
    // have no deletion epoch, which shows that the flag decides and not the pointer.
    EXPECT_EQ(stamp.info(flags, &deleted, 0).deleted_epoch, v.deleted_epoch);
    if (c.reader_tx) {
      // Takes the transaction first and the epoch second, the reverse of ReadView::for_tx.
      EXPECT_EQ(v.is_visible_to(TxId(*c.reader_tx), EpochId(c.read_epoch)), c.visible);
    } else {
      EXPECT_EQ(v.is_visible_at(EpochId(c.read_epoch)), c.visible);
    }
  }
}

TEST(VersionChainTest, with_initial_holds_one_live_version) {
  auto chain = VersionChain<int>::with_initial(42, EpochId(3), TxId(7));
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain.front().data, 42);
  EXPECT_EQ(chain.front().created_epoch, EpochId(3));
  EXPECT_EQ(chain.front().created_by, TxId(7));
  EXPECT_FALSE(chain.front().deleted_epoch.has_value());
  EXPECT_TRUE(VersionChain<int>().empty());
  // An empty chain answers with a null pointer, so callers must test the result before using it.
  EXPECT_EQ(VersionChain<int>().find_visible(ReadView::at(EpochId(100))), nullptr);
}

TEST(VersionChainTest, longer_chains_read_newest_first_and_discard_keeps_order) {
  auto chain = VersionChain<int>::with_initial(1, EpochId(1), TxId(2));
  chain.push_front(version(5, 3, std::nullopt, 2));
  // The chain is now, front to back: data 3 (epoch 8, by 2), data 2 (epoch 5, by 3), data 1 (epoch
  // 1, by 2).
  chain.push_front(version(8, 2, std::nullopt, 3));
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain.at(0).data, 3);
  EXPECT_EQ(chain.at(2).data, 1);

  // Newest visible first: at 6 the version from epoch 8 is not yet visible.
  ASSERT_NE(chain.find_visible(ReadView::at(EpochId(6))), nullptr);
  ASSERT_NE(chain.find_visible(ReadView::at(EpochId(9))), nullptr);
  EXPECT_EQ(chain.find_visible(ReadView::at(EpochId(6)))->data, 2);
  EXPECT_EQ(chain.find_visible(ReadView::at(EpochId(9)))->data, 3);
  EXPECT_EQ(chain.find_visible(ReadView::at(EpochId(0))), nullptr);

  // Deleting the front makes newest_undeleted step over it to data 2. That lookup takes no read
  // view: any deletion epoch disqualifies a version.
  chain.at(0).deleted_epoch = EpochId(9);
  ASSERT_NE(chain.newest_undeleted(), nullptr);
  EXPECT_EQ(chain.newest_undeleted()->data, 2);

  // Transaction 2 made the first and the last version, so the removal has to take out both ends
  // and keep the middle one. The deletion mark on the front one does not spare it.
  EXPECT_EQ(chain.remove_created_by(TxId(2)), 2u);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain.front().data, 2);
  EXPECT_EQ(chain.remove_created_by(TxId(9)), 0u);
  EXPECT_EQ(chain.remove_created_by(TxId(3)), 1u);
  EXPECT_TRUE(chain.empty());
}

TEST(VersionChainTest, newest_undeleted_is_null_when_every_version_is_deleted) {
  auto chain = VersionChain<int>::with_initial(1, EpochId(0), TxId(1));
  chain.front().deleted_epoch = EpochId(5);
  EXPECT_EQ(chain.newest_undeleted(), nullptr);
}

// Reset drops the whole history, deleted versions included, and also works on an empty chain,
// where it adds the single version.
TEST(VersionChainTest, reset_leaves_one_live_version) {
  VersionChain<int> chain = VersionChain<int>::with_initial(1, EpochId(1), TxId(2));
  chain.push_front(version(3, 4, 5, 2));
  chain.reset(9, EpochId(6), TxId(7));
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain.front().data, 9);
  EXPECT_EQ(chain.front().created_epoch, EpochId(6));
  EXPECT_EQ(chain.front().created_by, TxId(7));
  EXPECT_FALSE(chain.front().deleted_epoch.has_value());
  VersionChain<int> empty;
  empty.reset(1, EpochId(0), TxId(1));
  EXPECT_EQ(empty.size(), 1u);
}

}  // namespace
