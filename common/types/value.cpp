/*
 * Builds, shares, compares and prints property values and keys. A text, list or map lives in one
 * allocation, a counted header followed by its bytes or elements; factories fill it before the
 * value is handed out, and copies then only move the count. Whoever drops the last reference
 * destroys the elements and frees the block. Lists and maps cache their nesting depth while being
 * built, and maps are sorted then, which lookup and equality rely on. The debug printers append to
 * one caller-supplied string, so nested values recurse without temporary strings.
 */
#include "common/types/value.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/utils/hash.hpp"
#include "common/utils/text.hpp"

namespace korvane_common {

namespace detail {

// The byte count includes the header. The block comes back with one reference, owned by the
// caller, who still has to fill in size, extra and the data.
PayloadHeader* allocate_payload(size_t bytes) {
  void* mem = ::operator new(bytes);
  auto* h = static_cast<PayloadHeader*>(mem);
  h->refs.store(1, std::memory_order_relaxed);
  h->size = 0;
  h->extra = 0;
  return h;
}

void free_payload(PayloadHeader* p) noexcept { ::operator delete(p); }

}  // namespace detail

// ---- PropertyKey ----

PropertyKey::PropertyKey(std::string_view text) {
  // The empty key keeps a null pointer and allocates nothing; text(), hash() and the assignments
  // all allow for that.
  if (text.empty()) return;
  p_ = detail::allocate_payload(sizeof(detail::PayloadHeader) + text.size());
  p_->size = text.size();
  p_->extra = hash_bytes(text.data(), text.size());
  std::memcpy(static_cast<void*>(p_ + 1), text.data(), text.size());
}

PropertyKey& PropertyKey::operator=(const PropertyKey& o) noexcept {
  // Retaining before releasing keeps self-assignment correct: the count goes up and back down
  // without reaching zero.
  if (o.p_) detail::retain(o.p_);
  if (p_ && detail::release(p_)) ::operator delete(p_);
  p_ = o.p_;
  return *this;
}

PropertyKey& PropertyKey::operator=(PropertyKey&& o) noexcept {
  if (this != &o) {
    if (p_ && detail::release(p_)) ::operator delete(p_);
    p_ = std::exchange(o.p_, nullptr);
  }
  return *this;
}

size_t PropertyKey::hash() const noexcept {
  // Has to be the hash of a zero-length text, computed once on first use, because a null key has
  // no header to cache it in.
  static const uint64_t empty_hash = hash_bytes("", 0);
  return p_ ? p_->extra : empty_hash;
}

std::string PropertyKey::debug() const {
  std::string out = "PropertyKey(";
  append_quoted(out, text());
  out += ')';
  return out;
}

// ---- Value: construction and lifetime ----

Value& Value::operator=(const Value& o) noexcept {
  if (this != &o) {
    if (o.is_shared()) detail::retain(o.p_);
    if (is_shared()) drop();
    tag_ = o.tag_;
    i_ = o.i_;
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    if (is_shared()) drop();
    tag_ = o.tag_;
    i_ = o.i_;
    // The source still holds the pointer bits, but as Null its destructor won't release them, so
    // the reference moves without touching the count.
    o.tag_ = Tag::Null;
  }
  return *this;
}

// Runs only after the count reached zero. Element destructors may release nested payloads and come
// back here, so the recursion goes as deep as the value is nested. Texts have no elements and go
// straight to the delete.
void Value::destroy() noexcept {
  if (tag_ == Tag::List) {
    for (const Value& v : as_list()) v.~Value();
  } else if (tag_ == Tag::Map) {
    for (const MapEntry& e : as_map()) e.~MapEntry();
  }
  ::operator delete(p_);
}

// Unlike an empty PropertyKey, an empty text still gets a header, because text_view() reads the
// size through p_ without a null check. The tag is set last: if the allocation throws, v is still
// Null and has nothing to release.
Value Value::from_text(Tag tag, std::string_view s) {
  Value v;
  v.p_ = detail::allocate_payload(sizeof(detail::PayloadHeader) + s.size());
  v.p_->size = s.size();
  // An empty view may carry a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!s.empty()) std::memcpy(static_cast<void*>(v.p_ + 1), s.data(), s.size());
  v.tag_ = tag;
  return v;
}

Value Value::string(std::string_view s) { return from_text(Tag::String, s); }
Value Value::bytes(std::string_view b) { return from_text(Tag::Bytes, b); }

Value Value::list(std::span<const Value> items) {
  Value v;
  v.p_ = detail::allocate_payload(sizeof(detail::PayloadHeader) + items.size() * sizeof(Value));
  auto* out = reinterpret_cast<Value*>(v.p_ + 1);
  uint32_t depth = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    // Placement new, since the memory is raw; copying an element shares its payload and adds one
    // reference to it.
    new (out + i) Value(items[i]);
    depth = std::max(depth, items[i].depth());
  }
  v.p_->size = items.size();
  // For [1, [2]] the inner list has depth 1, so the outer one stores 2; an empty list stores 1.
  v.p_->extra = depth + 1;
  v.tag_ = Tag::List;
  return v;
}

