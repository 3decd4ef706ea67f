// WalRecovery: reads a log directory back when a database opens. It never writes a file and
// never touches the store: it returns the committed records in log order and tells the
// writer (WalManager::resume) what it found, so that nothing it dropped can come back.
//
// Files: the log files of the directory (exact names only, log_naming.hpp; other names get a
// warning and are never read), in number order, from the newest one that begins with a start
// of the log (a FileStart without a previous file, record.hpp) or from the first. Files before
// that start are left-overs of a compaction: not read, listed for the writer to remove. Given
// the cover of a graph image that the caller loaded (graph_image.hpp), and no start of the log
// after it, reading begins at the cover instead (in the covered file, at the covered offset)
// and the files below it are the left-overs; the first file after the covered one must name it
// at the covered size, or the opening fails (below). A
// checkpoint holds no graph state, so "checkpoint.meta" is not used to skip anything (one
// flipped bit there must not hide the database); a file that cannot be decoded is ignored with
// a warning. A name that is not a regular file (a FIFO, a directory) fails the opening instead
// of blocking it.
//
// Whole files: a file the writer starts begins with a FileStart naming its own number and the
// last non-empty file before it with the size that file had when the writer left it. The first
// frame of each file is checked against what was read before it; once one file has such a
// record (older logs have none), every later non-empty file must begin with one:
//
//   first frame of a file                               outcome
//   FileStart, own number, previous file as read        the file is read (the record is not
//                                                       returned)
//   FileStart naming another number                     damage at the start of the file
//   previous file missing, emptied or not last read     damage at the start of the file
//   previous file of another size (cut, grown)          damage at the start of the file
//   another record after a file that had a FileStart    damage at the start of the file
//   FileStart anywhere but at the start                 damage at that frame
//
// The part of the log before the first file read may be held by a graph image alone (the files
// it covers are removed). Where that part is not there, the state cannot be shown whole, and no
// damage is repaired that would open a graph without it: recovery fails (Error::Storage, naming
// the image and the log file) before it reads on or warns of anything:
//
//   first file read                                     failure
//   read without an image, its FileStart names a file   "graph image ... is missing: <file>
//     numbered below every log file present            follows an image covering up to ..."
//   read on top of an image, its FileStart names        "graph image ... covers up to ..., but
//     another point than the image's cover              the log after it (<file>) starts from ..."
//
// Reading one frame (the recovery tests mirror this table, case by case):
//
//   at a frame start                       outcome                           whole
//   0 bytes left                           clean end of the file             yes
//   every byte left is zero (a zero tail)  clean end of the file             yes
//   a copy cut short (below)               clean end before the frame        yes
//   1-3 bytes left (torn length)           clean end, bytes ignored          no
//   L larger than the bytes left           damage: "failed to fill whole buffer"
//   file ends inside payload or checksum   damage: "failed to fill whole buffer"
//   checksum differs                       damage: "WAL checksum mismatch"
//   checksum fine, payload undecodable     damage: Serialization error
//     (unknown kind or tag, bad boolean, bad UTF-8, short field, INVALID id, nesting > 512)
//   read failure of the file               the opening fails (Error::Io); nothing is changed
//
// The writer extends a file ahead of its frames (wal_manager.hpp), so after a crash the file
// may end in zeros; it cuts them off at a close, a rotation and its next opening. A zero tail
// is tested first, wherever a frame would start: a zero length starts no valid frame, and
// eight zero bytes would otherwise read as an empty payload with a matching CRC. Zeros with any
// other byte after them are read as frames, as in the rows below: zeros followed by frames, or
// a non-zero byte after zeros, are damage where the zeros begin. The writer copies its frames
// into the file front to back (posix_file.hpp), so a writer killed during a copy leaves the
// front of a frame with zeros after it: a frame whose checksum differs, whose last byte (the
// checksum's last) is zero, and after which every byte is zero, is such a copy cut short. Its
// record was never acknowledged; it is cut off with the zeros, quietly. A torn frame that does
// not look so (a non-zero last byte, or anything but zeros after it) is damage at that frame.
// The file's size in the result is where its zero tail (with a copy cut short) begins.
//
// Damage ends the recovery, not just its file: the state is the committed prefix before the
// damaged frame, as if the log ended there. Records after it, in its file or in later files,
// would otherwise be replayed on top of a state that lacks what the damage destroyed (a lost
// deletion bringing a node back, a commit covering half of a creation). It emits the warning
// "WAL corruption detected in {path}: {error}", and the result tells the writer where the
// good prefix ends and which later files were not read, for it to set them aside. A clean end
// goes on with the next file; "whole" is whether the file ended exactly on a frame boundary
// (only then may the writer append to it).
//
// Records, in log order (pending records carry over from one file to the next):
//
//   record               effect
//   change record        appended to pending
//   Commit               pending moves to the result, then the marker
//   Abort                pending and the marker are dropped
//   Checkpoint           pending is dropped, the marker goes to the result
//   end of the log       pending is dropped; dropped_records tells the writer to log an Abort
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "adapters/storage/wal/checkpoint_metadata.hpp"
#include "adapters/storage/wal/graph_image.hpp"
#include "adapters/storage/wal/posix_file.hpp"
#include "adapters/storage/wal/record.hpp"
#include "common/utils/error.hpp"

