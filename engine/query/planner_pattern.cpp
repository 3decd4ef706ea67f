// Where a pattern's chain starts. A chain (a scan, then one-hop expansions with their filters, as
// a MATCH pattern becomes once pushed down) can be walked from any of its nodes: from a middle
// node it expands toward the chain's end first, then back toward its start, against the arrows.
// Its cost is estimated from the store's node, edge and label counts: what the start's scan reads
// plus the edges each step walks, each node's filters cutting the rows where the node is bound.
// A later clause whose chain names a node the rows before it bind is walked from those rows
// instead of joined (plan_bound_expansion), unless the join is estimated cheaper. Filters are
// pure, so placing each right after the step that binds its last variable changes no answer,
// only the order of rows that no ORDER BY orders; one that may end the query (arithmetic can
// overflow) keeps the chain to its written walk, so it meets no row the written plan spares it.

#include <algorithm>

#include <boost/container/small_vector.hpp>

#include "common/utils/try.hpp"
#include "core/execution/expression/builtin_functions.hpp"
#include "engine/query/optimizer.hpp"
#include "engine/query/plan_visitor.hpp"
#include "engine/query/planner.hpp"
#include "engine/query/planner_internal.hpp"

namespace korvane_engine::query::planner {

using korvane_common::Result;
using plan::LogicalExpression;
using plan::LogicalOperator;
using X = LogicalExpression;

namespace {

// Estimated shares of rows a conjunct keeps.
constexpr double kEqualityShare = 0.01;
constexpr double kOtherShare = 0.3;
// A different start is taken only when it is estimated this much cheaper than the written one,
// so that near ties keep the order written.
constexpr double kBetterBy = 0.5;
// The estimate of a plan looks this many operators deep; below, a subtree counts as every node.
constexpr int kEstimateDepth = 64;

bool is_constant(const LogicalExpression& e) { return e.is<X::Literal>() || e.is<X::Parameter>(); }

// `v.p = constant` or `id(v) = constant`, either way round.
bool is_equality_on(const LogicalExpression& c, std::string_view v) {
  const auto* b = c.get_if<X::Binary>();
  if (!b || b->op != plan::BinaryOp::Eq) return false;
  const auto names = [&](const LogicalExpression& e) {
    if (const auto* p = e.get_if<X::Property>()) return p->variable == v;
    if (const auto* i = e.get_if<X::Id>()) return i->variable == v;
    if (const auto* call = e.get_if<X::FunctionCall>();
        call && call->args.size() == 1 && korvane_core::execution::operators::builtin_for(call->name, 1) ==
                                              korvane_core::execution::operators::Builtin::Id) {
      const auto* a = call->args[0].get_if<X::Variable>();
      return a && a->name == v;
    }
    return false;
  };
  return (names(*b->left) && is_constant(*b->right)) || (names(*b->right) && is_constant(*b->left));
}

// Whether evaluating `e` can end the query (only arithmetic can: an integer overflow), or
// might, for a form not known here.
bool may_fail(const LogicalExpression& e) {
  boost::container::small_vector<const LogicalExpression*, 16> pending{&e};
  while (!pending.empty()) {
    const LogicalExpression* x = pending.back();
    pending.pop_back();
    switch (x->kind()) {
      case X::Kind::Literal:
      case X::Kind::Parameter:
      case X::Kind::Variable:
      case X::Kind::Property:
      case X::Kind::Id: break;
      case X::Kind::Binary: {
        const auto& b = *x->get_if<X::Binary>();
        using B = plan::BinaryOp;
        const bool safe = b.op == B::Eq || b.op == B::Ne || b.op == B::Lt || b.op == B::Le || b.op == B::Gt ||
                          b.op == B::Ge || b.op == B::And || b.op == B::Or || b.op == B::Xor;
        if (!safe || !b.left || !b.right) return true;
        pending.push_back(b.left.get());
        pending.push_back(b.right.get());
        break;
      }
      case X::Kind::Unary: {
        const auto& u = *x->get_if<X::Unary>();
        if (u.op == plan::UnaryOp::Neg || !u.operand) return true;
        pending.push_back(u.operand.get());
        break;
      }
      case X::Kind::FunctionCall: {
        const auto& call = *x->get_if<X::FunctionCall>();
        namespace ops = korvane_core::execution::operators;
        const bool safe = call.name == "haslabel" || ops::builtin_for(call.name, call.args.size()) == ops::Builtin::Id;
        if (!safe) return true;
        for (const LogicalExpression& a : call.args) pending.push_back(&a);
        break;
      }
      default: return true;
    }
  }
  return false;
}

bool has_optional_match(const LogicalOperator& root) {
  boost::container::small_vector<const LogicalOperator*, 16> pending{&root};
  while (!pending.empty()) {
    const LogicalOperator* op = pending.back();
    pending.pop_back();
    if (op->is<plan::LeftJoinOp>()) return true;
    plan::for_each_input(*op, [&](const LogicalOperator& in) { pending.push_back(&in); });
  }
  return false;
}

}  // namespace

bool PatternChain::conjuncts_may_fail() const {
  return std::any_of(conjuncts.begin(), conjuncts.end(), [](const LogicalExpression* c) { return may_fail(*c); });
}

void split_conjuncts(const LogicalExpression& e, std::vector<const LogicalExpression*>& out) {
  boost::container::small_vector<const LogicalExpression*, 8> pending{&e};
  while (!pending.empty()) {
    const LogicalExpression* x = pending.back();
    pending.pop_back();
    if (const auto* b = x->get_if<X::Binary>(); b && b->op == plan::BinaryOp::And && b->left && b->right) {
      pending.push_back(b->right.get());
      pending.push_back(b->left.get());
    } else {
      out.push_back(x);
    }
  }
}

std::optional<std::string_view> tested_label(const LogicalExpression& c, std::string_view v) {
  const auto* call = c.get_if<X::FunctionCall>();
  if (!call || call->name != "haslabel" || call->args.size() != 2) return std::nullopt;
  const auto* var = call->args[0].get_if<X::Variable>();
  const auto* label = call->args[1].get_if<X::Literal>();
  if (!var || var->name != v || !label || label->value.tag() != korvane_common::Value::Tag::String) return std::nullopt;
  return label->value.as_string();
}

std::optional<PatternChain> pattern_chain(const LogicalOperator& top) {
  PatternChain chain;
  std::vector<const LogicalExpression*> filters;  // top-down
  std::vector<const plan::ExpandOp*> steps;       // top-down
  const LogicalOperator* at = &top;
  while (at) {
    if (const auto* f = at->get_if<plan::FilterOp>()) {
      filters.push_back(&f->predicate);
      at = f->input.get();
    } else if (const auto* x = at->get_if<plan::ExpandOp>()) {
      if (x->min_hops != 1 || x->max_hops != std::optional<uint32_t>(1)) return std::nullopt;
      steps.push_back(x);
      at = x->input.get();
    } else {
      break;
    }
  }
  const auto* scan = at ? at->get_if<plan::NodeScanOp>() : nullptr;
  if (!scan || scan->input) return std::nullopt;
  chain.scan = scan;
  chain.steps.assign(steps.rbegin(), steps.rend());
  chain.nodes.push_back(scan->variable);
  for (const plan::ExpandOp* x : chain.steps) {
    if (x->from_variable != chain.nodes.back()) return std::nullopt;  // not one path
    chain.nodes.push_back(x->to_variable);
  }
  // Conjuncts bottom-up, each filter's in its written order.
  for (size_t i = filters.size(); i-- > 0;) split_conjuncts(*filters[i], chain.conjuncts);
  // The chain's variables each conjunct names (others it may name are not the chain's to bind).
  chain.names.resize(chain.conjuncts.size());
  for (size_t c = 0; c < chain.conjuncts.size(); ++c) {
    optimizer::NameSet names;
    optimizer::Optimizer::collect_variables(*chain.conjuncts[c], names);
    for (std::string_view n : names.names()) chain.names[c].push_back(std::string(n));
  }
  return chain;
}

double PatternChain::node_share(size_t node, const GraphCounts& counts, std::optional<size_t> skip) const {
  double share = 1;
  const std::string_view v = nodes[node];
  for (size_t c = 0; c < conjuncts.size(); ++c) {
    if (c == skip || names[c].size() != 1 || names[c][0] != v) continue;
    if (const auto label = tested_label(*conjuncts[c], v)) {
      share *= counts.share(*label);
    } else {
      share *= is_equality_on(*conjuncts[c], v) ? kEqualityShare : kOtherShare;
    }
  }
  return share;
}

std::optional<size_t> PatternChain::id_lookup(size_t node) const {
  for (size_t c = 0; c < conjuncts.size(); ++c) {
    if (id_equality(*conjuncts[c], nodes[node])) return c;
  }
  return std::nullopt;
}

std::optional<size_t> PatternChain::start_label(size_t node) const {
  for (size_t c = 0; c < conjuncts.size(); ++c) {
    if (tested_label(*conjuncts[c], nodes[node])) return c;
  }
  return std::nullopt;
}

double PatternChain::cost_from(size_t start, std::optional<double> fed_rows, const GraphCounts& counts) const {
  double rows = 0;
  double cost = 0;
  std::optional<size_t> label_conjunct;
  if (fed_rows) {
    rows = *fed_rows;
    if (start == 0 && scan->label) rows *= counts.share(*scan->label);
  } else {
    std::optional<std::string_view> label;
    if (start == 0) {
      if (scan->label) label = *scan->label;
    } else if ((label_conjunct = start_label(start))) {
      label = tested_label(*conjuncts[*label_conjunct], nodes[start]);
    }
    rows = id_lookup(start) ? 1 : label ? counts.label(*label) : counts.nodes;
    cost = rows;
  }
  rows *= node_share(start, counts, label_conjunct);
  cost += rows;
  const double degree = counts.nodes > 0 ? counts.edges / counts.nodes : 0;
  const auto step = [&](size_t edge, size_t target) {
    // Every edge of the rows is walked; the target's filters then drop rows.
    const bool both = steps[edge]->direction == plan::ExpandDirection::Both;
    rows *= degree * (both ? 2 : 1);
    cost += rows;
    rows *= node_share(target, counts, std::nullopt);
    if (target == 0 && scan->label) rows *= counts.share(*scan->label);
  };
  for (size_t i = start; i < steps.size(); ++i) step(i, i + 1);
  for (size_t i = start; i-- > 0;) step(i, i);
  return cost;
}

size_t PatternChain::best_start(const GraphCounts& counts) const {
  size_t best = 0;
  // Walked from elsewhere, a conjunct meets rows the written walk never reaches; one that can
  // end the query must not meet more of them than as written.
  if (conjuncts_may_fail()) return best;
  const double written = cost_from(0, std::nullopt, counts);
  double best_cost = written * kBetterBy;
  for (size_t s = 1; s < nodes.size(); ++s) {
    const double c = cost_from(s, std::nullopt, counts);
    if (c < best_cost) {
      best = s;
      best_cost = c;
    }
  }
  return best;
}

plan::OperatorBox PatternChain::walk_from(size_t start) const {
  std::vector<bool> used(conjuncts.size(), false);
  optimizer::NameSet bound;
  const auto chain_binds = [&](std::string_view n) { return std::find(nodes.begin(), nodes.end(), n) != nodes.end(); };
  const auto edge_of = [&](std::string_view n) {
    return std::any_of(steps.begin(), steps.end(), [&](const plan::ExpandOp* x) { return x->edge_variable && *x->edge_variable == n; });
  };
  std::optional<std::string> label;
  if (start == 0) {
    label = scan->label;
  } else if (const std::optional<size_t> c = start_label(start)) {
    label = std::string(*tested_label(*conjuncts[*c], nodes[start]));
    used[*c] = true;
  }
  plan::OperatorBox out = plan::box(plan::NodeScanOp{std::string(nodes[start]), std::move(label), nullptr});
  bound.insert(nodes[start]);
  // Over what binds `target` (none: the start), the conjuncts all of whose chain variables are
  // bound: a label test of the target first (the expansion takes it over), then in written order.
  const auto place = [&](std::optional<std::string_view> target) {
    std::vector<LogicalExpression> parts;
    if (target && *target == nodes[0] && scan->label && start != 0) {
      std::vector<LogicalExpression> args;
      args.push_back(X::Variable{std::string(nodes[0])});
      args.push_back(X::Literal{korvane_common::Value::string(*scan->label)});
      parts.push_back(X::FunctionCall{"haslabel", std::move(args)});
    }
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t c = 0; c < conjuncts.size(); ++c) {
        if (used[c]) continue;
        const bool label_test = target && tested_label(*conjuncts[c], *target);
        if ((pass == 0) != label_test) continue;
        const bool ready = std::all_of(names[c].begin(), names[c].end(), [&](const std::string& n) {
          return bound.contains(n) || (!chain_binds(n) && !edge_of(n));
        });
        if (!ready) continue;
        used[c] = true;
        parts.push_back(plan::clone(*conjuncts[c]));
      }
    }
    if (parts.empty()) return;
    LogicalExpression predicate = std::move(parts[0]);
    for (size_t i = 1; i < parts.size(); ++i) {
      predicate = X::Binary{std::make_unique<LogicalExpression>(std::move(predicate)), plan::BinaryOp::And,
                            std::make_unique<LogicalExpression>(std::move(parts[i]))};
    }
    out = plan::box(plan::FilterOp{std::move(predicate), std::move(out)});
  };
  // An id lookup goes first, where the scan takes it over.
  if (const std::optional<size_t> c = id_lookup(start)) {
    used[*c] = true;
    out = plan::box(plan::FilterOp{plan::clone(*conjuncts[*c]), std::move(out)});
  }
  place(std::nullopt);
  const auto step = [&](const plan::ExpandOp& x, bool reversed) {
    plan::ExpandOp e{reversed ? x.to_variable : x.from_variable,
                     reversed ? x.from_variable : x.to_variable,
                     x.edge_variable,
                     x.direction,
                     x.edge_type,
                     1,
                     1,
                     std::move(out)};
    if (reversed && x.direction != plan::ExpandDirection::Both) {
      e.direction = x.direction == plan::ExpandDirection::Outgoing ? plan::ExpandDirection::Incoming : plan::ExpandDirection::Outgoing;
    }
    out = plan::box(std::move(e));
    const auto& made = *out->get_if<plan::ExpandOp>();
    bound.insert(made.to_variable);
    if (made.edge_variable) bound.insert(*made.edge_variable);
    place(made.to_variable);
  };
  for (size_t i = start; i < steps.size(); ++i) step(*steps[i], false);
  for (size_t i = start; i-- > 0;) step(*steps[i], true);
  return out;
}

