// Whole files: an older log file that was shortened, emptied or removed is damage at the start of
// the file that follows it, never a clean end with the newer files replayed on top. The table
// mirrors the "Whole files" table in wal_recovery.hpp.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "adapters/storage/wal/log_naming.hpp"
#include "adapters/storage/wal/wal_manager.hpp"
#include "adapters/storage/wal/wal_recovery.hpp"
#include "tests/cpp/adapters/wal/wal_test_util.hpp"

namespace {

using namespace korvane_adapters;
using korvane_common::LogLevel;
using korvane_common::Value;
using wal_test::EventCapture;
using wal_test::frame;
using wal_test::read_file;
using wal_test::TempDir;
using wal_test::write_file;
using R = WalRecord;
namespace fs = std::filesystem;

const WalRecord C1 = R::Commit{TxId(1)};

std::vector<WalRecord> call(uint64_t i) {
  return {R::CreateNode{NodeId(i), {"N"}}, R::SetNodeProperty{NodeId(i), "i", Value::int64(static_cast<int64_t>(i))},
          C1};
}

std::vector<std::string> debug(const std::vector<WalRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.debug());
  return out;
}

// The records of the first n calls, as recovery returns them.
std::vector<std::string> first_calls(uint64_t n) {
  std::vector<WalRecord> out;
  for (uint64_t i = 0; i < n; ++i) {
    for (WalRecord& r : call(i)) out.push_back(std::move(r));
  }
  return debug(out);
}

constexpr uint64_t kCallsPerFile = 3;
constexpr uint64_t kFiles = 4;
constexpr uint64_t kCalls = kFiles * kCallsPerFile - 1;

// A log written by the writer: four files of three committed calls each, the last one with two
// (so that no fifth file is begun).
void write_log(const fs::path& dir) {
  const uint64_t call_size = frame(call(0)[0]).size() + frame(call(0)[1]).size() + frame(C1).size();
  // The third call of a file reaches the limit (the start record included), and rotation follows.
  const uint64_t limit = wal_test::start_frame(1, 0, 1).size() + kCallsPerFile * call_size - 1;
  auto wal = WalManager::open(dir, DurabilityMode::flush_only(), limit, 0);
  for (uint64_t i = 0; i < kCalls; ++i) {
    std::vector<WalRecord> c = call(i);
    c.pop_back();
    ASSERT_TRUE(wal->log_committed(c, TxId(1)).has_value());
  }
}

fs::path file(const fs::path& dir, uint64_t n) { return dir / log_file_name(n); }

void cut(const fs::path& path, uint64_t size) { fs::resize_file(path, size); }
// The size of a file without its last frame, a commit.
uint64_t without_last_commit(const fs::path& path) { return fs::file_size(path) - frame(C1).size(); }

