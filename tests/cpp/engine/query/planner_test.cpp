// The planner's arms, run on a small graph: hand-built plans for the variants no query text
// produces (union, unwind, the unplannable ones), query texts for the rest, and the expression
// conversion. Results are compared as text: the column names, then one line per row.
#include "engine/query/planner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/execution/expression/filter_expression.hpp"
#include "engine/database.hpp"
#include "engine/query/binder.hpp"
#include "engine/query/executor.hpp"
#include "engine/query/optimizer.hpp"
#include "engine/query/planner_internal.hpp"
#include "engine/query/translator.hpp"
#include "engine/query_writer.hpp"
#include "engine/session.hpp"
#include "tests/cpp/engine/query/plan_build.hpp"
#include "tests/cpp/engine/query/plan_print.hpp"

namespace korvane_engine::query::planner {
namespace {

using korvane_common::LogicalType;
using korvane_common::NodeId;
using korvane_common::Result;
using korvane_common::Value;
using namespace plan;
using namespace plan::testing;
namespace ops = korvane_core::execution::operators;
using FE = ops::FilterExpression;

// Three people (age 20, 35, 40; "c" has tags), a -KNOWS-> b, a -KNOWS-> c, b -KNOWS-> c, c -LIKES-> a.
class PlannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = *KorvaneDB::with_config(Config::in_memory());
    const std::vector<std::string> person{"Person"};
    for (const auto& [name, age] : std::vector<std::pair<std::string, int64_t>>{{"a", 20}, {"b", 35}, {"c", 40}}) {
      Properties props{{"name", Value::string(name)}, {"age", Value::int64(age)}};
      if (name == "c") props.emplace_back("tags", Value::list({Value::string("x"), Value::string("y")}));
      ids_.push_back(*db_->create_node_with_props(person, std::move(props)));
    }
    ASSERT_TRUE(db_->create_edge(ids_[0], ids_[1], "KNOWS"));
    ASSERT_TRUE(db_->create_edge(ids_[0], ids_[2], "KNOWS"));
    ASSERT_TRUE(db_->create_edge(ids_[1], ids_[2], "KNOWS"));
    ASSERT_TRUE(db_->create_edge(ids_[2], ids_[0], "LIKES"));
  }

  // With a writer that applies changes and records nothing, in a transaction of its own that
  // run() commits, as a query outside a transaction is run.
  Planner planner() {
    tx_ = db_->tx_manager()->begin();
    Planner p(tx_, db_->store(), db_->tx_manager(), *db_->tx_manager()->start_epoch(tx_));
    writer_ = std::make_unique<QueryWriter>(db_->store(), p.view(), false);
    p.set_writer(writer_.get());
    return p;
  }
  void commit() {
    ASSERT_TRUE(db_->tx_manager()->add_writes(tx_, writer_->writes()));
    ASSERT_TRUE(korvane_engine::commit_transaction(*db_->store(), *db_->tx_manager(), nullptr, tx_, {}));
  }

  // "columns | row | row ...", or the error's display text.
  std::string run(const plan::LogicalOperator& op, Planner* with = nullptr) {
    Planner fresh = planner();
    Result<PhysicalPlan> physical = (with ? *with : fresh).plan_operator(op);
    if (!physical) return physical.error().to_string();
    Result<QueryResult> result =
        executor::Executor(physical->columns, std::vector<LogicalType>(physical->columns.size())).execute(std::move(physical->op));
    if (!with) commit();
    if (!result) return result.error().to_string();
    last_types_ = result->column_types();
    std::string out;
    for (const std::string& c : result->columns()) {
      if (!out.empty()) out += ',';
      out += c;
    }
    for (size_t r = 0; r < result->row_count(); ++r) {
      out += " |";
      for (const Value& v : result->row(r)) {
        out += ' ';
        v.fmt_to(out);
      }
    }
    return out;
  }

  // A query text through translation, binding and push-down, then planned and run.
  std::string run_text(std::string_view text) {
    auto translated = gql_translator::translate(text);
    if (!translated) return translated.error().to_string();
    if (auto bound = binder::Binder().bind(*translated); !bound) return bound.error().to_string();
    auto pushed = optimizer::Optimizer().push_filters_down(std::move(*translated));
    return run(*pushed);
  }

  std::shared_ptr<KorvaneDB> db_;
  std::unique_ptr<QueryWriter> writer_;
  korvane_common::TxId tx_;
  std::vector<NodeId> ids_;
  std::vector<LogicalType> last_types_;
};

OperatorBox person(std::string v) { return box(NodeScanOp{std::move(v), std::string("Person"), nullptr}); }
OperatorBox expand(std::string from, std::string to, OperatorBox input, std::optional<std::string> type = "KNOWS") {
  return box(ExpandOp{std::move(from), std::move(to), std::nullopt, ExpandDirection::Outgoing, std::move(type), 1, 1, std::move(input)});
}
LogicalOperator ret(std::vector<X> items, OperatorBox input) {
  ReturnOp r;
  for (X& e : items) r.items.push_back({std::move(e), std::nullopt});
  r.input = std::move(input);
  return r;
}
X str(std::string_view s) { return X::Literal{Value::string(s)}; }
// Expressions are move-only, so lists of them are built by moving, not from initializer lists.
template <class... E>
std::vector<X> xs(E&&... e) {
  std::vector<X> out;
  (out.push_back(std::forward<E>(e)), ...);
  return out;
}
RowCount parameter(std::string name) {
  RowCount c;
  c.parameter = std::move(name);
  return c;
}
LogicalOperator sort_by(X key, OperatorBox input) {
  SortOp s;
  s.keys.push_back({std::move(key), SortOrder::Ascending});
  s.input = std::move(input);
  return s;
}

