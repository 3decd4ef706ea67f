// The plan model's derived debug text (user-visible through the planner's messages), variant
// order, column names, and the release of deep plans.
#include "engine/query/logical_plan.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "engine/query/plan_visitor.hpp"
#include "engine/query/translator.hpp"
#include "plan_build.hpp"

namespace {

using namespace korvane_engine::query::plan;
using korvane_common::Value;
using namespace korvane_engine::query::plan::testing;

// Takes the expression by value and moves it, so nested expressions can be built inline in the
// rows below.
ExpressionBox boxed(X e) { return box_expr(std::move(e)); }
// One property, which prints as k with the literal 1. The inner call is fully qualified because
// this function hides the props that the using directive brings in, and the unqualified name would
// find this one, which takes no argument.
PropertyList props() { return korvane_engine::query::plan::testing::props(lit(1)); }

// Every operator variant with the fields its record prints, in declaration order.
TEST(LogicalPlan, operator_debug_texts) {
  // Rows pair a plan with its exact text. The loop at the end prints the plan and a clone of it,
  // then checks that no variant was left out.
  PlanCases table;
  const auto add = [&](LogicalOperator op, std::string_view text) { table.add(std::move(op), text); };
  add(LogicalOperator{}, "Empty");
  // A null input prints None, while the next row's Empty operator prints Some(Empty). The two are
  // distinct states and must stay distinguishable in the text.
  add(NodeScanOp{"n", std::nullopt, nullptr}, R"(NodeScan(NodeScanOp { variable: "n", label: None, input: None }))");
  add(NodeScanOp{"n", "L", empty()}, R"(NodeScan(NodeScanOp { variable: "n", label: Some("L"), input: Some(Empty) }))");
  add(EdgeScanOp{"e", "T", nullptr}, R"(EdgeScan(EdgeScanOp { variable: "e", edge_type: Some("T"), input: None }))");
  // An upper bound of 1 prints Some(1), and a missing one prints None, as in the next row with its
  // minimum of 2. The input has no Some around it, unlike that of a scan.
  add(ExpandOp{"a", "b", std::nullopt, ExpandDirection::Both, std::nullopt, 1, 1, empty()},
      R"(Expand(ExpandOp { from_variable: "a", to_variable: "b", edge_variable: None, direction: Both, edge_type: None, min_hops: 1, max_hops: Some(1), input: Empty }))");
  add(ExpandOp{"a", "b", "r", ExpandDirection::Incoming, "R", 2, std::nullopt, empty()},
      R"(Expand(ExpandOp { from_variable: "a", to_variable: "b", edge_variable: Some("r"), direction: Incoming, edge_type: Some("R"), min_hops: 2, max_hops: None, input: Empty }))");
  add(FilterOp{X::Literal{Value::boolean(true)}, empty()}, R"(Filter(FilterOp { predicate: Literal(Bool(true)), input: Empty }))");
  {
    // One item without an alias and one with it, so both forms of the optional field are printed,
    // and in the order they were pushed.
    ProjectOp p;
    p.projections.push_back({var("a"), std::nullopt});
    p.projections.push_back({lit(1), "one"});
    p.input = empty();
    add(std::move(p), R"(Project(ProjectOp { projections: [Projection { expression: Variable("a"), alias: None }, Projection { expression: Literal(Int64(1)), alias: Some("one") }], input: Empty }))");
  }
  {
    JoinOp j{empty(), empty(), JoinType::Inner, {}};
    j.conditions.push_back({var("a"), var("a")});
    add(std::move(j), R"(Join(JoinOp { left: Empty, right: Empty, join_type: Inner, conditions: [JoinCondition { left: Variable("a"), right: Variable("a") }] }))");
  }
  {
    // The first aggregate has no expression, no distinct and no alias, and the second has all
    // three. Between them both states of each field reach the text.
    AggregateOp a;
    a.group_by.push_back(X::Property{"n", "city"});
    a.aggregates.push_back({AggregateFunction::Count, std::nullopt, false, std::nullopt});
    a.aggregates.push_back({AggregateFunction::Collect, var("n"), true, "c"});
    a.input = empty();
    add(std::move(a), R"(Aggregate(AggregateOp { group_by: [Property { variable: "n", property: "city" }], aggregates: [AggregateExpr { function: Count, expression: None, distinct: false, alias: None }, AggregateExpr { function: Collect, expression: Some(Variable("n")), distinct: true, alias: Some("c") }], input: Empty }))");
  }
  add(LimitOp{{5, std::nullopt}, empty()}, "Limit(LimitOp { count: 5, input: Empty })");
  {
    // A count with a parameter prints the parameter's name in place of the number. The LimitOp row
    // above, with no parameter, prints its plain 5.
    RowCount count;
    count.parameter = "s";
    add(SkipOp{std::move(count), empty()}, R"(Skip(SkipOp { count: Parameter("s"), input: Empty }))");
  }
  {
    SortOp s;
    s.keys.push_back({var("a"), SortOrder::Descending});
    s.input = empty();
    add(std::move(s), R"(Sort(SortOp { keys: [SortKey { expression: Variable("a"), order: Descending }], input: Empty }))");
  }
  add(DistinctOp{empty()}, "Distinct(DistinctOp { input: Empty })");
  // The input of a node creation is optional and prints None when null. The edge creation in the
  // next row prints its input bare.
  add(CreateNodeOp{"n", {"A", "B"}, props(), nullptr},
      R"(CreateNode(CreateNodeOp { variable: "n", labels: ["A", "B"], properties: [("k", Literal(Int64(1)))], input: None }))");
  add(CreateEdgeOp{std::nullopt, "a", "b", "R", {}, empty()},
      R"(CreateEdge(CreateEdgeOp { variable: None, from_variable: "a", to_variable: "b", edge_type: "R", properties: [], input: Empty }))");
  add(DeleteNodeOp{"n", empty()}, R"(DeleteNode(DeleteNodeOp { variable: "n", input: Empty }))");
  add(DeleteEdgeOp{"e", empty()}, R"(DeleteEdge(DeleteEdgeOp { variable: "e", input: Empty }))");
  add(SetPropertyOp{"n", props(), false, empty()},
      R"(SetProperty(SetPropertyOp { variable: "n", properties: [("k", Literal(Int64(1)))], replace: false, input: Empty }))");
  add(AddLabelOp{"n", {"L"}, empty()}, R"(AddLabel(AddLabelOp { variable: "n", labels: ["L"], input: Empty }))");
  add(RemoveLabelOp{"n", {}, empty()}, R"(RemoveLabel(RemoveLabelOp { variable: "n", labels: [], input: Empty }))");
  {
    ReturnOp r;
    r.items.push_back({var("n"), "x"});
    r.distinct = true;
    r.input = empty();
    add(std::move(r), R"(Return(ReturnOp { items: [ReturnItem { expression: Variable("n"), alias: Some("x") }], distinct: true, input: Empty }))");
  }
  add(TripleScanOp{{TripleComponent::Variable{"s"}}, {TripleComponent::Iri{"p"}}, {TripleComponent::Literal{Value::string("o")}}, std::nullopt, nullptr},
      R"(TripleScan(TripleScanOp { subject: Variable("s"), predicate: Iri("p"), object: Literal(String("o")), graph: None, input: None }))");
  {
    UnionOp u;
    // emplace_back with no argument adds a default operator, which is Empty. Union inputs sit in
    // the vector by value, so no box is needed.
    u.inputs.emplace_back();
    u.inputs.emplace_back(DistinctOp{empty()});
    add(std::move(u), "Union(UnionOp { inputs: [Empty, Distinct(DistinctOp { input: Empty })] })");
  }
  // With no condition the field prints None; the row after it prints Some. Testing both keeps an
  // absent condition from being confused with a present one.
  add(LeftJoinOp{empty(), empty(), std::nullopt}, "LeftJoin(LeftJoinOp { left: Empty, right: Empty, condition: None })");
  add(LeftJoinOp{empty(), empty(), var("c")}, R"(LeftJoin(LeftJoinOp { left: Empty, right: Empty, condition: Some(Variable("c")) }))");
  add(AntiJoinOp{empty(), empty()}, "AntiJoin(AntiJoinOp { left: Empty, right: Empty })");
  add(BindOp{lit(1), "x", empty()}, R"(Bind(BindOp { expression: Literal(Int64(1)), variable: "x", input: Empty }))");
  add(UnwindOp{var("l"), "x", empty()}, R"(Unwind(UnwindOp { expression: Variable("l"), variable: "x", input: Empty }))");
  // The two property lists that are filled surround an empty on_create, so a printer or a copy
  // that mixed up neighbouring fields would show it.
  add(MergeOp{"m", {"L"}, props(), {}, props(), empty()},
      R"(Merge(MergeOp { variable: "m", labels: ["L"], match_properties: [("k", Literal(Int64(1)))], on_create: [], on_match: [("k", Literal(Int64(1)))], input: Empty }))");

  // The size comes from the variant itself. An operator type added there without a row above
  // leaves its flag false, and the last loop names its index.
  std::vector<bool> seen(std::variant_size_v<LogicalOperator::Node>);
  for (const auto& c : table.cases) {
    EXPECT_EQ(debug_text(c.plan), c.expected);
    EXPECT_EQ(debug_text(clone(c.plan)), c.expected);  // a copy has every field
    seen[c.plan.node.index()] = true;
  }
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "no case for operator variant " << i;
}

// Works as the operator test does: exact text, the text of a clone, then a check that no
// expression variant lacks a row.
TEST(LogicalPlan, expression_debug_texts) {
  struct Case {
    X e;
    std::string_view text;
  };
  std::vector<Case> cases;
  const auto add = [&](X e, std::string_view text) { cases.push_back({std::move(e), text}); };
  add(lit(1), "Literal(Int64(1))");
  // The quote inside the string is escaped in the output. The next row shows the same for a
  // variable's name, where the backslash is doubled as well.
  add(X::Literal{Value::string("a\"b")}, R"(Literal(String("a\"b")))");
  add(var("a\"b\\"), R"(Variable("a\"b\\"))");
  add(X::Property{"n", "x"}, R"(Property { variable: "n", property: "x" })");
  add(X::Binary{boxed(var("a")), BinaryOp::StartsWith, boxed(lit(2))}, R"(Binary { left: Variable("a"), op: StartsWith, right: Literal(Int64(2)) })");
  add(X::Unary{UnaryOp::Neg, boxed(X::Property{"n", "x"})}, R"(Unary { op: Neg, operand: Property { variable: "n", property: "x" } })");
  {
    std::vector<X> args;
    args.push_back(var("n"));
    add(X::FunctionCall{"size", std::move(args)}, R"(FunctionCall { name: "size", args: [Variable("n")] })");
  }
  {
    std::vector<X> items;
    items.push_back(lit(1));
    items.push_back(lit(2));
    add(X::List{std::move(items)}, "List([Literal(Int64(1)), Literal(Int64(2))])");
  }
  {
    X::Map m;
    m.entries.emplace_back("k", var("v"));
    add(std::move(m), R"(Map([("k", Variable("v"))]))");
  }
  add(X::IndexAccess{boxed(var("l")), boxed(lit(0))}, R"(IndexAccess { base: Variable("l"), index: Literal(Int64(0)) })");
  // The bounds of a slice are independent: a null start prints None while the end prints Some, as
  // in a slice written with its upper bound alone.
  add(X::SliceAccess{boxed(var("l")), nullptr, boxed(lit(3))}, R"(SliceAccess { base: Variable("l"), start: None, end: Some(Literal(Int64(3))) })");
  {
    // No operand is set, so this is the form whose WHEN parts are conditions in their own right.
    // The clauses print as pairs of condition and result.
    X::Case c;
    c.when_clauses.emplace_back(var("w"), lit(1));
    c.else_clause = boxed(lit(0));
    add(std::move(c), R"(Case { operand: None, when_clauses: [(Variable("w"), Literal(Int64(1)))], else_clause: Some(Literal(Int64(0))) })");
  }
  add(X::Parameter{"p"}, R"(Parameter("p"))");
  // Labels, Type and Id hold a variable's name as a string and not a nested expression, so the
  // name prints without a Variable around it.
  add(X::Labels{"n"}, R"(Labels("n"))");
  add(X::Type{"r"}, R"(Type("r"))");
  add(X::Id{"n"}, R"(Id("n"))");
  add(X::ListComprehension{"x", boxed(var("l")), nullptr, boxed(var("x"))},
      R"(ListComprehension { variable: "x", list_expr: Variable("l"), filter_expr: None, map_expr: Variable("x") })");
  // The subquery variants own a whole plan, which the text nests directly inside the expression.
  add(X::ExistsSubquery{box(NodeScanOp{"n", std::nullopt, nullptr})}, R"(ExistsSubquery(NodeScan(NodeScanOp { variable: "n", label: None, input: None })))");
  add(X::CountSubquery{box(EmptyOp{})}, "CountSubquery(Empty)");

  std::vector<bool> seen(std::variant_size_v<X::Node>);
  for (const Case& c : cases) {
    EXPECT_EQ(debug_text(c.e), c.text);
    EXPECT_EQ(debug_text(clone(c.e)), c.text);
    seen[c.e.node.index()] = true;
  }
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "no case for expression variant " << i;
}

