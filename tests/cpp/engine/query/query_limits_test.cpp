// The deepest queries the parser accepts go through parsing, translation, binding, push-down,
// the debug text and destruction on a thread with a 1 MiB stack (the agreed budget for every
// stage, plain build). The stack each stage used is printed for the record.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>

#include "adapters/query/gql/parser.hpp"
#include "common/utils/query_limits.hpp"
#include "engine/query/binder.hpp"
#include "engine/query/optimizer.hpp"
#include "engine/query/translator.hpp"
#include "tests/cpp/engine/query/deep_queries.hpp"

namespace {

using namespace korvane_engine::query;
using namespace korvane_engine::query::testing;

TEST(QueryLimits, deepest_accepted_queries_fit_the_stack_budget) {
  for (const DeepQuery& q : deepest_queries()) {
    // Each stage on its own small stack, in the order a query takes them.
    std::optional<korvane_common::Result<plan::LogicalOperator>> plan;
    const size_t parse = run_on_small_stack([&] {
      // The parser accepts each one: they are the deepest it lets through.
      EXPECT_TRUE(korvane_adapters::query::gql::parser::Parser(q.text).parse());
    });
    const size_t translate = run_on_small_stack([&] { plan = gql_translator::translate(q.text); });
    ASSERT_TRUE(*plan) << q.name << ": " << (*plan).error().to_string().substr(0, 200);
    // A kept translation is copied for each run: the copy, and its release, on the same budget.
    const size_t copy = run_on_small_stack([&] {
      const plan::LogicalOperator copied = plan::clone(**plan);
      EXPECT_EQ(plan::debug_text(copied), plan::debug_text(**plan)) << q.name;
    });
    const size_t bind = run_on_small_stack([&] {
      binder::Binder binder;
      EXPECT_TRUE(binder.bind(**plan)) << q.name;
    });
    const size_t push = run_on_small_stack([&] {
      auto pushed = optimizer::Optimizer().push_filters_down(std::move(**plan));
      ASSERT_TRUE(pushed);
      **plan = std::move(*pushed);
    });
    const size_t debug = run_on_small_stack([&] { EXPECT_GT(plan::debug_text(**plan).size(), q.text.size() / 4); });
    const size_t release = run_on_small_stack([&] { plan.reset(); });
    std::cout << "  " << q.name << " (KiB of stack): parse " << parse / 1024 << ", translate " << translate / 1024 << ", bind "
              << bind / 1024 << ", push-down " << push / 1024 << ", debug text " << debug / 1024 << ", copy " << copy / 1024 << ", release "
              << release / 1024 << "\n";
  }
}

}  // namespace
