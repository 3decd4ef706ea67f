#include "adapters/storage/wal/wal_recovery.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <unistd.h>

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
  const size_t head_size = static_cast<size_t>(std::min<uint64_t>(reader.remaining(), 4));
  if (head_size == 0) return false;
  auto head = reader.peek(head_size);
  if (!head) return fail(head.error());
  // The writer extends its file ahead of the frames, so a file may end in zeros. A zero length
  // starts no frame (every payload holds at least its kind), and this test comes before any
  // frame is decoded: eight zero bytes would otherwise pass as an empty payload with its CRC.
  if (std::all_of(*head, *head + head_size, [](uint8_t b) { return b == 0; })) {
    auto zero = reader.rest_is_zero();
    if (!zero) return fail(zero.error());
    if (*zero) {
      reader.skip_to_end();
      return false;
    }
  }
  if (head_size < 4) return false;
  uint64_t len = load_le32(*head);
  // A length that points past the end is a short read: nothing of that size is reserved.
  if (len + kFrameOverhead > reader.remaining()) return fail(posix::unexpected_eof());
  auto frame = reader.peek(static_cast<size_t>(len + kFrameOverhead));
  if (!frame) return fail(frame.error());
  const uint8_t* payload = *frame + 4;
  uint32_t stored = load_le32(payload + len);
  const bool last_byte_zero = payload[len + 3] == 0;
  reader.skip(static_cast<size_t>(len + kFrameOverhead));
  if (crc32(payload, static_cast<size_t>(len)) != stored) {
    // A copy cut short by the writer's death: the writer copies front to back, so the rest of
    // the frame (its checksum last) and everything after it are still the allocated zeros.
    if (last_byte_zero) {
      auto zero = reader.rest_is_zero();
      if (!zero) return fail(zero.error());
      if (*zero) {
        reader.skip_to_end();
        return false;
      }
    }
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
  if (!size) return fail(std::move(size.error()).at_path(path.string()));
  posix::SequentialReader reader(std::move(*file), *size);
  // The metadata is at most 36 bytes; anything after it is ignored, so read only that much.
  size_t want = static_cast<size_t>(std::min<uint64_t>(*size, 64));
  auto bytes = reader.peek(want);
  if (!bytes) return fail(std::move(bytes.error()).at_path(path.string()));
  auto meta = CheckpointMetadata::decode(*bytes, want);
  if (!meta) {
    // Nothing in recovery depends on its content, so a damaged file must not keep the
    // database shut; the next checkpoint writes it anew.
    log_event(LogLevel::Warn, "Ignored the damaged checkpoint file " + path_debug(path) + " (" +
                                  meta.error().to_string() + "); it is rewritten at the next checkpoint");
    return std::optional<CheckpointMetadata>();
  }
  return std::optional<CheckpointMetadata>(*meta);
}

Result<WalRecoveryResult> WalRecovery::recover_internal(const std::optional<CheckpointMetadata>& checkpoint) const {
  return run(checkpoint, nullptr);
}

Result<WalRecoveryResult> WalRecovery::recover_internal(const std::optional<CheckpointMetadata>& checkpoint,
                                                        const RecoveredRecordSink& sink,
                                                        std::optional<ImageCover> image) const {
  return run(checkpoint, &sink, std::nullopt, image);
}

namespace {

// A damaged frame, as opposed to a file that cannot be read: only the latter carries an errno.
bool is_damage(const Error& e) { return !(e.kind() == Error::Kind::Io && e.as_io().os_errno != 0); }

Error chain_damage(std::string text) { return Error::storage(StorageError::corruption(std::move(text))); }

// The start record a file begins with, or none (an empty file, a file of the older format, a
// damaged first frame). Error::Io when the file cannot be read.
Result<std::optional<WalRecord::FileStart>> read_file_start(const fs::path& path) {
  auto file = posix::open_read(path);
  if (!file) {
    if (file.error().as_io().os_errno == ENOENT) return std::optional<WalRecord::FileStart>();
    return fail(file.error());
  }
  auto size = posix::file_size(file->fd());
  if (!size) return fail(std::move(size.error()).at_path(path.string()));
  // Only as many bytes as the largest start record takes: a bigger first frame is no start
  // record, and the rest of the file is read later, if at all.
  constexpr uint64_t kMaxFileStartFrame = kFrameOverhead + 1 + 6 * 9;
  posix::SequentialReader reader(std::move(*file), std::min<uint64_t>(*size, kMaxFileStartFrame));
  WalRecord record = WalRecord::Commit{};
  auto got = WalRecovery::read_record_into(reader, record);
  if (!got) {
    if (!is_damage(got.error())) return fail(std::move(got.error()).at_path(path.string()));
    return std::optional<WalRecord::FileStart>();
  }
  if (!*got || !record.get<WalRecord::FileStart>()) return std::optional<WalRecord::FileStart>();
  return std::optional<WalRecord::FileStart>(*record.get<WalRecord::FileStart>());
}

// Why a file's start record does not fit the files read before it, or none when it does.
// `last` is the last non-empty file read (number, path, size).
struct ReadFile {
  uint64_t number = 0;
  fs::path path;
  uint64_t size = 0;
};
std::optional<Error> check_file_start(const WalRecord::FileStart& start, uint64_t number, bool is_log_start,
                                      const std::optional<ReadFile>& last) {
  if (start.sequence != number) {
    return chain_damage("the file begins as WAL file " + std::to_string(start.sequence));
  }
  if (is_log_start) return std::nullopt;
  if (!start.has_previous) return chain_damage("a second start of the log");
  if (!last || last->number < start.previous_sequence) {
    return chain_damage("WAL file " + log_file_name(start.previous_sequence) + ", which it follows, is missing or empty");
  }
  if (last->number > start.previous_sequence) {
    return chain_damage("it follows WAL file " + log_file_name(start.previous_sequence) + ", but " +
                        path_debug(last->path) + " lies between");
  }
  if (last->size != start.previous_size) {
    return chain_damage(path_debug(last->path) + " was left with " + std::to_string(start.previous_size) +
                        " bytes and now holds " + std::to_string(last->size));
  }
  return std::nullopt;
}

std::string log_point(uint64_t sequence, uint64_t offset) {
  return "byte " + std::to_string(offset) + " of " + log_file_name(sequence);
}

}  // namespace

