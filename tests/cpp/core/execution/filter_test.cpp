// Filter: passing rows become the selection, batches without a passing row are skipped, a
// selection is only narrowed; and the batch paths of the predicate give exactly what the
// row-by-row walk gives.
#include <gtest/gtest.h>

#include <random>

#include "core/execution/operators/filter_operator.hpp"
#include "execution_test_util.hpp"

namespace {

using namespace korvane_test;
using namespace korvane_core::execution::operators;
using FE = FilterExpression;
using Op = FilterBinaryOp;

// Binds column 0 to `n` and column 1 to `x`, so each batch in these tests must put node ids first
// and the compared value second. The null default store suits expressions that read only columns,
// such as `x_gt`; the tests that touch properties, labels or edges pass a store.
std::unique_ptr<ExpressionPredicate> predicate(FilterExpressionPtr e, std::shared_ptr<LpgStore> store = nullptr,
                                               ReadView view = ReadView::at(E0)) {
  return std::make_unique<ExpressionPredicate>(std::move(e), ExpressionPredicate::VariableColumns{{"n", 0}, {"x", 1}},
                                               std::move(store), view);
}

FilterExpressionPtr x_gt(int64_t v) { return FE::binary(FE::variable("x"), Op::Gt, FE::literal(I(v))); }

TEST(Filter, passing_rows_become_the_selection_and_columns_stay) {
  // Against x > 4 the values 5, 1, 7, 9 keep rows 0, 2 and 3. The filter marks rows instead of
  // compacting them, so count and column length must both stay 4.
  DataChunk in = chunk({column(LT::Node, {I(0), I(1), I(2), I(3)}), column(LT::Int64, {I(5), I(1), I(7), I(9)})});
  FilterOperator f(source({in}).first, predicate(x_gt(4)));
  const std::vector<DataChunk> out = drain(f);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].selection, (Selection{0, 2, 3}));
  EXPECT_EQ(out[0].count, 4u);
  EXPECT_EQ(out[0].columns[1].len(), 4u);
  EXPECT_EQ(f.name(), "Filter");
}

TEST(Filter, a_selection_is_only_narrowed_and_stacked_filters_both_apply) {
  DataChunk in = chunk({column(LT::Node, {I(0), I(1), I(2), I(3)}), column(LT::Int64, {I(5), I(1), I(7), I(9)})},
                       Selection{3, 1, 0});
  // The incoming order 3, 1, 0 is deliberately not ascending. The inner filter leaves {3, 0}, and
  // the outer one must test just those two rows, not all four.
  auto inner = std::make_unique<FilterOperator>(source({in}).first, predicate(x_gt(4)));
  FilterOperator outer(std::move(inner), predicate(FE::binary(FE::variable("x"), Op::Lt, FE::literal(I(8)))));
  const std::vector<DataChunk> out = drain(outer);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].selection, (Selection{0}));  // 9 fails the second filter, 1 the first, 7 was never selected
}

TEST(Filter, batches_without_a_passing_row_are_skipped_however_many) {
  std::vector<DataChunk> in;
  // A single next() has to get past all 20000 failing batches. An implementation that recursed
  // once per skipped batch would go 20000 calls deep here, so this guards the stack as well as the
  // result.
  for (int i = 0; i < 20000; ++i) in.push_back(chunk({column(LT::Node, {I(0)}), column(LT::Int64, {I(0)})}));
  in.push_back(chunk({column(LT::Node, {I(0)}), column(LT::Int64, {I(9)})}));
  // A batch with zero rows comes after the passing one. It must be swallowed like a failing batch,
  // so that the second next() reports the end rather than an empty chunk.
  DataChunk empty = chunk({column(LT::Node, {}), column(LT::Int64, {})});
  in.push_back(empty);
  auto [src, raw] = source(std::move(in));
  FilterOperator f(std::move(src), predicate(x_gt(4)));
  OperatorResult r = f.next();
  // `r` tells success from error and `*r` tells a chunk from the end of input. Both are asserted
  // because the next line dereferences twice.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(rows_of(**r)[0][1], I(9));
  EXPECT_FALSE(*f.next());
  // Reset must reach the input as well. The filter owns the source by now, and `raw` merely
  // observes it, so it is usable only while `f` lives.
  f.reset();
  EXPECT_EQ(raw->resets(), 1u);
  // An input error must come out of the filter with its text intact, not be taken for the end of
  // input.
  auto [failing, unused] = source({}, 0);
  FilterOperator err(std::move(failing), predicate(x_gt(4)));
  EXPECT_EQ(err.next().error().text(), "input failed");
}

