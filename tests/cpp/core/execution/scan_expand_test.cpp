// Scan and expand: what the reader's view sees, batch boundaries, the row rule on expand's
// input, column kinds, and expand's error texts.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/execution/operators/expand_operator.hpp"
#include "core/execution/operators/scan_operator.hpp"
#include "execution_test_util.hpp"

namespace {

using namespace korvane_test;
using namespace korvane_core::execution::operators;

// Runs the scan and expand operators over small in-memory stores and compares their rows, batch
// sizes and column kinds with written-out expectations. Scan tests write nodes under chosen epochs
// and transactions and then read them through a view. Expand tests feed hand-made chunks through a
// source operator and read back the input cells followed by an edge id and a neighbour id. The
// view here matches the epoch and transaction most fixtures write with, so a test that passes no
// other view sees those writes. Expected ids are literal numbers, so the order in which fixtures
// create nodes and edges matters.
const ReadView kView = ReadView::for_tx(E0, TxId::SYSTEM);

std::shared_ptr<LpgStore> new_store() { return std::make_shared<LpgStore>(); }

// Drains the operator and joins the node ids of the first column over all batches, in the order
// they were emitted. It ignores selections, which suits scan because its batches carry none.
std::vector<uint64_t> scanned_ids(Operator& op) {
  std::vector<uint64_t> ids;
  for (const DataChunk& c : drain(op)) {
    for (NodeId id : c.columns[0].node_ids()) ids.push_back(id.value);
  }
  return ids;
}

TEST(Scan, batches_of_the_batch_size_then_exhaustion) {
  auto store = new_store();
  for (int i = 0; i < 5000; ++i) store->create_node_versioned({"P"}, E0, TxId::SYSTEM);
  // The same expectations run with a label and without one, so both ways of finding nodes must cut
  // batches alike: 5000 = 2048 + 2048 + 904.
  for (const std::optional<std::string>& label : {std::optional<std::string>("P"), std::optional<std::string>()}) {
    ScanOperator scan(store, label, kView);
    const std::vector<DataChunk> out = drain(scan);
    EXPECT_EQ(batch_sizes(out), (std::vector<size_t>{2048, 2048, 904}));
    EXPECT_TRUE(scan.is_exhausted());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].column_count(), 1u);
    EXPECT_EQ(out[0].columns[0].kind(), VectorKind::NodeId);
    EXPECT_EQ(out[0].columns[0].data_type(), LogicalType(LT::Node));
    EXPECT_FALSE(out[0].selection);
    // Reset has to work on an exhausted scan and give every node again, not only those left
    // unread.
    scan.reset();
    EXPECT_EQ(scanned_ids(scan).size(), 5000u);
  }
  EXPECT_EQ(ScanOperator(store, "P", kView).name(), "Scan");
}

TEST(Scan, a_label_no_node_carries_is_exhausted_at_the_first_pull) {
  auto store = new_store();
  store->create_node_versioned({"P"}, E0, TxId::SYSTEM);
  store->get_or_create_label_id("Unused");
  // "Missing" has no label id at all, while "Unused" has an id but no nodes. Both must end the
  // same way.
  for (const char* label : {"Missing", "Unused"}) {
    ScanOperator scan(store, std::string(label), kView);
    // The star unwraps the result, so the check is for the empty value that marks the end of the
    // rows, not for an error.
    EXPECT_FALSE(*scan.next()) << label;
    EXPECT_TRUE(scan.is_exhausted());
  }
}

