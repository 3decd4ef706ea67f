// Allocation failure on every mutation path: each step of a workload of direct writes, writing
// queries and transaction commits is run with its k-th allocation failing, for k = 1, 2, ...
// until a run allocates fewer than k times. A run that reports an error (or throws bad_alloc)
// must have changed nothing, in memory or in the log; one that succeeds must have made the whole
// change, as the same step makes it on a database where nothing fails; and the log, replayed,
// must give the same graph. This program's operator new asks the allocation hook, so every
// container the calls touch is covered, as well as the store's own pools.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/cpp/allocation_faults.hpp"
#include "engine/database.hpp"
#include "engine/session.hpp"
#include "tests/cpp/adapters/wal/wal_test_util.hpp"

namespace korvane_engine {
namespace {

namespace fs = std::filesystem;
using korvane_core::Direction;
using korvane_common::EdgeId;
using korvane_common::NodeId;
using korvane_common::PropertyKey;
using korvane_common::ReadView;
using korvane_common::Value;

// The graph as readers see it, without ids (a failed attempt may use up an id): each node by its
// labels and properties, each edge by its ends, type and properties, once as the forward index
// lists it and once as the backward one does, and the counters.
struct Picture {
  std::multiset<std::string> nodes;
  std::multiset<std::string> out_edges;
  std::multiset<std::string> in_edges;
  size_t node_count = 0;
  size_t edge_count = 0;
  // What a change left pending or half-done would keep from holding once it is over.
  bool listed_edges_visible = false;
  size_t deferred_deletions = 0;
  bool operator==(const Picture&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Picture& p) {
  os << p.node_count << " nodes, " << p.edge_count << " edges" << (p.listed_edges_visible ? "" : ", listed edges to test")
     << ", " << p.deferred_deletions << " deletions queued:";
  for (const std::string& n : p.nodes) os << " [" << n << "]";
  for (const std::string& e : p.out_edges) os << " out{" << e << "}";
  for (const std::string& e : p.in_edges) os << " in{" << e << "}";
  return os;
}

std::string describe(const std::optional<korvane_core::Node>& node) {
  if (!node) return "?";
  std::ostringstream os;
  for (const auto& l : node->labels) os << ":" << l.text();
  for (const auto& [k, v] : node->properties) os << " " << k.text() << "=" << v.fmt();
  return os.str();
}

Picture picture(const KorvaneDB& db) {
  const korvane_core::LpgStore& store = *db.store();
  const ReadView view = ReadView::at(store.current_epoch());
  Picture p;
  p.node_count = store.node_count();
  p.edge_count = store.edge_count();
  p.listed_edges_visible = store.listed_edges_visible(view);
  p.deferred_deletions = store.deferred_deletions();
  std::map<uint64_t, std::string> described;
  for (NodeId id : store.node_ids(view)) p.nodes.insert(described[id.value] = describe(store.get_node(id, view)));
  auto node_text = [&](NodeId id) {
    auto it = described.find(id.value);
    return it != described.end() ? it->second : std::string("?");
  };
  auto edge_text = [&](EdgeId e) -> std::optional<std::string> {
    const auto edge = store.get_edge(e, view);
    if (!edge) return std::nullopt;
    std::ostringstream os;
    os << node_text(edge->src) << " -" << edge->edge_type.text();
    for (const auto& [k, v] : edge->properties) os << " " << k.text() << "=" << v.fmt();
    os << "-> " << node_text(edge->dst);
    return os.str();
  };
  for (uint64_t n = 0; n < store.next_node_id(); ++n) {
    for (const auto& [nb, e] : store.edges_from(NodeId(n), Direction::Outgoing)) {
      if (auto t = edge_text(e)) p.out_edges.insert(*t);
    }
    for (const auto& [nb, e] : store.edges_from(NodeId(n), Direction::Incoming)) {
      if (auto t = edge_text(e)) p.in_edges.insert(*t);
    }
  }
  return p;
}

// Ids a step needs from earlier steps, each database its own.
struct Handles {
  NodeId a, b, c;
  std::vector<EdgeId> edges;
};

// One step: true when it succeeded; an error, or bad_alloc thrown, is a failure.
using Step = std::function<bool(KorvaneDB&, Handles&)>;

template <class R>
bool ok(const R& r) {
  return r.has_value();
}

Properties props(std::initializer_list<std::pair<const char*, Value>> entries) {
  Properties out;
  for (const auto& [k, v] : entries) out.emplace_back(PropertyKey(k), v);
  return out;
}

bool in_transaction(KorvaneDB& db, std::initializer_list<const char*> queries) {
  Session session(db.store(), db.tx_manager(), &db);
  if (!session.begin_transaction()) return false;
  for (const char* q : queries) {
    if (!session.execute(q)) {
      (void)session.rollback();
      return false;
    }
  }
  return ok(session.commit());
}

std::vector<std::pair<std::string, Step>> workload() {
  std::vector<std::pair<std::string, Step>> steps;
  auto add = [&](std::string name, Step step) { steps.emplace_back(std::move(name), std::move(step)); };
  add("create a node", [](KorvaneDB& db, Handles& h) {
    auto r = db.create_node(std::vector<std::string>{"A"});
    if (r) h.a = *r;
    return ok(r);
  });
  add("create a node with labels and properties", [](KorvaneDB& db, Handles& h) {
    auto r = db.create_node_with_props(std::vector<std::string>{"B", "C"},
                                       props({{"x", Value::int64(1)}, {"name", Value::string("b")}}));
    if (r) h.b = *r;
    return ok(r);
  });
  add("create a node with a new label", [](KorvaneDB& db, Handles& h) {
    auto r = db.create_node_with_props(std::vector<std::string>{"D"}, props({{"fresh", Value::float64(0.5)}}));
    if (r) h.c = *r;
    return ok(r);
  });
  // Enough edges between two nodes that both lists grow, move and take more pool.
  for (int i = 0; i < 20; ++i) {
    add("create edge " + std::to_string(i), [i](KorvaneDB& db, Handles& h) {
      auto r = i % 3 == 0 ? db.create_edge_with_props(h.a, h.b, "R", props({{"w", Value::int64(i)}}))
                          : db.create_edge(i % 2 ? h.a : h.c, h.b, i % 5 == 0 ? "S" : "R");
      if (r) h.edges.push_back(*r);
      return ok(r);
    });
  }
  // A list filled to its room (a list grows by a quarter from 8 entries on: 8, 10, 12, 15, ...,
  // 4241, 5301), so that the next edge moves it to a larger span, past the size at which its
  // segment's pool becomes pages of its own.
  add("fill a long list (nothing fails)", [](KorvaneDB& db, Handles& h) {
    for (int i = 0; i < 5301; ++i) {
      if (!db.create_edge(h.c, h.a, "L")) return false;
    }
    return true;
  });
  add("create an edge that moves a long list", [](KorvaneDB& db, Handles& h) { return ok(db.create_edge(h.c, h.a, "L")); });
  add("set a node property", [](KorvaneDB& db, Handles& h) { return ok(db.set_node_property(h.a, "y", Value::int64(2))); });
  add("set a new node property", [](KorvaneDB& db, Handles& h) {
    return ok(db.set_node_property(h.c, "z", Value::string("zz")));
  });
  add("set an edge property", [](KorvaneDB& db, Handles& h) {
    return ok(db.set_edge_property(h.edges[1], "w", Value::int64(7)));
  });
  add("remove a node property", [](KorvaneDB& db, Handles& h) { return ok(db.remove_node_property(h.b, "x")); });
  add("remove an edge property", [](KorvaneDB& db, Handles& h) { return ok(db.remove_edge_property(h.edges[0], "w")); });
  add("delete an edge", [](KorvaneDB& db, Handles& h) { return ok(db.delete_edge(h.edges[2])); });
  add("delete another edge", [](KorvaneDB& db, Handles& h) { return ok(db.delete_edge(h.edges[5])); });
  add("an INSERT query", [](KorvaneDB& db, Handles&) { return ok(db.execute("INSERT (a:P {i: 1}), (b:Q {i: 2, s: 'q'})")); });
  add("a transaction of two INSERTs", [](KorvaneDB& db, Handles&) {
    return in_transaction(db, {"INSERT (:T {k: 1}), (:T {k: 2})", "INSERT (:U {k: [1, 2]})"});
  });
  add("delete a node with its edges", [](KorvaneDB& db, Handles& h) { return ok(db.delete_node(h.a)); });
  // Every node goes, and with them the edges left (which the commit finds and deletes too).
  add("a transaction of an INSERT and a DELETE", [](KorvaneDB& db, Handles&) {
    return in_transaction(db, {"INSERT (:V)", "DELETE n"});
  });
  add("another INSERT query", [](KorvaneDB& db, Handles&) { return ok(db.execute("INSERT (:W {w: 'w'}), (:W)")); });
  add("a DELETE query", [](KorvaneDB& db, Handles&) { return ok(db.execute("DELETE n")); });
  return steps;
}

// Runs step with its k-th allocation failing; whether it succeeded and whether the failure fired.
std::pair<bool, bool> run_failing(const Step& step, KorvaneDB& db, Handles& h, uint64_t k) {
  bool succeeded = false;
  const auto [returned, fired] = allocation_faults::run_failing(k, [&] { succeeded = step(db, h); });
  return {returned && succeeded, fired};
}

class AllocationFailureTest : public ::testing::TestWithParam<bool> {
  allocation_faults::Installed hook_;
};

std::shared_ptr<KorvaneDB> open(const std::optional<fs::path>& dir) {
  Config config = dir ? Config::persistent(*dir) : Config::in_memory();
  config.wal_graph_image = false;
  auto db = KorvaneDB::with_config(config);
  EXPECT_TRUE(db.has_value());
  return db ? *db : nullptr;
}

// The database a run works on, at a directory of its own when logged.
struct Subject {
  std::unique_ptr<wal_test::TempDir> dir;
  std::optional<fs::path> at;
  std::shared_ptr<KorvaneDB> db;
  Handles handles;
};

// A fresh database with the first `count` steps made, nothing failing.
Subject made_with(bool logged, const std::vector<std::pair<std::string, Step>>& steps, size_t count) {
  Subject s;
  if (logged) {
    s.dir = std::make_unique<wal_test::TempDir>();
    s.at = s.dir->path();
  }
  s.db = open(s.at);
  s.handles.edges.reserve(64);  // a step's own bookkeeping must not be what fails after its call
  for (size_t i = 0; s.db && i < count; ++i) EXPECT_TRUE(steps[i].second(*s.db, s.handles));
  return s;
}

TEST_P(AllocationFailureTest, EveryStepFailsWholeOrSucceedsWhole) {
  const bool logged = GetParam();
  const auto steps = workload();
  Subject subject = made_with(logged, steps, 0);
  auto reference = open(std::nullopt);
  ASSERT_TRUE(subject.db && reference);
  Handles reference_handles;
  uint64_t failures = 0, absorbed = 0;
  for (size_t s = 0; s < steps.size(); ++s) {
    const auto& [name, step] = steps[s];
    SCOPED_TRACE(name);
    ASSERT_TRUE(step(*reference, reference_handles));
    const Picture expected = picture(*reference);
    if (name.ends_with("(nothing fails)")) {
      ASSERT_TRUE(step(*subject.db, subject.handles));
      ASSERT_EQ(picture(*subject.db), expected);
      continue;
    }
    for (uint64_t k = 1;; ++k) {
      ASSERT_LT(k, 100000u) << "a step that never ends allocating";
      KorvaneDB& db = *subject.db;
      const Picture before = picture(db);
      const uint64_t log_before = db.wal() ? db.wal()->logged_bytes() : 0;
      const auto [succeeded, fired_now] = run_failing(step, db, subject.handles, k);
      Picture after = picture(db);
      if (!succeeded) {
        // A creation taken back leaves readers testing listed edges until the epoch it would have
        // had is reached (by the next commit): a hint to readers, which the next success checks.
        after.listed_edges_visible = before.listed_edges_visible;
        ASSERT_TRUE(fired_now) << "failed with every allocation granted";
        ASSERT_EQ(after, before) << "allocation " << k << " failed and the graph changed";
        if (db.wal()) {
          ASSERT_EQ(db.wal()->logged_bytes(), log_before) << "allocation " << k << " failed and was logged";
        }
        ++failures;
        continue;
      }
      ASSERT_EQ(after, expected) << "allocation " << k << (fired_now ? " failed" : " (none failed)")
                                 << " and the step succeeded with a change that is not whole";
      if (!fired_now) break;  // every allocation of the step has failed once: on to the next step
      // Work after the commit point did without the memory it could not have (a tombstone, say),
      // and the step is made. The later allocations are tried on a database made afresh up to
      // this step.
      ++absorbed;
      subject = made_with(logged, steps, s);
      ASSERT_TRUE(subject.db);
    }
  }
  EXPECT_GT(failures, 0u);
  if (std::getenv("KORVANE_ALLOCATION_TRACE")) {
    std::fprintf(stderr, "%llu failures, %llu absorbed\n", (unsigned long long)failures, (unsigned long long)absorbed);
  }
  const Picture final_picture = picture(*subject.db);
  EXPECT_EQ(final_picture, picture(*reference));
  if (logged) {
    ASSERT_TRUE(subject.db->close());
    subject.db.reset();
    auto reopened = open(subject.at);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(picture(*reopened), final_picture) << "the log holds another graph";
  }
}

// A compaction of the log that runs out of memory at any of its allocations either replaces the
// log whole or leaves it as it was; one that switched files and could not go on takes no more
// writes into the old file. Either way the next opening finds every write acknowledged before
// the compaction, and every one acknowledged after it.
TEST(CompactionAllocationFailure, no_allocation_of_a_compaction_failing_loses_an_acknowledged_write) {
  allocation_faults::Installed hook;
  const auto made = [](const fs::path& at) {
    Config config = Config::persistent(at);
    config.wal_graph_image = false;
    config.wal_compact_while_open = false;
    config.wal_compaction_min_size = 1;
    auto db = KorvaneDB::with_config(config);
    EXPECT_TRUE(db.has_value());
    if (!db) return std::shared_ptr<KorvaneDB>();
    std::vector<NodeId> ids;
    for (int i = 0; i < 120; ++i) {
      auto id = (*db)->create_node_with_props(std::vector<std::string>{"N"}, props({{"i", Value::int64(i)}}));
      EXPECT_TRUE(id.has_value());
      if (id) ids.push_back(*id);
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i % 10 != 0) {
        EXPECT_TRUE((*db)->delete_node(ids[i]));
      }
    }
    return *db;
  };
  // How many allocations a whole compaction makes, counted on a database where none fails.
  uint64_t total = 0;
  Picture before;
  {
    wal_test::TempDir dir;
    auto db = made(dir.path());
    ASSERT_TRUE(db);
    before = picture(*db);
    const uint64_t start = uint64_t{1} << 62;
    allocation_faults::countdown = start;
    ASSERT_TRUE(db->compact_log(korvane_common::TxId::SYSTEM));
    total = start - allocation_faults::countdown;
    allocation_faults::countdown = 0;
    ASSERT_GT(total, 0u);
    ASSERT_LT(db->wal()->log_size(), 4096u) << "the compaction did not run";
  }
  Picture with_after;
  {
    wal_test::TempDir dir;
    auto db = made(dir.path());
    ASSERT_TRUE(db && db->create_node(std::vector<std::string>{"After"}));
    with_after = picture(*db);
  }
  // The process ends without a close after the write that follows the compaction, as a kill
  // would end it: a close's own compaction must not be what puts things right.
  for (uint64_t k = 1; k <= total; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(total));
    wal_test::TempDir dir;
    const std::string report = (dir / "acknowledged").string();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto db = made(dir.path() / "db");
      if (!db) _exit(4);
      const auto [returned, fired] = allocation_faults::run_failing(k, [&] { (void)db->compact_log(korvane_common::TxId::SYSTEM); });
      if (!fired) _exit(5);
      (void)returned;
      const bool acknowledged = db->create_node(std::vector<std::string>{"After"}).has_value();
      wal_test::write_file(report, acknowledged ? "1" : "0");
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    Config config = Config::persistent(dir.path() / "db");
    config.wal_graph_image = false;
    auto reopened = KorvaneDB::with_config(config);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
    EXPECT_EQ(picture(**reopened), wal_test::read_file(report) == "1" ? with_after : before);
  }
}

INSTANTIATE_TEST_SUITE_P(InMemoryAndLogged, AllocationFailureTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "logged" : "in_memory"; });

}  // namespace
}  // namespace korvane_engine
