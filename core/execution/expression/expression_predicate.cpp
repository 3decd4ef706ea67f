#include "core/execution/expression/expression_predicate.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/utils/query_limits.hpp"
#include "core/execution/expression/builtin_functions.hpp"

namespace korvane_core::execution::operators {

using korvane_common::PropertyKey;
using Kind = FilterExpression::Kind;
using Tag = Value::Tag;
using FE = FilterExpression;

// What the predicate resolved for one node of its tree.
struct ExpressionPredicate::NodeInfo {
  int64_t column = -1;  // the variable's column (Variable, Property, Id, Labels, Type, Exists)
  PropertyKey key;      // Property: the property's key
  Builtin builtin = Builtin::Unknown;
  int32_t prefetch = -1;  // Property: its prefetch slot
  int32_t regex = -1;     // Binary Regex: its compiled pattern
  int32_t exists = -1;    // Exists: its state
  // haslabel with a literal text: the label's id. Set once the dictionary knows the name (ids
  // never change).
  std::optional<uint32_t> name_id;
};

// What an Exists test resolved: the columns of the names the batch binds (-1: the subquery's
// own), the dictionary ids once known, and the answer of a test that no row ties down.
struct ExpressionPredicate::ExistsState {
  int64_t source_column = -1;
  int64_t edge_column = -1;
  int64_t target_column = -1;
  bool same_node = false;  // source and target under one name
  std::optional<uint32_t> type_id;
  std::vector<std::optional<uint32_t>> source_label_ids;
  std::vector<std::optional<uint32_t>> target_label_ids;
  std::optional<bool> unbound_answer;
};

// A property of one variable, fetched for a whole batch before the rows that read it.
struct ExpressionPredicate::PrefetchSlot {
  static constexpr uint32_t kNone = UINT32_MAX;
  int64_t column = -1;
  PropertyKey key;
  uint64_t stamp = 0;                        // the select call it was filled for
  std::vector<std::optional<Value>> values;  // one per id cell fetched, in row order
  std::vector<uint32_t> index;               // by physical row: the row's entry in values, or kNone
  const std::optional<Value>& at(size_t row) const {
    static const std::optional<Value> none;
    const uint32_t i = row < index.size() ? index[row] : kNone;
    return i == kNone ? none : values[i];
  }
};

// One operand of a top-level AND chain, with what it needs fetched and, when it has the shape
// `leaf op literal` (or `literal op leaf`), that shape.
struct ExpressionPredicate::Conjunct {
  const FilterExpression* expr = nullptr;
  std::vector<int32_t> slots;
  const FilterExpression* leaf = nullptr;  // a Property or a Variable
  const Value* literal = nullptr;
  FilterBinaryOp op = FilterBinaryOp::Eq;
  bool literal_left = false;
  // `haslabel(variable, 'text')`: the call, tested for a whole batch in one store call.
  const FilterExpression* label_test = nullptr;
  // `property op literal` with an ordering or equality op and an Int64, Float64 or String
  // literal: tested on the stored values of a node column in one store call (see TypedTest).
  bool typed = false;
  // An OR (nested ORs flattened) whose every operand is `property op literal` with a
  // comparison op, each property prefetched: tested from the prefetched values, no tree walk.
  struct Leaf {
    int32_t slot;
    const Value* literal;
    FilterBinaryOp op;
    bool literal_left;
  };
  std::vector<Leaf> any_of;
};

const ExpressionPredicate::NodeInfo& ExpressionPredicate::info(const FilterExpression& e) const {
  return infos_[e.eval_slot];
}
ExpressionPredicate::NodeInfo& ExpressionPredicate::info(const FilterExpression& e) { return infos_[e.eval_slot]; }

namespace {

constexpr size_t kMaxPrefetchSlots = 8;

bool is_bool_true(const std::optional<Value>& v) { return v && v->tag() == Tag::Bool && v->as_bool(); }

// Number of characters (Unicode scalar values) of a UTF-8 text, and the byte offset of the
// character at position `index` (the text's size when index is its length). Reads only inside
// the text, whatever its bytes.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += !is_continuation(c);
  return n;
}
size_t char_offset(std::string_view s, size_t index) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (is_continuation(s[i])) continue;
    if (seen == index) return i;
    ++seen;
  }
  return s.size();
}

// Binary operators whose result may be Bool true, for the `leaf op literal` loop.
bool is_test_op(FilterBinaryOp op) {
  switch (op) {
    case FilterBinaryOp::Eq:
    case FilterBinaryOp::Ne:
    case FilterBinaryOp::Lt:
    case FilterBinaryOp::Le:
    case FilterBinaryOp::Gt:
    case FilterBinaryOp::Ge:
    case FilterBinaryOp::StartsWith:
    case FilterBinaryOp::EndsWith:
    case FilterBinaryOp::Contains: return true;
    default: return false;
  }
}

}  // namespace

void Predicate::select(const DataChunk& chunk, Selection& rows) {
  size_t kept = 0;
  for (SelectionIndex r : rows) {
    if (evaluate(chunk, r)) rows[kept++] = r;
  }
  rows.resize(kept);
}

ExpressionPredicate::ExpressionPredicate(FilterExpressionPtr expression, VariableColumns variable_columns,
                                         std::shared_ptr<const LpgStore> store, korvane_common::ReadView view)
    : expression_(std::move(expression)), store_(std::move(store)), view_(view) {
  // A tree without a sub-expression that its node needs can only come from a faulty builder; it
  // is refused like a tree that is too high, instead of being walked into a null pointer.
  if (!expression_) {
    refusal_ = OperatorError::execution(std::string(kIncompleteExpression));
  } else if (expression_height(*expression_) > korvane_common::kMaxExpressionHeight) {
    refusal_ = OperatorError::execution(std::string(korvane_common::kDepthExceeded));
  } else if (!resolve(variable_columns)) {
    refusal_ = OperatorError::execution(std::string(kIncompleteExpression));
  }
  refused_ = refusal_.has_value();
}

ExpressionPredicate::~ExpressionPredicate() = default;

ExpressionPredicate::VariableColumns ExpressionPredicate::columns_from_names(std::span<const std::string> names) {
  VariableColumns map;
  for (size_t i = 0; i < names.size(); ++i) map[names[i]] = i;
  return map;
}

std::optional<OperatorError> ExpressionPredicate::error() const { return refusal_; }

