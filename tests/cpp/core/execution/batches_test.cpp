// Column batches: the push rule of each storage kind, validity, the three cell reads and copies,
// and the row rule with and without a selection.
#include <gtest/gtest.h>

#include "execution_test_util.hpp"

namespace {

using namespace korvane_test;
using korvane_core::execution::append_row;
using korvane_core::execution::copy_rows;

// Several logical types share one storage kind: the integer widths are all held as Int64 and both
// float widths as Float64. Types without storage of their own fall back to Generic, which holds
// whole values.
TEST(ValueVector, storage_kind_follows_the_logical_type) {
  const struct {
    LT type;
    VectorKind kind;
  } cases[] = {
      {LT::Bool, VectorKind::Bool},       {LT::Int8, VectorKind::Int64},    {LT::Int32, VectorKind::Int64},
      {LT::Int64, VectorKind::Int64},     {LT::Float32, VectorKind::Float64}, {LT::Float64, VectorKind::Float64},
      {LT::String, VectorKind::String},   {LT::Node, VectorKind::NodeId},   {LT::Edge, VectorKind::EdgeId},
      {LT::Any, VectorKind::Generic},     {LT::Null, VectorKind::Generic},  {LT::Timestamp, VectorKind::Generic},
      {LT::Bytes, VectorKind::Generic},   {LT::Path, VectorKind::Generic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValueVector::with_capacity(c.type, 4).kind(), c.kind) << static_cast<int>(c.type);
  }
  // A list type is built by a call with its element type, so it is checked apart from the table of
  // plain constants.
  EXPECT_EQ(ValueVector::with_capacity(LogicalType::list(LT::Int64), 1).kind(), VectorKind::Generic);
}

// A value of the wrong kind is neither converted nor refused: 1.5 pushed into an Int64 column is
// stored as 0, not 1. Node and Edge columns are the exception, as they take an Int64 as the ID,
// negative ones included, and get_value gives it back as an Int64. Generic keeps whatever it is
// given.
TEST(ValueVector, push_rule_stores_the_kinds_default_for_a_value_of_another_kind) {
  // (column type, pushed value, what get_value reads back)
  const struct {
    LT type;
    Value pushed;
    Value read;
  } cases[] = {
      {LT::Int64, F(1.5), I(0)},          {LT::Float64, I(3), F(0.0)},       {LT::Node, S("x"), I(0)},
      {LT::Node, I(42), I(42)},           {LT::Node, I(-1), I(-1)},          {LT::Edge, I(7), I(7)},
      {LT::Bool, I(1), B(false)},         {LT::Bool, B(true), B(true)},      {LT::String, I(5), S("")},
      {LT::String, S("abc"), S("abc")},   {LT::Any, F(2.5), F(2.5)},         {LT::Int64, I(-9), I(-9)},
  };
  for (const auto& c : cases) {
    ValueVector v = ValueVector::with_capacity(c.type, 1);
    v.push_value(c.pushed);
    // A mismatched push still adds its row; otherwise this column would fall behind its neighbours
    // in a batch.
    EXPECT_EQ(v.len(), 1u);
    EXPECT_EQ(v.get_value(0), c.read) << c.pushed.fmt() << " into " << static_cast<int>(c.type);
    // The stored default is an ordinary valid value, not a Null, so no validity list appears.
    EXPECT_FALSE(v.has_validity());
  }
  ValueVector nodes = column(LT::Node, {I(42)});
  EXPECT_EQ(nodes.get_node_id(0), NodeId(42));
}

// The first Null may come after valid rows, as row 1 does here, and the rows before it must stay
// valid once validity is tracked.
TEST(ValueVector, nulls_read_back_as_null_whichever_row_they_land_on) {
  ValueVector ints = column(LT::Int64, {I(5), N(), I(7), N()});
  EXPECT_EQ(ints.len(), 4u);
  EXPECT_EQ(ints.get_value(0), I(5));
  EXPECT_EQ(ints.get_value(1), N());
  EXPECT_EQ(ints.get_value(2), I(7));
  EXPECT_EQ(ints.get_value(3), N());
  EXPECT_TRUE(ints.is_valid(0) && ints.is_valid(2) && !ints.is_valid(1));

  ValueVector text = column(LT::String, {N()});
  EXPECT_EQ(text.values()[0], S(""));  // the default cell under the Null
  EXPECT_EQ(text.get_value(0), N());
  // For a Null row the typed read gives nullopt where get_value gives a Null value, so a caller of
  // get_node_id cannot tell a Null from a missing row.
  ValueVector nodes = column(LT::Node, {N()});
  EXPECT_EQ(nodes.get_node_id(0), std::nullopt);
  // A row beyond the validity list counts as valid; beyond the length there is no value.
  EXPECT_EQ(ints.get_value(4), std::nullopt);
  EXPECT_EQ(ValueVector::with_capacity(LT::Any, 0).get_value(0), std::nullopt);
  EXPECT_EQ(nodes.get_edge_id(0), std::nullopt);
}

// Reading a cell hands out another reference to the same payload, not a copy of the characters or
// entries. This holds for String storage and for values kept whole in a Generic column.
TEST(ValueVector, strings_share_their_payload) {
  const Value text = S("shared text");
  ValueVector v = column(LT::String, {text});
  EXPECT_TRUE(v.get_value(0).value().shares_payload_with(text));
  ValueVector generic = column(LT::Any, {Value::list({I(1)})});
  EXPECT_TRUE(generic.get_value(0).value().shares_payload_with(generic.values()[0]));
}

TEST(ValueVector, copy_row_to_copies_only_between_equal_kinds) {
  ValueVector ints = column(LT::Int64, {I(4), N()});
  ValueVector floats = ValueVector::with_capacity(LT::Float64, 2);
  ints.copy_row_to(0, floats);  // kinds differ: nothing
  EXPECT_EQ(floats.len(), 0u);
  ints.copy_row_to(1, floats);  // an invalid row always becomes Null
  // The Null lands in row 0 although it came from row 1, because the skipped copy added no row.
  // After a copy between different kinds, source and target row numbers need not agree.
  EXPECT_EQ(floats.get_value(0), N());

  ValueVector generic = column(LT::Any, {F(2.0)});
  ValueVector target = ValueVector::with_capacity(LT::Int64, 1);
  generic.copy_row_to(0, target);  // generic: through the push rule
  EXPECT_EQ(target.get_value(0), I(0));

  ValueVector same = ValueVector::with_capacity(LT::Int64, 1);
  ints.copy_row_to(0, same);
  ints.copy_row_to(5, same);  // beyond the length: nothing
  EXPECT_EQ(same.len(), 1u);
  EXPECT_EQ(same.get_value(0), I(4));
}

// Unlike copy_row_to, each call adds exactly one row, whatever the kinds and even when the source
// row does not exist. Three calls here give three rows.
TEST(ValueVector, append_from_is_get_then_push_with_a_missing_cell_as_null) {
  ValueVector ints = column(LT::Int64, {I(4), N()});
  ValueVector floats = ValueVector::with_capacity(LT::Float64, 3);
  floats.append_from(ints, 0);  // push rule: an Int64 into a Float64 column is 0.0
  floats.append_from(ints, 1);
  floats.append_from(ints, 9);  // missing
  EXPECT_EQ(floats.get_value(0), F(0.0));
  EXPECT_EQ(floats.get_value(1), N());
  EXPECT_EQ(floats.get_value(2), N());
  // The push rule also works in a caller's favour: the integer 4 read from an Int64 column becomes
  // the node ID 4.
  ValueVector nodes = ValueVector::with_capacity(LT::Node, 1);
  nodes.append_from(ints, 0);
  EXPECT_EQ(nodes.get_node_id(0), NodeId(4));
}

TEST(DataChunk, with_capacity_and_the_row_rule) {
  DataChunk c = DataChunk::with_capacity({LT::Node, LT::Int64}, 2048);
  ASSERT_EQ(c.column_count(), 2u);
  EXPECT_EQ(c.columns[0].kind(), VectorKind::NodeId);
  EXPECT_EQ(c.columns[1].kind(), VectorKind::Int64);
  EXPECT_EQ(c.count, 0u);
  EXPECT_EQ(c.capacity, 2048u);
  EXPECT_FALSE(c.selection);
  EXPECT_EQ(DataChunk::with_capacity({}, 10).column_count(), 0u);

  // With a selection, row_count() is the selection's length and rows come in its order, here 3
  // before 1, not in storage order.
  DataChunk s = chunk({column(LT::Int64, {I(0), I(1), I(2), I(3)})}, Selection{3, 1});
  EXPECT_EQ(s.row_count(), 2u);
  EXPECT_EQ(texts(rows_of(s)), (std::vector<std::string>{"Int64(3)", "Int64(1)"}));
  // An empty selection means no rows, which differs from having no selection, where every row
  // counts.
  s.selection = Selection{};
  EXPECT_EQ(s.row_count(), 0u);
}

TEST(DataChunk, selections_name_rows_beyond_sixteen_bits) {
  // A batch larger than a 16-bit index can address keeps its rows apart.
  DataChunk big = int_chunk(0, 70000);
  // Cut to 16 bits, 69999 would become 4463 and 65536 would become 0, so rows would be mixed up.
  // Each value equals its row number, which makes such a mix-up visible.
  big.selection = Selection{69999, 65536, 1};
  EXPECT_EQ(texts(rows_of(big)), (std::vector<std::string>{"Int64(69999)", "Int64(65536)", "Int64(1)"}));
}

TEST(DataChunk, copy_rows_keeps_kinds_and_takes_rows_in_row_order) {
  DataChunk in = chunk({column(LT::Node, {I(10), I(11), I(12), I(13)}), column(LT::String, {S("a"), S("b")})},
                       Selection{3, 0, 2});
  // The start is a position in the selection, not a stored row: positions 1 and 2 of 3, 0, 2 name
  // rows 0 and 2, hence the IDs 10 and 12. The result is dense, so it needs no selection.
  DataChunk out = copy_rows(in, 1, 2);
  EXPECT_FALSE(out.selection);
  EXPECT_EQ(out.count, 2u);
  EXPECT_EQ(out.columns[0].kind(), VectorKind::NodeId);
  // Row 2 of the text column is missing: it comes out as Null, not shifted.
  EXPECT_EQ(texts(rows_of(out)), (std::vector<std::string>{"Int64(10), String(\"a\")", "Int64(12), Null"}));

  DataChunk dst = DataChunk::with_capacity({LT::Int64}, 1);
  // Here 3 is the stored row itself; the selection has only three entries and is not consulted.
  // The node ID arrives in the Int64 column as 13, where an equal-kind copy would have added
  // nothing.
  append_row(in, 3, dst);  // only the columns both have
  EXPECT_EQ(dst.columns[0].get_value(0), I(13));
}

}  // namespace
