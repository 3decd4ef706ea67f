// What the planner's source files share and nothing else needs: the error helper, fixed texts,
// the names of the planner's own columns and the declared type of a constant.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/id.hpp"
#include "common/types/logical_type.hpp"
#include "common/types/value.hpp"
#include "common/utils/error.hpp"
#include "engine/query/logical_plan.hpp"

namespace korvane_core {
class LpgStore;
}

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
// The conjuncts of an AND, left to right, appended to `out` (a chain may be long: no recursion).
void split_conjuncts(const plan::LogicalExpression& e, std::vector<const plan::LogicalExpression*>& out);
// The label `c` tests of variable `v`, when it is `haslabel(v, 'L')` (a view into `c`).
std::optional<std::string_view> tested_label(const plan::LogicalExpression& c, std::string_view v);

// The fold of `filter` (whose input is `expand`), or none when its first conjunct is no such test.
std::optional<FoldedLabel> fold_target_label(const plan::ExpandOp& expand, const plan::FilterOp& filter);

// The store's counts a plan's cost is estimated from (no store: none, and every label holds all
// nodes). Read once per planning; the store must outlive it.
struct GraphCounts {
  double nodes = 0;
  double edges = 0;
  const korvane_core::LpgStore* store = nullptr;
  double label(std::string_view name) const;  // nodes carrying the label
  double share(std::string_view name) const;  // the share of all nodes that carry it
};

// A pattern's chain as the push-down leaves it: a scan without input, one-hop expansions that
// make one path (steps[i] goes from nodes[i] to nodes[i + 1]), and the conjuncts of the filters
// among them, bottom-up (each filter's in written order) with the variables each names. Views
// into the plan, which must outlive it.
struct PatternChain {
  const plan::NodeScanOp* scan = nullptr;
  std::vector<const plan::ExpandOp*> steps;
  std::vector<std::string_view> nodes;
  std::vector<const plan::LogicalExpression*> conjuncts;
  std::vector<std::vector<std::string>> names;

  // The estimated work of walking the chain from nodes[start]: from a scan, or from `fed_rows`
  // rows that bind it already.
  double cost_from(size_t start, std::optional<double> fed_rows, const GraphCounts& counts) const;
  // The start estimated cheapest, the written one unless another is clearly cheaper.
  size_t best_start(const GraphCounts& counts) const;
  // The same pattern walked from nodes[start]: a scan of it (its first label test becomes the
  // scan's label), the steps toward the end, then those back toward the written start (against
  // the arrows), each conjunct right over the step that binds its last variable.
  plan::OperatorBox walk_from(size_t start) const;
  // Whether a conjunct might end the query (arithmetic can overflow): then the chain is walked
  // only as written, so that no conjunct meets a row the written walk would not give it.
  bool conjuncts_may_fail() const;

 private:
  // The share of rows the conjuncts on nodes[node] alone keep (`skip`: one left out).
  double node_share(size_t node, const GraphCounts& counts, std::optional<size_t> skip) const;
  // The first conjunct testing a label of nodes[node].
  std::optional<size_t> start_label(size_t node) const;
  // The first conjunct equating id(nodes[node]) with an integer.
  std::optional<size_t> id_lookup(size_t node) const;
};

// The chain that `top` begins, if it is one.
std::optional<PatternChain> pattern_chain(const plan::LogicalOperator& top);

// The node id a conjunct of `predicate` equates `id(variable)` with, when one is an integer.
std::optional<korvane_common::NodeId> id_equality(const plan::LogicalExpression& predicate, std::string_view variable);

// Rows `op` is estimated to produce (looks a bounded depth down).
double estimate_rows(const plan::LogicalOperator& op, const GraphCounts& counts, int depth = 0);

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
