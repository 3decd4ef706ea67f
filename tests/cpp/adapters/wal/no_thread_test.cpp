// The log's writers in a process that can start no thread: the image writer writes, and its
// reader checks, every block on the calling thread, and a Batch log with no syncer to force it
// forces each call itself.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/storage/wal/graph_image.hpp"
#include "adapters/storage/wal/wal_manager.hpp"
#include "adapters/storage/wal/wal_recovery.hpp"
#include "common/utils/thread_start.hpp"
#include "tests/cpp/adapters/wal/wal_test_util.hpp"

namespace korvane_adapters {
namespace {

using korvane_common::NodeId;
using korvane_common::ThreadStartsRefused;
using korvane_common::TxId;
using korvane_common::Value;
using wal_test::TempDir;
namespace fs = std::filesystem;

// What a reader was handed: the node ids, each with its one property's size.
struct Nodes final : GraphImageVisitor {
  std::vector<std::string> seen;
  korvane_common::Status begin(const GraphImageInfo&) override { return {}; }
  void node(uint64_t id, std::span<const uint32_t>, std::span<ImageProperty> ps) override {
    seen.push_back(std::to_string(id) + ":" + std::to_string(ps.size()));
  }
  void edge(uint64_t, uint64_t, uint64_t, uint32_t, std::span<ImageProperty>) override {}
};

TEST(NoThread, a_large_image_is_written_and_checked_whole_on_the_calling_thread) {
  TempDir dir;
  ThreadStartsRefused no_threads;
  // Past the size from which the reader checks ranges of blocks at once: about 17 blocks.
  const Value text = Value::string(std::string(1000, 'v'));
  constexpr uint64_t kNodes = 17500;
  {
    auto w = GraphImageWriter::begin(dir.path(), ImageCover{3, 77}, kNodes, 0);
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
    const std::string_view labels[] = {"N"};
    const ImagePropertyRef props[] = {{"t", &text}};
    for (uint64_t i = 0; i < kNodes; ++i) ASSERT_TRUE((*w)->node(i, labels, props).has_value());
    ASSERT_TRUE((*w)->finish().has_value());
  }
  const fs::path path = dir / std::string(kGraphImageFileName);
  std::vector<std::string> expected;
  for (uint64_t i = 0; i < kNodes; ++i) expected.push_back(std::to_string(i) + ":1");
  Nodes got;
  auto info = read_graph_image(dir.path(), got);
  ASSERT_TRUE(info.has_value()) << info.error().to_string();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ(got.seen, expected);
  // Damage in the last range, which a thread of its own would check, still refuses the image.
  std::string bytes = wal_test::read_file(path);
  bytes[bytes.size() - bytes.size() / 8] ^= 0x01;
  wal_test::write_file(path, bytes);
  Nodes refused;
  auto damaged = read_graph_image(dir.path(), refused);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_NE(damaged.error().to_string().find("checksum mismatch in block"), std::string::npos)
      << damaged.error().to_string();
  EXPECT_TRUE(refused.seen.empty());
}

TEST(NoThread, a_batch_log_without_a_syncer_forces_each_call_itself) {
  struct Case {
    const char* name;
    DurabilityMode mode;
  };
  const Case cases[] = {
      {"a quiet log, forced by the syncer after the interval", DurabilityMode::batch(3600 * 1000, 1000)},
      {"every call past the bound", DurabilityMode::batch(0, 1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> written;
    {
      wal_test::Faults faults;
      ThreadStartsRefused no_threads;
      auto wal = WalManager::open(dir.path(), c.mode, WalManager::kDefaultMaxLogSize, 0);
      ASSERT_TRUE(wal);
      for (uint64_t id = 0; id < 4; ++id) {
        const WalRecord call[] = {WalRecord::CreateNode{NodeId(id), {}}};
        const size_t before = faults.calls.size();
        // Without a Commit, a call's frames may wait in the buffer: they are written first.
        ASSERT_TRUE((id % 2 ? wal->log_committed(call, TxId::SYSTEM) : wal->log_all(call)).has_value());
        EXPECT_EQ(wal->records_since_sync(), 0u);
        ASSERT_GE(faults.calls.size(), before + 2);
        EXPECT_EQ(faults.calls.back(), "fsync");
        EXPECT_EQ(faults.calls[faults.calls.size() - 2], "write");
        written.push_back(call[0].debug());
        if (id % 2) written.push_back(WalRecord(WalRecord::Commit{TxId::SYSTEM}).debug());
      }
      EXPECT_FALSE(wal->stop_syncer());  // none was started
    }
    auto rec = WalRecovery(dir.path()).recover();
    ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
    std::vector<std::string> got;
    for (const auto& r : rec->records) got.push_back(r.debug());
    EXPECT_EQ(got, written);
  }
}

}  // namespace
}  // namespace korvane_adapters
