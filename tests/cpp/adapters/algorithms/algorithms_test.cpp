// The algorithm library on small stores with pinned node orders: the one-epoch copy (which edges
// and nodes a run sees, ghost neighbours, weights), NaN ordering, and the results whose order or
// treatment of ghosts Python cannot pin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "adapters/plugins/algorithms/centrality.hpp"
#include "adapters/plugins/algorithms/community.hpp"
#include "adapters/plugins/algorithms/components.hpp"
#include "adapters/plugins/algorithms/flow.hpp"
#include "adapters/plugins/algorithms/graph_view.hpp"
#include "adapters/plugins/algorithms/mst.hpp"
#include "adapters/plugins/algorithms/shortest_path.hpp"
#include "adapters/plugins/algorithms/structure.hpp"
#include "adapters/plugins/algorithms/traversal.hpp"
#include "common/utils/interrupt.hpp"

namespace {

using namespace korvane_adapters::algorithms;
using korvane_common::EpochId;
using korvane_common::TxId;
using korvane_common::Value;

const EpochId E0(0);
const double kNaN = std::numeric_limits<double>::quiet_NaN();

SnapshotOptions incoming() {
  SnapshotOptions o;
  o.incoming = true;
  return o;
}

// A store with named nodes; edges optionally weighted ("w").
struct Fixture {
  LpgStore store;
  std::vector<NodeId> ids;

  NodeId node() {
    ids.push_back(store.create_node_versioned({"N"}, E0, TxId::SYSTEM));
    return ids.back();
  }
  std::vector<NodeId> nodes(int n) {
    std::vector<NodeId> out;
    for (int i = 0; i < n; ++i) out.push_back(node());
    return out;
  }
  EdgeId edge(NodeId a, NodeId b) { return store.create_edge_versioned(a, b, "E", E0, TxId::SYSTEM); }
  EdgeId edge(NodeId a, NodeId b, Value w) {
    EdgeId e = edge(a, b);
    store.set_edge_property(e, "w", std::move(w));
    return e;
  }
  EdgeId edge(NodeId a, NodeId b, double w) { return edge(a, b, Value::float64(w)); }
  // A node that stays in the index as a neighbour but is not visible: a ghost.
  void hide(NodeId id) { ASSERT_TRUE(store.delete_node_at_epoch(id, E0)); }

