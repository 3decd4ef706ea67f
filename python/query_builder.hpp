// korvane.QueryBuilder: a query text with a map of parameters, returned by KorvaneDB.query and
// constructible from Python. It runs nothing and reads nothing back: nothing in the system reads
// its parameters yet. A value that does not convert is ignored by param (no error).
#pragma once

#include <string>

#include "engine/query/parameters.hpp"
#include "python/binding.hpp"

namespace korvane {

struct PyQueryBuilder {
  std::string query;
  korvane_engine::ParameterMap params;  // set by param(); a later value of a name replaces the earlier

  static PyTypeObject* type();  // korvane.QueryBuilder (not a module attribute)
};

}  // namespace korvane
