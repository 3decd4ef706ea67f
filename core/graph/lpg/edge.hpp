// Edge: a copy of one edge as a read saw it (properties current at the time of the read). It
// holds no lock and no reference into the store; later changes do not reach it.
#pragma once

#include <optional>
#include <string_view>

#include "core/graph/lpg/node.hpp"
#include "core/graph/lpg/records.hpp"

namespace korvane_core {

struct Edge {
  SharedText edge_type;
  EdgeId id;
  NodeId src;
  NodeId dst;
  PropertyMap properties;

  // The value stored under name, or none.
  std::optional<korvane_common::Value> get_property(std::string_view name) const { return find_property(properties, name); }
};

}  // namespace korvane_core
