// Recovery: which files are read, which frames end a file, which records survive. The table
// mirrors the one in wal_recovery.hpp.
#include <gtest/gtest.h>

#include <optional>

#include "adapters/storage/wal/crc32.hpp"
#include "adapters/storage/wal/wal_recovery.hpp"
#include "tests/cpp/adapters/wal/wal_test_util.hpp"

namespace {

using namespace korvane_adapters;
using korvane_common::EpochId;
using korvane_common::Error;
using korvane_common::LogLevel;
using korvane_common::Value;
using wal_test::bytes;
using wal_test::EventCapture;
using wal_test::frame;
using wal_test::TempDir;
using R = WalRecord;
namespace fs = std::filesystem;

const WalRecord CN0 = R::CreateNode{NodeId(0), {"A"}};
const WalRecord CN1 = R::CreateNode{NodeId(1), {}};
const WalRecord CN2 = R::CreateNode{NodeId(2), {}};
const WalRecord CN5 = R::CreateNode{NodeId(5), {}};
const WalRecord CN9 = R::CreateNode{NodeId(9), {}};
const WalRecord SP0 = R::SetNodeProperty{NodeId(0), "name", Value::string("hello")};
const WalRecord C1 = R::Commit{TxId(1)};
const WalRecord A1 = R::Abort{TxId(1)};
const WalRecord CP1 = R::Checkpoint{TxId(1)};

// A frame with a correct checksum around arbitrary payload bytes.
std::string raw_frame(const std::string& payload) {
  std::string out(4, '\0');
  uint32_t len = static_cast<uint32_t>(payload.size());
  std::memcpy(out.data(), &len, 4);
  out += payload;
  uint32_t crc = crc32(payload.data(), payload.size());
  out.append(reinterpret_cast<const char*>(&crc), 4);
  return out;
}

std::string flip(std::string s, size_t at) {
  s.at(at) = static_cast<char>(s.at(at) ^ 0x01);
  return s;
}

std::string frames(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

std::string meta(uint64_t log_sequence) {
  ByteBuffer b;
  CheckpointMetadata{EpochId(0), log_sequence, 1700000000000ull, TxId(1)}.encode(b);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string too_deep_payload() {
  Value v = Value::list(std::vector<Value>{});
  for (uint32_t i = 1; i <= korvane_common::kMaxValueDepth; ++i) v = Value::list({v});
  return wal_test::payload(R::SetNodeProperty{NodeId(0), "v", v});
}

struct FileSpec {
  std::string name;
  std::string content;
};

struct Case {
  const char* name;
  std::vector<FileSpec> files;
  std::optional<std::string> checkpoint;
  std::vector<WalRecord> expected;
  bool dropped = false;
  std::vector<std::pair<std::string, bool>> whole;  // files read, in order, and whether whole
  size_t warnings = 0;
};

TEST(WalRecovery, case_table) {
  const std::string inv = "fd ff ff ff ff ff ff ff ff";
  const std::vector<Case> cases = {
      {"empty directory", {}, std::nullopt, {}, false, {}, 0},
      {"empty file", {{"wal_00000000.log", ""}}, std::nullopt, {}, false, {{"wal_00000000.log", true}}, 0},
      {"clean log",
       {{"wal_00000000.log", frames({frame(CN0), frame(C1), frame(CP1)})}},
       std::nullopt, {CN0, C1, CP1}, false, {{"wal_00000000.log", true}}, 0},
      {"records after the last commit are dropped",
       {{"wal_00000000.log", frames({frame(CN0), frame(C1), frame(CN1)})}},
       std::nullopt, {CN0, C1}, true, {{"wal_00000000.log", true}}, 0},
      {"abort drops pending records and itself",
       {{"wal_00000000.log", frames({frame(SP0), frame(A1), frame(C1)})}},
       std::nullopt, {C1}, false, {{"wal_00000000.log", true}}, 0},
      {"checkpoint drops pending records",
       {{"wal_00000000.log", frames({frame(CN0), frame(CP1)})}},
       std::nullopt, {CP1}, false, {{"wal_00000000.log", true}}, 0},
      {"one stray byte",
       {{"wal_00000000.log", frames({frame(CN0), frame(C1), bytes("01")})}},
       std::nullopt, {CN0, C1}, false, {{"wal_00000000.log", false}}, 0},
      {"two stray bytes",
       {{"wal_00000000.log", frames({frame(CN0), frame(C1), bytes("01 00")})}},
       std::nullopt, {CN0, C1}, false, {{"wal_00000000.log", false}}, 0},
      {"three stray bytes",
       {{"wal_00000000.log", frames({frame(CN0), frame(C1), bytes("01 00 00")})}},
       std::nullopt, {CN0, C1}, false, {{"wal_00000000.log", false}}, 0},
      {"flipped byte in a middle frame ends that file; a later commit covers what came before",
       {{"wal_00000000.log", frames({frame(CN0), flip(frame(CN1), 5), frame(CN2), frame(C1)})},
        {"wal_00000001.log", frames({frame(C1)})}},
       std::nullopt, {CN0, C1}, false, {{"wal_00000000.log", false}, {"wal_00000001.log", true}}, 1},
      {"bad checksum on the last frame",
       {{"wal_00000000.log", frames({frame(CN0), frame(C1), flip(frame(CN1), 7)})}},
       std::nullopt, {CN0, C1}, false, {{"wal_00000000.log", false}}, 1},
      {"length pointing past the end",
       {{"wal_00000000.log", frames({frame(CN0), frame(C1), bytes("ff 00 00 00 01")})}},
       std::nullopt, {CN0, C1}, false, {{"wal_00000000.log", false}}, 1},
      {"several files: pending records carry over, the tail after the last commit is dropped",
       {{"wal_00000000.log", frames({frame(CN0), frame(CN1)})},
        {"wal_00000001.log", frames({frame(SP0), frame(C1)})},
        {"wal_00000002.log", frames({frame(CN2)})}},
       std::nullopt, {CN0, CN1, SP0, C1}, true,
       {{"wal_00000000.log", true}, {"wal_00000001.log", true}, {"wal_00000002.log", true}}, 0},
      {"names in byte order, unnumbered first; other extensions ignored",
       {{"wal_00000010.log", frames({frame(C1)})},
        {"wal_00000009.log", frames({frame(CN9)})},
        {"other.log", frames({frame(CN5)})},
        {"wal_00000001.log.bak", frames({frame(A1)})},
        {"wal_00000002.LOG", frames({frame(A1)})},
        {".log", frames({frame(A1)})}},
       std::nullopt, {CN5, CN9, C1}, false,
       {{"other.log", true}, {"wal_00000009.log", true}, {"wal_00000010.log", true}}, 0},
      {"checkpoint skips lower-numbered and unnumbered files",
       {{"other.log", frames({frame(CN5), frame(C1)})},
        {"wal_00000000.log", frames({frame(CN0), frame(C1)})},
        {"wal_00000001.log", frames({frame(CN1), frame(C1)})},
        {"wal_00000002.log", frames({frame(CN2), frame(C1)})}},
       meta(2), {CN2, C1}, false, {{"wal_00000002.log", true}}, 0},
      {"a checksummed frame with an INVALID id is corrupt",
       {{"wal_00000000.log", frames({frame(CN0), raw_frame(bytes("00 " + inv + " 00")), frame(C1)})}},
       std::nullopt, {}, true, {{"wal_00000000.log", false}}, 1},
      {"a checksummed frame nested too deep is corrupt",
       {{"wal_00000000.log", frames({frame(CN0), raw_frame(too_deep_payload()), frame(C1)})}},
       std::nullopt, {}, true, {{"wal_00000000.log", false}}, 1},
      {"a checksummed frame of an unknown kind is corrupt",
       {{"wal_00000000.log", frames({frame(CN0), frame(C1), raw_frame(bytes("0b 00"))})}},
       std::nullopt, {CN0, C1}, false, {{"wal_00000000.log", false}}, 1},
      {"property removals are replayed like the other changes",
       {{"wal_00000000.log", frames({frame(R::RemoveNodeProperty{NodeId(0), "k"}),
                                     frame(R::RemoveEdgeProperty{EdgeId(3), "w"}), frame(C1)})}},
       std::nullopt, {R::RemoveNodeProperty{NodeId(0), "k"}, R::RemoveEdgeProperty{EdgeId(3), "w"}, C1}, false,
       {{"wal_00000000.log", true}}, 0},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const FileSpec& f : c.files) wal_test::write_file(dir / f.name, f.content);
    if (c.checkpoint) wal_test::write_file(dir / "checkpoint.meta", *c.checkpoint);
    EventCapture events;
    auto r = WalRecovery(dir.path()).recover();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    std::vector<std::string> got, want;
    for (const auto& rec : r->records) got.push_back(rec.debug());
    for (const auto& rec : c.expected) want.push_back(rec.debug());
    EXPECT_EQ(got, want);
    EXPECT_EQ(r->dropped_records, c.dropped);
    std::vector<std::pair<std::string, bool>> whole;
    for (const auto& f : r->files) whole.emplace_back(f.path.filename().string(), f.whole);
    EXPECT_EQ(whole, c.whole);
    EXPECT_EQ(events.at(LogLevel::Warn).size(), c.warnings);
    EXPECT_EQ(r->start_sequence, c.checkpoint ? 2u : 0u);

    // Handing the records to a sink yields the same sequence and the same report.
    std::vector<std::string> streamed;
    auto s = WalRecovery(dir.path()).recover([&](WalRecord& rec) { streamed.push_back(rec.debug()); });
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->records.empty());
    EXPECT_EQ(streamed, want);
    EXPECT_EQ(s->dropped_records, c.dropped);
    EXPECT_EQ(s->files.size(), r->files.size());
  }
}

TEST(WalRecovery, torn_tail_at_every_byte_of_the_last_frame) {
  const std::string head = frames({frame(CN0), frame(C1)});
  const std::string last = frame(SP0);
  for (size_t keep = 0; keep <= last.size(); ++keep) {
    SCOPED_TRACE("kept " + std::to_string(keep) + " of " + std::to_string(last.size()) + " bytes");
    TempDir dir;
    wal_test::write_file(dir / "wal_00000000.log", head + last.substr(0, keep));
    EventCapture events;
    auto r = WalRecovery(dir.path()).recover();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->records.size(), 2u);
    EXPECT_EQ(r->records[0], CN0);
    EXPECT_EQ(r->records[1], C1);
    const bool complete = keep == last.size();
    EXPECT_EQ(r->dropped_records, complete);  // a whole SetNodeProperty is pending, then dropped
    EXPECT_EQ(r->files.at(0).whole, keep == 0 || complete);
    // A torn length (1-3 bytes) is a quiet end; a frame torn after its length is reported.
    auto warns = events.at(LogLevel::Warn);
    if (keep < 4 || complete) {
      EXPECT_TRUE(warns.empty());
    } else {
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0], "WAL corruption detected in \"" + (dir / "wal_00000000.log").string() +
                              "\": I/O error: failed to fill whole buffer");
    }
  }
}

