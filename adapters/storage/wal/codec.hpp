// The compact binary encoding of log payloads and of "checkpoint.meta".
//
//   unsigned integer   0..250: one byte v; up to 65535: FB + 2 bytes; up to 2^32-1: FC + 4
//                      bytes; above: FD + 8 bytes (little-endian). The writer uses the shortest
//                      form; the reader takes any form that fits the field (FD is refused for
//                      a 32-bit variant index); FE and FF are always refused.
//   signed 64-bit      zigzag (0,-1,1,-2 -> 0,1,2,3), then unsigned.
//   float              the 8 bytes of the IEEE 754 bit pattern.
//   boolean            one byte 0 or 1.
//   text / bytes       unsigned length, then the bytes (texts must be valid UTF-8).
//   Value              tag (unsigned, 0..8), then Null: -, Bool: boolean, Int64/Timestamp:
//                      signed, Float64: float, String: text, Bytes: bytes, List: count +
//                      values, Map: count + (key text, value) in ascending key order.
//
// Decoding treats its input as untrusted: every length and count is checked against the bytes
// left before anything is allocated or copied, and nesting is bounded by kMaxValueDepth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/types/value.hpp"

namespace korvane_adapters {

// A growable byte buffer without zero-filling, reused across records.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&&) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&&) noexcept = default;

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }

  void reserve(size_t n) { if (n > cap_) grow_to(n); }
  // Appends n uninitialised bytes and returns where they start.
  uint8_t* extend(size_t n) {
    if (cap_ - size_ < n) grow_to(size_ + n);
    uint8_t* p = data_.get() + size_;
    size_ += n;
    return p;
  }
  void push(uint8_t b) {
    if (size_ == cap_) grow_to(size_ + 1);
    data_[size_++] = b;
  }
  void append(const void* p, size_t n) {
    if (n) std::memcpy(extend(n), p, n);
  }
  void truncate(size_t n) { if (n < size_) size_ = n; }
  void clear() { size_ = 0; }
  void erase_front(size_t n);
  // Gives back an allocation that one huge record left behind.
  void shrink_if_above(size_t limit);

 private:
  void grow_to(size_t n);
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// ---- encoding (cannot fail; callers validate first) ----
void put_varint_long(ByteBuffer& out, uint64_t v);
// Ids, counts and short texts' lengths mostly fit the one-byte form: it is written inline.
inline void put_varint(ByteBuffer& out, uint64_t v) {
  if (v <= 250) {
    out.push(static_cast<uint8_t>(v));
  } else {
    put_varint_long(out, v);
  }
}
// The little-endian u32 of a frame's length and checksum fields.
inline uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t zigzag(int64_t n) { return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63); }
inline void put_signed(ByteBuffer& out, int64_t n) { put_varint(out, zigzag(n)); }
void put_text(ByteBuffer& out, std::string_view s);
// Both return false when a text (not a byte string) was not valid UTF-8; it is written anyway,
// and the caller discards what was written. `v.depth()` must not exceed kMaxValueDepth.
bool put_utf8(ByteBuffer& out, std::string_view s);
bool put_value(ByteBuffer& out, const korvane_common::Value& v);

// ---- decoding ----
// Reads fields from a byte range. The first failure sticks: later reads return zero values and
// ok() stays false; error() describes the first failure.
class Decoder {
 public:
  Decoder(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  uint64_t varint() {
    if (p_ != end_ && *p_ <= 250) return *p_++;  // the common one-byte form
    return varint_slow();
  }
  uint32_t variant_index() {  // a 32-bit varint: FD is refused too
    if (p_ != end_ && *p_ <= 250) return *p_++;
    return variant_index_slow();
  }
  int64_t signed64();
  double float64();
  bool boolean();
  std::string_view text();   // valid UTF-8; views the input
  std::string_view bytes();  // views the input
  korvane_common::Value value();

  void fail(std::string message);

 private:
  uint64_t varint_slow();
  uint32_t variant_index_slow();
  korvane_common::Value value_at(uint32_t depth);
  uint64_t fixed(size_t n);
  std::string_view span(uint64_t n, const char* what);

  const uint8_t* p_;
  const uint8_t* end_;
  std::string error_;
};

}  // namespace korvane_adapters
