#include "engine/database.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "adapters/storage/wal/wal_recovery.hpp"
#include "tests/cpp/adapters/wal/wal_test_util.hpp"

namespace korvane_engine {
namespace {

namespace fs = std::filesystem;
using korvane_adapters::WalRecord;
using korvane_common::EdgeId;
using korvane_common::EpochId;
using korvane_common::Error;
using korvane_common::NodeId;
using korvane_common::PropertyKey;
using korvane_common::Value;

using wal_test::TempDir;

std::shared_ptr<KorvaneDB> open_at(const fs::path& dir, uint64_t rotation = 64ull << 20) {
  Config config = Config::persistent(dir);
  config.wal_rotation_size = rotation;
  auto db = KorvaneDB::with_config(config);
  EXPECT_TRUE(db.has_value()) << db.error().to_string();
  return db ? *db : nullptr;
}

std::vector<std::string> labels(std::initializer_list<const char*> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

Properties props(std::initializer_list<std::pair<const char*, Value>> entries) {
  Properties out;
  for (const auto& [k, v] : entries) out.emplace_back(PropertyKey(k), v);
  return out;
}

template <class T>
korvane_common::Status status_of(const korvane_common::Result<T>& r) {
  if (r) return {};
  return korvane_common::fail(r.error());
}

std::optional<Value> node_prop(const KorvaneDB& db, uint64_t id, const char* key) {
  auto node = db.store()->get_node_at_epoch(NodeId(id), EpochId(0));
  return node ? node->get_property(key) : std::nullopt;
}

// Every change record the log holds, in order, with commit markers.
std::vector<WalRecord::Kind> logged_kinds(const fs::path& dir) {
  auto result = korvane_adapters::WalRecovery(dir / "wal").recover();
  EXPECT_TRUE(result.has_value());
  std::vector<WalRecord::Kind> kinds;
  for (const auto& r : result->records) kinds.push_back(r.kind());
  return kinds;
}

TEST(DatabaseTest, InMemoryDirectCallsChangeTheStoreOnly) {
  auto db = *KorvaneDB::with_config(Config::in_memory());
  EXPECT_EQ(db->wal(), nullptr);
  const NodeId a = *db->create_node(labels({"A", "B"}));
  const NodeId b = *db->create_node_with_props(labels({}), props({{"x", Value::int64(1)}, {"x", Value::int64(2)}}));
  EXPECT_EQ(a.value, 0u);
  EXPECT_EQ(b.value, 1u);
  const EdgeId e = *db->create_edge_with_props(a, b, "KNOWS", props({{"w", Value::float64(1.5)}}));
  EXPECT_EQ(*node_prop(*db, 1, "x"), Value::int64(2));
  auto version = db->store()->node_version(a);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->created_epoch, EpochId(0));
  EXPECT_EQ(version->created_by, korvane_common::TxId::SYSTEM);
  EXPECT_EQ(db->store()->get_edge_at_epoch(e, EpochId(0))->get_property("w"), Value::float64(1.5));
  EXPECT_TRUE(db->close().has_value());
  EXPECT_FALSE(db->is_open());
  EXPECT_TRUE(db->close().has_value());
}

TEST(DatabaseTest, DirectWritesCheckTheirTargetsAndWriteNothingOnFailure) {
  TempDir dir;
  auto db = open_at(dir.path());
  const NodeId a = *db->create_node(labels({"A"}));
  struct Case { korvane_common::Status status; std::string text; };
  const Case cases[] = {
      {db->set_node_property(NodeId(5), "k", Value::int64(1)), "Node not found: 5"},
      {db->set_edge_property(EdgeId(3), "k", Value::int64(1)), "Edge not found: 3"},
      {status_of(db->create_edge(a, NodeId(9), "T")), "Node not found: 9"},
      {status_of(db->create_edge(NodeId(8), a, "T")), "Node not found: 8"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status.has_value());
    EXPECT_EQ(c.status.error().to_string(), c.text);
  }
  EXPECT_FALSE(*db->delete_node(NodeId(7)));
  EXPECT_FALSE(*db->delete_edge(EdgeId(7)));
  EXPECT_FALSE(*db->remove_node_property(a, "nothing"));
  EXPECT_FALSE(db->store()->node_properties().get(NodeId(5), "k"));
  EXPECT_EQ(db->store()->edge_count(), 0u);
  // Only the one creation and its commit were logged.
  ASSERT_TRUE(db->wal()->sync());
  EXPECT_EQ(logged_kinds(dir.path()), (std::vector{WalRecord::Kind::CreateNode, WalRecord::Kind::Commit}));
}

TEST(DatabaseTest, OpeningCreatesTheLayoutAndCloseCheckpoints) {
  TempDir dir;
  const fs::path p = dir.path() / "a" / "b";
  {
    auto db = open_at(p);
    EXPECT_TRUE(fs::exists(p / "wal" / "wal_00000000.log"));
    EXPECT_FALSE(fs::exists(p / "wal" / "checkpoint.meta"));
    db->create_node(labels({"A"}));
    db->create_node(labels({"B"}));
    db->tx_manager()->begin();
    db->tx_manager()->begin();
    ASSERT_TRUE(db->close().has_value());
    EXPECT_TRUE(fs::exists(p / "wal" / "checkpoint.meta"));
  }
  auto recovered = korvane_adapters::WalRecovery(p / "wal").recover();
  ASSERT_TRUE(recovered);
  ASSERT_TRUE(recovered->checkpoint);
  EXPECT_EQ(recovered->checkpoint->tx_id.value, 3u);  // the last transaction handed out
  auto db = open_at(p);
  EXPECT_EQ(db->store()->node_count(), 2u);
  EXPECT_TRUE(db->store()->node_has_label(NodeId(1), "B", korvane_common::ReadView::at(EpochId(0))));
  EXPECT_EQ(db->create_node(labels({}))->value, 2u);
}

TEST(DatabaseTest, EveryDirectWriteSurvivesReopenWithoutClose) {
  TempDir dir;
  {
    auto db = open_at(dir.path());
    const NodeId a = *db->create_node_with_props(labels({"P"}), props({{"name", Value::string("a")}}));
    const NodeId b = *db->create_node(labels({"P"}));
    const NodeId c = *db->create_node(labels({"P"}));
    const EdgeId ab = *db->create_edge_with_props(a, b, "R", props({{"w", Value::int64(3)}}));
    const EdgeId bc = *db->create_edge(b, c, "R");
    ASSERT_TRUE(db->create_edge(c, a, "R"));
    ASSERT_TRUE(db->set_node_property(b, "age", Value::int64(30)));
    ASSERT_TRUE(db->set_edge_property(bc, "w", Value::int64(7)));
    ASSERT_TRUE(*db->remove_node_property(a, "name"));
    ASSERT_TRUE(*db->remove_edge_property(ab, "w"));
    ASSERT_TRUE(*db->delete_node(c));  // takes the edges b->c and c->a with it
    ASSERT_TRUE(db->close());
    // Writes after close are logged too and survive.
    ASSERT_TRUE(db->set_node_property(a, "late", Value::boolean(true)));
    ASSERT_TRUE(db->wal()->sync());
  }
  auto db = open_at(dir.path());
  const auto& store = *db->store();
  EXPECT_EQ(store.node_count(), 2u);
  EXPECT_EQ(store.edge_count(), 1u);
  EXPECT_FALSE(node_prop(*db, 0, "name"));
  EXPECT_EQ(*node_prop(*db, 0, "late"), Value::boolean(true));
  EXPECT_EQ(*node_prop(*db, 1, "age"), Value::int64(30));
  EXPECT_FALSE(store.get_edge_at_epoch(EdgeId(0), EpochId(0))->get_property("w"));
  EXPECT_FALSE(store.get_edge_at_epoch(EdgeId(1), EpochId(0)));
  EXPECT_FALSE(store.get_edge_at_epoch(EdgeId(2), EpochId(0)));
  EXPECT_EQ(db->create_node(labels({}))->value, 3u);
  EXPECT_EQ(db->create_edge(NodeId(0), NodeId(1), "R")->value, 3u);
}

TEST(DatabaseTest, ReopenAfterRotationKeepsEveryCommittedRecord) {
  TempDir dir;
  constexpr int kNodes = 3000;
  {
    auto db = open_at(dir.path(), 4096);
    for (int i = 0; i < kNodes; ++i)
      ASSERT_TRUE(db->create_node_with_props(labels({"N"}), props({{"i", Value::int64(i)}})));
    ASSERT_TRUE(db->close());
  }
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path() / "wal"))
    files += entry.path().extension() == ".log";
  EXPECT_GT(files, 10u);
  for (int round = 0; round < 2; ++round) {  // a second reopen reads past the new checkpoint too
    auto db = open_at(dir.path(), 4096);
    ASSERT_EQ(db->store()->node_count(), static_cast<size_t>(kNodes));
    for (int i : {0, 1, kNodes / 2, kNodes - 1}) EXPECT_EQ(*node_prop(*db, i, "i"), Value::int64(i));
    ASSERT_TRUE(db->close());
  }
}

