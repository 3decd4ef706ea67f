// Test-only compact rendering of a syntax tree: clauses in tree order, patterns in their written
// form, expressions as prefix forms "(op left right)". Distinct trees render differently.
#pragma once

#include <string>

#include "adapters/query/gql/ast.hpp"
#include "common/types/value.hpp"

namespace korvane_adapters::query::gql::ast {

// Renders a parsed statement by walking its tree recursively and appending text to one shared
// string. to_text creates that string and picks the statement kind; the print helpers only append
// to it, so the order of calls is the order of the output. Expressions and queries call each
// other, because an exists expression holds a whole query whose clauses hold expressions again.
// Both print overloads are therefore declared before either is defined.
inline void print(std::string& out, const Expression& e);
inline void print(std::string& out, const QueryStatement& q);

// The separator goes before each item but the first, so an empty list adds nothing and no
// separator trails. The callback appends to the output itself; its return value is ignored.
template <class T, class F>
void print_list(std::string& out, const std::vector<T>& items, F&& each, const char* sep = ", ") {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    each(items[i]);
  }
}

// The enumerator's value is the index into the table, so the names must stay in the order in which
// BinaryOp declares its values. A new operator needs its entry at the same position.
inline const char* op_text(BinaryOp op) {
  static const char* const names[] = {"=", "<>", "<", "<=", ">", ">=", "and", "or", "+", "-", "*", "/", "%", "||", "like", "in"};
  return names[static_cast<int>(op)];
}

// The case numbers are positions in the Literal variant. Reordering its alternatives would make
// std::get throw std::bad_variant_access here.
inline void print_literal(std::string& out, const Literal& l) {
  switch (l.index()) {
    case 0: out += "null"; break;
    case 1: out += std::get<bool>(l) ? "true" : "false"; break;
    case 2: out += std::to_string(std::get<int64_t>(l)); break;
    // The prefix keeps a float apart from an integer of the same value, whatever digits float_text
    // gives.
    case 3: out += "f:"; out += korvane_common::float_text(std::get<double>(l)); break;
    case 4: out += '\''; out += std::get<std::string>(l); out += '\''; break;
  }
}

inline void print(std::string& out, const Expression& e) {
  // print is overloaded, so its bare name cannot be passed to print_list; this lambda selects the
  // expression overload.
  const auto expr = [&](const Expression& x) { print(out, x); };
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        // Only the branch matching the alternative is instantiated, so each may use members that
        // the other types lack. The last else takes whatever remains and needs a query member, so
        // a new alternative without one fails to compile until it gets its own branch.
        if constexpr (std::is_same_v<T, Literal>) {
          print_literal(out, n);
        } else if constexpr (std::is_same_v<T, Expression::Variable>) {
          out += n.name;
        } else if constexpr (std::is_same_v<T, Expression::Parameter>) {
          out += '$';
          out += n.name;
        } else if constexpr (std::is_same_v<T, Expression::PropertyAccess>) {
          out += n.variable;
          out += '.';
          out += n.property;
        } else if constexpr (std::is_same_v<T, Expression::Binary>) {
          // Parentheses around each operation make the grouping visible: 1 + 2 * 3, with the
          // product as right operand, gives "(+ 1 (* 2 3))".
          out += "(";
          out += op_text(n.op);
          out += " ";
          print(out, *n.left);
          out += " ";
          print(out, *n.right);
          out += ")";
        } else if constexpr (std::is_same_v<T, Expression::Unary>) {
          out += n.op == UnaryOp::Not ? "(not " : "(neg ";
          print(out, *n.operand);
          out += ")";
        } else if constexpr (std::is_same_v<T, Expression::FunctionCall>) {
          out += n.name;
          out += '(';
          print_list(out, n.args, expr);
          out += ")";
        } else if constexpr (std::is_same_v<T, Expression::List>) {
          out += "[";
          print_list(out, n.elements, expr);
          out += "]";
        } else if constexpr (std::is_same_v<T, Expression::Case>) {
          out += "case";
        } else {
          out += "exists{";
          print(out, *n.query);
          out += "}";
        }
      },
      e.node);
}

inline void print_node(std::string& out, const NodePattern& n) {
  out += '(';
  if (n.variable) out += *n.variable;
  // += returns the string itself, so the colon and then the label are appended: variable n with
  // labels A and B gives "(n:A:B)".
  for (const auto& l : n.labels) (out += ':') += l;
  if (!n.properties.empty()) {
    out += " {";
    print_list(out, n.properties, [&](const auto& p) {
      out += p.first;
      out += ": ";
      print(out, p.second);
    });
    out += "}";
  }
  out += ")";
}

