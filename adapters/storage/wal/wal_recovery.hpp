// WalRecovery: reads a log directory back when a database opens. It never writes a file and
// never touches the store: it returns the committed records in log order and tells the
// writer (WalManager::resume) what it found, so that nothing it dropped can come back.
//
// Files: every entry whose extension is exactly "log", in byte order of the names. A file's
// number is "wal_" + decimal in its stem, any other name counts as 0; files numbered below the
// start (the checkpoint's log_sequence, else 0) are skipped.
//
// Reading one frame (the recovery tests mirror this table, case by case):
//
//   at a frame start                       outcome                         rest of file  whole
//   0 bytes left                           clean end                       -             yes
//   1-3 bytes left (torn length)           clean end, bytes ignored        -             no
//   L larger than the bytes left           I/O "failed to fill whole buffer" ignored      no
//   file ends inside payload or checksum   I/O "failed to fill whole buffer" ignored      no
//   checksum differs                       "WAL checksum mismatch"         ignored       no
//   checksum fine, payload undecodable     Serialization error             ignored       no
//     (unknown kind or tag, bad boolean, bad UTF-8, short field, INVALID id, nesting > 512)
//   read failure                           I/O error                       ignored       no
//
// Every error outcome emits the warning "WAL corruption detected in {path}: {error}" and ends
// that file only; reading goes on with the next file. "whole" is whether the file ended
// exactly on a frame boundary: only then may the writer append to it.
//
// Records, in log order (pending records carry over from one file to the next):
//
//   record               effect
//   change record        appended to pending
//   Commit               pending moves to the result, then the marker
//   Abort                pending and the marker are dropped
//   Checkpoint           pending is dropped, the marker goes to the result
//   end of the last file pending is dropped; dropped_records tells the writer to log an Abort
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "adapters/storage/wal/checkpoint_metadata.hpp"
#include "adapters/storage/wal/posix_file.hpp"
#include "adapters/storage/wal/record.hpp"
#include "common/utils/error.hpp"

namespace korvane_adapters {

// One log file that recovery opened.
struct RecoveredLogFile {
  std::filesystem::path path;
  uint64_t sequence = 0;  // the reader's number (0 for names without one)
  bool whole = false;     // read to its end, which lies exactly on a frame boundary
};

struct WalRecoveryResult {
  // Committed change records, each followed later by the Commit that covers it, and the
  // Commit and Checkpoint markers where they were read. No Abort.
  std::vector<WalRecord> records;
  std::optional<CheckpointMetadata> checkpoint;
  uint64_t start_sequence = 0;  // files numbered below this were not read
  // Records were left after the last Commit and discarded; a later Commit must not cover them.
  bool dropped_records = false;
  std::vector<RecoveredLogFile> files;  // in reading order
};

// Receives each committed record (markers included) in log order, as soon as its Commit has
// been read; it may move from the record.
using RecoveredRecordSink = std::function<void(WalRecord& record)>;

class WalRecovery {
 public:
  explicit WalRecovery(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The metadata of "checkpoint.meta"; none when the file does not exist. Error::Io when it
  // cannot be read, Error::Serialization when it cannot be decoded.
  korvane_common::Result<std::optional<CheckpointMetadata>> read_checkpoint_metadata() const;

  // Reads the log files from the checkpoint's log_sequence onwards. Error::Io only when a file
  // that exists cannot be opened; damaged frames end their file with a warning instead.
  korvane_common::Result<WalRecoveryResult> recover_internal(const std::optional<CheckpointMetadata>& checkpoint) const;
  // The same, handing the records to `sink` instead of collecting them (result.records stays
  // empty): only the records after the last Commit are held in memory.
  korvane_common::Result<WalRecoveryResult> recover_internal(const std::optional<CheckpointMetadata>& checkpoint,
                                                             const RecoveredRecordSink& sink) const;

  // read_checkpoint_metadata, then recover_internal. A missing directory recovers nothing.
  korvane_common::Result<WalRecoveryResult> recover() const;
  korvane_common::Result<WalRecoveryResult> recover(const RecoveredRecordSink& sink) const;

  // Reads the next frame: a record, none at a clean end (fewer than 4 bytes left), or the
  // error of the table above.
  static korvane_common::Result<std::optional<WalRecord>> read_record(posix::SequentialReader& reader);
  // The same into an existing record: true when one was read, false at a clean end.
  static korvane_common::Result<bool> read_record_into(posix::SequentialReader& reader, WalRecord& out);

 private:
  korvane_common::Result<WalRecoveryResult> run(const std::optional<CheckpointMetadata>& checkpoint,
                                                const RecoveredRecordSink* sink) const;
  std::filesystem::path dir_;
};

}  // namespace korvane_adapters
