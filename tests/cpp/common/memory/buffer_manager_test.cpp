/*
 * Pins down how a memory budget is chosen and split: text in the form of /proc/meminfo becomes a
 * byte count, three quarters of that becomes the default budget, and a manager turns a budget into
 * three thresholds. The arithmetic goes through doubles, so the tables lean on truncation, on
 * rounding near 2^64 and on clamping. Input that can't be read or parsed ends in one fixed
 * fallback instead of an error. Tests that need real paths share a fixture that gives each test
 * its own directory.
 */
#include "common/memory/buffer_manager.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace korvane_common {
namespace {

// 2^30 bytes. It is expected both when a file can't be read and when its text has no usable line,
// so a caller can't tell the two apart.
constexpr uint64_t kFallback = 1073741824;

// Converting a double outside the uint64_t range, or a NaN, is undefined in C++, so the clamping
// has to be decided before the cast. NaN fails every ordered comparison and needs a defined result
// too: it goes to 0, with the negatives.
TEST(SaturatingU64, truncates_toward_zero_and_clamps_out_of_range_values) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double in;
    uint64_t out;
  } cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {0.9, 0},
      {1.9, 1},
      {-0.5, 0},
      {-1e300, 0},
      {-kInf, 0},
      {std::nan(""), 0},
      {9007199254740993.0, 9007199254740992},        // 2^53 + 1 rounds to 2^53 as a double
      {18446744073709549568.0, 18446744073709549568ULL},  // the largest double below 2^64
      {18446744073709551616.0, UINT64_MAX},           // 2^64
      {1e300, UINT64_MAX},
      {kInf, UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_u64(c.in), c.out) << c.in;
}

