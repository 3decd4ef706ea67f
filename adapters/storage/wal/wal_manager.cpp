#include "adapters/storage/wal/wal_manager.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "adapters/storage/wal/log_naming.hpp"
#include "adapters/storage/wal/wal_recovery.hpp"
#include "common/utils/log.hpp"

namespace korvane_adapters {

using korvane_common::EpochId;
using korvane_common::Error;
using korvane_common::fail;
using korvane_common::LogLevel;
using korvane_common::Result;
using korvane_common::Status;
using korvane_common::TxId;
namespace fs = std::filesystem;

namespace {

// The end of the last whole frame within the first `limit` bytes of a buffer of frames.
size_t last_frame_boundary(const ByteBuffer& buf, size_t limit) {
  size_t pos = 0;
  while (pos + 4 <= buf.size()) {
    size_t next = pos + kFrameOverhead + load_le32(buf.data() + pos);
    if (next > limit) break;
    pos = next;
  }
  return pos;
}

// Milliseconds on the monotonic clock. The coarse clock is read in a few nanoseconds, which
// matters once per logged call; its few milliseconds of resolution do not for batching.
uint64_t monotonic_ms() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Buffers above this are given back after a call, so one huge record does not pin its memory.
constexpr size_t kKeepBufferCapacity = 1 << 20;

}  // namespace

// ---- construction ----

WalManager::WalManager(Passkey, fs::path dir, DurabilityMode durability, uint64_t max_log_size, uint64_t sequence,
                       uint64_t replay_start)
    : dir_(std::move(dir)),
      durability_(durability),
      max_log_size_(max_log_size),
      replay_start_(replay_start),
      sequence_(sequence),
      last_sync_ms_(monotonic_ms()) {}

std::shared_ptr<WalManager> WalManager::open(fs::path dir, DurabilityMode durability, uint64_t max_log_size,
                                             uint64_t sequence) {
  return std::make_shared<WalManager>(Passkey{}, std::move(dir), durability, max_log_size, sequence, 0);
}

Result<std::shared_ptr<WalManager>> WalManager::resume(fs::path dir, DurabilityMode durability,
                                                       uint64_t max_log_size, const WalRecoveryResult& recovered) {
  // Continue in the highest-numbered file, but never in one below the replay start (the next
  // recovery would skip it) and never behind a damaged tail (frames after it are unreadable).
  const uint64_t start = recovered.start_sequence;
  std::optional<uint64_t> highest;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!has_log_extension(it->path())) continue;
    if (auto s = writer_sequence(it->path())) highest = std::max(highest.value_or(0), *s);
  }
  uint64_t sequence = start;
  if (highest && *highest >= start) {
    sequence = *highest;
    fs::path target = dir / log_file_name(sequence);
    std::error_code exists_ec;
    if (fs::exists(target, exists_ec) || exists_ec) {
      auto read = std::find_if(recovered.files.begin(), recovered.files.end(),
                               [&](const RecoveredLogFile& f) { return f.path.filename() == target.filename(); });
      bool whole = read != recovered.files.end() && read->whole;
      if (!whole) {
        if (sequence == UINT64_MAX) return fail(Error::internal("WAL sequence exhausted"));
        ++sequence;
      }
    }
  }

  auto wal = std::make_shared<WalManager>(Passkey{}, std::move(dir), durability, max_log_size, sequence, start);
  if (auto s = wal->ensure_active_log(); !s) return fail(s.error());
  if (recovered.dropped_records) {
    if (auto s = wal->log(WalRecord::Abort{TxId::SYSTEM}); !s) return fail(s.error());
    if (auto s = wal->sync(); !s) return fail(s.error());
  }
  return wal;
}

WalManager::~WalManager() {
  std::lock_guard lock(file_mutex_);
  if (!active_log_) return;
  if (active_log_->damaged && !active_log_->buffer.empty()) (void)switch_file_locked();
  if (active_log_ && !active_log_->damaged) (void)flush_locked(*active_log_, std::nullopt);
}