namespace {

// Whether every sub-expression the node needs is there (the optional ones may be missing).
bool complete(const FilterExpression& e) {
  auto all = [](const auto& list) {
    return std::all_of(list.begin(), list.end(), [](const FilterExpressionPtr& p) { return p != nullptr; });
  };
  switch (e.kind()) {
    case Kind::Binary: {
      const auto& b = std::get<FE::Binary>(e.node);
      return b.left && b.right;
    }
    case Kind::Unary: return std::get<FE::Unary>(e.node).operand != nullptr;
    case Kind::FunctionCall: return all(std::get<FE::FunctionCall>(e.node).args);
    case Kind::List: return all(std::get<FE::List>(e.node).elements);
    case Kind::Map: {
      const auto& entries = std::get<FE::Map>(e.node).entries;
      return std::all_of(entries.begin(), entries.end(), [](const auto& entry) { return entry.second != nullptr; });
    }
    case Kind::IndexAccess: {
      const auto& x = std::get<FE::IndexAccess>(e.node);
      return x.base && x.index;
    }
    case Kind::SliceAccess: return std::get<FE::SliceAccess>(e.node).base != nullptr;
    case Kind::Case: {
      const auto& clauses = std::get<FE::Case>(e.node).when_clauses;
      return std::all_of(clauses.begin(), clauses.end(), [](const auto& c) { return c.first && c.second; });
    }
    case Kind::ListComprehension: {
      const auto& x = std::get<FE::ListComprehension>(e.node);
      return x.list_expr && x.map_expr;
    }
    default: return true;
  }
}

}  // namespace

bool ExpressionPredicate::resolve(const VariableColumns& variable_columns) {
  auto column_for = [&](const std::string& name) -> int64_t {
    auto it = variable_columns.find(name);
    return it == variable_columns.end() ? -1 : static_cast<int64_t>(it->second);
  };
  // Number the nodes and resolve their names (pre-order, with an explicit stack).
  std::vector<FE*> stack{expression_.get()};
  while (!stack.empty()) {
    FE* e = stack.back();
    stack.pop_back();
    if (!complete(*e)) return false;
    e->eval_slot = static_cast<uint32_t>(infos_.size());
    NodeInfo& ni = infos_.emplace_back();
    switch (e->kind()) {
      case Kind::Variable: ni.column = column_for(std::get<FE::Variable>(e->node).name); break;
      case Kind::Property: {
        const auto& p = std::get<FE::Property>(e->node);
        ni.column = column_for(p.variable);
        ni.key = PropertyKey(p.property);
        break;
      }
      case Kind::Binary:
        if (std::get<FE::Binary>(e->node).op == FilterBinaryOp::Regex) {
          ni.regex = static_cast<int32_t>(regexes_.size());
          regexes_.emplace_back();
        }
        break;
      case Kind::FunctionCall: {
        const auto& f = std::get<FE::FunctionCall>(e->node);
        ni.builtin = builtin_for(f.name, f.args.size());
        break;
      }
      case Kind::Id: ni.column = column_for(std::get<FE::Id>(e->node).variable); break;
      case Kind::Labels: ni.column = column_for(std::get<FE::Labels>(e->node).variable); break;
      case Kind::Type: ni.column = column_for(std::get<FE::Type>(e->node).variable); break;
      case Kind::Exists: {
        const auto& x = std::get<FE::Exists>(e->node);
        ni.column = column_for(x.variable);
        ni.exists = static_cast<int32_t>(exists_.size());
        ExistsState& st = exists_.emplace_back();
        st.source_column = ni.column;
        if (x.edge_variable) st.edge_column = column_for(*x.edge_variable);
        if (x.target_variable) st.target_column = column_for(*x.target_variable);
        st.same_node = x.target_variable == x.variable;
        if (st.same_node) st.target_column = -1;  // the source's column ties both ends
        if (x.node_labels) st.source_label_ids.resize(x.node_labels->size());
        st.target_label_ids.resize(x.target_labels.size());
        break;
      }
      default: break;
    }
    e->for_each_child([&](const FE& c) { stack.push_back(const_cast<FE*>(&c)); });
  }

  // The top-level AND chain, left to right.
  std::vector<const FE*> pending{expression_.get()};
  while (!pending.empty()) {
    const FE* e = pending.back();
    pending.pop_back();
    if (e->kind() == Kind::Binary && std::get<FE::Binary>(e->node).op == FilterBinaryOp::And) {
      const auto& b = std::get<FE::Binary>(e->node);
      pending.push_back(b.right.get());
      pending.push_back(b.left.get());
      continue;
    }
    Conjunct& c = conjuncts_.emplace_back();
    c.expr = e;
    // Property reads of the conjunct that the per-row walk makes against the store (a list
    // comprehension's parts are evaluated without it).
    std::vector<const FE*> walk{e};
    while (!walk.empty()) {
      const FE* n = walk.back();
      walk.pop_back();
      if (n->kind() == Kind::Property) {
        NodeInfo& ni = infos_[n->eval_slot];
        if (ni.prefetch < 0) {
          for (size_t s = 0; s < prefetch_.size(); ++s) {
            if (prefetch_[s].column == ni.column && prefetch_[s].key == ni.key) ni.prefetch = static_cast<int32_t>(s);
          }
          if (ni.prefetch < 0 && ni.column >= 0 && prefetch_.size() < kMaxPrefetchSlots) {
            ni.prefetch = static_cast<int32_t>(prefetch_.size());
            prefetch_.push_back(PrefetchSlot{ni.column, ni.key, 0, {}, {}});
          }
        }
        if (ni.prefetch >= 0 && std::find(c.slots.begin(), c.slots.end(), ni.prefetch) == c.slots.end()) {
          c.slots.push_back(ni.prefetch);
        }
      }
      if (n->kind() == Kind::ListComprehension) {
        walk.push_back(std::get<FE::ListComprehension>(n->node).list_expr.get());
        continue;
      }
      n->for_each_child([&](const FE& child) { walk.push_back(&child); });
    }
    if (e->kind() == Kind::FunctionCall && infos_[e->eval_slot].builtin == Builtin::HasLabel) {
      const auto& f = std::get<FE::FunctionCall>(e->node);
      if (f.args[0]->kind() == Kind::Variable && f.args[1]->kind() == Kind::Literal &&
          std::get<FE::Literal>(f.args[1]->node).value.tag() == Tag::String) {
        c.label_test = e;
      }
    }
    if (e->kind() == Kind::Binary) {
      const auto& b = std::get<FE::Binary>(e->node);
      auto is_leaf = [](const FE& x) { return x.kind() == Kind::Property || x.kind() == Kind::Variable; };
      if (is_test_op(b.op) && b.left && b.right) {
        if (is_leaf(*b.left) && b.right->kind() == Kind::Literal) {
          c.leaf = b.left.get();
          c.literal = &std::get<FE::Literal>(b.right->node).value;
        } else if (b.left->kind() == Kind::Literal && is_leaf(*b.right)) {
          c.leaf = b.right.get();
          c.literal = &std::get<FE::Literal>(b.left->node).value;
          c.literal_left = true;
        }
        c.op = b.op;
        const bool ordering = b.op == FilterBinaryOp::Eq || b.op == FilterBinaryOp::Ne || b.op == FilterBinaryOp::Lt ||
                              b.op == FilterBinaryOp::Le || b.op == FilterBinaryOp::Gt || b.op == FilterBinaryOp::Ge;
        const Tag t = c.literal ? c.literal->tag() : Tag::Null;
        c.typed = ordering && c.leaf && c.leaf->kind() == Kind::Property && infos_[c.leaf->eval_slot].column >= 0 &&
                  (t == Tag::Int64 || t == Tag::Float64 || t == Tag::String);
      }
      if (b.op == FilterBinaryOp::Or) comparison_leaves(*e, c);
    }
  }
  return true;
}

