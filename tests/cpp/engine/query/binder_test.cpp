// The binder's checks and their exact messages, over translated and hand-built plans.
#include "engine/query/binder.hpp"

#include <gtest/gtest.h>

#include "engine/query/translator.hpp"
#include "plan_build.hpp"

namespace {

using namespace korvane_engine::query;
using korvane_common::Error;
using korvane_common::LogicalType;
using korvane_common::QueryErrorKind;
using korvane_common::Value;
using namespace plan;

// "ok", or the semantic error's text after checking its shape.
std::string outcome(const LogicalOperator& root) {
  binder::Binder b;
  auto context = b.bind(root);
  if (context) return "ok";
  const Error& e = context.error();
  // Comparing the kind first keeps as_query to query errors. Another kind of error comes back as a
  // text no table row expects, so the row fails and shows what happened.
  if (e.kind() != Error::Kind::Query) return "not a query error: " + e.to_string();
  const auto& q = e.as_query();
  // The EXPECT forms are needed because a gtest ASSERT returns void, which does not compile in a
  // function returning a string. A mismatch is recorded as a failure and the message still reaches
  // the caller for comparison.
  EXPECT_EQ(q.kind, QueryErrorKind::Semantic);
  EXPECT_FALSE(q.span || q.source || q.hint);
  // The tables hold the bare message, so the fixed prefix that to_string puts before it is pinned
  // here once for all of them.
  EXPECT_EQ(e.to_string(), "Query error: semantic error: " + q.message);
  return q.message;
}

// Parses and translates the text, then hands the plan to the overload above. A query rejected
// before binding comes back with its own prefix, so it cannot be mistaken for a binder message.
std::string outcome(std::string_view text) {
  auto plan = gql_translator::translate(text);
  if (!plan) return "translation failed: " + plan.error().to_string();
  return outcome(*plan);
}

TEST(Binder, queries) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
  };
  // Scope rows are easiest to read clause by clause. In the row with WITH a MATCH (a)-[:S]->(b),
  // the WITH drops the first b and the second MATCH binds the name afresh, so RETURN a, b
  // resolves. Without that second MATCH, as in WITH a RETURN b, the same name is undefined. A
  // clash of node and edge kinds is found even when one of the two uses sits inside an EXISTS.
  const Case cases[] = {
      {"MATCH (a)-[r:R]->(b) WHERE a.x = b.y RETURN a, r, b", "ok"},
      {"MATCH (n) WHERE m.x = 1 RETURN n", "Undefined variable 'm' in property access"},
      {"MATCH (n) RETURN m", "Undefined variable 'm'"},
      {"DELETE a, b", "Undefined variable 'b' in DELETE"},
      {"INSERT (a {x: 1}), (b {y: a.x})", "ok"},
      {"INSERT (a {x: a.y})", "ok"},  // the created node is bound before its properties
      // WITH binds its aliases; ORDER BY names RETURN aliases.
      {"MATCH (a) WITH a.x AS v RETURN v", "ok"},
      {"MATCH (a) WITH a AS b MATCH (b)-[:R]->(c) RETURN c", "ok"},
      {"MATCH (a)-[:R]->(b) WITH a, count(b) AS c WHERE c > 1 RETURN a, c", "ok"},
      {"MATCH (a)-[:R]->(b) WITH a, count(b) AS c MATCH (a)-[:S]->(d) RETURN d, c", "ok"},
      {"MATCH (a)-[:R]->(b) WITH a, count(b) AS c RETURN b", "Undefined variable 'b'"},
      {"MATCH (a) WITH a.x AS v RETURN a", "Undefined variable 'a'"},
      {"MATCH (n) RETURN n.x AS x ORDER BY x", "ok"},
      {"MATCH (n) RETURN n ORDER BY n.age", "ok"},
      // A WITH carries only its items.
      {"MATCH (a)-[:R]->(b) WITH a RETURN a", "ok"},
      {"MATCH (a) WITH a AS a RETURN a", "ok"},
      {"MATCH (a)-[:R]->(b) WITH a RETURN b", "Undefined variable 'b'"},
      {"MATCH (a)-[:R]->(b) WITH a WHERE b.x = 1 RETURN a", "Undefined variable 'b' in property access"},
      {"MATCH (a) WITH a AS b RETURN a", "Undefined variable 'a'"},
      {"MATCH (a)-[:R]->(b) WITH a MATCH (a)-[:S]->(b) RETURN a, b", "ok"},
      {"MATCH (a)-[r:R]->(b) WITH DISTINCT a, r WITH r RETURN a", "Undefined variable 'a'"},
      // An aggregation's aliases and columns are there for the sort above it.
      {"MATCH (n) RETURN n.city, count(n) AS c ORDER BY c, n.city", "ok"},
      {"MATCH (n) RETURN n, count(n) ORDER BY count(n), n", "ok"},
      // One name is a node or an edge, never both; a filter makes only calls it can evaluate.
      {"MATCH (a)-[a]->(b) RETURN a", "Variable 'a' is used both as a node and as an edge"},
      {"MATCH (a)-[b]->(b) RETURN a", "Variable 'b' is used both as a node and as an edge"},
      {"MATCH ()-[e]->() MATCH (e) RETURN e", "Variable 'e' is used both as a node and as an edge"},
      {"MATCH (a)-[e]->(), (e) RETURN e", "Variable 'e' is used both as a node and as an edge"},
      {"MATCH ()-[e]->() WITH e MATCH (e) RETURN e", "Variable 'e' is used both as a node and as an edge"},
      {"MATCH ()-[e]->() WHERE EXISTS { MATCH (e)-->() } RETURN e", "Variable 'e' is used both as a node and as an edge"},
      {"MATCH (n) WHERE NOT EXISTS { MATCH ()-[n]->() } RETURN n", "Variable 'n' is used both as a node and as an edge"},
      {"MATCH (n) WHERE EXISTS { MATCH (a)-[a]->() } RETURN n", "Variable 'a' is used both as a node and as an edge"},
      {"MATCH ()-[e]->(n) WHERE EXISTS { MATCH (n)-[e]->() } RETURN n", "ok"},
      {"MATCH (a)-[e]->(b)-[e]->(c) RETURN e", "ok"},
      {"MATCH (a)-->(b)-->(a) RETURN a", "ok"},
      {"MATCH (n) WHERE count(n) > 0 RETURN n", "Aggregate functions are not allowed in WHERE"},
      {"MATCH (n) WHERE size([1, sum(n.x)]) = 2 RETURN n", "Aggregate functions are not allowed in WHERE"},
      {"MATCH (n) WITH n WHERE NOT Collect(n) RETURN n", "Aggregate functions are not allowed in WHERE"},
      {"MATCH (n) WHERE foo(n.x) RETURN n", "Unknown function 'foo'"},
      {"MATCH (n) WHERE size(coalesce(bar(), 1)) = 1 RETURN n", "Unknown function 'bar'"},
      {"MATCH (n) WHERE size(n.x, 1) = 1 RETURN n", "Wrong number of arguments for function 'size'"},
      {"MATCH (n) WHERE SIZE(n.x) = 1 AND coalesce() = 1 AND toInteger(n.x) > 0 RETURN n", "ok"},
      // Subqueries are not checked; names beginning with "_anon_" pass.
      {"MATCH (n) WHERE EXISTS { MATCH (zz)-[:R]->() } RETURN n", "ok"},
      {"MATCH (n) RETURN _anon_", "ok"},
      {"MATCH (n) RETURN _anon_x.y", "ok"},
      {"MATCH (n) RETURN _anon", "Undefined variable '_anon'"},
  };
  // The comparison is on exact text. A failed row prints its query and the remaining rows still
  // run.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;
}

