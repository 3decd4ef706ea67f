// Compaction at close: a log much larger than the live graph is replaced by the graph itself,
// ids are never handed out again, and a process that dies at any step of it leaves a database
// that opens with the same graph.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapters/storage/wal/codec.hpp"
#include "adapters/storage/wal/crc32.hpp"
#include "adapters/storage/wal/graph_image.hpp"
#include "adapters/storage/wal/log_naming.hpp"
#include "adapters/storage/wal/wal_manager.hpp"
#include "engine/database.hpp"
#include "tests/cpp/adapters/wal/wal_test_util.hpp"
#include "tests/cpp/engine/database/graph_fixtures.hpp"

namespace korvane_engine {
namespace {

namespace fs = std::filesystem;
using korvane_common::EdgeId;
using korvane_common::NodeId;
using korvane_common::PropertyKey;
using korvane_common::Value;
using wal_test::TempDir;

constexpr uint64_t kMinSize = 64 << 10;

// The graph image is written at the close only, unless `image_while_open`: these tests look at
// the compaction and at the close's image; the image while open has tests of its own.
std::shared_ptr<KorvaneDB> open_at(const fs::path& dir, bool while_open = true, bool image = true,
                                   bool image_while_open = false) {
  Config config = Config::persistent(dir);
  config.wal_graph_image = image;
  config.wal_image_while_open = image_while_open;
  config.wal_compaction_min_size = kMinSize;
  config.wal_compact_while_open = while_open;
  config.wal_rotation_size = 32 << 10;  // several files to replace
  auto db = KorvaneDB::with_config(config);
  EXPECT_TRUE(db.has_value()) << db.error().to_string();
  return db ? *db : nullptr;
}

// Many creations and deletions, a few survivors with labels, properties and edges; the highest
// ids are among the deleted, so a replay of the survivors alone would hand them out again.
void churn(KorvaneDB& db) {
  std::vector<NodeId> nodes;
  for (int64_t i = 0; i < 4000; ++i) {
    Properties props{{PropertyKey("i"), Value::int64(i)}, {PropertyKey("s"), Value::string(std::string(20, 'x'))}};
    nodes.push_back(*db.create_node_with_props(std::vector<std::string>{"N", i % 2 ? "Odd" : "Even"}, props));
  }
  std::vector<EdgeId> edges;
  for (size_t i = 0; i + 1 < nodes.size(); ++i) {
    Properties props{{PropertyKey("w"), Value::float64(static_cast<double>(i) / 2)}};
    edges.push_back(*db.create_edge_with_props(nodes[i], nodes[i + 1], "NEXT", props));
  }
  for (size_t i = 0; i < edges.size(); ++i) {
    if (i % 100 != 7) {
      ASSERT_TRUE(db.delete_edge(edges[i]).has_value());
    }
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i % 100 != 7 && i % 100 != 8) {
      ASSERT_TRUE(db.delete_node(nodes[i]).has_value());
    }
  }
  ASSERT_TRUE(db.set_node_property(nodes[7], "changed", Value::boolean(true)).has_value());
  ASSERT_TRUE(db.remove_node_property(nodes[8], "s").has_value());
}

std::vector<std::string> log_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir / "wal")) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Compaction, a_close_replaces_a_large_log_by_the_live_graph_and_ids_are_not_reused) {
  TempDir dir;
  std::vector<std::string> before;
  uint64_t next_node = 0, next_edge = 0, size_before = 0;
  {
    auto db = open_at(dir.path(), false);
    churn(*db);
    before = snapshot(*db);
    next_node = db->store()->next_node_id();
    next_edge = db->store()->next_edge_id();
    size_before = db->wal()->log_size();
    ASSERT_GT(size_before, 4 * kMinSize);
    ASSERT_TRUE(db->close().has_value());
    EXPECT_LT(db->wal()->log_size() * 4, size_before);
  }
  // One log file is left, numbered above every earlier one.
  const std::vector<std::string> names = log_names(dir.path());
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "checkpoint.meta");
  EXPECT_GT(korvane_adapters::log_file_number(names[1]).value_or(0), 1u);

  auto db = open_at(dir.path());
  EXPECT_EQ(snapshot(*db), before);
  EXPECT_EQ(db->store()->next_node_id(), next_node);
  EXPECT_EQ(db->store()->next_edge_id(), next_edge);
  const NodeId fresh = *db->create_node(std::vector<std::string>{"New"});
  EXPECT_EQ(fresh.value, next_node);
  const EdgeId edge = *db->create_edge(fresh, NodeId(7), "NEW");
  EXPECT_EQ(edge.value, next_edge);
  // Writes after a compaction go on in the compacted log, and a small log is left alone.
  const std::vector<std::string> after = snapshot(*db);
  ASSERT_TRUE(db->close().has_value());
  EXPECT_EQ(log_names(dir.path()), names);
  db.reset();
  EXPECT_EQ(snapshot(*open_at(dir.path())), after);
}

// A log of creations only is as small as the graph it holds: a compaction is tried (the log is
// large enough and the cheap estimate allows it), stops once the new file grows past a quarter
// of the old log, and leaves everything as it was.
TEST(Compaction, a_log_that_would_not_shrink_is_left_as_it_is) {
  TempDir dir;
  std::vector<std::string> before;
  std::vector<std::string> names;
  {
    auto db = open_at(dir.path(), true, false);  // the log alone: no graph image replaces it
    for (int64_t i = 0; i < 3000; ++i) {
      Properties props{{PropertyKey("s"), Value::string(std::string(100, 'x'))}};
      ASSERT_TRUE(db->create_node_with_props(std::vector<std::string>{"N"}, props).has_value());
    }
    ASSERT_GT(db->wal()->log_size(), 4 * kMinSize);
    before = snapshot(*db);
    ASSERT_TRUE(db->close().has_value());
    names = log_names(dir.path());
  }
  EXPECT_GT(names.size(), 3u);  // the rotated files and checkpoint.meta, no temporary file
  EXPECT_EQ(std::count(names.begin(), names.end(), std::string(korvane_adapters::kCompactionTmpFileName)), 0);
  EXPECT_EQ(names.front(), "checkpoint.meta");
  EXPECT_EQ(names[1], korvane_adapters::log_file_name(0));
  EXPECT_EQ(snapshot(*open_at(dir.path())), before);
}

int g_stop_at = 0;
void stop_here(int step) {
  if (step == g_stop_at) _exit(0);  // as a kill -9 there: no destructor, no flush
}

// Makes a database in a child with `prepare`, then closes it with the child dying at `step` of
// the close (the child fails when the step is never reached).
void killed_closing_at(int step, const std::function<std::shared_ptr<KorvaneDB>()>& prepare) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto db = prepare();
    if (!db) _exit(4);
    g_stop_at = step;
    korvane_adapters::WalManager::set_compaction_step_hook_for_testing(&stop_here);
    (void)db->close();
    _exit(3);  // the step was never reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
}

