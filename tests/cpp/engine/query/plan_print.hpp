// Test-only compact rendering of a logical plan, one operator as name(fields... input), inputs
// last, expressions infix with parentheses around every binary. Names the translator invents
// ("_anon_17") are renumbered in order of appearance (_0, _1, ...), so that renderings do not
// depend on the process-wide counter. Distinct plans render differently for what the tests use.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/query/logical_plan.hpp"

namespace korvane_engine::query::plan::testing {

// Renders a plan or a single expression by recursive descent, with every step appending to one
// shared buffer. The two call operators clear that buffer and start the walk; the operator and
// expression printers then call each other, since operators hold expressions and an EXISTS
// expression holds a whole plan. Variable names go through one map that lasts as long as the
// printer, so a name gets the same number in the outer plan and in its subqueries. Kinds without a
// branch of their own fall back to debug_text.
class PlanPrinter {
 public:
  std::string operator()(const LogicalOperator& op) {
    out_.clear();
    print(op);
    return out_;
  }
  std::string operator()(const LogicalExpression& e) {
    out_.clear();
    print(e);
    return out_;
  }

 private:
  void name(std::string_view n) {
    if (n.starts_with("_anon_")) {
      // The size is read before the insertion, so a new name gets the next free number, and a name
      // seen before keeps its entry. For example, _anon_17, _anon_18, _anon_17 come out as _0, _1,
      // _0.
      auto [it, inserted] = anon_.try_emplace(std::string(n), anon_.size());
      out_ += '_';
      out_ += std::to_string(it->second);
    } else {
      out_ += n;
    }
  }

  void value(const Value& v) {
    switch (v.tag()) {
      case Value::Tag::Null: out_ += "null"; break;
      case Value::Tag::Bool: out_ += v.as_bool() ? "true" : "false"; break;
      case Value::Tag::Int64: out_ += std::to_string(v.as_int64()); break;
      // The prefix keeps a float apart from an Int64 with the same digits.
      case Value::Tag::Float64: out_ += "f:" + korvane_common::float_text(v.as_float64()); break;
      case Value::Tag::String: (out_ += '\'') += v.as_string(), out_ += '\''; break;
      case Value::Tag::List: {
        out_ += '[';
        // Empty before the first item and a comma afterwards, so there is no leading or trailing
        // separator.
        const char* sep = "";
        for (const Value& item : v.as_list()) {
          out_ += sep;
          value(item);
          sep = ", ";
        }
        out_ += ']';
        break;
      }
      case Value::Tag::Map: {
        out_ += '{';
        const char* sep = "";
        for (const auto& [k, item] : v.as_map()) {
          (out_ += sep) += k.text();
          out_ += ": ";
          value(item);
          sep = ", ";
        }
        out_ += '}';
        break;
      }
      default: out_ += v.fmt(); break;
    }
  }

  static const char* op_text(BinaryOp op) {
    // Indexed by the enumerator's integer value, so the entries must stay in the declaration order
    // of BinaryOp. There is no bounds check: a new operator needs its text inserted at the
    // matching position.
    static const char* const names[] = {"=", "<>", "<", "<=", ">", ">=", "AND", "OR", "XOR", "+", "-", "*", "/", "%",
                                        "||", "STARTS", "ENDS", "CONTAINS", "IN", "LIKE", "=~", "^"};
    return names[static_cast<int>(op)];
  }

  // Writes only the separators; the callback appends the item itself to the shared buffer.
  template <class T>
  void list(const std::vector<T>& items, auto&& each) {
    const char* sep = "";
    for (const auto& item : items) {
      out_ += sep;
      each(item);
      sep = ", ";
    }
  }

  void print(const LogicalExpression& e) {
    using X = LogicalExpression;
    if (const auto* x = e.get_if<X::Literal>()) return value(x->value);
    if (const auto* x = e.get_if<X::Variable>()) return name(x->name);
    // The cast discards the string reference that the chained appends yield, as this function
    // returns void.
    if (const auto* x = e.get_if<X::Parameter>()) return void((out_ += '$') += x->name);
    if (const auto* x = e.get_if<X::Property>()) {
      name(x->variable);
      (out_ += '.') += x->property;
      return;
    }
    if (const auto* x = e.get_if<X::Binary>()) {
      out_ += '(';
      print(*x->left);
      ((out_ += ' ') += op_text(x->op)) += ' ';
      print(*x->right);
      out_ += ')';
      return;
    }
    if (const auto* x = e.get_if<X::Unary>()) {
      // Indexed by the operator's integer value like the binary table, so the order matters here
      // too. The word forms carry their own trailing space.
      static const char* const names[] = {"NOT ", "-", "ISNULL ", "ISNOTNULL "};
      out_ += names[static_cast<int>(x->op)];
      print(*x->operand);
      return;
    }
    if (const auto* x = e.get_if<X::FunctionCall>()) {
      out_ += x->name;
      out_ += '(';
      list(x->args, [&](const LogicalExpression& a) { print(a); });
      out_ += ')';
      return;
    }
    if (const auto* x = e.get_if<X::List>()) {
      // The word in front tells a list expression from a literal list value, which prints as bare
      // brackets.
      out_ += "list[";
      list(x->items, [&](const LogicalExpression& a) { print(a); });
      out_ += ']';
      return;
    }
    if (const auto* x = e.get_if<X::ExistsSubquery>()) {
      out_ += "exists{";
      print(*x->plan);
      out_ += '}';
      return;
    }
    out_ += debug_text(e);  // kinds the translator does not build
  }

  // A null input adds nothing, so a leaf scan closes as scan(a). The space is left out right after
  // an opening parenthesis: in cross(scan(a) scan(b)) the left side follows directly and the right
  // side gets a space. The buffer must not be empty here, which holds because callers write their
  // opening text first.
  void input(const OperatorBox& in) {
    if (!in) return;
    if (out_.back() != '(') out_ += ' ';
    print(*in);
  }

