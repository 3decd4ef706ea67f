/*
 * Releases, copies, prints and compares trees of query operators and expressions, and builds error
 * texts, result column names and resolved row counts. Operators can form long chains, so
 * destruction and clone() follow boxed inputs in a loop with a list of pending work, while
 * expressions are handled by recursion. Copier copies one operator at a time and clone() joins the
 * copies up. Debug text starts in append_debug, which writes the variant's name and passes the
 * payload to record or tuple; their put overloads call append_debug again for nested parts. The
 * name tables are indexed by position, so their order must follow the declarations.
 */
#include "engine/query/logical_plan.hpp"

#include <array>
#include <type_traits>

#include "engine/query/plan_visitor.hpp"

namespace korvane_engine::query::plan {

using korvane_common::append_quoted;
using korvane_common::Error;
using korvane_common::Status;
using X = LogicalExpression;

// ---- lifetime ----

LogicalExpression::LogicalExpression(LogicalExpression&&) noexcept = default;
LogicalExpression& LogicalExpression::operator=(LogicalExpression&&) noexcept = default;
LogicalExpression::~LogicalExpression() = default;
LogicalOperator::LogicalOperator(LogicalOperator&&) noexcept = default;
// Assigning over an operator drops the inputs it held before. Each dropped box runs
// ~LogicalOperator on its own operator, so a long chain that is overwritten is also released in a
// loop.
LogicalOperator& LogicalOperator::operator=(LogicalOperator&&) noexcept = default;

namespace {

// Moves every boxed input of `op` out: the first is returned, the others go to `pending`.
OperatorBox detach_inputs(LogicalOperator& op, std::vector<OperatorBox>& pending) {
  // One input is returned rather than queued so that a plain chain never touches the vector and
  // needs no allocation while it is being destroyed. Empty boxes are skipped, so an empty result
  // means that nothing was queued by this call either.
  OperatorBox first;
  for_each_input_box(op, [&](OperatorBox& b) {
    if (!b) return;
    if (!first) {
      first = std::move(b);
    } else {
      pending.push_back(std::move(b));
    }
  });
  return first;
}

}  // namespace

// A chain of any length is released in a loop: each operator loses its inputs before it is
// destroyed, so no destructor below this one has anything left to recurse into. Only branches
// (joins) need the pending list.
LogicalOperator::~LogicalOperator() {
  // For a join with inputs L and R, L becomes current and R waits in pending. The loop follows L
  // down to its last input, then takes R from the list and follows it the same way. The loop ends
  // only when there is neither a current operator nor a waiting one.
  std::vector<OperatorBox> pending;
  OperatorBox current = detach_inputs(*this, pending);
  while (current || !pending.empty()) {
    if (!current) {
      current = std::move(pending.back());
      pending.pop_back();
    }
    current = detach_inputs(*current, pending);  // the previous one is destroyed here, childless
  }
}

// ---- copies ----

namespace {

// Copies the fields of plan nodes. Operator inputs come back empty: clone() fills them in its
// loop, so that a long chain is never copied by recursion. Expressions recurse, within the
// parser's height bound, as their destruction does.
//
// Plain: copied by its copy constructor (a vector claims one even when its elements have none).
template <class T>
struct Plain : std::is_copy_constructible<T> {};
// The answer for a container is the answer for what it holds, through any nesting: a vector of
// strings is plain, a vector of expressions is not. Asking the standard trait about the vector
// itself would select the plain overload below and fail to compile inside the vector's copy
// constructor.
template <class T>
struct Plain<std::vector<T>> : Plain<T> {};
template <class T>
struct Plain<std::optional<T>> : Plain<T> {};
// Both halves must be plain. A property entry, a name paired with an expression, is not, and is
// therefore copied half by half.
template <class A, class B>
struct Plain<std::pair<A, B>> : std::bool_constant<Plain<A>::value && Plain<B>::value> {};

// A set of overloads called as one function, so that a field is copied with the same c(field)
// whatever its type. The plain overload and the container overloads have opposite constraints, so
// a container type matches exactly one of them. It holds no state; a copy is built entirely from
// the argument.
struct Copier {
  template <class T>
    requires Plain<T>::value
  T operator()(const T& v) const {
    return v;
  }
  OperatorBox operator()(const OperatorBox&) const { return nullptr; }
  // An absent expression stays absent in the copy, which matters for the optional parts: a slice
  // without a start, a CASE without an operand or ELSE.
  ExpressionBox operator()(const ExpressionBox& b) const { return b ? box_expr(expression(*b)) : nullptr; }
  LogicalExpression operator()(const LogicalExpression& e) const { return expression(e); }
  template <class A, class B>
    requires(!Plain<std::pair<A, B>>::value)
  std::pair<A, B> operator()(const std::pair<A, B>& p) const {
    return {(*this)(p.first), (*this)(p.second)};
  }
  template <class T>
    requires(!Plain<T>::value)
  std::optional<T> operator()(const std::optional<T>& o) const {
    if (!o) return std::nullopt;
    return (*this)(*o);
  }
  // Elements go back through the overload set, so nested types resolve step by step: the WHEN
  // clauses of a CASE are a vector of pairs of expressions, copied by this overload, then the pair
  // overload, then expression().
  template <class T>
    requires(!Plain<T>::value)
  std::vector<T> operator()(const std::vector<T>& v) const {
    std::vector<T> out;
    out.reserve(v.size());
    for (const T& x : v) out.push_back((*this)(x));
    return out;
  }
  Projection operator()(const Projection& p) const { return {expression(p.expression), p.alias}; }
  SortKey operator()(const SortKey& k) const { return {expression(k.expression), k.order}; }
  ReturnItem operator()(const ReturnItem& i) const { return {expression(i.expression), i.alias}; }
  AggregateExpr operator()(const AggregateExpr& a) const { return {a.function, (*this)(a.expression), a.distinct, a.alias}; }
  JoinCondition operator()(const JoinCondition& c) const { return {expression(c.left), expression(c.right)}; }

