/*
 * Implements the Python members of a node copy: they read only the id, labels and properties held
 * in the PyNode and never go back to the store. Property access is passed on to the element
 * helpers shared through element.hpp. The data gets in by one of two ways: from_node() moves it
 * out of a store copy, and read() lets the store fill the fields in place.
 */
#include "python/node.hpp"

#include <string>

#include "common/types/value.hpp"
#include "python/element.hpp"

namespace korvane {
namespace {

PyRef node_id(const PyNode& self) { return PyRef::steal(PyLong_FromUnsignedLongLong(self.id.value)); }

PyRef node_labels(const PyNode& self) {
  const auto& labels = self.labels;
  // The slots of a new list are null until filled, so it must not reach Python code before the
  // loop ends; an early return releases it half filled, which a list allows.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(labels.size())));
  if (!list) return {};
  for (size_t i = 0; i < labels.size(); ++i) {
    PyRef name = name_str(labels[i]);
    if (!name) return {};
    // PyList_SET_ITEM takes over the reference, hence release().
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name.release());
  }
  return list;
}

PyRef node_get(const PyNode& self, Args& args) { return element_get(self.properties, args); }
PyRef node_properties(const PyNode& self) { return element_properties(self.properties); }

PyRef node_has_label(const PyNode& self, Args& args) {
  std::optional<std::string_view> label = args.str(0);
  if (!label) return {};
  // Compares whole texts, so "person" does not match "Person"; a node without labels gives False.
  for (const auto& l : self.labels) {
    if (l.text() == *label) return boolean(true);
  }
  return boolean(false);
}

PyRef node_subscript(const PyNode& self, PyObject* key) { return element_subscript(self.properties, key); }
int node_contains(const PyNode& self, PyObject* key) { return element_contains(self.properties, key); }

// "(:Person:Admin {id: 3})"; without labels "(: {id: 3})".
PyRef node_str(const PyNode& self) {
  // The first label uses this colon, so the loop adds one only from the second label on.
  std::string text = "(:";
  bool first = true;
  for (const auto& l : self.labels) {
    if (!first) text += ':';
    text.append(l.text());
    first = false;
  }
  text += " {id: ";
  text += std::to_string(self.id.value);
  text += "})";
  return str_from_utf8(text);
}

// Node(id=3, labels=["Person", "Admin"], properties={...}): the properties are never printed.
PyRef node_repr(const PyNode& self) {
  std::string text = "Node(id=";
  text += std::to_string(self.id.value);
  text += ", labels=[";
  bool first = true;
  for (const auto& l : self.labels) {
    if (!first) text += ", ";
    korvane_common::append_quoted(text, l.text());
    first = false;
  }
  text += "], properties={...})";
  return str_from_utf8(text);
}

const Member kNodeMembers[] = {
    property<&node_id>("id", "Get the node ID."),
    property<&node_labels>("labels", "Get the node labels."),
    method<&node_get>("get", "($self, key)", "Get a property value."),
    method<&node_properties>("properties", "($self)", kPropertiesDoc),
    method<&node_has_label>("has_label", "($self, label)", "Check if node has a label."),
    subscript_slot<&node_subscript>(),
    contains_slot<&node_contains>(),
    str_slot<&node_str>(),
    repr_slot<&node_repr>(),
};

const ClassDef kNodeClass{"Node", "Python-wrapped Node.", kNodeMembers};

}  // namespace

PyTypeObject* PyNode::type() { return type_object<PyNode>(kNodeClass); }

PyNode PyNode::from_node(korvane_core::Node node) {
  PyNode out;
  out.id = node.id;
  // The node was passed by value and is used up here: its elements are moved one by one.
  out.labels.assign(std::make_move_iterator(node.labels.begin()), std::make_move_iterator(node.labels.end()));
  out.properties.assign(std::make_move_iterator(node.properties.begin()), std::make_move_iterator(node.properties.end()));
  return out;
}

bool PyNode::read(const korvane_core::LpgStore& store, korvane_common::NodeId id, const korvane_common::ReadView& view,
                  PyNode& out) {
  // Set before the lookup, so `out` has an id even when the node is not visible; go by the return
  // value.
  out.id = id;
  return store.read_node(id, view, out.labels, out.properties);
}

}  // namespace korvane
