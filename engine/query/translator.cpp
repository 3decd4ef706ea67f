#include "engine/query/translator.hpp"

#include <algorithm>

#include "adapters/query/gql/parser.hpp"
#include "common/utils/hash.hpp"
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

// Which output column of an aggregating RETURN or WITH each item became.
struct ItemOutput {
  bool aggregate;
  size_t index;  // into group_by or aggregates
  const std::optional<std::string>* alias;
};

// The aggregation of a RETURN or WITH with aggregates, and what became of each item (their
// aliases point into `op` and `key_aliases`, whose elements stay in place).
struct Aggregation {
  plan::AggregateOp op;
  std::vector<std::optional<std::string>> key_aliases;
  std::vector<ItemOutput> items;
};

std::string fresh_name() {
  return "_anon_" + std::to_string(rand_id::COUNTER.fetch_add(1, std::memory_order_relaxed));
}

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

bool same_aggregate(const plan::AggregateExpr& a, plan::AggregateFunction f, const LogicalExpression* arg) {
  return a.function == f && (a.expression ? arg && plan::same_expression(*a.expression, *arg) : !arg);
}

[[gnu::cold]] std::unexpected<Error> semantic(std::string message) {
  return korvane_common::fail(Error::query(korvane_common::QueryError{korvane_common::QueryErrorKind::Semantic, std::move(message),
                                                                      std::nullopt, std::nullopt, std::nullopt}));
}

// One output column of a RETURN or WITH: its name and what computes it (an expression, or an
// aggregate of an aggregation).
struct OutputColumn {
  std::string name;
  const LogicalExpression* expression;
  const plan::AggregateExpr* aggregate;
};

// The column of an item: named by its alias, else by its text. Only variables, properties and
// literals have their final name here; a parameter is named by its value once substituted, and
// any other expression is refused by the planner, so those are left unnamed (and unchecked).
OutputColumn item_column(const LogicalExpression& e, const std::optional<std::string>& alias) {
  if (alias) return {*alias, &e, nullptr};
  if (e.is<X::Variable>() || e.is<X::Property>() || e.is<X::Literal>()) return {plan::expression_to_string(e), &e, nullptr};
  return {{}, &e, nullptr};
}

// Rows come back keyed by column name, so two columns of one name would leave one value
// unseen. The same computation written twice holds one value and is let through. A few columns
// are compared pairwise; many go through a map from name to the first column of that name.
Status check_column_names(const std::vector<OutputColumn>& columns, std::string_view clause) {
  const auto same_value = [](const OutputColumn& a, const OutputColumn& b) {
    if (a.expression && b.expression) return plan::same_expression(*a.expression, *b.expression);
    return a.aggregate && b.aggregate &&
           same_aggregate(*a.aggregate, b.aggregate->function, b.aggregate->expression ? &*b.aggregate->expression : nullptr);
  };
  const auto twice = [&](const OutputColumn& a) {
    return semantic("Column name '" + a.name + "' appears twice in " + std::string(clause) + "; give the items distinct aliases");
  };
  constexpr size_t kPairwiseLimit = 16;
  if (columns.size() <= kPairwiseLimit) {
    for (size_t i = 0; i < columns.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (!columns[i].name.empty() && columns[i].name == columns[j].name && !same_value(columns[i], columns[j])) {
          return twice(columns[i]);
        }
      }
    }
    return {};
  }
  korvane_common::FlatMap<std::string_view, size_t, korvane_common::SeededStringHash> first;
  first.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name.empty()) continue;
    const auto [it, inserted] = first.try_emplace(columns[i].name, i);
    if (!inserted && !same_value(columns[i], columns[it->second])) return twice(columns[i]);
  }
  return {};
}