  void properties(const PropertyList& props) {
    if (props.empty()) return;
    out_ += " {";
    list(props, [&](const auto& p) {
      (out_ += p.first) += ": ";
      print(p.second);
    });
    out_ += '}';
  }

  // Each ordinary branch opens a parenthesis and leaves it open for the shared close at the end; a
  // branch that writes none, or writes complete text, has to return early.
  void print(const LogicalOperator& op) {
    if (const auto* p = op.get_if<NodeScanOp>()) {
      out_ += "scan(";
      name(p->variable);
      if (p->label) (out_ += ':') += *p->label;
      input(p->input);
    } else if (const auto* p = op.get_if<ExpandOp>()) {
      out_ += "expand(";
      name(p->from_variable);
      // The from variable stands on the left whatever the direction: a-[:R]->b when outgoing,
      // a<-[:R]-b when incoming, and no arrowhead otherwise.
      out_ += p->direction == ExpandDirection::Incoming ? "<-[" : "-[";
      if (p->edge_variable) name(*p->edge_variable);
      if (p->edge_type) (out_ += ':') += *p->edge_type;
      out_ += p->direction == ExpandDirection::Outgoing ? "]->" : "]-";
      name(p->to_variable);
      // An absent upper bound also compares unequal to 1 and gets the marker. The marker does not
      // show the bounds themselves; debug_text does.
      if (p->min_hops != 1 || p->max_hops != 1u) out_ += " hops?";
      input(p->input);
    } else if (const auto* p = op.get_if<FilterOp>()) {
      out_ += "filter(";
      print(p->predicate);
      input(p->input);
    } else if (const auto* p = op.get_if<ProjectOp>()) {
      out_ += "project(";
      list(p->projections, [&](const Projection& i) {
        print(i.expression);
        if (i.alias) (out_ += " AS ") += *i.alias;
      });
      input(p->input);
    } else if (const auto* p = op.get_if<JoinOp>()) {
      out_ += p->join_type == JoinType::Cross ? "cross(" : "join(";
      if (p->join_type != JoinType::Cross) out_ += to_string(p->join_type);
      for (const auto& c : p->conditions) {
        out_ += ' ';
        print(c.left);
        out_ += '=';
        print(c.right);
      }
      input(p->left);
      input(p->right);
    } else if (const auto* p = op.get_if<LeftJoinOp>()) {
      // Spelled differently from a JoinOp of type Left, which prints as join(Left ...), so a test
      // can tell the two operators apart.
      out_ += "leftjoin(";
      if (p->condition) {
        out_ += "on ";
        print(*p->condition);
      }
      input(p->left);
      input(p->right);
    } else if (const auto* p = op.get_if<AggregateOp>()) {
      out_ += "aggregate([";
      list(p->group_by, [&](const LogicalExpression& e) { print(e); });
      out_ += "] [";
      list(p->aggregates, [&](const AggregateExpr& a) {
        out_ += to_string(a.function);
        out_ += '(';
        // An aggregate without an argument keeps empty parentheses, as in Count().
        if (a.expression) print(*a.expression);
        out_ += ')';
        if (a.alias) (out_ += " AS ") += *a.alias;
      });
      out_ += ']';
      input(p->input);
    } else if (const auto* p = op.get_if<LimitOp>()) {
      out_ += "limit(";
      out_ += p->count.parameter ? "$" + *p->count.parameter : std::to_string(p->count.value);
      input(p->input);
    } else if (const auto* p = op.get_if<SkipOp>()) {
      out_ += "skip(";
      out_ += p->count.parameter ? "$" + *p->count.parameter : std::to_string(p->count.value);
      input(p->input);
    } else if (const auto* p = op.get_if<SortOp>()) {
      out_ += "sort(";
      list(p->keys, [&](const SortKey& k) {
        print(k.expression);
        if (k.order == SortOrder::Descending) out_ += " DESC";
      });
      input(p->input);
    } else if (const auto* p = op.get_if<DistinctOp>()) {
      out_ += "distinct(";
      input(p->input);
    } else if (const auto* p = op.get_if<CreateNodeOp>()) {
      out_ += "create(";
      name(p->variable);
      for (const auto& l : p->labels) (out_ += ':') += l;
      properties(p->properties);
      input(p->input);
    } else if (const auto* p = op.get_if<DeleteNodeOp>()) {
      out_ += "delete(";
      name(p->variable);
      input(p->input);
    } else if (const auto* p = op.get_if<SetPropertyOp>()) {
      out_ += "set(";
      name(p->variable);
      properties(p->properties);
      input(p->input);
    } else if (const auto* p = op.get_if<ReturnOp>()) {
      out_ += p->distinct ? "return distinct(" : "return(";
      list(p->items, [&](const ReturnItem& i) {
        print(i.expression);
        if (i.alias) (out_ += " AS ") += *i.alias;
      });
      input(p->input);
    } else if (op.is<EmptyOp>()) {
      out_ += "empty";
      return;
    } else {
      // The nested inputs are part of this text, so everything below such an operator is in debug
      // form too.
      out_ += debug_text(op);  // kinds the translator does not build
      return;
    }
    out_ += ')';
  }

  std::string out_;
  // Not cleared between calls: reusing one printer continues the numbering.
  std::unordered_map<std::string, size_t> anon_;
};

// A fresh printer for each call restarts the numbering at _0, so separately rendered plans can be
// compared as text.
inline std::string compact(const LogicalOperator& op) { return PlanPrinter()(op); }
inline std::string compact(const LogicalExpression& e) { return PlanPrinter()(e); }

}  // namespace korvane_engine::query::plan::testing
