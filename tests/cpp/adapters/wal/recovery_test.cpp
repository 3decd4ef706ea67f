// Recovery: which files are read and in which order, where damage stops the reading, which
// records survive. The table mirrors the one in wal_recovery.hpp.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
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

// These records are shared by the tests below. A change carries no transaction id in its bytes, so
// a Commit covers whatever changes are pending in front of it, even from an earlier file.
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
  // Builds by hand what frame() makes, so that payloads the writer would refuse can still reach
  // the reader. memcpy stores length and checksum in the machine's byte order, which is the order
  // of the file on a little-endian machine.
  std::string out(4, '\0');
  uint32_t len = static_cast<uint32_t>(payload.size());
  std::memcpy(out.data(), &len, 4);
  out += payload;
  // The checksum covers the payload only, not the length in front of it.
  uint32_t crc = crc32(payload.data(), payload.size());
  out.append(reinterpret_cast<const char*>(&crc), 4);
  return out;
}

// Changes the lowest bit of one byte in a copy of the text. at() throws when the offset lies
// outside it, so a wrong offset fails the test instead of leaving the file intact.
std::string flip(std::string s, size_t at) {
  s.at(at) = static_cast<char>(s.at(at) ^ 0x01);
  return s;
}

std::string frames(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// Only the log sequence varies. The other fields are fixed, so a test sees just the effect of the
// sequence.
std::string meta(uint64_t log_sequence) {
  ByteBuffer b;
  CheckpointMetadata{EpochId(0), log_sequence, 1700000000000ull, TxId(1)}.encode(b);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A gtest ASSERT needs a function returning void and leaves only that function: after a failure
// here the calling test still goes on.
void make_fifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }

// The value is built at the deepest nesting allowed, and the helper then adds one level to its
// bytes, because the writer would refuse a value that deep.
std::string too_deep_payload() {
  Value v = Value::list(std::vector<Value>{});
  for (uint32_t i = 1; i < korvane_common::kMaxValueDepth; ++i) v = Value::list({v});
  return wal_test::payload_nested_deeper(R::SetNodeProperty{NodeId(0), "v", v}, v, 1);
}

struct FileSpec {
  std::string name;
  std::string content;
};

// Where reading stopped: the damaged file, the end of its good prefix, the files not read.
struct Damage {
  std::string name;
  // Offset in the named file at which the first unreadable frame begins. With CN0 good and the
  // next frame broken it is the size of CN0's frame, 13.
  uint64_t good_size;
  // File names in log order; empty when the damaged file is the newest one.
  std::vector<std::string> unread;
  bool operator==(const Damage&) const = default;
};

struct Case {
  const char* name;
  std::vector<FileSpec> files;
  // Content for checkpoint.meta; without a value no such file is written.
  std::optional<std::string> checkpoint;
  std::vector<WalRecord> expected;
  // True when changes were still pending where the reading ended. Changes discarded by an Abort or
  // a Checkpoint do not count.
  bool dropped = false;
  // A damaged file is listed with false, while the files behind the damage do not appear here at
  // all.
  std::vector<std::pair<std::string, bool>> whole;  // files read, in order, and whether whole
  // When this is set, exactly one corruption warning is expected as well, otherwise none.
  std::optional<Damage> damage = std::nullopt;
};

// The frame with its last byte (the checksum's last) made non-zero, so that it cannot be a copy
// cut short.
std::string bad_last_byte(std::string f) {
  f.back() = static_cast<char>(f.back() == 0 ? 1 : f.back() ^ 0x80);
  return f;
}

// Each case writes its files into a new directory and recovers twice, once collecting the records
// and once through a sink. Both runs must agree with the expected columns.
TEST(WalRecovery, case_table) {
  // Well formed as a number but refused as an id, so a raw_frame around it passes the checksum and
  // fails only in the decoder.
  const std::string inv = "fd ff ff ff ff ff ff ff ff";
  // The expected good prefix is a sum of frame sizes: CN0 takes 5 payload bytes and 8 around them,
  // 13, and C1 takes 2 and 8, 10. Damage behind both therefore begins at 23.
  const uint64_t f_cn0 = frame(CN0).size(), f_c1 = frame(C1).size();
  // Changes wait until a Commit releases them. An Abort discards them and leaves no record; a
  // Checkpoint discards them but is itself kept. A length cut short ends its file quietly and the
  // next file is read, while a broken frame ends the whole recovery. With CN0, a broken CN1, CN2
  // and a Commit, that Commit lies behind the break, so CN0 is dropped too and the result is
  // empty: replaying CN0 and CN2 would leave a gap.
  const std::vector<Case> cases = {
      {"empty directory", {}, std::nullopt, {}, false, {}},
      {"empty file", {{"wal_00000000.log", ""}}, std::nullopt, {}, false, {{"wal_00000000.log", true}}},
      {"clean log",
       {{"wal_00000000.log", frames({frame(CN0), frame(C1), frame(CP1)})}},
       std::nullopt, {CN0, C1, CP1}, false, {{"wal_00000000.log", true}}},
      {"records after the last commit are dropped",
       {{"wal_00000000.log", frames({frame(CN0), frame(C1), frame(CN1)})}},
       std::nullopt, {CN0, C1}, true, {{"wal_00000000.log", true}}},
      {"abort drops pending records and itself",
       {{"wal_00000000.log", frames({frame(SP0), frame(A1), frame(C1)})}},
       std::nullopt, {C1}, false, {{"wal_00000000.log", true}}},
      {"checkpoint drops pending records",
       {{"wal_00000000.log", frames({frame(CN0), frame(CP1)})}},
       std::nullopt, {CP1}, false, {{"wal_00000000.log", true}}},
      {"one stray byte",
       {{"wal_00000000.log", frames({frame(CN0), frame(C1), bytes("01")})}},
       std::nullopt, {CN0, C1}, false, {{"wal_00000000.log", false}}},
      {"two stray bytes",
       {{"wal_00000000.log", frames({frame(CN0), frame(C1), bytes("01 00")})}},
       std::nullopt, {CN0, C1}, false, {{"wal_00000000.log", false}}},
      {"three stray bytes in a middle file end it quietly; reading goes on",
       {{"wal_00000000.log", frames({frame(CN0), frame(C1), bytes("01 00 00")})},
        {"wal_00000001.log", frames({frame(CN1), frame(C1)})}},
       std::nullopt, {CN0, C1, CN1, C1}, false, {{"wal_00000000.log", false}, {"wal_00000001.log", true}}},
      {"a flipped byte in a middle file stops the recovery: later commits cover nothing",
       {{"wal_00000000.log", frames({frame(CN0), flip(frame(CN1), 5), frame(CN2), frame(C1)})},
        {"wal_00000001.log", frames({frame(C1)})},
        {"wal_00000002.log", frames({frame(CN2), frame(C1)})}},
       std::nullopt, {}, true, {{"wal_00000000.log", false}},
       Damage{"wal_00000000.log", f_cn0, {"wal_00000001.log", "wal_00000002.log"}}},
      {"bad checksum on the last frame",
       {{"wal_00000000.log", frames({frame(CN0), frame(C1), flip(frame(CN1), 7)})}},
       std::nullopt, {CN0, C1}, false, {{"wal_00000000.log", false}}, Damage{"wal_00000000.log", f_cn0 + f_c1, {}}},
      {"length pointing past the end",
       {{"wal_00000000.log", frames({frame(CN0), frame(C1), bytes("ff 00 00 00 01")})}},
       std::nullopt, {CN0, C1}, false, {{"wal_00000000.log", false}}, Damage{"wal_00000000.log", f_cn0 + f_c1, {}}},
      {"several files: pending records carry over, the tail after the last commit is dropped",
       {{"wal_00000000.log", frames({frame(CN0), frame(CN1)})},
        {"wal_00000001.log", frames({frame(SP0), frame(C1)})},
        {"wal_00000002.log", frames({frame(CN2)})}},
       std::nullopt, {CN0, CN1, SP0, C1}, true,
       {{"wal_00000000.log", true}, {"wal_00000001.log", true}, {"wal_00000002.log", true}}},
      {"files in number order; other extensions and names not the writer's are never read",
       {{"wal_00000010.log", frames({frame(C1)})},
        {"wal_00000009.log", frames({frame(CN9)})},
        {"wal_00000001.log.bak", frames({frame(A1)})},
        {"wal_00000002.LOG", frames({frame(A1)})},
        {"wal_00000003.log.set-aside", frames({frame(A1)})},
        {".log", frames({frame(A1)})}},
       std::nullopt, {CN9, C1}, false,
       {{"wal_00000009.log", true}, {"wal_00000010.log", true}}},
      // In byte order wal_123456789.log comes before wal_99999999.log: that order would replay a
      // later commit before the records it covers.
      {"numbers, not names, give the order",
       {{"wal_123456789.log", frames({frame(C1)})},
        {"wal_99999999.log", frames({frame(CN9)})},
        {"wal_00000004.log", frames({frame(CN0), frame(C1)})}},
       std::nullopt, {CN0, C1, CN9, C1}, false,
       {{"wal_00000004.log", true}, {"wal_99999999.log", true}, {"wal_123456789.log", true}}},
      {"every file is read whatever the checkpoint's log sequence says",
       {{"wal_00000000.log", frames({frame(CN0), frame(C1)})},
        {"wal_00000001.log", frames({frame(CN1), frame(C1)})},
        {"wal_00000002.log", frames({frame(CN2), frame(C1)})}},
       meta(9), {CN0, C1, CN1, C1, CN2, C1}, false,
       {{"wal_00000000.log", true}, {"wal_00000001.log", true}, {"wal_00000002.log", true}}},
      {"a checksummed frame with an INVALID id is damage",
       {{"wal_00000000.log", frames({frame(CN0), raw_frame(bytes("00 " + inv + " 00")), frame(C1)})}},
       std::nullopt, {}, true, {{"wal_00000000.log", false}}, Damage{"wal_00000000.log", f_cn0, {}}},
      {"a checksummed frame nested too deep is damage",
       {{"wal_00000000.log", frames({frame(CN0), raw_frame(too_deep_payload()), frame(C1)})}},
       std::nullopt, {}, true, {{"wal_00000000.log", false}}, Damage{"wal_00000000.log", f_cn0, {}}},
      {"a checksummed frame of an unknown kind is damage",
       {{"wal_00000000.log", frames({frame(CN0), frame(C1), raw_frame(bytes("0e 00"))})}},
       std::nullopt, {CN0, C1}, false, {{"wal_00000000.log", false}}, Damage{"wal_00000000.log", f_cn0 + f_c1, {}}},
      // The writer allocates ahead of its frames, so a file may end in zeros (tested first: eight
      // zero bytes would pass as an empty payload with its CRC).
      {"a zero tail is a clean end",
       {{"wal_00000000.log", frames({frame(CN0), frame(C1), std::string(70000, '\0')})}},
       std::nullopt, {CN0, C1}, false, {{"wal_00000000.log", true}}},
      {"one to three zero bytes are a zero tail too",
       {{"wal_00000000.log", frames({frame(CN0), frame(C1), std::string(3, '\0')})},
        {"wal_00000001.log", frames({frame(CN1), frame(C1), std::string(1, '\0')})}},
       std::nullopt, {CN0, C1, CN1, C1}, false, {{"wal_00000000.log", true}, {"wal_00000001.log", true}}},
      {"a file of zeros only is empty; reading goes on",
       {{"wal_00000000.log", std::string(4096, '\0')}, {"wal_00000001.log", frames({frame(CN1), frame(C1)})}},
       std::nullopt, {CN1, C1}, false, {{"wal_00000000.log", true}, {"wal_00000001.log", true}}},
      {"zeros followed by frames are damage where the zeros begin",
       {{"wal_00000000.log", frames({frame(CN0), frame(C1), std::string(8, '\0'), frame(CN1), frame(C1)})}},
       std::nullopt, {CN0, C1}, false, {{"wal_00000000.log", false}}, Damage{"wal_00000000.log", f_cn0 + f_c1, {}}},
      {"one non-zero byte far after the zeros is damage where the zeros begin",
       {{"wal_00000000.log", frames({frame(CN0), frame(C1), std::string(70000, '\0'), bytes("01")})}},
       std::nullopt, {CN0, C1}, false, {{"wal_00000000.log", false}}, Damage{"wal_00000000.log", f_cn0 + f_c1, {}}},
      {"a frame with a wrong checksum not ending in zero, followed by zeros, is damage at that frame",
       {{"wal_00000000.log", frames({frame(CN0), frame(C1), bad_last_byte(frame(SP0)), std::string(64, '\0')})}},
       std::nullopt, {CN0, C1}, false, {{"wal_00000000.log", false}}, Damage{"wal_00000000.log", f_cn0 + f_c1, {}}},
      {"a file with a zero tail is followed at the end of its frames",
       {{"wal_00000000.log", frames({wal_test::start_frame(0), frame(CN0), frame(C1), std::string(100, '\0')})},
        {"wal_00000001.log",
         frames({wal_test::start_frame(1, 0, wal_test::start_frame(0).size() + f_cn0 + f_c1), frame(CN1), frame(C1)})}},
       std::nullopt, {CN0, C1, CN1, C1}, false, {{"wal_00000000.log", true}, {"wal_00000001.log", true}}},
      {"property removals are replayed like the other changes",
       {{"wal_00000000.log", frames({frame(R::RemoveNodeProperty{NodeId(0), "k"}),
                                     frame(R::RemoveEdgeProperty{EdgeId(3), "w"}), frame(C1)})}},
       std::nullopt, {R::RemoveNodeProperty{NodeId(0), "k"}, R::RemoveEdgeProperty{EdgeId(3), "w"}, C1}, false,
       {{"wal_00000000.log", true}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const FileSpec& f : c.files) wal_test::write_file(dir / f.name, f.content);
    if (c.checkpoint) wal_test::write_file(dir / "checkpoint.meta", *c.checkpoint);
    // The capture has to exist before the recovery runs, or the warnings checked below would be
    // missed.
    EventCapture events;
    auto r = WalRecovery(dir.path()).recover();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    std::vector<std::string> got, want;
    for (const auto& rec : r->records) got.push_back(rec.debug());
    for (const auto& rec : c.expected) want.push_back(rec.debug());
    // Debug texts are compared, so a mismatch prints both sequences in readable form.
    EXPECT_EQ(got, want);
    EXPECT_EQ(r->dropped_records, c.dropped);
    std::vector<std::pair<std::string, bool>> whole;
    for (const auto& f : r->files) {
      whole.emplace_back(f.path.filename().string(), f.whole);
      // A zero tail is told apart from the frames before it.
      EXPECT_EQ(f.size + f.zero_tail, fs::file_size(f.path));
      const std::string bytes = wal_test::read_file(f.path);
      if (f.zero_tail > 0) {
        EXPECT_TRUE(f.whole);
        // In this table the tail is nothing but zeros, for instance 70000 of them from byte 23 on.
        // Where a frame was cut short in copying, zero_tail also counts the first bytes of that
        // frame; a later test covers it.
        EXPECT_EQ(bytes.find_first_not_of('\0', f.size), std::string::npos);
      }
    }
    EXPECT_EQ(whole, c.whole);
    std::optional<Damage> damage;
    if (r->damage) {
      damage = Damage{r->damage->path.filename().string(), r->damage->good_size, {}};
      // Names are compared instead of paths, as the directory differs from case to case.
      for (const auto& p : r->damage->unread) damage->unread.push_back(p.filename().string());
      EXPECT_EQ(r->damage->file_size, fs::file_size(r->damage->path));
    }
    EXPECT_EQ(damage, c.damage);
    const auto warns = events.at(LogLevel::Warn);
    // Only corruption warnings are counted, because ignored file names are warned about as well,
    // as event_texts shows.
    EXPECT_EQ(std::count_if(warns.begin(), warns.end(), [](const std::string& w) { return w.starts_with("WAL corruption"); }),
              c.damage ? 1 : 0);

    // Handing the records to a sink yields the same sequence and the same report.
    std::vector<std::string> streamed;
    // A record handed to the sink cannot be taken back, so a change may go out only once its
    // Commit has been read. The comparison with want shows that no dropped or aborted change gets
    // through.
    auto s = WalRecovery(dir.path()).recover([&](WalRecord& rec) { streamed.push_back(rec.debug()); });
    ASSERT_TRUE(s.has_value());
    // With a sink the result keeps no records of its own, but it still reports the files and the
    // dropped records.
    EXPECT_TRUE(s->records.empty());
    EXPECT_EQ(streamed, want);
    EXPECT_EQ(s->dropped_records, c.dropped);
    EXPECT_EQ(s->files.size(), r->files.size());
  }
}

TEST(WalRecovery, torn_tail_at_every_byte_of_the_last_frame) {
  const std::string head = frames({frame(CN0), frame(C1)});
  const std::string last = frame(SP0);
  // The frame of SP0 has 22 bytes: 4 of length, 14 of payload and 4 of checksum. keep runs from 0,
  // a log that ends cleanly after its Commit, to 22, a whole frame whose change is never
  // committed.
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
    // Only the two ends leave the file whole. One to three kept bytes begin with 0e, the low byte
    // of the length 14, so they cannot pass for a zero tail.
    EXPECT_EQ(r->files.at(0).whole, keep == 0 || complete);
    // From four bytes on the length can be read, and it promises more than the file holds. That is
    // reported as damage even though the committed records in front are kept.
    EXPECT_EQ(r->damage.has_value(), keep >= 4 && !complete);
    if (r->damage) {
      EXPECT_EQ(r->damage->good_size, head.size());
    }
    // A torn length (1-3 bytes) is a quiet end; a frame torn after its length is reported.
    auto warns = events.at(LogLevel::Warn);
    if (keep < 4 || complete) {
      EXPECT_TRUE(warns.empty());
    } else {
      ASSERT_EQ(warns.size(), 1u);
      // This is the message for a frame that ends early; a frame that is complete but has a wrong
      // checksum gives a different one, as in event_texts.
      EXPECT_EQ(warns[0], "WAL corruption detected in \"" + (dir / "wal_00000000.log").string() +
                              "\": I/O error: failed to fill whole buffer");
    }
  }
}

TEST(WalRecovery, a_copy_cut_short_at_every_byte_of_the_last_frame_is_a_quiet_end) {
  // A writer killed while it copies a frame into its file leaves the frame's first bytes and
  // the zeros it had allocated after them: the log ends before that frame, without a warning.
  // The same shape with a byte after the zeros, or with a wrong checksum not ending in zero, is
  // damage.
  const std::string head = frames({frame(CN0), frame(C1)});
  const std::string last = frame(SP0);
  ASSERT_NE(last.back(), 0);  // else the whole frame would be its own copy cut short
  const std::string zeros(100, '\0');
  struct Tail {
    std::string name;
    std::string bytes;
    bool damage;
  };
  std::vector<Tail> tails;
  // keep stops one short of the whole frame, which gives 21 cut copies, and each is tried again
  // with a byte behind the zeros. That byte shows that the file goes on after the torn frame, so
  // the tear is no longer the end of the log.
  for (size_t keep = 1; keep < last.size(); ++keep) {
    tails.push_back({"kept " + std::to_string(keep), last.substr(0, keep) + zeros, false});
    tails.push_back({"kept " + std::to_string(keep) + ", then a byte", last.substr(0, keep) + zeros + "\x01", true});
  }
  std::string flipped = last;
  // Byte 5 is the second payload byte, behind the four length bytes and the kind. The length stays
  // right and the last checksum byte stays non-zero, so the frame is there in full and only its
  // checksum does not match.
  flipped[5] ^= 0x01;
  tails.push_back({"a wrong checksum not ending in zero", flipped + zeros, true});
  for (const Tail& t : tails) {
    SCOPED_TRACE(t.name);
    TempDir dir;
    wal_test::write_file(dir / "wal_00000000.log", head + t.bytes);
    EventCapture events;
    auto r = WalRecovery(dir.path()).recover();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->records, (std::vector<WalRecord>{CN0, C1}));
    EXPECT_EQ(r->damage.has_value(), t.damage);
    EXPECT_EQ(events.at(LogLevel::Warn).size(), t.damage ? 1u : 0u);
    const RecoveredLogFile& f = r->files.at(0);
    if (!t.damage) {
      EXPECT_TRUE(f.whole);
      // With 5 bytes of the frame kept, size is 23 and zero_tail is 105. The file counts as whole,
      // unlike one that is torn without zeros behind the tear.
      EXPECT_EQ(f.size, head.size());
      EXPECT_EQ(f.zero_tail, t.bytes.size());  // the writer cuts the copy off with the zeros
    } else {
      EXPECT_EQ(r->damage->good_size, head.size());
    }
  }
}