TEST(Compaction, a_process_killed_at_any_step_leaves_a_log_that_opens_whole) {
  for (int step = 1; step <= 6; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    TempDir dir;
    std::vector<std::string> expected;
    {
      auto db = open_at(dir.path());
      churn(*db);
      expected = snapshot(*db);
    }  // compacted at its close
    uint64_t next_node = 0;
    {
      auto db = open_at(dir.path());
      next_node = db->store()->next_node_id() + 3000;
    }
    // A child grows the log again and dies at the step of its close's compaction.
    killed_closing_at(step, [&] {
      auto db = open_at(dir.path(), false);  // so the close has the whole log to compact
      for (int i = 0; db && i < 3000; ++i) {
        auto id = db->create_node(std::vector<std::string>{"Tmp"});
        if (!id || !db->delete_node(*id)) _exit(5);
      }
      return db;
    });

    {
      auto db = open_at(dir.path());
      EXPECT_EQ(snapshot(*db), expected);
      EXPECT_EQ(db->store()->next_node_id(), next_node);
      // The opening finished or undid what the child left: one log, no temporary file.
      std::vector<std::string> names = log_names(dir.path());
      EXPECT_EQ(std::count(names.begin(), names.end(), std::string(korvane_adapters::kCompactionTmpFileName)), 0);
      if (step >= 3) {
        EXPECT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
      }
      ASSERT_TRUE(db->create_node(std::vector<std::string>{"After"}).has_value());
      expected = snapshot(*db);
    }
    EXPECT_EQ(snapshot(*open_at(dir.path())), expected);
  }
}


namespace online {

// What a child's writers report through a pipe: each acknowledged creation and deletion.
struct Acked {
  uint64_t id;
  uint64_t what;  // 0: created, 1: its deletion begins, 2: deleted
};

// Writers that churn (create, then delete all but every 50th of their nodes) until the process
// ends; each acknowledged call is reported, after it returns, through `fd` (one write() of a
// few bytes, which a pipe never splits).
void churn_and_report(KorvaneDB& db, int threads, int fd, int calls_per_thread) {
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&db, fd, calls_per_thread] {
      for (int i = 0; i < calls_per_thread; ++i) {
        Properties props{{PropertyKey("i"), Value::int64(i)}};
        auto id = db.create_node_with_props(std::vector<std::string>{"W"}, props);
        if (!id) _exit(6);
        Acked a{id->value, 0};
        if (::write(fd, &a, sizeof a) != sizeof a) _exit(7);
        if (i % 50 == 0) continue;
        a.what = 1;  // from here the node may be gone or not, until the call returns
        if (::write(fd, &a, sizeof a) != sizeof a) _exit(7);
        auto gone = db.delete_node(*id);
        if (!gone || !*gone) _exit(8);
        a.what = 2;
        if (::write(fd, &a, sizeof a) != sizeof a) _exit(7);
      }
    });
  }
  for (auto& w : writers) w.join();
}

struct Outcome {
  std::set<uint64_t> alive;  // acknowledged created, no deletion begun
  std::set<uint64_t> deleted;  // deletion acknowledged
};

Outcome read_reports(int fd) {
  Outcome out;
  Acked a{};
  while (::read(fd, &a, sizeof a) == sizeof a) {
    if (a.what == 0) out.alive.insert(a.id);
    if (a.what == 1) out.alive.erase(a.id);
    if (a.what == 2) out.deleted.insert(a.id);
  }
  return out;
}

// Every acknowledged write is in the reopened database and no deleted node is back.
void expect_outcome(KorvaneDB& db, const Outcome& o) {
  const auto view = korvane_common::ReadView::at(db.store()->current_epoch());
  for (uint64_t id : o.alive) {
    auto n = db.store()->get_node(NodeId(id), view);
    ASSERT_TRUE(n.has_value()) << "lost node " << id;
    EXPECT_EQ(n->properties.size(), 1u) << "node " << id;
  }
  for (uint64_t id : o.deleted) EXPECT_FALSE(db.store()->is_node_visible(NodeId(id), view)) << "back: " << id;
}

}  // namespace online

// Writers on several threads go on while the log is compacted; a process killed at any step of
// such a compaction (or simply ending without close) leaves every acknowledged write in the
// next opening, no deleted node back, and a log that stays small.
TEST(CompactionWhileOpen, writers_go_on_and_a_kill_at_any_step_loses_nothing) {
  struct Case {
    int threads;
    int stop_at;  // compaction step the process dies at; 0: it ends after the writes, unclosed
  };
  std::vector<Case> cases;
  for (int threads : {1, 4, 8}) cases.push_back({threads, 0});
  for (int step = 1; step <= 7; ++step) cases.push_back({4, step});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " writers, killed at step " + std::to_string(c.stop_at));
    TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto db = open_at(dir.path());
      if (!db) _exit(4);
      if (c.stop_at) {
        g_stop_at = c.stop_at;
        korvane_adapters::WalManager::set_compaction_step_hook_for_testing(&stop_here);
        // Writes until a compaction reaches the step.
        online::churn_and_report(*db, c.threads, fds[1], 1000000);
        _exit(3);
      }
      online::churn_and_report(*db, c.threads, fds[1], 12000 / c.threads);
      while (db->compacting()) std::this_thread::yield();
      _exit(0);  // no close, no destructor
    }
    ::close(fds[1]);
    const online::Outcome outcome = online::read_reports(fds[0]);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_FALSE(outcome.alive.empty());

    auto db = open_at(dir.path());
    ASSERT_NE(db, nullptr);
    online::expect_outcome(*db, outcome);
    if (c.stop_at == 0) {
      // Compacted while the writers ran: far less than the 12000 creations and deletions took.
      EXPECT_LT(db->wal()->log_size(), 8 * kMinSize);
    }
    const std::vector<std::string> names = log_names(dir.path());
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string(korvane_adapters::kCompactionTmpFileName)), 0);
    ASSERT_TRUE(db->create_node(std::vector<std::string>{"After"}).has_value());
    const std::vector<std::string> expected = snapshot(*db);
    db.reset();
    EXPECT_EQ(snapshot(*open_at(dir.path())), expected);
  }
}

// An opening that finds the log far larger than its graph compacts it before anything else.
TEST(CompactionWhileOpen, an_opening_compacts_a_log_left_unclosed) {
  TempDir dir;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Config config = Config::persistent(dir.path());
    config.wal_compaction_min_size = 1ull << 40;  // never while open
    auto db = KorvaneDB::with_config(config);
    if (!db) _exit(4);
    for (int i = 0; i < 6000; ++i) {
      auto id = (*db)->create_node(std::vector<std::string>{"Tmp"});
      if (!id || !(*db)->delete_node(*id)) _exit(5);
    }
    if (!(*db)->create_node(std::vector<std::string>{"Kept"})) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  uint64_t before = 0;
  for (const auto& e : fs::directory_iterator(dir / "wal")) before += fs::file_size(e.path());
  ASSERT_GT(before, 4 * kMinSize);
  auto db = open_at(dir.path());
  EXPECT_LT(db->wal()->log_size(), kMinSize);
  EXPECT_EQ(snapshot(*db), std::vector<std::string>{"n6000:Kept"});
  EXPECT_EQ(db->store()->next_node_id(), 6001u);
}

namespace crash {

// A file system that a power loss takes back to what was made durable: each file's bytes as of
// its last fsync (none: empty), and each directory's names as of its last fsync, so a file
// created, renamed or removed since then is not there, is back under its old name, or is back.
// At each fsync, before it takes effect, the state a power loss would leave is written out as
// an image, together with each writer's writes acknowledged by then. An fsync makes durable the
// writes made before it began: one that runs beside the writes (the log's syncer) reads the bytes
// between two write() calls or copies into the log's mapping, never halfway through one. (A
// copy cut short would end the file in a torn frame, which its CRC shows and recovery sets
// aside with a warning; these images are to open without one.)
class PowerLoss {
 public:
  static constexpr size_t kWriters = 8;
  using Counts = std::array<uint64_t, kWriters>;
  struct Image {
    fs::path dir;
    Counts at_least;  // each writer's writes acknowledged before the last fsync of a log file
    Counts at_most;   // each writer's writes begun
  };