TEST_F(PlannerTest, union_takes_the_first_inputs_names_and_every_inputs_rows) {
  UnionOp u;
  u.inputs.push_back(ret(xs(prop("a", "name")), person("a")));
  u.inputs.push_back(ret(xs(var("b")), expand("x", "b", person("x"), "LIKES")));
  EXPECT_EQ(run(std::move(u)), "a.name | String(\"a\") | String(\"b\") | String(\"c\") | Int64(0)");
  EXPECT_EQ(run(UnionOp{}), "Internal error: Union requires at least one input");
  // The first failing input's error is the union's.
  UnionOp failing;
  failing.inputs.push_back(ret(xs(var("a")), person("a")));
  failing.inputs.push_back(EmptyOp{});
  failing.inputs.push_back(EdgeScanOp{"e", std::nullopt, nullptr});
  EXPECT_EQ(run(std::move(failing)), "Internal error: Empty plan");
}

TEST_F(PlannerTest, unwind_unrolls_a_column_a_property_or_a_literal_list) {
  const auto unwind = [](X list, std::string var, OperatorBox input) { return box(UnwindOp{std::move(list), std::move(var), std::move(input)}); };
  // A property's list, read into a column of the unwind's own; rows whose value is no list give none.
  EXPECT_EQ(run(ret(xs(prop("n", "name"), var("t")), unwind(prop("n", "tags"), "t", person("n")))),
            "n.name,t | String(\"c\") String(\"x\") | String(\"c\") String(\"y\")");
  // A literal list, once per input row.
  EXPECT_EQ(run(ret(xs(var("n"), var("x")), unwind(X::Literal{Value::list({Value::int64(1), Value::int64(2)})}, "x",
                                                   box(FilterOp{eq(prop("n", "age"), lit(20)), person("n")})))),
            "n,x | Int64(0) Int64(1) | Int64(0) Int64(2)");
  // A variable's column: a WITH alias is a column name in a hand-built plan.
  ProjectOp with;
  with.projections.push_back({prop("n", "tags"), std::string("t")});
  with.input = person("n");
  EXPECT_EQ(run(ret(xs(var("e")), unwind(var("t"), "e", box(std::move(with))))), "e | String(\"x\") | String(\"y\")");
  EXPECT_EQ(run(ret(xs(var("e")), unwind(var("nope"), "e", person("n")))), "Internal error: Variable 'nope' not found for UNWIND");
  std::vector<X> args;
  args.push_back(var("n"));
  EXPECT_EQ(run(ret(xs(var("e")), unwind(X::FunctionCall{"labels", std::move(args)}, "e", person("n")))),
            "Query error: semantic error: Unsupported UNWIND expression: a call of 'labels'; UNWIND takes a constant, a variable or a property");
}

