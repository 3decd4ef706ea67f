// WalRecord: one entry of the write-ahead log, its payload encoding and its frame.
//
// Record payload = variant index (unsigned, codec.hpp), then the fields in this order:
//
//   index  record              fields
//   0      CreateNode          id, label count, labels (texts)
//   1      DeleteNode          id
//   2      CreateEdge          id, src, dst, edge type (text)
//   3      DeleteEdge          id
//   4      SetNodeProperty     id, key (text), value
//   5      SetEdgeProperty     id, key (text), value
//   6      Commit              tx id
//   7      Abort               tx id
//   8      Checkpoint          tx id
//   9      RemoveNodeProperty  id, key (text)
//   10     RemoveEdgeProperty  id, key (text)
//   11     AddLabel            node id, label (text)
//   12     RemoveLabel         node id, label (text)
//   13     FileStart           sequence, has previous (0 or 1), previous sequence, previous
//                              size, next node id, next edge id
//
// FileStart is the first frame of every log file the writer starts (files written before it
// existed have none). It names the file's own number and the file the writer left for it, with
// the size that file had then, so recovery can tell that no older file was shortened, emptied
// or removed (wal_recovery.hpp). One without a previous file marks the start of the log: older
// files are left-overs (of a compaction) and are not read. The next ids are the floors of the
// id counters at that point, so ids of elements that a compaction left out are never reused.
//
// Frame (a log file is frames back to back: no header, no magic, no trailer; after a crash it
// may end in zero bytes that the writer had allocated ahead, which are no frame: the zero-tail
// rule of wal_recovery.hpp):
//
//   offset  size  content
//   0       4     L = payload length, u32 little-endian
//   4       L     payload
//   4+L     4     CRC-32 of the payload only (crc32.hpp), u32 little-endian
//
// Validity is the same on both sides: a record whose payload exceeds 2^32-1 bytes, that holds
// an INVALID node or edge id, a text that is not UTF-8, or a value nested deeper than
// kMaxValueDepth, is refused by the
// encoder before anything is written, and a frame holding one is corrupt to the decoder (a log
// is outside input; its checksum is no authentication). How the reader treats short, torn and
// corrupt frames is tabled in wal_recovery.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "adapters/storage/wal/codec.hpp"
#include "common/types/id.hpp"
#include "common/types/value.hpp"
#include "common/utils/error.hpp"

namespace korvane_adapters {

using korvane_common::EdgeId;
using korvane_common::NodeId;
using korvane_common::TxId;

// Owns its texts; a value shares its payload with the value it was copied from.
struct WalRecord {
  struct CreateNode {
    NodeId id;
    std::vector<std::string> labels;
    bool operator==(const CreateNode&) const = default;
  };
  struct DeleteNode {
    NodeId id;
    bool operator==(const DeleteNode&) const = default;
  };
  struct CreateEdge {
    EdgeId id;
    NodeId src;
    NodeId dst;
    std::string edge_type;
    bool operator==(const CreateEdge&) const = default;
  };
  struct DeleteEdge {
    EdgeId id;
    bool operator==(const DeleteEdge&) const = default;
  };
  struct SetNodeProperty {
    NodeId id;
    std::string key;
    korvane_common::Value value;
    bool operator==(const SetNodeProperty&) const = default;
  };
  struct SetEdgeProperty {
    EdgeId id;
    std::string key;
    korvane_common::Value value;
    bool operator==(const SetEdgeProperty&) const = default;
  };
  struct Commit {
    TxId tx;
    bool operator==(const Commit&) const = default;
  };
  struct Abort {
    TxId tx;
    bool operator==(const Abort&) const = default;
  };
  struct Checkpoint {
    TxId tx;
    bool operator==(const Checkpoint&) const = default;
  };
  struct RemoveNodeProperty {
    NodeId id;
    std::string key;
    bool operator==(const RemoveNodeProperty&) const = default;
  };
  struct RemoveEdgeProperty {
    EdgeId id;
    std::string key;
    bool operator==(const RemoveEdgeProperty&) const = default;
  };
  struct AddLabel {
    NodeId id;
    std::string label;
    bool operator==(const AddLabel&) const = default;
  };
  struct RemoveLabel {
    NodeId id;
    std::string label;
    bool operator==(const RemoveLabel&) const = default;
  };
  struct FileStart {
    uint64_t sequence = 0;
    bool has_previous = false;
    uint64_t previous_sequence = 0;  // meaningful with has_previous
    uint64_t previous_size = 0;      // likewise
    uint64_t next_node_id = 0;
    uint64_t next_edge_id = 0;
    bool operator==(const FileStart&) const = default;
  };

  // The variant index written into every payload; the order is part of the file format.
  enum class Kind : uint8_t {
    CreateNode = 0, DeleteNode = 1, CreateEdge = 2, DeleteEdge = 3, SetNodeProperty = 4,
    SetEdgeProperty = 5, Commit = 6, Abort = 7, Checkpoint = 8, RemoveNodeProperty = 9,
    RemoveEdgeProperty = 10, AddLabel = 11, RemoveLabel = 12, FileStart = 13,
  };
  using Variant = std::variant<CreateNode, DeleteNode, CreateEdge, DeleteEdge, SetNodeProperty, SetEdgeProperty,
                               Commit, Abort, Checkpoint, RemoveNodeProperty, RemoveEdgeProperty, AddLabel, RemoveLabel,
                               FileStart>;

  Variant v;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, WalRecord>)
  WalRecord(T&& alt) : v(std::forward<T>(alt)) {}  // NOLINT: implicit on purpose

  Kind kind() const { return static_cast<Kind>(v.index()); }
  // Commit, Abort, Checkpoint and FileStart carry no graph change.
  bool is_marker() const {
    return kind() == Kind::Commit || kind() == Kind::Abort || kind() == Kind::Checkpoint || kind() == Kind::FileStart;
  }
  template <class T>
  const T* get() const { return std::get_if<T>(&v); }

  bool operator==(const WalRecord&) const = default;
  std::string debug() const;  // e.g. "CreateNode { id: NodeId(0), labels: [\"A\"] }"
};

// Payloads must fit the 32-bit length field.
inline constexpr uint64_t kMaxPayloadSize = std::numeric_limits<uint32_t>::max();
inline constexpr size_t kFrameOverhead = 8;  // length + checksum

// Checks what the decoder would refuse (INVALID ids, too-deep values); Error::Serialization.
korvane_common::Status validate_record(const WalRecord& record);
// Appends the payload of a record that passed validate_record. Returns false when one of its
// texts is not valid UTF-8 (the bytes are appended all the same).
bool encode_record(const WalRecord& record, ByteBuffer& out);
// Appends one whole frame. Refuses (Error::Serialization) an invalid record (see above) or
// one whose payload exceeds `max_payload`; on failure `out` is exactly as before.
korvane_common::Status append_frame(const WalRecord& record, ByteBuffer& out,
                                    uint64_t max_payload = kMaxPayloadSize);
// Appends the frame of Commit{tx}, the same bytes as append_frame gives; the one every direct
// write ends with (TxId::SYSTEM) is encoded once, not per call.
void append_commit_frame(korvane_common::TxId tx, ByteBuffer& out);

// Decodes one payload; bytes after the record are ignored. Error::Serialization on failure.
korvane_common::Result<WalRecord> decode_record(const uint8_t* data, size_t size);
// The same into an existing record (whose contents are replaced, also on failure).
korvane_common::Status decode_record_into(const uint8_t* data, size_t size, WalRecord& out);

}  // namespace korvane_adapters
