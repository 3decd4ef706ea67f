// The mutation operators and Merge, run through the engine's writer over an in-memory store:
// what each one changes and emits, the texts of their errors (a failing row keeps the changes
// of the rows before it), the stamps of what they create and delete, and count rows per batch.
#include <gtest/gtest.h>

#include "core/execution/execution_test_util.hpp"
#include "core/execution/operators/add_label_operator.hpp"
#include "core/execution/operators/create_edge_operator.hpp"
#include "core/execution/operators/create_node_operator.hpp"
#include "core/execution/operators/delete_edge_operator.hpp"
#include "core/execution/operators/delete_node_operator.hpp"
#include "core/execution/operators/merge_operator.hpp"
#include "core/execution/operators/remove_label_operator.hpp"
#include "core/execution/operators/set_property_operator.hpp"
#include "engine/query_writer.hpp"

namespace {

using namespace korvane_test;
using namespace korvane_core::execution::operators;
using namespace korvane_core::execution::operators::mutation;
using korvane_engine::QueryWriter;

std::vector<LogicalType> types(size_t n, LT t = LT::Node) { return std::vector<LogicalType>(n, LogicalType(t)); }
std::vector<LogicalType> count_schema() { return {LogicalType(LT::Int64)}; }

// The operators write through a writer for transaction 7, and the checks read as that
// transaction does (its own changes included).
struct Fixture {
  std::shared_ptr<LpgStore> store = std::make_shared<LpgStore>();
  QueryWriter writer{store, view(), true};

