// Config: the settings a KorvaneDB is opened with. Filled by the Python constructors; read only
// by KorvaneDB::with_config.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace korvane_engine {

struct Config {
  // Memory budget in bytes; when empty, 75 % of the machine's memory.
  std::optional<uint64_t> memory_limit;
  // The database directory; empty means a purely in-memory database.
  std::optional<std::filesystem::path> path;
  // Spill directory of the memory budget; when empty, path / "spill".
  std::optional<std::filesystem::path> spill_path;
  // The machine's available parallelism (4 when unknown). Kept, not read.
  uint64_t threads = default_threads();
  // Kept with the configuration and read by nothing yet.
  uint64_t query_cache_size = 100;
  // Whether a database with a path keeps a write-ahead log.
  bool wal_enabled = false;
  // Kept with the configuration and read by nothing yet.
  bool statistics_enabled = true;
  bool read_only = false;
  // Size at which the log moves to its next file (tests use small sizes).
  uint64_t wal_rotation_size = 64ull << 20;
  // The log is compacted when it holds at least this many bytes and over four times what the
  // live graph needs (WalManager::compact): at a close, at an opening, and, with
  // wal_compact_while_open, while the database is open (tests of the close's compaction turn
  // that off).
  uint64_t wal_compaction_min_size = 4ull << 20;
  bool wal_compact_while_open = true;
  // A close writes the graph image when the log since the last one holds at least
  // wal_compaction_min_size bytes (KorvaneDB::write_image; tests of the log alone turn it off).
  bool wal_graph_image = true;
  // With wal_compact_while_open, the image is also written while the database is open, on the
  // compaction's thread, once the log since the last one holds a sixteenth of its size and at
  // least a quarter of wal_compaction_min_size, so that an opening after a crash replays little.
  bool wal_image_while_open = true;

  static Config in_memory() { return Config{}; }
  // A database at `dir` with its log on.
  static Config persistent(std::filesystem::path dir) {
    Config c;
    c.path = std::move(dir);
    c.wal_enabled = true;
    return c;
  }
  static uint64_t default_threads();
};

}  // namespace korvane_engine
