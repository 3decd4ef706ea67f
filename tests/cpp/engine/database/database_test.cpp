#include "engine/database.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "adapters/storage/wal/log_naming.hpp"
#include "adapters/storage/wal/wal_recovery.hpp"
#include "tests/cpp/adapters/wal/crafted_logs.hpp"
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

using korvane_common::LogLevel;
using wal_test::EventCapture;
using wal_test::Faults;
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
  auto node = db.store()->get_node_at_epoch(NodeId(id), db.store()->current_epoch());
  return node ? node->get_property(key) : std::nullopt;
}

std::optional<korvane_core::Edge> current_edge(const KorvaneDB& db, uint64_t id) {
  return db.store()->get_edge_at_epoch(EdgeId(id), db.store()->current_epoch());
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
  EXPECT_EQ(node_prop(*db, 1, "x"), Value::int64(2));
  auto version = db->store()->node_version(a);
  ASSERT_TRUE(version);
  // Each direct creation is committed on its own: stamped with the next epoch, which it advances to.
  EXPECT_EQ(version->created_epoch, EpochId(1));
  EXPECT_EQ(version->created_by, korvane_common::TxId::SYSTEM);
  EXPECT_EQ(db->store()->current_epoch(), EpochId(3));
  EXPECT_FALSE(db->store()->get_edge_at_epoch(e, EpochId(2)).has_value());
  const auto edge = db->store()->get_edge_at_epoch(e, EpochId(3));
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->get_property("w"), Value::float64(1.5));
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
  EXPECT_EQ(node_prop(*db, 0, "late"), Value::boolean(true));
  EXPECT_EQ(node_prop(*db, 1, "age"), Value::int64(30));
  const auto kept = current_edge(*db, 0);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->get_property("w"));
  EXPECT_FALSE(current_edge(*db, 1));
  EXPECT_FALSE(current_edge(*db, 2));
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
    for (int i : {0, 1, kNodes / 2, kNodes - 1}) EXPECT_EQ(node_prop(*db, i, "i"), Value::int64(i));
    ASSERT_TRUE(db->close());
  }
}

TEST(DatabaseTest, FailedLogAppendIsReportedAndLeavesTheStoreUnchanged) {
  TempDir dir;
  auto db = open_at(dir.path());
  ASSERT_TRUE(db);
  size_t acknowledged = 0;
  std::optional<Error> failure;
  {
    Faults faults;
    faults.write_budget = 4000;  // the disk fills after a few writes, and stays full
    for (int i = 0; i < 5000 && !failure; ++i) {
      auto id = db->create_node_with_props(labels({"N"}), props({{"i", Value::int64(i)}}));
      if (id) ++acknowledged; else failure = id.error();
    }
    ASSERT_TRUE(failure) << "writes to a full device never failed";
    EXPECT_EQ(failure->to_string(), "I/O error: " + korvane_common::quoted((dir.path() / "wal" / "wal_00000000.log").string()) +
                                        ": No space left on device (os error 28)");
    EXPECT_EQ(db->store()->node_count(), acknowledged);
    EXPECT_FALSE(db->close().has_value());  // closing needs room for its commit too
    EXPECT_TRUE(db->is_open());
  }
  ASSERT_TRUE(db->close().has_value());
  db.reset();
  db = open_at(dir.path());
  EXPECT_EQ(db->store()->node_count(), acknowledged);  // everything acknowledged, nothing more
}

