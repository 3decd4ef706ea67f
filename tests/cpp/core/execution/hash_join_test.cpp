// Hash join: what each join kind emits and in which order, which keys are equal, 2048-row
// output batches (a probe row with more matches than a batch holds), the build side's matched
// flags under a selection, column kinds, errors and reset.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>

#include "core/execution/operators/hash_join_operator.hpp"
#include "execution_test_util.hpp"

namespace {

using namespace korvane_test;
using namespace korvane_core::execution::operators;

// Probe rows (key, tag): 1 a, 2 b, null c, 3 d. Build rows (key, tag): 2 x, 2 y, null z, 4 w.
DataChunk probe_rows() {
  return chunk({column(LT::Int64, {I(1), I(2), N(), I(3)}), column(LT::String, {S("a"), S("b"), S("c"), S("d")})});
}
DataChunk build_rows() {
  return chunk({column(LT::Int64, {I(2), I(2), N(), I(4)}), column(LT::String, {S("x"), S("y"), S("z"), S("w")})});
}

std::vector<LogicalType> schema(size_t n) { return std::vector<LogicalType>(n, LogicalType(LT::Node)); }

bool probe_only(JoinType t) { return t == JoinType::Semi || t == JoinType::Anti; }

HashJoinOperator join(std::vector<DataChunk> probe, std::vector<DataChunk> build, JoinType type,
                      std::vector<size_t> probe_keys = {0}, std::vector<size_t> build_keys = {0},
                      std::optional<size_t> out_columns = std::nullopt) {
  const size_t p = probe.empty() ? 0 : probe[0].column_count();
  const size_t b = build.empty() ? 2 : build[0].column_count();
  return HashJoinOperator(source(std::move(probe)).first, source(std::move(build)).first, std::move(probe_keys),
                          std::move(build_keys), type, schema(out_columns.value_or(probe_only(type) ? p : p + b)));
}

TEST(HashJoin, each_kind_emits_its_rows_in_order) {
  const struct {
    JoinType type;
    std::vector<std::string> rows;
  } cases[] = {
      {JoinType::Inner,
       {R"(Int64(2), String("b"), Int64(2), String("x"))", R"(Int64(2), String("b"), Int64(2), String("y"))"}},
      {JoinType::Cross,
       {R"(Int64(2), String("b"), Int64(2), String("x"))", R"(Int64(2), String("b"), Int64(2), String("y"))"}},
      // Null single-column keys are indexed for Left, Right and Full only, where they match.
      {JoinType::Left,
       {R"(Int64(1), String("a"), Null, Null)", R"(Int64(2), String("b"), Int64(2), String("x"))",
        R"(Int64(2), String("b"), Int64(2), String("y"))", R"(Null, String("c"), Null, String("z"))",
        R"(Int64(3), String("d"), Null, Null)"}},
      {JoinType::Right,
       {R"(Int64(2), String("b"), Int64(2), String("x"))", R"(Int64(2), String("b"), Int64(2), String("y"))",
        R"(Null, String("c"), Null, String("z"))", R"(Null, Null, Int64(4), String("w"))"}},
      {JoinType::Full,
       {R"(Int64(1), String("a"), Null, Null)", R"(Int64(2), String("b"), Int64(2), String("x"))",
        R"(Int64(2), String("b"), Int64(2), String("y"))", R"(Null, String("c"), Null, String("z"))",
        R"(Int64(3), String("d"), Null, Null)", R"(Null, Null, Int64(4), String("w"))"}},
      // Semi emits a row once whatever its number of matches; Anti always emits a null key.
      {JoinType::Semi, {R"(Int64(2), String("b"))"}},
      {JoinType::Anti, {R"(Int64(1), String("a"))", R"(Null, String("c"))", R"(Int64(3), String("d"))"}},
  };
  for (const auto& c : cases) {
    HashJoinOperator j = join({probe_rows()}, {build_rows()}, c.type);
    EXPECT_EQ(texts(all_rows(j)), c.rows) << static_cast<int>(c.type);
  }
}

TEST(HashJoin, an_empty_build_side_by_kind) {
  const struct {
    JoinType type;
    size_t rows;
  } cases[] = {{JoinType::Inner, 0}, {JoinType::Cross, 0}, {JoinType::Semi, 0}, {JoinType::Right, 0},
               {JoinType::Left, 4},  {JoinType::Full, 4},  {JoinType::Anti, 4}};
  for (const auto& c : cases) {
    HashJoinOperator j = join({probe_rows()}, {}, c.type);
    std::vector<DataChunk> out = drain(j);
    size_t rows = 0;
    for (const DataChunk& o : out) rows += o.row_count();
    EXPECT_EQ(rows, c.rows) << static_cast<int>(c.type);
    if (c.type == JoinType::Left) {
      // The build columns, from a side that produced no batch, take their declared kind.
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].columns[0].kind(), VectorKind::Int64);
      EXPECT_EQ(out[0].columns[2].kind(), VectorKind::NodeId);
      EXPECT_EQ(texts(rows_of(out[0]))[0], R"(Int64(1), String("a"), Null, Null)");
    }
  }
}