  PowerLoss(fs::path watched, fs::path images) : watched_(std::move(watched)), images_(std::move(images)) {
    current() = this;
    static const korvane_adapters::posix::IoHooks hooks{&do_write, &do_fsync, &::ftruncate,
                                                        &::read,   nullptr,   &do_place};
    korvane_adapters::posix::set_io_hooks_for_testing(&hooks);
  }
  ~PowerLoss() {
    korvane_adapters::posix::set_io_hooks_for_testing(nullptr);
    current() = nullptr;
    for (const auto& [ino, fd] : held_) ::close(fd);
  }
  PowerLoss(const PowerLoss&) = delete;

  std::array<std::atomic<uint64_t>, kWriters> begun{};
  std::array<std::atomic<uint64_t>, kWriters> acknowledged{};

  std::vector<Image> images() {
    std::lock_guard lock(mutex_);
    return images_taken_;
  }

 private:
  static PowerLoss*& current() {
    static PowerLoss* p = nullptr;
    return p;
  }
  static ssize_t do_write(int fd, const void* data, size_t n) {
    std::shared_lock writing(current()->writes_);
    return ::write(fd, data, n);
  }
  static void do_place(int, void* at, const void* data, size_t n, uint64_t) {
    std::shared_lock writing(current()->writes_);
    std::memcpy(at, data, n);
  }
  static int do_fsync(int fd) {
    PowerLoss& p = *current();
    const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
    struct stat st;
    ::fstat(fd, &st);
    {
      std::lock_guard lock(p.mutex_);
      std::unique_lock between_writes(p.writes_);
      p.hold_files(fd, st.st_ino);
      p.take_image();
      if (S_ISDIR(st.st_mode)) {
        if (path == p.watched_) {
          p.names_.clear();
          for (const auto& e : fs::directory_iterator(path)) p.names_[e.path().filename().string()] = inode(e.path());
        }
      } else {
        // Counted before the bytes are read: the log's fsync may run on a thread of its own while
        // writes go on, and only a write acknowledged by now is surely among the bytes read.
        const Counts acknowledged = load(p.acknowledged);
        p.bytes_[st.st_ino] = wal_test::read_file(path);
        const std::string name = path.filename().string();
        if (name.starts_with("wal_") && name.ends_with(".log")) p.durable_writes_ = acknowledged;
      }
    }
    return ::fsync(fd);
  }
  // Keeps every file seen open, so that no later file gets the inode of one that was removed
  // (the bytes kept for that inode would then pass for the new file's).
  void hold_files(int fd, ino_t ino) {
    if (!held_.contains(ino)) held_[ino] = ::dup(fd);
    for (const auto& e : fs::directory_iterator(watched_)) {
      const ino_t i = inode(e.path());
      if (i == 0 || held_.contains(i)) continue;
      const int f = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (f >= 0) held_[i] = f;
    }
  }
  static ino_t inode(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  static Counts load(const std::array<std::atomic<uint64_t>, kWriters>& counts) {
    Counts out{};
    for (size_t i = 0; i < kWriters; ++i) out[i] = counts[i].load();
    return out;
  }
  void take_image() {
    Image image{images_ / std::to_string(images_taken_.size()) / "wal", durable_writes_, load(begun)};
    fs::create_directories(image.dir);
    for (const auto& [name, ino] : names_) {
      auto it = bytes_.find(ino);
      wal_test::write_file(image.dir / name, it == bytes_.end() ? std::string() : it->second);
    }
    images_taken_.push_back(image);
  }

  const fs::path watched_;
  const fs::path images_;
  std::mutex mutex_;
  std::shared_mutex writes_;  // held shared over each write() and copy, alone over an image
  std::map<std::string, ino_t> names_;   // guarded by mutex_
  std::map<ino_t, std::string> bytes_;    // guarded by mutex_
  std::map<ino_t, int> held_;             // descriptors kept open; guarded by mutex_
  Counts durable_writes_{};               // guarded by mutex_
  std::vector<Image> images_taken_;       // guarded by mutex_
};

// Opens the directory each power loss left, which must give no warning, and checks it.
template <class Check>
void open_each(const std::vector<PowerLoss::Image>& taken, Check&& check) {
  for (size_t n = 0; n < taken.size(); ++n) {
    SCOPED_TRACE("image " + std::to_string(n));
    wal_test::EventCapture events;
    auto db = open_at(taken[n].dir.parent_path());
    ASSERT_NE(db, nullptr);
    for (const std::string& w : events.at(korvane_common::LogLevel::Warn)) ADD_FAILURE() << w;
    check(db.get(), taken[n]);
  }
}

}  // namespace crash

// A power loss at any moment of a run whose log is compacted while it is written by one or
// several writers (at every fsync, before it takes effect, of a log file, the compaction's file
// or the directory) leaves a log that opens without damage to the state of a prefix of each
// writer's writes, holding at least every write acknowledged before the last fsync of a log file.
TEST(CompactionWhileOpen, a_power_loss_at_any_fsync_leaves_a_whole_log) {
  for (const size_t writers : {1, 4}) {
    SCOPED_TRACE(std::to_string(writers) + " writers");
    TempDir dir, images;
    // Each writer's node ids: created when first seen, deleted when seen again.
    std::vector<std::vector<uint64_t>> ops(writers);
    std::vector<crash::PowerLoss::Image> taken;
    {
      std::filesystem::create_directories(dir / "wal");
      crash::PowerLoss loss(fs::canonical(dir / "wal"), images.path());
      auto db = open_at(dir.path());
      ASSERT_NE(db, nullptr);
      std::atomic<bool> failed{false};
      std::vector<std::thread> threads;
      for (size_t w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
          for (size_t i = 0; i < 6000 / writers && !failed; ++i) {
            loss.begun[w].fetch_add(1);
            auto id = db->create_node(std::vector<std::string>{"W"});
            if (!id) {
              failed = true;
              return;
            }
            ops[w].push_back(id->value);
            loss.acknowledged[w].fetch_add(1);
            if (i % 50 == 0) continue;
            loss.begun[w].fetch_add(1);
            if (!db->delete_node(*id).has_value()) failed = true;
            ops[w].push_back(id->value);
            loss.acknowledged[w].fetch_add(1);
          }
        });
      }
      for (auto& t : threads) t.join();
      ASSERT_FALSE(failed.load());
      while (db->compacting()) std::this_thread::yield();
      // Compacted while written (each compaction's own fsyncs made images).
      ASSERT_GT(korvane_adapters::log_file_number(db->wal()->log_files().front()).value_or(0), 0u);
      taken = loss.images();
    }
    ASSERT_GT(taken.size(), 20u);
    std::map<uint64_t, size_t> writer_of;
    for (size_t w = 0; w < writers; ++w) {
      for (uint64_t id : ops[w]) writer_of[id] = w;
    }
    crash::open_each(taken, [&](KorvaneDB* db, const crash::PowerLoss::Image& image) {
      std::vector<std::set<uint64_t>> live(writers);
      const auto view = korvane_common::ReadView::at(db->store()->current_epoch());
      for (NodeId id : db->store()->node_ids(view)) {
        auto it = writer_of.find(id.value);
        ASSERT_NE(it, writer_of.end()) << "node " << id.value << " was never written";
        live[it->second].insert(id.value);
      }
      for (size_t w = 0; w < writers; ++w) {
        // The state after each prefix of the writer's writes, from the shortest allowed.
        std::set<uint64_t> state;
        bool found = false;
        for (uint64_t k = 0; k <= std::min<uint64_t>(image.at_most[w], ops[w].size()) && !found; ++k) {
          if (k > 0) {
            const uint64_t id = ops[w][k - 1];
            if (!state.erase(id)) state.insert(id);
          }
          found = k >= image.at_least[w] && state == live[w];
        }
        EXPECT_TRUE(found) << "writer " << w << ": " << live[w].size() << " nodes, no prefix of at least "
                           << image.at_least[w] << " writes";
      }
    });
  }
}

