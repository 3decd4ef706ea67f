// Sort: the comparator's rules (null placement, direction, numbers, texts, unordered kinds),
// stability, batches of 2048, and a merge sort that stays sound for comparators that are not
// strict weak orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "core/execution/operators/sort_operator.hpp"
#include "core/execution/stable_merge_sort.hpp"
#include "execution_test_util.hpp"

namespace {

using namespace korvane_test;
using namespace korvane_core::execution::operators;
using korvane_core::execution::stable_merge_sort;

std::vector<std::string> sorted(std::vector<DataChunk> input, std::vector<SortColumn> keys) {
  SortOperator sort(source(std::move(input)).first, std::move(keys));
  return texts(all_rows(sort));
}

std::vector<std::string> sorted_values(LT type, std::vector<Value> values, SortOrder order,
                                       NullOrder nulls = NullOrder::NullsLast) {
  return sorted({chunk({column(type, values)})}, {SortColumn{0, order, nulls}});
}

TEST(Sort, one_key_orders_as_the_comparator_says) {
  const double nan = std::nan("");
  const auto asc = SortOrder::Ascending, desc = SortOrder::Descending;
  const struct {
    LT type;
    std::vector<Value> in;
    SortOrder order;
    NullOrder nulls;
    std::vector<std::string> out;
  } cases[] = {
      {LT::Int64, {I(3), N(), I(1)}, asc, NullOrder::NullsLast, {"Int64(1)", "Int64(3)", "Null"}},
      {LT::Int64, {I(3), N(), I(1)}, desc, NullOrder::NullsLast, {"Null", "Int64(3)", "Int64(1)"}},
      {LT::Int64, {I(3), N(), I(1)}, asc, NullOrder::NullsFirst, {"Null", "Int64(1)", "Int64(3)"}},
      {LT::Any, {I(2), F(1.5), I(1)}, asc, NullOrder::NullsLast, {"Int64(1)", "Float64(1.5)", "Int64(2)"}},
      {LT::String, {S("b"), S("a"), S("ab")}, asc, NullOrder::NullsLast,
       {"String(\"a\")", "String(\"ab\")", "String(\"b\")"}},
      {LT::Bool, {B(true), B(false), N()}, desc, NullOrder::NullsLast, {"Null", "Bool(true)", "Bool(false)"}},
      {LT::Int64, {I(INT64_MIN), I(INT64_MAX), I(0)}, asc, NullOrder::NullsLast,
       {"Int64(-9223372036854775808)", "Int64(0)", "Int64(9223372036854775807)"}},
      // Kinds without an order between them compare equal and keep their input order.
      {LT::Any, {S("x"), I(1), Value::list({}), B(true)}, asc, NullOrder::NullsLast,
       {"String(\"x\")", "Int64(1)", "List([])", "Bool(true)"}},
      {LT::Any, {F(2), F(nan), F(1)}, asc, NullOrder::NullsLast, {"Float64(2)", "Float64(NaN)", "Float64(1)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted_values(c.type, c.in, c.order, c.nulls), c.out) << c.out[0];
}

TEST(Sort, equal_keys_keep_their_input_order_and_later_keys_break_ties) {
  DataChunk in = chunk({column(LT::Int64, {I(2), I(1), I(2), I(1)}), column(LT::String, {S("a"), S("b"), S("c"), S("d")})});
  EXPECT_EQ(sorted({in}, {SortColumn{0}}),
            (std::vector<std::string>{"Int64(1), String(\"b\")", "Int64(1), String(\"d\")", "Int64(2), String(\"a\")",
                                      "Int64(2), String(\"c\")"}));
  EXPECT_EQ(sorted({in}, {SortColumn{0}, SortColumn{1, SortOrder::Descending}}),
            (std::vector<std::string>{"Int64(1), String(\"d\")", "Int64(1), String(\"b\")", "Int64(2), String(\"c\")",
                                      "Int64(2), String(\"a\")"}));
  // No keys, or a key column that no batch has: input order.
  EXPECT_EQ(sorted({in}, {}).front(), "Int64(2), String(\"a\")");
  EXPECT_EQ(sorted({in}, {SortColumn{9}}).back(), "Int64(1), String(\"d\")");
}

TEST(Sort, a_batch_with_fewer_columns_leaves_nulls_in_place) {
  DataChunk wide = chunk({column(LT::Int64, {I(2)}), column(LT::String, {S("two")})});
  DataChunk narrow = chunk({column(LT::Int64, {I(1)})});
  EXPECT_EQ(sorted({wide, narrow}, {SortColumn{0}}),
            (std::vector<std::string>{"Int64(1), Null", "Int64(2), String(\"two\")"}));
}

TEST(Sort, node_columns_order_by_id_and_keep_their_kind) {
  DataChunk in = chunk({column(LT::Node, {I(30), I(10), I(20)})}, Selection{1, 0});
  SortOperator sort(source({in}).first, {SortColumn{0}});
  const std::vector<DataChunk> out = drain(sort);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].columns[0].kind(), VectorKind::NodeId);
  EXPECT_EQ(texts(rows_of(out[0])), (std::vector<std::string>{"Int64(10)", "Int64(30)"}));  // row 2 not selected
}

TEST(Sort, batches_of_2048_then_exhaustion_and_reset_sorts_again) {
  std::vector<DataChunk> in;
  for (int b = 0; b < 3; ++b) in.push_back(int_chunk(0, b == 2 ? 904 : 2048));
  auto [src, raw] = source(std::move(in));
  SortOperator sort(std::move(src), {SortColumn{0, SortOrder::Descending}});
  EXPECT_EQ(batch_sizes(drain(sort)), (std::vector<size_t>{2048, 2048, 904}));
  sort.reset();
  const std::vector<DataChunk> again = drain(sort);
  EXPECT_EQ(raw->pulls(), 8u);  // all input read twice (3 batches and the end, each time)
  EXPECT_EQ(rows_of(again[0])[0][0], I(2047));
  SortOperator empty(source({}).first, {SortColumn{0}});
  EXPECT_FALSE(*empty.next());  // no empty batch
  EXPECT_EQ(empty.name(), "Sort");
  SortOperator failing(source({int_chunk(0, 1)}, 1).first, {SortColumn{0}});
  EXPECT_FALSE(failing.next());
}

TEST(Sort, mixed_and_nan_keys_sort_soundly_and_consistent_parts_come_out_ordered) {
  // Random mixtures of kinds with NaNs: the comparator is no strict weak order. The output must
  // be a permutation of the input, and the integers (ordered among themselves) must appear in
  // ascending order relative to each other.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<Value> values;
    for (int i = 0; i < 300; ++i) {
      switch (rng() % 5) {
        case 0: values.push_back(I(static_cast<int64_t>(rng() % 50))); break;
        case 1: values.push_back(F(std::nan(""))); break;
        case 2: values.push_back(S(std::string(1, static_cast<char>('a' + rng() % 5)))); break;
        case 3: values.push_back(N()); break;
        default: values.push_back(Value::list({})); break;
      }
    }
    std::vector<std::string> in;
    for (const Value& v : values) in.push_back(v.fmt());
    std::vector<std::string> out = sorted_values(LT::Any, values, SortOrder::Ascending);
    std::vector<std::string> a = in, b = out;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
  }
  // With only integers and nulls the result is exactly std::stable_sort's.
  std::vector<Value> ints;
  for (int i = 0; i < 5000; ++i) ints.push_back(i % 7 == 0 ? N() : I(static_cast<int64_t>(rng() % 1000)));
  std::vector<std::string> out = sorted_values(LT::Int64, ints, SortOrder::Ascending);
  std::vector<Value> expected = ints;
  std::stable_sort(expected.begin(), expected.end(), [](const Value& x, const Value& y) {
    if (x.is_null() || y.is_null()) return !x.is_null() && y.is_null();
    return x.as_int64() < y.as_int64();
  });
  ASSERT_EQ(out.size(), expected.size());
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], expected[i].fmt()) << i;
}