void ExpressionPredicate::comparison_leaves(const FilterExpression& any, Conjunct& into) const {
  std::vector<Conjunct::Leaf> leaves;
  std::vector<const FE*> pending{&any};
  while (!pending.empty()) {
    const FE* e = pending.back();
    pending.pop_back();
    if (e->kind() != Kind::Binary) return;
    const auto& b = std::get<FE::Binary>(e->node);
    if (!b.left || !b.right) return;
    if (b.op == FilterBinaryOp::Or) {
      pending.push_back(b.right.get());
      pending.push_back(b.left.get());
      continue;
    }
    const bool comparison = b.op == FilterBinaryOp::Eq || b.op == FilterBinaryOp::Ne || b.op == FilterBinaryOp::Lt ||
                            b.op == FilterBinaryOp::Le || b.op == FilterBinaryOp::Gt || b.op == FilterBinaryOp::Ge;
    const bool literal_left = b.left->kind() == Kind::Literal;
    const FE& leaf = literal_left ? *b.right : *b.left;
    const FE& literal = literal_left ? *b.left : *b.right;
    if (!comparison || leaf.kind() != Kind::Property || literal.kind() != Kind::Literal) return;
    const int32_t slot = infos_[leaf.eval_slot].prefetch;
    if (slot < 0) return;
    leaves.push_back({slot, &std::get<FE::Literal>(literal.node).value, b.op, literal_left});
  }
  into.any_of = std::move(leaves);
}

// ---- Batches

bool ExpressionPredicate::evaluate(const DataChunk& chunk, size_t row) {
  if (refused_) return false;
  return is_bool_true(eval(*expression_, chunk, row));
}

void ExpressionPredicate::prefetch(PrefetchSlot& slot, const DataChunk& chunk, const Selection& rows) {
  slot.stamp = stamp_;
  size_t needed = static_cast<size_t>(chunk.count);
  for (SelectionIndex r : rows) needed = std::max(needed, size_t{r} + 1);
  if (slot.index.size() < needed) slot.index.resize(needed);
  const ValueVector* col =
      slot.column >= 0 && static_cast<size_t>(slot.column) < chunk.column_count() ? &chunk.columns[slot.column] : nullptr;
  // Without a store no cell has a property.
  const bool nodes = store_ && col && col->kind() == VectorKind::NodeId;
  const bool edges = store_ && col && col->kind() == VectorKind::EdgeId;
  scratch_nodes_.clear();
  scratch_edges_.clear();
  uint32_t next = 0;
  // Every cell below the length of a column without nulls is an id.
  auto take_all = [&](auto ids, auto& scratch) {
    for (SelectionIndex r : rows) {
      if (r < ids.size()) {
        slot.index[r] = next++;
        scratch.push_back(ids[r]);
      } else {
        slot.index[r] = PrefetchSlot::kNone;
      }
    }
  };
  if (nodes && !col->has_validity()) {
    take_all(col->node_ids(), scratch_nodes_);
  } else if (edges && !col->has_validity()) {
    take_all(col->edge_ids(), scratch_edges_);
  } else {
    for (SelectionIndex r : rows) {
      slot.index[r] = PrefetchSlot::kNone;
      if (nodes) {
        if (std::optional<NodeId> id = col->get_node_id(r)) {
          slot.index[r] = next++;
          scratch_nodes_.push_back(*id);
        }
      } else if (edges) {
        if (std::optional<EdgeId> id = col->get_edge_id(r)) {
          slot.index[r] = next++;
          scratch_edges_.push_back(*id);
        }
      }
    }
  }
  slot.values.resize(next);
  if (next == 0) return;
  if (nodes) {
    store_->node_property_each(scratch_nodes_, slot.key, view_, slot.values);
  } else {
    store_->edge_property_each(scratch_edges_, slot.key, view_, slot.values);
  }
}

namespace {

// Whether `l op r` is Bool true, with integers compared directly, and floats too for the
// orderings (equality between floats has its tolerance, left to the general rule).
bool passes(const Value& l, FilterBinaryOp op, const Value& r) {
  if (l.tag() == Tag::Int64 && r.tag() == Tag::Int64) {
    const int64_t a = l.as_int64(), b = r.as_int64();
    switch (op) {
      case FilterBinaryOp::Eq: return a == b;
      case FilterBinaryOp::Ne: return a != b;
      case FilterBinaryOp::Lt: return a < b;
      case FilterBinaryOp::Le: return a <= b;
      case FilterBinaryOp::Gt: return a > b;
      case FilterBinaryOp::Ge: return a >= b;
      default: break;
    }
  }
  if (l.tag() == Tag::Float64 && r.tag() == Tag::Float64) {
    // The order compare_values gives: a NaN on either side compares equal.
    const double a = l.as_float64(), b = r.as_float64();
    switch (op) {
      case FilterBinaryOp::Lt: return a < b;
      case FilterBinaryOp::Le: return !(a > b);
      case FilterBinaryOp::Gt: return a > b;
      case FilterBinaryOp::Ge: return !(a < b);
      default: break;
    }
  }
  return is_bool_true(ExpressionPredicate::eval_binary_op(l, op, r));
}

// `l op r` for a comparison op: its Bool, or none when it has no Bool value.
std::optional<bool> test(const Value& l, FilterBinaryOp op, const Value& r) {
  if ((l.tag() == Tag::Int64 && r.tag() == Tag::Int64) || (l.tag() == Tag::Float64 && r.tag() == Tag::Float64 &&
                                                           op != FilterBinaryOp::Eq && op != FilterBinaryOp::Ne)) {
    return passes(l, op, r);
  }
  const std::optional<Value> v = ExpressionPredicate::eval_binary_op(l, op, r);
  if (!v || v->tag() != Tag::Bool) return std::nullopt;
  return v->as_bool();
}

}  // namespace

bool TypedTest::slow(const Value& v) const {
  return literal_left_ ? passes(*literal_, op_, v) : passes(v, op_, *literal_);
}

template <class Id>
size_t ExpressionPredicate::gather_ids(const ValueVector& col, Selection& rows, std::vector<Id>& out) {
  constexpr bool nodes = std::is_same_v<Id, NodeId>;
  out.clear();
  size_t cells = 0;
  if (col.kind() == (nodes ? VectorKind::NodeId : VectorKind::EdgeId) && !col.has_validity()) {
    // Every cell below the length is an id.
    const std::span<const Id> ids = [&] {
      if constexpr (nodes) {
        return col.node_ids();
      } else {
        return col.edge_ids();
      }
    }();
    // Written in place rather than pushed: this runs once per row of every filtered batch.
    out.resize(rows.size());
    for (SelectionIndex r : rows) {
      if (r < ids.size()) {
        out[cells] = ids[r];
        rows[cells++] = r;
      }
    }
    out.resize(cells);
  } else {
    for (SelectionIndex r : rows) {
      std::optional<Id> id;
      if constexpr (nodes) {
        id = col.get_node_id(r);
      } else {
        id = col.get_edge_id(r);
      }
      if (id) {
        rows[cells++] = r;
        out.push_back(*id);
      }
    }
  }
  return cells;
}

