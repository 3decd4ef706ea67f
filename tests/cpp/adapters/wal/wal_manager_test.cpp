// The writer: file names, durability, rotation, checkpoints, resuming after recovery (setting
// damage aside), and the repairs after failed writes.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "adapters/storage/wal/log_naming.hpp"
#include "adapters/storage/wal/wal_manager.hpp"
#include "adapters/storage/wal/wal_recovery.hpp"
#include "tests/cpp/adapters/wal/wal_test_util.hpp"

namespace {

using namespace korvane_adapters;
using korvane_common::EpochId;
using korvane_common::Error;
using korvane_common::LogLevel;
using korvane_common::Value;
using wal_test::EventCapture;
using wal_test::Faults;
using wal_test::frame;
using wal_test::read_file;
using wal_test::start_frame;
using wal_test::TempDir;
using R = WalRecord;
namespace fs = std::filesystem;

constexpr uint64_t kHour = 3600 * 1000;

WalRecord node(uint64_t id, std::vector<std::string> labels = {}) { return R::CreateNode{NodeId(id), std::move(labels)}; }
const WalRecord C1 = R::Commit{TxId::SYSTEM};

std::vector<std::string> debug(const std::vector<WalRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.debug());
  return out;
}

std::vector<std::string> recovered(const fs::path& dir) {
  auto r = WalRecovery(dir).recover();
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r ? debug(r->records) : std::vector<std::string>{};
}

std::string log_name(uint64_t s) { return log_file_name(s); }
std::string zeros(size_t n) { return std::string(n, '\0'); }

TEST(WalManagerFiles, names_numbers_and_listing) {
  EXPECT_EQ(log_file_name(0), "wal_00000000.log");
  EXPECT_EQ(log_file_name(42), "wal_00000042.log");
  EXPECT_EQ(log_file_name(123456789), "wal_123456789.log");
  struct Case {
    const char* name;
    std::optional<uint64_t> seq;
  };
  for (const Case& c : std::vector<Case>{{"wal_00000007.log", 7},
                                         {"wal_+7.log", std::nullopt},
                                         {"wal_7.log", std::nullopt},
                                         {"wal_0000007.log", std::nullopt},
                                         {"wal_000000007.log", std::nullopt},
                                         {"wal_18446744073709551615.log", UINT64_MAX},
                                         {"wal_18446744073709551616.log", std::nullopt},
                                         {"wal_.log", std::nullopt},
                                         {"wal_+.log", std::nullopt},
                                         {"wal_7x.log", std::nullopt},
                                         {"wal_-7.log", std::nullopt},
                                         {"wal_ 7.log", std::nullopt},
                                         {"other.log", std::nullopt},
                                         {"wal_\xff.log", std::nullopt}}) {
    EXPECT_EQ(WalManager::sequence_from_path(c.name), c.seq) << c.name;
  }

  TempDir dir;
  for (const char* name : {"wal_00000010.log", "b.log", "wal_00000002.log", "wal_00000001.log.bak",
                           "wal_00000001.LOG", ".log", "wal_9.log", "a.log", "wal_00000009.log", "wal_+9.log",
                           "wal_00000004.log.set-aside", "wal_123456789.log"}) {
    wal_test::write_file(dir / name, "");
  }
  auto wal = WalManager::open(dir.path(), DurabilityMode::flush_only(), WalManager::kDefaultMaxLogSize, 0);
  std::vector<std::string> names;
  for (const auto& p : wal->log_files()) names.push_back(p.filename().string());
  // Only the writer's own names, by number. Recovery reads in this order too.
  EXPECT_EQ(names, (std::vector<std::string>{"wal_00000002.log", "wal_00000009.log", "wal_00000010.log",
                                             "wal_123456789.log"}));
  // The other names that look like log files are reported (set-aside copies are not).
  std::vector<fs::path> ignored;
  korvane_adapters::list_log_files(dir.path(), &ignored);
  std::vector<std::string> ignored_names;
  for (const auto& p : ignored) ignored_names.push_back(p.filename().string());
  EXPECT_EQ(ignored_names, (std::vector<std::string>{"a.log", "b.log", "wal_+9.log", "wal_00000001.LOG",
                                                     "wal_00000001.log.bak", "wal_9.log"}));
}

TEST(WalManagerFiles, ensure_active_log_creates_or_appends) {
  TempDir dir;
  auto wal = WalManager::open(dir.path(), DurabilityMode::flush_only(), WalManager::kDefaultMaxLogSize, 0);
  EXPECT_FALSE(wal->active_log().has_value());
  {
    Faults faults;
    ASSERT_TRUE(wal->ensure_active_log().has_value());
    ASSERT_TRUE(wal->ensure_active_log().has_value());
    EXPECT_EQ(faults.calls, std::vector<std::string>{"fsync-dir"});  // the new entry is made durable
  }
  EXPECT_TRUE(fs::exists(dir / "wal_00000000.log"));
  // A new file's start record waits in the buffer for the first frames.
  EXPECT_EQ(wal->active_log().value().bytes_written, start_frame(0).size());

  TempDir other;
  wal_test::write_file(other / "wal_00000003.log", std::string(100, 'x'));
  auto w3 = WalManager::open(other.path(), DurabilityMode::flush_only(), WalManager::kDefaultMaxLogSize, 3);
  ASSERT_TRUE(w3->ensure_active_log().has_value());
  EXPECT_EQ(w3->active_log().value().bytes_written, 100u);
  ASSERT_TRUE(w3->log(C1).has_value());
  // Followed by zeros allocated ahead while the writer lives; its end cuts them off.
  const std::string appended = std::string(100, 'x') + frame(C1);
  EXPECT_EQ(read_file(other / "wal_00000003.log").substr(0, appended.size()), appended);
  EXPECT_EQ(fs::file_size(other / "wal_00000003.log"), WalManager::kExtensionStep);
  EXPECT_EQ(w3->active_log().value().bytes_written, 110u);
  w3.reset();
  EXPECT_EQ(read_file(other / "wal_00000003.log"), appended);
}

TEST(WalManagerWrite, a_committed_call_is_one_write_and_reads_back) {
  TempDir dir;
  auto wal = WalManager::open(dir.path(), DurabilityMode::flush_only(), WalManager::kDefaultMaxLogSize, 0);
  const std::vector<WalRecord> call = {node(0, {"Person"}),
                                       R::SetNodeProperty{NodeId(0), "name", Value::string("Ada")},
                                       R::RemoveNodeProperty{NodeId(0), "age"}};
  Faults faults;
  ASSERT_TRUE(wal->log_committed(call, TxId::SYSTEM).has_value());
  EXPECT_EQ(faults.writes, 1);
  EXPECT_EQ(faults.fsyncs, 0);
  EXPECT_EQ(read_file(dir / "wal_00000000.log"),
            start_frame(0) + frame(call[0]) + frame(call[1]) + frame(call[2]) + frame(C1));
  EXPECT_EQ(wal->record_count(), 4u);
  EXPECT_EQ(recovered(dir.path()), debug({call[0], call[1], call[2], C1}));
}

