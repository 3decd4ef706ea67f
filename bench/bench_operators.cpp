// Operator benchmarks on one million nodes (one label, two properties) and five million edges,
// single thread. Every benchmark times the operators and, in the same iteration, a baseline
// doing the same work by hand, and reports ns per row (or edge) and the ratio between them:
//   scan_filter     Scan(label) -> Filter(n.age > 30) -> count, against a hand loop over the
//                   store's batch reads (ratio_vs_hand) and over its per-node narrow reads
//                   (ratio_vs_narrow).
//   scan_expand     Scan -> Expand(out, type) -> count, against the store's adjacency visitor
//                   with the same type and visibility tests (ratio_vs_visitor).
//   sort_int/string Sort of 1M rows on one column, against std::stable_sort of the same values
//                   in a plain vector (ratio_vs_stable_sort).
//   hash_aggregate  count and sum over 1M rows in 1000 groups; distinct: 1M rows, half of them
//                   repeats (ns per row).
//   hash_join       Inner join of 1M probe rows against 100k build rows on one Int64 key (every
//                   probe row matches one build row), against building a
//                   boost::unordered_flat_map of the build keys and probing it with the same keys
//                   (ratio_vs_flat_map); ns per probe row.
//   filter_allocations  heap allocations per call of a filter over a 2048-row batch that
//                   already has a selection, in the steady state (expected: 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/execution/operators/distinct_operator.hpp"
#include "core/execution/operators/expand_operator.hpp"
#include "core/execution/operators/filter_operator.hpp"
#include "core/execution/operators/hash_join_operator.hpp"
#include "core/execution/operators/hash_aggregate_operator.hpp"
#include "core/execution/operators/scan_operator.hpp"
#include "core/execution/operators/sort_operator.hpp"
#include "core/graph/lpg/lpg_store.hpp"

// Allocation counting for the steady-state filter check: every global allocation in the
// program goes through here; counting is switched on only around the measured calls. (The
// compiler cannot see that the replaced new and delete pair up.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace korvane_core;
using namespace korvane_core::execution;
using namespace korvane_core::execution::operators;
using korvane_common::LogicalType;
using korvane_common::PropertyKey;
using korvane_common::ReadView;
using korvane_common::Value;
using LT = LogicalType::Id;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kNodes = 1'000'000;
constexpr uint64_t kEdges = 5'000'000;
const EpochId kEpoch(0);
const ReadView kView = ReadView::for_tx(kEpoch, TxId::SYSTEM);

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::shared_ptr<LpgStore> graph() {
  static std::shared_ptr<LpgStore> store = [] {
    auto s = std::make_shared<LpgStore>();
    const PropertyKey age("age"), score("score");
    for (uint64_t i = 0; i < kNodes; ++i) {
      const NodeId id = s->create_node_versioned({"Person"}, kEpoch, TxId::SYSTEM);
      s->node_properties().set(id, age, Value::int64(static_cast<int64_t>(i % 100)));
      s->node_properties().set(id, score, Value::float64(static_cast<double>(i) * 0.5));
    }
    std::mt19937_64 rng(42);
    for (uint64_t i = 0; i < kEdges; ++i) {
      // One edge in five has another type, so the type test has work to do.
      s->create_edge_versioned(NodeId(rng() % kNodes), NodeId(rng() % kNodes), i % 5 ? "KNOWS" : "LIKES", kEpoch,
                               TxId::SYSTEM);
    }
    return s;
  }();
  return store;
}

uint64_t drain_rows(Operator& op) {
  uint64_t rows = 0;
  for (;;) {
    OperatorResult r = op.next();
    if (!r || !*r) return rows;
    rows += (*r)->row_count();
  }
}