namespace image {

namespace fs = std::filesystem;

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) (s += l) += '\n';
  return s;
}

std::vector<uint64_t> log_numbers(const fs::path& dir) {
  std::vector<uint64_t> out;
  for (const auto& e : korvane_adapters::list_log_files(dir / "wal")) out.push_back(*e.number);
  return out;
}

// Every file of the log directory with its bytes.
std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir / "wal")) out[e.path().filename().string()] = wal_test::read_file(e.path());
  return out;
}

// What a database loaded with load(3000) and closed holds: its graph and id floors.
struct Closed {
  std::vector<std::string> graph;
  uint64_t next_node = 0, next_edge = 0;
};
Closed loaded_and_closed(const fs::path& dir) {
  auto db = open_at(dir);
  load(*db, 3000);
  Closed out{snapshot(*db), db->store()->next_node_id(), db->store()->next_edge_id()};
  EXPECT_TRUE(db->close().has_value());
  return out;
}

TEST(GraphImage, a_close_writes_the_graph_and_an_opening_replays_only_what_follows_it) {
  TempDir dir;
  const Closed closed = loaded_and_closed(dir.path());
  std::vector<std::string> expected = closed.graph;
  const uint64_t next_node = closed.next_node, next_edge = closed.next_edge;
  const auto cover = korvane_adapters::graph_image_cover(dir / "wal");
  ASSERT_TRUE(cover.has_value());
  // The log files it covers are gone; what is left follows it.
  for (uint64_t n : log_numbers(dir.path())) EXPECT_GT(n, cover->sequence);
  {
    auto db = open_at(dir.path());
    EXPECT_EQ(snapshot(*db), expected);
    EXPECT_EQ(db->store()->next_node_id(), next_node);
    EXPECT_EQ(db->store()->next_edge_id(), next_edge);
  }
  {
    // Writes after the image, naming what it holds, in a process that never closes (and opens
    // the database itself: a writer's log is its own process's).
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto db = open_at(dir.path());
      if (!db) _exit(4);
      auto* d = db.get();
      auto n = d->create_node(std::vector<std::string>{"After"});
      if (!n || !d->create_edge(NodeId(0), *n, "X") || !d->set_node_property(NodeId(1), "j", Value::int64(9)) ||
          !d->delete_edge(EdgeId(3)) || !d->delete_node(NodeId(2)) || !d->remove_node_property(NodeId(4), "i"))
        _exit(5);
      wal_test::write_file(dir / "expected", joined(snapshot(*d)));
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  const std::string after = wal_test::read_file(dir / "expected");
  {
    auto db = open_at(dir.path());
    EXPECT_EQ(joined(snapshot(*db)), after);
    EXPECT_EQ(db->store()->next_node_id(), next_node + 1);
    load(*db, 3000);  // a log large again: the next close writes a new image
    expected = snapshot(*db);
  }
  const auto second = korvane_adapters::graph_image_cover(dir / "wal");
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(second->sequence, cover->sequence);
  EXPECT_EQ(snapshot(*open_at(dir.path())), expected);
}

// A graph an opening hands to the store in many batches of nodes and of edges (elements with
// their properties in the order set, which varies, and the adjacency both ways in the order of
// the edges) comes back from the image as it was loaded.
TEST(GraphImage, a_graph_of_many_batches_reopens_whole_with_its_adjacency) {
  TempDir dir;
  // Past a batch of each (65536 nodes; at this many nodes, 131072 edges).
  constexpr int64_t kNodes = 66000, kEdges = 140000;
  auto adjacency = [](const KorvaneDB& db) {
    std::string s;
    for (int64_t n = 0; n < kNodes; n += 997) {
      for (auto d : {korvane_core::Direction::Outgoing, korvane_core::Direction::Incoming}) {
        for (const auto& p : db.store()->edges_from(NodeId(static_cast<uint64_t>(n)), d))
          (((s += std::to_string(p.first.value)) += '/') += std::to_string(p.second.value)) += ' ';
        s += '\n';
      }
    }
    return s;
  };
  std::vector<std::string> expected;
  std::string expected_adjacency;
  {
    // A log in few files, compacted only at the close (open_at's small files cost time here).
    Config config = Config::persistent(dir.path());
    config.wal_compaction_min_size = kMinSize;
    config.wal_compact_while_open = false;
    auto made = KorvaneDB::with_config(config);
    ASSERT_TRUE(made.has_value());
    auto db = *made;
    std::vector<NodeId> nodes;
    for (int64_t i = 0; i < kNodes; ++i) {
      Properties props{{PropertyKey("i"), Value::int64(i)}};
      if (i % 7 == 0) props.insert(props.begin(), {PropertyKey("name"), Value::string(std::to_string(i))});
      nodes.push_back(*db->create_node_with_props(std::vector<std::string>{i % 3 ? "A" : "B"}, props));
    }
    for (int64_t i = 0; i < kEdges; ++i) {
      Properties props{{PropertyKey("w"), Value::float64(static_cast<double>(i) / 8)}};
      if (i % 11 == 0) props.insert(i % 2 ? props.begin() : props.end(), {PropertyKey("s"), Value::string("e")});
      const auto src = nodes[static_cast<size_t>(i * 7919 % kNodes)], dst = nodes[static_cast<size_t>((i * 31 + 5) % kNodes)];
      ASSERT_TRUE(db->create_edge_with_props(src, dst, i % 2 ? "R" : "S", props).has_value());
    }
    expected = snapshot(*db);
    expected_adjacency = adjacency(*db);
    ASSERT_TRUE(db->close().has_value());
  }
  ASSERT_TRUE(korvane_adapters::graph_image_cover(dir / "wal").has_value());
  auto db = open_at(dir.path());
  EXPECT_TRUE(snapshot(*db) == expected);
  EXPECT_EQ(adjacency(*db), expected_adjacency);
}

TEST(GraphImage, a_log_written_without_images_opens_as_before_and_its_next_close_writes_one) {
  TempDir dir;
  std::vector<std::string> expected;
  {
    auto db = open_at(dir.path(), true, false);  // the writer as it was: the log alone
    load(*db, 3000);
    expected = snapshot(*db);
  }
  ASSERT_FALSE(fs::exists(dir / "wal" / std::string(korvane_adapters::kGraphImageFileName)));
  {
    auto db = open_at(dir.path());
    EXPECT_EQ(snapshot(*db), expected);
  }
  EXPECT_TRUE(korvane_adapters::graph_image_cover(dir / "wal").has_value());
  EXPECT_EQ(snapshot(*open_at(dir.path())), expected);
}

// A process killed at each step of writing the image, then a write on top of what it left: the
// opening finds the whole graph either way.
TEST(GraphImage, a_process_killed_at_any_step_of_writing_it_leaves_the_whole_graph) {
  for (int step = 10; step <= 15; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    TempDir dir;
    killed_closing_at(step, [&] {
      auto db = open_at(dir.path());
      if (db) {
        load(*db, 3000);
        wal_test::write_file(dir / "expected", joined(snapshot(*db)));
      }
      return db;
    });
    std::vector<std::string> expected;
    {
      wal_test::EventCapture events;
      auto db = open_at(dir.path());
      ASSERT_NE(db, nullptr);
      EXPECT_EQ(joined(snapshot(*db)), wal_test::read_file(dir / "expected"));
      for (const std::string& w : events.at(korvane_common::LogLevel::Warn)) ADD_FAILURE() << w;
      EXPECT_FALSE(fs::exists(dir / "wal" / std::string(korvane_adapters::kGraphImageTmpFileName)));
      ASSERT_TRUE(db->create_node(std::vector<std::string>{"After"}).has_value());
      expected = snapshot(*db);
    }
    EXPECT_EQ(snapshot(*open_at(dir.path())), expected);
  }
}

// A process loads a graph over several log files and closes, writing the image, or ends at
// step `stop_at` of writing it (0: the close completes); "expected" holds its graph.
void loaded_and_imaged(const TempDir& dir, int stop_at) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Config config = Config::persistent(dir.path());
    config.wal_compaction_min_size = kMinSize;
    config.wal_rotation_size = 32 << 10;  // several files to cover
    config.wal_image_while_open = false;  // the close writes the image
    auto db = KorvaneDB::with_config(config);
    if (!db) _exit(4);
    load(**db, 3000);
    wal_test::write_file(dir / "expected", joined(snapshot(**db)));
    g_stop_at = stop_at;
    korvane_adapters::WalManager::set_compaction_step_hook_for_testing(&stop_here);
    if (!(*db)->close()) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
}

