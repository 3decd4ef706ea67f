// ORDER BY ... LIMIT and DELETE through queries, each against a baseline timed in the same
// iteration:
//   topk      MATCH (n:Person) RETURN n.age ORDER BY n.age LIMIT 10 over NODES Person nodes
//             (100k unless KORVANE_BENCH_NODES says other) with a seeded "age" (18..89), against
//             the same rows without the order (ratio_vs_unordered: what keeping the first ten adds)
//   delete/N  DELETE n over N nodes with one property, in ns per node (compare the sizes: a flat
//             cost gives the same figure at every N)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/database.hpp"

namespace {

using korvane_common::Value;
using Clock = std::chrono::steady_clock;

uint64_t setting(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::shared_ptr<korvane_engine::KorvaneDB> people(uint64_t nodes) {
  auto d = *korvane_engine::KorvaneDB::with_config(korvane_engine::Config::in_memory());
  std::mt19937_64 rng(20240601);
  const std::vector<std::string> person{"Person"};
  for (uint64_t i = 0; i < nodes; ++i) {
    korvane_engine::Properties props{{"age", Value::int64(static_cast<int64_t>(18 + rng() % 72))}};
    (void)d->create_node_with_props(person, std::move(props));
  }
  return d;
}

void BM_TopK(benchmark::State& state) {
  static std::shared_ptr<korvane_engine::KorvaneDB> db = people(setting("KORVANE_BENCH_NODES", 100'000));
  double topk_s = 0, plain_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto top = db->execute("MATCH (n:Person) RETURN n.age ORDER BY n.age LIMIT 10");
    topk_s += since(t0);
    t0 = Clock::now();
    auto plain = db->execute("MATCH (n:Person) RETURN count(n.age)");
    plain_s += since(t0);
    if (!top || top->row_count() != 10 || !plain) state.SkipWithError("query failed");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["topk_ms"] = topk_s / n * 1e3;
  state.counters["unordered_ms"] = plain_s / n * 1e3;
  state.counters["ratio_vs_unordered"] = topk_s / plain_s;
}
BENCHMARK(BM_TopK)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Delete(benchmark::State& state) {
  const auto nodes = static_cast<uint64_t>(state.range(0));
  double s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = people(nodes);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    auto r = db->execute("DELETE n");
    s += since(t0);
    if (!r) state.SkipWithError("query failed");
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.counters["ns_per_node"] = s / static_cast<double>(state.iterations()) / static_cast<double>(nodes) * 1e9;
}
BENCHMARK(BM_Delete)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
