/*
 * Gives the graph-changing operators their common row work: reading an id out of a batch,
 * resolving property values, and building the answer batch. The templates copy_per_row and
 * count_per_row drive it, pulling one batch and calling these helpers for each row by its physical
 * number. A bad cell travels back as an OperatorError value, and the half-built output or count is
 * dropped with it.
 */
#include "core/execution/operators/mutation.hpp"

namespace korvane_core::execution::operators::mutation {

namespace {

const char* column_word(IdRole role) {
  switch (role) {
    case IdRole::Node: return "node column ";
    case IdRole::Edge: return "edge column ";
    case IdRole::Entity: return "entity column ";
    case IdRole::From: return "from column ";
    case IdRole::To: return "to column ";
  }
  return "column ";
}

const char* expected_id(IdRole role) {
  switch (role) {
    case IdRole::Edge: return "Int64 (edge ID)";
    case IdRole::Entity: return "Int64 (entity ID)";
    default: return "Int64 (node ID)";
  }
}

}  // namespace

Value PropertySource::value_for(const DataChunk& chunk, size_t row) const {
  if (kind == Kind::Constant) return value;
  if (column >= chunk.column_count()) return Value::null();
  return chunk.columns[column].get_value(row).value_or(Value::null());
}

void property_values(const PropertyList& list, const DataChunk* chunk, size_t row, bool constants_only,
                     std::vector<PropertyWrite>& out) {
  out.clear();
  for (const auto& [key, source] : list) {
    // Column sources need a row to read, so a missing chunk leaves them out just as constants_only
    // does; what remains without a chunk is therefore constant, and its stored value can be taken
    // directly below.
    if (source.kind == PropertySource::Kind::Column && (constants_only || !chunk)) continue;
    out.push_back(PropertyWrite{key, chunk ? source.value_for(*chunk, row) : source.value});
  }
}

std::expected<Value, OperatorError> id_cell(const DataChunk& chunk, size_t column, size_t row, IdRole role) {
  // A column index past the end and a row without a cell both leave `cell` empty, so one test
  // below reports either case.
  std::optional<Value> cell;
  if (column < chunk.column_count()) cell = chunk.columns[column].get_value(row);
  if (!cell) return std::unexpected(OperatorError::column_not_found(column_word(role) + std::to_string(column)));
  return std::move(*cell);
}

std::expected<uint64_t, OperatorError> id_of(const Value& cell, IdRole role) {
  if (!cell.is(Value::Tag::Int64)) return std::unexpected(OperatorError::type_mismatch(expected_id(role), cell.fmt()));
  return static_cast<uint64_t>(cell.as_int64());
}

std::expected<uint64_t, OperatorError> read_id(const DataChunk& chunk, size_t column, size_t row, IdRole role) {
  auto cell = id_cell(chunk, column, row, role);
  if (!cell) return std::unexpected(std::move(cell.error()));
  return id_of(*cell, role);
}

DataChunk copy_output(const DataChunk& in, std::span<const LogicalType> schema, size_t copied,
                      std::optional<size_t> id_column) {
  std::vector<LogicalType> types(schema.begin(), schema.end());
  // Writes types[j] and reads in.columns[j] unchecked, so `copied` must exceed neither the schema
  // nor the input width; copy_per_row takes the minimum of both. Without an id column the
  // comparison holds for every j. With three declared types, copied = 2 and id_column = 2, types 0
  // and 1 come from the input and type 2 stays as declared.
  for (size_t j = 0; j < copied; ++j) {
    if (j != id_column) types[j] = in.columns[j].data_type();
  }
  return DataChunk::with_capacity(types, in.row_count());
}

void append_copied_row(const DataChunk& in, size_t row, size_t copied, std::optional<size_t> id_column,
                       std::optional<uint64_t> id, DataChunk& out) {
  for (size_t c = 0; c < out.column_count(); ++c) {
    // Tested before the copy, so the id wins even where its column lies below `copied`. Each
    // branch appends exactly one cell, which keeps all columns as long as out.count.
    if (c == id_column) {
      if (id) {
        out.columns[c].push_value(Value::int64(static_cast<int64_t>(*id)));
      } else {
        out.columns[c].push_null();
      }
    } else if (c < copied) {
      out.columns[c].append_from(in.columns[c], row);
    } else {
      out.columns[c].push_null();
    }
  }
  ++out.count;
}

DataChunk count_row(std::span<const LogicalType> schema, uint64_t count) {
  DataChunk out = DataChunk::with_capacity(schema, 1);
  if (out.column_count() > 0) out.columns[0].push_value(Value::int64(static_cast<int64_t>(count)));
  for (size_t c = 1; c < out.column_count(); ++c) out.columns[c].push_null();
  out.count = 1;
  return out;
}

OperatorResult change_labels(Operator& child, std::span<const LogicalType> schema, size_t column,
                             std::span<const std::string> labels, GraphWriter& writer, bool add) {
  return count_per_row(child, schema, column, IdRole::Node, [&](uint64_t id) -> korvane_common::Result<uint64_t> {
    uint64_t changed = 0;
    for (const std::string& label : labels) {
      auto done = add ? writer.add_label(NodeId(id), label) : writer.remove_label(NodeId(id), label);
      // Stops at the first label that fails; count_per_row wraps the error as an Engine failure,
      // and labels already changed on this node stay changed.
      if (!done) return std::unexpected(std::move(done.error()));
      changed += *done ? 1 : 0;
    }
    return changed;
  });
}

}  // namespace korvane_core::execution::operators::mutation
