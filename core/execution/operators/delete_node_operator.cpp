/*
 * Deletes nodes by handing count_per_row a callback that turns each id into a count.
 */
#include "core/execution/operators/delete_node_operator.hpp"

namespace korvane_core::execution::operators::mutation {

OperatorResult DeleteNodeOperator::next() {
  return count_per_row(*child_, output_schema_, node_column_, IdRole::Node,
                       [&](uint64_t id) -> korvane_common::Result<uint64_t> {
                         auto deleted = writer_.delete_node(NodeId(id), detach_);
                         if (!deleted) return std::unexpected(std::move(deleted.error()));
                         // A false result adds 0 and is no error; only a failed call is.
                         return *deleted ? 1 : 0;
                       });
}

}  // namespace korvane_core::execution::operators::mutation
