// korvane.Edge: an immutable copy of one edge as a read saw it (id, type, endpoints,
// properties), not a live view. It holds no database handle; later changes never reach it.
#pragma once

#include <optional>

#include "common/mvcc/version_chain.hpp"
#include "core/graph/lpg/edge.hpp"
#include "core/graph/lpg/lpg_store.hpp"
#include "python/binding.hpp"
#include "python/element.hpp"

namespace korvane {

struct PyEdge {
  korvane_common::EdgeId id;
  korvane_core::SharedText edge_type;
  korvane_common::NodeId src;
  korvane_common::NodeId dst;
  ElementProperties properties;  // ascending by key

  static PyTypeObject* type();  // korvane.Edge
  // The data of a korvane.Edge for a store copy, which it takes over.
  static PyEdge from_edge(korvane_core::Edge edge);
  // As PyNode::read, for an edge.
  static bool read(const korvane_core::LpgStore& store, korvane_common::EdgeId id, const korvane_common::ReadView& view,
                   PyEdge& out);
  // A new korvane.Edge object.
  static PyRef wrap(korvane_core::Edge edge) { return make_instance(from_edge(std::move(edge))); }
};

}  // namespace korvane
