#include "python/node.hpp"

#include <string>

#include "common/types/value.hpp"
#include "python/element.hpp"

namespace korvane {
namespace {

PyRef node_id(const PyNode& self) { return PyRef::steal(PyLong_FromUnsignedLongLong(self.node.id.value)); }

PyRef node_labels(const PyNode& self) {
  const auto& labels = self.node.labels;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(labels.size())));
  if (!list) return {};
  for (size_t i = 0; i < labels.size(); ++i) {
    PyRef name = str_from_utf8(labels[i].text());
    if (!name) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name.release());
  }
  return list;
}

PyRef node_get(const PyNode& self, Args& args) { return element_get(self.node.properties, args); }
PyRef node_properties(const PyNode& self) { return element_properties(self.node.properties); }

PyRef node_has_label(const PyNode& self, Args& args) {
  std::optional<std::string_view> label = args.str(0);
  if (!label) return {};
  for (const auto& l : self.node.labels) {
    if (l.text() == *label) return boolean(true);
  }
  return boolean(false);
}

PyRef node_subscript(const PyNode& self, PyObject* key) { return element_subscript(self.node.properties, key); }
int node_contains(const PyNode& self, PyObject* key) { return element_contains(self.node.properties, key); }

// "(:Person:Admin {id: 3})"; without labels "(: {id: 3})".
PyRef node_str(const PyNode& self) {
  std::string text = "(:";
  bool first = true;
  for (const auto& l : self.node.labels) {
    if (!first) text += ':';
    text.append(l.text());
    first = false;
  }
  text += " {id: ";
  text += std::to_string(self.node.id.value);
  text += "})";
  return str_from_utf8(text);
}

// Node(id=3, labels=["Person", "Admin"], properties={...}): the properties are never printed.
PyRef node_repr(const PyNode& self) {
  std::string text = "Node(id=";
  text += std::to_string(self.node.id.value);
  text += ", labels=[";
  bool first = true;
  for (const auto& l : self.node.labels) {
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

}  // namespace korvane
