// MergeOperator: MERGE of one node. Looks, under the writer's view (its transaction's, own
// changes included; the store's current epoch without one), for a node that carries every label
// and whose properties equal every match property (same kinds); applies the ON MATCH properties
// to the first one found, or else creates a node with the labels, the match properties and the
// ON CREATE properties (which replace match values of the same key), through the writer with
// WriteStamp::System. Has no input: emits one
// batch of one Node column holding the merged node's id on the first call after construction
// or reset(), then none. Keeps between calls: whether the merge has run.
// No lock spans the search and the creation: two merges of one node running at once can both
// create it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/execution/graph_writer.hpp"
#include "core/execution/operators/operator.hpp"
#include "core/graph/lpg/lpg_store.hpp"

namespace korvane_core::execution::operators {

class MergeOperator final : public Operator {
 public:
  using Properties = std::vector<std::pair<std::string, Value>>;

  // `writer` must outlive the operator.
  MergeOperator(std::string variable, std::vector<std::string> labels, Properties match_properties, Properties on_create,
                Properties on_match, std::shared_ptr<const LpgStore> store, GraphWriter& writer);

  OperatorResult next() override;
  void reset() override { executed_ = false; }
  std::string_view name() const override { return "Merge"; }

  const std::string& variable() const { return variable_; }

 private:
  // The first candidate that matches, read through `view`.
  std::optional<NodeId> find(const korvane_common::ReadView& view) const;
  bool matches(NodeId id, const korvane_common::ReadView& view) const;

  std::string variable_;
  std::vector<std::string> labels_;
  Properties match_properties_;
  Properties on_create_;
  Properties on_match_;
  std::shared_ptr<const LpgStore> store_;
  GraphWriter& writer_;
  bool executed_ = false;
};

}  // namespace korvane_core::execution::operators