struct Timing {
  double ops_s = 0, base_s = 0, base2_s = 0;
  void report(benchmark::State& state, double per, const char* unit, const char* ratio, const char* ratio2 = nullptr) {
    const double n = static_cast<double>(state.iterations());
    state.counters[std::string("ns_per_") + unit] = ops_s * 1e9 / per / n;
    state.counters[std::string("base_ns_per_") + unit] = base_s * 1e9 / per / n;
    state.counters[ratio] = ops_s / base_s;
    if (ratio2) state.counters[ratio2] = ops_s / base2_s;
  }
};

void BM_ScanFilterCount(benchmark::State& state) {
  auto store = graph();
  const PropertyKey age("age");
  const uint32_t label = *store->label_id("Person");
  Timing t;
  uint64_t expected = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto scan = std::make_unique<ScanOperator>(store, "Person", kView);
    auto predicate = std::make_unique<ExpressionPredicate>(
        FilterExpression::binary(FilterExpression::property("n", "age"), FilterBinaryOp::Gt,
                                 FilterExpression::literal(Value::int64(30))),
        ExpressionPredicate::VariableColumns{{"n", 0}}, store, kView);
    FilterOperator filter(std::move(scan), std::move(predicate));
    const uint64_t rows = drain_rows(filter);
    t.ops_s += since(t0);

    // The same walk by hand over the store's batch reads.
    t0 = Clock::now();
    uint64_t hand = 0;
    LpgStore::NodeScanCursor cursor;
    std::vector<NodeId> ids;
    std::vector<std::optional<Value>> values;
    for (;;) {
      ids.clear();
      if (store->scan_nodes(cursor, label, kView, kBatchSize, ids) == 0) break;
      values.resize(ids.size());
      store->node_property_each(ids, age, kView, values);
      for (const std::optional<Value>& v : values) hand += v && v->tag() == Value::Tag::Int64 && v->as_int64() > 30;
    }
    t.base_s += since(t0);

    // And over the per-node narrow reads.
    t0 = Clock::now();
    uint64_t narrow = 0;
    for (NodeId id : store->nodes_by_label("Person")) {
      if (!store->is_node_visible(id, kView)) continue;
      const std::optional<Value> v = store->node_property(id, age, kView);
      narrow += v && v->tag() == Value::Tag::Int64 && v->as_int64() > 30;
    }
    t.base2_s += since(t0);
    expected = hand;
    if (rows != hand || rows != narrow) state.SkipWithError("counts disagree");
  }
  t.report(state, kNodes, "row", "ratio_vs_hand", "ratio_vs_narrow");
  state.counters["rows_passed"] = static_cast<double>(expected);
}
BENCHMARK(BM_ScanFilterCount)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ScanExpandCount(benchmark::State& state) {
  auto store = graph();
  const uint32_t knows = *store->edge_type_id("KNOWS");
  Timing t;
  uint64_t produced = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto scan = std::make_unique<ScanOperator>(store, std::nullopt, kView);
    ExpandOperator expand(std::move(scan), store, 0, Direction::Outgoing, "KNOWS", kView);
    const uint64_t rows = drain_rows(expand);
    t.ops_s += since(t0);

    // The store's batch visitor over the same nodes, then the same type and visibility tests.
    t0 = Clock::now();
    uint64_t hand = 0;
    LpgStore::NodeScanCursor cursor;
    std::vector<NodeId> ids;
    std::vector<AdjacencyPair> pairs;
    std::vector<uint8_t> keep;
    for (;;) {
      ids.clear();
      if (store->scan_nodes(cursor, std::nullopt, kView, kBatchSize, ids) == 0) break;
      pairs.clear();
      store->for_each_edge_from_each(ids, Direction::Outgoing,
                                     [&](NodeId, NodeId neighbour, EdgeId edge) { pairs.emplace_back(neighbour, edge); });
      keep.resize(pairs.size());
      store->expandable_each(pairs, knows, kView, keep);
      for (uint8_t k : keep) hand += k;
    }
    t.base_s += since(t0);
    produced = rows;
    if (rows != hand) state.SkipWithError("counts disagree");
  }
  t.report(state, static_cast<double>(produced), "edge", "ratio_vs_visitor");
  state.counters["edges_produced"] = static_cast<double>(produced);
}
BENCHMARK(BM_ScanExpandCount)->Unit(benchmark::kMillisecond)->Iterations(3);

