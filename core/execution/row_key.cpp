#include "core/execution/row_key.hpp"

#include <bit>
#include <charconv>
#include <cstring>

#include "common/utils/hash.hpp"

namespace korvane_core::execution {

using Tag = Value::Tag;

namespace {

void put_u64(std::string& out, uint64_t v) {
  char buf[8];
  std::memcpy(buf, &v, 8);
  out.append(buf, 8);
}

uint64_t get_u64(std::string_view& in) {
  uint64_t v = 0;
  std::memcpy(&v, in.data(), 8);
  in.remove_prefix(8);
  return v;
}

void put_tag(std::string& out, KeyPartKind k) { out.push_back(static_cast<char>(k)); }

void put_text(std::string& out, KeyPartKind k, std::string_view text) {
  put_tag(out, k);
  put_u64(out, text.size());
  out.append(text);
}

void put_int(std::string& out, int64_t v) {
  put_tag(out, KeyPartKind::Int64);
  put_u64(out, static_cast<uint64_t>(v));
}

}  // namespace

void append_key_text(const Value& v, std::string& out) {
  switch (v.tag()) {
    case Tag::Bytes: {
      out += "Bytes([";
      const std::string_view b = v.as_bytes();
      for (size_t i = 0; i < b.size(); ++i) {
        if (i > 0) out += ", ";
        char buf[4];
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(static_cast<unsigned char>(b[i])));
        (void)ec;
        out.append(buf, end);
      }
      out += "])";
      return;
    }
    case Tag::List: {
      out += "List([";
      bool first = true;
      for (const Value& item : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        append_key_text(item, out);
      }
      out += "])";
      return;
    }
    case Tag::Map: {
      out += "Map({";
      bool first = true;
      for (const korvane_common::MapEntry& e : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += "PropertyKey(";
        korvane_common::append_quoted(out, e.first.text());
        out += "): ";
        append_key_text(e.second, out);
      }
      out += "})";
      return;
    }
    default: v.fmt_to(out); return;
  }
}

void append_value_part(const Value& v, std::string& out, KeyPartKind other) {
  switch (v.tag()) {
    case Tag::Null: put_tag(out, KeyPartKind::Null); return;
    case Tag::Bool:
      put_tag(out, KeyPartKind::Bool);
      out.push_back(v.as_bool() ? 1 : 0);
      return;
    case Tag::Int64: put_int(out, v.as_int64()); return;
    case Tag::Float64:
      put_tag(out, KeyPartKind::Float64);
      put_u64(out, std::bit_cast<uint64_t>(v.as_float64()));
      return;
    case Tag::String: put_text(out, KeyPartKind::String, v.as_string()); return;
    default: break;
  }
  // Lengths are patched in after the text is written, so the text is built in place.
  put_tag(out, other);
  const size_t at = out.size();
  put_u64(out, 0);
  append_key_text(v, out);
  const uint64_t length = out.size() - at - 8;
  std::memcpy(out.data() + at, &length, 8);
}

void append_key_part(const ValueVector& column, size_t row, std::string& out) {
  if (row >= column.len() || !column.is_valid(row)) {
    put_tag(out, KeyPartKind::Null);
    return;
  }
  switch (column.kind()) {
    case VectorKind::Int64: put_int(out, column.int64s()[row]); return;
    case VectorKind::NodeId: put_int(out, static_cast<int64_t>(column.node_ids()[row].value)); return;
    case VectorKind::EdgeId: put_int(out, static_cast<int64_t>(column.edge_ids()[row].value)); return;
    case VectorKind::String:
    case VectorKind::Generic: append_value_part(column.values()[row], out); return;
    default: append_value_part(*column.get_value(row), out); return;
  }
}

void append_row_key(std::span<const ValueVector> columns, size_t row, const std::optional<std::vector<size_t>>& key_columns,
                    std::string& out) {
  const size_t parts = key_columns ? key_columns->size() : columns.size();
  put_u64(out, parts);
  for (size_t i = 0; i < parts; ++i) {
    const size_t c = key_columns ? (*key_columns)[i] : i;
    if (c >= columns.size()) {
      put_tag(out, KeyPartKind::Null);
    } else {
      append_key_part(columns[c], row, out);
    }
  }
}

Value read_key_part(std::string_view& in) {
  const auto kind = static_cast<KeyPartKind>(in.front());
  in.remove_prefix(1);
  switch (kind) {
    case KeyPartKind::Null: return Value::null();
    case KeyPartKind::Bool: {
      const bool b = in.front() != 0;
      in.remove_prefix(1);
      return Value::boolean(b);
    }
    case KeyPartKind::Int64: return Value::int64(static_cast<int64_t>(get_u64(in)));
    case KeyPartKind::Float64: return Value::float64(std::bit_cast<double>(get_u64(in)));
    case KeyPartKind::String:
    case KeyPartKind::Other: {
      const uint64_t n = get_u64(in);
      Value text = Value::string(in.substr(0, n));
      in.remove_prefix(n);
      return text;
    }
  }
  return Value::null();
}

std::vector<Value> row_key_values(std::string_view key) {
  const uint64_t parts = get_u64(key);
  std::vector<Value> values;
  values.reserve(parts);
  for (uint64_t i = 0; i < parts; ++i) values.push_back(read_key_part(key));
  return values;
}

HashableValue HashableValue::from(const Value& v) {
  HashableValue h;
  append_value_part(v, h.bytes_, KeyPartKind::Other);
  return h;
}

// ---- KeySet

KeySet::KeySet() : arena_(std::make_unique<Arena>()), set_(0, Hash{arena_.get()}, Eq{arena_.get()}) {}

std::pair<uint32_t, bool> KeySet::insert(std::string_view key) {
  const Probe probe{key, korvane_common::hash_bytes(key.data(), key.size())};
  auto it = set_.find(probe);
  if (it != set_.end()) return {*it, false};
  const auto index = static_cast<uint32_t>(arena_->refs.size());
  arena_->refs.push_back(Arena::Ref{arena_->bytes.size(), key.size(), probe.hash});
  arena_->bytes.append(key);
  set_.insert(index);
  return {index, true};
}

bool KeySet::contains(std::string_view key) const {
  return set_.contains(Probe{key, korvane_common::hash_bytes(key.data(), key.size())});
}

void KeySet::clear() {
  set_.clear();
  arena_->refs.clear();
  arena_->bytes.clear();
}

}  // namespace korvane_core::execution
