// Database-level benchmarks: direct writes through KorvaneDB (in memory and with the log on) and
// opening a database whose log holds about 100 MB of committed direct writes.
// items_per_second counts direct write calls; bytes_per_second in the open benchmark is log bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/database.hpp"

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

}  // namespace
