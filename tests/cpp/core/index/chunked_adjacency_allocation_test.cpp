// The adjacency index when memory runs out: adding an edge both ways fails with both lists as
// they were, or lists it both ways; removals never fail, doing without a tombstone or a smaller
// pool they cannot have. Each case runs for every k with the k-th allocation failing. The dense id
// map with a flat presence copy likewise: an insertion that fails leaves the segments and the copy
// as they were, and one whose room was reserved allocates nothing.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/index/chunked_adjacency.hpp"
#include "core/index/dense_id_map.hpp"
#include "tests/cpp/allocation_faults.hpp"

namespace {

using korvane_core::AdjacencyPair;
using korvane_core::ChunkedAdjacency;
using korvane_core::EdgeId;
using korvane_core::NodeId;

// Node 0 with `long_list` edges out (to node 1, ids 0, 1, ...), and node 5000 (its own segment)
// with a short list, in both directions.
struct Indexes {
  std::atomic<uint64_t> population{6000};
  ChunkedAdjacency forward{&population};
  ChunkedAdjacency backward{&population};
  explicit Indexes(uint64_t long_list) {
    for (uint64_t e = 0; e < long_list; ++e) ChunkedAdjacency::add_edge_both(forward, &backward, NodeId(0), NodeId(1), EdgeId(e));
    for (uint64_t e = 0; e < 3; ++e) {
      ChunkedAdjacency::add_edge_both(forward, &backward, NodeId(5000), NodeId(5001), EdgeId(100000 + e));
    }
  }
  // Every list of the nodes the cases touch, both ways, with the counters.
  std::vector<std::vector<AdjacencyPair>> lists() const {
    std::vector<std::vector<AdjacencyPair>> out;
    for (uint64_t n : {0, 1, 2, 5000, 5001, 9000, 9500}) {
      out.push_back(forward.edges_from(NodeId(n)));
      out.push_back(backward.edges_from(NodeId(n)));
    }
    out.push_back({AdjacencyPair(NodeId(forward.edge_count()), EdgeId(backward.edge_count()))});
    return out;
  }
};

struct Case {
  std::string name;
  uint64_t long_list;
  std::function<void(Indexes&)> change;
  bool may_fail;  // removals must always succeed
  bool allocates = true;
};

TEST(ChunkedAdjacencyAllocationTest, every_failing_allocation_leaves_the_lists_whole) {
  allocation_faults::Installed hook;
  const auto add = [](uint64_t src, uint64_t dst, uint64_t e) {
    return [=](Indexes& x) { ChunkedAdjacency::add_edge_both(x.forward, &x.backward, NodeId(src), NodeId(dst), EdgeId(e)); };
  };
  const std::vector<Case> cases = {
      {"a long list moves into pages of its own", 5301, add(0, 1, 900000), true},
      {"a first list in a new segment", 10, add(9000, 2, 77), true},
      {"a self-loop in a new segment", 10, add(9500, 9500, 78), true},
      {"a tombstone in a long list", 100, [](Indexes& x) { x.forward.mark_deleted(NodeId(0), EdgeId(40)); }, false},
      {"a quarter of a long list deleted (compacted)", 100,
       [](Indexes& x) {
         for (uint64_t e = 0; e < 30; ++e) x.forward.mark_deleted(NodeId(0), EdgeId(e * 3));
       },
       false},
      {"an edge taken back", 100, [](Indexes& x) { x.backward.take_back(NodeId(1), EdgeId(7)); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t failed = 0;
    Indexes expected(c.long_list);
    c.change(expected);
    for (uint64_t k = 1;; ++k) {
      ASSERT_LT(k, 10000u);
      Indexes x(c.long_list);
      const auto before = x.lists();
      const auto [returned, fired] = allocation_faults::run_failing(k, [&] { c.change(x); });
      ASSERT_TRUE(x.forward.consistent() && x.backward.consistent()) << "allocation " << k;
      failed += fired;
      if (!returned) {
        ASSERT_TRUE(c.may_fail) << "allocation " << k << " failed and a removal threw";
        ASSERT_EQ(x.lists(), before) << "allocation " << k << " failed and the lists changed";
        continue;
      }
      ASSERT_EQ(x.lists(), expected.lists()) << "allocation " << k;
      if (!fired) break;
    }
    EXPECT_EQ(failed > 0, c.allocates);
  }
}

// Ids 0..9 and 70000 (the copy's second block) held; the ids the cases touch and their presence.
struct FlatMap {
  static constexpr uint64_t kProbes[] = {0, 5, 9, 1500, 65535, 65536, 70000, 70001, 140000, 300000, uint64_t{1} << 60};
  std::atomic<uint64_t> population{400000};
  korvane_core::DenseIdMap<int, true> map{&population};
  FlatMap() {
    for (uint64_t id = 0; id < 10; ++id) map.put(id, 1);
    map.put(70000, 2);
  }
  std::vector<int> picture() const {
    std::vector<int> out{static_cast<int>(map.size())};
    for (uint64_t id : kProbes) out.push_back(map.contains(id) ? *map.find(id) : 0);
    return out;
  }
};

TEST(DenseIdMapAllocationTest, a_failed_insertion_leaves_the_flat_presence_copy_as_it_was) {
  allocation_faults::Installed hook;
  using Change = std::function<void(korvane_core::DenseIdMap<int, true>&)>;
  const auto insert = [](uint64_t id) { return Change([id](auto& m) { *m.try_emplace(id).first = 3; }); };
  const std::vector<std::pair<std::string, Change>> cases = {
      {"an id in a segment held", insert(6)},
      {"an id in a new segment of a block held", insert(1500)},
      {"an id in a new block", insert(140000)},
      {"an id past the copy's directory", insert(300000)},
      {"an id in the hash fallback", insert(uint64_t{1} << 60)},
      {"a block's last id erased", [](auto& m) { m.erase(70000); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    FlatMap expected;
    change(expected.map);
    for (uint64_t k = 1;; ++k) {
      ASSERT_LT(k, 1000u);
      FlatMap x;
      const auto before = x.picture();
      const auto [returned, fired] = allocation_faults::run_failing(k, [&] { change(x.map); });
      ASSERT_EQ(x.picture(), returned ? expected.picture() : before) << "allocation " << k;
      if (!fired) break;
    }
    // With its room reserved first, the same change allocates nothing.
    FlatMap reserved;
    for (uint64_t id : FlatMap::kProbes) reserved.map.reserve(id);
    const auto [returned, fired] = allocation_faults::run_failing(1, [&] { change(reserved.map); });
    EXPECT_TRUE(returned && !fired);
    EXPECT_EQ(reserved.picture(), expected.picture());
  }
}

}  // namespace
