// The file layer of the log: an owning descriptor, the few system calls the writer and the
// reader need (each retried when interrupted), a shared mapping of part of a file, and a
// sequential reader with its own buffer. Every failure becomes Error::Io with the system's
// message. Tests can replace the calls that can fail halfway (write, fsync, ftruncate, read, the
// allocation of a file's blocks) and the copies into a mapping through IoHooks, to exercise the
// writer's repairs, the reader's failures and what a crash leaves.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/utils/error.hpp"

namespace korvane_adapters::posix {

using korvane_common::Result;
using korvane_common::Status;

// The system calls that a test may replace. Defaults are the plain calls; the last two may be
// left out (nullptr: the plain fallocate, and a plain copy).
struct IoHooks {
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  ssize_t (*read)(int fd, void* data, size_t size);
  // As fallocate(fd, 0, offset, length): -1 with errno on a failure.
  int (*fallocate)(int fd, off_t offset, off_t length) = nullptr;
  // Copies `size` bytes to `at`, which maps the file `fd` at `offset` (place_bytes).
  void (*place)(int fd, void* at, const void* data, size_t size, uint64_t offset) = nullptr;
};
// Replaces the hooks for the whole process (nullptr restores the plain calls). The table must
// outlive its use; only tests call this, before starting any writer thread.
void set_io_hooks_for_testing(const IoHooks* hooks);

// Owns one open descriptor; closes it on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// Every open below is of a regular file only, and never waits: a FIFO, device, socket or
// directory under the name fails with "{quoted path} is not a regular file" (Error::Io)
// instead of blocking the caller. Symbolic links are followed.

// Opens `path` for reading and appending, creating it (0666 before the umask) when absent.
// `created` tells whether this call created it (the caller then syncs the directory).
Result<FileHandle> open_append(const std::filesystem::path& path, bool& created);
// Opens an existing file for reading.
Result<FileHandle> open_read(const std::filesystem::path& path);
// Creates or truncates `path` for writing (0666 before the umask).
Result<FileHandle> create_truncate(const std::filesystem::path& path);
// Copies the first `size` bytes of `from` into a new file `to` (which must not exist) and
// forces the copy to the disk. A failure leaves no partial copy behind.
Status copy_file_prefix(const std::filesystem::path& from, const std::filesystem::path& to, uint64_t size);

// The size of `part` when its bytes are the first bytes of the first `size` bytes of `whole`
// (an equal size included), else none (absent, larger, other bytes, not a regular file or not
// readable). Error::Io when `whole` cannot be read.
Result<std::optional<uint64_t>> prefix_size_of(const std::filesystem::path& part, const std::filesystem::path& whole,
                                               uint64_t size);

// An exclusive advisory lock (flock) on a directory, held while the handle stays open. The lock
// belongs to the open file, so a second lock of the same directory fails even in the same
// process. None when another holder has it. A child made by fork() does not keep it (its copy
// of the descriptor is let go at the fork), nor does a program started by exec.
Result<std::optional<FileHandle>> try_lock_directory(const std::filesystem::path& dir);

// What a descriptor refers to; equal for two names of the same file or directory.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
Result<FileIdentity> identity_of(int fd);
Result<FileIdentity> identity_of(const std::filesystem::path& path);

Result<uint64_t> file_size(int fd);

// Writes all `size` bytes. On failure `written` tells how many reached the file; a call that
// accepts no bytes fails with "failed to write whole buffer".
Status write_all(int fd, const void* data, size_t size, size_t& written);
// Reads up to `size` bytes at `offset` (fewer only at the end of the file).
Result<size_t> read_at(int fd, void* data, size_t size, uint64_t offset);
// Writes all `size` bytes at `offset`.
Status write_at(int fd, const void* data, size_t size, uint64_t offset);
Status fsync_fd(int fd);

// Forces a file written front to back out to the disk a step at a time while it is written, so
// that its final fsync has little left: an fsync of the log, which queues behind the file
// system's write-out of this file, then waits for one step, not for the whole file. Durability
// still comes from that final fsync alone (a step is not a promise, and is not a place where a
// test's fsync hook counts).
class StepWriteOut {
 public:
  // A few milliseconds of writing on a common disk.
  static constexpr uint64_t kStep = uint64_t{1} << 20;
  // The file now holds `end` bytes: once they pass the last step by kStep, they are forced out.
  Status wrote(int fd, uint64_t end);
  // Forces out what is left up to `end` now, whatever its size.
  Status force_rest(int fd, uint64_t end);

