// Hashable keys of rows and values, as DISTINCT, grouping and the distinct aggregates compare
// them: encoded as bytes (one tagged part per key column) so that two keys are equal exactly
// when their parts are, and kept in a KeySet whose first-seen keys live in one arena (a key
// costs no allocation of its own, a look-up none at all). Hashes are seeded per process.
//
// Key parts, by the cell's value:
//   Null, a missing cell or a column beyond the batch   -> Null
//   Bool                                                 -> Bool
//   Int64 (node and edge ids alike)                      -> Int64
//   Float64                                              -> Float64 by its 64 bits (1 and 1.0,
//                                                           0.0 and -0.0 stay apart)
//   String                                               -> String
//   Bytes, Timestamp, List, Map                          -> String of the value's key text (in
//                                                           HashableValue: Other of that text)
// The key text is the value's debug text except that byte strings are written out in full
// ("Bytes([1, 2])"), so two byte strings are one key only when their bytes are equal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "common/types/value.hpp"
#include "core/execution/value_vector.hpp"

namespace korvane_core::execution {

enum class KeyPartKind : uint8_t { Null = 0, Bool = 1, Int64 = 2, Float64 = 3, String = 4, Other = 5 };

// The key text of a value (see above).
void append_key_text(const Value& v, std::string& out);

// Appends the key part of column's cell at row.
void append_key_part(const ValueVector& column, size_t row, std::string& out);
// Appends the part of a value; `other` is the kind given to Bytes, Timestamp, List and Map.
void append_value_part(const Value& v, std::string& out, KeyPartKind other = KeyPartKind::String);
// The key of one row of `columns`: the number of parts, then one part per key column (every
// column, in order, when key_columns is none).
void append_row_key(std::span<const ValueVector> columns, size_t row, const std::optional<std::vector<size_t>>& key_columns,
                    std::string& out);
// Reads the part at the front of `in` back as the value it stands for (Float64 as the float,
// String and Other as the text) and advances `in` past it.
Value read_key_part(std::string_view& in);
// The parts of a row key, as values (for emitting group columns, and for tests).
std::vector<Value> row_key_values(std::string_view key);

// The hashable form of a value kept by the distinct aggregates' `seen` sets.
class HashableValue {
 public:
  static HashableValue from(const Value& v);
  std::string_view bytes() const { return bytes_; }
  bool operator==(const HashableValue&) const = default;

 private:
  std::string bytes_;
};

// A set of encoded keys, each numbered in order of insertion from 0. Move-only; the keys live in
// one heap arena whose address a move keeps.
class KeySet {
 public:
  KeySet();
  KeySet(KeySet&&) noexcept = default;
  KeySet& operator=(KeySet&&) noexcept = default;

  // The number of key, and whether it was inserted now.
  std::pair<uint32_t, bool> insert(std::string_view key);
  bool contains(std::string_view key) const;
  size_t size() const { return arena_->refs.size(); }
  std::string_view key(uint32_t index) const { return arena_->key(index); }
  // Empties the set, keeping its buffers.
  void clear();

 private:
  struct Arena {
    struct Ref {
      uint64_t offset;
      uint64_t length;
      uint64_t hash;
    };
    std::vector<Ref> refs;
    std::string bytes;
    std::string_view key(uint32_t i) const { return {bytes.data() + refs[i].offset, refs[i].length}; }
  };
  struct Probe {
    std::string_view key;
    uint64_t hash;
  };
  struct Hash {
    using is_transparent = void;
    using is_avalanching = std::true_type;
    const Arena* arena;
    size_t operator()(uint32_t i) const { return arena->refs[i].hash; }
    size_t operator()(const Probe& p) const { return p.hash; }
  };
  struct Eq {
    using is_transparent = void;
    const Arena* arena;
    bool operator()(uint32_t a, uint32_t b) const { return a == b; }
    bool operator()(uint32_t a, const Probe& p) const { return arena->key(a) == p.key; }
    bool operator()(const Probe& p, uint32_t a) const { return arena->key(a) == p.key; }
  };

  std::unique_ptr<Arena> arena_;
  boost::unordered_flat_set<uint32_t, Hash, Eq> set_;
};

}  // namespace korvane_core::execution
