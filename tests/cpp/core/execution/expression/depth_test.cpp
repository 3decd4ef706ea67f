// Deep expression trees: a tree of the greatest height an accepted query can give is evaluated
// on a thread with a 1 MiB stack, for every kind of node that recurses; a higher tree is refused;
// and a tree of any height is destroyed without recursing.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>

#include "common/utils/query_limits.hpp"
#include "core/execution/expression/expression_predicate.hpp"
#include "core/execution/operators/filter_operator.hpp"
#include "../execution_test_util.hpp"

namespace {

using namespace korvane_test;
using namespace korvane_core::execution::operators;
using korvane_common::kMaxExpressionHeight;
using FE = FilterExpression;
using Op = FilterBinaryOp;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Sanitizers pad every frame; the plain build has to fit in 1 MiB.
constexpr size_t kStack = kSanitized ? size_t{64} << 20 : size_t{1} << 20;
constexpr unsigned char kPattern = 0xA5;

// Runs fn on a thread whose stack is `size` bytes (a guard page below it); returns the bytes of
// stack that fn touched.
size_t run_on_stack(size_t size, const std::function<void()>& fn) {
  const size_t page = 4096;
  void* mem = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(mem, MAP_FAILED);
  mprotect(mem, page, PROT_NONE);
  auto* stack = static_cast<unsigned char*>(mem) + page;
  std::memset(stack, kPattern, size);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, size);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  EXPECT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  size_t untouched = 0;
  while (untouched < size && stack[untouched] == kPattern) ++untouched;
  munmap(mem, size + page);
  return size - untouched;
}

// Trees of exactly `height`, one per recursive kind, each evaluating to a value.
std::vector<std::pair<std::string, FilterExpressionPtr>> tallest_trees(uint32_t height) {
  std::vector<std::pair<std::string, FilterExpressionPtr>> trees;
  auto chain = [&](auto wrap, FilterExpressionPtr leaf) {
    FilterExpressionPtr e = std::move(leaf);
    for (uint32_t h = 1; h < height; ++h) e = wrap(std::move(e));
    return e;
  };
  trees.emplace_back("binary", chain([](FilterExpressionPtr e) { return FE::binary(std::move(e), Op::Add, FE::literal(I(1))); },
                                     FE::literal(I(0))));
  trees.emplace_back("property", chain([](FilterExpressionPtr e) { return FE::binary(FE::property("n", "age"), Op::Add, std::move(e)); },
                                       FE::literal(I(0))));
  trees.emplace_back("unary", chain([](FilterExpressionPtr e) { return FE::unary(FilterUnaryOp::Not, std::move(e)); },
                                    FE::literal(B(true))));
  trees.emplace_back("list", chain([](FilterExpressionPtr e) {
    std::vector<FilterExpressionPtr> v;
    v.push_back(std::move(e));
    return FE::list(std::move(v));
  }, FE::literal(I(1))));
  trees.emplace_back("map", chain([](FilterExpressionPtr e) {
    std::vector<std::pair<std::string, FilterExpressionPtr>> v;
    v.emplace_back("k", std::move(e));
    return FE::map(std::move(v));
  }, FE::literal(I(1))));
  trees.emplace_back("call", chain([](FilterExpressionPtr e) {
    std::vector<FilterExpressionPtr> v;
    v.push_back(std::move(e));
    return FE::function("coalesce", std::move(v));
  }, FE::literal(I(1))));
  trees.emplace_back("toint", chain([](FilterExpressionPtr e) {
    std::vector<FilterExpressionPtr> v;
    v.push_back(std::move(e));
    return FE::function("toint", std::move(v));
  }, FE::literal(S("7"))));
  trees.emplace_back("case", chain([](FilterExpressionPtr e) {
    std::vector<std::pair<FilterExpressionPtr, FilterExpressionPtr>> v;
    v.emplace_back(FE::literal(B(true)), std::move(e));
    return FE::case_of(nullptr, std::move(v), nullptr);
  }, FE::literal(I(1))));
  trees.emplace_back("index", chain([](FilterExpressionPtr e) {
    return FE::index(FE::literal(Value::list({I(0)})), std::move(e));
  }, FE::literal(I(0))));
  trees.emplace_back("slice", chain([](FilterExpressionPtr e) {
    return FE::slice(FE::literal(Value::list({I(0)})), std::move(e), nullptr);
  }, FE::literal(I(0))));
  trees.emplace_back("in", chain([](FilterExpressionPtr e) {
    return FE::binary(std::move(e), Op::In, FE::literal(Value::list({B(true)})));
  }, FE::literal(B(true))));
  // The reduced evaluator of a comprehension, as deep as the tree allows below it.
  FilterExpressionPtr body = FE::variable("x");
  for (uint32_t h = 2; h < height; ++h) body = FE::binary(std::move(body), Op::Add, FE::literal(I(1)));
  trees.emplace_back("comprehension", FE::comprehension("x", FE::literal(Value::list({I(0)})), std::move(body), nullptr));
  return trees;
}