TEST(Filter, only_bool_true_passes) {
  auto store = std::make_shared<LpgStore>();
  // Neither node gets an `age`, which is why IS NULL on it passes for both rows, while the
  // comparison with Null passes for none.
  const NodeId n = store->create_node_versioned({}, E0, TxId::SYSTEM);
  const NodeId late = store->create_node_versioned({}, EpochId(3), TxId::SYSTEM);
  // The edge leaves `late`, so the outgoing-edge test passes for that row alone.
  store->create_edge_versioned(late, n, "T", E0, TxId::SYSTEM);
  DataChunk in = chunk({column(LT::Node, {I(n.value), I(late.value)}), column(LT::Int64, {I(1), I(2)})});
  struct {
    FilterExpressionPtr e;
    size_t passing;
  } cases[] = {
      {FE::literal(N()), 0},
      {FE::literal(I(1)), 0},
      {FE::literal(S("true")), 0},
      {FE::literal(B(true)), 2},
      // A missing property compared with Null has no value; IS NULL accepts it.
      {FE::binary(FE::property("n", "age"), Op::Eq, FE::literal(N())), 0},
      {FE::unary(FilterUnaryOp::IsNull, FE::property("n", "age")), 2},
      // The node created after the view's epoch has no properties, but its id and adjacency stay.
      {FE::binary(FE::id("n"), Op::Eq, FE::literal(I(late.value))), 1},
      {FE::exists("n", std::nullopt, std::nullopt, Direction::Outgoing), 1},
      {FE::unary(FilterUnaryOp::IsNull, FE::labels("n")), 1},
  };
  // Taken by mutable reference because the expression is moved into the predicate; each case can
  // therefore run just once.
  for (auto& c : cases) {
    FilterOperator f(source({in}).first, predicate(std::move(c.e), store));
    EXPECT_EQ(all_rows(f).size(), c.passing);
  }
}

