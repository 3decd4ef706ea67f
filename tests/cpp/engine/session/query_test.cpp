// The query path below the planner and around it: the executor gathering batches into a result,
// the substitution of parameters into plans, the read view a session's queries take, and the
// deepest accepted queries run end to end on a 1 MiB stack.
#include <gtest/gtest.h>

#include <deque>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "core/execution/value_vector.hpp"
#include "engine/database.hpp"
#include "engine/query/executor.hpp"
#include "engine/query/plan_visitor.hpp"
#include "engine/query/processor.hpp"
#include "engine/query/translator.hpp"
#include "engine/session.hpp"
#include "tests/cpp/engine/query/deep_queries.hpp"

namespace korvane_engine {
namespace {

namespace ops = korvane_core::execution::operators;
using korvane_common::EpochId;
using korvane_common::Error;
using korvane_common::LogicalType;
using korvane_common::NodeId;
using korvane_common::Value;
using korvane_core::execution::DataChunk;
using korvane_core::execution::ValueVector;
using query::executor::Executor;
using query::plan::LogicalExpression;
using query::plan::LogicalOperator;

// An operator that hands out prepared batches, then an error, an exception, or exhaustion.
class Prepared final : public ops::Operator {
 public:
  // What next() does once the prepared batches run out. Error needs an OperatorError passed to the
  // constructor, because next() dereferences the optional without testing it; the other two
  // endings never read it.
  enum class End { Exhausted, Error, BadAlloc };
  Prepared(std::deque<DataChunk> chunks, End end, std::optional<ops::OperatorError> error = std::nullopt)
      : chunks_(std::move(chunks)), end_(end), error_(std::move(error)) {}
  // Hands out the batches front to back, one for each call, and only then applies the ending. A
  // failing operator with one batch therefore delivers that batch first and fails on the second
  // call.
  ops::OperatorResult next() override {
    if (!chunks_.empty()) {
      // The batch is moved out before the pop, since pop_front destroys the element that front()
      // refers to.
      DataChunk c = std::move(chunks_.front());
      chunks_.pop_front();
      return ops::emit(std::move(c));
    }
    if (end_ == End::Error) return ops::failed(*error_);
    if (end_ == End::BadAlloc) throw std::bad_alloc();
    return ops::exhausted();
  }
  // Restores nothing: batches leave the queue as they are handed out, so each instance serves a
  // single run.
  void reset() override {}
  std::string_view name() const override { return "Prepared"; }