 private:
  uint64_t forced_ = 0;  // bytes from the start already forced out
};
// Makes the file at least `to` bytes long with the blocks from `from` on allocated, so that a
// mapping of them never faults for want of space (ENOSPC shows here, not at the copy). False,
// and the file unchanged, where the file system cannot allocate blocks ahead (EOPNOTSUPP):
// zeros written instead would hold no blocks on a file system that shares or compresses them,
// and a copy into their mapping could then fault. A failure may leave the file longer, by
// zeros only.
Result<bool> extend_file(int fd, uint64_t from, uint64_t to);
// Copies bytes into a mapping of the file `fd` (`at` maps its byte `offset`), front to back in
// program order, or through the test's hook when one is installed. A process killed during the
// copy leaves a prefix of the bytes followed by the zeros that were there: recovery reads that
// as a copy cut short (wal_recovery.hpp), not as damage.
void place_bytes(int fd, uint8_t* at, const void* data, size_t size, uint64_t offset);

// A shared, writable mapping of bytes of a file, unmapped on destruction. What is copied into it
// is in the page cache at once, as a write() would put it: a process that dies loses none of
// it, and an fsync of the descriptor makes it durable. Touching a page past the end of the file
// faults (SIGBUS), so only allocated bytes are ever mapped for writing (extend_file).
class Mapping {
 public:
  Mapping() = default;
  Mapping(Mapping&& o) noexcept : data_(o.data_), offset_(o.offset_), length_(o.length_) { o.data_ = nullptr; }
  Mapping& operator=(Mapping&& o) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { reset(); }

  // Maps `length` bytes from `offset`, which must be a multiple of the page size.
  static Result<Mapping> map(int fd, uint64_t offset, size_t length);
  static uint64_t page_size();

  bool covers(uint64_t from, uint64_t to) const { return data_ && from >= offset_ && to <= offset_ + length_; }
  // The address of the file's byte `offset`, which the mapping covers.
  uint8_t* at(uint64_t offset) const { return data_ + (offset - offset_); }
  void reset();

 private:
  uint8_t* data_ = nullptr;
  uint64_t offset_ = 0;
  size_t length_ = 0;
};
Status truncate_fd(int fd, uint64_t length);
// Makes the directory's entries (a created or renamed file) durable.
Status sync_directory(const std::filesystem::path& dir);
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads a file front to back through a buffer that can be asked for n contiguous bytes.
class SequentialReader {
 public:
  static constexpr size_t kBufferSize = 1 << 20;

  explicit SequentialReader(FileHandle file, uint64_t size);
  SequentialReader(const SequentialReader&) = delete;
  SequentialReader& operator=(const SequentialReader&) = delete;

  // Bytes from the read position to the end of the file as it was when opened.
  uint64_t remaining() const { return size_ - consumed_; }
  // Makes the next n bytes (n <= remaining()) available contiguously; the pointer stays valid
  // until the next call. A file that turns out shorter gives "failed to fill whole buffer".
  Result<const uint8_t*> peek(size_t n);
  void skip(size_t n) { begin_ += n; consumed_ += n; }
  // Whether every byte from the read position to the end is zero (the read position stays).
  // The bytes past the buffer are read with pread, so the sequential reading is not disturbed.
  korvane_common::Result<bool> rest_is_zero() const;
  // Moves the read position to the end without reading.
  void skip_to_end() {
    begin_ = end_ = 0;
    consumed_ = size_;
  }

 private:
  FileHandle file_;
  uint64_t size_;
  uint64_t consumed_ = 0;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t begin_ = 0;  // first unread byte in buf_
  size_t end_ = 0;    // one past the last byte read into buf_
};

korvane_common::Error unexpected_eof();  // "failed to fill whole buffer"

}  // namespace korvane_adapters::posix