// ---- files ----

Result<LogFile> WalManager::open_log_file(uint64_t sequence) {
  fs::path path = dir_ / log_file_name(sequence);
  bool created = false;
  auto file = posix::open_append(path, created);
  if (!file) return fail(file.error());
  // A new file is only found again after a crash if its directory entry is durable too.
  if (created || dir_sync_pending_) {
    if (auto s = posix::sync_directory(dir_); !s) {
      dir_sync_pending_ = true;
      return fail(s.error());
    }
    dir_sync_pending_ = false;
  }
  auto size = posix::file_size(file->fd());
  if (!size) return fail(size.error());
  LogFile log;
  log.file = std::move(*file);
  log.path = std::move(path);
  log.sequence = sequence;
  log.file_size = *size;
  return log;
}

Status WalManager::ensure_active_log() {
  std::lock_guard lock(file_mutex_);
  if (active_log_) return {};
  auto file = open_log_file(sequence_.load());
  if (!file) return fail(file.error());
  active_log_.emplace(std::move(*file));
  return {};
}

Status WalManager::writable_locked() {
  if (!active_log_) {
    auto file = open_log_file(sequence_.load());
    if (!file) return fail(file.error());
    active_log_.emplace(std::move(*file));
  }
  if (active_log_->damaged) {
    if (auto s = switch_file_locked(); !s) return s;
  }
  if (need_abort_) {
    // Frames of a failed call reached the old file without their Commit; this Abort keeps a
    // later Commit from covering them.
    (void)append_frame(WalRecord::Abort{TxId::SYSTEM}, active_log_->buffer);
    need_abort_ = false;
  }
  return {};
}

Status WalManager::switch_file_locked() {
  LogFile& old = *active_log_;
  if (old.sequence == UINT64_MAX) return fail(Error::internal("WAL sequence exhausted"));
  uint64_t next = old.sequence + 1;
  auto fresh = open_log_file(next);
  if (!fresh) return fail(fresh.error());
  // Frames still buffered for a damaged file move on with the writer.
  if (old.damaged) std::swap(fresh->buffer, old.buffer);
  active_log_.emplace(std::move(*fresh));
  sequence_.store(next);
  return {};
}

// ---- writing ----

void WalManager::repair_partial_write(LogFile& f, size_t done, std::optional<uint64_t> call_start) {
  const size_t size = f.buffer.size();
  // Frames before call_pos were acknowledged earlier and stay; the failing call's are dropped.
  const size_t call_pos =
      call_start && *call_start >= f.file_size ? static_cast<size_t>(*call_start - f.file_size) : size;
  const size_t whole = last_frame_boundary(f.buffer, done);
  const size_t keep = std::min(whole, call_pos);
  if (done == keep || posix::truncate_fd(f.file.fd(), f.file_size + keep)) {
    f.file_size += keep;
    f.buffer.truncate(call_pos);
    f.buffer.erase_front(keep);
    return;
  }
  // The torn bytes cannot be cut off: leave this file for the next number.
  f.damaged = true;
  if (whole > call_pos) need_abort_ = true;
  f.file_size += done;
  f.buffer.truncate(call_pos);
  f.buffer.erase_front(keep);
}

Status WalManager::flush_locked(LogFile& f, std::optional<uint64_t> call_start) {
  if (f.buffer.empty()) return {};
  size_t done = 0;
  auto s = posix::write_all(f.file.fd(), f.buffer.data(), f.buffer.size(), done);
  if (!s) {
    repair_partial_write(f, done, call_start);
    return s;
  }
  f.file_size += f.buffer.size();
  f.buffer.clear();
  return {};
}

Status WalManager::fsync_locked(LogFile& f, std::optional<uint64_t> call_start) {
  auto s = posix::fsync_fd(f.file.fd());
  if (!s && call_start && *call_start < f.file_size) {
    // The call is reported failed, so take its frames back out when the file allows it.
    if (posix::truncate_fd(f.file.fd(), *call_start)) f.file_size = *call_start;
  }
  return s;
}

