// Parse throughput of the query front end over typical queries (50-300 bytes): time per query
// (items/s) and bytes per second. Goal: under 5 µs for a typical query.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "adapters/query/gql/lexer.hpp"
#include "adapters/query/gql/parser.hpp"

namespace {

namespace gql = korvane_adapters::query::gql;

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> queries = {
      "MATCH (n:Person) WHERE n.age >= 18 RETURN n.name, n.age ORDER BY n.age DESC LIMIT 10",
      "MATCH (a:Person)-[r:KNOWS]->(b:Person) WHERE a.name = 'Alice' AND b.age > 30 RETURN b.name AS friend, r.since",
      "MATCH (a)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c) WHERE NOT a.id = c.id RETURN DISTINCT c.id, count(b) AS paths",
      "MATCH (p:Product {category: 'books', in_stock: true}) RETURN p.title, p.price * 1.2 AS gross ORDER BY gross SKIP 20 LIMIT 20",
      "MATCH (u:User) OPTIONAL MATCH (u)-[:PURCHASED]->(o:Invoice) WITH u, count(o) AS orders WHERE orders > 3 RETURN u.email, orders",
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