  AlgoGraph graph(std::vector<NodeId> order, SnapshotOptions options = {}) {
    return AlgoGraph::build(store, std::move(order), ReadView::at(E0), options);
  }
  AlgoGraph weighted(std::vector<NodeId> order, bool incoming = false) {
    SnapshotOptions o;
    o.weights = true;
    o.weight_key = "w";
    o.incoming_slots = incoming;
    return graph(std::move(order), o);
  }
};

std::vector<uint64_t> raw(const std::vector<NodeId>& ids) {
  std::vector<uint64_t> out;
  for (NodeId id : ids) out.push_back(id.value);
  return out;
}

// ---- The copy ----

TEST(AlgoGraphTest, sees_only_nodes_and_edges_visible_at_the_epoch) {
  Fixture f;
  auto [a, b, c] = std::array{f.node(), f.node(), f.node()};
  f.edge(a, b);
  const EdgeId later = f.store.create_edge_versioned(a, c, "E", EpochId(5), TxId::SYSTEM);   // a later epoch
  const EdgeId rolled = f.store.create_edge_versioned(b, c, "E", E0, TxId(7));               // rolled back below
  f.store.discard_uncommitted_versions(TxId(7));
  const EdgeId gone = f.edge(c, a);
  ASSERT_TRUE(f.store.delete_edge_at_epoch(gone, E0));
  const NodeId unseen = f.store.create_node_versioned({"N"}, EpochId(5), TxId::SYSTEM);
  (void)later;
  (void)rolled;

  const AlgoGraph g = AlgoGraph::build(f.store);
  EXPECT_EQ(g.listed(), 3u);
  EXPECT_EQ(g.size(), 3u);
  EXPECT_EQ(g.position(unseen), kNoPosition);
  ASSERT_EQ(g.slot_count(), 1u);
  EXPECT_EQ(g.node(g.target(0)), b);
  EXPECT_EQ(traversal::bfs(g, a).size(), 2u);  // neither the later nor the rolled-back edge is walked
}

TEST(AlgoGraphTest, ghosts_follow_the_listed_nodes_with_their_own_edges) {
  Fixture f;
  auto v = f.nodes(4);  // a, x (ghost), y (ghost reached only from x), b
  f.edge(v[0], v[1]);
  f.edge(v[1], v[2]);
  f.edge(v[2], v[3]);
  f.hide(v[1]);
  f.hide(v[2]);
  const AlgoGraph g = f.graph({v[0], v[3]});
  EXPECT_EQ(g.listed(), 2u);
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(raw(g.nodes()), raw({v[0], v[3], v[1], v[2]}));
  EXPECT_EQ(g.listed_position(v[1]), kNoPosition);
  EXPECT_EQ(g.position(v[1]), 2u);
  // Traversals follow ghosts and list them; dfs_all starts only from listed nodes.
  EXPECT_EQ(raw(traversal::bfs(g, v[0])), raw({v[0], v[1], v[2], v[3]}));
  EXPECT_TRUE(traversal::bfs(g, v[1]).empty());
  EXPECT_EQ(raw(traversal::dfs_all(g)), raw({v[3], v[2], v[1], v[0]}));
  // Listed in id order from 0 (positions are the ids themselves), with a ghost above them.
  Fixture h;
  auto w = h.nodes(3);
  h.edge(w[0], w[2]);
  h.edge(w[2], w[1]);
  h.hide(w[2]);
  const AlgoGraph d = AlgoGraph::build(h.store);
  EXPECT_EQ(raw(d.nodes()), raw({w[0], w[1], w[2]}));
  EXPECT_EQ(d.listed(), 2u);
  EXPECT_EQ(d.listed_position(w[2]), kNoPosition);
  EXPECT_EQ(d.position(w[2]), 2u);
  EXPECT_EQ(d.position(NodeId(77)), kNoPosition);
  EXPECT_EQ(raw(traversal::bfs(d, w[0])), raw({w[0], w[2], w[1]}));
}

TEST(AlgoGraphTest, weights_follow_the_rule_and_the_incoming_rows_keep_source_order) {
  Fixture f;
  auto v = f.nodes(3);
  const std::vector<std::pair<Value, double>> cases = {
      {Value::int64(7), 7.0}, {Value::float64(-2.5), -2.5}, {Value::string("5"), 1.0},
      {Value::boolean(false), 1.0}, {Value::null(), 1.0}};
  for (const auto& [value, expected] : cases) f.edge(v[0], v[2], value);
  f.edge(v[1], v[2]);  // no property
  f.edge(v[0], v[2]);
  const AlgoGraph g = f.weighted({v[1], v[0], v[2]}, true);
  // Rows in list order: v1's edge first, then v0's six.
  ASSERT_EQ(g.slot_count(), 7u);
  EXPECT_EQ(g.weight(0), 1.0);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(g.weight(1 + i), cases[i].second) << i;
  const uint32_t c = g.position(v[2]);
  ASSERT_EQ(g.in_end(c) - g.in_begin(c), 7u);
  EXPECT_EQ(g.in_source(g.in_begin(c)), 0u);
  for (uint64_t i = g.in_begin(c); i < g.in_end(c); ++i) EXPECT_EQ(g.in_slot(i), i - g.in_begin(c));
  // The store-level rule gives the same.
  EXPECT_EQ(shortest_path::extract_weight(f.store, g.edge(1), "w", ReadView::at(E0)), 7.0);
  EXPECT_EQ(shortest_path::extract_weight(f.store, g.edge(1), std::nullopt, ReadView::at(E0)), 1.0);
}

TEST(AlgoGraphTest, undirected_rows_join_both_ends_and_distinct_rows_keep_each_target_once) {
  Fixture f;
  auto v = f.nodes(4);  // a, b, c, x (a ghost)
  const EdgeId ab = f.edge(v[0], v[1], 2.0);
  const EdgeId ab2 = f.edge(v[0], v[1], 5.0);  // parallel
  const EdgeId ca = f.edge(v[2], v[0], 3.0);
  const EdgeId loop = f.edge(v[1], v[1], 4.0);
  const EdgeId bx = f.edge(v[1], v[3], 6.0);
  f.edge(v[3], v[2], 7.0);  // out of the ghost: no part of the graph
  f.hide(v[3]);
  SnapshotOptions o;
  o.undirected = true;
  o.weights = true;
  o.weight_key = "w";
  const AlgoGraph g = f.graph({v[0], v[1], v[2]}, o);
  ASSERT_EQ(g.size(), 4u);
  auto row = [&](uint32_t p) {
    std::vector<std::tuple<uint32_t, uint64_t, double>> out;
    for (uint64_t s = g.out_begin(p); s < g.out_end(p); ++s) out.emplace_back(g.target(s), g.edge(s).value, g.weight(s));
    return out;
  };
  using R = std::vector<std::tuple<uint32_t, uint64_t, double>>;
  // Own edges first in adjacency order, then the reversed ones by source position; a loop once.
  EXPECT_EQ(row(0), (R{{1, ab.value, 2.0}, {1, ab2.value, 5.0}, {2, ca.value, 3.0}}));
  EXPECT_EQ(row(1), (R{{1, loop.value, 4.0}, {3, bx.value, 6.0}, {0, ab.value, 2.0}, {0, ab2.value, 5.0}}));
  EXPECT_EQ(row(2), (R{{0, ca.value, 3.0}}));
  EXPECT_EQ(row(3), (R{{1, bx.value, 6.0}}));
  EXPECT_EQ(g.listed_slot_end(), 8u);
  EXPECT_EQ(raw(traversal::bfs(g, v[2])), raw({v[2], v[0], v[1], v[3]}));

  o.distinct = true;
  o.weights = false;
  const AlgoGraph d = f.graph({v[0], v[1], v[2]}, o);
  std::vector<std::vector<uint32_t>> rows;
  for (uint32_t p = 0; p < d.size(); ++p) rows.emplace_back(d.targets(p).begin(), d.targets(p).end());
  EXPECT_EQ(rows, (std::vector<std::vector<uint32_t>>{{1, 2}, {1, 3, 0}, {0}, {1}}));
  EXPECT_EQ(d.edge(d.out_begin(1) + 2), ab);  // the first of the parallel pair stays
  EXPECT_EQ(d.epoch(), E0);
}

// ---- NaN weights ----

TEST(NanOrderTest, nan_sorts_after_every_number) {
  const double values[] = {kNaN, 1.0, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  for (double a : values) {
    EXPECT_FALSE(nan_last_less(a, a));
    for (double b : values) EXPECT_FALSE(nan_last_less(a, b) && nan_last_less(b, a));
    if (!std::isnan(a)) {
      EXPECT_TRUE(nan_last_less(a, kNaN));
    }
    EXPECT_FALSE(nan_last_less(kNaN, a));
  }
}

TEST(NanOrderTest, nan_weights_are_taken_last_and_every_search_ends) {
  Fixture f;
  auto v = f.nodes(5);
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      if (i != j) f.edge(v[i], v[j], j == i + 1 ? double(j) : kNaN);
    }
  }
  const AlgoGraph g = f.weighted(v, true);
  const mst::MstResult k = mst::kruskal(g);
  ASSERT_EQ(k.edges.size(), 4u);
  EXPECT_EQ(k.total_weight, 10.0);  // the chain of numbers spans the graph; every NaN edge waits
  const mst::MstResult p = mst::prim(g, v[0]);
  EXPECT_EQ(p.edges.size(), 4u);
  EXPECT_EQ(p.total_weight, k.total_weight);
  EXPECT_FALSE(shortest_path::dijkstra(g, v[0]).negative_cycle);
  EXPECT_TRUE(shortest_path::dijkstra_path(g, v[0], v[4]).path.has_value());
  // Every node has a NaN edge straight from v[0], yet the chain of numbers is what each search keeps.
  const auto d = shortest_path::dijkstra(g, v[0]);
  const auto b = shortest_path::bellman_ford(g, v[0]);
  for (uint32_t i = 1; i < 5; ++i) {
    const double chain = i * (i + 1) / 2.0;
    EXPECT_EQ(d.distances[g.position(v[i])], chain) << i;
    EXPECT_EQ(b.distances[g.position(v[i])], chain) << i;
  }
  EXPECT_FALSE(b.has_negative_cycle);
  EXPECT_EQ(shortest_path::dijkstra_path(g, v[0], v[4]).path->distance, 10.0);
}

