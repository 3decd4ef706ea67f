// ExpressionPredicate: evaluates a FilterExpression row by row against a batch and the store.
// A result is a Value or "no value" (none), which is not Value::Null: it means the expression
// cannot be computed for the row, and a row passes only when the result is Bool true. Evaluation
// never writes to the store; every store read takes the reader's view. It fails only when an
// integer operation's result is beyond the 64-bit range (error() then names the operator; the
// filter stops the query with it), never with a wrapped value.
//
// Names are resolved once, at construction: variables to columns, property names to keys,
// function names to built-ins. A batch is evaluated conjunct by conjunct over the surviving rows
// (a top-level AND passes exactly when both sides pass), with each conjunct's property reads
// fetched for all those rows in one store call, a tight loop for `leaf op literal` shapes, one
// store call testing the stored values for `node.property op literal` (an Int64, Float64 or
// String literal under an equality or ordering), one store call per operand for an OR of
// `property op literal` comparisons over node or edge columns (each value tested where it is
// stored), and one store call for a label test `haslabel(variable, 'text')`; everything else
// walks the tree per row. All give the same result as the per-row walk.
// Trees higher than kMaxExpressionHeight are refused (error()); evaluation recurses at most that
// deep, with frames kept small enough for the deepest tree on a 1 MiB stack.
#pragma once

#include <algorithm>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/utils/hash.hpp"
#include "core/execution/data_chunk.hpp"
#include "core/execution/expression/filter_expression.hpp"
#include "core/execution/expression/regex_search.hpp"
#include "core/execution/operators/operator.hpp"
#include "core/graph/lpg/lpg_store.hpp"

namespace korvane_core::execution::operators {

// The row test of a filter.
class Predicate {
 public:
  virtual ~Predicate() = default;
  // Whether the row (a physical row of chunk) passes.
  virtual bool evaluate(const DataChunk& chunk, size_t row) = 0;
  // Narrows rows (physical rows of chunk, in row order) to the passing ones, order kept; what
  // calling evaluate on each would keep.
  virtual void select(const DataChunk& chunk, Selection& rows);
  // Why this predicate cannot be used, if it cannot.
  virtual std::optional<OperatorError> error() const { return std::nullopt; }
};

class TypedTest;

enum class Ordering : int8_t { Less = -1, Equal = 0, Greater = 1 };

class ExpressionPredicate final : public Predicate {
 public:
  using VariableColumns = korvane_common::FlatMap<std::string, size_t, korvane_common::SeededStringHash>;

  // Reads made on behalf of `view`. The tree must stay unchanged while the predicate lives.
  // Without a store (tests of pure expressions) every store read has no value.
  ExpressionPredicate(FilterExpressionPtr expression, VariableColumns variable_columns,
                      std::shared_ptr<const LpgStore> store, korvane_common::ReadView view);
  ~ExpressionPredicate() override;

  // The variable map of a batch whose columns carry these names: name to position, a repeated
  // name keeping its last position.
  static VariableColumns columns_from_names(std::span<const std::string> names);

  bool evaluate(const DataChunk& chunk, size_t row) override;
  void select(const DataChunk& chunk, Selection& rows) override;
  std::optional<OperatorError> error() const override;

  const FilterExpression& expression() const { return *expression_; }

  // `property op literal` on the nodes or edges of one column, taken out of the predicate so that
  // the scan or expansion making the column can test the stored values itself.
  struct PropertyTest {
    korvane_common::PropertyKey key;
    Value literal;
    FilterBinaryOp op = FilterBinaryOp::Eq;
    bool literal_left = false;
    // Tests of the same key ORed with this one (an OR of comparisons whose literals are all
    // numbers or all texts, not mixing `<>` with orderings: there a value either compares with
    // every literal or passes none, so the walk's answer is whether any passes).
    struct Alternative {
      Value literal;
      FilterBinaryOp op;
      bool literal_left;
    };
    std::vector<Alternative> alternatives;

    TypedTest test() const;  // valid while this lives; without the alternatives (see AnyTypedTest)
  };
  // The first conjunct that is such a test (or an OR of them, see AnyTypedTest) on the property
  // of the variable at `column`, when the conjuncts before it in the AND cannot fail (typed
  // tests, label tests, ORs of comparisons): it leaves the
  // conjuncts select() narrows by, and select() then keeps what it kept of rows that pass it.
  // None, and nothing changed, otherwise (or when the predicate is refused).
  std::optional<PropertyTest> take_test(size_t column);

