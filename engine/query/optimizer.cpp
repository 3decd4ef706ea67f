#include "engine/query/optimizer.hpp"

#include <algorithm>
#include <cassert>

#include "engine/query/plan_visitor.hpp"

namespace korvane_engine::query::optimizer {

using korvane_common::Result;
using plan::LogicalExpression;
using plan::LogicalOperator;
using plan::OperatorBox;
using X = LogicalExpression;

// ---- NameSet ----

bool NameSet::insert(std::string_view name) {
  if (index_.empty()) {
    if (std::find(order_.begin(), order_.end(), name) != order_.end()) return false;
    order_.push_back(name);
    if (order_.size() > kLinearLimit) index_.insert(order_.begin(), order_.end());
    return true;
  }
  if (!index_.insert(name).second) return false;
  order_.push_back(name);
  return true;
}

bool NameSet::contains(std::string_view name) const {
  if (index_.empty()) return std::find(order_.begin(), order_.end(), name) != order_.end();
  return index_.contains(name);
}

// ---- WITH and RETURN items ----

namespace {

template <class Item>
std::string_view carried_name(const Item& item) {
  const auto* v = item.expression.template get_if<X::Variable>();
  if (!v || (item.alias && *item.alias != v->name)) return {};
  return v->name;
}

template <class Item>
std::string_view introduced_name(const Item& item) {
  if (!item.alias || !carried_name(item).empty()) return {};
  return *item.alias;
}

template <class Item>
bool introduces(const std::vector<Item>& items, std::string_view name) {
  return std::any_of(items.begin(), items.end(), [&](const Item& i) { return introduced_name(i) == name; });
}

bool carries(const std::vector<plan::Projection>& items, std::string_view name) {
  return std::any_of(items.begin(), items.end(), [&](const plan::Projection& p) { return carried_name(p) == name; });
}

}  // namespace

std::string_view carried_variable(const plan::Projection& p) { return carried_name(p); }
std::string_view introduced_alias(const plan::Projection& p) { return introduced_name(p); }

// ---- variables of expressions and plans ----

void Optimizer::collect_variables(const LogicalExpression& e, NameSet& out) { collect_variables(e, out, &out); }

namespace {

[[gnu::noinline]] void collect_variables_of_parts(const LogicalExpression& e, NameSet& direct, NameSet* from_subqueries) {
  for_each_subexpression(e, [&](const LogicalExpression& sub) { Optimizer::collect_variables(sub, direct, from_subqueries); });
}

}  // namespace

// Operators recurse directly (they make the long chains); other forms through their parts.
void Optimizer::collect_variables(const LogicalExpression& e, NameSet& direct, NameSet* from_subqueries) {
  switch (e.kind()) {
    case X::Kind::Variable: direct.insert(e.get_if<X::Variable>()->name); return;
    case X::Kind::Property: direct.insert(e.get_if<X::Property>()->variable); return;
    case X::Kind::Labels: direct.insert(e.get_if<X::Labels>()->variable); return;
    case X::Kind::Type: direct.insert(e.get_if<X::Type>()->variable); return;
    case X::Kind::Id: direct.insert(e.get_if<X::Id>()->variable); return;
    case X::Kind::Binary: {
      const auto& b = *e.get_if<X::Binary>();
      collect_variables(*b.left, direct, from_subqueries);
      collect_variables(*b.right, direct, from_subqueries);
      return;
    }
    case X::Kind::Unary: collect_variables(*e.get_if<X::Unary>()->operand, direct, from_subqueries); return;
    case X::Kind::ExistsSubquery:
    case X::Kind::CountSubquery:
      if (const auto* plan = plan::subquery_plan(e); plan && from_subqueries) collect_plan_names(*plan, *from_subqueries);
      return;
    case X::Kind::Literal:
    case X::Kind::Parameter: return;
    default: collect_variables_of_parts(e, direct, from_subqueries); return;
  }
}

void Optimizer::collect_output_variables_recursive(const LogicalOperator& root, NameSet& out) {
  // A walk with its own stack: the chains of a plan can be as long as the query allows.
  boost::container::small_vector<const LogicalOperator*, 16> pending{&root};
  while (!pending.empty()) {
    const LogicalOperator& op = *pending.back();
    pending.pop_back();
    const auto below = [&](const OperatorBox& b) {
      if (b) pending.push_back(b.get());
    };
    std::visit(
        [&](const auto& p) {
          using T = std::remove_cvref_t<decltype(p)>;
          if constexpr (std::is_same_v<T, plan::NodeScanOp> || std::is_same_v<T, plan::EdgeScanOp> ||
                        std::is_same_v<T, plan::CreateNodeOp> || std::is_same_v<T, plan::BindOp> ||
                        std::is_same_v<T, plan::UnwindOp> || std::is_same_v<T, plan::MergeOp>) {
            out.insert(p.variable);
            below(p.input);
          } else if constexpr (std::is_same_v<T, plan::ExpandOp>) {
            out.insert(p.to_variable);
            if (p.edge_variable) out.insert(*p.edge_variable);
            below(p.input);
          } else if constexpr (std::is_same_v<T, plan::CreateEdgeOp>) {
            if (p.variable) out.insert(*p.variable);
            below(p.input);
          } else if constexpr (std::is_same_v<T, plan::TripleScanOp>) {
            const auto component = [&](const plan::TripleComponent& c) {
              if (const auto* v = std::get_if<plan::TripleComponent::Variable>(&c.node)) out.insert(v->name);
            };
            component(p.subject);
            component(p.predicate);
            component(p.object);
            if (p.graph) component(*p.graph);
            below(p.input);
          } else if constexpr (std::is_same_v<T, plan::ProjectOp>) {
            // After a WITH only its items are bound: the variables it carries and its aliases.
            for (const auto& item : p.projections) {
              if (item.alias) {
                out.insert(*item.alias);
              } else if (const auto name = carried_name(item); !name.empty()) {
                out.insert(name);
              }
            }
          } else if constexpr (std::is_same_v<T, plan::AggregateOp>) {
            // The grouping keys that are variables and the aggregates' aliases; the input's
            // other variables are gone.
            for (const auto& key : p.group_by) {
              if (const auto* v = key.template get_if<X::Variable>()) out.insert(v->name);
            }
            for (const auto& a : p.aggregates) {
              if (a.alias) out.insert(*a.alias);
            }
          } else if constexpr (std::is_same_v<T, plan::AntiJoinOp>) {
            below(p.left);
          } else if constexpr (std::is_same_v<T, plan::UnionOp>) {
            for (const auto& in : p.inputs) pending.push_back(&in);
          } else if constexpr (requires { p.left; p.right; }) {  // Join, LeftJoin
            // Pushed in reverse so that the left side's names come first.
            below(p.right);
            below(p.left);
          } else if constexpr (requires { p.input; }) {  // pass-through and mutation operators
            below(p.input);
          }
        },
        op.node);
  }
}

void Optimizer::collect_plan_names(const LogicalOperator& root, NameSet& out) {
  boost::container::small_vector<const LogicalOperator*, 16> pending{&root};
  while (!pending.empty()) {
    const LogicalOperator& op = *pending.back();
    pending.pop_back();
    std::visit(
        [&](const auto& p) {
          if constexpr (requires { p.variable; }) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(p.variable)>, std::string>) {
              out.insert(p.variable);
            } else {
              if (p.variable) out.insert(*p.variable);
            }
          }
          if constexpr (requires { p.from_variable; p.to_variable; }) {
            out.insert(p.from_variable);
            out.insert(p.to_variable);
          }
          if constexpr (requires { p.edge_variable; }) {
            if (p.edge_variable) out.insert(*p.edge_variable);
          }
        },
        op.node);
    if (const auto* t = op.get_if<plan::TripleScanOp>()) {
      for (const auto* c : {&t->subject, &t->predicate, &t->object}) {
        if (const auto* v = std::get_if<plan::TripleComponent::Variable>(&c->node)) out.insert(v->name);
      }
      if (t->graph) {
        if (const auto* v = std::get_if<plan::TripleComponent::Variable>(&t->graph->node)) out.insert(v->name);
      }
    }
    for_each_expression(op, [&](const LogicalExpression& e) { collect_variables(e, out); });
    for_each_input(op, [&](const LogicalOperator& in) { pending.push_back(&in); });
  }
}