// ---- Orders and ghosts that Python cannot pin ----

TEST(ComponentsTest, union_find_keeps_the_first_root_on_a_tie) {
  UnionFind uf(3);
  EXPECT_TRUE(uf.unite(0, 1));
  EXPECT_EQ(uf.find(1), 0u);
  EXPECT_EQ(uf.rank(0), 1);
  EXPECT_FALSE(uf.unite(1, 0));
  EXPECT_TRUE(uf.unite(2, 0));
  EXPECT_EQ(uf.find(2), 0u);
  EXPECT_EQ(uf.rank(0), 1);
}

TEST(ComponentsTest, orders_follow_the_node_list) {
  Fixture f;
  auto v = f.nodes(3);  // a, b, c
  f.edge(v[0], v[1]);
  f.edge(v[0], v[2]);
  EXPECT_EQ(raw(*components::topological_sort(f.graph(v))), raw({v[0], v[2], v[1]}));
  // Components numbered by their first listed member.
  Fixture h;
  auto w = h.nodes(3);
  h.edge(w[0], w[1]);
  EXPECT_EQ(components::connected_components(h.graph({w[2], w[0], w[1]})), (std::vector<uint64_t>{0, 1, 1}));
  // SCC ids complete sinks first: A<->B, B->C gives C 0, A and B 1.
  Fixture s;
  auto x = s.nodes(3);
  s.edge(x[0], x[1]);
  s.edge(x[1], x[0]);
  s.edge(x[1], x[2]);
  for (auto order : {std::vector{x[0], x[1], x[2]}, std::vector{x[2], x[1], x[0]}}) {
    const AlgoGraph g = s.graph(order);
    const auto scc = components::strongly_connected_components(g);
    EXPECT_EQ(scc[g.position(x[2])], 0u);
    EXPECT_EQ(scc[g.position(x[0])], 1u);
    EXPECT_EQ(scc[g.position(x[1])], 1u);
  }
}