Result<WalRecoveryResult> WalRecovery::recover_until(uint64_t sequence, uint64_t offset, const RecoveredRecordSink& sink,
                                                    std::optional<ImageCover> image,
                                                    const std::atomic<bool>* given_up) const {
  return run(std::nullopt, &sink, End{sequence, offset}, image, given_up);
}

Result<WalRecoveryResult> WalRecovery::run(const std::optional<CheckpointMetadata>& checkpoint,
                                           const RecoveredRecordSink* sink, std::optional<End> end,
                                           std::optional<ImageCover> image, const std::atomic<bool>* given_up) const {
  uint64_t frames_read = 0;
  WalRecoveryResult result;
  result.checkpoint = checkpoint;

  std::vector<fs::path> ignored;
  std::vector<LogFileEntry> entries = list_log_files(dir_, &ignored);
  if (end) std::erase_if(entries, [&](const LogFileEntry& e) { return *e.number > end->sequence; });
  if (!ignored.empty() && !end) {  // told once, at the opening
    std::string names;
    for (const fs::path& p : ignored) names += (names.empty() ? "" : ", ") + path_debug(p);
    log_event(LogLevel::Warn, "Ignored " + names + " in the WAL directory: not the name of a log file");
  }

  // The log starts at the newest file that says so; older files are left over from a
  // compaction that stopped before removing them.
  size_t base = 0;
  std::optional<uint64_t> log_start;
  for (size_t i = entries.size(); i-- > 0;) {
    auto start = read_file_start(entries[i].path);
    if (!start) return fail(start.error());
    if (*start && !(*start)->has_previous) {
      base = i;
      log_start = *entries[i].number;
      result.next_node_id = (*start)->next_node_id;
      result.next_edge_id = (*start)->next_edge_id;
      for (size_t j = 0; j < i; ++j) result.superseded.push_back(entries[j].path);
      break;
    }
  }
  // Once one file has begun with its start record, every later non-empty file must too.
  bool chained = false;
  std::optional<ReadFile> last;
  // A graph image holds the log up to its cover, unless a later start of the log (a
  // compaction after the image was taken) replaced everything before it.
  if (image && log_start && *log_start > image->sequence) {
    result.image_superseded = true;
  } else if (image) {
    result.image = *image;
    result.next_node_id = 0;
    result.next_edge_id = 0;
    result.superseded.clear();
    base = entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (*entries[i].number < image->sequence) {
        result.superseded.push_back(entries[i].path);
      } else if (base == entries.size()) {
        base = i;
      }
    }
    chained = true;
    last = ReadFile{image->sequence, dir_ / log_file_name(image->sequence), image->offset};
  }
  // While no file of its own has been read on top of the image, `last` is the image's cover.
  bool on_image = result.image.has_value();
  if (base < entries.size()) result.start_sequence = *entries[base].number;
  result.from_log_start = log_start && !result.image;
  if (checkpoint) {
    log_event(LogLevel::Info, "Recovering from the checkpoint at epoch " + std::to_string(checkpoint->epoch.value) +
                                  ", starting from log sequence " + std::to_string(result.start_sequence));
  }

  // A first file that follows a point of the log no file here holds: the part of the graph
  // before it is in a graph image or nowhere. Read on top of an image, it must follow the
  // image's cover; read without one, a missing predecessor means the image that held it is
  // missing. Neither is damage of the log (setting it aside would open a graph without that
  // part), so the opening refuses, naming the image, and changes nothing.
  auto unfollowed_start = [&](const WalRecord::FileStart& start, uint64_t number, bool first_read,
                              bool over_image) -> std::optional<Error> {
    const fs::path image_path = dir_ / kGraphImageFileName;
    const std::string follows = log_point(start.previous_sequence, start.previous_size);
    if (over_image && number > result.image->sequence) {
      if (ImageCover{start.previous_sequence, start.previous_size} == *result.image) return std::nullopt;
      return Error::storage(StorageError::recovery_failed(
          "graph image " + path_debug(image_path) + " covers up to " +
          log_point(result.image->sequence, result.image->offset) + ", but the log after it (" + log_file_name(number) +
          ") starts from " + follows));
    }
    if (result.image || !first_read || *entries.front().number <= start.previous_sequence)
      return std::nullopt;
    std::error_code ec;
    const fs::path tmp = dir_ / kGraphImageTmpFileName;
    const std::string unfinished =
        fs::exists(tmp, ec) ? " (" + path_debug(tmp) + ", an image not known to be whole, is not read)" : "";
    return Error::storage(StorageError::recovery_failed("graph image " + path_debug(image_path) + " is missing" +
                                                        unfinished + ": " + log_file_name(number) +
                                                        " follows an image covering up to " + follows));
  };

  // Records wait in `pending` until a Commit covers them; its capacity is reused.
  std::vector<WalRecord> pending;
  auto emit = [&](WalRecord& record) {
    if (sink) {
      (*sink)(record);
    } else {
      result.records.push_back(std::move(record));
    }
  };
  for (size_t index = base; index < entries.size() && !result.damage; ++index) {
    const fs::path& path = entries[index].path;
    const uint64_t number = *entries[index].number;
    auto file = posix::open_read(path);
    if (!file) {
      if (file.error().as_io().os_errno == ENOENT) continue;  // deleted since the listing
      return fail(file.error());
    }
    auto size = posix::file_size(file->fd());
    if (!size) return fail(std::move(size.error()).at_path(path.string()));
    if (end && number == end->sequence) *size = std::min(*size, end->offset);
    // The covered file is read from the image's cover on (nothing, when the file is not longer).
    uint64_t skipped = 0;
    if (result.image && number == result.image->sequence) {
      skipped = std::min(*size, result.image->offset);
      if (skipped > 0 && ::lseek(file->fd(), static_cast<off_t>(skipped), SEEK_SET) < 0)
        return fail(Error::io_errno(errno, path.string()));
    }
    posix::SequentialReader reader(std::move(*file), *size - skipped);

    RecoveredLogFile info{path, entries[index].number, false, *size, 0};
    auto damaged = [&](uint64_t frame_start, const Error& error) {
      log_event(LogLevel::Warn, "WAL corruption detected in " + path_debug(path) + ": " + error.to_string());
      LogDamage damage{path, frame_start, *size, {}};
      for (size_t later = index + 1; later < entries.size(); ++later) damage.unread.push_back(entries[later].path);
      result.damage = std::move(damage);
    };
    for (;;) {
      if (given_up && (frames_read++ & 0xff) == 0 && given_up->load())
        return fail(Error::internal("reading the log was given up"));
      const uint64_t frame_start = *size - reader.remaining();
      const bool first_frame = frame_start == 0 && skipped == 0;
      // Each record is decoded straight into its place at the end of `pending`.
      WalRecord& slot = pending.emplace_back(WalRecord::Commit{});
      auto next = read_record_into(reader, slot);
      if (!next || !*next) {
        pending.pop_back();
        if (!next) {
          if (!is_damage(next.error())) return fail(std::move(next.error()).at_path(path.string()));
          damaged(frame_start, next.error());
        } else {
          info.whole = reader.remaining() == 0;
          if (info.whole && frame_start < *size) {
            // A zero tail: the file holds its frames up to here.
            info.size = frame_start;
            info.zero_tail = *size - frame_start;
          }
        }
        break;
      }
      if (first_frame) {
        const WalRecord::FileStart* start = slot.get<WalRecord::FileStart>();
        std::optional<Error> wrong;
        if (start && start->has_previous && start->sequence == number) {
          if (auto refused = unfollowed_start(*start, number, index == base, on_image); refused)
            return fail(std::move(*refused));
        }
        if (start) {
          wrong = check_file_start(*start, number, index == base && !start->has_previous, last);
        } else if (chained) {
          wrong = chain_damage("the file does not begin with its start record");
        }
        if (wrong) {
          pending.pop_back();
          damaged(0, *wrong);
          break;
        }
        chained |= start != nullptr;
        if (start) {
          pending.pop_back();
          continue;
        }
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
        case WalRecord::Kind::FileStart:
          // Only ever the first frame of a file.
          pending.pop_back();
          damaged(frame_start, chain_damage("a start record inside the file"));
          break;
        default:
          break;  // stays pending
      }
      if (result.damage) break;
    }
    if (info.size > 0) {
      last = ReadFile{number, path, info.size};
      on_image = false;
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
