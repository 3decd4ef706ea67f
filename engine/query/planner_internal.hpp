// What the planner's source files share and nothing else needs: the error helper, fixed texts,
// the names of the planner's own columns and the declared type of a constant.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/types/logical_type.hpp"
#include "common/types/value.hpp"
#include "common/utils/error.hpp"
#include "engine/query/logical_plan.hpp"

namespace korvane_engine::query::planner {

inline constexpr std::string_view kEmptyPlan = "Empty plan";
inline constexpr std::string_view kNoWriter = "Query writes need a writer";

[[gnu::cold]] inline std::unexpected<korvane_common::Error> internal(std::string message) {
  return korvane_common::fail(korvane_common::Error::internal(std::move(message)));
}

using plan::unsupported;
using plan::unsupported_expression;

// A filter right above a one-hop expansion whose first conjunct tests a label of the
// expansion's new target, `haslabel(target, 'L')` (what a pattern label `(b:L)` becomes): the
// expansion makes that test with the slot read its visibility test needs, and the rest of the
// filter stays. Only the first conjunct moves, so the others still run in their written order.
struct FoldedLabel {
  std::string label;
  std::optional<plan::LogicalExpression> rest;  // the other conjuncts, in order; none when there are none
};
// The fold of `filter` (whose input is `expand`), or none when its first conjunct is no such test.
std::optional<FoldedLabel> fold_target_label(const plan::ExpandOp& expand, const plan::FilterOp& filter);

// "item 2": the place of the n-th (from 0) of a clause's items.
inline std::string item_place(std::string_view what, size_t index) {
  return " in " + std::string(what) + " " + std::to_string(index + 1);
}

// The name of a column the planner adds for itself: no identifier begins with a space.
inline std::string planner_column_name(std::string_view what) {
  std::string name = " ";
  name += what;
  return name;
}

inline bool is_planner_column(std::string_view name) { return !name.empty() && name.front() == ' '; }

// The declared type of a column holding the constant `v`: one whose storage keeps every value of
// v's kind (Null in a text column stays Null through the column's validity).
inline korvane_common::LogicalType literal_type(const korvane_common::Value& v) {
  using Id = korvane_common::LogicalType::Id;
  using Tag = korvane_common::Value::Tag;
  switch (v.tag()) {
    case Tag::Null: return Id::String;
    case Tag::Bool: return Id::Bool;
    case Tag::Int64: return Id::Int64;
    case Tag::Float64: return Id::Float64;
    case Tag::String: return Id::String;
    case Tag::Timestamp: return Id::Timestamp;
    default: return Id::Any;
  }
}

}  // namespace korvane_engine::query::planner
