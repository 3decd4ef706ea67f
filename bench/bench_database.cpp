// Database-level benchmarks: direct writes through KorvaneDB (in memory and with the log on),
// INSERT queries through execute against create_node for the same node (in memory and with the
// log; ratio_vs_create_node),
// opening a database whose log holds about 100 MB of committed direct writes, and opening the
// crafted logs (about 1 MB each, tests/cpp/adapters/wal/crafted_logs.hpp) against opening an
// ordinary log of the same size, in time and in peak memory; and the log that churn leaves
// (400k creations and deletions, and a 100k-node / 1M-edge graph) opened with and without the
// compaction at close, side by side (log_mb: the log's size when opened); and create/delete
// pairs on 1 and 4 threads with the compaction while open against the same without it
// (longest_pause_us: the longest time a compaction held the writers; log_mb: the log at the end).
// items_per_second counts direct write calls; bytes_per_second in the open benchmarks is log
// bytes; peak_rss_mb is the growth of the process's peak resident size during one opening.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "adapters/storage/wal/wal_recovery.hpp"
#include "engine/database.hpp"
#include "tests/cpp/adapters/wal/crafted_logs.hpp"

namespace {

using korvane_common::NodeId;
using korvane_common::PropertyKey;
using korvane_common::Value;
using korvane_engine::Config;
using korvane_engine::KorvaneDB;
using korvane_engine::Properties;
namespace fs = std::filesystem;

fs::path fresh_dir(const char* name) {
  fs::path dir = fs::temp_directory_path() / (std::string("korvane_bench_db_") + name + "_" + std::to_string(getpid()));
  fs::remove_all(dir);
  return dir;
}

uint64_t log_size(const fs::path& dir) {
  uint64_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(dir / "wal"))
    if (entry.path().extension() == ".log") bytes += entry.file_size();
  return bytes;
}

const std::vector<std::string> kLabels{"Person"};

// create_node(["Person"], {"name": ..., "age": ...}) as the Python layer issues it.
void create_person(KorvaneDB& db, int64_t i, const Value& name) {
  Properties props;
  props.reserve(2);
  props.emplace_back(PropertyKey("name"), name);
  props.emplace_back(PropertyKey("age"), Value::int64(i % 100));
  if (!db.create_node_with_props(kLabels, std::move(props))) std::abort();
}

void run_creates(benchmark::State& state, const Config& config) {
  auto db = *KorvaneDB::with_config(config);
  const Value name = Value::string("user_name_0123");
  int64_t i = 0;
  for (auto _ : state) create_person(*db, i++, name);
  state.SetItemsProcessed(state.iterations());
}

void BM_CreateNodeInMemory(benchmark::State& state) { run_creates(state, Config::in_memory()); }
BENCHMARK(BM_CreateNodeInMemory)->Unit(benchmark::kNanosecond)->Iterations(1000000);

void BM_CreateNodeWithLog(benchmark::State& state) {
  const fs::path dir = fresh_dir("create");
  run_creates(state, Config::persistent(dir));
  fs::remove_all(dir);
}
BENCHMARK(BM_CreateNodeWithLog)->Unit(benchmark::kNanosecond)->Iterations(1000000)->UseRealTime();

void BM_CreateEdgeWithLog(benchmark::State& state) {
  const fs::path dir = fresh_dir("edges");
  {
    auto db = *KorvaneDB::with_config(Config::persistent(dir));
    constexpr uint64_t kNodes = 100000;
    for (uint64_t i = 0; i < kNodes; ++i) (void)db->create_node(kLabels);
    uint64_t x = 88172645463325252ull;
    for (auto _ : state) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      Properties props;
      props.emplace_back(PropertyKey("weight"), Value::float64(static_cast<double>(x % 1000) / 10));
      if (!db->create_edge_with_props(NodeId(x % kNodes), NodeId((x >> 20) % kNodes), "KNOWS", std::move(props)))
        std::abort();
    }
    state.SetItemsProcessed(state.iterations());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_CreateEdgeWithLog)->Unit(benchmark::kNanosecond)->Iterations(1000000)->UseRealTime();

// ---- INSERT through execute against the direct call ----

