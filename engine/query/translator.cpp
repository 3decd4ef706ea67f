#include "engine/query/translator.hpp"

#include <algorithm>

#include "adapters/query/gql/parser.hpp"
#include "common/utils/try.hpp"
#include "engine/query/constant_folding.hpp"
#include "engine/query/optimizer.hpp"

namespace korvane_engine::query::gql_translator {

using korvane_common::Error;
using korvane_common::Result;
using korvane_common::Status;
using korvane_common::Value;
using optimizer::NameSet;
using optimizer::Optimizer;
using plan::LogicalExpression;
using plan::LogicalOperator;
using X = LogicalExpression;
using plan::OperatorBox;

// The variables the plan built so far produces: what a later clause joins on. Kept as the plan
// grows, so that joining a clause costs what the clause costs. The names are views into the
// plan's nodes, which stay in place while the plan is built (only boxes move).
class Scope : public NameSet {};

namespace {

// The translator's messages: what the language does not take yet is the user's query's error,
// a tree the parser cannot make an internal one.
constexpr std::string_view kSchemaUnsupported = "Schema statements not yet supported";
constexpr std::string_view kPathInsert = "Path INSERT not yet supported";
constexpr std::string_view kEmptyInsert = "Empty INSERT statement";
constexpr std::string_view kDeleteNeedsVariable = "DELETE requires at least one variable";
constexpr std::string_view kSetNeedsAssignment = "SET requires at least one assignment";
constexpr std::string_view kEmptyMatch = "Empty MATCH clause";
constexpr std::string_view kMultipleEdgeTypes = "Multiple edge types not yet supported";
constexpr std::string_view kOptionalOuterFilter =
    "OPTIONAL MATCH conditions on variables bound before it not yet supported";

[[gnu::cold]] std::unexpected<Error> internal(std::string message) {
  return korvane_common::fail(Error::internal(std::move(message)));
}

std::string fresh_name() {
  return "_anon_" + std::to_string(rand_id::COUNTER.fetch_add(1, std::memory_order_relaxed));
}

constexpr bool ascii_iequal(std::string_view a, std::string_view upper) {
  if (a.size() != upper.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    if (c != upper[i]) return false;
  }
  return true;
}


plan::BinaryOp binary_op(ast::BinaryOp op) {
  using B = plan::BinaryOp;
  static constexpr B kMap[] = {B::Eq,  B::Ne,  B::Lt,  B::Le,  B::Gt,     B::Ge,   B::And, B::Or,
                               B::Add, B::Sub, B::Mul, B::Div, B::Mod, B::Concat, B::Like, B::In};
  return kMap[static_cast<size_t>(op)];
}

LogicalExpression variable(std::string name) { return X::Variable{std::move(name)}; }

LogicalExpression binary(LogicalExpression left, plan::BinaryOp op, LogicalExpression right) {
  return X::Binary{plan::box_expr(std::move(left)), op, plan::box_expr(std::move(right))};
}

OperatorBox filter(LogicalExpression predicate, OperatorBox input) {
  return plan::box(plan::FilterOp{std::move(predicate), std::move(input)});
}

// The plan so far, or Empty when there is none yet.
OperatorBox or_empty(OperatorBox plan) { return plan ? std::move(plan) : plan::box(plan::EmptyOp{}); }

// The join of `left` with `right`, whose variables are `right_names`, on those that `scope` (the
// variables `left` produces) holds too, one equality each in the order of `right_names`; a cross
// join when they share none.
OperatorBox join_on_shared(OperatorBox left, OperatorBox right, const NameSet& right_names, const Scope& scope) {
  std::vector<plan::JoinCondition> conditions;
  for (std::string_view name : right_names.names()) {
    if (scope.contains(name)) conditions.push_back({variable(std::string(name)), variable(std::string(name))});
  }
  const auto type = conditions.empty() ? plan::JoinType::Cross : plan::JoinType::Inner;
  return plan::box(plan::JoinOp{std::move(left), std::move(right), type, std::move(conditions)});
}

Result<plan::RowCount> row_count(const LogicalExpression& e, plan::PagingClause clause) {
  if (const auto* l = e.get_if<X::Literal>(); l && l->value.is(Value::Tag::Int64) && l->value.as_int64() >= 0) {
    return plan::RowCount{static_cast<uint64_t>(l->value.as_int64()), std::nullopt};
  }
  if (const auto* p = e.get_if<X::Parameter>()) return plan::RowCount{0, p->name};
  return korvane_common::fail(plan::invalid_row_count(clause));
}

// Which output column of an aggregating RETURN each item became.
struct ItemOutput {
  bool aggregate;
  size_t index;  // into group_by or aggregates
  const std::optional<std::string>* alias;
};

// The output column an ORDER BY key of an aggregating RETURN stands for: an alias of a RETURN
// item, a grouping key written again, or an aggregate written again. The key becomes a
// reference to that column by name, so its name must not stand for another column too.
Result<std::string> order_column(const LogicalExpression& key, const plan::AggregateOp& agg,
                                 const std::vector<ItemOutput>& items) {
  const size_t groups = agg.group_by.size();
  std::optional<size_t> target;  // group keys first, then aggregates
  const auto position = [&](const ItemOutput& o) { return o.aggregate ? groups + o.index : o.index; };
  if (const auto* v = key.get_if<X::Variable>()) {
    for (const ItemOutput& o : items) {
      if (*o.alias == v->name) {
        target = position(o);
        break;
      }
    }
  }
  for (size_t i = 0; !target && i < groups; ++i) {
    if (plan::same_expression(key, agg.group_by[i])) target = i;
  }
  const auto same_aggregate = [](const plan::AggregateExpr& a, plan::AggregateFunction f, const LogicalExpression* arg) {
    return a.function == f && (a.expression ? arg && plan::same_expression(*a.expression, *arg) : !arg);
  };
  if (const auto* call = key.get_if<X::FunctionCall>(); !target && call && call->args.size() <= 1) {
    if (const auto f = aggregate_function(call->name)) {
      const LogicalExpression* arg = call->args.empty() ? nullptr : &call->args[0];
      for (size_t j = 0; !target && j < agg.aggregates.size(); ++j) {
        if (same_aggregate(agg.aggregates[j], *f, arg)) target = groups + j;
      }
    }
  }
  if (!target) {
    if (const auto* v = key.get_if<X::Variable>()) return internal("Variable '" + v->name + "' not found for ORDER BY");
    if (const auto* p = key.get_if<X::Property>()) return internal("Variable '" + p->variable + "' not found for ORDER BY");
    return plan::unsupported_expression("Unsupported ORDER BY expression: ", key, "",
                                           "after aggregation ORDER BY takes the returned variables, properties and aggregates");
  }
  const auto name_of = [&](size_t i) {
    return i < groups ? plan::expression_to_string(agg.group_by[i]) : plan::aggregate_column_name(agg.aggregates[i - groups]);
  };
  const auto same_column = [&](size_t i, size_t j) {
    if (i < groups || j < groups) return i < groups && j < groups && plan::same_expression(agg.group_by[i], agg.group_by[j]);
    const plan::AggregateExpr& b = agg.aggregates[j - groups];
    return same_aggregate(agg.aggregates[i - groups], b.function, b.expression ? &*b.expression : nullptr);
  };
  std::string name = name_of(*target);
  for (size_t i = 0; i < groups + agg.aggregates.size(); ++i) {
    if (i != *target && name_of(i) == name && !same_column(*target, i)) {
      return internal("ORDER BY key '" + name + "' names more than one column");
    }
  }
  return name;
}

}  // namespace

std::optional<plan::AggregateFunction> aggregate_function(std::string_view name) {
  using F = plan::AggregateFunction;
  static constexpr std::pair<std::string_view, F> kNames[] = {
      {"COUNT", F::Count}, {"SUM", F::Sum}, {"AVG", F::Avg}, {"MIN", F::Min}, {"MAX", F::Max}, {"COLLECT", F::Collect},
  };
  for (const auto& [text, f] : kNames) {
    if (ascii_iequal(name, text)) return f;
  }
  return std::nullopt;
}

bool contains_aggregate(const ast::Expression& e) {
  if (const auto* call = std::get_if<ast::Expression::FunctionCall>(&e.node)) return aggregate_function(call->name).has_value();
  if (const auto* b = std::get_if<ast::Expression::Binary>(&e.node)) return contains_aggregate(*b->left) || contains_aggregate(*b->right);
  if (const auto* u = std::get_if<ast::Expression::Unary>(&e.node)) return contains_aggregate(*u->operand);
  return false;
}

Result<LogicalOperator> translate(std::string_view text) {
  ast::Statement statement = KORVANE_TRY(korvane_adapters::query::gql::parser::Parser(text).parse());
  return GqlTranslator().translate_statement(std::move(statement));
}

Result<LogicalOperator> GqlTranslator::translate_statement(ast::Statement&& statement) {
  if (auto* query = std::get_if<ast::QueryStatement>(&statement)) return translate_query(std::move(*query));
  if (std::holds_alternative<ast::SchemaStatement>(statement)) return plan::unsupported(std::string(kSchemaUnsupported));
  auto& modification = std::get<ast::DataModificationStatement>(statement);
  if (auto* insert = std::get_if<ast::InsertStatement>(&modification)) return translate_insert(std::move(*insert));
  if (auto* del = std::get_if<ast::DeleteStatement>(&modification)) return translate_delete(std::move(*del));
  return translate_set(std::move(std::get<ast::SetStatement>(modification)));
}

// ---- queries ----

Result<LogicalOperator> GqlTranslator::translate_query(ast::QueryStatement&& query) {
  OperatorBox plan;  // none yet: the plan starts as Empty
  Scope scope;
  auto& clauses = query.match_clauses;
  size_t next = 0;
  // Adds the clauses up to `end`; `where` goes with the last of them.
  const auto add_clauses_up_to = [&](size_t end, std::optional<ast::Expression>* where) -> Status {
    end = std::clamp(end, next, clauses.size());
    for (; next < end; ++next) KORVANE_TRY(add_match_clause(plan, scope, std::move(clauses[next]), next + 1 == end ? where : nullptr));
    return {};
  };

  KORVANE_TRY(add_clauses_up_to(query.with_clauses.empty() ? clauses.size() : query.with_clauses[0].match_clauses_before,
                                &query.where_clause));
  if (query.where_clause) {  // no MATCH clause before it (a tree not made by the parser)
    LogicalExpression predicate = KORVANE_TRY(translate_expression(std::move(*query.where_clause)));
    plan = filter(std::move(predicate), or_empty(std::move(plan)));
  }
  for (ast::WithClause& with : query.with_clauses) {
    KORVANE_TRY(add_clauses_up_to(with.match_clauses_before, nullptr));
    plan::ProjectOp project;
    project.projections.reserve(with.items.size());
    for (ast::ReturnItem& item : with.items) {
      LogicalExpression e = KORVANE_TRY(translate_expression(std::move(item.expression)));
      project.projections.push_back({std::move(e), std::move(item.alias)});
    }
    project.input = or_empty(std::move(plan));
    plan = plan::box(std::move(project));
    // After a WITH only what it carries and its aliases are bound.
    scope = Scope();
    for (const plan::Projection& item : plan->get_if<plan::ProjectOp>()->projections) {
      if (item.alias) {
        scope.insert(*item.alias);
      } else if (const auto carried = optimizer::carried_variable(item); !carried.empty()) {
        scope.insert(carried);
      }
    }
    if (with.where_clause) {
      LogicalExpression predicate = KORVANE_TRY(translate_expression(std::move(*with.where_clause)));
      plan = filter(std::move(predicate), std::move(plan));
    }
    if (with.distinct) plan = plan::box(plan::DistinctOp{std::move(plan)});
  }
  KORVANE_TRY(add_clauses_up_to(clauses.size(), nullptr));
  plan = or_empty(std::move(plan));
  KORVANE_TRY(translate_return(plan, std::move(query.return_clause)));
  return std::move(*plan);
}

Status GqlTranslator::add_match_clause(OperatorBox& plan, Scope& scope, ast::MatchClause&& clause,
                                       std::optional<ast::Expression>* where) {
  MatchPlan m = KORVANE_TRY(translate_match(std::move(clause.patterns)));
  if (where && *where) {
    KORVANE_TRY(add_filter(m.filters, std::move(**where)));
    where->reset();
  }
  return attach_clause(plan, scope, std::move(m), clause.optional);
}

Status GqlTranslator::add_filter(std::vector<LogicalExpression>& filters, ast::Expression&& e) {
  filters.push_back(KORVANE_TRY(translate_expression(std::move(e))));
  return {};
}

// The clause's names are views into its plan: its nodes stay where they are while boxes move.
Status GqlTranslator::attach_clause(OperatorBox& plan, Scope& scope, MatchPlan&& m, bool optional) {
  NameSet right;
  Optimizer::collect_output_variables_recursive(*m.plan, right);
  if (!optional || !plan) {
    plan = plan ? join_on_shared(std::move(plan), std::move(m.plan), right, scope) : std::move(m.plan);
    for (std::string_view n : right.names()) scope.insert(n);
    for (LogicalExpression& f : m.filters) plan = filter(std::move(f), std::move(plan));
    return {};
  }
  // An OPTIONAL MATCH: its restrictions and its WHERE filter the optional side, so that a left
  // row without a passing match keeps its nulls. They can do so only over the names that side
  // binds; one naming a variable bound only before the clause would need a join condition.
  for (const LogicalExpression& f : m.filters) {
    NameSet direct;
    NameSet from_subqueries;
    Optimizer::collect_variables(f, direct, &from_subqueries);
    const auto outer_only = [&](std::string_view n) { return scope.contains(n) && !right.contains(n); };
    if (std::any_of(direct.names().begin(), direct.names().end(), outer_only) ||
        std::any_of(from_subqueries.names().begin(), from_subqueries.names().end(), outer_only)) {
      return plan::unsupported(std::string(kOptionalOuterFilter));
    }
  }
  OperatorBox side = std::move(m.plan);
  for (LogicalExpression& f : m.filters) side = filter(std::move(f), std::move(side));
  plan = plan::box(plan::LeftJoinOp{std::move(plan), std::move(side), std::nullopt});
  for (std::string_view n : right.names()) scope.insert(n);
  return {};
}

Result<MatchPlan> GqlTranslator::translate_match(std::vector<ast::Pattern>&& patterns) {
  if (patterns.empty()) return internal(std::string(kEmptyMatch));
  MatchPlan out;
  Scope clause;  // the variables of the patterns joined so far
  for (ast::Pattern& pattern : patterns) {
    OperatorBox chain = KORVANE_TRY(translate_pattern(std::move(pattern), out.filters));
    NameSet names;
    Optimizer::collect_output_variables_recursive(*chain, names);
    out.plan = out.plan ? join_on_shared(std::move(out.plan), std::move(chain), names, clause) : std::move(chain);
    for (std::string_view n : names.names()) clause.insert(n);
  }
  return out;
}

// One pattern: a scan of its start node and an expansion per edge step, with each node's
// restrictions as filters right over the operator that binds it.
Result<OperatorBox> GqlTranslator::translate_pattern(ast::Pattern&& pattern, std::vector<LogicalExpression>& deferred) {
  auto* path = std::get_if<ast::PathPattern>(&pattern);
  ast::NodePattern& start = path ? path->start : std::get<ast::NodePattern>(pattern);
  NameSet names;       // the variables of the chain so far (views into its nodes)
  NameSet edge_names;  // those of them that name edges
  OperatorBox plan;

  // A restriction stays with the chain when it names nothing outside it.
  const auto place = [&](LogicalExpression restriction) {
    NameSet direct;
    NameSet from_subqueries;
    Optimizer::collect_variables(restriction, direct, &from_subqueries);
    const auto in_chain = [&](std::string_view n) { return names.contains(n); };
    if (from_subqueries.empty() && std::all_of(direct.names().begin(), direct.names().end(), in_chain)) {
      plan = filter(std::move(restriction), std::move(plan));
    } else {
      deferred.push_back(std::move(restriction));
    }
  };
  const auto restrict = [&](const std::string& var, ast::NodePattern& node, size_t first_label) -> Status {
    for (size_t i = first_label; i < node.labels.size(); ++i) {
      std::vector<LogicalExpression> args(2);
      args[0] = variable(var);
      args[1] = X::Literal{Value::string(node.labels[i])};
      place(X::FunctionCall{"haslabel", std::move(args)});
    }
    for (auto& [key, value] : node.properties) {
      LogicalExpression v = KORVANE_TRY(translate_expression(std::move(value)));
      place(binary(X::Property{var, std::move(key)}, plan::BinaryOp::Eq, std::move(v)));
    }
    return {};
  };

  std::optional<std::string> label;
  if (!start.labels.empty()) label = start.labels[0];
  plan = plan::box(plan::NodeScanOp{start.variable ? std::move(*start.variable) : fresh_name(), std::move(label), nullptr});
  const std::string* current = &plan->get_if<plan::NodeScanOp>()->variable;
  names.insert(*current);
  KORVANE_TRY(restrict(*current, start, 1));
  if (!path) return plan;

  for (ast::EdgePattern& edge : path->edges) {
    if (edge.types.size() > 1) return plan::unsupported(std::string(kMultipleEdgeTypes));
    // A variable already bound in this path is the same element: the step binds a fresh name
    // and a filter ties it to the first.
    std::vector<LogicalExpression> ties;
    // A name of the other kind is left as it is, for the binder to refuse.
    const auto distinct_name = [&](std::string name, bool edge) {
      if (!names.contains(name) || edge_names.contains(name) != edge) return name;
      std::string renamed = fresh_name();
      ties.push_back(binary(variable(renamed), plan::BinaryOp::Eq, variable(std::move(name))));
      return renamed;
    };
    plan::ExpandOp expand{*current, {}, std::nullopt, static_cast<plan::ExpandDirection>(edge.direction), std::nullopt, 1, 1, nullptr};
    expand.to_variable = distinct_name(edge.target.variable ? std::move(*edge.target.variable) : fresh_name(), false);
    if (edge.variable) expand.edge_variable = distinct_name(std::move(*edge.variable), true);
    if (!edge.types.empty()) expand.edge_type = std::move(edge.types[0]);
    expand.input = std::move(plan);
    plan = plan::box(std::move(expand));
    const auto& e = *plan->get_if<plan::ExpandOp>();
    names.insert(e.to_variable);
    if (e.edge_variable) {
      names.insert(*e.edge_variable);
      edge_names.insert(*e.edge_variable);
    }
    current = &e.to_variable;
    for (LogicalExpression& tie : ties) plan = filter(std::move(tie), std::move(plan));
    KORVANE_TRY(restrict(*current, edge.target, 0));
  }
  return plan;
}

// ---- RETURN ----

Status GqlTranslator::translate_return(OperatorBox& plan, ast::ReturnClause&& clause) {
  if (std::any_of(clause.items.begin(), clause.items.end(), [](const ast::ReturnItem& i) { return contains_aggregate(i.expression); })) {
    return translate_aggregating_return(plan, std::move(clause));
  }
  if (clause.order_by) {
    plan::SortOp sort;
    sort.keys.reserve(clause.order_by->items.size());
    for (ast::OrderByItem& item : clause.order_by->items) {
      LogicalExpression key = KORVANE_TRY(translate_expression(std::move(item.expression)));
      sort.keys.push_back({std::move(key), item.descending ? plan::SortOrder::Descending : plan::SortOrder::Ascending});
    }
    sort.input = std::move(plan);
    plan = plan::box(std::move(sort));
  }
  KORVANE_TRY(add_paging(plan, clause));
  plan::ReturnOp ret;
  ret.items.reserve(clause.items.size());
  for (ast::ReturnItem& item : clause.items) {
    LogicalExpression e = KORVANE_TRY(translate_expression(std::move(item.expression)));
    ret.items.push_back({std::move(e), std::move(item.alias)});
  }
  ret.distinct = clause.distinct;
  ret.input = std::move(plan);
  plan = plan::box(std::move(ret));
  return {};
}

// Top-level aggregate calls become aggregates, every other item a grouping key (its alias is
// not kept). DISTINCT changes nothing: the grouping keys already make every row distinct.
Status GqlTranslator::translate_aggregating_return(OperatorBox& plan, ast::ReturnClause&& clause) {
  plan::AggregateOp agg;
  std::vector<std::optional<std::string>> key_aliases;
  key_aliases.reserve(clause.items.size());
  std::vector<ItemOutput> items;
  items.reserve(clause.items.size());
  for (ast::ReturnItem& item : clause.items) {
    auto* call = std::get_if<ast::Expression::FunctionCall>(&item.expression.node);
    const auto function = call ? aggregate_function(call->name) : std::nullopt;
    if (!function) {
      LogicalExpression key = KORVANE_TRY(translate_expression(std::move(item.expression)));
      items.push_back({false, agg.group_by.size(), nullptr});
      agg.group_by.push_back(std::move(key));
      key_aliases.push_back(std::move(item.alias));
      continue;
    }
    if (call->args.size() > 1) return internal("Aggregate function " + call->name + " takes at most one argument");
    plan::AggregateExpr a{*function, std::nullopt, false, std::move(item.alias)};
    if (!call->args.empty()) a.expression = KORVANE_TRY(translate_expression(std::move(call->args[0])));
    items.push_back({true, agg.aggregates.size(), nullptr});
    agg.aggregates.push_back(std::move(a));
  }
  for (ItemOutput& o : items) o.alias = o.aggregate ? &agg.aggregates[o.index].alias : &key_aliases[o.index];

  plan::SortOp sort;
  if (clause.order_by) {
    for (ast::OrderByItem& item : clause.order_by->items) {
      LogicalExpression key = KORVANE_TRY(translate_expression(std::move(item.expression)));
      std::string column = KORVANE_TRY(order_column(key, agg, items));
      sort.keys.push_back({variable(std::move(column)), item.descending ? plan::SortOrder::Descending : plan::SortOrder::Ascending});
    }
  }
  agg.input = std::move(plan);
  plan = plan::box(std::move(agg));
  if (!sort.keys.empty()) {
    sort.input = std::move(plan);
    plan = plan::box(std::move(sort));
  }
  return add_paging(plan, clause);
}

Status GqlTranslator::add_paging(OperatorBox& plan, ast::ReturnClause& clause) {
  if (clause.skip) {
    const LogicalExpression e = KORVANE_TRY(translate_expression(std::move(*clause.skip)));
    plan::RowCount count = KORVANE_TRY(row_count(e, plan::PagingClause::Skip));
    plan = plan::box(plan::SkipOp{std::move(count), std::move(plan)});
  }
  if (clause.limit) {
    const LogicalExpression e = KORVANE_TRY(translate_expression(std::move(*clause.limit)));
    plan::RowCount count = KORVANE_TRY(row_count(e, plan::PagingClause::Limit));
    plan = plan::box(plan::LimitOp{std::move(count), std::move(plan)});
  }
  return {};
}

// ---- INSERT, DELETE, SET ----

Result<LogicalOperator> GqlTranslator::translate_insert(ast::InsertStatement&& insert) {
  if (insert.patterns.empty()) return internal(std::string(kEmptyInsert));
  OperatorBox plan;
  plan::ReturnOp ret;
  for (ast::Pattern& pattern : insert.patterns) {
    auto* node = std::get_if<ast::NodePattern>(&pattern);
    if (!node) return plan::unsupported(std::string(kPathInsert));
    plan::CreateNodeOp create;
    // Each pattern creates a node of its own: a name given twice would stand for two nodes, and
    // the result would hold two columns of that name, one hiding the other.
    if (node->variable) {
      for (const plan::ReturnItem& item : ret.items) {
        if (const auto* v = item.expression.get_if<X::Variable>(); v && v->name == *node->variable) {
          return internal("Variable '" + *node->variable + "' names two nodes in one INSERT");
        }
      }
    }
    create.variable = node->variable ? std::move(*node->variable) : fresh_name();
    create.labels = std::move(node->labels);
    create.properties.reserve(node->properties.size());
    for (auto& [key, value] : node->properties) {
      LogicalExpression v = KORVANE_TRY(translate_expression(std::move(value)));
      create.properties.emplace_back(std::move(key), std::move(v));
    }
    ret.items.push_back({variable(create.variable), std::nullopt});
    // Every pattern after the first creates its node over the creations before it.
    create.input = std::move(plan);
    plan = plan::box(std::move(create));
  }
  ret.input = std::move(plan);
  return LogicalOperator(std::move(ret));
}

// DELETE without MATCH works on every node the scan sees.
Result<LogicalOperator> GqlTranslator::translate_delete(ast::DeleteStatement&& del) {
  if (del.variables.empty()) return internal(std::string(kDeleteNeedsVariable));
  OperatorBox plan = plan::box(plan::NodeScanOp{del.variables[0], std::nullopt, nullptr});
  for (std::string& name : del.variables) plan = plan::box(plan::DeleteNodeOp{std::move(name), std::move(plan)});
  return std::move(*plan);
}

Result<LogicalOperator> GqlTranslator::translate_set(ast::SetStatement&& set) {
  if (set.assignments.empty()) return internal(std::string(kSetNeedsAssignment));
  const std::string target = set.assignments[0].variable;
  plan::SetPropertyOp op{target, {}, false, plan::box(plan::NodeScanOp{target, std::nullopt, nullptr})};
  for (ast::PropertyAssignment& a : set.assignments) {
    if (a.variable != target) continue;
    LogicalExpression v = KORVANE_TRY(translate_expression(std::move(a.value)));
    op.properties.emplace_back(std::move(a.property), std::move(v));
  }
  return LogicalOperator(std::move(op));
}

// ---- subqueries and expressions ----

Result<LogicalOperator> GqlTranslator::translate_subquery_to_operator(ast::QueryStatement&& query) {
  OperatorBox plan;
  KORVANE_TRY(translate_subquery_into(std::move(query), plan));
  return std::move(*plan);
}

// The clauses of an EXISTS body, joined like a query's; then its WHERE. Always leaves a plan.
Status GqlTranslator::translate_subquery_into(ast::QueryStatement&& query, OperatorBox& plan) {
  Scope scope;
  auto& clauses = query.match_clauses;
  for (size_t i = 0; i < clauses.size(); ++i) {
    KORVANE_TRY(add_match_clause(plan, scope, std::move(clauses[i]), i + 1 == clauses.size() ? &query.where_clause : nullptr));
  }
  plan = or_empty(std::move(plan));
  if (query.where_clause) {
    LogicalExpression predicate = KORVANE_TRY(translate_expression(std::move(*query.where_clause)));
    plan = filter(std::move(predicate), std::move(plan));
  }
  return {};
}

Result<LogicalExpression> GqlTranslator::translate_expression(ast::Expression&& e) {
  LogicalExpression out;
  expression(std::move(e), out);
  if (error_) return take_error();
  return out;
}

std::unexpected<Error> GqlTranslator::take_error() {
  Error error = std::move(*error_);
  error_.reset();
  return korvane_common::fail(std::move(error));
}

// Binary and unary operators form the long chains, so they recurse here with boxes allocated
// up front and nothing else on the frame; every other form goes through other_expression.
void GqlTranslator::expression(ast::Expression&& e, LogicalExpression& out) {
  if (error_) return;
  if (auto* x = std::get_if<ast::Expression::Binary>(&e.node)) {
    auto left = std::make_unique<LogicalExpression>();
    auto right = std::make_unique<LogicalExpression>();
    expression(std::move(*x->left), *left);
    expression(std::move(*x->right), *right);
    out.node.emplace<X::Binary>(std::move(left), binary_op(x->op), std::move(right));
    return;
  }
  if (auto* x = std::get_if<ast::Expression::Unary>(&e.node)) {
    auto operand = std::make_unique<LogicalExpression>();
    expression(std::move(*x->operand), *operand);
    out.node.emplace<X::Unary>(static_cast<plan::UnaryOp>(x->op), std::move(operand));  // codes 0 and 1 agree
    plan::fold_constant(out);
    return;
  }
  other_expression(std::move(e), out);
}

// Calls and lists nest (as deep as the parser allows); their elements recurse through expression.
void GqlTranslator::other_expression(ast::Expression&& e, LogicalExpression& out) {
  const auto list = [&](std::vector<ast::Expression>& in) {
    std::vector<LogicalExpression> items(in.size());
    for (size_t i = 0; i < in.size(); ++i) expression(std::move(in[i]), items[i]);
    return items;
  };
  if (auto* x = std::get_if<ast::Expression::FunctionCall>(&e.node)) {
    out.node.emplace<X::FunctionCall>(std::move(x->name), list(x->args));
  } else if (auto* x = std::get_if<ast::Expression::List>(&e.node)) {
    out.node.emplace<X::List>(list(x->elements));
    plan::fold_constant(out);
  } else {
    leaf_expression(std::move(e), out);
  }
}

void GqlTranslator::exists_expression(ast::QueryStatement&& query, LogicalExpression& out) {
  OperatorBox plan;
  Status status = translate_subquery_into(std::move(query), plan);
  if (!status) {
    error_ = std::move(status.error());
    return;
  }
  out.node.emplace<X::ExistsSubquery>(std::move(plan));
}

// Literals, names, CASE and EXISTS.
void GqlTranslator::leaf_expression(ast::Expression&& e, LogicalExpression& out) {
  std::visit(
      [&](auto& x) {
        using T = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ast::Literal>) {
          switch (x.index()) {
            case 0: out = X::Literal{Value::null()}; break;
            case 1: out = X::Literal{Value::boolean(std::get<bool>(x))}; break;
            case 2: out = X::Literal{Value::int64(std::get<int64_t>(x))}; break;
            case 3: out = X::Literal{Value::float64(std::get<double>(x))}; break;
            default: out = X::Literal{Value::string(std::get<std::string>(x))}; break;
          }
        } else if constexpr (std::is_same_v<T, ast::Expression::Variable>) {
          out = X::Variable{std::move(x.name)};
        } else if constexpr (std::is_same_v<T, ast::Expression::Parameter>) {
          out = X::Parameter{std::move(x.name)};
        } else if constexpr (std::is_same_v<T, ast::Expression::PropertyAccess>) {
          out = X::Property{std::move(x.variable), std::move(x.property)};
        } else if constexpr (std::is_same_v<T, ast::Expression::Case>) {
          X::Case c;
          if (x.operand) expression(std::move(**x.operand), *(c.operand = std::make_unique<LogicalExpression>()));
          c.when_clauses.resize(x.when_clauses.size());
          for (size_t i = 0; i < x.when_clauses.size(); ++i) {
            expression(std::move(x.when_clauses[i].condition), c.when_clauses[i].first);
            expression(std::move(x.when_clauses[i].result), c.when_clauses[i].second);
          }
          if (x.else_clause) expression(std::move(**x.else_clause), *(c.else_clause = std::make_unique<LogicalExpression>()));
          out = std::move(c);
        } else if constexpr (std::is_same_v<T, ast::Expression::ExistsSubquery>) {
          exists_expression(std::move(*x.query), out);
        }
      },
      e.node);
}

}  // namespace korvane_engine::query::gql_translator