  // Deep copy of one expression. Each alternative is rebuilt from its fields, and every child
  // passes through the overloads above, which return here for nested expressions. The result
  // shares no child with the original.
  LogicalExpression expression(const LogicalExpression& e) const {
    const Copier& c = *this;
    return std::visit(
        [&](const auto& x) -> LogicalExpression {
          using T = std::remove_cvref_t<decltype(x)>;
          if constexpr (std::is_same_v<T, X::Literal> || std::is_same_v<T, X::Variable> || std::is_same_v<T, X::Property> ||
                        std::is_same_v<T, X::Parameter> || std::is_same_v<T, X::Labels> || std::is_same_v<T, X::Type> ||
                        std::is_same_v<T, X::Id>) {
            // These alternatives hold no child expressions, only names or a value, so their own
            // copy constructors are enough.
            return T(x);
          } else if constexpr (std::is_same_v<T, X::Binary>) {
            return X::Binary{c(x.left), x.op, c(x.right)};
          } else if constexpr (std::is_same_v<T, X::Unary>) {
            return X::Unary{x.op, c(x.operand)};
          } else if constexpr (std::is_same_v<T, X::FunctionCall>) {
            return X::FunctionCall{x.name, c(x.args)};
          } else if constexpr (std::is_same_v<T, X::List>) {
            return X::List{c(x.items)};
          } else if constexpr (std::is_same_v<T, X::Map>) {
            return X::Map{c(x.entries)};
          } else if constexpr (std::is_same_v<T, X::IndexAccess>) {
            return X::IndexAccess{c(x.base), c(x.index)};
          } else if constexpr (std::is_same_v<T, X::SliceAccess>) {
            return X::SliceAccess{c(x.base), c(x.start), c(x.end)};
          } else if constexpr (std::is_same_v<T, X::Case>) {
            return X::Case{c(x.operand), c(x.when_clauses), c(x.else_clause)};
          } else if constexpr (std::is_same_v<T, X::ListComprehension>) {
            return X::ListComprehension{x.variable, c(x.list_expr), c(x.filter_expr), c(x.map_expr)};
          } else {
            // The last branch is tied to the subquery types by the assertion: a new expression
            // alternative stops the build here until it gets a branch of its own, instead of being
            // treated as a subquery.
            static_assert(std::is_same_v<T, X::ExistsSubquery> || std::is_same_v<T, X::CountSubquery>);
            // A subquery owns a whole plan, so it is copied by the looping clone() below and not
            // by node(), which would leave its inputs out. A missing plan stays missing.
            return T{x.plan ? box(clone(*x.plan)) : nullptr};
          }
        },
        e.node);
  }

