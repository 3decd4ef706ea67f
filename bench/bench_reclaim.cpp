// Deletion and the reader registry: deleting a node as the number of property names in the store
// grows (1, 10,000, 50,000 names; the node has one property, in the newest column); direct
// creates and deletes with and without a transaction left open (whose view holds every deleted
// node back); a small query outside any transaction (which pins its epoch) beside the bare
// pin and unpin it costs. Compare the figures within one run: the 50,000-name delete against the
// 1-name one, the writes with an open transaction against those without, and the pin against
// the query. Last, opening a log of 50,000 property names followed by 20,000 creations and
// deletions of a node holding the newest name, beside the same log without the names.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/database.hpp"
#include "engine/session.hpp"

namespace {

using korvane_common::EpochId;
using korvane_common::NodeId;
using korvane_common::PropertyKey;
using korvane_common::TxId;
using korvane_common::Value;
using korvane_core::LpgStore;
using korvane_engine::Config;
using korvane_engine::KorvaneDB;
using korvane_engine::Properties;

void BM_DeleteNodeAmongPropertyNames(benchmark::State& state) {
  LpgStore store;
  const int64_t names = state.range(0);
  // One node per name, so each name is a column.
  for (int64_t i = 0; i < names; ++i) {
    const NodeId n = store.create_node_versioned({"N"}, store.current_epoch(), TxId::SYSTEM);
    store.set_node_property(n, "name_" + std::to_string(i), Value::int64(i));
  }
  const std::string last = "name_" + std::to_string(names - 1);
  for (auto _ : state) {
    state.PauseTiming();
    const NodeId n = store.create_node_versioned({"N"}, store.current_epoch(), TxId::SYSTEM);
    store.set_node_property(n, last, Value::int64(1));
    state.ResumeTiming();
    if (!store.delete_node_at_epoch(n, store.current_epoch())) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeleteNodeAmongPropertyNames)->Arg(1)->Arg(10000)->Arg(50000)->Unit(benchmark::kNanosecond)->Iterations(20000);

// Direct creates of a node with two properties; with `deleting`, each also deletes the node made
// before it (a steady graph). With range(0) set, a transaction stays open throughout.
void run_direct_writes(benchmark::State& state, bool deleting) {
  auto db = *KorvaneDB::with_config(Config::in_memory());
  korvane_engine::Session open(db->store(), db->tx_manager(), db.get());
  if (state.range(0) != 0 && !open.begin_transaction()) std::abort();
  const std::vector<std::string> labels{"Person"};
  const Value name = Value::string("user_name_0123");
  NodeId previous = NodeId::INVALID;
  int64_t i = 0;
  for (auto _ : state) {
    Properties props;
    props.emplace_back(PropertyKey("name"), name);
    props.emplace_back(PropertyKey("age"), Value::int64(i++ % 100));
    auto made = db->create_node_with_props(labels, std::move(props));
    if (!made) std::abort();
    if (deleting && previous.is_valid() && !db->delete_node(previous)) std::abort();
    previous = *made;
  }
  state.counters["deferred"] = static_cast<double>(db->store()->deferred_deletions());
  state.SetItemsProcessed(state.iterations());
}

void BM_DirectCreateAndDelete(benchmark::State& state) { run_direct_writes(state, true); }
BENCHMARK(BM_DirectCreateAndDelete)->ArgName("open_tx")->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond)->Iterations(300000);

void BM_DirectCreate(benchmark::State& state) { run_direct_writes(state, false); }
BENCHMARK(BM_DirectCreate)->ArgName("open_tx")->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond)->Iterations(1000000);

void BM_SmallQuery(benchmark::State& state) {
  auto db = *KorvaneDB::with_config(Config::in_memory());
  for (int i = 0; i < 10; ++i) (void)db->create_node_with_props(std::vector<std::string>{"P"}, {{PropertyKey("k"), Value::int64(i)}});
  for (auto _ : state) {
    auto result = db->execute("MATCH (n:P) WHERE n.k = 3 RETURN n.k");
    if (!result || result->row_count() != 1) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallQuery)->Unit(benchmark::kMicrosecond);

void BM_PinAndUnpin(benchmark::State& state) {
  LpgStore store;
  for (auto _ : state) {
    LpgStore::ReaderPin pin = store.pin_reader();
    benchmark::DoNotOptimize(pin.epoch());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PinAndUnpin)->Unit(benchmark::kNanosecond);

// A database directory whose log holds `names` property names (one node each), then `cycles`
// creations of a node with the newest name and its deletion; returns the log's size in bytes.
uint64_t write_deletion_log(const std::filesystem::path& dir, int64_t names, int64_t cycles) {
  std::filesystem::remove_all(dir);
  {
    auto db = *KorvaneDB::with_config(Config::persistent(dir));
    const std::vector<std::string> labels{"N"};
    for (int64_t i = 0; i < names; ++i)
      (void)db->create_node_with_props(labels, {{PropertyKey("name_" + std::to_string(i)), Value::int64(i)}});
    const PropertyKey last("name_" + std::to_string(names - 1));
    for (int64_t i = 0; i < cycles; ++i) {
      auto made = db->create_node_with_props(labels, {{last, Value::int64(i)}});
      if (!made || !db->delete_node(*made)) std::abort();
    }
  }
  uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "wal"))
    if (entry.path().extension() == ".log") bytes += entry.file_size();
  return bytes;
}

void BM_OpenLogOfDeletionsAmongNames(benchmark::State& state) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("korvane_bench_reclaim_" + std::to_string(getpid()));
  const uint64_t bytes = write_deletion_log(dir, state.range(0), 20000);
  for (auto _ : state) {
    auto db = KorvaneDB::with_config(Config::persistent(dir));
    if (!db) std::abort();
    benchmark::DoNotOptimize(db->get());
  }
  state.counters["log_mb"] = static_cast<double>(bytes) / (1 << 20);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenLogOfDeletionsAmongNames)->ArgName("names")->Arg(1)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