// What the planner's messages print comes straight from translated plans.
TEST(LogicalPlan, translated_plans_print_exactly) {
  // The lambda returns a string, so a failed translation is recorded with EXPECT and gives an
  // empty text. The caller's comparison then fails too, without the missing plan being read.
  const auto text_of = [](std::string_view query) {
    auto plan = korvane_engine::query::gql_translator::translate(query);
    EXPECT_TRUE(plan) << query;
    return plan ? debug_text(*plan) : std::string();
  };
  EXPECT_EQ(text_of("MATCH (n) RETURN n"),
            R"(Return(ReturnOp { items: [ReturnItem { expression: Variable("n"), alias: None }], distinct: false, input: NodeScan(NodeScanOp { variable: "n", label: None, input: None }) }))");
  // Only the return item is searched for, so the test pins how a subquery prints inside an
  // expression without repeating the plan around it.
  const std::string exists = text_of("MATCH (n) RETURN EXISTS { MATCH (n)-[:R]->(m) }");
  EXPECT_NE(exists.find(R"(ReturnItem { expression: ExistsSubquery(Expand(ExpandOp { from_variable: "n", to_variable: "m", edge_variable: None, direction: Outgoing, edge_type: Some("R"), min_hops: 1, max_hops: Some(1), input: NodeScan(NodeScanOp { variable: "n", label: None, input: None }) })), alias: None })"),
            std::string::npos)
      << exists;
  EXPECT_NE(text_of("MATCH (n) RETURN -n.x").find("Unary { op: Neg, operand: Property { variable: \"n\", property: \"x\" } }"), std::string::npos);
}

