// WalManager: the write-ahead-log writer of a database at a path. It appends framed records
// (record.hpp) to the active log file of its directory, applies the durability rule, moves to
// the next file at the rotation size, and writes checkpoints ("checkpoint.meta",
// checkpoint_metadata.hpp).
//
// Writing: frames are copied into a shared mapping of the active file (posix::Mapping), which
// is allocated ahead of them in steps of kExtensionStep (posix::extend_file, then a new mapping
// from the page of the data end): no system call per call, and what is copied is in the page
// cache at once, as with write(). An fsync of the descriptor writes the mapped pages. The file
// thus ends in zeros while it is written; a close (sync()), a rotation and the next opening cut
// them off, and recovery reads zeros to the end of a file as its clean end (wal_recovery.hpp).
// A failed allocation or mapping fails the call with nothing of it copied. On a file system
// that cannot allocate ahead, the frames are written to the file instead (one write() per
// flush); a write cut short by a full disk is cut back off before the call fails.
//
// Invariants:
// - A log file only ever holds whole frames followed, after a crash, by at most one torn frame
//   (a copy cut short) and zeros allocated ahead; nothing is ever appended behind a torn frame.
//   The write buffer holds whole frames only.
// - A call that returns an error has left none of its records in the log (with one exception:
//   when its fsync, or the cut back of its rotation, fails and the file cannot be cut back to
//   before its frames either, they stay and may survive).
// - A failed fsync of the active file stops the writer: the failed
//   write-back may have lost pages of frames acknowledged earlier (the page cache then calls
//   them clean, so a later fsync succeeds without writing them), and only a reopen reads what
//   the disk really holds. So does a failed fsync of the directory (after a log file is
//   created, by the first call, a rotation or a compaction, and after a compaction's rename and
//   removals), which is never retried: the entry of the file acknowledged frames go to may be
//   off the disk while a later directory fsync succeeds.
// - The sequence only grows, and only once the new file is open. No two log files carry one
//   number: the writer appends to the highest-numbered file, or starts a number above every
//   log file present. Every file it starts begins with a FileStart (record.hpp) naming the
//   file before it and that file's size, so recovery can tell the older files are whole.
// - A failed fsync of a file or of the directory, or a file that cannot be cut back to its
//   frames (its zeros allocated ahead at a close or rotation), stops the writer: every later call (log, sync, rotation, checkpoint, compaction) fails with
//   that I/O error (nothing is acknowledged that recovery would set aside or the disk may lack)
//   until a reopen.
// - No log file is deleted except by a compaction (compact()), which replaces them all, and
//   once a graph image holds them (drop_covered()).
//
// Durability (what is guaranteed when a call returns success):
//   Every call that holds a Commit has handed its frames to the OS before it returns, so a
//   process that dies (kill -9, a crash in other code, os._exit) loses none of them; only a
//   machine crash or power loss can lose what has not been fsynced yet:
//   SyncOnCommit  a call holding a Commit is also fsynced before it returns.
//   Batch         the fsync runs on a thread of its own, the syncer: it starts one when the
//                 records no finished or running fsync covers reach max_records, or the oldest
//                 of them has waited interval_ms (a quiet log is forced then too). A call waits
//                 only when its records would pass that bound while an fsync is running: it
//                 waits for that fsync, then its own records are covered by the next. So a power
//                 loss loses at most the calls of the last interval_ms or max_records records,
//                 plus those of the fsync in progress. The syncer's first failure stops the
//                 writer as a failed fsync of a call does (below); a waiting call gets it.
//                 Without a syncer thread (none could be started, or it is being stopped) the
//                 call that passes the bound fsyncs before it returns.
//   FlushOnly     every call hands its frames to the OS; nothing is forced by logging.
//   Records logged without a Commit (log(), log_all()) may wait in the 8 KiB buffer. In every
//   mode sync(), checkpoint() and each rotation flush and fsync. What a crash loses is always a
//   suffix of the log, and recovery keeps a call's records only with their Commit, so
//   log_committed() calls are all-or-nothing.
//
// Locks: the file mutex guards the active file and is held over the writing of a whole group of
// calls, rotation included; the queue mutex and the sync mutex are each taken alone or after it
// (file, then queue; file, then sync). The syncer holds no lock over its fsync, and only tries
// the file mutex, holding no other (a call holding it may be waiting for the syncer). Every
// fsync of the active file by a call, and every closing of that file, first waits for the
// syncer's fsync to end (and takes up its failure).
// The syncer-life mutex is held over starting a stop of the syncer and joining it, never with
// another. The checkpoint mutex is always taken alone. No store lock is held by callers while
// logging.
//
// The syncer is started by the first call that needs it and ended by stop_syncer(), the
// destructor, and before a fork() (so no child inherits a writer whose thread it lacks; what it
// would have covered is fsynced by the forking thread first).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "adapters/storage/wal/checkpoint_metadata.hpp"
#include "adapters/storage/wal/codec.hpp"
#include "adapters/storage/wal/graph_image.hpp"
#include "adapters/storage/wal/posix_file.hpp"
#include "adapters/storage/wal/record.hpp"
#include "common/types/id.hpp"
#include "common/utils/error.hpp"

