/*
 * Exposes a stored edge to Python as a read-only snapshot. Data enters through PyEdge::from_edge,
 * which empties a store copy, or PyEdge::read, which fills a caller's PyEdge from the store under
 * a read view. The getters then work on that snapshot alone, with property look-ups left to the
 * element_* helpers. The member table ties these functions to their Python names, and
 * PyEdge::type() builds the class from it.
 */
#include "python/edge.hpp"

#include <string>

#include "python/element.hpp"

namespace korvane {
namespace {

// The unsigned conversion keeps large ids positive: 2^63 becomes 9223372036854775808, not a
// negative int.
PyRef u64_object(uint64_t v) { return PyRef::steal(PyLong_FromUnsignedLongLong(v)); }

PyRef edge_id(const PyEdge& self) { return u64_object(self.id.value); }
// Goes through name_str's shared cache, so the interpreter lock must be held.
PyRef edge_type(const PyEdge& self) { return name_str(self.edge_type); }
PyRef edge_source_id(const PyEdge& self) { return u64_object(self.src.value); }
PyRef edge_target_id(const PyEdge& self) { return u64_object(self.dst.value); }

PyRef edge_get(const PyEdge& self, Args& args) { return element_get(self.properties, args); }
PyRef edge_properties(const PyEdge& self) { return element_properties(self.properties); }
PyRef edge_subscript(const PyEdge& self, PyObject* key) { return element_subscript(self.properties, key); }
int edge_contains(const PyEdge& self, PyObject* key) { return element_contains(self.properties, key); }

// "()-[:KNOWS]->() (id=7)": the endpoints are not shown.
PyRef edge_str(const PyEdge& self) {
  std::string text = "()-[:";
  text.append(self.edge_type.text());
  text += "]->() (id=";
  text += std::to_string(self.id.value);
  text += ')';
  return str_from_utf8(text);
}

// "Edge(id=7, type='KNOWS', source=1, target=2)": the type name as it is, not escaped.
PyRef edge_repr(const PyEdge& self) {
  std::string text = "Edge(id=";
  text += std::to_string(self.id.value);
  text += ", type='";
  text.append(self.edge_type.text());
  text += "', source=";
  text += std::to_string(self.src.value);
  text += ", target=";
  text += std::to_string(self.dst.value);
  text += ')';
  return str_from_utf8(text);
}

// A new getter is visible to Python only once it has a row here.
const Member kEdgeMembers[] = {
    property<&edge_id>("id", "Get the edge ID."),
    property<&edge_type>("edge_type", "Get the edge type."),
    property<&edge_source_id>("source_id", "Get the source node ID."),
    property<&edge_target_id>("target_id", "Get the target node ID."),
    method<&edge_get>("get", "($self, key)", "Get a property value."),
    method<&edge_properties>("properties", "($self)", kPropertiesDoc),
    subscript_slot<&edge_subscript>(),
    contains_slot<&edge_contains>(),
    str_slot<&edge_str>(),
    repr_slot<&edge_repr>(),
};

const ClassDef kEdgeClass{"Edge", "Python-wrapped Edge.", kEdgeMembers};

}  // namespace

PyTypeObject* PyEdge::type() { return type_object<PyEdge>(kEdgeClass); }

PyEdge PyEdge::from_edge(korvane_core::Edge edge) {
  PyEdge out{edge.id, std::move(edge.edge_type), edge.src, edge.dst, {}};
  // Nothing is sorted here: the source must already ascend by key, because find() in element.cpp
  // searches by halves.
  out.properties.assign(std::make_move_iterator(edge.properties.begin()), std::make_move_iterator(edge.properties.end()));
  return out;
}

bool PyEdge::read(const korvane_core::LpgStore& store, korvane_common::EdgeId id, const korvane_common::ReadView& view,
                  PyEdge& out) {
  korvane_core::EdgeEnds ends;
  // On false the id, type and endpoints of `out` keep their old values; out.properties was handed
  // to the store, so don't rely on it.
  if (!store.read_edge(id, view, ends, out.properties)) return false;
  out.id = id;
  out.edge_type = std::move(ends.edge_type);
  out.src = ends.src;
  out.dst = ends.dst;
  return true;
}

}  // namespace korvane
