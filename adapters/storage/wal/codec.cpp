/*
 * Writes integers, text and property values as compact bytes, with multi-byte numbers low byte
 * first, and reads them back. put_value and value_at mirror each other: a tag, then the payload,
 * recursing for lists and maps, so a layout change on one side needs the same change on the other.
 * The writers report invalid UTF-8 through their return value. The decoder instead keeps an error
 * that sticks: the first failure moves it to the end of the input, and a result counts only once
 * ok() has been checked.
 */
#include "adapters/storage/wal/codec.hpp"

#include <algorithm>
#include <cassert>
#include <vector>

#include "common/utils/text.hpp"

namespace korvane_adapters {

using korvane_common::kMaxValueDepth;
using korvane_common::valid_utf8;
using korvane_common::MapEntry;
using korvane_common::PropertyKey;
using korvane_common::Timestamp;
using korvane_common::Value;

// ---- ByteBuffer ----

void ByteBuffer::grow_to(size_t n) {
  // Doubling keeps repeated appends cheap, and a larger request wins: from a capacity of 64,
  // asking for 65 gives 128 and asking for 300 gives 300.
  size_t cap = std::max<size_t>({n, cap_ * 2, 64});
  auto bigger = std::make_unique_for_overwrite<uint8_t[]>(cap);
  // The size test keeps memcpy from being handed a null pointer, which is undefined even for zero
  // bytes.
  if (size_) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  cap_ = cap;
}

void ByteBuffer::erase_front(size_t n) {
  if (n >= size_) {
    size_ = 0;
    return;
  }
  // The two ranges overlap when more bytes stay than go, which memmove allows and memcpy does not.
  std::memmove(data_.get(), data_.get() + n, size_ - n);
  size_ -= n;
}

void ByteBuffer::shrink_if_above(size_t limit) {
  // Contents larger than the limit keep their block, so shrinking never drops a byte.
  if (cap_ <= limit || size_ > limit) return;
  auto smaller = std::make_unique<uint8_t[]>(limit);
  if (size_) std::memcpy(smaller.get(), data_.get(), size_);
  data_ = std::move(smaller);
  cap_ = limit;
}

// ---- encoding ----

namespace {

inline void put_le(uint8_t* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Picks the shortest marked form that holds v: 300 (0x012C) becomes FB 2C 01. The decoder takes a
// first byte of 250 or less as the value itself, so the markers must stay above that.
void put_varint_long(ByteBuffer& out, uint64_t v) {
  if (v <= 0xFFFF) {
    uint8_t* p = out.extend(3);
    p[0] = 0xFB;
    put_le(p + 1, v, 2);
  } else if (v <= 0xFFFFFFFFull) {
    uint8_t* p = out.extend(5);
    p[0] = 0xFC;
    put_le(p + 1, v, 4);
  } else {
    uint8_t* p = out.extend(9);
    p[0] = 0xFD;
    put_le(p + 1, v, 8);
  }
}

void put_text(ByteBuffer& out, std::string_view s) {
  put_varint(out, s.size());
  out.append(s.data(), s.size());
}

// The bytes are already in the buffer when this returns false, and Decoder::text() would refuse
// them.
bool put_utf8(ByteBuffer& out, std::string_view s) {
  put_text(out, s);
  return valid_utf8(s);
}

bool put_value(ByteBuffer& out, const Value& v) {
  assert(v.depth() <= kMaxValueDepth);
  // A raw byte reads back as a variant index because the tags value_at accepts, 0 to 8, are all
  // below the marker bytes.
  out.push(v.tag_number());
  switch (v.tag()) {
    case Value::Tag::Null: break;
    case Value::Tag::Bool: out.push(v.as_bool() ? 1 : 0); break;
    case Value::Tag::Int64: put_signed(out, v.as_int64()); break;
    case Value::Tag::Timestamp: put_signed(out, v.as_timestamp().micros); break;
    case Value::Tag::Float64: {
      double f = v.as_float64();
      uint64_t bits;
      // Copying the bit pattern preserves negative zero and NaN payloads.
      std::memcpy(&bits, &f, sizeof bits);
      put_le(out.extend(8), bits, 8);
      break;
    }
    case Value::Tag::String: return put_utf8(out, v.as_string());
    case Value::Tag::Bytes: put_text(out, v.as_bytes()); break;
    case Value::Tag::List: {
      auto items = v.as_list();
      put_varint(out, items.size());
      bool ok = true;
      // &= does not short-circuit, so after a bad string the remaining items are still written and
      // match the count.
      for (const Value& item : items) ok &= put_value(out, item);
      return ok;
    }
    case Value::Tag::Map: {
      auto entries = v.as_map();
      put_varint(out, entries.size());
      bool ok = true;
      for (const MapEntry& e : entries) {
        ok &= put_utf8(out, e.first.text());
        ok &= put_value(out, e.second);
      }
      return ok;
    }
  }
  return true;
}

// ---- decoding ----

void Decoder::fail(std::string message) {
  // The first message is kept. An empty one is replaced, because an empty error_ means that
  // nothing has failed yet.
  if (error_.empty()) error_ = message.empty() ? std::string("decoding failed") : std::move(message);
  p_ = end_;
}

uint64_t Decoder::fixed(size_t n) {
  if (remaining() < n) {
    fail("unexpected end of payload");
    return 0;
  }
  uint64_t v = 0;
  // Each byte is widened before the shift; as a plain int it could not be shifted by 32 bits or
  // more.
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p_[i]) << (8 * i);
  p_ += n;
  return v;
}

uint64_t Decoder::varint_slow() {
  if (p_ == end_) {
    fail("unexpected end of payload");
    return 0;
  }
  uint8_t first = *p_++;
  if (first <= 250) return first;
  switch (first) {
    case 0xFB: return fixed(2);
    case 0xFC: return fixed(4);
    case 0xFD: return fixed(8);
    default:
      fail("invalid integer marker byte " + std::to_string(first));
      return 0;
  }
}

uint32_t Decoder::variant_index_slow() {
  // Looks at the marker without consuming it. With the 8-byte form refused, varint() yields at
  // most 32 bits and the cast below loses nothing.
  if (p_ != end_ && *p_ == 0xFD) {
    fail("invalid integer marker byte 253 for a 32-bit variant index");
    return 0;
  }
  return static_cast<uint32_t>(varint());
}

int64_t Decoder::signed64() {
  uint64_t u = varint();
  // Zigzag form: the low bit carries the sign, so 3 gives 1 ^ -1 = -2 and 4 gives 2.
  return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
}

double Decoder::float64() {
  uint64_t bits = fixed(8);
  double f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

bool Decoder::boolean() {
  if (p_ == end_) {
    fail("unexpected end of payload");
    return false;
  }
  uint8_t b = *p_++;
  if (b > 1) fail("invalid boolean byte " + std::to_string(b));
  return b == 1;
}

std::string_view Decoder::span(uint64_t n, const char* what) {
  // The length is checked as 64 bits before the narrowing cast and the pointer step, so a huge n
  // cannot wrap.
  if (n > remaining()) {
    fail(std::string(what) + " length " + std::to_string(n) + " exceeds the payload");
    return {};
  }
  // The view points into the input and copies nothing, so it is valid only as long as that buffer.
  std::string_view s(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
  p_ += n;
  return s;
}

std::string_view Decoder::text() {
  uint64_t n = varint();
  if (!ok()) return {};
  std::string_view s = span(n, "text");
  if (ok() && !valid_utf8(s)) {
    fail("text is not valid UTF-8");
    return {};
  }
  return s;
}

std::string_view Decoder::bytes() {
  uint64_t n = varint();
  if (!ok()) return {};
  return span(n, "byte string");
}

Value Decoder::value() { return value_at(0); }

// `depth` counts the lists and maps around this value; a list or map decoded here has depth
// `depth + 1`, refused above kMaxValueDepth so that no recursion over a value goes deeper.
Value Decoder::value_at(uint32_t depth) {
  uint32_t tag = variant_index();
  if (!ok()) return {};
  // After a failed read the scalar cases still return a value, such as int64 0, which only ok()
  // tells apart from real data.
  switch (tag) {
    case 0: return Value::null();
    case 1: return Value::boolean(boolean());
    case 2: return Value::int64(signed64());
    case 3: return Value::float64(float64());
    case 4: {
      std::string_view s = text();
      return ok() ? Value::string(s) : Value();
    }
    case 5: {
      std::string_view b = bytes();
      return ok() ? Value::bytes(b) : Value();
    }
    case 6: return Value::timestamp(Timestamp(signed64()));
    case 7:
    case 8: {
      if (depth + 1 > kMaxValueDepth) {
        fail("value nested deeper than " + std::to_string(kMaxValueDepth) + " levels");
        return {};
      }
      uint64_t count = varint();
      if (!ok()) return {};
      // Every element takes at least one byte: a count beyond the bytes left is corrupt. What
      // is reserved up front stays within 1 MiB whatever the count says.
      if (count > remaining()) {
        fail("element count " + std::to_string(count) + " exceeds the payload");
        return {};
      }
      constexpr uint64_t kMaxReserveBytes = 1 << 20;
      if (tag == 7) {
        std::vector<Value> items;
        items.reserve(static_cast<size_t>(std::min<uint64_t>(count, kMaxReserveBytes / sizeof(Value))));
        // Testing ok() each round stops at the first bad element instead of filling the list up to
        // the claimed count.
        for (uint64_t i = 0; i < count && ok(); ++i) items.push_back(value_at(depth + 1));
        return ok() ? Value::list(std::move(items)) : Value();
      }
      std::vector<MapEntry> entries;
      entries.reserve(static_cast<size_t>(std::min<uint64_t>(count, kMaxReserveBytes / sizeof(MapEntry))));
      for (uint64_t i = 0; i < count && ok(); ++i) {
        std::string_view key = text();
        if (!ok()) break;
        Value v = value_at(depth + 1);
        // Entries are collected in input order, and repeated keys are not filtered here.
        entries.emplace_back(PropertyKey(key), std::move(v));
      }
      return ok() ? Value::map(std::move(entries)) : Value();
    }
    default:
      fail("unknown value tag " + std::to_string(tag));
      return {};
  }
}

}  // namespace korvane_adapters