TEST(HashJoin, which_keys_are_equal) {
  const Value nan = F(std::numeric_limits<double>::quiet_NaN());
  const Value ts5 = Value::timestamp(korvane_common::Timestamp(5));
  const Value b12 = Value::bytes(std::string_view("\x01\x02", 2));
  const Value map_ab = Value::map({{"a", I(1)}, {"b", I(2)}});
  const Value map_ba = Value::map({{"b", I(2)}, {"a", I(1)}});
  const struct {
    Value probe;
    Value build;
    bool joins;
  } cases[] = {
      {I(5), ts5, false},
      {ts5, Value::timestamp(korvane_common::Timestamp(5)), true},
      {ts5, Value::timestamp(korvane_common::Timestamp(6)), false},
      {I(5), F(5.0), false},
      {F(0.0), F(-0.0), false},
      {nan, nan, true},
      // Byte strings by content, never a text that spells them.
      {S("[1, 2]"), b12, false},
      {S("[]"), Value::bytes(std::string_view()), false},
      {b12, Value::bytes(std::string_view("\x01\x02", 2)), true},
      {b12, Value::bytes(std::string_view("\x01\x03", 2)), false},
      {Value::list({b12}), Value::list({Value::bytes(std::string_view("\x01\x02", 2))}), true},
      {Value::list({ts5}), Value::list({I(5)}), false},
      {map_ab, map_ba, true},
      {Value::list({I(1), S("x")}), Value::list({I(1), S("x")}), true},
      {Value::list({I(1), S("x")}), Value::list({I(1)}), false},
      {Value::list({I(1), I(2)}), Value::list({I(2), I(1)}), false},
      // A float and the integer of its bits are different keys.
      {F(1.0), I(4607182418800017408), false},
      {B(true), I(1), false},
      {S("1"), I(1), false},
  };
  for (const auto& c : cases) {
    HashJoinOperator j = join({chunk({column(LT::Any, {c.probe})})}, {chunk({column(LT::Any, {c.build})})},
                              JoinType::Inner, {0}, {0}, 2);
    EXPECT_EQ(all_rows(j).size(), c.joins ? 1u : 0u) << c.probe.fmt() << " / " << c.build.fmt();
  }
}

TEST(HashJoin, composite_keys_match_with_null_parts_in_every_kind) {
  // Keys (null, 1) on both sides; a single null key would not match in Inner.
  for (JoinType type : {JoinType::Inner, JoinType::Cross, JoinType::Semi}) {
    HashJoinOperator j = join({chunk({column(LT::Int64, {N()}), column(LT::Int64, {I(1)})})},
                              {chunk({column(LT::Int64, {N()}), column(LT::Int64, {I(1)})})}, type, {0, 1}, {0, 1});
    EXPECT_EQ(all_rows(j).size(), 1u) << static_cast<int>(type);
  }
  // A two-column key beyond the batch has a Null part rather than failing.
  HashJoinOperator beyond = join({chunk({column(LT::Int64, {I(1)})})}, {chunk({column(LT::Int64, {I(1)})})},
                                 JoinType::Inner, {0, 5}, {0, 9});
  EXPECT_EQ(all_rows(beyond).size(), 1u);
}