Status WalManager::seal_locked(LogFile& f, std::optional<uint64_t> call_start) {
  if (auto s = flush_locked(f, call_start); !s) return s;
  return fsync_locked(f, call_start);
}

void WalManager::mark_synced() {
  records_since_sync_.store(0);
  std::lock_guard time_lock(sync_time_mutex_);  // file mutex held by the caller
  last_sync_ms_ = monotonic_ms();
}

Status WalManager::append_locked(std::span<const WalRecord> records, const WalRecord* trailer) {
  if (auto s = writable_locked(); !s) return s;
  if (!active_log_) return fail(Error::internal("WAL writer not available"));
  LogFile& f = *active_log_;

  // Whole frames into the buffer first; a refused record leaves nothing behind.
  const size_t mark = f.buffer.size();
  const uint64_t call_start = f.file_size + mark;
  bool has_commit = false;
  for (const WalRecord& r : records) {
    if (auto s = append_frame(r, f.buffer); !s) {
      f.buffer.truncate(mark);
      f.buffer.shrink_if_above(kKeepBufferCapacity);
      return s;
    }
    has_commit |= r.kind() == WalRecord::Kind::Commit;
  }
  if (trailer) {
    if (auto s = append_frame(*trailer, f.buffer); !s) {
      f.buffer.truncate(mark);
      return s;
    }
    has_commit |= trailer->kind() == WalRecord::Kind::Commit;
  }
  const uint64_t count = records.size() + (trailer ? 1 : 0);
  const uint64_t since = records_since_sync_.load() + count;

  bool sync = false;
  bool flush = false;
  switch (durability_.kind) {
    case DurabilityMode::Kind::FlushOnly:
      flush = true;
      break;
    case DurabilityMode::Kind::SyncOnCommit:
      sync = has_commit;
      break;
    case DurabilityMode::Kind::Batch: {
      uint64_t elapsed_ms;
      {
        std::lock_guard time_lock(sync_time_mutex_);  // file mutex, then sync-time mutex
        uint64_t now = monotonic_ms();
        elapsed_ms = now > last_sync_ms_ ? now - last_sync_ms_ : 0;  // 0 if the clock went back
      }
      sync = since >= durability_.max_records || elapsed_ms >= durability_.interval_ms;
      break;
    }
  }
  flush |= f.buffer.size() >= kWriteBufferSize;

  if (sync) {
    if (auto s = seal_locked(f, call_start); !s) return s;
  } else if (flush) {
    if (auto s = flush_locked(f, call_start); !s) return s;
  }
  // The old file must be whole and durable before anything goes to the next one: a failure
  // here fails this call (its frames are taken back), while a file that cannot be opened
  // only postpones the rotation to the next call.
  const bool rotate = f.bytes_written() >= max_log_size_;
  if (rotate && !sync) {
    if (auto s = seal_locked(f, call_start); !s) return s;
  }
  record_count_.fetch_add(count);
  if (sync || rotate) {
    mark_synced();
  } else {
    records_since_sync_.fetch_add(count);
  }
  f.buffer.shrink_if_above(kKeepBufferCapacity);
  if (rotate) {
    if (auto s = switch_file_locked(); !s) {
      log_event(LogLevel::Warn, "Failed to rotate WAL: " + s.error().to_string());
    }
  }
  return {};
}

Status WalManager::log(const WalRecord& record) {
  std::lock_guard lock(file_mutex_);
  return append_locked(std::span<const WalRecord>(&record, 1), nullptr);
}

Status WalManager::log_all(std::span<const WalRecord> records) {
  std::lock_guard lock(file_mutex_);
  return append_locked(records, nullptr);
}

Status WalManager::log_committed(std::span<const WalRecord> records, TxId tx) {
  const WalRecord commit = WalRecord::Commit{tx};
  std::lock_guard lock(file_mutex_);
  return append_locked(records, &commit);
}

