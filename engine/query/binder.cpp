#include "engine/query/binder.hpp"

#include <boost/container/small_vector.hpp>

#include "common/utils/try.hpp"
#include "core/execution/expression/builtin_functions.hpp"
#include "engine/query/optimizer.hpp"
#include "engine/query/plan_visitor.hpp"
#include "engine/query/translator.hpp"

namespace korvane_engine::query::binder {

using korvane_common::Error;
using korvane_common::LogicalType;
using korvane_common::QueryError;
using korvane_common::QueryErrorKind;
using korvane_common::Result;
using korvane_common::Status;
using plan::LogicalExpression;
using plan::LogicalOperator;
using X = LogicalExpression;
namespace ops = korvane_core::execution::operators;

namespace {

[[gnu::cold]] std::unexpected<Error> semantic_error(std::string message) {
  return korvane_common::fail(Error::query(QueryError{QueryErrorKind::Semantic, std::move(message), std::nullopt, std::nullopt, std::nullopt}));
}

// The binder's messages, with the variable's plain name in place of the quotes' content.
[[gnu::cold]] std::unexpected<Error> semantic(std::string_view before, std::string_view name, std::string_view after) {
  std::string message(before);
  message += '\'';
  message += name;
  message += '\'';
  message += after;
  return semantic_error(std::move(message));
}

[[gnu::cold]] std::unexpected<Error> undefined(std::string_view name, std::string_view where = {}) {
  return semantic("Undefined variable ", name, where);
}

[[gnu::cold]] std::unexpected<Error> both_kinds(std::string_view name) {
  return semantic("Variable ", name, " is used both as a node and as an edge");
}

[[gnu::cold]] std::unexpected<Error> holds_value(std::string_view name, plan::ElementUse use) {
  return semantic_error(plan::holds_value_message(name, use));
}

VariableInfo node_info(const std::string& name) { return VariableInfo{name, LogicalType::Id::Node, true, false}; }
VariableInfo edge_info(const std::string& name) { return VariableInfo{name, LogicalType::Id::Edge, false, true}; }
VariableInfo any_info(const std::string& name) { return VariableInfo{name, LogicalType::Id::Any, false, false}; }

bool is_anonymous(std::string_view name) { return name.starts_with("_anon_"); }

}  // namespace

void BindingContext::add_variable(std::string name, VariableInfo info) {
  auto [it, inserted] = variables.try_emplace(std::move(name));
  if (inserted) order.push_back(it->first);
  it->second = std::move(info);
}

Result<BindingContext> Binder::bind(const LogicalOperator& root) {
  context.order.reserve(8);
  if (!bind_operator(root)) return korvane_common::fail(std::move(*error_));
  return std::move(context);
}

namespace {

bool bound(const BindingContext& context, const std::string& name) { return is_anonymous(name) || context.contains(name); }

const LogicalExpression* first_unbound(const BindingContext& context, const LogicalExpression& e);

// The forms that are neither names nor operators: their parts in field order.
[[gnu::noinline]] const LogicalExpression* first_unbound_in_parts(const BindingContext& context, const LogicalExpression& e) {
  const LogicalExpression* found = nullptr;
  for_each_subexpression(e, [&](const LogicalExpression& sub) {
    if (!found) found = first_unbound(context, sub);
  });
  return found;
}

// The first name (a Variable, Property, Labels, Type or Id node) in field order that is not
// bound; null when there is none. Literals, parameters and subqueries have nothing to check.
const LogicalExpression* first_unbound(const BindingContext& context, const LogicalExpression& e) {
  switch (e.kind()) {
    case X::Kind::Variable: return bound(context, e.get_if<X::Variable>()->name) ? nullptr : &e;
    case X::Kind::Property: return bound(context, e.get_if<X::Property>()->variable) ? nullptr : &e;
    case X::Kind::Labels: return bound(context, e.get_if<X::Labels>()->variable) ? nullptr : &e;
    case X::Kind::Type: return bound(context, e.get_if<X::Type>()->variable) ? nullptr : &e;
    case X::Kind::Id: return bound(context, e.get_if<X::Id>()->variable) ? nullptr : &e;
    case X::Kind::Binary: {
      const auto& b = *e.get_if<X::Binary>();
      if (const auto* found = first_unbound(context, *b.left)) return found;
      return first_unbound(context, *b.right);
    }
    case X::Kind::Unary: return first_unbound(context, *e.get_if<X::Unary>()->operand);
    case X::Kind::Literal:
    case X::Kind::Parameter:
    case X::Kind::ExistsSubquery:
    case X::Kind::CountSubquery: return nullptr;
    default: return first_unbound_in_parts(context, e);
  }
}

// The first call in field order that a filter cannot make: an aggregate (a filter has no group
// to aggregate over) or a name no built-in has with that many arguments. Subqueries are not
// looked into.
const X::FunctionCall* first_bad_call(const LogicalExpression& e) {
  if (const auto* call = e.get_if<X::FunctionCall>()) {
    if (gql_translator::aggregate_function(call->name) ||
        ops::builtin_for(call->name, call->args.size()) == ops::Builtin::Unknown) {
      return call;
    }
  }
  const X::FunctionCall* found = nullptr;
  for_each_subexpression(e, [&](const LogicalExpression& sub) {
    if (!found) found = first_bad_call(sub);
  });
  return found;
}

// A name an EXISTS subquery in `e` uses as a node while the row binds it as an edge, or the
// other way round (the subquery's hop would then be tied to an element of the wrong kind); null
// when there is none.
const std::string* first_kind_clash(const BindingContext& context, const LogicalExpression& e) {
  const auto clashes = [&](const std::string& name, bool as_edge) {
    const auto it = context.variables.find(name);
    return it != context.variables.end() && (as_edge ? it->second.is_node : it->second.is_edge);
  };
  if (const LogicalOperator* plan = plan::subquery_plan(e)) {
    boost::container::small_vector<const LogicalOperator*, 8> pending{plan};
    while (!pending.empty()) {
      const LogicalOperator& op = *pending.back();
      pending.pop_back();
      if (const auto* scan = op.get_if<plan::NodeScanOp>(); scan && clashes(scan->variable, false)) return &scan->variable;
      if (const auto* x = op.get_if<plan::ExpandOp>()) {
        if (clashes(x->from_variable, false)) return &x->from_variable;
        if (clashes(x->to_variable, false)) return &x->to_variable;
        if (x->edge_variable && (clashes(*x->edge_variable, true) || *x->edge_variable == x->from_variable ||
                                 *x->edge_variable == x->to_variable)) {
          return &*x->edge_variable;
        }
      }
      for_each_input(op, [&](const LogicalOperator& in) { pending.push_back(&in); });
    }
    return nullptr;
  }
  const std::string* found = nullptr;
  for_each_subexpression(e, [&](const LogicalExpression& sub) {
    if (!found) found = first_kind_clash(context, sub);
  });
  return found;
}

// The first property read in field order of a variable bound to values (not to nodes or edges);
// null when there is none.
const X::Property* first_value_property(const BindingContext& context, const LogicalExpression& e) {
  if (const auto* p = e.get_if<X::Property>()) {
    const auto it = context.variables.find(p->variable);
    return it != context.variables.end() && !it->second.is_node && !it->second.is_edge ? p : nullptr;
  }
  const X::Property* found = nullptr;
  for_each_subexpression(e, [&](const LogicalExpression& sub) {
    if (!found) found = first_value_property(context, sub);
  });
  return found;
}

[[gnu::cold]] std::unexpected<Error> bad_call_error(const X::FunctionCall& call) {
  if (gql_translator::aggregate_function(call.name)) return semantic_error("Aggregate functions are not allowed in WHERE");
  if (ops::is_builtin_name(call.name)) return semantic("Wrong number of arguments for function ", call.name, "");
  return semantic("Unknown function ", call.name, "");
}

[[gnu::cold]] std::unexpected<Error> unbound_error(const LogicalExpression& name) {
  if (const auto* v = name.get_if<X::Variable>()) return undefined(v->name);
  if (const auto* p = name.get_if<X::Property>()) return undefined(p->variable, " in property access");
  if (const auto* l = name.get_if<X::Labels>()) return undefined(l->variable, " in function");
  if (const auto* t = name.get_if<X::Type>()) return undefined(t->variable, " in function");
  return undefined(name.get_if<X::Id>()->variable, " in function");
}

}  // namespace

Status Binder::validate_expression(const BindingContext& context, const LogicalExpression& e) {
  if (const auto* name = first_unbound(context, e)) return unbound_error(*name);
  if (const X::Property* p = first_value_property(context, e)) return holds_value(p->variable, plan::ElementUse::Properties);
  return {};
}

bool Binder::failed(std::unexpected<Error> error) {
  error_ = std::move(error.error());
  return false;
}

// Inputs first (left before right), then the operator's own checks: a walk with its own stack,
// since plans can be as deep as the query allows. A projection saves the scope before its input
// is walked and restores it, with what it carries, once the input is done.
bool Binder::bind_operator(const LogicalOperator& root) {
  struct Step {
    const LogicalOperator* op;
    bool inputs_pushed = false;
    std::unique_ptr<BindingContext> outer;  // a projection's saved scope
  };
  boost::container::small_vector<Step, 16> steps;
  steps.push_back({&root, false, nullptr});
  boost::container::small_vector<const LogicalOperator*, 4> inputs;
  while (!steps.empty()) {
    Step& step = steps.back();
    if (!step.inputs_pushed) {
      step.inputs_pushed = true;
      if (step.op->is<plan::ProjectOp>()) step.outer = std::make_unique<BindingContext>(context);
      inputs.clear();
      for_each_input(*step.op, [&](const LogicalOperator& in) { inputs.push_back(&in); });
      for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) steps.push_back({*it, false, nullptr});
      continue;
    }
    const Step done = std::move(step);
    steps.pop_back();
    const bool ok = done.outer ? end_projection(*done.op->get_if<plan::ProjectOp>(), *done.outer) : check_operator(*done.op);
    if (!ok) return false;
  }
  return true;
}