namespace korvane_adapters {

struct WalRecoveryResult;

struct DurabilityMode {
  enum class Kind : uint8_t { SyncOnCommit = 0, Batch = 1, FlushOnly = 2 };
  Kind kind = Kind::SyncOnCommit;
  uint64_t interval_ms = 0;  // Batch only
  uint64_t max_records = 0;  // Batch only

  static DurabilityMode sync_on_commit() { return {Kind::SyncOnCommit, 0, 0}; }
  static DurabilityMode batch(uint64_t interval_ms, uint64_t max_records) { return {Kind::Batch, interval_ms, max_records}; }
  static DurabilityMode flush_only() { return {Kind::FlushOnly, 0, 0}; }
};

// The active log file.
struct LogFile {
  posix::FileHandle file;
  std::filesystem::path path;
  uint64_t sequence = 0;
  uint64_t file_size = 0;  // bytes handed to the OS; ends on a frame boundary unless damaged
  uint64_t allocated = 0;  // the file's size: zeros past file_size, allocated ahead
  posix::Mapping window;   // maps the file from the page of file_size to `allocated`, if at all
  // The file system cannot allocate blocks ahead: frames are written to the file, not mapped.
  bool written_through = false;
  ByteBuffer buffer;       // whole frames not yet handed to the OS
  bool damaged = false;    // the writer stopped: nothing more is written to it

  uint64_t bytes_written() const { return file_size + buffer.size(); }
};

class WalManager {
  struct Passkey {};

 public:
  // What a call's frames hold (for the writer's own use).
  struct CallFrames {
    uint64_t records = 0;
    bool has_commit = false;
  };

  static constexpr uint64_t kDefaultMaxLogSize = 64ull << 20;  // 67108864
  static constexpr size_t kWriteBufferSize = 8192;
  // The active file grows ahead of its frames in steps of this many bytes.
  static constexpr uint64_t kExtensionStep = 1ull << 20;
  // Replaces the step (0: the default), for tests that make the disk fill at a given byte.
  static void set_extension_step_for_testing(uint64_t step);

  // Builds a writer with no open file; it opens the file numbered `sequence` on first use.
  // Cannot fail. Use resume() after a recovery: only it knows where the log may be appended.
  static std::shared_ptr<WalManager> open(std::filesystem::path dir, DurabilityMode durability,
                                          uint64_t max_log_size, uint64_t sequence);

  // The writer for a directory that `recovered` was read from (the directory must exist), made
  // before anything else writes there. When recovery stopped at a damaged frame, first sets
  // aside a copy of the damaged file (up to its last byte that is not zero: not the zeros
  // allocated ahead) and every later file (as "<name>.set-aside", never read
  // again) and cuts the damaged file back to its last good frame, with a warning naming them.
  // Then appends to the highest-numbered log file, under its own name, when it ends on a whole
  // frame, else starts the next number. When recovery dropped uncommitted records, logs
  // Abort(TxId::SYSTEM) and syncs before returning, so no later Commit can cover them.
  static korvane_common::Result<std::shared_ptr<WalManager>> resume(std::filesystem::path dir,
                                                                    DurabilityMode durability,
                                                                    uint64_t max_log_size,
                                                                    const WalRecoveryResult& recovered);

