// Helpers shared by the log tests: hex byte strings, temporary directories, whole-file I/O,
// captured log events, and replaceable system calls for fault injection.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/storage/wal/codec.hpp"
#include "adapters/storage/wal/posix_file.hpp"
#include "adapters/storage/wal/record.hpp"
#include "adapters/storage/wal/wal_manager.hpp"
#include "common/utils/log.hpp"

namespace wal_test {

using korvane_adapters::ByteBuffer;
using korvane_adapters::WalRecord;
namespace fs = std::filesystem;

// "01 05 ff" -> the bytes 0x01 0x05 0xff.
inline std::string bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline std::string hex(const uint8_t* p, size_t n) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", p[i]);
    out += buf;
  }
  return out;
}
inline std::string hex(const std::string& s) { return hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

inline std::string frame(const WalRecord& r) {
  ByteBuffer b;
  EXPECT_TRUE(korvane_adapters::append_frame(r, b).has_value());
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The frame a writer puts at the start of each file it begins: the start of a log, or a file
// that follows file `previous` left at `previous_size` bytes.
inline std::string start_frame(uint64_t sequence) { return frame(WalRecord::FileStart{sequence, false, 0, 0, 0, 0}); }
inline std::string start_frame(uint64_t sequence, uint64_t previous, uint64_t previous_size) {
  return frame(WalRecord::FileStart{sequence, true, previous, previous_size, 0, 0});
}

inline std::string payload(const WalRecord& r) {
  ByteBuffer b;
  korvane_adapters::encode_record(r, b);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The payload of a property record whose value (its last field, `value`) is wrapped in `levels`
// more one-entry lists, or maps under the key "k": nested deeper than the writer may be asked to
// write (it asserts that it never is), so made by hand.
inline std::string payload_nested_deeper(const WalRecord& r, const korvane_common::Value& value, uint32_t levels,
                                         bool maps = false) {
  using korvane_common::Value;
  ByteBuffer tail;
  korvane_adapters::put_value(tail, value);
  std::string fields = payload(r);
  fields.resize(fields.size() - tail.size());
  ByteBuffer b;
  b.append(fields.data(), fields.size());
  const Value wrapper = maps ? Value::map({}) : Value::list(std::vector<Value>{});
  for (uint32_t i = 0; i < levels; ++i) {
    b.push(wrapper.tag_number());
    korvane_adapters::put_varint(b, 1);
    if (maps) korvane_adapters::put_text(b, "k");
  }
  b.append(tail.data(), tail.size());
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvane_wal_XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Captures the structured events emitted while it lives.
class EventCapture {
 public:
  EventCapture() {
    events().clear();
    korvane_common::set_log_sink(&sink);
  }
  ~EventCapture() { korvane_common::set_log_sink(nullptr); }
  static std::vector<std::pair<korvane_common::LogLevel, std::string>>& events() {
    static std::vector<std::pair<korvane_common::LogLevel, std::string>> e;
    return e;
  }
  std::vector<std::string> at(korvane_common::LogLevel level) const {
    std::vector<std::string> out;
    for (auto& [l, m] : events())
      if (l == level) out.push_back(m);
    return out;
  }

 private:
  static void sink(korvane_common::LogLevel level, std::string_view message) {
    events().emplace_back(level, std::string(message));
  }
};

// Replaces write/fsync/ftruncate/read, the allocation of a log file's blocks and the copies into
// its mapping for the whole process while it lives. The writer allocates only the bytes it is
// about to copy meanwhile, so the disk fills at the byte the budget says.
struct Faults {
  // write() and allocation: at most this many more bytes in total, then ENOSPC (-1: no limit).
  // A write takes what is left and fails after it; an allocation is all or nothing.
  long write_budget = -1;
  std::atomic<bool> fail_fsync{false};
  // Only the n-th fsync() of a directory since these faults were set up fails (0: none).
  int fail_dir_fsync_at = 0;
  bool fail_truncate = false;
  // Only the n-th ftruncate() since these faults were set up fails (0: none).
  int fail_truncate_at = 0;
  bool fail_read = false;  // every read() fails with EIO
  bool no_allocation = false;  // the file system cannot allocate blocks ahead (EOPNOTSUPP)
  int writes = 0;
  int fsyncs = 0;      // of files
  int dir_fsyncs = 0;  // of directories
  int truncates = 0;
  // "write" (a write() or a copy into a mapping), "fsync", "fsync-dir", "truncate" in order
  std::vector<std::string> calls;
  std::vector<std::filesystem::path> synced_dirs;  // each directory fsynced, in order
  // Called at each write() or copy, after it is counted (writes is its number) and before it is
  // done.
  std::function<void()> before_write;
  // Called at each fsync() of a file, after it is counted and before it is done (the syncer's
  // included, on its own thread).
  std::function<void()> before_fsync;
  // Counting is locked: the syncer's fsyncs come from a thread of their own.
  std::mutex mutex;

  Faults() {
    current() = this;
    static const korvane_adapters::posix::IoHooks hooks{&do_write, &do_fsync,    &do_truncate,
                                                        &do_read,  &do_allocate, &do_place};
    korvane_adapters::posix::set_io_hooks_for_testing(&hooks);
    korvane_adapters::WalManager::set_extension_step_for_testing(1);
  }
  ~Faults() {
    korvane_adapters::WalManager::set_extension_step_for_testing(0);
    korvane_adapters::posix::set_io_hooks_for_testing(nullptr);
    current() = nullptr;
  }
  Faults(const Faults&) = delete;

  static Faults*& current() {
    static Faults* f = nullptr;
    return f;
  }
  static ssize_t do_write(int fd, const void* data, size_t n) {
    Faults& f = *current();
    {
      std::lock_guard lock(f.mutex);
      ++f.writes;
      f.calls.push_back("write");
    }
    if (f.before_write) f.before_write();
    if (f.write_budget >= 0) {
      if (f.write_budget == 0) {
        errno = ENOSPC;
        return -1;
      }
      n = std::min<size_t>(n, static_cast<size_t>(f.write_budget));
      ssize_t got = ::write(fd, data, n);
      if (got > 0) f.write_budget -= got;
      return got;
    }
    return ::write(fd, data, n);
  }
  static void do_place(int, void* at, const void* data, size_t n, uint64_t) {
    Faults& f = *current();
    {
      std::lock_guard lock(f.mutex);
      ++f.writes;
      f.calls.push_back("write");
    }
    if (f.before_write) f.before_write();
    std::memcpy(at, data, n);
  }
  static int do_allocate(int fd, off_t offset, off_t length) {
    Faults& f = *current();
    if (f.no_allocation) {
      errno = EOPNOTSUPP;
      return -1;
    }
    if (f.write_budget >= 0) {
      if (length > f.write_budget) {
        errno = ENOSPC;
        return -1;
      }
      f.write_budget -= length;
    }
    return ::fallocate(fd, 0, offset, length);
  }
  static int do_fsync(int fd) {
    Faults& f = *current();
    struct stat st;
    bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    bool failing_dir = false;
    {
      std::lock_guard lock(f.mutex);
      ++(dir ? f.dir_fsyncs : f.fsyncs);
      f.calls.push_back(dir ? "fsync-dir" : "fsync");
      if (dir) {
        std::error_code ec;
        f.synced_dirs.push_back(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec));
      }
      failing_dir = dir && f.dir_fsyncs == f.fail_dir_fsync_at;
    }
    if (!dir && f.before_fsync) f.before_fsync();
    if (f.fail_fsync || failing_dir) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  }
  static ssize_t do_read(int fd, void* data, size_t n) {
    if (current()->fail_read) {
      errno = EIO;
      return -1;
    }
    return ::read(fd, data, n);
  }
  static int do_truncate(int fd, off_t len) {
    Faults& f = *current();
    bool failing;
    {
      std::lock_guard lock(f.mutex);
      ++f.truncates;
      f.calls.push_back("truncate");
      failing = f.fail_truncate || f.truncates == f.fail_truncate_at;
    }
    if (failing) {
      errno = EIO;
      return -1;
    }
    return ::ftruncate(fd, len);
  }
};

}  // namespace wal_test