// ---- push-down ----

namespace {

// Where a filter goes next: into an operator's single input, or one side of a join.
enum class Slot : uint8_t { None, Input, Left, Right };

OperatorBox& slot_of(LogicalOperator& op, Slot slot) {
  return std::visit(
      [&](auto& p) -> OperatorBox& {
        if constexpr (requires { p.left; p.right; }) {
          return slot == Slot::Right ? p.right : p.left;
        } else if constexpr (requires { p.input; }) {
          return p.input;
        } else {
          assert(false && "no such slot");  // the decision below only names slots the operator has
          __builtin_unreachable();
        }
      },
      op.node);
}

// The variables of one predicate: those it names directly, and those inside its subqueries,
// which count where the plan below binds them.
struct PredicateNames {
  NameSet direct;
  NameSet from_subqueries;
};

// Names of the predicate that matter below `input`: the direct ones and the subquery names that
// `produced` (the names `input` produces) holds. Calls f on each; false when f said stop.
template <class F>
bool for_each_relevant(const PredicateNames& v, const NameSet* produced, F&& f) {
  for (std::string_view n : v.direct.names()) {
    if (!f(n)) return false;
  }
  for (std::string_view n : v.from_subqueries.names()) {
    if (produced && produced->contains(n) && !f(n)) return false;
  }
  return true;
}

NameSet produced_by(const LogicalOperator& op) {
  NameSet out;
  Optimizer::collect_output_variables_recursive(op, out);
  return out;
}

// Of the sides the join type allows, the right one when it produces every name of the
// predicate, else the left one when that does. The right side is looked at first because in the
// chains of joins that clauses make it is the short one: a filter that goes down such a chain
// walks each clause once, not the whole chain at each join. `known_here`: every direct name of
// the predicate is produced by this join (the filter came down into it on that ground), so a
// name the right side lacks comes from the left without walking the left side.
Slot join_slot(const PredicateNames& v, const LogicalOperator& left, const LogicalOperator& right, bool left_allowed,
               bool right_allowed, bool right_survives, bool known_here) {
  if (!left_allowed && !right_allowed) return Slot::None;
  const NameSet r = right_survives ? produced_by(right) : NameSet{};
  if (v.from_subqueries.empty()) {
    if (v.direct.empty()) return Slot::None;  // a predicate without variables stays above a join
    const auto& names = v.direct.names();
    const bool in_right = right_survives && std::all_of(names.begin(), names.end(), [&](std::string_view n) { return r.contains(n); });
    if (right_allowed && in_right) return Slot::Right;
    if (!left_allowed) return Slot::None;
    const bool in_left_by_inference =
        known_here && std::none_of(names.begin(), names.end(), [&](std::string_view n) { return r.contains(n); });
    if (in_left_by_inference) return Slot::Left;
    const NameSet l = produced_by(left);
    return std::all_of(names.begin(), names.end(), [&](std::string_view n) { return l.contains(n); }) ? Slot::Left : Slot::None;
  }
  // With subqueries, their names count where the join produces them: both sides are needed.
  const NameSet l = produced_by(left);
  NameSet produced = l;
  for (std::string_view n : r.names()) produced.insert(n);
  bool any = false;
  bool in_left = true;
  bool in_right = true;
  for_each_relevant(v, &produced, [&](std::string_view n) {
    any = true;
    in_left = in_left && l.contains(n);
    in_right = in_right && r.contains(n);
    return true;
  });
  if (!any) return Slot::None;
  if (right_allowed && right_survives && in_right) return Slot::Right;
  if (left_allowed && in_left) return Slot::Left;
  return Slot::None;
}

Slot next_slot(const PredicateNames& v, const LogicalOperator& input, bool known_here) {
  using namespace plan;
  // (The filter rule below looks through a run of filters once: it recurses at most one level.)
  if (const auto* e = input.get_if<ExpandOp>()) {
    // Blocked only by what the expansion itself binds: its target and its edge.
    const NameSet produced = v.from_subqueries.empty() ? NameSet{} : produced_by(input);
    const bool passes = for_each_relevant(v, &produced, [&](std::string_view n) {
      return n != e->to_variable && (!e->edge_variable || n != *e->edge_variable);
    });
    return passes ? Slot::Input : Slot::None;
  }
  if (const auto* f = input.get_if<FilterOp>()) {
    // A filter passes a run of filters only when it can go on below the whole run: where it would
    // stop right under them, the filters keep the order they were written in.
    const LogicalOperator* below = f->input.get();
    while (below && below->is<FilterOp>()) below = std::get<FilterOp>(below->node).input.get();
    return below && next_slot(v, *below, known_here) != Slot::None ? Slot::Input : Slot::None;
  }
  if (const auto* p = input.get_if<ProjectOp>()) {
    // Blocked by a name the projection introduces or drops. A name the predicate uses directly
    // passes only when carried; a subquery's name also when nothing below binds it (then it is
    // the subquery's own).
    std::optional<NameSet> below;
    const auto direct_passes = [&](std::string_view n) { return carries(p->projections, n); };
    const auto subquery_name_passes = [&](std::string_view n) {
      if (introduces(p->projections, n)) return false;
      if (carries(p->projections, n)) return true;
      if (!below) below = produced_by(*p->input);
      return !below->contains(n);
    };
    const bool ok = std::all_of(v.direct.names().begin(), v.direct.names().end(), direct_passes) &&
                    std::all_of(v.from_subqueries.names().begin(), v.from_subqueries.names().end(), subquery_name_passes);
    return ok ? Slot::Input : Slot::None;
  }
  if (const auto* r = input.get_if<ReturnOp>()) {
    const auto passes = [&](std::string_view n) { return !introduces(r->items, n); };
    const bool ok = std::all_of(v.direct.names().begin(), v.direct.names().end(), passes) &&
                    std::all_of(v.from_subqueries.names().begin(), v.from_subqueries.names().end(), passes);
    return ok ? Slot::Input : Slot::None;
  }
  if (const auto* j = input.get_if<JoinOp>()) {
    const bool either = j->join_type == JoinType::Inner || j->join_type == JoinType::Cross;
    const bool left_only = j->join_type == JoinType::Left || j->join_type == JoinType::Semi || j->join_type == JoinType::Anti;
    // Semi and anti joins emit only their left side's rows.
    const bool right_survives = j->join_type != JoinType::Semi && j->join_type != JoinType::Anti;
    return join_slot(v, *j->left, *j->right, either || left_only, either, right_survives, known_here);
  }
  if (const auto* j = input.get_if<LeftJoinOp>()) return join_slot(v, *j->left, *j->right, true, false, true, known_here);
  if (const auto* j = input.get_if<AntiJoinOp>()) return join_slot(v, *j->left, *j->right, true, false, false, known_here);
  return Slot::None;  // scans, aggregates and every other operator stop a filter
}

// `filter` owns a Filter whose input has `slot`: afterwards `filter` owns that input and the
// Filter sits in the slot, over what the slot held. Only boxes move; no payload is touched, so
// names taken from the plan stay valid. Returns the box that now owns the Filter.
OperatorBox& sink_below(OperatorBox& filter, Slot slot) {
  OperatorBox input = std::move(std::get<plan::FilterOp>(filter->node).input);
  OperatorBox& inner = slot_of(*input, slot);
  std::get<plan::FilterOp>(filter->node).input = std::move(inner);
  inner = std::move(filter);
  filter = std::move(input);
  return inner;
}

void sink(OperatorBox& filter) {
  PredicateNames v;
  Optimizer::collect_variables(std::get<plan::FilterOp>(filter->node).predicate, v.direct, &v.from_subqueries);
  OperatorBox* current = &filter;
  bool known_here = false;  // the input produces every direct name of the predicate
  while (true) {
    const LogicalOperator& input = *std::get<plan::FilterOp>((*current)->node).input;
    const Slot slot = next_slot(v, input, known_here);
    if (slot == Slot::None) return;
    // A join side was chosen because it produces every name; a return passes its input's names on.
    known_here = slot != Slot::Input || input.is<plan::ReturnOp>();
    current = &sink_below(*current, slot);
  }
}

void rewrite(OperatorBox& root);

// The conjuncts of a predicate, left to right (an AND chain may be as long as the query allows:
// an explicit stack, no recursion).
std::vector<LogicalExpression> conjuncts(LogicalExpression predicate) {
  std::vector<LogicalExpression> out;
  std::vector<LogicalExpression> pending;
  pending.push_back(std::move(predicate));
  while (!pending.empty()) {
    LogicalExpression e = std::move(pending.back());
    pending.pop_back();
    if (auto* b = std::get_if<X::Binary>(&e.node); b && b->op == plan::BinaryOp::And) {
      pending.push_back(std::move(*b->right));
      pending.push_back(std::move(*b->left));
    } else {
      out.push_back(std::move(e));
    }
  }
  return out;
}

// Filters that one WHERE (or one pattern restriction) made: the conjuncts of its AND move apart,
// and those that end up next to each other are joined again, so no more filters run than needed.
using Origins = korvane_common::FlatMap<uintptr_t, uint32_t>;  // by the Filter's address

uintptr_t address(const OperatorBox& b) { return reinterpret_cast<uintptr_t>(b.get()); }

// Splits the Filter in `filter` into a chain of one Filter per conjunct, the first on top.
void split_conjuncts(OperatorBox& filter, uint32_t origin, Origins& origins) {
  auto& f = std::get<plan::FilterOp>(filter->node);
  const auto* b = f.predicate.get_if<X::Binary>();
  if (!b || b->op != plan::BinaryOp::And) return;
  std::vector<LogicalExpression> parts = conjuncts(std::move(f.predicate));
  OperatorBox rest = std::move(f.input);
  for (size_t i = parts.size(); i-- > 1;) {
    rest = plan::box(plan::FilterOp{std::move(parts[i]), std::move(rest)});
    origins.emplace(address(rest), origin);
  }
  f.predicate = std::move(parts[0]);
  f.input = std::move(rest);
  origins.emplace(address(filter), origin);
}

// Joins each run of adjacent filters of one origin back into one Filter over an AND, in the
// order the conjuncts were written.
void join_conjuncts(OperatorBox& root, const Origins& origins) {
  if (origins.empty()) return;
  boost::container::small_vector<OperatorBox*, 16> pending{&root};
  while (!pending.empty()) {
    OperatorBox* op = pending.back();
    pending.pop_back();
    if (auto* f = (*op)->get_if<plan::FilterOp>(); f && f->input) {
      const auto mine = origins.find(address(*op));
      while (mine != origins.end() && f->input && f->input->is<plan::FilterOp>()) {
        const auto theirs = origins.find(address(f->input));
        if (theirs == origins.end() || theirs->second != mine->second) break;
        auto& lower = std::get<plan::FilterOp>(f->input->node);
        auto left = std::make_unique<LogicalExpression>(std::move(f->predicate));
        auto right = std::make_unique<LogicalExpression>(std::move(lower.predicate));
        f->predicate = X::Binary{std::move(left), plan::BinaryOp::And, std::move(right)};
        OperatorBox below = std::move(lower.input);
        f->input = std::move(below);
      }
    }
    if ((*op)->is<plan::UnionOp>()) continue;  // its inputs were rewritten on their own
    for_each_input_box(**op, [&](OperatorBox& in) {
      if (in) pending.push_back(&in);
    });
  }
}

// A union holds its inputs by value; each is boxed for the rewrite and put back.
void rewrite_in_place(LogicalOperator& op) {
  OperatorBox boxed = plan::box(std::move(op));
  rewrite(boxed);
  op = std::move(*boxed);
}

// Every filter of the plan, lower ones first, so that a filter is only tried against an input
// in its final shape. A walk with its own stack: plans can be as deep as the query allows. The
// owning boxes are listed parents first and handled in reverse; sinking a filter moves boxes
// only below it, among those already handled, so the boxes of the ones still to come stay put.
void rewrite(OperatorBox& root) {
  boost::container::small_vector<OperatorBox*, 32> order;
  boost::container::small_vector<OperatorBox*, 16> pending{&root};
  Origins origins;
  uint32_t next_origin = 0;
  while (!pending.empty()) {
    OperatorBox* op = pending.back();
    pending.pop_back();
    if ((*op)->is<plan::FilterOp>()) split_conjuncts(*op, next_origin++, origins);
    order.push_back(op);
    if (auto* u = (*op)->get_if<plan::UnionOp>()) {
      for (auto& in : u->inputs) rewrite_in_place(in);
      continue;
    }
    for_each_input_box(**op, [&](OperatorBox& in) {
      if (in) pending.push_back(&in);
    });
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    OperatorBox& op = **it;
    if (op->is<plan::FilterOp>() && std::get<plan::FilterOp>(op->node).input) sink(op);
  }
  join_conjuncts(root, origins);
}

}  // namespace

Result<LogicalOperator> Optimizer::push_filters_down(LogicalOperator plan) const {
  OperatorBox root = plan::box(std::move(plan));
  rewrite(root);
  return std::move(*root);
}

Result<LogicalOperator> Optimizer::try_push_filter_into(LogicalExpression predicate, LogicalOperator input) const {
  OperatorBox filter = plan::box(plan::FilterOp{std::move(predicate), plan::box(std::move(input))});
  sink(filter);
  return std::move(*filter);
}

}  // namespace korvane_engine::query::optimizer
