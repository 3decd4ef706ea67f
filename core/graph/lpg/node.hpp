// Node: a copy of one node as a read saw it (labels and properties current at the time of the
// read). It holds no lock and no reference into the store; later changes do not reach it.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <boost/container/flat_map.hpp>

#include "core/graph/lpg/records.hpp"

namespace korvane_core {

// Orders property keys by their bytes and lets a plain text look one up.
struct PropertyKeyLess {
  using is_transparent = void;
  static std::string_view text(const korvane_common::PropertyKey& k) { return k.text(); }
  static std::string_view text(std::string_view s) { return s; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const { return text(a) < text(b); }
};

// Properties of a copy, ascending by key.
using PropertyMap = boost::container::flat_map<korvane_common::PropertyKey, korvane_common::Value, PropertyKeyLess>;

inline std::optional<korvane_common::Value> find_property(const PropertyMap& props, std::string_view name) {
  auto it = props.find(name);
  if (it == props.end()) return std::nullopt;
  return it->second;
}

struct Node {
  std::vector<SharedText> labels;  // in the order of the node's label set (unspecified)
  NodeId id;
  PropertyMap properties;

  // The value stored under name, or none.
  std::optional<korvane_common::Value> get_property(std::string_view name) const { return find_property(properties, name); }
};

}  // namespace korvane_core