// A line qualifies when it begins with "MemTotal:" and its second white-space field is decimal
// digits, with at most one leading plus, that fit in 64 bits. The unit is not checked: "MemTotal:
// 5" without kB still gives 5 * 1024 = 5120. A line that fails is passed over and the search goes
// on, but invalid UTF-8 anywhere rejects the whole text.
TEST(ParseMeminfo, takes_the_first_well_formed_memtotal_line_times_1024) {
  const struct {
    // A std::string rather than a char pointer, so that the row with an embedded NUL keeps the
    // bytes after it; that row passes its length, 16, explicitly.
    std::string text;
    uint64_t bytes;
  } cases[] = {
      {"MemTotal:       16314164 kB\nMemFree:         1234 kB\n", 16314164ULL * 1024},
      {"MemFree: 1 kB\nMemTotal: 2 kB", 2048},  // not necessarily the first line; no final line feed
      {"MemTotal:\nMemTotal: 2048 kB\n", 2048 * 1024},  // no number: the later line is used
      {"MemTotal: abc kB\nMemTotal: 4 kB\n", 4096},
      {"MemTotal: -5 kB\nMemTotal: 8 kB\n", 8192},
      {"MemTotal: 5 kB\nMemTotal: 9 kB\n", 5120},  // the first qualifying line wins
      {"MemTotal: +7 kB\n", 7168},
      {"MemTotal:\t5 kB\r\n", 5120},
      {"MemTotal: 5\r\n", 5120},
      {"MemTotal:\xC2\xA0" "5 kB\n", 5120},       // U+00A0 is white space
      {"MemTotal: \xE3\x80\x80" "5 kB\n", 5120},  // so is U+3000
      {"MemTotal:x 5 kB\n", 5120},  // the line only has to begin with "MemTotal:"
      {"MemTotal: 0 kB\n", 0},
      {"MemTotal: 18014398509481983 kB\n", 18014398509481983ULL * 1024},  // the largest exact product
      {"MemTotal: 18014398509481984 kB\n", UINT64_MAX},  // x1024 would wrap: saturates
      {"MemTotal: 18446744073709551615 kB\n", UINT64_MAX},
      {"MemTotal: 18446744073709551616 kB\nMemTotal: 1 kB\n", 1024},  // beyond u64: line passed over
      // No qualifying line at all.
      {"", kFallback},
      {"MemFree: 5 kB\n", kFallback},
      {"MemTotal:\n", kFallback},
      {"MemTotal:5 kB\n", kFallback},  // the second field is "kB"
      {"MemTotal: 5kB\n", kFallback},
      {"MemTotal: ++7 kB\n", kFallback},
      {"MemTotal: + kB\n", kFallback},
      {"MemTotal: 0x10 kB\n", kFallback},
      {"MemTotal: 1.5 kB\n", kFallback},
      {" MemTotal: 5 kB\n", kFallback},
      {"memtotal: 5 kB\n", kFallback},
      {"MemTotal 5 kB\n", kFallback},
      {std::string("MemTotal: 5\0 kB\n", 16), kFallback},
      // Not UTF-8: the whole text is rejected, however good its lines are.
      {"MemTotal: 5 kB\n\xFF\n", kFallback},
      {"MemTotal: 5 kB\n\xC0\xAF\n", kFallback},      // overlong "/"
      {"MemTotal: 5 kB\n\xED\xA0\x80\n", kFallback},  // a surrogate
      {"MemTotal: 5 kB\n\xF4\x90\x80\x80\n", kFallback},  // above U+10FFFF
      {"MemTotal: 5 kB\n\xE2\x82", kFallback},  // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(BufferManagerConfig::parse_meminfo(c.text), c.bytes) << c.text;
}

// The aliases below reuse this fixture under other names, which gives each group of tests its own
// suite name in the results.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvane_memory_XXXXXX").string();
    // mkdtemp writes the generated name over the six X characters in place, so it needs the
    // string's own writable buffer, and dir_ can be set only after it succeeds.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

using DetectSystemMemory = TempDir;

TEST_F(DetectSystemMemory, unreadable_file_gives_one_gibibyte) {
  EXPECT_EQ(BufferManagerConfig::detect_system_memory_from(dir_ / "missing"), kFallback);
  // On Linux a directory can be opened for reading and fails only at the read, so this covers a
  // later failure than the missing path does.
  EXPECT_EQ(BufferManagerConfig::detect_system_memory_from(dir_), kFallback);  // a directory
}

TEST_F(DetectSystemMemory, reads_the_whole_file) {
  const std::filesystem::path file = dir_ / "meminfo";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next line reads it. The MemTotal line starts at byte 10001.
  std::ofstream(file) << std::string(10000, 'x') << "\nMemTotal: 3 kB\n";  // beyond one read
  EXPECT_EQ(BufferManagerConfig::detect_system_memory_from(file), 3072u);
}

TEST_F(DetectSystemMemory, proc_meminfo_is_the_source) {
  EXPECT_EQ(BufferManagerConfig::detect_system_memory(),
            BufferManagerConfig::detect_system_memory_from("/proc/meminfo"));
  // Holds on a machine without the file as well, since the fallback is above zero.
  EXPECT_GT(BufferManagerConfig::detect_system_memory(), 0u);
}

// Each threshold is budget times fraction, cut rather than rounded: 768768 * 0.70 = 538137.6 gives
// 538137. UINT64_MAX becomes 2^64 as a double, and the products then show the nearest double to
// each fraction, so exact integer arithmetic would give other digits in that row.
TEST(BufferManager, thresholds_are_truncated_fractions_of_the_budget) {
  const struct {
    uint64_t budget;
    std::array<uint64_t, 3> thresholds;
  } cases[] = {
      {1000, {700, 850, 950}},
      {805306368, {563714457, 684510412, 765041049}},  // the default budget without meminfo
      {768768, {538137, 653452, 730329}},              // the default budget for "MemTotal: 1001 kB"
      {0, {0, 0, 0}},
      {UINT64_MAX, {12912720851596685312ULL, 15679732462653118464ULL, 17524406870024073216ULL}},
  };
  for (const auto& c : cases) {
    BufferManagerConfig config;
    config.budget = c.budget;
    const BufferManager manager(config);
    EXPECT_EQ(manager.thresholds(), c.thresholds) << c.budget;
    EXPECT_EQ(manager.config().budget, c.budget);
    EXPECT_EQ(manager.consumer_count(), 0u);
  }
}

// With the budget at 2^64 as a double, the products are 2^65, -2^64 and NaN, which saturate to
// UINT64_MAX, 0 and 0. The fractions are not required to be in range or in ascending order.
TEST(BufferManager, absurd_fractions_are_clamped) {
  BufferManagerConfig config;
  config.budget = UINT64_MAX;
  config.threshold_fractions = {2.0, -1.0, std::nan("")};
  EXPECT_EQ(BufferManager(config).thresholds(), (std::array<uint64_t, 3>{UINT64_MAX, 0, 0}));
}

TEST(BufferManagerConfig, default_budget_is_three_quarters_truncated) {
  EXPECT_EQ(BufferManagerConfig::default_budget(kFallback), 805306368u);
  // 1001 * 1024 = 1025024, and three quarters of that is exactly 768768.
  EXPECT_EQ(BufferManagerConfig::default_budget(BufferManagerConfig::parse_meminfo("MemTotal: 1001 kB\n")), 768768u);
  EXPECT_EQ(BufferManagerConfig::default_budget(3), 2u);
  EXPECT_EQ(BufferManagerConfig::default_budget(0), 0u);
  // This is 3 * 2^62, the result of going through a double. Integer arithmetic on UINT64_MAX would
  // truncate to one less.
  EXPECT_EQ(BufferManagerConfig::default_budget(UINT64_MAX), 13835058055282163712ULL);
}

using ForDatabase = TempDir;

// Only an absent limit selects the default. Zero is a limit like any other and gives a budget of
// 0, so the two must not be merged into one "unset" value.
TEST_F(ForDatabase, configured_limit_is_used_unchanged_else_three_quarters_of_the_machine) {
  EXPECT_EQ(BufferManagerConfig::for_database(1000, std::nullopt, std::nullopt).budget, 1000u);
  EXPECT_EQ(BufferManagerConfig::for_database(0, std::nullopt, std::nullopt).budget, 0u);
  EXPECT_EQ(BufferManagerConfig::for_database(UINT64_MAX, std::nullopt, std::nullopt).budget, UINT64_MAX);
  EXPECT_EQ(BufferManagerConfig::for_database(std::nullopt, std::nullopt, std::nullopt).budget,
            BufferManagerConfig::default_budget(BufferManagerConfig::detect_system_memory()));
  const BufferManagerConfig config = BufferManagerConfig::for_database(1000, std::nullopt, std::nullopt);
  EXPECT_EQ(config.threshold_fractions, (std::array<double, 3>{0.70, 0.85, 0.95}));
}

// The second argument is the configured spill path and the third the database path. The configured
// path wins when both are given and is used as it stands; only the database path gets "spill"
// appended.
TEST_F(ForDatabase, spill_dir_is_the_configured_path_else_under_the_database_path_else_none) {
  EXPECT_EQ(BufferManagerConfig::for_database(1000, std::nullopt, std::nullopt).spill_dir, std::nullopt);
  EXPECT_EQ(BufferManagerConfig::for_database(1000, dir_ / "elsewhere", dir_).spill_dir, dir_ / "elsewhere");
  EXPECT_EQ(BufferManagerConfig::for_database(1000, dir_ / "elsewhere", std::nullopt).spill_dir,
            dir_ / "elsewhere");
  EXPECT_EQ(BufferManagerConfig::for_database(1000, std::nullopt, dir_).spill_dir, dir_ / "spill");
  // Recorded only: nothing is created.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "spill"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
}

}  // namespace
}  // namespace korvane_common
