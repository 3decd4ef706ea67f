// What korvane.Node and korvane.Edge share: the members that read an element's properties. Both
// classes keep the store's copy of the element as it was read (properties ascending by key), so
// a look-up by name is a binary search over a handful of keys and nothing is rebuilt per object.
#pragma once

#include <span>

#include "core/graph/lpg/node.hpp"
#include "python/binding.hpp"

namespace korvane {

// The properties an element has after it was created with `entries` (in the order given, a later
// key text replacing an earlier one, as the store applies them).
korvane_core::PropertyMap property_map_of(std::span<const korvane_common::MapEntry> entries);

// `get(key)`: a new korvane.Value holding a copy of the value, or None.
PyRef element_get(const korvane_core::PropertyMap& properties, Args& args);
// `properties()`: a new dict of name -> Python value, in the map's order.
PyRef element_properties(const korvane_core::PropertyMap& properties);
// `element[key]`: as get, but a missing name raises KeyError "Property '{}' not found".
PyRef element_subscript(const korvane_core::PropertyMap& properties, PyObject* key);
// `key in element`: 1 or 0, or -1 with TypeError for a key that is not a str.
int element_contains(const korvane_core::PropertyMap& properties, PyObject* key);

// The docstring of `properties()`, the same for both classes.
inline constexpr const char kPropertiesDoc[] =
    "Get all properties as a dictionary.\n"
    "\n"
    "Errors:\n"
    "    Fails only when memory runs out while the dictionary is allocated (MemoryError).";

}  // namespace korvane
