// korvane.Node: an immutable copy of one node as a read saw it (id, labels, properties), not a
// live view. It holds no database handle; later changes to the graph never reach it.
#pragma once

#include "core/graph/lpg/node.hpp"
#include "python/binding.hpp"

namespace korvane {

struct PyNode {
  korvane_core::Node node;  // labels in the store's set order; properties ascending by key

  static PyTypeObject* type();  // korvane.Node
  // The data of a korvane.Node for a store copy, which it takes over (nothing is copied again).
  static PyNode from_node(korvane_core::Node node) noexcept { return PyNode{std::move(node)}; }
  // A new korvane.Node object.
  static PyRef wrap(korvane_core::Node node) { return make_instance(from_node(std::move(node))); }
};

}  // namespace korvane
