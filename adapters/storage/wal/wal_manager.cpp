#include "adapters/storage/wal/wal_manager.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "adapters/storage/wal/crc32.hpp"
#include "adapters/storage/wal/log_naming.hpp"
#include "adapters/storage/wal/wal_recovery.hpp"
#include "common/utils/log.hpp"
#include "common/utils/thread_start.hpp"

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

// Milliseconds on the monotonic clock. The coarse clock is read in a few nanoseconds, which
// matters once per logged call; its few milliseconds of resolution do not for batching.
uint64_t monotonic_ms() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

std::atomic<uint64_t (*)()> g_clock{nullptr};

uint64_t now_ms() {
  uint64_t (*clock)() = g_clock.load(std::memory_order_relaxed);
  return clock ? clock() : monotonic_ms();
}

// Buffers above this are given back after a call, so one huge record does not pin its memory.
constexpr size_t kKeepBufferCapacity = 1 << 20;

// The writers of the process, so that a fork() can end their syncers first: a child holds a
// copy of each writer but none of its threads. Allocated once and never destroyed.
struct Writers {
  std::mutex mutex;  // held from before a fork until after it, in both processes
  std::vector<WalManager*> all;
};

Writers& writers() {
  static Writers* w = [] {
    auto* made = new Writers;
    ::pthread_atfork(
        [] {
          writers().mutex.lock();
          // What the syncer would have forced is forced now, so the bound holds across the fork.
          for (WalManager* w : writers().all) {
            if (w->stop_syncer() && w->records_since_sync() > 0) (void)w->sync();
          }
        },
        [] { writers().mutex.unlock(); }, [] { writers().mutex.unlock(); });
    return made;
  }();
  return *w;
}

}  // namespace

// ---- construction ----

WalManager::WalManager(Passkey, fs::path dir, DurabilityMode durability, uint64_t max_log_size, uint64_t sequence,
                       std::optional<fs::path> first_path)
    : dir_(std::move(dir)),
      durability_(durability),
      max_log_size_(max_log_size),
      first_sequence_(sequence),
      first_path_(std::move(first_path)),
      sequence_(sequence) {
  Writers& all = writers();
  std::lock_guard lock(all.mutex);
  all.all.push_back(this);
}

std::shared_ptr<WalManager> WalManager::open(fs::path dir, DurabilityMode durability, uint64_t max_log_size,
                                             uint64_t sequence) {
  return std::make_shared<WalManager>(Passkey{}, std::move(dir), durability, max_log_size, sequence, std::nullopt);
}

namespace {

// The n-th name for setting `path` aside, which no scan reads as a log file:
// "<name>.set-aside", then "<name>.set-aside.2", ...
fs::path set_aside_name(const fs::path& path, uint64_t n) {
  const std::string base = path.filename().string() + std::string(kSetAsideSuffix);
  return path.parent_path() / (n == 1 ? base : base + "." + std::to_string(n));
}

bool name_taken(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The first such name that nothing has yet.
fs::path set_aside_path(const fs::path& path) {
  for (uint64_t n = 1;; ++n) {
    if (fs::path candidate = set_aside_name(path, n); !name_taken(candidate)) return candidate;
  }
}

// Sets aside a copy of the first `size` bytes of the damaged file, once: a copy an earlier
// opening made of the same damage (its repair failed, or a crash stopped it) is kept as it is
// when whole, and replaced when cut short, since the new copy holds all it held. A set-aside
// file with other bytes (an older repair of other damage) is never touched; the copy takes the
// next free name.
Result<fs::path> set_aside_copy(const fs::path& damaged, uint64_t size) {
  for (uint64_t n = 1;; ++n) {
    const fs::path candidate = set_aside_name(damaged, n);
    if (name_taken(candidate)) {
      auto prefix = posix::prefix_size_of(candidate, damaged, size);
      if (!prefix) return fail(prefix.error());
      if (!*prefix) continue;
      if (**prefix == size) return candidate;
      std::error_code ec;
      fs::remove(candidate, ec);
      if (ec) return fail(Error::io_errno(ec.value(), candidate.string()));
    }
    if (auto s = posix::copy_file_prefix(damaged, candidate, size); !s) return fail(s.error());
    return candidate;
  }
}

// The end of the last byte of the first `size` bytes of `path` that is not zero (0 when all are):
// what follows is the zeros the writer allocated ahead, which a copy need not hold.
Result<uint64_t> end_of_bytes(const fs::path& path, uint64_t size) {
  auto file = posix::open_read(path);
  if (!file) return fail(file.error());
  constexpr size_t kStep = 64 << 10;
  std::vector<uint8_t> buf(kStep);
  for (uint64_t end = size; end > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kStep, end));
    auto got = posix::read_at(file->fd(), buf.data(), n, end - n);
    if (!got) return fail(std::move(got.error()).at_path(path.string()));
    if (*got != n) return fail(posix::unexpected_eof().at_path(path.string()));
    for (size_t i = n; i-- > 0;) {
      if (buf[i] != 0) return end - n + i + 1;
    }
    end -= n;
  }
  return uint64_t{0};
}

// Takes the damaged part of the log out of reading, so that the next recovery replays exactly
// the prefix this one did and then what the writer appends: one full copy of the damaged file
// and every later file are set aside (nothing is deleted), then the damaged file is cut back to
// its last good frame. The cut comes last and everything before it is made durable first: a crash
// in between leaves the damage in place, and the next opening sets aside again.
Status set_aside_damage(const fs::path& dir, const LogDamage& damage) {
  // The copy holds the file's bytes, not the zeros allocated ahead of them (up to 1 MiB a copy).
  auto bytes = end_of_bytes(damage.path, damage.file_size);
  if (!bytes) return fail(bytes.error());
  auto made = set_aside_copy(damage.path, std::max(*bytes, damage.good_size));
  if (!made) return fail(made.error());
  const fs::path& copy = *made;
  std::string moved;
  for (const fs::path& later : damage.unread) {
    const fs::path target = set_aside_path(later);
    if (auto s = posix::rename_file(later, target); !s) return s;
    moved += (moved.empty() ? "" : ", ") + korvane_common::quoted(target.string());
  }
  if (auto s = posix::sync_directory(dir); !s) return s;
  {
    bool created = false;
    auto file = posix::open_append(damage.path, created);
    if (!file) return fail(file.error());
    if (auto s = posix::truncate_fd(file->fd(), damage.good_size); !s)
      return fail(std::move(s.error()).at_path(damage.path.string()));
    if (auto s = posix::fsync_fd(file->fd()); !s) return fail(std::move(s.error()).at_path(damage.path.string()));
  }
  std::string message = "Set aside the damaged WAL file " + korvane_common::quoted(damage.path.string()) +
                        " as " + korvane_common::quoted(copy.string()) + " and cut it back to its last good frame (" +
                        std::to_string(damage.good_size) + " of " + std::to_string(damage.file_size) + " bytes)";
  if (!moved.empty()) message += "; set aside the later files, unread, as " + moved;
  log_event(LogLevel::Warn, message);
  return {};
}

}  // namespace

