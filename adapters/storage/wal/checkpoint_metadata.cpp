/*
 * Stores a checkpoint record as four varints and reads it back. Nothing in the bytes names a
 * field, so encode and decode must keep the same order.
 */
#include "adapters/storage/wal/checkpoint_metadata.hpp"

namespace korvane_adapters {

using korvane_common::EpochId;
using korvane_common::Error;
using korvane_common::fail;
using korvane_common::Result;
using korvane_common::TxId;

void CheckpointMetadata::encode(ByteBuffer& out) const {
  put_varint(out, epoch.value);
  put_varint(out, log_sequence);
  put_varint(out, timestamp_ms);
  put_varint(out, tx_id.value);
}

Result<CheckpointMetadata> CheckpointMetadata::decode(const uint8_t* data, size_t size) {
  Decoder d(data, size);
  CheckpointMetadata m;
  m.epoch = EpochId(d.varint());
  m.log_sequence = d.varint();
  m.timestamp_ms = d.varint();
  m.tx_id = TxId(d.varint());
  // One check after four reads is enough, because the decoder keeps its first error.
  if (!d.ok()) return fail(Error::serialization("checkpoint metadata: " + d.error()));
  return m;
}

}  // namespace korvane_adapters