TEST_F(PlannerTest, plans_that_cannot_be_planned_fail_with_their_fixed_texts) {
  PlanCases cases;
  cases.add(EmptyOp{}, "Internal error: Empty plan");
  cases.add(EdgeScanOp{"e", std::nullopt, nullptr}, "Internal error: Unsupported operator: Discriminant(1)");
  cases.add(TripleScanOp{}, "Internal error: Unsupported operator: Discriminant(20)");
  cases.add(BindOp{lit(1), "x", person("n")}, "Internal error: Unsupported operator: Discriminant(24)");
  cases.add(ret(xs(var("b")), expand("x", "b", person("n"))), "Internal error: Source variable 'x' not found in input columns");
  cases.add(ExpandOp{"n", "m", std::nullopt, ExpandDirection::Outgoing, std::nullopt, 1, 3, person("n")},
            "Internal error: Variable-length expansion not yet supported");
  cases.add(NodeScanOp{"b", std::nullopt, person("a")}, "Internal error: Node scan over an input not yet supported");
  cases.add(SkipOp{parameter("s"), person("n")}, "Internal error: Parameters not yet supported in SKIP");
  cases.add(LimitOp{parameter("l"), person("n")}, "Internal error: Parameters not yet supported in LIMIT");
  // The input is planned first: its error wins over the arm's own.
  cases.add(SkipOp{parameter("s"), box(EmptyOp{})}, "Internal error: Empty plan");
  cases.add(sort_by(lit(1), person("n")), "Query error: semantic error: Unsupported ORDER BY expression: a constant in key 1; ORDER BY takes variables and their properties");
  cases.add(sort_by(prop("m", "name"), person("n")), "Internal error: Variable 'm' not found for ORDER BY");
  cases.add(ret(xs(var("x")), person("n")), "Internal error: Variable 'x' not found in input");
  // The mutation arms: the input first, then the entity, node or edge column (source before
  // target), then the properties in order.
  cases.add(CreateEdgeOp{std::nullopt, "x", "y", "R", {}, person("a")}, "Internal error: Source variable 'x' not found");
  cases.add(CreateEdgeOp{std::nullopt, "a", "y", "R", {}, person("a")}, "Internal error: Target variable 'y' not found");
  cases.add(CreateEdgeOp{std::nullopt, "a", "a", "R", props(var("a")), person("a")},
            "Query error: semantic error: Property 'k' of a created element is not a constant: the variable 'a'");
  cases.add(CreateNodeOp{"n", {"P"}, props(prop("m", "x")), nullptr},
            "Query error: semantic error: Property 'k' of a created element is not a constant: the property 'm.x'");
  cases.add(CreateNodeOp{"n", {"P"}, {}, box(EmptyOp{})}, "Internal error: Empty plan");
  cases.add(DeleteNodeOp{"x", person("n")}, "Internal error: Variable 'x' not found for delete");
  cases.add(DeleteEdgeOp{"e", person("n")}, "Internal error: Variable 'e' not found for delete");
  cases.add(SetPropertyOp{"x", props(lit(1)), false, person("n")}, "Internal error: Variable 'x' not found for SET");
  cases.add(SetPropertyOp{"n", props(var("m")), false, person("n")},
            "Internal error: Variable 'm' not found for property source");
  cases.add(SetPropertyOp{"n", props(X::Binary{box_expr(lit(1)), BinaryOp::Add, box_expr(lit(2))}), false, person("n")},
            "Query error: semantic error: Unsupported expression type for property source: the operator '+'; SET takes "
            "constants, parameters and variables");
  cases.add(AddLabelOp{"x", {"L"}, person("n")}, "Internal error: Variable 'x' not found for ADD LABEL");
  cases.add(RemoveLabelOp{"x", {"L"}, person("n")}, "Internal error: Variable 'x' not found for REMOVE LABEL");
  for (auto& c : cases.cases) EXPECT_EQ(run(c.plan), c.expected) << plan::debug_text(c.plan);
}

TEST_F(PlannerTest, a_planner_without_a_writer_refuses_plans_that_write) {
  Planner bare(std::nullopt, db_->store(), db_->tx_manager(), db_->store()->current_epoch());
  EXPECT_EQ(run(CreateNodeOp{"n", {"P"}, {}, nullptr}, &bare), "Internal error: Query writes need a writer");
  EXPECT_EQ(run(DeleteNodeOp{"n", person("n")}, &bare), "Internal error: Query writes need a writer");
  EXPECT_EQ(db_->store()->node_count(), 3u);
}

// Joins: keyed by their conditions or, without any, by the variables both sides share; the right
// copies of shared variables are hidden, so later clauses read the left copy.
TEST_F(PlannerTest, joins_are_keyed_on_what_their_sides_share) {
  // No shared variable: every pair (a cross join without keys), left rows first.
  EXPECT_EQ(run_text("MATCH (a:Person) MATCH (b:Person) WHERE a.age < 30 RETURN a.name, b.name"),
            "a.name,b.name | String(\"a\") String(\"a\") | String(\"a\") String(\"b\") | String(\"a\") String(\"c\")");
  // A correlated clause and a comma pattern are keyed on the shared variable.
  const std::string knows = "a.name,b.name | String(\"a\") String(\"b\") | String(\"a\") String(\"c\") | "
                            "String(\"b\") String(\"c\")";
  EXPECT_EQ(run_text("MATCH (a:Person) MATCH (a)-[:KNOWS]->(b) RETURN a.name, b.name"), knows);
  EXPECT_EQ(run_text("MATCH (a:Person), (a)-[:KNOWS]->(b) RETURN a.name, b.name"), knows);
  // A join without conditions whose sides share a variable (as hand-built) is keyed on it.
  EXPECT_EQ(run(ret(xs(prop("a", "name"), prop("b", "name")), join(JoinType::Cross, person("a"), expand("a", "b", person("a"))))),
            knows);
  // A condition on properties is left out: no key.
  JoinOp by_property{person("a"), person("b"), JoinType::Inner, {}};
  by_property.conditions.push_back({prop("a", "age"), prop("b", "age")});
  EXPECT_EQ(run(ret(xs(var("a")), box(std::move(by_property)))), "a | Int64(0) | Int64(0) | Int64(0) | Int64(1) | Int64(1) | "
                                                                  "Int64(1) | Int64(2) | Int64(2) | Int64(2)");
}

