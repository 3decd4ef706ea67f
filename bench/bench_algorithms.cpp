// Algorithm library benchmarks on a uniform random graph of 100k nodes and 1M edges (seeded):
// copying the graph out of the store (AlgoGraph::build, plain and with a weight property),
// and PageRank's iterations compared, in the same run, with a plain pull loop over CSR arrays
// built straight from the edge list (ratio = library / plain). The graph has 1M edges, so a copy's
// time is its time per 1M edges; the PageRank pair runs 20 iterations each with the tolerance at 0.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "adapters/plugins/algorithms/centrality.hpp"
#include "adapters/plugins/algorithms/graph_view.hpp"

namespace {

using namespace korvane_adapters::algorithms;
using korvane_common::EpochId;
using korvane_common::TxId;
using korvane_common::Value;

constexpr uint32_t kNodes = 100'000;
constexpr uint64_t kEdges = 1'000'000;
constexpr uint64_t kIterations = 20;

const std::vector<std::pair<uint32_t, uint32_t>>& edge_list() {
  static const auto edges = [] {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    std::mt19937_64 rng(7);
    for (uint64_t i = 0; i < kEdges; ++i) out.emplace_back(rng() % kNodes, rng() % kNodes);
    return out;
  }();
  return edges;
}

LpgStore& store() {
  static LpgStore* s = [] {
    auto* st = new LpgStore();
    const EpochId e(0);
    std::vector<NodeId> ids;
    for (uint32_t i = 0; i < kNodes; ++i) ids.push_back(st->create_node_versioned({"N"}, e, TxId::SYSTEM));
    uint64_t k = 0;
    for (auto [a, b] : edge_list()) {
      const EdgeId id = st->create_edge_versioned(ids[a], ids[b], "E", e, TxId::SYSTEM);
      st->set_edge_property(id, "w", Value::float64(static_cast<double>(k++ % 97) + 1.0));
    }
    return st;
  }();
  return *s;
}

// Builds the store once, so that the timed copies below do not include it.
void BM_StoreSetup(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(&store());
}
BENCHMARK(BM_StoreSetup)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Snapshot(benchmark::State& state) {
  SnapshotOptions options;
  options.incoming = state.range(0) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(AlgoGraph::build(store(), options));
}
BENCHMARK(BM_Snapshot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SnapshotWeighted(benchmark::State& state) {
  SnapshotOptions options;
  options.weights = true;
  options.weight_key = "w";
  for (auto _ : state) benchmark::DoNotOptimize(AlgoGraph::build(store(), options));
}
BENCHMARK(BM_SnapshotWeighted)->Unit(benchmark::kMillisecond);

void BM_PageRankLibrary(benchmark::State& state) {
  SnapshotOptions options;
  options.incoming = true;
  const AlgoGraph g = AlgoGraph::build(store(), options);
  for (auto _ : state) benchmark::DoNotOptimize(centrality::pagerank(g, kIterations, 0.85, 0.0));
}
BENCHMARK(BM_PageRankLibrary)->Unit(benchmark::kMillisecond);

// The bar: the same iteration as a bare pull loop over arrays built from the edge list.
void BM_PageRankPlainLoop(benchmark::State& state) {
  const auto& edges = edge_list();
  std::vector<uint64_t> offsets(kNodes + 1, 0);
  std::vector<uint32_t> out_count(kNodes, 0), sources(edges.size());
  for (auto [a, b] : edges) {
    ++offsets[b + 1];
    ++out_count[a];
  }
  for (uint32_t i = 0; i < kNodes; ++i) offsets[i + 1] += offsets[i];
  std::vector<uint64_t> fill(offsets.begin(), offsets.end() - 1);
  for (auto [a, b] : edges) sources[fill[b]++] = a;
  for (auto _ : state) {
    std::vector<double> rank(kNodes, 1.0 / kNodes), next(kNodes), share(kNodes);
    for (uint64_t it = 0; it < kIterations; ++it) {
      double dangling = 0.0;
      for (uint32_t u = 0; u < kNodes; ++u) {
        if (out_count[u] == 0) dangling += rank[u];
        share[u] = out_count[u] ? rank[u] * 0.85 / out_count[u] : 0.0;
      }
      const double base = dangling * 0.85 / kNodes + 0.15 / kNodes;
      for (uint32_t v = 0; v < kNodes; ++v) {
        double x = base;
        for (uint64_t i = offsets[v]; i < offsets[v + 1]; ++i) x += share[sources[i]];
        next[v] = x;
      }
      rank.swap(next);
    }
    benchmark::DoNotOptimize(rank);
  }
}
BENCHMARK(BM_PageRankPlainLoop)->Unit(benchmark::kMillisecond);

}  // namespace