  // The value of the whole expression (or of a node of this predicate's tree) at a row.
  std::optional<Value> eval_expr(const DataChunk& chunk, size_t row) { return eval_expr(*expression_, chunk, row); }
  std::optional<Value> eval_expr(const FilterExpression& e, const DataChunk& chunk, size_t row);
  // The reduced evaluator of a list comprehension's parts: sees only the element, bound to
  // `variable` (e must be a node of this predicate's tree).
  std::optional<Value> eval_comprehension_expr(const FilterExpression& e, const Value& element, std::string_view variable);
  // `left In right` for a row: right must evaluate to a list holding an element equal to left.
  std::optional<Value> eval_in_operator(const Value& left, const FilterExpression& right, const DataChunk& chunk,
                                        size_t row);

  // Pure value semantics of the filter's operators.
  static bool values_equal(const Value& a, const Value& b);
  static std::optional<Ordering> compare_values(const Value& a, const Value& b);
  // Any operator but In (none here; see eval_in_operator). Regex compiles its pattern each call;
  // the evaluator itself keeps one compiled pattern per predicate node.
  // Integer arithmetic beyond the 64-bit range has no value, and sets `*overflow` when given.
  static std::optional<Value> eval_binary_op(const Value& left, FilterBinaryOp op, const Value& right,
                                             bool* overflow = nullptr);
  static std::optional<Value> eval_unary_op(FilterUnaryOp op, const std::optional<Value>& operand,
                                            bool* overflow = nullptr);

  // The failure of a predicate whose tree lacks a sub-expression its node needs.
  static constexpr std::string_view kIncompleteExpression = "Incomplete filter expression";

  // The equality tolerance between numbers that are not both integers (2^-52, absolute).
  static constexpr double kEqualityTolerance = 2.220446049250313e-16;

  struct NodeInfo;
  struct Conjunct;
  struct PrefetchSlot;
  struct ExistsState;

 private:
  std::optional<Value> eval(const FilterExpression& e, const DataChunk& chunk, size_t row);
  std::optional<Value> eval_reduced(const FilterExpression& e, const Value& element, std::string_view variable);
  // Recursive parts of eval, one per kind, kept out of line so that each level of the walk
  // pays only for the frame of the kind it evaluates.
  std::optional<Value> eval_binary(const FilterExpression& e, const DataChunk& chunk, size_t row);
  std::optional<Value> eval_unary(const FilterExpression& e, const DataChunk& chunk, size_t row);
  std::optional<Value> eval_function(const FilterExpression& e, const DataChunk& chunk, size_t row);
  std::optional<Value> eval_list(const FilterExpression& e, const DataChunk& chunk, size_t row);
  std::optional<Value> eval_map(const FilterExpression& e, const DataChunk& chunk, size_t row);
  std::optional<Value> eval_index(const FilterExpression& e, const DataChunk& chunk, size_t row);
  std::optional<Value> eval_slice(const FilterExpression& e, const DataChunk& chunk, size_t row);
  std::optional<Value> eval_case(const FilterExpression& e, const DataChunk& chunk, size_t row);
  std::optional<Value> eval_comprehension(const FilterExpression& e, const DataChunk& chunk, size_t row);
  // Leaves: cells and store reads.
  std::optional<Value> eval_variable(const FilterExpression& e, const DataChunk& chunk, size_t row) const;
  std::optional<Value> eval_property(const FilterExpression& e, const DataChunk& chunk, size_t row);
  std::optional<Value> eval_id(const FilterExpression& e, const DataChunk& chunk, size_t row) const;
  std::optional<Value> eval_labels(const FilterExpression& e, const DataChunk& chunk, size_t row) const;
  std::optional<Value> eval_type(const FilterExpression& e, const DataChunk& chunk, size_t row);
  std::optional<Value> eval_exists(const FilterExpression& e, const DataChunk& chunk, size_t row);
  // Whether an edge the view sees leads from `from` in `direction` to a node the test accepts
  // (the walk of eval_exists from one bound or candidate end).
  bool exists_from(const FilterExpression::Exists& x, ExistsState& st, NodeId from, Direction direction, bool from_is_source, std::optional<NodeId> other,
                   std::optional<EdgeId> edge, bool same_node);
  // Whether the node carries every label of the list (ids resolved in `ids`); false when one is
  // unknown to the store.
  bool has_labels(NodeId node, const std::vector<std::string>& names, std::vector<std::optional<uint32_t>>& ids);
  std::optional<Value> eval_has_label(const FilterExpression& e, const DataChunk& chunk, size_t row);
  // A binary operator at node e (Regex through the node's own compiled pattern).
  std::optional<Value> apply_binary(const FilterExpression& e, const Value& left, FilterBinaryOp op, const Value& right);
  std::optional<Value> apply_unary(FilterUnaryOp op, const std::optional<Value>& operand);
  // An integer result beyond the range ends the query: the execution error naming the operator,
  // which error() reports from then on.
  [[gnu::cold, gnu::noinline]] void overflow_in(std::string_view symbol);