TEST(HashJoin, matches_beyond_one_batch_continue_in_the_next) {
  // 5000 build rows of key 7 in three batches; each probe batch holds one row of key 7.
  std::vector<DataChunk> build;
  for (size_t first = 0; first < 5000; first += 2048) {
    const size_t n = std::min<size_t>(2048, 5000 - first);
    std::vector<Value> keys(n, I(7));
    std::vector<Value> tags;
    for (size_t i = 0; i < n; ++i) tags.push_back(I(static_cast<int64_t>(first + i)));
    build.push_back(chunk({column(LT::Int64, keys), column(LT::Int64, tags)}));
  }
  auto one = [](int64_t key) { return chunk({column(LT::Int64, {I(key)})}); };
  HashJoinOperator j = join({one(7), one(8), one(7)}, build, JoinType::Left);
  std::vector<DataChunk> out = drain(j);
  // Each output batch holds rows of one probe batch; key 8 has no match and is padded.
  EXPECT_EQ(batch_sizes(out), (std::vector<size_t>{2048, 2048, 904, 1, 2048, 2048, 904}));
  // Matches come in build order across the cut.
  std::vector<Row> rows;
  for (const DataChunk& c : out) {
    for (Row& r : rows_of(c)) rows.push_back(std::move(r));
  }
  for (size_t i = 0; i < 5000; ++i) ASSERT_EQ(rows[i][2]->as_int64(), static_cast<int64_t>(i)) << i;
  EXPECT_EQ(text(rows[5000]), "Int64(8), Null, Null");

  // Two probe rows of one batch share output batches: 10000 rows in 2048-row batches.
  HashJoinOperator two = join({chunk({column(LT::Int64, {I(7), I(7)})})}, build, JoinType::Inner);
  EXPECT_EQ(batch_sizes(drain(two)), (std::vector<size_t>{2048, 2048, 2048, 2048, 1808}));
}

TEST(HashJoin, a_join_without_keys_pairs_every_probe_row_with_every_build_row_in_order) {
  HashJoinOperator j = join({int_chunk(0, 2), int_chunk(2, 1)}, {int_chunk(10, 2), int_chunk(12, 1)}, JoinType::Cross,
                            {}, {});
  EXPECT_EQ(texts(all_rows(j)),
            (std::vector<std::string>{"Int64(0), Int64(10)", "Int64(0), Int64(11)", "Int64(0), Int64(12)",
                                      "Int64(1), Int64(10)", "Int64(1), Int64(11)", "Int64(1), Int64(12)",
                                      "Int64(2), Int64(10)", "Int64(2), Int64(11)", "Int64(2), Int64(12)"}));
  // Null keys play no part without key columns; 3000 x 2 rows cut at 2048.
  HashJoinOperator big = join({int_chunk(0, 2048), int_chunk(2048, 952)}, {chunk({column(LT::Int64, {N(), I(1)})})},
                              JoinType::Inner, {}, {});
  EXPECT_EQ(batch_sizes(drain(big)), (std::vector<size_t>{2048, 2048, 1904}));
}

TEST(HashJoin, matched_flags_follow_physical_rows_of_a_build_batch_with_a_selection) {
  // Build batch of four rows of which only rows 3 and 1 are selected; the probe matches row 3.
  DataChunk build = chunk({column(LT::Int64, {I(10), I(11), I(12), I(13)})}, Selection{3, 1});
  for (JoinType type : {JoinType::Right, JoinType::Full}) {
    HashJoinOperator j = join({chunk({column(LT::Int64, {I(13), I(12)})})}, {build}, type);
    std::vector<std::string> expected = {"Int64(13), Int64(13)"};
    if (type == JoinType::Full) expected.push_back("Int64(12), Null");
    // Only the selected row that never matched, never an unselected one.
    expected.push_back("Null, Int64(11)");
    EXPECT_EQ(texts(all_rows(j)), expected) << static_cast<int>(type);
  }
}

