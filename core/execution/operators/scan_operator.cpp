/*
 * Turns the store's node ids into batches, one pull at a time. The first pull looks up the label's
 * id; later pulls carry on from the cursor in state_, and a pull that gathers no ids ends the
 * scan. A scan tied to one id never touches the cursor. The derived scans share the store but
 * start with fresh state.
 */
#include "core/execution/operators/scan_operator.hpp"

#include <algorithm>
#include <cassert>

namespace korvane_core::execution::operators {

ScanOperator::ScanOperator(std::shared_ptr<const LpgStore> store, std::optional<std::string> label,
                           korvane_common::ReadView view, uint64_t batch_size,
                           std::optional<ExpressionPredicate::PropertyTest> test)
    : store_(std::move(store)), label_(std::move(label)), view_(view), batch_size_(batch_size), test_(std::move(test)) {}

ScanOperator::ScanOperator(std::shared_ptr<const LpgStore> store, std::optional<std::string> label, EpochId epoch,
                           std::optional<TxId> tx, uint64_t batch_size)
    : ScanOperator(std::move(store), std::move(label), korvane_common::ReadView::for_tx(epoch, tx.value_or(TxId::SYSTEM)),
                   batch_size) {}

OperatorResult ScanOperator::next() {
  if (state_.exhausted) return exhausted();
  // Checked before any state changes, so an interrupted pull leaves the walk where it stood.
  if (stop_requested()) return interrupted();
  if (!state_.started) {
    state_.started = true;
    if (label_) {
      state_.label_id = store_->label_id(*label_);
      // A name no node has ever carried has no index: nothing to scan.
      if (!state_.label_id) state_.exhausted = true;
    }
  }
  // A batch size of 0 could only ever give empty batches, forever.
  if (state_.exhausted || batch_size_ == 0) {
    state_.exhausted = true;
    return exhausted();
  }
  std::vector<NodeId> ids;
  if (only_) {
    // Set before the lookup, so the one candidate is tried once and the next pull ends at line one
    // of next, whether or not a row came out.
    state_.exhausted = true;
    const bool labelled = !label_ || store_->node_has_label(*only_, *label_, view_);
    if (!labelled || !store_->is_node_visible(*only_, view_)) return exhausted();
    ids.push_back(*only_);
  } else {
    // The reservation is capped because batch_size_ may be far larger than the graph; a fuller
    // batch just grows the vector.
    ids.reserve(std::min<uint64_t>(batch_size_, 64 * kBatchSize));
  }
  if (only_) {
  } else if (test_) {
    // A call walks a bounded span of ids, so a test few nodes pass may leave a call empty
    // before the walk is over; the stop request is polled between calls.
    const bool stopped = with_typed_test(*test_, [&](const auto& test) {
      // One id is enough to leave the loop, so a tested batch can be much smaller than
      // batch_size_.
      while (ids.empty() && !state_.cursor.done()) {
        store_->scan_nodes_where(state_.cursor, state_.label_id, test_->key, view_, batch_size_, ids, test);
        // Polled only while ids is empty: the cursor has already moved past any ids found, and
        // stopping then would lose them.
        if (ids.empty() && stop_requested()) return true;
      }
      return false;
    });
    if (stopped) return interrupted();
  } else {
    store_->scan_nodes(state_.cursor, state_.label_id, view_, batch_size_, ids);
  }
  if (ids.empty()) {
    state_.exhausted = true;
    return exhausted();
  }
  DataChunk chunk;
  chunk.count = ids.size();
  chunk.capacity = batch_size_;
  chunk.columns.push_back(ValueVector::from_node_ids(std::move(ids)));
  return emit(std::move(chunk));
}

std::unique_ptr<ScanOperator> ScanOperator::with_test(ExpressionPredicate::PropertyTest test) const {
  return std::make_unique<ScanOperator>(store_, label_, view_, batch_size_, std::move(test));
}

std::unique_ptr<ScanOperator> ScanOperator::with_id(NodeId id) const {
  // The test is not passed on to the new scan, hence the precondition.
  assert(!test_ && "an id scan takes no property test");
  auto scan = std::make_unique<ScanOperator>(store_, label_, view_, batch_size_);
  scan->only_ = id;
  return scan;
}

// Drops the cursor and the resolved label id but keeps test_ and only_, so a rerun looks the label
// up again and considers the same candidates.
void ScanOperator::reset() { state_ = {}; }

}  // namespace korvane_core::execution::operators
