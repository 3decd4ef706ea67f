// Project and unwind: the columns they build, the kinds those columns take, rows kept in their
// places, property reads under the view, and project's error texts.
#include <gtest/gtest.h>

#include "core/execution/operators/project_operator.hpp"
#include "core/execution/operators/unwind_operator.hpp"
#include "execution_test_util.hpp"

namespace {

using namespace korvane_test;
using namespace korvane_core::execution::operators;

// Graph shared by the Project tests: two nodes and an edge created at E0, plus a node created at
// epoch 4, so the same read can succeed or give Null depending on the view.
struct People {
  std::shared_ptr<LpgStore> store = std::make_shared<LpgStore>();
  NodeId ann, bob, late;
  korvane_common::EdgeId knows;
  People() {
    ann = store->create_node_versioned({"P"}, E0, TxId::SYSTEM);
    bob = store->create_node_versioned({"P"}, E0, TxId::SYSTEM);
    late = store->create_node_versioned({"P"}, EpochId(4), TxId::SYSTEM);
    store->set_node_property(ann, "name", S("Ann"));
    // A property stored as Null reads back the same as one that was never set.
    store->set_node_property(ann, "nothing", N());
    store->set_node_property(late, "name", S("Late"));
    knows = store->create_edge_versioned(ann, bob, "KNOWS", E0, TxId::SYSTEM);
    store->set_edge_property(knows, "since", I(2001));
  }
  // Runs one batch through a ProjectOperator on this store and returns its rows as text. Items and
  // types run in parallel, one declared type per output column. Unless a test passes a view, reads
  // happen at E0, where the late node is hidden.
  std::vector<std::string> project(DataChunk input, std::vector<ProjectExpr> items, std::vector<LogicalType> types,
                                   ReadView view = ReadView::at(E0)) const {
    ProjectOperator p(source({std::move(input)}).first, std::move(items), std::move(types), store, view);
    return texts(all_rows(p));
  }
};

TEST(Project, items_over_the_selected_rows_in_row_order) {
  People g;
  // Selection {2, 0} makes physical row 2 the first output row and row 0 the second; bob's row 1
  // is left out.
  DataChunk in = chunk({column(LT::Node, {I(g.ann.value), I(g.bob.value), I(g.late.value)}),
                        column(LT::Edge, {I(g.knows.value), N(), I(99)}), column(LT::Int64, {I(7), I(8), I(9)})},
                       Selection{2, 0});
  std::vector<ProjectExpr> items;
  items.push_back(ProjectExpr::column(2));
  items.push_back(ProjectExpr::property_access(0, "name"));
  // The kind of the input column decides what is looked up: column 1 holds edge ids, so this reads
  // an edge property, while the same call on column 0 reads a node property.
  items.push_back(ProjectExpr::property_access(1, "since"));
  items.push_back(ProjectExpr::constant(S("k")));
  items.push_back(ProjectExpr::property_access(2, "name"));  // not an id column
  items.push_back(ProjectExpr::property_access(0, "nothing"));
  EXPECT_EQ(g.project(std::move(in), std::move(items), {LT::Node, LT::Any, LT::Any, LT::String, LT::Any, LT::Any}),
            (std::vector<std::string>{
                // The late node is not visible at epoch 0: every property is Null; edge 99 does not exist.
                "Int64(9), Null, Null, String(\"k\"), Null, Null",
                "Int64(7), String(\"Ann\"), Int64(2001), String(\"k\"), Null, Null",
            }));
  // Read under a later view, the late node has its property.
  std::vector<ProjectExpr> one;
  // The view at epoch 5 lies past the node's creation at epoch 4, so the read that gave Null above
  // now finds the name.
  one.push_back(ProjectExpr::property_access(0, "name"));
  EXPECT_EQ(g.project(chunk({column(LT::Node, {I(g.late.value)})}), std::move(one), {LT::Any}, ReadView::at(EpochId(5))),
            (std::vector<std::string>{"String(\"Late\")"}));
}

TEST(Project, a_copied_column_keeps_its_kind_and_the_others_take_the_declared_type) {
  People g;
  DataChunk in = chunk({column(LT::Edge, {I(g.knows.value)}), column(LT::Node, {I(g.ann.value)})});
  std::vector<ProjectExpr> items;
  items.push_back(ProjectExpr::column(0));
  items.push_back(ProjectExpr::column(1));
  // A value that does not fit its declared column is neither converted nor turned into Null; the
  // cell takes the column's default. The integer 2001 becomes an empty text here, and the constant
  // 3 below becomes 0 in the Float64 column.
  items.push_back(ProjectExpr::property_access(0, "since"));  // an integer into a text column
  items.push_back(ProjectExpr::constant(I(3)));
  ProjectOperator p(source({std::move(in)}).first, std::move(items), {LT::Node, LT::Node, LT::String, LT::Float64},
                    g.store, ReadView::at(E0));
  const std::vector<DataChunk> out = drain(p);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].columns[0].kind(), VectorKind::EdgeId);
  EXPECT_EQ(out[0].columns[1].kind(), VectorKind::NodeId);
  EXPECT_EQ(out[0].columns[2].kind(), VectorKind::String);
  EXPECT_EQ(texts(rows_of(out[0])), (std::vector<std::string>{"Int64(0), Int64(0), String(\"\"), Float64(0)"}));
  EXPECT_FALSE(out[0].selection);
}