TEST(WalManagerWrite, durability_rules) {
  // writes and fsyncs are counted after each step (a list of records logged in one call).
  struct Step {
    std::vector<WalRecord> records;
    int writes;  // cumulative write() calls after the step
    int fsyncs;  // cumulative fsync() calls after the step
  };
  struct Case {
    const char* name;
    DurabilityMode mode;
    std::vector<Step> steps;
  };
  const WalRecord sp = R::SetNodeProperty{NodeId(0), "k", Value::int64(1)};
  // 999 frames of 14 bytes: the 8 KiB buffer is handed to the OS once on the way.
  std::vector<WalRecord> nine_ninety_nine(999, sp);
  const std::vector<Case> cases = {
      {"batch: a committed call reaches the OS at once, the fsync waits for its rule",
       DurabilityMode::batch(kHour, 1000),
       {{{sp}, 0, 0}, {{sp, C1}, 1, 0}, {{C1}, 2, 0}, {{sp}, 2, 0}}},
      {"batch: the record that reaches max_records has the syncer fsync",
       DurabilityMode::batch(kHour, 1000),
       {{nine_ninety_nine, 1, 0}, {{sp}, 2, 1}, {{sp}, 2, 1}}},
      {"batch: a passed interval has the syncer fsync", DurabilityMode::batch(0, 1000),
       {{{sp}, 1, 1}, {{sp}, 2, 2}}},
      {"sync on commit: other records stay buffered", DurabilityMode::sync_on_commit(),
       {{{sp}, 0, 0}, {{C1}, 1, 1}, {{sp, C1}, 2, 2}}},
      {"flush only: every call reaches the OS, nothing is forced", DurabilityMode::flush_only(),
       {{{sp}, 1, 0}, {{C1}, 2, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto wal = WalManager::open(dir.path(), c.mode, WalManager::kDefaultMaxLogSize, 0);
    ASSERT_TRUE(wal->ensure_active_log().has_value());
    Faults faults;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      // The 999 records go in one at a time, as separate calls.
      if (c.steps[i].records.size() > 100) {
        for (const auto& r : c.steps[i].records) ASSERT_TRUE(wal->log(r).has_value());
      } else {
        ASSERT_TRUE(wal->log_all(c.steps[i].records).has_value());
      }
      wal->settle_for_testing();
      EXPECT_EQ(faults.writes, c.steps[i].writes) << "step " << i;
      EXPECT_EQ(faults.fsyncs, c.steps[i].fsyncs) << "step " << i;
    }
  }
}

TEST(WalManagerWrite, the_sync_hint_foresees_the_rule) {
  // After `logged` single records (no commit), would a committed call of `records` wait for an
  // fsync, and is one made? In Batch the idle syncer makes it, so the call does not wait.
  struct Case {
    const char* name;
    DurabilityMode mode;
    int logged;
    uint64_t records;
    bool waits;
    bool syncs;
  };
  const std::vector<Case> cases = {
      {"sync on commit: always", DurabilityMode::sync_on_commit(), 0, 1, true, true},
      {"flush only: never", DurabilityMode::flush_only(), 5, 1000, false, false},
      {"batch: below max_records", DurabilityMode::batch(kHour, 10), 5, 4, false, false},
      {"batch: reaching max_records", DurabilityMode::batch(kHour, 10), 5, 5, false, true},
      {"batch: a passed interval", DurabilityMode::batch(0, 1000), 0, 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto wal = WalManager::open(dir.path(), c.mode, WalManager::kDefaultMaxLogSize, 0);
    for (int i = 0; i < c.logged; ++i) ASSERT_TRUE(wal->log(node(i)).has_value());
    EXPECT_EQ(wal->commit_would_sync(c.records), c.waits);
    // The hint agrees with what the call then does.
    Faults faults;
    std::vector<WalRecord> call(c.records - 1, node(99));
    ASSERT_TRUE(wal->log_committed(call, TxId::SYSTEM).has_value());
    wal->settle_for_testing();
    EXPECT_EQ(faults.fsyncs, c.syncs ? 1 : 0);
  }
}

TEST(WalManagerWrite, sync_and_destruction) {
  TempDir dir;
  {
    auto wal = WalManager::open(dir.path(), DurabilityMode::batch(kHour, 1000), WalManager::kDefaultMaxLogSize, 0);
    ASSERT_TRUE(wal->log(node(0)).has_value());
    EXPECT_EQ(read_file(dir / "wal_00000000.log"), "");  // no commit: still in the process's buffer
    EXPECT_EQ(wal->records_since_sync(), 1u);
    Faults faults;
    ASSERT_TRUE(wal->sync().has_value());
    EXPECT_EQ(faults.calls, (std::vector<std::string>{"write", "fsync"}));
    EXPECT_EQ(wal->records_since_sync(), 0u);
    ASSERT_TRUE(wal->log(node(1)).has_value());
    faults.calls.clear();
  }
  // Destruction hands the buffer to the OS without forcing it.
  EXPECT_EQ(read_file(dir / "wal_00000000.log"), start_frame(0) + frame(node(0)) + frame(node(1)));
}

// A process that dies keeps every call that returned: the frames are in the file (the OS has
// them) before log_committed returns, fsync or not. They are followed by the zeros allocated
// ahead of them, which the next opening reads quietly (no warning, nothing set aside) and cuts
// off, appending right after the frames; the opening after that reads every call.
TEST(WalManagerWrite, a_committed_call_survives_the_death_of_its_process) {
  TempDir dir;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto wal = WalManager::open(dir.path(), DurabilityMode::batch(kHour, 1000), WalManager::kDefaultMaxLogSize, 0);
    for (uint64_t i = 0; i < 3; ++i) {
      WalRecord r = node(i);
      if (!wal->log_committed({&r, 1}, TxId::SYSTEM)) _exit(2);
    }
    ::raise(SIGKILL);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const std::string frames = start_frame(0) + frame(node(0)) + frame(C1) + frame(node(1)) + frame(C1) +
                             frame(node(2)) + frame(C1);
  ASSERT_EQ(fs::file_size(dir / log_name(0)), WalManager::kExtensionStep);

  EventCapture events;
  auto rec = WalRecovery(dir.path()).recover();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(debug(rec->records), debug({node(0), C1, node(1), C1, node(2), C1}));
  ASSERT_EQ(rec->files.size(), 1u);
  EXPECT_TRUE(rec->files[0].whole);
  EXPECT_EQ(rec->files[0].size, frames.size());
  EXPECT_EQ(rec->files[0].zero_tail, WalManager::kExtensionStep - frames.size());
  EXPECT_FALSE(rec->damage.has_value());
  {
    auto wal = WalManager::resume(dir.path(), DurabilityMode::batch(kHour, 1000), WalManager::kDefaultMaxLogSize, *rec);
    ASSERT_TRUE(wal.has_value());
    EXPECT_EQ(read_file(dir / log_name(0)), frames);  // cut back before anything is appended
    WalRecord r = node(3);
    ASSERT_TRUE((*wal)->log_committed({&r, 1}, TxId::SYSTEM).has_value());
  }
  EXPECT_EQ(read_file(dir / log_name(0)), frames + frame(node(3)) + frame(C1));
  EXPECT_EQ(recovered(dir.path()), debug({node(0), C1, node(1), C1, node(2), C1, node(3), C1}));
  EXPECT_TRUE(events.at(LogLevel::Warn).empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);  // nothing set aside
}

// The file grows ahead of its frames, by whole steps and by as much as one large call needs;
// a sync (as at a close), a rotation and the writer's end leave exactly the frames.
TEST(WalManagerWrite, the_file_is_allocated_ahead_and_cut_back_to_its_frames) {
  TempDir dir;
  auto wal = WalManager::open(dir.path(), DurabilityMode::batch(kHour, 1000), WalManager::kDefaultMaxLogSize, 0);
  auto size_of = [&](uint64_t n) { return fs::file_size(dir / log_name(n)); };
  auto written = [&] { return wal->active_log().value().bytes_written; };
  const WalRecord a = node(0), b = node(1);
  ASSERT_TRUE(wal->log_committed({&a, 1}, TxId::SYSTEM).has_value());
  EXPECT_EQ(size_of(0), WalManager::kExtensionStep);
  ASSERT_TRUE(wal->sync().has_value());
  EXPECT_EQ(size_of(0), written());
  // Larger than a step: allocated to the next whole step past it.
  const WalRecord big = R::SetNodeProperty{NodeId(0), "s", Value::string(std::string(3 << 20, 'b'))};
  ASSERT_TRUE(wal->log_committed({&big, 1}, TxId::SYSTEM).has_value());
  EXPECT_GE(size_of(0), written());
  EXPECT_EQ(size_of(0) % WalManager::kExtensionStep, 0u);
  EXPECT_LT(size_of(0) - written(), WalManager::kExtensionStep);
  ASSERT_TRUE(wal->rotate().has_value());
  const uint64_t first = size_of(0);
  ASSERT_TRUE(wal->log_committed({&b, 1}, TxId::SYSTEM).has_value());
  EXPECT_EQ(size_of(1), WalManager::kExtensionStep);
  const uint64_t second = written();
  wal.reset();
  EXPECT_EQ(size_of(1), second);
  auto rec = WalRecovery(dir.path()).recover();
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(debug(rec->records) == debug({a, C1, big, C1, b, C1}));  // (not printed: 3 MiB)
  ASSERT_EQ(rec->files.size(), 2u);
  EXPECT_EQ(rec->files[0].size, first);
  for (const RecoveredLogFile& f : rec->files) EXPECT_EQ(f.zero_tail, 0u);
}

// Where blocks cannot be allocated ahead, the frames are written to the file instead of copied
// into a mapping (zeros written ahead might hold no blocks, and a copy into them could fault): a
// full disk then fails the call at its write, cut back to the frames before it.
TEST(WalManagerWrite, a_file_system_without_allocation_gets_the_frames_written) {
  TempDir dir;
  auto wal = WalManager::open(dir.path(), DurabilityMode::flush_only(), WalManager::kDefaultMaxLogSize, 0);
  const WalRecord a = node(0), b = node(1);
  ASSERT_TRUE(wal->ensure_active_log().has_value());
  Faults faults;
  faults.no_allocation = true;
  ASSERT_TRUE(wal->log_committed({&a, 1}, TxId::SYSTEM).has_value());
  const std::string good = start_frame(0) + frame(a) + frame(C1);
  EXPECT_EQ(read_file(dir / log_name(0)), good);
  EXPECT_EQ(faults.calls, (std::vector<std::string>{"write"}));  // the frames, no zeros
  faults.calls.clear();
  faults.write_budget = 3;
  auto s = wal->log_committed({&b, 1}, TxId::SYSTEM);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().to_string(), "I/O error: " + korvane_common::quoted((dir / log_name(0)).string()) +
                                       ": No space left on device (os error 28)");
  // Three bytes, a write that fails, then the cut back.
  EXPECT_EQ(faults.calls, (std::vector<std::string>{"write", "write", "truncate"}));
  EXPECT_EQ(read_file(dir / log_name(0)), good);
  faults.write_budget = -1;
  ASSERT_TRUE(wal->log_committed({&b, 1}, TxId::SYSTEM).has_value());
  ASSERT_TRUE(wal->sync().has_value());
  EXPECT_EQ(read_file(dir / log_name(0)), good + frame(b) + frame(C1));
  wal.reset();
  EXPECT_EQ(recovered(dir.path()), debug({a, C1, b, C1}));
}

TEST(WalManagerRotation, rotates_after_the_record_that_reaches_the_limit) {
  TempDir dir;
  const uint64_t limit = start_frame(0).size() + 3 * frame(C1).size();
  auto wal = WalManager::open(dir.path(), DurabilityMode::batch(kHour, 1000), limit, 0);
  Faults faults;
  ASSERT_TRUE(wal->log(C1).has_value());
  ASSERT_TRUE(wal->log(C1).has_value());
  EXPECT_EQ(wal->sequence(), 0u);
  faults.calls.clear();
  ASSERT_TRUE(wal->log(C1).has_value());  // bytes_written == limit: rotate
  // The old file is written out and forced before the new one is created (and its directory
  // entry made durable).
  EXPECT_EQ(faults.calls, (std::vector<std::string>{"write", "fsync", "fsync-dir"}));
  EXPECT_EQ(wal->sequence(), 1u);
  EXPECT_EQ(wal->active_log().value().path.filename(), "wal_00000001.log");
  // The new file names the one it follows and the size that one was left with.
  const std::string next_start = start_frame(1, 0, limit);
  EXPECT_EQ(wal->active_log().value().bytes_written, next_start.size());
  EXPECT_EQ(read_file(dir / "wal_00000000.log"), start_frame(0) + frame(C1) + frame(C1) + frame(C1));

  // A frame larger than the limit stays whole in its file, which may exceed the limit by it.
  const WalRecord big = R::SetNodeProperty{NodeId(1), "k", Value::string(std::string(100, 'x'))};
  ASSERT_TRUE(wal->log(big).has_value());
  EXPECT_EQ(read_file(dir / "wal_00000001.log"), next_start + frame(big));
  EXPECT_EQ(wal->sequence(), 2u);
  ASSERT_TRUE(wal->rotate().has_value());
  EXPECT_EQ(wal->sequence(), 3u);
  EXPECT_TRUE(fs::exists(dir / "wal_00000003.log"));
}

// Keeps every further open() failing with EMFILE while it lives.
class NoMoreFiles {
 public:
  NoMoreFiles() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~NoMoreFiles() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(WalManagerRotation, a_file_that_cannot_be_opened_postpones_the_rotation) {
  TempDir dir;
  auto wal = WalManager::open(dir.path(), DurabilityMode::flush_only(), frame(C1).size(), 0);
  ASSERT_TRUE(wal->ensure_active_log().has_value());
  EventCapture events;
  {
    NoMoreFiles no_files;
    ASSERT_TRUE(wal->log(C1).has_value());  // reaches the limit; the record itself is safe
    EXPECT_EQ(wal->sequence(), 0u);
    ASSERT_TRUE(wal->log(node(1)).has_value());  // still goes to the old file
    auto rotate = wal->rotate();
    ASSERT_FALSE(rotate.has_value());
    EXPECT_EQ(rotate.error().kind(), Error::Kind::Io);
    EXPECT_EQ(wal->sequence(), 0u);  // advanced only once a file is open
  }
  ASSERT_GE(events.at(LogLevel::Warn).size(), 1u);
  EXPECT_EQ(events.at(LogLevel::Warn)[0],
            "Failed to rotate WAL: I/O error: " + korvane_common::quoted((dir / "wal_00000001.log").string()) +
                ": Too many open files (os error 24)");
  EXPECT_EQ(read_file(dir / "wal_00000000.log"), start_frame(0) + frame(C1) + frame(node(1)));
  ASSERT_TRUE(wal->log(C1).has_value());
  EXPECT_EQ(wal->sequence(), 1u);
  EXPECT_EQ(recovered(dir.path()), debug({C1, node(1), C1}));
}

// Rotation moves above every log file present, so it never makes a second file of a number;
// a name that is not the writer's ("wal_5.log") is no log file and is left alone.
TEST(WalManagerRotation, the_next_number_is_above_every_log_file_present) {
  TempDir dir;
  wal_test::write_file(dir / "wal_00000002.log", frame(node(2)) + frame(C1));
  wal_test::write_file(dir / "wal_5.log", frame(node(5)) + frame(C1));
  auto wal = WalManager::open(dir.path(), DurabilityMode::flush_only(), WalManager::kDefaultMaxLogSize, 0);
  ASSERT_TRUE(wal->log(node(0)).has_value());
  ASSERT_TRUE(wal->rotate().has_value());
  EXPECT_EQ(wal->sequence(), 3u);
  EXPECT_EQ(wal->active_log().value().path.filename(), "wal_00000003.log");
  EXPECT_EQ(read_file(dir / "wal_00000002.log"), frame(node(2)) + frame(C1));
  EXPECT_EQ(read_file(dir / "wal_5.log"), frame(node(5)) + frame(C1));
}

TEST(WalManagerFiles, a_log_file_that_is_not_a_regular_file_fails_without_blocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "wal_00000000.log").c_str(), 0666), 0);
  auto wal = WalManager::open(dir.path(), DurabilityMode::flush_only(), WalManager::kDefaultMaxLogSize, 0);
  auto s = wal->ensure_active_log();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().to_string(),
            "I/O error: " + korvane_common::quoted((dir / "wal_00000000.log").string()) + " is not a regular file");
  // The checkpoint's temporary file is refused the same way (opening a FIFO for writing would
  // wait for a reader).
  TempDir other;
  ASSERT_EQ(::mkfifo((other / "checkpoint.meta.tmp").c_str(), 0666), 0);
  auto w2 = WalManager::open(other.path(), DurabilityMode::flush_only(), WalManager::kDefaultMaxLogSize, 0);
  auto cp = w2->checkpoint(TxId::SYSTEM, EpochId(0));
  ASSERT_FALSE(cp.has_value());
  EXPECT_NE(cp.error().to_string().find("is not a regular file"), std::string::npos);
}

