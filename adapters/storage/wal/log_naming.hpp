// Names in the log directory: "wal_" + sequence (at least 8 digits, zero-padded) + ".log",
// "checkpoint.meta" and its temporary twin "checkpoint.meta.tmp".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane_adapters {

inline constexpr std::string_view kCheckpointFileName = "checkpoint.meta";
inline constexpr std::string_view kCheckpointTmpFileName = "checkpoint.meta.tmp";

// "wal_00000042.log"; numbers of more than 8 digits are written in full.
std::string log_file_name(uint64_t sequence);

// True when the extension is exactly "log" (".log" alone has none; ".LOG" is not it).
bool has_log_extension(const std::filesystem::path& path);

// The writer's rule: the stem is valid UTF-8, "wal_", then a decimal 64-bit number with at
// most one leading "+"; anything else gives none.
std::optional<uint64_t> writer_sequence(const std::filesystem::path& path);

// The reader's rule: the stem is "wal_" then such a number; any other name counts as file 0.
uint64_t reader_sequence(const std::filesystem::path& path);

}  // namespace korvane_adapters
