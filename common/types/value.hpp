// Value: the typed datum that properties, literals, parameters, log records and results carry.
// Invariants: 16 bytes; the tag numbers are part of the log format and never change; String,
// Bytes, List and Map payloads are immutable after construction and shared by reference count,
// so copying a Value never allocates. Map entries are kept in ascending key order, keys unique.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types/id.hpp"

namespace korvane_common {

// Lists and maps nested deeper than this are refused wherever values are built from outside
// input (Python objects, log records, query literals), which bounds every recursion over a value.
inline constexpr uint32_t kMaxValueDepth = 512;

namespace detail {
// Header in front of every shared payload; the payload's bytes follow in the same allocation.
struct PayloadHeader {
  std::atomic<uint64_t> refs;
  uint64_t size;   // bytes for texts, elements for lists and maps
  uint64_t extra;  // cached hash for keys; nesting depth for lists and maps
};
PayloadHeader* allocate_payload(size_t header_plus_data);
// Inline: element copies (reads, snapshots, results) take and drop references by the million.
inline void retain(PayloadHeader* p) noexcept { p->refs.fetch_add(1, std::memory_order_relaxed); }
// True when the last reference went away.
inline bool release(PayloadHeader* p) noexcept { return p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1; }
void free_payload(PayloadHeader* p) noexcept;  // a text payload's memory, once released
}  // namespace detail

// The name of a property: shared immutable UTF-8 text, compared and ordered by its bytes,
// hashed by its text (the hash is computed once, at construction).
class PropertyKey {
 public:
  PropertyKey() noexcept = default;  // the empty text
  explicit PropertyKey(std::string_view text);
  PropertyKey(const char* text) : PropertyKey(std::string_view(text)) {}
  PropertyKey(const PropertyKey& o) noexcept : p_(o.p_) { if (p_) detail::retain(p_); }
  PropertyKey(PropertyKey&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PropertyKey& operator=(const PropertyKey& o) noexcept;
  PropertyKey& operator=(PropertyKey&& o) noexcept;
  ~PropertyKey() {
    if (p_ && detail::release(p_)) detail::free_payload(p_);
  }

  std::string_view text() const noexcept {
    return p_ ? std::string_view(reinterpret_cast<const char*>(p_ + 1), p_->size) : std::string_view();
  }
  size_t hash() const noexcept;
  std::string debug() const;  // PropertyKey("name")

  bool operator==(const PropertyKey& o) const noexcept {
    return p_ == o.p_ || (hash() == o.hash() && text() == o.text());
  }
  bool operator==(std::string_view s) const noexcept { return text() == s; }
  std::strong_ordering operator<=>(const PropertyKey& o) const noexcept { return cmp(text(), o.text()); }

 private:
  static std::strong_ordering cmp(std::string_view a, std::string_view b) noexcept {
    int c = a.compare(b);  // char_traits<char>::compare is unsigned-byte lexicographic
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  detail::PayloadHeader* p_ = nullptr;
};

struct PropertyKeyHash {
  using is_avalanching = std::true_type;
  size_t operator()(const PropertyKey& k) const noexcept { return k.hash(); }
};

class Value;
using MapEntry = std::pair<PropertyKey, Value>;

class Value {
 public:
  enum class Tag : uint8_t { Null = 0, Bool = 1, Int64 = 2, Float64 = 3, String = 4, Bytes = 5,
                             Timestamp = 6, List = 7, Map = 8 };

  Value() noexcept : tag_(Tag::Null), i_(0) {}
  Value(const Value& o) noexcept : tag_(o.tag_), i_(o.i_) { if (o.is_shared()) detail::retain(p_); }
  Value(Value&& o) noexcept : tag_(o.tag_), i_(o.i_) { o.tag_ = Tag::Null; }
  Value& operator=(const Value& o) noexcept;
  Value& operator=(Value&& o) noexcept;
  ~Value() { if (is_shared() && detail::release(p_)) destroy(); }

  static Value null() noexcept { return Value(); }
  static Value boolean(bool b) noexcept { Value v; v.tag_ = Tag::Bool; v.b_ = b; return v; }
  static Value int64(int64_t i) noexcept { Value v; v.tag_ = Tag::Int64; v.i_ = i; return v; }
  static Value float64(double f) noexcept { Value v; v.tag_ = Tag::Float64; v.f_ = f; return v; }
  static Value timestamp(Timestamp t) noexcept { Value v; v.tag_ = Tag::Timestamp; v.i_ = t.micros; return v; }
  static Value string(std::string_view s);
  static Value bytes(std::string_view b);
  static Value bytes(std::span<const uint8_t> b) {
    return bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  static Value list(std::span<const Value> items);
  static Value list(std::vector<Value>&& items);
  static Value list(std::initializer_list<Value> items) { return list(std::span<const Value>(items.begin(), items.size())); }
  // Sorts by key; of repeated keys the last one wins.
  static Value map(std::vector<MapEntry> entries);

  Tag tag() const noexcept { return tag_; }
  uint8_t tag_number() const noexcept { return static_cast<uint8_t>(tag_); }
  bool is_null() const noexcept { return tag_ == Tag::Null; }
  bool is(Tag t) const noexcept { return tag_ == t; }

  // Accessors: the caller has checked the tag (asserted).
  bool as_bool() const noexcept { return b_; }
  int64_t as_int64() const noexcept { return i_; }
  double as_float64() const noexcept { return f_; }
  Timestamp as_timestamp() const noexcept { return Timestamp(i_); }
  std::string_view as_string() const noexcept { return text_view(); }
  std::string_view as_bytes() const noexcept { return text_view(); }
  std::span<const Value> as_list() const noexcept {
    return {reinterpret_cast<const Value*>(p_ + 1), static_cast<size_t>(p_->size)};
  }
  std::span<const MapEntry> as_map() const noexcept {
    return {reinterpret_cast<const MapEntry*>(p_ + 1), static_cast<size_t>(p_->size)};
  }
  // Looks a key up in a map value; nullptr when absent.
  const Value* map_get(std::string_view key) const noexcept;

  // 0 for scalars; 1 + the deepest element for lists and maps (an empty list has depth 1).
  uint32_t depth() const noexcept {
    return (tag_ == Tag::List || tag_ == Tag::Map) ? static_cast<uint32_t>(p_->extra) : 0;
  }

  // Strict equality: same tag, no conversion between kinds; NaN equals nothing.
  bool operator==(const Value& o) const noexcept;

  // The debug text ("Int64(1)", "String(\"a\")", ...), a user-visible format.
  std::string fmt() const;
  void fmt_to(std::string& out) const;

  // Asks for the shared payload's first line (where a copy writes its count) to be brought into
  // the cache for writing: a reader copying several scattered values asks for them all before
  // copying any. Does nothing for a scalar.
  void prefetch_payload() const noexcept {
    if (!is_shared()) return;
#if defined(__x86_64__)
    asm volatile("prefetchw %0" : : "m"(*reinterpret_cast<const char*>(p_)));
#else
    __builtin_prefetch(p_, 1);
#endif
  }

  // True when the two values share one payload (or are the same scalar); for tests of sharing.
  bool shares_payload_with(const Value& o) const noexcept { return is_shared() && o.tag_ == tag_ && o.p_ == p_; }

 private:
  bool is_shared() const noexcept {
    return tag_ == Tag::String || tag_ == Tag::Bytes || tag_ == Tag::List || tag_ == Tag::Map;
  }
  std::string_view text_view() const noexcept {
    return {reinterpret_cast<const char*>(p_ + 1), static_cast<size_t>(p_->size)};
  }
  void drop() noexcept {
    if (detail::release(p_)) destroy();
  }
  void destroy() noexcept;  // frees the payload once its last reference went away
  static Value from_text(Tag tag, std::string_view s);

  Tag tag_;
  union {
    bool b_;
    int64_t i_;  // Int64 and Timestamp; also copies the whole payload slot
    double f_;
    detail::PayloadHeader* p_;
  };
};

static_assert(sizeof(Value) == 16, "Value must stay two words");

// Texts shared by the debug forms.
// The shortest digits that read back as `v`, laid out positionally ("1", "0.1", "-0", "NaN", "inf").
std::string float_text(double v);
void append_float_text(std::string& out, double v);
// A double-quoted literal with the escapes of the debug form (\0 \t \r \n \" \\ and \u{...}).
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

}  // namespace korvane_common