  // `first_path`, when given, is the name of the existing file numbered `sequence`.
  WalManager(Passkey, std::filesystem::path dir, DurabilityMode durability, uint64_t max_log_size,
             uint64_t sequence, std::optional<std::filesystem::path> first_path);
  WalManager(const WalManager&) = delete;
  WalManager& operator=(const WalManager&) = delete;
  // Hands buffered frames to the OS (errors ignored) and closes the file, without fsync.
  ~WalManager();

  // Opens the file numbered sequence() when none is active. Error::Io.
  korvane_common::Status ensure_active_log();

  // Appends one record and applies the durability rule; may rotate. Error::Io for a failed
  // write or sync, Error::Serialization for a record that cannot be framed (too large,
  // INVALID id, value nested too deep) - refused before anything is written.
  // Group commit: a call's frames are encoded before the file lock is taken (a call that finds
  // the lock free, nobody queued and the file open encodes them into the file's buffer instead,
  // with no copy in between); calls that arrive while another holds it are queued in arrival order, and the next of them to take the lock
  // appends every queued call as one: one copy, one durability step (a sync when the group
  // holds a Commit in SyncOnCommit or reaches the Batch rule), one rotation check. Each call
  // returns once its group is done, with the group's outcome: a failed write or sync fails every
  // call of the group and takes all of its frames back, as for one call. So every call is at
  // least as durable as it would be alone, and the log holds the calls in the order they queued.
  korvane_common::Status log(const WalRecord& record);
  // Appends the records as one unit: one buffer write, one durability step.
  korvane_common::Status log_all(std::span<const WalRecord> records);
  // log_all of the records followed by WalRecord::Commit{tx}.
  korvane_common::Status log_committed(std::span<const WalRecord> records, korvane_common::TxId tx);

  // Whether a call appending `records` records with a Commit now would wait for an fsync under
  // the durability rule (in Batch: the bound would pass while the syncer's fsync runs, or there
  // is no syncer). A hint for callers choosing how to wait (read without the file lock, so
  // another call may change the answer at once); a rotation is not foreseen.
  bool commit_would_sync(uint64_t records) const;

  // Ends the syncer thread, once the fsync it was asked for or is running has ended; a later
  // call that needs it starts another. (The records it did not cover stay for the next sync.)
  // True when one was running.
  bool stop_syncer();
  // Waits until the syncer has no fsync asked for or running (for tests).
  void settle_for_testing();
  // Calls waiting for the syncer's fsync to end (for tests that make one wait).
  size_t calls_waiting_for_syncer_for_testing() const;
  // Replaces the monotonic milliseconds the Batch rule reads (nullptr: the system's clock). The
  // syncer's own wait still sleeps in real time. Only tests call this, with no writer running.
  static void set_clock_for_testing(uint64_t (*clock)());

  // Flushes and fsyncs the active file. Error::Io.
  korvane_common::Status sync();
  // Seals the active file (flush, fsync) and moves to the next number. Error::Io.
  korvane_common::Status rotate();
  // Logs WalRecord::Checkpoint{tx}, syncs and writes "checkpoint.meta" (its log_sequence is the
  // first numbered log file). Deletes nothing. Errors of log() and Error::Io.
  korvane_common::Status checkpoint(korvane_common::TxId tx, korvane_common::EpochId epoch);

  // Compaction: replaces every log file by one that holds the live graph, when the log has
  // grown much larger than that. `source` hands each record of the graph to its argument (change
  // records only; an error from either side stops the compaction). The new file, numbered above
  // every file present, is written as "compaction.tmp": FileStart (the start of the log, with the
  // id floors next_node_id / next_edge_id, so that ids of elements deleted before are never
  // handed out again), the records, Commit{tx} and Checkpoint{tx}; then it is fsynced, renamed
  // to its log name, the directory fsynced (from here on recovery reads only it), the older
  // files removed, and the writer appends to the new file. A crash at any step leaves either
  // the old log or the new one whole; the next opening removes what is left of the other.
  // Error::Io; before the rename nothing is changed, after it a failure to continue in the new
  // file stops the writer (as a torn write does).
  using RecordSink = std::function<korvane_common::Status(const WalRecord&)>;
  using RecordSource = std::function<korvane_common::Status(const RecordSink&)>;
  // True once compacted; false, with nothing changed, when the new file would exceed max_size.
  // The graph `source` gives is the state the whole log leaves: no call may log meanwhile.
  korvane_common::Result<bool> compact(uint64_t next_node_id, uint64_t next_edge_id, korvane_common::TxId tx,
                                       uint64_t max_size, const RecordSource& source);

