/*
 * Builds batches of typed columns and copies rows between them. A copy goes through the source's
 * selection to a physical row, then appends that row's cells column by column. Appending grows the
 * columns only, so the batch's count must be set afterwards, as the copy does last.
 */
#include "core/execution/data_chunk.hpp"

#include <algorithm>

namespace korvane_core::execution {

DataChunk DataChunk::with_capacity(std::span<const LogicalType> types, uint64_t capacity) {
  // Room is reserved up front only up to a bound, so an absurd capacity cannot exhaust memory
  // before a single row arrives; beyond it columns grow as rows come.
  constexpr uint64_t kMaxReserved = 64 * kBatchSize;
  // At most 64 * 2048 = 131072 rows are reserved; the capacity field still keeps the full request.
  const size_t reserved = static_cast<size_t>(std::min(capacity, kMaxReserved));
  DataChunk chunk;
  chunk.columns.reserve(types.size());
  for (const LogicalType& type : types) chunk.columns.push_back(ValueVector::with_capacity(type, reserved));
  chunk.capacity = capacity;
  return chunk;
}

std::vector<LogicalType> DataChunk::column_types() const {
  std::vector<LogicalType> types;
  types.reserve(columns.size());
  for (const ValueVector& column : columns) types.push_back(column.data_type());
  return types;
}

bool DataChunk::types_match_prefix(const DataChunk& other) const {
  if (other.columns.size() < columns.size()) return false;
  for (size_t c = 0; c < columns.size(); ++c) {
    if (!(columns[c].data_type() == other.columns[c].data_type())) return false;
  }
  return true;
}

void append_row(const DataChunk& src, size_t physical_row, DataChunk& dst) {
  const size_t n = std::min(src.columns.size(), dst.columns.size());
  for (size_t c = 0; c < n; ++c) dst.columns[c].append_from(src.columns[c], physical_row);
}

DataChunk copy_rows(const DataChunk& src, size_t first, size_t n) {
  const std::vector<LogicalType> types = src.column_types();
  DataChunk out = DataChunk::with_capacity(types, n);
  // Positions are not checked against row_count(), so first + n must not exceed it. With selection
  // {5, 7, 9}, first 1 and n 2, physical rows 7 and 9 become rows 0 and 1.
  for (size_t i = first; i < first + n; ++i) append_row(src, src.physical_row(i), out);
  out.count = n;
  return out;
}

}  // namespace korvane_core::execution