TEST(WalRecovery, event_texts) {
  TempDir dir;
  wal_test::write_file(dir / "wal_00000000.log", frame(C1));
  wal_test::write_file(dir / "wal_00000002.log", frames({frame(CN0), flip(frame(CN1), 9)}));
  wal_test::write_file(dir / "checkpoint.meta", meta(2));
  EventCapture events;
  ASSERT_TRUE(WalRecovery(dir.path()).recover().has_value());
  EXPECT_EQ(events.at(LogLevel::Info),
            std::vector<std::string>{"Recovering from checkpoint at epoch Some(EpochId(0)), starting from log sequence 2"});
  EXPECT_EQ(events.at(LogLevel::Debug),
            std::vector<std::string>{"Skipping log file \"" + (dir / "wal_00000000.log").string() +
                                     "\" (sequence 0 < checkpoint 2)"});
  EXPECT_EQ(events.at(LogLevel::Warn),
            std::vector<std::string>{"WAL corruption detected in \"" + (dir / "wal_00000002.log").string() +
                                     "\": Storage error: Storage corruption: WAL checksum mismatch"});
}

TEST(WalRecovery, failures_that_stop_the_opening) {
  struct Case {
    const char* name;
    void (*setup)(const fs::path& dir);
    Error::Kind kind;
  };
  const std::vector<Case> cases = {
      {"empty checkpoint.meta", [](const fs::path& d) { wal_test::write_file(d / "checkpoint.meta", ""); },
       Error::Kind::Serialization},
      {"undecodable checkpoint.meta", [](const fs::path& d) { wal_test::write_file(d / "checkpoint.meta", bytes("00 fe")); },
       Error::Kind::Serialization},
      {"unreadable checkpoint.meta", [](const fs::path& d) { fs::create_directory(d / "checkpoint.meta"); },
       Error::Kind::Io},
      {"a log file that exists but cannot be opened",
       [](const fs::path& d) { fs::create_symlink(d / "wal_00000001.log", d / "wal_00000001.log"); }, Error::Kind::Io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir.path());
    auto r = WalRecovery(dir.path()).recover();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
  }
}

TEST(WalRecovery, missing_directory_and_vanished_files_recover_nothing_quietly) {
  TempDir dir;
  EventCapture events;
  auto none = WalRecovery(dir / "absent").recover();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->records.empty());
  EXPECT_FALSE(none->checkpoint.has_value());

  fs::create_symlink(dir / "gone", dir / "wal_00000004.log");  // listed, but not there to open
  wal_test::write_file(dir / "wal_00000005.log", frames({frame(CN0), frame(C1)}));
  auto r = WalRecovery(dir.path()).recover();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->records.size(), 2u);
  ASSERT_EQ(r->files.size(), 1u);
  EXPECT_TRUE(events.events().empty());
}

}  // namespace