  // Compaction while calls go on logging. mark() tells where the log ends now (the end of the
  // frames handed to the OS, which lies between calls). compact_from() then writes the graph
  // that the log up to the mark leaves (read by the caller, say by replaying the log up to it,
  // WalRecovery::recover_until), as compact() does, followed by a copy of every frame logged
  // after the mark; the copy is brought up to date without the file lock, and only its last
  // part, the fsync, the rename and the switch to the new file hold the file lock (the pause of
  // concurrent calls; the longest so far is longest_compaction_pause_us()). The old files are removed after
  // that, without the lock; one left behind by a crash or a failure is superseded by the new
  // file and removed by the next opening. The new file is forced out in steps as it is written
  // (posix::StepWriteOut), so that the fsync held under the file lock has little left. With
  // `given_up`, the compaction stops before its rename once that is set (between chunks of what
  // it copies), leaving everything as it was: a close that replaces its work need not wait for it.
  struct LogMark {
    uint64_t sequence = 0;
    uint64_t offset = 0;
  };
  korvane_common::Result<LogMark> mark();
  korvane_common::Result<bool> compact_from(const LogMark& mark, uint64_t next_node_id, uint64_t next_edge_id,
                                            korvane_common::TxId tx, uint64_t max_size, const RecordSource& source,
                                            const std::atomic<bool>* given_up = nullptr);
  uint64_t longest_compaction_pause_us() const { return longest_pause_us_.load(); }

  // Bytes in the directory's log files.
  uint64_t log_size() const;
  // About that, kept by the writer without a look at the directory (what it wrote, plus the
  // files it found when it began).
  uint64_t logged_bytes() const { return logged_bytes_.load(); }
  // Called with the number of each compaction step as it is reached (1: the temporary file is
  // written, not yet synced, 2: it is synced, 3: renamed and the directory synced, 4: the first
  // old file is removed, 5: all are; 6: the graph is written, before the copy of what was logged
  // behind it); a crash test ends the process there. nullptr: none.
  static void set_compaction_step_hook_for_testing(void (*hook)(int step));
  // Calls the hook above; the steps of writing a graph image are 11: its temporary file is
  // written, not yet synced, 12: synced, 13: renamed and the directory synced, 14: the first
  // covered log file is removed, 15: all are; 10: its temporary file is begun. The database
  // reaches 7 as a compaction or image while open begins to rebuild its graph, 8 once it has.
  static void reached_step(int step);

  // Once a graph image covering the log up to `cover` is durable (graph_image.hpp): when the
  // active file is the covered one, seals it and moves to the next number (whose FileStart,
  // naming it at the covered size, is written and fsynced at once), then removes every log file
  // numbered up to the cover and syncs the directory. Error::Io; a file left behind is
  // superseded by the image and removed by the next opening.
  korvane_common::Status drop_covered(const ImageCover& cover);
  // A cover for a graph image taken while calls go on logging: rotates, and returns the end of
  // the file sealed, so that the next file's FileStart names exactly that point and a later
  // drop_covered() leaves the file being written alone. Error::Io (a failed seal stops the
  // writer as a rotation's does).
  korvane_common::Result<LogMark> rotate_for_cover();

  // The directory's log files in replay order (list_log_files, log_naming.hpp).
  std::vector<std::filesystem::path> log_files() const;
  // The number in a log file's name ("wal_00000007.log", "wal_+7.log", "wal_7.log" -> 7), or none.
  static std::optional<uint64_t> sequence_from_path(const std::filesystem::path& path);

  // Calls encoded and waiting for the file lock (for tests that make a group form).
  size_t queued_calls_for_testing() const;

