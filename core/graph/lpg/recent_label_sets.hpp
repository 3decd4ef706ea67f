// RecentLabelSets: the label sets that node creation resolved for its last few lists of label
// names. A label id never changes once the dictionary has handed it out, so a list resolved once
// keeps its set for good, and a hit spares the dictionary's lock and one hash look-up per name.
// Lists of more than kMaxNames names are not kept. Not synchronised: the store keeps it under
// its node-map lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/graph/lpg/records.hpp"

namespace korvane_core {

class RecentLabelSets {
 public:
  static constexpr size_t kEntries = 4;
  static constexpr size_t kMaxNames = 4;

  // The set resolved for exactly these names in this order, or nullptr.
  const LabelSet* find(std::span<const std::string_view> names) const {
    for (const Entry& e : entries_) {
      if (e.count != 0 && matches(e, names)) return &e.set;
    }
    return nullptr;
  }

  // Keeps set as the resolution of names (each given as its dictionary text, so nothing is
  // copied but reference counts), replacing the oldest entry. Ignores empty and long lists.
  void remember(std::span<const SharedText> names, const LabelSet& set) {
    if (names.empty() || names.size() > kMaxNames) return;
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % kEntries;
    e.count = static_cast<uint32_t>(names.size());
    for (size_t i = 0; i < names.size(); ++i) e.names[i] = names[i];
    for (size_t i = names.size(); i < kMaxNames; ++i) e.names[i] = SharedText();
    e.set = set;
  }

 private:
  struct Entry {
    uint32_t count = 0;  // 0: unused
    std::array<SharedText, kMaxNames> names;
    LabelSet set;
  };

  static bool matches(const Entry& e, std::span<const std::string_view> names) {
    if (e.count != names.size()) return false;
    for (size_t i = 0; i < names.size(); ++i) {
      if (e.names[i].text() != names[i]) return false;
    }
    return true;
  }

  std::array<Entry, kEntries> entries_;
  size_t next_ = 0;
};

}  // namespace korvane_core
