// korvane.NetworkXAdapter: a read-only view of the live graph under NetworkX's method names
// (counts, node and edge lists, neighbours, degrees, membership), the library's algorithms under
// NetworkX-style signatures, and the conversion to and from NetworkX graphs
// (networkx_convert.hpp). It holds a clone of a database handle and the directed flag, nothing
// else: every call reads the store afresh (see visible_graph.hpp for what it sees).
#pragma once

#include "python/binding.hpp"
#include "python/database.hpp"

namespace korvane {

struct PyNetworkXAdapter {
  SharedKorvaneDB db;
  // Fixed at construction. False: every member treats each stored edge as joining both its ends
  // (neighbours, degrees, has_edge and the algorithms); the edge list and counts name each stored
  // edge once.
  bool directed = true;

  static PyTypeObject* type();  // korvane.NetworkXAdapter
};

}  // namespace korvane