TEST(Scan, the_view_decides_which_nodes_come_back) {
  auto store = new_store();
  const NodeId plain = store->create_node_versioned({"P"}, E0, TxId::SYSTEM);
  const NodeId mine = store->create_node_versioned({"P"}, korvane_common::kPendingEpoch, TxId(7));  // not committed
  // Created at epoch 5, so the views at epochs 0 and 1 miss it and the one at epoch 6 finds it.
  const NodeId later = store->create_node_versioned({"P"}, EpochId(5), TxId::SYSTEM);
  const NodeId gone = store->create_node_versioned({"P"}, E0, TxId::SYSTEM);
  // A deletion takes effect in its own epoch: a view at epoch 0 still sees the node, a view at
  // epoch 1 does not.
  store->delete_node_at_epoch(gone, EpochId(1));
  const NodeId other_label = store->create_node_versioned({"Q"}, E0, TxId::SYSTEM);

  auto ids = [&](std::optional<std::string> label, ReadView view) {
    ScanOperator scan(store, label, view);
    std::vector<uint64_t> v = scanned_ids(scan);
    // Sorting keeps the visibility checks independent of the order in which the scan finds nodes.
    std::sort(v.begin(), v.end());
    return v;
  };
  // The transaction sees its own pending node; nobody else does.
  EXPECT_EQ(ids("P", ReadView::for_tx(EpochId(1), TxId(7))), (std::vector<uint64_t>{plain.value, mine.value}));
  EXPECT_EQ(ids("P", ReadView::for_tx(EpochId(1), TxId(8))), (std::vector<uint64_t>{plain.value}));
  // Before its deletion the deleted node is seen (it has left the label index: unlabelled scan).
  EXPECT_EQ(ids(std::nullopt, ReadView::for_tx(EpochId(0), TxId(8))),
            (std::vector<uint64_t>{plain.value, gone.value, other_label.value}));
  // The pending node stays hidden even from a later epoch, since that view does not belong to
  // transaction 7.
  EXPECT_EQ(ids("P", ReadView::at(EpochId(6))), (std::vector<uint64_t>{plain.value, later.value}));
  EXPECT_EQ(ids(std::nullopt, ReadView::at(EpochId(1))), (std::vector<uint64_t>{plain.value, other_label.value}));
  // The epoch and transaction form of the constructor builds the same view.
  ScanOperator scan(store, "P", EpochId(1), TxId(7));
  // The two are the plain node and the pending one written by transaction 7.
  EXPECT_EQ(scanned_ids(scan).size(), 2u);
}

TEST(Scan, ids_beyond_the_dense_range_come_after_the_dense_ones) {
  auto store = new_store();
  for (int i = 0; i < 3; ++i) store->create_node_versioned({"P"}, E0, TxId::SYSTEM);
  // Far above the ids 0, 1 and 2 that the store gave out itself, so this node cannot directly
  // follow them.
  const NodeId far(uint64_t{1} << 40);
  ASSERT_TRUE(store->create_node_with_id(far, {"P"}));
  for (const std::optional<std::string>& label : {std::optional<std::string>("P"), std::optional<std::string>()}) {
    // With a batch size of 2 the second batch holds id 2 and the far id, so one batch has to span
    // the change from dense ids to the others.
    ScanOperator scan(store, label, kView, 2);
    const std::vector<DataChunk> out = drain(scan);
    EXPECT_EQ(batch_sizes(out), (std::vector<size_t>{2, 2}));
    std::vector<uint64_t> ids;
    for (const DataChunk& c : out) {
      for (NodeId id : c.columns[0].node_ids()) ids.push_back(id.value);
    }
    // Compared unsorted, because here the order is the point.
    EXPECT_EQ(ids, (std::vector<uint64_t>{0, 1, 2, far.value}));
  }
}

TEST(Scan, a_batch_size_of_zero_ends_the_scan_instead_of_repeating_empty_batches) {
  auto store = new_store();
  store->create_node_versioned({"P"}, E0, TxId::SYSTEM);
  ScanOperator scan(store, "P", kView, 0);
  EXPECT_FALSE(*scan.next());
  // The second pull checks that the end is lasting and not a single empty answer.
  EXPECT_FALSE(*scan.next());
}