// Random nodes with an `age` of mixed kinds (or none), batches of node ids with gaps and nulls,
// and predicates of every shape the batch paths recognise and some they do not.
TEST(Filter, batch_paths_agree_with_the_row_walk) {
  auto store = std::make_shared<LpgStore>();
  // The fixed seed gives the same data on every run, so a mismatch can be reproduced.
  std::mt19937 rng(11);
  std::vector<NodeId> nodes;
  for (int i = 0; i < 300; ++i) {
    // Creation epochs 0 to 2 are spread over the nodes, so the views at epochs 0 and 1 used below
    // meet nodes created after them.
    const NodeId id = store->create_node_versioned({i % 3 ? "P" : "Q"}, EpochId(rng() % 3), TxId::SYSTEM);
    nodes.push_back(id);
    switch (rng() % 6) {
      case 0: break;  // no age
      case 1: store->set_node_property(id, "age", N()); break;
      // The added half keeps these ages from ever equalling a whole number, yet lets one equal the
      // literal 30.5 when the draw is 30.
      case 2: store->set_node_property(id, "age", F(static_cast<double>(rng() % 60) + 0.5)); break;
      case 3: store->set_node_property(id, "age", S(std::to_string(rng() % 60))); break;
      default: store->set_node_property(id, "age", I(static_cast<int64_t>(rng() % 60))); break;
    }
    store->set_node_property(id, "name", S(i % 2 ? "ann" : "bob"));
  }
  std::vector<Value> ids, xs;
  for (int i = 0; i < 700; ++i) {
    // About one id in ten is null. The others are drawn with replacement and in no order, so a
    // batch path cannot rely on ids being sorted or distinct.
    ids.push_back(rng() % 10 == 0 ? N() : I(nodes[rng() % nodes.size()].value));
    xs.push_back(rng() % 7 == 0 ? N() : I(static_cast<int64_t>(rng() % 60)));
  }
  DataChunk batch = chunk({column(LT::Node, ids), column(LT::Int64, xs)});
  // The ids are reversed while x stays, so row 0 now holds the id that was in row 699. The size is
  // unchanged, so values wrongly kept from the first batch would still be in range and show up
  // only as wrong rows.
  DataChunk other = chunk({column(LT::Node, std::vector<Value>(ids.rbegin(), ids.rend())), column(LT::Int64, xs)});
  Selection selection;
  // Steps of 1 to 3 leave gaps, so a row's position in the selection soon differs from its row
  // number, and mixing up the two gives wrong results.
  for (SelectionIndex r = 0; r < 700; r += 1 + rng() % 3) selection.push_back(r);

  auto age = [] { return FE::property("n", "age"); };
  auto cmp = [](FilterExpressionPtr a, Op op, FilterExpressionPtr b) { return FE::binary(std::move(a), op, std::move(b)); };
  // Builds a fresh set on each call, because each predicate takes ownership of its expression and
  // the set is needed once per view.
  auto predicates = [&] {
    std::vector<FilterExpressionPtr> out;
    for (Op op : {Op::Eq, Op::Ne, Op::Lt, Op::Le, Op::Gt, Op::Ge}) {
      out.push_back(cmp(age(), op, FE::literal(I(30))));
      // With the literal on the left the comparison has to be mirrored, not just swapped: 30.5 <
      // age passes for age 40, but age < 30.5 does not.
      out.push_back(cmp(FE::literal(F(30.5)), op, age()));
      out.push_back(cmp(FE::variable("x"), op, FE::literal(I(20))));
    }
    out.push_back(cmp(age(), Op::Lt, FE::literal(S("3"))));
    out.push_back(cmp(FE::property("n", "name"), Op::StartsWith, FE::literal(S("a"))));
    out.push_back(cmp(cmp(age(), Op::Gt, FE::literal(I(10))), Op::And,
                      cmp(cmp(FE::variable("x"), Op::Lt, age()), Op::And,
                          cmp(FE::property("n", "name"), Op::Eq, FE::literal(S("bob"))))));
    out.push_back(cmp(cmp(age(), Op::Gt, FE::literal(I(40))), Op::Or, cmp(FE::variable("x"), Op::Lt, FE::literal(I(5)))));
    out.push_back(FE::unary(FilterUnaryOp::Not, cmp(age(), Op::Eq, FE::literal(I(7)))));
    out.push_back(FE::unary(FilterUnaryOp::IsNull, age()));
    std::vector<FilterExpressionPtr> has_label;
    has_label.push_back(FE::variable("n"));
    has_label.push_back(FE::literal(S("P")));
    out.push_back(cmp(FE::function("haslabel", std::move(has_label)), Op::And, cmp(age(), Op::Ge, FE::variable("x"))));
    return out;
  };

  for (const ReadView view : {ReadView::at(EpochId(0)), ReadView::at(EpochId(1)), ReadView::for_tx(EpochId(2), TxId::SYSTEM)}) {
    for (FilterExpressionPtr& p : predicates()) {
      // One predicate object serves both evaluation styles and both batches, so any state it keeps
      // between calls is put to the test.
      ExpressionPredicate pred(std::move(p), ExpressionPredicate::VariableColumns{{"n", 0}, {"x", 1}}, store, view);
      Selection by_rows;
      for (SelectionIndex r : selection) {
        if (pred.evaluate(batch, r)) by_rows.push_back(r);
      }
      // select() narrows the vector it is given, so it starts from a copy and leaves `selection`
      // intact for the next predicate.
      Selection by_batch = selection;
      pred.select(batch, by_batch);
      EXPECT_EQ(by_batch, by_rows);
      // Another batch through the same predicate: nothing fetched for the first one is reused.
      Selection other_rows;
      for (SelectionIndex r : selection) {
        if (pred.evaluate(other, r)) other_rows.push_back(r);
      }
      Selection other_batch = selection;
      pred.select(other, other_batch);
      EXPECT_EQ(other_batch, other_rows);
    }
  }
}