  struct ActiveLogInfo {
    std::filesystem::path path;
    uint64_t sequence = 0;
    uint64_t bytes_written = 0;
  };
  std::optional<ActiveLogInfo> active_log() const;
  uint64_t sequence() const { return sequence_.load(); }
  uint64_t record_count() const { return record_count_.load(); }
  // Records logged that no finished fsync covers.
  uint64_t records_since_sync() const;
  std::optional<korvane_common::EpochId> last_checkpoint() const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  // A call waiting in the queue: its encoded frames, filled in by the call that writes it.
  struct PendingCall : CallFrames {
    const ByteBuffer* frames = nullptr;
    bool done = false;              // guarded by file_mutex_
    korvane_common::Status status;  // guarded by file_mutex_
  };
  korvane_common::Status append(std::span<const WalRecord> records, const WalRecord* trailer);
  korvane_common::Status append_group_locked(std::span<PendingCall* const> group);
  // Writes the group's frames, in the buffer from `call_start` on, and takes the durability step
  // for them: one flush or fsync, one rotation check. File mutex held, file writable.
  korvane_common::Status write_group_locked(LogFile& f, uint64_t call_start, const CallFrames& group);
  // The Batch rule: whether `records` more records now would pass the bound. Exact with the file
  // mutex held (what it reads changes only under it); a hint without it.
  bool batch_bound_passed_locked(uint64_t records) const;
  // The Batch durability step of a group whose frames are in the buffer (file mutex held).
  korvane_common::Status batch_step_locked(LogFile& f, uint64_t call_start, uint64_t count);
  // Asks the syncer for an fsync of the active file covering every record handed to the OS;
  // false when there is no syncer to ask. Both mutexes held; no fsync asked for or running.
  bool ask_syncer_locked(std::unique_lock<std::mutex>& sync_lock);
  // Starts the syncer when none runs; false when none can be (being stopped, no thread to be
  // had). Both mutexes held.
  bool start_syncer_locked();
  void syncer_main(uint64_t generation);
  // Waits for the syncer's fsync to end and takes up a failure it met: the writer stops.
  // File mutex held; returns that failure.
  korvane_common::Status join_syncer_fsync_locked();
  korvane_common::Status take_syncer_failure_locked(std::unique_lock<std::mutex>& sync_lock);
  korvane_common::Result<LogFile> open_log_file(uint64_t sequence);
  // Fails with broken_ once the writer is stopped; else opens a file when none is active.
  korvane_common::Status writable_locked();
  // Stops the writer with `error` (every later call fails with it until a reopen); returns it.
  korvane_common::Error stop_locked(korvane_common::Error error);
  // Hands the buffer to the OS, all of it or nothing. `call_start` is the stream offset of the
  // failing call's first frame; on a failure that call's frames are dropped.
  korvane_common::Status flush_locked(LogFile& f, std::optional<uint64_t> call_start);
  // Drops a failed call's frames from call_start: from the buffer, or from the file when the
  // file can be cut back there.
  void drop_failed_call(LogFile& f, std::optional<uint64_t> call_start);
  korvane_common::Status fsync_locked(LogFile& f, std::optional<uint64_t> call_start);
  // Flushes, then (with `cut`: a close, a rotation) cuts the file back to its frames, then fsyncs.
  korvane_common::Status seal_locked(LogFile& f, std::optional<uint64_t> call_start, bool cut = false);
  // Allocates and maps the file so that the bytes up to `end` can be copied in.
  korvane_common::Status make_room_locked(LogFile& f, uint64_t end);
  // Cuts off the zeros allocated after the frames; a failure stops the writer.
  korvane_common::Status cut_locked(LogFile& f);
  korvane_common::Status switch_file_locked();
  korvane_common::Status write_checkpoint_metadata(korvane_common::TxId tx, korvane_common::EpochId epoch);
  // Copies the frames logged from `from` up to `to` (FileStart frames left out) to the end of
  // `out`, whose size `size` grows by what is copied, forced out in steps by `write_out`.
  // Error::Internal once `given_up` is set (looked at between chunks).
  korvane_common::Status copy_frames(LogMark& from, const LogMark& to, int out, uint64_t& size,
                                     posix::StepWriteOut& write_out, const std::atomic<bool>* given_up) const;
  LogMark end_locked() const;
  std::filesystem::path path_of(uint64_t sequence) const;
  void mark_synced();
  uint64_t first_log_sequence() const;