TEST(ComponentsTest, topological_sort_fails_when_a_ghost_would_be_placed) {
  // Listed C, A, B with the cycle A<->B and C->X, C->Y to ghosts: placing C, X, Y would fill an
  // order as long as the node list without A and B in it.
  Fixture f;
  auto v = f.nodes(5);  // C, A, B, X, Y
  f.edge(v[1], v[2]);
  f.edge(v[2], v[1]);
  f.edge(v[0], v[3]);
  f.edge(v[0], v[4]);
  f.hide(v[3]);
  f.hide(v[4]);
  EXPECT_FALSE(components::topological_sort(f.graph({v[0], v[1], v[2]})).has_value());
  // Acyclic with one dangling edge: still no order, as before.
  Fixture d;
  auto w = d.nodes(3);
  d.edge(w[0], w[1]);
  d.edge(w[1], w[2]);
  d.hide(w[2]);
  EXPECT_FALSE(components::topological_sort(d.graph({w[0], w[1]})).has_value());
  // Ghosts get strongly connected component ids of their own.
  const AlgoGraph g = d.graph({w[0], w[1]});
  EXPECT_EQ(components::strongly_connected_components(g), (std::vector<uint64_t>{2, 1, 0}));
}

TEST(ShortestPathTest, bellman_ford_counts_ghosts_in_its_pass_bound) {
  // A->X 5, A->B 1, B->X 1 with X a ghost and B listed before A: one pass leaves X at 5; a bound
  // of listed nodes alone would stop there and call 1 + 1 < 5 a negative cycle.
  Fixture f;
  auto v = f.nodes(3);  // A, B, X
  f.edge(v[0], v[2], 5.0);
  f.edge(v[0], v[1], 1.0);
  f.edge(v[1], v[2], 1.0);
  f.hide(v[2]);
  const AlgoGraph g = f.weighted({v[1], v[0]});
  const auto r = shortest_path::bellman_ford(g, v[0]);
  EXPECT_FALSE(r.has_negative_cycle);
  EXPECT_EQ(r.distances[g.position(v[2])], 2.0);
  EXPECT_EQ(raw(*r.path_to(g, v[2])), raw({v[0], v[1], v[2]}));
  // A single node with a self-loop of -1: no passes, but the final test sees it.
  Fixture s;
  auto a = s.node();
  s.edge(a, a, -1.0);
  EXPECT_TRUE(shortest_path::bellman_ford(s.weighted({a}), a).has_negative_cycle);
}

TEST(ShortestPathTest, searches_end_on_a_reachable_negative_cycle) {
  Fixture f;
  auto v = f.nodes(4);
  f.edge(v[0], v[1], 1.0);
  f.edge(v[1], v[2], -3.0);
  f.edge(v[2], v[1], 1.0);
  f.edge(v[2], v[3], 1.0);
  const AlgoGraph g = f.weighted(v);
  EXPECT_TRUE(shortest_path::dijkstra(g, v[0]).negative_cycle);
  EXPECT_TRUE(shortest_path::dijkstra_path(g, v[0], v[3]).negative_cycle);
  EXPECT_TRUE(shortest_path::bellman_ford(g, v[0]).has_negative_cycle);
  // Not reachable from the source: no cycle reported.
  EXPECT_FALSE(shortest_path::dijkstra(g, v[3]).negative_cycle);
}

