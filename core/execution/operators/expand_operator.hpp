// ExpandOperator: follows the edges of the node in one input column. Emits, per (input row,
// followable edge) pair in input row order and adjacency order, a row made of the input row's
// cells, the edge id (Edge column) and the neighbour id (Node column); batches of at most
// batch_size rows, no selection. An edge is followable when the reader's view sees it (with the
// wanted type, when one is set) and sees its neighbour (with the wanted label, when one is set:
// the label test of a filter on the neighbour, made with the slot read visibility needs) and,
// with an edge property test, its edge holds a value that passes it (tested where the values are
// stored, before anything else is looked up: the test of a filter on the edge, so that the edges
// it drops are never emitted). A batch is never filled across input
// batches of different column kinds. Keeps between calls: the input batch being expanded and
// the followable pairs of the rows gathered from it but not yet emitted (a few rows at a time,
// each store lock taken once per gathering).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/execution/expression/expression_predicate.hpp"
#include "core/execution/operators/operator.hpp"
#include "core/graph/lpg/lpg_store.hpp"

namespace korvane_core::execution::operators {

class ExpandOperator final : public Operator {
 public:
  // Every visibility, type and label test is made under `view`.
  ExpandOperator(OperatorPtr child, std::shared_ptr<const LpgStore> store, size_t source_column, Direction direction,
                 std::optional<std::string> edge_type, korvane_common::ReadView view, uint64_t batch_size = kBatchSize,
                 std::optional<std::string> neighbour_label = std::nullopt);
  // The view of a query reading at `epoch`, as transaction `tx` (TxId::SYSTEM when none).
  ExpandOperator(OperatorPtr child, std::shared_ptr<const LpgStore> store, size_t source_column, Direction direction,
                 std::optional<std::string> edge_type, EpochId epoch, std::optional<TxId> tx,
                 uint64_t batch_size = kBatchSize);

  OperatorResult next() override;
  void reset() override;
  std::string_view name() const override { return "Expand"; }

  // The same expansion, not started, following only the edges whose value passes test (an
  // expansion without one). It takes this one's input, which is left with none: only to replace
  // this one.
  std::unique_ptr<ExpandOperator> with_edge_test(ExpressionPredicate::PropertyTest test) &&;
  bool has_edge_test() const { return edge_test_.has_value(); }

 private:
  // Pulls the next input batch; false when the input is exhausted.
  std::expected<bool, OperatorError> load_next_input();
  // Gathers the followable pairs of the next input rows (at least one row, then on while fewer
  // than batch_size pairs have been found); stops at a row that cannot be expanded, whose error
  // is raised once everything gathered before it has been emitted.
  void gather();
  // The error of the current row, if it cannot be expanded.
  std::optional<OperatorError> row_error(size_t row) const;
  DataChunk new_output() const;

  OperatorPtr child_;
  std::shared_ptr<const LpgStore> store_;
  size_t source_column_;
  Direction direction_;
  std::optional<std::string> edge_type_;
  std::optional<std::string> neighbour_label_;
  korvane_common::ReadView view_;
  uint64_t batch_size_;
  std::optional<ExpressionPredicate::PropertyTest> edge_test_;
  struct State {
    std::optional<DataChunk> input;
    size_t next_row = 0;  // next input row (row order) to gather
    std::vector<AdjacencyPair> pairs;
    std::vector<size_t> rows;  // physical input row of each pair
    std::vector<uint8_t> keep;
    size_t emit_pos = 0;
    std::optional<OperatorError> error;
    bool exhausted = false;
    std::optional<uint32_t> type_id;  // the edge type's dictionary id, once it has one
    std::optional<uint32_t> label_id;  // the neighbour label's, likewise
  } state_;
};

}  // namespace korvane_core::execution::operators
