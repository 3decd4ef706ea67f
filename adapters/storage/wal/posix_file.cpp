#include "adapters/storage/wal/posix_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/types/value.hpp"

namespace korvane_adapters::posix {

using korvane_common::Error;
using korvane_common::fail;
using korvane_common::IoError;

namespace {

const IoHooks kPlainCalls{::write, ::fsync, ::ftruncate, ::read, nullptr, nullptr};
std::atomic<const IoHooks*> g_hooks{&kPlainCalls};

const IoHooks& hooks() { return *g_hooks.load(std::memory_order_acquire); }

Result<FileHandle> open_path(const std::filesystem::path& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return FileHandle(fd);
    if (errno != EINTR) return fail(Error::io_errno(errno, path.string()));
  }
}

Error not_regular(const std::filesystem::path& path) {
  return Error::io(IoError::other(korvane_common::quoted(path.string()) + " is not a regular file"));
}

// Opens without waiting (O_NONBLOCK: a FIFO would otherwise block the open, or a later read or
// write, for ever), then refuses anything but a regular file. O_NONBLOCK has no effect on the
// reads and writes of a regular file.
Result<FileHandle> open_regular(const std::filesystem::path& path, int flags, mode_t mode) {
  auto file = open_path(path, flags | O_NONBLOCK, mode);
  if (!file) {
    // A FIFO opened for writing without a reader, or a socket.
    if (file.error().as_io().os_errno == ENXIO) return fail(not_regular(path));
    return file;
  }
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) return fail(Error::io_errno(errno, path.string()));
  if (!S_ISREG(st.st_mode)) return fail(not_regular(path));
  return file;
}

}  // namespace

void set_io_hooks_for_testing(const IoHooks* h) {
  g_hooks.store(h ? h : &kPlainCalls, std::memory_order_release);
}

Error unexpected_eof() { return Error::io(IoError::other("failed to fill whole buffer")); }

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileHandle::~FileHandle() { close(); }

namespace {

// The descriptors of the directory locks this process holds. A child made by fork() inherits
// them, and with them the lock (a flock belongs to the open file, which both then share): while
// any child lived, its parent could not take its own directory again after closing it. In the
// child each is pointed at /dev/null at once, so the lock stays with the parent alone; the
// child's handle then closes that instead. (Every descriptor here is also closed on exec.)
struct HeldLocks {
  std::mutex mutex;
  std::vector<int> fds;  // guarded by mutex
  std::atomic<size_t> count{0};
};

HeldLocks& held_locks() {
  static HeldLocks* held = new HeldLocks;  // never destroyed: fork handlers may run at any time
  return *held;
}

void child_lets_go() {
  HeldLocks& held = held_locks();
  for (const int fd : held.fds) {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) continue;
    (void)::dup3(null, fd, O_CLOEXEC);
    ::close(null);
  }
  held.mutex.unlock();
}

void hold_lock(int fd) {
  static std::once_flag hooked;
  std::call_once(hooked, [] {
    pthread_atfork([] { held_locks().mutex.lock(); }, [] { held_locks().mutex.unlock(); }, &child_lets_go);
  });
  HeldLocks& held = held_locks();
  std::lock_guard lock(held.mutex);
  held.fds.push_back(fd);
  held.count.fetch_add(1, std::memory_order_relaxed);
}

void forget_lock(int fd) {
  HeldLocks& held = held_locks();
  if (held.count.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(held.mutex);
  if (auto it = std::find(held.fds.begin(), held.fds.end(), fd); it != held.fds.end()) {
    held.fds.erase(it);
    held.count.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace

void FileHandle::close() {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) {
    forget_lock(fd_);
    ::close(fd_);
  }
  fd_ = -1;
}

Result<FileHandle> open_append(const std::filesystem::path& path, bool& created) {
  created = false;
  for (;;) {
    auto existing = open_regular(path, O_RDWR | O_APPEND, 0);
    if (existing || existing.error().as_io().os_errno != ENOENT) return existing;
    // O_EXCL tells us that this call made the file, so that its directory entry gets synced.
    auto fresh = open_regular(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0666);
    if (fresh) {
      created = true;
      return fresh;
    }
    if (fresh.error().as_io().os_errno != EEXIST) return fresh;
  }
}

Result<FileHandle> open_read(const std::filesystem::path& path) { return open_regular(path, O_RDONLY, 0); }

Result<FileHandle> create_truncate(const std::filesystem::path& path) {
  return open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

Status copy_file_prefix(const std::filesystem::path& from, const std::filesystem::path& to, uint64_t size) {
  auto in = open_read(from);
  if (!in) return fail(in.error());
  auto out = open_regular(to, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!out) return fail(out.error());
  auto copy = [&]() -> Status {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[1 << 16]);
    for (uint64_t done = 0; done < size;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(size - done, 1 << 16));
      const ssize_t got = hooks().read(in->fd(), buf.get(), want);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(Error::io_errno(errno, from.string()));
      }
      if (got == 0) return fail(unexpected_eof());
      size_t written = 0;
      if (auto s = write_all(out->fd(), buf.get(), static_cast<size_t>(got), written); !s)
        return fail(std::move(s.error()).at_path(to.string()));
      done += static_cast<uint64_t>(got);
    }
    if (auto s = fsync_fd(out->fd()); !s) return fail(std::move(s.error()).at_path(to.string()));
    return {};
  };
  Status s = copy();
  if (!s) {
    out->close();
    ::unlink(to.c_str());
  }
  return s;
}

