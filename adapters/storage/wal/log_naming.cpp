#include "adapters/storage/wal/log_naming.hpp"

#include <cstdio>

#include "adapters/storage/wal/codec.hpp"

namespace korvane_adapters {

namespace {

// A decimal 64-bit number with at most one leading "+", nothing else.
std::optional<uint64_t> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::optional<uint64_t> stem_number(const std::string& stem) {
  constexpr std::string_view kPrefix = "wal_";
  if (stem.size() <= kPrefix.size() || std::string_view(stem).substr(0, kPrefix.size()) != kPrefix) {
    return std::nullopt;
  }
  return parse_number(std::string_view(stem).substr(kPrefix.size()));
}

}  // namespace

std::string log_file_name(uint64_t sequence) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "wal_%08llu.log", static_cast<unsigned long long>(sequence));
  return buf;
}

bool has_log_extension(const std::filesystem::path& path) { return path.extension() == ".log"; }

std::optional<uint64_t> writer_sequence(const std::filesystem::path& path) {
  std::string stem = path.stem().string();
  if (!valid_utf8(stem)) return std::nullopt;
  return stem_number(stem);
}

uint64_t reader_sequence(const std::filesystem::path& path) {
  return stem_number(path.stem().string()).value_or(0);
}

}  // namespace korvane_adapters