  // One operator without its inputs.
  LogicalOperator node(const LogicalOperator& op) const {
    // Every input in the result is null, or an empty list for a union, even when the original has
    // inputs. The result is therefore incomplete until clone() has attached the copies. Fields are
    // given in declaration order, so a field added to an operator must be added here too.
    const Copier& c = *this;
    return std::visit(
        [&](const auto& p) -> LogicalOperator {
          using T = std::remove_cvref_t<decltype(p)>;
          if constexpr (std::is_same_v<T, NodeScanOp>) {
            return NodeScanOp{p.variable, p.label, nullptr};
          } else if constexpr (std::is_same_v<T, EdgeScanOp>) {
            return EdgeScanOp{p.variable, p.edge_type, nullptr};
          } else if constexpr (std::is_same_v<T, ExpandOp>) {
            return ExpandOp{p.from_variable, p.to_variable, p.edge_variable, p.direction,
                            p.edge_type,     p.min_hops,    p.max_hops,      nullptr};
          } else if constexpr (std::is_same_v<T, FilterOp>) {
            return FilterOp{c(p.predicate), nullptr};
          } else if constexpr (std::is_same_v<T, ProjectOp>) {
            return ProjectOp{c(p.projections), nullptr};
          } else if constexpr (std::is_same_v<T, JoinOp>) {
            return JoinOp{nullptr, nullptr, p.join_type, c(p.conditions)};
          } else if constexpr (std::is_same_v<T, AggregateOp>) {
            return AggregateOp{c(p.group_by), c(p.aggregates), nullptr};
          } else if constexpr (std::is_same_v<T, LimitOp> || std::is_same_v<T, SkipOp>) {
            return T{p.count, nullptr};
          } else if constexpr (std::is_same_v<T, SortOp>) {
            return SortOp{c(p.keys), nullptr};
          } else if constexpr (std::is_same_v<T, DistinctOp>) {
            return DistinctOp{nullptr};
          } else if constexpr (std::is_same_v<T, CreateNodeOp>) {
            return CreateNodeOp{p.variable, p.labels, c(p.properties), nullptr};
          } else if constexpr (std::is_same_v<T, CreateEdgeOp>) {
            return CreateEdgeOp{p.variable, p.from_variable, p.to_variable, p.edge_type, c(p.properties), nullptr};
          } else if constexpr (std::is_same_v<T, DeleteNodeOp> || std::is_same_v<T, DeleteEdgeOp>) {
            return T{p.variable, nullptr};
          } else if constexpr (std::is_same_v<T, SetPropertyOp>) {
            return SetPropertyOp{p.variable, c(p.properties), p.replace, nullptr};
          } else if constexpr (std::is_same_v<T, AddLabelOp> || std::is_same_v<T, RemoveLabelOp>) {
            return T{p.variable, p.labels, nullptr};
          } else if constexpr (std::is_same_v<T, ReturnOp>) {
            return ReturnOp{c(p.items), p.distinct, nullptr};
          } else if constexpr (std::is_same_v<T, EmptyOp>) {
            return EmptyOp{};
          } else if constexpr (std::is_same_v<T, TripleScanOp>) {
            return TripleScanOp{p.subject, p.predicate, p.object, p.graph, nullptr};
          } else if constexpr (std::is_same_v<T, UnionOp>) {
            // The inputs of a union are operators stored directly in a vector, not boxes. The copy
            // starts with an empty vector, which clone() fills in a branch of its own.
            return UnionOp{};
          } else if constexpr (std::is_same_v<T, LeftJoinOp>) {
            return LeftJoinOp{nullptr, nullptr, c(p.condition)};
          } else if constexpr (std::is_same_v<T, AntiJoinOp>) {
            return AntiJoinOp{nullptr, nullptr};
          } else if constexpr (std::is_same_v<T, BindOp> || std::is_same_v<T, UnwindOp>) {
            return T{c(p.expression), p.variable, nullptr};
          } else {
            // As with expressions, an operator type without a branch fails to compile here rather
            // than being copied as a MERGE.
            static_assert(std::is_same_v<T, MergeOp>);
            return MergeOp{p.variable, p.labels, c(p.match_properties), c(p.on_create), c(p.on_match), nullptr};
          }
        },
        op.node);
  }
};

}  // namespace

LogicalExpression clone(const LogicalExpression& e) { return Copier().expression(e); }

// Copies a whole plan without recursing along its inputs. The root is copied first without inputs;
// each step then fills in the inputs of one copied operator and queues them in turn. For Limit
// over Filter over NodeScan the steps are: copy Limit, attach a copied Filter to it, attach a
// copied NodeScan to that, and find nothing more to attach.
LogicalOperator clone(const LogicalOperator& root) {
  const Copier copier;
  LogicalOperator out = copier.node(root);
  // Each step copies the inputs of one operator already copied (without them) and queues them.
  struct Step {
    const LogicalOperator* from;
    LogicalOperator* to;
  };
  // The steps hold raw pointers into both trees, so an operator must not change its address while
  // it is queued. The root copy stays in `out` until the loop ends, and boxed operators stay where
  // they were allocated.
  std::vector<Step> pending{{&root, &out}};
  std::vector<const OperatorBox*> from_inputs;
  std::vector<OperatorBox*> to_inputs;
  while (!pending.empty()) {
    // The step is copied out before the pop, since a reference to the last element would dangle
    // after it. Work is taken from the end, but the order does not affect the result: each step
    // writes only to the inputs of its own operator.
    const Step step = pending.back();
    pending.pop_back();
    if (const auto* u = step.from->get_if<UnionOp>()) {
      auto& inputs = step.to->get_if<UnionOp>()->inputs;
      inputs.reserve(u->inputs.size());
      // All inputs are copied before the next loop takes their addresses. Pointers taken while the
      // vector was still growing would depend on it never moving its elements.
      for (const LogicalOperator& in : u->inputs) inputs.push_back(copier.node(in));
      for (size_t i = 0; i < inputs.size(); ++i) pending.push_back({&u->inputs[i], &inputs[i]});
      continue;
    }
    // Both operators hold the same variant alternative, so visiting their boxes yields the same
    // number in the same order, and index i names the same input on both sides. The two vectors
    // are declared outside the loop to reuse their memory from step to step.
    from_inputs.clear();
    to_inputs.clear();
    for_each_input_box(*step.from, [&](const OperatorBox& b) { from_inputs.push_back(&b); });
    for_each_input_box(*step.to, [&](OperatorBox& b) { to_inputs.push_back(&b); });
    for (size_t i = 0; i < from_inputs.size(); ++i) {
      // An input that is missing in the original stays null in the copy and queues no work.
      if (!*from_inputs[i]) continue;
      *to_inputs[i] = box(copier.node(**from_inputs[i]));
      // The addresses queued are those of the operators, not of the boxes that own them, so they
      // remain valid whatever happens to the two helper vectors on the next step.
      pending.push_back({from_inputs[i]->get(), to_inputs[i]->get()});
    }
  }
  return out;
}

// ---- names of variants ----

namespace {

// Looks a name up by the number of the enumerator and returns "?" for a number past the end of the
// table, so printing an unexpected value cannot read outside it. The view returned refers to a
// string literal and stays valid for the whole run.
template <class E, size_t N>
std::string_view name_of(E v, const std::array<std::string_view, N>& names) {
  const auto i = static_cast<size_t>(v);
  return i < N ? names[i] : std::string_view("?");
}

constexpr std::array<std::string_view, 3> kDirectionNames = {"Outgoing", "Incoming", "Both"};
constexpr std::array<std::string_view, 7> kJoinTypeNames = {"Inner", "Left", "Right", "Full", "Cross", "Semi", "Anti"};
constexpr std::array<std::string_view, 2> kSortOrderNames = {"Ascending", "Descending"};
constexpr std::array<std::string_view, 6> kAggregateNames = {"Count", "Sum", "Avg", "Min", "Max", "Collect"};
constexpr std::array<std::string_view, 4> kUnaryNames = {"Not", "Neg", "IsNull", "IsNotNull"};
// Position is meaning in these tables: the first name belongs to enumerator 0, and "Pow" at index
// 21 to the last operator. An enumerator inserted in the middle needs its name at the same place
// here, and for BinaryOp its symbol at the same place in symbol_of.
constexpr std::array<std::string_view, 22> kBinaryNames = {
    "Eq", "Ne", "Lt", "Le", "Gt", "Ge", "And", "Or", "Xor", "Add", "Sub", "Mul", "Div", "Mod",
    "Concat", "StartsWith", "EndsWith", "Contains", "In", "Like", "Regex", "Pow",
};
constexpr std::array<std::string_view, 27> kOperatorNames = {
    "NodeScan", "EdgeScan", "Expand", "Filter", "Project", "Join", "Aggregate", "Limit", "Skip",
    "Sort", "Distinct", "CreateNode", "CreateEdge", "DeleteNode", "DeleteEdge", "SetProperty",
    "AddLabel", "RemoveLabel", "Return", "Empty", "TripleScan", "Union", "LeftJoin", "AntiJoin",
    "Bind", "Unwind", "Merge",
};
constexpr std::array<std::string_view, 18> kExpressionNames = {
    "Literal", "Variable", "Property", "Binary", "Unary", "FunctionCall", "List", "Map",
    "IndexAccess", "SliceAccess", "Case", "Parameter", "Labels", "Type", "Id", "ListComprehension",
    "ExistsSubquery", "CountSubquery",
};
// The assertions compare sizes only. They catch an alternative added without a name, but two names
// in the wrong order would still compile and print the wrong variant.
static_assert(kOperatorNames.size() == std::variant_size_v<LogicalOperator::Node>);
static_assert(kExpressionNames.size() == std::variant_size_v<LogicalExpression::Node>);

}  // namespace

std::string_view to_string(ExpandDirection v) { return name_of(v, kDirectionNames); }
std::string_view to_string(JoinType v) { return name_of(v, kJoinTypeNames); }
std::string_view to_string(SortOrder v) { return name_of(v, kSortOrderNames); }
std::string_view to_string(AggregateFunction v) { return name_of(v, kAggregateNames); }
std::string_view to_string(UnaryOp v) { return name_of(v, kUnaryNames); }
std::string_view to_string(BinaryOp v) { return name_of(v, kBinaryNames); }

// ---- debug text ----
//
// The derived debug form: a record is "Name { field: value, ... }", a variant with a payload
// "Variant(payload)", texts are quoted literals, optional values "None" or "Some(value)", lists
// "[a, b]", pairs "(a, b)", and an owned child prints as the child itself.

namespace {

// What the printers take: texts, numbers, booleans, values, enumerations, plan types, optional
// values, owned children (present, or documented as optional), lists and pairs.
template <class T>
struct MaybeBox {  // an owned child that may be absent: None or Some(child)
  const std::unique_ptr<T>& box;
};
// Marks a child whose absence is normal, so that it prints as None or Some(child). Without the
// wrapper the unique_ptr overload prints a present child bare, and the two forms would no longer
// tell an optional field from a required one.
template <class T>
MaybeBox<T> maybe(const std::unique_ptr<T>& box) {
  return {box};
}

// The printers take std::string, not literals: a bare string literal would convert to bool in
// preference to std::string and print as true. Fixed words are therefore appended to `out`
// directly, and only names and texts from the plan come through here to be quoted.
void put(std::string& out, const std::string& text) { append_quoted(out, text); }
void put(std::string& out, bool b) { out += b ? "true" : "false"; }
void put(std::string& out, uint32_t n) { out += std::to_string(n); }
void put(std::string& out, const Value& v) { v.fmt_to(out); }
void put(std::string& out, const LogicalExpression& e) { append_debug(out, e); }
void put(std::string& out, const LogicalOperator& op) { append_debug(out, op); }
void put(std::string& out, const TripleComponent& c) { append_debug(out, c); }
void put(std::string& out, const Projection& p) { append_debug(out, p); }
void put(std::string& out, const SortKey& k) { append_debug(out, k); }
void put(std::string& out, const ReturnItem& i) { append_debug(out, i); }
void put(std::string& out, const AggregateExpr& a) { append_debug(out, a); }
void put(std::string& out, const JoinCondition& c) { append_debug(out, c); }
void put(std::string& out, const RowCount& c) { append_debug(out, c); }
template <class E>
  requires std::is_enum_v<E>
void put(std::string& out, E v) {
  out += to_string(v);
}
// Declared ahead of the definitions because the templates call one another for nested types, such
// as an optional list or a list of pairs. For types of the standard library a template body finds
// only the overloads declared before it, so a new container overload needs its declaration in this
// block.
template <class T>
void put(std::string& out, const std::unique_ptr<T>& child);
template <class T>
void put(std::string& out, const MaybeBox<T>& child);
template <class T>
void put(std::string& out, const std::optional<T>& value);
template <class A, class B>
void put(std::string& out, const std::pair<A, B>& pair);
template <class T>
void put(std::string& out, const std::vector<T>& items);

// Shared by optional values and optional children: both reduce to a pointer that is null when
// there is nothing to print. The value is only looked at, never copied.
template <class T>
void put_optional(std::string& out, const T* value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  put(out, *value);
  out += ')';
}

// A child that should always be present; a missing one (only in a plan taken apart) prints as
// None rather than failing.
template <class T>
void put(std::string& out, const std::unique_ptr<T>& child) {
  if (child) {
    put(out, *child);
  } else {
    out += "None";
  }
}
template <class T>
void put(std::string& out, const MaybeBox<T>& child) {
  put_optional(out, child.box.get());
}
template <class T>
void put(std::string& out, const std::optional<T>& value) {
  // Takes the address of the contained value to avoid copying it; an empty optional becomes a null
  // pointer and prints as None.
  put_optional(out, value ? &*value : nullptr);
}
template <class A, class B>
void put(std::string& out, const std::pair<A, B>& pair) {
  out += '(';
  put(out, pair.first);
  out += ", ";
  put(out, pair.second);
  out += ')';
}
template <class T>
void put(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    put(out, items[i]);
  }
  out += ']';
}

// A field of a printed record: its label and a reference to its value. The value may be a
// temporary, such as the wrapper made by maybe(), which lives only until the full expression ends.
// A Field must therefore be used within the call that creates it and not stored.
template <class T>
struct Field {
  std::string_view name;
  const T& value;
};
template <class T>
Field<T> f(std::string_view name, const T& value) {
  return {name, value};
}

// "Name { a: ..., b: ... }", the fields in declaration order.
template <class... T>
void record(std::string& out, std::string_view name, const Field<T>&... fields) {
  out += name;
  out += " { ";
  // The separator is empty for the first field and becomes ", " after it, so there is no trailing
  // comma. The fold over the comma operator runs left to right, which keeps the fields in the
  // order given. Two fields print as "LimitOp { count: 10, input: ... }".
  const char* sep = "";
  ((out += sep, out += fields.name, out += ": ", put(out, fields.value), sep = ", "), ...);
  out += " }";
}

// "Name(payload)" for a variant with a single unnamed payload.
template <class T>
void tuple(std::string& out, std::string_view name, const T& payload) {
  out += name;
  out += '(';
  put(out, payload);
  out += ')';
}

// ---- operator payloads ----

void payload(std::string& out, const NodeScanOp& p) {
  // The choice between maybe(p.input) and p.input is part of the printed form. The node, edge and
  // triple scans and CreateNode can stand at the bottom of a plan, so their input prints as None
  // or Some(...); other operators with a single input print it bare.
  record(out, "NodeScanOp", f("variable", p.variable), f("label", p.label), f("input", maybe(p.input)));
}
void payload(std::string& out, const EdgeScanOp& p) {
  record(out, "EdgeScanOp", f("variable", p.variable), f("edge_type", p.edge_type), f("input", maybe(p.input)));
}
void payload(std::string& out, const ExpandOp& p) {
  record(out, "ExpandOp", f("from_variable", p.from_variable), f("to_variable", p.to_variable), f("edge_variable", p.edge_variable),
         f("direction", p.direction), f("edge_type", p.edge_type), f("min_hops", p.min_hops), f("max_hops", p.max_hops),
         f("input", p.input));
}
void payload(std::string& out, const FilterOp& p) { record(out, "FilterOp", f("predicate", p.predicate), f("input", p.input)); }
void payload(std::string& out, const ProjectOp& p) { record(out, "ProjectOp", f("projections", p.projections), f("input", p.input)); }
void payload(std::string& out, const JoinOp& p) {
  record(out, "JoinOp", f("left", p.left), f("right", p.right), f("join_type", p.join_type), f("conditions", p.conditions));
}
void payload(std::string& out, const AggregateOp& p) {
  record(out, "AggregateOp", f("group_by", p.group_by), f("aggregates", p.aggregates), f("input", p.input));
}
void payload(std::string& out, const LimitOp& p) { record(out, "LimitOp", f("count", p.count), f("input", p.input)); }
void payload(std::string& out, const SkipOp& p) { record(out, "SkipOp", f("count", p.count), f("input", p.input)); }
void payload(std::string& out, const SortOp& p) { record(out, "SortOp", f("keys", p.keys), f("input", p.input)); }
void payload(std::string& out, const DistinctOp& p) { record(out, "DistinctOp", f("input", p.input)); }
void payload(std::string& out, const CreateNodeOp& p) {
  record(out, "CreateNodeOp", f("variable", p.variable), f("labels", p.labels), f("properties", p.properties), f("input", maybe(p.input)));
}
void payload(std::string& out, const CreateEdgeOp& p) {
  record(out, "CreateEdgeOp", f("variable", p.variable), f("from_variable", p.from_variable), f("to_variable", p.to_variable),
         f("edge_type", p.edge_type), f("properties", p.properties), f("input", p.input));
}
void payload(std::string& out, const DeleteNodeOp& p) { record(out, "DeleteNodeOp", f("variable", p.variable), f("input", p.input)); }
void payload(std::string& out, const DeleteEdgeOp& p) { record(out, "DeleteEdgeOp", f("variable", p.variable), f("input", p.input)); }
void payload(std::string& out, const SetPropertyOp& p) {
  record(out, "SetPropertyOp", f("variable", p.variable), f("properties", p.properties), f("replace", p.replace), f("input", p.input));
}
void payload(std::string& out, const AddLabelOp& p) {
  record(out, "AddLabelOp", f("variable", p.variable), f("labels", p.labels), f("input", p.input));
}
void payload(std::string& out, const RemoveLabelOp& p) {
  record(out, "RemoveLabelOp", f("variable", p.variable), f("labels", p.labels), f("input", p.input));
}
void payload(std::string& out, const ReturnOp& p) {
  record(out, "ReturnOp", f("items", p.items), f("distinct", p.distinct), f("input", p.input));
}
void payload(std::string& out, const TripleScanOp& p) {
  record(out, "TripleScanOp", f("subject", p.subject), f("predicate", p.predicate), f("object", p.object), f("graph", p.graph),
         f("input", maybe(p.input)));
}
// The inputs print as a bracketed list, each one with its own variant name, since they are
// operators held by value.
void payload(std::string& out, const UnionOp& p) { record(out, "UnionOp", f("inputs", p.inputs)); }
void payload(std::string& out, const LeftJoinOp& p) {
  record(out, "LeftJoinOp", f("left", p.left), f("right", p.right), f("condition", p.condition));
}
void payload(std::string& out, const AntiJoinOp& p) { record(out, "AntiJoinOp", f("left", p.left), f("right", p.right)); }
void payload(std::string& out, const BindOp& p) {
  record(out, "BindOp", f("expression", p.expression), f("variable", p.variable), f("input", p.input));
}
void payload(std::string& out, const UnwindOp& p) {
  record(out, "UnwindOp", f("expression", p.expression), f("variable", p.variable), f("input", p.input));
}
void payload(std::string& out, const MergeOp& p) {
  record(out, "MergeOp", f("variable", p.variable), f("labels", p.labels), f("match_properties", p.match_properties),
         f("on_create", p.on_create), f("on_match", p.on_match), f("input", p.input));
}

}  // namespace

