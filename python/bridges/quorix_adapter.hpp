// korvane.QuorixAdapter: the graph algorithms with an operations-research flavour of interface
// (a shortest path with a choice of method, flows, spanning trees, components, centrality,
// communities, cuts and a summary of the graph). It holds a clone of the database handle and
// nothing else: every call reads the live graph afresh.
#pragma once

#include "python/binding.hpp"
#include "python/database.hpp"

namespace korvane {

struct PyQuorixAdapter {
  SharedKorvaneDB db;

  static PyTypeObject* type();  // korvane.QuorixAdapter
};

}  // namespace korvane