TEST(WalManagerCheckpoint, metadata_file_and_its_bytes) {
  TempDir dir;
  auto wal = WalManager::open(dir.path(), DurabilityMode::batch(kHour, 1000), WalManager::kDefaultMaxLogSize, 3);
  uint64_t before = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
  {
    Faults faults;
    ASSERT_TRUE(wal->checkpoint(TxId::SYSTEM, EpochId(0)).has_value());
    // marker written and forced, metadata forced, renamed into place, directory forced
    EXPECT_EQ(faults.calls, (std::vector<std::string>{"fsync-dir", "write", "fsync", "write", "fsync", "fsync-dir"}));
  }
  std::string meta = read_file(dir / "checkpoint.meta");
  ASSERT_EQ(meta.size(), 12u);
  EXPECT_EQ(wal_test::hex(meta.substr(0, 3)), "00 03 fd");
  EXPECT_EQ(wal_test::hex(meta.substr(11)), "01");
  auto decoded = CheckpointMetadata::decode(reinterpret_cast<const uint8_t*>(meta.data()), meta.size());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_GE(decoded->timestamp_ms, before);
  EXPECT_LT(decoded->timestamp_ms, before + 60000);
  EXPECT_FALSE(fs::exists(dir / "checkpoint.meta.tmp"));
  EXPECT_EQ(read_file(dir / "wal_00000003.log"), start_frame(3) + frame(R::Checkpoint{TxId::SYSTEM}));
  EXPECT_EQ(wal->last_checkpoint(), EpochId(0));
}

// A checkpoint holds no graph state, so replay must still start at the first file: once the
// log had rotated, recording the active file would lose everything before it.
TEST(WalManagerCheckpoint, reopening_after_rotation_keeps_every_committed_record) {
  TempDir dir;
  std::vector<WalRecord> expected;
  {
    auto wal = WalManager::open(dir.path(), DurabilityMode::batch(100, 1000), 64, 0);
    for (uint64_t i = 0; i < 12; ++i) {
      WalRecord r = node(i, {"Person"});
      ASSERT_TRUE(wal->log_committed({&r, 1}, TxId::SYSTEM).has_value());
      expected.push_back(r);
      expected.push_back(C1);
    }
    ASSERT_GE(wal->sequence(), 3u);
    ASSERT_TRUE(wal->log(C1).has_value());
    ASSERT_TRUE(wal->checkpoint(TxId::SYSTEM, EpochId(0)).has_value());
  }
  expected.push_back(C1);
  expected.push_back(R::Checkpoint{TxId::SYSTEM});
  auto r = WalRecovery(dir.path()).recover();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->checkpoint.has_value());
  EXPECT_EQ(r->checkpoint->log_sequence, 0u);
  EXPECT_EQ(debug(r->records), debug(expected));

  // A second session and checkpoint still replay from the first file.
  auto wal = WalManager::resume(dir.path(), DurabilityMode::batch(100, 1000), 64, *r);
  ASSERT_TRUE(wal.has_value());
  WalRecord more = node(12);
  ASSERT_TRUE((*wal)->log_committed({&more, 1}, TxId::SYSTEM).has_value());
  ASSERT_TRUE((*wal)->checkpoint(TxId::SYSTEM, EpochId(10)).has_value());
  auto again = WalRecovery(dir.path()).recover();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->checkpoint->log_sequence, 0u);
  EXPECT_EQ(again->records.size(), expected.size() + 3);
  EXPECT_TRUE(fs::exists(dir / "wal_00000000.log"));  // epoch 10 deletes nothing replay reads
}

// A checkpoint holds no graph state: every file is replayed whatever "checkpoint.meta" says,
// the checkpoint records the first file, and no file is ever deleted.
TEST(WalManagerCheckpoint, every_file_is_kept_and_replayed) {
  TempDir dir;
  for (uint64_t s = 0; s < 4; ++s) wal_test::write_file(dir / log_name(s), frame(node(s)) + frame(C1));
  ByteBuffer meta;
  CheckpointMetadata{EpochId(0), 3, 0, TxId(1)}.encode(meta);
  wal_test::write_file(dir / "checkpoint.meta", std::string(reinterpret_cast<const char*>(meta.data()), meta.size()));

  auto rec = WalRecovery(dir.path()).recover();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(debug(rec->records), debug({node(0), C1, node(1), C1, node(2), C1, node(3), C1}));
  auto wal = WalManager::resume(dir.path(), DurabilityMode::batch(100, 1000), WalManager::kDefaultMaxLogSize, *rec);
  ASSERT_TRUE(wal.has_value());
  EXPECT_EQ((*wal)->sequence(), 3u);
  ASSERT_TRUE((*wal)->rotate().has_value());
  ASSERT_TRUE((*wal)->rotate().has_value());
  ASSERT_TRUE((*wal)->checkpoint(TxId(1), EpochId(10)).has_value());
  for (uint64_t s = 0; s <= 5; ++s) EXPECT_TRUE(fs::exists(dir / log_name(s))) << s;
  auto after = WalRecovery(dir.path()).recover();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->checkpoint->log_sequence, 0u);
  EXPECT_EQ(after->records.size(), rec->records.size() + 1);
}

// Every entry of a directory but "checkpoint.meta", with its content.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != "checkpoint.meta") out[e.path().filename().string()] = read_file(e.path());
  }
  return out;
}

