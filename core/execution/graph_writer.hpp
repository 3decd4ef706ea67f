// GraphWriter: the one way operators change the graph. The mutation operators and Merge never
// call the store's write functions: they hand each change to the writer their query was planned
// with, which applies it to the store with the query's stamps and records it for the log (the
// engine's implementation, engine/query_writer.hpp). A writer is owned by whoever runs the query
// and must outlive every operator given it; it is driven by one thread at a time.
//
// Every call returns an error only when the change could not be made or recorded; a change that
// finds nothing to do (a node already deleted, a label already there) is not an error and is
// reported as false.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <optional>

#include "common/mvcc/version_chain.hpp"
#include "common/types/id.hpp"
#include "common/types/value.hpp"
#include "common/utils/error.hpp"

namespace korvane_core::execution {

struct PropertyWrite {
  std::string_view key;
  korvane_common::Value value;
};

// Whose stamps a creation carries: the query's (its viewing epoch and transaction), or the
// store's current epoch and TxId::SYSTEM whatever the query runs in (Merge).
enum class WriteStamp : uint8_t { Query, System };

class GraphWriter {
 public:
  virtual ~GraphWriter() = default;

  // The view the query's writes are made under, so that an operator that looks before it
  // writes (Merge) sees the transaction's own changes; none: the store's current epoch.
  virtual std::optional<korvane_common::ReadView> write_view() const { return std::nullopt; }

  // A new node with these labels, then these properties in order (a Null is stored as Null).
  virtual korvane_common::Result<korvane_common::NodeId> create_node(std::span<const std::string> labels,
                                                                     std::span<const PropertyWrite> properties,
                                                                     WriteStamp stamp = WriteStamp::Query) = 0;
  // A new edge between two nodes the query sees, then its properties in order; Node not found
  // for an endpoint that is not there.
  virtual korvane_common::Result<korvane_common::EdgeId> create_edge(korvane_common::NodeId src,
                                                                     korvane_common::NodeId dst,
                                                                     std::string_view edge_type,
                                                                     std::span<const PropertyWrite> properties) = 0;
  // True when a visible edge was deleted.
  virtual korvane_common::Result<bool> delete_edge(korvane_common::EdgeId id) = 0;
  // With detach, the node's edges go first (whatever the node's deletion then does); true when
  // a visible node was deleted.
  virtual korvane_common::Result<bool> delete_node(korvane_common::NodeId id, bool detach) = 0;
  // False (nothing stored) when the query sees no such element: a value kept for a missing
  // element would belong to whatever element later takes its id.
  virtual korvane_common::Result<bool> set_node_property(korvane_common::NodeId id, std::string_view key,
                                                         korvane_common::Value value) = 0;
  virtual korvane_common::Result<bool> set_edge_property(korvane_common::EdgeId id, std::string_view key,
                                                         korvane_common::Value value) = 0;
  // True when the label was added (removed); false when the node is not there or already has
  // (lacks) it.
  virtual korvane_common::Result<bool> add_label(korvane_common::NodeId id, std::string_view label) = 0;
  virtual korvane_common::Result<bool> remove_label(korvane_common::NodeId id, std::string_view label) = 0;
};

}  // namespace korvane_core::execution
