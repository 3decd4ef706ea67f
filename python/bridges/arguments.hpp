// Arguments of the algorithm classes (korvane.Algorithms and the two adapters), each read from the
// bound arguments by position: nothing, with the Python error set, when it does not convert. They
// run before any lock is taken. Also the copy options that the common argument shapes ask for.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "adapters/plugins/algorithms/graph_view.hpp"
#include "python/binding.hpp"

namespace korvane {

inline std::optional<korvane_common::NodeId> node_arg(const Args& args, size_t i) {
  std::optional<uint64_t> v = args.u64(i);
  if (!v) return std::nullopt;
  return korvane_common::NodeId(*v);
}

// An optional node id: `out` stays empty when omitted or None.
inline bool optional_node_arg(const Args& args, size_t i, std::optional<korvane_common::NodeId>& out) {
  if (args.none_or_missing(i)) return true;
  std::optional<korvane_common::NodeId> v = node_arg(args, i);
  if (!v) return false;
  out = v;
  return true;
}

// A property name; none when omitted or None. The view lives as long as the argument.
inline bool name_arg(const Args& args, size_t i, std::optional<std::string_view>& out) {
  if (args.none_or_missing(i)) return true;
  std::optional<std::string_view> v = args.str(i);
  if (!v) return false;
  out = v;
  return true;
}

// Flags, reals and counts take their default only when omitted (None is rejected).
inline std::optional<bool> flag_arg(const Args& args, size_t i, bool fallback) {
  return args.given(i) ? args.boolean(i) : std::optional<bool>(fallback);
}
inline std::optional<double> real_arg(const Args& args, size_t i, double fallback) {
  return args.given(i) ? args.f64(i) : std::optional<double>(fallback);
}
inline std::optional<uint64_t> count_arg(const Args& args, size_t i, uint64_t fallback) {
  return args.given(i) ? args.u64(i) : std::optional<uint64_t>(fallback);
}

// A copy with edge weights read from `key` (1.0 for every edge without a key).
inline korvane_adapters::algorithms::SnapshotOptions weighted(std::optional<std::string_view> key) {
  korvane_adapters::algorithms::SnapshotOptions o;
  o.weights = true;
  o.weight_key = key;
  return o;
}

// A copy with the incoming rows too.
inline korvane_adapters::algorithms::SnapshotOptions incoming() {
  korvane_adapters::algorithms::SnapshotOptions o;
  o.incoming = true;
  return o;
}

}  // namespace korvane