// A node with edges to three neighbours, one edge of another type, plus a self-loop elsewhere.
struct Graph {
  std::shared_ptr<LpgStore> store = new_store();
  NodeId a, b, c, d, loop;
  EdgeId ab, ac, ad;
  Graph() {
    // Ids follow creation order from 0: a is 0, b is 1, c is 2, d is 3 and loop is 4. The expected
    // texts below spell out these numbers, so a node added in between would shift them.
    a = store->create_node_versioned({"P"}, E0, TxId::SYSTEM);
    b = store->create_node_versioned({"P"}, E0, TxId::SYSTEM);
    c = store->create_node_versioned({"P"}, E0, TxId::SYSTEM);
    d = store->create_node_versioned({"P"}, E0, TxId::SYSTEM);
    loop = store->create_node_versioned({"L"}, E0, TxId::SYSTEM);
    // Edge ids count from 0 as well: ab is 0, ac is 1, ad is 2 and the self-loop is 3. The next
    // edge a test adds gets 4.
    ab = store->create_edge_versioned(a, b, "KNOWS", E0, TxId::SYSTEM);
    ac = store->create_edge_versioned(a, c, "KNOWS", E0, TxId::SYSTEM);
    ad = store->create_edge_versioned(a, d, "LIKES", E0, TxId::SYSTEM);
    store->create_edge_versioned(loop, loop, "SELF", E0, TxId::SYSTEM);
  }
  // Builds an input chunk with the given ids as its node column and a constant text beside each.
  // The text column shows in the output whether expand carries the other cells along. Ids are
  // passed as values so that a test can put a null among them.
  DataChunk sources(std::vector<Value> ids, std::optional<Selection> sel = std::nullopt) const {
    return chunk({column(LT::Node, ids), column(LT::String, std::vector<Value>(ids.size(), S("x")))}, std::move(sel));
  }
};

// Expands column 0 of a single input batch with the default batch size and returns each output row
// as text: the input cells, then the edge id, then the neighbour id. The chunk is moved into the
// source, so each call needs a new one.
std::vector<std::string> expand_rows(const Graph& g, DataChunk input, Direction dir, std::optional<std::string> type,
                                     ReadView view = kView) {
  ExpandOperator expand(source({std::move(input)}).first, g.store, 0, dir, std::move(type), view);
  return texts(all_rows(expand));
}

TEST(Expand, follows_edges_of_the_type_to_visible_neighbours) {
  Graph g;
  const auto in = [&] { return g.sources({I(g.a.value)}); };
  EXPECT_EQ(expand_rows(g, in(), Direction::Outgoing, "KNOWS"),
            (std::vector<std::string>{"Int64(0), String(\"x\"), Int64(0), Int64(1)",
                                      "Int64(0), String(\"x\"), Int64(1), Int64(2)"}));
  // Without a type all three edges of a are followed, two KNOWS and one LIKES.
  EXPECT_EQ(expand_rows(g, in(), Direction::Outgoing, std::nullopt).size(), 3u);
  EXPECT_EQ(expand_rows(g, in(), Direction::Outgoing, "knows").size(), 0u);  // types are case-sensitive
  EXPECT_EQ(expand_rows(g, in(), Direction::Outgoing, "NEVER_USED").size(), 0u);
  // Incoming follows the edge from its target, so b reaches a through ab.
  EXPECT_EQ(expand_rows(g, g.sources({I(g.b.value)}), Direction::Incoming, "KNOWS").size(), 1u);
  EXPECT_EQ(expand_rows(g, g.sources({I(g.b.value)}), Direction::Outgoing, std::nullopt).size(), 0u);
  // Both lists a self-loop once from each side.
  EXPECT_EQ(expand_rows(g, g.sources({I(g.loop.value)}), Direction::Both, "SELF").size(), 2u);

  // A neighbour the view does not see, and a deleted edge, are not followed.
  const NodeId late = g.store->create_node_versioned({}, EpochId(3), TxId::SYSTEM);
  // The edge itself exists from E0 and only its far node is too new for the view at epoch 2, so
  // the row must be dropped on account of the neighbour.
  g.store->create_edge_versioned(g.a, late, "KNOWS", E0, TxId::SYSTEM);
  // With ab gone too, ac is the only KNOWS edge left, which is edge 1 to node 2.
  g.store->delete_edge_at_epoch(g.ab, E0);
  EXPECT_EQ(expand_rows(g, in(), Direction::Outgoing, "KNOWS", ReadView::at(EpochId(2))),
            (std::vector<std::string>{"Int64(0), String(\"x\"), Int64(1), Int64(2)"}));
}

