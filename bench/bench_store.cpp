// Graph store benchmarks: bulk creation, adjacency walks and single-property reads at the scale
// of one million nodes and five million edges. Counters named ns_per_* are nanoseconds per
// operation; edges_from is also compared, in the same run, with iterating a plain std::vector
// of the same (neighbour, edge) pairs (ratio_vs_flat) and a vector of per-node vectors
// (ratio_vs_nested).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "core/graph/lpg/lpg_store.hpp"

namespace {

using namespace korvane_core;
using korvane_common::Value;

constexpr uint64_t kNodes = 1'000'000;
constexpr uint64_t kEdges = 5'000'000;
const EpochId kEpoch(0);

// A counter that prints nanoseconds per operation for `ops` operations per iteration.
benchmark::Counter ns_per(double ops) {
  return benchmark::Counter(ops * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const std::vector<std::pair<NodeId, NodeId>>& edge_endpoints() {
  static const auto endpoints = [] {
    std::vector<std::pair<NodeId, NodeId>> out;
    out.reserve(kEdges);
    std::mt19937_64 rng(42);
    for (uint64_t i = 0; i < kEdges; ++i) out.emplace_back(NodeId(rng() % kNodes), NodeId(rng() % kNodes));
    return out;
  }();
  return endpoints;
}

void add_nodes(LpgStore& store) {
  for (uint64_t i = 0; i < kNodes; ++i) {
    NodeId id = store.create_node_versioned({"Person", "Employee"}, kEpoch, TxId::SYSTEM);
    store.set_node_property(id, "age", Value::int64(static_cast<int64_t>(i % 100)));
    store.set_node_property(id, "score", Value::float64(static_cast<double>(i) * 0.5));
  }
}

void add_edges(LpgStore& store) {
  for (const auto& [src, dst] : edge_endpoints()) store.create_edge_versioned(src, dst, "KNOWS", kEpoch, TxId::SYSTEM);
}

// One shared graph for the read benchmarks, built on first use.
LpgStore& shared_graph() {
  static LpgStore* store = [] {
    auto* s = new LpgStore(LpgStoreConfig{});
    add_nodes(*s);
    add_edges(*s);
    return s;
  }();
  return *store;
}

// create_node_versioned + two set_node_property calls (the direct-call and replay path).
void BM_CreateNodes_SetProperty(benchmark::State& state) {
  for (auto _ : state) {
    auto store = std::make_unique<LpgStore>();
    add_nodes(*store);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["ns_per_node"] = ns_per(kNodes);
}
BENCHMARK(BM_CreateNodes_SetProperty)->Unit(benchmark::kMillisecond)->Iterations(3);

// create_node_versioned + two PropertyStorage::set + one count refresh (create-with-properties).
void BM_CreateNodes_WithProps(benchmark::State& state) {
  const korvane_common::PropertyKey age("age"), score("score");
  for (auto _ : state) {
    auto store = std::make_unique<LpgStore>();
    for (uint64_t i = 0; i < kNodes; ++i) {
      NodeId id = store->create_node_versioned({"Person", "Employee"}, kEpoch, TxId::SYSTEM);
      store->node_properties().set(id, age, Value::int64(static_cast<int64_t>(i % 100)));
      store->node_properties().set(id, score, Value::float64(static_cast<double>(i) * 0.5));
      store->refresh_node_props_count(id);
    }
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["ns_per_node"] = ns_per(kNodes);
}
BENCHMARK(BM_CreateNodes_WithProps)->Unit(benchmark::kMillisecond)->Iterations(3);

// Nodes only, no properties: the cost of the node itself.
void BM_CreateNodes_LabelsOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto store = std::make_unique<LpgStore>();
    for (uint64_t i = 0; i < kNodes; ++i) store->create_node_versioned({"Person", "Employee"}, kEpoch, TxId::SYSTEM);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["ns_per_node"] = ns_per(kNodes);
}
BENCHMARK(BM_CreateNodes_LabelsOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CreateEdges(benchmark::State& state) {
  edge_endpoints();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<LpgStore>();
    for (uint64_t i = 0; i < kNodes; ++i) store->create_node_versioned({"Person"}, kEpoch, TxId::SYSTEM);
    state.ResumeTiming();
    add_edges(*store);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["ns_per_edge"] = ns_per(kEdges);
}
BENCHMARK(BM_CreateEdges)->Unit(benchmark::kMillisecond)->Iterations(2);

// edges_from (buffer form) over every node, against plain vectors of the same pairs.
void BM_EdgesFrom_AllNodes(benchmark::State& state) {
  LpgStore& store = shared_graph();
  std::vector<AdjacencyPair> flat;
  std::vector<std::vector<AdjacencyPair>> nested(kNodes);
  flat.reserve(kEdges);
  for (uint64_t n = 0; n < kNodes; ++n) {
    nested[n] = store.edges_from(NodeId(n), Direction::Outgoing);
    flat.insert(flat.end(), nested[n].begin(), nested[n].end());
  }
  std::vector<AdjacencyPair> buffer;
  double store_s = 0, flat_s = 0, nested_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    uint64_t sum = 0;
    for (uint64_t n = 0; n < kNodes; ++n) {
      store.edges_from(NodeId(n), Direction::Outgoing, buffer);
      for (const auto& [nb, e] : buffer) sum += nb.value ^ e.value;
    }
    benchmark::DoNotOptimize(sum);
    double s = seconds_since(t0);
    store_s += s;
    state.SetIterationTime(s);

    t0 = std::chrono::steady_clock::now();
    uint64_t flat_sum = 0;
    for (const auto& [nb, e] : flat) flat_sum += nb.value ^ e.value;
    benchmark::DoNotOptimize(flat_sum);
    flat_s += seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    uint64_t nested_sum = 0;
    for (const auto& list : nested) {
      for (const auto& [nb, e] : list) nested_sum += nb.value ^ e.value;
    }
    benchmark::DoNotOptimize(nested_sum);
    nested_s += seconds_since(t0);
    if (sum != flat_sum || sum != nested_sum) state.SkipWithError("walks disagree");
  }
  state.counters["ns_per_node"] = ns_per(kNodes);
  state.counters["ns_per_edge"] = ns_per(kEdges);
  state.counters["flat_ns_per_edge"] = benchmark::Counter(flat_s * 1e9 / kEdges / state.iterations());
  state.counters["ratio_vs_flat"] = benchmark::Counter(store_s / flat_s);
  state.counters["ratio_vs_nested"] = benchmark::Counter(store_s / nested_s);
}
BENCHMARK(BM_EdgesFrom_AllNodes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// The copying form, a fresh list per node.
void BM_EdgesFrom_AllNodes_Copying(benchmark::State& state) {
  LpgStore& store = shared_graph();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t n = 0; n < kNodes; ++n) {
      for (const auto& [nb, e] : store.edges_from(NodeId(n), Direction::Outgoing)) sum += nb.value ^ e.value;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["ns_per_node"] = ns_per(kNodes);
}
BENCHMARK(BM_EdgesFrom_AllNodes_Copying)->Unit(benchmark::kMillisecond)->Iterations(5);

// One property of every node through the narrow accessor, the key given as a PropertyKey (as
// an operator holds it) ...
void BM_ReadOneProperty(benchmark::State& state) {
  LpgStore& store = shared_graph();
  const ReadView view = ReadView::at(kEpoch);
  const korvane_common::PropertyKey age("age");
  for (auto _ : state) {
    int64_t sum = 0;
    for (uint64_t n = 0; n < kNodes; ++n) {
      if (auto v = store.node_property(NodeId(n), age, view)) sum += v->as_int64();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["ns_per_node"] = ns_per(kNodes);
}
BENCHMARK(BM_ReadOneProperty)->Unit(benchmark::kMillisecond)->Iterations(5);

// ... and as a plain text, hashed on each call.
void BM_ReadOneProperty_ByText(benchmark::State& state) {
  LpgStore& store = shared_graph();
  const ReadView view = ReadView::at(kEpoch);
  for (auto _ : state) {
    int64_t sum = 0;
    for (uint64_t n = 0; n < kNodes; ++n) {
      if (auto v = store.node_property(NodeId(n), "age", view)) sum += v->as_int64();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["ns_per_node"] = ns_per(kNodes);
}
BENCHMARK(BM_ReadOneProperty_ByText)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same through a full copy, for comparison.
void BM_ReadOneProperty_ViaNodeCopy(benchmark::State& state) {
  LpgStore& store = shared_graph();
  for (auto _ : state) {
    int64_t sum = 0;
    for (uint64_t n = 0; n < kNodes; ++n) {
      if (auto node = store.get_node_at_epoch(NodeId(n), kEpoch)) {
        if (auto v = node->get_property("age")) sum += v->as_int64();
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["ns_per_node"] = ns_per(kNodes);
}
BENCHMARK(BM_ReadOneProperty_ViaNodeCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