TEST(StableMergeSort, any_comparator_yields_a_permutation) {
  // A comparator answering at random is as inconsistent as a comparator can be.
  std::mt19937 rng(3);
  for (size_t n : {0u, 1u, 31u, 32u, 33u, 1000u, 4097u}) {
    std::vector<int> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<int>(i);
    stable_merge_sort(v, [&](int, int) { return static_cast<int>(rng() % 3) - 1; });
    std::sort(v.begin(), v.end());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(v[i], static_cast<int>(i));
  }
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < 3000; ++i) pairs.emplace_back(static_cast<int>(rng() % 10), i);
  std::vector<std::pair<int, int>> expected = pairs;
  std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first < b.first; });
  stable_merge_sort(pairs, [](auto& a, auto& b) { return a.first < b.first ? -1 : a.first > b.first ? 1 : 0; });
  EXPECT_EQ(pairs, expected);
}

}  // namespace

namespace {

// ORDER BY ... LIMIT k: the first k rows of exactly the order the unlimited sort gives, ties in
// input order, for every kind of key column (typed, mixed, with NaN and nulls), both directions
// and null placements, one and two keys, k below, at and above the row count, over several batches.
// Shape 4, integers without a null, is the path that passes over rows losing on the integer alone.
TEST(Sort, a_row_limit_keeps_exactly_the_first_rows_of_the_full_order) {
  std::mt19937 rng(11);
  const auto value_of = [&](int shape) -> Value {
    if (shape == 4) return I(static_cast<int64_t>(rng() % 20));
    if (rng() % 6 == 0) return N();
    switch (shape) {
      case 0: return I(static_cast<int64_t>(rng() % 20));
      case 1: return S(std::string(1, static_cast<char>('a' + rng() % 6)));
      case 2: return F(rng() % 9 == 0 ? std::nan("") : static_cast<double>(rng() % 10) / 2);
      default:
        switch (rng() % 3) {
          case 0: return I(static_cast<int64_t>(rng() % 10));
          case 1: return S("s");
          default: return Value::list({});
        }
    }
  };
  const LT types[] = {LT::Int64, LT::String, LT::Any, LT::Any, LT::Int64};
  for (int round = 0; round < 250; ++round) {
    const int shape = round % 5;
    const size_t rows = 1 + rng() % 3000;
    std::vector<DataChunk> in;
    for (size_t done = 0; done < rows;) {
      const size_t here = std::min<size_t>(rows - done, 1 + rng() % 1500);
      std::vector<Value> keys, ties, tags;
      for (size_t i = 0; i < here; ++i) {
        keys.push_back(value_of(shape));
        ties.push_back(I(static_cast<int64_t>(rng() % 3)));
        tags.push_back(I(static_cast<int64_t>(done + i)));
      }
      in.push_back(chunk({column(types[shape], keys), column(LT::Int64, ties), column(LT::Int64, tags)}));
      done += here;
    }
    std::vector<SortColumn> keys{SortColumn{0, rng() % 2 ? SortOrder::Descending : SortOrder::Ascending,
                                            rng() % 2 ? NullOrder::NullsFirst : NullOrder::NullsLast}};
    if (rng() % 2) keys.push_back(SortColumn{1, rng() % 2 ? SortOrder::Descending : SortOrder::Ascending});
    const std::vector<std::string> full = sorted(in, keys);
    const uint64_t limits[] = {0, 1, 10, rows / 2, rows, rows + 5};
    for (uint64_t k : limits) {
      SortOperator limited(source(in).first, keys, k);
      const std::vector<std::string> got = texts(all_rows(limited));
      const std::vector<std::string> want(full.begin(), full.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(k, rows)));
      ASSERT_EQ(got, want) << "round " << round << " limit " << k;
    }
  }
}

}  // namespace

