// DistinctOperator: passes on each row whose key (the chosen columns, or every column) it has
// not seen before, across all batches of its input, and drops the later rows with that key.
// Emits the first-seen rows of each input batch in a new batch (input column kinds, no
// selection); batches with no new row are skipped. Keeps between calls: every key passed on.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/execution/operators/operator.hpp"
#include "core/execution/row_key.hpp"

namespace korvane_core::execution::operators {

class DistinctOperator final : public Operator {
 public:
  // Every column of each batch, in order, forms the key.
  explicit DistinctOperator(OperatorPtr child) : child_(std::move(child)) {}
  // These columns, in this order, form the key (one beyond a batch counts as a Null part).
  DistinctOperator(OperatorPtr child, std::vector<size_t> key_columns)
      : child_(std::move(child)), key_columns_(std::in_place, std::move(key_columns)) {}

  OperatorResult next() override;
  void reset() override;
  std::string_view name() const override { return "Distinct"; }

 private:
  OperatorPtr child_;
  std::optional<std::vector<size_t>> key_columns_;
  KeySet seen_{false};  // unnumbered: only new keys matter
  std::string key_;  // scratch
};

}  // namespace korvane_core::execution::operators