double estimate_rows(const LogicalOperator& op, const GraphCounts& counts, int depth) {
  if (depth > kEstimateDepth) return counts.nodes;
  const auto below = [&](const plan::OperatorBox& b) { return b ? estimate_rows(*b, counts, depth + 1) : 1.0; };
  if (const auto* x = op.get_if<plan::NodeScanOp>()) return x->label ? counts.label(*x->label) : counts.nodes;
  if (const auto* x = op.get_if<plan::FilterOp>()) {
    std::vector<const LogicalExpression*> parts;
    split_conjuncts(x->predicate, parts);
    double share = 1;
    for (const LogicalExpression* c : parts) {
      optimizer::NameSet names;
      optimizer::Optimizer::collect_variables(*c, names);
      const std::string_view v = names.size() == 1 ? names.names()[0] : std::string_view();
      if (const auto label = tested_label(*c, v)) {
        share *= counts.share(*label);
      } else {
        share *= !v.empty() && is_equality_on(*c, v) ? kEqualityShare : kOtherShare;
      }
    }
    return below(x->input) * share;
  }
  if (const auto* x = op.get_if<plan::ExpandOp>()) {
    const double degree = counts.nodes > 0 ? counts.edges / counts.nodes : 0;
    return below(x->input) * degree * (x->direction == plan::ExpandDirection::Both ? 2 : 1);
  }
  if (const auto* x = op.get_if<plan::JoinOp>()) {
    const double l = below(x->left);
    const double r = below(x->right);
    if (x->join_type == plan::JoinType::Cross && x->conditions.empty()) return l * r;
    return std::max(1.0, l * r / std::max(1.0, counts.nodes));
  }
  if (const auto* x = op.get_if<plan::LeftJoinOp>()) {
    const double l = below(x->left);
    return std::max(l, l * below(x->right) / std::max(1.0, counts.nodes));
  }
  if (const auto* x = op.get_if<plan::AggregateOp>()) return x->group_by.empty() ? 1.0 : below(x->input);
  if (const auto* x = op.get_if<plan::LimitOp>()) {
    const double in = below(x->input);
    return x->count.parameter ? in : std::min(in, static_cast<double>(x->count.value));
  }
  if (const auto* x = op.get_if<plan::UnwindOp>()) return below(x->input) * 10;
  if (const auto* x = op.get_if<plan::ProjectOp>()) return below(x->input);
  if (const auto* x = op.get_if<plan::SortOp>()) return below(x->input);
  if (const auto* x = op.get_if<plan::SkipOp>()) return below(x->input);
  if (const auto* x = op.get_if<plan::DistinctOp>()) return below(x->input);
  return counts.nodes;
}