namespace korvane_adapters {

// One log file that recovery read.
struct RecoveredLogFile {
  std::filesystem::path path;
  std::optional<uint64_t> number;  // the number in its name (log_naming.hpp)
  bool whole = false;              // read to its end, which lies exactly on a frame boundary
  uint64_t size = 0;               // its size when it was read, up to its zero tail
  uint64_t zero_tail = 0;          // the bytes after its last frame: zeros, after a copy cut short
                                   // when there was one (the writer cuts them off)
};

// Where reading stopped at a damaged frame.
struct LogDamage {
  std::filesystem::path path;                 // the damaged file (the last entry of files)
  uint64_t good_size = 0;                     // end of its last whole, valid frame
  uint64_t file_size = 0;                     // its size when it was read
  std::vector<std::filesystem::path> unread;  // the log files after it, in order
};

struct WalRecoveryResult {
  // Committed change records, each followed later by the Commit that covers it, and the
  // Commit and Checkpoint markers where they were read. No Abort.
  std::vector<WalRecord> records;
  std::optional<CheckpointMetadata> checkpoint;
  uint64_t start_sequence = 0;  // the number of the first numbered file read (0 when none)
  // Records were left after the last Commit and discarded; a later Commit must not cover them.
  bool dropped_records = false;
  std::vector<RecoveredLogFile> files;  // in reading order, the damaged file included
  std::optional<LogDamage> damage;
  // Log files before the start of the log (left over from a compaction), in order.
  std::vector<std::filesystem::path> superseded;
  // Floors of the id counters that the start of the log carries (0 for none, and when the
  // graph image was used: its own floors hold).
  uint64_t next_node_id = 0;
  uint64_t next_edge_id = 0;
  // The graph image's cover when the log was read on top of it.
  std::optional<ImageCover> image;
  // A start of the log after the image's cover: the image is out of date (and not used).
  bool image_superseded = false;
  // Reading began at a start of the log (a FileStart naming no previous file), not on top of an
  // image: with no damage, these files hold the whole state on their own.
  bool from_log_start = false;
};

// Receives each committed record (markers included) in log order, as soon as its Commit has
// been read; it may move from the record.
using RecoveredRecordSink = std::function<void(WalRecord& record)>;

class WalRecovery {
 public:
  explicit WalRecovery(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The metadata of "checkpoint.meta"; none when the file does not exist or cannot be decoded
  // (with a warning). Error::Io when it cannot be read (or is not a regular file).
  korvane_common::Result<std::optional<CheckpointMetadata>> read_checkpoint_metadata() const;

  // Reads every log file as tabled above. Error::Io when a log file that exists cannot be
  // opened or read, or is not a regular file; damaged frames end the reading with a warning.
  korvane_common::Result<WalRecoveryResult> recover_internal(const std::optional<CheckpointMetadata>& checkpoint) const;
  // The same, handing the records to `sink` instead of collecting them (result.records stays
  // empty): only the records after the last Commit are held in memory.
  // With `image`, the cover of the graph image loaded before (graph_image.hpp): reading begins
  // at the cover, files numbered below it are superseded, and the first file after it must
  // follow the covered file at the covered size. When a start of the log lies after the cover,
  // the image is superseded instead and the log is read as without it.
  korvane_common::Result<WalRecoveryResult> recover_internal(const std::optional<CheckpointMetadata>& checkpoint,
                                                             const RecoveredRecordSink& sink,
                                                             std::optional<ImageCover> image = std::nullopt) const;

  // The same for the log as it was when it ended at `offset` bytes into the file numbered
  // `sequence` (WalManager::mark): later files and bytes are not read, so the log may go on
  // growing meanwhile. The checkpoint file is not read. Once `given_up` is set (looked at every
  // few hundred frames), the reading stops with Error::Internal.
  korvane_common::Result<WalRecoveryResult> recover_until(uint64_t sequence, uint64_t offset,
                                                          const RecoveredRecordSink& sink,
                                                          std::optional<ImageCover> image = std::nullopt,
                                                          const std::atomic<bool>* given_up = nullptr) const;

  // read_checkpoint_metadata, then recover_internal. A missing directory recovers nothing.
  korvane_common::Result<WalRecoveryResult> recover() const;
  korvane_common::Result<WalRecoveryResult> recover(const RecoveredRecordSink& sink) const;

  // Reads the next frame: a record, none at a clean end (fewer than 4 bytes left), or the
  // error of the table above (a read failure keeps its errno; damage has none).
  static korvane_common::Result<std::optional<WalRecord>> read_record(posix::SequentialReader& reader);
  // The same into an existing record: true when one was read, false at a clean end.
  static korvane_common::Result<bool> read_record_into(posix::SequentialReader& reader, WalRecord& out);

 private:
  struct End {
    uint64_t sequence;
    uint64_t offset;
  };
  korvane_common::Result<WalRecoveryResult> run(const std::optional<CheckpointMetadata>& checkpoint,
                                                const RecoveredRecordSink* sink,
                                                std::optional<End> end = std::nullopt,
                                                std::optional<ImageCover> image = std::nullopt,
                                                const std::atomic<bool>* given_up = nullptr) const;
  std::filesystem::path dir_;
};

}  // namespace korvane_adapters