  static ReadView view() { return ReadView::for_tx(EpochId(0), TxId(7)); }
  NodeId node(std::initializer_list<std::string_view> labels = {}) {
    return store->create_node_versioned(labels, store->current_epoch(), TxId::SYSTEM);
  }
  bool visible(NodeId id) const { return store->is_node_visible(id, view()); }
  bool visible(EdgeId id) const { return store->is_edge_visible(id, view()); }
  std::optional<Value> prop(NodeId id, const char* key) const { return store->node_property(id, key, view()); }
  size_t nodes() const { return store->node_ids(view()).size(); }  // as the transaction counts them
};

DataChunk ids(std::vector<Value> values, LT type = LT::Node) { return chunk({column(type, values)}); }

TEST(MutationOperators, id_errors_name_the_column_and_keep_earlier_rows) {
  // Nodes 0 and 1 and edge 0 exist; row 0 of every batch names them, row 1 holds the bad cell.
  using Make = std::function<OperatorPtr(Fixture&, DataChunk)>;
  const Make create_edge = [](Fixture& f, DataChunk in) -> OperatorPtr {
    return std::make_unique<CreateEdgeOperator>(2, "T", PropertyList{}, types(3), f.writer, source({in}).first, 0, 1);
  };
  const Make delete_node = [](Fixture& f, DataChunk in) -> OperatorPtr {
    return std::make_unique<DeleteNodeOperator>(count_schema(), f.writer, source({in}).first, 0, true);
  };
  const Make delete_edge = [](Fixture& f, DataChunk in) -> OperatorPtr {
    return std::make_unique<DeleteEdgeOperator>(count_schema(), f.writer, source({in}).first, 0);
  };
  const Make add_label = [](Fixture& f, DataChunk in) -> OperatorPtr {
    return std::make_unique<AddLabelOperator>(std::vector<std::string>{"M"}, count_schema(), f.writer,
                                              source({in}).first, 0);
  };
  const Make remove_label = [](Fixture& f, DataChunk in) -> OperatorPtr {
    return std::make_unique<RemoveLabelOperator>(std::vector<std::string>{"L"}, count_schema(), f.writer,
                                                 source({in}).first, 0);
  };
  const Make set_property = [](Fixture& f, DataChunk in) -> OperatorPtr {
    return std::make_unique<SetPropertyOperator>(PropertyList{{"k", PropertySource::constant(I(1))}}, types(1),
                                                 f.writer, source({in}).first, 0, false);
  };
  const auto one = [](std::vector<Value> cells) { return chunk({column(LT::Any, cells)}); };
  const auto two = [](std::vector<Value> src, std::vector<Value> dst) {
    return chunk({column(LT::Any, src), column(LT::Any, dst)}, std::nullopt, 2);
  };
  const struct {
    const char* what;
    const Make& make;
    DataChunk in;
    OperatorError error;
  } cases[] = {
      {"create edge: target column beyond", create_edge, one({I(0), I(0)}), OperatorError::column_not_found("to column 1")},
      {"create edge: source cell missing", create_edge, two({I(0)}, {I(1), I(1)}),
       OperatorError::column_not_found("from column 0")},
      // A missing target cell is found before a source of the wrong kind.
      {"create edge: target cell missing", create_edge, two({I(0), S("x")}, {I(1)}),
       OperatorError::column_not_found("to column 1")},
      {"create edge: source text", create_edge, two({I(0), S("x")}, {I(1), N()}),
       OperatorError::type_mismatch("Int64 (node ID)", R"(String("x"))")},
      {"create edge: target null", create_edge, two({I(0), I(0)}, {I(1), N()}),
       OperatorError::type_mismatch("Int64 (node ID)", "Null")},
      {"delete node: cell missing", delete_node, chunk({column(LT::Int64, {I(0)})}, std::nullopt, 2),
       OperatorError::column_not_found("node column 0")},
      {"delete node: null", delete_node, one({I(0), N()}), OperatorError::type_mismatch("Int64 (node ID)", "Null")},
      {"delete edge: text", delete_edge, one({I(0), S("e")}),
       OperatorError::type_mismatch("Int64 (edge ID)", R"(String("e"))")},
      {"add label: float", add_label, one({I(0), F(1.5)}), OperatorError::type_mismatch("Int64 (node ID)", "Float64(1.5)")},
      {"remove label: cell missing", remove_label, chunk({column(LT::Int64, {I(0)})}, std::nullopt, 2),
       OperatorError::column_not_found("node column 0")},
      {"set property: bool", set_property, one({I(0), B(true)}),
       OperatorError::type_mismatch("Int64 (entity ID)", "Bool(true)")},
  };
  for (const auto& c : cases) {
    Fixture f;
    const NodeId a = f.node({"L"}), b = f.node();
    f.store->create_edge_versioned(a, b, "R", f.store->current_epoch(), TxId::SYSTEM);
    OperatorPtr op = c.make(f, c.in);
    OperatorResult r = op->next();
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what << ": " << r.error().text() << " / " << r.error().found();
    // Row 0's change stays (and is recorded) unless the failure came at row 0.
    const bool at_row_0 = c.error == OperatorError::column_not_found("to column 1") && c.in.column_count() == 1;
    EXPECT_EQ(f.writer.records().empty(), at_row_0) << c.what;
  }
  // A column beyond the batch names its index.
  Fixture f;
  DeleteEdgeOperator beyond(count_schema(), f.writer, source({ids({I(0)})}).first, 3);
  EXPECT_EQ(beyond.next().error(), OperatorError::column_not_found("edge column 3"));
  SetPropertyOperator entity({}, types(1), f.writer, source({ids({I(0)})}).first, 2, true);
  EXPECT_EQ(entity.next().error(), OperatorError::column_not_found("entity column 2"));
}

TEST(MutationOperators, create_node_with_and_without_input) {
  Fixture f;
  // Without input: one node on the first call, none on the second, another after reset; column
  // sources have no row to read and are left out.
  CreateNodeOperator lone({"P", "Q"},
                          PropertyList{{"x", PropertySource::constant(I(-1))}, {"c", PropertySource::from_column(0)}},
                          types(1), f.writer, nullptr, 0);
  std::vector<Row> first = all_rows(lone);
  ASSERT_EQ(first.size(), 1u);
  const NodeId made(static_cast<uint64_t>(first[0].at(0).value().as_int64()));
  EXPECT_FALSE(lone.next()->has_value());
  EXPECT_EQ(f.prop(made, "x"), I(-1));
  EXPECT_FALSE(f.prop(made, "c").has_value());
  EXPECT_TRUE(f.store->node_has_label(made, "Q", f.view()));
  lone.reset();
  EXPECT_EQ(all_rows(lone).size(), 1u);
  EXPECT_EQ(f.nodes(), 2u);

  // With input: one node per selected row, rows extended by the new id, a Null cell written as
  // Null; the copied columns keep their kinds, the id column is a node column.
  DataChunk in = chunk({column(LT::String, {S("a"), S("b"), S("c")}), column(LT::Any, {I(1), N(), I(3)})},
                       Selection{2, 0, 1});
  CreateNodeOperator each({"P"}, PropertyList{{"v", PropertySource::from_column(1)}, {"w", PropertySource::from_column(7)}},
                          types(3), f.writer, source({in}).first, 2);
  std::vector<DataChunk> out = drain(each);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].columns[0].kind(), VectorKind::String);
  EXPECT_EQ(out[0].columns[2].kind(), VectorKind::NodeId);
  std::vector<Row> rows = rows_of(out[0]);
  ASSERT_EQ(rows.size(), 3u);
  const char* tags[] = {"c", "a", "b"};
  const Value values[] = {I(3), I(1), N()};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i][0], S(tags[i]));
    const NodeId id(static_cast<uint64_t>(rows[i].at(2).value().as_int64()));
    EXPECT_EQ(f.prop(id, "v"), values[i]) << i;
    EXPECT_EQ(f.prop(id, "w"), N()) << i;  // a source column beyond the batch writes Null
  }
  EXPECT_EQ(f.nodes(), 5u);
}

