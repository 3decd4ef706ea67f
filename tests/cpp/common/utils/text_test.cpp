// The UTF-8 check: whatever the text's length, and wherever a character that is not ASCII
// stands (in an eight-byte run, in the tail, first or last), a text passes exactly when every
// character decodes. Each text is checked from an allocation of exactly its size, so a read
// past its end shows under the sanitizers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/utils/text.hpp"

namespace {

bool valid(const std::string& text) {
  const auto copy = std::make_unique<char[]>(text.size());  // no spare byte after the text
  std::copy(text.begin(), text.end(), copy.get());
  return korvane_common::valid_utf8(std::string_view(copy.get(), text.size()));
}

TEST(ValidUtf8, a_text_passes_exactly_when_every_character_decodes_wherever_it_stands) {
  struct Piece {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Piece pieces[] = {
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"a lone continuation byte", "\x80", false},
      {"a sequence cut short", "\xE2\x82", false},
      {"an overlong form", "\xC0\xAF", false},
      {"a surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  for (const Piece& p : pieces) {
    SCOPED_TRACE(p.name);
    // Placed after 0 to 17 ASCII bytes and followed by 0 to 9 more: first, in a tail shorter
    // than eight bytes, right after a run of eight, and last.
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after = 0; after <= 9; ++after) {
        const std::string text = std::string(before, 'a') + p.bytes + std::string(after, 'z');
        EXPECT_EQ(valid(text), p.valid) << before << " bytes before, " << after << " after";
      }
    }
  }
  for (size_t n = 0; n <= 17; ++n) EXPECT_TRUE(valid(std::string(n, 'k'))) << n << " ASCII bytes";
}

}  // namespace
