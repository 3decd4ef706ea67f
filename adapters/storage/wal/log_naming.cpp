#include "adapters/storage/wal/log_naming.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string_view>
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
  // Read with the system's calls: the library's directory iterator ends the process when memory
  // runs out inside it, where here that must be an error like any other (bad_alloc), never a
  // directory read as holding no log.
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOMEM) throw std::bad_alloc();
    return found;
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (!entry) {
      if (errno == ENOMEM) throw std::bad_alloc();
      break;  // the end, or an unreadable entry: the listing stops there
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    fs::path path = dir / name;
    if (const std::optional<uint64_t> number = log_file_number(path)) {
      found.push_back(LogFileEntry{std::move(path), number});
      continue;
    }
    if (!ignored) continue;
    const bool set_aside = name.find(kSetAsideSuffix) != std::string_view::npos;
    if (has_log_extension(path) || (name.starts_with("wal_") && !set_aside)) ignored->push_back(std::move(path));
  }
  std::sort(found.begin(), found.end(), [](const LogFileEntry& a, const LogFileEntry& b) { return *a.number < *b.number; });
  if (ignored) std::sort(ignored->begin(), ignored->end());
  return found;
}

}  // namespace korvane_adapters
