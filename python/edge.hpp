// korvane.Edge: an immutable copy of one edge as a read saw it (id, type, endpoints,
// properties), not a live view. It holds no database handle; later changes never reach it.
#pragma once

#include "core/graph/lpg/edge.hpp"
#include "python/binding.hpp"

namespace korvane {

struct PyEdge {
  korvane_core::Edge edge;  // properties ascending by key

  static PyTypeObject* type();  // korvane.Edge
  // The data of a korvane.Edge for a store copy, which it takes over (nothing is copied again).
  static PyEdge from_edge(korvane_core::Edge edge) noexcept { return PyEdge{std::move(edge)}; }
  // A new korvane.Edge object.
  static PyRef wrap(korvane_core::Edge edge) { return make_instance(from_edge(std::move(edge))); }
};

}  // namespace korvane
