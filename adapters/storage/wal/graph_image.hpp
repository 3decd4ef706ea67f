// The graph image: the live graph written whole at one epoch, so that an opening loads it in
// bulk and replays only the log records after it.
//
// File "graph.image" in the log directory, written as "graph.image.tmp" (forced out to the disk a
// MiB at a time as it is written, so that its fsync has little left), fsynced, renamed into
// place and the directory fsynced; only then may the log files it covers be removed.
//
//   magic    8 bytes "KVGRAPH\x01"
//   blocks   back to back; each is
//              kind      1 byte
//              length    u32 little-endian (L)
//              payload   L bytes
//              checksum  CRC-32 (crc32.hpp) of kind, length and payload, u32 little-endian
//
// Integers are the log's unsigned varints (codec.hpp), values and texts its Value and text
// encodings. Blocks come in this order, with nothing after End, and nothing in a block after its
// last field (a field added by a newer format is refused, never read past):
//
//   kind  block    payload
//   1     Header   format (2, or 1), covered log file number, covered offset in it, next node
//                  id, next edge id
//   2     Nodes    count, then per node: id gap (id - previous id - 1; the first gap is the id
//                  itself), label count, label indices, property count, (key index, value)...
//   3     Edges    count, then per edge: id gap (as for nodes), source id, target id, type
//                  index, property count, (key index, value)...
//   6     Degrees  (format 2 only) count, then per node in id order, continuing from the last
//                  block: the number of edges leaving it, the number reaching it
//   4     Names    label count, labels; edge type count, types; key count, keys (texts)
//   5     End      node total, edge total
//
// Blocks come in the order of the table: Header, Nodes..., Edges..., Degrees..., Names, End. So
// ids ascend strictly through all Nodes blocks, and likewise through all Edges blocks. A block
// holds about 1 MiB. Format 2 adds the Degrees blocks, one pair per node in all, each side
// summing to the edge total; they come after the edges (the writer counts as it goes) but are
// read before them, so that a loader gives every adjacency list its room at once. Format 1
// images (no Degrees blocks) are read as they always were.
//
// Rules:
// - The image is the state that the log leaves at its cover: every record in the log files up
//   to the file numbered `sequence`, up to `offset` bytes into it. The log files after the cover
//   begin with a FileStart naming that file and offset as their predecessor, so recovery reads
//   them on top of the image (wal_recovery.hpp); log files numbered below the cover, and the
//   covered bytes of the covered file, are never read again and may be removed.
// - The next ids are the floors of the id counters, so ids of deleted elements are never handed
//   out again.
// - Reading checks every block's checksum and the structure before anything is handed on. Any
//   fault (a checksum, a short or overlong file or block, a block out of order, an index or an edge end
//   that names nothing, ids not ascending, totals that differ) makes the whole image damaged:
//   it is never loaded in part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/storage/wal/codec.hpp"
#include "adapters/storage/wal/posix_file.hpp"
#include "common/types/value.hpp"
#include "common/utils/error.hpp"

namespace korvane_adapters {

inline constexpr std::string_view kGraphImageFileName = "graph.image";
inline constexpr std::string_view kGraphImageTmpFileName = "graph.image.tmp";
// The format written; format 1 is still read.
inline constexpr uint64_t kGraphImageFormat = 2;

// Where the log stood when the image was taken.
struct ImageCover {
  uint64_t sequence = 0;
  uint64_t offset = 0;
  bool operator==(const ImageCover&) const = default;
};

struct GraphImageInfo {
  uint64_t format = 0;
  ImageCover cover;
  uint64_t next_node_id = 0;
  uint64_t next_edge_id = 0;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  std::vector<std::string> labels;
  std::vector<std::string> edge_types;
  std::vector<std::string> keys;
};

// A property as written: its key text and value.
struct ImagePropertyRef {
  std::string_view key;
  const korvane_common::Value* value;
};

// Writes "graph.image.tmp" block by block; finish() puts it in place. A writer destroyed
// unfinished removes its temporary file.
class GraphImageWriter {
 public:
  // `format` 1 writes an image as the first writers did (tests of the reading of old images).
  static korvane_common::Result<std::unique_ptr<GraphImageWriter>> begin(std::filesystem::path dir, ImageCover cover,
                                                                        uint64_t next_node_id, uint64_t next_edge_id,
                                                                        uint64_t format = kGraphImageFormat);
  GraphImageWriter(const GraphImageWriter&) = delete;
  GraphImageWriter& operator=(const GraphImageWriter&) = delete;
  ~GraphImageWriter();

