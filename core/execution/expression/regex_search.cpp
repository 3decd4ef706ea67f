/*
 * Runs a PCRE2 search while keeping two kinds of state between calls. The compiled code and its
 * match data belong to one pattern and are replaced together by clear() and a new compile when the
 * pattern text changes. The match context holds only the limits, so it is made once, on the first
 * search that needs it, and outlives every change of pattern.
 */
#include "core/execution/expression/regex_search.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <utility>

namespace korvane_core::execution::operators {

// A moved-from string has unspecified content, so compiled_ is reset in the source: its next
// search compiles again whatever pattern_ then holds.
RegexSearch::RegexSearch(RegexSearch&& o) noexcept
    : pattern_(std::move(o.pattern_)),
      compiled_(std::exchange(o.compiled_, false)),
      code_(std::exchange(o.code_, nullptr)),
      match_data_(std::exchange(o.match_data_, nullptr)),
      context_(std::exchange(o.context_, nullptr)) {}

RegexSearch& RegexSearch::operator=(RegexSearch&& o) noexcept {
  if (this != &o) {
    clear();
    // clear() leaves the context alone, so it is freed here before its pointer is overwritten.
    if (context_) pcre2_match_context_free(static_cast<pcre2_match_context*>(context_));
    pattern_ = std::move(o.pattern_);
    compiled_ = std::exchange(o.compiled_, false);
    code_ = std::exchange(o.code_, nullptr);
    match_data_ = std::exchange(o.match_data_, nullptr);
    context_ = std::exchange(o.context_, nullptr);
  }
  return *this;
}

RegexSearch::~RegexSearch() {
  clear();
  if (context_) pcre2_match_context_free(static_cast<pcre2_match_context*>(context_));
}

void RegexSearch::clear() {
  if (match_data_) pcre2_match_data_free(static_cast<pcre2_match_data*>(match_data_));
  if (code_) pcre2_code_free(static_cast<pcre2_code*>(code_));
  match_data_ = nullptr;
  code_ = nullptr;
  compiled_ = false;
}

std::optional<bool> RegexSearch::search(std::string_view pattern, std::string_view subject) {
  if (!compiled_ || pattern != pattern_) {
    clear();
    pattern_.assign(pattern);
    // Set before the outcome is known, so a pattern that fails to compile is remembered too: the
    // same text on the next row goes straight to the null code_ check.
    compiled_ = true;
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &error, &offset,
                          nullptr);
    if (code_) {
      match_data_ = pcre2_match_data_create_from_pattern(static_cast<pcre2_code*>(code_), nullptr);
      // Dropping the code as well keeps the rule pcre2_match relies on below: a non-null code_
      // comes with match data.
      if (!match_data_) {
        pcre2_code_free(static_cast<pcre2_code*>(code_));
        code_ = nullptr;
      }
    }
  }
  if (!code_) return std::nullopt;
  if (!context_) {
    auto* ctx = pcre2_match_context_create(nullptr);
    if (!ctx) return std::nullopt;
    pcre2_set_match_limit(ctx, kMatchLimit);
    pcre2_set_depth_limit(ctx, kDepthLimit);
    context_ = ctx;
  }
  const int rc = pcre2_match(static_cast<pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                             0, 0, static_cast<pcre2_match_data*>(match_data_),
                             static_cast<pcre2_match_context*>(context_));
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  // Limits reached, invalid UTF-8 and any other failure: no result.
  return std::nullopt;
}

}  // namespace korvane_core::execution::operators