bool ExpressionPredicate::narrow_typed(const Conjunct& c, const DataChunk& chunk, Selection& rows) {
  const NodeInfo& ni = info(*c.leaf);
  const ValueVector* col = column_of(*c.leaf, chunk);
  const bool nodes = col && col->kind() == VectorKind::NodeId;
  if (!nodes && !(col && col->kind() == VectorKind::EdgeId)) return false;  // other cells: the general loop
  if (!store_) {
    rows.clear();  // without a store no cell has a property
    return true;
  }
  // The rows with an id; a row without one has no value and fails.
  const size_t cells = nodes ? gather_ids(*col, rows, scratch_nodes_) : gather_ids(*col, rows, scratch_edges_);
  rows.resize(cells);
  size_t kept = 0;
  const TypedTest test(*c.literal, c.op, c.literal_left);
  auto keep = [&](size_t i) { rows[kept++] = rows[i]; };
  if (nodes) {
    store_->node_property_test_each(scratch_nodes_, ni.key, view_, test, keep);
  } else {
    store_->edge_property_test_each(scratch_edges_, ni.key, view_, test, keep);
  }
  rows.resize(kept);
  return true;
}

bool ExpressionPredicate::narrow_any(const Conjunct& c, const DataChunk& chunk, Selection& rows) {
  const auto column = [&](const Conjunct::Leaf& leaf) -> const ValueVector* {
    const int64_t at = prefetch_[leaf.slot].column;
    if (at < 0 || static_cast<size_t>(at) >= chunk.column_count()) return nullptr;
    const ValueVector& col = chunk.columns[at];
    return col.kind() == VectorKind::NodeId || col.kind() == VectorKind::EdgeId ? &col : nullptr;
  };
  for (const Conjunct::Leaf& leaf : c.any_of) {
    if (!column(leaf)) return false;  // other cells: the prefetched loop
  }
  if (!store_) {
    rows.clear();  // without a store no cell has a property
    return true;
  }
  // A row without an id in some operand's column has no value there, which rejects it.
  for (const Conjunct::Leaf& leaf : c.any_of) {
    const ValueVector& col = *column(leaf);
    rows.resize(col.kind() == VectorKind::NodeId ? gather_ids(col, rows, scratch_nodes_) : gather_ids(col, rows, scratch_edges_));
  }
  // Per row: 0 while no operand is true, 1 once one is, 2 once one has no Bool value.
  std::vector<uint8_t>& state = scratch_keep_;
  state.assign(rows.size(), 0);
  for (const Conjunct::Leaf& leaf : c.any_of) {
    const auto mark = [&](size_t i, const Value& v) {
      const std::optional<bool> t = leaf.literal_left ? test(*leaf.literal, leaf.op, v) : test(v, leaf.op, *leaf.literal);
      uint8_t& s = state[i];
      if (!t) {
        s = 2;
      } else if (*t && s == 0) {
        s = 1;
      }
    };
    // Two integers always compare, and two floats under an ordering (a NaN as the filter orders
    // it): such a payload against its literal needs no value and no dispatch.
    const Tag literal_tag = leaf.literal->tag();
    const bool ordering = leaf.op != FilterBinaryOp::Eq && leaf.op != FilterBinaryOp::Ne;
    const TypedTest same_kind(*leaf.literal, leaf.op, leaf.literal_left);
    const auto mark_true_if = [&](size_t i, bool t) {
      uint8_t& s = state[i];
      s = static_cast<uint8_t>(s | (s == 0 && t));
    };
    const auto mark_int = [&](size_t i, int64_t x) {
      if (literal_tag != Tag::Int64) return mark(i, Value::int64(x));
      mark_true_if(i, same_kind(x));
    };
    const auto mark_float = [&](size_t i, double x) {
      if (literal_tag != Tag::Float64 || !ordering) return mark(i, Value::float64(x));
      mark_true_if(i, same_kind(x));
    };
    // A number the column's copy knows comes as its payload, anything else as the stored value.
    const auto visit = [&](size_t i, auto v) {
      if constexpr (std::is_pointer_v<decltype(v)>) {
        if (v) {
          mark(i, *v);
        } else {
          state[i] = 2;
        }
      } else if constexpr (std::is_same_v<decltype(v), int64_t>) {
        mark_int(i, v);
      } else {
        mark_float(i, v);
      }
    };
    const ValueVector& col = *column(leaf);
    const PropertyKey& key = prefetch_[leaf.slot].key;
    if (col.kind() == VectorKind::NodeId) {
      gather_ids(col, rows, scratch_nodes_);
      store_->node_property_visit_each_typed(scratch_nodes_, key, view_, visit);
    } else {
      gather_ids(col, rows, scratch_edges_);
      store_->edge_property_visit_each(scratch_edges_, key, view_, visit);
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (state[i] == 1) rows[kept++] = rows[i];
  }
  rows.resize(kept);
  return true;
}

void ExpressionPredicate::narrow(const Conjunct& c, const DataChunk& chunk, Selection& rows) {
  size_t kept = 0;
  if (!c.any_of.empty()) {
    // What the walk answers: true when some operand is true and none is without a Bool value
    // (a missing property, or values that do not compare, reject the row whatever the others).
    for (SelectionIndex r : rows) {
      bool any = false;
      bool valued = true;
      for (const Conjunct::Leaf& leaf : c.any_of) {
        const std::optional<Value>& v = prefetch_[leaf.slot].at(r);
        const std::optional<bool> t = v ? (leaf.literal_left ? test(*leaf.literal, leaf.op, *v) : test(*v, leaf.op, *leaf.literal))
                                        : std::nullopt;
        if (!t) {
          valued = false;
          break;
        }
        any = any || *t;
      }
      if (valued && any) rows[kept++] = r;
    }
  } else if (c.leaf && c.leaf->kind() == Kind::Property && info(*c.leaf).prefetch >= 0) {
    // `property op literal`: the prefetched values against the literal, no tree walk.
    const PrefetchSlot& slot = prefetch_[info(*c.leaf).prefetch];
    for (SelectionIndex r : rows) {
      const std::optional<Value>& v = slot.at(r);
      if (!v) continue;
      if (c.literal_left ? passes(*c.literal, c.op, *v) : passes(*v, c.op, *c.literal)) rows[kept++] = r;
    }
  } else if (c.label_test) {
    narrow_by_label(*c.label_test, chunk, rows);
    return;
  } else if (c.leaf && c.leaf->kind() == Kind::Variable) {
    for (SelectionIndex r : rows) {
      const std::optional<Value> v = eval_variable(*c.leaf, chunk, r);
      if (!v) continue;
      if (c.literal_left ? passes(*c.literal, c.op, *v) : passes(*v, c.op, *c.literal)) rows[kept++] = r;
    }
  } else {
    for (SelectionIndex r : rows) {
      if (is_bool_true(eval(*c.expr, chunk, r))) rows[kept++] = r;
    }
  }
  rows.resize(kept);
}

void ExpressionPredicate::narrow_by_label(const FilterExpression& call, const DataChunk& chunk, Selection& rows) {
  // What eval_has_label answers row by row: true only for a node cell whose node the view sees
  // carrying the label.
  const auto& f = std::get<FE::FunctionCall>(call.node);
  const ValueVector* col = column_of(*f.args[0], chunk);
  NodeInfo& ni = info(call);
  if (store_ && !ni.name_id) ni.name_id = store_->label_id(std::get<FE::Literal>(f.args[1]->node).value.as_string());
  if (!col || !ni.name_id) {
    rows.clear();  // no node cells, or no node has ever carried the label
    return;
  }
  const size_t cells = gather_ids(*col, rows, scratch_nodes_);
  rows.resize(cells);
  scratch_keep_.resize(cells);
  store_->node_has_label_each(scratch_nodes_, *ni.name_id, view_, scratch_keep_);
  size_t kept = 0;
  for (size_t i = 0; i < cells; ++i) {
    if (scratch_keep_[i]) rows[kept++] = rows[i];
  }
  rows.resize(kept);
}

std::optional<ExpressionPredicate::PropertyTest> ExpressionPredicate::take_test(size_t column) {
  // Past conjuncts that cannot fail only (typed and label tests): one that can (an integer
  // overflow) must still meet every row the conjuncts after it would drop, so the query fails
  // as written. Past those, testing first changes only which rows the earlier ones see.
  if (refused_) return std::nullopt;
  for (auto c = conjuncts_.begin(); c != conjuncts_.end(); ++c) {
    if (c->typed && info(*c->leaf).column == static_cast<int64_t>(column)) {
      PropertyTest test{info(*c->leaf).key, *c->literal, c->op, c->literal_left, {}};
      conjuncts_.erase(c);
      return test;
    }
    if (std::optional<PropertyTest> any = any_test(*c, column)) {
      conjuncts_.erase(c);
      return any;
    }
    if (!c->typed && !c->label_test && c->any_of.empty()) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ExpressionPredicate::PropertyTest> ExpressionPredicate::any_test(const Conjunct& c, size_t column) const {
  if (c.any_of.empty()) return std::nullopt;
  const auto number = [](const Value& v) { return v.is(Tag::Int64) || v.is(Tag::Float64); };
  const Conjunct::Leaf& first = c.any_of.front();
  const PrefetchSlot& slot = prefetch_[first.slot];
  const bool numbers = number(*first.literal);
  // A value of another kind is unequal to each literal and orders against none: an OR of `<>`
  // and an ordering would then be true with `<>` alone, and rejected as written.
  const auto ordering = [](FilterBinaryOp op) { return op != FilterBinaryOp::Eq && op != FilterBinaryOp::Ne; };
  const bool orders = std::any_of(c.any_of.begin(), c.any_of.end(), [&](const Conjunct::Leaf& l) { return ordering(l.op); });
  const bool unequal = std::any_of(c.any_of.begin(), c.any_of.end(), [](const Conjunct::Leaf& l) { return l.op == FilterBinaryOp::Ne; });
  if (orders && unequal) return std::nullopt;
  for (const Conjunct::Leaf& leaf : c.any_of) {
    const PrefetchSlot& s = prefetch_[leaf.slot];
    const bool same_class = numbers ? number(*leaf.literal) : leaf.literal->is(Tag::String);
    if (s.column != static_cast<int64_t>(column) || !(s.key == slot.key) || !same_class) return std::nullopt;
  }
  PropertyTest test{slot.key, *first.literal, first.op, first.literal_left, {}};
  for (size_t i = 1; i < c.any_of.size(); ++i) {
    const Conjunct::Leaf& leaf = c.any_of[i];
    test.alternatives.push_back({*leaf.literal, leaf.op, leaf.literal_left});
  }
  return test;
}

void ExpressionPredicate::select(const DataChunk& chunk, Selection& rows) {
  if (refused_) {
    rows.clear();
    return;
  }
  ++stamp_;
  active_chunk_ = &chunk;
  for (const Conjunct& c : conjuncts_) {
    if (rows.empty()) break;
    if (c.typed && narrow_typed(c, chunk, rows)) continue;
    if (!c.any_of.empty() && narrow_any(c, chunk, rows)) continue;
    for (int32_t s : c.slots) {
      if (prefetch_[s].stamp != stamp_) prefetch(prefetch_[s], chunk, rows);
    }
    narrow(c, chunk, rows);
  }
  active_chunk_ = nullptr;
}

// ---- The per-row walk

std::optional<Value> ExpressionPredicate::eval_expr(const FilterExpression& e, const DataChunk& chunk, size_t row) {
  if (refused_) return std::nullopt;
  return eval(e, chunk, row);
}

std::optional<Value> ExpressionPredicate::eval(const FilterExpression& e, const DataChunk& chunk, size_t row) {
  switch (e.kind()) {
    case Kind::Literal: return std::get<FE::Literal>(e.node).value;
    case Kind::Variable: return eval_variable(e, chunk, row);
    case Kind::Property: return eval_property(e, chunk, row);
    case Kind::Binary: return eval_binary(e, chunk, row);
    case Kind::Unary: return eval_unary(e, chunk, row);
    case Kind::FunctionCall: return eval_function(e, chunk, row);
    case Kind::List: return eval_list(e, chunk, row);
    case Kind::Map: return eval_map(e, chunk, row);
    case Kind::IndexAccess: return eval_index(e, chunk, row);
    case Kind::SliceAccess: return eval_slice(e, chunk, row);
    case Kind::Case: return eval_case(e, chunk, row);
    case Kind::Id: return eval_id(e, chunk, row);
    case Kind::Labels: return eval_labels(e, chunk, row);
    case Kind::Type: return eval_type(e, chunk, row);
    case Kind::ListComprehension: return eval_comprehension(e, chunk, row);
    case Kind::Exists: return eval_exists(e, chunk, row);
  }
  return std::nullopt;
}

const ValueVector* ExpressionPredicate::column_of(const FilterExpression& e, const DataChunk& chunk) const {
  const int64_t c = info(e).column;
  if (c < 0 || static_cast<size_t>(c) >= chunk.column_count()) return nullptr;
  return &chunk.columns[static_cast<size_t>(c)];
}

std::optional<Value> ExpressionPredicate::eval_variable(const FilterExpression& e, const DataChunk& chunk,
                                                        size_t row) const {
  const ValueVector* col = column_of(e, chunk);
  if (!col) return std::nullopt;
  return col->get_value(row);
}

std::optional<Value> ExpressionPredicate::eval_property(const FilterExpression& e, const DataChunk& chunk, size_t row) {
  const NodeInfo& ni = info(e);
  if (ni.prefetch >= 0 && active_chunk_ == &chunk) {
    const PrefetchSlot& slot = prefetch_[ni.prefetch];
    if (slot.stamp == stamp_) return slot.at(row);
  }
  const ValueVector* col = column_of(e, chunk);
  if (!col || !store_) return std::nullopt;
  if (std::optional<NodeId> id = col->get_node_id(row)) return store_->node_property(*id, ni.key, view_);
  if (std::optional<EdgeId> id = col->get_edge_id(row)) return store_->edge_property(*id, ni.key, view_);
  return std::nullopt;
}

std::optional<Value> ExpressionPredicate::eval_id(const FilterExpression& e, const DataChunk& chunk, size_t row) const {
  const ValueVector* col = column_of(e, chunk);
  if (!col) return std::nullopt;
  // The cell alone: the identifier of a deleted node still comes back.
  if (std::optional<NodeId> id = col->get_node_id(row)) return Value::int64(static_cast<int64_t>(id->value));
  if (std::optional<EdgeId> id = col->get_edge_id(row)) return Value::int64(static_cast<int64_t>(id->value));
  return std::nullopt;
}

std::optional<Value> ExpressionPredicate::eval_labels(const FilterExpression& e, const DataChunk& chunk,
                                                      size_t row) const {
  if (!store_) return std::nullopt;
  const ValueVector* col = column_of(e, chunk);
  if (!col) return std::nullopt;
  const std::optional<NodeId> id = col->get_node_id(row);
  if (!id) return std::nullopt;
  std::optional<std::vector<SharedText>> labels = store_->node_labels(*id, view_);
  if (!labels) return std::nullopt;
  std::vector<Value> items;
  items.reserve(labels->size());
  for (const SharedText& l : *labels) items.push_back(Value::string(l.text()));
  return Value::list(std::move(items));
}

std::optional<Value> ExpressionPredicate::type_name(uint32_t type_id) {
  if (type_id >= type_names_.size()) type_names_.resize(size_t{type_id} + 1);
  std::optional<Value>& name = type_names_[type_id];
  if (!name) {
    if (std::optional<SharedText> text = store_->edge_type_name(type_id)) name = Value::string(text->text());
  }
  return name;
}

std::optional<Value> ExpressionPredicate::eval_type(const FilterExpression& e, const DataChunk& chunk, size_t row) {
  if (!store_) return std::nullopt;
  const ValueVector* col = column_of(e, chunk);
  if (!col) return std::nullopt;
  const std::optional<EdgeId> id = col->get_edge_id(row);
  if (!id) return std::nullopt;
  const std::optional<uint32_t> type_id = store_->edge_type_id_of(*id, view_);
  if (!type_id) return std::nullopt;
  return type_name(*type_id);
}

namespace {

// The element a bound name gives the row: none when the cell is no element of that kind (the
// test has no value), an empty element when the cell is null (nothing matches it).
template <class Id>
std::optional<std::optional<Id>> bound_cell(const DataChunk& chunk, int64_t column, size_t row) {
  const ValueVector& col = chunk.columns[static_cast<size_t>(column)];
  if (!col.is_valid(row)) return std::optional<Id>{};
  std::optional<Id> id;
  if constexpr (std::is_same_v<Id, NodeId>) {
    id = col.get_node_id(row);
  } else {
    id = col.get_edge_id(row);
  }
  if (!id) return std::nullopt;
  return id;
}

Direction reversed(Direction d) {
  if (d == Direction::Outgoing) return Direction::Incoming;
  if (d == Direction::Incoming) return Direction::Outgoing;
  return d;
}

}  // namespace

bool ExpressionPredicate::has_labels(NodeId node, const std::vector<std::string>& names,
                                     std::vector<std::optional<uint32_t>>& ids) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (!ids[i]) ids[i] = store_->label_id(names[i]);
    if (!ids[i]) return false;  // no node has ever had that label
    if (store_->node_has_label_id(node, *ids[i], view_) != std::optional<bool>(true)) return false;
  }
  return true;
}

bool ExpressionPredicate::exists_from(const FE::Exists& x, ExistsState& st, NodeId from, Direction direction,
                                      bool from_is_source, std::optional<NodeId> other, std::optional<EdgeId> edge,
                                      bool same_node) {
  static const std::vector<std::string> kNoLabels;
  const std::vector<std::string>& source_labels = x.node_labels ? *x.node_labels : kNoLabels;
  const std::vector<std::string>& from_labels = from_is_source ? source_labels : x.target_labels;
  const std::vector<std::string>& other_labels = from_is_source ? x.target_labels : source_labels;
  auto& from_ids = from_is_source ? st.source_label_ids : st.target_label_ids;
  auto& other_ids = from_is_source ? st.target_label_ids : st.source_label_ids;
  if (!has_labels(from, from_labels, from_ids)) return false;
  store_->edges_from(from, direction, scratch_pairs_);
  if (scratch_pairs_.empty()) return false;
  scratch_keep_.resize(scratch_pairs_.size());
  store_->expandable_each(scratch_pairs_, st.type_id, view_, scratch_keep_);
  for (size_t i = 0; i < scratch_pairs_.size(); ++i) {
    if (!scratch_keep_[i]) continue;
    const auto& [neighbour, e] = scratch_pairs_[i];
    if (edge && e != *edge) continue;
    if (other && neighbour != *other) continue;
    if (same_node && neighbour != from) continue;
    if (has_labels(neighbour, other_labels, other_ids)) return true;
  }
  return false;
}

// A semi-join of the row with the subquery's one hop on every name they share: the walk starts
// from a bound end (the source, else the target), else from a bound edge's ends; a test that no
// row ties down is answered once, by walking every node the view sees.
std::optional<Value> ExpressionPredicate::eval_exists(const FilterExpression& e, const DataChunk& chunk, size_t row) {
  if (!store_) return std::nullopt;
  const auto& x = std::get<FE::Exists>(e.node);
  ExistsState& st = exists_[info(e).exists];
  if (x.edge_type && !st.type_id) {
    st.type_id = store_->edge_type_id(*x.edge_type);
    if (!st.type_id) return Value::boolean(false);  // no edge has ever had that type
  }
  std::optional<NodeId> source;
  std::optional<NodeId> target;
  std::optional<EdgeId> edge;
  if (st.source_column >= 0) {
    const auto cell = bound_cell<NodeId>(chunk, st.source_column, row);
    if (!cell) return std::nullopt;
    if (!*cell) return Value::boolean(false);
    source = **cell;
  }
  if (st.target_column >= 0) {
    const auto cell = bound_cell<NodeId>(chunk, st.target_column, row);
    if (!cell) return std::nullopt;
    if (!*cell) return Value::boolean(false);
    target = **cell;
  }
  if (st.edge_column >= 0) {
    const auto cell = bound_cell<EdgeId>(chunk, st.edge_column, row);
    if (!cell) return std::nullopt;
    if (!*cell) return Value::boolean(false);
    edge = **cell;
  }
  if (source) return Value::boolean(exists_from(x, st, *source, x.direction, true, target, edge, st.same_node));
  if (target) return Value::boolean(exists_from(x, st, *target, reversed(x.direction), false, std::nullopt, edge, false));
  if (edge) {
    const std::optional<EdgeEnds> ends = store_->edge_ends(*edge, view_);
    if (!ends) return Value::boolean(false);
    // The edge's own ends are the only candidates; the walk from one of them checks the rest.
    const bool from_src = x.direction != Direction::Incoming &&
                          exists_from(x, st, ends->src, Direction::Outgoing, true, ends->dst, edge, st.same_node);
    const bool from_dst = !from_src && x.direction != Direction::Outgoing &&
                          exists_from(x, st, ends->dst, Direction::Incoming, true, ends->src, edge, st.same_node);
    return Value::boolean(from_src || from_dst);
  }
  if (!st.unbound_answer) {
    bool found = false;
    for (NodeId n : store_->node_ids(view_)) {
      if (exists_from(x, st, n, x.direction, true, std::nullopt, std::nullopt, st.same_node)) {
        found = true;
        break;
      }
    }
    st.unbound_answer = found;
  }
  return Value::boolean(*st.unbound_answer);
}

std::optional<Value> ExpressionPredicate::apply_binary(const FilterExpression& e, const Value& left, FilterBinaryOp op,
                                                       const Value& right) {
  if (op == FilterBinaryOp::Regex) {
    const int32_t slot = info(e).regex;
    if (slot < 0 || left.tag() != Tag::String || right.tag() != Tag::String) return eval_binary_op(left, op, right);
    const std::optional<bool> found = regexes_[slot].search(right.as_string(), left.as_string());
    if (!found) return std::nullopt;
    return Value::boolean(*found);
  }
  bool overflow = false;
  std::optional<Value> result = eval_binary_op(left, op, right, &overflow);
  if (overflow) [[unlikely]] {
    overflow_in(op == FilterBinaryOp::Add   ? "+"
                : op == FilterBinaryOp::Sub ? "-"
                : op == FilterBinaryOp::Mul ? "*"
                                            : "/");
  }
  return result;
}

std::optional<Value> ExpressionPredicate::apply_unary(FilterUnaryOp op, const std::optional<Value>& operand) {
  bool overflow = false;
  std::optional<Value> result = eval_unary_op(op, operand, &overflow);
  if (overflow) [[unlikely]] overflow_in("-");  // the negation of the smallest integer
  return result;
}

void ExpressionPredicate::overflow_in(std::string_view symbol) {
  if (refusal_) return;
  std::string message = "Integer overflow in '";
  message += symbol;
  message += "': the result is beyond the 64-bit integer range";
  refusal_ = OperatorError::engine(korvane_common::Error::query(korvane_common::QueryErrorKind::Execution, std::move(message)));
  refused_ = true;
}

[[gnu::noinline]] std::optional<Value> ExpressionPredicate::eval_binary(const FilterExpression& e, const DataChunk& chunk, size_t row) {
  const auto& b = std::get<FE::Binary>(e.node);
  const std::optional<Value> left = eval(*b.left, chunk, row);
  if (!left) return std::nullopt;
  if (b.op == FilterBinaryOp::In) return eval_in_operator(*left, *b.right, chunk, row);
  const std::optional<Value> right = eval(*b.right, chunk, row);
  if (!right) return std::nullopt;
  return apply_binary(e, *left, b.op, *right);
}

[[gnu::noinline]] std::optional<Value> ExpressionPredicate::eval_in_operator(const Value& left, const FilterExpression& right,
                                                           const DataChunk& chunk, size_t row) {
  const std::optional<Value> list = eval(right, chunk, row);
  if (!list || list->tag() != Tag::List) return std::nullopt;
  for (const Value& item : list->as_list()) {
    if (values_equal(left, item)) return Value::boolean(true);
  }
  return Value::boolean(false);
}

[[gnu::noinline]] std::optional<Value> ExpressionPredicate::eval_unary(const FilterExpression& e, const DataChunk& chunk, size_t row) {
  const auto& u = std::get<FE::Unary>(e.node);
  return apply_unary(u.op, eval(*u.operand, chunk, row));
}

[[gnu::noinline]] std::optional<Value> ExpressionPredicate::eval_has_label(const FilterExpression& e, const DataChunk& chunk, size_t row) {
  const auto& f = std::get<FE::FunctionCall>(e.node);
  const ValueVector* col = f.args[0]->kind() == Kind::Variable ? column_of(*f.args[0], chunk) : nullptr;
  if (!col || !store_) return std::nullopt;
  const std::optional<NodeId> id = col->get_node_id(row);
  if (!id) return std::nullopt;
  const std::optional<Value> label = eval(*f.args[1], chunk, row);
  if (!label || label->tag() != Tag::String) return std::nullopt;
  // A literal label is looked up in the dictionary once it is there; any other text per row.
  NodeInfo& ni = info(e);
  const bool literal = f.args[1]->kind() == Kind::Literal;
  std::optional<uint32_t> label_id = literal ? ni.name_id : std::nullopt;
  if (!label_id) label_id = store_->label_id(label->as_string());
  if (literal) ni.name_id = label_id;
  if (!label_id) {
    // No node has ever carried the label.
    if (!store_->is_node_visible(*id, view_)) return std::nullopt;
    return Value::boolean(false);
  }
  const std::optional<bool> has = store_->node_has_label_id(*id, *label_id, view_);
  if (!has) return std::nullopt;
  return Value::boolean(*has);
}

[[gnu::noinline]] std::optional<Value> ExpressionPredicate::eval_function(const FilterExpression& e, const DataChunk& chunk, size_t row) {
  const auto& f = std::get<FE::FunctionCall>(e.node);
  const Builtin builtin = info(e).builtin;
  switch (builtin) {
    case Builtin::Unknown: return std::nullopt;
    case Builtin::Id:
    case Builtin::Type:
    case Builtin::Labels: {
      // These read the variable's cell itself, so the argument must be a plain variable.
      const FE& arg = *f.args[0];
      if (arg.kind() != Kind::Variable) return std::nullopt;
      if (builtin == Builtin::Id) return eval_id(arg, chunk, row);
      if (builtin == Builtin::Type) return eval_type(arg, chunk, row);
      return eval_labels(arg, chunk, row);
    }
    case Builtin::HasLabel: return eval_has_label(e, chunk, row);
    case Builtin::Coalesce:
      for (const FilterExpressionPtr& arg : f.args) {
        std::optional<Value> v = eval(*arg, chunk, row);
        if (v && !v->is_null()) return v;
      }
      return Value::null();
    default: break;
  }
  const std::optional<Value> arg = eval(*f.args[0], chunk, row);
  switch (builtin) {
    case Builtin::Exists: return Value::boolean(arg && !arg->is_null());
    case Builtin::ToString:
      if (!arg) return std::nullopt;
      return Value::string(arg->fmt());
    case Builtin::Size: return arg ? builtin_size(*arg) : std::nullopt;
    case Builtin::ToInt: return arg ? builtin_to_int(*arg) : std::nullopt;
    case Builtin::ToFloat: return arg ? builtin_to_float(*arg) : std::nullopt;
    case Builtin::ToBool: return arg ? builtin_to_bool(*arg) : std::nullopt;
    default: return std::nullopt;
  }
}

[[gnu::noinline]] std::optional<Value> ExpressionPredicate::eval_list(const FilterExpression& e, const DataChunk& chunk, size_t row) {
  const auto& l = std::get<FE::List>(e.node);
  std::vector<Value> items;
  items.reserve(l.elements.size());
  for (const FilterExpressionPtr& el : l.elements) {
    if (std::optional<Value> v = eval(*el, chunk, row)) items.push_back(std::move(*v));
  }
  return Value::list(std::move(items));
}

[[gnu::noinline]] std::optional<Value> ExpressionPredicate::eval_map(const FilterExpression& e, const DataChunk& chunk, size_t row) {
  const auto& m = std::get<FE::Map>(e.node);
  std::vector<korvane_common::MapEntry> entries;
  entries.reserve(m.entries.size());
  for (const auto& [key, expr] : m.entries) {
    if (std::optional<Value> v = eval(*expr, chunk, row)) entries.emplace_back(PropertyKey(key), std::move(*v));
  }
  return Value::map(std::move(entries));  // of repeated keys the last written wins
}

namespace {

// base[index] once both have values.
std::optional<Value> index_value(const Value& base, const Value& index) {
  if (base.tag() == Tag::List && index.tag() == Tag::Int64) {
    const auto items = base.as_list();
    int64_t i = index.as_int64();
    const auto n = static_cast<int64_t>(items.size());
    if (i < 0) i += n;
    if (i < 0 || i >= n) return std::nullopt;
    return items[static_cast<size_t>(i)];
  }
  if (base.tag() == Tag::String && index.tag() == Tag::Int64) {
    const std::string_view s = base.as_string();
    int64_t i = index.as_int64();
    const auto n = static_cast<int64_t>(char_count(s));
    if (i < 0) i += n;
    if (i < 0 || i >= n) return std::nullopt;
    const size_t from = char_offset(s, static_cast<size_t>(i));
    const size_t to = char_offset(s, static_cast<size_t>(i) + 1);
    return Value::string(s.substr(from, to - from));
  }
  if (base.tag() == Tag::Map && index.tag() == Tag::String) {
    if (const Value* v = base.map_get(index.as_string())) return *v;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

[[gnu::noinline]] std::optional<Value> ExpressionPredicate::eval_index(const FilterExpression& e, const DataChunk& chunk, size_t row) {
  const auto& x = std::get<FE::IndexAccess>(e.node);
  const std::optional<Value> base = eval(*x.base, chunk, row);
  if (!base) return std::nullopt;
  const std::optional<Value> index = eval(*x.index, chunk, row);
  if (!index) return std::nullopt;
  return index_value(*base, *index);
}

[[gnu::noinline]] std::optional<Value> ExpressionPredicate::eval_slice(const FilterExpression& e, const DataChunk& chunk, size_t row) {
  const auto& x = std::get<FE::SliceAccess>(e.node);
  const std::optional<Value> base = eval(*x.base, chunk, row);
  if (!base) return std::nullopt;
  // Bounds are taken as unsigned: a negative start lies beyond any length, a negative end is
  // lowered to the length.
  uint64_t start = 0;
  if (x.start) {
    const std::optional<Value> s = eval(*x.start, chunk, row);
    if (s && s->tag() == Tag::Int64) start = static_cast<uint64_t>(s->as_int64());
  }
  if (base->tag() != Tag::List && base->tag() != Tag::String) return std::nullopt;
  const bool is_list = base->tag() == Tag::List;
  const uint64_t length = is_list ? base->as_list().size() : char_count(base->as_string());
  uint64_t end = length;
  if (x.end) {
    const std::optional<Value> v = eval(*x.end, chunk, row);
    if (v && v->tag() == Tag::Int64) end = static_cast<uint64_t>(v->as_int64());
  }
  end = std::min(end, length);
  if (start > end) start = end;  // nothing
  if (is_list) return Value::list(base->as_list().subspan(start, end - start));
  const std::string_view s = base->as_string();
  const size_t from = char_offset(s, start), to = char_offset(s, end);
  return Value::string(s.substr(from, to - from));
}

[[gnu::noinline]] std::optional<Value> ExpressionPredicate::eval_case(const FilterExpression& e, const DataChunk& chunk, size_t row) {
  const auto& x = std::get<FE::Case>(e.node);
  std::optional<Value> operand;
  if (x.operand) {
    operand = eval(*x.operand, chunk, row);
    if (!operand) return std::nullopt;
  }
  for (const auto& [when, then] : x.when_clauses) {
    const std::optional<Value> w = eval(*when, chunk, row);
    if (!w) return std::nullopt;
    const bool match = operand ? values_equal(*operand, *w) : (w->tag() == Tag::Bool && w->as_bool());
    if (match) return eval(*then, chunk, row);
  }
  if (x.else_clause) return eval(*x.else_clause, chunk, row);
  return Value::null();
}

[[gnu::noinline]] std::optional<Value> ExpressionPredicate::eval_comprehension(const FilterExpression& e, const DataChunk& chunk,
                                                             size_t row) {
  const auto& x = std::get<FE::ListComprehension>(e.node);
  const std::optional<Value> list = eval(*x.list_expr, chunk, row);
  if (!list || list->tag() != Tag::List) return std::nullopt;
  std::vector<Value> out;
  for (const Value& element : list->as_list()) {
    if (x.filter_expr && !is_bool_true(eval_reduced(*x.filter_expr, element, x.variable))) continue;
    if (std::optional<Value> v = eval_reduced(*x.map_expr, element, x.variable)) out.push_back(std::move(*v));
  }
  return Value::list(std::move(out));
}

std::optional<Value> ExpressionPredicate::eval_comprehension_expr(const FilterExpression& e, const Value& element,
                                                                  std::string_view variable) {
  if (refused_) return std::nullopt;
  return eval_reduced(e, element, variable);
}

std::optional<Value> ExpressionPredicate::eval_reduced(const FilterExpression& e, const Value& element,
                                                       std::string_view variable) {
  switch (e.kind()) {
    case Kind::Literal: return std::get<FE::Literal>(e.node).value;
    case Kind::Variable:
      if (std::get<FE::Variable>(e.node).name == variable) return element;
      return std::nullopt;
    case Kind::Property: {
      const auto& p = std::get<FE::Property>(e.node);
      if (p.variable != variable || element.tag() != Tag::Map) return std::nullopt;
      if (const Value* v = element.map_get(p.property)) return *v;
      return std::nullopt;
    }
    case Kind::Binary: {
      const auto& b = std::get<FE::Binary>(e.node);
      const std::optional<Value> left = eval_reduced(*b.left, element, variable);
      if (!left) return std::nullopt;
      const std::optional<Value> right = eval_reduced(*b.right, element, variable);
      if (!right) return std::nullopt;
      if (b.op == FilterBinaryOp::In) return std::nullopt;
      return apply_binary(e, *left, b.op, *right);
    }
    case Kind::Unary: {
      const auto& u = std::get<FE::Unary>(e.node);
      return apply_unary(u.op, eval_reduced(*u.operand, element, variable));
    }
    default: return std::nullopt;
  }
}

}  // namespace korvane_core::execution::operators
