// A database in a process that can start no thread: the graph image is loaded, the log synced,
// compacted and written into a new image on the calling thread, or the work waits for a later
// moment; nothing is lost either way.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/storage/wal/graph_image.hpp"
#include "common/utils/thread_start.hpp"
#include "engine/database.hpp"
#include "tests/cpp/adapters/wal/wal_test_util.hpp"
#include "tests/cpp/engine/database/graph_fixtures.hpp"

namespace korvane_engine {
namespace {

namespace fs = std::filesystem;
using korvane_common::NodeId;
using korvane_common::PropertyKey;
using korvane_common::Value;
using wal_test::TempDir;

std::shared_ptr<KorvaneDB> open_at(const fs::path& dir) {
  Config config = Config::persistent(dir);
  config.wal_compaction_min_size = 64 << 10;
  config.wal_rotation_size = 32 << 10;
  auto db = KorvaneDB::with_config(config);
  EXPECT_TRUE(db.has_value()) << db.error().to_string();
  return db ? *db : nullptr;
}

// Each node's adjacency lists, both ways, in their order.
std::string adjacency(const KorvaneDB& db) {
  std::string s;
  for (korvane_common::NodeId id : db.store()->node_ids()) {
    s += std::to_string(id.value);
    for (auto d : {korvane_core::Direction::Outgoing, korvane_core::Direction::Incoming}) {
      s += " |";
      for (const auto& p : db.store()->edges_from(id, d)) (s += ' ') += std::to_string(p.first.value);
    }
    s += '\n';
  }
  return s;
}

// Writes that leave the graph as it was and grow the log past what compaction while open waits for.
void churn(KorvaneDB& db) {
  const Properties props{{PropertyKey("s"), Value::string(std::string(1000, 'x'))}};
  for (int i = 0; i < 1200; ++i) {
    Properties p = props;
    auto id = db.create_node_with_props(std::vector<std::string>{"Tmp"}, p);
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(db.delete_node(*id).has_value());
  }
}

TEST(NoThread, a_database_opens_writes_and_closes_whole_on_the_calling_thread) {
  TempDir dir;
  std::vector<std::string> expected;
  std::string expected_adjacency;
  {
    auto db = open_at(dir.path());
    load(*db, 3000);
    expected = snapshot(*db);
    expected_adjacency = adjacency(*db);
    ASSERT_TRUE(db->close().has_value());
  }
  const auto first = korvane_adapters::graph_image_cover(dir / "wal");
  ASSERT_TRUE(first.has_value());
  {
    korvane_common::ThreadStartsRefused no_threads;
    wal_test::EventCapture events;
    // The image loader stores each batch, and the store builds the adjacency, here.
    auto db = open_at(dir.path());
    ASSERT_TRUE(db);
    EXPECT_EQ(snapshot(*db), expected);
    EXPECT_EQ(adjacency(*db), expected_adjacency);
    // The log grows past the bound of a compaction while open, which waits for the close; every
    // call is made durable by itself, no syncer being there to do it.
    churn(*db);
    EXPECT_FALSE(db->compacting());
    EXPECT_EQ(db->wal()->records_since_sync(), 0u);
    const auto warned = events.at(korvane_common::LogLevel::Warn);
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(warned[0], "WAL compaction not started: no thread to be had");
    auto n = db->create_node(std::vector<std::string>{"After"});
    ASSERT_TRUE(n.has_value());
    ASSERT_TRUE(db->create_edge(NodeId(0), *n, "X").has_value());
    expected = snapshot(*db);
    expected_adjacency = adjacency(*db);
    // The close writes its image here, block after block.
    ASSERT_TRUE(db->close().has_value());
  }
  const auto second = korvane_adapters::graph_image_cover(dir / "wal");
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(second->sequence, first->sequence);
  auto db = open_at(dir.path());
  EXPECT_EQ(snapshot(*db), expected);
  EXPECT_EQ(adjacency(*db), expected_adjacency);
}

}  // namespace
}  // namespace korvane_engine
