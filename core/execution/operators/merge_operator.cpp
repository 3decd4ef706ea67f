/*
 * Looks for a visible node with the given labels and property values, updates the first one found
 * or creates one if there is none, and emits its id as a single row. The search and the choice
 * between the two happen within the first call of next(); later calls report exhaustion.
 */
#include "core/execution/operators/merge_operator.hpp"

namespace korvane_core::execution::operators {

using korvane_common::ReadView;

MergeOperator::MergeOperator(std::string variable, std::vector<std::string> labels, Properties match_properties,
                             Properties on_create, Properties on_match, std::shared_ptr<const LpgStore> store,
                             GraphWriter& writer)
    : variable_(std::move(variable)),
      labels_(std::move(labels)),
      match_properties_(std::move(match_properties)),
      on_create_(std::move(on_create)),
      on_match_(std::move(on_match)),
      store_(std::move(store)),
      writer_(writer) {}

// A property the node lacks counts as a mismatch. With no labels and no properties, any visible
// node matches.
bool MergeOperator::matches(NodeId id, const ReadView& view) const {
  if (!store_->is_node_visible(id, view)) return false;
  for (const std::string& label : labels_) {
    if (!store_->node_has_label(id, label, view)) return false;
  }
  for (const auto& [key, value] : match_properties_) {
    const std::optional<Value> stored = store_->node_property(id, std::string_view(key), view);
    if (!stored || !(*stored == value)) return false;
  }
  return true;
}

// The label look-up is not given the view, so its candidates may include nodes the view does not
// show; matches() tests visibility and the first label again.
std::optional<NodeId> MergeOperator::find(const ReadView& view) const {
  // Candidates in the store's order: with labels, the first label's members only.
  const std::vector<NodeId> candidates = labels_.empty() ? store_->node_ids(view) : store_->nodes_by_label(labels_[0]);
  for (const NodeId id : candidates) {
    if (matches(id, view)) return id;
  }
  return std::nullopt;
}

OperatorResult MergeOperator::next() {
  if (executed_) return exhausted();
  // Set before any work, so a call after a failure does not repeat writes that already took place.
  executed_ = true;
  // One view serves the whole search: the writer's if it has one, else the store's current epoch.
  const ReadView view = writer_.write_view().value_or(ReadView::at(store_->current_epoch()));
  std::optional<NodeId> id = find(view);
  if (id) {
    for (const auto& [key, value] : on_match_) {
      if (auto set = writer_.set_node_property(*id, key, value); !set) return failed(OperatorError::engine(set.error()));
    }
  } else {
    std::vector<PropertyWrite> properties;
    properties.reserve(match_properties_.size() + on_create_.size());
    for (const auto& [key, value] : match_properties_) properties.push_back(PropertyWrite{key, value});
    for (const auto& [key, value] : on_create_) {
      // A creation value replaces a match value of the same key, keeping keys unique: matching a =
      // 1 and creating with a = 2, b = 3 writes a = 2, b = 3.
      auto same = std::find_if(properties.begin(), properties.end(), [&](const PropertyWrite& p) { return p.key == key; });
      if (same != properties.end()) {
        same->value = value;
      } else {
        properties.push_back(PropertyWrite{key, value});
      }
    }
    auto created = writer_.create_node(labels_, properties, WriteStamp::System);
    if (!created) return failed(OperatorError::engine(std::move(created.error())));
    id = *created;
  }
  const LogicalType node_type(LogicalType::Id::Node);
  DataChunk out = DataChunk::with_capacity({node_type}, kBatchSize);
  out.columns[0].push_node_id(*id);
  out.count = 1;
  return emit(std::move(out));
}

}  // namespace korvane_core::execution::operators