Result<std::shared_ptr<WalManager>> WalManager::resume(fs::path dir, DurabilityMode durability,
                                                       uint64_t max_log_size, const WalRecoveryResult& recovered) {
  if (recovered.damage) {
    if (auto s = set_aside_damage(dir, *recovered.damage); !s) return fail(s.error());
  }
  // Zeros the writer had allocated ahead of its frames (it was not closed): cut off, so that
  // the file is appended to at the end of its frames. Not forced: a zero tail is no damage.
  for (const RecoveredLogFile& f : recovered.files) {
    if (f.zero_tail == 0) continue;
    bool created = false;
    auto file = posix::open_append(f.path, created);
    if (!file) return fail(file.error());
    if (auto s = posix::truncate_fd(file->fd(), f.size); !s) return fail(std::move(s.error()).at_path(f.path.string()));
  }
  // Continue in the last numbered file that recovery read, under its own name, when it ends on
  // a whole frame (a damaged file does once cut back); else start the number after it. Every
  // file after it was either read (so it is not after it) or set aside, so no second file of
  // an existing number is ever made.
  uint64_t sequence = 0;
  std::optional<fs::path> path;
  for (auto it = recovered.files.rbegin(); it != recovered.files.rend(); ++it) {
    if (!it->number) continue;
    const bool whole = it->whole || (recovered.damage && recovered.damage->path == it->path);
    if (whole) {
      sequence = *it->number;
      path = it->path;
    } else {
      if (*it->number == UINT64_MAX) return fail(Error::internal("WAL sequence exhausted"));
      sequence = *it->number + 1;
    }
    break;
  }
  // The file a new one follows: the last non-empty file before it, at its size now.
  std::optional<PreviousFile> previous;
  for (const RecoveredLogFile& f : recovered.files) {
    if (!f.number || (path && f.path == *path)) continue;
    const uint64_t size = recovered.damage && recovered.damage->path == f.path ? recovered.damage->good_size : f.size;
    if (size > 0) previous = PreviousFile{*f.number, size};
  }
  // The file a new one follows when the image covers every file read so far; a new number is
  // always above the covered file, whose older numbers are superseded.
  if (recovered.image && !path && sequence <= recovered.image->sequence) {
    if (recovered.image->sequence == UINT64_MAX) return fail(Error::internal("WAL sequence exhausted"));
    sequence = recovered.image->sequence + 1;
  }
  if (!previous && recovered.image) {
    bool any = false;
    for (const RecoveredLogFile& f : recovered.files) any |= f.number && !(path && f.path == *path) && f.size > 0;
    if (!any) previous = PreviousFile{recovered.image->sequence, recovered.image->offset};
  }
  {
    // An image that stopped before its rename, or one a later compaction replaced.
    std::error_code ec;
    fs::remove(dir / kGraphImageTmpFileName, ec);
    if (recovered.image_superseded && fs::remove(dir / kGraphImageFileName, ec)) {
      log_event(LogLevel::Info, "Removed the graph image that a compaction had replaced");
    }
  }
  {
    // A compaction that stopped before its rename: the old log is whole and stays.
    std::error_code ec;
    if (fs::remove(dir / kCompactionTmpFileName, ec)) {
      log_event(LogLevel::Info, "Removed the unfinished WAL compaction " +
                                    korvane_common::quoted((dir / kCompactionTmpFileName).string()));
    }
  }
  if (!recovered.superseded.empty()) {
    // A compaction wrote the new start of the log but stopped before removing the old files.
    for (const fs::path& old : recovered.superseded) {
      std::error_code ec;
      fs::remove(old, ec);
      if (ec) return fail(Error::io_errno(ec.value(), old.string()));
    }
    if (auto s = posix::sync_directory(dir); !s) return fail(s.error());
    log_event(LogLevel::Info, "Removed " + std::to_string(recovered.superseded.size()) +
                                  " WAL files that a compaction had replaced");
  }

  auto wal = std::make_shared<WalManager>(Passkey{}, std::move(dir), durability, max_log_size, sequence, std::move(path));
  wal->previous_ = previous;
  wal->logged_bytes_.store(wal->log_size());
  if (auto s = wal->ensure_active_log(); !s) return fail(s.error());
  // The file appended to may be one whose directory entry an earlier writer failed to force (it
  // then stopped): forced now, before anything is acknowledged into it.
  if (auto s = posix::sync_directory(wal->dir_); !s) return fail(s.error());
  if (recovered.dropped_records) {
    if (auto s = wal->log(WalRecord::Abort{TxId::SYSTEM}); !s) return fail(s.error());
    if (auto s = wal->sync(); !s) return fail(s.error());
  }
  return wal;
}

WalManager::~WalManager() {
  {
    Writers& all = writers();
    std::lock_guard lock(all.mutex);
    std::erase(all.all, this);
  }
  stop_syncer();
  std::lock_guard lock(file_mutex_);
  if (active_log_) {
    std::unique_lock sync_lock(sync_mutex_);
    (void)take_syncer_failure_locked(sync_lock);
  }
  if (!active_log_ || active_log_->damaged) return;
  if (flush_locked(*active_log_, std::nullopt)) (void)cut_locked(*active_log_);
}

// ---- files ----

Result<LogFile> WalManager::open_log_file(uint64_t sequence) {
  fs::path path = path_of(sequence);
  bool created = false;
  auto file = posix::open_append(path, created);
  if (!file) return fail(file.error());
  // A new file is only found again after a crash if its directory entry is durable too.
  if (created) {
    if (auto s = posix::sync_directory(dir_); !s) return fail(stop_locked(s.error()));
  }
  auto size = posix::file_size(file->fd());
  if (!size) return fail(std::move(size.error()).at_path(path.string()));
  LogFile log;
  log.file = std::move(*file);
  log.path = std::move(path);
  log.sequence = sequence;
  log.file_size = log.allocated = *size;
  if (*size == 0) {
    // Goes out with the first frames of the file; recovery checks it against the file before.
    WalRecord::FileStart start{sequence, previous_.has_value(), 0, 0, 0, 0};
    if (previous_) {
      start.previous_sequence = previous_->sequence;
      start.previous_size = previous_->size;
    }
    if (auto s = append_frame(start, log.buffer); !s) return fail(s.error());
  }
  return log;
}

Status WalManager::ensure_active_log() {
  std::lock_guard lock(file_mutex_);
  if (broken_) return fail(*broken_);
  if (active_log_) return {};
  auto file = open_log_file(sequence_.load());
  if (!file) return fail(file.error());
  active_log_.emplace(std::move(*file));
  return {};
}