void append_debug(std::string& out, const LogicalOperator& op) {
  // The name comes from the position of the alternative in the variant, and the payload adds the
  // name of its struct, so a limit reads "Limit(LimitOp { ... })".
  out += kOperatorNames[op.node.index()];
  // An empty plan has no payload and prints as the bare word "Empty", without parentheses.
  if (op.is<EmptyOp>()) return;
  out += '(';
  std::visit(
      [&](const auto& p) {
        // The visitor is compiled for every alternative, including the one that has already
        // returned above. Without this condition the build would fail, because there is no payload
        // overload for EmptyOp.
        if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(p)>, EmptyOp>) payload(out, p);
      },
      op.node);
  out += ')';
}

void append_debug(std::string& out, const LogicalExpression& e) {
  const std::string_view name = kExpressionNames[e.node.index()];
  std::visit(
      [&](const auto& x) {
        using T = std::remove_cvref_t<decltype(x)>;
        // Alternatives with one unnamed payload print through tuple, as in Variable("n"); those
        // with several fields print through record, as in Property { variable: "n", property:
        // "age" }. Optional parts are wrapped in maybe(), so a slice without an end shows "end:
        // None".
        if constexpr (std::is_same_v<T, X::Literal>) {
          tuple(out, name, x.value);
        } else if constexpr (std::is_same_v<T, X::Variable> || std::is_same_v<T, X::Parameter>) {
          tuple(out, name, x.name);
        } else if constexpr (std::is_same_v<T, X::Labels> || std::is_same_v<T, X::Type> || std::is_same_v<T, X::Id>) {
          tuple(out, name, x.variable);
        } else if constexpr (std::is_same_v<T, X::List>) {
          tuple(out, name, x.items);
        } else if constexpr (std::is_same_v<T, X::Map>) {
          tuple(out, name, x.entries);
        } else if constexpr (std::is_same_v<T, X::ExistsSubquery> || std::is_same_v<T, X::CountSubquery>) {
          tuple(out, name, x.plan);
        } else if constexpr (std::is_same_v<T, X::Property>) {
          record(out, name, f("variable", x.variable), f("property", x.property));
        } else if constexpr (std::is_same_v<T, X::Binary>) {
          record(out, name, f("left", x.left), f("op", x.op), f("right", x.right));
        } else if constexpr (std::is_same_v<T, X::Unary>) {
          record(out, name, f("op", x.op), f("operand", x.operand));
        } else if constexpr (std::is_same_v<T, X::FunctionCall>) {
          record(out, name, f("name", x.name), f("args", x.args));
        } else if constexpr (std::is_same_v<T, X::IndexAccess>) {
          record(out, name, f("base", x.base), f("index", x.index));
        } else if constexpr (std::is_same_v<T, X::SliceAccess>) {
          record(out, name, f("base", x.base), f("start", maybe(x.start)), f("end", maybe(x.end)));
        } else if constexpr (std::is_same_v<T, X::Case>) {
          record(out, name, f("operand", maybe(x.operand)), f("when_clauses", x.when_clauses), f("else_clause", maybe(x.else_clause)));
        } else {
          // Keeps the final branch for list comprehensions alone: a new alternative must choose
          // its printed form before this compiles.
          static_assert(std::is_same_v<T, X::ListComprehension>);
          record(out, name, f("variable", x.variable), f("list_expr", x.list_expr), f("filter_expr", maybe(x.filter_expr)),
                 f("map_expr", x.map_expr));
        }
      },
      e.node);
}