TEST(ExpressionDepth, the_tallest_accepted_trees_evaluate_on_a_1_mib_stack) {
  auto store = std::make_shared<LpgStore>();
  const auto n = store->create_node_versioned({}, korvane_common::EpochId(0), korvane_common::TxId::SYSTEM);
  store->set_node_property(n, "age", I(1));
  DataChunk batch = chunk({column(LT::Node, {I(n.value)})});
  for (auto& [name, tree] : tallest_trees(kMaxExpressionHeight)) {
    ASSERT_EQ(korvane_core::execution::operators::expression_height(*tree), kMaxExpressionHeight) << name;
    auto predicate = std::make_unique<ExpressionPredicate>(std::move(tree), ExpressionPredicate::VariableColumns{{"n", 0}},
                                                           store, ReadView::at(korvane_common::EpochId(0)));
    ASSERT_FALSE(predicate->error()) << name;
    std::optional<Value> result;
    const size_t used = run_on_stack(kStack, [&] {
      result = predicate->eval_expr(batch, 0);
      Selection rows{0};
      predicate->select(batch, rows);  // the batch path walks the same tree
      predicate.reset();               // and the tree is destroyed there too
    });
    EXPECT_TRUE(result.has_value()) << name;
    if (!kSanitized) {
      EXPECT_LT(used, kStack) << name;
      EXPECT_LE(used / kMaxExpressionHeight, 512u) << name << ": stack bytes per level";
      RecordProperty(name + "_stack_bytes_per_level", std::to_string(used / kMaxExpressionHeight));
    }
  }
}

TEST(ExpressionDepth, a_higher_tree_is_refused_and_any_tree_is_destroyed_without_recursion) {
  FilterExpressionPtr e = FE::literal(I(0));
  for (uint32_t h = 1; h <= kMaxExpressionHeight; ++h) e = FE::binary(std::move(e), Op::Add, FE::literal(I(1)));
  auto predicate = std::make_unique<ExpressionPredicate>(std::move(e), ExpressionPredicate::VariableColumns{}, nullptr,
                                                         ReadView::at(korvane_common::EpochId(0)));
  ASSERT_TRUE(predicate->error());
  EXPECT_EQ(predicate->error()->text(), "Maximum query depth exceeded");
  FilterOperator filter(source({int_chunk(0, 3)}).first, std::move(predicate));
  OperatorResult r = filter.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), OperatorError::execution("Maximum query depth exceeded"));

  // A tree lacking a sub-expression its node needs is refused too, before any row is read.
  for (FilterExpressionPtr& incomplete : [] {
         std::vector<FilterExpressionPtr> v;
         v.push_back(FE::binary(FE::literal(I(1)), Op::Add, nullptr));
         v.push_back(FE::unary(FilterUnaryOp::Not, nullptr));
         std::vector<FilterExpressionPtr> args;
         args.push_back(nullptr);
         v.push_back(FE::function("coalesce", std::move(args)));
         v.push_back(FE::comprehension("x", FE::literal(Value::list({})), nullptr, nullptr));
         v.push_back(nullptr);
         return v;
       }()) {
    ExpressionPredicate p(std::move(incomplete), {}, nullptr, ReadView::at(E0));
    ASSERT_TRUE(p.error());
    EXPECT_EQ(p.error()->text(), "Incomplete filter expression");
    EXPECT_FALSE(p.evaluate(int_chunk(0, 1), 0));
  }
  // Optional parts may be missing.
  EXPECT_FALSE(ExpressionPredicate(FE::slice(FE::literal(Value::list({})), nullptr, nullptr), {}, nullptr, ReadView::at(E0)).error());

  // A million levels: the iterative destructor needs no stack per level.
  FilterExpressionPtr deep = FE::literal(I(0));
  for (int i = 0; i < 1'000'000; ++i) deep = FE::unary(FilterUnaryOp::Neg, std::move(deep));
  run_on_stack(kStack, [&] { deep.reset(); });
  EXPECT_EQ(deep, nullptr);
}

}  // namespace