// An opening of `dir` that must be refused for what the image is, naming it, with no warning and
// no file changed.
void expect_refused(const TempDir& dir, const std::string& what) {
  const fs::path image = dir / "wal" / std::string(korvane_adapters::kGraphImageFileName);
  const auto before = files_of(dir.path());
  wal_test::EventCapture events;
  Config config = Config::persistent(dir.path());
  config.wal_compaction_min_size = kMinSize;
  auto db = KorvaneDB::with_config(config);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind(), korvane_common::Error::Kind::Storage);
  EXPECT_NE(db.error().to_string().find("graph image " + korvane_common::quoted(image.string()) + what),
            std::string::npos)
      << db.error().to_string();
  EXPECT_EQ(files_of(dir.path()), before);  // nothing changed
  for (const std::string& w : events.at(korvane_common::LogLevel::Warn)) ADD_FAILURE() << w;
}

TEST(GraphImage, a_damaged_image_is_read_past_only_while_the_log_it_covers_is_whole) {
  struct Case {
    const char* name;
    int stop_at;  // the step of writing the image the process ended at (0: it closed)
    bool opens;
  };
  const Case cases[] = {
      {"the covered log is still there", 13, true},
      {"the covered log is gone", 0, false},
      {"part of the covered log is gone", 14, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    loaded_and_imaged(dir, c.stop_at);
    const fs::path image = dir / "wal" / std::string(korvane_adapters::kGraphImageFileName);
    std::string bytes = wal_test::read_file(image);
    ASSERT_GT(bytes.size(), 1000u);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
    wal_test::write_file(image, bytes);
    if (!c.opens) {
      // Not a word of the log file after the image either: it is whole.
      expect_refused(dir, " is damaged: ");
      continue;
    }
    Config config = Config::persistent(dir.path());
    config.wal_compaction_min_size = kMinSize;
    auto db = KorvaneDB::with_config(config);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_EQ(joined(snapshot(**db)), wal_test::read_file(dir / "expected"));
    EXPECT_TRUE(fs::exists(image.string() + ".set-aside"));
  }
}

// The image rewritten to say it covers the log up to `cover`, its checksum made to fit.
std::string with_cover(const std::string& image, korvane_adapters::ImageCover cover) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
  constexpr size_t kAt = 8;  // the header block follows the magic
  const uint32_t len = korvane_adapters::load_le32(bytes + kAt + 1);
  korvane_adapters::Decoder d(bytes + kAt + 5, len);
  const uint64_t format = d.varint();
  (void)d.varint();
  (void)d.varint();
  const uint64_t next_node = d.varint(), next_edge = d.varint();
  korvane_adapters::ByteBuffer block;
  block.append(bytes + kAt, 1);
  korvane_adapters::ByteBuffer payload;
  for (uint64_t v : {format, cover.sequence, cover.offset, next_node, next_edge}) korvane_adapters::put_varint(payload, v);
  uint8_t* head = block.extend(4);
  for (int i = 0; i < 4; ++i) head[i] = static_cast<uint8_t>(payload.size() >> (8 * i));
  block.append(payload.data(), payload.size());
  const uint32_t crc = korvane_adapters::crc32(block.data(), block.size());
  uint8_t* tail = block.extend(4);
  for (int i = 0; i < 4; ++i) tail[i] = static_cast<uint8_t>(crc >> (8 * i));
  return image.substr(0, kAt) + std::string(reinterpret_cast<const char*>(block.data()), block.size()) +
         image.substr(kAt + 9 + len);
}