 private:
  std::deque<DataChunk> chunks_;
  End end_;
  std::optional<ops::OperatorError> error_;
};

// Builds a batch cell by cell. The types must be at least as many as the columns, because column i
// is filled by index. The row count is taken from the argument and not from the cells, which
// allows a batch with rows but no columns, or one whose columns are filled in afterwards.
DataChunk chunk_of(std::vector<LogicalType> types, std::vector<std::vector<Value>> columns, uint64_t count) {
  DataChunk c = DataChunk::with_capacity(types, count);
  for (size_t i = 0; i < columns.size(); ++i) {
    for (Value& v : columns[i]) c.columns[i].push_value(std::move(v));
  }
  c.count = count;
  return c;
}

// An executor whose result columns are named c0, c1 and so on, each with a default LogicalType, so
// that any more specific type in a result must have come from the batches.
Executor executor_of(size_t columns) {
  std::vector<std::string> names;
  for (size_t i = 0; i < columns; ++i) names.push_back(std::string(1, 'c') += std::to_string(i));
  return Executor(names, std::vector<LogicalType>(columns));
}

// Renders a result as one line: a bar opens each row and a space precedes each cell. A row without
// cells is a bare bar, so two empty rows read as "||" and stay visible in the comparison.
std::string rows_text(const QueryResult& r) {
  std::string out;
  for (size_t i = 0; i < r.row_count(); ++i) {
    out += "|";
    for (const Value& v : r.row(i)) {
      out += ' ';
      v.fmt_to(out);
    }
  }
  return out;
}

TEST(Executor, gathers_rows_in_selection_order_with_the_first_batchs_kinds) {
  using Id = LogicalType::Id;
  std::deque<DataChunk> chunks;
  // A batch without columns adds empty rows and settles nothing.
  chunks.push_back(chunk_of({}, {}, 2));
  // Built with no cells and a count of 0; the columns, the count and the selection are then set by
  // hand so that they can disagree with each other.
  DataChunk first = chunk_of({Id::Node, Id::Any}, {{}, {}}, 0);
  first.columns[0] = ValueVector::from_node_ids({NodeId(10), NodeId(11), NodeId(12), NodeId(13), NodeId(14), NodeId(15), NodeId(16), NodeId(17)});
  // Values 0 to 6 fill positions 0 to 6, so position 7 has a node id but no cell here. The
  // selection picks that position on purpose, and it has to read as Null.
  for (int i = 0; i < 7; ++i) first.columns[1].push_value(Value::int64(i));  // one cell short
  first.count = 8;
  // Selects three of the eight positions, out of order: 5 gives node 15 with value 5, 2 gives node
  // 12 with value 2, and 7 gives node 17 with the absent cell.
  first.selection = korvane_core::execution::Selection{5, 2, 7};
  chunks.push_back(std::move(first));
  // Later kinds do not change the result's types.
  chunks.push_back(chunk_of({Id::String, Id::Int64}, {{Value::string("s")}, {Value::int64(9)}}, 1));
  auto result = executor_of(2).execute(std::make_unique<Prepared>(std::move(chunks), Prepared::End::Exhausted));
  ASSERT_TRUE(result);
  // The first two bars are the empty rows of the batch without columns; the third opens the first
  // selected row.
  EXPECT_EQ(rows_text(*result), "||| Int64(15) Int64(5)| Int64(12) Int64(2)| Int64(17) Null| String(\"s\") Int64(9)");
  EXPECT_EQ(result->column_types(), (std::vector<LogicalType>{Id::Node, Id::Any}));

  // With no batch at all, the names still come through and the types stay the defaults given to
  // the executor.
  auto none = executor_of(3).execute(std::make_unique<Prepared>(std::deque<DataChunk>{}, Prepared::End::Exhausted));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->row_count(), 0u);
  EXPECT_EQ(none->columns(), (std::vector<std::string>{"c0", "c1", "c2"}));
  EXPECT_EQ(none->column_types(), std::vector<LogicalType>(3));
}

// Each case delivers one good row before it fails, so the executor already holds a row when the
// failure arrives and must return the error in place of a partial result. The last case throws,
// and the exception has to come back as an ordinary error too.
TEST(Executor, failures_come_back_as_the_engines_errors_without_rows) {
  struct Case {
    Prepared::End end;
    std::optional<ops::OperatorError> error;
    std::string expected;
  };
  const Case cases[] = {
      {Prepared::End::Error, ops::OperatorError::column_not_found("Column 3 not found"), "Invalid value: Column not found: Column 3 not found"},
      {Prepared::End::Error, ops::OperatorError::execution("Store required for property access"), "Internal error: Store required for property access"},
      {Prepared::End::Error, ops::OperatorError::type_mismatch("Int64 (node ID)", "Null"), "Type mismatch: expected Int64 (node ID), found Null"},
      {Prepared::End::BadAlloc, std::nullopt, "Internal error: Out of memory"},
  };
  for (const Case& c : cases) {
    std::deque<DataChunk> chunks;
    chunks.push_back(chunk_of({LogicalType::Id::Int64}, {{Value::int64(1)}}, 1));
    auto result = executor_of(1).execute(std::make_unique<Prepared>(std::move(chunks), c.end, c.error));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.expected);
  }
}

// ---- Parameters ----

query::plan::LogicalOperator translated(std::string_view text) { return *query::gql_translator::translate(text); }

// Substitutes into the plan in place and gives "ok" or the error's text. The plan is changed, so a
// caller that wants an untouched one must translate the query again.
std::string substitution_error(LogicalOperator& plan, const ParameterMap& params) {
  auto st = query::processor::substitute_in_operator(plan, params);
  return st ? "ok" : st.error().to_string();
}