  const std::filesystem::path dir_;
  const DurabilityMode durability_;
  const uint64_t max_log_size_;
  const uint64_t first_sequence_;                       // the number resume chose
  const std::optional<std::filesystem::path> first_path_;  // that file's own name, when it exists

  mutable std::mutex file_mutex_;
  std::optional<LogFile> active_log_;  // guarded by file_mutex_
  std::vector<PendingCall*> group_;    // the calls being written; guarded by file_mutex_

  // Calls waiting for the file lock, in arrival order; taken alone or after the file mutex.
  mutable std::mutex queue_mutex_;
  std::vector<PendingCall*> queue_;  // guarded by queue_mutex_
  std::atomic<size_t> queued_{0};    // queue_.size(), written under queue_mutex_

  // Repair state, guarded by file_mutex_. A failed fsync or truncate can leave the active file
  // holding more than its acknowledged frames, or the disk lacking some of them; these say how
  // far the file is trusted and what the next call must do before writing.
  //   call_start (the argument of flush_locked and friends): the file offset of the failing
  //       call's first frame. Bytes from there on belong to a call that reports failure, so a
  //       repair cuts them off; frames before it were acknowledged and always stay.
  //   LogFile.damaged: the writer stopped (a failed fsync, a file that could not be cut back):
  //       nothing more is written to the file; every later call fails with broken_ until a
  //       reopen reads what the disk holds. Frames still buffered are dropped: none of them
  //       was committed.
  //   broken_: the error of a file that could not be cut back or of a failed fsync of a
  //       file or the directory; every later call fails with it.
  //   previous_: the last non-empty file before the active one and the size it was left with,
  //       which the FileStart of the next file names (none: the next file starts the log).
  // Invariant: reading the log from the start yields exactly the acknowledged calls, in order:
  // every byte a failed call left behind is cut off or ends a damaged file that is never
  // written again.
  struct PreviousFile {
    uint64_t sequence = 0;
    uint64_t size = 0;
  };
  std::optional<korvane_common::Error> broken_;
  std::optional<PreviousFile> previous_;

  std::atomic<uint64_t> record_count_{0};
  std::atomic<uint64_t> logged_bytes_{0};
  std::atomic<uint64_t> longest_pause_us_{0};
  std::atomic<uint64_t> sequence_;

  // What fsyncs cover, in records counted as record_count_ counts them, and the syncer's state;
  // guarded by sync_mutex_, except the three atomics: `covered` and `first_uncovered_ms` are
  // written with both mutexes held, `handed` by the writer with the file mutex held, so a call
  // holding the file mutex reads all three exactly without the sync mutex (the syncer reads
  // them under it). A call takes the sync mutex only for a change the syncer must act on: an
  // fsync to ask for or wait for, or the first record after `covered` logged or handed over.
  // covered <= handed <= record_count_; durable <= covered.
  struct SyncState {
    std::atomic<uint64_t> handed{0};   // records handed to the OS (the rest wait in the buffer)
    std::atomic<uint64_t> covered{0};  // records a finished, running or asked-for fsync covers
    uint64_t durable = 0;              // records a finished fsync covers
    std::atomic<uint64_t> first_uncovered_ms{0};  // when the first record after `covered` was logged
    int fd = -1;            // the file of the asked-for or running fsync
    uint64_t target = 0;    // the records it covers
    bool asked = false;
    bool running = false;
    std::optional<korvane_common::Error> failure;  // the syncer's failed fsync, not yet taken up
    std::atomic<bool> failed{false};  // failure.has_value(), so a call looks without the lock
    uint64_t generation = 0;  // the number of the last syncer started
    uint64_t stopped = 0;     // syncers numbered up to this end
    bool stopping = false;    // a stop is joining the syncer: none is started meanwhile
    size_t waiting = 0;       // calls waiting for its fsync to end
    std::unique_ptr<std::thread> thread;
  };
  mutable std::mutex sync_mutex_;
  std::condition_variable sync_wake_;  // the syncer waits on it
  std::condition_variable sync_done_;  // calls wait on it for the syncer's fsync to end
  SyncState sync_;
  std::mutex syncer_life_mutex_;

  mutable std::mutex checkpoint_mutex_;
  std::optional<korvane_common::EpochId> last_checkpoint_;  // guarded by checkpoint_mutex_
};

}  // namespace korvane_adapters
