#include "engine/session.hpp"

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

#include "adapters/query/gql/parser.hpp"
#include "common/utils/interrupt.hpp"
#include "engine/database.hpp"
#include "engine/query/executor.hpp"
#include "engine/query/processor.hpp"
#include "engine/query_writer.hpp"

namespace korvane_engine {

using korvane_common::EpochId;
using korvane_common::fail;
using korvane_common::ReadView;
using korvane_common::Result;
using korvane_common::Status;
using korvane_common::TxId;

Session::Session(std::shared_ptr<korvane_core::LpgStore> store, std::shared_ptr<TransactionManager> tx_manager,
                 KorvaneDB* database)
    : store_(std::move(store)), tx_manager_(std::move(tx_manager)), database_(database) {}

ReadView Session::read_view() const {
  if (!current_tx_) return ReadView::at(tx_manager_->current_epoch());
  const EpochId epoch = tx_manager_->start_epoch(*current_tx_).value_or(tx_manager_->current_epoch());
  return ReadView::for_tx(epoch, *current_tx_);
}

Result<QueryResult> Session::execute(std::string_view query) { return run(query, nullptr); }

Result<QueryResult> Session::execute_with_params(std::string_view query, ParameterMap params) {
  return run(query, &params);
}

// Both paths take the same stages; only the substitution depends on a map being given. Outside a
// transaction the processor reads the current epoch itself, after push-down.
Result<QueryResult> Session::run(std::string_view query, const ParameterMap* params) {
  const bool ended = current_tx_ && !tx_manager_->is_active(*current_tx_);
  if (ended || (transaction_only_ && !current_tx_)) {
    // A transaction rolled back behind the session's back (the database was closed) takes no
    // more queries: its changes are gone and nothing it wrote now could ever be committed. Nor
    // does a session for one transaction once that has ended. A syntax error still wins, as it
    // does over every other stage.
    auto statement = korvane_adapters::query::gql::parser::Parser(query).parse();
    if (!statement) return fail(std::move(statement.error()));
    return fail(invalid_state(ended ? "Transaction is not active" : "No active transaction"));
  }
  auto processor = query::processor::QueryProcessor::for_lpg_with_tx(store_, tx_manager_);
  processor.database = database_;
  if (database_) processor.statements = &database_->statements();
  if (current_tx_) {
    processor.tx_context.emplace(read_view().epoch, *current_tx_);
    processor.held_back = &held_back_;
  }
  return processor.process(query, params);
}

Status Session::begin_transaction() {
  if (current_tx_) return fail(invalid_state("Transaction already active"));
  current_tx_ = tx_manager_->begin();
  return {};
}

Status Session::commit() {
  const std::optional<TxId> tx = std::exchange(current_tx_, std::nullopt);
  if (!tx) return fail(invalid_state("No active transaction"));
  std::unique_lock<std::mutex> writes;
  if (database_) writes = std::unique_lock(database_->write_mutex());
  return commit_transaction(*store_, *tx_manager_, database_, *tx, std::exchange(held_back_, {}));
}

Status Session::rollback() {
  const std::optional<TxId> tx = std::exchange(current_tx_, std::nullopt);
  if (!tx) return fail(invalid_state("No active transaction"));
  held_back_.clear();
  std::unique_lock<std::mutex> writes;
  if (database_) writes = std::unique_lock(database_->write_mutex());
  return roll_back(*store_, *tx_manager_, *tx);
}

namespace {

// Puts back the property values the transaction (or one of its queries) overwrote, newest first,
// where they still hold what it wrote; then takes away the pending creations of `writes` and
// clears its pending deletions. An element `writes` deletes without creating it may be one an
// earlier query of tx created: that creation stays.
void undo_writes(korvane_core::LpgStore& store, TxId tx, const WriteSet& writes) {
  const auto& undo = writes.property_undo();
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    const bool node = it->entity.is_node();
    const std::optional<korvane_common::Value> now = node ? store.node_properties().get(it->entity.as_node(), it->key)
                                                          : store.edge_properties().get(it->entity.as_edge(), it->key);
    if (!now || !(*now == it->written)) continue;  // changed since, by someone else
    if (node) {
      if (it->old) store.set_node_property(it->entity.as_node(), it->key, *it->old);
      else store.remove_node_property(it->entity.as_node(), it->key);
    } else {
      if (it->old) store.set_edge_property(it->entity.as_edge(), it->key, *it->old);
      else store.remove_edge_property(it->entity.as_edge(), it->key);
    }
  }
  for (const auto& [entity, kinds] : writes) {
    if (!(kinds & (WriteSet::kCreated | WriteSet::kDeleted))) continue;
    const bool keep_creation = !(kinds & WriteSet::kCreated);
    if (entity.is_node()) store.roll_back_node(entity.as_node(), tx, keep_creation);
    else store.roll_back_edge(entity.as_edge(), tx, keep_creation);
  }
}

// The edges the deleted nodes of `writes` have now that the transaction does not delete
// already: committed ones and its own (another transaction's pending edge is left: that one
// attached to a node deleted here, and its commit will conflict). Each is added to `cascade` and
// logged after the transaction's records.
void cascade_deletions(const korvane_core::LpgStore& store, TxId tx, const WriteSet& writes, WriteSet& cascade,
                       std::vector<korvane_adapters::WalRecord>& records) {
  const ReadView view = ReadView::for_tx(store.current_epoch(), tx);
  std::vector<korvane_core::AdjacencyPair> pairs;
  std::vector<korvane_common::EdgeId> edges;
  for (const auto& [entity, kinds] : writes) {
    if (!(kinds & WriteSet::kDeleted) || !entity.is_node()) continue;
    attached_edges(store, entity.as_node(), pairs, edges);
    for (const korvane_common::EdgeId edge : edges) {
      const auto e = korvane_common::EntityId::edge(edge);
      if ((writes.kinds(e) & WriteSet::kDeleted) || (cascade.kinds(e) & WriteSet::kDeleted)) continue;
      if (!store.is_edge_visible(edge, view)) continue;
      cascade.deleted(e);
      records.emplace_back(korvane_adapters::WalRecord::DeleteEdge{edge});
    }
  }
}

}  // namespace