Status WalManager::writable_locked() {
  // The file may end in a torn frame, or the disk may lack what an fsync failed to write (of a
  // file or of the directory): anything acknowledged now could be set aside or missing at the
  // next recovery, so nothing more is written until a reopen reads what is there.
  if (broken_) return fail(*broken_);
  if (!active_log_) {
    auto file = open_log_file(sequence_.load());
    if (!file) return fail(file.error());
    active_log_.emplace(std::move(*file));
  }
  // Looked at without the sync mutex: it is taken only when the syncer has failed.
  if (sync_.failed.load(std::memory_order_acquire)) {
    std::unique_lock sync_lock(sync_mutex_);
    if (auto s = take_syncer_failure_locked(sync_lock); !s) return s;
  }
  return {};
}

Error WalManager::stop_locked(Error error) {
  // What the disk holds is unknown (a failed directory fsync may leave entries off it that a
  // later fsync, then succeeding, does not write again): as after a failed fsync of a file,
  // only a reopen knows, so nothing more is acknowledged, nor written by the destructor.
  if (active_log_) {
    active_log_->damaged = true;
    active_log_->buffer.clear();
  }
  broken_ = error;
  return error;
}

Status WalManager::switch_file_locked() {
  LogFile& old = *active_log_;
  // The next number is above every log file present, so no second file of a number is made.
  uint64_t next = old.sequence;
  for (const LogFileEntry& e : list_log_files(dir_)) {
    if (e.number) next = std::max(next, *e.number);
  }
  if (next == UINT64_MAX) return fail(Error::internal("WAL sequence exhausted"));
  ++next;
  if (old.file_size > 0) previous_ = PreviousFile{old.sequence, old.file_size};
  auto fresh = open_log_file(next);
  if (!fresh) return fail(fresh.error());
  active_log_.emplace(std::move(*fresh));
  sequence_.store(next);
  return {};
}

// ---- writing ----

void WalManager::drop_failed_call(LogFile& f, std::optional<uint64_t> call_start) {
  if (!call_start) return;
  if (*call_start >= f.file_size) {
    // Still buffered. Frames buffered before the call were acknowledged earlier and stay.
    f.buffer.truncate(static_cast<size_t>(*call_start - f.file_size));
    return;
  }
  // Copied into the file: cut back to before them when the file allows it.
  f.window.reset();
  if (posix::truncate_fd(f.file.fd(), *call_start)) f.file_size = f.allocated = *call_start;
}

namespace {

std::atomic<uint64_t> g_extension_step{WalManager::kExtensionStep};

}  // namespace

void WalManager::set_extension_step_for_testing(uint64_t step) {
  g_extension_step.store(step == 0 ? kExtensionStep : step);
}

Status WalManager::make_room_locked(LogFile& f, uint64_t end) {
  if (f.written_through || f.window.covers(f.file_size, end)) return {};
  const int fd = f.file.fd();
  if (end > f.allocated) {
    const uint64_t step = g_extension_step.load(std::memory_order_relaxed);
    const uint64_t ahead = end + (step - end % step) % step;
    auto s = posix::extend_file(fd, f.allocated, ahead);
    if (!s && ahead > end) {
      // A nearly full disk may still hold what this call needs.
      const int os_errno = s.error().as_io().os_errno;
      if (os_errno == ENOSPC || os_errno == EFBIG) s = posix::extend_file(fd, f.allocated, end);
      if (s && *s) f.allocated = end;
    } else if (s && *s) {
      f.allocated = ahead;
    }
    if (!s) return fail(std::move(s.error()));
    if (!*s) {
      f.written_through = true;  // nothing allocated: the frames are written from now on
      return {};
    }
  }
  // From the page of the first byte to write to the end of what is allocated: never a page
  // past the end of the file. (Cutting the log file under a running writer is outside what it
  // allows: the directory is locked while it runs.)
  const uint64_t from = f.file_size - f.file_size % posix::Mapping::page_size();
  auto window = posix::Mapping::map(fd, from, static_cast<size_t>(f.allocated - from));
  if (!window) return fail(window.error());
  f.window = std::move(*window);
  return {};
}

Status WalManager::flush_locked(LogFile& f, std::optional<uint64_t> call_start) {
  if (f.buffer.empty()) return {};
  // Copied into a shared mapping of the file, allocated ahead: no system call per call. Either
  // every byte is placed or none is (the failure is in the allocation or the mapping).
  const uint64_t end = f.file_size + f.buffer.size();
  if (auto s = make_room_locked(f, end); !s) {
    drop_failed_call(f, call_start);
    return fail(std::move(s.error()).at_path(f.path.string()));
  }
  if (f.written_through) {
    // The descriptor appends, and nothing lies past the frames.
    size_t written = 0;
    if (auto s = posix::write_all(f.file.fd(), f.buffer.data(), f.buffer.size(), written); !s) {
      Error error = std::move(s.error()).at_path(f.path.string());
      // A full disk takes part of a write: the file is cut back to its frames, or the writer
      // stops, since nothing may follow a torn frame.
      if (written > 0 && !posix::truncate_fd(f.file.fd(), f.file_size)) return fail(stop_locked(std::move(error)));
      drop_failed_call(f, call_start);
      return fail(std::move(error));
    }
    f.allocated = end;
  } else {
    posix::place_bytes(f.file.fd(), f.window.at(f.file_size), f.buffer.data(), f.buffer.size(), f.file_size);
  }
  f.file_size = end;
  f.buffer.clear();
  return {};
}

Status WalManager::cut_locked(LogFile& f) {
  if (f.allocated <= f.file_size) return {};
  f.window.reset();
  if (auto s = posix::truncate_fd(f.file.fd(), f.file_size); !s) {
    // The file keeps its zeros: as after any repair that fails, nothing more is written until a
    // reopen, which reads them as the end of the log and cuts them off.
    return fail(stop_locked(std::move(s.error()).at_path(f.path.string())));
  }
  f.allocated = f.file_size;
  return {};
}

Status WalManager::fsync_locked(LogFile& f, std::optional<uint64_t> call_start) {
  // After the syncer's: its failure stops the writer before this one could report success.
  if (auto s = join_syncer_fsync_locked(); !s) return s;
  auto s = posix::fsync_fd(f.file.fd());
  if (s) return s;
  drop_failed_call(f, call_start);  // reported failed
  // A failed write-back may have dropped pages of frames acknowledged earlier while the page
  // cache marks them clean, so a later fsync that succeeds proves nothing: what is on the disk
  // is unknown until a reopen reads it. Nothing more is acknowledged, as after a torn write.
  Error error = std::move(s.error()).at_path(f.path.string());
  f.damaged = true;
  broken_ = error;
  f.buffer.clear();
  return fail(std::move(error));
}

Status WalManager::seal_locked(LogFile& f, std::optional<uint64_t> call_start, bool cut) {
  if (auto s = flush_locked(f, call_start); !s) return s;
  if (cut) {
    if (auto s = cut_locked(f); !s) {
      drop_failed_call(f, call_start);
      return s;
    }
  }
  return fsync_locked(f, call_start);
}