Result<std::optional<uint64_t>> prefix_size_of(const std::filesystem::path& part, const std::filesystem::path& whole,
                                               uint64_t size) {
  auto a = open_read(part);
  if (!a) return std::optional<uint64_t>();  // absent, or nothing this could have made
  auto part_size = file_size(a->fd());
  if (!part_size) return fail(std::move(part_size.error()).at_path(part.string()));
  if (*part_size > size) return std::optional<uint64_t>();
  auto b = open_read(whole);
  if (!b) return fail(b.error());
  SequentialReader left(std::move(*a), *part_size);
  auto whole_size = file_size(b->fd());
  if (!whole_size) return fail(std::move(whole_size.error()).at_path(whole.string()));
  if (*whole_size < *part_size) return std::optional<uint64_t>();
  SequentialReader right(std::move(*b), *part_size);
  constexpr size_t kChunk = 1 << 16;
  while (left.remaining() > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left.remaining(), kChunk));
    auto x = left.peek(n);
    if (!x) return fail(std::move(x.error()).at_path(part.string()));
    auto y = right.peek(n);
    if (!y) return fail(std::move(y.error()).at_path(whole.string()));
    if (std::memcmp(*x, *y, n) != 0) return std::optional<uint64_t>();
    left.skip(n);
    right.skip(n);
  }
  return std::optional<uint64_t>(*part_size);
}

Result<std::optional<FileHandle>> try_lock_directory(const std::filesystem::path& dir) {
  auto handle = open_path(dir, O_RDONLY | O_DIRECTORY, 0);
  if (!handle) return fail(handle.error());
  while (::flock(handle->fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FileHandle>();
    return fail(Error::io_errno(errno, dir.string()));
  }
  hold_lock(handle->fd());
  return std::optional<FileHandle>(std::move(*handle));
}

Result<FileIdentity> identity_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::io_errno(errno));
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(Error::io_errno(errno, path.string()));
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<uint64_t> file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::io_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

Status write_all(int fd, const void* data, size_t size, size_t& written) {
  const auto* p = static_cast<const uint8_t*>(data);
  written = 0;
  while (written < size) {
    ssize_t n = hooks().write(fd, p + written, size - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n == 0) {
      return fail(Error::io(IoError::other("failed to write whole buffer")));
    } else if (errno != EINTR) {
      return fail(Error::io_errno(errno));
    }
  }
  return {};
}

Result<size_t> read_at(int fd, void* data, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, static_cast<uint8_t*>(data) + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io_errno(errno));
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

Status write_at(int fd, const void* data, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t put =
        ::pwrite(fd, static_cast<const uint8_t*>(data) + done, size - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io_errno(errno));
    }
    if (put == 0) return fail(Error::io(IoError::other("failed to write whole buffer")));
    done += static_cast<size_t>(put);
  }
  return {};
}

Status fsync_fd(int fd) {
  while (hooks().fsync(fd) != 0) {
    if (errno != EINTR) return fail(Error::io_errno(errno));
  }
  return {};
}

Status StepWriteOut::wrote(int fd, uint64_t end) { return end < forced_ + kStep ? Status{} : force_rest(fd, end); }

Status StepWriteOut::force_rest(int fd, uint64_t end) {
  if (end <= forced_) return {};
  // Starts the write-out of the range and waits for it; where the call is not to be had (not
  // Linux's file systems), the data of the whole file is forced instead.
  constexpr unsigned kFlags = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  while (::sync_file_range(fd, static_cast<off_t>(forced_), static_cast<off_t>(end - forced_), kFlags) != 0) {
    if (errno == EINTR) continue;
    if (errno != ENOSYS && errno != EINVAL && errno != ESPIPE) return fail(Error::io_errno(errno));
    while (::fdatasync(fd) != 0) {
      if (errno != EINTR) return fail(Error::io_errno(errno));
    }
    break;
  }
  forced_ = end;
  return {};
}

Result<bool> extend_file(int fd, uint64_t from, uint64_t to) {
  if (to <= from) return true;
  int (*allocate)(int, off_t, off_t) = hooks().fallocate;
  for (;;) {
    const int done = allocate ? allocate(fd, static_cast<off_t>(from), static_cast<off_t>(to - from))
                              : ::fallocate(fd, 0, static_cast<off_t>(from), static_cast<off_t>(to - from));
    if (done == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP) return false;
    return fail(Error::io_errno(errno));
  }
}