TEST(LogicalPlan, variant_order_and_column_names) {
  // The indexes are written as plain numbers so that inserting or moving an alternative fails
  // here. A default operator has index 19, so it is Empty by choice and not because Empty comes
  // first in the variant.
  EXPECT_EQ(LogicalOperator(EdgeScanOp{}).node.index(), 1u);
  EXPECT_EQ(LogicalOperator().node.index(), 19u);
  EXPECT_EQ(LogicalOperator(TripleScanOp{}).node.index(), 20u);
  EXPECT_EQ(LogicalOperator(BindOp{}).node.index(), 24u);
  EXPECT_EQ(std::variant_size_v<LogicalOperator::Node>, 27u);
  EXPECT_EQ(std::variant_size_v<X::Node>, 18u);
  EXPECT_EQ(static_cast<int>(BinaryOp::Pow), 21);
  EXPECT_EQ(static_cast<int>(JoinType::Anti), 6);

  // Column names are shorter than the debug text. A variable gives its name, a property gives
  // n.name, and a function gives its name with (...) whatever its arguments. A binary expression
  // has no name of its own and becomes expr.
  EXPECT_EQ(expression_to_string(lit(42)), "Int64(42)");
  EXPECT_EQ(expression_to_string(X::Literal{Value::string("x")}), "String(\"x\")");
  EXPECT_EQ(expression_to_string(var("n")), "n");
  EXPECT_EQ(expression_to_string(X::Property{"n", "name"}), "n.name");
  EXPECT_EQ(expression_to_string(X::FunctionCall{"size", {}}), "size(...)");
  EXPECT_EQ(expression_to_string(X::Binary{boxed(lit(1)), BinaryOp::Eq, boxed(lit(1))}), "expr");
  // Without an alias the function's name appears in lower case followed by (...). With one, as in
  // the next line, the alias alone is the name.
  EXPECT_EQ(aggregate_column_name({AggregateFunction::Collect, std::nullopt, false, std::nullopt}), "collect(...)");
  EXPECT_EQ(aggregate_column_name({AggregateFunction::Avg, var("x"), false, "a"}), "a");
}