Status roll_back(korvane_core::LpgStore& store, TransactionManager& tx_manager, TxId tx) {
  // Ended in the manager first: that waits for a commit of the same transaction in progress on
  // another thread (closing the database), and only the caller that ended it undoes it, so
  // committed versions are never taken away.
  auto writes = tx_manager.abort(tx);
  if (!writes) return fail(std::move(writes.error()));
  undo_writes(store, tx, *writes);
  store.reclaim_deleted();  // what its view held back
  return {};
}

Status end_statement(korvane_core::LpgStore& store, TransactionManager& tx_manager, TxId tx, QueryWriter& writer,
                     bool succeeded, std::vector<korvane_adapters::WalRecord>* held_back) {
  const auto take_back = [&](Status failed) {
    undo_writes(store, tx, writer.writes());
    return failed;
  };
  if (!succeeded) return take_back({});
  // Stopped before this point, nothing of the query stays; past it, it joins the transaction.
  if (!korvane_common::commit_point()) return take_back(fail(korvane_common::Error::interrupted()));
  std::vector<korvane_adapters::WalRecord> records = writer.take_records();
  try {
    // Room first, so that once the writes have joined nothing can fail.
    if (held_back && held_back->capacity() - held_back->size() < records.size()) {
      held_back->reserve(std::max(held_back->size() + records.size(), 2 * held_back->capacity()));
    }
    if (auto st = tx_manager.add_writes(tx, std::move(writer.writes())); !st) return take_back(std::move(st));
  } catch (const std::bad_alloc&) {
    return take_back(fail(korvane_common::Error::internal(std::string(query::executor::kOutOfMemory))));
  }
  if (held_back) std::move(records.begin(), records.end(), std::back_inserter(*held_back));
  return {};
}