GraphCounts Planner::counts() const {
  GraphCounts c;
  if (!store_) return c;
  c.nodes = static_cast<double>(store_->node_count());
  c.edges = static_cast<double>(store_->edge_count());
  c.store = store_.get();
  return c;
}

double GraphCounts::label(std::string_view name) const {
  return store ? static_cast<double>(store->nodes_with_label_count(name)) : nodes;
}

double GraphCounts::share(std::string_view name) const { return nodes > 0 ? std::min(1.0, label(name) / nodes) : 1; }

bool Planner::joined_is_cheaper(const LogicalOperator& left, const LogicalOperator& right) const {
  if (!store_) return false;
  const std::optional<PatternChain> chain = pattern_chain(right);
  // Matched over the graph, a condition that can fail would meet rows the walk never gives it.
  if (!chain || chain->conjuncts_may_fail()) return false;
  const GraphCounts graph = counts();
  const double fed = estimate_rows(left, graph, 0);
  const double walked = chain->cost_from(0, fed, graph);
  const size_t best = chain->best_start(graph);
  // The join probes with every row and builds from the pattern's rows.
  const double joined = chain->cost_from(best, std::nullopt, graph) + 2 * fed;
  return joined < walked * kBetterBy;
}

Result<std::optional<PhysicalPlan>> Planner::plan_bound_expansion(const plan::JoinOp& op, PhysicalPlan& left) {
  if (op.join_type != plan::JoinType::Inner && op.join_type != plan::JoinType::Cross) return std::nullopt;
  // Only the joins the translator makes: equalities of a variable with itself.
  for (const plan::JoinCondition& c : op.conditions) {
    const auto* l = c.left.get_if<X::Variable>();
    const auto* r = c.right.get_if<X::Variable>();
    if (!l || !r || l->name != r->name) return std::nullopt;
  }
  const std::optional<PatternChain> chain = pattern_chain(*op.right);
  if (!chain) return std::nullopt;
  const GraphCounts graph = counts();
  const double fed = estimate_rows(*op.left, graph, 0);
  std::optional<size_t> start;
  double start_cost = 0;
  // From the rows at the written start, each conjunct meets fewer rows than the join's walk
  // does; from elsewhere, rows that walk never reaches, which one that can fail must not meet.
  const bool only_written = chain->conjuncts_may_fail();
  for (size_t s = 0; s < (only_written ? 1 : chain->nodes.size()); ++s) {
    if (!first_match(left.columns, chain->nodes[s])) continue;
    const double c = chain->cost_from(s, fed, graph);
    if (!start || c < start_cost) {
      start = s;
      start_cost = c;
    }
  }
  if (!start) return std::nullopt;  // shares no node: a join
  // A join builds the chain from its cheapest start and probes it with every row.
  double join_cost = fed;
  for (size_t s = 0; s < chain->nodes.size(); ++s) {
    const double c = chain->cost_from(s, std::nullopt, graph) + fed;
    join_cost = s == 0 ? c : std::min(join_cost, c);
  }
  if (store_ && start_cost > join_cost) return std::nullopt;

  const plan::OperatorBox walk = chain->walk_from(*start);
  const plan::LogicalOperator* bottom = walk.get();
  while (!bottom->is<plan::NodeScanOp>()) {
    const auto* f = bottom->get_if<plan::FilterOp>();
    bottom = f ? f->input.get() : bottom->get_if<plan::ExpandOp>()->input.get();
  }
  const auto* scan = bottom->get_if<plan::NodeScanOp>();
  // A row whose start is None (only an OPTIONAL MATCH binds one) has no match: it is never expanded.
  PhysicalPlan rows = std::move(left);
  if (has_optional_match(*op.left)) {
    LogicalExpression present = X::Unary{plan::UnaryOp::IsNotNull, std::make_unique<LogicalExpression>(X::Variable{scan->variable})};
    rows = KORVANE_TRY(plan_filter(plan::FilterOp{std::move(present), nullptr}, std::move(rows)));
  }
  const plan::NodeScanOp* saved_scan = feed_scan_;
  std::optional<PhysicalPlan> saved_feed = std::move(feed_);
  feed_scan_ = scan;
  feed_ = std::move(rows);
  Result<PhysicalPlan> planned = plan_operator(*walk);
  feed_scan_ = saved_scan;
  feed_ = std::move(saved_feed);
  return std::optional<PhysicalPlan>(KORVANE_TRY(std::move(planned)));
}

}  // namespace korvane_engine::query::planner
