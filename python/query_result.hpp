// korvane.QueryResult: the finished copy of one query's answer. It keeps the engine's rows as
// engine values (each turned into a Python object only when Python code reads it) and the nodes
// and edges that the result's node and edge columns named, read once while the query's caller
// still held the database lock. It holds no database handle: it stays usable after the database
// is closed or released, and it never touches the database again.
//
// Only the iteration position ever changes. Iterating consumes rows (the object is its own
// iterator and is never rewound); length, indexing, to_list, scalar, columns, nodes and edges
// ignore the position. A row need not hold one value per column: name i pairs with value i below
// the shorter of the two.
#pragma once

#include <cstdint>
#include <vector>

#include "common/mvcc/version_chain.hpp"
#include "core/graph/lpg/edge.hpp"
#include "core/graph/lpg/lpg_store.hpp"
#include "core/graph/lpg/node.hpp"
#include "engine/query_result.hpp"
#include "python/binding.hpp"

namespace korvane {

struct PyQueryResult {
  korvane_engine::QueryResult result;    // column names and rows (the column types are not used again)
  std::vector<korvane_core::Node> nodes;  // distinct, in order of first occurrence
  std::vector<korvane_core::Edge> edges;
  uint64_t position = 0;                  // the row next(r) returns

  static PyTypeObject* type();  // korvane.QueryResult

  // The data of a korvane.QueryResult for an engine result, with the nodes and edges its node-
  // and edge-typed columns name, each distinct id looked up once through `view` (cells that are
  // not integers, and ids with nothing visible, are skipped). Engine work only, no Python: the
  // caller holds the database lock in shared mode and builds the object after releasing it.
  static PyQueryResult from_result(korvane_engine::QueryResult result, const korvane_core::LpgStore& store,
                                   const korvane_common::ReadView& view);
};

}  // namespace korvane
