#include "python/element.hpp"

#include <algorithm>
#include <string>

#include "python/value.hpp"

namespace korvane {

using korvane_core::PropertyMap;

namespace {
const korvane_common::Value* find(const PropertyMap& properties, std::string_view name) {
  auto it = properties.find(name);
  return it == properties.end() ? nullptr : &it->second;
}
}  // namespace

PropertyMap property_map_of(std::span<const korvane_common::MapEntry> entries) {
  PropertyMap map;
  if (entries.size() <= 16) {
    // The usual handful: sorted insertion, with no buffer beside the map's own.
    map.reserve(entries.size());
    for (const auto& [key, value] : entries) map.insert_or_assign(key, value);
    return map;
  }
  auto seq = map.extract_sequence();
  seq.assign(entries.begin(), entries.end());
  std::stable_sort(seq.begin(), seq.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Of equal keys keep the last given, which is the value the store holds.
  auto out = seq.begin();
  for (auto it = seq.begin(); it != seq.end(); ++it) {
    if (std::next(it) != seq.end() && std::next(it)->first == it->first) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  seq.erase(out, seq.end());
  map.adopt_sequence(boost::container::ordered_unique_range, std::move(seq));
  return map;
}

PyRef element_get(const PropertyMap& properties, Args& args) {
  std::optional<std::string_view> key = args.str(0);
  if (!key) return {};
  const korvane_common::Value* v = find(properties, *key);
  if (!v) return none();
  return PyValue::wrap(*v);
}

PyRef element_properties(const PropertyMap& properties) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [key, value] : properties) {
    PyRef name = str_from_utf8(key.text());
    if (!name) return {};
    PyRef item = PyValue::to_py(value);
    if (!item || PyDict_SetItem(dict.get(), name.get(), item.get()) < 0) return {};
  }
  return dict;
}

PyRef element_subscript(const PropertyMap& properties, PyObject* key) {
  std::optional<std::string_view> name = extract_str(key, {"__getitem__", "key"});
  if (!name) return {};
  const korvane_common::Value* v = find(properties, *name);
  if (!v) {
    std::string message = "Property '";
    message.append(*name);
    message += "' not found";
    return raise(PyExc_KeyError, message);
  }
  return PyValue::wrap(*v);
}

int element_contains(const PropertyMap& properties, PyObject* key) {
  std::optional<std::string_view> name = extract_str(key, {"__contains__", "key"});
  if (!name) return -1;
  return find(properties, *name) != nullptr;
}

}  // namespace korvane
