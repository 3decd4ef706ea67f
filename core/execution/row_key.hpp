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
//   Bytes, Timestamp, List, Map                          -> Other of the value's key text
// The key text is the value's debug text except that byte strings are written out in full
// ("Bytes([1, 2])"), so two byte strings are one key only when their bytes are equal. Other is
// a kind of its own, so a text never meets a list or a timestamp whose key text it spells:
// timestamps are one key by instant, lists and maps when they hold the same items (numbers in
// them as at the top: 1 and 1.0 stay apart).
//
// Join keys (the hash join) follow the join's own rules: a key of exactly one column is the key
// of its cell, any other number of columns a Composite of one part per column (an index beyond
// the batch a Null part), and a cell's part is
//   Null or a missing cell -> Null;  Bool -> Bool;  Int64 and ids -> Int64;
//   Float64 -> Float64 by its bits;  String -> String;  Bytes, Timestamp -> as for rows;
//   List -> Composite of its elements' parts;  Map -> Composite of (String key, part) pairs
//   in key order.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "common/types/value.hpp"
#include "common/utils/hash.hpp"
#include "core/execution/value_vector.hpp"

namespace korvane_core::execution {

enum class KeyPartKind : uint8_t { Null = 0, Bool = 1, Int64 = 2, Float64 = 3, String = 4, Other = 5, Composite = 6 };

// The key text of a value (see above).
void append_key_text(const Value& v, std::string& out);

// Appends the key part of column's cell at row.
void append_key_part(const ValueVector& column, size_t row, std::string& out);
// Appends the part of a value.
void append_value_part(const Value& v, std::string& out);
// The key of one row of `columns`: the number of parts (a variable-length number), then one
// part per key column (every column, in order, when key_columns is none).
void append_row_key(std::span<const ValueVector> columns, size_t row, const std::optional<std::vector<size_t>>& key_columns,
                    std::string& out);
// The integer of an id or Int64 cell whose one-part key is that integer's (a valid cell below
// the length of an Int64, node-id or edge-id column); none for any other cell.
inline std::optional<int64_t> integer_key_cell(const ValueVector& column, size_t row) {
  if (row >= column.len() || !column.is_valid(row)) return std::nullopt;
  switch (column.kind()) {
    case VectorKind::Int64: return column.int64s()[row];
    case VectorKind::NodeId: return static_cast<int64_t>(column.node_ids()[row].value);
    case VectorKind::EdgeId: return static_cast<int64_t>(column.edge_ids()[row].value);
    default: return std::nullopt;
  }
}

// The 64 bits of a cell whose one-part key is one Int64 or Float64 part (what KeySet keeps in
// its word tables): the cells integer_key_cell takes, Float64 cells, and generic cells
// holding an Int64 or a Float64; none for any other cell.
struct WordKey {
  bool is_int;
  uint64_t bits;
};
inline std::optional<WordKey> word_key_cell(const ValueVector& column, size_t row) {
  if (row >= column.len() || !column.is_valid(row)) return std::nullopt;
  switch (column.kind()) {
    case VectorKind::Int64: return WordKey{true, static_cast<uint64_t>(column.int64s()[row])};
    case VectorKind::Float64: return WordKey{false, std::bit_cast<uint64_t>(column.float64s()[row])};
    case VectorKind::NodeId: return WordKey{true, column.node_ids()[row].value};
    case VectorKind::EdgeId: return WordKey{true, column.edge_ids()[row].value};
    case VectorKind::Generic: {
      const Value& v = column.values()[row];
      if (v.tag() == Value::Tag::Int64) return WordKey{true, static_cast<uint64_t>(v.as_int64())};
      if (v.tag() == Value::Tag::Float64) return WordKey{false, std::bit_cast<uint64_t>(v.as_float64())};
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// The text of a cell whose one-part key is one String part (what KeySet keeps in its text
// table): a valid String cell, or a generic cell holding a String; none for any other cell.
inline std::optional<std::string_view> text_key_cell(const ValueVector& column, size_t row) {
  if (row >= column.len() || !column.is_valid(row)) return std::nullopt;
  if (column.kind() != VectorKind::String && column.kind() != VectorKind::Generic) return std::nullopt;
  const Value& v = column.values()[row];
  if (v.tag() != Value::Tag::String) return std::nullopt;
  return v.as_string();
}

// Appends the join key of one row (see above); one-column keys start like one-part row keys, so
// an integer one is held by its integer in a KeySet.
void append_join_key(std::span<const ValueVector> columns, size_t row, std::span<const size_t> key_columns,
                     std::string& out);
// Appends the join part of a value.
void append_join_value_part(const Value& v, std::string& out);

// Reads the part at the front of `in` back as the value it stands for (Float64 as the float,
// String and Other as the text) and advances `in` past it.
Value read_key_part(std::string_view& in);
// The parts of a row key, as values (Other parts as their key text).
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

// A set of encoded keys. A numbered set gives each key its number, in order of insertion from
// 0, and keeps its bytes for key(); an unnumbered one (DISTINCT, the distinct aggregates) only
// tells new keys from old. A key of one Int64 or Float64 part, the usual key, is held as its
// 64 bits in a table of its own; a key of one String part by its text, in a table of its own
// too that holds up to kTextInline of its bytes in place, longer texts once in the arena (or, in
// a set that keeps its keys, inside the key's bytes there); any other key in a table that holds
// up to kInline of its bytes in place, longer keys in an arena beside it. A numbered set made
// without keeps_keys (the hash join's, which needs only the numbers) keeps no bytes for key().
// Move-only (the arena's address survives a move).
class KeySet {
 public:
  explicit KeySet(bool numbered = true, bool keeps_keys = true);
  KeySet(KeySet&&) noexcept = default;
  KeySet& operator=(KeySet&&) noexcept = default;

  // The key's number (0 in an unnumbered set), and whether it was inserted now.
  std::pair<uint32_t, bool> insert(std::string_view key);
  // insert() of the one-part key of this integer, without encoding it.
  std::pair<uint32_t, bool> insert_int(int64_t v) { return insert_word(true, static_cast<uint64_t>(v)); }
  // insert() of the one-part key of a word_key_cell, without encoding it.
  std::pair<uint32_t, bool> insert_word(WordKey k) {
    if (k.is_int && k.bits < kSmallInts && small_ints_ && small_ints_[k.bits] != kNoNumber) {
      return {small_ints_[k.bits], false};
    }
    return insert_word(k.is_int, k.bits);
  }
  // insert() of the one-part key of this text (a text_key_cell), without encoding it.
  std::pair<uint32_t, bool> insert_text(std::string_view text) {
    return insert_text(text, korvane_common::hash_bytes(text.data(), text.size()));
  }
  bool contains(std::string_view key) const;
  // The number of a key in a numbered set; none when the set lacks it.
  std::optional<uint32_t> find(std::string_view key) const;
  std::optional<uint32_t> find_int(int64_t v) const {
    const auto it = int_numbers_.find(static_cast<uint64_t>(v));
    if (it == int_numbers_.end()) return std::nullopt;
    return it->second;
  }
  size_t size() const { return count_; }
  // The bytes of key number index (numbered sets that keep their keys only).
  std::string_view key(uint32_t index) const {
    return {arena_->bytes.data() + spans_[index].first, static_cast<size_t>(spans_[index].second)};
  }
  // Empties the set, keeping its buffers.
  void clear();

  static constexpr size_t kInline = 27;

 private:
  struct Arena {
    std::string bytes;
  };
  struct Probe {
    std::string_view key;
    uint64_t hash;
  };
  // A table entry: the key's number and, for a short key, its bytes; a long key's bytes are in
  // the arena, and `bytes` holds their offset, length and hash instead.
  static constexpr uint8_t kLong = 255;
  struct Entry {
    uint32_t index;
    uint8_t length;  // the key's length when at most kInline, else kLong
    char bytes[kInline];
  };
  struct Hash {
    using is_transparent = void;
    using is_avalanching = std::true_type;
    const Arena* arena;
    size_t operator()(const Entry& e) const;
    size_t operator()(const Probe& p) const { return p.hash; }
  };
  struct Eq {
    using is_transparent = void;
    const Arena* arena;
    bool operator()(const Entry& a, const Entry& b) const { return a.index == b.index; }
    bool operator()(const Entry& e, const Probe& p) const;
    bool operator()(const Probe& p, const Entry& e) const { return (*this)(e, p); }
  };
  // A one-part text key: the text's hash and length, its number, and the text itself when it has
  // at most kTextInline bytes (the usual key is compared without a read elsewhere), else where
  // its bytes start in the arena.
  static constexpr size_t kTextInline = 12;
  struct TextEntry {
    uint64_t hash;
    uint64_t length;
    uint32_t index;
    char bytes[kTextInline];
    const char* text(const Arena& arena) const {
      if (length <= kTextInline) return bytes;
      uint64_t offset = 0;
      std::memcpy(&offset, bytes, sizeof offset);
      return arena.bytes.data() + offset;
    }
  };
  struct TextProbe {
    std::string_view text;
    uint64_t hash;
  };
  struct TextHash {
    using is_transparent = void;
    using is_avalanching = std::true_type;
    size_t operator()(const TextEntry& e) const { return e.hash; }
    size_t operator()(const TextProbe& p) const { return p.hash; }
  };
  struct TextEq {
    using is_transparent = void;
    const Arena* arena;
    bool operator()(const TextEntry& a, const TextEntry& b) const { return a.index == b.index; }
    bool operator()(const TextEntry& e, const TextProbe& p) const {
      // (An empty text's data may be no pointer at all, which memcmp must not be given.)
      return e.hash == p.hash && e.length == p.text.size() &&
             (p.text.empty() || std::memcmp(e.text(*arena), p.text.data(), p.text.size()) == 0);
    }
    bool operator()(const TextProbe& p, const TextEntry& e) const { return (*this)(e, p); }
  };
  // Whether key is one Int64 or Float64 part; then which of the two, and its 64 bits.
  static bool as_word(std::string_view key, bool& is_int, uint64_t& bits);
  // Whether key is one String part; then its text.
  static bool as_text(std::string_view key, std::string_view& text);
  uint32_t take_number(std::string_view key);
  std::pair<uint32_t, bool> insert_word(bool is_int, uint64_t bits);
  std::pair<uint32_t, bool> insert_text(std::string_view text, uint64_t hash);

  bool numbered_;
  bool keeps_keys_;  // numbered, and key() is served
  size_t count_ = 0;
  std::unique_ptr<Arena> arena_;
  std::vector<std::pair<uint64_t, uint64_t>> spans_;  // keeps_keys_: each key's bytes in the arena
  boost::unordered_flat_set<Entry, Hash, Eq> set_;
  boost::unordered_flat_set<TextEntry, TextHash, TextEq> texts_;
  // The process's seeded hash of a word, with the seed read once per set rather than per key.
  struct WordHash {
    using is_avalanching = std::true_type;
    uint64_t seed = korvane_common::hash_seed();
    size_t operator()(uint64_t v) const noexcept { return korvane_common::mix64(v ^ seed); }
  };
  // One-part keys by their 64 bits: integers and floats apart (numbered: with their numbers).
  korvane_common::FlatMap<uint64_t, uint32_t, WordHash> int_numbers_, float_numbers_;
  korvane_common::FlatSet<uint64_t, WordHash> ints_, floats_;
  // Numbered sets: the number of each integer key in [0, kSmallInts) met so far (kNoNumber where
  // none), made at the first such key.
  static constexpr uint64_t kSmallInts = 1024;
  static constexpr uint32_t kNoNumber = UINT32_MAX;
  std::unique_ptr<uint32_t[]> small_ints_;
};

}  // namespace korvane_core::execution
