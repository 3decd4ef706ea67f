#include "core/index/chunked_adjacency.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

using korvane_core::AdjacencyPair;
using korvane_core::ChunkedAdjacency;
using korvane_core::EdgeId;
using korvane_core::NodeId;

AdjacencyPair pair(uint64_t n, uint64_t e) { return {NodeId(n), EdgeId(e)}; }

TEST(ChunkedAdjacencyTest, new_index_is_empty) {
  ChunkedAdjacency adj;
  EXPECT_TRUE(adj.edges_from(NodeId(0)).empty());
  EXPECT_EQ(adj.edge_count(), 0u);
  EXPECT_EQ(adj.deleted_count(), 0u);
  EXPECT_EQ(adj.chunk_capacity(), 64u);
}

TEST(ChunkedAdjacencyTest, tombstones_hide_edges_and_keep_order) {
  ChunkedAdjacency adj;
  adj.add_edge(NodeId(0), NodeId(10), EdgeId(1));
  adj.add_edge(NodeId(0), NodeId(20), EdgeId(2));
  adj.add_edge(NodeId(0), NodeId(30), EdgeId(3));
  adj.mark_deleted(NodeId(0), EdgeId(2));
  EXPECT_EQ(adj.edges_from(NodeId(0)), (std::vector{pair(10, 1), pair(30, 3)}));
  EXPECT_EQ(adj.edge_count(), 3u);

  // Marking twice counts twice; marking an edge the list never had is recorded too.
  adj.mark_deleted(NodeId(0), EdgeId(2));
  adj.mark_deleted(NodeId(0), EdgeId(99));
  EXPECT_EQ(adj.deleted_count(), 3u);
  EXPECT_EQ(adj.edges_from(NodeId(0)).size(), 2u);
}

TEST(ChunkedAdjacencyTest, mark_on_a_node_without_list_records_nothing) {
  ChunkedAdjacency adj;
  adj.mark_deleted(NodeId(5), EdgeId(1));
  EXPECT_EQ(adj.deleted_count(), 0u);
  adj.add_edge(NodeId(5), NodeId(6), EdgeId(1));
  EXPECT_EQ(adj.edges_from(NodeId(5)), (std::vector{pair(6, 1)}));
}

TEST(ChunkedAdjacencyTest, lists_past_the_inline_capacity_keep_every_entry_in_order) {
  ChunkedAdjacency adj;
  std::vector<AdjacencyPair> expected;
  for (uint64_t i = 0; i < 20; ++i) {
    adj.add_edge(NodeId(1), NodeId(100 + i), EdgeId(i));
    expected.push_back(pair(100 + i, i));
  }
  EXPECT_EQ(adj.edges_from(NodeId(1)), expected);
}

TEST(ChunkedAdjacencyTest, duplicate_edge_ids_show_twice_until_tombstoned) {
  ChunkedAdjacency adj;
  adj.add_edge(NodeId(0), NodeId(1), EdgeId(7));
  adj.add_edge(NodeId(0), NodeId(1), EdgeId(7));
  EXPECT_EQ(adj.edges_from(NodeId(0)).size(), 2u);
  adj.mark_deleted(NodeId(0), EdgeId(7));
  EXPECT_TRUE(adj.edges_from(NodeId(0)).empty());
}

TEST(ChunkedAdjacencyTest, append_form_keeps_what_the_buffer_held) {
  ChunkedAdjacency adj;
  adj.add_edge(NodeId(0), NodeId(1), EdgeId(1));
  std::vector<AdjacencyPair> out{pair(9, 9)};
  adj.append_edges_from(NodeId(0), out);
  EXPECT_EQ(out, (std::vector{pair(9, 9), pair(1, 1)}));
}

}  // namespace

