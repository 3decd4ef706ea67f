// korvane.Node: an immutable copy of one node as a read saw it (id, labels, properties), not a
// live view. It holds no database handle; later changes to the graph never reach it.
#pragma once

#include <optional>

#include <boost/container/small_vector.hpp>

#include "common/mvcc/version_chain.hpp"
#include "core/graph/lpg/lpg_store.hpp"
#include "core/graph/lpg/node.hpp"
#include "python/binding.hpp"
#include "python/element.hpp"

namespace korvane {

struct PyNode {
  korvane_common::NodeId id;
  korvane_core::LabelNames labels;  // in the store's set order
  ElementProperties properties;                                         // ascending by key

  static PyTypeObject* type();  // korvane.Node
  // The data of a korvane.Node for a store copy, which it takes over.
  static PyNode from_node(korvane_core::Node node);
  // Fills `out` (empty) with the node as the store holds it under the view, without building a
  // store copy first; false when it is not visible. Takes only the store's own locks, so the
  // caller can read straight into a korvane.Node it made before taking the database lock.
  static bool read(const korvane_core::LpgStore& store, korvane_common::NodeId id, const korvane_common::ReadView& view,
                   PyNode& out);
  // A new korvane.Node object.
  static PyRef wrap(korvane_core::Node node) { return make_instance(from_node(std::move(node))); }
};

}  // namespace korvane