// Sources walked many rows at a time: a node repeated in neighbouring rows and further on, rows
// of nodes without a list between them, and more rows than one walk takes. Each row gets its own
// node's pairs, in adjacency order, with its own cells, as the pairs the store lists.
TEST(Expand, rows_of_repeated_and_listless_sources_each_get_their_own_pairs) {
  Graph g;
  const std::vector<NodeId> pattern{g.a, g.a, g.b, g.loop, g.a, g.c, g.d, g.d, g.loop, g.a};
  std::vector<Value> nodes, numbers;
  for (size_t r = 0; r < 700; ++r) {
    // The formula scatters repeats at varying distances. Rows 0 to 7 take pattern entries 0, 1, 4,
    // 0, 7, 6, 8, 1, which are a, a, a, a, d, d, loop, a.
    nodes.push_back(I(pattern[(r * r + r / 3) % pattern.size()].value));
    // The row number travels as the second cell, so a pair attached to the wrong row of the same
    // node still shows up as a difference.
    numbers.push_back(I(static_cast<int64_t>(r)));
  }
  for (const Direction dir : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
    SCOPED_TRACE(static_cast<int>(dir));
    std::vector<std::string> want;
    for (size_t r = 0; r < nodes.size(); ++r) {
      const NodeId node(static_cast<uint64_t>(nodes[r].as_int64()));
      // The store's own listing serves as the reference. It takes no view, which is fine here
      // because every node and edge of the graph is visible to kView.
      for (const auto& [neighbour, edge] : g.store->edges_from(node, dir)) {
        want.push_back("Int64(" + std::to_string(node.value) + "), Int64(" + std::to_string(r) + "), Int64(" +
                       std::to_string(edge.value) + "), Int64(" + std::to_string(neighbour.value) + ")");
      }
    }
    // A batch size of 64 is far below the number of pairs, so the output has to stop and resume
    // many times along the 700 rows.
    ExpandOperator expand(source({chunk({column(LT::Node, nodes), column(LT::Int64, numbers)})}).first, g.store, 0, dir,
                          std::nullopt, kView, 64);
    EXPECT_EQ(texts(all_rows(expand)), want);
  }
}

TEST(Expand, a_type_named_before_it_exists_is_found_in_a_later_input_batch) {
  Graph g;
  // The source is moved into the operator later; raw stays behind as a handle to the same source
  // for hooking its pulls.
  auto [src, raw] = source({g.sources({I(g.a.value)}), g.sources({I(g.a.value)})});
  // The type comes into being while the second input batch is pulled.
  raw->on_pull = [&](size_t pull) {
    // Pulls count from 0, so this is the second one. The edge created here gets id 4.
    if (pull == 1) g.store->create_edge_versioned(g.a, g.b, "NEW", E0, TxId::SYSTEM);
  };
  ExpandOperator expand(std::move(src), g.store, 0, Direction::Outgoing, "NEW", kView);
  // One row only: the first batch found no such type, the second did. A type looked up once and
  // remembered as missing would give no rows at all.
  EXPECT_EQ(texts(all_rows(expand)), (std::vector<std::string>{"Int64(0), String(\"x\"), Int64(4), Int64(1)"}));
}