TEST(MutationOperators, create_edge_checks_its_ends_and_places_its_id) {
  Fixture f;
  const NodeId a = f.node(), b = f.node();
  const auto in = [&](int64_t dst) {
    return chunk({column(LT::Node, {I(static_cast<int64_t>(a.value))}), column(LT::Node, {I(dst)})});
  };
  CreateEdgeOperator with_id(2, "KNOWS", PropertyList{{"w", PropertySource::constant(F(0.5))}}, types(3), f.writer,
                             source({in(static_cast<int64_t>(b.value))}).first, 0, 1);
  std::vector<DataChunk> out = drain(with_id);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].columns[2].kind(), VectorKind::NodeId);  // declared Node, as the planner does
  const auto made = out[0].columns[2].get_value(0);
  ASSERT_TRUE(made);
  const EdgeId e(static_cast<uint64_t>(made->as_int64()));
  const auto ends = f.store->edge_ends(e, f.view());
  ASSERT_TRUE(ends);
  EXPECT_EQ(ends->edge_type.text(), "KNOWS");
  EXPECT_FALSE(f.store->edge_type(e).has_value());  // pending: nobody else sees it yet
  EXPECT_EQ(f.store->edge_property(e, "w", f.view()), F(0.5));
  // Without an output column no column is added.
  CreateEdgeOperator no_id(std::nullopt, "KNOWS", {}, types(2), f.writer, source({in(static_cast<int64_t>(b.value))}).first,
                           0, 1);
  EXPECT_EQ(drain(no_id)[0].column_count(), 2u);
  // An end that names no node fails as the direct call does, and makes no edge.
  CreateEdgeOperator dangling(2, "KNOWS", {}, types(3), f.writer, source({in(99)}).first, 0, 1);
  OperatorResult r = dangling.next();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_error().to_string(), "Node not found: 99");
  EXPECT_EQ(f.store->next_edge_id(), 2u);
}

TEST(MutationOperators, deletions_count_per_input_batch) {
  Fixture f;
  std::vector<DataChunk> batches;
  std::vector<Value> all;
  for (int i = 0; i < 5000; ++i) all.push_back(I(static_cast<int64_t>(f.node().value)));
  for (size_t first = 0; first < all.size(); first += 2048) {
    batches.push_back(ids(std::vector<Value>(all.begin() + first, all.begin() + std::min<size_t>(first + 2048, all.size()))));
  }
  DeleteNodeOperator del(count_schema(), f.writer, source(batches).first, 0, true);
  EXPECT_EQ(texts(all_rows(del)), (std::vector<std::string>{"Int64(2048)", "Int64(2048)", "Int64(904)"}));
  EXPECT_EQ(f.nodes(), 0u);

  // The same node twice in one batch counts once; an empty batch still has its count row.
  const NodeId n = f.node();
  const Value v = I(static_cast<int64_t>(n.value));
  DeleteNodeOperator twice(count_schema(), f.writer, source({ids({v, v}), ids({})}).first, 0, true);
  EXPECT_EQ(texts(all_rows(twice)), (std::vector<std::string>{"Int64(1)", "Int64(0)"}));

  // Detaching goes edges first; without detach the edges stay.
  const NodeId a = f.node(), b = f.node(), c = f.node();
  const EdgeId ab = f.store->create_edge_versioned(a, b, "R", f.store->current_epoch(), TxId::SYSTEM);
  const EdgeId ca = f.store->create_edge_versioned(c, a, "R", f.store->current_epoch(), TxId::SYSTEM);
  const EdgeId aa = f.store->create_edge_versioned(a, a, "R", f.store->current_epoch(), TxId::SYSTEM);
  const EdgeId bc = f.store->create_edge_versioned(b, c, "R", f.store->current_epoch(), TxId::SYSTEM);
  DeleteNodeOperator keep(count_schema(), f.writer, source({ids({I(static_cast<int64_t>(b.value))})}).first, 0, false);
  EXPECT_EQ(texts(all_rows(keep)), std::vector<std::string>{"Int64(1)"});
  EXPECT_TRUE(f.visible(bc));
  DeleteNodeOperator detach(count_schema(), f.writer, source({ids({I(static_cast<int64_t>(a.value))})}).first, 0, true);
  EXPECT_EQ(texts(all_rows(detach)), std::vector<std::string>{"Int64(1)"});
  EXPECT_FALSE(f.visible(ab) || f.visible(ca) || f.visible(aa));
  EXPECT_TRUE(f.visible(c));
  DeleteEdgeOperator edges(count_schema(), f.writer,
                           source({ids({I(static_cast<int64_t>(bc.value)), I(static_cast<int64_t>(ab.value)), I(999)}, LT::Edge)}).first, 0);
  EXPECT_EQ(texts(all_rows(edges)), std::vector<std::string>{"Int64(1)"});
}