void WalManager::mark_synced() {
  std::lock_guard sync_lock(sync_mutex_);  // file mutex held by the caller
  const uint64_t all = record_count_.load();
  sync_.handed.store(all, std::memory_order_relaxed);
  sync_.covered.store(all, std::memory_order_relaxed);
  sync_.durable = all;
}

// ---- the syncer ----

bool WalManager::batch_bound_passed_locked(uint64_t records) const {
  const uint64_t uncovered = record_count_.load(std::memory_order_relaxed) - sync_.covered.load(std::memory_order_relaxed);
  if (uncovered + records >= durability_.max_records) return true;
  if (uncovered == 0) return durability_.interval_ms == 0;
  const uint64_t now = now_ms();
  const uint64_t first = sync_.first_uncovered_ms.load(std::memory_order_relaxed);
  const uint64_t waited = now > first ? now - first : 0;  // 0 if the clock went back
  return waited >= durability_.interval_ms;
}

bool WalManager::start_syncer_locked() {
  if (sync_.stopping) return false;
  if (sync_.thread) return true;
  auto thread = std::make_unique<std::thread>();  // first: nothing may fail once the thread runs
  std::optional<std::thread> started =
      korvane_common::try_start_thread([this, generation = sync_.generation + 1] { syncer_main(generation); });
  if (!started) return false;  // no thread to be had: the calls fsync themselves
  *thread = std::move(*started);
  sync_.thread = std::move(thread);
  ++sync_.generation;
  (void)::pthread_setname_np(sync_.thread->native_handle(), "korvane-syncer");  // as tools list threads
  return true;
}

bool WalManager::ask_syncer_locked(std::unique_lock<std::mutex>&) {
  if (sync_.stopping || !sync_.thread) return false;
  sync_.fd = active_log_->file.fd();
  sync_.target = sync_.handed.load(std::memory_order_relaxed);
  sync_.covered.store(sync_.target, std::memory_order_relaxed);
  sync_.asked = true;
  sync_wake_.notify_one();
  return true;
}

void WalManager::syncer_main(uint64_t generation) {
  std::unique_lock lock(sync_mutex_);
  for (;;) {
    if (sync_.asked) {
      const int fd = sync_.fd;
      const uint64_t target = sync_.target;
      sync_.asked = false;
      sync_.running = true;
      lock.unlock();
      // The file stays open meanwhile: every closing of it waits for this fsync to end.
      auto s = posix::fsync_fd(fd);
      lock.lock();
      sync_.running = false;
      if (s) {
        sync_.durable = std::max(sync_.durable, target);
      } else if (!sync_.failure) {
        sync_.failure = std::move(s.error());
        sync_.failed.store(true, std::memory_order_release);
      }
      sync_done_.notify_all();
      continue;
    }
    if (sync_.stopped >= generation) return;
    if (sync_.handed.load(std::memory_order_relaxed) <= sync_.covered.load(std::memory_order_relaxed) || sync_.failure) {
      sync_wake_.wait(lock);
      continue;
    }
    // A quiet log: its oldest record handed over is forced once it has waited interval_ms.
    const uint64_t now = now_ms();
    const uint64_t first = sync_.first_uncovered_ms.load(std::memory_order_relaxed);
    const uint64_t due = first > UINT64_MAX - durability_.interval_ms ? UINT64_MAX : first + durability_.interval_ms;
    if (now < due) {
      constexpr uint64_t kLongestWaitMs = 60 * 1000;
      sync_wake_.wait_for(lock, std::chrono::milliseconds(std::min(due - now, kLongestWaitMs)));
      continue;
    }
    // The file mutex is only tried: a call holding it may be waiting for this thread.
    lock.unlock();
    std::unique_lock file_lock(file_mutex_, std::try_to_lock);
    lock.lock();
    if (!file_lock.owns_lock()) {
      sync_wake_.wait_for(lock, std::chrono::milliseconds(1));  // a call asking wakes it at once
      continue;
    }
    if (sync_.asked || sync_.failure || sync_.handed.load() <= sync_.covered.load() || !batch_bound_passed_locked(0)) continue;
    if (!active_log_ || active_log_->damaged) {
      sync_.covered.store(sync_.handed.load());  // the writer is stopped: nothing more is acknowledged
      continue;
    }
    (void)ask_syncer_locked(lock);
    if (sync_.covered.load() < record_count_.load()) sync_.first_uncovered_ms.store(now_ms());
  }
}

Status WalManager::take_syncer_failure_locked(std::unique_lock<std::mutex>&) {
  if (!sync_.failure) return {};
  Error error = std::move(*sync_.failure);
  sync_.failure.reset();
  sync_.failed.store(false, std::memory_order_relaxed);
  if (active_log_) error = std::move(error).at_path(active_log_->path.string());
  // As for a failed fsync of a call (fsync_locked): nothing more is acknowledged.
  if (!broken_) stop_locked(std::move(error));
  return fail(*broken_);
}

Status WalManager::join_syncer_fsync_locked() {
  std::unique_lock sync_lock(sync_mutex_);
  sync_done_.wait(sync_lock, [&] { return !sync_.asked && !sync_.running; });
  return take_syncer_failure_locked(sync_lock);
}

bool WalManager::stop_syncer() {
  std::lock_guard life(syncer_life_mutex_);
  std::unique_ptr<std::thread> thread;
  {
    std::lock_guard sync_lock(sync_mutex_);
    if (!sync_.thread) return false;
    thread = std::move(sync_.thread);
    sync_.stopped = sync_.generation;
    sync_.stopping = true;
    sync_wake_.notify_all();
  }
  thread->join();  // after the fsync it was asked for
  std::lock_guard sync_lock(sync_mutex_);
  sync_.stopping = false;
  return true;
}

void WalManager::settle_for_testing() {
  std::unique_lock sync_lock(sync_mutex_);
  sync_done_.wait(sync_lock, [&] { return !sync_.asked && !sync_.running; });
}

size_t WalManager::calls_waiting_for_syncer_for_testing() const {
  std::lock_guard sync_lock(sync_mutex_);
  return sync_.waiting;
}

void WalManager::set_clock_for_testing(uint64_t (*clock)()) { g_clock.store(clock); }

uint64_t WalManager::records_since_sync() const {
  std::lock_guard sync_lock(sync_mutex_);
  return record_count_.load() - sync_.durable;
}

namespace {

// Each thread encodes its calls here, before it takes the file lock; the buffer is reused.
ByteBuffer& encoding_buffer() {
  thread_local ByteBuffer buffer;
  return buffer;
}

// Appends the frames of a call's records and trailer to `out`, counting them into `call`; a
// refused record leaves `out` as it was.
Status encode_call(std::span<const WalRecord> records, const WalRecord* trailer, ByteBuffer& out,
                   WalManager::CallFrames& call) {
  const size_t start = out.size();
  for (const WalRecord& r : records) {
    if (auto s = append_frame(r, out); !s) {
      out.truncate(start);
      return s;
    }
    call.has_commit |= r.kind() == WalRecord::Kind::Commit;
  }
  if (trailer) {
    if (trailer->kind() == WalRecord::Kind::Commit) {
      append_commit_frame(std::get<WalRecord::Commit>(trailer->v).tx, out);
      call.has_commit = true;
    } else if (auto s = append_frame(*trailer, out); !s) {
      out.truncate(start);
      return s;
    }
  }
  call.records = records.size() + (trailer ? 1 : 0);
  return {};
}

}  // namespace

