#include "adapters/storage/wal/log_naming.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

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
  const std::string name = path.filename().string();
  if (!has_log_extension(path) || !std::string_view(name).starts_with(kPrefix)) return std::nullopt;
  const std::string stem = path.stem().string();
  const std::string_view digits = std::string_view(stem).substr(kPrefix.size());
  // Digits only: the decimal parser also takes a leading "+", which the writer never writes.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::optional<uint64_t> number = korvane_common::parse_decimal_u64(digits);
  if (!number || name != log_file_name(*number)) return std::nullopt;
  return number;
}

std::vector<LogFileEntry> list_log_files(const fs::path& dir, std::vector<fs::path>* ignored) {
  std::vector<LogFileEntry> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (const std::optional<uint64_t> number = log_file_number(path)) {
      found.push_back(LogFileEntry{path, number});
      continue;
    }
    if (!ignored) continue;
    const std::string name = path.filename().string();
    const bool set_aside = name.find(kSetAsideSuffix) != std::string::npos;
    if (has_log_extension(path) || (std::string_view(name).starts_with("wal_") && !set_aside)) ignored->push_back(path);
  }
  std::sort(found.begin(), found.end(), [](const LogFileEntry& a, const LogFileEntry& b) { return *a.number < *b.number; });
  if (ignored) std::sort(ignored->begin(), ignored->end());
  return found;
}

}  // namespace korvane_adapters