// Each iteration makes kInserts nodes with one INSERT query each, then the same nodes with
// create_node_with_props, on the same database; reported: us per query, us per direct call and
// their ratio.
void run_inserts(benchmark::State& state, const Config& config) {
  constexpr int kInserts = 2000;
  auto db = *KorvaneDB::with_config(config);
  const Value name = Value::string("user_name_0123");
  double query_s = 0, direct_s = 0;
  int64_t i = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < kInserts; ++k) {
      if (!db->execute("INSERT (n:Person {name: 'user_name_0123', age: 42})")) std::abort();
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int k = 0; k < kInserts; ++k) create_person(*db, i++, name);
    auto t2 = std::chrono::steady_clock::now();
    query_s += std::chrono::duration<double>(t1 - t0).count();
    direct_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations()) * kInserts;
  state.counters["us_per_query"] = query_s * 1e6 / n;
  state.counters["us_per_direct_call"] = direct_s * 1e6 / n;
  state.counters["ratio_vs_create_node"] = query_s / direct_s;
}

void BM_InsertQueryInMemory(benchmark::State& state) { run_inserts(state, Config::in_memory()); }
BENCHMARK(BM_InsertQueryInMemory)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_InsertQueryWithLog(benchmark::State& state) {
  const fs::path dir = fresh_dir("insert");
  run_inserts(state, Config::persistent(dir));
  fs::remove_all(dir);
}
BENCHMARK(BM_InsertQueryWithLog)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// Opening replays the log: about 100 MB of committed creations with two properties each.
void BM_OpenReplays100MB(benchmark::State& state) {
  const fs::path dir = fresh_dir("open");
  uint64_t log_bytes = 0;
  {
    auto db = *KorvaneDB::with_config(Config::persistent(dir));
    const Value name = Value::string("user_name_0123");
    for (int64_t i = 0; log_bytes < (100ull << 20); ++i) {
      create_person(*db, i, name);
      if (i % 100000 == 0) log_bytes = log_size(dir);
    }
    (void)db->close();
  }
  log_bytes = log_size(dir);
  size_t nodes = 0;
  for (auto _ : state) {
    auto db = *KorvaneDB::with_config(Config::persistent(dir));
    nodes = db->store()->node_count();
    benchmark::DoNotOptimize(nodes);
    state.PauseTiming();
    db.reset();  // closing appends a commit and a checkpoint; not part of the measurement
    state.ResumeTiming();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log_bytes));
  fs::remove_all(dir);
}
BENCHMARK(BM_OpenReplays100MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ---- crafted logs ----

// The process's peak resident size in KiB (VmHWM), after resetting it to the current size.
uint64_t read_status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Opens the database at dir once per iteration, recording the time and the growth of the peak
// resident size; the closing that follows each (a commit and a checkpoint, a few bytes) is not
// timed.
void open_repeatedly(benchmark::State& state, const fs::path& dir, uint64_t log_bytes) {
  double peak_mb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uint64_t before = read_status_kib("VmRSS:");
    reset_peak_rss();
    state.ResumeTiming();
    {
      auto db = KorvaneDB::with_config(Config::persistent(dir));
      if (!db) std::abort();
      benchmark::DoNotOptimize(db->get());
      state.PauseTiming();
      peak_mb = std::max(peak_mb, static_cast<double>(read_status_kib("VmHWM:") - before) / 1024);
    }
    state.ResumeTiming();
  }
  state.counters["peak_rss_mb"] = peak_mb;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log_bytes));
}

// A database directory whose log is the crafted log state.range(0) (an index into
// kCraftedLogs) at full size; `bytes` is its size.
fs::path crafted_database(benchmark::State& state, uint64_t& bytes) {
  const auto& shape = wal_test::kCraftedLogs[state.range(0)];
  state.SetLabel(shape.name);
  const fs::path dir = fresh_dir(shape.name);
  const std::string log = wal_test::crafted_log(shape.kind, shape.full_count);
  fs::create_directories(dir / "wal");
  std::ofstream(dir / "wal" / "wal_00000000.log", std::ios::binary).write(log.data(), static_cast<std::streamsize>(log.size()));
  bytes = log.size();
  return dir;
}

