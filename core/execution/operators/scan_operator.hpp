// ScanOperator: the nodes of a pattern's first node, optionally restricted to one label, that the
// reader's view sees. Emits batches of one Node column (no selection) of up to batch_size ids;
// candidates are read from the store a batch at a time (label index or node map, in the store's
// order), so a query that stops early never pays for the rest. With a property test, only the
// nodes whose stored value passes it are emitted, tested where the values are stored. The label
// name is resolved once per walk. With one id, only that node is a candidate (a lookup, whatever
// the graph's size). Keeps between calls: the walk's cursor.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/execution/expression/expression_predicate.hpp"
#include "core/execution/operators/operator.hpp"
#include "core/graph/lpg/lpg_store.hpp"

namespace korvane_core::execution::operators {

class ScanOperator final : public Operator {
 public:
  // Every visibility test is made under `view`.
  ScanOperator(std::shared_ptr<const LpgStore> store, std::optional<std::string> label, korvane_common::ReadView view,
               uint64_t batch_size = kBatchSize,
               std::optional<ExpressionPredicate::PropertyTest> test = std::nullopt);
  // The view of a query reading at `epoch`, as transaction `tx` (TxId::SYSTEM when none).
  ScanOperator(std::shared_ptr<const LpgStore> store, std::optional<std::string> label, EpochId epoch,
               std::optional<TxId> tx, uint64_t batch_size = kBatchSize);

  OperatorResult next() override;
  void reset() override;
  std::string_view name() const override { return "Scan"; }

  // Set once a pull found no further visible node.
  bool is_exhausted() const { return state_.exhausted; }

  // The same scan, not started, emitting only the nodes that pass test (a scan without one).
  std::unique_ptr<ScanOperator> with_test(ExpressionPredicate::PropertyTest test) const;
  bool has_test() const { return test_.has_value(); }
  // The same scan (one without a test), not started, whose only candidate is node `id`.
  std::unique_ptr<ScanOperator> with_id(NodeId id) const;

 private:
  std::shared_ptr<const LpgStore> store_;
  std::optional<std::string> label_;
  korvane_common::ReadView view_;
  uint64_t batch_size_;
  std::optional<ExpressionPredicate::PropertyTest> test_;
  std::optional<NodeId> only_;
  struct State {
    bool started = false;
    bool exhausted = false;
    std::optional<uint32_t> label_id;
    LpgStore::NodeScanCursor cursor;
  } state_;
};

}  // namespace korvane_core::execution::operators
