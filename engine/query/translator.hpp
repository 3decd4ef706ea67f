// Translation: query text to logical plan. Runs the lexer and the parser, then walks the syntax
// tree once, taking its names and values over (the tree is consumed), and builds the plan
// bottom-up, clause by clause in the order written:
//
//   MATCH           the chain of each pattern (NodeScan, then one Expand per edge step); the
//                   patterns of a clause, and each later clause, joined to the plan so far on the
//                   variables they share (Inner join with one equality per shared variable, Cross
//                   when none); OPTIONAL MATCH as a LeftJoin
//   restrictions    labels beyond the start node's first and every property-map entry become
//                   filters (haslabel(v, 'L'), v.k = value) directly over the operator that binds
//                   the variable, or over the joined clause when the value names other patterns;
//                   a variable written twice in one path is renamed at its second place and
//                   tied to the first by an equality filter
//   WHERE           a Filter over the joined clauses; after an OPTIONAL MATCH it filters the
//                   optional side (a left row without a passing match keeps its nulls)
//   WITH            Project, then its WHERE as a Filter, then Distinct; with aggregates
//                   Aggregate under the Project, which names the aggregation's columns by the
//                   items' aliases; later clauses see exactly the items
//   RETURN          Sort (RETURN aliases replaced by what they stand for), Skip, Limit, Return;
//                   with DISTINCT Sort, Return, Skip, Limit, so that paging counts distinct rows;
//                   with aggregates Aggregate, Sort (keys resolved against the aggregation's
//                   output columns), Skip, Limit
//   column names    two columns of one name that compute different values are a semantic
//                   error (rows are keyed by column name)
//   INSERT          one CreateNode per pattern, chained through their inputs, under a Return of
//                   their variables
//   DELETE          DeleteNode per variable over a scan of all nodes
//
// A variable a WITH made to hold a value (anything but a node or an edge variable) cannot stand in
// a later pattern or have its properties read, and a variable holding a node or an edge cannot be
// summed, averaged, computed with, negated or ordered against a value: a semantic error pointing
// at where it is written.
// Constants are folded as the expressions are built (constant_folding.hpp). Node patterns
// without a variable get "_anon_{}" names from one process-wide counter. Translation failures
// are Internal errors with fixed texts, but for the column names (a semantic query error);
// syntax errors come back from the parser unchanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/query/gql/ast.hpp"
#include "common/utils/error.hpp"
#include "engine/query/logical_plan.hpp"
#include "engine/query/optimizer.hpp"

namespace korvane_engine::query::gql_translator {

namespace ast = korvane_adapters::query::gql::ast;

namespace rand_id {
// Numbers the variables the translator invents ("_anon_0", "_anon_1", ...): one counter for the
// process, never reset, shared by every query and thread (fetch-and-add, wrapping).
inline std::atomic<uint32_t> COUNTER{0};
}  // namespace rand_id

// A new name for an anonymous node, "_anon_" and the next number of the counter above.
std::string fresh_name();

// The plan of the query `text`, or its syntax error or translation error.
korvane_common::Result<plan::LogicalOperator> translate(std::string_view text);

// The aggregate a function name stands for (COUNT, SUM, AVG, MIN, MAX or COLLECT, any case).
std::optional<plan::AggregateFunction> aggregate_function(std::string_view name);

// True when `e` is a call of COUNT, SUM, AVG, MIN, MAX or COLLECT (any case), or holds one under
// its binary and unary operators (not inside call arguments, lists or subqueries).
bool contains_aggregate(const ast::Expression& e);

// The plan of one MATCH clause, and the restriction filters that name variables bound outside
// the pattern they restrict (their place is over the clause once it is joined).
struct MatchPlan {
  plan::OperatorBox plan;  // never null once translated
  std::vector<plan::LogicalExpression> filters;
};

class Scope;
struct Aggregation;

class GqlTranslator {
 public:
  // `source`: the query text, which the errors that point into it show (none: no position).
  explicit GqlTranslator(std::string_view source = {}) : source_(source) {}

  korvane_common::Result<plan::LogicalOperator> translate_statement(ast::Statement&& statement);
  korvane_common::Result<MatchPlan> translate_match(std::vector<ast::Pattern>&& patterns);
  korvane_common::Result<plan::LogicalExpression> translate_expression(ast::Expression&& e);
  korvane_common::Result<plan::LogicalOperator> translate_subquery_to_operator(ast::QueryStatement&& query);