TEST(Filter, lists_and_timestamps_are_found_by_equality_on_every_path) {
  // Node property `tags` and column `x` hold the same value per row; each shape of the test
  // (property and column against a literal, either side, and a tree the batch loop does not take)
  // must keep exactly the rows whose value equals the literal.
  auto store = std::make_shared<LpgStore>();
  const Value ab = Value::list({S("a"), S("b")});
  const Value ts = Value::timestamp(korvane_common::Timestamp(5));
  // Rows 0 and 2 hold equal lists built separately, so equality must go by content; row 1 has the
  // same elements in another order and must differ. Row 5 is the integer 5, which must not match
  // the timestamp made from 5.
  const std::vector<Value> held = {ab, Value::list({S("b"), S("a")}), Value::list({S("a"), S("b")}), ts,
                                   Value::timestamp(korvane_common::Timestamp(5)), I(5), N()};
  std::vector<Value> ids;
  for (const Value& v : held) {
    const NodeId id = store->create_node_versioned({"P"}, E0, TxId::SYSTEM);
    store->set_node_property(id, "tags", v);
    ids.push_back(I(static_cast<int64_t>(id.value)));
  }
  const DataChunk batch = chunk({column(LT::Node, ids), column(LT::Any, held)});
  // Under Ne the rows of another kind and the null in row 6 all count as different from the list,
  // giving {1, 3, 4, 5, 6}. The empty list equals nothing here, not even the null.
  const struct {
    Value literal;
    Op op;
    Selection expected;
  } cases[] = {
      {ab, Op::Eq, {0, 2}},
      {ab, Op::Ne, {1, 3, 4, 5, 6}},
      {ts, Op::Eq, {3, 4}},
      {Value::list({}), Op::Eq, {}},
  };
  for (const auto& c : cases) {
    std::vector<FilterExpressionPtr> shapes;
    for (const bool property : {true, false}) {
      auto leaf = [&] { return property ? FE::property("n", "tags") : FE::variable("x"); };
      shapes.push_back(FE::binary(leaf(), c.op, FE::literal(c.literal)));
      shapes.push_back(FE::binary(FE::literal(c.literal), c.op, leaf()));
      // Wrapped in OR with a false test: evaluated by the tree walk.
      shapes.push_back(FE::binary(FE::binary(leaf(), c.op, FE::literal(c.literal)), Op::Or, FE::literal(B(false))));
    }
    // Shapes 0 to 2 test the property and 3 to 5 the column, each as leaf first, literal first,
    // then the OR tree. A failure at shape 4 thus means the literal on the left of `x`.
    for (size_t k = 0; k < shapes.size(); ++k) {
      const std::string text = c.literal.fmt() + " shape " + std::to_string(k);
      ExpressionPredicate pred(std::move(shapes[k]), ExpressionPredicate::VariableColumns{{"n", 0}, {"x", 1}}, store,
                               ReadView::at(E0));
      Selection rows{0, 1, 2, 3, 4, 5, 6};
      pred.select(batch, rows);
      EXPECT_EQ(rows, c.expected) << text;
      Selection by_row;
      for (SelectionIndex r = 0; r < 7; ++r) {
        if (pred.evaluate(batch, r)) by_row.push_back(r);
      }
      EXPECT_EQ(by_row, c.expected) << text;
    }
  }
}

}  // namespace
