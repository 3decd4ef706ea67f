// Whole graphs between the database and NetworkX. Node keys do not survive either way: a graph
// made by to_networkx is keyed by the database's node ids, and from_networkx numbers the nodes
// 0, 1, 2, ... in the order the source graph yields them.
//
// to_networkx reads the graph into plain C++ data under the database lock, releases it and only
// then runs NetworkX code, which may call back into the database. from_networkx converts each
// node and edge (attributes included) before it takes the new database's lock to create it.
#pragma once

#include <optional>

#include "python/binding.hpp"
#include "python/bridges/networkx_adapter.hpp"
#include "python/database.hpp"

namespace korvane {

// A new networkx.DiGraph (directed) or networkx.Graph holding the graph visible now, as
// add_node(id, labels=[...], **properties) per node, then add_edge(source, target, type=...,
// **properties) per edge would make it, properties in ascending key order (a property named
// "labels" or "type" stands in place of the labels or the type). Parallel edges become one: the
// pair's last edge, whole, at the place of its first. The graph's own dictionaries are filled
// directly when they are the plain dicts of NetworkX's classes, else through those two calls.
// Any exception NetworkX raises reaches the caller unchanged.
PyRef to_networkx(const SharedKorvaneDB& db, bool directed);

// A new in-memory database (no log) filled from g through g.is_directed(), g.nodes(data=True)
// and g.edges(data=True), and the adapter on it; nothing, with the Python error set, when g has
// not those three methods (TypeError), fails or yields something that is not a node or edge
// item. What it leaves out (labels, types, attributes, edges) is counted in one warning on the
// "korvane" logger.
std::optional<PyNetworkXAdapter> from_networkx(PyObject* g);

}  // namespace korvane