TEST_F(PlannerTest, an_optional_match_keeps_the_left_rows_own_variables) {
  // c LIKES a; a and b like nobody: their rows keep a, with b Null, through RETURN and ORDER BY.
  EXPECT_EQ(run_text("MATCH (a:Person) OPTIONAL MATCH (a)-[:LIKES]->(b) RETURN a, b ORDER BY a"),
            "a,b | Int64(0) Null | Int64(1) Null | Int64(2) Int64(0)");
  EXPECT_EQ(run_text("MATCH (a:Person) OPTIONAL MATCH (a)-[:LIKES]->(b) WITH a, b WHERE a.age > 30 RETURN a.name, b.name"),
            "a.name,b.name | String(\"b\") Null | String(\"c\") String(\"a\")");
  // Extended from the rows: the left columns, then the pattern's own.
  Planner p = planner();
  auto planned = p.plan_operator(LeftJoinOp{person("a"), expand("a", "b", person("a"), "LIKES"), std::nullopt});
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(planned->columns, (std::vector<std::string>{"a", "_anon_edge_0", "b"}));
  EXPECT_EQ(planned->op->name(), "OptionalApply");
  // A pattern that binds another variable of the rows is extended from them too, its copy of
  // that variable hidden: every later clause reads the rows' own.
  Planner q = planner();
  planned = q.plan_operator(LeftJoinOp{join(JoinType::Cross, person("a"), person("b")), expand("a", "b", person("a"), "LIKES"), std::nullopt});
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(planned->columns, (std::vector<std::string>{"a", "b", "_anon_edge_0", " b"}));
  EXPECT_EQ(planned->op->name(), "OptionalApply");
  // A pattern that starts from none of their variables is joined: the left columns, then the
  // right ones with the shared copies hidden.
  Planner r = planner();
  planned = r.plan_operator(LeftJoinOp{person("a"), expand("b", "a", person("b"), "LIKES"), std::nullopt});
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(planned->columns, (std::vector<std::string>{"a", "b", "_anon_edge_0", " a"}));
  EXPECT_EQ(planned->op->name(), "HashJoin");
  // An anti join keeps the left columns only: the people who like nobody.
  EXPECT_EQ(run(AntiJoinOp{person("a"), expand("a", "b", person("a"), "LIKES")}), "a | Int64(0) | Int64(1)");
}

// What a plan starts from shows in its columns: a scan's variable comes first, then each step's
// edge and node in the order walked.
TEST_F(PlannerTest, a_later_pattern_meeting_a_bound_node_is_walked_from_the_rows) {
  const auto named = [](std::string v, std::string_view name) {
    return box(filter(eq(prop(v, "name"), str(name)), person(std::move(v))));
  };
  // From the rows that bind a, whichever end of the pattern a is: no join.
  Planner p = planner();
  auto planned = p.plan_operator(JoinOp{named("a", "a"), expand("a", "b", person("a")), JoinType::Inner, {}});
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(planned->op->name(), "Expand");
  EXPECT_EQ(planned->columns, (std::vector<std::string>{"a", "_anon_edge_0", "b"}));
  Planner q = planner();
  planned = q.plan_operator(JoinOp{named("a", "c"), expand("b", "a", person("b")), JoinType::Inner, {}});
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(planned->columns, (std::vector<std::string>{"a", "_anon_edge_0", "b"}));
  // Sharing no node, or joined on a property: a join.
  Planner r = planner();
  planned = r.plan_operator(JoinOp{named("a", "a"), expand("b", "c", person("b")), JoinType::Cross, {}});
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(planned->op->name(), "HashJoin");
  JoinOp by_property{named("a", "a"), expand("a", "b", person("a")), JoinType::Inner, {}};
  by_property.conditions.push_back({prop("a", "age"), prop("a", "age")});
  Planner t = planner();
  planned = t.plan_operator(std::move(by_property));
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(planned->op->name(), "HashJoin");
  // The written forms agree: one clause, two, a WITH between, a comma, the pattern reversed.
  const std::string knows_of_a = "b.name | String(\"b\") | String(\"c\")";
  for (const char* text : {"MATCH (a:Person {name: 'a'})-[:KNOWS]->(b) RETURN b.name ORDER BY b.name",
                           "MATCH (a:Person {name: 'a'}) MATCH (a)-[:KNOWS]->(b) RETURN b.name ORDER BY b.name",
                           "MATCH (a:Person {name: 'a'}) WITH a MATCH (a)-[:KNOWS]->(b) RETURN b.name ORDER BY b.name",
                           "MATCH (a:Person {name: 'a'}), (a)-[:KNOWS]->(b) RETURN b.name ORDER BY b.name",
                           "MATCH (a:Person {name: 'a'}) MATCH (b)<-[:KNOWS]-(a) RETURN b.name ORDER BY b.name"}) {
    EXPECT_EQ(run_text(text), knows_of_a) << text;
  }
  // A variable the rows bind met again further on is tied to theirs.
  EXPECT_EQ(run_text("MATCH (a {name: 'a'}), (c {name: 'c'}) MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN b.name"),
            "b.name | String(\"b\")");
}

