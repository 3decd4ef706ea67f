/*
 * Turns an explicit limit or the machine's memory size into a byte budget and its three
 * thresholds. Without a limit, for_database reads the meminfo text whole, parses the total out of
 * it and scales that by the default fraction. A file that can't be opened, read or parsed yields
 * the fallback size instead of an error. The finished config then moves into a BufferManager,
 * which derives its thresholds once, in the constructor.
 */
#include "common/memory/buffer_manager.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include "common/utils/text.hpp"

namespace korvane_common {

namespace {

// The Unicode White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The second field of `line` split at runs of white space; empty when there is none. `line` is
// valid UTF-8.
std::string_view second_field(std::string_view line) {
  size_t i = 0;
  char32_t cp = 0;
  // Moves i over characters while their white-space-ness equals `space`.
  const auto skip = [&](bool space) {
    while (i < line.size()) {
      const size_t len = decode_utf8(line, i, cp);
      if (is_white_space(cp) != space) break;
      i += len;
    }
  };
  skip(true);
  skip(false);  // the first field
  skip(true);
  const size_t start = i;
  skip(false);
  // With no second field, start equals line.size(), which substr accepts and answers with an empty
  // view.
  return line.substr(start, i - start);
}

// Reads until read() returns 0 rather than asking for the size first, since files under /proc
// report a size of 0. An error midway drops the text gathered so far, so a cut-off number is never
// parsed.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

uint64_t saturating_u64(double value) {
  // Written so that NaN fails the first test.
  if (!(value > 0.0)) return 0;
  // UINT64_MAX has no exact double, but 2^64 does, so >= against it catches the first value the
  // cast below could not hold.
  if (value >= 18446744073709551616.0) return UINT64_MAX;  // 2^64
  return static_cast<uint64_t>(value);
}

uint64_t BufferManagerConfig::detect_system_memory() { return detect_system_memory_from("/proc/meminfo"); }

uint64_t BufferManagerConfig::detect_system_memory_from(const std::filesystem::path& meminfo) {
  const std::optional<std::string> text = read_whole_file(meminfo);
  return text ? parse_meminfo(*text) : kFallbackSystemMemory;
}

uint64_t BufferManagerConfig::parse_meminfo(std::string_view text) {
  // second_field decodes without checking, so the whole text is validated first; one bad byte on
  // any line gives the fallback.
  if (!valid_utf8(text)) return kFallbackSystemMemory;
  constexpr std::string_view kPrefix = "MemTotal:";
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Advanced before the first continue, so skipped lines cannot stall the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(kPrefix)) continue;
    // "MemTotal: 16384 kB" gives 16384, hence 16777216 bytes; the unit is not examined.
    const std::optional<uint64_t> kib = parse_decimal_u64(second_field(line));
    if (!kib) continue;
    // An absurd figure must not wrap around to a small budget.
    return *kib > UINT64_MAX / 1024 ? UINT64_MAX : *kib * 1024;
  }
  return kFallbackSystemMemory;
}

uint64_t BufferManagerConfig::default_budget(uint64_t system_memory) {
  return saturating_u64(static_cast<double>(system_memory) * kDefaultBudgetFraction);
}

BufferManagerConfig BufferManagerConfig::for_database(std::optional<uint64_t> memory_limit,
                                                      std::optional<std::filesystem::path> spill_path,
                                                      const std::optional<std::filesystem::path>& database_path) {
  BufferManagerConfig config;
  // Tests presence, not value: a limit of 0 stays a budget of 0.
  config.budget = memory_limit ? *memory_limit : default_budget(detect_system_memory());
  if (spill_path) {
    config.spill_dir = std::move(spill_path);
  } else if (database_path) {
    config.spill_dir = *database_path / "spill";
  }
  return config;
}

BufferManager::BufferManager(BufferManagerConfig config) : config_(std::move(config)) {
  for (size_t i = 0; i < thresholds_.size(); ++i) {
    // Reads config_, because the parameter has already been moved from.
    thresholds_[i] = saturating_u64(static_cast<double>(config_.budget) * config_.threshold_fractions[i]);
  }
}

size_t BufferManager::consumer_count() const {
  std::shared_lock lock(consumers_mutex_);
  return consumers_.size();
}

}  // namespace korvane_common
