// Translation of query text into logical plans: the plan of each clause form, the restrictions
// and correlations that must not be lost, and the fixed errors.
#include "engine/query/translator.hpp"

#include <gtest/gtest.h>

#include "engine/query/constant_folding.hpp"
#include "plan_print.hpp"

namespace {

using namespace korvane_engine::query;
using korvane_common::Error;
using korvane_common::Value;
using plan::testing::compact;
using X = plan::LogicalExpression;

struct Case {
  std::string_view text;
  std::string_view plan;  // compact rendering (plan_print.hpp)
};

// Each clause form, then each place where the text's meaning used to be lost.
const Case kPlans[] = {
    // Scans, expansions, joins of clauses.
    {"MATCH (n:Person) RETURN n", "return(n scan(n:Person))"},
    {"MATCH (a)-[r:KNOWS]->(b) RETURN b", "return(b expand(a-[r:KNOWS]->b scan(a)))"},
    {"MATCH (a)<-[:R]-() RETURN a", "return(a expand(a<-[:R]-_0 scan(a)))"},
    {"MATCH (a)-[e]-(b)<-[f]-(c) RETURN a", "return(a expand(b<-[f]-c expand(a-[e]-b scan(a))))"},
    {"MATCH () RETURN 1", "return(1 scan(_0))"},
    {"MATCH (a) MATCH (b) RETURN a", "return(a cross(scan(a) scan(b)))"},
    {"MATCH (a) OPTIONAL MATCH (a)-[:R]->(b) RETURN b", "return(b leftjoin(scan(a) expand(a-[:R]->b scan(a))))"},
    // RETURN: sort, paging, distinct; aggregation.
    {"MATCH (n) RETURN n ORDER BY n.age DESC SKIP 1 LIMIT 2", "return(n limit(2 skip(1 sort(n.age DESC scan(n)))))"},
    {"MATCH (n) RETURN DISTINCT n.x AS x, 'a' SKIP 0", "skip(0 return distinct(n.x AS x, 'a' scan(n)))"},
    {"MATCH (n) RETURN n.city AS city, count(n) AS c", "aggregate([n.city] [Count(n) AS c] scan(n))"},
    {"MATCH (n) RETURN n.city AS city, count(n) AS c LIMIT 5", "limit(5 aggregate([n.city] [Count(n) AS c] scan(n)))"},
    {"MATCH (n) RETURN Count()", "aggregate([] [Count()] scan(n))"},
    {"MATCH (n) RETURN count(n) + 1, sum(n.x)", "aggregate([(count(n) + 1)] [Sum(n.x)] scan(n))"},
    {"MATCH (n) RETURN DISTINCT n.city, collect(n.name) AS names, avg(n.age), MIN(n.age), max(n.age)",
     "aggregate([n.city] [Collect(n.name) AS names, Avg(n.age), Min(n.age), Max(n.age)] scan(n))"},
    // WITH: projection, its WHERE, DISTINCT, in that order.
    {"MATCH (n) WITH DISTINCT n WHERE n.x > 1 RETURN n", "return(n distinct(filter((n.x > 1) project(n scan(n)))))"},
    {"MATCH (a) WITH a, a.x AS v RETURN a", "return(a project(a, a.x AS v scan(a)))"},
    {"MATCH (a) WITH a.x AS v WHERE v > 0 RETURN v", "return(v filter((v > 0) project(a.x AS v scan(a))))"},
    // With aggregates the projection names the aggregation's columns by the items' aliases.
    {"MATCH (a)-[:R]->(b) WITH a, count(b) AS c WHERE c > 1 RETURN a, c",
     "return(a, c filter((c > 1) project(a, c aggregate([a] [Count(b) AS c] expand(a-[:R]->b scan(a))))))"},
    {"MATCH (a) WITH DISTINCT count() AS n, a.x AS v RETURN v, n",
     "return(v, n distinct(project(n, a.x AS v aggregate([a.x] [Count() AS n] scan(a)))))"},
    // INSERT and DELETE.
    {"INSERT (:Person {name: 'x'})", "return(_0 create(_0:Person {name: 'x'}))"},
    {"DELETE a, b", "delete(b delete(a scan(a)))"},
    {"MATCH (n) WHERE n.name = 'O\\'Brien' RETURN n", "return(n filter((n.name = 'O'Brien') scan(n)))"},

    // NOT applies to the whole comparison after it.
    {"MATCH (n) WHERE NOT n.age = 30 RETURN n", "return(n filter(NOT (n.age = 30) scan(n)))"},
    // Every restriction of a MATCH is kept, directly over what binds its variable.
    {"MATCH (n {name: 'Ann'}) RETURN n", "return(n filter((n.name = 'Ann') scan(n)))"},
    {"MATCH (n:A:B:C) RETURN n", "return(n filter(haslabel(n, 'C') filter(haslabel(n, 'B') scan(n:A))))"},
    {"MATCH (a)-[:R]->(b:Robot) RETURN a", "return(a filter(haslabel(b, 'Robot') expand(a-[:R]->b scan(a))))"},
    {"MATCH (a:Person {name: 'x'})-[:KNOWS]->(b:P {age: 3, k: a.k}) RETURN b",
     "return(b filter((b.k = a.k) filter((b.age = 3) filter(haslabel(b, 'P') expand(a-[:KNOWS]->b filter((a.name = 'x') scan(a:Person)))))))"},
    // A value naming another pattern's variable waits for the join.
    {"MATCH (a), (b {k: a.k}) RETURN b", "return(b filter((b.k = a.k) cross(scan(a) scan(b))))"},
    {"MATCH (a) MATCH (b {k: a.k}) RETURN b", "return(b filter((b.k = a.k) cross(scan(a) scan(b))))"},
    {"MATCH (n {k: EXISTS { MATCH (n)-[:R]->() }}) RETURN n", "return(n filter((n.k = exists{expand(n-[:R]->_0 scan(n))}) scan(n)))"},
    // A variable written twice in a path is one element.
    {"MATCH (a)-[:R]->(a) RETURN a", "return(a filter((_0 = a) expand(a-[:R]->_0 scan(a))))"},
    {"MATCH (a)-[:R]->(b)-[:S]->(a:Q) RETURN a",
     "return(a filter(haslabel(_0, 'Q') filter((_0 = a) expand(b-[:S]->_0 expand(a-[:R]->b scan(a))))))"},
    {"MATCH (a)-[r]->(b)-[r]->(c) RETURN a", "return(a filter((_0 = r) expand(b-[_0]->c expand(a-[r]->b scan(a)))))"},
    // Later clauses and comma patterns are joined on the variables they share.
    {"MATCH (a:P) MATCH (a)-[:KNOWS]->(b) RETURN b", "return(b join(Inner a=a scan(a:P) expand(a-[:KNOWS]->b scan(a))))"},
    {"MATCH (a:P), (b:Q) RETURN a, b", "return(a, b cross(scan(a:P) scan(b:Q)))"},
    {"MATCH (a)-[:R]->(b), (b)-[:S]->(c) RETURN c", "return(c join(Inner b=b expand(a-[:R]->b scan(a)) expand(b-[:S]->c scan(b))))"},
    {"MATCH (a)-[r]->(b) MATCH (b)-[r]->(a) RETURN a",
     "return(a join(Inner a=a r=r b=b expand(a-[r]->b scan(a)) expand(b-[r]->a scan(b))))"},
    // Constants are folded (minus over numbers, constant lists).
    {"INSERT (:P {x: -1, tags: ['a']})", "return(_0 create(_0:P {x: -1, tags: ['a']}))"},
    {"MATCH (n) RETURN -9223372036854775808, [1, [2, -3]], - -1.5, -(2), [n.x, 1]",
     "return(-9223372036854775808, [1, [2, -3]], f:1.5, -2, list[n.x, 1] scan(n))"},
    // SKIP and LIMIT take a parameter.
    {"MATCH (n) RETURN n SKIP $s LIMIT $l", "return(n limit($l skip($s scan(n))))"},
    // ORDER BY in an aggregating RETURN sorts the aggregated rows by their columns.
    {"MATCH (n) RETURN n.city, count(n) AS c ORDER BY c DESC", "sort(c DESC aggregate([n.city] [Count(n) AS c] scan(n)))"},
    {"MATCH (n) RETURN n.city AS city, count(n) AS c ORDER BY city, COUNT(n), n.city DESC SKIP 1 LIMIT 2",
     "limit(2 skip(1 sort(n.city, c, n.city DESC aggregate([n.city] [Count(n) AS c] scan(n)))))"},
    {"MATCH (a)-[:R]->(b) RETURN a, count(b) ORDER BY a, count(b)",
     "sort(a, count(...) aggregate([a] [Count(b)] expand(a-[:R]->b scan(a))))"},
    {"MATCH (n) RETURN n.x, n.x, count(n) ORDER BY n.x", "sort(n.x aggregate([n.x, n.x] [Count(n)] scan(n)))"},
    // A property of a returned variable, also through the variable's alias.
    {"MATCH (n) RETURN n, count(n) AS c ORDER BY n.x", "sort(n.x aggregate([n] [Count(n) AS c] scan(n)))"},
    {"MATCH (n) RETURN n AS m, count(n) ORDER BY m.x DESC", "sort(n.x DESC aggregate([n] [Count(n)] scan(n)))"},
    // ORDER BY names RETURN aliases: the sort below the projection reads what they stand for.
    {"MATCH (a) RETURN a.x AS v ORDER BY v DESC", "return(a.x AS v sort(a.x DESC scan(a)))"},
    {"MATCH (a) RETURN a AS b, 1 AS one ORDER BY one, b.x, a.y", "return(a AS b, 1 AS one sort(a.x, a.y scan(a)))"},
    {"MATCH (a), (v) RETURN a.x AS v ORDER BY v", "return(a.x AS v sort(a.x cross(scan(a) scan(v))))"},
    {"MATCH (a) RETURN 1 AS one ORDER BY one", "return(1 AS one scan(a))"},
    // DISTINCT before paging: SKIP and LIMIT count distinct rows, in ORDER BY's order.
    {"MATCH (n) RETURN DISTINCT n.s LIMIT 2", "limit(2 return distinct(n.s scan(n)))"},
    {"MATCH (n) RETURN DISTINCT n.s ORDER BY n.x SKIP 1 LIMIT 1", "limit(1 skip(1 return distinct(n.s sort(n.x scan(n)))))"},
    // Every INSERT pattern creates its node.
    {"INSERT (:A), (:B)", "return(_0, _1 create(_1:B create(_0:A)))"},
    {"INSERT (a:P:Q {x: 1, y: $p}), (b {z: a.x})", "return(a, b create(b {z: a.x} create(a:P:Q {x: 1, y: $p})))"},
    // Clauses in the order written; a WITH limits what the later clauses join on.
    {"MATCH (a)->(b) WITH DISTINCT a MATCH (a)->(c) RETURN a, c",
     "return(a, c join(Inner a=a distinct(project(a expand(a-[]->b scan(a)))) expand(a-[]->c scan(a))))"},
    {"MATCH (a)->(b) MATCH (a)->(c) WITH DISTINCT a RETURN a",
     "return(a distinct(project(a join(Inner a=a expand(a-[]->b scan(a)) expand(a-[]->c scan(a))))))"},
    {"MATCH (a) WITH a OPTIONAL MATCH (a)-[:R]->(b) WITH a, b MATCH (b)<-[e]-(c) RETURN c",
     "return(c join(Inner b=b project(a, b leftjoin(project(a scan(a)) expand(a-[:R]->b scan(a)))) expand(b<-[e]-c scan(b))))"},
    // A WHERE after OPTIONAL MATCH, and its restrictions, filter the optional side.
    {"MATCH (a) OPTIONAL MATCH (a)-[:R]->(b) WHERE b.x = 1 RETURN a, b",
     "return(a, b leftjoin(scan(a) filter((b.x = 1) expand(a-[:R]->b scan(a)))))"},
    {"MATCH (a) OPTIONAL MATCH (a)-[:R]->(b:Robot {k: a.k}) RETURN a, b",
     "return(a, b leftjoin(scan(a) filter((b.k = a.k) filter(haslabel(b, 'Robot') expand(a-[:R]->b scan(a))))))"},
    {"MATCH (a) OPTIONAL MATCH (a)-[:R]->(b) MATCH (c) WHERE b.k = c.k RETURN a",
     "return(a filter((b.k = c.k) cross(leftjoin(scan(a) expand(a-[:R]->b scan(a))) scan(c))))"},
    // EXISTS: clauses joined like the query's; restrictions and WHERE inside.
    {"MATCH (n) WHERE EXISTS { MATCH (n)-[:R]->(m:Robot) WHERE m.x = 1 } RETURN n",
     "return(n filter(exists{filter((m.x = 1) filter(haslabel(m, 'Robot') expand(n-[:R]->m scan(n))))} scan(n)))"},
    {"MATCH (n) WHERE EXISTS { MATCH (n)-[:R]->(m) OPTIONAL MATCH (m)-[:S]->(k) } RETURN n",
     "return(n filter(exists{leftjoin(expand(n-[:R]->m scan(n)) expand(m-[:S]->k scan(m)))} scan(n)))"},
    {"MATCH (n) WHERE EXISTS { OPTIONAL MATCH (n)-[:R]->() MATCH (n)--() } RETURN n",
     "return(n filter(exists{join(Inner n=n expand(n-[:R]->_0 scan(n)) expand(n-[]-_1 scan(n)))} scan(n)))"},
};

TEST(Translator, clause_forms_give_their_plans) {
  for (const Case& c : kPlans) {
    auto plan = gql_translator::translate(c.text);
    if (!plan) {
      ADD_FAILURE() << c.text << "\n" << plan.error().to_string();
      continue;
    }
    EXPECT_EQ(compact(*plan), c.plan) << c.text;
  }
}

struct ErrorCase {
  std::string_view text;
  std::string error;  // Error::to_string
};

std::string kTwice(std::string_view column, std::string_view clause) {
  return "Column name '" + std::string(column) + "' appears twice in " + std::string(clause) + "; give the items distinct aliases";
}

const ErrorCase kErrors[] = {
    {"CREATE NODE TYPE T", "Query error: semantic error: Schema statements not yet supported"},
    {"INSERT (a)-[:R]->(b)", "Query error: semantic error: Path INSERT not yet supported"},
    {"INSERT (:A), (a)-[:R]->(b)", "Query error: semantic error: Path INSERT not yet supported"},
    {"INSERT (a:P), (b:Q), (a:Dup)", "Query error: semantic error: Variable 'a' names two nodes in one INSERT"},
    {"MATCH (a)-[:R:S]->(b) RETURN a", "Query error: semantic error: Multiple edge types not yet supported"},
    {"MATCH (n) WHERE EXISTS { MATCH (n)-[:R:S]->() } RETURN n", "Query error: semantic error: Multiple edge types not yet supported"},
    {"MATCH (n) RETURN n LIMIT -1", "Query error: semantic error: LIMIT takes a non-negative integer or a parameter"},
    {"MATCH (n) RETURN n SKIP 1 + 1", "Query error: semantic error: SKIP takes a non-negative integer or a parameter"},
    {"MATCH (n) RETURN n LIMIT 'x'", "Query error: semantic error: LIMIT takes a non-negative integer or a parameter"},
    {"MATCH (n) RETURN n LIMIT 1.0", "Query error: semantic error: LIMIT takes a non-negative integer or a parameter"},
    {"MATCH (n) RETURN count(n) SKIP n.x", "Query error: semantic error: SKIP takes a non-negative integer or a parameter"},
    {"MATCH (n) RETURN count(n, n)", "Query error: semantic error: Aggregate function count takes at most one argument"},
    {"MATCH (n) RETURN count(n) ORDER BY x", "Query error: semantic error: Variable 'x' is not returned: after an aggregation ORDER BY takes the aliases, the grouping keys and the aggregates, and properties of returned variables"},
    {"MATCH (n) RETURN count(n) ORDER BY m.x", "Query error: semantic error: Variable 'm' is not returned: after an aggregation ORDER BY takes the aliases, the grouping keys and the aggregates, and properties of returned variables"},
    {"MATCH (n) RETURN n.x, count(n) ORDER BY n.y", "Query error: semantic error: Variable 'n' is not returned: after an aggregation ORDER BY takes the aliases, the grouping keys and the aggregates, and properties of returned variables"},
    {"MATCH (n) RETURN count(n) ORDER BY 1", "Query error: semantic error: Unsupported ORDER BY expression: a constant; after aggregation ORDER BY takes the returned variables, properties and aggregates"},
    {"MATCH (n) RETURN count(n) ORDER BY sum(n.x)",
     "Query error: semantic error: Unsupported ORDER BY expression: a call of 'sum'; after aggregation ORDER BY takes the returned variables, properties and aggregates"},
    {"MATCH (n) RETURN n AS m, count(n) AS c ORDER BY c.x", "Query error: semantic error: Variable 'c' is not returned: after an aggregation ORDER BY takes the aliases, the grouping keys and the aggregates, and properties of returned variables"},
    // Two columns of one name with different values: the rows would keep one.
    {"MATCH (n) RETURN count(n), count(m) ORDER BY count(n)", "Query error: semantic error: " + kTwice("count(...)", "RETURN")},
    {"MATCH (n) RETURN min(n.a), min(n.b) ORDER BY min(n.a)", "Query error: semantic error: " + kTwice("min(...)", "RETURN")},
    {"MATCH (a), (b) RETURN a.x AS v, b.x AS v", "Query error: semantic error: " + kTwice("v", "RETURN")},
    {"MATCH (a) RETURN a, a.x AS a", "Query error: semantic error: " + kTwice("a", "RETURN")},
    {"MATCH (c) RETURN c, count(c) AS c", "Query error: semantic error: " + kTwice("c", "RETURN")},
    {"MATCH (a) WITH a.x AS v, a.y AS v RETURN v", "Query error: semantic error: " + kTwice("v", "WITH")},
    {"MATCH (a) WITH a.x AS v, count(a) AS v RETURN v", "Query error: semantic error: " + kTwice("v", "WITH")},
    {"MATCH (a) WITH a AS c, count(a) AS a RETURN c", "Query error: semantic error: " + kTwice("a", "WITH")},
    {"MATCH (a), (c) OPTIONAL MATCH (a)-[:R]->(b) WHERE b.x = c.y RETURN a",
     "Query error: semantic error: OPTIONAL MATCH conditions on variables bound before it not yet supported"},
    {"MATCH (c) OPTIONAL MATCH (a)-[:R]->(b {k: c.k}) RETURN a",
     "Query error: semantic error: OPTIONAL MATCH conditions on variables bound before it not yet supported"},
    {"MATCH (c) OPTIONAL MATCH (a) WHERE EXISTS { MATCH (c)-[:R]->(a) } RETURN a",
     "Query error: semantic error: OPTIONAL MATCH conditions on variables bound before it not yet supported"},
    // Syntax errors come back as the parser made them.
    {"MATCH (n) RETURN", "Query error: syntax error: Expected expression\n  --> query:1:17\n   |\n 1 | MATCH (n) RETURN\n   |                 ^"},
};

TEST(Translator, failures_are_errors_in_the_users_words) {
  for (const ErrorCase& c : kErrors) {
    auto plan = gql_translator::translate(c.text);
    if (plan) {
      ADD_FAILURE() << c.text << " translated: " << compact(*plan);
      continue;
    }
    EXPECT_EQ(plan.error().to_string(), c.error) << c.text;
  }
}

struct RefusalCase {
  std::string_view text;
  std::string_view message;  // empty: translates
  uint32_t column;
};

// The text translates, or fails with the semantic error of the message at the variable the
// message quotes last, showing the text.
void expect_refused_at_variable(const RefusalCase& c) {
  auto plan = gql_translator::translate(c.text);
  if (c.message.empty()) {
    EXPECT_TRUE(plan) << c.text << ": " << plan.error().to_string();
    return;
  }
  ASSERT_FALSE(plan) << c.text;
  ASSERT_EQ(plan.error().kind(), korvane_common::Error::Kind::Query) << c.text;
  const auto& q = plan.error().as_query();
  EXPECT_EQ(q.kind, korvane_common::QueryErrorKind::Semantic) << c.text;
  EXPECT_EQ(q.message, c.message) << c.text;
  ASSERT_TRUE(q.span && q.source) << c.text;
  EXPECT_EQ(q.span->column, c.column) << c.text;
  EXPECT_EQ(q.source, std::string(c.text));
  const size_t close = c.message.rfind('\'');
  const size_t open = c.message.rfind('\'', close - 1) + 1;
  EXPECT_EQ(c.text.substr(q.span->start, q.span->end - q.span->start), c.message.substr(open, close - open)) << c.text;
}

// A variable a WITH made to hold a value, used as a node, an edge or an element with
// properties: a semantic error pointing at the place it is written. Variables holding nodes
// (carried, renamed, or null from OPTIONAL MATCH) stay usable.
TEST(Translator, values_are_refused_where_elements_are_needed) {
  const RefusalCase cases[] = {
      {"MATCH (a) WITH 1 AS n MATCH (n) RETURN n", "Variable 'n' holds a value, not a node", 30},
      {"MATCH (a) WITH a.v AS n MATCH (n) RETURN n", "Variable 'n' holds a value, not a node", 32},
      {"MATCH (a) WITH a.v AS n MATCH (m)-[:T]->(n) RETURN n", "Variable 'n' holds a value, not a node", 42},
      {"MATCH (a) WITH 1 AS r MATCH (x)-[r]->(y) RETURN x", "Variable 'r' holds a value, not an edge", 34},
      {"MATCH (a) WITH count(a) AS c MATCH (c) RETURN c", "Variable 'c' holds a value, not a node", 37},
      {"MATCH (a) WITH a, collect(a) AS l MATCH (l) RETURN l", "Variable 'l' holds a value, not a node", 42},
      {"MATCH (a) WITH 1 AS n WITH n MATCH (n) RETURN n", "Variable 'n' holds a value, not a node", 37},
      {"MATCH (a) WITH 1 AS n WITH n AS m MATCH (m) RETURN m", "Variable 'm' holds a value, not a node", 42},
      {"MATCH (a) WITH 123 AS x RETURN x.num", "Variable 'x' holds a value, not a node or an edge: it has no properties", 32},
      {"MATCH (a) WITH $p AS x RETURN x.num", "Variable 'x' holds a value, not a node or an edge: it has no properties", 31},
      {"MATCH (a) WITH 1 AS x WHERE x.k = 1 RETURN x", "Variable 'x' holds a value, not a node or an edge: it has no properties", 29},
      {"MATCH (a) WITH 1 AS x WITH x.k AS y RETURN y", "Variable 'x' holds a value, not a node or an edge: it has no properties", 28},
      {"MATCH (a) WITH 1 AS x RETURN x ORDER BY x.k", "Variable 'x' holds a value, not a node or an edge: it has no properties", 41},
      {"MATCH (a) WITH 1 AS n WHERE EXISTS { MATCH (n)-->() } RETURN n", "Variable 'n' holds a value, not a node", 45},
      {"MATCH (a) WITH a AS n MATCH (n)-[:T]->(m) RETURN m.v", "", 0},
      {"MATCH (a) WITH a MATCH (a)-[r]->(b) WITH r, b RETURN r.w, b.v", "", 0},
      {"MATCH (a) OPTIONAL MATCH (a)-[:T]->(b) WITH b MATCH (b)<-[:T]-(c) RETURN c.v", "", 0},
      {"MATCH (a) WITH a, count(a) AS c MATCH (a)-->(b) RETURN b.v, c", "", 0},
      {"MATCH (a) WITH 1 AS n MATCH (m) RETURN m.v, n", "", 0},
  };
  for (const auto& c : cases) expect_refused_at_variable(c);
}

// A variable holding a node or an edge given to what computes on numbers or orders values: a
// semantic error at the variable, never an answer computed on the element's id. Counting,
// collecting, returning, testing for equality and ordering two elements stay as they are.
TEST(Translator, elements_are_refused_where_numbers_are_needed) {
  const RefusalCase cases[] = {
      {"MATCH (a) RETURN sum(a)", "sum() takes numbers: 'a' holds a node", 22},
      {"MATCH (a) RETURN a.v, AVG(a) AS m", "avg() takes numbers: 'a' holds a node", 27},
      {"MATCH (x)-[r]->(y) RETURN sum(r)", "sum() takes numbers: 'r' holds an edge", 31},
      {"MATCH (a) WITH a AS n RETURN sum(n)", "sum() takes numbers: 'n' holds a node", 34},
      {"MATCH (a) WITH a AS n, a.v AS v WITH n, sum(v) AS s WITH n AS m, s RETURN avg(m)",
       "avg() takes numbers: 'm' holds a node", 79},
      {"MATCH (a) OPTIONAL MATCH (a)-[:T]->(b) WITH sum(b) AS s RETURN s", "sum() takes numbers: 'b' holds a node", 49},
      {"MATCH (a) WHERE a + 1 > 1 RETURN a", "'+' takes numbers: 'a' holds a node", 17},
      {"MATCH (a) WHERE a.v * a > 1 RETURN a", "'*' takes numbers: 'a' holds a node", 23},
      {"MATCH (a)-[r]->(b) WHERE 2 % r = 0 RETURN a", "'%' takes numbers: 'r' holds an edge", 30},
      {"MATCH (a) WHERE -a < 0 RETURN a", "'-' takes numbers: 'a' holds a node", 18},
      {"MATCH (a) WHERE a > 3 RETURN a", "'>' compares a node only with a node: 'a' holds a node", 17},
      {"MATCH (a) WHERE $p <= a RETURN a", "'<=' compares a node only with a node: 'a' holds a node", 23},
      {"MATCH (a)-[r]->(b) WHERE r >= b RETURN a", "'>=' compares an edge only with an edge: 'r' holds an edge", 26},
      {"MATCH (a) WITH a AS n WHERE n < 1 RETURN n", "'<' compares a node only with a node: 'n' holds a node", 29},
      {"MATCH (a) WHERE EXISTS { MATCH (a)-[r]->(b) WHERE b > 0 } RETURN a",
       "'>' compares a node only with a node: 'b' holds a node", 51},
      {"MATCH (a) RETURN count(a), collect(a), min(a), max(a)", "", 0},
      {"MATCH (a), (b) WHERE a = b OR a <> b RETURN a", "", 0},
      {"MATCH (a), (b) WHERE a < b RETURN a, b", "", 0},
      {"MATCH (a) WHERE a = 1 RETURN a ORDER BY a", "", 0},
      {"MATCH (a) WITH a.v AS a RETURN sum(a), avg(a + 1)", "", 0},
      {"MATCH (a) WITH a, a.v AS v WHERE v > 0 AND -v < 0 RETURN sum(v)", "", 0},
      {"MATCH (a) WHERE EXISTS { MATCH (a)-->(b) } WITH a.v AS b RETURN sum(b)", "", 0},
  };
  for (const auto& c : cases) expect_refused_at_variable(c);
}

// Many items: a repeated name is found wherever it stands, and let through when the items
// compute the same value.
TEST(Translator, column_names_of_many_items) {
  struct Case {
    std::string_view clause;
    std::string_view last;    // the item after "a.p0 AS c0, ..., a.p39 AS c39, "
    std::string_view column;  // the repeated name, or empty: translated
  };
  const Case cases[] = {
      {"RETURN", "a.p7 AS c7", ""},      {"RETURN", "a.q AS c7", "c7"},   {"RETURN", "a.q AS c39", "c39"},
      {"RETURN", "count(a) AS c7", ""},  // grouping keys are named by their text
      {"WITH", "a.p7 AS c7", ""},        {"WITH", "a.q AS c0", "c0"},     {"WITH", "count(a) AS c39", "c39"},
      {"WITH", "count(a) AS n", ""},
      // Parameters are named by their values, later; other expressions are refused later.
      {"RETURN", "$x, $y", ""},          {"RETURN", "a.p0 + 1, a.p1 + 1", ""},
      {"WITH", "$x AS c40, $y AS c41", ""},
  };
  for (const Case& c : cases) {
    std::string text = "MATCH (a) " + std::string(c.clause) + " ";
    for (int i = 0; i < 40; ++i) text += "a.p" + std::to_string(i) + " AS c" + std::to_string(i) + ", ";
    text += c.last;
    if (c.clause == "WITH") text += " RETURN c0";
    auto plan = gql_translator::translate(text);
    if (c.column.empty()) {
      EXPECT_TRUE(plan) << text;
      continue;
    }
    ASSERT_FALSE(plan) << text;
    EXPECT_EQ(plan.error().to_string(), "Query error: semantic error: " + kTwice(c.column, c.clause)) << text;
  }
}

// The trees the parser never builds still meet their errors.
TEST(Translator, trees_the_parser_never_builds) {
  namespace ast = gql_translator::ast;
  gql_translator::GqlTranslator t;
  EXPECT_EQ(t.translate_match({}).error().to_string(), "Internal error: Empty MATCH clause");
  EXPECT_EQ(t.translate_statement(ast::DataModificationStatement{ast::InsertStatement{}}).error().to_string(),
            "Internal error: Empty INSERT statement");
  EXPECT_EQ(t.translate_statement(ast::DataModificationStatement{ast::DeleteStatement{}}).error().to_string(),
            "Internal error: DELETE requires at least one variable");
  EXPECT_EQ(t.translate_statement(ast::DataModificationStatement{ast::SetStatement{}}).error().to_string(),
            "Internal error: SET requires at least one assignment");

  // SET takes the assignments of its first variable, over a scan of it.
  ast::SetStatement set;
  set.assignments.push_back({"n", "a", ast::Expression{ast::Literal{int64_t{1}}}});
  set.assignments.push_back({"m", "b", ast::Expression{ast::Literal{int64_t{2}}}});
  set.assignments.push_back({"n", "c", ast::Expression{ast::Literal{std::string("x")}}});
  auto plan = t.translate_statement(ast::DataModificationStatement{std::move(set)});
  ASSERT_TRUE(plan);
  EXPECT_EQ(compact(*plan), "set(n {a: 1, c: 'x'} scan(n))");
}

// INSERT stores what was written: the folded values themselves.
TEST(Translator, insert_values_are_folded_constants) {
  auto plan = gql_translator::translate("INSERT (:P {x: -1, f: -1.5, min: -9223372036854775808, tags: ['a', -2], m: [[], [null, true]]})");
  ASSERT_TRUE(plan) << plan.error().to_string();
  const auto& create = std::get<plan::CreateNodeOp>(std::get<plan::ReturnOp>(plan->node).input->node);
  const auto value = [&](size_t i) { return create.properties.at(i).second.get_if<X::Literal>()->value; };
  for (size_t i = 0; i < create.properties.size(); ++i) {
    ASSERT_TRUE(create.properties[i].second.is<X::Literal>()) << create.properties[i].first;
  }
  EXPECT_EQ(value(0), Value::int64(-1));
  EXPECT_EQ(value(1), Value::float64(-1.5));
  EXPECT_EQ(value(2), Value::int64(INT64_MIN));
  EXPECT_EQ(value(3).fmt(), "List([String(\"a\"), Int64(-2)])");
  EXPECT_EQ(value(4).fmt(), "List([List([]), List([Null, Bool(true)])])");
}

TEST(Translator, folding_of_hand_built_expressions) {
  // A map of literals folds into a map value; a minus over the smallest integer stays for the
  // evaluator to report (its negation is beyond the range); anything not constant stays.
  X::Map map;
  map.entries.emplace_back("b", X::Literal{Value::int64(2)});
  map.entries.emplace_back("a", X::Literal{Value::string("x")});
  X folded = std::move(map);
  EXPECT_TRUE(plan::fold_constant(folded));
  EXPECT_EQ(plan::debug_text(folded), "Literal(Map({PropertyKey(\"a\"): String(\"x\"), PropertyKey(\"b\"): Int64(2)}))");

  X neg = X::Unary{plan::UnaryOp::Neg, plan::box_expr(X::Literal{Value::int64(INT64_MIN)})};
  EXPECT_FALSE(plan::fold_constant(neg));
  EXPECT_EQ(plan::debug_text(neg), "Unary { op: Neg, operand: Literal(Int64(-9223372036854775808)) }");
  X neg_max = X::Unary{plan::UnaryOp::Neg, plan::box_expr(X::Literal{Value::int64(INT64_MAX)})};
  EXPECT_TRUE(plan::fold_constant(neg_max));
  EXPECT_EQ(plan::debug_text(neg_max), "Literal(Int64(-9223372036854775807))");

  X not_folded = X::Unary{plan::UnaryOp::Not, plan::box_expr(X::Literal{Value::boolean(true)})};
  EXPECT_FALSE(plan::fold_constant(not_folded));
  X text_neg = X::Unary{plan::UnaryOp::Neg, plan::box_expr(X::Literal{Value::string("x")})};
  EXPECT_FALSE(plan::fold_constant(text_neg));

  // After a substitution has turned a list's parameter into a literal, the whole tree folds.
  std::vector<X> items;
  items.push_back(X::Literal{Value::int64(1)});
  items.push_back(X::Unary{plan::UnaryOp::Neg, plan::box_expr(X::Literal{Value::int64(2)})});
  std::vector<X> outer;
  outer.push_back(X::List{std::move(items)});
  X tree = X::List{std::move(outer)};
  plan::fold_constants(tree);
  EXPECT_EQ(plan::debug_text(tree), "Literal(List([List([Int64(1), Int64(-2)])]))");
}

TEST(Translator, anonymous_names_are_drawn_in_pattern_order_from_one_counter) {
  const auto names = [](std::string_view text) {
    auto plan = gql_translator::translate(text);
    EXPECT_TRUE(plan) << text;
    return plan ? plan::debug_text(*plan) : std::string();
  };
  const uint32_t first = gql_translator::rand_id::COUNTER.load();
  const std::string one = names("MATCH ()-[:R]->() RETURN 1");
  const auto anon = [](uint32_t n) { return "\"_anon_" + std::to_string(n) + "\""; };
  EXPECT_NE(one.find("NodeScanOp { variable: " + anon(first)), std::string::npos) << one;
  EXPECT_NE(one.find("to_variable: " + anon(first + 1)), std::string::npos) << one;
  // A later query continues the count.
  const std::string two = names("INSERT ()");
  EXPECT_NE(two.find(anon(first + 2)), std::string::npos) << two;
}

}  // namespace