// The image holds the graph up to its cover and the log files it covers are gone, so an
// opening without it, or with one whose cover is not where the log after it begins, cannot
// show the graph: it refuses, changing nothing (the damage of a log file after an image would
// be set aside, and the graph opened without the writes the image held or undid).
TEST(GraphImage, an_image_missing_or_not_followed_by_the_log_refuses_the_opening_and_changes_nothing) {
  using korvane_adapters::ImageCover;
  struct Case {
    const char* name;
    int stop_at;  // as in loaded_and_imaged
    std::function<void(const fs::path& image, ImageCover cover)> change;
    std::string what;
  };
  auto remove = [](const fs::path& image, ImageCover) { fs::remove(image); };
  auto recover = [](int64_t by) {
    return [by](const fs::path& image, ImageCover cover) {
      cover.offset = static_cast<uint64_t>(static_cast<int64_t>(cover.offset) + by);
      wal_test::write_file(image, with_cover(wal_test::read_file(image), cover));
    };
  };
  const Case cases[] = {
      {"removed", 0, remove, " is missing: "},
      {"removed while part of the log it covers is left", 14, remove, " is missing: "},
      {"renamed to its temporary name", 0,
       [](const fs::path& image, ImageCover) {
         fs::rename(image, image.string() + ".tmp");
       },
       " is missing (\""},
      {"covering less of its file than the log after it follows", 0, recover(-1), " covers up to byte "},
      {"covering more of its file than the log after it follows", 0, recover(1), " covers up to byte "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    loaded_and_imaged(dir, c.stop_at);
    const fs::path image = dir / "wal" / std::string(korvane_adapters::kGraphImageFileName);
    const auto cover = korvane_adapters::graph_image_cover(dir / "wal");
    ASSERT_TRUE(cover.has_value());
    c.change(image, *cover);
    expect_refused(dir, c.what);
  }
}


// A power loss at any fsync of a run whose close writes the image, followed by writes on top of
// it, leaves a directory that opens without a warning to a prefix of the writes holding every
// write acknowledged before the last fsync of a log file.
TEST(GraphImage, a_power_loss_at_any_fsync_of_writing_it_leaves_a_prefix_of_the_writes) {
  TempDir dir, images;
  std::vector<crash::PowerLoss::Image> taken;
  constexpr int kLoaded = 4000, kAfter = 20;
  {
    std::filesystem::create_directories(dir / "wal");
    crash::PowerLoss loss(fs::canonical(dir / "wal"), images.path());
    auto db = open_at(dir.path());
    ASSERT_NE(db, nullptr);
    auto create = [&](int64_t i) {
      loss.begun[0].fetch_add(1);
      Properties props{{PropertyKey("i"), Value::int64(i)}};
      ASSERT_TRUE(db->create_node_with_props(std::vector<std::string>{"N"}, props).has_value());
      loss.acknowledged[0].fetch_add(1);
    };
    for (int i = 0; i < kLoaded; ++i) create(i);
    ASSERT_TRUE(db->close().has_value());
    ASSERT_TRUE(fs::exists(dir / "wal" / std::string(korvane_adapters::kGraphImageFileName)));
    for (int i = kLoaded; i < kLoaded + kAfter; ++i) create(i);
    ASSERT_TRUE(db->sync_log().has_value());
    taken = loss.images();
  }
  ASSERT_GT(taken.size(), 10u);
  crash::open_each(taken, [&](KorvaneDB* db, const crash::PowerLoss::Image& image) {
    // Node k holds i = k: the live nodes must be exactly 0..count-1.
    const auto view = korvane_common::ReadView::at(db->store()->current_epoch());
    std::vector<NodeId> ids = db->store()->node_ids(view);
    std::sort(ids.begin(), ids.end(), [](NodeId a, NodeId b) { return a.value < b.value; });
    for (size_t k = 0; k < ids.size(); ++k) {
      ASSERT_EQ(ids[k].value, k);
      ASSERT_EQ(db->store()->node_property(ids[k], "i", view), Value::int64(static_cast<int64_t>(k)));
    }
    EXPECT_GE(ids.size(), image.at_least[0]);
    EXPECT_LE(ids.size(), image.at_most[0]);
  });
}


// ---- the graph image written while open ----

// Writes node i with "i" = i, one call each, in a database that writes its image while open;
// the number acknowledged so far is kept where a crash hook can read it.
std::atomic<int64_t> g_acknowledged{0};
const char* g_report = nullptr;
void report_and_stop(int step) {
  if (step != g_stop_at) return;
  // As a kill -9 there, with what was acknowledged by then written down first.
  const std::string n = std::to_string(g_acknowledged.load());
  const int fd = ::open(g_report, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, n.data(), n.size()) != static_cast<ssize_t>(n.size())) _exit(7);
  _exit(0);
}
std::shared_ptr<KorvaneDB> open_imaging(const fs::path& dir) { return open_at(dir, true, true, true); }
bool create_numbered(KorvaneDB& db, int64_t i) {
  Properties props{{PropertyKey("i"), Value::int64(i)}, {PropertyKey("pad"), Value::string(std::string(40, 'p'))}};
  if (!db.create_node_with_props(std::vector<std::string>{"N"}, props)) return false;
  g_acknowledged.store(i + 1);
  return true;
}
// The nodes must be exactly 0..n-1, each with its number; returns n.
int64_t numbered_prefix(const KorvaneDB& db) {
  const auto view = korvane_common::ReadView::at(db.store()->current_epoch());
  std::vector<NodeId> ids = db.store()->node_ids(view);
  std::sort(ids.begin(), ids.end(), [](NodeId a, NodeId b) { return a.value < b.value; });
  for (size_t k = 0; k < ids.size(); ++k) {
    EXPECT_EQ(ids[k].value, k);
    EXPECT_EQ(db.store()->node_property(ids[k], "i", view), Value::int64(static_cast<int64_t>(k)));
  }
  return static_cast<int64_t>(ids.size());
}

// A process that never closes: while it writes, images are written on the compaction's thread,
// so that what an opening replays stays under a sixteenth of the image (or a quarter of the least
// compaction size) once the last one is done; the opening finds every write.
TEST(GraphImageWhileOpen, a_database_never_closed_keeps_what_an_opening_replays_bounded) {
  TempDir dir;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto db = open_imaging(dir.path());
    if (!db) _exit(4);
    int64_t i = 0;
    for (; i < 40000; ++i) {
      if (!create_numbered(*db, i)) _exit(5);
    }
    // A write after each job ends looks at the log again: none is due once one starts nothing.
    for (;; ++i) {
      while (db->compacting()) std::this_thread::yield();
      if (!create_numbered(*db, i)) _exit(5);
      if (!db->compacting()) break;
    }
    std::error_code ec;
    const uint64_t image = fs::file_size(dir / "wal" / std::string(korvane_adapters::kGraphImageFileName), ec);
    if (ec) _exit(6);
    wal_test::write_file(dir / "report", std::to_string(image) + " " + std::to_string(db->wal()->logged_bytes()) +
                                             " " + std::to_string(i + 1));
    _exit(0);  // never closed
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  uint64_t image = 0, logged = 0;
  int64_t written = 0;
  std::istringstream(wal_test::read_file(dir / "report")) >> image >> logged >> written;
  EXPECT_LT(logged, std::max<uint64_t>(kMinSize / 4, image / 16)) << "image " << image;
  wal_test::EventCapture events;
  auto db = open_imaging(dir.path());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(numbered_prefix(*db), written);
  for (const std::string& w : events.at(korvane_common::LogLevel::Warn)) ADD_FAILURE() << w;
}

// A process killed at each step of writing an image while open, a writer going on meanwhile:
// the opening finds every write acknowledged before the kill, in order, and nothing else.
TEST(GraphImageWhileOpen, a_process_killed_at_any_step_of_writing_it_keeps_every_acknowledged_write) {
  for (int step : {7, 10, 11, 12, 13, 14, 15}) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    TempDir dir;
    const std::string report = (dir / "acknowledged").string();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto db = open_imaging(dir.path());
      if (!db) _exit(4);
      g_stop_at = step;
      g_report = report.c_str();
      korvane_adapters::WalManager::set_compaction_step_hook_for_testing(&report_and_stop);
      for (int64_t i = 0; i < 400000; ++i) {
        if (!create_numbered(*db, i)) _exit(5);
      }
      _exit(3);  // the step was never reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const int64_t acknowledged = std::stoll(wal_test::read_file(report));
    int64_t found = 0;
    {
      wal_test::EventCapture events;
      auto db = open_imaging(dir.path());
      ASSERT_NE(db, nullptr);
      found = numbered_prefix(*db);
      EXPECT_GE(found, acknowledged);
      for (const std::string& w : events.at(korvane_common::LogLevel::Warn)) ADD_FAILURE() << w;
      EXPECT_FALSE(fs::exists(dir / "wal" / std::string(korvane_adapters::kGraphImageTmpFileName)));
      ASSERT_TRUE(create_numbered(*db, found));
    }
    auto db = open_imaging(dir.path());
    EXPECT_EQ(numbered_prefix(*db), found + 1);
  }
}

