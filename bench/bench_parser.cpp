// Cost of the query front end over typical queries (50-300 bytes): parsing alone, and the plan
// stages after it (translation, binding, filter push-down), which must cost less than parsing
// (and under 5 µs a query). Time per query (items/s) and bytes per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "adapters/query/gql/lexer.hpp"
#include "adapters/query/gql/parser.hpp"
#include "engine/query/binder.hpp"
#include "engine/query/optimizer.hpp"
#include "engine/query/translator.hpp"

namespace {

namespace gql = korvane_adapters::query::gql;

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> queries = {
      "MATCH (n:Person) WHERE n.age >= 18 RETURN n.name, n.age ORDER BY n.age DESC LIMIT 10",
      "MATCH (a:Person)-[r:KNOWS]->(b:Person) WHERE a.name = 'Alice' AND b.age > 30 RETURN b.name AS friend, r.since",
      "MATCH (a)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c) WHERE NOT a.id = c.id RETURN DISTINCT c.id, count(b) AS paths",
      "MATCH (p:Product {category: 'books', in_stock: true}) RETURN p.title, p.price * 1.2 AS gross ORDER BY p.price SKIP 20 LIMIT 20",
      "MATCH (u:User) OPTIONAL MATCH (u)-[:PURCHASED]->(o:Invoice) WITH u, o WHERE o.total > 3 RETURN u.email, count(o) AS orders",
      "MATCH (n:Account) WHERE n.balance < 0 OR n.status = \"frozen\" OR n.flagged = true RETURN n.id, n.balance, n.status",
      "MATCH (a:City)<-[:LIVES_IN]-(p:Person) WHERE EXISTS { MATCH (p)-[:WORKS_AT]->(c:Company) WHERE c.size > 1000 } RETURN a.name, count(p)",
      "INSERT (:Person {name: 'Bob', age: 42, email: 'bob@example.com', active: true, score: 3.75})",
      "MATCH (s:Sensor)-[:REPORTED]->(r:Reading) WHERE r.value > $threshold AND r.ts >= $since RETURN s.id, max(r.value), avg(r.value)",
      "MATCH (n) WHERE n.x = 1 RETURN n",
      "MATCH (a:Station {id: $from})-[:LINK]-(b)-[:LINK]-(c)-[:LINK]-(d {id: $to}) RETURN a, b, c, d LIMIT 1",
      "MATCH (m:Movie) WHERE m.year >= 1990 AND m.year < 2000 AND m.rating > 7.5 RETURN m.title ORDER BY m.rating DESC, m.title",
  };
  return queries;
}

void BM_ParseTypicalQueries(benchmark::State& state) {
  const auto& queries = corpus();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& q : queries) {
      auto result = gql::parser::Parser(q).parse();
      if (!result) state.SkipWithError(result.error().to_string().c_str());
      benchmark::DoNotOptimize(result);
      bytes += q.size();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * queries.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ParseTypicalQueries);

void BM_LexTypicalQueries(benchmark::State& state) {
  const auto& queries = corpus();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& q : queries) {
      gql::lexer::Lexer lexer(q);
      while (true) {
        gql::lexer::Token t = lexer.next_token();
        benchmark::DoNotOptimize(t);
        if (t.kind == gql::lexer::TokenKind::Eof) break;
      }
      bytes += q.size();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * queries.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_LexTypicalQueries);

namespace query = korvane_engine::query;

// Translation, binding and push-down of one parsed statement.
void plan_stages(gql::ast::Statement&& statement, benchmark::State& state) {
  auto plan = query::gql_translator::GqlTranslator().translate_statement(std::move(statement));
  if (!plan) return state.SkipWithError(plan.error().to_string().c_str());
  query::binder::Binder binder;
  auto context = binder.bind(*plan);
  if (!context) return state.SkipWithError(context.error().to_string().c_str());
  auto pushed = query::optimizer::Optimizer().push_filters_down(std::move(*plan));
  benchmark::DoNotOptimize(pushed);
}

// Each query goes through every stage, as a query does, and only one part is timed: the
// parse, or the plan stages after it (translation, binding, push-down and the plan's release).
// Timing them in the same loop keeps both under the same cache and allocator conditions.
enum class Timed { Parse, PlanStages };

void time_part(benchmark::State& state, Timed timed) {
  using Clock = std::chrono::steady_clock;
  const auto& queries = corpus();
  for (auto _ : state) {
    Clock::duration spent{};
    for (const std::string& q : queries) {
      const auto t0 = Clock::now();
      auto statement = gql::parser::Parser(q).parse();
      const auto t1 = Clock::now();
      if (!statement) return state.SkipWithError(statement.error().to_string().c_str());
      plan_stages(std::move(*statement), state);
      const auto t2 = Clock::now();
      spent += timed == Timed::Parse ? t1 - t0 : t2 - t1;
    }
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * queries.size()));
}

void BM_ParseInFrontHalf(benchmark::State& state) { time_part(state, Timed::Parse); }
BENCHMARK(BM_ParseInFrontHalf)->UseManualTime();

void BM_PlanStagesInFrontHalf(benchmark::State& state) { time_part(state, Timed::PlanStages); }
BENCHMARK(BM_PlanStagesInFrontHalf)->UseManualTime();

// Text to pushed-down plan: parsing, translation, binding and push-down, as a query takes them.
void BM_FrontHalfTypicalQueries(benchmark::State& state) {
  const auto& queries = corpus();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& q : queries) {
      auto statement = gql::parser::Parser(q).parse();
      if (!statement) return state.SkipWithError(statement.error().to_string().c_str());
      plan_stages(std::move(*statement), state);
      bytes += q.size();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * queries.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FrontHalfTypicalQueries);

// Many MATCH clauses, each joined to the ones before on a shared variable and restricted: the
// time per clause must stay flat as the count grows towards the parser's bound.
void BM_FrontHalfManyClauses(benchmark::State& state) {
  std::string q;
  for (int64_t i = 0; i < state.range(0); ++i) q += "MATCH (a)-[:R]->(b" + std::to_string(i) + " {k: " + std::to_string(i) + "}) ";
  q += "WHERE a.x = 1 RETURN a";
  for (auto _ : state) {
    auto statement = gql::parser::Parser(q).parse();
    if (!statement) return state.SkipWithError(statement.error().to_string().c_str());
    plan_stages(std::move(*statement), state);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FrontHalfManyClauses)->Arg(10)->Arg(40)->Arg(160);

// A syntax error costs one copy of the text and the error record.
void BM_ParseSyntaxError(benchmark::State& state) {
  const std::string q = "MATCH (a:Person)-[r:KNOWS]->(b:Person) WHERE a.name = 'Alice' AND b.age > 30 RETRUN b.name";
  for (auto _ : state) {
    auto result = gql::parser::Parser(q).parse();
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseSyntaxError);

// A long generated WHERE chain (500 terms) and a wide RETURN: linear in the text.
void BM_ParseLongQuery(benchmark::State& state) {
  std::string q = "MATCH (n) WHERE n.k = 0";
  for (int i = 1; i < 500; ++i) q += " OR n.k = " + std::to_string(i);
  q += " RETURN n";
  for (int i = 0; i < 200; ++i) q += ", n.p" + std::to_string(i);
  for (auto _ : state) {
    auto result = gql::parser::Parser(q).parse();
    if (!result) state.SkipWithError(result.error().to_string().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * q.size()));
}
BENCHMARK(BM_ParseLongQuery);

}  // namespace
