// ValueVector: one typed column of a batch. Its storage kind is chosen once, from the column's
// LogicalType, when the vector is made; ids, integers, floats and booleans are stored without a
// tag per cell, texts and generic values share their payloads (a cell copy is a reference-count
// increment, never an allocation). The validity list exists only once a Null has been pushed.
// Invariants: len() equals the length of the storage list; a row at or beyond the end of the
// validity list is valid; a value of the wrong kind is stored as the kind's default cell.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/types/id.hpp"
#include "common/types/logical_type.hpp"
#include "common/types/value.hpp"

namespace korvane_core::execution {

using korvane_common::EdgeId;
using korvane_common::LogicalType;
using korvane_common::NodeId;
using korvane_common::Value;

// Storage kinds, in the order of VectorData's alternatives.
enum class VectorKind : uint8_t { Bool = 0, Int64 = 1, Float64 = 2, String = 3, NodeId = 4, EdgeId = 5, Generic = 6 };

// The storage kind a column of this type gets.
VectorKind vector_kind_for(const LogicalType& type);

// The cell storage of one column. Booleans are bytes (0 or 1); String cells are Values that
// always hold a String (the empty text by default), Generic cells any Value.
using VectorData = std::variant<std::vector<uint8_t>, std::vector<int64_t>, std::vector<double>, std::vector<Value>,
                                std::vector<NodeId>, std::vector<EdgeId>, std::vector<Value>>;

class ValueVector {
 public:
  static ValueVector with_capacity(LogicalType type, size_t capacity);
  // A Node column holding exactly these ids (the scan's batches), without copying them.
  static ValueVector from_node_ids(std::vector<NodeId>&& ids);

  VectorKind kind() const { return static_cast<VectorKind>(data_.index()); }
  const LogicalType& data_type() const { return data_type_; }
  size_t len() const { return len_; }
  const VectorData& data() const { return data_; }

  // Whether row counts as valid (the validity list is absent, or the row lies beyond it, or its
  // entry is set); says nothing about whether the row is below len().
  bool is_valid(size_t row) const { return !has_validity_ || row >= validity_.size() || validity_[row] != 0; }
  // Whether the validity list exists (a Null was pushed at some time).
  bool has_validity() const { return has_validity_; }

  // Appends one cell: Null marks the row invalid over the kind's default cell; any other value is
  // stored when it fits the kind (an Int64 goes into a node- or edge-id column as the id with the
  // same 64 bits) and as the kind's default cell otherwise.
  void push_value(Value value);
  void push_null();
  // Typed appends; the vector must be of the matching kind. The validity list is not touched.
  void push_bool(bool b) {
    std::get<0>(data_).push_back(b ? 1 : 0);
    ++len_;
  }
  void push_int64(int64_t v) {
    std::get<1>(data_).push_back(v);
    ++len_;
  }
  void push_float64(double v) {
    std::get<2>(data_).push_back(v);
    ++len_;
  }
  void push_node_id(NodeId id) {
    std::get<4>(data_).push_back(id);
    ++len_;
  }
  void push_edge_id(EdgeId id) {
    std::get<5>(data_).push_back(id);
    ++len_;
  }
  // push_value(v) for a Generic vector, inline: the value is stored as it is (Null marks the row).
  void push_generic(const Value& v) {
    assert(kind() == VectorKind::Generic);
    if (v.is_null()) [[unlikely]] {
      push_null();
      return;
    }
    std::get<6>(data_).push_back(v);
    ++len_;
  }

  // Appends this vector's cell at row to dst: an invalid row as Null; a generic cell below the
  // length through dst.push_value; a typed cell below the length unchanged when dst has the same
  // kind; nothing otherwise (a typed cell beyond the length, or a destination of another kind).
  void copy_row_to(size_t row, ValueVector& dst) const;
  // Appends src's cell at row exactly as dst.push_value(src.get_value(row)) would, a missing cell
  // (row beyond src's length) as Null, so rows never shift; cells of the same kind are copied
  // without going through a Value.
  void append_from(const ValueVector& src, size_t row);
  // append_from(src, row) for each row in turn; cells of a typed column without nulls, of this
  // vector's kind, are copied straight from their storage.
  void append_rows_from(const ValueVector& src, std::span<const size_t> rows);

  // The cell as a value: Null for an invalid row, none for a row not below the length; node and
  // edge ids come back as Value::Int64.
  std::optional<Value> get_value(size_t row) const;
  // The id of a valid cell below the length of a node-id (edge-id) column; none otherwise.
  std::optional<NodeId> get_node_id(size_t row) const {
    if (kind() != VectorKind::NodeId || row >= len_ || !is_valid(row)) return std::nullopt;
    return std::get<4>(data_)[row];
  }
  std::optional<EdgeId> get_edge_id(size_t row) const {
    if (kind() != VectorKind::EdgeId || row >= len_ || !is_valid(row)) return std::nullopt;
    return std::get<5>(data_)[row];
  }

  // Asks for the cell's storage to be brought into the cache (for gathers of scattered rows).
  void prefetch(size_t row) const {
    if (row >= len_) return;
    std::visit([row](const auto& cells) { __builtin_prefetch(cells.data() + row); }, data_);
  }

  // Typed views for loops that have checked kind().
  std::span<const uint8_t> bools() const { return std::get<0>(data_); }
  std::span<const int64_t> int64s() const { return std::get<1>(data_); }
  std::span<const double> float64s() const { return std::get<2>(data_); }
  std::span<const Value> values() const {  // String and Generic
    assert(kind() == VectorKind::String || kind() == VectorKind::Generic);
    return kind() == VectorKind::String ? std::span<const Value>(std::get<3>(data_)) : std::span<const Value>(std::get<6>(data_));
  }
  std::span<const NodeId> node_ids() const { return std::get<4>(data_); }
  std::span<const EdgeId> edge_ids() const { return std::get<5>(data_); }

 private:
  ValueVector(LogicalType type, VectorData data) : data_(std::move(data)), data_type_(std::move(type)) {}
  void mark_invalid(size_t row);
  void push_default();

  VectorData data_;
  std::vector<uint8_t> validity_;  // 1 = valid; meaningful only while has_validity_
  bool has_validity_ = false;
  LogicalType data_type_;
  size_t len_ = 0;
};

}  // namespace korvane_core::execution