// The output columns of an aggregation: grouping keys first, then aggregates.
std::vector<OutputColumn> aggregate_columns(const plan::AggregateOp& agg) {
  std::vector<OutputColumn> columns;
  columns.reserve(agg.group_by.size() + agg.aggregates.size());
  for (const LogicalExpression& key : agg.group_by) columns.push_back(item_column(key, std::nullopt));
  for (const plan::AggregateExpr& a : agg.aggregates) columns.push_back({plan::aggregate_column_name(a), nullptr, &a});
  return columns;
}

// After an aggregation only its output columns are rows' values.
[[gnu::cold]] std::unexpected<Error> not_returned(std::string_view name) {
  return semantic("Variable '" + std::string(name) +
                  "' is not returned: after an aggregation ORDER BY takes the aliases, the grouping keys and the "
                  "aggregates, and properties of returned variables");
}

// The sort key an ORDER BY key of an aggregating RETURN stands for: an alias of a RETURN item,
// a grouping key written again, or an aggregate written again become a reference to that
// column by name; a property of a variable that is a grouping key (or an alias of one) reads
// that property of the key's column. Column names are unique (check_column_names), unless two
// columns compute the same value.
Result<LogicalExpression> order_key(const LogicalExpression& key, const plan::AggregateOp& agg, const std::vector<ItemOutput>& items) {
  const size_t groups = agg.group_by.size();
  std::optional<size_t> target;  // group keys first, then aggregates
  const auto position = [&](const ItemOutput& o) { return o.aggregate ? groups + o.index : o.index; };
  const auto aliased = [&](std::string_view name) -> const ItemOutput* {
    for (const ItemOutput& o : items) {
      if (*o.alias == name) return &o;
    }
    return nullptr;
  };
  if (const auto* v = key.get_if<X::Variable>()) {
    if (const ItemOutput* o = aliased(v->name)) target = position(*o);
  }
  for (size_t i = 0; !target && i < groups; ++i) {
    if (plan::same_expression(key, agg.group_by[i])) target = i;
  }
  if (const auto* call = key.get_if<X::FunctionCall>(); !target && call && call->args.size() <= 1) {
    if (const auto f = aggregate_function(call->name)) {
      const LogicalExpression* arg = call->args.empty() ? nullptr : &call->args[0];
      for (size_t j = 0; !target && j < agg.aggregates.size(); ++j) {
        if (same_aggregate(agg.aggregates[j], *f, arg)) target = groups + j;
      }
    }
  }
  if (target) {
    return variable(*target < groups ? plan::expression_to_string(agg.group_by[*target])
                                     : plan::aggregate_column_name(agg.aggregates[*target - groups]));
  }
  if (const auto* p = key.get_if<X::Property>()) {
    // The variable's column: a grouping key aliased to the name, else the grouping key itself.
    const ItemOutput* o = aliased(p->variable);
    const LogicalExpression* column = o && !o->aggregate ? &agg.group_by[o->index] : nullptr;
    for (size_t i = 0; !o && !column && i < groups; ++i) {
      if (const auto* v = agg.group_by[i].get_if<X::Variable>(); v && v->name == p->variable) column = &agg.group_by[i];
    }
    if (const auto* v = column ? column->get_if<X::Variable>() : nullptr) return X::Property{v->name, p->property};
    return not_returned(p->variable);
  }
  if (const auto* v = key.get_if<X::Variable>()) return not_returned(v->name);
  return plan::unsupported_expression("Unsupported ORDER BY expression: ", key, "",
                                      "after aggregation ORDER BY takes the returned variables, properties and aggregates");
}

// " in item 2": the place of the n-th (from 0) of a clause's items, as the planner's refusals
// name it.
std::string place_of(std::string_view what, size_t index) { return " in " + std::string(what) + " " + std::to_string(index + 1); }

