// Distinct and aggregation: which keys are equal (floats by their bits, byte strings by their
// whole content, lists and maps by their entries, never a text), the running states, group
// emission (values and column kinds) and batching.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>

#include "core/execution/operators/distinct_operator.hpp"
#include "core/execution/operators/hash_aggregate_operator.hpp"
#include "core/execution/operators/simple_aggregate_operator.hpp"
#include "core/execution/row_key.hpp"
#include "execution_test_util.hpp"

namespace {

using namespace korvane_test;
using namespace korvane_core::execution::operators;
using namespace korvane_core::execution::operators::aggregate;
using korvane_core::execution::HashableValue;
using korvane_core::execution::KeySet;
using korvane_core::execution::WordKey;

Value bytes(std::initializer_list<uint8_t> b) {
  std::vector<uint8_t> v(b);
  return Value::bytes(std::span<const uint8_t>(v));
}

std::vector<std::string> distinct_rows(std::vector<Value> column_values) {
  DistinctOperator d(source({chunk({column(LT::Any, column_values)})}).first);
  return texts(all_rows(d));
}

TEST(Distinct, which_values_are_one_key) {
  const struct {
    std::vector<Value> in;
    size_t kept;
  } cases[] = {
      {{I(1), F(1.0)}, 2},
      {{F(0.0), F(-0.0)}, 2},
      {{N(), N()}, 1},
      {{Value::list({I(1), I(2)}), Value::list({I(1), I(2)})}, 1},
      // A text that spells a list's key text is another key.
      {{S("List([Int64(1)])"), Value::list({I(1)})}, 2},
      {{S("Timestamp(Timestamp(5μs))"), Value::timestamp(korvane_common::Timestamp(5))}, 2},
      {{Value::map({{"a", I(1)}, {"b", I(2)}}), Value::map({{"b", I(2)}, {"a", I(1)}})}, 1},
      // Byte strings agreeing in first byte and length differ, at any depth.
      {{bytes({1, 2}), bytes({1, 3}), bytes({1, 2})}, 2},
      {{Value::list({bytes({1, 2})}), Value::list({bytes({1, 3})})}, 2},
      // A float and the integer of its bits are different keys.
      {{F(1.0), I(4607182418800017408)}, 2},
      {{Value::timestamp(korvane_common::Timestamp(5)), Value::timestamp(korvane_common::Timestamp(5)), I(5)}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(distinct_rows(c.in).size(), c.kept) << c.in[0].fmt() << " / " << c.in[1].fmt();
  }
  // Floats pass through as floats.
  EXPECT_EQ(distinct_rows({F(2.5), F(2.5)}), std::vector<std::string>{"Float64(2.5)"});
}

TEST(Distinct, keys_persist_across_batches_and_batches_without_new_rows_are_skipped) {
  DataChunk two = chunk({column(LT::Node, {I(1), I(2)}), column(LT::String, {S("a"), S("b")})});
  DataChunk other = chunk({column(LT::Node, {I(1), I(2), I(3)}), column(LT::String, {S("a"), S("c"), S("c")})},
                          Selection{2, 1, 0});
  auto [src, raw] = source({two, two, other});
  DistinctOperator d(std::move(src));
  const std::vector<DataChunk> out = drain(d);
  ASSERT_EQ(batch_sizes(out), (std::vector<size_t>{2, 2}));  // the repeated batch is not returned
  EXPECT_EQ(out[1].columns[0].kind(), VectorKind::NodeId);
  EXPECT_EQ(texts(rows_of(out[1])), (std::vector<std::string>{"Int64(3), String(\"c\")", "Int64(2), String(\"c\")"}));
  d.reset();
  EXPECT_EQ(batch_sizes(drain(d)), (std::vector<size_t>{2, 2}));
  EXPECT_EQ(d.name(), "Distinct");

  // Key columns chosen: the second column alone; one beyond the batch is a Null part.
  DistinctOperator by_text(source({two, other}).first, std::vector<size_t>{1, 7});
  EXPECT_EQ(all_rows(by_text).size(), 3u);  // a, b, then c once
}

TEST(KeySet, numbers_keys_in_order_of_first_insertion) {
  KeySet set;
  EXPECT_EQ(set.insert("b"), (std::pair<uint32_t, bool>{0, true}));
  EXPECT_EQ(set.insert("a"), (std::pair<uint32_t, bool>{1, true}));
  EXPECT_EQ(set.insert("b"), (std::pair<uint32_t, bool>{0, false}));
  EXPECT_TRUE(set.contains("a"));
  EXPECT_FALSE(set.contains("c"));
  EXPECT_EQ(set.key(1), "a");
  KeySet moved = std::move(set);
  EXPECT_EQ(moved.insert("a").first, 1u);
  moved.clear();
  EXPECT_EQ(moved.size(), 0u);
  EXPECT_EQ(moved.insert("a").first, 0u);
  // Integer keys looked up without encoding, short keys and long keys all meet their encoded
  // twins; an unnumbered set only tells new from old, and one that keeps no keys numbers them alike.
  for (const auto& [numbered, keeps_keys] : {std::pair{true, true}, std::pair{false, true}, std::pair{true, false}}) {
    KeySet keys(numbered, keeps_keys);
    ValueVector ints = column(LT::Any, {I(5), F(5.0), S(std::string(40, 'x')), S(std::string(40, 'x')), S("short")});
    std::string k;
    std::vector<std::pair<uint32_t, bool>> got;
    got.push_back(keys.insert_int(5));
    for (size_t row = 0; row < ints.len(); ++row) {
      k.clear();
      korvane_core::execution::append_row_key(std::span<const ValueVector>(&ints, 1), row, std::nullopt, k);
      got.push_back(keys.insert(k));
      EXPECT_TRUE(keys.contains(k));
      if (numbered) {
        EXPECT_EQ(keys.find(k), got.back().first) << row;
      }
    }
    const std::vector<bool> fresh{true, false, true, true, false, true};
    for (size_t i = 0; i < fresh.size(); ++i) EXPECT_EQ(got[i].second, fresh[i]) << i << " " << numbered << keeps_keys;
    EXPECT_EQ(keys.size(), 4u);
    if (numbered) {
      EXPECT_EQ(got[1].first, 0u);
      EXPECT_EQ(got[2].first, 1u);
      EXPECT_EQ(got[3].first, 2u);
      EXPECT_EQ(got[4].first, got[3].first);
      EXPECT_EQ(got[5].first, 3u);
      EXPECT_EQ(keys.find_int(5), 0u);
    }
    if (numbered && keeps_keys) {
      EXPECT_EQ(korvane_core::execution::row_key_values(keys.key(2)), (std::vector<Value>{S(std::string(40, 'x'))}));
      EXPECT_EQ(korvane_core::execution::row_key_values(keys.key(1))[0].fmt(), "Float64(5)");
    }
  }
  // Distinct states tell a text from a list with the same key text.
  EXPECT_FALSE(HashableValue::from(S("List([])")) == HashableValue::from(Value::list({})));
  EXPECT_TRUE(HashableValue::from(bytes({9})) == HashableValue::from(bytes({9})));
}

TEST(KeySet, integers_either_side_of_the_small_key_table_keep_one_number_each) {
  // Small non-negative integers are found in a table of their own; the others, floats of the same
  // value and encoded keys must meet the same numbers, and a cleared or moved set none stale.
  const std::vector<int64_t> ints{0, 1, 1023, 1024, -1, INT64_MIN, INT64_MAX, 5};
  KeySet keys;
  for (int round = 0; round < 2; ++round) {
    std::vector<uint32_t> numbers;
    for (const int64_t v : ints) {
      const auto [number, fresh] = keys.insert_int(v);
      EXPECT_TRUE(fresh) << v;
      numbers.push_back(number);
    }
    EXPECT_TRUE(keys.insert_word(WordKey{false, std::bit_cast<uint64_t>(5.0)}).second);
    std::string k;
    for (size_t i = 0; i < ints.size(); ++i) {
      EXPECT_EQ(keys.insert_int(ints[i]), (std::pair<uint32_t, bool>{numbers[i], false})) << ints[i];
      const ValueVector col = column(LT::Any, {I(ints[i])});
      k.clear();
      korvane_core::execution::append_row_key(std::span<const ValueVector>(&col, 1), 0, std::nullopt, k);
      EXPECT_EQ(keys.insert(k), (std::pair<uint32_t, bool>{numbers[i], false})) << ints[i];
      EXPECT_EQ(keys.find_int(ints[i]), numbers[i]) << ints[i];
      EXPECT_EQ(keys.key(numbers[i]), k) << ints[i];
    }
    EXPECT_EQ(numbers, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    KeySet moved = std::move(keys);
    EXPECT_EQ(moved.insert_int(1023), (std::pair<uint32_t, bool>{2, false}));
    moved.clear();
    keys = std::move(moved);
  }
}

TEST(KeySet, texts_looked_up_by_their_bytes_meet_their_encoded_twins) {
  // Empty, short and long texts (either side of the length kept in place), two that differ only
  // after a long common prefix, and kinds whose key spells a text: each text is one key whichever
  // way it comes in.
  const std::string prefix(300, 'p');
  const std::vector<Value> values{S(""),           S("a"),          S(prefix + "x"), S(prefix + "y"),
                                  S(std::string(12, 'z')), S(std::string(13, 'z')), S("List([])"), Value::list({}),
                                  bytes({97}),     S("\xc3\xa9"),  I(1)};
  for (const auto& [numbered, keeps_keys] : {std::pair{true, true}, std::pair{false, true}, std::pair{true, false}}) {
    KeySet keys(numbered, keeps_keys);
    const ValueVector col = column(LT::Any, values);
    std::string k;
    auto encoded = [&](size_t row) {
      k.clear();
      korvane_core::execution::append_row_key(std::span<const ValueVector>(&col, 1), row, std::nullopt, k);
      return std::string_view(k);
    };
    std::vector<uint32_t> numbers;
    for (size_t row = 0; row < col.len(); ++row) {
      const std::optional<std::string_view> text = korvane_core::execution::text_key_cell(col, row);
      EXPECT_EQ(text.has_value(), values[row].tag() == Value::Tag::String) << row;
      const auto [number, fresh] = text ? keys.insert_text(*text) : keys.insert(encoded(row));
      EXPECT_TRUE(fresh) << row;
      numbers.push_back(number);
    }
    // Again, each the other way: nothing new, the same numbers.
    for (size_t row = 0; row < col.len(); ++row) {
      const std::optional<std::string_view> text = korvane_core::execution::text_key_cell(col, row);
      const auto [number, fresh] = keys.insert(encoded(row));
      EXPECT_FALSE(fresh) << row;
      if (text) {
        EXPECT_FALSE(keys.insert_text(*text).second) << row;
      }
      EXPECT_TRUE(keys.contains(encoded(row))) << row;
      if (numbered) {
        EXPECT_EQ(number, numbers[row]) << row;
        EXPECT_EQ(keys.find(encoded(row)), numbers[row]) << row;
      }
    }
    EXPECT_EQ(keys.size(), values.size());
    EXPECT_TRUE(keys.insert_text(prefix).second);  // a prefix of two keys is a key of its own
    if (numbered && keeps_keys) {
      for (size_t row = 0; row < col.len(); ++row) EXPECT_EQ(keys.key(numbers[row]), encoded(row)) << row;
    }
  }
  // Many texts: the arena and the table grow under the keys already in them.
  KeySet many;
  for (uint32_t i = 0; i < 20000; ++i) ASSERT_EQ(many.insert_text(std::to_string(i)).first, i);
  for (uint32_t i = 0; i < 20000; ++i) ASSERT_EQ(many.insert_text(std::to_string(i)), (std::pair<uint32_t, bool>{i, false}));
  many.clear();
  EXPECT_EQ(many.insert_text("7"), (std::pair<uint32_t, bool>{0, true}));
}

AggregateState fed(AggregateKind kind, bool distinct, const std::vector<Value>& values) {
  AggregateState s = AggregateState::make(kind, distinct);
  for (const Value& v : values) s.update(&v);
  return s;
}

TEST(AggregateState, results_by_kind) {
  const double nan = std::nan("");
  const struct {
    AggregateKind kind;
    bool distinct;
    std::vector<Value> in;
    Value out;
  } cases[] = {
      {AggregateKind::Count, false, {}, I(0)},
      {AggregateKind::Count, false, {I(1), S("x")}, I(2)},
      {AggregateKind::CountNonNull, true, {I(1), I(1), F(1.0)}, I(2)},
      {AggregateKind::Sum, false, {}, I(0)},
      {AggregateKind::Sum, false, {I(1), F(2.5)}, F(3.5)},
      {AggregateKind::Sum, false, {F(2.5), I(1)}, F(3.5)},
      // The sum is exact while it runs: only a total beyond the range is an overflow.
      {AggregateKind::Sum, false, {I(INT64_MAX), I(1), I(-2)}, I(INT64_MAX - 1)},
      {AggregateKind::Sum, false, {I(INT64_MIN), I(INT64_MIN), I(INT64_MAX), I(INT64_MAX), I(1)}, I(-1)},
      {AggregateKind::Sum, false, {I(INT64_MAX), I(INT64_MAX), F(0.5)}, F(1.8446744073709552e19)},
      {AggregateKind::Sum, false, {S("a"), S("b")}, I(0)},
      {AggregateKind::Sum, true, {I(1), I(1), F(1.0)}, F(2.0)},
      {AggregateKind::Avg, false, {}, N()},
      {AggregateKind::Avg, false, {S("a")}, N()},
      {AggregateKind::Avg, false, {I(1), F(2.0), S("x")}, F(1.5)},
      {AggregateKind::Avg, true, {I(2), I(2), I(4)}, F(3.0)},
      {AggregateKind::Min, false, {S("b"), I(1), S("a")}, S("a")},
      {AggregateKind::Min, false, {I(1), F(1.0)}, I(1)},
      {AggregateKind::Min, false, {F(nan), F(1.0)}, F(nan)},
      {AggregateKind::Max, false, {B(false), B(true)}, B(true)},
      {AggregateKind::Max, false, {}, N()},
      {AggregateKind::First, false, {I(3), I(4)}, I(3)},
      {AggregateKind::Last, false, {I(3), I(4)}, I(4)},
      {AggregateKind::Collect, false, {}, Value::list({})},
      {AggregateKind::Collect, false, {I(1), I(1)}, Value::list({I(1), I(1)})},
      {AggregateKind::Collect, true, {I(1), I(1), F(1.0), bytes({1, 2}), bytes({1, 3})},
       Value::list({I(1), F(1.0), bytes({1, 2}), bytes({1, 3})})},
  };
  for (const auto& c : cases) {
    const AggregateState state = fed(c.kind, c.distinct, c.in);
    EXPECT_FALSE(state.error()) << static_cast<int>(c.kind);
    EXPECT_EQ(state.finalize().fmt(), c.out.fmt()) << static_cast<int>(c.kind) << (c.distinct ? " distinct" : "");
  }
  // An integer total beyond the range is the execution error, never a wrapped value.
  const std::vector<std::pair<bool, std::vector<Value>>> beyond = {
      {false, {I(INT64_MAX), I(1)}}, {true, {I(INT64_MIN), I(-1), I(-1)}}, {false, {I(INT64_MAX), I(INT64_MAX), I(INT64_MAX)}}};
  for (const auto& [distinct, in] : beyond) {
    const std::optional<OperatorError> e = fed(AggregateKind::Sum, distinct, in).error();
    ASSERT_TRUE(e) << in.size();
    EXPECT_EQ(e->to_error().to_string(),
              "Query error: execution error: Integer overflow in sum(): the sum is beyond the 64-bit integer range");
  }
  AggregateState count = AggregateState::make(AggregateKind::Count, false);
  count.update(nullptr);  // an absent value counts a row for Count only
  EXPECT_EQ(count.finalize(), I(1));
  AggregateState sum = AggregateState::make(AggregateKind::Sum, false);
  sum.update(nullptr);
  EXPECT_EQ(sum.finalize(), I(0));
  EXPECT_EQ(compare_values(B(false), B(true)), Ordering::Less);
  EXPECT_EQ(compare_values(F(nan), I(1)), std::nullopt);
  EXPECT_EQ(compare_values(N(), N()), std::nullopt);
}

std::vector<AggregateExpr> aggs(std::initializer_list<std::pair<AggregateKind, std::optional<size_t>>> list) {
  std::vector<AggregateExpr> out;
  for (auto [kind, col] : list) out.push_back(AggregateExpr{kind, col, false, std::nullopt});
  return out;
}

TEST(SimpleAggregate, count_non_null_counts_the_present_values_of_every_column_kind) {
  // One column per storage kind, each with Null cells; also counted over distinct values.
  const Value list = Value::list({I(1)});
  DataChunk in = chunk({column(LT::Node, {I(1), N(), I(2), I(1)}), column(LT::Int64, {N(), I(5), I(6), I(5)}),
                        column(LT::String, {S("a"), N(), S("a"), N()}), column(LT::Any, {N(), list, list, N()})});
  std::vector<AggregateExpr> counts;
  for (const bool distinct : {false, true}) {
    for (size_t c = 0; c < 4; ++c) counts.push_back({AggregateKind::CountNonNull, c, distinct, std::nullopt});
  }
  SimpleAggregateOperator op(source({in}).first, counts, std::vector<LogicalType>(counts.size(), LT::Int64));
  EXPECT_EQ(texts(all_rows(op)),
            (std::vector<std::string>{"Int64(3), Int64(3), Int64(2), Int64(2), Int64(2), Int64(2), Int64(1), Int64(1)"}));
}

TEST(SimpleAggregate, one_row_even_for_an_empty_input) {
  SimpleAggregateOperator empty(source({}).first,
                                aggs({{AggregateKind::Count, std::nullopt}, {AggregateKind::CountNonNull, 0},
                                      {AggregateKind::Sum, 0}, {AggregateKind::Avg, 0}, {AggregateKind::Min, 0},
                                      {AggregateKind::First, 0}, {AggregateKind::Collect, 0}}),
                                {LT::Int64, LT::Int64, LT::Any, LT::Float64, LT::Any, LT::Any, LT::Any});
  EXPECT_EQ(texts(all_rows(empty)), (std::vector<std::string>{"Int64(0), Int64(0), Int64(0), Null, Null, Null, List([])"}));
  EXPECT_FALSE(*empty.next());

  // Count counts every row; the others skip Nulls and missing cells and see selected rows only.
  DataChunk in = chunk({column(LT::Any, {I(1), N(), I(3), I(100)})}, Selection{0, 1, 2}, 5);
  auto [src, raw] = source({in});
  SimpleAggregateOperator op(std::move(src), aggs({{AggregateKind::Count, 0}, {AggregateKind::CountNonNull, 0},
                                                   {AggregateKind::Sum, 0}, {AggregateKind::Collect, 9}}),
                             {LT::Int64, LT::Int64, LT::Any, LT::Any});
  EXPECT_EQ(texts(all_rows(op)), (std::vector<std::string>{"Int64(3), Int64(2), Int64(4), List([])"}));
  op.reset();
  EXPECT_EQ(texts(all_rows(op)), (std::vector<std::string>{"Int64(3), Int64(2), Int64(4), List([])"}));
  EXPECT_EQ(op.name(), "SimpleAggregate");

  // A sum beyond the range fails the operator, with or without groups.
  DataChunk big = chunk({column(LT::Int64, {I(1), I(1), I(2)}), column(LT::Int64, {I(INT64_MAX), I(1), I(5)})});
  SimpleAggregateOperator whole(source({big}).first, aggs({{AggregateKind::Sum, 1}}), {LT::Any});
  OperatorResult r = whole.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_error().kind(), korvane_common::Error::Kind::Query);
  HashAggregateOperator grouped(source({big}).first, {0}, aggs({{AggregateKind::Sum, 1}}), {LT::Int64, LT::Any});
  r = grouped.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_error().kind(), korvane_common::Error::Kind::Query);
}

TEST(HashAggregate, groups_emit_their_key_values_and_keep_the_input_kinds) {
  // Groups by an edge column and a float column.
  DataChunk in = chunk({column(LT::Edge, {I(7), I(7), I(8), N()}), column(LT::Float64, {F(2.5), F(2.5), F(-0.0), F(0.0)}),
                        column(LT::Int64, {I(1), I(2), I(3), I(4)})});
  HashAggregateOperator op(source({in}).first, {0, 1}, aggs({{AggregateKind::Sum, 2}, {AggregateKind::Count, std::nullopt}}),
                           {LT::Node, LT::Any, LT::Any, LT::Int64});
  const std::vector<DataChunk> out = drain(op);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].columns[0].kind(), VectorKind::EdgeId);  // not the declared Node
  EXPECT_EQ(out[0].columns[1].kind(), VectorKind::Float64);
  EXPECT_EQ(out[0].columns[2].kind(), VectorKind::Generic);
  std::vector<std::string> rows = texts(rows_of(out[0]));
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"Int64(7), Float64(2.5), Int64(3), Int64(2)",
                                            "Int64(8), Float64(-0), Int64(3), Int64(1)", "Null, Float64(0), Int64(4), Int64(1)"}));
  EXPECT_FALSE(*op.next());
  op.reset();
  EXPECT_EQ(all_rows(op).size(), 3u);
  EXPECT_EQ(op.name(), "HashAggregate");
}

