// ZoneMapEntry: the running statistics of one property column. They describe the history of
// writes, not the current contents: counts only grow and the range only widens. The update rule
// lives with the property storage, which owns the value comparison it uses.
#pragma once

#include <cstdint>
#include <optional>

#include "common/types/value.hpp"

namespace korvane_core {

struct ZoneMapEntry {
  std::optional<korvane_common::Value> min;  // smallest value written so far
  std::optional<korvane_common::Value> max;  // largest value written so far
  uint64_t null_count = 0;                   // writes of Null
  uint64_t row_count = 0;                    // writes of any value
};

}  // namespace korvane_core
