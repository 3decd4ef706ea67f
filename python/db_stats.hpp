// korvane.DbStats: the four counts that KorvaneDB.stats() read, one after another, at the time
// of the call. A plain snapshot: it holds no database handle and never changes.
#pragma once

#include <cstdint>

#include "python/binding.hpp"

namespace korvane {

struct PyDbStats {
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  uint64_t label_count = 0;
  uint64_t property_count = 0;

  static PyTypeObject* type();  // korvane.DbStats (not a module attribute; made on first use)
};

}  // namespace korvane