  // The column holding the variable of node e in this batch, or nullptr.
  const ValueVector* column_of(const FilterExpression& e, const DataChunk& chunk) const;
  const NodeInfo& info(const FilterExpression& e) const;
  NodeInfo& info(const FilterExpression& e);

  // Numbers the nodes and resolves their names; false when a node lacks a sub-expression.
  bool resolve(const VariableColumns& variable_columns);
  void prefetch(PrefetchSlot& slot, const DataChunk& chunk, const Selection& rows);
  void narrow(const Conjunct& conjunct, const DataChunk& chunk, Selection& rows);
  // Moves the rows holding an id of Id's kind (NodeId or EdgeId) to the front of rows, in order,
  // and their ids into out; returns how many there are (rows beyond them are left as they were).
  template <class Id>
  size_t gather_ids(const ValueVector& column, Selection& rows, std::vector<Id>& out);
  // narrow for a conjunct marked typed over a node or edge column: one store call testing the
  // stored values; false (rows untouched) when the batch's column holds neither.
  bool narrow_typed(const Conjunct& conjunct, const DataChunk& chunk, Selection& rows);
  // narrow for a conjunct with any_of whose operands read node or edge columns: each operand's
  // stored values tested where they are stored, one store call per operand, none copied; false
  // (rows untouched) when some operand's column holds neither.
  bool narrow_any(const Conjunct& conjunct, const DataChunk& chunk, Selection& rows);
  // The operands of an OR of `property op literal` comparisons over prefetched properties, into
  // the conjunct's any_of; left empty when it is no such OR.
  void comparison_leaves(const FilterExpression& any, Conjunct& into) const;
  // The conjunct as a test of the property of the variable at `column`, when it is an OR of
  // comparisons of that one property with literals all numbers or all texts, and not both `<>`
  // and an ordering among them.
  std::optional<PropertyTest> any_test(const Conjunct& conjunct, size_t column) const;
  // narrow for a conjunct `haslabel(variable, 'text')`: one store call for the batch.
  void narrow_by_label(const FilterExpression& call, const DataChunk& chunk, Selection& rows);
  std::optional<Value> type_name(uint32_t type_id);

  FilterExpressionPtr expression_;
  std::shared_ptr<const LpgStore> store_;
  korvane_common::ReadView view_;
  std::optional<OperatorError> refusal_;  // why the tree cannot be evaluated, if it cannot
  bool refused_ = false;
  std::vector<NodeInfo> infos_;
  std::vector<Conjunct> conjuncts_;
  std::vector<PrefetchSlot> prefetch_;
  std::vector<RegexSearch> regexes_;
  std::vector<ExistsState> exists_;
  std::vector<std::optional<Value>> type_names_;  // edge type names by dictionary id, made once
  // The batch being narrowed by select, and a stamp telling which prefetched slots belong to it.
  const DataChunk* active_chunk_ = nullptr;
  uint64_t stamp_ = 0;
  // Scratch buffers reused from batch to batch.
  std::vector<NodeId> scratch_nodes_;
  std::vector<EdgeId> scratch_edges_;
  std::vector<AdjacencyPair> scratch_pairs_;
  std::vector<uint8_t> scratch_keep_;
};

// `value op literal` (or `literal op value`) for a conjunct marked typed: a value of the
// literal's own type is compared on its payload, any other through passes, so the answer is
// always what the filter's comparison gives (floats equal within the tolerance, a NaN ordered
// equal to all). The literal must outlive the test.
class TypedTest {
 public:
  TypedTest(const Value& literal, FilterBinaryOp op, bool literal_left)
      : literal_(&literal), tag_(literal.tag()), op_(op), literal_left_(literal_left), passing_(passing(op, literal_left)) {
    if (tag_ == Value::Tag::Int64) i_ = literal.as_int64();
    if (tag_ == Value::Tag::Float64) f_ = literal.as_float64();
    if (tag_ == Value::Tag::String) s_ = literal.as_string();
  }

