// korvane.AsyncQueryResult and korvane.AsyncQueryResultIter: the answer of an asynchronous query.
// It keeps the engine's column names, column types (never exposed) and rows as engine values,
// which become Python objects only when Python code reads them. It looks nothing up in the store
// (the store is not consulted after the engine call) and holds no database handle, so it stays
// usable after the database is closed.
//
// A result never changes: every iteration starts at the first row and shares the rows with the
// result (sharing immutable rows is the same as copying them).
#pragma once

#include <cstdint>
#include <memory>

#include "engine/query_result.hpp"
#include "python/binding.hpp"

namespace korvane {

struct AsyncQueryResult {
  std::shared_ptr<const korvane_engine::QueryResult> result;  // never null

  static PyTypeObject* type();  // korvane.AsyncQueryResult
};

struct AsyncQueryResultIter {
  std::shared_ptr<const korvane_engine::QueryResult> result;  // never null
  uint64_t index = 0;                                         // the row next(it) returns

  static PyTypeObject* type();  // korvane.AsyncQueryResultIter
};

}  // namespace korvane
