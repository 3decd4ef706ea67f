// Deletion and the reader registry: deleting a node as the number of property names in the store
// grows (1, 10,000, 50,000 names; the node has one property, in the newest column); direct
// creates and deletes with and without a transaction left open (whose view holds every deleted
// node back); a small query outside any transaction (which pins its epoch) beside the bare
// pin and unpin it costs. Compare the figures within one run: the 50,000-name delete against the
// 1-name one, the writes with an open transaction against those without, and the pin against
// the query.
#include <benchmark/benchmark.h>

#include <cstdlib>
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

}  // namespace
