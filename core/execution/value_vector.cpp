/*
 * Fills and reads one typed column whose cells sit in a variant of vectors. The column type picks
 * a storage kind when the vector is made, and later methods switch on kind(), which is the
 * variant's index, so the numbers in std::get<N> must follow the order of VectorKind. Appends grow
 * the active list and len_ together. A null also takes up a default cell, with its row then
 * cleared in the validity list, so row numbers match cell positions. Copies between columns of one
 * kind go straight from list to list, while other appends pass through a Value.
 */
#include "core/execution/value_vector.hpp"

#include <algorithm>

namespace korvane_core::execution {

using Id = LogicalType::Id;
using Tag = Value::Tag;

namespace {

// One shared empty text, so a String column's default cell costs no allocation.
const Value& empty_text() {
  // Never deleted, so the reference stays usable even while other static objects are destroyed at
  // exit.
  static const Value* text = new Value(Value::string(""));
  return *text;
}

template <size_t I>
VectorData make_storage(size_t capacity) {
  // The alternative is chosen by index because std::vector<Value> occurs twice in the variant (3
  // and 6), so a choice by type would not compile.
  VectorData data(std::in_place_index<I>);
  std::get<I>(data).reserve(capacity);
  return data;
}

}  // namespace

VectorKind vector_kind_for(const LogicalType& type) {
  switch (type.id()) {
    case Id::Bool: return VectorKind::Bool;
    // Narrow integers are widened to 64 bits, and Float32 to double below; the declared width
    // survives only in data_type().
    case Id::Int8:
    case Id::Int16:
    case Id::Int32:
    case Id::Int64: return VectorKind::Int64;
    case Id::Float32:
    case Id::Float64: return VectorKind::Float64;
    case Id::String: return VectorKind::String;
    case Id::Node: return VectorKind::NodeId;
    case Id::Edge: return VectorKind::EdgeId;
    default: return VectorKind::Generic;
  }
}

ValueVector ValueVector::with_capacity(LogicalType type, size_t capacity) {
  VectorData data;
  switch (vector_kind_for(type)) {
    case VectorKind::Bool: data = make_storage<0>(capacity); break;
    case VectorKind::Int64: data = make_storage<1>(capacity); break;
    case VectorKind::Float64: data = make_storage<2>(capacity); break;
    case VectorKind::String: data = make_storage<3>(capacity); break;
    case VectorKind::NodeId: data = make_storage<4>(capacity); break;
    case VectorKind::EdgeId: data = make_storage<5>(capacity); break;
    case VectorKind::Generic: data = make_storage<6>(capacity); break;
  }
  return ValueVector(std::move(type), std::move(data));
}

ValueVector ValueVector::from_node_ids(std::vector<NodeId>&& ids) {
  ValueVector v(LogicalType(Id::Node), VectorData(std::in_place_index<4>, std::move(ids)));
  // The constructor leaves len_ at 0, so it is taken from the stored list; ids has already been
  // moved from.
  v.len_ = std::get<4>(v.data_).size();
  return v;
}

// Leaves the new row valid; push_null must mark it afterwards.
void ValueVector::push_default() {
  switch (kind()) {
    case VectorKind::Bool: std::get<0>(data_).push_back(0); break;
    case VectorKind::Int64: std::get<1>(data_).push_back(0); break;
    case VectorKind::Float64: std::get<2>(data_).push_back(0.0); break;
    case VectorKind::String: std::get<3>(data_).push_back(empty_text()); break;
    case VectorKind::NodeId: std::get<4>(data_).push_back(NodeId(0)); break;
    case VectorKind::EdgeId: std::get<5>(data_).push_back(EdgeId(0)); break;
    case VectorKind::Generic: std::get<6>(data_).emplace_back(); break;
  }
  ++len_;
}

void ValueVector::mark_invalid(size_t row) {
  has_validity_ = true;
  // Rows not yet covered are filled in as valid. With a first null at row 3 the list becomes
  // 1,1,1,0; a next null at row 6 extends it to 1,1,1,0,1,1,0.
  if (validity_.size() <= row) validity_.resize(row + 1, 1);
  validity_[row] = 0;
}

void ValueVector::push_null() {
  // Taken before push_default raises len_, so it is the index of the new cell.
  const size_t row = len_;
  push_default();
  mark_invalid(row);
}

void ValueVector::push_value(Value value) {
  if (value.is_null()) {
    push_null();
    return;
  }
  // Read before value may be moved from. Tags must match exactly, with no numeric conversion: an
  // Int64 7 pushed into a Float64 column is stored as 0.0, and its row stays valid.
  const Tag tag = value.tag();
  switch (kind()) {
    case VectorKind::Bool: std::get<0>(data_).push_back(tag == Tag::Bool && value.as_bool() ? 1 : 0); break;
    case VectorKind::Int64: std::get<1>(data_).push_back(tag == Tag::Int64 ? value.as_int64() : 0); break;
    case VectorKind::Float64: std::get<2>(data_).push_back(tag == Tag::Float64 ? value.as_float64() : 0.0); break;
    case VectorKind::String:
      if (tag == Tag::String) {
        std::get<3>(data_).push_back(std::move(value));
      } else {
        std::get<3>(data_).push_back(empty_text());
      }
      break;
    case VectorKind::NodeId:
      // The cast keeps the bits: -1 becomes the id 18446744073709551615, and get_value casts it
      // back to -1.
      std::get<4>(data_).push_back(NodeId(tag == Tag::Int64 ? static_cast<uint64_t>(value.as_int64()) : 0));
      break;
    case VectorKind::EdgeId:
      std::get<5>(data_).push_back(EdgeId(tag == Tag::Int64 ? static_cast<uint64_t>(value.as_int64()) : 0));
      break;
    case VectorKind::Generic: std::get<6>(data_).push_back(std::move(value)); break;
  }
  ++len_;
}

std::optional<Value> ValueVector::get_value(size_t row) const {
  // The validity list never grows past len_, because a row is marked only after its cell is
  // pushed. A row beyond the end therefore passes this test and gives nullopt below, not Null.
  if (!is_valid(row)) return Value::null();
  if (row >= len_) return std::nullopt;
  switch (kind()) {
    case VectorKind::Bool: return Value::boolean(std::get<0>(data_)[row] != 0);
    case VectorKind::Int64: return Value::int64(std::get<1>(data_)[row]);
    case VectorKind::Float64: return Value::float64(std::get<2>(data_)[row]);
    case VectorKind::String: return std::get<3>(data_)[row];
    case VectorKind::NodeId: return Value::int64(static_cast<int64_t>(std::get<4>(data_)[row].value));
    case VectorKind::EdgeId: return Value::int64(static_cast<int64_t>(std::get<5>(data_)[row].value));
    case VectorKind::Generic: return std::get<6>(data_)[row];
  }
  return std::nullopt;
}

namespace {

// Appends src's cell at row (valid, below its length) to dst, both of kind k.
void copy_same_kind(VectorKind k, const VectorData& src, size_t row, VectorData& dst) {
  // Neither len_ nor validity changes here, so the caller must count the new cell. Were the kinds
  // to differ, std::get would throw.
  switch (k) {
    case VectorKind::Bool: std::get<0>(dst).push_back(std::get<0>(src)[row]); break;
    case VectorKind::Int64: std::get<1>(dst).push_back(std::get<1>(src)[row]); break;
    case VectorKind::Float64: std::get<2>(dst).push_back(std::get<2>(src)[row]); break;
    case VectorKind::String: std::get<3>(dst).push_back(std::get<3>(src)[row]); break;
    case VectorKind::NodeId: std::get<4>(dst).push_back(std::get<4>(src)[row]); break;
    case VectorKind::EdgeId: std::get<5>(dst).push_back(std::get<5>(src)[row]); break;
    case VectorKind::Generic: std::get<6>(dst).push_back(std::get<6>(src)[row]); break;
  }
}

}  // namespace

void ValueVector::copy_row_to(size_t row, ValueVector& dst) const {
  if (!is_valid(row)) {
    dst.push_null();
    return;
  }
  if (row >= len_) return;
  // A generic cell carries its own tag, so it may fit a typed destination: an Int64 lands
  // unchanged in an Int64 column.
  if (kind() == VectorKind::Generic) {
    dst.push_value(std::get<6>(data_)[row]);
    return;
  }
  // No row is added to dst here, whereas append_from adds exactly one row whatever the input.
  if (dst.kind() != kind()) return;
  copy_same_kind(kind(), data_, row, dst.data_);
  ++dst.len_;
}

void ValueVector::append_from(const ValueVector& src, size_t row) {
  if (!src.is_valid(row) || row >= src.len_) {
    push_null();
    return;
  }
  if (src.kind() == kind()) {
    // Same kind: what get_value + push_value would store is the cell itself.
    copy_same_kind(kind(), src.data_, row, data_);
    ++len_;
    return;
  }
  // The row is valid and below the length at this point, so the optional holds a value.
  push_value(*src.get_value(row));
}

void ValueVector::append_rows_from(const ValueVector& src, std::span<const size_t> rows) {
  const auto copy = [&](const auto& from, auto& to) {
    const size_t cells = std::min(from.size(), src.len_);
    for (size_t row : rows) {
      if (row < cells) {
        to.push_back(from[row]);
        // Counted cell by cell because append_from may call push_null, which uses len_ as the row
        // to mark. With 3 cells and rows 2 and 5, row 2 is copied and row 5 becomes a null right
        // after it.
        ++len_;
      } else {
        append_from(src, row);
      }
    }
  };
  // Once a validity list exists each row needs its own check, and differing kinds would make the
  // paired std::get calls below throw.
  if (src.kind() != kind() || src.has_validity_) {
    for (size_t row : rows) append_from(src, row);
    return;
  }
  switch (kind()) {
    case VectorKind::Bool: copy(std::get<0>(src.data_), std::get<0>(data_)); break;
    case VectorKind::Int64: copy(std::get<1>(src.data_), std::get<1>(data_)); break;
    case VectorKind::Float64: copy(std::get<2>(src.data_), std::get<2>(data_)); break;
    case VectorKind::String: copy(std::get<3>(src.data_), std::get<3>(data_)); break;
    case VectorKind::NodeId: copy(std::get<4>(src.data_), std::get<4>(data_)); break;
    case VectorKind::EdgeId: copy(std::get<5>(src.data_), std::get<5>(data_)); break;
    case VectorKind::Generic: copy(std::get<6>(src.data_), std::get<6>(data_)); break;
  }
}

}  // namespace korvane_core::execution