Status WalManager::sync() {
  std::lock_guard lock(file_mutex_);
  if (active_log_) {
    if (auto s = writable_locked(); !s) return s;
    if (auto s = seal_locked(*active_log_, std::nullopt); !s) return s;
  }
  mark_synced();
  return {};
}

Status WalManager::rotate() {
  std::lock_guard lock(file_mutex_);
  if (auto s = writable_locked(); !s) return s;
  if (auto s = seal_locked(*active_log_, std::nullopt); !s) return s;
  mark_synced();
  return switch_file_locked();
}

// ---- checkpoints ----

uint64_t WalManager::replay_start_sequence() const {
  // The lowest-numbered file that replay reads: while checkpoints hold no graph state, every
  // file from the replay start onwards is still needed.
  std::optional<uint64_t> lowest;
  for (const fs::path& p : log_files()) {
    auto s = sequence_from_path(p);
    if (s && *s >= replay_start_) lowest = std::min(lowest.value_or(UINT64_MAX), *s);
  }
  return lowest.value_or(sequence_.load());
}

Status WalManager::checkpoint(TxId tx, EpochId epoch) {
  if (auto s = log(WalRecord::Checkpoint{tx}); !s) return s;
  if (auto s = sync(); !s) return s;

  CheckpointMetadata meta;
  {
    // Held alone; it also keeps two checkpoints from writing the temporary file at once.
    std::lock_guard lock(checkpoint_mutex_);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    meta = CheckpointMetadata{epoch, replay_start_sequence(), ms > 0 ? static_cast<uint64_t>(ms) : 0, tx};
    ByteBuffer bytes;
    meta.encode(bytes);

    fs::path tmp = dir_ / kCheckpointTmpFileName;
    auto file = posix::create_truncate(tmp);
    if (!file) return fail(file.error());
    size_t written = 0;
    if (auto s = posix::write_all(file->fd(), bytes.data(), bytes.size(), written); !s) return s;
    if (auto s = posix::fsync_fd(file->fd()); !s) return s;
    file->close();
    if (auto s = posix::rename_file(tmp, dir_ / kCheckpointFileName); !s) return s;
    if (auto s = posix::sync_directory(dir_); !s) return s;
    last_checkpoint_ = epoch;
  }

  std::optional<EpochId> last;
  {
    std::lock_guard lock(checkpoint_mutex_);
    last = last_checkpoint_;
  }
  if (!last) return {};
  // Only files that replay skips may go; the rest of the rule keeps the active file and the
  // two before it, and files numbered at or above the checkpoint's epoch.
  std::vector<fs::path> files = log_files();
  const uint64_t current = sequence_.load();
  for (const fs::path& p : files) {
    auto s = sequence_from_path(p);
    if (!s) continue;
    if (*s < meta.log_sequence && *s < last->value && *s < current && current - *s > 2) {
      std::error_code ec;
      fs::remove(p, ec);  // a file that cannot be deleted is simply kept
    }
  }
  return {};
}

// ---- listing ----

std::optional<uint64_t> WalManager::sequence_from_path(const fs::path& path) { return writer_sequence(path); }

std::vector<fs::path> WalManager::log_files() const {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (has_log_extension(it->path())) out.push_back(it->path());
  }
  std::stable_sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    auto sa = sequence_from_path(a), sb = sequence_from_path(b);
    if (!sb) return false;
    if (!sa) return true;
    return *sa < *sb;
  });
  return out;
}

std::optional<WalManager::ActiveLogInfo> WalManager::active_log() const {
  std::lock_guard lock(file_mutex_);
  if (!active_log_) return std::nullopt;
  return ActiveLogInfo{active_log_->path, active_log_->sequence, active_log_->bytes_written()};
}

std::optional<EpochId> WalManager::last_checkpoint() const {
  std::lock_guard lock(checkpoint_mutex_);
  return last_checkpoint_;
}

}  // namespace korvane_adapters
