/*
 * Writes properties through the graph writer as rows pass: next gives copy_per_row a callback that
 * reads the row's id and sets each property on it.
 */
#include "core/execution/operators/set_property_operator.hpp"

#include <limits>

namespace korvane_core::execution::operators::mutation {

OperatorResult SetPropertyOperator::next() {
  return copy_per_row(*child_, output_schema_, std::numeric_limits<size_t>::max(), std::nullopt,
                      [&](const DataChunk& in, size_t row) -> std::expected<std::optional<uint64_t>, OperatorError> {
                        auto id = read_id(in, entity_column_, row, IdRole::Entity);
                        if (!id) return std::unexpected(std::move(id.error()));
                        // The first failure ends the row: if the second of three entries fails,
                        // the first has already been handed to the writer and the third is not
                        // tried.
                        for (const auto& [key, source] : properties_) {
                          Value value = source.value_for(in, row);
                          auto set = is_edge_ ? writer_.set_edge_property(EdgeId(*id), key, std::move(value))
                                              : writer_.set_node_property(NodeId(*id), key, std::move(value));
                          if (!set) return std::unexpected(OperatorError::engine(std::move(set.error())));
                        }
                        // Success that carries no value, as opposed to the unexpected results
                        // above.
                        return std::nullopt;
                      });
}

}  // namespace korvane_core::execution::operators::mutation