TEST(ShortestPathTest, two_ended_searches_find_dijkstras_distance_and_leave_ghosts_and_negative_weights_to_it) {
  // Seeded random multigraphs (parallel edges, self-loops, weights 0 to 4): for every pair, both
  // searches give the one-ended search's distance and a path of that length, on the directed copy
  // with incoming rows and on the undirected one.
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    Fixture f;
    auto v = f.nodes(25);
    uint32_t x = seed;
    auto next = [&](uint32_t bound) { return (x = x * 1103515245u + 12345u) / 65536u % bound; };
    for (int i = 0; i < 60; ++i) f.edge(v[next(25)], v[next(25)], static_cast<double>(next(5)));
    for (const bool undirected : {false, true}) {
      SnapshotOptions topology;
      topology.undirected = undirected;
      topology.incoming = topology.incoming_slots = !undirected;
      SnapshotOptions weights = topology;
      weights.weights = true;
      weights.weight_key = "w";
      const AlgoGraph g = f.graph(v, topology), w = f.graph(v, weights), unit = f.graph(v, [&] {
        SnapshotOptions o = topology;
        o.weights = true;
        return o;
      }());
      SnapshotOptions rows_only = topology;
      rows_only.incoming_slots = false;
      const AlgoGraph no_slots = f.graph(v, rows_only);
      const shortest_path::EdgeWeigher weigh = shortest_path::store_weigher(f.store, "w");
      // Weights need the incoming slots of a directed copy.
      if (!undirected) {
        EXPECT_EQ(shortest_path::bidirectional_dijkstra_path(no_slots, false, 0, 1, weigh).outcome,
                  shortest_path::PairOutcome::Unsure);
      }
      for (uint32_t s = 0; s < 25; ++s) {
        for (uint32_t t = 0; t < 25; ++t) {
          for (const bool weighted : {false, true}) {
            // The breadth-first search runs on the copy without incoming slots too.
            const auto pair = weighted ? shortest_path::bidirectional_dijkstra_path(g, undirected, s, t, weigh)
                                       : shortest_path::bidirectional_bfs_path(undirected ? g : no_slots, undirected, s, t);
            const auto one = shortest_path::dijkstra_path(weighted ? w : unit, v[s], v[t]);
            ASSERT_EQ(pair.outcome == shortest_path::PairOutcome::Found, one.path.has_value()) << s << " " << t;
            if (!one.path) continue;
            EXPECT_EQ(pair.distance, one.path->distance) << s << " " << t << " " << weighted;
            ASSERT_EQ(pair.path.front(), v[s]);
            ASSERT_EQ(pair.path.back(), v[t]);
            double length = 0.0;
            for (size_t i = 0; i + 1 < pair.path.size(); ++i) {
              // The lightest edge between consecutive nodes (either way round when undirected).
              double lightest = std::numeric_limits<double>::infinity();
              const uint32_t a = g.position(pair.path[i]), b = g.position(pair.path[i + 1]);
              for (uint64_t slot = w.out_begin(a); slot < w.out_end(a); ++slot) {
                if (w.target(slot) == b) lightest = std::min(lightest, weighted ? w.weight(slot) : 1.0);
              }
              length += lightest;
            }
            EXPECT_EQ(length, one.path->distance);
          }
        }
      }
    }
  }
  // A ghost between the ends, or a negative or NaN weight met: unsure, so the caller asks
  // dijkstra_path.
  Fixture f;
  auto v = f.nodes(4);  // a, b, x (a ghost), c
  f.edge(v[0], v[2], 1.0);
  f.edge(v[2], v[3], 1.0);
  f.edge(v[0], v[1], -1.0);
  f.edge(v[1], v[3], kNaN);
  f.hide(v[2]);
  SnapshotOptions o;
  o.incoming = o.incoming_slots = true;
  const AlgoGraph ghost = f.graph({v[0], v[1], v[3]}, o);
  EXPECT_EQ(shortest_path::bidirectional_bfs_path(ghost, false, 0, 2).outcome, shortest_path::PairOutcome::Unsure);
  Fixture n;
  auto u = n.nodes(3);
  n.edge(u[0], u[1], -1.0);
  n.edge(u[1], u[2], 1.0);
  n.edge(u[2], u[0], kNaN);
  const AlgoGraph g = n.graph(u, o);
  const shortest_path::EdgeWeigher weigh = shortest_path::store_weigher(n.store, "w");
  EXPECT_EQ(shortest_path::bidirectional_dijkstra_path(g, false, 0, 2, weigh).outcome, shortest_path::PairOutcome::Unsure);
  EXPECT_EQ(shortest_path::bidirectional_dijkstra_path(g, false, 2, 0, weigh).outcome, shortest_path::PairOutcome::Unsure);
  EXPECT_EQ(shortest_path::bidirectional_bfs_path(g, false, 0, 2).distance, 2.0);  // no weights read
  // The column test that sends such graphs to the one-ended search.
  EXPECT_TRUE(n.store.edge_properties().has_negative_or_nan_number("w"));
  EXPECT_FALSE(n.store.edge_properties().has_negative_or_nan_number("absent"));
  Fixture p;
  auto q = p.nodes(2);
  p.edge(q[0], q[1], 0.0);
  p.edge(q[1], q[0], Value::int64(3));
  p.edge(q[1], q[1], Value::string("x"));
  EXPECT_FALSE(p.store.edge_properties().has_negative_or_nan_number("w"));
  p.edge(q[0], q[0], Value::int64(-1));
  EXPECT_TRUE(p.store.edge_properties().has_negative_or_nan_number("w"));
}