TEST(MutationOperators, label_and_property_changes) {
  Fixture f;
  const NodeId a = f.node({"A"});
  const Value id = I(static_cast<int64_t>(a.value));
  AddLabelOperator add({"A", "B"}, count_schema(), f.writer, source({ids({id})}).first, 0);
  EXPECT_EQ(texts(all_rows(add)), std::vector<std::string>{"Int64(1)"});
  RemoveLabelOperator remove({"A", "Z", "B", "B"}, count_schema(), f.writer, source({ids({id, I(77)})}).first, 0);
  EXPECT_EQ(texts(all_rows(remove)), std::vector<std::string>{"Int64(2)"});
  const auto left = f.store->node_labels(a, f.view());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());

  // SET passes its rows through and the later of two entries with one key wins. An id naming
  // no node stores nothing (a later node of that id would inherit it).
  DataChunk in = chunk({column(LT::Node, {id, I(500)}), column(LT::String, {S("p"), S("q")})});
  SetPropertyOperator set(PropertyList{{"k", PropertySource::constant(I(1))}, {"t", PropertySource::from_column(1)},
                                       {"k", PropertySource::constant(I(2))}},
                          types(2), f.writer, source({in}).first, 0, false);
  std::vector<DataChunk> out = drain(set);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(texts(rows_of(out[0])), (std::vector<std::string>{R"(Int64(0), String("p"))", R"(Int64(500), String("q"))"}));
  EXPECT_EQ(f.prop(a, "k"), I(2));
  EXPECT_EQ(f.prop(a, "t"), S("p"));
  EXPECT_FALSE(f.store->node_properties().get(NodeId(500), "k").has_value());
  EXPECT_EQ(set.name(), "SetProperty");
}

