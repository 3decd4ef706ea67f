// Executor: the last stage of every query. Pulls batches from the root of an operator tree until
// it is exhausted and gathers them into a QueryResult: the column names, one type per column
// (the declared ones, or, when every declared type is Any, the kinds of the first batch that has
// columns) and every row in the order produced, a row per selected row of each batch with one
// value per column of that batch (a missing cell as Null). Nothing is streamed: the whole result
// is gathered before it is returned, and a failure returns no rows. What operators did to the
// store before a failure stays done.
#pragma once

#include <string>
#include <vector>

#include "common/types/logical_type.hpp"
#include "common/utils/error.hpp"
#include "core/execution/operators/operator.hpp"
#include "engine/query_result.hpp"

namespace korvane_engine::query::executor {

class Executor {
 public:
  Executor(std::vector<std::string> columns, std::vector<korvane_common::LogicalType> column_types)
      : columns_(std::move(columns)), column_types_(std::move(column_types)) {}

  // Runs `root` to exhaustion and destroys it, whatever the outcome. An operator's failure comes
  // back as the engine's error (OperatorError::to_error); running out of memory as the Internal
  // error "Out of memory". An executor runs once: its names and types move into the result.
  korvane_common::Result<QueryResult> execute(korvane_core::execution::operators::OperatorPtr root) &&;

 private:
  std::vector<std::string> columns_;
  std::vector<korvane_common::LogicalType> column_types_;
};

// The text of the error a query reports when memory runs out on the way.
inline constexpr std::string_view kOutOfMemory = "Out of memory";

}  // namespace korvane_engine::query::executor