TEST(LogicalPlan, row_counts_resolve_from_non_negative_integers_only) {
  // The parameter's name marks this count as still unresolved. Resolving it with 7 stores the
  // number and clears the name.
  RowCount count{0, "n"};
  EXPECT_TRUE(resolve_row_count(count, Value::int64(7), PagingClause::Limit));
  EXPECT_EQ(count.value, 7u);
  EXPECT_FALSE(count.parameter);
  // A negative number, a float that happens to be whole, a string of digits and null are all
  // refused: nothing is converted to an integer.
  for (const Value& bad : {Value::int64(-1), Value::float64(1.0), Value::string("1"), Value::null()}) {
    // A new count for each value, so a failed attempt cannot affect the next.
    RowCount c{0, "n"};
    auto status = resolve_row_count(c, bad, PagingClause::Skip);
    ASSERT_FALSE(status) << bad.fmt();
    EXPECT_EQ(status.error().to_string(), "Query error: parameter error: SKIP takes a non-negative integer: the parameter $n is not one");
  }
  // This error is a semantic one and names no parameter, while the failed resolution above is a
  // parameter error that names both the clause and the parameter.
  EXPECT_EQ(invalid_row_count(PagingClause::Limit).to_string(), "Query error: semantic error: LIMIT takes a non-negative integer or a parameter");
}