TEST(MstTest, kruskal_keeps_the_lightest_edge_per_pair_and_prim_reports_tree_side_first) {
  Fixture f;
  auto v = f.nodes(3);  // a, b, c
  f.edge(v[0], v[1], 5.0);
  f.edge(v[1], v[0], 1.0);
  f.edge(v[1], v[2], 2.0);
  for (auto order : {std::vector{v[0], v[1], v[2]}, std::vector{v[2], v[1], v[0]}}) {
    const AlgoGraph g = f.weighted(order, true);
    const mst::MstResult k = mst::kruskal(g);
    EXPECT_EQ(k.total_weight, 3.0);
    EXPECT_EQ(mst::prim(g, v[0]).total_weight, 3.0);
  }
  const AlgoGraph g = f.weighted(v, true);
  const mst::MstResult p = mst::prim(g, v[2]);
  ASSERT_EQ(p.edges.size(), 2u);
  EXPECT_EQ(raw({p.edges[0].source, p.edges[0].target, p.edges[1].source, p.edges[1].target}),
            raw({v[2], v[1], v[1], v[0]}));
  // On equal weights the pair met first is taken first.
  Fixture t;
  auto w = t.nodes(3);
  t.edge(w[2], w[1], 1.0);
  t.edge(w[0], w[1], 1.0);
  const mst::MstResult k = mst::kruskal(t.weighted({w[2], w[0], w[1]}));
  ASSERT_EQ(k.edges.size(), 2u);
  EXPECT_EQ(k.edges[0].source, w[2]);
}

TEST(MstTest, prim_lets_a_ghost_join_but_still_spans_the_listed_nodes) {
  Fixture f;
  auto v = f.nodes(3);  // A, X (ghost), B
  f.edge(v[0], v[1], 1.0);
  f.edge(v[0], v[2], 5.0);
  f.hide(v[1]);
  const AlgoGraph g = f.weighted({v[0], v[2]}, true);
  const mst::MstResult p = mst::prim(g, v[0]);
  ASSERT_EQ(p.edges.size(), 2u);
  EXPECT_EQ(p.edges[0].target, v[1]);
  EXPECT_EQ(p.edges[1].target, v[2]);
  EXPECT_EQ(mst::kruskal(g).edges.size(), 1u);  // Kruskal ignores the ghost
}

