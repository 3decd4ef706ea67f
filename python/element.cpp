#include "python/element.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "python/value.hpp"

namespace korvane {

using korvane_common::MapEntry;
using korvane_common::PropertyKey;
using korvane_common::Value;

namespace {

const Value* find(const ElementProperties& properties, std::string_view name) {
  auto it = std::lower_bound(properties.begin(), properties.end(), name,
                             [](const MapEntry& e, std::string_view n) { return e.first.text() < n; });
  return it != properties.end() && it->first.text() == name ? &it->second : nullptr;
}

// A direct-mapped cache from engine names to the strs made for them. A slot holds a reference to
// both, so the name it compares against stays the text its str was made from. Only ever touched
// with the interpreter lock held.
struct NameSlot {
  PropertyKey name;
  PyObject* str = nullptr;  // strong reference, or null
};
constexpr size_t kNameSlots = 256;
NameSlot name_slots[kNameSlots];

}  // namespace

PyRef name_str(const PropertyKey& name) {
  NameSlot& slot = name_slots[name.hash() % kNameSlots];
  if (slot.str && slot.name == name) return PyRef::borrow(slot.str);
  PyRef str = str_from_utf8(name.text());
  if (!str) return {};
  PyObject* old = std::exchange(slot.str, PyRef(str).release());
  slot.name = name;
  Py_XDECREF(old);  // a str's deallocation runs no Python code
  return str;
}

ElementProperties properties_of(std::span<const MapEntry> entries) {
  if (entries.size() <= 16) {
    // The usual handful: each entry goes straight to its place (no sort buffer to allocate).
    ElementProperties props;
    props.reserve(entries.size());
    for (const MapEntry& e : entries) {
      auto at = props.end();
      while (at != props.begin() && e.first < (at - 1)->first) --at;
      if (at != props.begin() && (at - 1)->first == e.first) {
        (at - 1)->second = e.second;  // of equal keys the last given is what the store holds
      } else {
        props.insert(at, e);
      }
    }
    return props;
  }
  ElementProperties props(entries.begin(), entries.end());
  // Of equal keys keep the last given, which is the value the store holds.
  std::stable_sort(props.begin(), props.end(), [](const MapEntry& a, const MapEntry& b) { return a.first < b.first; });
  auto out = props.begin();
  for (auto it = props.begin(); it != props.end(); ++it) {
    if (std::next(it) != props.end() && std::next(it)->first == it->first) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  props.erase(out, props.end());
  return props;
}

ElementProperties properties_of(const korvane_core::PropertyMap& map) { return ElementProperties(map.begin(), map.end()); }

PyRef element_get(const ElementProperties& properties, Args& args) {
  std::optional<std::string_view> key = args.str(0);
  if (!key) return {};
  const Value* v = find(properties, *key);
  if (!v) return none();
  return PyValue::wrap(*v);
}

PyRef element_properties(const ElementProperties& properties) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [key, value] : properties) {
    PyRef name = name_str(key);
    if (!name) return {};
    PyRef item = PyValue::to_py(value);
    if (!item || PyDict_SetItem(dict.get(), name.get(), item.get()) < 0) return {};
  }
  return dict;
}

PyRef element_subscript(const ElementProperties& properties, PyObject* key) {
  std::optional<std::string_view> name = extract_str(key, {"__getitem__", "key"});
  if (!name) return {};
  const Value* v = find(properties, *name);
  if (!v) {
    std::string message = "Property '";
    message.append(*name);
    message += "' not found";
    return raise(PyExc_KeyError, message);
  }
  return PyValue::wrap(*v);
}

int element_contains(const ElementProperties& properties, PyObject* key) {
  std::optional<std::string_view> name = extract_str(key, {"__contains__", "key"});
  if (!name) return -1;
  return find(properties, *name) != nullptr;
}

}  // namespace korvane