void append_debug(std::string& out, const TripleComponent& c) {
  std::visit(
      [&](const auto& x) {
        using T = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<T, TripleComponent::Variable>) {
          tuple(out, "Variable", x.name);
        } else if constexpr (std::is_same_v<T, TripleComponent::Iri>) {
          tuple(out, "Iri", x.iri);
        } else {
          tuple(out, "Literal", x.value);
        }
      },
      c.node);
}

void append_debug(std::string& out, const Projection& p) { record(out, "Projection", f("expression", p.expression), f("alias", p.alias)); }
void append_debug(std::string& out, const SortKey& k) { record(out, "SortKey", f("expression", k.expression), f("order", k.order)); }
void append_debug(std::string& out, const ReturnItem& i) { record(out, "ReturnItem", f("expression", i.expression), f("alias", i.alias)); }
void append_debug(std::string& out, const AggregateExpr& a) {
  record(out, "AggregateExpr", f("function", a.function), f("expression", a.expression), f("distinct", a.distinct), f("alias", a.alias));
}
void append_debug(std::string& out, const JoinCondition& c) { record(out, "JoinCondition", f("left", c.left), f("right", c.right)); }

void append_debug(std::string& out, const RowCount& c) {
  // A count still waiting for its parameter prints as Parameter("n"). A known count prints as the
  // bare number, without a variant name, so the two states can be told apart in the debug text.
  if (c.parameter) {
    tuple(out, "Parameter", *c.parameter);
  } else {
    out += std::to_string(c.value);
  }
}

