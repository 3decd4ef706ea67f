/*
 * Turns rows and values into self-delimiting byte strings and keeps those strings as set members.
 * Row keys are built from cell to value to key text, while join keys take a parallel path that
 * descends into lists and maps and falls back to the row path for everything else. KeySet tests
 * each key's shape first, one word, then one text, then the rest, and insertion and both look-ups
 * must make the same split or a stored key would not be found. Its tables share one arena, which
 * they address by offset, and one counter that supplies the numbers.
 */
#include "core/execution/row_key.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "common/utils/hash.hpp"

namespace korvane_core::execution {

using Tag = Value::Tag;

namespace {

// Fixed width in the machine's own byte order, so encoded keys are only meaningful on machines of
// the same byte order. as_word and as_text rely on the eight bytes.
void put_u64(std::string& out, uint64_t v) {
  char buf[8];
  std::memcpy(buf, &v, 8);
  out.append(buf, 8);
}

// The caller must know that eight bytes remain, as nothing is checked here.
uint64_t get_u64(std::string_view& in) {
  uint64_t v = 0;
  std::memcpy(&v, in.data(), 8);
  in.remove_prefix(8);
  return v;
}

void put_tag(std::string& out, KeyPartKind k) { out.push_back(static_cast<char>(k)); }

// Counts as variable-length numbers (seven bits a byte), so the usual key of a few columns is
// short enough to be compared in place.
void put_count(std::string& out, uint64_t v) {
  // The low seven bits go first, with the top bit set while more follow. 300 becomes AC 02: 300 &
  // 7F is 2C, marked as AC, and 300 >> 7 is 2. get_count restores it as 44 + (2 << 7).
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

uint64_t get_count(std::string_view& in) {
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= uint64_t{byte & 0x7Fu} << shift;
    if (!(byte & 0x80)) return v;
  }
}

// The length before the text keeps neighbouring parts apart: without it the columns "ab", "c" and
// "a", "bc" would run together into similar bytes.
void put_text(std::string& out, KeyPartKind k, std::string_view text) {
  put_tag(out, k);
  put_u64(out, text.size());
  out.append(text);
}

void put_int(std::string& out, int64_t v) {
  put_tag(out, KeyPartKind::Int64);
  put_u64(out, static_cast<uint64_t>(v));
}

// A text part whose text `write` appends in place; its length is patched in afterwards.
template <class F>
void put_text_written(std::string& out, KeyPartKind k, F&& write) {
  put_tag(out, k);
  // A position rather than a pointer, because write() may make the string reallocate before the
  // length is patched in.
  const size_t at = out.size();
  put_u64(out, 0);
  write();
  const uint64_t length = out.size() - at - 8;
  std::memcpy(out.data() + at, &length, 8);
}

// The byte values in decimal as a list: "[1, 2]", "[]".
void append_byte_list(std::string_view b, std::string& out) {
  out += '[';
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += ", ";
    // Three digits are the longest result (255). The cast through unsigned char keeps bytes from
    // 0x80 up from turning into huge numbers.
    char buf[4];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(static_cast<unsigned char>(b[i])));
    (void)ec;
    out.append(buf, end);
  }
  out += ']';
}

}  // namespace

