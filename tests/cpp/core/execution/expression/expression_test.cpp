// Expression evaluation as tables: operators by operand kinds (result or "no value"), the
// built-in functions with wrong arity and bad input, the collection variants, store reads under
// the view, and "no value" versus Null through AND, OR and NOT.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/execution/expression/builtin_functions.hpp"
#include "core/execution/expression/expression_predicate.hpp"
#include "../execution_test_util.hpp"

namespace {

using namespace korvane_test;
using namespace korvane_core::execution::operators;
using FE = FilterExpression;
using Op = FilterBinaryOp;
using UOp = FilterUnaryOp;

const int64_t kMin = std::numeric_limits<int64_t>::min();
const int64_t kMax = std::numeric_limits<int64_t>::max();
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

FilterExpressionPtr lit(Value v) { return FE::literal(std::move(v)); }
FilterExpressionPtr var(std::string n) { return FE::variable(std::move(n)); }
FilterExpressionPtr bin(Value a, Op op, Value b) { return FE::binary(lit(std::move(a)), op, lit(std::move(b))); }
FilterExpressionPtr call(std::string name, std::vector<FilterExpressionPtr> args) {
  return FE::function(std::move(name), std::move(args));
}
template <class... A>
std::vector<FilterExpressionPtr> args(A... a) {
  std::vector<FilterExpressionPtr> v;
  (v.push_back(std::move(a)), ...);
  return v;
}

// A small graph: n (node 0, labels P and Q, name "Ann", nothing = Null), m (node 1, created at
// epoch 5), r (edge 0 n->m, type KNOWS, since 2001); a batch with n, r and m in columns 0..2,
// an integer column and a node column holding Null.
struct Fixture {
  std::shared_ptr<LpgStore> store = std::make_shared<LpgStore>();
  DataChunk batch;
  ExpressionPredicate::VariableColumns columns;
  Fixture() {
    const NodeId n = store->create_node_versioned({"P", "Q"}, E0, TxId::SYSTEM);
    const NodeId m = store->create_node_versioned({}, EpochId(5), TxId::SYSTEM);
    store->set_node_property(n, "name", S("Ann"));
    store->set_node_property(n, "nothing", N());
    store->set_node_property(m, "name", S("Mo"));
    const auto r = store->create_edge_versioned(n, m, "KNOWS", E0, TxId::SYSTEM);
    store->set_edge_property(r, "since", I(2001));
    batch = chunk({column(LT::Node, {I(n.value)}), column(LT::Edge, {I(r.value)}), column(LT::Node, {I(m.value)}),
                   column(LT::Int64, {I(0)}), column(LT::Node, {N()}), column(LT::Any, {Value::list({I(1), I(2)})})});
    const std::vector<std::string> names{"n", "r", "m", "i", "z", "l"};
    columns = ExpressionPredicate::columns_from_names(names);
  }
  std::optional<Value> eval(FilterExpressionPtr e, ReadView view = ReadView::at(E0)) {
    ExpressionPredicate p(std::move(e), columns, store, view);
    return p.eval_expr(batch, 0);
  }
};

// Evaluates an expression without variables.
std::optional<Value> value_of(FilterExpressionPtr e) {
  static Fixture f;
  return f.eval(std::move(e));
}

std::string shown(const std::optional<Value>& v) { return v ? v->fmt() : "none"; }

TEST(Expression, binary_operators_by_operand_kinds) {
  const Value list12 = Value::list({I(1), I(2)});
  const struct {
    Value left;
    Op op;
    Value right;
    std::string result;
  } cases[] = {
      // Equality: the tolerance between numbers, strict kinds otherwise.
      {I(1), Op::Eq, F(1.0), "Bool(true)"},
      {F(0.1 + 0.2), Op::Eq, F(0.3), "Bool(true)"},
      {F(1.0), Op::Eq, F(1.0000000000000002), "Bool(false)"},
      {F(1e20), Op::Eq, F(1e20 + 16384), "Bool(false)"},
      {F(kInf), Op::Eq, F(kInf), "Bool(false)"},
      {F(kNaN), Op::Ne, F(kNaN), "Bool(true)"},
      {I(1), Op::Eq, S("1"), "Bool(false)"},
      {N(), Op::Eq, N(), "Bool(true)"},
      {N(), Op::Eq, I(0), "Bool(false)"},
      {I(kMax), Op::Eq, I(kMax - 1), "Bool(false)"},
      // Ordering: none between kinds without an order; NaN orders as equal.
      {F(kNaN), Op::Lt, I(1), "Bool(false)"},
      {F(kNaN), Op::Le, I(1), "Bool(true)"},
      {B(false), Op::Lt, B(true), "none"},
      {S("ab"), Op::Lt, S("abc"), "Bool(true)"},
      {S("b"), Op::Ge, S("abc"), "Bool(true)"},
      {I(2), Op::Gt, F(1.5), "Bool(true)"},
      {I(2), Op::Lt, S("3"), "none"},
      {N(), Op::Le, N(), "none"},
      // Logic takes two booleans only.
      {B(true), Op::And, N(), "none"},
      {B(true), Op::Or, B(false), "Bool(true)"},
      {B(true), Op::Xor, B(true), "Bool(false)"},
      {I(1), Op::And, B(true), "none"},
      // Arithmetic: integers (no value beyond the 64-bit range: see the overflow test), floats
      // as soon as one side is a float.
      {I(7), Op::Div, I(2), "Int64(3)"},
      {I(-7), Op::Div, I(2), "Int64(-3)"},
      {I(-7), Op::Mod, I(2), "Int64(-1)"},
      {I(7), Op::Mod, I(0), "none"},
      {I(7), Op::Div, I(0), "none"},
      {I(7), Op::Div, F(0.0), "Float64(inf)"},
      {I(-7), Op::Div, F(0.0), "Float64(-inf)"},
      {I(7), Op::Mod, F(0.0), "none"},
      {I(7), Op::Mod, F(-0.0), "none"},
      {F(7.5), Op::Mod, I(2), "Float64(1.5)"},
      {F(-7.5), Op::Mod, I(2), "Float64(-1.5)"},
      {F(7.5), Op::Mod, I(0), "none"},
      {I(kMax), Op::Add, I(1), "none"},
      {I(kMin), Op::Sub, I(1), "none"},
      {I(kMax), Op::Mul, I(2), "none"},
      {I(kMin), Op::Div, I(-1), "none"},
      {I(kMax), Op::Add, I(kMin), "Int64(-1)"},
      {I(kMin), Op::Mod, I(-1), "Int64(0)"},
      {I(5), Op::Mod, I(-1), "Int64(0)"},
      {I(1), Op::Add, F(0.5), "Float64(1.5)"},
      {S("a"), Op::Add, S("b"), "none"},
      {B(true), Op::Add, I(1), "none"},
      {I(2), Op::Pow, I(3), "Float64(8)"},
      {I(2), Op::Pow, F(-1), "Float64(0.5)"},
      {S("2"), Op::Pow, I(1), "none"},
      // Texts, bytewise.
      {S("abc"), Op::StartsWith, S("ab"), "Bool(true)"},
      {S("abc"), Op::EndsWith, S("bc"), "Bool(true)"},
      {S("abc"), Op::Contains, S(""), "Bool(true)"},
      {S("abc"), Op::Contains, S("d"), "Bool(false)"},
      {S("abc"), Op::StartsWith, I(1), "none"},
      // Membership needs a list on the right.
      {I(2), Op::In, Value::list({I(1), F(2.0)}), "Bool(true)"},
      {N(), Op::In, Value::list({N()}), "Bool(true)"},
      {I(3), Op::In, Value::list({}), "Bool(false)"},
      {S("a"), Op::In, S("abc"), "none"},
      // Regular expressions: unanchored search; a pattern that does not compile has no value.
      {S("abc"), Op::Regex, S("b"), "Bool(true)"},
      {S("abc"), Op::Regex, S("^b"), "Bool(false)"},
      {S("abc"), Op::Regex, S("(b"), "none"},
      {S("é"), Op::Regex, S("^.$"), "Bool(true)"},
      {I(1), Op::Regex, S("1"), "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(value_of(bin(c.left, c.op, c.right))), c.result)
        << c.left.fmt() << " op " << static_cast<int>(c.op) << " " << c.right.fmt();
  }
  // The static form of the operators agrees (In is evaluated elsewhere).
  EXPECT_EQ(ExpressionPredicate::eval_binary_op(I(1), Op::In, list12), std::nullopt);
  EXPECT_EQ(ExpressionPredicate::eval_binary_op(S("abc"), Op::Regex, S("c$")), B(true));
}

// An integer result beyond the 64-bit range is no wrapped value: the predicate fails with the
// execution error naming the operator, and the static form reports the overflow. Results at the
// edge of the range are no overflow.
TEST(Expression, integer_overflow_is_an_error_naming_the_operator) {
  struct {
    FilterExpressionPtr expression;
    std::string error;  // empty: no overflow
    std::string result;
  } cases[] = {
      {bin(I(kMax), Op::Add, I(1)), "+", "none"},
      {bin(I(1), Op::Add, I(kMax)), "+", "none"},
      {bin(I(kMin), Op::Add, I(-1)), "+", "none"},
      {bin(I(kMin), Op::Sub, I(1)), "-", "none"},
      {bin(I(0), Op::Sub, I(kMin)), "-", "none"},
      {bin(I(kMax), Op::Mul, I(2)), "*", "none"},
      {bin(I(kMin), Op::Mul, I(-1)), "*", "none"},
      {bin(I(kMin), Op::Div, I(-1)), "/", "none"},
      {FE::unary(UOp::Neg, lit(I(kMin))), "-", "none"},
      // Inside a larger tree, the first overflow is the one named.
      {FE::binary(bin(I(kMax), Op::Add, I(1)), Op::Lt, lit(I(0))), "+", "none"},
      {bin(I(kMax - 1), Op::Add, I(1)), "", "Int64(9223372036854775807)"},
      {bin(I(kMin + 1), Op::Sub, I(1)), "", "Int64(-9223372036854775808)"},
      {bin(I(kMin), Op::Mod, I(-1)), "", "Int64(0)"},
      {bin(I(kMax), Op::Add, F(1.0)), "", "Float64(9223372036854776000)"},
  };
  for (auto& c : cases) {
    ExpressionPredicate p(std::move(c.expression), {}, nullptr, ReadView::at(E0));
    DataChunk one = DataChunk::with_capacity({LT::Int64}, 1);
    one.columns[0].push_int64(0);
    one.count = 1;
    EXPECT_EQ(shown(p.eval_expr(one, 0)), c.result) << c.error;
    const std::optional<OperatorError> e = p.error();
    if (c.error.empty()) {
      EXPECT_FALSE(e) << c.result;
      continue;
    }
    ASSERT_TRUE(e) << c.error;
    EXPECT_EQ(e->to_error().to_string(), "Query error: execution error: Integer overflow in '" + c.error +
                                             "': the result is beyond the 64-bit integer range");
  }
  bool overflow = false;
  EXPECT_EQ(ExpressionPredicate::eval_binary_op(I(kMax), Op::Add, I(1), &overflow), std::nullopt);
  EXPECT_TRUE(overflow);
  overflow = false;
  EXPECT_EQ(ExpressionPredicate::eval_binary_op(I(kMax), Op::Add, I(0), &overflow), I(kMax));
  EXPECT_FALSE(overflow);
  EXPECT_EQ(ExpressionPredicate::eval_unary_op(UOp::Neg, I(kMin), &overflow), std::nullopt);
  EXPECT_TRUE(overflow);
}

TEST(Expression, lists_maps_timestamps_and_bytes_are_equal_by_what_they_hold) {
  const Value ts5 = Value::timestamp(korvane_common::Timestamp(5));
  const Value b12 = Value::bytes(std::string_view("\x01\x02", 2));
  const Value map_ab = Value::map({{"a", I(1)}, {"b", Value::list({S("x")})}});
  const struct {
    Value left;
    Value right;
    bool equal;
  } cases[] = {
      {Value::list({I(1), I(2)}), Value::list({I(1), I(2)}), true},
      {Value::list({}), Value::list({}), true},
      {Value::list({I(1), I(2)}), Value::list({I(2), I(1)}), false},
      {Value::list({I(1), I(2)}), Value::list({I(1)}), false},
      // Elements compare as values do: numbers within the tolerance, Null equal to Null.
      {Value::list({I(1), N()}), Value::list({F(1.0), N()}), true},
      {Value::list({Value::list({S("a")})}), Value::list({Value::list({S("a")})}), true},
      {Value::list({Value::list({S("a")})}), Value::list({Value::list({S("b")})}), false},
      {Value::list({F(kNaN)}), Value::list({F(kNaN)}), false},
      {Value::list({I(1)}), I(1), false},
      {Value::list({I(1)}), S("List([Int64(1)])"), false},
      // Maps by their entries, whatever order they were written in.
      {map_ab, Value::map({{"b", Value::list({S("x")})}, {"a", I(1)}}), true},
      {map_ab, Value::map({{"a", I(1)}}), false},
      {map_ab, Value::map({{"a", I(1)}, {"c", Value::list({S("x")})}}), false},
      {map_ab, Value::map({{"a", I(2)}, {"b", Value::list({S("x")})}}), false},
      {Value::map({}), Value::map({}), true},
      {Value::map({}), Value::list({}), false},
      // Timestamps by instant, never equal to the integer of their microseconds.
      {ts5, Value::timestamp(korvane_common::Timestamp(5)), true},
      {ts5, Value::timestamp(korvane_common::Timestamp(6)), false},
      {ts5, I(5), false},
      // Byte strings by content.
      {b12, Value::bytes(std::string_view("\x01\x02", 2)), true},
      {b12, Value::bytes(std::string_view("\x01\x03", 2)), false},
      {b12, S("\x01\x02"), false},
  };
  for (const auto& c : cases) {
    const std::string eq = c.equal ? "Bool(true)" : "Bool(false)", ne = c.equal ? "Bool(false)" : "Bool(true)";
    for (const bool swapped : {false, true}) {
      const Value& l = swapped ? c.right : c.left;
      const Value& r = swapped ? c.left : c.right;
      EXPECT_EQ(shown(value_of(bin(l, Op::Eq, r))), eq) << l.fmt() << " = " << r.fmt();
      EXPECT_EQ(shown(value_of(bin(l, Op::Ne, r))), ne) << l.fmt() << " <> " << r.fmt();
    }
  }
  // Membership uses the same equality.
  EXPECT_EQ(shown(value_of(bin(Value::list({I(1)}), Op::In, Value::list({Value::list({I(1)})})))), "Bool(true)");
  // Ordering them keeps having no value.
  EXPECT_EQ(shown(value_of(bin(Value::list({I(1)}), Op::Lt, Value::list({I(2)})))), "none");
  EXPECT_EQ(shown(value_of(bin(ts5, Op::Le, ts5))), "none");
}

TEST(Expression, a_regex_that_runs_away_has_no_value) {
  // Catastrophic backtracking hits the match limit instead of hanging.
  const std::string subject = std::string(40, 'a') + "!";
  EXPECT_EQ(shown(value_of(bin(S(subject), Op::Regex, S("^(a+)+$")))), "none");
  // A compiled pattern is reused by its node, row after row, and still right.
  Fixture f;
  ExpressionPredicate p(FE::binary(var("s"), Op::Regex, lit(S("^a.c$"))), ExpressionPredicate::VariableColumns{{"s", 0}},
                        f.store, ReadView::at(E0));
  DataChunk texts_in = chunk({column(LT::String, {S("abc"), S("abd"), S("axc")})});
  EXPECT_EQ(shown(p.eval_expr(texts_in, 0)), "Bool(true)");
  EXPECT_EQ(shown(p.eval_expr(texts_in, 1)), "Bool(false)");
  EXPECT_EQ(shown(p.eval_expr(texts_in, 2)), "Bool(true)");
}

TEST(Expression, unary_operators_and_no_value_versus_null) {
  struct {
    UOp op;
    FilterExpressionPtr operand;
    std::string result;
  } cases[] = {
      {UOp::Not, lit(B(true)), "Bool(false)"},
      {UOp::Not, lit(N()), "none"},
      {UOp::Not, bin(I(1), Op::Div, I(0)), "none"},
      {UOp::IsNull, bin(I(1), Op::Div, I(0)), "Bool(true)"},
      {UOp::IsNull, lit(N()), "Bool(true)"},
      {UOp::IsNull, lit(I(0)), "Bool(false)"},
      {UOp::IsNotNull, bin(I(1), Op::Div, I(0)), "Bool(false)"},
      {UOp::IsNotNull, lit(S("")), "Bool(true)"},
      {UOp::Neg, lit(I(kMin)), "none"},
      {UOp::Neg, lit(I(kMax)), "Int64(-9223372036854775807)"},
      {UOp::Neg, lit(I(5)), "Int64(-5)"},
      {UOp::Neg, lit(F(0.0)), "Float64(-0)"},
      {UOp::Neg, lit(F(kNaN)), "Float64(NaN)"},
      {UOp::Neg, lit(S("1")), "none"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(shown(value_of(FE::unary(c.op, std::move(c.operand)))), c.result)
        << static_cast<int>(c.op);
  }
  // No short-circuit: a side without a value makes AND and OR have none, and NOT keeps none.
  EXPECT_EQ(shown(value_of(FE::binary(bin(I(7), Op::Div, I(0)), Op::Or, lit(B(true))))), "none");
  EXPECT_EQ(shown(value_of(FE::binary(lit(B(true)), Op::Or, bin(I(7), Op::Div, I(0))))), "none");
  EXPECT_EQ(shown(value_of(FE::unary(UOp::Not, FE::binary(lit(B(false)), Op::And, bin(I(7), Op::Div, I(0)))))), "none");
}

TEST(Expression, built_in_functions_with_their_arguments) {
  const struct {
    std::string name;
    std::vector<Value> args;
    std::string result;
  } cases[] = {
      {"size", {S("ab")}, "Int64(2)"},
      {"length", {S("\xC3\xA9x")}, "Int64(3)"},  // bytes, not characters
      {"SIZE", {Value::list({I(1), I(2), I(3)})}, "Int64(3)"},
      {"size", {I(3)}, "none"},
      {"size", {}, "none"},
      {"size", {S("a"), S("b")}, "none"},
      {"ToInt", {S("42")}, "Int64(42)"},
      {"toint", {S("+42")}, "Int64(42)"},
      {"toint", {S("-9223372036854775808")}, "Int64(-9223372036854775808)"},
      {"toint", {S("9223372036854775808")}, "none"},
      {"toint", {S(" 42")}, "none"},
      {"toint", {S("4.2")}, "none"},
      {"toint", {S("+-4")}, "none"},
      {"toint", {S("")}, "none"},
      {"toint", {S("0x10")}, "none"},
      {"tointeger", {F(2.9)}, "Int64(2)"},
      {"toint", {F(-2.9)}, "Int64(-2)"},
      {"toint", {F(1e300)}, "Int64(9223372036854775807)"},
      {"toint", {F(-kInf)}, "Int64(-9223372036854775808)"},
      {"toint", {F(kNaN)}, "Int64(0)"},
      {"toint", {I(7)}, "Int64(7)"},
      {"toint", {B(true)}, "none"},
      {"tofloat", {S("1e3")}, "Float64(1000)"},
      {"tofloat", {S("-.5")}, "Float64(-0.5)"},
      {"tofloat", {S("5.")}, "Float64(5)"},
      {"tofloat", {S("+2.5E-1")}, "Float64(0.25)"},
      {"tofloat", {S("INF")}, "Float64(inf)"},
      {"tofloat", {S("-Infinity")}, "Float64(-inf)"},
      {"tofloat", {S("nan")}, "Float64(NaN)"},
      {"tofloat", {S("1e400")}, "Float64(inf)"},
      {"tofloat", {S("-1e400")}, "Float64(-inf)"},
      {"tofloat", {S("1e-400")}, "Float64(0)"},
      {"tofloat", {S("1.5 ")}, "none"},
      {"tofloat", {S("e5")}, "none"},
      {"tofloat", {S(".")}, "none"},
      {"tofloat", {S("1e")}, "none"},
      {"tofloat", {S("nan(1)")}, "none"},
      {"tofloat", {S("0x10")}, "none"},
      {"tofloat", {I(3)}, "Float64(3)"},
      {"tofloat", {N()}, "none"},
      {"toboolean", {S("TRUE")}, "Bool(true)"},
      {"tobool", {S("false")}, "Bool(false)"},
      {"tobool", {S("yes")}, "none"},
      {"tobool", {B(true)}, "Bool(true)"},
      {"tobool", {I(1)}, "none"},
      {"exists", {N()}, "Bool(false)"},
      {"exists", {I(0)}, "Bool(true)"},
      {"coalesce", {}, "Null"},
      {"coalesce", {N(), N()}, "Null"},
      {"coalesce", {N(), I(2), I(3)}, "Int64(2)"},
      {"tostring", {I(5)}, "String(\"Int64(5)\")"},
      {"tostring", {B(true)}, "String(\"Bool(true)\")"},
      {"tostring", {N()}, "String(\"Null\")"},
      {"tostring", {S("abc")}, "String(\"String(\\\"abc\\\")\")"},
      {"tostring", {}, "none"},
      {"nosuchfunction", {I(1)}, "none"},
  };
  for (const auto& c : cases) {
    std::vector<FilterExpressionPtr> a;
    for (const Value& v : c.args) a.push_back(lit(v));
    EXPECT_EQ(shown(value_of(call(c.name, std::move(a)))), c.result) << c.name << "(" << (c.args.empty() ? "" : c.args[0].fmt()) << ")";
  }
  // Arguments without a value: exists is false, coalesce skips them, the others have none.
  EXPECT_EQ(shown(value_of(call("exists", args(bin(I(1), Op::Div, I(0)))))), "Bool(false)");
  EXPECT_EQ(shown(value_of(call("coalesce", args(bin(I(1), Op::Div, I(0)), lit(N()))))), "Null");
  EXPECT_EQ(shown(value_of(call("tostring", args(bin(I(1), Op::Div, I(0)))))), "none");
  EXPECT_EQ(builtin_for("HasLabel", 2), Builtin::HasLabel);
  EXPECT_EQ(builtin_for("haslabel", 1), Builtin::Unknown);
}

TEST(Expression, every_built_in_with_a_wrong_number_of_arguments_has_no_value) {
  Fixture f;
  // Arguments that would be good ones: the node variable first, then a label text.
  const struct {
    const char* name;
    size_t arity;
  } cases[] = {{"id", 1},       {"type", 1},     {"labels", 1},  {"haslabel", 2}, {"size", 1},
               {"length", 1},   {"toint", 1},    {"tointeger", 1}, {"tofloat", 1}, {"tobool", 1},
               {"toboolean", 1}, {"exists", 1},  {"tostring", 1}};
  for (const auto& c : cases) {
    for (size_t n : {c.arity - 1, c.arity + 1}) {
      std::vector<FilterExpressionPtr> a;
      for (size_t i = 0; i < n; ++i) a.push_back(i == 0 ? var("n") : lit(S("P")));
      EXPECT_EQ(shown(f.eval(call(c.name, std::move(a)))), "none") << c.name << " with " << n;
    }
  }
}

TEST(Expression, functions_and_variants_that_read_cells_and_the_store) {
  Fixture f;
  struct {
    FilterExpressionPtr e;
    std::string result;
  } cases[] = {
      {var("n"), "Int64(0)"},
      {var("i"), "Int64(0)"},
      {var("z"), "Null"},
      {var("nobody"), "none"},
      {FE::property("n", "name"), "String(\"Ann\")"},
      {FE::property("n", "nothing"), "Null"},  // stored Null
      {FE::property("n", "age"), "none"},      // missing
      {FE::property("r", "since"), "Int64(2001)"},
      {FE::property("m", "name"), "none"},  // not visible at epoch 0
      {FE::property("i", "name"), "none"},  // an integer column is no node column
      {FE::property("z", "name"), "none"},
      {FE::id("n"), "Int64(0)"},
      {FE::id("r"), "Int64(0)"},
      {FE::id("m"), "Int64(1)"},  // the cell alone: no visibility test
      {FE::id("i"), "none"},
      {call("id", args(var("m"))), "Int64(1)"},
      {call("id", args(FE::property("n", "name"))), "none"},
      {call("labels", args(var("r"))), "none"},
      {call("labels", args(var("m"))), "none"},
      {call("type", args(var("r"))), "String(\"KNOWS\")"},
      {call("type", args(var("n"))), "none"},
      {FE::type("r"), "String(\"KNOWS\")"},
      {FE::labels("r"), "none"},
      {call("haslabel", args(var("n"), lit(S("Q")))), "Bool(true)"},
      {call("haslabel", args(var("n"), lit(S("q")))), "Bool(false)"},
      {call("haslabel", args(var("n"), lit(S("NeverSeen")))), "Bool(false)"},
      {call("haslabel", args(var("m"), lit(S("P")))), "none"},
      {call("haslabel", args(var("n"), lit(I(1)))), "none"},
      {call("haslabel", args(var("r"), lit(S("P")))), "none"},
      // The hop leads to a node the view does not see yet: as for MATCH, there is none.
      {FE::exists("n", std::nullopt, std::nullopt, Direction::Outgoing), "Bool(false)"},
      {FE::exists("n", "LIKES", std::nullopt, Direction::Outgoing), "Bool(false)"},
      {FE::exists("n", "NeverSeen", std::nullopt, Direction::Both), "Bool(false)"},
      {FE::exists("n", std::nullopt, std::nullopt, Direction::Incoming), "Bool(false)"},
      // A bound node the view does not see still has its adjacency entries.
      {FE::exists("m", std::nullopt, std::nullopt, Direction::Incoming), "Bool(true)"},
      {FE::exists("i", std::nullopt, std::nullopt, Direction::Both), "none"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(shown(f.eval(std::move(c.e))), c.result) << c.result;
  }
  // Labels in the node's own order, whatever it is.
  std::optional<Value> labels = f.eval(call("labels", args(var("n"))));
  ASSERT_TRUE(labels && labels->tag() == Value::Tag::List);
  EXPECT_EQ(labels->as_list().size(), 2u);
  // Under a later view the late node has its properties and labels.
  EXPECT_EQ(shown(f.eval(FE::property("m", "name"), ReadView::at(EpochId(5)))), "String(\"Mo\")");
  EXPECT_EQ(shown(f.eval(FE::labels("m"), ReadView::at(EpochId(5)))), "List([])");
  // An edge whose type is only seen at a later view does not count for an Exists with type.
  EXPECT_EQ(shown(f.eval(FE::exists("n", "KNOWS", std::nullopt, Direction::Outgoing), ReadView::at(EpochId(5)))),
            "Bool(true)");
  const auto late = f.store->create_edge_versioned(NodeId(0), NodeId(0), "LATE", EpochId(9), TxId::SYSTEM);
  (void)late;
  EXPECT_EQ(shown(f.eval(FE::exists("n", "LATE", std::nullopt, Direction::Outgoing))), "Bool(false)");
  EXPECT_EQ(shown(f.eval(FE::exists("n", "LATE", std::nullopt, Direction::Outgoing), ReadView::at(EpochId(9)))),
            "Bool(true)");
  // A deleted only edge: Exists without a type finds nothing.
  f.store->delete_edge_at_epoch(korvane_common::EdgeId(0), E0);
  EXPECT_EQ(shown(f.eval(FE::exists("m", std::nullopt, std::nullopt, Direction::Incoming))), "Bool(false)");
}

// The fixture's one edge n -KNOWS-> m, seen once m is (epoch 5); z is a null node cell, i an
// integer, and every other name is unbound: the subquery's own.
TEST(Expression, exists_ties_the_hop_to_every_name_the_batch_binds) {
  Fixture f;
  const auto test = [](std::string source, std::optional<std::string> target, Direction direction = Direction::Outgoing,
                       std::optional<std::string> edge = std::nullopt, std::optional<std::string> type = "KNOWS") {
    FE::Exists x;
    x.variable = std::move(source);
    x.target_variable = std::move(target);
    x.direction = direction;
    x.edge_variable = std::move(edge);
    x.edge_type = std::move(type);
    return x;
  };
  const auto labelled = [](FE::Exists x, std::vector<std::string> source, std::vector<std::string> target) {
    if (!source.empty()) x.node_labels = std::move(source);
    x.target_labels = std::move(target);
    return x;
  };
  struct {
    FE::Exists test;
    std::string result;
  } cases[] = {
      {test("n", "m"), "Bool(true)"},
      {test("n", "n"), "Bool(false)"},  // one name: the hop would be a self-loop
      {test("m", "n"), "Bool(false)"},
      {test("m", "n", Direction::Incoming), "Bool(true)"},
      {test("m", "n", Direction::Both), "Bool(true)"},
      {test("a", "m"), "Bool(true)"},   // from the bound target
      {test("a", "n"), "Bool(false)"},  // nothing leads into n
      {test("a", "b", Direction::Outgoing, "r"), "Bool(true)"},
      {test("a", "b", Direction::Incoming, "r"), "Bool(true)"},  // (a)<-[r]-(b): a is r's target
      {test("m", "b", Direction::Outgoing, "r"), "Bool(false)"},  // r does not leave m
      {test("n", "m", Direction::Outgoing, "r", "LIKES"), "Bool(false)"},
      {test("a", "a", Direction::Outgoing, "r"), "Bool(false)"},
      {test("a", "b"), "Bool(true)"},  // nothing bound: any KNOWS edge
      {test("a", "b", Direction::Outgoing, std::nullopt, "LIKES"), "Bool(false)"},
      {test("a", "a"), "Bool(false)"},
      {labelled(test("n", "b"), {"Q", "P"}, {}), "Bool(true)"},
      {labelled(test("n", "b"), {"Q", "Nope"}, {}), "Bool(false)"},
      {labelled(test("a", "m"), {"P"}, {}), "Bool(true)"},
      {labelled(test("a", "b"), {}, {"P"}), "Bool(false)"},  // m has no label
      {test("z", "b"), "Bool(false)"},  // a null cell matches nothing
      {test("a", "z"), "Bool(false)"},
      {test("i", "b"), "none"},  // an integer is no node
      {test("n", "m", Direction::Outgoing, "n"), "none"},
  };
  for (auto& c : cases) {
    const std::string what = c.test.variable + "->" + c.test.target_variable.value_or("") + " " + c.result;
    EXPECT_EQ(shown(f.eval(FE::exists(std::move(c.test)), ReadView::at(EpochId(5)))), c.result) << what;
  }
}

TEST(Expression, lists_maps_indexes_and_slices) {
  auto list123 = [] { return lit(Value::list({I(1), I(2), I(3)})); };
  auto idx = [&](FilterExpressionPtr base, int64_t i) { return FE::index(std::move(base), lit(I(i))); };
  auto slice = [&](std::optional<int64_t> s, std::optional<int64_t> e, FilterExpressionPtr base) {
    return FE::slice(std::move(base), s ? lit(I(*s)) : nullptr, e ? lit(I(*e)) : nullptr);
  };
  std::vector<std::pair<std::string, FilterExpressionPtr>> map_entries;
  map_entries.emplace_back("b", lit(I(1)));
  map_entries.emplace_back("a", bin(I(1), Op::Div, I(0)));  // no value: left out
  map_entries.emplace_back("b", lit(I(2)));                 // written last: wins
  struct {
    FilterExpressionPtr e;
    std::string result;
  } cases[] = {
      {FE::list(args(lit(I(1)), bin(I(1), Op::Div, I(0)), lit(N()))), "List([Int64(1), Null])"},
      {FE::map(std::move(map_entries)), "Map({PropertyKey(\"b\"): Int64(2)})"},
      {idx(list123(), -1), "Int64(3)"},
      {idx(list123(), 0), "Int64(1)"},
      {idx(list123(), 3), "none"},
      {idx(list123(), -4), "none"},
      {idx(list123(), kMin), "none"},
      {idx(lit(S("a\xC3\xA9")), -1), "String(\"\xC3\xA9\")"},
      {idx(lit(S("a\xC3\xA9")), 2), "none"},
      {FE::index(lit(Value::map({{"k", I(1)}})), lit(S("k"))), "Int64(1)"},
      {FE::index(lit(Value::map({{"k", I(1)}})), lit(S("x"))), "none"},
      {FE::index(list123(), lit(S("0"))), "none"},
      {slice(1, std::nullopt, list123()), "List([Int64(2), Int64(3)])"},
      {slice(-1, std::nullopt, list123()), "List([])"},
      {slice(std::nullopt, -1, list123()), "List([Int64(1), Int64(2), Int64(3)])"},
      {slice(2, 1, list123()), "List([])"},
      {slice(0, 10, list123()), "List([Int64(1), Int64(2), Int64(3)])"},
      {slice(1, 3, lit(S("a\xC3\xA9z"))), "String(\"\xC3\xA9z\")"},
      {FE::slice(list123(), lit(S("x")), nullptr), "List([Int64(1), Int64(2), Int64(3)])"},
      {slice(0, 1, lit(I(5))), "none"},
      {FE::slice(bin(I(1), Op::Div, I(0)), nullptr, nullptr), "none"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(shown(value_of(std::move(c.e))), c.result) << c.result;
  }
}

TEST(Expression, case_and_list_comprehension) {
  std::vector<std::pair<FilterExpressionPtr, FilterExpressionPtr>> simple;
  simple.emplace_back(lit(I(1)), lit(S("one")));
  simple.emplace_back(lit(N()), lit(S("null")));
  std::vector<std::pair<FilterExpressionPtr, FilterExpressionPtr>> none_first;
  none_first.emplace_back(bin(I(1), Op::Div, I(0)), lit(S("x")));
  none_first.emplace_back(lit(B(true)), lit(S("y")));
  std::vector<std::pair<FilterExpressionPtr, FilterExpressionPtr>> searched;
  searched.emplace_back(lit(I(1)), lit(S("not a boolean")));
  searched.emplace_back(lit(B(true)), lit(S("taken")));
  std::vector<std::pair<FilterExpressionPtr, FilterExpressionPtr>> unmatched;
  unmatched.emplace_back(lit(B(false)), lit(S("x")));
  EXPECT_EQ(shown(value_of(FE::case_of(lit(N()), std::move(simple), nullptr))), "String(\"null\")");
  EXPECT_EQ(shown(value_of(FE::case_of(nullptr, std::move(none_first), nullptr))), "none");
  EXPECT_EQ(shown(value_of(FE::case_of(nullptr, std::move(searched), lit(S("else"))))), "String(\"taken\")");
  EXPECT_EQ(shown(value_of(FE::case_of(nullptr, std::move(unmatched), nullptr))), "Null");

  const Value people = Value::list({Value::map({{"age", I(30)}}), Value::map({{"age", I(50)}}), I(7)});
  // [p IN people WHERE p.age > 40 | p.age]
  EXPECT_EQ(shown(value_of(FE::comprehension("p", lit(people), FE::property("p", "age"),
                                             FE::binary(FE::property("p", "age"), Op::Gt, lit(I(40)))))),
            "List([Int64(50)])");
  // [x IN [1, 2, 3] | x * 10]
  EXPECT_EQ(shown(value_of(FE::comprehension("x", lit(Value::list({I(1), I(2), I(3)})),
                                             FE::binary(var("x"), Op::Mul, lit(I(10))), nullptr))),
            "List([Int64(10), Int64(20), Int64(30)])");
  // The parts see only the element: any other variable has no value, so nothing is kept.
  EXPECT_EQ(shown(value_of(FE::comprehension("x", lit(Value::list({I(1)})), var("n"), nullptr))), "List([])");
  EXPECT_EQ(shown(value_of(FE::comprehension("x", lit(I(1)), var("x"), nullptr))), "none");
  // Inside the parts, In and the other variants have no value.
  EXPECT_EQ(shown(value_of(FE::comprehension("x", lit(Value::list({I(1)})),
                                             FE::binary(var("x"), Op::In, lit(Value::list({I(1)}))), nullptr))),
            "List([])");
  EXPECT_EQ(shown(value_of(FE::comprehension("x", lit(Value::list({I(1)})), FE::unary(UOp::Neg, var("x")), nullptr))),
            "List([Int64(-1)])");
}

TEST(NumberParsing, grammar_and_range) {
  EXPECT_EQ(parse_decimal_int("007"), 7);
  EXPECT_EQ(parse_decimal_int("-0"), 0);
  EXPECT_EQ(parse_decimal_int("9223372036854775807"), kMax);
  EXPECT_EQ(parse_decimal_int("-9223372036854775809"), std::nullopt);
  EXPECT_EQ(parse_decimal_int("99999999999999999999999"), std::nullopt);
  EXPECT_EQ(parse_decimal_int("-"), std::nullopt);
  EXPECT_EQ(parse_decimal_int("1_000"), std::nullopt);
  EXPECT_EQ(parse_decimal_float("1e99999999999999999999"), kInf);
  EXPECT_EQ(parse_decimal_float("0.000e99999"), 0.0);
  EXPECT_EQ(parse_decimal_float("00012.50"), 12.5);
  EXPECT_EQ(saturating_to_int(9223372036854775807.0), kMax);
  EXPECT_EQ(saturating_to_int(-9223372036854775808.0), kMin);
  EXPECT_EQ(saturating_to_int(-0.5), 0);
}

}  // namespace