TEST_F(PlannerTest, a_pattern_starts_from_its_selective_end) {
  // (b)-[:KNOWS]->(a:Person {name: 'c'}): a's filters leave one row of three, b's none.
  const auto pattern = [] {
    OperatorBox b = box(NodeScanOp{"b", std::nullopt, nullptr});
    std::vector<X> args;
    args.push_back(var("a"));
    args.push_back(str("Person"));
    OperatorBox labelled = box(filter(X::FunctionCall{"haslabel", std::move(args)}, expand("b", "a", std::move(b))));
    return filter(eq(prop("a", "name"), str("c")), std::move(labelled));
  };
  Planner p = planner();
  auto planned = p.plan_operator(pattern());
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(planned->columns, (std::vector<std::string>{"a", "_anon_edge_0", "b"}));
  EXPECT_EQ(run(ret(xs(prop("b", "name")), box(pattern()))), "b.name | String(\"a\") | String(\"b\")");
  // With nothing to tell the ends apart, the written start stays.
  Planner q = planner();
  planned = q.plan_operator(*expand("a", "b", person("a")));
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(planned->columns, (std::vector<std::string>{"a", "_anon_edge_0", "b"}));
  // An id is a start of one row.
  std::vector<X> id_args;
  id_args.push_back(var("b"));
  LogicalOperator by_id = filter(eq(X::FunctionCall{"id", std::move(id_args)}, lit(static_cast<int64_t>(ids_[1].value))),
                                 expand("a", "b", person("a")));
  Planner r = planner();
  planned = r.plan_operator(by_id);
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(planned->columns, (std::vector<std::string>{"b", "_anon_edge_0", "a"}));
  EXPECT_EQ(run(ret(xs(prop("a", "name")), box(std::move(by_id)))), "a.name | String(\"a\")");
}

TEST_F(PlannerTest, a_merge_plan_finds_or_creates_its_node) {
  // A property given by a variable is dropped; the literal ones make and then find the node.
  const auto merge = [] {
    PropertyList match = props(lit(7));
    match.emplace_back("v", var("m"));
    PropertyList on_create, on_match;
    on_create.emplace_back("c", lit(8));
    on_match.emplace_back("m", lit(9));
    return MergeOp{"n", {"Person"}, std::move(match), std::move(on_create), std::move(on_match), person("m")};
  };
  EXPECT_EQ(run(merge()), "n | Int64(3)");
  EXPECT_EQ(run(merge()), "n | Int64(3)");
  const auto view = korvane_common::ReadView::at(db_->store()->current_epoch());
  EXPECT_EQ(db_->store()->node_property(NodeId(3), "c", view), Value::int64(8));
  EXPECT_EQ(db_->store()->node_property(NodeId(3), "m", view), Value::int64(9));
  EXPECT_FALSE(db_->store()->node_property(NodeId(3), "v", view).has_value());
  EXPECT_EQ(db_->store()->node_count(), 4u);
}

TEST_F(PlannerTest, mutation_plans_build_their_operators_and_columns) {
  // Folded constants: a negative number and a list of them.
  EXPECT_EQ(run_text("INSERT (n:P {k: -1, l: [1, -2]})"), "n | Int64(3)");
  const auto view = korvane_common::ReadView::at(db_->store()->current_epoch());
  EXPECT_EQ(db_->store()->node_property(NodeId(3), "k", view), Value::int64(-1));
  EXPECT_EQ(db_->store()->node_property(NodeId(3), "l", view), Value::list({Value::int64(1), Value::int64(-2)}));
  EXPECT_EQ(run_text("INSERT (a:Q), (b:Q)"), "a,b | Int64(4) Int64(5)");
  EXPECT_EQ(run(CreateEdgeOp{std::string("e"), "a", "a", "SELF", props(lit(1)), person("a")}),
            "a,e | Int64(0) Int64(4) | Int64(1) Int64(5) | Int64(2) Int64(6)");
  EXPECT_EQ(run(CreateEdgeOp{std::nullopt, "a", "a", "SELF", {}, person("a")}), "a | Int64(0) | Int64(1) | Int64(2)");
  EXPECT_EQ(run(AddLabelOp{"n", {"L", "M"}, person("n")}), "labels_added | Int64(6)");
  EXPECT_EQ(run(RemoveLabelOp{"n", {"L"}, person("n")}), "labels_removed | Int64(3)");
  // SET reads a variable row by row; a parameter planned without substitution is its text.
  PropertyList set;
  set.emplace_back("self", var("n"));
  set.emplace_back("p", X::Parameter{"p"});
  EXPECT_EQ(run(SetPropertyOp{"n", std::move(set), false, person("n")}), "n | Int64(0) | Int64(1) | Int64(2)");
  EXPECT_EQ(db_->store()->node_property(NodeId(1), "self", view), Value::int64(1));
  EXPECT_EQ(db_->store()->node_property(NodeId(1), "p", view), Value::string("$p"));
  EXPECT_EQ(run(DeleteEdgeOp{"e", box(ExpandOp{"a", "b", std::string("e"), ExpandDirection::Outgoing, std::string("SELF"), 1, 1,
                                               person("a")})}),
            "deleted_count | Int64(6)");
  // DELETE (of every node) takes the nodes' edges with it.
  EXPECT_EQ(run_text("DELETE n"), "deleted_count | Int64(6)");
  EXPECT_EQ(db_->store()->edge_count(), 0u);
}