TEST(WalManagerResume, picks_the_file_sets_damage_aside_and_cancels_dropped_records) {
  const std::string torn = frame(node(7)).substr(0, 6);
  const std::string abort_frame = frame(R::Abort{TxId::SYSTEM});
  const std::string n0 = frame(node(0)), n1 = frame(node(1)), n5 = frame(node(5)), c1 = frame(C1);
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Files before;
    std::optional<uint64_t> checkpoint_seq;
    std::string active;  // the file the writer continues in
    Files after;         // the whole directory afterwards
  };
  const std::vector<Case> cases = {
      {"no files", {}, std::nullopt, log_name(0), {{log_name(0), ""}}},
      {"clean tail, nothing dropped", {{log_name(0), n0 + c1}}, std::nullopt, log_name(0), {{log_name(0), n0 + c1}}},
      {"clean tail, records after the commit are cancelled", {{log_name(0), n0 + c1 + n1}}, std::nullopt, log_name(0),
       {{log_name(0), n0 + c1 + n1 + abort_frame}}},
      {"torn tail after a commit: copied aside, cut back, appended to",
       {{log_name(0), n0 + c1 + torn}}, std::nullopt, log_name(0),
       {{log_name(0), n0 + c1}, {log_name(0) + ".set-aside", n0 + c1 + torn}}},
      {"torn tail after pending records",
       {{log_name(0), n0 + n1 + torn}}, std::nullopt, log_name(0),
       {{log_name(0), n0 + n1 + abort_frame}, {log_name(0) + ".set-aside", n0 + n1 + torn}}},
      {"damage in an older file: the later files are set aside unread",
       {{log_name(0), n0 + torn}, {log_name(1), c1}, {log_name(2), n5 + c1}}, std::nullopt, log_name(0),
       {{log_name(0), n0 + abort_frame},
        {log_name(0) + ".set-aside", n0 + torn},
        {log_name(1) + ".set-aside", c1},
        {log_name(2) + ".set-aside", n5 + c1}}},
      {"a set-aside name already taken gets a number",
       {{log_name(0), n0 + c1 + torn}, {log_name(0) + ".set-aside", "old"}}, std::nullopt, log_name(0),
       {{log_name(0), n0 + c1}, {log_name(0) + ".set-aside", "old"}, {log_name(0) + ".set-aside.2", n0 + c1 + torn}}},
      {"stray bytes end the last file: the next number",
       {{log_name(0), c1 + "\x01\x02"}}, std::nullopt, log_name(1), {{log_name(0), c1 + "\x01\x02"}, {log_name(1), ""}}},
      {"a checkpoint naming a later file changes nothing", {{log_name(2), c1}}, 5, log_name(2), {{log_name(2), c1}}},
      // The writer allocates ahead of its frames: a process that died leaves zeros after them.
      {"a zero tail is cut off quietly and appended after the frames",
       {{log_name(0), n0 + c1 + n1 + zeros(5000)}}, std::nullopt, log_name(0), {{log_name(0), n0 + c1 + n1 + abort_frame}}},
      {"a file of zeros only is an empty file", {{log_name(0), zeros(4096)}}, std::nullopt, log_name(0),
       {{log_name(0), ""}}},
      {"zeros followed by frames are damage where the zeros begin",
       {{log_name(0), n0 + c1 + zeros(16) + n1 + c1}}, std::nullopt, log_name(0),
       {{log_name(0), n0 + c1}, {log_name(0) + ".set-aside", n0 + c1 + zeros(16) + n1 + c1}}},
      // The copy holds the file's bytes: zeros inside them, not the zeros allocated after them.
      {"damage before the zeros allocated ahead: the copy ends where they begin",
       {{log_name(0), n0 + c1 + zeros(16) + n1 + c1 + zeros(1 << 20)}}, std::nullopt, log_name(0),
       {{log_name(0), n0 + c1}, {log_name(0) + ".set-aside", n0 + c1 + zeros(16) + n1 + c1}}},
      {"a copy cut short (a frame's front, then zeros) is cut off with the zeros; nothing is set aside",
       {{log_name(0), n0 + c1 + torn + zeros(100)}}, std::nullopt, log_name(0), {{log_name(0), n0 + c1}}},
      {"names that are not the writer's are left alone", {{"wal_5.log", n5 + c1}, {"other.log", n0 + c1}},
       std::nullopt, log_name(0), {{"other.log", n0 + c1}, {"wal_5.log", n5 + c1}, {log_name(0), ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, content] : c.before) wal_test::write_file(dir / name, content);
    if (c.checkpoint_seq) {
      ByteBuffer meta;
      CheckpointMetadata{EpochId(0), *c.checkpoint_seq, 0, TxId(1)}.encode(meta);
      wal_test::write_file(dir / "checkpoint.meta", std::string(reinterpret_cast<const char*>(meta.data()), meta.size()));
    }
    auto rec = WalRecovery(dir.path()).recover();
    ASSERT_TRUE(rec.has_value());

    EventCapture events;
    auto wal = WalManager::resume(dir.path(), DurabilityMode::batch(kHour, 1000), WalManager::kDefaultMaxLogSize, *rec);
    ASSERT_TRUE(wal.has_value()) << wal.error().to_string();
    EXPECT_EQ((*wal)->active_log().value().path.filename(), c.active);
    EXPECT_EQ(contents(dir.path()), c.after);
    EXPECT_EQ(events.at(LogLevel::Warn).size(), rec->damage ? 1u : 0u);

    // The next opening replays exactly what this one did, and finds nothing more to repair.
    auto again = WalRecovery(dir.path()).recover();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(debug(again->records), debug(rec->records));
    EXPECT_FALSE(again->damage.has_value());
    EXPECT_FALSE(again->dropped_records);
  }
}

// A repair that cannot finish (the file cannot be cut back) is tried again at each opening;
// each attempt sets aside at most the one copy of the damaged file, and the repair that works
// keeps it. What an earlier attempt left is reused when whole, replaced when cut short, and a
// set-aside file of other damage is kept as it is.
TEST(WalManagerResume, a_retried_repair_keeps_one_copy_of_the_damaged_file) {
  const std::string damaged = frame(node(0)) + frame(C1) + frame(node(7)).substr(0, 6);
  const std::string good = frame(node(0)) + frame(C1);
  const std::string copy = log_name(0) + ".set-aside", second = log_name(0) + ".set-aside.2";
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Files before;     // beside the damaged file
    int failed_tries;  // openings whose cut fails
    Files after;      // the whole directory once a repair succeeds
  };
  const std::vector<Case> cases = {
      {"first try", {}, 0, {{log_name(0), good}, {copy, damaged}}},
      {"five failed tries", {}, 5, {{log_name(0), good}, {copy, damaged}}},
      {"a copy cut short by a crash is replaced", {{copy, damaged.substr(0, 7)}}, 2,
       {{log_name(0), good}, {copy, damaged}}},
      {"an empty copy is replaced", {{copy, ""}}, 0, {{log_name(0), good}, {copy, damaged}}},
      {"a copy of other damage stays", {{copy, "other"}}, 3,
       {{log_name(0), good}, {copy, "other"}, {second, damaged}}},
      {"a copy holding more than the damaged file stays", {{copy, damaged + "x"}}, 1,
       {{log_name(0), good}, {copy, damaged + "x"}, {second, damaged}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    wal_test::write_file(dir / log_name(0), damaged);
    for (const auto& [name, content] : c.before) wal_test::write_file(dir / name, content);
    for (int i = 0; i < c.failed_tries; ++i) {
      auto rec = WalRecovery(dir.path()).recover();
      ASSERT_TRUE(rec.has_value());
      ASSERT_TRUE(rec->damage.has_value());
      Faults faults;
      faults.fail_truncate = true;
      auto wal = WalManager::resume(dir.path(), DurabilityMode::flush_only(), WalManager::kDefaultMaxLogSize, *rec);
      ASSERT_FALSE(wal.has_value());
      EXPECT_EQ(wal.error().kind(), Error::Kind::Io);
    }
    auto rec = WalRecovery(dir.path()).recover();
    ASSERT_TRUE(rec.has_value());
    auto wal = WalManager::resume(dir.path(), DurabilityMode::flush_only(), WalManager::kDefaultMaxLogSize, *rec);
    ASSERT_TRUE(wal.has_value()) << wal.error().to_string();
    EXPECT_EQ(contents(dir.path()), c.after);
  }
}

TEST(WalManagerResume, the_set_aside_warning_names_every_file) {
  TempDir dir;
  wal_test::write_file(dir / log_name(0), frame(node(0)) + frame(C1) + std::string("\x05\x00\x00\x00\x01", 5));
  wal_test::write_file(dir / log_name(1), frame(C1));
  auto rec = WalRecovery(dir.path()).recover();
  ASSERT_TRUE(rec.has_value());
  EventCapture events;
  ASSERT_TRUE(WalManager::resume(dir.path(), DurabilityMode::flush_only(), WalManager::kDefaultMaxLogSize, *rec));
  auto q = [&](const std::string& name) { return korvane_common::quoted((dir / name).string()); };
  const uint64_t good = frame(node(0)).size() + frame(C1).size();
  EXPECT_EQ(events.at(LogLevel::Warn),
            std::vector<std::string>{"Set aside the damaged WAL file " + q(log_name(0)) + " as " +
                                     q(log_name(0) + ".set-aside") + " and cut it back to its last good frame (" +
                                     std::to_string(good) + " of " + std::to_string(good + 5) +
                                     " bytes); set aside the later files, unread, as " + q(log_name(1) + ".set-aside")});
}

// A crash leaves records without a commit; the next session hands out the same ids again.
// Its commits must not bring the old records back.
TEST(WalManagerResume, dropped_records_stay_dropped_across_sessions) {
  TempDir dir;
  {
    auto wal = WalManager::open(dir.path(), DurabilityMode::flush_only(), WalManager::kDefaultMaxLogSize, 0);
    WalRecord first = node(0, {"Kept"});
    ASSERT_TRUE(wal->log_committed({&first, 1}, TxId::SYSTEM).has_value());
    ASSERT_TRUE(wal->log(node(1, {"Lost"})).has_value());  // never committed
    ASSERT_TRUE(wal->log(R::SetNodeProperty{NodeId(1), "secret", Value::int64(1)}).has_value());
  }
  for (int session = 0; session < 2; ++session) {
    auto rec = WalRecovery(dir.path()).recover();
    ASSERT_TRUE(rec.has_value());
    auto wal = WalManager::resume(dir.path(), DurabilityMode::batch(100, 1000), WalManager::kDefaultMaxLogSize, *rec);
    ASSERT_TRUE(wal.has_value());
    if (session == 0) {
      EXPECT_TRUE(rec->dropped_records);
      WalRecord reused = node(1, {"New"});
      ASSERT_TRUE((*wal)->log_committed({&reused, 1}, TxId::SYSTEM).has_value());
    } else {
      EXPECT_FALSE(rec->dropped_records);
    }
  }
  EXPECT_EQ(recovered(dir.path()), debug({node(0, {"Kept"}), C1, node(1, {"New"}), C1}));
}

TEST(WalManagerFailure, a_full_disk_fails_the_call_with_nothing_of_it_written) {
  TempDir dir;
  auto wal = WalManager::open(dir.path(), DurabilityMode::flush_only(), WalManager::kDefaultMaxLogSize, 0);
  WalRecord a = node(0), b = node(1, {"B"}), c = node(2);
  std::string good;
  {
    Faults faults;
    ASSERT_TRUE(wal->log_committed({&a, 1}, TxId::SYSTEM).has_value());
    good = read_file(dir / log_name(0));
    faults.write_budget = 5;  // the disk fills: the next call's frames find no room
    auto s = wal->log_committed({&b, 1}, TxId::SYSTEM);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), Error::Kind::Io);
    EXPECT_EQ(s.error().to_string(), "I/O error: " + korvane_common::quoted((dir / log_name(0)).string()) +
                                         ": No space left on device (os error 28)");
    EXPECT_EQ(faults.writes, 1);  // the first call's copy only
    EXPECT_EQ(read_file(dir / log_name(0)), good);  // nothing of the failed call is left
    // A disk without room for a whole step ahead still takes a call that fits.
    WalManager::set_extension_step_for_testing(0);
    faults.write_budget = static_cast<long>(frame(c).size() + frame(C1).size());
    ASSERT_TRUE(wal->log_committed({&c, 1}, TxId::SYSTEM).has_value());
    EXPECT_EQ(read_file(dir / log_name(0)), good + frame(c) + frame(C1));
  }
  ASSERT_TRUE(wal->log_committed({&c, 1}, TxId::SYSTEM).has_value());
  EXPECT_EQ(wal->sequence(), 0u);
  EXPECT_EQ(recovered(dir.path()), debug({a, C1, c, C1, c, C1}));
}

