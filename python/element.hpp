// What korvane.Node and korvane.Edge share: the copy of an element's properties they keep, the
// members that read them, and the cache of the Python strs that name keys, labels and types.
// Both classes keep the properties as the store read them, ascending by key, inline for the usual
// handful, so a look-up by name is a binary search and making an object allocates nothing but
// the object itself.
#pragma once

#include <span>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "common/types/value.hpp"
#include "core/graph/lpg/node.hpp"
#include "python/binding.hpp"

namespace korvane {

// An element's properties, ascending by key, keys unique.
using ElementProperties = boost::container::small_vector<korvane_common::MapEntry, 4>;

// The properties an element has after it was created with `entries` (in the order given, a later
// key text replacing an earlier one, as the store applies them).
ElementProperties properties_of(std::span<const korvane_common::MapEntry> entries);
// A store copy's properties (already ascending by key).
ElementProperties properties_of(const korvane_core::PropertyMap& map);

// A str for an engine name (property key, label, edge type). Names met again are served from a
// small process-wide cache of the strs made for them, so building a dict or a label list does not
// decode the same text over and over. Empty with the error set only when memory runs out.
PyRef name_str(const korvane_common::PropertyKey& name);

// `get(key)`: a new korvane.Value holding a copy of the value, or None.
PyRef element_get(const ElementProperties& properties, Args& args);
// `properties()`: a new dict of name -> Python value, in key order.
PyRef element_properties(const ElementProperties& properties);
// `element[key]`: as get, but a missing name raises KeyError "Property '{}' not found".
PyRef element_subscript(const ElementProperties& properties, PyObject* key);
// `key in element`: 1 or 0, or -1 with TypeError for a key that is not a str.
int element_contains(const ElementProperties& properties, PyObject* key);

// The docstring of `properties()`, the same for both classes.
inline constexpr const char kPropertiesDoc[] =
    "Get all properties as a dictionary.\n"
    "\n"
    "Errors:\n"
    "    Fails only when memory runs out while the dictionary is allocated (MemoryError).";

}  // namespace korvane