 private:
  korvane_common::Result<plan::LogicalOperator> translate_query(ast::QueryStatement&& query);
  korvane_common::Result<plan::LogicalOperator> translate_insert(ast::InsertStatement&& insert);
  korvane_common::Result<plan::LogicalOperator> translate_delete(ast::DeleteStatement&& del);
  korvane_common::Result<plan::LogicalOperator> translate_set(ast::SetStatement&& set);
  // Plans under construction are boxes (null: none yet, i.e. Empty), so that wrapping one in the
  // next operator moves a pointer. `scope` holds the variables the plan produces.
  //
  // Joins one MATCH clause to `plan`; `where` is the WHERE written right after it, if any.
  korvane_common::Status add_match_clause(plan::OperatorBox& plan, Scope& scope, ast::MatchClause&& clause,
                                          std::optional<ast::Expression>* where);
  [[gnu::noinline]] korvane_common::Status add_filter(std::vector<plan::LogicalExpression>& filters, ast::Expression&& e);
  [[gnu::noinline]] korvane_common::Status attach_clause(plan::OperatorBox& plan, Scope& scope, MatchPlan&& clause, bool optional);
  korvane_common::Status translate_subquery_into(ast::QueryStatement&& query, plan::OperatorBox& plan);
  korvane_common::Result<plan::OperatorBox> translate_pattern(ast::Pattern&& pattern, std::vector<plan::LogicalExpression>& deferred);
  korvane_common::Status translate_return(plan::OperatorBox& plan, ast::ReturnClause&& clause);
  korvane_common::Status translate_aggregating_return(plan::OperatorBox& plan, ast::ReturnClause&& clause);
  korvane_common::Status translate_aggregation(std::vector<ast::ReturnItem>&& items, std::string_view clause, Aggregation& out);
  korvane_common::Status translate_with_items(plan::OperatorBox& plan, std::vector<ast::ReturnItem>&& items);
  korvane_common::Status add_paging(plan::OperatorBox& plan, ast::ReturnClause& clause);

  // The recursive walk behind translate_expression, building into `out`: a failure (only a
  // subquery can fail) is kept in error_ and the walk stops, which keeps the frames small.
  void expression(ast::Expression&& e, plan::LogicalExpression& out);
  [[gnu::noinline]] void other_expression(ast::Expression&& e, plan::LogicalExpression& out);
  [[gnu::noinline]] void leaf_expression(ast::Expression&& e, plan::LogicalExpression& out);
  [[gnu::noinline]] void exists_expression(ast::QueryStatement&& query, plan::LogicalExpression& out);
  [[gnu::cold, gnu::noinline]] std::unexpected<korvane_common::Error> take_error();
  // A variable holding a value used as a node, an edge or an element with properties: the
  // semantic error at the place it is written.
  [[gnu::cold, gnu::noinline]] korvane_common::Error holds_value(std::string_view variable, plan::ElementUse use,
                                                                const korvane_common::SourceSpan& at) const;
  korvane_common::Status check_element(const std::optional<std::string>& variable, plan::ElementUse use,
                                       const korvane_common::SourceSpan& at) const;
  // The semantic error `message` at `at` (with no position when the text is not known).
  [[gnu::cold, gnu::noinline]] korvane_common::Error semantic_at(std::string message, const korvane_common::SourceSpan& at) const;
  // Node or Edge when `e` is a variable holding one.
  std::optional<plan::ElementUse> element_kind(const ast::Expression& e) const;
  // Sets the error when `operand` is a variable holding a node or an edge given to what takes
  // values only: `taker` ("sum()", or an operator's symbol, then quoted) and what it `takes`.
  void refuse_element(const ast::Expression& operand, std::string_view taker, bool quoted, std::string_view takes);
  [[gnu::cold, gnu::noinline]] void element_error(const ast::Expression::Variable& v, plan::ElementUse kind,
                                                  std::string_view taker, bool quoted, std::string_view takes);
  void refuse_elements_in(const ast::Expression::Binary& b);

  std::string_view source_;
  // The variables of the current scope that hold values rather than nodes or edges: the items of
  // the last WITH that are not a node or edge variable carried or renamed (views into the plan).
  optimizer::NameSet values_;
  // The variables of the current scope that hold nodes and those that hold edges (views into the
  // plan). Arithmetic and sum() on them would compute on element ids.
  optimizer::NameSet nodes_;
  optimizer::NameSet edges_;
  std::optional<korvane_common::Error> error_;
};

}  // namespace korvane_engine::query::gql_translator