// A full disk fails every write until there is room: one warning for each run of failures,
// while every failed call still fails and changes nothing.
TEST(DatabaseTest, AFullDiskIsReportedOncePerRunOfFailedWrites) {
  TempDir dir;
  auto db = open_at(dir.path());
  ASSERT_TRUE(db);
  Faults faults;
  EventCapture events;
  auto failures = [&](int calls) {
    int failed = 0;
    for (int i = 0; i < calls; ++i) {
      const size_t before = db->store()->node_count();
      auto id = db->create_node_with_props(labels({"N"}), props({{"pad", Value::string(std::string(100, 'p'))}}));
      if (!id) {
        ++failed;
        EXPECT_EQ(db->store()->node_count(), before);
      }
    }
    return failed;
  };
  auto warnings = [&] {
    size_t n = 0;
    for (const std::string& w : events.at(LogLevel::Warn)) n += w.starts_with("Failed to log CreateNode to WAL: ");
    return n;
  };
  faults.write_budget = 0;  // full from the first write on
  EXPECT_EQ(failures(50), 50);
  EXPECT_EQ(warnings(), 1u);
  faults.write_budget = -1;  // room again: the run ends with the first write logged
  EXPECT_EQ(failures(3), 0);
  faults.write_budget = 0;
  EXPECT_EQ(failures(50), 50);
  EXPECT_EQ(warnings(), 2u);
  EXPECT_EQ(events.at(LogLevel::Warn).size(), 2u);
}

// The directories an opening makes are made durable: each one's parent is fsynced after it.
TEST(DatabaseTest, AnOpeningFsyncsTheParentOfEachDirectoryItMakes) {
  TempDir dir;
  const fs::path top = fs::canonical(dir.path());
  std::vector<fs::path> synced;
  {
    Faults faults;
    auto db = open_at(top / "a" / "b");
    ASSERT_TRUE(db);
    synced = faults.synced_dirs;
  }
  for (const fs::path& parent : {top, top / "a", top / "a" / "b"}) {
    EXPECT_NE(std::find(synced.begin(), synced.end(), parent), synced.end()) << parent;
  }
  // The parents in the order the directories were made, outermost first.
  auto at = [&](const fs::path& p) { return std::find(synced.begin(), synced.end(), p) - synced.begin(); };
  EXPECT_LT(at(top), at(top / "a"));
  EXPECT_LT(at(top / "a"), at(top / "a" / "b"));
}

// A child process writes in a loop and reports each acknowledged write (and how many writes
// the log had synced by then) through a pipe; it is killed at a random moment. Reopening must
// give a prefix of the writes: no gaps, every acknowledged write (synced or not: a kill is not a
// power cut), and nothing beyond the write that was in flight.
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
    // Every acknowledged write reached the OS before it was acknowledged, synced or not.
    EXPECT_GE(recovered, static_cast<size_t>(last[0])) << "round " << round;
    EXPECT_GE(last[0], last[1]);
    EXPECT_LE(recovered, static_cast<size_t>(last[0] + 1)) << "round " << round;
    for (size_t i = 0; i < recovered; ++i) {
      ASSERT_EQ(node_prop(*db, i, "i"), Value::int64(static_cast<int64_t>(i))) << "gap at " << i;
    }
    // New writes continue above the recovered ones and are not shadowed by dropped records.
    const NodeId next = *db->create_node(labels({}));
    EXPECT_EQ(next.value, recovered);
  }
}

// ---- One owner per directory ----

TEST(DatabaseTest, ADirectoryHasOneOwnerUntilItsDatabaseIsGone) {
  TempDir dir;
  auto first = open_at(dir.path());
  ASSERT_TRUE(first);
  const std::string expected = "I/O error: database directory " + korvane_common::quoted(dir.path().string()) +
                               " is already in use by another open database";
  {
    auto second = KorvaneDB::with_config(Config::persistent(dir.path()));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().to_string(), expected);
  }
  // Closing does not release it (writes after close are still logged); destruction does.
  ASSERT_TRUE(first->close());
  ASSERT_FALSE(KorvaneDB::with_config(Config::persistent(dir.path())).has_value());
  ASSERT_TRUE(first->create_node(labels({"Late"})));

  // Another process is refused too, and finds the directory free once the object is gone.
  auto open_in_child = [&]() {
    const pid_t pid = fork();
    if (pid == 0) _exit(KorvaneDB::with_config(Config::persistent(dir.path())).has_value() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(open_in_child(), 1);
  first.reset();
  EXPECT_EQ(open_in_child(), 0);
  auto again = open_at(dir.path());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->store()->node_has_label(NodeId(0), "Late", korvane_common::ReadView::at(EpochId(0))));
}