// The order of the walk is read from which missing parameter is reported first: each step supplies
// the name just reported and expects the next one. The same plan is passed again after a failure,
// so a failed pass must leave it fit for another.
TEST(Substitution, walks_outermost_first_and_joins_after_both_inputs) {
  ParameterMap none;
  LogicalOperator outer = translated("MATCH (n) WHERE n.x = $inner RETURN n, $outer SKIP $skip");
  // The return stands above the paging, which stands above the filter.
  EXPECT_EQ(substitution_error(outer, none), "Query error: parameter error: Missing parameter: $outer");
  ParameterMap some;
  some.emplace("outer", Value::int64(1));
  EXPECT_EQ(substitution_error(outer, some), "Query error: parameter error: Missing parameter: $skip");
  some.emplace("skip", Value::int64(1));
  EXPECT_EQ(substitution_error(outer, some), "Query error: parameter error: Missing parameter: $inner");
  // A join's conditions come after both of its inputs.
  query::plan::JoinOp join;
  join.left = query::plan::box(translated("MATCH (a) WHERE a.x = $left RETURN a"));
  join.right = query::plan::box(translated("MATCH (b) WHERE b.x = $right RETURN b"));
  // Both sides of the condition use the same name, so the expected error does not depend on which
  // side is visited first.
  join.conditions.push_back({LogicalExpression::Parameter{"condition"}, LogicalExpression::Parameter{"condition"}});
  LogicalOperator joined(std::move(join));
  EXPECT_EQ(substitution_error(joined, none), "Query error: parameter error: Missing parameter: $left");
  ParameterMap sides;
  sides.emplace("left", Value::int64(1));
  sides.emplace("right", Value::int64(2));
  EXPECT_EQ(substitution_error(joined, sides), "Query error: parameter error: Missing parameter: $condition");
}

// The list mixes a parameter with a negated constant, and both must end up inside one List
// literal. $b is deliberately not supplied: the call succeeds only because the subquery is not
// entered. The extra entry "unused" must not cause an error either.
TEST(Substitution, values_become_literals_constants_fold_and_subqueries_are_left_alone) {
  LogicalOperator plan = translated("MATCH (n) WHERE n.x = [$a, -1] AND EXISTS { MATCH (n)-[:R]->() WHERE n.y = $b } RETURN n LIMIT $l");
  ParameterMap params;
  params.emplace("a", Value::string("s"));
  params.emplace("l", Value::int64(7));
  params.emplace("unused", Value::int64(0));
  ASSERT_EQ(substitution_error(plan, params), "ok");
  const std::string text = query::plan::debug_text(plan);
  EXPECT_NE(text.find("Literal(List([String(\"s\"), Int64(-1)]))"), std::string::npos) << text;
  EXPECT_NE(text.find("Parameter(\"b\")"), std::string::npos) << text;  // inside the subquery
  EXPECT_NE(text.find("LimitOp { count: 7"), std::string::npos) << text;

  // Zero is the lowest accepted limit and -1 the nearest refused one. The string "3" is refused as
  // well, so no conversion from text takes place.
  for (const auto& [value, expected] : std::vector<std::pair<Value, std::string>>{
           {Value::int64(-1), "Query error: parameter error: LIMIT takes a non-negative integer: the parameter $l is not one"},
           {Value::string("3"), "Query error: parameter error: LIMIT takes a non-negative integer: the parameter $l is not one"},
           {Value::int64(0), "ok"}}) {
    // Translated anew for each value, because a successful substitution replaces the parameter in
    // the plan.
    LogicalOperator limited = translated("MATCH (n) RETURN n LIMIT $l");
    ParameterMap l;
    l.emplace("l", value);
    EXPECT_EQ(substitution_error(limited, l), expected);
  }
}

// ---- The query path through a session ----

std::shared_ptr<KorvaneDB> in_memory() { return *KorvaneDB::with_config(Config::in_memory()); }

// Gives the rows or the error's text as one string, so a query that fails shows its error in the
// failed comparison.
std::string run(Session& s, std::string_view q) {
  auto r = s.execute(q);
  return r ? rows_text(*r) : r.error().to_string();
}