namespace {

// Every node's list gathered three ways: the copying read, the per-node visitor and the batch
// visitor over a node list with repeats that spans several batches.
TEST(ChunkedAdjacencyTest, visitors_see_exactly_what_the_copying_read_returns) {
  ChunkedAdjacency adj;
  for (uint64_t i = 0; i < 3; ++i) adj.add_edge(NodeId(0), NodeId(10 + i), EdgeId(i));
  adj.mark_deleted(NodeId(0), EdgeId(1));
  for (uint64_t i = 0; i < 20; ++i) adj.add_edge(NodeId(1), NodeId(100 + i), EdgeId(100 + i));
  adj.add_edge(NodeId(2), NodeId(3), EdgeId(7));
  adj.add_edge(NodeId(2), NodeId(3), EdgeId(7));
  adj.add_edge(NodeId(4), NodeId(4), EdgeId(8));
  adj.mark_deleted(NodeId(4), EdgeId(8));  // nothing live left
  adj.add_edge(NodeId(uint64_t{1} << 60), NodeId(1), EdgeId(9));  // a sparse id

  const std::vector<NodeId> nodes{NodeId(0), NodeId(1), NodeId(2), NodeId(3), NodeId(4), NodeId(uint64_t{1} << 60)};
  std::vector<std::pair<NodeId, AdjacencyPair>> expected_batch;
  std::vector<NodeId> batch_nodes;
  for (size_t round = 0; round < ChunkedAdjacency::kVisitBatch; ++round) {
    for (NodeId n : nodes) {
      batch_nodes.push_back(n);
      for (const AdjacencyPair& p : adj.edges_from(n)) expected_batch.emplace_back(n, p);
    }
  }
  for (NodeId n : nodes) {
    std::vector<AdjacencyPair> visited;
    adj.for_each_edge_from(n, [&](NodeId nb, EdgeId e) { visited.emplace_back(nb, e); });
    EXPECT_EQ(visited, adj.edges_from(n)) << n.value;
  }
  std::vector<std::pair<NodeId, AdjacencyPair>> batch;
  adj.for_each_edge_from_each(batch_nodes, [&](NodeId n, NodeId nb, EdgeId e) { batch.emplace_back(n, AdjacencyPair{nb, e}); });
  EXPECT_EQ(batch, expected_batch);
  EXPECT_EQ(adj.edges_from(NodeId(0)), (std::vector{pair(10, 0), pair(12, 2)}));  // the fixture is what it claims
}

}  // namespace

namespace {

// Seeded random additions (in random node order, so lists move and pools are rewritten) and
// tombstones over a few segments and some far ids, checked against a plain model after every
// few steps; the pools must stay within twice the live entries.
TEST(ChunkedAdjacencyTest, lists_keep_every_entry_in_order_through_moves_and_rewrites) {
  std::atomic<uint64_t> population{3000};
  ChunkedAdjacency adj(&population);
  std::map<uint64_t, std::vector<AdjacencyPair>> added;
  std::map<uint64_t, std::set<uint64_t>> dead;
  std::mt19937_64 rng(11);
  auto check = [&] {
    for (const auto& [node, list] : added) {
      std::vector<AdjacencyPair> live;
      for (const AdjacencyPair& p : list) {
        if (!dead[node].count(p.second.value)) live.push_back(p);
      }
      ASSERT_EQ(adj.edges_from(NodeId(node)), live) << node;
    }
  };
  for (uint64_t e = 0; e < 40'000; ++e) {
    uint64_t node = rng() % 3000;
    if (e % 500 == 0) node = (uint64_t{1} << 40) + rng() % 3;  // sparse ids
    if (rng() % 10 == 0 && !added[node].empty()) {
      const uint64_t victim = added[node][rng() % added[node].size()].second.value;
      adj.mark_deleted(NodeId(node), EdgeId(victim));
      dead[node].insert(victim);
    } else {
      const uint64_t neighbour = rng() % 3000;
      adj.add_edge(NodeId(node), NodeId(neighbour), EdgeId(e));
      added[node].push_back(pair(neighbour, e));
    }
    if (e % 5000 == 0) check();
  }
  check();
  const auto f = adj.footprint();
  EXPECT_LE(f.pool_slots, 2 * f.entries);
  EXPECT_GT(f.sparse_lists, 0u);
}

}  // namespace