TEST(DatabaseTest, FailedLogAppendIsReportedAndLeavesTheStoreUnchanged) {
  TempDir dir;
  fs::create_directories(dir.path() / "wal");
  fs::create_symlink("/dev/full", dir.path() / "wal" / "wal_00000000.log");
  auto db = open_at(dir.path());
  ASSERT_TRUE(db);
  size_t acknowledged = 0;
  std::optional<Error> failure;
  for (int i = 0; i < 5000 && !failure; ++i) {
    auto id = db->create_node_with_props(labels({"N"}), props({{"i", Value::int64(i)}}));
    if (id) ++acknowledged; else failure = id.error();
  }
  ASSERT_TRUE(failure) << "writes to a full device never failed";
  EXPECT_EQ(failure->kind(), Error::Kind::Io) << failure->to_string();
  EXPECT_EQ(db->store()->node_count(), acknowledged);
}

// A child process writes in a loop and reports each acknowledged write (and how many writes
// the log had synced by then) through a pipe; it is killed at a random moment. Reopening must
// give a prefix of the writes: no gaps, at least every synced write, and nothing beyond the
// write that was in flight.
TEST(DatabaseTest, KilledWriterLeavesAPrefixOfItsWrites) {
  std::mt19937 rng(20261216);
  for (int round = 0; round < 6; ++round) {
    TempDir dir;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      auto opened = KorvaneDB::with_config(Config::persistent(dir.path()));
      if (!opened) _exit(2);
      auto db = *opened;
      const std::vector<std::string> l{"N"};
      for (int64_t i = 0;; ++i) {
        Properties p;
        p.emplace_back(PropertyKey("i"), Value::int64(i));
        if (!db->create_node_with_props(l, std::move(p))) _exit(3);
        // Three records a write: CreateNode, SetNodeProperty, Commit.
        const uint64_t synced = (db->wal()->record_count() - db->wal()->records_since_sync()) / 3;
        const int64_t report[2] = {i + 1, static_cast<int64_t>(synced)};
        if (write(fds[1], report, sizeof report) != sizeof report) _exit(4);
      }
    }
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 250));
    kill(pid, SIGKILL);
    int64_t last[2] = {0, 0}, report[2];
    size_t got = 0;
    char* buf = reinterpret_cast<char*>(report);
    for (ssize_t n; (n = read(fds[0], buf + got, sizeof report - got)) > 0;) {
      got += static_cast<size_t>(n);
      if (got == sizeof report) {
        std::copy(report, report + 2, last);
        got = 0;
      }
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

    auto db = open_at(dir.path());
    ASSERT_TRUE(db);
    const size_t recovered = db->store()->node_count();
    EXPECT_GE(recovered, static_cast<size_t>(last[1])) << "round " << round;
    EXPECT_LE(recovered, static_cast<size_t>(last[0] + 1)) << "round " << round;
    for (size_t i = 0; i < recovered; ++i) {
      ASSERT_EQ(node_prop(*db, i, "i"), Value::int64(static_cast<int64_t>(i))) << "gap at " << i;
    }
    // New writes continue above the recovered ones and are not shadowed by dropped records.
    const NodeId next = *db->create_node(labels({}));
    EXPECT_EQ(next.value, recovered);
  }
}

}  // namespace
}  // namespace korvane_engine