TEST(WalManagerFailure, acknowledged_buffered_records_survive_a_failed_flush) {
  TempDir dir;
  auto wal = WalManager::open(dir.path(), DurabilityMode::batch(kHour, 1000), WalManager::kDefaultMaxLogSize, 0);
  WalRecord a = node(0), b = node(1);
  ASSERT_TRUE(wal->log_all({&a, 1}).has_value());  // no commit: both stay in the buffer
  ASSERT_TRUE(wal->log_all({&b, 1}).has_value());
  {
    Faults faults;
    // Room for the start record and a whole frame, then 3 bytes: none for the whole buffer.
    faults.write_budget = static_cast<long>(start_frame(0).size() + frame(a).size() + 3);
    ASSERT_FALSE(wal->sync().has_value());
  }
  EXPECT_EQ(read_file(dir / log_name(0)), "");  // nothing copied, nothing dropped
  ASSERT_TRUE(wal->sync().has_value());        // all of it is written on retry
  ASSERT_TRUE(wal->log(C1).has_value());
  EXPECT_EQ(recovered(dir.path()), debug({a, b, C1}));
}

// A rotation whose file cannot be cut back to its frames fails the call that asked for it, and
// that call's frames go with it: a reopen finds only what was acknowledged before.
TEST(WalManagerFailure, a_call_whose_rotation_cannot_cut_the_file_back_leaves_none_of_its_records) {
  TempDir dir;
  WalRecord a = node(0), b = node(1, {"Failed"});
  const std::string before = start_frame(0) + frame(a) + frame(C1);
  auto wal = WalManager::open(dir.path(), DurabilityMode::flush_only(), before.size() + 1, 0);
  ASSERT_TRUE(wal->log_committed({&a, 1}, TxId::SYSTEM).has_value());
  ASSERT_GT(fs::file_size(dir / log_name(0)), before.size());  // zeros allocated ahead
  {
    Faults faults;
    faults.fail_truncate_at = 1;  // the rotation's cut back; the call's frames can still go
    ASSERT_FALSE(wal->log_committed({&b, 1}, TxId::SYSTEM).has_value());
    EXPECT_EQ(faults.truncates, 2);
    EXPECT_EQ(faults.fsyncs, 0);  // nothing of it is reported durable
  }
  EXPECT_EQ(read_file(dir / log_name(0)), before);
  wal.reset();
  EXPECT_EQ(recovered(dir.path()), debug({a, C1}));
}

// A file that cannot be cut back to its frames at a close (the zeros allocated ahead of them)
// stops the writer as a failed fsync does: every later call fails with that error, and only a
// reopen (which reads the zeros as the clean end and cuts them off) lets writing go on.
TEST(WalManagerFailure, when_the_file_cannot_be_cut_back_every_later_call_fails_until_a_reopen) {
  TempDir dir;
  auto wal = WalManager::open(dir.path(), DurabilityMode::flush_only(), WalManager::kDefaultMaxLogSize, 0);
  WalRecord a = node(0), b = node(1, {"Kept"}), c = node(2, {"New"});
  ASSERT_TRUE(wal->log_committed({&a, 1}, TxId::SYSTEM).has_value());
  ASSERT_TRUE(wal->log_committed({&b, 1}, TxId::SYSTEM).has_value());
  const std::string good = start_frame(0) + frame(a) + frame(C1) + frame(b) + frame(C1);
  ASSERT_GT(fs::file_size(dir / log_name(0)), good.size());  // zeros allocated ahead
  {
    Faults faults;
    faults.fail_truncate = true;
    auto s = wal->sync();
    ASSERT_FALSE(s.has_value());
    const std::string text = s.error().to_string();
    EXPECT_EQ(text, "I/O error: " + korvane_common::quoted((dir / log_name(0)).string()) +
                        ": Input/output error (os error 5)");
    EXPECT_EQ(faults.fsyncs, 0);  // nothing is reported durable
    faults.fail_truncate = false;
    auto later = wal->log_committed({&c, 1}, TxId::SYSTEM);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().to_string(), text);
    EXPECT_FALSE(wal->log(C1).has_value());
    EXPECT_FALSE(wal->sync().has_value());
    EXPECT_FALSE(wal->rotate().has_value());
    EXPECT_FALSE(wal->checkpoint(TxId::SYSTEM, EpochId(0)).has_value());
    EXPECT_EQ(faults.writes, 0);
    EXPECT_EQ(faults.truncates, 1);
  }
  EXPECT_EQ(wal->sequence(), 0u);
  wal.reset();  // destruction writes and cuts nothing either
  const std::string left = read_file(dir / log_name(0));
  EXPECT_EQ(left.substr(0, good.size()), good);
  EXPECT_EQ(left.find_first_not_of('\0', good.size()), std::string::npos);
  EXPECT_EQ(contents(dir.path()).size(), 1u);  // no second file either

  // A reopen reads every acknowledged call quietly, cuts the zeros off, and writing goes on.
  EventCapture events;
  auto rec = WalRecovery(dir.path()).recover();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(debug(rec->records), debug({a, C1, b, C1}));
  auto again = WalManager::resume(dir.path(), DurabilityMode::flush_only(), WalManager::kDefaultMaxLogSize, *rec);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(read_file(dir / log_name(0)), good);
  ASSERT_TRUE((*again)->log_committed({&c, 1}, TxId::SYSTEM).has_value());
  EXPECT_EQ(recovered(dir.path()), debug({a, C1, b, C1, c, C1}));
  EXPECT_TRUE(events.at(LogLevel::Warn).empty());
}

// A writer resumed on a log that holds `a` and its commit, synced (nullptr on a failure).
std::shared_ptr<WalManager> resumed_after(const fs::path& dir, const WalRecord& a, uint64_t max_log_size) {
  {
    auto first = WalManager::open(dir, DurabilityMode::sync_on_commit(), WalManager::kDefaultMaxLogSize, 0);
    if (!first->log_committed({&a, 1}, TxId::SYSTEM)) return nullptr;
  }
  auto rec = WalRecovery(dir).recover();
  if (!rec) return nullptr;
  auto wal = WalManager::resume(dir, DurabilityMode::sync_on_commit(), max_log_size, *rec);
  return wal ? *wal : nullptr;
}

// A writer stopped by a failed fsync of the directory may leave the entry of its file off the
// disk; the writer that resumes that file forces the directory before it acknowledges anything,
// and an opening that cannot force it fails.
TEST(WalManagerFailure, a_resumed_writer_forces_the_directory_of_the_file_it_appends_to) {
  const WalRecord a = node(0), b = node(1);
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the fsync fails" : "the fsync works");
    TempDir dir;
    {
      auto first = WalManager::open(dir.path(), DurabilityMode::sync_on_commit(), WalManager::kDefaultMaxLogSize, 0);
      ASSERT_TRUE(first->log_committed({&a, 1}, TxId::SYSTEM).has_value());
    }
    auto rec = WalRecovery(dir.path()).recover();
    ASSERT_TRUE(rec.has_value());
    Faults faults;
    if (fails) faults.fail_dir_fsync_at = 1;
    auto wal = WalManager::resume(dir.path(), DurabilityMode::sync_on_commit(), WalManager::kDefaultMaxLogSize, *rec);
    EXPECT_EQ(faults.dir_fsyncs, 1);
    if (fails) {
      EXPECT_FALSE(wal.has_value());
      continue;
    }
    ASSERT_TRUE(wal.has_value()) << wal.error().to_string();
    ASSERT_TRUE((*wal)->log_committed({&b, 1}, TxId::SYSTEM).has_value());
    EXPECT_EQ(faults.calls.front(), "fsync-dir");  // before the first write into the file
  }
}

// Every kind of call on a stopped writer fails with `text`, the disk working or not, and
// writes or forces nothing.
void expect_stopped(WalManager& wal, const std::string& text) {
  const WalRecord c = node(2);
  const std::vector<std::string> calls_before = Faults::current() ? Faults::current()->calls : std::vector<std::string>{};
  std::vector<korvane_common::Status> later;
  later.push_back(wal.log_committed({&c, 1}, TxId::SYSTEM));
  later.push_back(wal.log(C1));
  later.push_back(wal.sync());
  later.push_back(wal.rotate());
  later.push_back(wal.checkpoint(TxId::SYSTEM, EpochId(0)));
  auto compacted = wal.compact(3, 0, TxId::SYSTEM, 1 << 20, [&](const WalManager::RecordSink& emit) { return emit(c); });
  later.push_back(compacted ? korvane_common::Status{} : korvane_common::fail(compacted.error()));
  for (size_t i = 0; i < later.size(); ++i) {
    ASSERT_FALSE(later[i].has_value()) << "call " << i;
    EXPECT_EQ(later[i].error().to_string(), text) << "call " << i;
  }
  if (Faults::current()) {
    EXPECT_EQ(Faults::current()->calls, calls_before);
  }
}

