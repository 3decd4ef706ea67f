#include "python/database.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/utils/log.hpp"

#include "python/async_query.hpp"
#include "python/bridges/algorithms.hpp"
#include "python/bridges/networkx_adapter.hpp"
#include "python/bridges/quorix_adapter.hpp"
#include "python/db_stats.hpp"
#include "python/edge.hpp"
#include "python/element.hpp"
#include "python/engine_log.hpp"
#include "python/errors.hpp"
#include "python/node.hpp"
#include "python/query_builder.hpp"
#include "python/query_result.hpp"
#include "python/transaction.hpp"
#include "python/value.hpp"

namespace korvane {
namespace {

using korvane_common::EdgeId;
using korvane_common::Error;
using korvane_common::NodeId;
using korvane_common::ReadView;
using korvane_common::Result;
using korvane_common::Value;
using korvane_engine::Config;
using korvane_engine::KorvaneDB;

// ---- Docstrings (the text after each member's signature) ----

constexpr const char kSetNodePropertyDoc[] =
    "Set a property on a node.\n"
    "\n"
    "Raises RuntimeError if no node has this ID, or if the change cannot be written to the\n"
    "database's log (the node is then left as it was).\n"
    "\n"
    "Example:\n"
    "```python\n"
    "db.set_node_property(node_id, \"name\", \"Alice\")\n"
    "db.set_node_property(node_id, \"age\", 30)\n"
    "```";

constexpr const char kSetEdgePropertyDoc[] =
    "Set a property on an edge.\n"
    "\n"
    "Raises RuntimeError if no edge has this ID, or if the change cannot be written to the\n"
    "database's log (the edge is then left as it was).\n"
    "\n"
    "Example:\n"
    "```python\n"
    "db.set_edge_property(edge_id, \"weight\", 1.5)\n"
    "db.set_edge_property(edge_id, \"since\", \"2024-01-01\")\n"
    "```";

constexpr const char kRemoveNodePropertyDoc[] =
    "Remove a property from a node.\n"
    "\n"
    "Returns True if the property existed and was removed, False otherwise.\n"
    "\n"
    "Example:\n"
    "```python\n"
    "if db.remove_node_property(node_id, \"deprecated_field\"):\n"
    "    print(\"Property removed\")\n"
    "```";

constexpr const char kRemoveEdgePropertyDoc[] =
    "Remove a property from an edge.\n"
    "\n"
    "Returns True if the property existed and was removed, False otherwise.\n"
    "\n"
    "Example:\n"
    "```python\n"
    "if db.remove_edge_property(edge_id, \"temporary\"):\n"
    "    print(\"Property removed\")\n"
    "```";

constexpr const char kDeleteNodeDoc[] =
    "Delete a node by ID.\n"
    "\n"
    "The node's edges are deleted with it.";

constexpr const char kCreateEdgeDoc[] =
    "Create an edge between two nodes.\n"
    "\n"
    "Raises RuntimeError if the source or the target node does not exist.";

// ---- Construction ----

// The path of a database, or the TypeError / ValueError that refuses it. A NUL would end the
// name at the file-system calls and quietly open another directory, so it is refused here.
std::optional<std::string_view> path_arg(Args& args, size_t i) {
  std::optional<std::string_view> path = args.str(i);
  if (!path) return std::nullopt;
  if (path->find('\0') != std::string_view::npos) {
    raise(PyExc_ValueError, "embedded null character in path");
    return std::nullopt;
  }
  return path;
}

// The databases at a path that are alive in this process, by the identity of their directory
// (so two spellings of one path, or a symbolic link to it, find the same database). Allocated
// once and never destroyed: a database may go at any moment, the end of the process included.
struct OpenDirectories {
  struct Entry {
    korvane_adapters::posix::FileIdentity dir;
    std::weak_ptr<LockedKorvaneDB> db;
    const LockedKorvaneDB* owner;  // to find the entry once `db` has expired
    // The process that opened it: a child made by fork() inherits this table but must not
    // share its parent's log (it gets the "in use" error instead).
    pid_t pid;
  };
  std::mutex mutex;
  std::condition_variable released;  // an entry went
  std::vector<Entry> entries;        // guarded by mutex; a handful at most
};

OpenDirectories& open_directories() {
  static OpenDirectories* registry = new OpenDirectories;
  return *registry;
}

std::optional<PyKorvaneDB> open_db(Config config) {
  const auto make = [](Result<std::shared_ptr<KorvaneDB>> db) -> std::shared_ptr<LockedKorvaneDB> {
    if (!db) {
      raise(std::move(db.error()));
      return nullptr;
    }
    auto shared = std::make_shared<LockedKorvaneDB>();
    shared->db = std::move(*db);
    shared->logged = shared->db->wal() != nullptr;
    return shared;
  };
  if (!config.path || !config.wal_enabled) {
    auto shared = make(KorvaneDB::with_config(std::move(config)));
    if (!shared) return std::nullopt;
    return PyKorvaneDB{std::move(shared)};
  }

  OpenDirectories& registry = open_directories();
  std::unique_lock lock(registry.mutex);
  if (auto dir = korvane_adapters::posix::identity_of(*config.path)) {
    for (;;) {
      auto it = std::find_if(registry.entries.begin(), registry.entries.end(),
                             [&](const OpenDirectories::Entry& e) { return e.dir == *dir && e.pid == ::getpid(); });
      if (it == registry.entries.end()) break;
      if (SharedKorvaneDB alive = it->db.lock()) {
        with_shared_db(alive, [](KorvaneDB& db) { db.reopen(); });
        return PyKorvaneDB{std::move(alive)};
      }
      // Its last handle is going on another thread: wait until it has released the directory.
      registry.released.wait(lock);
    }
  }
  auto shared = make(KorvaneDB::with_config(std::move(config)));
  if (!shared) return std::nullopt;
  if (auto dir = shared->db->directory_identity()) registry.entries.push_back({*dir, shared, shared.get(), ::getpid()});
  return PyKorvaneDB{std::move(shared)};
}

Config config_for(std::string_view path) { return Config::persistent(std::string(path)); }

std::optional<PyKorvaneDB> db_new(Args& args) {
  if (args.none_or_missing(0)) return open_db(Config::in_memory());
  std::optional<std::string_view> path = path_arg(args, 0);
  if (!path) return std::nullopt;
  std::optional<PyKorvaneDB> db = open_db(config_for(*path));
  // What the recovery repaired is told before the caller goes on, failed opening or not.
  forward_engine_log();
  return db;
}

PyRef db_open(Args& args) {
  std::optional<std::string_view> path = path_arg(args, 0);
  if (!path) return {};
  std::optional<PyKorvaneDB> db = open_db(config_for(*path));
  forward_engine_log();
  if (!db) return {};
  return make_instance(std::move(*db));
}

// ---- Closing ----

PyRef close_db(const PyKorvaneDB& self) {
  // Through the events it tells too: a Ctrl-C meanwhile comes after it (engine_call.hpp).
  Interruptible unstoppable{Interruptible::Unstoppable{}};
  if (!unstoppable.begin()) return {};
  korvane_common::Status st = with_shared_db_writing(self.inner, [](KorvaneDB& db) { return db.close(); });
  forward_engine_log();
  if (!st) return raise(std::move(st.error()));
  return none();
}

PyRef db_close(PyKorvaneDB& self) { return close_db(self); }
PyRef db_enter(PyKorvaneDB& self) { return PyRef::borrow(object_of(self)); }

PyRef db_exit(PyKorvaneDB& self, Args&) {
  if (!close_db(self)) return {};
  return boolean(false);  // an exception raised in the block propagates
}

// ---- Statistics ----

PyRef count_object(size_t n) { return PyRef::steal(PyLong_FromSize_t(n)); }

PyRef db_stats(PyKorvaneDB& self) {
  PyDbStats stats = with_shared_db(self.inner, [](KorvaneDB& db) {
    const auto& store = *db.store();
    return PyDbStats{store.node_count(), store.edge_count(), store.label_count(), store.property_key_count()};
  });
  return make_instance(stats);
}

PyRef db_node_count(const PyKorvaneDB& self) {
  return count_object(with_shared_db(self.inner, [](KorvaneDB& db) { return db.store()->node_count(); }));
}

PyRef db_edge_count(const PyKorvaneDB& self) {
  return count_object(with_shared_db(self.inner, [](KorvaneDB& db) { return db.store()->edge_count(); }));
}

PyRef db_repr(const PyKorvaneDB&) { return str_from_utf8("KorvaneDB()"); }

// A new korvane.Algorithms sharing this database (no lock: the handle is only cloned).
PyRef db_algorithms(const PyKorvaneDB& self) { return make_instance(PyAlgorithms{self.inner}); }

constexpr const char kAlgorithmsDoc[] =
    "Get the algorithms interface.\n"
    "\n"
    "Returns an Algorithms object providing access to all graph algorithms.\n"
    "\n"
    "Example:\n"
    "    pr = db.algorithms.pagerank()\n"
    "    path = db.algorithms.dijkstra(1, 5)";

// ---- Queries ----

// Parameters are converted before the database lock is taken (conversion runs Python code, which
// may call back into this database); the result object is made after it is released. The query
// runs without the interpreter lock and stops on Ctrl-C (engine_call.hpp); a writing query
// stopped that way rolls its own transaction back.
PyRef db_execute(PyKorvaneDB& self, Args& args) {
  std::optional<std::string_view> query = args.str(0);
  if (!query) return {};
  std::optional<korvane_engine::ParameterMap> params;
  if (!parameters_arg(args, 1, params)) return {};
  // Until its result is made: a Ctrl-C after a writing query's commit is handed on after that.
  Interruptible call;
  if (!call.begin()) return {};
  Result<PyQueryResult> done = engine_call([&] {
    return with_shared_db(self.inner, [&](KorvaneDB& db) -> Result<PyQueryResult> {
      Result<korvane_engine::QueryResult> result =
          params ? db.execute_with_params(*query, std::move(*params)) : db.execute(*query);
      if (!result) return korvane_common::fail(std::move(result.error()));
      const auto& store = *db.store();
      // A reading query's elements as of the epoch it read at; a writing one's as it left them.
      const korvane_common::ReadView view =
          result->read_pin().pinned() ? result->read_pin().view() : korvane_common::ReadView::at(store.current_epoch());
      return PyQueryResult::from_result(std::move(*result), store, view);
    });
  });
  if (!done) return raise(std::move(done.error()));
  return make_instance(std::move(*done));
}

PyRef db_execute_async(PyKorvaneDB& self, Args& args) { return execute_async(self.inner, args); }

constexpr const char kExecuteAsyncDoc[] =
    "Execute a GQL query asynchronously.\n"
    "\n"
    "This method returns a Python awaitable that can be used with asyncio.\n"
    "\n"
    "Example:\n"
    "```python\n"
    "import asyncio\n"
    "import korvane\n"
    "\n"
    "async def main():\n"
    "    db = korvane.KorvaneDB()\n"
    "    result = await db.execute_async(\"MATCH (n:Person) RETURN n\")\n"
    "    for row in result:\n"
    "        print(row)\n"
    "\n"
    "asyncio.run(main())\n"
    "```";

// ---- Transactions ----

PyRef db_begin_transaction(PyKorvaneDB& self) {
  std::optional<korvane_engine::Session> session;
  korvane_common::Status st = with_shared_db(self.inner, [&](KorvaneDB& db) {
    session.emplace(db.store(), db.tx_manager(), &db);
    return session->begin_transaction();
  });
  if (!st) return raise(std::move(st.error()));
  return make_instance(PyTransaction(self.inner, std::move(*session)));
}

constexpr const char kBeginTransactionDoc[] =
    "Begin a transaction.\n"
    "\n"
    "Returns a Transaction object that can be used as a context manager.\n"
    "The transaction provides snapshot isolation - all queries within the\n"
    "transaction see a consistent view of the database.\n"
    "\n"
    "Example:\n"
    "```python\n"
    "with db.begin_transaction() as tx:\n"
    "    tx.execute(\"INSERT (:Person {name: 'Alice'})\")\n"
    "    tx.execute(\"INSERT (:Person {name: 'Bob'})\")\n"
    "    tx.commit()  # Both nodes created atomically\n"
    "```";

PyRef db_query(PyKorvaneDB&, Args& args) {
  std::optional<std::string_view> query = args.str(0);
  if (!query) return {};
  return make_instance(PyQueryBuilder{std::string(*query), {}});
}

// ---- Creation ----

// The properties argument at `i` into `out`: nothing when omitted or None, else the converted
// entries of the dict, in its order. False with the Python error set when the argument is not a
// dict or an entry does not convert.
bool properties_arg(Args& args, size_t i, EntryBuffer& out) {
  if (args.none_or_missing(i)) return true;
  std::optional<PyObject*> dict = args.dict(i);
  if (!dict) return false;
  return entries_from_py(*dict, out);
}

// The returned node is filled from what was written rather than read back: its label names come
// from the store's creation itself and its properties are the ones given (a later key text
// replacing an earlier one, as the store applies them). Only a query running at that very moment
// on another thread could change the node before this returns, a race whose outcome is open
// either way; this keeps a second pass through two store locks off the path of every load.
PyRef db_create_node(PyKorvaneDB& self, Args& args) {
  StrViews labels;
  if (!args.str_views(0, labels)) return {};
  EntryBuffer properties;
  if (!properties_arg(args, 1, properties)) return {};
  PyRef node = make_empty_instance<PyNode>();
  if (!node) return {};
  PyNode& out = data_of<PyNode>(node.get());
  out.properties = properties_of(properties);
  Result<NodeId> id = with_shared_db_logging(self.inner, 1 + properties.size(), [&](KorvaneDB& db) {
    return db.create_node_from(labels.texts, properties, &out.labels);
  });
  if (!id) return raise(std::move(id.error()));
  out.id = *id;
  return node;
}

PyRef db_create_edge(PyKorvaneDB& self, Args& args) {
  std::optional<uint64_t> src = args.u64(0);
  if (!src) return {};
  std::optional<uint64_t> dst = args.u64(1);
  if (!dst) return {};
  std::optional<std::string_view> edge_type = args.str(2);
  if (!edge_type) return {};
  EntryBuffer properties;
  if (!properties_arg(args, 3, properties)) return {};
  // The returned edge is made from what was given rather than read back, as for create_node (the
  // engine stores exactly that under the new id).
  // The object is made before the call, as for create_node: once the edge is committed nothing
  // may fail.
  PyRef made = make_empty_instance<PyEdge>();
  if (!made) return {};
  PyEdge& edge = data_of<PyEdge>(made.get());
  edge = PyEdge{EdgeId(), key_from_py(args[2], *edge_type), NodeId(*src), NodeId(*dst), {}};
  if (!properties.empty()) edge.properties = properties_of(properties);
  Interruptible unstoppable{Interruptible::Unstoppable{}};  // until the call has returned
  if (!unstoppable.begin()) return {};
  Result<EdgeId> id = with_shared_db_logging(self.inner, 1 + properties.size(), [&](KorvaneDB& db) {
    return db.create_edge_from(edge.src, edge.dst, *edge_type, properties);
  });
  if (!id) return raise(std::move(id.error()));
  edge.id = *id;
  return made;
}

// ---- Direct reads and writes ----

PyRef db_get_node(PyKorvaneDB& self, Args& args) {
  std::optional<uint64_t> id = args.u64(0);
  if (!id) return {};
  PyRef node = make_empty_instance<PyNode>();  // filled under the lock, as in create_node
  if (!node) return {};
  const bool found = with_shared_db(self.inner, [&](KorvaneDB& db) {
    // No pin: the copy is made in one hold of the node map's lock, which a reclamation needs
    // exclusively before it frees anything of the node, so the copy is of one state all the same.
    const auto& store = *db.store();
    return PyNode::read(store, NodeId(*id), ReadView::at(store.current_epoch()), data_of<PyNode>(node.get()));
  });
  if (!found) return none();
  return node;
}

PyRef db_get_edge(PyKorvaneDB& self, Args& args) {
  std::optional<uint64_t> id = args.u64(0);
  if (!id) return {};
  PyRef edge = make_empty_instance<PyEdge>();  // filled under the lock, as in create_node
  if (!edge) return {};
  const bool found = with_shared_db(self.inner, [&](KorvaneDB& db) {
    const auto& store = *db.store();  // one hold of the edge map's lock, as for get_node
    return PyEdge::read(store, EdgeId(*id), ReadView::at(store.current_epoch()), data_of<PyEdge>(edge.get()));
  });
  if (!found) return none();
  return edge;
}

PyRef bool_result(Result<bool> r) {
  if (!r) return raise(std::move(r.error()));
  return boolean(*r);
}

PyRef db_delete_node(PyKorvaneDB& self, Args& args) {
  std::optional<uint64_t> id = args.u64(0);
  if (!id) return {};
  return bool_result(with_shared_db_writing(self.inner, [&](KorvaneDB& db) { return db.delete_node(NodeId(*id)); }));
}

PyRef db_delete_edge(PyKorvaneDB& self, Args& args) {
  std::optional<uint64_t> id = args.u64(0);
  if (!id) return {};
  return bool_result(with_shared_db_writing(self.inner, [&](KorvaneDB& db) { return db.delete_edge(EdgeId(*id)); }));
}

// Converts (id, key, value) for a property set; the value is converted before any lock is taken.
struct PropertySet {
  uint64_t id;
  std::string_view key;
  Value value;
};

std::optional<PropertySet> property_set_args(Args& args) {
  std::optional<uint64_t> id = args.u64(0);
  if (!id) return std::nullopt;
  std::optional<std::string_view> key = args.str(1);
  if (!key) return std::nullopt;
  std::expected<Value, PyKorvaneError> value = PyValue::from_py(args[2]);
  if (!value) {
    raise(value.error());
    return std::nullopt;
  }
  return PropertySet{*id, *key, std::move(*value)};
}

PyRef status_result(korvane_common::Status st) {
  if (!st) return raise(std::move(st.error()));
  return none();
}

PyRef db_set_node_property(PyKorvaneDB& self, Args& args) {
  std::optional<PropertySet> set = property_set_args(args);
  if (!set) return {};
  return status_result(with_shared_db_logging(self.inner, 1, [&](KorvaneDB& db) {
    return db.set_node_property(NodeId(set->id), set->key, std::move(set->value));
  }));
}

PyRef db_set_edge_property(PyKorvaneDB& self, Args& args) {
  std::optional<PropertySet> set = property_set_args(args);
  if (!set) return {};
  return status_result(with_shared_db_logging(self.inner, 1, [&](KorvaneDB& db) {
    return db.set_edge_property(EdgeId(set->id), set->key, std::move(set->value));
  }));
}

PyRef db_remove_node_property(PyKorvaneDB& self, Args& args) {
  std::optional<uint64_t> id = args.u64(0);
  if (!id) return {};
  std::optional<std::string_view> key = args.str(1);
  if (!key) return {};
  return bool_result(with_shared_db_logging(self.inner, 1, [&](KorvaneDB& db) { return db.remove_node_property(NodeId(*id), *key); }));
}

PyRef db_remove_edge_property(PyKorvaneDB& self, Args& args) {
  std::optional<uint64_t> id = args.u64(0);
  if (!id) return {};
  std::optional<std::string_view> key = args.str(1);
  if (!key) return {};
  return bool_result(with_shared_db_logging(self.inner, 1, [&](KorvaneDB& db) { return db.remove_edge_property(EdgeId(*id), *key); }));
}

// ---- Adapters ----

constexpr const char kAsNetworkxDoc[] =
    "Get a NetworkX-compatible view of the graph.\n"
    "\n"
    "Args:\n"
    "    directed: Whether to treat as directed (default: True)\n"
    "\n"
    "Returns:\n"
    "    NetworkXAdapter that can be used with NetworkX algorithms\n"
    "    or converted to a NetworkX graph with to_networkx().\n"
    "\n"
    "Example:\n"
    "    nx_adapter = db.as_networkx()\n"
    "    G = nx_adapter.to_networkx()  # Convert to NetworkX graph\n"
    "    pr = nx_adapter.pagerank()    # Use native Korvane algorithms";

constexpr const char kAsQuorixDoc[] =
    "Get a Quorix-compatible adapter for OR-style algorithms.\n"
    "\n"
    "Returns:\n"
    "    QuorixAdapter providing Operations Research style algorithms.\n"
    "\n"
    "Example:\n"
    "    quorix = db.as_quorix()\n"
    "    distance, path = quorix.shortest_path(1, 5)\n"
    "    result = quorix.max_flow(source=1, sink=10)";

PyRef db_as_networkx(PyKorvaneDB& self, Args& args) {
  std::optional<bool> directed = args.given(0) ? args.boolean(0) : std::optional<bool>(true);
  if (!directed) return {};
  return make_instance(PyNetworkXAdapter{self.inner, *directed});
}

PyRef db_as_quorix(PyKorvaneDB& self) { return make_instance(PyQuorixAdapter{self.inner}); }

// In the class's declaration order. Queries, transactions and the algorithm and adapter
// factories join this table where they belong as they are built.
const Member kKorvaneDBMembers[] = {
    constructor<&db_new>("(path=None)"),
    static_method<&db_open>("open", "(path)", "Open an existing database."),
    method<&db_execute>("execute", "($self, query, params=None)", "Execute a GQL query."),
    method<&db_query>("query", "($self, query)", "Execute a query and return a query builder."),
    method<&db_execute_async>("execute_async", "($self, query, params=None)", kExecuteAsyncDoc),
    method<&db_create_node>("create_node", "($self, labels, properties=None)", "Create a node."),
    method<&db_create_edge>("create_edge", "($self, source_id, target_id, edge_type, properties=None)", kCreateEdgeDoc),
    method<&db_get_node>("get_node", "($self, id)", "Get a node by ID."),
    method<&db_get_edge>("get_edge", "($self, id)", "Get an edge by ID."),
    method<&db_delete_node>("delete_node", "($self, id)", kDeleteNodeDoc),
    method<&db_delete_edge>("delete_edge", "($self, id)", "Delete an edge by ID."),
    method<&db_set_node_property>("set_node_property", "($self, node_id, key, value)", kSetNodePropertyDoc),
    method<&db_set_edge_property>("set_edge_property", "($self, edge_id, key, value)", kSetEdgePropertyDoc),
    method<&db_remove_node_property>("remove_node_property", "($self, node_id, key)", kRemoveNodePropertyDoc),
    method<&db_remove_edge_property>("remove_edge_property", "($self, edge_id, key)", kRemoveEdgePropertyDoc),
    method<&db_begin_transaction>("begin_transaction", "($self)", kBeginTransactionDoc),
    method<&db_stats>("stats", "($self)", "Get database statistics."),
    method<&db_close>("close", "($self)", "Close the database."),
    property<&db_algorithms>("algorithms", kAlgorithmsDoc),
    method<&db_as_networkx>("as_networkx", "($self, directed=True)", kAsNetworkxDoc),
    method<&db_as_quorix>("as_quorix", "($self)", kAsQuorixDoc),
    property<&db_node_count>("node_count", "Get number of nodes."),
    property<&db_edge_count>("edge_count", "Get number of edges."),
    method<&db_enter>("__enter__", "($self)", ""),
    method<&db_exit>("__exit__", "($self, _exc_type, _exc_val, _exc_tb)", ""),
    repr_slot<&db_repr>(),
};

const ClassDef kKorvaneDBClass{"KorvaneDB", "Python wrapper for KorvaneDB.", kKorvaneDBMembers};

}  // namespace

bool parameters_from_py(PyObject* dict, korvane_engine::ParameterMap& out) {
  std::vector<korvane_common::MapEntry> entries;
  if (!entries_from_py(dict, entries)) return false;
  out.reserve(entries.size());
  for (auto& [name, value] : entries) out.insert_or_assign(std::move(name), std::move(value));
  return true;
}

bool parameters_arg(Args& args, size_t i, std::optional<korvane_engine::ParameterMap>& out) {
  if (args.none_or_missing(i)) return true;
  std::optional<PyObject*> dict = args.dict(i);
  if (!dict) return false;
  out.emplace();
  return parameters_from_py(*dict, *out);
}

LockedKorvaneDB::~LockedKorvaneDB() {
  if (pid != this_process()) {
    // Inherited through fork(): closing would write to the parent's log. Left to the process's
    // end (its directory lock was let go at the fork).
    (void)new std::shared_ptr<KorvaneDB>(std::move(db));
  }
  db.reset();  // closes it, then releases its directory
  OpenDirectories& registry = open_directories();
  std::lock_guard lock(registry.mutex);
  std::erase_if(registry.entries, [&](const OpenDirectories::Entry& e) { return e.owner == this; });
  registry.released.notify_all();
}

void sync_open_databases() {
  // Work still running on other threads (daemon threads, asynchronous queries) is stopped and
  // waited for first: the log is then synced with nothing writing to it, and no thread is in the
  // engine when the process's static objects go.
  drain_engine_work();
  OpenDirectories& registry = open_directories();
  std::vector<SharedKorvaneDB> alive;
  {
    std::lock_guard lock(registry.mutex);
    for (const OpenDirectories::Entry& e : registry.entries) {
      if (e.pid != ::getpid()) continue;
      if (SharedKorvaneDB db = e.db.lock()) alive.push_back(std::move(db));
    }
  }
  for (const SharedKorvaneDB& db : alive) {
    with_shared_db(db, [](KorvaneDB& engine) {
      if (auto st = engine.sync_log(); !st) {
        korvane_common::log_event(korvane_common::LogLevel::Error, "Error syncing database at exit: " + st.error().to_string());
      }
    });
  }
  write_unforwarded_engine_log();
}

namespace {

pid_t current_process = ::getpid();

const bool fork_hooked = [] {
  ::pthread_atfork(nullptr, nullptr, [] { current_process = ::getpid(); });
  return true;
}();

}  // namespace

pid_t this_process() {
  (void)fork_hooked;
  return current_process;
}

PyTypeObject* PyKorvaneDB::type() { return type_object<PyKorvaneDB>(kKorvaneDBClass); }

}  // namespace korvane