// Lists and maps are walked here instead of being left to fmt_to, so that byte strings nested at
// any depth are also written out in full.
void append_key_text(const Value& v, std::string& out) {
  switch (v.tag()) {
    case Tag::Bytes:
      out += "Bytes(";
      append_byte_list(v.as_bytes(), out);
      out += ')';
      return;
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

void append_value_part(const Value& v, std::string& out) {
  switch (v.tag()) {
    case Tag::Null: put_tag(out, KeyPartKind::Null); return;
    case Tag::Bool:
      put_tag(out, KeyPartKind::Bool);
      out.push_back(v.as_bool() ? 1 : 0);
      return;
    case Tag::Int64: put_int(out, v.as_int64()); return;
    case Tag::Float64:
      put_tag(out, KeyPartKind::Float64);
      // Comparing bits makes a NaN equal to another NaN of the same bits, which a floating-point
      // comparison would not.
      put_u64(out, std::bit_cast<uint64_t>(v.as_float64()));
      return;
    case Tag::String: put_text(out, KeyPartKind::String, v.as_string()); return;
    default: break;
  }
  put_text_written(out, KeyPartKind::Other, [&] { append_key_text(v, out); });
}

void append_key_part(const ValueVector& column, size_t row, std::string& out) {
  // The length test comes first, so is_valid is asked only about rows the column has. Past this
  // point the cell holds a value, which the dereference of get_value below depends on.
  if (row >= column.len() || !column.is_valid(row)) {
    put_tag(out, KeyPartKind::Null);
    return;
  }
  switch (column.kind()) {
    case VectorKind::Int64: put_int(out, column.int64s()[row]); return;
    // Ids share the Int64 tag, so node id 5, edge id 5 and the integer 5 all give the same part.
    case VectorKind::NodeId: put_int(out, static_cast<int64_t>(column.node_ids()[row].value)); return;
    case VectorKind::EdgeId: put_int(out, static_cast<int64_t>(column.edge_ids()[row].value)); return;
    case VectorKind::String:
    case VectorKind::Generic: append_value_part(column.values()[row], out); return;
    default: append_value_part(*column.get_value(row), out); return;
  }
}

// A single Int64 column gives ten bytes: the count 01, the tag 02 and the eight bytes of the
// integer, the shape as_word looks for. An empty but present key_columns gives the single byte 00,
// so all rows then share one key.
void append_row_key(std::span<const ValueVector> columns, size_t row, const std::optional<std::vector<size_t>>& key_columns,
                    std::string& out) {
  const size_t parts = key_columns ? key_columns->size() : columns.size();
  put_count(out, parts);
  for (size_t i = 0; i < parts; ++i) {
    const size_t c = key_columns ? (*key_columns)[i] : i;
    if (c >= columns.size()) {
      put_tag(out, KeyPartKind::Null);
    } else {
      append_key_part(columns[c], row, out);
    }
  }
}

// Each level writes its own tag and count, so nesting stays unambiguous. The map {a: 1} becomes
// Composite 1, Composite 2, String "a", Int64 1. Values other than lists and maps get the same
// part as in a row key.
void append_join_value_part(const Value& v, std::string& out) {
  switch (v.tag()) {
    case Tag::List:
      put_tag(out, KeyPartKind::Composite);
      put_count(out, v.as_list().size());
      for (const Value& item : v.as_list()) append_join_value_part(item, out);
      return;
    case Tag::Map:
      // Map entries are kept sorted by key, so equal maps list their entries alike.
      put_tag(out, KeyPartKind::Composite);
      put_count(out, v.as_map().size());
      for (const korvane_common::MapEntry& e : v.as_map()) {
        put_tag(out, KeyPartKind::Composite);
        put_count(out, 2);
        put_text(out, KeyPartKind::String, e.first.text());
        append_join_value_part(e.second, out);
      }
      return;
    default: append_value_part(v, out); return;
  }
}

namespace {

void append_join_cell_part(const ValueVector& column, size_t row, std::string& out) {
  // Only these two kinds store Value cells that could be lists or maps. A missing or null cell
  // leaves the switch and gets its Null part from append_key_part.
  switch (column.kind()) {
    case VectorKind::String:
    case VectorKind::Generic:
      if (row < column.len() && column.is_valid(row)) {
        append_join_value_part(column.values()[row], out);
        return;
      }
      break;
    default: break;
  }
  // Typed cells have the same part as for rows.
  append_key_part(column, row, out);
}

}  // namespace

void append_join_key(std::span<const ValueVector> columns, size_t row, std::span<const size_t> key_columns,
                     std::string& out) {
  // The count is 1 even for several columns, since they are wrapped in one Composite part.
  // row_key_values therefore reads such a key back as one list.
  put_count(out, 1);
  if (key_columns.size() == 1 && key_columns[0] < columns.size()) {
    append_join_cell_part(columns[key_columns[0]], row, out);
    return;
  }
  put_tag(out, KeyPartKind::Composite);
  put_count(out, key_columns.size());
  for (const size_t c : key_columns) {
    if (c >= columns.size()) {
      put_tag(out, KeyPartKind::Null);
    } else {
      append_join_cell_part(columns[c], row, out);
    }
  }
}

// Expects a complete part as written above and does no bounds checks. The result can differ in
// type from the source: ids come back as Int64, and a list or timestamp from an Other part as a
// string.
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
    case KeyPartKind::Composite: {
      // Join keys only; read back as the list of their parts.
      const uint64_t n = get_count(in);
      std::vector<Value> items;
      items.reserve(n);
      for (uint64_t i = 0; i < n; ++i) items.push_back(read_key_part(in));
      return Value::list(std::move(items));
    }
  }
  // Reached only for a tag byte outside the enum, with nothing but that byte consumed.
  return Value::null();
}