void BM_OpenCraftedLog(benchmark::State& state) {
  uint64_t bytes = 0;
  const fs::path dir = crafted_database(state, bytes);
  open_repeatedly(state, dir, bytes);
  fs::remove_all(dir);
}
BENCHMARK(BM_OpenCraftedLog)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The reading and decoding part alone: recovery handing each record to a sink that drops it.
void BM_RecoverCraftedLogOnly(benchmark::State& state) {
  uint64_t bytes = 0;
  const fs::path dir = crafted_database(state, bytes);
  for (auto _ : state) {
    auto r = korvane_adapters::WalRecovery(dir / "wal").recover([](korvane_adapters::WalRecord& r) { benchmark::DoNotOptimize(&r); });
    if (!r) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  fs::remove_all(dir);
}
BENCHMARK(BM_RecoverCraftedLogOnly)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: an ordinary log of about the same size (node creations with two properties).
void BM_OpenOrdinary1MB(benchmark::State& state) {
  const fs::path dir = fresh_dir("ordinary");
  {
    auto db = *KorvaneDB::with_config(Config::persistent(dir));
    const Value name = Value::string("user_name_0123");
    for (int64_t i = 0; i % 256 != 0 || log_size(dir) < (1ull << 20); ++i) create_person(*db, i, name);
  }
  open_repeatedly(state, dir, log_size(dir));
  fs::remove_all(dir);
}
BENCHMARK(BM_OpenOrdinary1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- compaction ----

// A database left by 400k creations each deleted again (state.range(1) == 0), or by a 100k-node
// / 1M-edge graph (== 1), closed with compaction off (state.range(0) == 0) or on (== 1), then
// opened once per iteration.
void BM_OpenAfterClose(benchmark::State& state) {
  const bool compact = state.range(0) == 1;
  const bool graph = state.range(1) == 1;
  state.SetLabel(std::string(graph ? "graph_100k_1m" : "churn_400k") + (compact ? "/compacted" : "/uncompacted"));
  const fs::path dir = fresh_dir(graph ? "graph" : "churn");
  Config config = Config::persistent(dir);
  config.wal_compaction_min_size = compact ? (4ull << 20) : UINT64_MAX;
  {
    auto db = *KorvaneDB::with_config(config);
    if (graph) {
      std::vector<NodeId> nodes;
      for (int i = 0; i < 100000; ++i) nodes.push_back(*db->create_node(kLabels));
      uint64_t x = 88172645463325252ull;  // xorshift, fixed seed
      for (int i = 0; i < 1000000; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        if (!db->create_edge(nodes[x % nodes.size()], nodes[(x >> 20) % nodes.size()], "KNOWS")) std::abort();
      }
    } else {
      for (int i = 0; i < 400000; ++i) {
        auto id = db->create_node(kLabels);
        if (!id || !db->delete_node(*id)) std::abort();
      }
    }
    if (!db->close()) std::abort();
  }
  const uint64_t bytes = log_size(dir);
  for (auto _ : state) {
    auto db = KorvaneDB::with_config(config);
    if (!db) std::abort();
    benchmark::DoNotOptimize(db->get());
    state.PauseTiming();
    db->reset();  // the close (a commit, a checkpoint, perhaps a compaction) is not timed
    state.ResumeTiming();
  }
  state.counters["log_mb"] = static_cast<double>(bytes) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  fs::remove_all(dir);
}
BENCHMARK(BM_OpenAfterClose)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// 400k create/delete pairs (nothing stays alive) split over state.range(1) threads, with the
// log compacted while open (range(0) = 1) or only at the close (0).
void BM_ChurnWhileOpen(benchmark::State& state) {
  constexpr int64_t kPairs = 400000;
  const bool compact = state.range(0) == 1;
  const int threads = static_cast<int>(state.range(1));
  const fs::path dir = fresh_dir("churn_open");
  Config config = Config::persistent(dir);
  config.wal_compact_while_open = compact;
  auto db = *KorvaneDB::with_config(config);
  for (auto _ : state) {
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&] {
        for (int64_t i = 0; i < kPairs / threads; ++i) {
          auto id = db->create_node(kLabels);
          if (!id || !db->delete_node(*id)) std::abort();
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
  state.counters["longest_pause_us"] = static_cast<double>(db->wal()->longest_compaction_pause_us());
  state.counters["log_mb"] = static_cast<double>(log_size(dir)) / (1 << 20);
  db.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_ChurnWhileOpen)
    ->ArgsProduct({{0, 1}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