TEST(Expand, selected_rows_only_in_selection_order_with_their_own_cells) {
  Graph g;
  DataChunk input = chunk({column(LT::Node, {I(g.b.value), I(g.a.value), I(g.loop.value)}),
                           column(LT::Int64, {I(100), I(101), I(102)})},
                          Selection{2, 1});
  ExpandOperator expand(source({std::move(input)}).first, g.store, 0, Direction::Outgoing, std::nullopt, kView);
  const std::vector<DataChunk> out = drain(expand);
  ASSERT_EQ(out.size(), 1u);
  // Selection {2, 1} puts the self-loop row first and then the three edges of a, each with the
  // number cell of its own input row (102, then 101).
  EXPECT_EQ(texts(rows_of(out[0])), (std::vector<std::string>{"Int64(4), Int64(102), Int64(3), Int64(4)",
                                                              "Int64(0), Int64(101), Int64(0), Int64(1)",
                                                              "Int64(0), Int64(101), Int64(1), Int64(2)",
                                                              "Int64(0), Int64(101), Int64(2), Int64(3)"}));
  // Copied columns keep the kind they had in the input; the two added ones are typed as edge id
  // and node id.
  const std::vector<VectorKind> kinds{VectorKind::NodeId, VectorKind::Int64, VectorKind::EdgeId, VectorKind::NodeId};
  for (size_t c = 0; c < kinds.size(); ++c) EXPECT_EQ(out[0].columns[c].kind(), kinds[c]);
  // Rows are written out compactly, so the input's selection must not reappear on the output.
  EXPECT_FALSE(out[0].selection);
}

TEST(Expand, a_missing_input_cell_is_null_so_later_rows_keep_their_cells) {
  Graph g;
  // The text column has a cell for the second row only in name: it is one cell short.
  DataChunk input = chunk({column(LT::Node, {I(g.b.value), I(g.b.value)}), column(LT::String, {S("first")})});
  ExpandOperator expand(source({std::move(input)}).first, g.store, 0, Direction::Incoming, "KNOWS", kView);
  // Both rows reach a over edge 0. The missing text has to be written as a null, since leaving it
  // out would make the column shorter than the others and shift later cells up.
  EXPECT_EQ(texts(all_rows(expand)), (std::vector<std::string>{"Int64(1), String(\"first\"), Int64(0), Int64(0)",
                                                              "Int64(1), Null, Int64(0), Int64(0)"}));
}

TEST(Expand, output_batches_never_exceed_the_batch_size) {
  Graph g;
  // The three edges of a single source row do not fit a batch of 2, so expand must remember its
  // place within that row's edges.
  ExpandOperator small(source({g.sources({I(g.a.value)})}).first, g.store, 0, Direction::Outgoing, std::nullopt, kView, 2);
  EXPECT_EQ(batch_sizes(drain(small)), (std::vector<size_t>{2, 1}));

  // One node with 5000 edges, then rows spread over input batches: 2048-row outputs.
  auto store = new_store();
  const NodeId hub = store->create_node_versioned({}, E0, TxId::SYSTEM);
  for (int i = 0; i < 5000; ++i) {
    store->create_edge_versioned(hub, store->create_node_versioned({}, E0, TxId::SYSTEM), "T", E0, TxId::SYSTEM);
  }
  ExpandOperator wide(source({chunk({column(LT::Node, {I(hub.value)})})}).first, store, 0, Direction::Outgoing, "T", kView);
  // A single input row fills three outputs: 5000 = 2048 + 2048 + 904.
  EXPECT_EQ(batch_sizes(drain(wide)), (std::vector<size_t>{2048, 2048, 904}));

  // 2049 one-edge rows over two input batches fill one batch across the boundary.
  std::vector<Value> ids(2049, I(g.b.value));
  // Each row yields one pair, because ab is the only KNOWS edge into b. The first output takes all
  // 1000 rows of the first input and 1048 of the second, leaving 1.
  ExpandOperator across(source({chunk({column(LT::Node, std::vector<Value>(ids.begin(), ids.begin() + 1000))}),
                                chunk({column(LT::Node, std::vector<Value>(ids.begin() + 1000, ids.end()))})})
                            .first,
                        g.store, 0, Direction::Incoming, "KNOWS", kView);
  EXPECT_EQ(batch_sizes(drain(across)), (std::vector<size_t>{2048, 1}));
}

