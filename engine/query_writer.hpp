// QueryWriter: the engine's GraphWriter, the one place that knows how a query's change is
// stamped and logged. Each change is applied to the store at once, with the stamps of the query
// it belongs to: creations at the query's viewing epoch for its transaction (TxId::SYSTEM
// outside one), or, for a System creation (Merge), at the store's current epoch for
// TxId::SYSTEM; deletions at the viewing epoch, while the edges a node deletion detaches go at
// the store's current epoch. When recording, the log records of every change that took effect
// are kept in the order the changes were applied; whoever runs the query appends them (outside a
// transaction, with one Commit for TxId::SYSTEM, when the query ends, also when it fails), so
// replay gives back exactly what the store holds.
// Given the database's write mutex, the writer takes it before its first change and holds it
// until it is destroyed, so a query that writes holds it from its first change to the append of
// its records, and a query that only reads never takes it.
// A writer serves one query on one thread; the store handle keeps the store alive.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "adapters/storage/wal/record.hpp"
#include "core/execution/graph_writer.hpp"
#include "core/graph/lpg/lpg_store.hpp"

namespace korvane_engine {

// The distinct edges attached to a node (outgoing and incoming, a self-loop once), in id order;
// `pairs` is scratch.
void attached_edges(const korvane_core::LpgStore& store, korvane_common::NodeId id,
                    std::vector<korvane_core::AdjacencyPair>& pairs, std::vector<korvane_common::EdgeId>& out);

class QueryWriter final : public korvane_core::execution::GraphWriter {
 public:
  using PropertyWrite = korvane_core::execution::PropertyWrite;
  using WriteStamp = korvane_core::execution::WriteStamp;

  // Writes for a query reading through `view`; with `record`, keeps the log records; with
  // `write_mutex`, holds it from the first change on.
  QueryWriter(std::shared_ptr<korvane_core::LpgStore> store, korvane_common::ReadView view, bool record,
              std::mutex* write_mutex = nullptr);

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

  // Whether any change was applied (recorded or not).
  bool wrote() const { return wrote_; }
  // The records of the changes applied so far, in order (none when not recording).
  std::span<const korvane_adapters::WalRecord> records() const { return records_; }
  std::vector<korvane_adapters::WalRecord> take_records() { return std::exchange(records_, {}); }

 private:
  // Called before every change.
  void begin() {
    if (write_mutex_ && !write_lock_.owns_lock()) write_lock_ = std::unique_lock(*write_mutex_);
  }
  // Notes a change that took effect; its record is made only when recording.
  template <class Make>
  void note(Make&& make) {
    wrote_ = true;
    if (record_) records_.emplace_back(make());
  }
  korvane_common::TxId tx() const { return view_.tx.value_or(korvane_common::TxId::SYSTEM); }

  std::shared_ptr<korvane_core::LpgStore> store_;
  korvane_common::ReadView view_;
  std::mutex* write_mutex_;
  std::unique_lock<std::mutex> write_lock_;
  bool record_;
  bool wrote_ = false;
  std::vector<korvane_adapters::WalRecord> records_;
  std::vector<korvane_core::AdjacencyPair> pairs_;  // scratch of detaching deletions
  std::vector<korvane_common::EdgeId> edges_;       // scratch of detaching deletions
};

}  // namespace korvane_engine