// ---- Damaged files, checkpoints, orphan records ----

std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Nodes 0..n-1 with property "i" equal to their id, and nothing else: the state of a prefix of
// the writes made by write_numbered_nodes.
size_t numbered_prefix(const KorvaneDB& db) {
  const size_t n = db.store()->node_count();
  for (size_t i = 0; i < n; ++i) {
    if (node_prop(db, i, "i") != Value::int64(static_cast<int64_t>(i))) return SIZE_MAX;
  }
  return n;
}

void write_numbered_nodes(KorvaneDB& db, int64_t from, int64_t to) {
  for (int64_t i = from; i < to; ++i) ASSERT_TRUE(db.create_node_with_props(labels({"N"}), props({{"i", Value::int64(i)}})));
}

// A byte flipped anywhere in a file that is not the newest used to let the next files'
// commits cover the damaged file's tail, giving a state no sequence of writes could make.
TEST(DatabaseTest, DamageInAnOlderFileGivesTheCommittedPrefixAndKeepsEverything) {
  constexpr int64_t kNodes = 300;
  TempDir source;
  {
    auto db = open_at(source.path(), 2048);
    write_numbered_nodes(*db, 0, kNodes);
  }
  const fs::path middle = source.path() / "wal" / korvane_adapters::log_file_name(2);
  const std::string bytes = wal_test::read_file(middle);
  ASSERT_GT(bytes.size(), 1000u);
  for (size_t at = 0; at < bytes.size(); at += 97) {
    SCOPED_TRACE("byte " + std::to_string(at));
    TempDir dir;
    fs::copy(source.path(), dir.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    wal_test::write_file(dir.path() / "wal" / middle.filename(), damaged);
    const auto before = entries_of(dir.path() / "wal");

    size_t kept = 0;
    {
      EventCapture events;
      auto db = open_at(dir.path(), 2048);
      ASSERT_TRUE(db);
      kept = numbered_prefix(*db);
      ASSERT_NE(kept, SIZE_MAX) << "not a prefix of the writes";
      ASSERT_LT(kept, static_cast<size_t>(kNodes));
      EXPECT_EQ(events.at(LogLevel::Warn).size(), 2u);  // the damage, and what was set aside
      write_numbered_nodes(*db, static_cast<int64_t>(kept), static_cast<int64_t>(kept) + 5);
    }
    // Nothing was deleted: every file is still there or under its set-aside name.
    for (const fs::path& name : before) {
      const fs::path wal = dir.path() / "wal";
      EXPECT_TRUE(fs::exists(wal / name) || fs::exists(wal / (name.string() + ".set-aside"))) << name;
    }
    EXPECT_EQ(wal_test::read_file(dir.path() / "wal" / (middle.filename().string() + ".set-aside")), damaged);
    // The next opening replays the same prefix, then the new writes, and repairs nothing.
    EventCapture events;
    auto db = open_at(dir.path(), 2048);
    EXPECT_EQ(numbered_prefix(*db), kept + 5);
    EXPECT_TRUE(events.at(LogLevel::Warn).empty());
  }
}

// One flipped bit in checkpoint.meta used to point replay past every file and open an empty
// database without an error. Now every bit changes nothing: an undecodable file is ignored with
// a warning naming it, and rewritten at the close.
TEST(DatabaseTest, AFlippedBitInTheCheckpointNeverHidesTheDatabase) {
  TempDir source;
  {
    auto db = open_at(source.path(), 2048);
    write_numbered_nodes(*db, 0, 200);
    ASSERT_TRUE(db->close());
  }
  const fs::path meta = source.path() / "wal" / "checkpoint.meta";
  const std::string bytes = wal_test::read_file(meta);
  int ignored = 0;
  for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
    SCOPED_TRACE("bit " + std::to_string(bit));
    std::string flipped = bytes;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    wal_test::write_file(meta, flipped);
    EventCapture events;
    {
      auto db = KorvaneDB::with_config(Config::persistent(source.path()));
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      EXPECT_EQ(numbered_prefix(**db), 200u);  // its close rewrites the file; the next round flips again
    }
    const std::vector<std::string> warns = events.at(LogLevel::Warn);
    if (!warns.empty()) {
      ++ignored;
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0].rfind("Ignored the damaged checkpoint file " + korvane_common::quoted(meta.string()) +
                                   " (Serialization error: checkpoint metadata: ",
                               0),
                0u)
          << warns[0];
      EXPECT_NE(wal_test::read_file(meta), flipped);  // rewritten at the close
    }
  }
  EXPECT_GT(ignored, 0);
}