std::string debug_text(const LogicalOperator& op) {
  std::string out;
  append_debug(out, op);
  return out;
}

std::string debug_text(const LogicalExpression& e) {
  std::string out;
  append_debug(out, e);
  return out;
}

// ---- names of result columns ----

std::string expression_to_string(const LogicalExpression& e) {
  // Only simple forms get a telling name: n.age for a property, sum(...) for a call whatever its
  // arguments. Everything else is "expr", so two different arithmetic columns receive the same
  // name. Names made here are not unique and cannot identify an expression; same_expression
  // compares the structure.
  if (const auto* x = e.get_if<X::Literal>()) return x->value.fmt();
  if (const auto* x = e.get_if<X::Variable>()) return x->name;
  if (const auto* x = e.get_if<X::Property>()) return x->variable + "." + x->property;
  if (const auto* x = e.get_if<X::FunctionCall>()) return x->name + "(...)";
  return "expr";
}

// Returns the operator as it is written in a query, for messages; to_string gives the variant's
// name instead, so Concat is "||" here. There is no range check at run time: the assertion proves
// that the table reaches up to Pow, which has to remain the last enumerator for that to cover them
// all.
std::string_view symbol_of(BinaryOp op) {
  static constexpr std::string_view kBinary[] = {
      "=", "<>", "<", "<=", ">", ">=", "AND", "OR", "XOR", "+", "-", "*", "/", "%", "||", "STARTS WITH", "ENDS WITH",
      "CONTAINS", "IN", "LIKE", "=~", "^",
  };
  static_assert(std::size(kBinary) == static_cast<size_t>(BinaryOp::Pow) + 1);
  return kBinary[static_cast<size_t>(op)];
}

