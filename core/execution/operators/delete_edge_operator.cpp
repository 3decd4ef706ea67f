/*
 * Deletes edges by handing count_per_row a callback that turns each id into a count.
 */
#include "core/execution/operators/delete_edge_operator.hpp"

namespace korvane_core::execution::operators::mutation {

OperatorResult DeleteEdgeOperator::next() {
  return count_per_row(*child_, output_schema_, edge_column_, IdRole::Edge,
                       [&](uint64_t id) -> korvane_common::Result<uint64_t> {
                         auto deleted = writer_.delete_edge(EdgeId(id));
                         if (!deleted) return std::unexpected(std::move(deleted.error()));
                         // A false result adds 0 and is no error; only a failed call is.
                         return *deleted ? 1 : 0;
                       });
}

}  // namespace korvane_core::execution::operators::mutation
