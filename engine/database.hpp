// KorvaneDB: the engine's database object. It owns the graph store, the transaction manager,
// the memory budget and, for a database at a path, the write-ahead-log writer.
//
// Direct writes (create, delete, set or remove a property) are durable on their own: each call
// logs its records followed by a Commit for TxId::SYSTEM, as one append, before its change
// becomes visible in the store. A failed append returns the Error::Io and leaves the store as
// it was. Creations and deletions are committed like a transaction's: stamped with the next
// epoch, which then advances, so a transaction that began before never sees them, and a
// transaction that deleted (or attached an edge to) what a direct write changes since its start
// cannot commit. Targets are checked first: a property set, property removal or edge endpoint that
// names an element not visible at the store's epoch fails with "Node not found: {}" or
// "Edge not found: {}" and writes nothing. Deleting a node deletes its edges first.
//
// A database at a path owns its directory from opening until the object is destroyed: an
// advisory lock (flock) on the directory, taken before the log is read, makes every other open of
// it (in this process or another) fail with an I/O error naming it. Writes after close() are
// still accepted and logged, so closing does not release it.
//
// Queries that write apply their changes as they run, in a transaction (their own outside one),
// and log them when it commits (QueryWriter, engine/query_writer.hpp; commit_transaction,
// engine/session.hpp): the records and one Commit go into the log as one append, so they are as
// durable as direct writes; nothing of a rolled-back transaction reaches the log.
//
// Locks, in the order they may be taken: the Python module's registry of open directories (only
// while opening and when the last handle goes), the Python handle's reader-writer lock, a
// session's mutex, then write_mutex_, then is_open_mutex_ (exclusive, taken only by close() and
// reopen()), then the transaction manager's, then the store's and the log writer's locks.
// write_mutex_ is held over every step that changes the store and logs the change (each direct
// write, a query that writes from its first change to its commit, a transaction's commit or
// rollback, close()), so the log's order is the order the changes were committed in; reading
// queries never take it, and no Python code runs while it is held. (So the log writer's group
// commit finds one commit of this database at a time: a change becomes visible only once its
// records are in the log, and the next write's checks need it visible.)
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "adapters/storage/wal/wal_manager.hpp"
#include "common/memory/buffer_manager.hpp"
#include "common/types/value.hpp"
#include "common/utils/error.hpp"
#include "core/graph/lpg/lpg_store.hpp"
#include "engine/config.hpp"
#include "engine/query/parameters.hpp"
#include "engine/query/statement_cache.hpp"
#include "engine/query_result.hpp"
#include "engine/transaction_manager.hpp"

namespace korvane_engine {

using Properties = std::vector<std::pair<korvane_common::PropertyKey, korvane_common::Value>>;

class KorvaneDB {
  struct Passkey {};

 public:
  // Builds the store, the transaction manager and the memory budget; with a path and the log
  // enabled, creates the directory, replays the committed log records and opens the log.
  static korvane_common::Result<std::shared_ptr<KorvaneDB>> with_config(Config config);

  KorvaneDB(Passkey, Config config, std::shared_ptr<korvane_core::LpgStore> store,
            std::shared_ptr<TransactionManager> tx_manager,
            std::shared_ptr<korvane_common::BufferManager> buffer_manager,
            std::shared_ptr<korvane_adapters::WalManager> wal, korvane_adapters::posix::FileHandle dir_lock);
  KorvaneDB(const KorvaneDB&) = delete;
  KorvaneDB& operator=(const KorvaneDB&) = delete;
  // Closes the database if it is still open; a failure only emits "Error closing database: {}".
  ~KorvaneDB();