// The view is passed by value, so advancing it leaves the caller's view alone.
std::vector<Value> row_key_values(std::string_view key) {
  const uint64_t parts = get_count(key);
  std::vector<Value> values;
  values.reserve(parts);
  for (uint64_t i = 0; i < parts; ++i) values.push_back(read_key_part(key));
  return values;
}

// Holds a bare part with no count in front, so its bytes differ from the one-column row key of the
// same value.
HashableValue HashableValue::from(const Value& v) {
  HashableValue h;
  append_value_part(v, h.bytes_);
  return h;
}

// ---- KeySet

KeySet::KeySet(bool numbered, bool keeps_keys)
    : numbered_(numbered),
      keeps_keys_(numbered && keeps_keys),
      arena_(std::make_unique<Arena>()),
      set_(0, Hash{arena_.get()}, Eq{arena_.get()}),
      texts_(0, TextHash{}, TextEq{arena_.get()}) {}

namespace {

// What an Entry's bytes hold for a key longer than kInline. Keeping the hash lets the table rehash
// without reading the arena.
struct LongKey {
  uint64_t offset;
  uint64_t length;
  uint64_t hash;
};
static_assert(sizeof(LongKey) <= KeySet::kInline);

}  // namespace

// Must agree with the hash callers put in a Probe, which is hash_bytes over the same key bytes.
// kLong is 255, above kInline, so one comparison tells the two layouts apart.
size_t KeySet::Hash::operator()(const Entry& e) const {
  if (e.length <= kInline) return korvane_common::hash_bytes(e.bytes, e.length);
  LongKey k;
  std::memcpy(&k, e.bytes, sizeof k);
  return k.hash;
}

bool KeySet::Eq::operator()(const Entry& e, const Probe& p) const {
  if (e.length <= kInline) return e.length == p.key.size() && std::memcmp(e.bytes, p.key.data(), e.length) == 0;
  LongKey k;
  std::memcpy(&k, e.bytes, sizeof k);
  // Hash and length are compared first, so arena bytes are read only for a likely match.
  return k.hash == p.hash && k.length == p.key.size() && std::memcmp(arena->bytes.data() + k.offset, p.key.data(), k.length) == 0;
}

// The first byte is 1 only when the key has one part, so no key of several columns is taken for a
// word.
bool KeySet::as_word(std::string_view key, bool& is_int, uint64_t& bits) {
  // One part: the part count 1, then an Int64 or Float64 tag and the 64 bits.
  if (key.size() != 10 || key[0] != 1) return false;
  const auto kind = static_cast<KeyPartKind>(key[1]);
  if (kind != KeyPartKind::Int64 && kind != KeyPartKind::Float64) return false;
  is_int = kind == KeyPartKind::Int64;
  std::memcpy(&bits, key.data() + 2, 8);
  return true;
}

