// Skip, limit and union: rows counted by the row rule, uncut batches passed untouched, the
// boundary batch rebuilt, no pulls beyond what a limit needs.
#include <gtest/gtest.h>

#include "core/execution/operators/limit_operator.hpp"
#include "core/execution/operators/skip_operator.hpp"
#include "core/execution/operators/union_operator.hpp"
#include "execution_test_util.hpp"

namespace {

using namespace korvane_test;
using namespace korvane_core::execution::operators;

// Feeds batches of known integers through the skip, limit and union operators and compares what
// comes out, both as rows and as batch shapes. Most tests keep a raw handle to the source after it
// has moved into the operator, which lets some of them count pulls and resets. Selections decide
// how many rows a batch counts for, and whether a batch came through whole is read from the
// selection on the output.
std::vector<std::string> values_of(Operator& op) {
  std::vector<std::string> out;
  for (const Row& r : all_rows(op)) out.push_back(text(r));
  return out;
}

TEST(SkipLimit, rows_kept_across_batch_boundaries) {
  // (skip, limit, batch sizes) -> first value kept and number of values; values run 0, 1, ...
  const struct {
    // Each case sets just one of the two, and that choice picks the operator.
    std::optional<uint64_t> skip, limit;
    std::vector<size_t> batches;
    // Skip 3 over {2, 2} drops the first batch whole and one row of the second, leaving a batch of
    // 1 that starts at value 3. Skip 2049 likewise cuts one row from the second batch, hence 2047.
    std::vector<size_t> out_batches;
    // Not checked when the case yields no output.
    int64_t first;
  } cases[] = {
      {0, std::nullopt, {2, 2}, {2, 2}, 0},
      {3, std::nullopt, {2, 2}, {1}, 3},
      {5, std::nullopt, {2, 2}, {}, 0},
      {2048, std::nullopt, {2048, 2049}, {2049}, 2048},
      {2049, std::nullopt, {2048, 2048, 904}, {2047, 904}, 2049},
      {std::nullopt, 3, {2, 2}, {2, 1}, 0},
      {std::nullopt, 0, {2}, {}, 0},
      {std::nullopt, 5000, {2048, 2048, 2048}, {2048, 2048, 904}, 0},
      {std::nullopt, 2049, {2048, 2049}, {2048, 1}, 0},
  };
  for (const auto& c : cases) {
    std::vector<DataChunk> in;
    // Values run on from one batch to the next, so a value equals its position in the whole input.
    int64_t next = 0;
    for (size_t n : c.batches) {
      in.push_back(int_chunk(next, n));
      next += static_cast<int64_t>(n);
    }
    auto [src, raw] = source(std::move(in));
    // Both arms are wrapped in OperatorPtr because unique pointers to two different operator types
    // have no common type for the conditional.
    OperatorPtr op = c.skip ? OperatorPtr(std::make_unique<SkipOperator>(std::move(src), *c.skip))
                            : OperatorPtr(std::make_unique<LimitOperator>(std::move(src), *c.limit));
    const std::vector<DataChunk> out = drain(*op);
    EXPECT_EQ(batch_sizes(out), c.out_batches) << (c.skip ? "skip " : "limit ") << c.skip.value_or(*c.limit);
    if (!out.empty()) {
      EXPECT_EQ(rows_of(out[0])[0][0], I(c.first));
    }
  }
}

TEST(SkipLimit, uncut_batches_keep_their_selection_and_cut_ones_have_none) {
  // Ten stored rows of which three are selected, so the batch counts as 3 towards a skip or a
  // limit.
  auto sel_batch = [] {
    DataChunk c = int_chunk(0, 10);
    c.selection = Selection{4, 7, 9};
    return c;
  };
  {
    auto [src, raw] = source({sel_batch()});
    LimitOperator limit(std::move(src), 2);
    const std::vector<DataChunk> out = drain(limit);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].selection);
    EXPECT_EQ(texts(rows_of(out[0])), (std::vector<std::string>{"Int64(4)", "Int64(7)"}));
  }
  {
    auto [src, raw] = source({sel_batch()});
    // The limit equals the selected rows exactly, so the boundary falls on the batch's end and
    // nothing is cut.
    LimitOperator limit(std::move(src), 3);
    const std::vector<DataChunk> out = drain(limit);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].selection, (Selection{4, 7, 9}));  // passed through untouched
  }
  {
    auto [src, raw] = source({sel_batch(), sel_batch()});
    SkipOperator skip(std::move(src), 1);
    const std::vector<DataChunk> out = drain(skip);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(out[0].selection);
    // The skipped row is the first selected one, 4, and not stored row 0.
    EXPECT_EQ(texts(rows_of(out[0])), (std::vector<std::string>{"Int64(7)", "Int64(9)"}));
    EXPECT_EQ(out[1].selection, (Selection{4, 7, 9}));
  }
}

