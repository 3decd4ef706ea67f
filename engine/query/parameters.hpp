// ParameterMap: the values a caller binds to a query's parameters, keyed by the parameter's name
// without its "$". The map is consumed by the query that receives it; names no parameter uses are
// ignored. Looked up by plain text; seeded like every engine map.
#pragma once

#include "common/types/value.hpp"
#include "core/graph/lpg/property_storage.hpp"

namespace korvane_engine {

using ParameterMap = korvane_core::KeyTextMap<korvane_common::Value>;

}  // namespace korvane_engine
