// AddLabelOperator: adds labels to the node of each input row (LabelOperator, mutation.hpp).
#pragma once

#include "core/execution/operators/mutation.hpp"

namespace korvane_core::execution::operators::mutation {

using AddLabelOperator = LabelOperator<true>;

}  // namespace korvane_core::execution::operators::mutation