TEST(SkipLimit, zero_row_batches_count_nothing_and_limit_stops_pulling) {
  DataChunk empty = int_chunk(0, 5);
  // Five stored rows, none selected: counting them would use up the limit of 3 before any real
  // row.
  empty.selection = Selection{};
  auto [src, raw] = source({empty, int_chunk(0, 2), int_chunk(2, 2), int_chunk(4, 2)});
  LimitOperator limit(std::move(src), 3);
  EXPECT_EQ(values_of(limit), (std::vector<std::string>{"Int64(0)", "Int64(1)", "Int64(2)"}));
  EXPECT_EQ(raw->pulls(), 3u);  // the empty batch, then two batches; never the fourth
  // Once the limit is met, further calls report the end without asking the input again.
  EXPECT_FALSE(*limit.next());
  EXPECT_EQ(raw->pulls(), 3u);

  auto [src0, raw0] = source({int_chunk(0, 2)});
  LimitOperator none(std::move(src0), 0);
  EXPECT_FALSE(*none.next());
  // A limit of 0 is settled before the first pull.
  EXPECT_EQ(raw0->pulls(), 0u);
}

TEST(SkipLimit, a_cut_batch_keeps_column_kinds) {
  DataChunk c = chunk({column(LT::Node, {I(5), I(6), I(7)}), column(LT::Edge, {I(1), I(2), I(3)})});
  auto [src, raw] = source({c});
  SkipOperator skip(std::move(src), 1);
  const std::vector<DataChunk> out = drain(skip);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].columns[0].kind(), VectorKind::NodeId);
  EXPECT_EQ(out[0].columns[1].kind(), VectorKind::EdgeId);
  // The node with id 5 was skipped, so 6 moves to the front of the rebuilt column.
  EXPECT_EQ(out[0].columns[0].get_node_id(0), korvane_common::NodeId(6));
}

TEST(SkipLimit, errors_pass_through_and_reset_starts_over) {
  // The source fails at pull 1, its second. Skipping 3 rows uses up the first batch of 2, so a
  // single call reaches the failure.
  auto [src, raw] = source({int_chunk(0, 2), int_chunk(2, 2)}, 1);
  SkipOperator skip(std::move(src), 3);
  OperatorResult r = skip.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "input failed");

  auto [src2, raw2] = source({int_chunk(0, 2), int_chunk(2, 2)});
  LimitOperator limit(std::move(src2), 3);
  EXPECT_EQ(values_of(limit).size(), 3u);
  limit.reset();
  EXPECT_EQ(raw2->resets(), 1u);
  // The count of rows already let through has to be cleared too, or the limit would still be spent
  // after the reset.
  EXPECT_EQ(values_of(limit).size(), 3u);
  EXPECT_EQ(limit.name(), "Limit");
  EXPECT_EQ(skip.name(), "Skip");
}

TEST(Union, drains_inputs_in_order_and_replays_after_reset) {
  std::vector<OperatorPtr> children;
  children.push_back(source({int_chunk(0, 2), int_chunk(2, 1)}).first);
  // An input with no batches in the middle must not be taken for the end of the union.
  children.push_back(source({}).first);
  children.push_back(source({int_chunk(10, 1)}).first);
  UnionOperator u(std::move(children));
  const std::vector<std::string> expected{"Int64(0)", "Int64(1)", "Int64(2)", "Int64(10)"};
  EXPECT_EQ(values_of(u), expected);
  EXPECT_FALSE(*u.next());
  u.reset();
  // After reset the union must return to its first input as well as rewind each one.
  EXPECT_EQ(values_of(u), expected);
  EXPECT_EQ(u.name(), "Union");

  std::vector<OperatorPtr> failing;
  // One good batch, then an error at the second pull.
  failing.push_back(source({int_chunk(0, 1)}, 1).first);
  UnionOperator f(std::move(failing));
  EXPECT_TRUE(f.next());
  // The result itself is false here, which means an error; the end of the rows would be a true
  // result holding nothing.
  EXPECT_FALSE(f.next());
}

}  // namespace
