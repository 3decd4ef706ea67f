// Names in the log directory, and the one listing of its log files that recovery, the writer
// and checkpoints all use.
//
//   wal_00000042.log      a log file: "wal_", the number with at least 8 digits (zero-padded;
//                         more digits are written in full), ".log"
//   checkpoint.meta       the last checkpoint (checkpoint_metadata.hpp), written as
//   checkpoint.meta.tmp   and then renamed into place
//   *.set-aside[.N]       copies and files that a repair took out of the log (never read)
//   compaction.tmp        a compacted log being written (wal_manager.hpp); removed when found
//   graph.image           the live graph written whole (graph_image.hpp), written as
//   graph.image.tmp       and then renamed into place (removed when found)
//
// A log file is an entry whose name is exactly one the writer makes: log_file_name of its
// number. Any other name ("old.log", a copy "backup.log", "wal_5.log") is left alone and never
// read, so a stray file can neither hide the log nor be replayed a second time; the listing
// reports such *.log and wal_* names so recovery can mention them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_adapters {

inline constexpr std::string_view kCheckpointFileName = "checkpoint.meta";
inline constexpr std::string_view kCheckpointTmpFileName = "checkpoint.meta.tmp";
inline constexpr std::string_view kSetAsideSuffix = ".set-aside";
inline constexpr std::string_view kCompactionTmpFileName = "compaction.tmp";

// "wal_00000042.log"; numbers of more than 8 digits are written in full.
std::string log_file_name(uint64_t sequence);

// True when the extension is exactly "log" (".log" alone has none; ".LOG" is not it).
bool has_log_extension(const std::filesystem::path& path);

// The number in a log file's name, or none when the name is not exactly the writer's (above).
std::optional<uint64_t> log_file_number(const std::filesystem::path& path);

struct LogFileEntry {
  std::filesystem::path path;
  std::optional<uint64_t> number;  // always set for a listed log file
};

// The log files of `dir` in number order. A missing or unreadable directory has none;
// unreadable entries are skipped. The listing does not look at what the entries are. When
// `ignored` is given, it receives the other names that look like log files (extension "log",
// or beginning with "wal_" and not a set-aside copy), sorted by their bytes.
std::vector<LogFileEntry> list_log_files(const std::filesystem::path& dir,
                                         std::vector<std::filesystem::path>* ignored = nullptr);

}  // namespace korvane_adapters