// Destroying a plan takes the same stack whatever its depth, and moving a subtree moves a pointer.
TEST(LogicalPlan, deep_plans_are_released_without_recursion) {
  // Each turn of the loop moves the chain so far into a box under a new operator, which gives a
  // million nested levels. A destructor that called itself for each input would need a stack frame
  // or more per level.
  LogicalOperator chain;
  for (int i = 0; i < 1'000'000; ++i) chain = DistinctOp{box(std::move(chain))};
  JoinOp join{box(std::move(chain)), box(NodeScanOp{"x", std::nullopt, nullptr}), JoinType::Cross, {}};
  // The address is taken before the join is moved into the root. Finding the same address
  // afterwards shows that the subtree's node was not copied or relocated.
  LogicalOperator* right = join.right.get();
  LogicalOperator root = std::move(join);
  EXPECT_EQ(std::get<JoinOp>(root.node).right.get(), right);
  // A union holds its inputs by value; they are released the same way.
  LogicalOperator deep;
  for (int i = 0; i < 1'000'000; ++i) deep = FilterOp{lit(1), box(std::move(deep))};
  UnionOp u;
  u.inputs.push_back(std::move(deep));
  root = std::move(u);  // releases the join's million-level chain
  // This releases the union, and with it the million filters held inside its vector of inputs.
  root = LogicalOperator{};
}