TEST(WalRecovery, event_texts) {
  TempDir dir;
  wal_test::write_file(dir / "other.log", frame(C1));
  // The number is not padded to eight digits, so this name is passed over like other.log, and the
  // Commit inside is not replayed.
  wal_test::write_file(dir / "wal_5.log", frame(C1));
  wal_test::write_file(dir / "wal_00000001.log", frame(C1));
  // CN1 has a payload of 3 bytes, so its frame has 11 and offset 9 falls into the checksum at 7 to
  // 10. The payload itself is intact, and the message names the checksum.
  wal_test::write_file(dir / "wal_00000002.log", frames({frame(CN0), flip(frame(CN1), 9)}));
  // Names sequence 2 while the log begins at 1, so the assertions below can tell which of the two
  // is reported.
  wal_test::write_file(dir / "checkpoint.meta", meta(2));
  EventCapture events;
  auto r = WalRecovery(dir.path()).recover();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->start_sequence, 1u);  // the first numbered file, not the checkpoint's figure
  EXPECT_EQ(events.at(LogLevel::Info),
            std::vector<std::string>{"Recovering from the checkpoint at epoch 0, starting from log sequence 1"});
  EXPECT_TRUE(events.at(LogLevel::Debug).empty());
  auto q = [&](const std::string& name) { return korvane_common::quoted((dir / name).string()); };
  // Both ignored names share one warning, which comes before the one about the damage. A directory
  // listing has no set order, so the names have to be sorted for this text to hold.
  EXPECT_EQ(events.at(LogLevel::Warn),
            (std::vector<std::string>{
                "Ignored " + q("other.log") + ", " + q("wal_5.log") + " in the WAL directory: not the name of a log file",
                "WAL corruption detected in " + q("wal_00000002.log") +
                    ": Storage error: Storage corruption: WAL checksum mismatch"}));
}

