// Identifiers: plain 64-bit numbers with value semantics.
// NodeId and EdgeId are handed out densely from 0 by the store; INVALID (all bits set) is never
// handed out. TxId::SYSTEM marks every change made outside a transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace korvane_common {

// A default-constructed NodeId holds 0, which is the first id handed out and passes is_valid();
// code that means "no node" has to say INVALID.
struct NodeId {
  uint64_t value = 0;
  // NodeId is incomplete inside its own body, so the constant is only declared here and gets its
  // constexpr definition after the struct.
  static const NodeId INVALID;
  constexpr NodeId() = default;
  constexpr explicit NodeId(uint64_t v) : value(v) {}
  constexpr bool is_valid() const { return value != UINT64_MAX; }
  // The defaulted comparison also supplies ==. The value is unsigned, so INVALID sorts after every
  // other id.
  constexpr auto operator<=>(const NodeId&) const = default;
  std::string debug() const;    // "NodeId(5)", "NodeId(INVALID)"
  std::string display() const;  // "5"
};
inline constexpr NodeId NodeId::INVALID{UINT64_MAX};

struct EdgeId {
  uint64_t value = 0;
  static const EdgeId INVALID;
  constexpr EdgeId() = default;
  constexpr explicit EdgeId(uint64_t v) : value(v) {}
  constexpr bool is_valid() const { return value != UINT64_MAX; }
  constexpr auto operator<=>(const EdgeId&) const = default;
  std::string debug() const;    // "EdgeId(5)", "EdgeId(INVALID)"
  std::string display() const;  // "5"
};
inline constexpr EdgeId EdgeId::INVALID{UINT64_MAX};

// A default TxId holds 0 and therefore differs from SYSTEM, which is 1.
struct TxId {
  uint64_t value = 0;
  static const TxId SYSTEM;
  constexpr TxId() = default;
  constexpr explicit TxId(uint64_t v) : value(v) {}
  constexpr auto operator<=>(const TxId&) const = default;
};
inline constexpr TxId TxId::SYSTEM{1};

struct EpochId {
  uint64_t value = 0;
  constexpr EpochId() = default;
  constexpr explicit EpochId(uint64_t v) : value(v) {}
  constexpr auto operator<=>(const EpochId&) const = default;
  std::string debug() const;  // "EpochId(3)"
};

// Microseconds since 1970-01-01 00:00:00 UTC.
struct Timestamp {
  // Signed, so instants before 1970 are negative and still sort in time order.
  int64_t micros = 0;
  constexpr Timestamp() = default;
  constexpr explicit Timestamp(int64_t us) : micros(us) {}
  constexpr auto operator<=>(const Timestamp&) const = default;
  std::string debug() const;  // "Timestamp(5μs)"
};

// A node or an edge, in this variant order.
class EntityId {
 public:
  static constexpr EntityId node(NodeId id) { return EntityId(id); }
  static constexpr EntityId edge(EdgeId id) { return EntityId(id); }
  constexpr bool is_node() const { return std::holds_alternative<NodeId>(id_); }
  constexpr bool is_edge() const { return std::holds_alternative<EdgeId>(id_); }
  // std::get throws std::bad_variant_access when the entity is an edge, so check is_node() first;
  // as_edge() mirrors this.
  constexpr NodeId as_node() const { return std::get<NodeId>(id_); }
  constexpr EdgeId as_edge() const { return std::get<EdgeId>(id_); }
  // Compares the held kind before the number, so node 5 and edge 5 are different entities.
  constexpr bool operator==(const EntityId&) const = default;
  std::string debug() const;  // "Node(NodeId(5))"
  // Doubling leaves the low bit free for the kind: node 5 hashes the number 10, edge 5 the number
  // 11. The multiplication wraps and loses the value's top bit, which can only cause collisions,
  // since equality still compares the full id.
  size_t hash() const { return std::hash<uint64_t>{}((is_node() ? as_node().value : as_edge().value) * 2 + is_edge()); }

 private:
  // With both constructors private and no default one, an entity is first made through node() or
  // edge(), which spell out its kind.
  constexpr explicit EntityId(NodeId id) : id_(id) {}
  constexpr explicit EntityId(EdgeId id) : id_(id) {}
  std::variant<NodeId, EdgeId> id_;
};

}  // namespace korvane_common

template <> struct std::hash<korvane_common::NodeId> {
  size_t operator()(korvane_common::NodeId id) const noexcept { return std::hash<uint64_t>{}(id.value); }
};
template <> struct std::hash<korvane_common::EdgeId> {
  size_t operator()(korvane_common::EdgeId id) const noexcept { return std::hash<uint64_t>{}(id.value); }
};
template <> struct std::hash<korvane_common::TxId> {
  size_t operator()(korvane_common::TxId id) const noexcept { return std::hash<uint64_t>{}(id.value); }
};
// Can be noexcept because EntityId::hash() reads only the alternative that is_node() reports.
template <> struct std::hash<korvane_common::EntityId> {
  size_t operator()(const korvane_common::EntityId& id) const noexcept { return id.hash(); }
};