Status WalManager::append(std::span<const WalRecord> records, const WalRecord* trailer) {
  // Alone, with the file open: a call that finds the file free and nobody queued encodes its
  // frames straight into the file's buffer, a few dozen bytes for a direct write, with no copy
  // in between (a call queuing meanwhile arrived after it and waits for the file lock).
  {
    std::unique_lock lock(file_mutex_, std::try_to_lock);
    if (lock.owns_lock() && queued_.load(std::memory_order_acquire) == 0 && active_log_ && !broken_) {
      LogFile& f = *active_log_;
      const size_t buffered = f.buffer.size();
      const uint64_t call_start = f.file_size + buffered;
      CallFrames call;
      Status encoded;
      try {
        encoded = encode_call(records, trailer, f.buffer, call);
      } catch (...) {
        f.buffer.truncate(buffered);  // the buffer holds whole frames only, also when memory ran out
        throw;
      }
      if (!encoded) {
        f.buffer.shrink_if_above(kKeepBufferCapacity);
        return encoded;
      }
      if (auto s = writable_locked(); !s) {
        drop_failed_call(f, call_start);
        return s;
      }
      return write_group_locked(f, call_start, call);
    }
  }
  // Else whole frames first, outside the lock, so that threads encode at once; a refused
  // record leaves nothing behind.
  ByteBuffer& frames = encoding_buffer();
  frames.clear();
  PendingCall call;
  call.frames = &frames;
  if (auto s = encode_call(records, trailer, frames, call); !s) {
    frames.shrink_if_above(kKeepBufferCapacity);
    return s;
  }

  // Alone: a call that finds the file free and nobody queued is written at once, without the
  // queue (a call queuing meanwhile arrived after it and waits for the file lock).
  {
    std::unique_lock lock(file_mutex_, std::try_to_lock);
    if (lock.owns_lock() && queued_.load(std::memory_order_acquire) == 0) {
      PendingCall* alone = &call;
      Status result = append_group_locked(std::span<PendingCall* const>(&alone, 1));
      lock.unlock();
      frames.shrink_if_above(kKeepBufferCapacity);
      return result;
    }
  }
  // Queued in arrival order; whoever takes the file lock next writes every queued call, so
  // calls arriving while one writes share the next write and sync.
  {
    std::lock_guard queue_lock(queue_mutex_);
    queue_.push_back(&call);
    queued_.store(queue_.size(), std::memory_order_release);
  }
  Status result;
  {
    std::lock_guard lock(file_mutex_);
    if (!call.done) {
      {
        std::lock_guard queue_lock(queue_mutex_);  // file mutex, then queue mutex
        group_.swap(queue_);                        // this call among them, not yet written
        queued_.store(0, std::memory_order_release);
      }
      const Status s = append_group_locked(group_);
      for (PendingCall* c : group_) {
        c->status = s;
        c->done = true;
      }
      group_.clear();
    }
    result = std::move(call.status);
  }
  frames.shrink_if_above(kKeepBufferCapacity);
  return result;
}

size_t WalManager::queued_calls_for_testing() const {
  std::lock_guard queue_lock(queue_mutex_);
  return queue_.size();
}

Status WalManager::append_group_locked(std::span<PendingCall* const> group) {
  if (auto s = writable_locked(); !s) return s;
  if (!active_log_) return fail(Error::internal("WAL writer not available"));
  LogFile& f = *active_log_;

  // The group is written and made durable as one call: a failure takes all of it back.
  const uint64_t call_start = f.file_size + f.buffer.size();
  CallFrames all;
  for (const PendingCall* c : group) {
    f.buffer.append(c->frames->data(), c->frames->size());
    all.has_commit |= c->has_commit;
    all.records += c->records;
  }
  return write_group_locked(f, call_start, all);
}

Status WalManager::write_group_locked(LogFile& f, uint64_t call_start, const CallFrames& group) {
  const bool has_commit = group.has_commit;
  const uint64_t count = group.records;

  bool sync = false;
  bool flush = false;
  bool ask = false;  // the syncer's next fsync is to cover this group
  switch (durability_.kind) {
    case DurabilityMode::Kind::FlushOnly:
      flush = true;
      break;
    case DurabilityMode::Kind::SyncOnCommit:
      sync = has_commit;
      break;
    case DurabilityMode::Kind::Batch: {
      // Read without the sync mutex (exact under the file mutex): most calls pass no bound.
      if (batch_bound_passed_locked(count)) {
        // The records no fsync covers would pass the bound: wait for the running fsync (and
        // stop, with nothing of this group written, if it failed), then the next covers them.
        std::unique_lock sync_lock(sync_mutex_);  // file mutex, then sync mutex
        ++sync_.waiting;
        sync_done_.wait(sync_lock, [&] { return !sync_.asked && !sync_.running; });
        --sync_.waiting;
        if (auto s = take_syncer_failure_locked(sync_lock); !s) return s;
        ask = start_syncer_locked();
        sync = !ask;
      } else if (count > 0 && sync_.covered.load(std::memory_order_relaxed) == sync_.handed.load(std::memory_order_relaxed)) {
        // This call may hand over the first records no fsync covers: the syncer that is to
        // force them is started here, ahead of the commit point, as starting one allocates.
        std::unique_lock sync_lock(sync_mutex_);
        (void)start_syncer_locked();
      }
      break;
    }
  }
  // A committed call reaches the OS before it returns, so a process that dies (a kill, a
  // crash elsewhere, os._exit) keeps what it acknowledged; only the fsync waits for its rule.
  flush |= ask || has_commit || f.buffer.size() >= kWriteBufferSize;

  // The old file must be whole and durable before anything goes to the next one: a failure
  // here fails this call (its frames are taken back), while a file that cannot be opened
  // only postpones the rotation to the next call.
  const bool rotate = f.bytes_written() >= max_log_size_;
  if (sync || rotate) {
    if (auto s = seal_locked(f, call_start, rotate); !s) return s;
  } else if (flush) {
    if (auto s = flush_locked(f, call_start); !s) return s;
  }
  // Written only under the file mutex: a plain store, no read-modify-write.
  const uint64_t before = record_count_.load(std::memory_order_relaxed);
  record_count_.store(before + count);
  logged_bytes_.store(logged_bytes_.load() + (f.file_size + f.buffer.size() - call_start));
  if (sync || rotate) {
    mark_synced();
  } else if (durability_.kind == DurabilityMode::Kind::Batch) {
    // The syncer sleeps until the oldest record no fsync covers falls due, or, with none handed
    // to the OS, until a record is: only a call that changes either (or asks for an fsync)
    // takes the sync mutex and wakes it. Every other call leaves it asleep.
    const uint64_t covered = sync_.covered.load(std::memory_order_relaxed);
    const uint64_t was_handed = sync_.handed.load(std::memory_order_relaxed);
    if (f.buffer.empty()) sync_.handed.store(before + count, std::memory_order_relaxed);
    const bool first_logged = covered == before && count > 0;
    const bool first_handed = was_handed <= covered && sync_.handed.load(std::memory_order_relaxed) > covered;
    if (ask || first_logged || first_handed) {
      std::unique_lock sync_lock(sync_mutex_);
      bool asked = false;
      bool here = false;  // no syncer to force the log: this call does, as the rule asks
      if (ask) {
        asked = ask_syncer_locked(sync_lock);
        here = !asked;  // the syncer was stopped meanwhile
      } else {
        // The first record no fsync covers: the syncer forces it after interval_ms at the latest.
        if (first_logged) sync_.first_uncovered_ms.store(now_ms(), std::memory_order_relaxed);
        if (sync_.thread && !sync_.stopping) {
          sync_wake_.notify_one();
        } else {
          here = true;  // none could be started: nothing else would force it within interval_ms
        }
      }
      if (asked && sync_.covered.load(std::memory_order_relaxed) < before + count)
        sync_.first_uncovered_ms.store(now_ms(), std::memory_order_relaxed);
      if (here) {
        sync_lock.unlock();
        // Frames still buffered go first: what follows counts every record durable.
        if (auto s = seal_locked(f, call_start, false); !s) {
          record_count_.store(before);
          return s;
        }
        mark_synced();
      }
    }
  }
  f.buffer.shrink_if_above(kKeepBufferCapacity);
  if (rotate) {
    if (auto s = switch_file_locked(); !s) {
      log_event(LogLevel::Warn, "Failed to rotate WAL: " + s.error().to_string());
    }
  }
  return {};
}