namespace {

// Deleting edges removes their entries: short lists at once, long ones in steps once their
// tombstones reach a quarter of them, keeping the survivors in order; a segment whose lists are
// all gone is given back, so waves of edges made and deleted on the same nodes, or on ever new
// nodes, keep the index at a fixed size.
TEST(ChunkedAdjacencyTest, deleted_entries_leave_the_lists_and_emptied_segments_go) {
  struct Case {
    const char* name;
    uint64_t degree;      // edges out of each node per wave
    bool fresh_nodes;     // each wave on nodes never used before
  };
  const Case cases[] = {{"short lists, same nodes", 3, false},
                        {"long lists, same nodes", 200, false},
                        {"short lists, new nodes", 2, true},
                        {"long lists, new nodes", 100, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<uint64_t> population{0};
    ChunkedAdjacency adj(&population);
    const uint64_t nodes = 3000 / c.degree + 1;
    uint64_t next_edge = 0;
    std::vector<uint64_t> bytes;
    for (uint64_t wave = 0; wave < 6; ++wave) {
      const uint64_t first = c.fresh_nodes ? wave * nodes : 0;
      population.store(first + nodes);
      std::vector<std::vector<AdjacencyPair>> model(nodes);
      for (uint64_t d = 0; d < c.degree; ++d) {
        for (uint64_t n = 0; n < nodes; ++n) {
          adj.add_edge(NodeId(first + n), NodeId(n), EdgeId(next_edge));
          model[n].push_back(pair(n, next_edge++));
        }
      }
      // Deleted in a scattered order; every list is checked against the model halfway.
      std::mt19937_64 rng(wave);
      for (auto& list : model) std::shuffle(list.begin(), list.end(), rng);
      for (uint64_t n = 0; n < nodes; ++n) {
        const size_t half = model[n].size() / 2;
        for (size_t i = 0; i < half; ++i) adj.mark_deleted(NodeId(first + n), model[n][i].second);
        std::vector<AdjacencyPair> live(model[n].begin() + static_cast<std::ptrdiff_t>(half), model[n].end());
        std::sort(live.begin(), live.end(), [](const AdjacencyPair& a, const AdjacencyPair& b) { return a.second < b.second; });
        ASSERT_EQ(adj.edges_from(NodeId(first + n)), live) << n;
        for (size_t i = half; i < model[n].size(); ++i) adj.mark_deleted(NodeId(first + n), model[n][i].second);
        ASSERT_TRUE(adj.edges_from(NodeId(first + n)).empty()) << n;
      }
      const ChunkedAdjacency::Footprint f = adj.footprint();
      EXPECT_EQ(f.entries, 0u);
      EXPECT_EQ(f.tombstones, 0u);
      EXPECT_LE(f.segments, 1u);  // at most the spare
      bytes.push_back(f.bytes);
    }
    EXPECT_EQ(bytes.front(), bytes.back());
    EXPECT_EQ(adj.deleted_count(), next_edge);
  }
}

}  // namespace

namespace {

// A bulk load gives the lists that the same edges added one by one give, on an index empty or
// already holding lists (with tombstones, and lists kept outside the segments), with room
// reserved ahead for exactly its lists, for part of them or for more than they take, and leaves
// its bookkeeping exact: later additions, deletions down to nothing and the freeing of emptied
// segments go on as in the index built edge by edge.
TEST(ChunkedAdjacencyTest, a_bulk_load_gives_the_lists_of_adding_the_edges_one_by_one) {
  struct Case {
    const char* name;
    uint64_t before;   // edges added one by one first (every seventh of them then deleted)
    uint64_t loaded;   // edges loaded in bulk
    size_t batches;    // the load split into this many calls
    bool reversed;
    bool sparse;       // some sources far past the dense ids
    enum Reserve { None, Exact, Short, Over } reserve = None;
  };
  const Case cases[] = {{"empty index, one batch", 0, 20'000, 1, false, false},
                        {"empty index, reversed", 0, 20'000, 1, true, false},
                        {"lists and tombstones before", 8'000, 20'000, 1, false, false},
                        {"several batches", 3'000, 20'000, 7, false, false},
                        {"sparse sources", 3'000, 20'000, 2, false, true},
                        {"a few edges on many nodes", 0, 500, 1, false, false},
                        {"room reserved for each list", 0, 20'000, 3, false, false, Case::Exact},
                        {"room reserved, reversed, sparse", 3'000, 20'000, 1, true, true, Case::Exact},
                        {"room reserved short", 3'000, 20'000, 7, false, false, Case::Short},
                        {"room reserved beyond the lists", 0, 20'000, 2, false, true, Case::Over}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<uint64_t> population{5000};
    ChunkedAdjacency one(&population), bulk(&population);
    std::mt19937_64 rng(5);
    uint64_t edge = 0;
    auto source = [&] {
      if (c.sparse && rng() % 50 == 0) return (uint64_t{1} << 40) + rng() % 4;
      return static_cast<uint64_t>(rng() % 5000);
    };
    std::vector<korvane_core::AdjacencyLoad> first;
    for (; edge < c.before; ++edge) first.push_back({source(), rng() % 5000, edge});
    for (ChunkedAdjacency* adj : {&one, &bulk}) {
      for (const auto& e : first) adj->add_edge(NodeId(e.src), NodeId(e.dst), EdgeId(e.edge));
      for (size_t i = 0; i < first.size(); i += 7) adj->mark_deleted(NodeId(first[i].src), EdgeId(first[i].edge));
    }
    std::vector<korvane_core::AdjacencyLoad> load;
    for (uint64_t i = 0; i < c.loaded; ++i, ++edge) load.push_back({source(), rng() % 5000, edge});
    for (const auto& e : load) {
      if (c.reversed) {
        one.add_edge(NodeId(e.dst), NodeId(e.src), EdgeId(e.edge));
      } else {
        one.add_edge(NodeId(e.src), NodeId(e.dst), EdgeId(e.edge));
      }
    }
    if (c.reserve != Case::None) {
      std::map<uint64_t, uint32_t> counts;
      for (const auto& e : load) ++counts[c.reversed ? e.dst : e.src];
      if (c.reserve == Case::Over) {
        for (uint64_t n = 4990; n < 5100; ++n) counts[n] += 3;  // some of them never get a list
      }
      std::vector<uint64_t> ids;
      std::vector<uint32_t> room;
      for (const auto& [n, k] : counts) {
        ids.push_back(n);
        room.push_back(c.reserve == Case::Short ? k / 2 : k);
      }
      bulk.reserve(ids, room);
      EXPECT_TRUE(bulk.consistent());
    }
    const size_t step = (load.size() + c.batches - 1) / c.batches;
    for (size_t at = 0; at < load.size(); at += step) {
      bulk.add_edges(std::span(load).subspan(at, std::min(step, load.size() - at)), c.reversed);
    }
    std::set<uint64_t> nodes;
    for (const auto& e : first) nodes.insert(e.src);
    for (const auto& e : load) nodes.insert(c.reversed ? e.dst : e.src);
    auto same = [&] {
      for (uint64_t n : nodes) ASSERT_EQ(bulk.edges_from(NodeId(n)), one.edges_from(NodeId(n))) << n;
      const ChunkedAdjacency::Footprint a = one.footprint(), b = bulk.footprint();
      EXPECT_EQ(b.entries, a.entries);
      EXPECT_EQ(b.sparse_lists, a.sparse_lists);
      EXPECT_EQ(b.segments, a.segments);
      EXPECT_EQ(bulk.edge_count(), one.edge_count());
      EXPECT_TRUE(one.consistent());
      EXPECT_TRUE(bulk.consistent());
    };
    same();
    // Each list given its room at once takes no more than growing it entry by entry did.
    if (c.reserve != Case::Over) {
      EXPECT_LE(bulk.footprint().pool_slots, one.footprint().pool_slots);
    }
    // More edges one by one, then every edge deleted: both end empty, segments given back.
    for (uint64_t i = 0; i < 2000; ++i, ++edge) {
      const uint64_t s = source(), d = rng() % 5000;
      one.add_edge(NodeId(s), NodeId(d), EdgeId(edge));
      bulk.add_edge(NodeId(s), NodeId(d), EdgeId(edge));
      nodes.insert(s);
    }
    same();
    for (uint64_t n : nodes) {
      for (const AdjacencyPair& p : one.edges_from(NodeId(n))) {
        one.mark_deleted(NodeId(n), p.second);
        bulk.mark_deleted(NodeId(n), p.second);
      }
    }
    same();
    const ChunkedAdjacency::Footprint f = bulk.footprint();
    EXPECT_EQ(f.entries, 0u);
    EXPECT_EQ(f.tombstones, 0u);
    EXPECT_LE(f.segments, 1u);  // at most the spare
    EXPECT_EQ(f.bytes, one.footprint().bytes);
  }
}

}  // namespace