namespace {

// The elements a commit deletes, for the room their stamps take before its commit point.
struct Deletions {
  std::vector<korvane_common::NodeId> nodes;
  std::vector<korvane_common::EdgeId> edges;
  explicit Deletions(const WriteSet& writes) {
    for (const auto& [entity, kinds] : writes) {
      if (!(kinds & WriteSet::kDeleted)) continue;
      if (entity.is_node()) nodes.push_back(entity.as_node());
      else edges.push_back(entity.as_edge());
    }
  }
};

Status commit_or_throw(korvane_core::LpgStore& store, TransactionManager& tx_manager, KorvaneDB* database, TxId tx,
                       std::vector<korvane_adapters::WalRecord>& records) {
  auto ticket = tx_manager.prepare_commit(tx);
  if (!ticket) {
    // A refused commit (a conflict) leaves nothing of the transaction behind. One that is no
    // longer active has been rolled back already.
    (void)roll_back(store, tx_manager, tx);
    return fail(std::move(ticket.error()));
  }
  WriteSet cascade;
  cascade_deletions(store, tx, ticket->writes(), cascade, records);
  if (!cascade.empty()) (void)tx_manager.add_writes(tx, std::move(cascade));
  // Every stamp the commit writes gets its room now, so that nothing after the commit point
  // allocates; what goes unused is given back on every way out.
  const Deletions deletions(ticket->writes());
  store.reserve_deletions(deletions.nodes, deletions.edges, tx);
  const auto take_back = [&](Status failed) {
    store.release_deletions(deletions.nodes, deletions.edges);
    { CommitTicket abandoned = std::move(*ticket); }  // releases the commit for the rollback
    (void)roll_back(store, tx_manager, tx);
    return failed;
  };
  // Stopped before this point, nothing of it stays; past it, it commits whatever comes.
  if (!korvane_common::commit_point()) return take_back(fail(korvane_common::Error::interrupted()));
  if (database && !records.empty()) {
    if (auto st = database->log_commit(records, tx); !st) return take_back(std::move(st));
  }
  // Stamped at the commit epoch, which no reader reaches before finish_commit advances to it.
  const korvane_common::EpochId epoch = ticket->epoch();
  for (const auto& [entity, kinds] : ticket->writes()) {
    if (!(kinds & (WriteSet::kCreated | WriteSet::kDeleted))) continue;
    const bool deleted = (kinds & WriteSet::kDeleted) != 0;
    if (entity.is_node()) store.commit_node(entity.as_node(), tx, epoch, deleted);
    else store.commit_edge(entity.as_edge(), tx, epoch, deleted);
  }
  store.release_deletions(deletions.nodes, deletions.edges);
  tx_manager.finish_commit(std::move(*ticket));
  store.reclaim_deleted();  // its deletions, and what its view held back
  return {};
}

}  // namespace

Status commit_transaction(korvane_core::LpgStore& store, TransactionManager& tx_manager, KorvaneDB* database, TxId tx,
                          std::vector<korvane_adapters::WalRecord> records) {
  // Everything that can fail, running out of memory included, comes before the commit point;
  // a commit that throws there leaves nothing of the transaction behind.
  try {
    return commit_or_throw(store, tx_manager, database, tx, records);
  } catch (...) {
    (void)roll_back(store, tx_manager, tx);
    throw;
  }
}

void roll_back_open_transactions(korvane_core::LpgStore& store, TransactionManager& tx_manager) {
  // A query's own transaction is left to its query, which commits or rolls it back itself: the
  // query runs outside any transaction the user could have expected closing to end.
  for (const TxId tx : tx_manager.active_transactions(/*with_query_own=*/false)) (void)roll_back(store, tx_manager, tx);
}

// ---- The database's query entry points: a fresh session without a transaction per query.

Result<QueryResult> KorvaneDB::execute(std::string_view query) { return Session(store_, tx_manager_, this).execute(query); }

Result<QueryResult> KorvaneDB::execute_with_params(std::string_view query, ParameterMap params) {
  return Session(store_, tx_manager_, this).execute_with_params(query, std::move(params));
}

}  // namespace korvane_engine