TEST(CentralityTest, ghosts_are_counted_by_degree_and_closeness_and_skipped_by_the_rest) {
  Fixture f;
  auto v = f.nodes(4);  // a, b, c, X (ghost)
  f.edge(v[0], v[1]);
  f.edge(v[1], v[2]);
  f.edge(v[0], v[3]);
  f.hide(v[3]);
  const AlgoGraph g = f.graph({v[0], v[1], v[2]}, incoming());
  const auto d = centrality::degree_centrality(g);
  EXPECT_EQ(d.out_degree[0], 2u);
  EXPECT_EQ(d.in_degree[g.position(v[3])], 1u);
  // a reaches b, c and X at distances 1, 2, 1: 3 / 4; with the factor 3 / 2 the score exceeds 1.
  const auto close = centrality::closeness_centrality(g, false);
  EXPECT_DOUBLE_EQ(close[0], 0.75);
  EXPECT_DOUBLE_EQ(centrality::closeness_centrality(g, true)[0], 1.5 * 0.75);
  // Betweenness as on the chain a->b->c alone.
  EXPECT_EQ(centrality::betweenness_centrality(g, false), (std::vector<double>{0.0, 1.0, 0.0}));
  // PageRank drops the ghost edge: a's only listed edge carries all its rank.
  Fixture chain;
  auto w = chain.nodes(3);
  chain.edge(w[0], w[1]);
  chain.edge(w[1], w[2]);
  const auto expected = centrality::pagerank(chain.graph(w, incoming()), 100, 0.85, 1e-12);
  const auto ranks = centrality::pagerank(g, 100, 0.85, 1e-12);
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(ranks[i], expected[i]);
}