Status WalManager::log(const WalRecord& record) { return append(std::span<const WalRecord>(&record, 1), nullptr); }

Status WalManager::log_all(std::span<const WalRecord> records) { return append(records, nullptr); }

Status WalManager::log_committed(std::span<const WalRecord> records, TxId tx) {
  const WalRecord commit = WalRecord::Commit{tx};
  return append(records, &commit);
}

bool WalManager::commit_would_sync(uint64_t records) const {
  switch (durability_.kind) {
    case DurabilityMode::Kind::FlushOnly:
      return false;
    case DurabilityMode::Kind::SyncOnCommit:
      return true;
    case DurabilityMode::Kind::Batch:
      break;
  }
  // A hint: the bound is read without a lock, the syncer's state only when the bound would pass.
  if (!batch_bound_passed_locked(records)) return false;
  std::lock_guard sync_lock(sync_mutex_);
  return sync_.asked || sync_.running || sync_.stopping;
}

Status WalManager::sync() {
  std::lock_guard lock(file_mutex_);
  if (broken_) return fail(*broken_);
  if (active_log_) {
    if (auto s = seal_locked(*active_log_, std::nullopt, true); !s) return s;
  }
  mark_synced();
  return {};
}

Status WalManager::rotate() {
  std::lock_guard lock(file_mutex_);
  if (auto s = writable_locked(); !s) return s;
  if (auto s = seal_locked(*active_log_, std::nullopt, true); !s) return s;
  mark_synced();
  return switch_file_locked();
}

Result<WalManager::LogMark> WalManager::rotate_for_cover() {
  std::lock_guard lock(file_mutex_);
  if (auto s = writable_locked(); !s) return fail(s.error());
  if (auto s = seal_locked(*active_log_, std::nullopt, true); !s) return fail(s.error());
  mark_synced();
  // Every file this writer starts holds its start record once sealed; a file without one (an
  // empty file of the older format) would not be named by the next, so it covers nothing.
  if (active_log_->file_size == 0) return fail(Error::internal("an empty log file cannot be covered"));
  const LogMark cover{active_log_->sequence, active_log_->file_size};
  if (auto s = switch_file_locked(); !s) return fail(s.error());
  return cover;
}

// ---- checkpoints ----

uint64_t WalManager::first_log_sequence() const {
  for (const LogFileEntry& e : list_log_files(dir_)) {
    if (e.number) return *e.number;
  }
  return sequence_.load();
}

Status WalManager::checkpoint(TxId tx, EpochId epoch) {
  if (auto s = log(WalRecord::Checkpoint{tx}); !s) return s;
  if (auto s = sync(); !s) return s;
  // No log file is deleted: replay reads them all, since a checkpoint holds no graph state.
  return write_checkpoint_metadata(tx, epoch);
}

Status WalManager::write_checkpoint_metadata(TxId tx, EpochId epoch) {
  // Held alone; it also keeps two checkpoints from writing the temporary file at once.
  std::lock_guard lock(checkpoint_mutex_);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  const CheckpointMetadata meta{epoch, first_log_sequence(), ms > 0 ? static_cast<uint64_t>(ms) : 0, tx};
  ByteBuffer bytes;
  meta.encode(bytes);

  fs::path tmp = dir_ / kCheckpointTmpFileName;
  auto file = posix::create_truncate(tmp);
  if (!file) return fail(file.error());
  size_t written = 0;
  if (auto s = posix::write_all(file->fd(), bytes.data(), bytes.size(), written); !s)
    return fail(std::move(s.error()).at_path(tmp.string()));
  if (auto s = posix::fsync_fd(file->fd()); !s) return fail(std::move(s.error()).at_path(tmp.string()));
  file->close();
  if (auto s = posix::rename_file(tmp, dir_ / kCheckpointFileName); !s) return s;
  if (auto s = posix::sync_directory(dir_); !s) return s;
  last_checkpoint_ = epoch;
  return {};
}

// ---- compaction ----

namespace {

void (*g_compaction_step_hook)(int) = nullptr;

void compaction_step(int step) {
  if (g_compaction_step_hook) g_compaction_step_hook(step);
}

constexpr size_t kCompactionChunk = 1 << 20;

}  // namespace

void WalManager::set_compaction_step_hook_for_testing(void (*hook)(int step)) { g_compaction_step_hook = hook; }

void WalManager::reached_step(int step) { compaction_step(step); }