// Describes an expression as a noun phrase to be placed inside a sentence, such as "the property
// 'n.age'", "the operator 'STARTS WITH'" or "a list". Only the outermost node is described, so the
// text stays short however large the expression is.
std::string describe_expression(const LogicalExpression& e) {
  // In the order of UnaryOp, like kUnaryNames above; the two tables must change together.
  static constexpr std::string_view kUnary[] = {"NOT", "-", "IS NULL", "IS NOT NULL"};
  const auto quoted = [](std::string_view what, std::string_view name) {
    std::string out(what);
    out += " '";
    out += name;
    out += '\'';
    return out;
  };
  switch (e.kind()) {
    case X::Kind::Literal: return "a constant";
    case X::Kind::Variable: return quoted("the variable", e.get_if<X::Variable>()->name);
    case X::Kind::Property: return quoted("the property", expression_to_string(e));
    case X::Kind::Binary: return quoted("the operator", symbol_of(e.get_if<X::Binary>()->op));
    case X::Kind::Unary: return quoted("the operator", kUnary[static_cast<size_t>(e.get_if<X::Unary>()->op)]);
    case X::Kind::FunctionCall: return quoted("a call of", e.get_if<X::FunctionCall>()->name);
    case X::Kind::List: return "a list";
    case X::Kind::Map: return "a map";
    case X::Kind::IndexAccess: return "an index";
    case X::Kind::SliceAccess: return "a slice";
    case X::Kind::Case: return "a CASE expression";
    // The name gets its "$" back, as the user wrote it. The joined string is a temporary that
    // lives until the call returns, and `quoted` has copied it into its result by then.
    case X::Kind::Parameter: return quoted("the parameter", "$" + e.get_if<X::Parameter>()->name);
    // labels, type and id are expression kinds of their own, but in a query they look like
    // functions, so they are described in the same words as an ordinary call.
    case X::Kind::Labels: return quoted("a call of", "labels");
    case X::Kind::Type: return quoted("a call of", "type");
    case X::Kind::Id: return quoted("a call of", "id");
    case X::Kind::ListComprehension: return "a list comprehension";
    case X::Kind::ExistsSubquery: return "an EXISTS subquery";
    case X::Kind::CountSubquery: return "a COUNT subquery";
  }
  // The switch has no default, which lets a compiler warn when a new kind is not listed. This line
  // covers a value that matches none of the cases.
  return "an expression";
}