TEST(CommunityTest, label_propagation_breaks_ties_by_the_smallest_label) {
  // c's neighbours carry labels 1 (b) and 0 (a) once each: c takes 0; then b sees a and c (0, 0).
  Fixture f;
  auto v = f.nodes(3);
  f.edge(v[2], v[1]);
  f.edge(v[0], v[2]);
  const AlgoGraph g = f.graph(v, incoming());
  EXPECT_EQ(community::label_propagation(g, 0), (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(community::label_propagation(f.graph({}, incoming()), 0).size(), 0u);
}

TEST(CommunityTest, louvain_cases) {
  struct Case {
    int nodes;
    std::vector<std::pair<int, int>> edges;
    double resolution;
    uint64_t communities;
    double modularity;
  };
  const std::vector<Case> cases = {
      {3, {}, 1.0, 3, 0.0},
      {2, {{0, 1}}, 1.0, 1, 0.0},
      {2, {{0, 1}}, 2.0, 2, -1.0},
      {4, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}, 1.0, 1, 0.0},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto v = f.nodes(c.nodes);
    for (auto [a, b] : c.edges) f.edge(v[a], v[b]);
    const auto r = community::louvain(f.graph(v), c.resolution);
    EXPECT_EQ(r.num_communities, c.communities);
    EXPECT_NEAR(r.modularity, c.modularity, 1e-12);
  }
}

TEST(StructureTest, bridges_name_the_end_listed_first_and_ghosts_change_nothing) {
  Fixture f;
  auto v = f.nodes(4);  // a, b, c, X
  f.edge(v[1], v[0]);
  f.edge(v[2], v[1]);
  f.edge(v[2], v[3]);
  f.hide(v[3]);
  const AlgoGraph g = f.graph({v[0], v[1], v[2]}, incoming());
  const auto b = structure::bridges(g);
  ASSERT_EQ(b.size(), 2u);
  for (const auto& [x, y] : b) EXPECT_LT(g.position(x), g.position(y));
  EXPECT_EQ(raw(structure::articulation_points(g)), raw({v[1]}));
  const auto core = structure::kcore_decomposition(g);
  EXPECT_EQ(core.core_numbers, (std::vector<uint64_t>{1, 1, 1}));
  // A self-loop counts once: an isolated node with one has core 1.
  Fixture s;
  auto a = s.node();
  s.edge(a, a);
  s.edge(a, a);
  const auto loop = structure::kcore_decomposition(s.graph({a}, incoming()));
  EXPECT_EQ(loop.max_core, 1u);
  EXPECT_TRUE(structure::articulation_points(s.graph({a}, incoming())).empty());
}

TEST(StructureTest, a_link_of_several_edges_is_no_bridge) {
  struct Case {
    int nodes;
    std::vector<std::pair<int, int>> edges;
    std::vector<std::pair<int, int>> bridges;  // by position, in order of discovery
    std::vector<int> cut;
  };
  const std::vector<Case> cases = {
      {3, {{0, 1}, {1, 2}, {1, 2}}, {{0, 1}}, {1}},           // a doubled edge
      {3, {{0, 1}, {1, 2}, {2, 1}}, {{0, 1}}, {1}},           // an edge and its reverse
      {2, {{0, 1}, {1, 0}, {0, 1}}, {}, {}},                  // three edges, one link
      {2, {{1, 0}}, {{0, 1}}, {}},                            // a single edge against the order
      {3, {{0, 1}, {1, 1}, {1, 2}}, {{1, 2}, {0, 1}}, {1}},  // a self-loop is no twin
      {4, {{0, 1}, {1, 2}, {2, 3}, {3, 2}, {0, 1}}, {{1, 2}}, {1, 2}},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto v = f.nodes(c.nodes);
    for (auto [a, b] : c.edges) f.edge(v[a], v[b]);
    const AlgoGraph g = f.graph(v, incoming());
    std::vector<std::pair<int, int>> got;
    for (auto [x, y] : structure::bridges(g)) got.emplace_back(g.position(x), g.position(y));
    EXPECT_EQ(got, c.bridges) << "case with " << c.edges.size() << " edges";
    std::vector<int> cut;
    for (NodeId id : structure::articulation_points(g)) cut.push_back(static_cast<int>(g.position(id)));
    EXPECT_EQ(cut, c.cut) << "case with " << c.edges.size() << " edges";
  }
}

TEST(FlowTest, min_cost_flow_stops_on_a_negative_residual_cycle) {
  // s->t, plus a cycle a->b->a of negative cost reachable from s: Bellman-Ford never settles.
  Fixture f;
  auto v = f.nodes(4);  // s, t, a, b
  SnapshotOptions o;
  o.weights = true;
  o.costs = true;
  o.cost_key = "c";
  auto e = [&](int x, int y, int64_t cost) { f.store.set_edge_property(f.edge(v[x], v[y]), "c", Value::int64(cost)); };
  e(0, 1, 1);
  e(0, 2, 0);
  e(2, 3, -5);
  e(3, 2, -5);
  const auto r = flow::min_cost_max_flow(f.graph(v, o), v[0], v[1]);
  ASSERT_TRUE(r.has_value());
  EXPECT_LE(r->max_flow, 1.0);
  EXPECT_TRUE(r->negative_cycle);  // so the partial flow is never reported as the answer
  o.cost_key = std::nullopt;
  EXPECT_FALSE(flow::min_cost_max_flow(f.graph(v, o), v[0], v[1])->negative_cycle);
  EXPECT_FALSE(flow::max_flow(f.graph(v, o), v[0], NodeId(99)).has_value());
}

// ---- Stopping ----

// Asked to stop, a run whose one pass covers the whole graph returns part-way (its caller drops
// what it gives) instead of at its end: on a chain of 5000 nodes, where a whole run reaches every
// node or edge, each gives less than the whole once the token is set, and the whole without it.
TEST(InterruptTest, single_pass_runs_stop_part_way_when_asked) {
  constexpr int kNodes = 5000;
  Fixture f;
  const std::vector<NodeId> v = f.nodes(kNodes);
  for (int i = 0; i + 1 < kNodes; ++i) f.edge(v[i], v[i + 1], 1.0);
  const AlgoGraph plain = f.graph(v);
  SnapshotOptions both = incoming();
  both.weights = true;
  both.weight_key = "w";
  const AlgoGraph with_incoming = f.graph(v, both);
  const auto reached = [](const shortest_path::DijkstraResult& r) {
    return static_cast<size_t>(std::count(r.reached.begin(), r.reached.end(), 1));
  };
  const auto components = [](const std::vector<uint64_t>& c) {
    return static_cast<size_t>(std::count_if(c.begin(), c.end(), [](uint64_t x) { return x != UINT64_MAX; }));
  };
  const std::vector<std::tuple<const char*, std::function<size_t()>, size_t>> runs = {
      {"dfs", [&] { return traversal::dfs(plain, v[0]).size(); }, kNodes},
      {"dfs_all", [&] { return traversal::dfs_all(plain).size(); }, kNodes},
      {"dijkstra", [&] { return reached(shortest_path::dijkstra(with_incoming, v[0])); }, kNodes},
      {"strongly_connected_components", [&] { return components(components::strongly_connected_components(plain)); }, kNodes},
      {"kruskal", [&] { return mst::kruskal(with_incoming).edges.size(); }, kNodes - 1},
      {"prim", [&] { return mst::prim(with_incoming, v[0]).edges.size(); }, kNodes - 1},
      {"bridges", [&] { return structure::bridges(with_incoming).size(); }, kNodes - 1},
      {"articulation_points", [&] { return structure::articulation_points(with_incoming).size(); }, kNodes - 2},
  };
  for (const auto& [name, run, whole] : runs) {
    EXPECT_EQ(run(), whole) << name;
    korvane_common::InterruptToken token;
    ASSERT_TRUE(token.request());
    const korvane_common::InterruptScope scope(&token);
    EXPECT_LT(run(), whole) << name;
  }
}

}  // namespace