// A property record for an element that no record created (a damaged or crafted log) used to
// leave an orphan value that a later element of that id inherited.
TEST(DatabaseTest, ReplaySkipsChangesOfElementsThatDoNotExist) {
  TempDir dir;
  fs::create_directories(dir.path() / "wal");
  using R = WalRecord;
  std::string log;
  for (const WalRecord& r : std::vector<WalRecord>{
           R::CreateNode{NodeId(0), {"A"}}, R::SetNodeProperty{NodeId(3), "orphan", Value::int64(1)},
           R::SetEdgeProperty{EdgeId(2), "orphan", Value::int64(1)}, R::CreateEdge{EdgeId(0), NodeId(0), NodeId(4), "T"},
           R::RemoveNodeProperty{NodeId(9), "x"}, R::SetNodeProperty{NodeId(0), "kept", Value::int64(2)},
           R::AddLabel{NodeId(3), "Orphan"}, R::RemoveLabel{NodeId(8), "A"}, R::AddLabel{NodeId(0), "B"},
           R::RemoveLabel{NodeId(0), "A"}, R::Commit{korvane_common::TxId::SYSTEM}}) {
    log += wal_test::frame(r);
  }
  wal_test::write_file(dir.path() / "wal" / "wal_00000000.log", log);
  EventCapture events;
  auto db = open_at(dir.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(events.at(LogLevel::Warn),
            std::vector<std::string>{"Skipped 6 replayed WAL records naming a node or edge that does not exist"});
  EXPECT_EQ(db->store()->edge_count(), 0u);
  // Label changes of a node that is there are replayed.
  const auto labels = db->store()->node_labels(NodeId(0), korvane_common::ReadView::at(db->store()->current_epoch()));
  ASSERT_TRUE(labels);
  ASSERT_EQ(labels->size(), 1u);
  EXPECT_EQ(labels->at(0).text(), "B");
  EXPECT_EQ(node_prop(*db, 0, "kept"), Value::int64(2));
  write_numbered_nodes(*db, 1, 5);  // ids 1-4; node 3 must not inherit the orphan
  EXPECT_FALSE(node_prop(*db, 3, "orphan"));
  EXPECT_TRUE(db->store()->nodes_by_label("Orphan").empty());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->create_edge(NodeId(0), NodeId(4), "T"));  // ids 0-2
  const auto edge = current_edge(*db, 2);
  ASSERT_TRUE(edge);
  EXPECT_FALSE(edge->get_property("orphan"));
}