TEST_F(PlannerTest, unnamed_edges_are_numbered_per_query_from_zero) {
  const auto two_hops = [] {
    return ExpandOp{"b", "c", std::nullopt, ExpandDirection::Outgoing, std::string("KNOWS"), 1, 1,
                    expand("a", "b", box(FilterOp{eq(prop("a", "age"), lit(20)), person("a")}))};
  };
  const std::string expected = "a,_anon_edge_0,b,_anon_edge_1,c | Int64(0) Int64(0) Int64(1) Int64(2) Int64(2)";
  Planner p = planner();
  EXPECT_EQ(run(two_hops(), &p), expected);
  EXPECT_EQ(run(two_hops(), &p), "a,_anon_edge_2,b,_anon_edge_3,c | Int64(0) Int64(0) Int64(1) Int64(2) Int64(2)");
  EXPECT_EQ(run(two_hops()), expected);  // a new planner starts again
}

TEST_F(PlannerTest, a_variable_named_twice_in_the_input_is_its_last_column) {
  // Columns [a, e1, b, e2, a]: the filter, the sort and the return read the second a.
  ExpandOp back{"b", "a", std::string("e2"), ExpandDirection::Outgoing, std::string("LIKES"), 1, 1,
                box(ExpandOp{"a", "b", std::string("e1"), ExpandDirection::Outgoing, std::string("KNOWS"), 1, 1, person("a")})};
  EXPECT_EQ(run(ret(xs(prop("a", "name")), box(FilterOp{eq(prop("a", "name"), str("a")), box(std::move(back))}))),
            "a.name | String(\"a\") | String(\"a\")");
}

// A filter over a one-hop expansion gives the expansion its first conjunct when that tests a
// label of the expansion's new target; anything else stays in the filter, in its order.
TEST(TargetLabelFold, only_a_first_conjunct_testing_the_new_targets_label_moves_into_the_expansion) {
  const auto has = [](std::string v, X label) { return X(X::FunctionCall{"haslabel", xs(var(std::move(v)), std::move(label))}); };
  const auto both = [](X a, X b) { return X(X::Binary{box_expr(std::move(a)), BinaryOp::And, box_expr(std::move(b))}); };
  const auto either = [](X a, X b) { return X(X::Binary{box_expr(std::move(a)), BinaryOp::Or, box_expr(std::move(b))}); };
  const auto age = [] { return eq(prop("b", "age"), lit(40)); };
  struct Case {
    X predicate;
    uint32_t max_hops;
    std::string_view expected;  // "label | rest", or "kept"
  };
  std::vector<Case> cases;
  const auto add = [&](X predicate, std::string_view expected, uint32_t max_hops = 1) {
    cases.push_back({std::move(predicate), max_hops, expected});
  };
  add(has("b", str("Person")), "Person | ");
  add(both(has("b", str("Person")), age()), "Person | (b.age = 40)");
  add(both(both(has("b", str("Person")), age()), has("b", str("Old"))), "Person | ((b.age = 40) AND haslabel(b, 'Old'))");
  add(both(has("b", str("Person")), both(age(), has("b", str("Old")))), "Person | ((b.age = 40) AND haslabel(b, 'Old'))");
  add(has("a", str("Person")), "kept");                           // the source's label
  add(has("x", str("Person")), "kept");                           // another variable
  add(both(age(), has("b", str("Person"))), "kept");              // not the first conjunct
  add(either(has("b", str("Person")), age()), "kept");
  add(X::Unary{UnaryOp::Not, box_expr(has("b", str("Person")))}, "kept");
  add(has("b", lit(1)), "kept");                                  // no label name
  add(has("b", str("Person")), "kept", 3);                        // more than one hop
  for (Case& c : cases) {
    const std::string shown = compact(c.predicate);
    const ExpandOp e{"a", "b", std::nullopt, ExpandDirection::Outgoing, std::nullopt, 1, c.max_hops, nullptr};
    const FilterOp f{std::move(c.predicate), nullptr};
    const std::optional<FoldedLabel> folded = fold_target_label(e, f);
    std::string got = "kept";
    if (folded) got = folded->label + " | " + (folded->rest ? compact(*folded->rest) : "");
    EXPECT_EQ(got, c.expected) << shown << " over " << c.max_hops << " hops";
  }
}

