#include "adapters/storage/wal/wal_recovery.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "adapters/storage/wal/crc32.hpp"
#include "adapters/storage/wal/log_naming.hpp"
#include "common/utils/log.hpp"

namespace korvane_adapters {

using korvane_common::Error;
using korvane_common::fail;
using korvane_common::LogLevel;
using korvane_common::Result;
using korvane_common::StorageError;
namespace fs = std::filesystem;

namespace {

std::string path_debug(const fs::path& p) { return korvane_common::quoted(p.string()); }

}  // namespace

Result<bool> WalRecovery::read_record_into(posix::SequentialReader& reader, WalRecord& out) {
  if (reader.remaining() < 4) return false;
  auto head = reader.peek(4);
  if (!head) return fail(head.error());
  uint64_t len = load_le32(*head);
  // A length that points past the end is a short read: nothing of that size is reserved.
  if (len + kFrameOverhead > reader.remaining()) return fail(posix::unexpected_eof());
  auto frame = reader.peek(static_cast<size_t>(len + kFrameOverhead));
  if (!frame) return fail(frame.error());
  const uint8_t* payload = *frame + 4;
  uint32_t stored = load_le32(payload + len);
  reader.skip(static_cast<size_t>(len + kFrameOverhead));
  if (crc32(payload, static_cast<size_t>(len)) != stored) {
    return fail(Error::storage(StorageError::corruption("WAL checksum mismatch")));
  }
  if (auto s = decode_record_into(payload, static_cast<size_t>(len), out); !s) return fail(s.error());
  return true;
}

Result<std::optional<WalRecord>> WalRecovery::read_record(posix::SequentialReader& reader) {
  WalRecord out = WalRecord::Commit{};
  auto got = read_record_into(reader, out);
  if (!got) return fail(got.error());
  if (!*got) return std::optional<WalRecord>();
  return std::optional<WalRecord>(std::move(out));
}

Result<std::optional<CheckpointMetadata>> WalRecovery::read_checkpoint_metadata() const {
  fs::path path = dir_ / kCheckpointFileName;
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return std::optional<CheckpointMetadata>();
  auto file = posix::open_read(path);
  if (!file) return fail(file.error());
  auto size = posix::file_size(file->fd());
  if (!size) return fail(size.error());
  posix::SequentialReader reader(std::move(*file), *size);
  // The metadata is at most 36 bytes; anything after it is ignored, so read only that much.
  size_t want = static_cast<size_t>(std::min<uint64_t>(*size, 64));
  auto bytes = reader.peek(want);
  if (!bytes) return fail(bytes.error());
  auto meta = CheckpointMetadata::decode(*bytes, want);
  if (!meta) return fail(meta.error());
  return std::optional<CheckpointMetadata>(*meta);
}

Result<WalRecoveryResult> WalRecovery::recover_internal(const std::optional<CheckpointMetadata>& checkpoint) const {
  return run(checkpoint, nullptr);
}

Result<WalRecoveryResult> WalRecovery::recover_internal(const std::optional<CheckpointMetadata>& checkpoint,
                                                        const RecoveredRecordSink& sink) const {
  return run(checkpoint, &sink);
}

namespace {

// A damaged frame, as opposed to a file that cannot be read: only the latter carries an errno.
bool is_damage(const Error& e) { return !(e.kind() == Error::Kind::Io && e.as_io().os_errno != 0); }

}  // namespace

Result<WalRecoveryResult> WalRecovery::run(const std::optional<CheckpointMetadata>& checkpoint,
                                           const RecoveredRecordSink* sink) const {
  WalRecoveryResult result;
  result.checkpoint = checkpoint;

  const std::vector<LogFileEntry> entries = list_log_files(dir_);
  for (const LogFileEntry& e : entries) {
    if (e.number) {
      result.start_sequence = *e.number;
      break;
    }
  }
  if (checkpoint) {
    log_event(LogLevel::Info, "Recovering from checkpoint at epoch Some(" + checkpoint->epoch.debug() +
                                  "), starting from log sequence " + std::to_string(result.start_sequence));
  }

  // Records wait in `pending` until a Commit covers them; its capacity is reused.
  std::vector<WalRecord> pending;
  auto emit = [&](WalRecord& record) {
    if (sink) {
      (*sink)(record);
    } else {
      result.records.push_back(std::move(record));
    }
  };

  for (size_t index = 0; index < entries.size() && !result.damage; ++index) {
    const fs::path& path = entries[index].path;
    auto file = posix::open_read(path);
    if (!file) {
      if (file.error().as_io().os_errno == ENOENT) continue;  // deleted since the listing
      return fail(file.error());
    }
    auto size = posix::file_size(file->fd());
    if (!size) return fail(size.error());
    posix::SequentialReader reader(std::move(*file), *size);

    RecoveredLogFile info{path, entries[index].number, false};
    for (;;) {
      const uint64_t frame_start = *size - reader.remaining();
      // Each record is decoded straight into its place at the end of `pending`.
      WalRecord& slot = pending.emplace_back(WalRecord::Commit{});
      auto next = read_record_into(reader, slot);
      if (!next || !*next) {
        pending.pop_back();
        if (!next) {
          if (!is_damage(next.error())) return fail(next.error());
          log_event(LogLevel::Warn,
                    "WAL corruption detected in " + path_debug(path) + ": " + next.error().to_string());
          LogDamage damage{path, frame_start, *size, {}};
          for (size_t later = index + 1; later < entries.size(); ++later) damage.unread.push_back(entries[later].path);
          result.damage = std::move(damage);
        } else {
          info.whole = reader.remaining() == 0;
        }
        break;
      }
      switch (slot.kind()) {
        case WalRecord::Kind::Commit:
          for (WalRecord& r : pending) emit(r);  // the commit marker comes last
          pending.clear();
          break;
        case WalRecord::Kind::Abort:
          pending.clear();
          break;
        case WalRecord::Kind::Checkpoint:
          emit(slot);
          pending.clear();
          break;
        default:
          break;  // stays pending
      }
    }
    result.files.push_back(std::move(info));
  }

  result.dropped_records = !pending.empty();
  return result;
}

Result<WalRecoveryResult> WalRecovery::recover() const {
  auto checkpoint = read_checkpoint_metadata();
  if (!checkpoint) return fail(checkpoint.error());
  return run(*checkpoint, nullptr);
}

Result<WalRecoveryResult> WalRecovery::recover(const RecoveredRecordSink& sink) const {
  auto checkpoint = read_checkpoint_metadata();
  if (!checkpoint) return fail(checkpoint.error());
  return run(*checkpoint, &sink);
}

}  // namespace korvane_adapters