TEST(HashJoin, unmatched_build_rows_come_after_every_probe_row_in_2048_row_batches) {
  HashJoinOperator j = join({int_chunk(-1, 1)}, {int_chunk(0, 2048), int_chunk(2048, 100)}, JoinType::Right);
  std::vector<DataChunk> out = drain(j);
  EXPECT_EQ(batch_sizes(out), (std::vector<size_t>{2048, 100}));
  // The probe columns, from no batch, take their declared kind; the build columns keep theirs.
  EXPECT_EQ(out[0].columns[0].kind(), VectorKind::NodeId);
  EXPECT_EQ(out[0].columns[1].kind(), VectorKind::Int64);
  EXPECT_FALSE(j.next()->has_value());
}

TEST(HashJoin, output_columns_keep_the_kinds_of_the_columns_they_copy) {
  DataChunk probe = chunk({column(LT::Node, {I(1)}), column(LT::Edge, {I(9)})});
  DataChunk build = chunk({column(LT::Node, {I(1)}), column(LT::Float64, {F(0.5)})});
  HashJoinOperator j(source({probe}).first, source({build}).first, {0}, {0}, JoinType::Inner,
                     std::vector<LogicalType>(4, LogicalType(LT::String)));
  std::vector<DataChunk> out = drain(j);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].columns[0].kind(), VectorKind::NodeId);
  EXPECT_EQ(out[0].columns[1].kind(), VectorKind::EdgeId);
  EXPECT_EQ(out[0].columns[2].kind(), VectorKind::NodeId);
  EXPECT_EQ(out[0].columns[3].kind(), VectorKind::Float64);
  EXPECT_EQ(text(rows_of(out[0])[0]), "Int64(1), Int64(9), Int64(1), Float64(0.5)");

  // Declared columns beyond both sides hold Nulls, one per row, so no column runs short.
  HashJoinOperator wide(source({int_chunk(0, 3)}).first, source({int_chunk(1, 1)}).first, {0}, {0}, JoinType::Left,
                        schema(3));
  EXPECT_EQ(texts(all_rows(wide)),
            (std::vector<std::string>{"Int64(0), Null, Null", "Int64(1), Int64(1), Null", "Int64(2), Null, Null"}));
}

TEST(HashJoin, errors_and_failures_of_the_inputs) {
  const struct {
    std::vector<size_t> probe_keys, build_keys;
    size_t out_columns;
    std::string text;
  } cases[] = {
      {{3}, {0}, 6, "column 3"},         // probe batch of three columns
      {{0}, {4}, 6, "column 4"},         // build batch of three columns
      {{0}, {0}, 5, "output column 5"},  // one column short for the build cells
  };
  const DataChunk three = chunk({column(LT::Int64, {I(1)}), column(LT::Int64, {I(2)}), column(LT::Int64, {I(3)})});
  for (const auto& c : cases) {
    HashJoinOperator j = join({three}, {three}, JoinType::Inner, c.probe_keys, c.build_keys, c.out_columns);
    OperatorResult r = j.next();
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), OperatorError::column_not_found(c.text));
  }
  // A failing input fails the join with its own error.
  auto [build, build_source] = source({int_chunk(0, 1)}, 1);
  HashJoinOperator failing(source({int_chunk(0, 1)}).first, std::move(build), {0}, {0}, JoinType::Inner, schema(2));
  OperatorResult r = failing.next();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "input failed");
}