// With the label test folded into the expansion, the rows are those the filter gave: a label
// some targets have, one none has, one only the source has, the rest of the filter still applied.
TEST_F(PlannerTest, a_folded_target_label_keeps_the_rows_of_the_filter) {
  db_->store()->add_label(ids_[2], "Old");
  db_->store()->add_label(ids_[0], "Root");
  struct Case {
    std::string_view query;
    std::string_view expected;
  };
  const Case cases[] = {
      {"MATCH (a:Person)-[:KNOWS]->(b:Old) RETURN a.name, b.name",
       "a.name,b.name | String(\"a\") String(\"c\") | String(\"b\") String(\"c\")"},
      {"MATCH (a:Person)-[:KNOWS]->(b:Old) WHERE a.age > 30 RETURN a.name, b.name", "a.name,b.name | String(\"b\") String(\"c\")"},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE b.age > 36 RETURN count(b)", "count(...) | Int64(2)"},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person:Old) RETURN count(b)", "count(...) | Int64(2)"},
      {"MATCH (a:Person)-[:KNOWS]->(b:Root) RETURN count(b)", "count(...) | Int64(0)"},
      {"MATCH (a)-[:LIKES]->(b:Root) RETURN a.name", "a.name | String(\"c\")"},
      {"MATCH (a:Person)-[:KNOWS]->(b:Robot) RETURN count(b)", "count(...) | Int64(0)"},
      {"MATCH (a:Person)-[:KNOWS]->(b:Old {name: 'c'}) RETURN a.name", "a.name | String(\"a\") | String(\"b\")"},
      {"MATCH (a:Person)-[:KNOWS]->(b:Old {name: 'b'}) RETURN a.name", "a.name"},
      // A repeated name: the step's fresh target is tied to the first before its label is tested.
      {"MATCH (x)-[:LIKES]->(y)-[:KNOWS]->(x:Old) RETURN y.name", "y.name | String(\"a\")"},
      {"MATCH (x)-[:LIKES]->(y)-[:KNOWS]->(x:Root) RETURN y.name", "y.name"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_text(c.query), c.expected) << c.query;
  // A filter that only tested the label is gone; one that tested the source's stays.
  const auto root_of = [&](std::string_view label_of) {
    X test = X::FunctionCall{"haslabel", xs(var(std::string(label_of)), str("Old"))};
    Result<PhysicalPlan> physical = planner().plan_operator(filter(std::move(test), expand("a", "b", person("a"))));
    return physical ? std::string(physical->op->name()) : physical.error().to_string();
  };
  EXPECT_EQ(root_of("b"), "Expand");
  EXPECT_EQ(root_of("a"), "Filter");
}