// What was bound before the input was walked stays; of the input's own variables only the
// items of the WITH: those it carries, and its aliases (an alias of a variable takes that
// variable's kind, any other alias is of any kind).
bool Binder::end_projection(const plan::ProjectOp& p, BindingContext& outer) {
  for (const auto& item : p.projections) {
    if (Status valid = validate_expression(context, item.expression); !valid) return failed(std::unexpected(std::move(valid.error())));
  }
  for (const auto& item : p.projections) {
    const std::string_view carried = optimizer::carried_variable(item);
    const std::string_view name = carried.empty() ? optimizer::introduced_alias(item) : carried;
    if (name.empty()) continue;
    const auto* v = item.expression.get_if<X::Variable>();
    const auto it = v ? context.variables.find(v->name) : context.variables.end();
    VariableInfo info = it != context.variables.end() ? it->second : any_info(std::string(name));
    info.name = std::string(name);
    outer.add_variable(std::string(name), std::move(info));
  }
  context = std::move(outer);
  return true;
}

// The operator's own checks, its inputs being bound.
bool Binder::check_operator(const LogicalOperator& op) {
  const auto validate = [&](const LogicalExpression& e) -> Status { return validate_expression(context, e); };
  const auto validate_properties = [&](const plan::PropertyList& list) -> Status {
    for (const auto& entry : list) KORVANE_TRY(validate(entry.second));
    return {};
  };
  const auto check = [&](const std::string& name, std::string_view where) -> Status {
    if (!context.contains(name)) return undefined(name, where);
    return {};
  };

  // A node name bound again as an edge, or the other way round, would be compared by id.
  const auto bind = [&](const std::string& name, VariableInfo info) -> Status {
    if (context.contains(name)) {  // a new name, the usual case, is looked up no further
      const VariableInfo& bound = context.variables.find(name)->second;
      if ((bound.is_node && info.is_edge) || (bound.is_edge && info.is_node)) return both_kinds(name);
      if (!bound.is_node && !bound.is_edge && (info.is_node || info.is_edge)) {
        return holds_value(name, info.is_node ? plan::ElementUse::Node : plan::ElementUse::Edge);
      }
    }
    context.add_variable(name, std::move(info));
    return {};
  };

  Status status = std::visit(
      [&](const auto& p) -> Status {
        using T = std::remove_cvref_t<decltype(p)>;
        using namespace plan;
        if constexpr (std::is_same_v<T, NodeScanOp>) {
          KORVANE_TRY(bind(p.variable, node_info(p.variable)));
        } else if constexpr (std::is_same_v<T, EdgeScanOp>) {
          KORVANE_TRY(bind(p.variable, edge_info(p.variable)));
        } else if constexpr (std::is_same_v<T, ExpandOp>) {
          const auto from = context.variables.find(p.from_variable);
          if (from == context.variables.end()) return undefined(p.from_variable, " in EXPAND");
          if (!from->second.is_node) return semantic("Variable ", p.from_variable, " is not a node, cannot expand from it");
          if (p.edge_variable) KORVANE_TRY(bind(*p.edge_variable, edge_info(*p.edge_variable)));
          KORVANE_TRY(bind(p.to_variable, node_info(p.to_variable)));
        } else if constexpr (std::is_same_v<T, FilterOp>) {
          KORVANE_TRY(validate(p.predicate));
          if (const auto* call = first_bad_call(p.predicate)) return bad_call_error(*call);
          if (const std::string* name = first_kind_clash(context, p.predicate)) return both_kinds(*name);
        } else if constexpr (std::is_same_v<T, JoinOp>) {
          for (const auto& c : p.conditions) {
            KORVANE_TRY(validate(c.left));
            KORVANE_TRY(validate(c.right));
          }
        } else if constexpr (std::is_same_v<T, AggregateOp>) {
          for (const auto& key : p.group_by) KORVANE_TRY(validate(key));
          for (const auto& a : p.aggregates) {
            if (a.expression) KORVANE_TRY(validate(*a.expression));
            if (a.alias) context.add_variable(*a.alias, any_info(*a.alias));
          }
          // The output columns by name ("n.city", "count(...)"), for a sort above the aggregation.
          const auto bind_column = [&](std::string name) {
            if (!context.contains(name)) {
              VariableInfo info = any_info(name);
              context.add_variable(std::move(name), std::move(info));
            }
          };
          for (const auto& key : p.group_by) bind_column(expression_to_string(key));
          for (const auto& a : p.aggregates) bind_column(aggregate_column_name(a));
        } else if constexpr (std::is_same_v<T, SortOp>) {
          for (const auto& key : p.keys) KORVANE_TRY(validate(key.expression));
        } else if constexpr (std::is_same_v<T, CreateNodeOp>) {
          KORVANE_TRY(bind(p.variable, node_info(p.variable)));
          KORVANE_TRY(validate_properties(p.properties));
        } else if constexpr (std::is_same_v<T, CreateEdgeOp>) {
          if (!context.contains(p.from_variable)) return semantic("Undefined source variable ", p.from_variable, " in CREATE EDGE");
          if (!context.contains(p.to_variable)) return semantic("Undefined target variable ", p.to_variable, " in CREATE EDGE");
          if (p.variable) KORVANE_TRY(bind(*p.variable, edge_info(*p.variable)));
          KORVANE_TRY(validate_properties(p.properties));
        } else if constexpr (std::is_same_v<T, DeleteNodeOp> || std::is_same_v<T, DeleteEdgeOp>) {
          KORVANE_TRY(check(p.variable, " in DELETE"));
        } else if constexpr (std::is_same_v<T, SetPropertyOp>) {
          KORVANE_TRY(check(p.variable, " in SET"));
          KORVANE_TRY(validate_properties(p.properties));
        } else if constexpr (std::is_same_v<T, AddLabelOp>) {
          KORVANE_TRY(check(p.variable, " in SET labels"));
        } else if constexpr (std::is_same_v<T, RemoveLabelOp>) {
          KORVANE_TRY(check(p.variable, " in REMOVE labels"));
        } else if constexpr (std::is_same_v<T, ReturnOp>) {
          for (const auto& item : p.items) KORVANE_TRY(validate(item.expression));
        } else if constexpr (std::is_same_v<T, TripleScanOp>) {
          const auto component = [&](const TripleComponent& c) {
            if (const auto* v = std::get_if<TripleComponent::Variable>(&c.node); v && !context.contains(v->name)) {
              context.add_variable(v->name, any_info(v->name));
            }
          };
          component(p.subject);
          component(p.predicate);
          component(p.object);
          if (p.graph) component(*p.graph);
        } else if constexpr (std::is_same_v<T, LeftJoinOp>) {
          if (p.condition) KORVANE_TRY(validate(*p.condition));
        } else if constexpr (std::is_same_v<T, BindOp> || std::is_same_v<T, UnwindOp>) {
          KORVANE_TRY(validate(p.expression));
          context.add_variable(p.variable, any_info(p.variable));
        } else if constexpr (std::is_same_v<T, MergeOp>) {
          KORVANE_TRY(validate_properties(p.match_properties));
          KORVANE_TRY(validate_properties(p.on_create));
          KORVANE_TRY(validate_properties(p.on_match));
          KORVANE_TRY(bind(p.variable, node_info(p.variable)));
        }
        // Limit, Skip, Distinct, Union, AntiJoin, Empty: nothing of their own.
        return {};
      },
      op.node);
  if (!status) return failed(std::unexpected(std::move(status.error())));
  return true;
}

}  // namespace korvane_engine::query::binder
