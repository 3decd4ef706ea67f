// Names in the log directory, and the one listing of its log files that recovery, the writer
// and checkpoints all use.
//
//   wal_00000042.log      a log file: "wal_", the number with at least 8 digits (zero-padded;
//                         more digits are written in full), ".log"
//   checkpoint.meta       the last checkpoint (checkpoint_metadata.hpp), written as
//   checkpoint.meta.tmp   and then renamed into place
//   *.set-aside[.N]       copies and files that a repair took out of the log (never read)
//
// A log file is any entry whose extension is exactly "log". Its number is the decimal after
// "wal_" in its stem (at most one leading "+"), so "wal_5.log", "wal_+5.log" and
// "wal_00000005.log" all count as 5; other names ("other.log") have none.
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

// "wal_00000042.log"; numbers of more than 8 digits are written in full.
std::string log_file_name(uint64_t sequence);

// True when the extension is exactly "log" (".log" alone has none; ".LOG" is not it).
bool has_log_extension(const std::filesystem::path& path);

// The number in a log file's name, or none (see above).
std::optional<uint64_t> log_file_number(const std::filesystem::path& path);

struct LogFileEntry {
  std::filesystem::path path;
  std::optional<uint64_t> number;
};

// The log files of `dir` in replay order: names without a number first (by their bytes), then
// by number; of several names with one number, the writer's own name comes last and the others
// before it by their bytes (an older writer could leave "wal_5.log" and then start
// "wal_00000005.log"). A missing or unreadable directory has none; unreadable entries are
// skipped. The listing does not look at what the entries are.
std::vector<LogFileEntry> list_log_files(const std::filesystem::path& dir);

}  // namespace korvane_adapters