// After a failed fsync the disk may lack pages the page cache now calls clean, so a later
// fsync that succeeds proves nothing: the first failure stops the writer, whichever call's
// fsync it was, and every later call fails with it (the disk working again or not) until a
// reopen reads what is really there.
TEST(WalManagerFailure, a_failed_fsync_stops_the_writer_until_a_reopen) {
  const WalRecord a = node(0), b = node(1, {"Failed"}), c = node(2);
  struct Case {
    const char* name;
    uint64_t max_log_size;
    std::function<korvane_common::Status(WalManager&)> failing;
  };
  const std::vector<Case> cases = {
      {"a committed call", WalManager::kDefaultMaxLogSize,
       [&](WalManager& w) { return w.log_committed({&b, 1}, TxId::SYSTEM); }},
      {"a sync", WalManager::kDefaultMaxLogSize, [&](WalManager& w) { return w.sync(); }},
      {"a rotation", WalManager::kDefaultMaxLogSize, [&](WalManager& w) { return w.rotate(); }},
      {"a checkpoint", WalManager::kDefaultMaxLogSize,
       [&](WalManager& w) { return w.checkpoint(TxId::SYSTEM, EpochId(0)); }},
      {"the seal of a call that reaches the rotation size", 1,
       [&](WalManager& w) { return w.log_all({&b, 1}); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    std::shared_ptr<WalManager> wal = resumed_after(dir.path(), a, k.max_log_size);
    ASSERT_NE(wal, nullptr);
    std::string text;
    {
      Faults faults;
      faults.fail_fsync = true;
      auto s = k.failing(*wal);
      ASSERT_FALSE(s.has_value());
      text = s.error().to_string();
      EXPECT_EQ(text, "I/O error: " + korvane_common::quoted((dir / log_name(0)).string()) +
                          ": Input/output error (os error 5)");
      faults.fail_fsync = false;
      expect_stopped(*wal, text);
      EXPECT_EQ(faults.fsyncs, 1);  // none of them got as far as an fsync
    }
    wal.reset();  // nor does destruction write anything
    auto after = WalRecovery(dir.path()).recover();
    ASSERT_TRUE(after.has_value());
    // A checkpoint's marker may be left behind its failed sync: it covers nothing.
    std::erase_if(after->records, [](const WalRecord& r) { return r.kind() == WalRecord::Kind::Checkpoint; });
    EXPECT_EQ(debug(after->records), debug({a, C1}));
    EXPECT_EQ(after->files.size(), 1u);  // no file was started, none compacted
    // A reopen goes on from what is on the disk.
    auto again = WalManager::resume(dir.path(), DurabilityMode::flush_only(), WalManager::kDefaultMaxLogSize, *after);
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE((*again)->log_committed({&c, 1}, TxId::SYSTEM).has_value());
    std::vector<std::string> now = recovered(dir.path());
    std::erase(now, debug({R::Checkpoint{TxId::SYSTEM}})[0]);
    EXPECT_EQ(now, debug({a, C1, c, C1}));
  }
}

// A failed fsync of the directory may leave the entry of a log file off the disk while a later
// one succeeds: whichever step made it (a file's creation by the first call or a rotation, a
// compaction's rename or its removals), it stops the writer as a failed fsync of a file does,
// instead of being tried again at the next file. What was acknowledged before stays.
TEST(WalManagerFailure, a_failed_directory_fsync_stops_the_writer_until_a_reopen) {
  const WalRecord a = node(0), b = node(1, {"B"});
  auto compaction = [&](WalManager& w) {
    auto done = w.compact(2, 0, TxId::SYSTEM, 1 << 20, [&](const WalManager::RecordSink& emit) { return emit(a); });
    return done ? korvane_common::Status{} : korvane_common::fail(done.error());
  };
  struct Case {
    const char* name;
    bool fresh;               // the call starts the log; else it follows `a` and its commit, synced
    uint64_t max_log_size;
    int dir_fsync;            // the directory fsync that fails, counted from the call's start
    bool call_succeeds;       // its own frames were durable before the failing step
    std::function<korvane_common::Status(WalManager&)> call;
    std::vector<WalRecord> kept;  // what recovery reads afterwards, checkpoints left out
  };
  const std::vector<Case> cases = {
      {"the first call, creating the log file", true, WalManager::kDefaultMaxLogSize, 1, false,
       [&](WalManager& w) { return w.log_committed({&b, 1}, TxId::SYSTEM); }, {}},
      {"a rotation", false, WalManager::kDefaultMaxLogSize, 1, false, [&](WalManager& w) { return w.rotate(); },
       {a, C1}},
      {"the rotation after a call that reaches the rotation size", false, 1, 1, true,
       [&](WalManager& w) { return w.log_committed({&b, 1}, TxId::SYSTEM); }, {a, C1, b, C1}},
      {"a compaction, after its rename", false, WalManager::kDefaultMaxLogSize, 1, false, compaction, {a, C1}},
      {"a compaction, after its removals", false, WalManager::kDefaultMaxLogSize, 2, false, compaction, {a, C1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    std::shared_ptr<WalManager> wal =
        k.fresh ? WalManager::open(dir.path(), DurabilityMode::sync_on_commit(), k.max_log_size, 0)
                : resumed_after(dir.path(), a, k.max_log_size);
    ASSERT_NE(wal, nullptr);
    const std::string text =
        "I/O error: " + korvane_common::quoted(dir.path().string()) + ": Input/output error (os error 5)";
    {
      EventCapture events;
      Faults faults;
      faults.fail_dir_fsync_at = k.dir_fsync;
      auto s = k.call(*wal);
      if (k.call_succeeds) {
        ASSERT_TRUE(s.has_value()) << s.error().to_string();
      } else {
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().to_string(), text);
      }
      ASSERT_EQ(faults.dir_fsyncs, k.dir_fsync);  // the failure was this one, and none was retried
      expect_stopped(*wal, text);
    }
    wal.reset();
    auto after = WalRecovery(dir.path()).recover();
    ASSERT_TRUE(after.has_value());
    std::erase_if(after->records, [](const WalRecord& r) { return r.kind() == WalRecord::Kind::Checkpoint; });
    EXPECT_EQ(debug(after->records), debug(k.kept));
    // A reopen goes on from what is there.
    auto again = WalManager::resume(dir.path(), DurabilityMode::sync_on_commit(), WalManager::kDefaultMaxLogSize, *after);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    ASSERT_TRUE((*again)->log_committed({&b, 1}, TxId::SYSTEM).has_value());
    again->reset();
    std::vector<std::string> now = recovered(dir.path());
    std::erase(now, debug({R::Checkpoint{TxId::SYSTEM}})[0]);
    std::vector<WalRecord> expected = k.kept;
    expected.insert(expected.end(), {b, C1});
    EXPECT_EQ(now, debug(expected));
  }
}

// The Batch syncer. Its first fsync is held in the hook until the test lets it go, so "an fsync
// is running" is a state the test is sure of, not a race.
class HeldFsync {
 public:
  explicit HeldFsync(Faults& faults) {
    faults.before_fsync = [this] {
      std::unique_lock lock(mutex_);
      if (++count_ > 1) return;
      held_.notify_all();
      released_cv_.wait(lock, [&] { return released_; });
    };
  }
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    held_.wait(lock, [&] { return count_ >= 1; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable held_, released_cv_;
  int count_ = 0;
  bool released_ = false;
};

std::atomic<uint64_t> g_fake_ms{0};
uint64_t fake_clock() { return g_fake_ms.load(); }

struct FakeClock {
  FakeClock() {
    g_fake_ms.store(1000);
    WalManager::set_clock_for_testing(&fake_clock);
  }
  ~FakeClock() { WalManager::set_clock_for_testing(nullptr); }
  void at(uint64_t ms) { g_fake_ms.store(1000 + ms); }
};

// Runs `call` on a thread of its own until it either returns or waits for the syncer; true
// when it waits (it is then left waiting in `thread`).
bool waits_for_syncer(WalManager& wal, std::thread& thread, std::atomic<bool>& done,
                      std::function<korvane_common::Status()> call, korvane_common::Status& outcome) {
  thread = std::thread([&, call] {
    outcome = call();
    done.store(true);
  });
  while (!done.load() && wal.calls_waiting_for_syncer_for_testing() == 0) std::this_thread::yield();
  return !done.load();
}

// A call returns at once unless its records would pass the bound (max_records, or the oldest
// record no fsync covers having waited interval_ms) while an fsync is running; then it waits for
// that fsync, and the next covers it.
TEST(WalManagerSyncer, a_call_waits_only_when_it_would_pass_the_bound_during_an_fsync) {
  struct Step {
    uint64_t at_ms;    // the clock when the call is made
    int records;       // in the call, its commit included
    bool starts;       // it asks the syncer for its first fsync (which is then held)
  };
  struct Case {
    const char* name;
    DurabilityMode mode;
    std::vector<Step> steps;  // each returns at once; then one more call, which must wait
    Step waiting;
  };
  const std::vector<Case> cases = {
      {"max_records", DurabilityMode::batch(kHour, 4), {{0, 2, false}, {0, 2, true}, {0, 2, false}}, {0, 2, false}},
      {"one call of max_records", DurabilityMode::batch(kHour, 4), {{0, 4, true}, {0, 3, false}}, {0, 1, false}},
      {"interval_ms", DurabilityMode::batch(100, 1000),
       {{0, 2, false}, {99, 2, false}, {100, 2, true}, {150, 2, false}}, {250, 2, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    TempDir dir;
    auto wal = WalManager::open(dir.path(), c.mode, WalManager::kDefaultMaxLogSize, 0);
    ASSERT_TRUE(wal->ensure_active_log().has_value());
    Faults faults;
    HeldFsync held(faults);
    std::vector<std::string> expected;
    uint64_t next = 0;
    auto call_of = [&](int records) {
      std::vector<WalRecord> call;
      for (int i = 1; i < records; ++i) call.push_back(node(next++));
      for (const auto& r : debug(call)) expected.push_back(r);
      expected.push_back(debug({C1})[0]);
      return call;
    };
    for (const Step& step : c.steps) {
      clock.at(step.at_ms);
      ASSERT_TRUE(wal->log_committed(call_of(step.records), TxId::SYSTEM).has_value());
      if (step.starts) held.wait_until_held();
    }
    EXPECT_EQ(faults.fsyncs, 1);
    clock.at(c.waiting.at_ms);
    EXPECT_TRUE(wal->commit_would_sync(static_cast<uint64_t>(c.waiting.records)));  // the hint foresees it
    std::thread thread;
    std::atomic<bool> done{false};
    korvane_common::Status outcome;
    const std::vector<WalRecord> last = call_of(c.waiting.records);
    const bool waited =
        waits_for_syncer(*wal, thread, done, [&] { return wal->log_committed(last, TxId::SYSTEM); }, outcome);
    EXPECT_TRUE(waited);
    held.release();
    thread.join();
    ASSERT_TRUE(outcome.has_value());
    wal->settle_for_testing();
    EXPECT_EQ(faults.fsyncs, 2);  // the next fsync covers the waiting call
    EXPECT_EQ(wal->records_since_sync(), 0u);
    EXPECT_EQ(recovered(dir.path()), expected);
  }
}

// Waits for the syncer to force every record, for a bounded time: once due, it looks at the
// clock again within a millisecond or so of real time.
void wait_until_durable(WalManager& wal) {
  for (int i = 0; i < 10000 && wal.records_since_sync() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  wal.settle_for_testing();
}

// A quiet log is forced by the syncer once its oldest record has waited interval_ms, with no
// call to do it; a call with records enough for the bound has it forced at once.
TEST(WalManagerSyncer, the_syncer_forces_a_quiet_log_after_the_interval) {
  FakeClock clock;
  TempDir dir;
  auto wal = WalManager::open(dir.path(), DurabilityMode::batch(100, 1000), WalManager::kDefaultMaxLogSize, 0);
  Faults faults;
  WalRecord a = node(0);
  ASSERT_TRUE(wal->log_committed({&a, 1}, TxId::SYSTEM).has_value());
  clock.at(99);
  wal->settle_for_testing();
  EXPECT_EQ(faults.fsyncs, 0);
  EXPECT_EQ(wal->records_since_sync(), 2u);
  clock.at(100);
  wait_until_durable(*wal);
  EXPECT_EQ(wal->records_since_sync(), 0u);
  EXPECT_EQ(faults.fsyncs, 1);
}

// Records that wait in the buffer (logged without a Commit) are not in the OS, so the syncer
// has nothing to force; the call that hands them over with its own records wakes it, and the
// interval, counted from the first of them, still holds. Calls in between leave it asleep.
TEST(WalManagerSyncer, the_syncer_forces_records_handed_over_after_the_first_was_buffered) {
  FakeClock clock;
  TempDir dir;
  auto wal = WalManager::open(dir.path(), DurabilityMode::batch(100, 1000), WalManager::kDefaultMaxLogSize, 0);
  Faults faults;
  WalRecord a = node(0);
  ASSERT_TRUE(wal->log(a).has_value());  // buffered: the syncer starts and finds nothing handed over
  wal->settle_for_testing();
  clock.at(50);
  WalRecord b = node(1);
  ASSERT_TRUE(wal->log_committed({&b, 1}, TxId::SYSTEM).has_value());  // hands all three over
  clock.at(99);
  wal->settle_for_testing();
  EXPECT_EQ(faults.fsyncs, 0);
  EXPECT_EQ(wal->records_since_sync(), 3u);
  clock.at(100);
  wait_until_durable(*wal);
  EXPECT_EQ(wal->records_since_sync(), 0u);
  EXPECT_EQ(faults.fsyncs, 1);
  EXPECT_EQ(recovered(dir.path()), debug({a, b, C1}));
}

// A failed fsync of the syncer stops the writer as a failed fsync of a call does: the call that
// waited for it gets the error with nothing of it written, and every later call fails with it
// until a reopen. What it covered was acknowledged already (the fsync in progress).
TEST(WalManagerSyncer, a_failed_fsync_of_the_syncer_stops_the_writer) {
  enum class Meets { WaitingCall, NextCall, Sync, Destruction };
  struct Case {
    const char* name;
    Meets meets;
  };
  const std::vector<Case> cases = {
      {"a call waiting for it", Meets::WaitingCall},
      {"the next call", Meets::NextCall},
      {"a sync", Meets::Sync},
      {"the writer's destruction", Meets::Destruction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto wal = WalManager::open(dir.path(), DurabilityMode::batch(kHour, 4), WalManager::kDefaultMaxLogSize, 0);
    ASSERT_TRUE(wal->ensure_active_log().has_value());
    const WalRecord a = node(0), b = node(1), d = node(2), e = node(3);
    const std::string text =
        "I/O error: " + korvane_common::quoted((dir / log_name(0)).string()) + ": Input/output error (os error 5)";
    {
      Faults faults;
      HeldFsync held(faults);
      faults.fail_fsync = true;
      ASSERT_TRUE(wal->log_committed({&a, 1}, TxId::SYSTEM).has_value());
      ASSERT_TRUE(wal->log_committed({&b, 1}, TxId::SYSTEM).has_value());  // asks the syncer
      held.wait_until_held();
      ASSERT_TRUE(wal->log_committed({&d, 1}, TxId::SYSTEM).has_value());  // below the bound
      korvane_common::Status met;
      if (c.meets == Meets::WaitingCall) {
        std::thread thread;
        std::atomic<bool> done{false};
        ASSERT_TRUE(waits_for_syncer(*wal, thread, done, [&] { return wal->log_committed({&e, 1}, TxId::SYSTEM); }, met));
        held.release();
        thread.join();
      } else {
        held.release();
        wal->settle_for_testing();
        if (c.meets == Meets::NextCall) met = wal->log_committed({&e, 1}, TxId::SYSTEM);
        if (c.meets == Meets::Sync) met = wal->sync();
      }
      faults.fail_fsync = false;
      if (c.meets == Meets::Destruction) {
        wal.reset();  // writes nothing more
      } else {
        ASSERT_FALSE(met.has_value());
        EXPECT_EQ(met.error().to_string(), text);
        std::vector<korvane_common::Status> later;
        later.push_back(wal->log_committed({&e, 1}, TxId::SYSTEM));
        later.push_back(wal->sync());
        later.push_back(wal->rotate());
        later.push_back(wal->checkpoint(TxId::SYSTEM, EpochId(0)));
        auto compacted =
            wal->compact(9, 0, TxId::SYSTEM, 1 << 20, [&](const WalManager::RecordSink& emit) { return emit(e); });
        later.push_back(compacted ? korvane_common::Status{} : korvane_common::fail(compacted.error()));
        for (size_t i = 0; i < later.size(); ++i) {
          ASSERT_FALSE(later[i].has_value()) << "call " << i;
          EXPECT_EQ(later[i].error().to_string(), text) << "call " << i;
        }
        EXPECT_EQ(faults.fsyncs, 1);  // none of them got as far as an fsync
        wal.reset();
      }
    }
    auto after = WalRecovery(dir.path()).recover();
    ASSERT_TRUE(after.has_value());
    std::erase_if(after->records, [](const WalRecord& r) { return r.kind() == WalRecord::Kind::Checkpoint; });
    EXPECT_EQ(debug(after->records), debug({a, C1, b, C1, d, C1}));
    EXPECT_EQ(after->files.size(), 1u);
  }
}

// Stopping the syncer (a close, the end of the process, a fork) ends its thread once the fsync
// it was asked for is done; a later call that needs it starts another.
TEST(WalManagerSyncer, stopping_waits_for_the_fsync_asked_for_and_a_later_call_starts_it_again) {
  TempDir dir;
  auto wal = WalManager::open(dir.path(), DurabilityMode::batch(kHour, 2), WalManager::kDefaultMaxLogSize, 0);
  Faults faults;
  HeldFsync held(faults);
  WalRecord a = node(0);
  ASSERT_TRUE(wal->log_committed({&a, 1}, TxId::SYSTEM).has_value());
  held.wait_until_held();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_TRUE(wal->stop_syncer());
    stopped.store(true);
  });
  // A call past the bound meanwhile waits for that fsync; the next covers it (the syncer's, or
  // its own once the syncer is stopping).
  WalRecord b = node(1);
  std::thread caller([&] { EXPECT_TRUE(wal->log_committed({&b, 1}, TxId::SYSTEM).has_value()); });
  while (wal->calls_waiting_for_syncer_for_testing() == 0) std::this_thread::yield();
  EXPECT_FALSE(stopped.load());
  held.release();
  stopper.join();
  caller.join();
  wal->settle_for_testing();
  EXPECT_EQ(faults.fsyncs, 2);
  EXPECT_EQ(wal->records_since_sync(), 0u);
  (void)wal->stop_syncer();  // one the caller started after the stop, if it came after it
  EXPECT_FALSE(wal->stop_syncer());
  WalRecord d = node(2);
  ASSERT_TRUE(wal->log_committed({&d, 1}, TxId::SYSTEM).has_value());
  wal->settle_for_testing();
  EXPECT_EQ(faults.fsyncs, 3);
  EXPECT_TRUE(wal->stop_syncer());
  EXPECT_EQ(recovered(dir.path()), debug({a, C1, b, C1, d, C1}));
}

// The page cache after a failed write-back, as Linux keeps it: the pages that failed are
// marked clean and their data never reaches the disk, while later fsyncs succeed and write
// only pages dirtied since. A power loss then leaves each file as the disk holds it. Every
// call the writer acknowledged as synced must survive that.
class PageCache {
 public:
  static constexpr uint64_t kPage = 4096;

  PageCache() {
    current() = this;
    static const korvane_adapters::posix::IoHooks hooks{&do_write, &do_fsync, &do_truncate,
                                                        &do_read,  nullptr,   &do_place};
    korvane_adapters::posix::set_io_hooks_for_testing(&hooks);
  }
  ~PageCache() {
    korvane_adapters::posix::set_io_hooks_for_testing(nullptr);
    current() = nullptr;
  }
  PageCache(const PageCache&) = delete;

  std::atomic<bool> fail_fsync{false};

  // Replaces every file written through the hooks by what its disk holds.
  void power_loss() {
    for (auto& [inode, f] : files_) wal_test::write_file(f.path, f.disk);
  }

 private:
  struct File {
    fs::path path;
    std::string disk;          // the bytes on the disk
    std::set<uint64_t> dirty;  // pages written since the last write-back
  };
  static PageCache*& current() {
    static PageCache* c = nullptr;
    return c;
  }
  // The syncer's fsyncs come from a thread of their own.
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  File& file(int fd) {
    struct stat st;
    ::fstat(fd, &st);
    File& f = files_[st.st_ino];
    if (f.path.empty()) f.path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
    return f;
  }
  static ssize_t do_write(int fd, const void* data, size_t n) {
    std::lock_guard guard(lock());
    File& f = current()->file(fd);
    struct stat st;
    ::fstat(fd, &st);
    const uint64_t at = static_cast<uint64_t>(st.st_size);  // the writer's files are appended to
    const ssize_t got = ::write(fd, data, n);
    if (got > 0) {
      for (uint64_t p = at / kPage; p <= (at + static_cast<uint64_t>(got) - 1) / kPage; ++p) f.dirty.insert(p);
    }
    return got;
  }
  // A copy into the writer's mapping of the file dirties its pages as a write() does.
  static void do_place(int fd, void* at, const void* data, size_t n, uint64_t offset) {
    std::lock_guard guard(lock());
    File& f = current()->file(fd);
    std::memcpy(at, data, n);
    if (n > 0) {
      for (uint64_t p = offset / kPage; p <= (offset + n - 1) / kPage; ++p) f.dirty.insert(p);
    }
  }
  static int do_fsync(int fd) {
    struct stat st;
    ::fstat(fd, &st);
    if (S_ISDIR(st.st_mode)) return ::fsync(fd);
    std::lock_guard guard(lock());
    File& f = current()->file(fd);
    if (current()->fail_fsync) {
      f.dirty.clear();  // lost, and clean from now on
      errno = EIO;
      return -1;
    }
    const std::string now = read_file(f.path);
    f.disk.resize(now.size(), '\0');
    for (uint64_t p : f.dirty) {
      if (p * kPage < now.size()) f.disk.replace(p * kPage, std::min(kPage, now.size() - p * kPage), now, p * kPage);
    }
    f.dirty.clear();
    return 0;
  }
  static int do_truncate(int fd, off_t len) {
    std::lock_guard guard(lock());
    File& f = current()->file(fd);
    if (static_cast<uint64_t>(len) < f.disk.size()) f.disk.resize(static_cast<size_t>(len));
    return ::ftruncate(fd, len);
  }
  static ssize_t do_read(int fd, void* data, size_t n) { return ::read(fd, data, n); }

  std::map<ino_t, File> files_;
};

// Made durable by sync() or by the syncer (each call reaches its bound), alike.
TEST(WalManagerFailure, what_a_sync_acknowledged_survives_pages_lost_in_a_failed_write_back) {
  struct Case {
    const char* name;
    DurabilityMode mode;
    bool by_sync;  // sync() makes the calls durable; else the syncer, whose end is waited for
  };
  const std::vector<Case> cases = {
      {"sync()", DurabilityMode::flush_only(), true},
      {"the syncer", DurabilityMode::batch(kHour, 3), false},
  };
  // Records that fill pages of their own, so the pages a failed write-back loses are not
  // written again by later calls.
  auto big = [](uint64_t id) {
    return R::SetNodeProperty{NodeId(id), "k", Value::string(std::string(2 * PageCache::kPage, 'x'))};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::vector<WalRecord>> acknowledged;  // calls reported synced
    {
      PageCache cache;
      auto wal = WalManager::open(dir.path(), c.mode, WalManager::kDefaultMaxLogSize, 0);
      auto durable = [&] {
        if (c.by_sync) return wal->sync().has_value();
        wal->settle_for_testing();
        return wal->records_since_sync() == 0;
      };
      const std::vector<WalRecord> first = {node(0), big(0)};
      ASSERT_TRUE(wal->log_committed(first, TxId::SYSTEM).has_value());
      ASSERT_TRUE(durable());
      acknowledged.push_back(first);
      cache.fail_fsync = true;
      const std::vector<WalRecord> unsynced = {node(1), big(1)};
      ASSERT_TRUE(wal->log_committed(unsynced, TxId::SYSTEM).has_value());  // handed to the OS only
      ASSERT_FALSE(durable());
      cache.fail_fsync = false;
      // Whatever the writer acknowledges from here would follow pages the disk lacks.
      for (uint64_t id = 2; id < 4; ++id) {
        const std::vector<WalRecord> later = {node(id), big(id)};
        if (wal->log_committed(later, TxId::SYSTEM) && durable()) acknowledged.push_back(later);
      }
      wal.reset();
      cache.power_loss();
    }
    auto rec = WalRecovery(dir.path()).recover();
    ASSERT_TRUE(rec.has_value());
    std::vector<WalRecord> expected;
    for (const auto& call : acknowledged) {
      expected.insert(expected.end(), call.begin(), call.end());
      expected.push_back(C1);
    }
    EXPECT_EQ(debug(rec->records), debug(expected));
  }
}

TEST(WalManagerFailure, a_refused_record_writes_nothing) {
  TempDir dir;
  auto wal = WalManager::open(dir.path(), DurabilityMode::flush_only(), WalManager::kDefaultMaxLogSize, 0);
  std::vector<WalRecord> call = {node(0), R::SetNodeProperty{NodeId::INVALID, "k", Value::int64(1)}};
  auto s = wal->log_committed(call, TxId::SYSTEM);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), Error::Kind::Serialization);
  EXPECT_EQ(read_file(dir / log_name(0)), "");
  EXPECT_EQ(wal->record_count(), 0u);
  WalRecord ok = node(0);
  ASSERT_TRUE(wal->log_committed({&ok, 1}, TxId::SYSTEM).has_value());
  EXPECT_EQ(recovered(dir.path()), debug({ok, C1}));
}

TEST(WalManagerConcurrency, concurrent_callers_with_rotation_lose_nothing) {
  TempDir dir;
  constexpr int kThreads = 4, kCalls = 250;
  {
    auto wal = WalManager::open(dir.path(), DurabilityMode::batch(100, 1000), 2048, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          WalRecord r = node(static_cast<uint64_t>(t) * 1000000 + i);
          ASSERT_TRUE(wal->log_committed({&r, 1}, TxId::SYSTEM).has_value());
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_GT(wal->sequence(), 3u);
  }
  auto r = WalRecovery(dir.path()).recover();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->records.size(), static_cast<size_t>(2 * kThreads * kCalls));
  std::vector<uint64_t> next(kThreads, 0);
  for (size_t i = 0; i < r->records.size(); i += 2) {
    const auto* cn = r->records[i].get<R::CreateNode>();
    ASSERT_NE(cn, nullptr);
    uint64_t t = cn->id.value / 1000000;
    EXPECT_EQ(cn->id.value % 1000000, next[t]++);
    EXPECT_EQ(r->records[i + 1], C1);
  }
}

// Calls that queue while another call writes are written together by the next of them: one
// write() and one fsync for the whole group, whose outcome each of them gets. The first call's
// write is held until the others have queued, so the group forms every time.
TEST(WalManagerGroupCommit, queued_calls_share_one_write_and_one_sync_and_its_outcome) {
  constexpr int kQueued = 5;
  enum class Fault { None, Write, Fsync };
  struct Case {
    const char* name;
    Fault fault;  // on the group's write or sync
    int writes;   // the first call's and, unless the disk is full, the group's
    int fsyncs;   // the first call's and, unless its write failed, the group's
  };
  const std::vector<Case> cases = {
      {"the group succeeds", Fault::None, 2, 2},
      {"the group's write fails: the disk is full", Fault::Write, 1, 1},
      {"the group's fsync fails", Fault::Fsync, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto wal = WalManager::open(dir.path(), DurabilityMode::sync_on_commit(), WalManager::kDefaultMaxLogSize, 0);
    ASSERT_TRUE(wal->ensure_active_log().has_value());
    // Call t logs a node and a property of it, then its commit.
    auto call = [](int t) {
      return std::vector<WalRecord>{node(static_cast<uint64_t>(t)),
                                    R::SetNodeProperty{NodeId(static_cast<uint64_t>(t)), "k", Value::int64(t)}};
    };
    std::vector<korvane_common::Status> outcomes(kQueued + 1);
    {
      Faults faults;
      std::promise<void> first_writing;
      faults.before_write = [&] {
        if (faults.writes == 1) {
          first_writing.set_value();
          while (wal->queued_calls_for_testing() < static_cast<size_t>(kQueued)) std::this_thread::yield();
          if (c.fault == Fault::Write) faults.write_budget = 0;  // no room for the group's frames
        } else if (faults.writes == 2 && c.fault == Fault::Fsync) {
          faults.fail_fsync = true;
        }
      };
      std::thread first([&] { outcomes[0] = wal->log_committed(call(0), TxId::SYSTEM); });
      first_writing.get_future().wait();
      std::vector<std::thread> queued;
      for (int t = 1; t <= kQueued; ++t) {
        queued.emplace_back([&, t] { outcomes[t] = wal->log_committed(call(t), TxId::SYSTEM); });
      }
      first.join();
      for (auto& th : queued) th.join();
      EXPECT_EQ(faults.writes, c.writes);
      EXPECT_EQ(faults.fsyncs, c.fsyncs);
    }
    ASSERT_TRUE(outcomes[0].has_value());
    for (int t = 1; t <= kQueued; ++t) {
      EXPECT_EQ(outcomes[t].has_value(), c.fault == Fault::None) << "call " << t;
      if (!outcomes[t]) {
        EXPECT_EQ(outcomes[t].error().kind(), Error::Kind::Io) << "call " << t;
      }
    }
    // Each call's records stay together with their commit; a failed group left nothing, and
    // writing goes on after it (after a failed fsync, only once reopened).
    if (c.fault == Fault::Fsync) {
      ASSERT_FALSE(wal->log_committed(call(9), TxId::SYSTEM).has_value());
      wal.reset();
      auto rec = WalRecovery(dir.path()).recover();
      ASSERT_TRUE(rec.has_value());
      auto again = WalManager::resume(dir.path(), DurabilityMode::sync_on_commit(), WalManager::kDefaultMaxLogSize, *rec);
      ASSERT_TRUE(again.has_value());
      wal = std::move(*again);
    }
    ASSERT_TRUE(wal->log_committed(call(9), TxId::SYSTEM).has_value());
    auto r = WalRecovery(dir.path()).recover();
    ASSERT_TRUE(r.has_value());
    const size_t calls = c.fault == Fault::None ? kQueued + 2 : 2;
    ASSERT_EQ(r->records.size(), 3 * calls);
    std::set<uint64_t> seen;
    for (size_t i = 0; i < r->records.size(); i += 3) {
      const auto* cn = r->records[i].get<R::CreateNode>();
      ASSERT_NE(cn, nullptr);
      const auto t = static_cast<int>(cn->id.value);
      EXPECT_EQ(debug({r->records[i], r->records[i + 1], r->records[i + 2]}),
                debug({call(t)[0], call(t)[1], C1}));
      seen.insert(cn->id.value);
    }
    EXPECT_EQ(seen.size(), calls);
    EXPECT_EQ(debug({r->records.front()}), debug({node(0)}));
    EXPECT_EQ(debug({r->records[r->records.size() - 3]}), debug({node(9)}));
  }
}

// Many threads logging at once, in every mode: every acknowledged call is in the reopened log,
// whole, and each thread's calls in the order it made them.
TEST(WalManagerGroupCommit, concurrent_calls_are_all_kept_whole_and_in_order) {
  constexpr int kThreads = 6, kCalls = 300;
  const std::vector<std::pair<const char*, DurabilityMode>> modes = {
      {"sync on commit", DurabilityMode::sync_on_commit()},
      {"batch", DurabilityMode::batch(100, 50)},
      {"flush only", DurabilityMode::flush_only()},
  };
  for (const auto& [name, mode] : modes) {
    SCOPED_TRACE(name);
    TempDir dir;
    {
      auto wal = WalManager::open(dir.path(), mode, 4096, 0);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kCalls; ++i) {
            const NodeId id(static_cast<uint64_t>(t) * 1000000 + static_cast<uint64_t>(i));
            std::vector<WalRecord> records = {R::CreateNode{id, {"L"}}, R::SetNodeProperty{id, "i", Value::int64(i)}};
            ASSERT_TRUE(wal->log_committed(records, TxId::SYSTEM).has_value());
          }
        });
      }
      for (auto& th : threads) th.join();
      EXPECT_EQ(wal->record_count(), static_cast<uint64_t>(3 * kThreads * kCalls));
    }
    auto r = WalRecovery(dir.path()).recover();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->records.size(), static_cast<size_t>(3 * kThreads * kCalls));
    std::vector<uint64_t> next(kThreads, 0);
    for (size_t i = 0; i < r->records.size(); i += 3) {
      const auto* cn = r->records[i].get<R::CreateNode>();
      const auto* sp = r->records[i + 1].get<R::SetNodeProperty>();
      ASSERT_NE(cn, nullptr);
      ASSERT_NE(sp, nullptr);
      const uint64_t t = cn->id.value / 1000000;
      ASSERT_LT(t, static_cast<uint64_t>(kThreads));
      EXPECT_EQ(cn->id.value % 1000000, next[t]++);
      EXPECT_EQ(sp->id, cn->id);
      EXPECT_EQ(r->records[i + 2], C1);
    }
  }
}

}  // namespace
