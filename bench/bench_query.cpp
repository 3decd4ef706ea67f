// Query-path benchmarks: what the planner and the stages around it add to the operators. The
// graph: NODES Person nodes with "uid", "name" and "age" (18..89), and EDGES KNOWS edges between
// seeded random nodes (100k and 1M unless KORVANE_BENCH_NODES / KORVANE_BENCH_EDGES say other).
// Each benchmark times, in the same iteration, the operators built by hand and the same work
// through KorvaneDB::execute (text, translation, binding, push-down, planning, execution), and
// reports ns per edge (or per call) and the ratio between them:
//   one_hop     MATCH (a:Person)-[:KNOWS]->(b) WHERE b.age > 30 RETURN count(b), against
//               Scan(Person) -> Expand(KNOWS) -> Filter(b.age > 30) -> count (ratio_vs_operators)
//   fixed       MATCH (n:Person) RETURN n LIMIT 1, against the same operators built by hand
//               (ratio_vs_operators) and against parsing alone (ratio_vs_parse)
// bench/bench_query.py runs this program for its comparison with the operators.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "adapters/query/gql/parser.hpp"
#include "core/execution/expression/expression_predicate.hpp"
#include "core/execution/operators/expand_operator.hpp"
#include "core/execution/operators/filter_operator.hpp"
#include "core/execution/operators/limit_operator.hpp"
#include "core/execution/operators/scan_operator.hpp"
#include "core/execution/operators/simple_aggregate_operator.hpp"
#include "engine/database.hpp"

namespace {

using namespace korvane_core::execution;
using namespace korvane_core::execution::operators;
using korvane_common::LogicalType;
using korvane_common::ReadView;
using korvane_common::Value;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kOneHop = "MATCH (a:Person)-[:KNOWS]->(b) WHERE b.age > 30 RETURN count(b)";
constexpr std::string_view kFixed = "MATCH (n:Person) RETURN n LIMIT 1";

uint64_t setting(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

std::shared_ptr<korvane_engine::KorvaneDB> graph() {
  static std::shared_ptr<korvane_engine::KorvaneDB> db = [] {
    const uint64_t nodes = setting("KORVANE_BENCH_NODES", 100'000);
    const uint64_t edges = setting("KORVANE_BENCH_EDGES", 1'000'000);
    auto d = *korvane_engine::KorvaneDB::with_config(korvane_engine::Config::in_memory());
    std::mt19937_64 rng(20240601);
    const std::vector<std::string> person{"Person"};
    for (uint64_t i = 0; i < nodes; ++i) {
      korvane_engine::Properties props{{"uid", Value::int64(static_cast<int64_t>(i))},
                                       {"name", Value::string("person" + std::to_string(i))},
                                       {"age", Value::int64(static_cast<int64_t>(18 + rng() % 72))}};
      (void)d->create_node_with_props(person, std::move(props));
    }
    for (uint64_t i = 0; i < edges; ++i) {
      (void)d->create_edge(korvane_common::NodeId(rng() % nodes), korvane_common::NodeId(rng() % nodes), "KNOWS");
    }
    return d;
  }();
  return db;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::optional<Value> first_value(Operator& root) {
  std::optional<Value> out;
  for (;;) {
    auto next = root.next();
    if (!next || !*next) return out;
    if (!out && (*next)->row_count() > 0) out = (*next)->columns[0].get_value((*next)->physical_row(0));
  }
}

int64_t query_count(korvane_engine::KorvaneDB& db, std::string_view q) {
  auto r = db.execute(q);
  return r && r->row_count() > 0 ? r->row(0)[0].as_int64() : -1;
}

void BM_OneHop(benchmark::State& state) {
  auto db = graph();
  std::shared_ptr<const korvane_core::LpgStore> store = db->store();
  const ReadView view = ReadView::at(store->current_epoch());
  double ops_s = 0, query_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto scan = std::make_unique<ScanOperator>(store, std::string("Person"), view);
    auto expand = std::make_unique<ExpandOperator>(std::move(scan), store, 0, korvane_core::Direction::Outgoing,
                                                   std::string("KNOWS"), view);
    auto tree = FilterExpression::binary(FilterExpression::property("b", "age"), FilterBinaryOp::Gt,
                                         FilterExpression::literal(Value::int64(30)));
    const std::vector<std::string> names{"a", "e", "b"};
    auto filter = std::make_unique<FilterOperator>(
        std::move(expand), std::make_unique<ExpressionPredicate>(std::move(tree), ExpressionPredicate::columns_from_names(names), store, view));
    SimpleAggregateOperator count(std::move(filter), {{aggregate::AggregateKind::Count, std::nullopt, false, std::nullopt}},
                                  {LogicalType::Id::Int64});
    const std::optional<Value> by_hand = first_value(count);
    ops_s += since(t0);

    t0 = Clock::now();
    const int64_t by_query = query_count(*db, kOneHop);
    query_s += since(t0);
    if (!by_hand || by_hand->as_int64() != by_query) state.SkipWithError("counts disagree");
  }
  const double edges = static_cast<double>(db->store()->edge_count()) * static_cast<double>(state.iterations());
  state.counters["query_ns_per_edge"] = query_s / edges * 1e9;
  state.counters["operators_ns_per_edge"] = ops_s / edges * 1e9;
  state.counters["ratio_vs_operators"] = query_s / ops_s;
}
BENCHMARK(BM_OneHop)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Fixed(benchmark::State& state) {
  auto db = graph();
  std::shared_ptr<const korvane_core::LpgStore> store = db->store();
  double ops_s = 0, query_s = 0, parse_s = 0;
  constexpr int kCalls = 2000;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      const ReadView view = ReadView::at(store->current_epoch());
      LimitOperator limit(std::make_unique<ScanOperator>(store, std::string("Person"), view, 1), 1);
      benchmark::DoNotOptimize(first_value(limit));
    }
    ops_s += since(t0);
    t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(db->execute(kFixed));
    query_s += since(t0);
    t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(korvane_adapters::query::gql::parser::Parser(kFixed).parse());
    parse_s += since(t0);
  }
  const double calls = static_cast<double>(kCalls) * static_cast<double>(state.iterations());
  state.counters["query_us_per_call"] = query_s / calls * 1e6;
  state.counters["operators_us_per_call"] = ops_s / calls * 1e6;
  state.counters["ratio_vs_operators"] = query_s / ops_s;
  state.counters["ratio_vs_parse"] = query_s / parse_s;
}
BENCHMARK(BM_Fixed)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
