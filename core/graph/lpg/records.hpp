// The records of the store's versions, and the small shared vocabulary of the store. Only
// existence is versioned: labels, properties and adjacency live beside the records and are not
// part of them. The counts in NodeRecord are maintained but returned by no read. The store keeps
// these fields packed in its slots and rebuilds the records when one is asked for.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/types/id.hpp"
#include "common/types/value.hpp"
#include "core/index/inline_vector.hpp"

namespace korvane_core {

using korvane_common::EdgeId;
using korvane_common::EpochId;
using korvane_common::NodeId;
using korvane_common::TxId;

// Label and edge-type names: shared immutable texts (a copy is a reference-count increment).
// The property-key type is exactly that, so it serves for these names too.
using SharedText = korvane_common::PropertyKey;

// The label ids of one node: a set kept in ascending order (so membership is a binary search);
// two live inline, in the room the heap pointer takes anyway.
using LabelSet = InlineVector<uint32_t, 2>;

// Bit 0 of a record's flags marks it deleted outright; nothing sets it, and reads treat a
// version whose record carries it as absent.
inline constexpr uint8_t kRecordDeletedFlag = 0x01;

// A count for the 16-bit fields below: it saturates rather than wrapping.
inline uint16_t clamp16(size_t n) { return static_cast<uint16_t>(std::min<size_t>(n, UINT16_MAX)); }

struct NodeRecord {
  NodeId id;
  EpochId epoch;             // equals the version's created epoch
  uint16_t label_count = 0;  // names given at creation (duplicates counted), then the set's size
  uint16_t props_count = 0;  // the node's number of properties, refreshed by property writers
  uint8_t flags = 0;

  bool is_deleted() const { return (flags & kRecordDeletedFlag) != 0; }
};

struct EdgeRecord {
  EdgeId id;
  NodeId src;
  NodeId dst;
  uint32_t type_id = 0;  // id in the edge-type dictionary
  uint8_t flags = 0;
  EpochId epoch;  // equals the version's created epoch

  bool is_deleted() const { return (flags & kRecordDeletedFlag) != 0; }
};

// Expansion direction; the numbering is shared with the plan's expansion direction.
enum class Direction : uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

}  // namespace korvane_core
