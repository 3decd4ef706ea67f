// RemoveLabelOperator: removes labels from the node of each input row (LabelOperator, mutation.hpp).
#pragma once

#include "core/execution/operators/mutation.hpp"

namespace korvane_core::execution::operators::mutation {

using RemoveLabelOperator = LabelOperator<false>;

}  // namespace korvane_core::execution::operators::mutation