TEST(SessionQueries, a_transactions_queries_read_at_its_start_epoch_and_others_at_the_latest) {
  auto db = in_memory();
  const std::vector<std::string> person{"P"};
  ASSERT_TRUE(db->create_node(person));
  // This transaction must begin before the other session commits, as its start fixes the epoch it
  // reads at, which is 1 here.
  Session tx(db->store(), db->tx_manager());
  ASSERT_TRUE(tx.begin_transaction());
  Session other(db->store(), db->tx_manager());
  ASSERT_TRUE(other.begin_transaction());
  ASSERT_TRUE(other.commit());
  // A node created at the new epoch, as a query after that commit would create it.
  const EpochId later = db->store()->current_epoch();
  ASSERT_EQ(later, EpochId(2));  // the direct creation committed at 1, the empty commit at 2
  // Written straight to the store under the system transaction, so the node carries epoch 2
  // without a further commit moving the epoch on.
  db->store()->create_node_versioned(person, later, korvane_common::TxId::SYSTEM);
  // Still open since epoch 1, so the node of epoch 2 is hidden from it. The other session has
  // already committed, so its query runs outside that transaction and finds both nodes.
  EXPECT_EQ(run(tx, "MATCH (n:P) RETURN n"), "| Int64(0)");
  EXPECT_EQ(run(other, "MATCH (n:P) RETURN n"), "| Int64(0)| Int64(1)");
  auto fresh = db->execute("MATCH (n) RETURN count(n)");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(rows_text(*fresh), "| Int64(2)");
}

// Each query shows which stage reports first: the parser, then the substitution of parameters,
// then the binder. An empty map and no map at all are different cases, since only a given map
// starts the substitution ahead of the binder.
TEST(SessionQueries, stages_fail_in_order_with_or_without_parameters) {
  auto db = in_memory();
  struct Case {
    std::string_view query;
    bool with_params;
    std::string expected;
  };
  const Case cases[] = {
      {"MATCH (n) RETRUN n", true, "syntax error: Expected RETURN"},
      // A missing parameter is found before the binder runs; without a map the binder's error wins.
      {"MATCH (n) WHERE m.x = $a RETURN n", true, "parameter error: Missing parameter: $a"},
      {"MATCH (n) WHERE m.x = $a RETURN n", false, "semantic error: Undefined variable 'm'"},
      {"MATCH (n) WHERE n.x = $a RETURN n", false, "parameter error: The query uses $a, and no parameters were given"},
      {"MATCH (a)-[:R]->(b) WITH a RETURN b", true, "semantic error: Undefined variable 'b'"},
  };
  for (const Case& c : cases) {
    auto r = c.with_params ? db->execute_with_params(c.query, {}) : db->execute(c.query);
    ASSERT_FALSE(r) << c.query;
    const Error& e = r.error();
    // A query error is unwrapped to its inner text, which drops the outer "Query error: " prefix
    // and leaves the stage's name in front.
    const std::string text = e.kind() == Error::Kind::Query ? e.as_query().to_string() : e.to_string();
    // Only the beginning is compared, so details that follow the expected text may vary.
    EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << c.query;
  }
}

TEST(SessionQueries, the_deepest_accepted_queries_run_end_to_end_on_the_stack_budget) {
  using namespace query::testing;
  auto db = in_memory();
  // One node that every filter of the queries passes, with a loop so that every hop finds it.
  korvane_engine::Properties props{{"x", Value::int64(0)}, {"y", Value::int64(1)}, {"k", Value::int64(1)}};
  const NodeId a = *db->create_node_with_props(std::vector<std::string>{"L", "A"}, std::move(props));
  // The edge starts and ends at the same node, so a pattern of any number of hops along R can keep
  // matching if it may reuse the edge.
  ASSERT_TRUE(db->create_edge(a, a, "R"));
  for (const DeepQuery& q : deepest_queries()) {
    std::string outcome;
    // The query runs inside the callback on the small stack and leaves its outcome in the captured
    // string; the return value is the stack used, in bytes.
    const size_t used = run_on_small_stack([&] {
      auto r = db->execute(q.text);
      // The error is cut to 80 characters to keep the printed line short, which still leaves room
      // for the prefixes checked below.
      outcome = r ? std::to_string(r->row_count()) + " rows" : r.error().to_string().substr(0, 80);
    });
    std::cout << "  " << q.name << ": " << outcome << ", " << used / 1024 << " KiB of stack\n";
    // Each either runs or stops with a fixed error of a form not built yet; none overflows.
    EXPECT_TRUE(outcome.ends_with(" rows") || outcome.starts_with("Internal error: ") ||
                outcome.starts_with("Query error: semantic error: "))
        << q.name << ": " << outcome;
  }
}

}  // namespace
}  // namespace korvane_engine