bool KeySet::as_text(std::string_view key, std::string_view& text) {
  // One part: the part count 1, then a String tag, the text's length and the text.
  if (key.size() < 10 || key[0] != 1 || static_cast<KeyPartKind>(key[1]) != KeyPartKind::String) return false;
  uint64_t length = 0;
  std::memcpy(&length, key.data() + 2, 8);
  if (length != key.size() - 10) return false;
  text = key.substr(10);
  return true;
}

// The number is the count before this key, and spans_ grows in step with it, so spans_[index]
// belongs to key number index. Appending may move the arena's buffer, which is why offsets are
// stored and not pointers.
uint32_t KeySet::take_number(std::string_view key) {
  const auto index = static_cast<uint32_t>(count_++);
  if (keeps_keys_) {
    spans_.emplace_back(arena_->bytes.size(), key.size());
    arena_->bytes.append(key);
  }
  return index;
}

std::pair<uint32_t, bool> KeySet::insert_word(bool is_int, uint64_t bits) {
  if (!numbered_) {
    if (!(is_int ? ints_ : floats_).insert(bits).second) return {0, false};
    // Counted in unnumbered sets too, because size() returns count_.
    ++count_;
    return {0, true};
  }
  // Small non-negative integers (ages, ranks, categories: the usual group keys) are found in a
  // direct table before the hash map, which still holds every key.
  const bool small = is_int && bits < kSmallInts;
  if (small && small_ints_ && small_ints_[bits] != kNoNumber) return {small_ints_[bits], false};
  auto& numbers = is_int ? int_numbers_ : float_numbers_;
  // The 0 is a placeholder that is overwritten below once a new key has its number.
  auto [it, inserted] = numbers.try_emplace(bits, 0);
  if (small && !small_ints_) {
    small_ints_ = std::make_unique<uint32_t[]>(kSmallInts);
    std::fill_n(small_ints_.get(), kSmallInts, kNoNumber);
  }
  if (!inserted) {
    if (small) small_ints_[bits] = it->second;
    return {it->second, false};
  }
  if (!keeps_keys_) {
    it->second = static_cast<uint32_t>(count_++);
    if (small) small_ints_[bits] = it->second;
    return {it->second, true};
  }
  // Rebuilds the encoding that append_row_key would have written, so key() returns the same bytes
  // whether the key came in encoded or as a word.
  char key[10] = {1, static_cast<char>(is_int ? KeyPartKind::Int64 : KeyPartKind::Float64)};
  std::memcpy(key + 2, &bits, 8);
  it->second = take_number(std::string_view(key, sizeof key));
  if (small) small_ints_[bits] = it->second;
  return {it->second, true};
}

// The hash must be hash_bytes of the text, because contains and find compute it that way.
std::pair<uint32_t, bool> KeySet::insert_text(std::string_view text, uint64_t hash) {
  const auto it = texts_.find(TextProbe{text, hash});
  if (it != texts_.end()) return {numbered_ ? it->index : 0, false};
  // The text is kept once: in the entry when short, else inside the key's encoded bytes when the
  // set keeps them for key(), else alone in the arena.
  TextEntry e{hash, text.size(), static_cast<uint32_t>(count_++), {}};
  std::string& bytes = arena_->bytes;
  if (keeps_keys_) {
    // The span is recorded before the append, while the arena's size is still the key's start; the
    // extra 10 covers count, tag and length.
    spans_.emplace_back(bytes.size(), text.size() + 10);
    put_count(bytes, 1);
    put_text(bytes, KeyPartKind::String, text);
  }
  if (text.size() <= kTextInline) {
    if (!text.empty()) std::memcpy(e.bytes, text.data(), text.size());
  } else {
    // With kept keys the text is the tail of what was just appended. If the arena held 100 bytes
    // and the text has 20, the key fills 100 to 129 and the text starts at 130 - 20 = 110.
    uint64_t offset = bytes.size() - text.size();
    if (!keeps_keys_) {
      offset = bytes.size();
      bytes.append(text);
    }
    std::memcpy(e.bytes, &offset, sizeof offset);
  }
  texts_.insert(e);
  return {numbered_ ? e.index : 0, true};
}