  // Rolls back the transactions still open (not those of queries in flight, which finish on
  // their own), then ends the log with a Commit and a checkpoint
  // and syncs it. Closing a closed database syncs
  // what was logged since; a failed close leaves it open. Other calls keep working after close.
  korvane_common::Status close();
  // Replaces the log by the live graph when the log is much larger (Config.wal_compaction_min_size);
  // part of close(), and of an opening whose replay found such a log. The caller holds
  // write_mutex_ and no transaction is open.
  korvane_common::Status compact_log(korvane_common::TxId tx);
  // Part of close(): when the log since the last graph image is at least
  // Config.wal_compaction_min_size, writes the live graph as the new image (graph_image.hpp) and
  // removes the log files it covers, so that the next opening loads it in bulk and replays only
  // what is logged after it.
  korvane_common::Status write_image();
  // While the database is open, a write that brings the log past the same rule starts a
  // compaction on a thread of its own (one at a time): it replays the log up to where it ends
  // then into a store of its own, so the graph it writes is exactly what those records leave
  // (uncommitted changes of open transactions, which are applied in place, cannot slip in),
  // and hands it to WalManager::compact_from, which copies what is logged meanwhile behind it.
  // Writers go on throughout, held only for the final switch of files (a pause bounded by the
  // last catch-up copy, two fsyncs and a rename). close() and the destructor give it up
  // and wait for it to stop, which it does between chunks of its work (it changes nothing then).
  // When no compaction pays but the log since the last graph image holds a sixteenth of that
  // image (and a quarter of Config.wal_compaction_min_size), the same thread writes a new image:
  // WalManager::rotate_for_cover seals the file being written, the graph the log leaves at its
  // end is rebuilt likewise, written as the image, and the files it covers are removed, so that
  // what an opening after a crash replays stays bounded; again while another is due.
  // Whether one is running (for tests and benchmarks).
  bool compacting() const { return compacting_.load(); }
  // Whether a close is giving the running one up (for tests).
  bool giving_up_job() const { return give_up_job_.load(); }
  bool is_open() const;
  // Marks a closed database open again (the next close() checkpoints again).
  void reopen();
  // Flushes and fsyncs the log, when there is one, and ends its syncer thread (at process exit,
  // for databases still alive).
  korvane_common::Status sync_log();
  // The identity of the locked directory; none for a database without a path or log.
  std::optional<korvane_adapters::posix::FileIdentity> directory_identity() const;

  // ---- Queries, each in a fresh session without a transaction (session.cpp). Neither needs
  // the interpreter lock; they may run on any thread.
  // Parameters are not substituted: a query that uses one fails in the planner.
  korvane_common::Result<QueryResult> execute(std::string_view query);
  // The parameters are substituted after translation; a missing one fails.
  korvane_common::Result<QueryResult> execute_with_params(std::string_view query, ParameterMap params);

  // ---- Writes of queries. A writing query holds write_mutex() from its first change until its
  // records are appended (its QueryWriter takes it).
  std::mutex& write_mutex() { return write_mutex_; }
  // The plans of the query texts run lately, shared by every session of the database.
  query::StatementCache& statements() { return statements_; }
  // Appends a committing transaction's records with its Commit, as one write synced per the
  // durability mode, when a log is open and there are records; the caller holds write_mutex().
  // Error::Io when the append fails (nothing of it is then in the log).
  korvane_common::Status log_commit(std::span<const korvane_adapters::WalRecord> records, korvane_common::TxId tx);

  // Whether a direct write logging `records` change records would now wait: for the log's fsync,
  // or for another write (or a writing query) that holds write_mutex(). False without a log. A
  // hint only: another write may change the answer at once.
  bool direct_write_may_wait(uint64_t records);

  // ---- Direct writes, at the store's epoch on behalf of TxId::SYSTEM.
  korvane_common::Result<korvane_common::NodeId> create_node(std::span<const std::string> labels);
  korvane_common::Result<korvane_common::NodeId> create_node_with_props(std::span<const std::string> labels,
                                                                        Properties properties);
  korvane_common::Result<korvane_common::EdgeId> create_edge(korvane_common::NodeId src, korvane_common::NodeId dst,
                                                             std::string_view edge_type);
  korvane_common::Result<korvane_common::EdgeId> create_edge_with_props(korvane_common::NodeId src,
                                                                        korvane_common::NodeId dst,
                                                                        std::string_view edge_type,
                                                                        Properties properties);
  // The same for callers that hold the label texts and the property entries themselves (the
  // values are moved out of `properties`): one pass through the store, the same records and
  // stamps. With label_names, the names of the node's labels, in the store's order, are appended
  // to it, so the caller need not read the node back.
  korvane_common::Result<korvane_common::NodeId> create_node_from(std::span<const std::string_view> labels,
                                                                  std::span<korvane_common::MapEntry> properties,
                                                                  korvane_core::LabelNames* label_names = nullptr);
  korvane_common::Result<korvane_common::EdgeId> create_edge_from(korvane_common::NodeId src, korvane_common::NodeId dst,
                                                                  std::string_view edge_type,
                                                                  std::span<korvane_common::MapEntry> properties);
  // True when a visible element was deleted; false (nothing written) otherwise.
  korvane_common::Result<bool> delete_node(korvane_common::NodeId id);
  korvane_common::Result<bool> delete_edge(korvane_common::EdgeId id);
  korvane_common::Status set_node_property(korvane_common::NodeId id, std::string_view key,
                                           korvane_common::Value value);
  korvane_common::Status set_edge_property(korvane_common::EdgeId id, std::string_view key,
                                           korvane_common::Value value);
  // True when the key had a value (removed and logged); false when it had none (nothing written).
  korvane_common::Result<bool> remove_node_property(korvane_common::NodeId id, std::string_view key);
  korvane_common::Result<bool> remove_edge_property(korvane_common::EdgeId id, std::string_view key);