  [[gnu::always_inline]] bool operator()(const Value& v) const {
    if (v.tag() == tag_) [[likely]] {
      switch (tag_) {
        case Value::Tag::Int64: return same_int(v.as_int64());
        case Value::Tag::Float64: return same_float(v.as_float64());
        case Value::Tag::String: {
          const int c = v.as_string().compare(s_);
          return holds(c < 0 ? -1 : c > 0 ? 1 : 0);
        }
        default: break;
      }
    }
    return slow(v);
  }

  // The test of the value Int64 a or Float64 a, given by its payload (a column's numeric copy).
  [[gnu::always_inline]] bool operator()(int64_t a) const {
    return tag_ == Value::Tag::Int64 ? same_int(a) : (*this)(Value::int64(a));
  }
  [[gnu::always_inline]] bool operator()(double a) const {
    return tag_ == Value::Tag::Float64 ? same_float(a) : (*this)(Value::float64(a));
  }

 private:
  // A value of the literal's own type, Int64 or Float64.
  bool same_int(int64_t a) const { return holds((a > i_) - (a < i_)); }
  bool same_float(double a) const {
    if (op_ == FilterBinaryOp::Eq) return std::fabs(a - f_) < ExpressionPredicate::kEqualityTolerance;
    if (op_ == FilterBinaryOp::Ne) return !(std::fabs(a - f_) < ExpressionPredicate::kEqualityTolerance);
    return holds(a < f_ ? -1 : a > f_ ? 1 : 0);
  }
  // Any other value, through the filter's general comparison.
  [[gnu::noinline]] bool slow(const Value& v) const;
  // Whether the op holds for the value ordered `c` against the literal (-1, 0, 1): a look-up
  // rather than a switch on the op, as a scan asks it of every value.
  bool holds(int c) const { return (passing_ >> (c + 1)) & 1; }
  // Bit c + 1 set for each order c of the value against the literal that the op accepts; the
  // order is reversed when the literal is on the left.
  static uint8_t passing(FilterBinaryOp op, bool literal_left) {
    uint8_t bits = 0;
    switch (op) {
      case FilterBinaryOp::Eq: bits = 0b010; break;
      case FilterBinaryOp::Ne: bits = 0b101; break;
      case FilterBinaryOp::Lt: bits = 0b001; break;
      case FilterBinaryOp::Le: bits = 0b011; break;
      case FilterBinaryOp::Gt: bits = 0b100; break;
      case FilterBinaryOp::Ge: bits = 0b110; break;
      default: break;
    }
    return literal_left ? static_cast<uint8_t>((bits & 0b010) | (bits >> 2) | ((bits & 1) << 2)) : bits;
  }

  const Value* literal_;
  Value::Tag tag_;
  FilterBinaryOp op_;
  bool literal_left_;
  uint8_t passing_;
  int64_t i_ = 0;
  double f_ = 0;
  std::string_view s_;
};

inline TypedTest ExpressionPredicate::PropertyTest::test() const { return TypedTest(literal, op, literal_left); }

// A PropertyTest with alternatives: whether any of its tests passes. Valid while the test lives.
class AnyTypedTest {
 public:
  explicit AnyTypedTest(const ExpressionPredicate::PropertyTest& t) {
    tests_.push_back(t.test());
    for (const auto& a : t.alternatives) tests_.emplace_back(a.literal, a.op, a.literal_left);
  }
  template <class V>
  bool operator()(const V& v) const {
    return std::any_of(tests_.begin(), tests_.end(), [&](const TypedTest& t) { return t(v); });
  }

 private:
  boost::container::small_vector<TypedTest, 4> tests_;
};

// Calls f with the test `t` makes: a TypedTest, or an AnyTypedTest when it has alternatives (so
// that the single test keeps its own loop).
template <class F>
decltype(auto) with_typed_test(const ExpressionPredicate::PropertyTest& t, F&& f) {
  if (t.alternatives.empty()) return f(t.test());
  return f(AnyTypedTest(t));
}

}  // namespace korvane_core::execution::operators
