// Text helpers every layer shares: the one strict UTF-8 decoder and the one decimal parser, so
// that the value texts, the log codec and the memory probe all agree on what they accept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane_common {

// Decodes the UTF-8 sequence that starts at s[i] (i < s.size()). Returns its length, 1 to 4,
// with the code point in `cp`, or 0 when the bytes there are not well-formed UTF-8: a stray
// continuation byte, a truncated sequence, an overlong form, a surrogate or a value above
// U+10FFFF (`cp` is then unspecified).
inline size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// True when all of `s` is well-formed UTF-8 in the sense of decode_utf8.
bool valid_utf8(std::string_view s);

// A decimal 64-bit unsigned number: one or more digits, with at most one leading "+"; none for
// an empty text, any other character (spaces and "-" included) or a value above 2^64 - 1.
std::optional<uint64_t> parse_decimal_u64(std::string_view s);

}  // namespace korvane_common