// Hands out batches moved from a store of them; the benchmark refills it while timing is off.
class MovingSource final : public Operator {
 public:
  std::vector<DataChunk> chunks;
  size_t next_chunk = 0;
  OperatorResult next() override {
    if (next_chunk == chunks.size()) return exhausted();
    return emit(std::move(chunks[next_chunk++]));
  }
  void reset() override { next_chunk = 0; }
  std::string_view name() const override { return "MovingSource"; }
};

std::vector<DataChunk> batches_of(LT type, const std::vector<Value>& values) {
  std::vector<DataChunk> out;
  for (size_t first = 0; first < values.size(); first += kBatchSize) {
    const size_t n = std::min<size_t>(kBatchSize, values.size() - first);
    DataChunk c = DataChunk::with_capacity({type}, n);
    for (size_t i = 0; i < n; ++i) c.columns[0].push_value(values[first + i]);
    c.count = n;
    out.push_back(std::move(c));
  }
  return out;
}

template <class Plain>
void sort_benchmark(benchmark::State& state, LT type, const std::vector<Value>& values, std::vector<Plain> plain) {
  const std::vector<DataChunk> input = batches_of(type, values);
  Timing t;
  for (auto _ : state) {
    state.PauseTiming();
    auto source = std::make_unique<MovingSource>();
    source->chunks = input;
    std::vector<Plain> copy = plain;
    state.ResumeTiming();

    auto t0 = Clock::now();
    SortOperator sort(std::move(source), {SortColumn{0, SortOrder::Ascending, NullOrder::NullsLast}});
    const uint64_t rows = drain_rows(sort);
    t.ops_s += since(t0);

    t0 = Clock::now();
    std::stable_sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
    t.base_s += since(t0);
    if (rows != values.size()) state.SkipWithError("rows lost");
  }
  t.report(state, static_cast<double>(values.size()), "row", "ratio_vs_stable_sort");
}

// 1M random values, as Values for the operator and as the plain type for std::stable_sort.
template <class Plain, class Make>
void sort_random(benchmark::State& state, LT type, uint64_t seed, Make make) {
  std::mt19937_64 rng(seed);
  std::vector<Value> values;
  std::vector<Plain> plain;
  for (uint64_t i = 0; i < kNodes; ++i) {
    auto [value, raw] = make(rng());
    values.push_back(std::move(value));
    plain.push_back(std::move(raw));
  }
  sort_benchmark(state, type, values, std::move(plain));
}