TEST_F(PlannerTest, queries_plan_into_their_columns_and_rows) {
  struct Case {
    std::string_view query;
    std::string_view expected;
  };
  const Case cases[] = {
      // A return that only renames builds no projection and keeps the input's kinds.
      {"MATCH (n:Person) RETURN n AS x", "x | Int64(0) | Int64(1) | Int64(2)"},
      {"MATCH (a:Person)-[e:KNOWS]->(b) WHERE a.age = 20 RETURN a, b", "a,b | Int64(0) Int64(1) | Int64(0) Int64(2)"},
      {"MATCH (n:Person) WHERE n.age = 20 RETURN 42, 'x', 1.5, true, null, n.name",
       "Int64(42),String(\"x\"),Float64(1.5),Bool(true),Null,n.name | Int64(42) String(\"x\") Float64(1.5) Bool(true) Null String(\"a\")"},
      {"MATCH (n:Person) RETURN size(n.name)",
       "Query error: semantic error: Unsupported RETURN expression: a call of 'size' in item 1; RETURN takes variables, their properties and constants"},
      // ORDER BY a property orders by its value, not by the node.
      {"MATCH (n:Person) RETURN n ORDER BY n.name DESC", "n | Int64(2) | Int64(1) | Int64(0)"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name, b.name ORDER BY b.age DESC, a.age",
       "a.name,b.name | String(\"a\") String(\"c\") | String(\"b\") String(\"c\") | String(\"a\") String(\"b\")"},
      // WITH is a projection: only its items remain, and DISTINCT compares them.
      {"MATCH (a:Person)-[:KNOWS]->(b) WITH DISTINCT a RETURN a", "a | Int64(0) | Int64(1)"},
      {"MATCH (a:Person)-[:KNOWS]->(b) WITH a RETURN a", "a | Int64(0) | Int64(0) | Int64(1)"},
      {"MATCH (a:Person)-[:KNOWS]->(b) WITH DISTINCT a, 1 AS one RETURN a.name", "a.name | String(\"a\") | String(\"b\")"},
      {"MATCH (a:Person) WITH a, size(a.name) AS s RETURN a",
       "Query error: semantic error: Unsupported WITH expression: a call of 'size' in item 2; WITH takes variables, their properties and constants"},
      // Aggregation: grouping keys first, shared property columns, an empty input.
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN count(a) AS c, b.name ORDER BY c",
       "b.name,c | String(\"b\") Int64(1) | String(\"c\") Int64(2)"},
      {"MATCH (n:Person) RETURN sum(n.age), avg(n.age), min(n.name), max(n.age), collect(n.age)",
       "sum(...),avg(...),min(...),max(...),collect(...) | Int64(95) Float64(31.666666666666668) String(\"a\") Int64(40) "
       "List([Int64(20), Int64(35), Int64(40)])"},
      {"MATCH (n:Nobody) RETURN count(n) AS a, count() AS b", "a,b | Int64(0) Int64(0)"},
      {"MATCH (n:Person) RETURN 1, count(n)", "Query error: semantic error: Cannot resolve expression to column: a constant; grouping keys and aggregate arguments take variables and their properties"},
      {"MATCH (n:Person) WHERE n.name = $x RETURN n", "Internal error: Parameters not yet supported in filters"},
      // EXISTS as a one-hop test tied to the row; labels on its ends are tested too.
      {"MATCH (n:Person) WHERE EXISTS { MATCH (n)-[:LIKES]->() } RETURN n", "n | Int64(2)"},
      {"MATCH (n) WHERE EXISTS { MATCH (n)-[:KNOWS]->(m:Person) } RETURN n", "n | Int64(0) | Int64(1)"},
      {"MATCH (n) WHERE EXISTS { MATCH (n)-[:KNOWS]->(m:Robot) } RETURN n", "n"},
      {"MATCH (n) WHERE EXISTS { MATCH (n)-[:KNOWS]->(n) } RETURN n", "n"},
      {"MATCH (n) WHERE EXISTS { MATCH (:Person)-[:KNOWS]->(n) } RETURN n", "n | Int64(1) | Int64(2)"},
      {"MATCH (n) WHERE EXISTS { MATCH (n)<-[:LIKES]-(m)<-[:KNOWS]-() } RETURN n",
       "Query error: semantic error: Unsupported EXISTS subquery pattern"},
      {"MATCH (n:Person) WHERE EXISTS { MATCH (n:Robot)-[:KNOWS]->() } RETURN n", "n"},
      {"MATCH (n:Person) WHERE NOT EXISTS { MATCH (n:Person)-[:KNOWS]->() } RETURN n", "n | Int64(2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_text(c.query), c.expected) << c.query;
}

TEST_F(PlannerTest, exists_subqueries_are_reduced_only_when_the_test_says_all_they_say) {
  const std::string unsupported = "Query error: semantic error: Unsupported EXISTS subquery pattern";
  const std::string_view refused[] = {
      "MATCH (n) WHERE EXISTS { MATCH (n)-[:KNOWS]->(m {name: 'c'}) } RETURN n",
      "MATCH (n) WHERE EXISTS { MATCH (n)-[:KNOWS]->(m) WHERE m.age > 30 } RETURN n",
      "MATCH (n) WHERE EXISTS { MATCH (n {name: 'a'})-[:KNOWS]->(m) } RETURN n",
      "MATCH (n) WHERE EXISTS { MATCH (n)-[:KNOWS]->(m)-[:KNOWS]->(o) } RETURN n",
      "MATCH (n) WHERE EXISTS { MATCH (n) MATCH (n)-[:KNOWS]->() } RETURN n",
  };
  for (std::string_view q : refused) EXPECT_EQ(run_text(q), unsupported) << q;
  const std::string no_edge = "Query error: semantic error: EXISTS subquery must contain an edge pattern";
  EXPECT_EQ(run_text("MATCH (n) WHERE EXISTS { MATCH (n) } RETURN n"), no_edge);
  EXPECT_EQ(run_text("MATCH (n) WHERE EXISTS { MATCH (n) WHERE n.age = 1 } RETURN n"), no_edge);
}

TEST(ExpressionConversion, operators_and_variants_map_onto_the_filters_codes) {
  const auto convert = [](X e) { return Planner::convert_expression(e); };
  const auto unary = [&](UnaryOp op) {
    auto t = convert(X::Unary{op, box_expr(var("x"))});
    return static_cast<int>(std::get<FE::Unary>(t.value()->node).op);
  };
  EXPECT_EQ(unary(UnaryOp::Not), 0);
  EXPECT_EQ(unary(UnaryOp::Neg), 3);
  EXPECT_EQ(unary(UnaryOp::IsNull), 1);
  EXPECT_EQ(unary(UnaryOp::IsNotNull), 2);
  const auto id = convert(X::Id{"n"});
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)->kind(), FE::Kind::Id);
  EXPECT_EQ(static_cast<int>((*id)->kind()), 11);
  const std::pair<BinaryOp, int> codes[] = {{BinaryOp::Mod, 13}, {BinaryOp::StartsWith, 14}, {BinaryOp::In, 17},
                                            {BinaryOp::Regex, 18}, {BinaryOp::Pow, 19}};
  for (const auto& [op, code] : codes) {
    auto t = convert(X::Binary{box_expr(var("a")), op, box_expr(var("b"))});
    ASSERT_TRUE(t) << plan::to_string(op);
    EXPECT_EQ(static_cast<int>(std::get<FE::Binary>((*t)->node).op), code) << plan::to_string(op);
  }
  for (BinaryOp op : {BinaryOp::Concat, BinaryOp::Like}) {
    auto t = convert(X::Binary{box_expr(var("a")), op, box_expr(var("b"))});
    ASSERT_FALSE(t) << plan::to_string(op);
    EXPECT_EQ(t.error().to_string(), "Internal error: Binary operator " + std::string(plan::to_string(op)) + " not yet supported in filters");
  }
  // A parameter anywhere, however deep; of two failing operands the left one's error.
  std::vector<X> items;
  items.push_back(lit(1));
  items.push_back(X::Parameter{"p"});
  std::vector<X> args;
  args.push_back(X::List{std::move(items)});
  EXPECT_EQ(convert(X::FunctionCall{"size", std::move(args)}).error().to_string(), "Internal error: Parameters not yet supported in filters");
  EXPECT_EQ(convert(X::Binary{box_expr(X::CountSubquery{empty()}), BinaryOp::Concat, box_expr(X::Parameter{"p"})}).error().to_string(),
            "Internal error: COUNT subqueries not yet supported");
}

}  // namespace
}  // namespace korvane_engine::query::planner