// GCC 12 under the sanitizers takes the move of the new error's payload for a read of another
// alternative's text; nothing uninitialised is read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Wraps a finished message as a semantic query error, with its optional fields left empty. The
// result is an unexpected value, so a function returning a Result or Status of any type can return
// it directly.
[[gnu::cold]] std::unexpected<korvane_common::Error> unsupported(std::string message) {
  using korvane_common::QueryError;
  return korvane_common::fail(korvane_common::Error::query(
      QueryError{korvane_common::QueryErrorKind::Semantic, std::move(message), std::nullopt, std::nullopt, std::nullopt}));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

[[gnu::cold]] std::unexpected<korvane_common::Error> unsupported_expression(std::string_view prefix, const LogicalExpression& e,
                                                                          std::string_view where, std::string_view takes) {
  // The message is put together as prefix, description, where, and then "; " and `takes` if that
  // is not empty. Only the semicolon part is spaced here, so the prefix has to end with a space
  // and `where` has to begin with one. For example "cannot sort by ", a property and " here" give
  // "cannot sort by the property 'n.age' here".
  std::string message(prefix);
  message += describe_expression(e);
  message += where;
  if (!takes.empty()) {
    message += "; ";
    message += takes;
  }
  return unsupported(std::move(message));
}

// The alias if there is one, otherwise the function's name in lower case, as in "count(...)". The
// argument is not part of the name, so two sums over different properties without aliases are both
// called "sum(...)". Code that refers to such a column by name has to build the name with this
// function.
std::string aggregate_column_name(const AggregateExpr& a) {
  if (a.alias) return *a.alias;
  std::string name(to_string(a.function));
  // Shifts one letter from upper to lower case by the fixed ASCII distance: 'C' is 67, and 67 - 65
  // + 97 is 99, which is 'c'. Only the first letter changes, so this depends on kAggregateNames
  // holding single capitalised words.
  name[0] = static_cast<char>(name[0] - 'A' + 'a');  // the names are ASCII and capitalised
  name += "(...)";
  return name;
}

// The text for a variable that is bound to a value but used as a graph element. `use` says what
// the query wanted from it; any use other than Node or Edge is taken as reading a property, and
// the message says why that cannot work.
std::string holds_value_message(std::string_view variable, ElementUse use) {
  std::string message = "Variable '";
  message += variable;
  message += use == ElementUse::Node   ? "' holds a value, not a node"
             : use == ElementUse::Edge ? "' holds a value, not an edge"
                                       : "' holds a value, not a node or an edge: it has no properties";
  return message;
}

// The text for the wrong kind of element. `takes` states the requirement and `kind` is what the
// variable actually holds, so "type() takes an edge" with n and Node gives "type() takes an edge:
// 'n' holds a node". Anything but Edge is reported as a node.
std::string holds_element_message(std::string_view takes, std::string_view variable, ElementUse kind) {
  std::string message(takes);
  message += ": '";
  message += variable;
  message += kind == ElementUse::Edge ? "' holds an edge" : "' holds a node";
  return message;
}

// Compares structure, not meaning: operands, arguments and map entries must agree in the same
// order, so a + b differs from b + a. A false result therefore does not show that two expressions
// have different values.
bool same_expression(const LogicalExpression& a, const LogicalExpression& b) {
  if (a.node.index() != b.node.index()) return false;
  const auto same_box = [](const ExpressionBox& x, const ExpressionBox& y) {
    // Two absent parts are equal, and an absent part differs from a present one, so a slice
    // without an end never equals a slice with one.
    return x && y ? same_expression(*x, *y) : !x && !y;
  };
  const auto same_list = [](const std::vector<X>& x, const std::vector<X>& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!same_expression(x[i], y[i])) return false;
    }
    return true;
  };
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::remove_cvref_t<decltype(x)>;
        // The comparison of the variant indexes at the top guarantees that b holds the same
        // alternative; without it std::get would throw here.
        const T& y = std::get<T>(b.node);
        if constexpr (std::is_same_v<T, X::Literal>) {
          return x.value == y.value;
        } else if constexpr (std::is_same_v<T, X::Variable> || std::is_same_v<T, X::Parameter>) {
          return x.name == y.name;
        } else if constexpr (std::is_same_v<T, X::Labels> || std::is_same_v<T, X::Type> || std::is_same_v<T, X::Id>) {
          return x.variable == y.variable;
        } else if constexpr (std::is_same_v<T, X::Property>) {
          return x.variable == y.variable && x.property == y.property;
        } else if constexpr (std::is_same_v<T, X::Binary>) {
          return x.op == y.op && same_box(x.left, y.left) && same_box(x.right, y.right);
        } else if constexpr (std::is_same_v<T, X::Unary>) {
          return x.op == y.op && same_box(x.operand, y.operand);
        } else if constexpr (std::is_same_v<T, X::FunctionCall>) {
          return x.name == y.name && same_list(x.args, y.args);
        } else if constexpr (std::is_same_v<T, X::List>) {
          return same_list(x.items, y.items);
        } else if constexpr (std::is_same_v<T, X::Map>) {
          if (x.entries.size() != y.entries.size()) return false;
          // Entries are compared pairwise by position, so {a: 1, b: 2} and {b: 2, a: 1} count as
          // different.
          for (size_t i = 0; i < x.entries.size(); ++i) {
            if (x.entries[i].first != y.entries[i].first || !same_expression(x.entries[i].second, y.entries[i].second)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, X::IndexAccess>) {
          return same_box(x.base, y.base) && same_box(x.index, y.index);
        } else if constexpr (std::is_same_v<T, X::SliceAccess>) {
          return same_box(x.base, y.base) && same_box(x.start, y.start) && same_box(x.end, y.end);
        } else if constexpr (std::is_same_v<T, X::Case>) {
          if (!same_box(x.operand, y.operand) || !same_box(x.else_clause, y.else_clause)) return false;
          if (x.when_clauses.size() != y.when_clauses.size()) return false;
          for (size_t i = 0; i < x.when_clauses.size(); ++i) {
            if (!same_expression(x.when_clauses[i].first, y.when_clauses[i].first) ||
                !same_expression(x.when_clauses[i].second, y.when_clauses[i].second)) {
              return false;
            }
          }
          return true;
        } else if constexpr (std::is_same_v<T, X::ListComprehension>) {
          return x.variable == y.variable && same_box(x.list_expr, y.list_expr) &&
                 same_box(x.filter_expr, y.filter_expr) && same_box(x.map_expr, y.map_expr);
        } else {
          // This compares the owning pointers and not the plans behind them. A subquery equals
          // itself, but not a copy made by clone(), even though the two are built alike.
          return x.plan == y.plan;  // subqueries: only the same plan
        }
      },
      a.node);
}

// ---- SKIP and LIMIT counts ----

Error invalid_row_count(PagingClause clause) {
  // For a count that is wrong in the query text itself, hence the Semantic kind. A bad parameter
  // value is reported by resolve_row_count with the Parameter kind, which lets a caller tell the
  // two apart.
  return Error::query(korvane_common::QueryErrorKind::Semantic,
                      clause == PagingClause::Skip ? "SKIP takes a non-negative integer or a parameter"
                                                   : "LIMIT takes a non-negative integer or a parameter");
}

// Turns a count given as a parameter into a number, using the value supplied for it. On failure
// the count is left unchanged and still names its parameter.
Status resolve_row_count(RowCount& count, const Value& value, PagingClause clause) {
  // The tag is tested first, so as_int64 is only called on an integer. Zero is accepted; -1, null
  // and the float 10.0 are all rejected, as there is no conversion from other types.
  if (!value.is(Value::Tag::Int64) || value.as_int64() < 0) {
    std::string message = clause == PagingClause::Skip ? "SKIP takes a non-negative integer: the parameter $"
                                                       : "LIMIT takes a non-negative integer: the parameter $";
    message += count.parameter ? *count.parameter : std::string();
    message += " is not one";
    return korvane_common::fail(Error::query(korvane_common::QueryErrorKind::Parameter, std::move(message)));
  }
  // The sign was checked above, so the conversion to unsigned keeps the value. Clearing the
  // parameter afterwards is what marks the count as known: while it is set, append_debug prints
  // the parameter and ignores the number.
  count.value = static_cast<uint64_t>(value.as_int64());
  count.parameter.reset();
  return {};
}

}  // namespace korvane_engine::query::plan
