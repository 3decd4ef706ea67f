// korvane.Algorithms: the Python face of the algorithm library, reached as db.algorithms. It
// holds a clone of the database handle and nothing else: every call copies the live graph and
// computes afresh (see snapshot_run.hpp for the locking).
#pragma once

#include "python/binding.hpp"
#include "python/database.hpp"

namespace korvane {

struct PyAlgorithms {
  SharedKorvaneDB db;

  static PyTypeObject* type();
};

}  // namespace korvane
