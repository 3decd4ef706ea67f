// Binder: the semantic check between translation and push-down. One depth-first walk over the
// plan, inputs before the operator and left before right, collects the variables the operators
// bind and rejects a plan that names a variable nothing has bound, expands from one that is not
// a node, binds one name as both a node and an edge, or filters with a call no filter can make
// (an aggregate, an unknown function), or uses a variable bound to values (a WITH alias of
// anything but a node or edge) as a node, an edge or an element with properties. Every failure
// is a semantic query error without a position ("Undefined variable 'x'"); the plan itself is
// never changed.
//
// Scope: one context for the whole walk, except that a WITH (Project) ends the scope of what
// it does not list: after it only the variables it passes through unchanged and its aliases
// stay bound, beside whatever was bound before its input was walked. An aggregation
// binds its aliases, and its output columns by their names, so that a sort above it may name
// them. Subquery plans are not walked. Names beginning with "_anon_" pass unbound inside
// expressions (the translator's names for anonymous patterns).
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/logical_type.hpp"
#include "common/utils/error.hpp"
#include "common/utils/hash.hpp"
#include "engine/query/logical_plan.hpp"

namespace korvane_engine::query::binder {

struct VariableInfo {
  std::string name;
  korvane_common::LogicalType data_type;  // Node, Edge or Any
  bool is_node = false;
  bool is_edge = false;
};

struct BindingContext {
  std::vector<std::string> order;  // each bound name once, in the order first bound
  korvane_common::FlatMap<std::string, VariableInfo, korvane_common::SeededStringHash> variables;

  // Binds `name`; a name bound before keeps its place in `order` and takes the new information.
  void add_variable(std::string name, VariableInfo info);
  // `order` holds the same names as `variables`: a few are found faster by comparing them in
  // turn than by hashing.
  bool contains(const std::string& name) const {
    if (order.size() <= kLinearLimit) return std::find(order.begin(), order.end(), name) != order.end();
    return variables.contains(name);
  }

 private:
  static constexpr size_t kLinearLimit = 8;
};

class Binder {
 public:
  // Binds the plan: the context of its bound variables, or the first error. A binder serves one
  // plan; the context is moved out to the caller.
  korvane_common::Result<BindingContext> bind(const plan::LogicalOperator& root);

  // Every variable `e` names must be bound in `context` (or begin with "_anon_").
  static korvane_common::Status validate_expression(const BindingContext& context, const plan::LogicalExpression& e);

 private:
  // The walk: inputs first, then the operator's own checks; a failure is kept in error_.
  bool bind_operator(const plan::LogicalOperator& op);
  bool end_projection(const plan::ProjectOp& project, BindingContext& outer);
  [[gnu::noinline]] bool check_operator(const plan::LogicalOperator& op);
  [[gnu::cold]] bool failed(std::unexpected<korvane_common::Error> error);

  BindingContext context;
  std::optional<korvane_common::Error> error_;
};

}  // namespace korvane_engine::query::binder