using namespace plan::testing;

// A one-hop outgoing expansion to t with no edge variable or edge type. Only the start name and
// the input vary, so the outcome turns on what the input bound that name as.
LogicalOperator expand_from(std::string from, OperatorBox input) {
  return ExpandOp{std::move(from), "t", std::nullopt, ExpandDirection::Outgoing, std::nullopt, 1, 1, std::move(input)};
}
TEST(Binder, operators_no_query_produces) {
  // Rows gather in the table first and are bound in the loop at the end. Their order here does not
  // affect the results, since outcome makes a new Binder for each plan.
  PlanCases table;
  const auto add = [&](LogicalOperator p, std::string_view o) { table.add(std::move(p), o); };
  add(expand_from("x", scan("n")), "Undefined variable 'x' in EXPAND");
  // Here the name is known, which takes the case past the undefined check. Its kind, an edge, is
  // what refuses it.
  add(expand_from("e", edge_scan("e")), "Variable 'e' is not a node, cannot expand from it");
  add(expand_from("u", box(UnwindOp{X::Literal{Value::list({})}, "u", scan("n")})), "Variable 'u' is not a node, cannot expand from it");
  // BindOp makes b a value even though its expression is the node n. A ProjectOp alias differs:
  // near the end of this test, an alias of a node keeps the node kind.
  add(expand_from("b", box(BindOp{var("n"), "b", scan("n")})), "Variable 'b' is not a node, cannot expand from it");
  add(expand_from("s", box(TripleScanOp{{TripleComponent::Variable{"s"}}, {TripleComponent::Iri{"p"}}, {TripleComponent::Literal{}}, std::nullopt, nullptr})),
      "Variable 's' is not a node, cannot expand from it");
  {
    // The aggregate's alias c is visible above it, so the refusal is about its kind and not about
    // a missing name.
    AggregateOp a;
    a.aggregates.push_back({AggregateFunction::Count, std::nullopt, false, "c"});
    a.input = scan("n");
    add(expand_from("c", box(std::move(a))), "Variable 'c' is not a node, cannot expand from it");
  }
  // A name bound as an edge and later by a node scan ends up a node.
  add(expand_from("e", box(JoinOp{edge_scan("e"), scan("e"), JoinType::Cross, {}})),
      "Variable 'e' is used both as a node and as an edge");
  // The scan supplies one endpoint in this row and the other in the next, so the message must tell
  // source from target.
  add(CreateEdgeOp{"r", "x", "b", "R", {}, scan("b")}, "Undefined source variable 'x' in CREATE EDGE");
  add(CreateEdgeOp{"r", "a", "y", "R", {}, scan("a")}, "Undefined target variable 'y' in CREATE EDGE");
  // The edge's own variable r is usable in its properties, like a created node's, and both ends
  // may be the same node.
  add(CreateEdgeOp{"r", "a", "a", "R", props(X::Property{"r", "w"}), scan("a")}, "ok");
  add(DeleteEdgeOp{"e", scan("n")}, "Undefined variable 'e' in DELETE");
  add(SetPropertyOp{"m", {}, false, scan("n")}, "Undefined variable 'm' in SET");
  // The target n is bound, so checking moves on to the property values and finds m there.
  add(SetPropertyOp{"n", props(X::Property{"m", "x"}), false, scan("n")}, "Undefined variable 'm' in property access");
  add(AddLabelOp{"m", {"L"}, scan("n")}, "Undefined variable 'm' in SET labels");
  add(RemoveLabelOp{"m", {"L"}, scan("n")}, "Undefined variable 'm' in REMOVE labels");
  // A merge's properties may not name its own variable; a created node's may.
  add(MergeOp{"m", {}, props(X::Property{"m", "x"}), {}, {}, scan("n")}, "Undefined variable 'm' in property access");
  // The fifth field is on_match: what is set on a match may read n, which the input binds.
  add(MergeOp{"m", {}, {}, {}, props(X::Property{"n", "x"}), scan("n")}, "ok");
  add(CreateNodeOp{"c", {}, props(X::Property{"c", "x"}), nullptr}, "ok");
  add(FilterOp{X::Labels{"x"}, scan("n")}, "Undefined variable 'x' in function");
  add(FilterOp{X::Type{"x"}, scan("n")}, "Undefined variable 'x' in function");
  add(FilterOp{X::Id{"n"}, scan("n")}, "ok");
  // The comprehension's variable gets no scope of its own, so the i in the map expression is
  // looked up among the plan's variables and not found. The list n resolves.
  add(FilterOp{X::ListComprehension{"i", box_expr(var("n")), nullptr, box_expr(var("i"))}, scan("n")}, "Undefined variable 'i'");
  // The condition sees what the inputs bind: a comes from the left scan and passes, so z is the
  // name reported.
  add(LeftJoinOp{scan("a"), scan("b"), X::Binary{box_expr(var("a")), BinaryOp::Eq, box_expr(var("z"))}}, "Undefined variable 'z'");
  {
    UnionOp u;
    u.inputs.emplace_back(NodeScanOp{"a", std::nullopt, nullptr});
    u.inputs.emplace_back(FilterOp{var("a"), scan("b")});  // no scoping: a stays bound
    add(std::move(u), "ok");
  }
  // A projection's scope ends what its own input bound, not what was bound beside it.
  {
    // An unaliased projection of y keeps the name y. The projection ends z, which its own input
    // bound, and keeps y; x survives because the outer join's left side bound it.
    ProjectOp p;
    p.projections.push_back({var("y"), std::nullopt});
    p.input = box(JoinOp{scan("y"), scan("z"), JoinType::Cross, {}});
    add(FilterOp{X::Binary{box_expr(var("x")), BinaryOp::Eq, box_expr(var("y"))}, box(JoinOp{scan("x"), box(std::move(p)), JoinType::Cross, {}})},
        "ok");
  }
  {
    // The same join as above, now read for z. It was bound inside the projection's input but is
    // not among its items, so it is gone by the time the filter looks.
    ProjectOp p;
    p.projections.push_back({var("y"), std::nullopt});
    p.input = box(JoinOp{scan("y"), scan("z"), JoinType::Cross, {}});
    add(FilterOp{var("z"), box(JoinOp{scan("x"), box(std::move(p)), JoinType::Cross, {}})}, "Undefined variable 'z'");
  }
  // A WITH alias of a value (here the constant 1) is no node or edge: a later scan, expansion
  // or property read of it is refused; an alias of a node stays a node.
  const auto returning = [](X item, OperatorBox input) {
    ReturnOp r;
    r.items.push_back({std::move(item), std::nullopt});
    r.input = std::move(input);
    return r;
  };
  // Stands for WITH value AS alias over a scan of a, so the value may read a, and above it the
  // alias is what remains.
  const auto with_value = [](std::string alias, X value) {
    ProjectOp p;
    p.projections.push_back({std::move(value), std::move(alias)});
    p.input = scan("a");
    return box(std::move(p));
  };
  // The join's left side is bound first, so n is already a value when the scan on the right claims
  // it as a node. Swapping the sides would test a different order of binding.
  add(returning(var("n"), box(JoinOp{with_value("n", lit(1)), scan("n"), JoinType::Cross, {}})),
      "Variable 'n' holds a value, not a node");
  add(returning(var("r"), box(JoinOp{with_value("r", prop("a")),
                                     box(ExpandOp{"x", "y", "r", ExpandDirection::Outgoing, std::nullopt, 1, 1, scan("x")}),
                                     JoinType::Cross, {}})),
      "Variable 'r' holds a value, not an edge");
  add(returning(prop("x", "num"), with_value("x", lit(123))), "Variable 'x' holds a value, not a node or an edge: it has no properties");
  add(FilterOp{eq(prop("x", "num"), lit(1)), with_value("x", lit(123))},
      "Variable 'x' holds a value, not a node or an edge: it has no properties");
  // The alias n of the node a is itself a node, so the later scan of n agrees with it and the
  // property read is allowed.
  add(returning(prop("n", "num"), box(JoinOp{with_value("n", var("a")), scan("n"), JoinType::Cross, {}})), "ok");
  add(LogicalOperator{}, "ok");
  for (const auto& c : table.cases) EXPECT_EQ(outcome(c.plan), c.expected) << debug_text(c.plan);
}