Status WalManager::drop_covered(const ImageCover& cover) {
  {
    std::lock_guard lock(file_mutex_);
    if (auto s = writable_locked(); !s) return s;
    const bool switching = active_log_->sequence <= cover.sequence;
    if (switching) {
      if (auto s = seal_locked(*active_log_, std::nullopt, true); !s) return s;
      mark_synced();
      if (active_log_->sequence == cover.sequence && active_log_->file_size != cover.offset)
        return fail(Error::internal("the graph image does not cover the log file it names"));
      if (auto s = switch_file_locked(); !s) return s;
    }
    // The start record of the file after the cover, naming it, is on the disk before the
    // covered files go: it is what tells an opening that the graph up to there is the image's
    // (so that an image removed is refused, not read as an empty log). A file switched to here
    // is cut back to it; one that writers are filling keeps its room.
    if (auto s = seal_locked(*active_log_, std::nullopt, switching); !s) return s;
    mark_synced();
  }
  Status removed;
  int step = 14;
  for (const LogFileEntry& e : list_log_files(dir_)) {
    if (*e.number > cover.sequence) break;
    std::error_code ec;
    fs::remove(e.path, ec);
    if (ec) return fail(Error::io_errno(ec.value(), e.path.string()));
    if (step == 14) compaction_step(step++);
  }
  if (auto s = posix::sync_directory(dir_); !s) {
    std::lock_guard lock(file_mutex_);
    return fail(stop_locked(s.error()));
  }
  compaction_step(15);
  logged_bytes_.store(log_size());
  return {};
}

uint64_t WalManager::log_size() const {
  // The active file counts up to its frames, not the zeros allocated after them.
  std::optional<std::pair<uint64_t, uint64_t>> active;
  {
    std::lock_guard lock(file_mutex_);
    if (active_log_) active.emplace(active_log_->sequence, active_log_->file_size);
  }
  uint64_t total = 0;
  for (const LogFileEntry& e : list_log_files(dir_)) {
    if (active && e.number == active->first) {
      total += active->second;
      continue;
    }
    std::error_code ec;
    const uint64_t size = fs::file_size(e.path, ec);
    if (!ec) total += size;
  }
  return total;
}

Result<bool> WalManager::compact(uint64_t next_node_id, uint64_t next_edge_id, TxId tx, uint64_t max_size,
                                 const RecordSource& source) {
  auto at = mark();
  if (!at) return fail(at.error());
  return compact_from(*at, next_node_id, next_edge_id, tx, max_size, source);
}

fs::path WalManager::path_of(uint64_t sequence) const {
  return first_path_ && sequence == first_sequence_ ? *first_path_ : dir_ / log_file_name(sequence);
}

WalManager::LogMark WalManager::end_locked() const {
  return LogMark{active_log_->sequence, active_log_->file_size};
}

Result<WalManager::LogMark> WalManager::mark() {
  std::lock_guard lock(file_mutex_);
  if (auto s = writable_locked(); !s) return fail(s.error());
  // Buffered frames are whole calls that reach the file later: they follow the mark.
  return end_locked();
}

namespace {

// The first frame of a compacted log: a FileStart whose number is written in its 8-byte form,
// so that the number, chosen only at the rename, is filled in without moving the frames after
// it. (The reader takes any form of an integer.)
ByteBuffer log_start_frame(uint64_t number, uint64_t next_node_id, uint64_t next_edge_id) {
  ByteBuffer payload;
  payload.push(static_cast<uint8_t>(WalRecord::Kind::FileStart));
  payload.push(0xFD);
  for (int i = 0; i < 8; ++i) payload.push(static_cast<uint8_t>(number >> (8 * i)));
  put_varint(payload, 0);  // no previous file
  put_varint(payload, 0);
  put_varint(payload, 0);
  put_varint(payload, next_node_id);
  put_varint(payload, next_edge_id);
  ByteBuffer frame;
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) frame.push(static_cast<uint8_t>(v >> (8 * i)));
  };
  le32(static_cast<uint32_t>(payload.size()));
  frame.append(payload.data(), payload.size());
  le32(crc32(payload.data(), payload.size()));
  return frame;
}

}  // namespace

namespace {

bool stopped(const std::atomic<bool>* given_up) { return given_up && given_up->load(); }

Error compaction_given_up() { return Error::internal("the compaction was given up"); }

}  // namespace

Status WalManager::copy_frames(LogMark& from, const LogMark& to, int out, uint64_t& size,
                               posix::StepWriteOut& write_out, const std::atomic<bool>* given_up) const {
  std::vector<LogFileEntry> files = list_log_files(dir_);
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kCompactionChunk]);
  for (const LogFileEntry& e : files) {
    const uint64_t number = *e.number;
    if (number < from.sequence || number > to.sequence) continue;
    auto in = posix::open_read(path_of(number));
    if (!in) return fail(in.error());
    uint64_t offset = number == from.sequence ? from.offset : 0;
    uint64_t end = 0;
    if (number == to.sequence) {
      end = to.offset;
    } else {
      auto sz = posix::file_size(in->fd());  // sealed before the next file was started
      if (!sz) return fail(std::move(sz.error()).at_path(e.path.string()));
      end = *sz;
    }
    if (offset == 0 && end > 4) {
      // A file's own start record stays behind: the new file is one log.
      uint8_t head[5];
      auto got = posix::read_at(in->fd(), head, 5, 0);
      if (!got) return fail(std::move(got.error()).at_path(e.path.string()));
      if (*got == 5 && head[4] == static_cast<uint8_t>(WalRecord::Kind::FileStart))
        offset = std::min<uint64_t>(end, kFrameOverhead + load_le32(head));
    }
    while (offset < end) {
      if (stopped(given_up)) return fail(compaction_given_up());
      const size_t want = static_cast<size_t>(std::min<uint64_t>(end - offset, kCompactionChunk));
      auto got = posix::read_at(in->fd(), buf.get(), want, offset);
      if (!got) return fail(std::move(got.error()).at_path(e.path.string()));
      if (*got != want) return fail(posix::unexpected_eof());
      size_t written = 0;
      if (auto s = posix::write_all(out, buf.get(), want, written); !s)
        return fail(std::move(s.error()).at_path((dir_ / kCompactionTmpFileName).string()));
      offset += want;
      size += want;
      if (auto s = write_out.wrote(out, size); !s)
        return fail(std::move(s.error()).at_path((dir_ / kCompactionTmpFileName).string()));
    }
  }
  from = to;
  return {};
}