  // Nodes in ascending id order, then edges in ascending id order; Error::Internal otherwise,
  // Error::Serialization for a text that is not UTF-8 or a value nested too deep, Error::Io.
  korvane_common::Status node(uint64_t id, std::span<const std::string_view> labels,
                              std::span<const ImagePropertyRef> properties);
  korvane_common::Status edge(uint64_t id, uint64_t src, uint64_t dst, std::string_view type,
                              std::span<const ImagePropertyRef> properties);
  // Names and End, fsync, rename to "graph.image", directory fsync. Error::Io.
  korvane_common::Status finish();

  uint64_t bytes_written() const { return size_; }

 private:
  struct Names;
  GraphImageWriter(std::filesystem::path dir, posix::FileHandle file, uint64_t format);
  // A node's place among the nodes written (SIZE_MAX for none); the first call builds the table.
  size_t position(uint64_t node);
  void count_ends(uint64_t src, uint64_t dst);
  korvane_common::Status write_degrees();
  korvane_common::Status put_properties(std::span<const ImagePropertyRef> properties);
  korvane_common::Status start_element(uint8_t kind, uint64_t id, uint64_t& last, bool& any);
  korvane_common::Status end_element();
  korvane_common::Status seal_block();
  korvane_common::Status write_block(uint8_t kind, const ByteBuffer& payload);
  // The frame handed to write_block last is checksummed and written on a thread of its own while
  // the caller builds the next block (on the caller's thread when no thread is to be had), so
  // the file is written in order, one block behind. Waits for it and takes up its outcome.
  korvane_common::Status wait_for_write();

  std::filesystem::path dir_;
  posix::FileHandle file_;
  std::unique_ptr<Names> names_;
  ByteBuffer block_;  // elements of the open block (its count goes in front when sealed)
  ByteBuffer frame_;
  ByteBuffer writing_;                           // the frame being written
  std::future<korvane_common::Status> written_;  // its outcome, while it is being written
  posix::StepWriteOut write_out_;                // used by the block being written only
  uint8_t block_kind_ = 0;
  uint64_t block_count_ = 0;
  uint64_t last_node_ = 0, last_edge_ = 0;
  bool any_node_ = false, any_edge_ = false;
  uint64_t nodes_ = 0, edges_ = 0;
  uint64_t size_ = 0;
  size_t element_start_ = 0;
  bool finished_ = false;
  uint64_t format_;
  // Format 2: the node ids written, and each node's edges out and in, by place.
  std::vector<uint64_t> node_ids_;
  std::vector<uint32_t> by_id_;  // place by id, when ids are dense enough
  bool by_id_ready_ = false;
  std::vector<uint32_t> out_, in_;
};

// A property as read: its key index (into GraphImageInfo::keys) and value.
struct ImageProperty {
  uint32_t key = 0;
  korvane_common::Value value;
};

// Receives an image: begin() once (names and totals), then every node in id order, then
// degrees() once, then every edge in id order. The spans are valid for one call; values may be
// moved from.
class GraphImageVisitor {
 public:
  virtual ~GraphImageVisitor() = default;
  virtual korvane_common::Status begin(const GraphImageInfo& info) = 0;
  virtual void node(uint64_t id, std::span<const uint32_t> labels, std::span<ImageProperty> properties) = 0;
  // Every node id (ascending) with the number of edges to come that leave it and that reach it:
  // what a loader needs to give each adjacency list its room before the first edge.
  virtual void degrees(std::span<const uint64_t> /*nodes*/, std::span<const uint32_t> /*out*/,
                       std::span<const uint32_t> /*in*/) {}
  virtual void edge(uint64_t id, uint64_t src, uint64_t dst, uint32_t type, std::span<ImageProperty> properties) = 0;
  // Asked before each block is decoded and every thousand elements or so: true stops the
  // reading with Error::Internal (the caller no longer wants the graph, say a close that
  // replaces the work it was read for).
  virtual bool given_up() const { return false; }
};

// The image of `dir`, handed to `visitor`; none when there is no "graph.image". A damaged image
// is Error::Storage (corruption, naming the file) before the visitor hears of anything but
// begin(); a decoding fault found later (a node's value that does not decode, or any fault in
// the edges, which are all checked before the first is handed on) also fails, after the nodes
// were handed on, so the caller discards what it built. Error::Io when it cannot be read;
// an error from begin() is returned as it is, and a reading the visitor gave up is
// Error::Internal. The file is read a block at a time, once to check every checksum (a large one
// in a few ranges on threads of their own) and once to decode, so it is never held whole.
korvane_common::Result<std::optional<GraphImageInfo>> read_graph_image(const std::filesystem::path& dir,
                                                                      GraphImageVisitor& visitor);

// The cover named by the image's header block, when the file begins with a whole header (its
// checksum fine), whatever the rest holds; none otherwise.
std::optional<ImageCover> graph_image_cover(const std::filesystem::path& dir);

}  // namespace korvane_adapters
