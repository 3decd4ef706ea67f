// Test-only shorthands for building logical plans by hand, and a list of hand-built plans with
// the outcome each should have.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/query/logical_plan.hpp"

namespace korvane_engine::query::plan::testing {

using X = LogicalExpression;

inline OperatorBox empty() { return box(EmptyOp{}); }
inline OperatorBox scan(std::string v, OperatorBox input = nullptr) { return box(NodeScanOp{std::move(v), std::nullopt, std::move(input)}); }
inline OperatorBox edge_scan(std::string v) { return box(EdgeScanOp{std::move(v), std::nullopt, nullptr}); }
inline OperatorBox join(JoinType type, OperatorBox l, OperatorBox r) { return box(JoinOp{std::move(l), std::move(r), type, {}}); }
inline LogicalOperator filter(X predicate, OperatorBox input) { return FilterOp{std::move(predicate), std::move(input)}; }

inline X var(std::string name) { return X::Variable{std::move(name)}; }
inline X lit(int64_t v) { return X::Literal{korvane_common::Value::int64(v)}; }
inline X prop(std::string v, std::string p = "k") { return X::Property{std::move(v), std::move(p)}; }
inline X eq(X a, X b) { return X::Binary{box_expr(std::move(a)), BinaryOp::Eq, box_expr(std::move(b))}; }
inline PropertyList props(X value) {
  PropertyList list;
  list.emplace_back("k", std::move(value));
  return list;
}

// Hand-built plans, each with the text the test expects of it.
struct PlanCases {
  struct Case {
    LogicalOperator plan;
    std::string_view expected;
  };
  void add(LogicalOperator plan, std::string_view expected) { cases.push_back({std::move(plan), expected}); }
  std::vector<Case> cases;
};

}  // namespace korvane_engine::query::plan::testing