TEST(WholeLog, damage_to_an_older_file_is_found_at_the_file_after_it) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    uint64_t calls;                // committed calls that survive
    std::optional<uint64_t> at;    // the file where reading stops at its start, when damage is found
    // The opening is refused instead: the start of the log is gone, as it is once a graph image
    // that held it is removed, so no prefix of the graph can be shown.
    const char* refused = nullptr;
  };
  auto cut_by = [](uint64_t file_no, uint64_t extra) {
    return [=](const fs::path& d) { cut(file(d, file_no), without_last_commit(file(d, file_no)) + extra); };
  };
  const std::vector<Case> cases = {
      {"intact", [](const fs::path&) {}, kCalls, std::nullopt},
      {"an older file cut at a frame boundary", cut_by(1, 0), 5, 2},
      {"cut one byte past a boundary", cut_by(1, 1), 5, 2},
      {"cut two bytes past a boundary", cut_by(1, 2), 5, 2},
      {"cut three bytes past a boundary", cut_by(1, 3), 5, 2},
      {"an older file emptied", [](const fs::path& d) { cut(file(d, 1), 0); }, 3, 2},
      {"an older file removed", [](const fs::path& d) { fs::remove(file(d, 1)); }, 3, 2},
      {"two middle files removed", [](const fs::path& d) { fs::remove(file(d, 1)); fs::remove(file(d, 2)); }, 3, 3},
      {"the first file removed", [](const fs::path& d) { fs::remove(file(d, 0)); }, 0, std::nullopt,
       "is missing: wal_00000001.log follows an image covering up to byte "},
      {"the first file emptied", [](const fs::path& d) { cut(file(d, 0), 0); }, 0, 1},
      {"an older file grown by stray bytes",
       [](const fs::path& d) { write_file(file(d, 2), read_file(file(d, 2)) + std::string("\x01", 1)); }, 9, 3},
      {"a file replaced by a copy of another",
       [](const fs::path& d) { write_file(file(d, 2), read_file(file(d, 1))); }, 6, 2},
      {"a later file of the older format",
       [](const fs::path& d) {
         const std::string f = read_file(file(d, 3));
         write_file(file(d, 3), f.substr(wal_test::start_frame(3, 2, fs::file_size(file(d, 2))).size()));
       },
       9, 3},
      // The newest file is what a crash shortens; that is a torn tail, not damage.
      {"the newest file cut at a frame boundary", cut_by(3, 0), kCalls - 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_log(dir.path());
    ASSERT_TRUE(fs::exists(file(dir.path(), kFiles - 1)));
    ASSERT_FALSE(fs::exists(file(dir.path(), kFiles)));
    c.damage(dir.path());

    EventCapture events;
    auto r = WalRecovery(dir.path()).recover();
    if (c.refused) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().to_string().find(c.refused), std::string::npos) << r.error().to_string();
      EXPECT_TRUE(events.at(LogLevel::Warn).empty());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(debug(r->records), first_calls(c.calls));
    ASSERT_EQ(r->damage.has_value(), c.at.has_value());
    if (c.at) {
      EXPECT_EQ(r->damage->path, file(dir.path(), *c.at));
      EXPECT_EQ(r->damage->good_size, 0u);
      ASSERT_EQ(events.at(LogLevel::Warn).size(), 1u);
      EXPECT_EQ(events.at(LogLevel::Warn)[0].rfind("WAL corruption detected in " +
                                                       korvane_common::quoted(file(dir.path(), *c.at).string()) +
                                                       ": Storage error: Storage corruption: ",
                                                   0),
                0u)
          << events.at(LogLevel::Warn)[0];
    }

    // The writer repairs it; the next opening replays the same and what follows, with nothing
    // more to repair.
    {
      auto wal = WalManager::resume(dir.path(), DurabilityMode::flush_only(), WalManager::kDefaultMaxLogSize, *r);
      ASSERT_TRUE(wal.has_value()) << wal.error().to_string();
      std::vector<WalRecord> next = call(100);
      next.pop_back();
      ASSERT_TRUE((*wal)->log_committed(next, TxId(1)).has_value());
      ASSERT_TRUE((*wal)->rotate().has_value());
      ASSERT_TRUE((*wal)->log_committed(next, TxId(1)).has_value());
    }
    auto again = WalRecovery(dir.path()).recover();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->damage.has_value());
    std::vector<std::string> want = first_calls(c.calls);
    for (int twice = 0; twice < 2; ++twice) {
      for (const WalRecord& rec : call(100)) want.push_back(rec.debug());
    }
    EXPECT_EQ(debug(again->records), want);
  }
}

// Files written before start records existed open as they always did, and the writer's next
// file continues the check from there.
TEST(WholeLog, logs_of_the_older_format_still_open) {
  TempDir dir;
  std::string f0, f1;
  for (uint64_t i = 0; i < 2; ++i) {
    for (const WalRecord& r : call(i)) f0 += frame(r);
  }
  for (const WalRecord& r : call(2)) f1 += frame(r);
  write_file(file(dir.path(), 0), f0);
  write_file(file(dir.path(), 1), f1);
  auto r = WalRecovery(dir.path()).recover();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(debug(r->records), first_calls(3));
  EXPECT_FALSE(r->damage.has_value());
  {
    auto wal = WalManager::resume(dir.path(), DurabilityMode::flush_only(), WalManager::kDefaultMaxLogSize, *r);
    ASSERT_TRUE(wal.has_value());
    ASSERT_TRUE((*wal)->rotate().has_value());
    std::vector<WalRecord> next = call(3);
    next.pop_back();
    ASSERT_TRUE((*wal)->log_committed(next, TxId(1)).has_value());
  }
  // The older file is appended to as it is; the new one names it.
  EXPECT_EQ(read_file(file(dir.path(), 1)), f1);
  EXPECT_EQ(read_file(file(dir.path(), 2)).substr(0, wal_test::start_frame(2, 1, f1.size()).size()),
            wal_test::start_frame(2, 1, f1.size()));
  auto again = WalRecovery(dir.path()).recover();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(debug(again->records), first_calls(4));

  // Shortening the older file is now found.
  cut(file(dir.path(), 1), f1.size() - frame(C1).size());
  auto cut_back = WalRecovery(dir.path()).recover();
  ASSERT_TRUE(cut_back.has_value());
  EXPECT_EQ(debug(cut_back->records), first_calls(2));
  ASSERT_TRUE(cut_back->damage.has_value());
  EXPECT_EQ(cut_back->damage->path, file(dir.path(), 2));
}

}  // namespace
