// Write-ahead-log benchmarks.
// - Appends shaped like the database's direct writes (a node creation with two properties and
//   its commit, one log_committed call) in Batch mode (100 ms / 1000 records), against writing
//   the same frame bytes with plain buffered write() calls, with and without an fsync every
//   1000 records, and with one plain write() per call (what handing every committed call to the
//   OS costs at least). items_per_second counts records.
// - Recovery of a 100 MB log, against reading the same files and checking each frame's CRC.
//   bytes_per_second is log bytes.
// - The checksum of a direct call's frame payloads, against the general library's CRC-32 of the
//   same bytes. items_per_second counts frames.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "adapters/storage/wal/crc32.hpp"
#include "adapters/storage/wal/wal_manager.hpp"
#include "adapters/storage/wal/wal_recovery.hpp"

namespace {

using namespace korvane_adapters;
using korvane_common::Value;
namespace fs = std::filesystem;
using R = WalRecord;

constexpr int kRecordsPerCall = 4;  // CreateNode, two SetNodeProperty, Commit

fs::path fresh_dir(const char* name) {
  fs::path dir = fs::temp_directory_path() / (std::string("korvane_bench_") + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// What the database builds for create_node(["Person"], {"name": ..., "age": ...}).
void direct_write_call(WalManager& wal, uint64_t id, const Value& name) {
  WalRecord records[] = {
      R::CreateNode{NodeId(id), {"Person"}},
      R::SetNodeProperty{NodeId(id), "name", name},
      R::SetNodeProperty{NodeId(id), "age", Value::int64(static_cast<int64_t>(id % 100))},
  };
  auto s = wal.log_committed(records, TxId::SYSTEM);
  if (!s) std::abort();
}

void BM_WalDirectWritesBatch(benchmark::State& state) {
  fs::path dir = fresh_dir("append");
  const Value name = Value::string("user_name_0123");
  {
    auto wal = WalManager::open(dir, DurabilityMode::batch(100, 1000), WalManager::kDefaultMaxLogSize, 0);
    uint64_t id = 0;
    for (auto _ : state) direct_write_call(*wal, id++, name);
    state.SetItemsProcessed(state.iterations() * kRecordsPerCall);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_WalDirectWritesBatch)->Unit(benchmark::kNanosecond)->UseRealTime();

// The same calls with syncing pushed out of reach: the writer's own cost without fsync.
void BM_WalDirectWritesNoSync(benchmark::State& state) {
  fs::path dir = fresh_dir("append_nosync");
  const Value name = Value::string("user_name_0123");
  {
    auto wal = WalManager::open(dir, DurabilityMode::batch(UINT64_MAX, UINT64_MAX), WalManager::kDefaultMaxLogSize, 0);
    uint64_t id = 0;
    for (auto _ : state) direct_write_call(*wal, id++, name);
    state.SetItemsProcessed(state.iterations() * kRecordsPerCall);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_WalDirectWritesNoSync)->Unit(benchmark::kNanosecond)->UseRealTime();

// Direct-write calls from several threads at once into one writer that syncs every commit:
// calls that queue while one writes share its successor's write() and fsync.
void BM_WalSyncOnCommitThreads(benchmark::State& state) {
  static std::shared_ptr<WalManager> wal;
  static fs::path dir;
  if (state.thread_index() == 0) {
    dir = fresh_dir("sync_threads");
    wal = WalManager::open(dir, DurabilityMode::sync_on_commit(), WalManager::kDefaultMaxLogSize, 0);
  }
  const Value name = Value::string("user_name_0123");
  uint64_t id = static_cast<uint64_t>(state.thread_index()) << 40;
  for (auto _ : state) direct_write_call(*wal, id++, name);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    wal.reset();
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_WalSyncOnCommitThreads)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(4)->Threads(8);

// The same frame bytes through an 8 KiB buffer and write(); optionally fsync every 1000 records,
// optionally a write() after every call.
void plain_buffered_write(benchmark::State& state, bool fsync_every_1000, bool write_each_call = false) {
  fs::path dir = fresh_dir("plain");
  ByteBuffer call;
  const Value name = Value::string("user_name_0123");
  (void)append_frame(R::CreateNode{NodeId(12345), {"Person"}}, call);
  (void)append_frame(R::SetNodeProperty{NodeId(12345), "name", name}, call);
  (void)append_frame(R::SetNodeProperty{NodeId(12345), "age", Value::int64(45)}, call);
  (void)append_frame(R::Commit{TxId::SYSTEM}, call);
  int fd = ::open((dir / "plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::vector<uint8_t> buf(8192);
  size_t used = 0;
  uint64_t records = 0;
  auto flush = [&] {
    if (used && ::write(fd, buf.data(), used) != static_cast<ssize_t>(used)) std::abort();
    used = 0;
  };
  for (auto _ : state) {
    if (used + call.size() > buf.size()) flush();
    std::memcpy(buf.data() + used, call.data(), call.size());
    used += call.size();
    records += kRecordsPerCall;
    if (write_each_call) flush();
    if (fsync_every_1000 && records >= 1000) {
      flush();
      ::fsync(fd);
      records = 0;
    }
  }
  flush();
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * kRecordsPerCall);
  fs::remove_all(dir);
}
void BM_PlainBufferedWrite(benchmark::State& state) { plain_buffered_write(state, false); }
void BM_PlainBufferedWriteFsync1000(benchmark::State& state) { plain_buffered_write(state, true); }
void BM_PlainWritePerCall(benchmark::State& state) { plain_buffered_write(state, false, true); }
void BM_PlainWritePerCallFsync1000(benchmark::State& state) { plain_buffered_write(state, true, true); }
BENCHMARK(BM_PlainBufferedWrite)->Unit(benchmark::kNanosecond)->UseRealTime();
BENCHMARK(BM_PlainBufferedWriteFsync1000)->Unit(benchmark::kNanosecond)->UseRealTime();
BENCHMARK(BM_PlainWritePerCall)->Unit(benchmark::kNanosecond)->UseRealTime();
BENCHMARK(BM_PlainWritePerCallFsync1000)->Unit(benchmark::kNanosecond)->UseRealTime();

// ---- checksums ----

// The payloads of the four frames of direct_write_call, as append_frame checksums them.
std::vector<ByteBuffer> direct_call_payloads() {
  const Value name = Value::string("user_name_0123");
  const WalRecord records[] = {
      R::CreateNode{NodeId(12345), {"Person"}},
      R::SetNodeProperty{NodeId(12345), "name", name},
      R::SetNodeProperty{NodeId(12345), "age", Value::int64(45)},
      R::Commit{TxId::SYSTEM},
  };
  std::vector<ByteBuffer> out;
  for (const WalRecord& r : records) {
    ByteBuffer frame;
    (void)append_frame(r, frame);
    ByteBuffer payload;
    payload.append(frame.data() + 4, frame.size() - kFrameOverhead);
    out.push_back(std::move(payload));
  }
  return out;
}

template <class Crc>
void frame_checksums(benchmark::State& state, Crc crc) {
  const std::vector<ByteBuffer> payloads = direct_call_payloads();
  uint32_t sum = 0;
  for (auto _ : state) {
    for (const ByteBuffer& p : payloads) sum ^= crc(p.data(), p.size());
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * payloads.size()));
}
void BM_FrameCrc(benchmark::State& state) {
  frame_checksums(state, [](const uint8_t* p, size_t n) { return crc32(p, n); });
}
void BM_FrameCrcLibrary(benchmark::State& state) {
  frame_checksums(state, [](const uint8_t* p, size_t n) { return static_cast<uint32_t>(::crc32_z(0, p, n)); });
}
BENCHMARK(BM_FrameCrc)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_FrameCrcLibrary)->Unit(benchmark::kNanosecond);

// ---- recovery ----

struct RecoveryLog {
  fs::path dir;
  uint64_t bytes = 0;
  RecoveryLog() {
    dir = fresh_dir("recovery");
    auto wal = WalManager::open(dir, DurabilityMode::flush_only(), WalManager::kDefaultMaxLogSize, 0);
    const Value name = Value::string("user_name_0123");
    for (uint64_t id = 0; bytes < 100'000'000; ++id) {
      direct_write_call(*wal, id, name);
      if (id % 4096 == 0) bytes = total();
    }
    (void)wal->sync();
    bytes = total();
  }
  ~RecoveryLog() { fs::remove_all(dir); }
  uint64_t total() const {
    uint64_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.file_size();
    return n;
  }
};
RecoveryLog& recovery_log() {
  static RecoveryLog log;
  return log;
}

void BM_WalRecovery100MB(benchmark::State& state) {
  RecoveryLog& log = recovery_log();
  size_t records = 0;
  for (auto _ : state) {
    auto r = WalRecovery(log.dir).recover();
    if (!r) std::abort();
    records = r->records.size();
    benchmark::DoNotOptimize(r->records.data());
  }
  state.counters["records"] = static_cast<double>(records);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.bytes));
}
BENCHMARK(BM_WalRecovery100MB)->Unit(benchmark::kMillisecond);

// The same, handing each committed record to a sink instead of collecting them all.
void BM_WalRecoveryStreaming100MB(benchmark::State& state) {
  RecoveryLog& log = recovery_log();
  size_t records = 0;
  for (auto _ : state) {
    records = 0;
    auto r = WalRecovery(log.dir).recover([&](WalRecord& rec) {
      benchmark::DoNotOptimize(&rec);
      ++records;
    });
    if (!r) std::abort();
  }
  state.counters["records"] = static_cast<double>(records);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.bytes));
}
BENCHMARK(BM_WalRecoveryStreaming100MB)->Unit(benchmark::kMillisecond);