// Three files of committed calls (a creation, a property, a commit each); a byte flipped
// anywhere in the middle one must give a committed prefix of the calls, never a state with a
// later call applied on top of a gap.
TEST(WalRecovery, a_flipped_byte_anywhere_in_a_middle_file_gives_a_committed_prefix) {
  std::vector<std::string> files(3);
  std::vector<std::vector<WalRecord>> calls;
  // There are 18 calls of three records, six calls to a file (i / 6). Each file thus holds 18
  // records and ends with a Commit.
  for (uint64_t i = 0; i < 18; ++i) {
    std::vector<WalRecord> call = {R::CreateNode{NodeId(i), {"N"}},
                                   R::SetNodeProperty{NodeId(i), "i", Value::int64(static_cast<int64_t>(i))}, C1};
    for (const WalRecord& r : call) files[i / 6] += frame(r);
    calls.push_back(std::move(call));
  }
  // True when got ends exactly between two calls: 36 records, 12 calls, pass, while 37 fail
  // because the next call is cut in the middle. An empty result is a prefix too. The last
  // comparison refuses records beyond the 18 calls.
  auto committed_prefix = [&](const std::vector<WalRecord>& got) {
    size_t pos = 0;
    for (const auto& call : calls) {
      if (pos == got.size()) return true;
      for (const WalRecord& r : call) {
        if (pos == got.size() || !(got[pos] == r)) return false;
        ++pos;
      }
    }
    return pos == got.size();
  };
  size_t shorter = 0;
  // The flip visits lengths, payloads and checksums alike. A wrong length can make the reader take
  // the frames behind it for payload, so it cannot simply skip to the next frame.
  for (size_t at = 0; at < files[1].size(); ++at) {
    SCOPED_TRACE("byte " + std::to_string(at));
    TempDir dir;
    wal_test::write_file(dir / "wal_00000000.log", files[0]);
    wal_test::write_file(dir / "wal_00000001.log", flip(files[1], at));
    wal_test::write_file(dir / "wal_00000002.log", files[2]);
    auto r = WalRecovery(dir.path()).recover();
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(committed_prefix(r->records));
    ASSERT_TRUE(r->damage.has_value());  // no flip goes unnoticed
    EXPECT_EQ(r->damage->path.filename(), "wal_00000001.log");
    // The third file is intact and still goes unread, because its calls would be applied on top of
    // a gap.
    EXPECT_EQ(r->damage->unread.size(), 1u);
    // The first two files hold 6 * 3 * 2 = 36 records. Even a flip in the last Commit of the
    // second file costs its sixth call and leaves 33, so each round has to be counted.
    shorter += r->records.size() < 6 * 3 * 2;
  }
  EXPECT_EQ(shorter, files[1].size());  // the third file is never read behind the damage
}