// An image that cannot be written while open fails alone: the writes go on, each failure is
// told once and tried again only after the log has doubled, and once it can be written it is.
TEST(GraphImageWhileOpen, an_image_that_cannot_be_written_is_tried_again_after_the_log_doubles) {
  TempDir dir;
  const fs::path blocked = dir / "wal" / std::string(korvane_adapters::kGraphImageTmpFileName);
  wal_test::EventCapture events;
  auto db = open_imaging(dir.path());
  ASSERT_NE(db, nullptr);
  fs::create_directories(blocked);  // the temporary file cannot be made
  int64_t i = 0;
  for (; i < 30000; ++i) ASSERT_TRUE(create_numbered(*db, i));
  while (db->compacting()) std::this_thread::yield();
  const std::vector<std::string> warns = events.at(korvane_common::LogLevel::Warn);
  ASSERT_FALSE(warns.empty());
  // From the least size (16 KiB) to the whole log (about 4 MiB), doubling: at most 9 tries.
  EXPECT_LE(warns.size(), 9u);
  for (const std::string& w : warns) EXPECT_TRUE(w.starts_with("Writing the graph image failed: ")) << w;
  EXPECT_FALSE(fs::exists(dir / "wal" / std::string(korvane_adapters::kGraphImageFileName)));
  fs::remove(blocked);
  // The next try comes by the time the log has doubled again (a few times the writes so far).
  const fs::path image = dir / "wal" / std::string(korvane_adapters::kGraphImageFileName);
  for (const int64_t end = 10 * i; i < end && !fs::exists(image); ++i) ASSERT_TRUE(create_numbered(*db, i));
  while (db->compacting()) std::this_thread::yield();
  EXPECT_TRUE(fs::exists(image));
  db.reset();
  db = open_imaging(dir.path());
  EXPECT_EQ(numbered_prefix(*db), i);
}

// A close while an image is being written while open gives that image up (its own replaces it):
// no warning, no temporary file left, and the next opening finds every write.
TEST(GraphImageWhileOpen, a_close_meanwhile_gives_the_image_up_and_loses_nothing) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    wal_test::EventCapture events;
    int64_t i = 0;
    {
      auto db = open_imaging(dir.path());
      ASSERT_NE(db, nullptr);
      // Many times the 1024 elements after which a writer looks whether it is given up.
      for (; i < 70000 + 20000 * round; ++i) ASSERT_TRUE(create_numbered(*db, i));
      ASSERT_TRUE(db->close().has_value());
      EXPECT_FALSE(db->compacting());
    }
    for (const std::string& w : events.at(korvane_common::LogLevel::Warn)) ADD_FAILURE() << w;
    EXPECT_FALSE(fs::exists(dir / "wal" / std::string(korvane_adapters::kGraphImageTmpFileName)));
    auto db = open_imaging(dir.path());
    EXPECT_EQ(numbered_prefix(*db), i);
  }
}

namespace give_up {

// The step hook holds the first job that reaches `pause_at` there until a close is giving it up,
// then notes every step that job's thread reaches after it.
std::atomic<int> pause_at{0};
std::atomic<bool> paused{false};
std::atomic<KorvaneDB*> db{nullptr};
std::mutex mutex;
std::thread::id job;      // guarded by mutex
std::vector<int> after;   // guarded by mutex
void hook(int step) {
  if (paused.load()) {
    std::lock_guard lock(mutex);
    if (std::this_thread::get_id() == job) after.push_back(step);
    return;
  }
  if (step != pause_at.load()) return;
  {
    std::lock_guard lock(mutex);
    job = std::this_thread::get_id();
  }
  paused.store(true);
  while (!db.load()->giving_up_job()) std::this_thread::yield();
}

// The numbers of the live nodes, which must be 0..n-1 (other nodes are deleted as made); n.
int64_t numbered(const KorvaneDB& db) {
  const auto view = korvane_common::ReadView::at(db.store()->current_epoch());
  std::vector<int64_t> found;
  for (const NodeId id : db.store()->node_ids(view)) {
    const std::optional<Value> i = db.store()->node_property(id, "i", view);
    EXPECT_TRUE(i.has_value());
    if (i) found.push_back(i->as_int64());
  }
  std::sort(found.begin(), found.end());
  for (size_t k = 0; k < found.size(); ++k) EXPECT_EQ(found[k], static_cast<int64_t>(k));
  return static_cast<int64_t>(found.size());
}

}  // namespace give_up

