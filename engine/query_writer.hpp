// QueryWriter: the engine's GraphWriter, the one place that knows how a query's change is
// stamped and logged. Every query that writes runs in a transaction (its own when it runs
// outside one), and every change is applied to the store at once with that transaction's
// pending stamps: creations are seen by the transaction alone, deletions hide the element from
// it alone, until the transaction commits (stamping what it wrote with the commit epoch) or rolls
// back (taking it all away). A deleted element keeps its labels, properties and edges until the
// commit. Each change that took effect goes into the writer's write set (for the commit's
// stamping, the conflict check and rollback, with the old value of every property it
// overwrote) and, when recording, its log record into the list whoever runs the query appends
// at commit.
// Given the database's write mutex, the writer takes it before its first change and holds it
// until it is destroyed (or handed on with take_write_lock), so a query that writes holds it from
// its first change to its commit, and a query that only reads never takes it. Given the
// transaction manager, the first change fails with "Transaction is not active" when the
// transaction has ended meanwhile (the database was closed).
// A writer serves one query on one thread; the store handle keeps the store alive.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "adapters/storage/wal/record.hpp"
#include "core/execution/graph_writer.hpp"
#include "core/graph/lpg/lpg_store.hpp"
#include "engine/transaction_manager.hpp"

namespace korvane_engine {

// The distinct edges attached to a node (outgoing and incoming, a self-loop once), in id order;
// `pairs` is scratch.
void attached_edges(const korvane_core::LpgStore& store, korvane_common::NodeId id,
                    std::vector<korvane_core::AdjacencyPair>& pairs, std::vector<korvane_common::EdgeId>& out);

class QueryWriter final : public korvane_core::execution::GraphWriter {
 public:
  using PropertyWrite = korvane_core::execution::PropertyWrite;
  using WriteStamp = korvane_core::execution::WriteStamp;

  // Writes for a query reading through `view`, whose transaction (view.tx; required for any
  // change) stamps them; with `record`, keeps the log records; with `write_mutex`, holds it from
  // the first change on; with `tx_manager`, checks then that the transaction is still active.
  QueryWriter(std::shared_ptr<korvane_core::LpgStore> store, korvane_common::ReadView view, bool record,
              std::mutex* write_mutex = nullptr, const TransactionManager* tx_manager = nullptr);

  korvane_common::Result<korvane_common::NodeId> create_node(std::span<const std::string> labels,
                                                             std::span<const PropertyWrite> properties,
                                                             WriteStamp stamp) override;
  korvane_common::Result<korvane_common::EdgeId> create_edge(korvane_common::NodeId src, korvane_common::NodeId dst,
                                                             std::string_view edge_type,
                                                             std::span<const PropertyWrite> properties) override;
  korvane_common::Result<bool> delete_edge(korvane_common::EdgeId id) override;
  korvane_common::Result<bool> delete_node(korvane_common::NodeId id, bool detach) override;
  korvane_common::Result<bool> set_node_property(korvane_common::NodeId id, std::string_view key,
                                                 korvane_common::Value value) override;
  korvane_common::Result<bool> set_edge_property(korvane_common::EdgeId id, std::string_view key,
                                                 korvane_common::Value value) override;
  korvane_common::Result<bool> add_label(korvane_common::NodeId id, std::string_view label) override;
  korvane_common::Result<bool> remove_label(korvane_common::NodeId id, std::string_view label) override;

  std::optional<korvane_common::ReadView> write_view() const override { return view_; }

  // Whether any change was applied (recorded or not).
  bool wrote() const { return wrote_; }
  // The records of the changes applied so far, in order (none when not recording).
  std::span<const korvane_adapters::WalRecord> records() const { return records_; }
  std::vector<korvane_adapters::WalRecord> take_records() { return std::exchange(records_, {}); }
  // What the changes applied so far wrote, for the transaction's write set.
  WriteSet& writes() { return writes_; }
  // The write mutex, when the writer holds it (not owning otherwise); the writer holds it no more.
  std::unique_lock<std::mutex> take_write_lock() { return std::move(write_lock_); }

 private:
  // Called before every change.
  korvane_common::Status begin() {
    if (started_) return {};
    if (!view_.tx) return korvane_common::fail(korvane_common::Error::internal("Query writes need a transaction"));
    if (write_mutex_) write_lock_ = std::unique_lock(*write_mutex_);
    if (tx_manager_ && !tx_manager_->is_active(*view_.tx)) {
      return korvane_common::fail(invalid_state("Transaction is not active"));
    }
    started_ = true;
    return {};
  }
  // The old value of a property about to be overwritten, for rollback.
  void remember_property(korvane_common::EntityId entity, std::string_view key, korvane_common::Value written);
  // Notes a change that took effect; its record is made only when recording.
  template <class Make>
  void note(Make&& make) {
    wrote_ = true;
    if (record_) records_.emplace_back(make());
  }
  korvane_common::TxId tx() const { return *view_.tx; }

  std::shared_ptr<korvane_core::LpgStore> store_;
  korvane_common::ReadView view_;
  std::mutex* write_mutex_;
  const TransactionManager* tx_manager_;
  std::unique_lock<std::mutex> write_lock_;
  bool record_;
  bool started_ = false;
  bool wrote_ = false;
  WriteSet writes_;
  std::vector<korvane_adapters::WalRecord> records_;
  std::vector<korvane_core::AdjacencyPair> pairs_;  // scratch of detaching deletions
  std::vector<korvane_common::EdgeId> edges_;       // scratch of detaching deletions
};

}  // namespace korvane_engine