void BM_SortInt64(benchmark::State& state) {
  sort_random<int64_t>(state, LT::Int64, 5, [](uint64_t r) {
    const auto v = static_cast<int64_t>(r);
    return std::pair<Value, int64_t>(Value::int64(v), v);
  });
}
BENCHMARK(BM_SortInt64)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SortString(benchmark::State& state) {
  sort_random<std::string>(state, LT::String, 6, [](uint64_t r) {
    std::string s = "name-" + std::to_string(r % 100'000'000);
    return std::pair<Value, std::string>(Value::string(s), s);
  });
}
BENCHMARK(BM_SortString)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HashAggregateCountSum(benchmark::State& state) {
  std::mt19937_64 rng(8);
  std::vector<DataChunk> input;
  for (uint64_t first = 0; first < kNodes; first += kBatchSize) {
    const size_t n = std::min<uint64_t>(kBatchSize, kNodes - first);
    DataChunk c = DataChunk::with_capacity({LT::Int64, LT::Int64}, n);
    for (size_t i = 0; i < n; ++i) {
      c.columns[0].push_int64(static_cast<int64_t>(rng() % 1000));
      c.columns[1].push_int64(static_cast<int64_t>(rng() % 100));
    }
    c.count = n;
    input.push_back(std::move(c));
  }
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto source = std::make_unique<MovingSource>();
    source->chunks = input;
    state.ResumeTiming();
    const auto t0 = Clock::now();
    std::vector<aggregate::AggregateExpr> aggs{{aggregate::AggregateKind::Count, std::nullopt, false, std::nullopt},
                                               {aggregate::AggregateKind::Sum, 1, false, std::nullopt}};
    HashAggregateOperator op(std::move(source), {0}, std::move(aggs), {LT::Int64, LT::Int64, LT::Any});
    const uint64_t groups = drain_rows(op);
    seconds += since(t0);
    if (groups != 1000) state.SkipWithError("groups lost");
  }
  state.counters["ns_per_row"] = seconds * 1e9 / kNodes / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HashAggregateCountSum)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DistinctHalfRepeats(benchmark::State& state) {
  std::vector<int64_t> values(kNodes);
  for (uint64_t i = 0; i < kNodes; ++i) values[i] = static_cast<int64_t>(i / 2);
  std::shuffle(values.begin(), values.end(), std::mt19937_64(9));
  std::vector<DataChunk> input;
  for (uint64_t first = 0; first < kNodes; first += kBatchSize) {
    const size_t n = std::min<uint64_t>(kBatchSize, kNodes - first);
    DataChunk c = DataChunk::with_capacity({LT::Int64}, n);
    for (size_t i = 0; i < n; ++i) c.columns[0].push_int64(values[first + i]);
    c.count = n;
    input.push_back(std::move(c));
  }
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto source = std::make_unique<MovingSource>();
    source->chunks = input;
    state.ResumeTiming();
    const auto t0 = Clock::now();
    DistinctOperator op(std::move(source));
    const uint64_t rows = drain_rows(op);
    seconds += since(t0);
    if (rows != kNodes / 2) state.SkipWithError("rows lost");
  }
  state.counters["ns_per_row"] = seconds * 1e9 / kNodes / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DistinctHalfRepeats)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_HashJoinInt64(benchmark::State& state) {
  constexpr uint64_t kProbe = 1'000'000, kBuild = 100'000;
  std::mt19937_64 rng(10);
  std::vector<int64_t> probe_keys(kProbe), build_keys(kBuild);
  for (uint64_t i = 0; i < kBuild; ++i) build_keys[i] = static_cast<int64_t>(i * 7919 % 1'000'003);
  for (uint64_t i = 0; i < kProbe; ++i) probe_keys[i] = build_keys[rng() % kBuild];
  auto batches = [](const std::vector<int64_t>& keys, bool payload) {
    std::vector<DataChunk> out;
    for (uint64_t first = 0; first < keys.size(); first += kBatchSize) {
      const size_t n = std::min<uint64_t>(kBatchSize, keys.size() - first);
      DataChunk c = payload ? DataChunk::with_capacity({LT::Int64, LT::Int64}, n) : DataChunk::with_capacity({LT::Int64}, n);
      for (size_t i = 0; i < n; ++i) {
        c.columns[0].push_int64(keys[first + i]);
        if (payload) c.columns[1].push_int64(static_cast<int64_t>(first + i));
      }
      c.count = n;
      out.push_back(std::move(c));
    }
    return out;
  };
  const std::vector<DataChunk> probe_input = batches(probe_keys, false), build_input = batches(build_keys, true);
  Timing t;
  for (auto _ : state) {
    state.PauseTiming();
    auto probe = std::make_unique<MovingSource>();
    probe->chunks = probe_input;
    auto build = std::make_unique<MovingSource>();
    build->chunks = build_input;
    state.ResumeTiming();

    auto t0 = Clock::now();
    HashJoinOperator join(std::move(probe), std::move(build), {0}, {0}, JoinType::Inner,
                          {LT::Int64, LT::Int64, LT::Int64});
    const uint64_t rows = drain_rows(join);
    t.ops_s += since(t0);

    t0 = Clock::now();
    boost::unordered_flat_map<int64_t, uint32_t> table;
    for (uint64_t i = 0; i < kBuild; ++i) table.emplace(build_keys[i], static_cast<uint32_t>(i));
    uint64_t sum = 0;
    for (const int64_t k : probe_keys) {
      const auto it = table.find(k);
      if (it != table.end()) sum += it->second;
    }
    benchmark::DoNotOptimize(sum);
    t.base_s += since(t0);
    if (rows != kProbe) state.SkipWithError("rows lost");
  }
  t.report(state, static_cast<double>(kProbe), "probe_row", "ratio_vs_flat_map");
}
BENCHMARK(BM_HashJoinInt64)->Unit(benchmark::kMillisecond)->Iterations(5);