TEST(Binder, context_records_kinds_in_first_binding_order) {
  auto plan = gql_translator::translate("MATCH (a)-[r]->(b) RETURN a, b.x, count(r) AS c, sum(b.x)");
  ASSERT_TRUE(plan);
  binder::Binder b;
  auto context = b.bind(*plan);
  ASSERT_TRUE(context);
  // The pattern binds a, r and b in the order written. The aggregation then adds the explicit
  // alias c ahead of the columns b.x and sum(...), although b.x is written before it. Its column
  // for a adds no entry, since that name already has its place.
  EXPECT_EQ(context->order, (std::vector<std::string>{"a", "r", "b", "c", "b.x", "sum(...)"}));
  const auto& r = context->variables.at("r");
  EXPECT_EQ(r.name, "r");
  EXPECT_TRUE(r.is_edge && !r.is_node && r.data_type == LogicalType::Id::Edge);
  EXPECT_TRUE(context->variables.at("b").is_node);
  // The result of count is recorded as Any: the binder does not give it an integer type.
  EXPECT_EQ(context->variables.at("c").data_type, LogicalType(LogicalType::Id::Any));

  // After a WITH exactly its items are bound; an alias of a variable has that variable's kind.
  auto with = gql_translator::translate("MATCH (a)-[r]->(b) WITH a AS x, r AS e, b.y AS v, b RETURN x");
  ASSERT_TRUE(with);
  binder::Binder wb;
  auto items = wb.bind(*with);
  ASSERT_TRUE(items);
  // The order is that of the WITH items and not of the pattern. Even b, bound before the WITH,
  // moves to fourth place because the scope is rebuilt from the items.
  EXPECT_EQ(items->order, (std::vector<std::string>{"x", "e", "v", "b"}));
  EXPECT_TRUE(items->variables.at("x").is_node && items->variables.at("x").name == "x");
  EXPECT_TRUE(items->variables.at("e").is_edge);
  EXPECT_EQ(items->variables.at("v").data_type, LogicalType(LogicalType::Id::Any));
  EXPECT_TRUE(items->variables.at("b").is_node);

  // Rebinding keeps the first place and takes the newer information.
  binder::BindingContext ctx;
  // The fields are name, data type, is_node and is_edge. The first call puts x in place 0 as an
  // edge and the second puts y in place 1. The third overwrites x as a node without adding a
  // second entry to the order.
  ctx.add_variable("x", {"x", LogicalType::Id::Edge, false, true});
  ctx.add_variable("y", {"y", LogicalType::Id::Node, true, false});
  ctx.add_variable("x", {"x", LogicalType::Id::Node, true, false});
  EXPECT_EQ(ctx.order, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(ctx.variables.at("x").is_node);
}

}  // namespace
