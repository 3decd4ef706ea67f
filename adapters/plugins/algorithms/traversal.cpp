/*
 * Walks a graph's outgoing rows and returns node ids in breadth-first order, in breadth-first
 * layers or in depth-first post-order. The walks run on positions and turn them into ids only for
 * output. Marks are sized by g.size(), not g.listed(), because an edge can lead to a ghost beyond
 * the listed range. A start that is not listed gives an empty result.
 */
#include "adapters/plugins/algorithms/traversal.hpp"
#include "common/utils/interrupt.hpp"

#include <utility>

namespace korvane_adapters::algorithms::traversal {

namespace {

using Poll = korvane_common::InterruptPoll<1024>;

// Depth-first post-order from `start`, marking entered nodes in `seen` and skipping nodes
// already there; appends finished nodes to `out`. Frames hold (position, next slot). Asked to
// stop, it returns part-way.
void dfs_from(const AlgoGraph& g, uint32_t start, std::vector<uint8_t>& seen, std::vector<NodeId>& out, Poll& poll) {
  std::vector<std::pair<uint32_t, uint64_t>> stack;
  seen[start] = 1;
  stack.emplace_back(start, g.out_begin(start));
  while (!stack.empty() && !poll.requested()) {
    auto& [u, next] = stack.back();
    if (next < g.out_end(u)) {
      // The slot advances before the push below, which may reallocate the stack and leave u and
      // next dangling.
      const uint32_t v = g.target(next++);
      if (!seen[v]) {
        seen[v] = 1;
        stack.emplace_back(v, g.out_begin(v));
      }
    } else {
      // A node is appended once its row is used up: edges 0->1, 0->2 and 1->2 walked from 0 give
      // 2, 1, 0.
      out.push_back(g.node(u));
      stack.pop_back();
    }
  }
}

}  // namespace

std::vector<NodeId> bfs(const AlgoGraph& g, NodeId start) {
  std::vector<NodeId> out;
  const uint32_t s = g.listed_position(start);
  if (s == kNoPosition) return out;
  std::vector<uint8_t> seen(g.size(), 0);
  std::vector<uint32_t> queue;
  queue.push_back(s);
  seen[s] = 1;
  // Nothing is popped, so the queue ends up as the visiting order; an index survives reallocation
  // by push_back.
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t u = queue[head];
    for (uint32_t v : g.targets(u)) {
      if (!seen[v]) {
        seen[v] = 1;
        queue.push_back(v);
      }
    }
  }
  out.reserve(queue.size());
  for (uint32_t p : queue) out.push_back(g.node(p));
  return out;
}

std::vector<std::vector<NodeId>> bfs_layers(const AlgoGraph& g, NodeId start) {
  std::vector<std::vector<NodeId>> out;
  const uint32_t s = g.listed_position(start);
  if (s == kNoPosition) return out;
  std::vector<uint8_t> seen(g.size(), 0);
  std::vector<uint32_t> layer{s}, next;
  seen[s] = 1;
  while (!layer.empty()) {
    std::vector<NodeId>& ids = out.emplace_back();
    ids.reserve(layer.size());
    next.clear();
    for (uint32_t u : layer) {
      ids.push_back(g.node(u));
      for (uint32_t v : g.targets(u)) {
        if (!seen[v]) {
          // Marked when queued, so a node reached from two nodes of this layer enters the next one
          // once.
          seen[v] = 1;
          next.push_back(v);
        }
      }
    }
    layer.swap(next);
  }
  return out;
}

std::vector<NodeId> dfs(const AlgoGraph& g, NodeId start) {
  std::vector<NodeId> out;
  const uint32_t s = g.listed_position(start);
  if (s == kNoPosition) return out;
  std::vector<uint8_t> seen(g.size(), 0);
  Poll poll;
  dfs_from(g, s, seen, out, poll);
  return out;
}

std::vector<NodeId> dfs_all(const AlgoGraph& g) {
  std::vector<NodeId> out;
  out.reserve(g.size());
  std::vector<uint8_t> seen(g.size(), 0);
  Poll poll;
  // Sharing seen between starts keeps a node from being output twice; ghosts appear only when an
  // edge reaches them.
  for (uint32_t s = 0; s < g.listed() && !poll.requested(); ++s) {
    if (!seen[s]) dfs_from(g, s, seen, out, poll);
  }
  return out;
}

}  // namespace korvane_adapters::algorithms::traversal