std::pair<uint32_t, bool> KeySet::insert(std::string_view key) {
  bool is_int = false;
  uint64_t bits = 0;
  if (as_word(key, is_int, bits)) return insert_word(is_int, bits);
  std::string_view text;
  if (as_text(key, text)) return insert_text(text);
  const Probe probe{key, korvane_common::hash_bytes(key.data(), key.size())};
  auto it = set_.find(probe);
  if (it != set_.end()) return {it->index, false};
  Entry e;
  if (key.size() <= kInline) {
    e.length = static_cast<uint8_t>(key.size());
    std::memcpy(e.bytes, key.data(), key.size());
    e.index = take_number(key);
  } else {
    // Long keys live in the arena whether or not the set is numbered: they are compared there.
    e.length = kLong;
    // Taken before either branch appends, when the arena's size is the offset at which the key
    // will start.
    const LongKey k{arena_->bytes.size(), key.size(), probe.hash};
    if (keeps_keys_) {
      e.index = take_number(key);
    } else {
      e.index = static_cast<uint32_t>(count_++);
      arena_->bytes.append(key);
    }
    std::memcpy(e.bytes, &k, sizeof k);
  }
  // Two entries compare by index, and this index is new, so the insert adds the entry; the find
  // above has already ruled out an equal key.
  set_.insert(e);
  return {numbered_ ? e.index : 0, true};
}

bool KeySet::contains(std::string_view key) const {
  bool is_int = false;
  uint64_t bits = 0;
  if (as_word(key, is_int, bits)) {
    if (!numbered_) return (is_int ? ints_ : floats_).contains(bits);
    return (is_int ? int_numbers_ : float_numbers_).contains(bits);
  }
  std::string_view text;
  if (as_text(key, text)) return texts_.contains(TextProbe{text, korvane_common::hash_bytes(text.data(), text.size())});
  return set_.contains(Probe{key, korvane_common::hash_bytes(key.data(), key.size())});
}

// Meant for numbered sets: an unnumbered one holds its word keys in ints_ and floats_, which are
// not consulted here.
std::optional<uint32_t> KeySet::find(std::string_view key) const {
  bool is_int = false;
  uint64_t bits = 0;
  if (as_word(key, is_int, bits)) {
    const auto& numbers = is_int ? int_numbers_ : float_numbers_;
    const auto it = numbers.find(bits);
    if (it == numbers.end()) return std::nullopt;
    return it->second;
  }
  std::string_view text;
  if (as_text(key, text)) {
    const auto it = texts_.find(TextProbe{text, korvane_common::hash_bytes(text.data(), text.size())});
    if (it == texts_.end()) return std::nullopt;
    return it->index;
  }
  const auto it = set_.find(Probe{key, korvane_common::hash_bytes(key.data(), key.size())});
  if (it == set_.end()) return std::nullopt;
  return it->index;
}

// Tables and arena must be emptied together, since entries hold offsets into it. The small-integer
// table is refilled as well, or insert_word would report numbers of keys that are gone. Numbering
// starts again at 0.
void KeySet::clear() {
  set_.clear();
  texts_.clear();
  int_numbers_.clear();
  float_numbers_.clear();
  if (small_ints_) std::fill_n(small_ints_.get(), kSmallInts, kNoNumber);
  ints_.clear();
  floats_.clear();
  spans_.clear();
  arena_->bytes.clear();
  count_ = 0;
}

}  // namespace korvane_core::execution