// Random inputs against a plain reading of the rules: each kind with unique and with repeated keys, Nulls, selections, batches of
// 2048 rows and others, integer keys in columns of one kind or two (the fast paths of the join
// must give what the rules give).
TEST(HashJoin, agrees_with_a_plain_reading_of_the_rules_on_random_inputs) {
  std::mt19937_64 rng(11);
  struct Side {
    std::vector<DataChunk> batches;
    std::vector<std::pair<std::optional<int64_t>, int64_t>> rows;  // (key, tag) in row order
  };
  auto make = [&](LT key_type, size_t batches, size_t batch_rows, bool unique, bool nulls, bool selections,
                  int64_t tag_base) {
    Side side;
    int64_t next_key = 0;
    for (size_t b = 0; b < batches; ++b) {
      const size_t n = b + 1 == batches ? 1 + rng() % batch_rows : batch_rows;
      std::vector<Value> keys, tags;
      for (size_t i = 0; i < n; ++i) {
        const bool null = nulls && rng() % 10 == 0;
        keys.push_back(null ? N() : I(unique ? next_key++ : static_cast<int64_t>(rng() % 2000)));
        tags.push_back(I(tag_base + static_cast<int64_t>(side.batches.size() * 10000 + i)));
      }
      std::optional<Selection> sel;
      if (selections && rng() % 2) {
        sel.emplace();
        for (SelectionIndex i = 0; i < n; ++i) {
          if (rng() % 3) sel->push_back(i);
        }
        std::shuffle(sel->begin(), sel->end(), rng);
      }
      DataChunk c = chunk({column(key_type, keys), column(LT::Int64, tags)}, sel);
      c.for_each_row([&](size_t r) {
        side.rows.emplace_back(keys[r].is_null() ? std::nullopt : std::optional<int64_t>(keys[r].as_int64()),
                               tags[r].as_int64());
      });
      side.batches.push_back(std::move(c));
    }
    return side;
  };
  auto cell = [](std::optional<int64_t> v) { return v ? I(*v).fmt() : std::string("Null"); };
  for (int round = 0; round < 24; ++round) {
    const JoinType type =
        std::array{JoinType::Inner, JoinType::Left, JoinType::Full, JoinType::Anti, JoinType::Right}[round % 5];
    const LT probe_type = round % 3 == 0 ? LT::Node : LT::Int64;
    const LT build_type = round % 6 < 3 ? probe_type : LT::Int64;
    const bool unique = round / 5 % 2 == 0, nulls = round % 5 == 1, selections = round % 7 >= 4;
    Side probe = make(probe_type, 3, 2048, false, nulls, selections, 0);
    Side build = make(build_type, 2 + round % 2, round % 3 ? 2048 : 300, unique, nulls, selections, 1'000'000);
    const bool null_matches = type == JoinType::Left || type == JoinType::Full || type == JoinType::Right;
    const bool pads_probe = type == JoinType::Left || type == JoinType::Full;
    std::map<std::optional<int64_t>, std::vector<size_t>> by_key;  // build rows in order
    for (size_t i = 0; i < build.rows.size(); ++i) {
      if (build.rows[i].first || null_matches) by_key[build.rows[i].first].push_back(i);
    }
    std::vector<std::string> expected;
    std::vector<bool> matched(build.rows.size(), false);
    for (const auto& [pk, pt] : probe.rows) {
      bool any = false;
      const auto found = by_key.find(pk);
      for (const size_t i : found == by_key.end() ? std::vector<size_t>{} : found->second) {
        any = matched[i] = true;
        if (type != JoinType::Anti) {
          expected.push_back(cell(pk) + ", " + cell(pt) + ", " + cell(build.rows[i].first) + ", " + cell(build.rows[i].second));
        }
      }
      if (!any && type == JoinType::Anti) expected.push_back(cell(pk) + ", " + cell(pt));
      if (!any && pads_probe) expected.push_back(cell(pk) + ", " + cell(pt) + ", Null, Null");
    }
    if (type == JoinType::Full || type == JoinType::Right) {
      for (size_t i = 0; i < build.rows.size(); ++i) {
        if (!matched[i]) expected.push_back("Null, Null, " + cell(build.rows[i].first) + ", " + cell(build.rows[i].second));
      }
    }
    HashJoinOperator j = join(probe.batches, build.batches, type);
    ASSERT_EQ(texts(all_rows(j)), expected) << "round " << round;
  }
}

TEST(HashJoin, reset_starts_over_with_both_inputs_reset) {
  auto [probe, probe_source] = source({probe_rows()});
  auto [build, build_source] = source({build_rows()});
  HashJoinOperator j(std::move(probe), std::move(build), {0}, {0}, JoinType::Full, schema(4));
  const std::vector<std::string> first = texts(all_rows(j));
  j.reset();
  EXPECT_EQ(probe_source->resets(), 1u);
  EXPECT_EQ(build_source->resets(), 1u);
  EXPECT_EQ(texts(all_rows(j)), first);
  EXPECT_EQ(j.name(), "HashJoin");
}

}  // namespace