// A close while a compaction or image while open is at each place where it looks whether it is
// given up (its rebuild reading the image, or the log; the graph being written; what was logged
// meanwhile being copied behind it) stops it there: it reaches none of its later steps and leaves
// nothing behind, nothing is told as a failure, the close does its own work, and the next opening
// finds every write.
TEST(GraphImageWhileOpen, a_close_gives_a_job_up_at_each_place_it_looks_and_loses_nothing) {
  struct Case {
    const char* what;
    bool image;     // images while open (no compaction pays); else compactions, without images
    int pause_at;
    bool after_image;  // paused in the job after the first image, whose rebuild reads it
  };
  const Case cases[] = {
      {"an image rebuilding from the log", true, 7, false},
      {"an image rebuilding from the last image", true, 7, true},
      {"an image being written", true, 10, false},
      {"a compaction rebuilding from the log", false, 7, false},
      {"a compaction copying behind the graph", false, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path wal = dir / "wal";
    give_up::paused.store(false);
    give_up::pause_at.store(c.after_image ? 0 : c.pause_at);
    {
      std::lock_guard lock(give_up::mutex);
      give_up::after.clear();
    }
    wal_test::EventCapture events;
    int64_t n = 0;
    {
      auto db = c.image ? open_imaging(dir.path()) : open_at(dir.path(), true, false);
      ASSERT_NE(db, nullptr);
      give_up::db.store(db.get());
      korvane_adapters::WalManager::set_compaction_step_hook_for_testing(&give_up::hook);
      auto write = [&] {
        ASSERT_TRUE(create_numbered(*db, n++));
        if (c.image) return;
        // Made and deleted again: the log passes the compaction rule.
        Properties pad{{PropertyKey("pad"), Value::string(std::string(400, 't'))}};
        auto t = db->create_node_with_props(std::vector<std::string>{"T"}, pad);
        ASSERT_TRUE(t.has_value());
        ASSERT_TRUE(db->delete_node(*t).has_value());
      };
      if (c.after_image) {
        while (!fs::exists(wal / std::string(korvane_adapters::kGraphImageFileName))) write();
        give_up::pause_at.store(c.pause_at);
      }
      while (!give_up::paused.load()) write();
      ASSERT_TRUE(db->close().has_value());
      EXPECT_FALSE(db->compacting());
      korvane_adapters::WalManager::set_compaction_step_hook_for_testing(nullptr);
    }
    {
      std::lock_guard lock(give_up::mutex);
      EXPECT_TRUE(give_up::after.empty()) << "the job went on to step " << give_up::after.front();
    }
    for (const std::string& w : events.at(korvane_common::LogLevel::Warn)) ADD_FAILURE() << w;
    EXPECT_FALSE(fs::exists(wal / std::string(korvane_adapters::kGraphImageTmpFileName)));
    EXPECT_FALSE(fs::exists(wal / std::string(korvane_adapters::kCompactionTmpFileName)));
    auto db = c.image ? open_imaging(dir.path()) : open_at(dir.path(), true, false);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(give_up::numbered(*db), n);
  }
}

// A power loss at any fsync of a run that writes images while open, its writer going on (the
// log's, the image's temporary file's, the directory's), leaves a directory that opens without a
// warning to a prefix of the writes holding every write acknowledged before the last fsync of a
// log file.
TEST(GraphImageWhileOpen, a_power_loss_at_any_fsync_leaves_a_prefix_of_the_writes) {
  TempDir dir, images;
  std::vector<crash::PowerLoss::Image> taken;
  constexpr int kWrites = 5000;
  {
    std::filesystem::create_directories(dir / "wal");
    crash::PowerLoss loss(fs::canonical(dir / "wal"), images.path());
    auto db = open_imaging(dir.path());
    ASSERT_NE(db, nullptr);
    for (int64_t i = 0; i < kWrites; ++i) {
      loss.begun[0].fetch_add(1);
      ASSERT_TRUE(create_numbered(*db, i));
      loss.acknowledged[0].fetch_add(1);
    }
    while (db->compacting()) std::this_thread::yield();
    ASSERT_TRUE(fs::exists(dir / "wal" / std::string(korvane_adapters::kGraphImageFileName)));
    ASSERT_TRUE(db->sync_log().has_value());
    taken = loss.images();
  }
  ASSERT_GT(taken.size(), 10u);
  crash::open_each(taken, [&](KorvaneDB* db, const crash::PowerLoss::Image& image) {
    const int64_t n = numbered_prefix(*db);
    EXPECT_GE(static_cast<uint64_t>(n), image.at_least[0]);
    EXPECT_LE(static_cast<uint64_t>(n), image.at_most[0]);
  });
}

// A compaction while open, after an image, rebuilds the graph from the image and the log after
// it, and the image it replaces goes.
TEST(GraphImage, a_compaction_while_open_starts_from_the_image_and_replaces_it) {
  TempDir dir;
  {
    auto db = open_at(dir.path());
    load(*db, 3000);
  }
  ASSERT_TRUE(korvane_adapters::graph_image_cover(dir / "wal").has_value());
  std::vector<std::string> expected;
  wal_test::EventCapture events;
  {
    auto db = open_at(dir.path());
    for (int i = 0; i < 30000; ++i) {
      auto id = db->create_node(std::vector<std::string>{"Tmp"});
      ASSERT_TRUE(id.has_value());
      ASSERT_TRUE(db->delete_node(*id).has_value());
    }
    while (db->compacting()) std::this_thread::yield();
    for (const std::string& w : events.at(korvane_common::LogLevel::Warn)) ADD_FAILURE() << w;
    EXPECT_FALSE(fs::exists(dir / "wal" / std::string(korvane_adapters::kGraphImageFileName)));
    expected = snapshot(*db);
  }
  EXPECT_EQ(snapshot(*open_at(dir.path())), expected);
}

// An image of the first format (no degrees), as earlier closes wrote them, opens to the same
// graph and ids as the image of today's format that it was copied from.
TEST(GraphImage, an_image_of_the_first_format_opens_to_the_same_graph) {
  using korvane_adapters::GraphImageInfo;
  using korvane_adapters::ImageProperty;
  using korvane_adapters::ImagePropertyRef;
  // Writes what it is handed to a format 1 image in `dir`.
  struct Rewrite final : korvane_adapters::GraphImageVisitor {
    fs::path dir;
    GraphImageInfo info;
    std::unique_ptr<korvane_adapters::GraphImageWriter> writer;
    bool ok = true;
    std::vector<ImagePropertyRef> refs(std::span<ImageProperty> ps) {
      std::vector<ImagePropertyRef> out;
      for (const ImageProperty& p : ps) out.push_back({info.keys[p.key], &p.value});
      return out;
    }
    korvane_common::Status begin(const GraphImageInfo& i) override {
      info = i;
      auto w = korvane_adapters::GraphImageWriter::begin(dir, i.cover, i.next_node_id, i.next_edge_id, 1);
      if (!w) return korvane_common::fail(w.error());
      writer = std::move(*w);
      return {};
    }
    void node(uint64_t id, std::span<const uint32_t> labels, std::span<ImageProperty> ps) override {
      std::vector<std::string_view> names;
      for (uint32_t l : labels) names.push_back(info.labels[l]);
      ok &= writer->node(id, names, refs(ps)).has_value();
    }
    void edge(uint64_t id, uint64_t src, uint64_t dst, uint32_t type, std::span<ImageProperty> ps) override {
      ok &= writer->edge(id, src, dst, info.edge_types[type], refs(ps)).has_value();
    }
  };
  TempDir dir, old;
  const Closed closed = loaded_and_closed(dir.path());
  const std::vector<std::string>& expected = closed.graph;
  const uint64_t next_node = closed.next_node, next_edge = closed.next_edge;
  const fs::path image = dir / "wal" / std::string(korvane_adapters::kGraphImageFileName);
  auto consistent = [](const KorvaneDB& db) {
    return db.store()->forward_adjacency().consistent() && db.store()->backward_adjacency()->consistent();
  };
  {
    auto db = open_at(dir.path());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(snapshot(*db), expected);
    EXPECT_TRUE(consistent(*db));
  }
  Rewrite rewrite;
  rewrite.dir = old.path();
  auto read = korvane_adapters::read_graph_image(dir / "wal", rewrite);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->format, korvane_adapters::kGraphImageFormat);
  ASSERT_TRUE(rewrite.ok);
  ASSERT_TRUE(rewrite.writer->finish().has_value());
  fs::rename(old / std::string(korvane_adapters::kGraphImageFileName), image);
  {
    auto db = open_at(dir.path());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(snapshot(*db), expected);
    EXPECT_EQ(db->store()->next_node_id(), next_node);
    EXPECT_EQ(db->store()->next_edge_id(), next_edge);
    EXPECT_TRUE(consistent(*db));
  }
  struct Format final : korvane_adapters::GraphImageVisitor {
    korvane_common::Status begin(const GraphImageInfo&) override { return {}; }
    void node(uint64_t, std::span<const uint32_t>, std::span<ImageProperty>) override {}
    void edge(uint64_t, uint64_t, uint64_t, uint32_t, std::span<ImageProperty>) override {}
  } format;
  auto again = korvane_adapters::read_graph_image(dir / "wal", format);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->format, 1u);  // still the old image: the opening had nothing to rewrite
}

// A compaction while open that rewrote the log from its start, killed before it removed the
// image it replaced (step 3), then that stale image damaged: the log holds the whole graph on
// its own, so the opening reads it, sets the image aside and warns. The writes are create/delete
// pairs, so the graph is the loaded one apart from a pair the kill may have cut in half.
TEST(GraphImage, a_stale_image_that_is_damaged_is_set_aside_when_the_log_is_whole_from_its_start) {
  TempDir dir;
  std::vector<std::string> expected;
  {
    auto db = open_at(dir.path());
    load(*db, 3000);
    expected = snapshot(*db);
  }
  const fs::path image = dir / "wal" / std::string(korvane_adapters::kGraphImageFileName);
  ASSERT_TRUE(fs::exists(image));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto db = open_at(dir.path());
    if (!db) _exit(4);
    g_stop_at = 3;
    korvane_adapters::WalManager::set_compaction_step_hook_for_testing(&stop_here);
    for (int i = 0; i < 1000000; ++i) {
      auto id = db->create_node(std::vector<std::string>{"Tmp"});
      if (!id || !db->delete_node(*id)) _exit(5);
    }
    _exit(3);  // the step was never reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(fs::exists(image));  // stale: the log no longer follows it
  std::string bytes = wal_test::read_file(image);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
  wal_test::write_file(image, bytes);
  wal_test::EventCapture events;
  auto db = open_at(dir.path());
  ASSERT_NE(db, nullptr);
  std::vector<std::string> got = snapshot(*db);
  std::erase_if(got, [](const std::string& line) { return line.ends_with(":Tmp"); });
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(fs::exists(image));
  EXPECT_EQ(wal_test::read_file(image.string() + ".set-aside"), bytes);
  const auto warnings = events.at(korvane_common::LogLevel::Warn);
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                          [](const std::string& w) { return w.find("set aside") != std::string::npos; }));
}

}  // namespace image

}  // namespace
}  // namespace korvane_engine