namespace {

// The limited sort folds its input into runs as it arrives: what that must get right is where
// blocks and runs begin and end against the batches, and keys that order consistently for many
// batches and then stop. Each case is checked against the unlimited sort's first k rows.
TEST(Sort, a_row_limit_folds_batches_of_any_shape_into_the_full_order) {
  std::mt19937 rng(5);
  // Column 0 the key, column 1 a second key, column 2 the row's input position.
  const auto batch = [&](size_t first, size_t n, const std::function<Value(size_t)>& key, bool select) {
    std::vector<Value> keys, ties, tags;
    for (size_t i = 0; i < n; ++i) {
      keys.push_back(key(first + i));
      ties.push_back(I(static_cast<int64_t>(rng() % 2)));
      tags.push_back(I(static_cast<int64_t>(first + i)));
    }
    std::optional<Selection> selection;
    if (select) {
      selection.emplace();
      for (size_t i = n; i-- > 0;) {
        if (i % 3 != 1) selection->push_back(static_cast<SelectionIndex>(i));
      }
    }
    return chunk({column(LT::Any, keys), column(LT::Int64, ties), column(LT::Int64, tags)}, selection);
  };
  const auto small_int = [&](size_t) { return I(static_cast<int64_t>(rng() % 7)); };
  const auto late_text = [&](size_t at) { return at == 4000 ? S("x") : I(static_cast<int64_t>(rng() % 7)); };
  const auto late_nan = [&](size_t at) { return at > 3990 && at % 4 == 0 ? F(std::nan("")) : F(rng() % 7 * 0.5); };
  const auto all_tied = [&](size_t at) { return at % 11 == 0 ? N() : I(3); };
  const struct {
    const char* name;
    std::vector<size_t> sizes;  // rows per batch
    std::function<Value(size_t)> key;
    bool select;  // every batch through a reversed selection that leaves out a third of its rows
  } cases[] = {
      {"full batches", {2048, 2048, 2048}, small_int, false},
      {"blocks across batch ends", {31, 1, 33, 95, 2, 2000, 7}, small_int, false},
      {"one row per batch", std::vector<size_t>(70, 1), small_int, false},
      {"selections", {100, 2048, 77}, small_int, true},
      {"a text after 4000 integers", {1000, 1000, 1000, 1000, 900}, late_text, false},
      {"NaN after 3990 floats", {2048, 2048}, late_nan, false},
      {"all tied but nulls", {500, 1500, 64}, all_tied, false},
      {"an inconsistent first batch", {300, 2048}, [&](size_t at) { return at < 300 ? S("s") : small_int(at); },
       false},
  };
  for (const auto& c : cases) {
    std::vector<DataChunk> in;
    size_t first = 0;
    for (size_t n : c.sizes) {
      in.push_back(batch(first, n, c.key, c.select));
      first += n;
    }
    for (const std::vector<SortColumn>& keys :
         {std::vector<SortColumn>{}, std::vector<SortColumn>{SortColumn{0}},
          std::vector<SortColumn>{SortColumn{0, SortOrder::Descending}},
          std::vector<SortColumn>{SortColumn{1, SortOrder::Descending}, SortColumn{0, SortOrder::Ascending, NullOrder::NullsFirst}}}) {
      const std::vector<std::string> full = sorted(in, keys);
      for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{31}, uint64_t{32}, uint64_t{100}, uint64_t{full.size()},
                         uint64_t{full.size() + 1}, SortOperator::kStreamedLimit, SortOperator::kStreamedLimit + 1}) {
        SortOperator limited(source(in).first, keys, k);
        const std::vector<std::string> got = texts(all_rows(limited));
        const std::vector<std::string> want(full.begin(), full.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(k, full.size())));
        ASSERT_EQ(got, want) << c.name << ", " << keys.size() << " keys, limit " << k;
      }
    }
  }
}