  const Config& config() const { return config_; }
  const std::shared_ptr<korvane_core::LpgStore>& store() const { return store_; }
  const std::shared_ptr<TransactionManager>& tx_manager() const { return tx_manager_; }
  const std::shared_ptr<korvane_common::BufferManager>& buffer_manager() const { return buffer_manager_; }
  // Present exactly when the database was opened with a path and the log enabled.
  const std::shared_ptr<korvane_adapters::WalManager>& wal() const { return wal_; }

 private:
  // Logs the records and a Commit for TxId::SYSTEM when a log is open; `what` names the first
  // record in the warning event of a failure. One warning per run of failures (a full disk
  // fails every write until there is room), each failed call still failing.
  korvane_common::Status log_direct(std::span<const korvane_adapters::WalRecord> records, const char* what,
                                    korvane_common::TxId tx = korvane_common::TxId::SYSTEM);
  korvane_common::EpochId epoch() const { return store_->current_epoch(); }
  bool node_visible(korvane_common::NodeId id) const;
  bool edge_visible(korvane_common::EdgeId id) const;

  korvane_adapters::posix::FileHandle dir_lock_;  // first, so it is released last
  Config config_;
  std::shared_ptr<korvane_core::LpgStore> store_;
  std::shared_ptr<TransactionManager> tx_manager_;
  std::shared_ptr<korvane_common::BufferManager> buffer_manager_;
  std::shared_ptr<korvane_adapters::WalManager> wal_;
  // Starts a compaction when the log has passed the rule and none runs; write_mutex_ held.
  void maybe_start_compaction();
  // The compactor thread's work: a compaction when it pays, else a graph image when one is due.
  void compact_while_open(uint64_t size, uint64_t least);
  // True when it compacted.
  bool compact_log_while_open(uint64_t size, uint64_t least);
  // The log bytes at which an image written while open falls due (UINT64_MAX: never).
  uint64_t image_due_at() const;
  bool image_due() const;
  void write_image_while_open();
  // Hands `store` to given_up_stores_ when the job is being given up.
  void keep_if_given_up(std::shared_ptr<korvane_core::LpgStore>& store);
  // Writes `store` as the image covering the log up to `cover`; gives up (an error, nothing
  // changed) once `abandon` is set.
  korvane_common::Status write_image_of(const korvane_core::LpgStore& store, const korvane_adapters::ImageCover& cover,
                                        const std::atomic<bool>* abandon = nullptr);
  bool compaction_pays(uint64_t size) const;
  void compaction_declined(uint64_t size, uint64_t least);
  // Waits for a running compaction or image to end, giving it up (it stops within moments).
  void join_compactor();

  std::mutex write_mutex_;
  // The log size, and the least bytes of the graph, at which a compaction last turned out not
  // to pay; the next try waits until the log has doubled or the graph halved.
  std::atomic<uint64_t> compaction_declined_at_{0};
  std::atomic<uint64_t> compaction_declined_least_{0};
  uint64_t next_compaction_check_ = 0;  // log bytes; guarded by write_mutex_
  // The compaction thread's end. compactor_mutex_ is taken alone, or after write_mutex_.
  std::mutex compactor_mutex_;
  std::condition_variable compactor_done_;
  pid_t compactor_pid_ = 0;  // the process that started the last one; guarded by compactor_mutex_
  std::atomic<bool> compacting_{false};  // changed under compactor_mutex_
  // Set by a compaction while open as it ends: the next logged write looks at the log again, since
  // next_compaction_check_ was set against the log the compaction replaced.
  std::atomic<bool> compaction_ended_{false};
  // The size of the last graph image (of the one found at the opening, then of each written).
  std::atomic<uint64_t> image_bytes_{0};
  // Set while join_compactor() waits: the compaction or image being written while open is given
  // up, leaving everything as it was.
  std::atomic<bool> give_up_job_{false};
  // The stores a job given up had rebuilt: freed by its thread once it has told its end, so that
  // a close does not wait for that. Only that thread touches it.
  std::vector<std::shared_ptr<korvane_core::LpgStore>> given_up_stores_;
  // After a failed image while open, the log size below which none is tried again.
  std::atomic<uint64_t> image_retry_at_{0};
  // The last logging call failed: its warning was given, and the next is given once one succeeds.
  std::atomic<bool> log_failing_{false};
  mutable std::shared_mutex is_open_mutex_;
  bool is_open_ = true;  // guarded by is_open_mutex_
  query::StatementCache statements_;  // locks itself, after every lock above, never with another
};

}  // namespace korvane_engine
