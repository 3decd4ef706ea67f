// RegexSearch: the filter's regular-expression operator, an unanchored search of a pattern in a
// text (PCRE2, UTF-8 mode). Patterns and subjects may come from stored data, so every search runs
// under match and depth limits: a pattern that does not compile, or a search that reaches a
// limit, has no result rather than running away. The last compiled pattern is kept, so a
// predicate node that sees the same pattern row after row compiles it once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane_core::execution::operators {

class RegexSearch {
 public:
  RegexSearch() = default;
  RegexSearch(const RegexSearch&) = delete;
  RegexSearch& operator=(const RegexSearch&) = delete;
  RegexSearch(RegexSearch&& o) noexcept;
  RegexSearch& operator=(RegexSearch&& o) noexcept;
  ~RegexSearch();

  // Whether pattern matches somewhere in subject; none when the pattern does not compile or
  // the search hits a limit.
  std::optional<bool> search(std::string_view pattern, std::string_view subject);

  // Bounds of one search (PCRE2's match and depth limits).
  static constexpr unsigned kMatchLimit = 1'000'000;
  static constexpr unsigned kDepthLimit = 10'000;

 private:
  void clear();

  std::string pattern_;
  bool compiled_ = false;    // pattern_ holds the last pattern seen
  void* code_ = nullptr;     // pcre2_code_8*; null when that pattern failed to compile
  void* match_data_ = nullptr;
  void* context_ = nullptr;  // pcre2_match_context_8*
};

}  // namespace korvane_core::execution::operators