// Selection {1, 0, 2} puts a row without a text cell first. If missing cells were skipped instead
// of filled with Null, "a" would move up beside Int64(1) rather than stay with Int64(0).
TEST(Project, a_missing_cell_is_null_so_values_stay_in_their_rows) {
  People g;
  // The text column is shorter than the batch: physical row 1 has no cell.
  DataChunk in = chunk({column(LT::Int64, {I(0), I(1), I(2)}), column(LT::String, {S("a")})}, Selection{1, 0, 2});
  std::vector<ProjectExpr> items;
  items.push_back(ProjectExpr::column(1));
  items.push_back(ProjectExpr::column(0));
  EXPECT_EQ(g.project(std::move(in), std::move(items), {LT::Node, LT::Node}),
            (std::vector<std::string>{"Null, Int64(1)", "String(\"a\"), Int64(0)", "Null, Int64(2)"}));
}

TEST(Project, errors_and_empty_batches) {
  People g;
  const auto two = [] { return chunk({column(LT::Int64, {I(1)}), column(LT::Int64, {I(2)})}); };
  {
    std::vector<ProjectExpr> items;
    items.push_back(ProjectExpr::constant(I(1)));
    // The constant before it is valid, yet one bad column index fails the whole batch.
    items.push_back(ProjectExpr::column(5));
    ProjectOperator p(source({two()}).first, std::move(items), {LT::Int64, LT::Node});
    EXPECT_EQ(p.next().error(), OperatorError::column_not_found("Column 5"));
  }
  {
    std::vector<ProjectExpr> items;
    // No store is given here either, but the error names the column, so the column index is
    // checked before the store.
    items.push_back(ProjectExpr::property_access(7, "x"));
    ProjectOperator p(source({two()}).first, std::move(items), {LT::Any});
    EXPECT_EQ(p.next().error(), OperatorError::column_not_found("Column 7"));
  }
  {
    std::vector<ProjectExpr> items;
    // Column 0 holds plain integers, where a read with a store would just give Null; without a
    // store the operator still fails.
    items.push_back(ProjectExpr::property_access(0, "x"));
    ProjectOperator p(source({two()}).first, std::move(items), {LT::Any});
    EXPECT_EQ(p.next().error(), OperatorError::execution("Store required for property access"));
    EXPECT_EQ(p.name(), "Project");
  }
  {
    DataChunk empty = two();
    // The batch keeps its one physical row but selects none, so the constant is written zero
    // times.
    empty.selection = Selection{};
    std::vector<ProjectExpr> items;
    items.push_back(ProjectExpr::constant(I(1)));
    ProjectOperator p(source({empty}).first, std::move(items), {LT::Int64});
    const std::vector<DataChunk> out = drain(p);
    ASSERT_EQ(out.size(), 1u);  // an empty batch, not exhaustion
    EXPECT_EQ(out[0].count, 0u);
  }
}

// Only lists with elements produce output. In selection order, row 5 (no cell), row 3 (a string),
// row 2 (Null) and row 1 (an empty list) give nothing; row 4 gives two rows and row 0 gives three,
// five in all.
TEST(Unwind, one_row_per_element_with_the_other_cells) {
  const Value nested = Value::list({Value::list({I(1), I(2)}), I(3)});
  DataChunk in = chunk({column(LT::Node, {I(5), I(6), I(7), I(8), I(9), I(10)}),
                        column(LT::Any, {Value::list({I(1), I(2), I(3)}), Value::list({}), N(), S("no"), nested})},
                       Selection{5, 4, 3, 2, 1, 0});
  // The list is read from column 1, and the element goes into an extra last column, hence three
  // declared types for two input columns.
  UnwindOperator unwind(source({std::move(in)}).first, 1, "x", {LT::Node, LT::Node, LT::Any});
  const std::vector<DataChunk> out = drain(unwind);
  ASSERT_EQ(out.size(), 5u);
  for (const DataChunk& c : out) {
    EXPECT_EQ(c.count, 1u);
    EXPECT_EQ(c.columns[0].kind(), VectorKind::NodeId);
    EXPECT_EQ(c.columns[1].len(), 0u);  // the list column holds no cell
  }
  std::vector<std::string> rows;
  for (const DataChunk& c : out) rows.push_back(text(rows_of(c)[0]));
  // Row 5 has no list cell; row 4's list of lists is unwound one level only.
  EXPECT_EQ(rows, (std::vector<std::string>{"Int64(9), none, List([Int64(1), Int64(2)])", "Int64(9), none, Int64(3)",
                                            "Int64(5), none, Int64(1)", "Int64(5), none, Int64(2)",
                                            "Int64(5), none, Int64(3)"}));
  // The dereference opens the result, so this checks for a successful end of input, not an error.
  EXPECT_FALSE(*unwind.next());
  // After reset the same five batches must come again, which needs the input rewound as well as
  // the operator's own position.
  unwind.reset();
  EXPECT_EQ(drain(unwind).size(), 5u);
  EXPECT_EQ(unwind.name(), "Unwind");
}

// Unlike Project, which reports a missing column as an error, Unwind treats an index past the
// batch as having no lists and simply ends.
TEST(Unwind, a_list_column_outside_the_batch_or_of_a_typed_kind_yields_nothing) {
  DataChunk in = chunk({column(LT::Int64, {I(1)})});
  UnwindOperator beyond(source({in}).first, 4, "x", {LT::Int64, LT::Any});
  EXPECT_FALSE(*beyond.next());
  // An Int64 column has no list cells, so its row is dropped like any other non-list value.
  UnwindOperator typed(source({in}).first, 0, "x", {LT::Int64, LT::Any});
  EXPECT_FALSE(*typed.next());
  UnwindOperator failing(source({}, 0).first, 0, "x", {LT::Any});
  // No dereference here: the result itself must hold the input's error, which keeps a failed input
  // distinct from an exhausted one.
  EXPECT_FALSE(failing.next());
}

}  // namespace
