// CheckpointMetadata: the content of "checkpoint.meta", which tells recovery where to start.
//
// The file is exactly four unsigned integers in the variable-length form of codec.hpp, in this
// order, with no header, checksum or framing (at most 36 bytes; typically 12):
//
//   epoch          the epoch given to the checkpoint
//   log_sequence   the first log file that replay must read: the lowest-numbered log file
//                  that still exists among those the last recovery read (checkpoints hold no
//                  graph state, so every such file is needed)
//   timestamp_ms   wall-clock milliseconds since 1970-01-01 UTC (0 before that); never read
//                  back for a decision
//   tx_id          the transaction id given to the checkpoint
//
// It is written as "checkpoint.meta.tmp", fsynced, renamed over "checkpoint.meta" and the
// directory fsynced, so a reader sees either the old or the new file whole. Reading: bytes
// after the four numbers are ignored; fewer bytes, or a marker byte FE/FF, is
// Error::Serialization (an empty file included).
#pragma once

#include <cstddef>
#include <cstdint>

#include "adapters/storage/wal/codec.hpp"
#include "common/types/id.hpp"
#include "common/utils/error.hpp"

namespace korvane_adapters {

struct CheckpointMetadata {
  korvane_common::EpochId epoch;
  uint64_t log_sequence = 0;
  uint64_t timestamp_ms = 0;
  korvane_common::TxId tx_id;

  bool operator==(const CheckpointMetadata&) const = default;

  void encode(ByteBuffer& out) const;
  static korvane_common::Result<CheckpointMetadata> decode(const uint8_t* data, size_t size);
};

}  // namespace korvane_adapters
