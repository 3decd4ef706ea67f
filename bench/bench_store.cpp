// Graph store benchmarks: bulk creation, adjacency walks and single-property reads at the scale
// of one million nodes and five million edges. Counters named ns_per_* are nanoseconds per
// operation. The adjacency walks are compared, in the same run, with iterating the same
// (neighbour, edge) pairs held in plain vectors: one flat vector (ratio_vs_flat), a vector per
// node copied in node order so that the lists sit one after the other (ratio_vs_nested), and a
// vector per node grown edge by edge as the store's lists are (ratio_vs_grown).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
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

// What the database's create-with-properties call does for each node once the log is written:
// reserve_node_id, create_node_with_id, two PropertyStorage::set and one count refresh.
void BM_CreateNodes_DatabasePath(benchmark::State& state) {
  const std::vector<std::string> labels{"Person", "Employee"};
  const korvane_common::PropertyKey age("age"), score("score");
  for (auto _ : state) {
    auto store = std::make_unique<LpgStore>();
    for (uint64_t i = 0; i < kNodes; ++i) {
      NodeId id = store->reserve_node_id();
      store->create_node_with_id(id, labels);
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
BENCHMARK(BM_CreateNodes_DatabasePath)->Unit(benchmark::kMillisecond)->Iterations(3);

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
    // Pool slots held per live entry: the layout's memory beside the 16 bytes an entry needs.
    const auto f = store->forward_adjacency().footprint();
    state.counters["slots_per_entry"] = static_cast<double>(f.pool_slots) / static_cast<double>(f.entries);
    store.reset();
    state.ResumeTiming();
  }
  state.counters["ns_per_edge"] = ns_per(kEdges);
}
BENCHMARK(BM_CreateEdges)->Unit(benchmark::kMillisecond)->Iterations(2);

// The outgoing pairs of the shared graph in three plain layouts, and the time each takes to walk.
struct PlainAdjacency {
  std::vector<AdjacencyPair> flat;
  std::vector<std::vector<AdjacencyPair>> nested;  // copied node by node: lists back to back
  std::vector<std::vector<AdjacencyPair>> grown;   // grown edge by edge, as the store's lists

  explicit PlainAdjacency(const LpgStore& store) : nested(kNodes), grown(kNodes) {
    flat.reserve(kEdges);
    const auto& ends = edge_endpoints();
    for (uint64_t e = 0; e < kEdges; ++e) grown[ends[e].first.value].emplace_back(ends[e].second, EdgeId(e));
    for (uint64_t n = 0; n < kNodes; ++n) {
      nested[n] = store.edges_from(NodeId(n), Direction::Outgoing);
      flat.insert(flat.end(), nested[n].begin(), nested[n].end());
    }
  }

  static uint64_t walk(const std::vector<std::vector<AdjacencyPair>>& lists) {
    uint64_t sum = 0;
    for (const auto& list : lists) {
      for (const auto& [nb, e] : list) sum += nb.value ^ e.value;
    }
    return sum;
  }
};

// Times f() and the three plain walks once each, in the same iteration, and checks they agree.
struct WalkTimes {
  double store_s = 0, flat_s = 0, nested_s = 0, grown_s = 0;

  template <class F>
  double run(benchmark::State& state, const PlainAdjacency& plain, F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    const uint64_t sum = f();
    benchmark::DoNotOptimize(sum);
    const double s = seconds_since(t0);
    store_s += s;

    t0 = std::chrono::steady_clock::now();
    uint64_t flat_sum = 0;
    for (const auto& [nb, e] : plain.flat) flat_sum += nb.value ^ e.value;
    benchmark::DoNotOptimize(flat_sum);
    flat_s += seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    const uint64_t nested_sum = PlainAdjacency::walk(plain.nested);
    benchmark::DoNotOptimize(nested_sum);
    nested_s += seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    const uint64_t grown_sum = PlainAdjacency::walk(plain.grown);
    benchmark::DoNotOptimize(grown_sum);
    grown_s += seconds_since(t0);

    if (sum != flat_sum || sum != nested_sum || sum != grown_sum) state.SkipWithError("walks disagree");
    return s;
  }

  void report(benchmark::State& state) const {
    state.counters["ns_per_node"] = ns_per(kNodes);
    state.counters["ns_per_edge"] = ns_per(kEdges);
    state.counters["flat_ns_per_edge"] = benchmark::Counter(flat_s * 1e9 / kEdges / state.iterations());
    state.counters["ratio_vs_flat"] = benchmark::Counter(store_s / flat_s);
    state.counters["ratio_vs_nested"] = benchmark::Counter(store_s / nested_s);
    state.counters["ratio_vs_grown"] = benchmark::Counter(store_s / grown_s);
  }
};

// edges_from (buffer form) over every node, against plain vectors of the same pairs.
void BM_EdgesFrom_AllNodes(benchmark::State& state) {
  LpgStore& store = shared_graph();
  const PlainAdjacency plain(store);
  std::vector<AdjacencyPair> buffer;
  WalkTimes times;
  for (auto _ : state) {
    state.SetIterationTime(times.run(state, plain, [&] {
      uint64_t sum = 0;
      for (uint64_t n = 0; n < kNodes; ++n) {
        store.edges_from(NodeId(n), Direction::Outgoing, buffer);
        for (const auto& [nb, e] : buffer) sum += nb.value ^ e.value;
      }
      return sum;
    }));
  }
  times.report(state);
}
BENCHMARK(BM_EdgesFrom_AllNodes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// The visitor form: each node's pairs walked in place under the index's lock.
void BM_EdgesFrom_AllNodes_Visitor(benchmark::State& state) {
  LpgStore& store = shared_graph();
  const PlainAdjacency plain(store);
  WalkTimes times;
  for (auto _ : state) {
    state.SetIterationTime(times.run(state, plain, [&] {
      uint64_t sum = 0;
      for (uint64_t n = 0; n < kNodes; ++n) {
        store.for_each_edge_from(NodeId(n), Direction::Outgoing, [&](NodeId nb, EdgeId e) { sum += nb.value ^ e.value; });
      }
      return sum;
    }));
  }
  times.report(state);
}
BENCHMARK(BM_EdgesFrom_AllNodes_Visitor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// The batch visitor over every node id: one lock hold per batch of nodes.
void BM_EdgesFrom_AllNodes_BatchVisitor(benchmark::State& state) {
  LpgStore& store = shared_graph();
  const PlainAdjacency plain(store);
  std::vector<NodeId> nodes;
  nodes.reserve(kNodes);
  for (uint64_t n = 0; n < kNodes; ++n) nodes.emplace_back(n);
  WalkTimes times;
  for (auto _ : state) {
    state.SetIterationTime(times.run(state, plain, [&] {
      uint64_t sum = 0;
      store.for_each_edge_from_each(nodes, Direction::Outgoing,
                                    [&](NodeId, NodeId nb, EdgeId e) { sum += nb.value ^ e.value; });
      return sum;
    }));
  }
  times.report(state);
}
BENCHMARK(BM_EdgesFrom_AllNodes_BatchVisitor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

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