Value Value::list(std::vector<Value>&& items) {
  Value v;
  v.p_ = detail::allocate_payload(sizeof(detail::PayloadHeader) + items.size() * sizeof(Value));
  auto* out = reinterpret_cast<Value*>(v.p_ + 1);
  uint32_t depth = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    // Read the depth before the move: a moved-from element is Null and would report 0.
    depth = std::max(depth, items[i].depth());
    new (out + i) Value(std::move(items[i]));
  }
  v.p_->size = items.size();
  v.p_->extra = depth + 1;
  v.tag_ = Tag::List;
  return v;
}

// Entries b=1, a=2, b=3 sort to a=2, b=1, b=3. The stable sort keeps the two b entries in their
// given order, so skipping an entry whose successor has the same key drops b=1, and b=3 moves down
// to slot 1, leaving two entries.
Value Value::map(std::vector<MapEntry> entries) {
  // Stable sort, then keep the last of each run of equal keys.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const MapEntry& a, const MapEntry& b) { return a.first < b.first; });
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.resize(kept);

  Value v;
  v.p_ = detail::allocate_payload(sizeof(detail::PayloadHeader) + kept * sizeof(MapEntry));
  auto* out = reinterpret_cast<MapEntry*>(v.p_ + 1);
  uint32_t depth = 0;
  for (size_t i = 0; i < kept; ++i) {
    depth = std::max(depth, entries[i].second.depth());
    new (out + i) MapEntry(std::move(entries[i]));
  }
  v.p_->size = kept;
  v.p_->extra = depth + 1;
  v.tag_ = Tag::Map;
  return v;
}

// Binary search that depends on the byte order map() established. The caller must have checked for
// a Map tag, and the returned pointer lives only as long as the map's payload.
const Value* Value::map_get(std::string_view key) const noexcept {
  auto entries = as_map();
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const MapEntry& e, std::string_view k) { return e.first.text() < k; });
  return it != entries.end() && it->first.text() == key ? &it->second : nullptr;
}

// ---- Equality ----

bool Value::operator==(const Value& o) const noexcept {
  // Int64(1) and Float64(1) are unequal here, and later cases can read the same union member on
  // both sides.
  if (tag_ != o.tag_) return false;
  switch (tag_) {
    case Tag::Null: return true;
    case Tag::Bool: return b_ == o.b_;
    case Tag::Int64:
    case Tag::Timestamp: return i_ == o.i_;
    case Tag::Float64: return f_ == o.f_;
    case Tag::String:
    case Tag::Bytes: return p_ == o.p_ || text_view() == o.text_view();
    case Tag::List: {
      if (p_ == o.p_) return true;
      auto a = as_list(), b = o.as_list();
      return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    case Tag::Map: {
      if (p_ == o.p_) return true;
      auto a = as_map(), b = o.as_map();
      return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const MapEntry& x, const MapEntry& y) {
        return x.first == y.first && x.second == y.second;
      });
    }
  }
  return false;
}

// ---- Debug text ----

void append_float_text(std::string& out, double v) {
  if (std::isnan(v)) { out += "NaN"; return; }
  if (std::isinf(v)) { out += v < 0 ? "-inf" : "inf"; return; }
  // Tests the sign bit instead of v < 0 so that negative zero prints as "-0".
  if (std::signbit(v)) out += '-';
  v = std::fabs(v);
  if (v == 0) { out += '0'; return; }
  // Shortest round-trip digits in scientific form ("d.ddde±x"), laid out positionally by hand:
  // the fixed format of to_chars prints the exact binary value of large numbers instead.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  const char* e = std::find(buf, end, 'e');
  std::string digits;
  digits.reserve(24);
  for (const char* c = buf; c < e; ++c)
    if (*c != '.') digits += *c;
  int exponent = 0;  // position of the decimal point after the first digit
  const char* exp_begin = e + 1;
  // from_chars accepts a leading minus but not a plus, which to_chars writes for exponents of zero
  // and above.
  if (exp_begin < end && *exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, end, exponent);
  // Three layouts follow. 0.05 has digits "5" and point -1, giving "0." plus one zero plus "5".
  // 1e21 has digit "1" and point 22, so 21 zeros are appended. 1234.5 has digits "12345" and point
  // 4, which splits them into "1234" and "5".
  int point = exponent + 1;         // digits before the point
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
}