// A copy owns all of itself: rewriting it (as a run substitutes its parameters) leaves the
// original as it was, subqueries and both sides of joins included.
TEST(LogicalPlan, a_clone_is_deep_and_independent) {
  const auto translated = korvane_engine::query::gql_translator::translate(
      "MATCH (a:L)-[:R]->(b) OPTIONAL MATCH (b)-[:S]->(c) WITH a, b, c WHERE a.k = $v AND "
      "EXISTS { MATCH (a)-[:T]->(d {w: $w}) } RETURN a, [1, $v, b.x + $w] AS z ORDER BY a SKIP $s LIMIT 3");
  ASSERT_TRUE(translated) << translated.error().to_string();
  // The text serves as a snapshot of the original. It is compared with the copy before the rewrite
  // and with the original after it.
  const std::string before = debug_text(*translated);
  LogicalOperator copy = clone(*translated);
  ASSERT_EQ(debug_text(copy), before);
  // Every parameter, everywhere in the copy, becomes a literal: the original keeps its own.
  size_t replaced = 0;
  // A std::function captured by reference lets the lambda call itself on subexpressions. A
  // parameter that has just become a literal has none, so going on after the replacement does no
  // harm.
  const std::function<void(X&)> rewrite = [&](X& e) {
    if (e.is<X::Parameter>()) {
      e = lit(7);
      ++replaced;
    }
    for_each_subexpression(e, rewrite);
    // The subquery holds a plan and not an expression, so its operators are walked here with a
    // stack of their own, and the expressions they hold go through the same rewrite.
    if (auto* sub = e.get_if<X::ExistsSubquery>()) {
      std::vector<LogicalOperator*> stack{sub->plan.get()};
      while (!stack.empty()) {
        LogicalOperator* op = stack.back();
        stack.pop_back();
        for_each_expression(*op, rewrite);
        for_each_input(*op, [&](LogicalOperator& in) { stack.push_back(&in); });
      }
    }
  };
  std::vector<LogicalOperator*> stack{&copy};
  while (!stack.empty()) {
    LogicalOperator* op = stack.back();
    stack.pop_back();
    for_each_expression(*op, rewrite);
    // A row count is not an expression, so the walk above does not touch it. Its parameter is
    // cleared by hand, or the search for Parameter in the copy's text would still find $s.
    if (auto* s = op->get_if<SkipOp>()) s->count.parameter.reset();
    for_each_input(*op, [&](LogicalOperator& in) { stack.push_back(&in); });
  }
  EXPECT_EQ(replaced, 4u);  // two in the WHERE (one inside EXISTS), two in the RETURN
  EXPECT_EQ(debug_text(*translated), before);
  EXPECT_NE(debug_text(copy), before);
  EXPECT_EQ(debug_text(copy).find("Parameter"), std::string::npos);
}

