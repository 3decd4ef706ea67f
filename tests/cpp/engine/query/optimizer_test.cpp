// Filter push-down: where each filter ends up, for translated queries and for the operators no
// query produces yet; a filter never lands where one of its variables is not bound.
#include "engine/query/optimizer.hpp"

#include <gtest/gtest.h>

#include "engine/query/binder.hpp"
#include "engine/query/translator.hpp"
#include "plan_build.hpp"
#include "plan_print.hpp"

namespace {

using namespace korvane_engine::query;
using korvane_common::Value;
using namespace plan;
using plan::testing::compact;

std::string pushed(LogicalOperator plan) {
  auto result = optimizer::Optimizer().push_filters_down(std::move(plan));
  EXPECT_TRUE(result);
  return result ? compact(*result) : std::string();
}

std::string pushed(std::string_view text) {
  auto plan = gql_translator::translate(text);
  if (!plan) return "translation failed: " + plan.error().to_string();
  binder::Binder b;
  if (auto context = b.bind(*plan); !context) return "binding failed: " + context.error().to_string();
  return pushed(std::move(*plan));
}

TEST(Optimizer, filters_of_queries) {
  struct Case {
    std::string_view text;
    std::string_view plan;
  };
  const Case cases[] = {
      // Past an expansion that binds none of its variables; a constant goes down to the first scan.
      {"MATCH (a)-[:R]->(b) WHERE a.x = 1 RETURN b", "return(b expand(a-[:R]->b filter((a.x = 1) scan(a))))"},
      {"MATCH (a)-[:R]->(b) WHERE b.x = 1 RETURN a", "return(a filter((b.x = 1) expand(a-[:R]->b scan(a))))"},
      {"MATCH (a)-[r:R]->(b) WHERE r.w > 1 RETURN a", "return(a filter((r.w > 1) expand(a-[r:R]->b scan(a))))"},
      {"MATCH (a)-[:R]->(b)-[:S]->(c) WHERE a.x = 1 RETURN a", "return(a expand(b-[:S]->c expand(a-[:R]->b filter((a.x = 1) scan(a)))))"},
      {"MATCH (a)-[:R]->(b)-[r:S]->(c) WHERE b.x = 1 AND r.w = 2 RETURN a",
       "return(a filter((r.w = 2) expand(b-[r:S]->c filter((b.x = 1) expand(a-[:R]->b scan(a))))))"},
      // Past the target's label test to the source, and each conjunct of an AND as far as it goes;
      // conjuncts that stay together are one filter again, in their written order.
      {"MATCH (a:P)-[:K]->(b:P) WHERE a.name = 'p7' RETURN b",
       "return(b filter(haslabel(b, 'P') expand(a-[:K]->b filter((a.name = 'p7') scan(a:P)))))"},
      {"MATCH (a)-[:R]->(b) WHERE b.y = 2 AND a.x = 1 AND b.z = 3 RETURN a",
       "return(a filter(((b.y = 2) AND (b.z = 3)) expand(a-[:R]->b filter((a.x = 1) scan(a)))))"},
      {"MATCH (a)-[:R]->(b) WHERE (a.x = 1 OR b.y = 2) AND a.z = 3 RETURN a",
       "return(a filter(((a.x = 1) OR (b.y = 2)) expand(a-[:R]->b filter((a.z = 3) scan(a)))))"},
      // A subquery naming the target stays above the expansion that binds it.
      {"MATCH (a)-[:R]->(b)-[:S]->(c) WHERE EXISTS { MATCH (b)-[:T]->() } RETURN a",
       "return(a expand(b-[:S]->c filter(exists{expand(b-[:T]->_0 scan(b))} expand(a-[:R]->b scan(a)))))"},
      {"MATCH (a)-[:R]->(b)-[:S]->(c) WHERE 1 = 1 RETURN a", "return(a expand(b-[:S]->c expand(a-[:R]->b filter((1 = 1) scan(a)))))"},
      // Into the join side that binds all its variables; above when it names both or none.
      {"MATCH (a) MATCH (b) WHERE a.x = 1 RETURN a", "return(a cross(filter((a.x = 1) scan(a)) scan(b)))"},
      {"MATCH (a) MATCH (b) WHERE b.x = 1 RETURN a", "return(a cross(scan(a) filter((b.x = 1) scan(b))))"},
      {"MATCH (a) MATCH (b) WHERE a.x = 1 AND b.x = 2 RETURN a", "return(a cross(filter((a.x = 1) scan(a)) filter((b.x = 2) scan(b))))"},
      {"MATCH (a) MATCH (b) WHERE a.x = b.x AND b.y = 2 RETURN a", "return(a filter((a.x = b.x) cross(scan(a) filter((b.y = 2) scan(b)))))"},
      {"MATCH (a) MATCH (b) WHERE 1 = 1 RETURN a", "return(a filter((1 = 1) cross(scan(a) scan(b))))"},
      // A variable both sides produce: the right side takes the filter (in a chain of clauses it is
      // the short one).
      {"MATCH (a:P) MATCH (a)-[:KNOWS]->(b) WHERE a.x = 1 RETURN b",
       "return(b join(Inner a=a scan(a:P) expand(a-[:KNOWS]->b filter((a.x = 1) scan(a)))))"},
      // Down a chain of clauses to the one that binds the variable.
      {"MATCH (a) MATCH (b) MATCH (c) WHERE a.x = 1 RETURN a", "return(a cross(cross(filter((a.x = 1) scan(a)) scan(b)) scan(c)))"},
      {"MATCH (a)-[:R]->(b) MATCH (b)-[:S]->(c) MATCH (d) WHERE a.x = 1 RETURN a",
       "return(a cross(join(Inner b=b expand(a-[:R]->b filter((a.x = 1) scan(a))) expand(b-[:S]->c scan(b))) scan(d)))"},
      // A side that binds only some of the variables is no place for the filter.
      {"MATCH (a), (b) MATCH (c) WHERE a.k = c.k RETURN a", "return(a filter((a.k = c.k) cross(cross(scan(a) scan(b)) scan(c))))"},
      {"MATCH (a) OPTIONAL MATCH (a)-[:R]->(b) MATCH (c) WHERE b.k = c.k RETURN a",
       "return(a filter((b.k = c.k) cross(leftjoin(scan(a) expand(a-[:R]->b scan(a))) scan(c))))"},
      {"MATCH (a) OPTIONAL MATCH (a)-[:R]->(b) MATCH (c) WHERE a.k = 1 RETURN a",
       "return(a cross(leftjoin(filter((a.k = 1) scan(a)) expand(a-[:R]->b scan(a))) scan(c)))"},
      {"MATCH (a) OPTIONAL MATCH (a)-[:R]->(b) MATCH (c) WHERE b.k = 1 RETURN a",
       "return(a cross(filter((b.k = 1) leftjoin(scan(a) expand(a-[:R]->b scan(a)))) scan(c)))"},
      // Filters inside an optional side move within it.
      {"MATCH (a) OPTIONAL MATCH (a)-[:R]->(b) WHERE a.x = 1 RETURN a, b",
       "return(a, b leftjoin(scan(a) expand(a-[:R]->b filter((a.x = 1) scan(a)))))"},
      // Past a WITH only with names it carries, never its aliases or what it drops.
      {"MATCH (a) WITH a, a.x AS v WHERE a.y > 1 RETURN a", "return(a project(a, a.x AS v filter((a.y > 1) scan(a))))"},
      {"MATCH (n) WITH DISTINCT n WHERE n.x > 1 RETURN n", "return(n distinct(project(n filter((n.x > 1) scan(n)))))"},
      {"MATCH (a) WITH a WHERE a.x = 1 WITH a RETURN a", "return(a project(a project(a filter((a.x = 1) scan(a)))))"},
      // A filter on what a WITH binds stays above it: an alias, also one shadowing a name below;
      // with aggregates it stops over the aggregation, whose columns are the WITH's.
      {"MATCH (a) WITH a.x AS v WHERE v > 0 RETURN v", "return(v filter((v > 0) project(a.x AS v scan(a))))"},
      {"MATCH (a) WITH a.x AS a WHERE a > 0 RETURN a", "return(a filter((a > 0) project(a.x AS a scan(a))))"},
      {"MATCH (a), (b) WITH a AS b, b AS a WHERE a.x = 1 RETURN a",
       "return(a filter((a.x = 1) project(a AS b, b AS a cross(scan(a) scan(b)))))"},
      {"MATCH (a)-[:R]->(b) WITH a, count(b) AS c WHERE c > 1 AND a.x = 1 RETURN a, c",
       "return(a, c project(a, c filter(((c > 1) AND (a.x = 1)) aggregate([a] [Count(b) AS c] expand(a-[:R]->b scan(a))))))"},
      {"MATCH (a)-[:R]->(b) WITH a.x AS v, count(b) AS c WHERE v > c RETURN v",
       "return(v filter((v > c) project(a.x AS v, c aggregate([a.x] [Count(b) AS c] expand(a-[:R]->b scan(a))))))"},
      {"MATCH (a)-[:R]->(b) WITH a, count(b) AS c WHERE a.x = 1 RETURN a, c",
       "return(a, c project(a, c filter((a.x = 1) aggregate([a] [Count(b) AS c] expand(a-[:R]->b scan(a))))))"},
      {"MATCH (a)-[:R]->(b) WITH a, count(b) AS c WHERE c > 1 MATCH (a)-[:S]->(d) RETURN d, c",
       "return(d, c join(Inner a=a project(a, c filter((c > 1) aggregate([a] [Count(b) AS c] expand(a-[:R]->b scan(a))))) expand(a-[:S]->d scan(a))))"},
      {"MATCH (a)-[:R]->(b) WITH a WHERE EXISTS { MATCH (b)-[:S]->() } RETURN a",
       "return(a filter(exists{expand(b-[:S]->_0 scan(b))} project(a expand(a-[:R]->b scan(a)))))"},
      // EXISTS counts the outer variables it names.
      {"MATCH (a)-[:R]->(b) WHERE EXISTS { MATCH (b)-[:S]->() } RETURN a",
       "return(a filter(exists{expand(b-[:S]->_0 scan(b))} expand(a-[:R]->b scan(a))))"},
      {"MATCH (a)-[:R]->(b) WHERE EXISTS { MATCH (a)-[:S]->(m) } RETURN a",
       "return(a expand(a-[:R]->b filter(exists{expand(a-[:S]->m scan(a))} scan(a))))"},
      {"MATCH (a) MATCH (b) WHERE EXISTS { MATCH (b)-[:S]->() } RETURN a",
       "return(a cross(scan(a) filter(exists{expand(b-[:S]->_0 scan(b))} scan(b))))"},
      // Stacked filters: the lower moves first and stops the upper.
      {"MATCH (a:Person {name: 'x'})-[:KNOWS]->(b) WHERE a.age > 30 RETURN b",
       "return(b expand(a-[:KNOWS]->b filter((a.age > 30) filter((a.name = 'x') scan(a:Person)))))"},
      // Nothing to move.
      {"MATCH (n) RETURN n.city, count(n) AS c ORDER BY c", "sort(c aggregate([n.city] [Count(n) AS c] scan(n)))"},
  };
  for (const Case& c : cases) EXPECT_EQ(pushed(c.text), c.plan) << c.text;
}

using namespace plan::testing;

X one() { return lit(1); }

// Every operator contributes what its rows carry, so a predicate goes into a join side only when
// that side binds all of it, and only into a side the join type allows.
TEST(Optimizer, filters_over_operators_no_query_produces) {
  PlanCases table;
  const auto add = [&](LogicalOperator p, std::string_view text) { table.add(std::move(p), text); };
  // A scan with an input carries the input's variables too.
  add(filter(eq(prop("a"), prop("c")), join(JoinType::Cross, scan("b", scan("a")), scan("c"))),
      "filter((a.k = c.k) cross(scan(b scan(a)) scan(c)))");
  add(filter(eq(prop("a"), one()), join(JoinType::Cross, scan("b", scan("a")), scan("c"))), "cross(filter((a.k = 1) scan(b scan(a))) scan(c))");
  // Join types: the null-producing and the dropped sides take nothing.
  add(filter(eq(prop("b"), one()), join(JoinType::Left, scan("a"), scan("b"))), "filter((b.k = 1) join(Left scan(a) scan(b)))");
  add(filter(eq(prop("a"), one()), join(JoinType::Left, scan("a"), scan("b"))), "join(Left filter((a.k = 1) scan(a)) scan(b))");
  add(filter(eq(prop("a"), one()), join(JoinType::Right, scan("a"), scan("b"))), "filter((a.k = 1) join(Right scan(a) scan(b)))");
  add(filter(eq(prop("b"), one()), join(JoinType::Full, scan("a"), scan("b"))), "filter((b.k = 1) join(Full scan(a) scan(b)))");
  add(filter(eq(prop("b"), one()), join(JoinType::Semi, scan("a"), scan("b"))), "filter((b.k = 1) join(Semi scan(a) scan(b)))");
  add(filter(eq(prop("a"), one()), join(JoinType::Anti, scan("a"), scan("b"))), "join(Anti filter((a.k = 1) scan(a)) scan(b))");
  add(filter(eq(prop("b"), one()), join(JoinType::Inner, scan("a"), scan("b"))), "join(Inner scan(a) filter((b.k = 1) scan(b)))");
  add(filter(eq(prop("a"), one()), box(LeftJoinOp{scan("a"), scan("b"), std::nullopt})),
      "leftjoin(filter((a.k = 1) scan(a)) scan(b))");
  add(filter(eq(prop("b"), one()), box(LeftJoinOp{scan("a"), scan("b"), std::nullopt})),
      "filter((b.k = 1) leftjoin(scan(a) scan(b)))");
  add(filter(eq(prop("a"), one()), box(AntiJoinOp{scan("a"), scan("b")})), "AntiJoin(AntiJoinOp { left: Filter(FilterOp { predicate: Binary { left: Property { variable: \"a\", property: \"k\" }, op: Eq, right: Literal(Int64(1)) }, input: NodeScan(NodeScanOp { variable: \"a\", label: None, input: None }) }), right: NodeScan(NodeScanOp { variable: \"b\", label: None, input: None }) })");
  // A left join's and an anti join's variables feed the join above them.
  add(filter(eq(prop("b"), prop("c")), join(JoinType::Cross, box(LeftJoinOp{scan("a"), scan("b"), std::nullopt}), scan("c"))),
      "filter((b.k = c.k) cross(leftjoin(scan(a) scan(b)) scan(c)))");
  add(filter(eq(prop("b"), one()), join(JoinType::Cross, box(AntiJoinOp{scan("a"), scan("b")}), scan("b"))),
      "cross(AntiJoin(AntiJoinOp { left: NodeScan(NodeScanOp { variable: \"a\", label: None, input: None }), right: NodeScan(NodeScanOp { variable: \"b\", label: None, input: None }) }) filter((b.k = 1) scan(b)))");
  // Unions, unwinds, binds, merges and creations carry their own variable and their input's.
  {
    UnionOp u;
    u.inputs.emplace_back(NodeScanOp{"x", std::nullopt, nullptr});
    u.inputs.emplace_back(filter(eq(prop("x"), one()), box(ExpandOp{"y", "x", std::nullopt, ExpandDirection::Outgoing, std::nullopt, 1, 1, scan("y")})));
    add(filter(eq(prop("x"), one()), join(JoinType::Cross, box(std::move(u)), scan("z"))),
        "cross(filter((x.k = 1) Union(UnionOp { inputs: [NodeScan(NodeScanOp { variable: \"x\", label: None, input: None }), Filter(FilterOp { predicate: Binary { left: Property { variable: \"x\", property: \"k\" }, op: Eq, right: Literal(Int64(1)) }, input: Expand(ExpandOp { from_variable: \"y\", to_variable: \"x\", edge_variable: None, direction: Outgoing, edge_type: None, min_hops: 1, max_hops: Some(1), input: NodeScan(NodeScanOp { variable: \"y\", label: None, input: None }) }) })] })) scan(z))");
  }
  add(filter(eq(X::Variable{"u"}, prop("a")), join(JoinType::Cross, box(UnwindOp{X::Variable{"l"}, "u", scan("a")}), scan("b"))),
      "cross(filter((u = a.k) Unwind(UnwindOp { expression: Variable(\"l\"), variable: \"u\", input: NodeScan(NodeScanOp { variable: \"a\", label: None, input: None }) })) scan(b))");
  add(filter(eq(prop("m"), prop("a")), join(JoinType::Cross, box(MergeOp{"m", {}, {}, {}, {}, scan("a")}), scan("b"))),
      "cross(filter((m.k = a.k) Merge(MergeOp { variable: \"m\", labels: [], match_properties: [], on_create: [], on_match: [], input: NodeScan(NodeScanOp { variable: \"a\", label: None, input: None }) })) scan(b))");
  add(filter(eq(prop("c"), prop("a")), join(JoinType::Cross, box(CreateNodeOp{"c", {}, {}, scan("a")}), scan("b"))),
      "cross(filter((c.k = a.k) create(c scan(a))) scan(b))");
  // A filter over a return passes unless it names the return's alias.
  {
    ReturnOp r;
    r.items.push_back({X::Variable{"a"}, "x"});
    r.input = scan("a");
    add(filter(eq(prop("x"), one()), box(std::move(r))), "filter((x.k = 1) return(a AS x scan(a)))");
  }
  {
    ReturnOp r;
    r.items.push_back({X::Variable{"a"}, std::nullopt});
    r.input = scan("a");
    add(filter(eq(prop("a"), one()), box(std::move(r))), "return(a filter((a.k = 1) scan(a)))");
  }
  // An aggregation stops a filter; so does another filter.
  {
    AggregateOp a;
    a.aggregates.push_back({AggregateFunction::Count, std::nullopt, false, "c"});
    a.input = scan("a");
    add(filter(eq(X::Variable{"c"}, one()), box(std::move(a))), "filter((c = 1) aggregate([] [Count() AS c] scan(a)))");
  }

  for (auto& c : table.cases) {
    const std::string before = debug_text(c.plan);
    EXPECT_EQ(pushed(std::move(c.plan)), c.expected) << before;
  }
}

TEST(Optimizer, plans_without_filters_come_back_unchanged) {
  for (std::string_view text : {"MATCH (a)-[r:R]->(b), (b)<-[:S]-(c) RETURN a, b ORDER BY a.x LIMIT 3",
                                "MATCH (a) OPTIONAL MATCH (a)-[:R]->(b) WITH a, b RETURN DISTINCT a", "INSERT (:A {x: 1}), (b)"}) {
    auto plan = gql_translator::translate(text);
    ASSERT_TRUE(plan) << text;
    const std::string before = debug_text(*plan);
    auto after = optimizer::Optimizer().push_filters_down(std::move(*plan));
    ASSERT_TRUE(after);
    EXPECT_EQ(debug_text(*after), before) << text;
  }
}

TEST(Optimizer, try_push_filter_into_places_one_predicate) {
  optimizer::Optimizer o;
  auto r = o.try_push_filter_into(eq(prop("a"), one()),
                                  ExpandOp{"a", "b", std::nullopt, ExpandDirection::Outgoing, std::nullopt, 1, 1, scan("a")});
  ASSERT_TRUE(r);
  EXPECT_EQ(compact(*r), "expand(a-[]->b filter((a.k = 1) scan(a)))");
  auto above = o.try_push_filter_into(eq(prop("b"), one()), NodeScanOp{"a", std::nullopt, nullptr});
  ASSERT_TRUE(above);
  EXPECT_EQ(compact(*above), "filter((b.k = 1) scan(a))");
}

TEST(Optimizer, collectors) {
  // Direct names and subquery names apart; a comprehension's own variable counts too.
  auto plan = gql_translator::translate("MATCH (n) WHERE n.x = m AND EXISTS { MATCH (n)-[:R]->(q) WHERE q.y = z } RETURN n");
  ASSERT_TRUE(plan);
  const X& predicate = std::get<FilterOp>(std::get<ReturnOp>(plan->node).input->node).predicate;
  optimizer::NameSet direct;
  optimizer::NameSet sub;
  optimizer::Optimizer::collect_variables(predicate, direct, &sub);
  const auto list = [](const optimizer::NameSet& s) { return std::vector<std::string_view>(s.names().begin(), s.names().end()); };
  EXPECT_EQ(list(direct), (std::vector<std::string_view>{"n", "m"}));
  EXPECT_EQ(list(sub), (std::vector<std::string_view>{"q", "z", "n"}));
  optimizer::NameSet all;
  const X comprehension = X::ListComprehension{"i", box_expr(X::Variable{"l"}), nullptr, box_expr(X::Variable{"i"})};
  optimizer::Optimizer::collect_variables(comprehension, all);  // the names are views into it
  EXPECT_EQ(list(all), (std::vector<std::string_view>{"l", "i"}));

  // Large sets switch to hashing and stay exact.
  optimizer::NameSet many;
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    std::string name(1, 'v');
    name += std::to_string(i);
    names.push_back(std::move(name));
  }
  for (const auto& n : names) EXPECT_TRUE(many.insert(n));
  for (const auto& n : names) EXPECT_FALSE(many.insert(n));
  EXPECT_EQ(many.size(), 100u);
  EXPECT_TRUE(many.contains("v99"));
  EXPECT_FALSE(many.contains("v100"));
}

}  // namespace