std::string float_text(double v) {
  std::string out;
  append_float_text(out, v);
  return out;
}

namespace {

struct CodeRange { uint32_t lo, hi; };
// The included ranges must be ascending and disjoint, with hi inclusive, for the binary search
// below to work.
constexpr CodeRange kEscapedRanges[] = {
#include "common/types/unicode_escapes.inc"
};

bool needs_unicode_escape(uint32_t cp) {
  // Finds the first range starting beyond cp; only the range just before it can contain cp, and
  // there is none when the search stops at the beginning.
  auto it = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), cp,
                             [](uint32_t c, const CodeRange& r) { return c < r.lo; });
  return it != std::begin(kEscapedRanges) && cp <= (it - 1)->hi;
}

// The character at s[i], advancing i past it; a malformed byte reads as U+FFFD and advances by one.
uint32_t next_char(std::string_view s, size_t& i) {
  char32_t cp;
  const size_t len = decode_utf8(s, i, cp);
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// Lowercase and unpadded: 0x1B becomes "1b".
void append_hex(std::string& out, uint32_t v) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  (void)ec;
  out.append(buf, end);
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    uint32_t cp = next_char(text, i);
    switch (cp) {
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (needs_unicode_escape(cp)) {
      out += "\\u{";
      append_hex(out, cp);
      out += '}';
    } else if (cp == 0xFFFD && (i - start) == 1 && static_cast<unsigned char>(text[start]) >= 0x80) {
      // A real U+FFFD in the text takes three bytes, so an advance of one byte marks a malformed
      // one.
      out += "\xEF\xBF\xBD";  // a malformed byte shows as the replacement character
    } else {
      out.append(text, start, i - start);
    }
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

void Value::fmt_to(std::string& out) const {
  char buf[32];
  switch (tag_) {
    case Tag::Null: out += "Null"; return;
    case Tag::Bool: out += b_ ? "Bool(true)" : "Bool(false)"; return;
    case Tag::Int64: {
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i_);
      (void)ec;
      out += "Int64(";
      out.append(buf, end);
      out += ')';
      return;
    }
    case Tag::Float64:
      out += "Float64(";
      append_float_text(out, f_);
      out += ')';
      return;
    case Tag::String:
      out += "String(";
      append_quoted(out, text_view());
      out += ')';
      return;
    case Tag::Bytes: {
      // Shows just the first byte and the length: FF 01 02 prints as Bytes([255; 3 bytes]), and an
      // empty value as Bytes([0; 0 bytes]). The unsigned cast keeps 255 from printing as -1.
      auto b = text_view();
      out += "Bytes([";
      out += std::to_string(b.empty() ? 0 : static_cast<unsigned char>(b[0]));
      out += "; ";
      out += std::to_string(b.size());
      out += " bytes])";
      return;
    }
    case Tag::Timestamp:
      out += "Timestamp(";
      // The identifier text brings its own wrapper, so 5 microseconds print as
      // Timestamp(Timestamp(5μs)).
      out += Timestamp(i_).debug();
      out += ')';
      return;
    case Tag::List: {
      out += "List([";
      bool first = true;
      for (const Value& v : as_list()) {
        if (!first) out += ", ";
        first = false;
        v.fmt_to(out);
      }
      out += "])";
      return;
    }
    case Tag::Map: {
      out += "Map({";
      bool first = true;
      // Entries come out in key order, so maps with equal contents print alike however they were
      // built.
      for (const MapEntry& e : as_map()) {
        if (!first) out += ", ";
        first = false;
        out += "PropertyKey(";
        append_quoted(out, e.first.text());
        out += "): ";
        e.second.fmt_to(out);
      }
      out += "})";
      return;
    }
  }
}

std::string Value::fmt() const {
  std::string out;
  fmt_to(out);
  return out;
}

// ---- Identifier texts ----

std::string NodeId::debug() const { return is_valid() ? "NodeId(" + std::to_string(value) + ")" : "NodeId(INVALID)"; }
// Has no special case for INVALID, which prints as 18446744073709551615; only debug() names it.
std::string NodeId::display() const { return std::to_string(value); }
std::string EdgeId::debug() const { return is_valid() ? "EdgeId(" + std::to_string(value) + ")" : "EdgeId(INVALID)"; }
std::string EdgeId::display() const { return std::to_string(value); }
std::string EpochId::debug() const { return "EpochId(" + std::to_string(value) + ")"; }
std::string Timestamp::debug() const { return "Timestamp(" + std::to_string(micros) + "\u03BCs)"; }
std::string EntityId::debug() const {
  return is_node() ? "Node(" + as_node().debug() + ")" : "Edge(" + as_edge().debug() + ")";
}

}  // namespace korvane_common