// Read every log file in 1 MiB pieces and check each frame's checksum; nothing is decoded.
void BM_ReadAndCrcOnly100MB(benchmark::State& state) {
  RecoveryLog& log = recovery_log();
  std::vector<uint8_t> buf(1 << 20);
  for (auto _ : state) {
    uint64_t frames = 0;
    for (const auto& e : fs::directory_iterator(log.dir)) {
      if (e.path().extension() != ".log") continue;
      int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
      size_t have = 0;
      for (;;) {
        ssize_t got = ::read(fd, buf.data() + have, buf.size() - have);
        if (got < 0) std::abort();
        have += static_cast<size_t>(got);
        size_t pos = 0;
        while (pos + 4 <= have) {
          uint32_t len;
          std::memcpy(&len, buf.data() + pos, 4);
          if (pos + 8 + len > have) break;
          uint32_t stored;
          std::memcpy(&stored, buf.data() + pos + 4 + len, 4);
          if (crc32(buf.data() + pos + 4, len) != stored) std::abort();
          ++frames;
          pos += 8 + len;
        }
        std::memmove(buf.data(), buf.data() + pos, have - pos);
        have -= pos;
        if (got == 0) break;
      }
      ::close(fd);
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.bytes));
}
BENCHMARK(BM_ReadAndCrcOnly100MB)->Unit(benchmark::kMillisecond);

}  // namespace