// Copies of chains far deeper than any query makes take no stack per level (a recursive copy
// would overflow here), under a join and in a union alike.
TEST(LogicalPlan, deep_plans_are_cloned_without_recursion) {
  LogicalOperator chain;
  for (int i = 0; i < 1'000'000; ++i) chain = DistinctOp{box(std::move(chain))};
  LogicalOperator deep;
  // The predicate holds the level's number, so levels differ from one another. A copy that lost,
  // repeated or reordered some of them would fail the comparison below.
  for (int i = 0; i < 1'000'000; ++i) deep = FilterOp{lit(i), box(std::move(deep))};
  UnionOp u;
  u.inputs.push_back(std::move(deep));
  u.inputs.push_back(NodeScanOp{"u", "L", nullptr});
  const LogicalOperator root = JoinOp{box(std::move(chain)), box(std::move(u)), JoinType::Cross, {}};
  const LogicalOperator copy = clone(root);
  // Walked in step: the same shape and the same payloads, level by level.
  std::vector<std::pair<const LogicalOperator*, const LogicalOperator*>> stack{{&root, &copy}};
  size_t nodes = 0;
  while (!stack.empty()) {
    const auto [a, b] = stack.back();
    stack.pop_back();
    ++nodes;
    // ASSERT stops the test at the first difference. The lines below rely on both nodes having the
    // same type, since get_if on the copy is used without a null check.
    ASSERT_EQ(a->node.index(), b->node.index());
    if (const auto* f = a->get_if<FilterOp>()) {
      ASSERT_TRUE(same_expression(f->predicate, b->get_if<FilterOp>()->predicate));
    }
    std::vector<const LogicalOperator*> ins_a, ins_b;
    for_each_input(*a, [&](const LogicalOperator& in) { ins_a.push_back(&in); });
    for_each_input(*b, [&](const LogicalOperator& in) { ins_b.push_back(&in); });
    ASSERT_EQ(ins_a.size(), ins_b.size());
    for (size_t i = 0; i < ins_a.size(); ++i) {
      // Matching inputs must live at different addresses, or the copy would share a node with the
      // original.
      ASSERT_NE(ins_a[i], ins_b[i]);
      stack.push_back({ins_a[i], ins_b[i]});
    }
  }
  // Each chain has 1,000,000 operators and an Empty end, which makes 2,000,002 for the two. The
  // join, the union and the scan bring it to 2,000,005.
  EXPECT_EQ(nodes, 2'000'005u);  // the join, two chains with their Empty ends, the union and its scan
}

TEST(LogicalPlan, traversal_keeps_field_order_and_constness) {
  auto plan = korvane_engine::query::gql_translator::translate("MATCH (a) MATCH (b) WHERE a.x = b.y RETURN a, b.z AS z ORDER BY a.k");
  ASSERT_TRUE(plan);
  std::vector<std::string> kinds;
  std::vector<const LogicalOperator*> stack{&*plan};
  while (!stack.empty()) {
    const LogicalOperator& op = *stack.back();
    stack.pop_back();
    // A line holds the operator's variant index and then its expressions in the order visited. The
    // filter gives 3 expr because a binary expression is named expr, and the join gives a bare 5
    // as it has no conditions.
    std::string line = std::to_string(op.node.index());
    for_each_expression(op, [&](const X& e) {
      line += ' ';
      line += expression_to_string(e);
    });
    kinds.push_back(line);
    // The stack hands back the last entry first, so the inputs are pushed in reverse. The left
    // side of the join is then visited before the right.
    std::vector<const LogicalOperator*> inputs;
    for_each_input(op, [&](const LogicalOperator& in) { inputs.push_back(&in); });
    stack.insert(stack.end(), inputs.rbegin(), inputs.rend());
  }
  // Return, Sort, Filter, Join (left, then right).
  EXPECT_EQ(kinds, (std::vector<std::string>{"18 a b.z", "9 a.k", "3 expr", "5", "0", "0"}));

  // The mutable walk reaches the same expressions and may rewrite them.
  for_each_expression(*plan, [](X& e) { e = lit(0); });
  // Item 1 was b.z before the walk, so reading a literal 0 here shows that the rewrite reached the
  // plan itself.
  EXPECT_EQ(debug_text(std::get<ReturnOp>(plan->node).items[1].expression), "Literal(Int64(0))");
  X e = X::Binary{boxed(var("a")), BinaryOp::Add, boxed(X::List{})};
  int subs = 0;
  // The walk visits the two operands and not the binary expression it starts from, so the count is
  // 2.
  for_each_subexpression(e, [&](X&) { ++subs; });
  EXPECT_EQ(subs, 2);
}

}  // namespace