// Hands out one batch and takes it back after the filter, with its selection restored in place.
class RecyclingSource final : public Operator {
 public:
  std::optional<DataChunk> held;
  OperatorResult next() override {
    if (!held) return exhausted();
    DataChunk c = std::move(*held);
    held.reset();
    return emit(std::move(c));
  }
  void reset() override {}
  std::string_view name() const override { return "RecyclingSource"; }
};

void BM_FilterSteadyStateAllocations(benchmark::State& state) {
  auto store = graph();
  auto source = std::make_unique<RecyclingSource>();
  RecyclingSource* src = source.get();
  DataChunk c = DataChunk::with_capacity({LT::Node, LT::Int64}, kBatchSize);
  for (uint64_t i = 0; i < kBatchSize; ++i) {
    c.columns[0].push_node_id(NodeId(i * 7));
    c.columns[1].push_int64(static_cast<int64_t>(i % 100));
  }
  c.count = kBatchSize;
  Selection every_other;
  for (SelectionIndex r = 0; r < kBatchSize; r += 2) every_other.push_back(r);
  c.selection = every_other;
  c.selection->reserve(kBatchSize);
  src->held = std::move(c);
  // n.age > 30 AND x < 90: a store read batch-fetched, then a column test.
  auto predicate = std::make_unique<ExpressionPredicate>(
      FilterExpression::binary(FilterExpression::binary(FilterExpression::property("n", "age"), FilterBinaryOp::Gt,
                                                        FilterExpression::literal(Value::int64(30))),
                               FilterBinaryOp::And,
                               FilterExpression::binary(FilterExpression::variable("x"), FilterBinaryOp::Lt,
                                                        FilterExpression::literal(Value::int64(90)))),
      ExpressionPredicate::VariableColumns{{"n", 0}, {"x", 1}}, store, kView);
  FilterOperator filter(std::move(source), std::move(predicate));
  uint64_t calls = 0, allocations = 0, passed = 0;
  for (auto _ : state) {
    g_allocations.store(0);
    g_counting.store(true);
    OperatorResult r = filter.next();
    g_counting.store(false);
    if (!r || !*r) {
      state.SkipWithError("no batch");
      break;
    }
    // Warm-up calls size the buffers; count from the fourth call on.
    if (++calls > 3) allocations += g_allocations.load();
    DataChunk& out = **r;
    passed = out.row_count();
    if (!out.selection) {
      state.SkipWithError("no selection");
      break;
    }
    // Restore the selection in place (its buffer has room) and hand the batch back.
    out.selection->assign(every_other.begin(), every_other.end());
    src->held = std::move(out);
  }
  state.counters["allocations_per_call"] = calls > 3 ? static_cast<double>(allocations) / static_cast<double>(calls - 3) : 0;
  state.counters["rows_passed"] = static_cast<double>(passed);
  state.counters["ns_per_row"] = benchmark::Counter(static_cast<double>(every_other.size()) * 1e-9,
                                                   benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FilterSteadyStateAllocations)->Iterations(20000);

}  // namespace