// An ORDER BY key of a RETURN without aggregates, with the names of RETURN aliases replaced by
// what the items compute (the sort runs before the projection). Null: the key is a constant and
// orders nothing. A key naming the alias of an item the projection refuses gets that item's
// refusal, and any other key naming an alias the refusal of what ORDER BY takes: once replaced,
// the alias would be unbound below the projection, and the binder would call it undefined.
Result<std::optional<LogicalExpression>> resolve_aliases(LogicalExpression key, size_t index, const std::vector<plan::ReturnItem>& items) {
  const auto item_for = [&](std::string_view name) -> const plan::ReturnItem* {
    for (const plan::ReturnItem& item : items) {
      if (item.alias && *item.alias == name) return &item;
    }
    return nullptr;
  };
  const auto refused_item = [&](const plan::ReturnItem& item) {
    return plan::unsupported_expression("Unsupported RETURN expression: ", item.expression,
                                        place_of("item", static_cast<size_t>(&item - items.data())),
                                        "RETURN takes variables, their properties and constants");
  };
  const auto computed = [](const LogicalExpression& e) {
    return e.is<X::Variable>() || e.is<X::Property>() || e.is<X::Literal>() || e.is<X::Parameter>();
  };
  if (const auto* v = key.get_if<X::Variable>()) {
    const plan::ReturnItem* item = item_for(v->name);
    if (!item) return std::optional<LogicalExpression>(std::move(key));
    if (const auto* w = item->expression.get_if<X::Variable>()) return std::optional<LogicalExpression>(variable(w->name));
    if (const auto* p = item->expression.get_if<X::Property>()) {
      return std::optional<LogicalExpression>(X::Property{p->variable, p->property});
    }
    if (item->expression.is<X::Literal>() || item->expression.is<X::Parameter>()) return std::optional<LogicalExpression>();
    return refused_item(*item);
  }
  if (const auto* p = key.get_if<X::Property>()) {
    const plan::ReturnItem* item = item_for(p->variable);
    if (const auto* w = item ? item->expression.get_if<X::Variable>() : nullptr) {
      return std::optional<LogicalExpression>(X::Property{w->name, p->property});
    }
    if (item && !computed(item->expression)) return refused_item(*item);
    return std::optional<LogicalExpression>(std::move(key));
  }
  NameSet names;
  Optimizer::collect_variables(key, names, nullptr);
  for (std::string_view n : names.names()) {
    if (const plan::ReturnItem* item = item_for(n)) {
      if (!computed(item->expression)) return refused_item(*item);
      return plan::unsupported_expression("Unsupported ORDER BY expression: ", key, place_of("key", index),
                                          "ORDER BY takes variables and their properties");
    }
  }
  return std::optional<LogicalExpression>(std::move(key));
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
  return GqlTranslator(text).translate_statement(std::move(statement));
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
    KORVANE_TRY(translate_with_items(plan, std::move(with.items)));
    // After a WITH only what it carries and its aliases are bound. An item holds a node or an
    // edge only when it is a variable that held one before the WITH.
    Scope items;
    NameSet values;
    NameSet nodes;
    NameSet edges;
    for (const plan::Projection& item : plan->get_if<plan::ProjectOp>()->projections) {
      std::string_view name = item.alias ? std::string_view(*item.alias) : optimizer::carried_variable(item);
      if (name.empty()) continue;
      items.insert(name);
      const auto* v = item.expression.get_if<X::Variable>();
      if (!v || !scope.contains(v->name) || values_.contains(v->name)) {
        values.insert(name);
      } else if (nodes_.contains(v->name)) {
        nodes.insert(name);
      } else if (edges_.contains(v->name)) {
        edges.insert(name);
      }
    }
    scope = std::move(items);
    values_ = std::move(values);
    nodes_ = std::move(nodes);
    edges_ = std::move(edges);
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

// A WITH's items as a projection, whose aliases the later clauses see. With aggregates, the
// projection is over the aggregation and names its columns (the grouping keys keep their
// aliases here), so that the later clauses see what the items list, in their order.
Status GqlTranslator::translate_with_items(OperatorBox& plan, std::vector<ast::ReturnItem>&& items) {
  const bool aggregating =
      std::any_of(items.begin(), items.end(), [](const ast::ReturnItem& i) { return contains_aggregate(i.expression); });
  plan::ProjectOp project;
  project.projections.reserve(items.size());
  std::vector<OutputColumn> columns;
  columns.reserve(items.size());
  if (!aggregating) {
    for (ast::ReturnItem& item : items) {
      LogicalExpression e = KORVANE_TRY(translate_expression(std::move(item.expression)));
      project.projections.push_back({std::move(e), std::move(item.alias)});
    }
    for (const plan::Projection& p : project.projections) columns.push_back(item_column(p.expression, p.alias));
    KORVANE_TRY(check_column_names(columns, "WITH"));
    project.input = or_empty(std::move(plan));
    plan = plan::box(std::move(project));
    return {};
  }
  Aggregation a;
  KORVANE_TRY(translate_aggregation(std::move(items), "WITH", a));
  for (const ItemOutput& o : a.items) {
    if (o.aggregate) {
      const plan::AggregateExpr& e = a.op.aggregates[o.index];
      columns.push_back({plan::aggregate_column_name(e), nullptr, &e});
    } else {
      columns.push_back(item_column(a.op.group_by[o.index], *o.alias));
    }
  }
  KORVANE_TRY(check_column_names(columns, "WITH"));
  for (size_t i = 0; i < columns.size(); ++i) {
    const ItemOutput& o = a.items[i];
    std::string column = o.aggregate ? columns[i].name : plan::expression_to_string(a.op.group_by[o.index]);
    project.projections.push_back({variable(std::move(column)), o.aggregate ? std::nullopt : std::move(a.key_aliases[o.index])});
  }
  a.op.input = or_empty(std::move(plan));
  project.input = plan::box(std::move(a.op));
  plan = plan::box(std::move(project));
  return {};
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

  KORVANE_TRY(check_element(start.variable, plan::ElementUse::Node, start.variable_span));
  std::optional<std::string> label;
  if (!start.labels.empty()) label = start.labels[0];
  plan = plan::box(plan::NodeScanOp{start.variable ? std::move(*start.variable) : fresh_name(), std::move(label), nullptr});
  const std::string* current = &plan->get_if<plan::NodeScanOp>()->variable;
  names.insert(*current);
  nodes_.insert(*current);
  KORVANE_TRY(restrict(*current, start, 1));
  if (!path) return plan;

  for (ast::EdgePattern& edge : path->edges) {
    if (edge.types.size() > 1) return plan::unsupported(std::string(kMultipleEdgeTypes));
    KORVANE_TRY(check_element(edge.variable, plan::ElementUse::Edge, edge.variable_span));
    KORVANE_TRY(check_element(edge.target.variable, plan::ElementUse::Node, edge.target.variable_span));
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
    nodes_.insert(e.to_variable);
    if (e.edge_variable) {
      names.insert(*e.edge_variable);
      edge_names.insert(*e.edge_variable);
      edges_.insert(*e.edge_variable);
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
  plan::ReturnOp ret;
  ret.items.reserve(clause.items.size());
  std::vector<OutputColumn> columns;
  columns.reserve(clause.items.size());
  for (ast::ReturnItem& item : clause.items) {
    LogicalExpression e = KORVANE_TRY(translate_expression(std::move(item.expression)));
    ret.items.push_back({std::move(e), std::move(item.alias)});
  }
  for (const plan::ReturnItem& item : ret.items) columns.push_back(item_column(item.expression, item.alias));
  KORVANE_TRY(check_column_names(columns, "RETURN"));
  if (clause.order_by) {
    plan::SortOp sort;
    sort.keys.reserve(clause.order_by->items.size());
    for (ast::OrderByItem& item : clause.order_by->items) {
      const size_t index = static_cast<size_t>(&item - clause.order_by->items.data());
      LogicalExpression written = KORVANE_TRY(translate_expression(std::move(item.expression)));
      std::optional<LogicalExpression> key = KORVANE_TRY(resolve_aliases(std::move(written), index, ret.items));
      if (key) sort.keys.push_back({std::move(*key), item.descending ? plan::SortOrder::Descending : plan::SortOrder::Ascending});
    }
    if (!sort.keys.empty()) {
      sort.input = std::move(plan);
      plan = plan::box(std::move(sort));
    }
  }
  // DISTINCT keeps the first row of each value in sorted order; SKIP and LIMIT then count the
  // distinct rows.
  if (!clause.distinct) KORVANE_TRY(add_paging(plan, clause));
  ret.distinct = clause.distinct;
  ret.input = std::move(plan);
  plan = plan::box(std::move(ret));
  if (clause.distinct) KORVANE_TRY(add_paging(plan, clause));
  return {};
}

// Top-level aggregate calls become aggregates, every other item a grouping key (its alias is
// kept for ORDER BY only).
Status GqlTranslator::translate_aggregation(std::vector<ast::ReturnItem>&& items, std::string_view clause, Aggregation& out) {
  plan::AggregateOp& agg = out.op;
  out.key_aliases.reserve(items.size());
  out.items.reserve(items.size());
  for (ast::ReturnItem& item : items) {
    auto* call = std::get_if<ast::Expression::FunctionCall>(&item.expression.node);
    const auto function = call ? aggregate_function(call->name) : std::nullopt;
    if (!function) {
      LogicalExpression key = KORVANE_TRY(translate_expression(std::move(item.expression)));
      out.items.push_back({false, agg.group_by.size(), nullptr});
      agg.group_by.push_back(std::move(key));
      out.key_aliases.push_back(std::move(item.alias));
      continue;
    }
    if (call->args.size() > 1) return semantic("Aggregate function " + call->name + " takes at most one argument");
    if (!call->args.empty() && (*function == plan::AggregateFunction::Sum || *function == plan::AggregateFunction::Avg)) {
      refuse_element(call->args[0], *function == plan::AggregateFunction::Sum ? "sum()" : "avg()", false, "takes numbers");
      if (error_) return take_error();
    }
    plan::AggregateExpr a{*function, std::nullopt, false, std::move(item.alias)};
    if (!call->args.empty()) a.expression = KORVANE_TRY(translate_expression(std::move(call->args[0])));
    out.items.push_back({true, agg.aggregates.size(), nullptr});
    agg.aggregates.push_back(std::move(a));
  }
  for (ItemOutput& o : out.items) o.alias = o.aggregate ? &agg.aggregates[o.index].alias : &out.key_aliases[o.index];
  return check_column_names(aggregate_columns(agg), clause);
}

// The columns are the aggregation's (grouping keys first). DISTINCT changes nothing: the
// grouping keys already make every row distinct.
Status GqlTranslator::translate_aggregating_return(OperatorBox& plan, ast::ReturnClause&& clause) {
  Aggregation a;
  KORVANE_TRY(translate_aggregation(std::move(clause.items), "RETURN", a));
  plan::SortOp sort;
  if (clause.order_by) {
    for (ast::OrderByItem& item : clause.order_by->items) {
      LogicalExpression written = KORVANE_TRY(translate_expression(std::move(item.expression)));
      LogicalExpression key = KORVANE_TRY(order_key(written, a.op, a.items));
      sort.keys.push_back({std::move(key), item.descending ? plan::SortOrder::Descending : plan::SortOrder::Ascending});
    }
  }
  a.op.input = std::move(plan);
  plan = plan::box(std::move(a.op));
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
          return semantic("Variable '" + *node->variable + "' names two nodes in one INSERT");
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

Error GqlTranslator::semantic_at(std::string message, const korvane_common::SourceSpan& at) const {
  korvane_common::QueryError e{korvane_common::QueryErrorKind::Semantic, std::move(message), std::nullopt, std::nullopt, std::nullopt};
  if (!source_.empty()) {
    e.span = at;
    e.source = std::string(source_);
  }
  return Error::query(std::move(e));
}

Error GqlTranslator::holds_value(std::string_view variable, plan::ElementUse use, const korvane_common::SourceSpan& at) const {
  return semantic_at(plan::holds_value_message(variable, use), at);
}

std::optional<plan::ElementUse> GqlTranslator::element_kind(const ast::Expression& e) const {
  const auto* v = std::get_if<ast::Expression::Variable>(&e.node);
  if (!v) return std::nullopt;
  if (nodes_.contains(v->name)) return plan::ElementUse::Node;
  if (edges_.contains(v->name)) return plan::ElementUse::Edge;
  return std::nullopt;
}

void GqlTranslator::refuse_element(const ast::Expression& operand, std::string_view taker, bool quoted, std::string_view takes) {
  if (error_) return;
  if (const auto kind = element_kind(operand)) element_error(std::get<ast::Expression::Variable>(operand.node), *kind, taker, quoted, takes);
}

void GqlTranslator::element_error(const ast::Expression::Variable& v, plan::ElementUse kind, std::string_view taker, bool quoted,
                                  std::string_view takes) {
  std::string first;
  if (quoted) first += '\'';
  first += taker;
  if (quoted) first += '\'';
  first += ' ';
  first += takes;
  error_ = semantic_at(plan::holds_element_message(first, v.name, kind), v.span);
}

// Arithmetic takes numbers; an ordering compares two nodes (or two edges) as ORDER BY orders
// them, but never a node with a value: either would compute on the element's id.
void GqlTranslator::refuse_elements_in(const ast::Expression::Binary& b) {
  using B = ast::BinaryOp;
  switch (b.op) {
    case B::Add:
    case B::Sub:
    case B::Mul:
    case B::Div:
    case B::Mod:
      refuse_element(*b.left, plan::symbol_of(binary_op(b.op)), true, "takes numbers");
      refuse_element(*b.right, plan::symbol_of(binary_op(b.op)), true, "takes numbers");
      return;
    case B::Lt:
    case B::Le:
    case B::Gt:
    case B::Ge: {
      const auto left = element_kind(*b.left);
      const auto right = element_kind(*b.right);
      if (left == right) return;
      const bool edge = (left ? *left : *right) == plan::ElementUse::Edge;
      refuse_element(left ? *b.left : *b.right, plan::symbol_of(binary_op(b.op)), true,
                     edge ? "compares an edge only with an edge" : "compares a node only with a node");
      return;
    }
    default: return;
  }
}

Status GqlTranslator::check_element(const std::optional<std::string>& variable, plan::ElementUse use,
                                    const korvane_common::SourceSpan& at) const {
  if (variable && values_.contains(*variable)) return korvane_common::fail(holds_value(*variable, use, at));
  return {};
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
    refuse_elements_in(*x);
    if (error_) return;
    auto left = std::make_unique<LogicalExpression>();
    auto right = std::make_unique<LogicalExpression>();
    expression(std::move(*x->left), *left);
    expression(std::move(*x->right), *right);
    out.node.emplace<X::Binary>(std::move(left), binary_op(x->op), std::move(right));
    return;
  }
  if (auto* x = std::get_if<ast::Expression::Unary>(&e.node)) {
    if (x->op == ast::UnaryOp::Neg) refuse_element(*x->operand, "-", true, "takes numbers");
    if (error_) return;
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
  // What the subquery binds is seen inside it only.
  const NameSet nodes = nodes_;
  const NameSet edges = edges_;
  Status status = translate_subquery_into(std::move(query), plan);
  nodes_ = nodes;
  edges_ = edges;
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
          if (values_.contains(x.variable)) {
            error_ = holds_value(x.variable, plan::ElementUse::Properties, x.span);
            return;
          }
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
