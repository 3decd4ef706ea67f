// Bounds on the size of one query, shared by every stage that walks it: the parser refuses text
// beyond them, and the translator, binder, push-down, planner, expression evaluator and the
// destructors of plans and expression trees may then recurse over what they are given.
//
// Stack budget: the deepest accepted query (nesting kMaxNestingDepth inside an expression of
// height kMaxExpressionHeight, with kMaxQueryElements plan levels) must be processed end to end
// on a thread with a 1 MiB stack in the plain build, so a recursive walk may spend at most about
// 512 bytes of stack per level. Walks over data with no such bound (values, long chains built
// at run time) must be iterative or bounded separately.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/types/value.hpp"

namespace korvane_common {

// Parentheses, lists, call arguments, unary operators, EXISTS, property maps.
inline constexpr uint32_t kMaxNestingDepth = 256;
// Height of one expression tree, left-deep chains such as `a OR b OR ...` included.
inline constexpr uint32_t kMaxExpressionHeight = 1000;
// Node patterns, edge steps, labels, edge types, property-map entries, MATCH clauses, DELETE
// variables and WITH clauses (three each) of the whole statement, EXISTS bodies included.
inline constexpr uint32_t kMaxQueryElements = 1000;
inline constexpr std::string_view kDepthExceeded = "Maximum query depth exceeded";

// A list literal folded into a value can be no deeper than its nesting.
static_assert(kMaxNestingDepth < kMaxValueDepth);

}  // namespace korvane_common
