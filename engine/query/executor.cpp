#include "engine/query/executor.hpp"

#include <new>
#include <utility>

#include "common/utils/interrupt.hpp"

namespace korvane_engine::query::executor {

using korvane_common::Error;
using korvane_common::LogicalType;
using korvane_common::Result;
using korvane_common::Value;
using korvane_core::execution::DataChunk;

namespace {

void append_rows(const DataChunk& chunk, QueryResult& result) {
  const size_t width = chunk.column_count();
  chunk.for_each_row([&](size_t row) {
    for (size_t c = 0; c < width; ++c) {
      std::optional<Value> v = chunk.columns[c].get_value(row);
      result.push_cell(v ? std::move(*v) : Value::null());
    }
    result.finish_row();
  });
}

}  // namespace

Result<QueryResult> Executor::execute(korvane_core::execution::operators::OperatorPtr root) && {
  // The operators report bad data as values; only allocation failure comes as an exception, and
  // it must not leave the engine as one.
  try {
    bool settled = false;
    for (const LogicalType& t : column_types_) settled = settled || !(t == LogicalType::Id::Any);
    QueryResult result(std::move(columns_), std::move(column_types_));
    for (;;) {
      // Also here: a tree without a source that polls (a lone INSERT) is still stopped.
      if (korvane_common::interrupt_requested()) return korvane_common::fail(Error::interrupted());
      auto next = root->next();
      if (!next) return korvane_common::fail(next.error().to_error());
      if (!*next) return result;
      const DataChunk& chunk = **next;
      if (!settled && chunk.column_count() > 0) {
        result.set_column_types(chunk.column_types());
        settled = true;
      }
      append_rows(chunk, result);
    }
  } catch (const std::bad_alloc&) {
    return korvane_common::fail(Error::internal(std::string(kOutOfMemory)));
  }
}

}  // namespace korvane_engine::query::executor