TEST(MutationOperators, creations_and_deletions_are_pending_for_the_querys_transaction) {
  auto store = std::make_shared<LpgStore>();
  const NodeId old = store->create_node_versioned({"M"}, EpochId(0), TxId::SYSTEM);
  store->epoch_counter()->advance();
  store->epoch_counter()->advance();  // the store is at epoch 2
  // A transaction that began at epoch 1.
  const ReadView view = ReadView::for_tx(EpochId(1), TxId(7));
  QueryWriter writer(store, view, false);
  CreateNodeOperator create({"P"}, {}, types(1), writer, nullptr, 0);
  const NodeId made(static_cast<uint64_t>(all_rows(create).at(0).at(0).value().as_int64()));
  auto version = store->node_version(made);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->created_epoch, korvane_common::kPendingEpoch);
  EXPECT_EQ(version->created_by, TxId(7));
  EXPECT_TRUE(writer.records().empty());  // not recording
  EXPECT_TRUE(writer.wrote());

  // Merge looks through the transaction's view and creates like any other creation: once made,
  // the same merge finds its own node.
  MergeOperator merge("m", {"N"}, {}, {}, {}, store, writer);
  const NodeId merged(static_cast<uint64_t>(all_rows(merge).at(0).at(0).value().as_int64()));
  const auto merged_version = store->node_version(merged);
  ASSERT_TRUE(merged_version);
  EXPECT_EQ(merged_version->created_epoch, korvane_common::kPendingEpoch);
  merge.reset();
  EXPECT_EQ(static_cast<uint64_t>(all_rows(merge).at(0).at(0).value().as_int64()), merged.value);

  // Deletions are pending too: the transaction no longer sees them, everyone else still does.
  DeleteNodeOperator del(count_schema(), writer,
                         source({ids({I(static_cast<int64_t>(old.value)), I(static_cast<int64_t>(made.value))})}).first,
                         0, true);
  EXPECT_EQ(texts(all_rows(del)), std::vector<std::string>{"Int64(2)"});
  const auto old_version = store->node_version(old);
  ASSERT_TRUE(old_version);
  EXPECT_EQ(old_version->deleted_epoch, korvane_common::kPendingEpoch);
  EXPECT_EQ(old_version->deleted_by, TxId(7));
  EXPECT_FALSE(store->is_node_visible(old, view));
  EXPECT_TRUE(store->is_node_visible(old, ReadView::at(EpochId(2))));
  EXPECT_TRUE(store->is_node_visible(merged, view));
  EXPECT_EQ(store->node_count(), 1u);  // the committed state
  const auto kinds = [&](NodeId id) { return writer.writes().kinds(korvane_common::EntityId::node(id)); };
  EXPECT_EQ(kinds(old), korvane_engine::WriteSet::kDeleted);
  EXPECT_EQ(kinds(made), korvane_engine::WriteSet::kCreated | korvane_engine::WriteSet::kDeleted);
  EXPECT_EQ(kinds(merged), korvane_engine::WriteSet::kCreated);
}

TEST(Merge, finds_or_creates_one_node) {
  Fixture f;
  using P = MergeOperator::Properties;
  auto merge = [&](std::vector<std::string> labels, P match, P on_create = {}, P on_match = {}) {
    return MergeOperator("n", std::move(labels), std::move(match), std::move(on_create), std::move(on_match), f.store,
                         f.writer);
  };
  auto id_of = [](MergeOperator& m) {
    std::vector<Row> rows = all_rows(m);
    EXPECT_EQ(rows.size(), 1u);
    return NodeId(static_cast<uint64_t>(rows.at(0).at(0).value().as_int64()));
  };
  // An empty store: created with its label and property; the same merge after reset finds it.
  MergeOperator m = merge({"A"}, {{"k", I(1)}}, {{"c", S("new")}}, {{"seen", B(true)}});
  const NodeId first = id_of(m);
  EXPECT_FALSE(m.next()->has_value());
  EXPECT_EQ(f.prop(first, "k"), I(1));
  EXPECT_EQ(f.prop(first, "c"), S("new"));
  EXPECT_FALSE(f.prop(first, "seen").has_value());  // ON MATCH is not for a created node
  m.reset();
  EXPECT_EQ(id_of(m), first);
  EXPECT_EQ(f.prop(first, "seen"), B(true));
  EXPECT_EQ(f.nodes(), 1u);

  // Kinds must agree: Float64 1.0 is not Int64 1. ON CREATE replaces a match value.
  MergeOperator by_float = merge({"A"}, {{"k", F(1.0)}}, {{"k", I(9)}});
  const NodeId second = id_of(by_float);
  EXPECT_NE(second, first);
  EXPECT_EQ(f.prop(second, "k"), I(9));
  // Every label must be there; a node may carry more.
  f.store->add_label(first, "B", f.view());
  MergeOperator two_labels = merge({"B", "A"}, {{"k", I(1)}});
  EXPECT_EQ(id_of(two_labels), first);
  // A node created by a transaction at a later epoch is not seen.
  const NodeId later = f.store->create_node_versioned({"L"}, EpochId(5), TxId(3));
  MergeOperator of_later = merge({"L"}, {});
  EXPECT_NE(id_of(of_later), later);
  // No labels and no properties: some visible node.
  MergeOperator any = merge({}, {});
  EXPECT_TRUE(f.visible(id_of(any)));
  EXPECT_EQ(any.name(), "Merge");
  // An empty store without labels creates a bare node.
  Fixture empty;
  MergeOperator bare("n", {}, {}, {}, {}, empty.store, empty.writer);
  std::vector<DataChunk> out = drain(bare);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].columns[0].kind(), VectorKind::NodeId);
  EXPECT_EQ(empty.nodes(), 1u);
}

}  // namespace