// Under a small limit no input batch is kept: the rows held stay bounded by the limit however
// long the input, and after reset the input is read and ordered again.
TEST(Sort, a_row_limit_holds_a_bounded_number_of_rows) {
  std::vector<DataChunk> in;
  for (int b = 0; b < 200; ++b) in.push_back(int_chunk(1'000'000 - 2048 * b, 2048));  // descending: every batch wins
  auto [src, raw] = source(std::move(in));
  SortOperator sort(std::move(src), {SortColumn{0}}, 10);
  size_t most = 0;
  raw->on_pull = [&](size_t) { most = std::max(most, sort.rows_held()); };
  std::vector<std::string> want;
  for (int64_t v = 1'000'000 - 2048 * 199; want.size() < 10; ++v) want.push_back(texts({Row{I(v)}})[0]);
  for (int round = 0; round < 2; ++round) {
    most = 0;
    EXPECT_EQ(texts(all_rows(sort)), want) << round;
    EXPECT_LE(most, 3 * 2048u) << round;  // 409600 rows read
    EXPECT_EQ(sort.rows_held(), 10u);
    sort.reset();
  }
  SortOperator unlimited(source({int_chunk(0, 5000)}).first, {SortColumn{0}});
  (void)unlimited.next();
  EXPECT_EQ(unlimited.rows_held(), 5000u);
}

}  // namespace
