// The memory budget of one open database: how many bytes it may use, three warning thresholds
// derived from that budget and an optional spill directory. Built once per opening and never
// changed; nothing registers a memory user or writes to the spill directory yet, so the
// consumer list stays empty. Every floating-point product is truncated and clamped into the
// 64-bit unsigned range (negative or NaN -> 0, too large -> UINT64_MAX).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

namespace korvane_common {

// A memory user the budget would track, held through shared handles. No type implements it yet.
class MemoryConsumer {
 public:
  virtual ~MemoryConsumer() = default;
};

// `value` truncated toward zero into [0, UINT64_MAX]: negative values and NaN give 0, values at
// or beyond 2^64 (including +inf) give UINT64_MAX. A plain cast would be undefined there.
uint64_t saturating_u64(double value);

struct BufferManagerConfig {
  // What "the machine's memory" stands for when /proc/meminfo gives no answer: 1 GiB.
  static constexpr uint64_t kFallbackSystemMemory = 1073741824;
  static constexpr double kDefaultBudgetFraction = 0.75;
  static constexpr std::array<double, 3> kDefaultThresholdFractions{0.70, 0.85, 0.95};

  uint64_t budget = 0;  // bytes
  std::optional<std::filesystem::path> spill_dir;
  std::array<double, 3> threshold_fractions = kDefaultThresholdFractions;

  // The machine's total memory in bytes, from "/proc/meminfo"; never fails.
  static uint64_t detect_system_memory();
  // The same from another file: kFallbackSystemMemory when it cannot be read.
  static uint64_t detect_system_memory_from(const std::filesystem::path& meminfo);
  // The same from the file's whole contents: the first "MemTotal:" line whose second
  // whitespace-separated field is a decimal u64 (one leading "+" allowed), times 1024 with
  // saturation; kFallbackSystemMemory when the text is not UTF-8 or no line qualifies.
  static uint64_t parse_meminfo(std::string_view text);

  // The default budget for a machine with `system_memory` bytes: 75 % of it, truncated.
  static uint64_t default_budget(uint64_t system_memory);

  // The settings a database opens with: budget = `memory_limit` unchanged, else 75 % of the
  // detected memory (the file is read only then); spill_dir = `spill_path`, else
  // `database_path` / "spill", else none. Nothing is created on disk.
  static BufferManagerConfig for_database(std::optional<uint64_t> memory_limit,
                                          std::optional<std::filesystem::path> spill_path,
                                          const std::optional<std::filesystem::path>& database_path);
};

class BufferManager {
 public:
  // Computes thresholds_[i] = budget × threshold_fractions[i]; starts with no consumers.
  explicit BufferManager(BufferManagerConfig config);

  BufferManager(const BufferManager&) = delete;
  BufferManager& operator=(const BufferManager&) = delete;

  const BufferManagerConfig& config() const { return config_; }
  // Byte amounts at 70 %, 85 % and 95 % of the budget (with the default fractions), in that order.
  const std::array<uint64_t, 3>& thresholds() const { return thresholds_; }
  size_t consumer_count() const;

 private:
  BufferManagerConfig config_;
  mutable std::shared_mutex consumers_mutex_;
  std::vector<std::shared_ptr<MemoryConsumer>> consumers_;  // guarded by consumers_mutex_
  std::array<uint64_t, 3> thresholds_{};
};

}  // namespace korvane_common