Result<bool> WalManager::compact_from(const LogMark& mark, uint64_t next_node_id, uint64_t next_edge_id, TxId tx,
                                      uint64_t max_size, const RecordSource& source,
                                      const std::atomic<bool>* given_up) {
  // The new log, whole and durable under a name no scan reads; any failure before its rename
  // removes it and leaves the old log as it was.
  const fs::path tmp = dir_ / kCompactionTmpFileName;
  auto file = posix::create_truncate(tmp);
  if (!file) return fail(file.error());
  const int fd = file->fd();
  auto give_up = [&]() {
    file->close();
    std::error_code ec;
    fs::remove(tmp, ec);
  };
  uint64_t records = 0;
  uint64_t size = 0;
  // Not an error: the live graph is not small enough for a compaction to pay.
  const Error too_large = Error::internal("compaction larger than its limit");
  bool over_limit = false;
  posix::StepWriteOut write_out;
  {
    ByteBuffer buffer;
    auto flush = [&]() -> Status {
      if (stopped(given_up)) return fail(compaction_given_up());
      size_t written = 0;
      if (auto s = posix::write_all(fd, buffer.data(), buffer.size(), written); !s)
        return fail(std::move(s.error()).at_path(tmp.string()));
      size += buffer.size();
      buffer.clear();
      if (auto s = write_out.wrote(fd, size); !s) return fail(std::move(s.error()).at_path(tmp.string()));
      return {};
    };
    auto append = [&](const WalRecord& record) -> Status {
      if (auto s = append_frame(record, buffer); !s) return s;
      if ((++records & 0x3ff) == 0 && stopped(given_up)) return fail(compaction_given_up());
      if (size + buffer.size() > max_size) {
        over_limit = true;
        return fail(too_large);
      }
      if (buffer.size() >= kCompactionChunk) return flush();
      return {};
    };
    auto write_graph = [&]() -> Status {
      const ByteBuffer start = log_start_frame(0, next_node_id, next_edge_id);
      buffer.append(start.data(), start.size());
      ++records;
      if (auto s = source(append); !s) return s;
      if (auto s = append(WalRecord::Commit{tx}); !s) return s;
      if (auto s = append(WalRecord::Checkpoint{tx}); !s) return s;
      return flush();
    };
    if (auto s = write_graph(); !s) {
      give_up();
      if (over_limit) return false;
      return fail(s.error());
    }
  }
  compaction_step(6);
  // What was logged since the mark, copied while calls go on, until what is left is small.
  constexpr uint64_t kCatchUpLeft = 256 << 10;
  LogMark copied = mark;
  for (int round = 0; round < 16; ++round) {
    LogMark end;
    {
      std::lock_guard lock(file_mutex_);
      if (!active_log_) break;
      end = end_locked();
    }
    const uint64_t before = size;
    if (auto s = copy_frames(copied, end, fd, size, write_out, given_up); !s) {
      give_up();
      return fail(s.error());
    }
    if (size - before < kCatchUpLeft) break;
  }
  if (stopped(given_up)) {
    give_up();
    return fail(compaction_given_up());
  }
  // Forced out before the file lock is taken: the fsync under it has only the last copy left.
  if (auto s = write_out.force_rest(fd, size); !s) {
    give_up();
    return fail(std::move(s.error()).at_path(tmp.string()));
  }
  compaction_step(1);
  if (auto s = posix::fsync_fd(fd); !s) {
    give_up();
    return fail(std::move(s.error()).at_path(tmp.string()));
  }
  compaction_step(2);

  std::vector<LogFileEntry> old;
  uint64_t number = 0;
  {
    std::lock_guard lock(file_mutex_);
    const auto paused = std::chrono::steady_clock::now();
    auto finish = [&]() -> Status {
      if (auto s = writable_locked(); !s) return s;
      // The old file is closed below; the syncer's fsync of it ends first, and a failure of it
      // leaves the old log in place (what it holds may not all be on the disk).
      if (auto s = join_syncer_fsync_locked(); !s) return s;
      if (auto s = flush_locked(*active_log_, std::nullopt); !s) return s;
      if (auto s = copy_frames(copied, end_locked(), fd, size, write_out, nullptr); !s) return s;
      old = list_log_files(dir_);
      number = active_log_->sequence;
      for (const LogFileEntry& e : old) number = std::max(number, *e.number);
      if (number == UINT64_MAX) return fail(Error::internal("WAL sequence exhausted"));
      ++number;
      const ByteBuffer start = log_start_frame(number, next_node_id, next_edge_id);
      if (auto s = posix::write_at(fd, start.data(), start.size(), 0); !s)
        return fail(std::move(s.error()).at_path(tmp.string()));
      if (auto s = posix::fsync_fd(fd); !s) return fail(std::move(s.error()).at_path(tmp.string()));
      return posix::rename_file(tmp, dir_ / log_file_name(number));
    };
    // Made before the rename, since running out of memory after it must still stop the log:
    // the new file is then the log, and no write may go on into the old one as if it were not.
    Error out_of_memory = Error::io_errno(ENOMEM, dir_.string());
    if (auto s = finish(); !s) {
      give_up();
      return fail(s.error());
    }
    file->close();
    // From here the new file is the log: nothing may be appended to the old files any more.
    auto go_on = [&]() -> Status {
      if (auto s = posix::sync_directory(dir_); !s) return s;
      compaction_step(3);
      // The new log holds the whole graph: a graph image is out of date (one that stays after a
      // crash is read past by the next opening, which finds this start of the log after it).
      std::error_code ec;
      fs::remove(dir_ / kGraphImageFileName, ec);
      previous_.reset();
      auto fresh = open_log_file(number);
      if (!fresh) return fail(fresh.error());
      active_log_.emplace(std::move(*fresh));
      sequence_.store(number);
      logged_bytes_.store(size);
      mark_synced();
      return {};
    };
    Status switched;
    try {
      switched = go_on();
    } catch (const std::bad_alloc&) {
      // As stop_locked, with nothing allocated: the old file takes no more frames.
      if (active_log_) {
        active_log_->damaged = true;
        active_log_->buffer.clear();
      }
      broken_.emplace(std::move(out_of_memory));
      throw;
    }
    if (!switched) return fail(stop_locked(switched.error()));
    const auto pause = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - paused);
    longest_pause_us_.store(std::max(longest_pause_us_.load(), static_cast<uint64_t>(pause.count())));
  }
  // The old files are superseded; one left here is removed by the next opening.
  Status removed;
  for (size_t i = 0; i < old.size() && removed; ++i) {
    std::error_code ec;
    fs::remove(old[i].path, ec);
    if (ec) removed = fail(Error::io_errno(ec.value(), old[i].path.string()));
    if (i == 0) compaction_step(4);
  }
  if (!removed) log_event(LogLevel::Warn, "Failed to remove a WAL file a compaction replaced: " + removed.error().to_string());
  if (auto s = posix::sync_directory(dir_); !s) {
    std::lock_guard lock(file_mutex_);
    return fail(stop_locked(s.error()));
  }
  compaction_step(5);
  log_event(LogLevel::Info, "Compacted the WAL into " + korvane_common::quoted((dir_ / log_file_name(number)).string()) +
                                " (" + std::to_string(records) + " records, " + std::to_string(old.size()) +
                                " files replaced)");
  // The checkpoint file names the first log file, which is now the new one. Recovery does not
  // depend on it, so a failure here leaves the compaction in place. (The checkpoint mutex is
  // taken alone.)
  if (std::optional<EpochId> epoch = last_checkpoint()) (void)write_checkpoint_metadata(tx, *epoch);
  return true;
}

// ---- listing ----

std::optional<uint64_t> WalManager::sequence_from_path(const fs::path& path) { return log_file_number(path); }

std::vector<fs::path> WalManager::log_files() const {
  std::vector<fs::path> out;
  for (LogFileEntry& e : list_log_files(dir_)) out.push_back(std::move(e.path));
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