inline void print_pattern(std::string& out, const Pattern& p) {
  if (const auto* node = std::get_if<NodePattern>(&p)) return print_node(out, *node);
  const auto& path = std::get<PathPattern>(p);
  print_node(out, path.start);
  // An edge stores only its target; its other end is the node printed just before it.
  for (const auto& e : path.edges) {
    // The two ends of the edge are chosen separately: incoming gives "<-[]-", outgoing "-[]->",
    // and any other direction "-[]-".
    out += e.direction == EdgeDirection::Incoming ? "<-[" : "-[";
    if (e.variable) out += *e.variable;
    for (const auto& t : e.types) (out += ':') += t;
    out += e.direction == EdgeDirection::Outgoing ? "]->" : "]-";
    print_node(out, e.target);
  }
}

inline void print_patterns(std::string& out, const std::vector<Pattern>& patterns) {
  print_list(out, patterns, [&](const Pattern& p) { print_pattern(out, p); });
}

inline void print_items(std::string& out, const std::vector<ReturnItem>& items) {
  print_list(out, items, [&](const ReturnItem& i) {
    print(out, i.expression);
    if (i.alias) (out += " as ") += *i.alias;
  });
}

inline void print(std::string& out, const QueryStatement& q) {
  // Clauses in the order written: each WITH after the MATCH clauses that precede it.
  const char* sep = "";
  size_t next_match = 0;
  // The argument is a running total counted from the first MATCH, not a number of further clauses.
  // With four MATCH clauses and WITHs at 1 and 3, the calls print one, then two, then the last
  // one.
  const auto matches_up_to = [&](size_t end) {
    for (; next_match < end && next_match < q.match_clauses.size(); ++next_match) {
      const MatchClause& m = q.match_clauses[next_match];
      out += sep;
      out += m.optional ? "optional match " : "match ";
      print_patterns(out, m.patterns);
      sep = " ";
    }
  };
  // The query's own WHERE is printed before the first WITH, so the MATCH clauses ahead of that
  // WITH must come out first. Without a WITH, all are printed here.
  matches_up_to(q.with_clauses.empty() ? q.match_clauses.size() : q.with_clauses[0].match_clauses_before);
  if (q.where_clause) {
    out += " where ";
    print(out, *q.where_clause);
  }
  for (const auto& w : q.with_clauses) {
    // Prints nothing for the first WITH, whose preceding clauses are already out.
    matches_up_to(w.match_clauses_before);
    out += w.distinct ? " with distinct " : " with ";
    print_items(out, w.items);
    if (w.where_clause) {
      out += " where ";
      print(out, *w.where_clause);
    }
  }
  // Picks up the MATCH clauses that follow the last WITH.
  matches_up_to(q.match_clauses.size());
  const ReturnClause& r = q.return_clause;
  if (r.items.empty() && !r.distinct && !r.order_by && !r.skip && !r.limit) return;  // EXISTS body
  out += r.distinct ? " return distinct " : " return ";
  print_items(out, r.items);
  if (r.order_by) {
    out += " order by ";
    print_list(out, r.order_by->items, [&](const OrderByItem& i) {
      print(out, i.expression);
      if (i.descending) out += " desc";
    });
  }
  if (r.skip) {
    out += " skip ";
    print(out, *r.skip);
  }
  if (r.limit) {
    out += " limit ";
    print(out, *r.limit);
  }
}

inline std::string to_text(const Statement& s) {
  std::string out;
  if (const auto* q = std::get_if<QueryStatement>(&s)) {
    print(out, *q);
  } else if (const auto* d = std::get_if<DataModificationStatement>(&s)) {
    if (const auto* ins = std::get_if<InsertStatement>(d)) {
      out += "insert ";
      print_patterns(out, ins->patterns);
    } else if (const auto* del = std::get_if<DeleteStatement>(d)) {
      out += del->detach ? "detach delete " : "delete ";
      print_list(out, del->variables, [&](const std::string& v) { out += v; });
    } else {
      out += "set ";
      print_list(out, std::get<SetStatement>(*d).assignments, [&](const PropertyAssignment& a) {
        ((out += a.variable) += '.') += a.property;
        out += " = ";
        print(out, a.value);
      });
    }
  } else {
    const auto& schema = std::get<SchemaStatement>(s);
    // The conditionals below evaluate just the chosen arm, so std::get is never called for the
    // type that the schema does not hold.
    const bool node = std::holds_alternative<CreateNodeType>(schema);
    const auto& name = node ? std::get<CreateNodeType>(schema).name : std::get<CreateEdgeType>(schema).name;
    const auto& props = node ? std::get<CreateNodeType>(schema).properties : std::get<CreateEdgeType>(schema).properties;
    out += node ? "create node type " : "create edge type ";
    out += name;
    if (!props.empty()) {
      out += " (";
      print_list(out, props, [&](const PropertyDefinition& p) {
        ((out += p.name) += ' ') += p.data_type;
        if (!p.nullable) out += " not null";
      });
      out += ")";
    }
  }
  return out;
}

}  // namespace korvane_adapters::query::gql::ast
