#include "adapters/storage/wal/log_naming.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <tuple>

#include "common/utils/text.hpp"

namespace korvane_adapters {

namespace fs = std::filesystem;

std::string log_file_name(uint64_t sequence) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "wal_%08llu.log", static_cast<unsigned long long>(sequence));
  return buf;
}

bool has_log_extension(const fs::path& path) { return path.extension() == ".log"; }

std::optional<uint64_t> log_file_number(const fs::path& path) {
  constexpr std::string_view kPrefix = "wal_";
  const std::string stem = path.stem().string();
  if (!std::string_view(stem).starts_with(kPrefix)) return std::nullopt;
  return korvane_common::parse_decimal_u64(std::string_view(stem).substr(kPrefix.size()));
}

std::vector<LogFileEntry> list_log_files(const fs::path& dir) {
  // Sorted by (has a number, number, is the writer's own name, name).
  using Key = std::tuple<bool, uint64_t, bool, std::string>;
  std::vector<std::pair<Key, LogFileEntry>> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!has_log_extension(path)) continue;
    const std::optional<uint64_t> number = log_file_number(path);
    std::string name = path.filename().string();
    const bool own_name = number && name == log_file_name(*number);
    found.emplace_back(Key{number.has_value(), number.value_or(0), own_name, std::move(name)}, LogFileEntry{path, number});
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<LogFileEntry> out;
  out.reserve(found.size());
  for (auto& [key, entry] : found) out.push_back(std::move(entry));
  return out;
}

}  // namespace korvane_adapters