TEST(Expand, a_batch_is_not_filled_across_inputs_of_other_column_kinds) {
  Graph g;
  DataChunk ints = chunk({column(LT::Node, {I(g.b.value)}), column(LT::Int64, {I(1)})});
  DataChunk texts_in = chunk({column(LT::Node, {I(g.b.value)}), column(LT::String, {S("t")})});
  ExpandOperator expand(source({ints, texts_in, texts_in}).first, g.store, 0, Direction::Incoming, "KNOWS", kView);
  const std::vector<DataChunk> out = drain(expand);
  // The first output closes after one row because its second column holds integers and the next
  // input brings strings. The two string inputs then share a batch.
  ASSERT_EQ(batch_sizes(out), (std::vector<size_t>{1, 2}));
  EXPECT_EQ(out[0].columns[1].kind(), VectorKind::Int64);
  EXPECT_EQ(out[1].columns[1].kind(), VectorKind::String);
  EXPECT_EQ(texts(rows_of(out[1]))[1], "Int64(1), String(\"t\"), Int64(0), Int64(0)");
}

TEST(Expand, rows_that_cannot_be_expanded_fail_with_the_parts_texts) {
  Graph g;
  const struct {
    DataChunk input;
    // The column expand reads node ids from; index 3 lies outside the two-column chunk that uses
    // it.
    size_t source_column;
    OperatorError error;
  } cases[] = {
      {g.sources({N()}), 0, OperatorError::execution("Expected node ID in source column")},
      {chunk({column(LT::Int64, {I(g.a.value)})}), 0, OperatorError::execution("Expected node ID in source column")},
      {chunk({column(LT::Node, {I(0)})}, std::nullopt, 2), 0, OperatorError::execution("Expected node ID in source column")},
      {g.sources({I(g.a.value)}), 3, OperatorError::column_not_found("Column 3 not found")},
      // Rows before the bad one have been gathered; the batch they went into is dropped.
      {g.sources({I(g.a.value), N()}), 0, OperatorError::execution("Expected node ID in source column")},
  };
  for (const auto& c : cases) {
    ExpandOperator expand(source({c.input}).first, g.store, c.source_column, Direction::Outgoing, std::nullopt, kView);
    // A single pull must already give the error, even where a good row came before the bad one.
    OperatorResult r = expand.next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // An input batch without rows is passed over, whatever its columns.
  DataChunk empty = g.sources({N()});
  // An empty selection means no rows, whereas an absent one means all rows.
  empty.selection = Selection{};
  // Column 5 does not exist and the only cell is null, yet neither is an error because there is no
  // row to expand.
  ExpandOperator expand(source({empty}).first, g.store, 5, Direction::Outgoing, std::nullopt, kView);
  EXPECT_FALSE(*expand.next());
  // Errors of the input come back unchanged.
  ExpandOperator failing(source({}, 0).first, g.store, 0, Direction::Outgoing, std::nullopt, kView);
  // The source is set to fail at its first pull.
  EXPECT_EQ(failing.next().error().text(), "input failed");
}

TEST(Expand, reset_expands_the_input_again) {
  Graph g;
  auto [src, raw] = source({g.sources({I(g.a.value)})});
  // Uses the constructor taking an epoch and an optional transaction, here without a transaction.
  ExpandOperator expand(std::move(src), g.store, 0, Direction::Outgoing, std::nullopt, EpochId(0), std::nullopt);
  EXPECT_EQ(all_rows(expand).size(), 3u);
  EXPECT_FALSE(*expand.next());
  expand.reset();
  // Reset must reach the input exactly once; otherwise the second run would find it exhausted.
  EXPECT_EQ(raw->resets(), 1u);
  EXPECT_EQ(all_rows(expand).size(), 3u);
  EXPECT_EQ(expand.name(), "Expand");
}

}  // namespace
