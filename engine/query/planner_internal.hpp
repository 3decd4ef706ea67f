// What the planner's source files share and nothing else needs: the error helper, fixed texts,
// the names of the planner's own columns and the declared type of a constant.
#pragma once

#include <expected>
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