void place_bytes(int fd, uint8_t* at, const void* data, size_t size, uint64_t offset) {
  if (auto place = hooks().place) {
    place(fd, at, data, size, offset);
  } else {
    // Eight bytes at a time, each store kept after the one before (memcpy may store in any
    // order): what a kill leaves is a prefix. The last word may overlap the one before it,
    // rewriting bytes with the values they already hold.
    const auto* from = static_cast<const uint8_t*>(data);
    if (size < 8) {
      for (size_t i = 0; i < size; ++i) {
        at[i] = from[i];
        asm volatile("" ::: "memory");
      }
      return;
    }
    for (size_t i = 0;; i += 8) {
      const size_t k = std::min(i, size - 8);
      std::memcpy(at + k, from + k, 8);
      asm volatile("" ::: "memory");
      if (k == size - 8) break;
    }
  }
}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    reset();
    data_ = o.data_;
    offset_ = o.offset_;
    length_ = o.length_;
    o.data_ = nullptr;
  }
  return *this;
}

uint64_t Mapping::page_size() {
  static const uint64_t size = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

Result<Mapping> Mapping::map(int fd, uint64_t offset, size_t length) {
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED) return fail(Error::io_errno(errno));
  Mapping m;
  m.data_ = static_cast<uint8_t*>(p);
  m.offset_ = offset;
  m.length_ = length;
  return m;
}

void Mapping::reset() {
  if (data_) ::munmap(data_, length_);
  data_ = nullptr;
  offset_ = 0;
  length_ = 0;
}

Status truncate_fd(int fd, uint64_t length) {
  while (hooks().ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return fail(Error::io_errno(errno));
  }
  return {};
}

Status sync_directory(const std::filesystem::path& dir) {
  auto handle = open_path(dir, O_RDONLY | O_DIRECTORY, 0);
  if (!handle) return fail(handle.error());
  if (auto s = fsync_fd(handle->fd()); !s) return fail(std::move(s.error()).at_path(dir.string()));
  return {};
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return fail(Error::io_errno(errno, from.string()));
  return {};
}

SequentialReader::SequentialReader(FileHandle file, uint64_t size) : file_(std::move(file)), size_(size) {}

Result<const uint8_t*> SequentialReader::peek(size_t n) {
  if (end_ - begin_ >= n) return buf_.get() + begin_;
  if (n > remaining()) return fail(unexpected_eof());
  // Keep the unread bytes, at the front of a buffer large enough for n (a payload may exceed
  // the usual size; n is bounded by what the file holds).
  size_t have = end_ - begin_;
  size_t want = std::max<size_t>(n, static_cast<size_t>(std::min<uint64_t>(kBufferSize, remaining())));
  if (want > cap_) {
    auto bigger = std::make_unique<uint8_t[]>(want);
    if (have) std::memcpy(bigger.get(), buf_.get() + begin_, have);
    buf_ = std::move(bigger);
    cap_ = want;
  } else if (have && begin_) {
    std::memmove(buf_.get(), buf_.get() + begin_, have);
  }
  begin_ = 0;
  end_ = have;
  // Read whole buffers, but never past the size the file had when it was opened.
  uint64_t unread_in_file = remaining() - have;
  size_t target = static_cast<size_t>(std::min<uint64_t>(cap_ - end_, unread_in_file));
  size_t goal = end_ + target;
  while (end_ < n || end_ < goal) {
    ssize_t got = hooks().read(file_.fd(), buf_.get() + end_, goal - end_);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
    } else if (got == 0) {
      if (end_ >= n) break;
      return fail(unexpected_eof());
    } else if (errno != EINTR) {
      return fail(Error::io_errno(errno));
    }
  }
  return buf_.get() + begin_;
}

Result<bool> SequentialReader::rest_is_zero() const {
  auto zero = [](const uint8_t* p, size_t n) { return std::all_of(p, p + n, [](uint8_t b) { return b == 0; }); };
  if (end_ > begin_ && !zero(buf_.get() + begin_, end_ - begin_)) return false;
  // The descriptor's offset is the end of the buffered bytes.
  const off_t at = ::lseek(file_.fd(), 0, SEEK_CUR);
  if (at < 0) return fail(Error::io_errno(errno));
  uint64_t left = remaining() - (end_ - begin_);
  constexpr size_t kChunk = 1 << 16;
  std::unique_ptr<uint8_t[]> chunk(new uint8_t[kChunk]);
  for (uint64_t offset = static_cast<uint64_t>(at); left > 0;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
    auto got = read_at(file_.fd(), chunk.get(), want, offset);
    if (!got) return fail(got.error());
    if (*got != want) return fail(unexpected_eof());
    if (!zero(chunk.get(), want)) return false;
    offset += want;
    left -= want;
  }
  return true;
}

}  // namespace korvane_adapters::posix