// None of these may block: a FIFO under a log file's name used to hang the open for ever.
TEST(WalRecovery, failures_that_stop_the_opening) {
  struct Case {
    const char* name;
    // A plain function pointer, so the set-up lambdas cannot capture anything; the directory
    // reaches them as the argument.
    void (*setup)(const fs::path& dir);
    Error::Kind kind;
    const char* text;  // part of the message
  };
  // A link to itself is listed but cannot be resolved, which Linux reports as error 40. /dev/zero
  // would never come to an end if it were read, and it is reached through a link, so the check for
  // a regular file has to look at the target and not at the link.
  const std::vector<Case> cases = {
      {"a directory as checkpoint.meta", [](const fs::path& d) { fs::create_directory(d / "checkpoint.meta"); },
       Error::Kind::Io, "checkpoint.meta\" is not a regular file"},
      {"a FIFO as checkpoint.meta", [](const fs::path& d) { make_fifo(d / "checkpoint.meta"); }, Error::Kind::Io,
       "checkpoint.meta\" is not a regular file"},
      {"a log file that exists but cannot be opened",
       [](const fs::path& d) { fs::create_symlink(d / "wal_00000001.log", d / "wal_00000001.log"); }, Error::Kind::Io,
       "os error 40"},
      {"a FIFO named like a log file",
       [](const fs::path& d) {
         // The committed records in front do not help: the recovery fails as a whole instead of
         // returning what it could read.
         wal_test::write_file(d / "wal_00000000.log", frame(CN0) + frame(C1));
         make_fifo(d / "wal_00000001.log");
       },
       Error::Kind::Io, "wal_00000001.log\" is not a regular file"},
      {"a device named like a log file",
       [](const fs::path& d) { fs::create_symlink("/dev/zero", d / "wal_00000002.log"); }, Error::Kind::Io,
       "wal_00000002.log\" is not a regular file"},
      {"a directory named like a log file", [](const fs::path& d) { fs::create_directory(d / "wal_00000003.log"); },
       Error::Kind::Io, "wal_00000003.log\" is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir.path());
    auto r = WalRecovery(dir.path()).recover();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
    // Only part of the message is compared, since the path of the temporary directory varies.
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
  }
}

// A file that cannot be read is not damage: the opening fails and nothing is cut or set aside
// on what may be a passing fault.
TEST(WalRecovery, a_read_failure_fails_the_recovery) {
  TempDir dir;
  wal_test::write_file(dir / "wal_00000000.log", frames({frame(CN0), frame(C1)}));
  wal_test::write_file(dir / "wal_00000001.log", frames({frame(CN1), frame(C1)}));
  EventCapture events;
  wal_test::Faults faults;
  // Set after both files are written, so the logs are complete and the failure comes from reading
  // alone.
  faults.fail_read = true;
  auto r = WalRecovery(dir.path()).recover();
  ASSERT_FALSE(r.has_value());
  // The newest file is read first, for the start of the log.
  EXPECT_EQ(r.error().to_string(), "I/O error: " + korvane_common::quoted((dir / "wal_00000001.log").string()) +
                                       ": Input/output error (os error 5)");
  // The failure is told by the returned error alone. A corruption warning would make a claim about
  // content that could not be read.
  EXPECT_TRUE(events.at(LogLevel::Warn).empty());
}

TEST(WalRecovery, missing_directory_and_vanished_files_recover_nothing_quietly) {
  TempDir dir;
  EventCapture events;
  // An absent directory counts as an empty log and not as an error.
  auto none = WalRecovery(dir / "absent").recover();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->records.empty());
  EXPECT_FALSE(none->checkpoint.has_value());

  // The target of the link does not exist, so opening it reports a missing file. That is passed
  // over, in contrast to the link to itself above, whose error stops the recovery.
  fs::create_symlink(dir / "gone", dir / "wal_00000004.log");  // listed, but not there to open
  wal_test::write_file(dir / "wal_00000005.log", frames({frame(CN0), frame(C1)}));
  auto r = WalRecovery(dir.path()).recover();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->records.size(), 2u);
  // The vanished file is left out of the list rather than shown as an empty one.
  ASSERT_EQ(r->files.size(), 1u);
  // The capture was made before the first recovery, so this covers both runs.
  EXPECT_TRUE(events.events().empty());
}

}  // namespace