// The crafted logs, at full size (about 1 MB each, 50,000 distinct keys or 200,000 labels), open
// in time and memory linear in their size and replay to the state they describe; the benchmark
// measures them.
TEST(DatabaseTest, CraftedLogsReplayWhatTheyHold) {
  for (const auto& shape : wal_test::kCraftedLogs) {
    SCOPED_TRACE(shape.name);
    TempDir dir;
    fs::create_directories(dir.path() / "wal");
    const uint64_t kCount = shape.full_count;
    wal_test::write_file(dir.path() / "wal" / "wal_00000000.log", wal_test::crafted_log(shape.kind, kCount));
    auto db = open_at(dir.path());
    ASSERT_TRUE(db);
    const auto& store = *db->store();
    const EpochId now = store.current_epoch();
    switch (shape.kind) {
      case wal_test::CraftedLog::NodeKeys: {
        const auto node = store.get_node_at_epoch(NodeId(0), now);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->properties.size(), kCount);
        break;
      }
      case wal_test::CraftedLog::EdgeKeys: {
        const auto edge = store.get_edge_at_epoch(EdgeId(0), now);
        ASSERT_TRUE(edge);
        EXPECT_EQ(edge->properties.size(), kCount);
        break;
      }
      case wal_test::CraftedLog::Labels: {
        const auto labels = store.node_labels(NodeId(0), korvane_common::ReadView::at(now));
        ASSERT_TRUE(labels);
        EXPECT_EQ(labels->size(), kCount);
        EXPECT_EQ(store.label_count(), kCount);
        break;
      }
    }
  }
}

// Reopening may have to write (an Abort for a crash's uncommitted tail, a copy of a damaged
// file); on a full disk it fails without harming the files, and a later opening with room repairs.
TEST(DatabaseTest, ReopeningOnAFullDiskFailsAndALaterOpeningRepairs) {
  TempDir dir;
  {
    auto db = open_at(dir.path());
    write_numbered_nodes(*db, 0, 10);
  }
  const fs::path log = dir.path() / "wal" / korvane_adapters::log_file_name(0);
  // An uncommitted tail, then a torn frame: both an Abort and a set-aside copy are needed.
  std::string bytes = wal_test::read_file(log) + wal_test::frame(WalRecord::CreateNode{NodeId(10), {"Lost"}});
  bytes += wal_test::frame(WalRecord::Commit{korvane_common::TxId::SYSTEM}).substr(0, 6);
  wal_test::write_file(log, bytes);
  const auto before = entries_of(dir.path() / "wal");
  {
    Faults faults;
    faults.write_budget = 0;
    auto db = KorvaneDB::with_config(Config::persistent(dir.path()));
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().to_string(), "I/O error: " + korvane_common::quoted(log.string() + ".set-aside") +
                                          ": No space left on device (os error 28)");
  }
  EXPECT_EQ(entries_of(dir.path() / "wal"), before);
  EXPECT_EQ(wal_test::read_file(log), bytes);
  auto db = open_at(dir.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(numbered_prefix(*db), 10u);
  EXPECT_EQ(db->create_node(labels({}))->value, 10u);
  EXPECT_FALSE(db->store()->node_has_label(NodeId(10), "Lost", korvane_common::ReadView::at(EpochId(0))));
}

// ---- Closing ----

TEST(DatabaseTest, ALaterCloseSyncsWhatWasWrittenAfterTheFirst) {
  TempDir dir;
  auto db = open_at(dir.path());
  ASSERT_TRUE(db->close());
  {
    Faults faults;
    ASSERT_TRUE(db->close());  // nothing written since: nothing to do
    EXPECT_EQ(faults.fsyncs, 0);
    ASSERT_TRUE(db->create_node(labels({"After"})));
    EXPECT_EQ(faults.writes, 1);  // handed to the OS at once
    ASSERT_TRUE(db->close());
    EXPECT_EQ(faults.fsyncs, 1);  // and forced by the second close
    EXPECT_FALSE(db->is_open());
  }
  db->reopen();
  EXPECT_TRUE(db->is_open());
  ASSERT_TRUE(db->close());  // a reopened database checkpoints again
  auto recovered = korvane_adapters::WalRecovery(dir.path() / "wal").recover();
  ASSERT_TRUE(recovered);
  EXPECT_EQ(std::count_if(recovered->records.begin(), recovered->records.end(),
                          [](const WalRecord& r) { return r.kind() == WalRecord::Kind::Checkpoint; }),
            2);
}

}  // namespace
}  // namespace korvane_engine