TEST(HashAggregate, keys_of_other_kinds_come_out_as_the_values_they_are) {
  const Value ts = Value::timestamp(korvane_common::Timestamp(5));
  const Value map = Value::map({{"k", Value::list({I(1)})}});
  DataChunk in = chunk({column(LT::Any, {bytes({1, 2}), bytes({1, 3}), Value::list({I(1)}), S("List([Int64(1)])"),
                                         Value::list({I(1)}), ts, map, Value::map({{"k", Value::list({I(1)})}}), ts})});
  HashAggregateOperator op(source({in}).first, {0}, aggs({{AggregateKind::Count, std::nullopt}}), {LT::Any, LT::Int64});
  const std::vector<DataChunk> out = drain(op);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].columns[0].kind(), VectorKind::Generic);
  std::vector<std::string> rows = texts(rows_of(out[0]));
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"Bytes([1; 2 bytes]), Int64(1)", "Bytes([1; 2 bytes]), Int64(1)",
                                            "List([Int64(1)]), Int64(2)",
                                            "Map({PropertyKey(\"k\"): List([Int64(1)])}), Int64(2)",
                                            "String(\"List([Int64(1)])\"), Int64(1)",
                                            "Timestamp(Timestamp(5μs)), Int64(2)"}));
  // The byte strings come out whole.
  std::vector<std::string> blobs;
  for (const Row& r : rows_of(out[0])) {
    if (r[0] && r[0]->is(Value::Tag::Bytes)) blobs.emplace_back(r[0]->as_bytes());
  }
  std::sort(blobs.begin(), blobs.end());
  EXPECT_EQ(blobs, (std::vector<std::string>{"\x01\x02", "\x01\x03"}));
}

TEST(HashAggregate, many_groups_come_in_batches_and_an_empty_input_gives_none) {
  DataChunk in = int_chunk(0, 5000);
  HashAggregateOperator op(source({in}).first, {0}, aggs({{AggregateKind::Count, std::nullopt}}), {LT::Node, LT::Int64});
  EXPECT_EQ(batch_sizes(drain(op)), (std::vector<size_t>{2048, 2048, 904}));
  HashAggregateOperator empty(source({}).first, {0}, aggs({{AggregateKind::Count, std::nullopt}}), {LT::Node, LT::Int64});
  EXPECT_FALSE(*empty.next());
  // A group column beyond the batch is a Null part; the declared type is kept for it.
  HashAggregateOperator beyond(source({int_chunk(0, 3)}).first, {4}, aggs({{AggregateKind::Count, std::nullopt}}),
                               {LT::String, LT::Int64});
  EXPECT_EQ(texts(all_rows(beyond)), std::vector<std::string>{"Null, Int64(3)"});
  HashAggregateOperator failing(source({}, 0).first, {0}, {}, {LT::Any});
  EXPECT_FALSE(failing.next());
}

}  // namespace
