#include "adapters/plugins/algorithms/flow.hpp"
#include "common/utils/interrupt.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace korvane_adapters::algorithms::flow {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint32_t kNoArc = UINT32_MAX;

// The residual network over listed positions. Arcs are made graph arcs first, grouped by source
// in node-list order, then the added reverse arcs; once made they are renumbered so that each
// node's arcs are [out_offsets[u], out_offsets[u + 1]), in the order they were made, which keeps
// a search's reads of one node's arcs together. graph_arc[i] is the i-th graph arc made.
// flow[a] is what the augmentations sent along a less what they sent back over its reverse (so
// flow[rev[a]] == -flow[a]); it is kept itself rather than taken as capacity minus residual, which
// is NaN (inf - inf) on an arc of unbounded capacity.
struct Network {
  uint32_t n = 0;
  uint32_t graph_arcs = 0;
  std::vector<uint32_t> from, to, rev;
  std::vector<double> capacity, residual, cost, flow;
  std::vector<uint64_t> out_offsets;
  std::vector<uint32_t> graph_arc;

  uint32_t add_arc(uint32_t u, uint32_t v, double cap, double c) {
    from.push_back(u);
    to.push_back(v);
    rev.push_back(kNoArc);
    capacity.push_back(cap);
    cost.push_back(c);
    return static_cast<uint32_t>(from.size() - 1);
  }
};

// `shared_reverse`: an arc v->u of the graph also serves as the reverse of u->v (the maximum
// flow); otherwise every arc gets a reverse of its own.
Network build_network(const AlgoGraph& g, bool with_costs, bool shared_reverse) {
  Network net;
  const uint32_t n = g.listed();
  net.n = n;
  std::vector<uint32_t> stamp(n, kNoPosition), arc_of(n, kNoArc);
  std::vector<uint64_t> row_start(static_cast<size_t>(n) + 1, 0);
  // At most one arc per listed slot, and as many reverses.
  const size_t most = 2 * static_cast<size_t>(g.listed_slot_end());
  for (auto* v : {&net.from, &net.to, &net.rev}) v->reserve(most);
  net.capacity.reserve(most);
  net.cost.reserve(most);
  for (uint32_t u = 0; u < n; ++u) {
    row_start[u] = net.from.size();
    for (uint64_t s = g.out_begin(u); s < g.out_end(u); ++s) {
      const uint32_t v = g.target(s);
      if (v >= n) continue;
      const double c = with_costs ? g.cost(s) : 0.0;
      if (stamp[v] != u) {
        stamp[v] = u;
        arc_of[v] = net.add_arc(u, v, g.weight(s), c);
      } else {
        net.capacity[arc_of[v]] += g.weight(s);
        net.cost[arc_of[v]] = c;
      }
    }
  }
  row_start[n] = net.from.size();
  net.graph_arcs = static_cast<uint32_t>(net.from.size());

  if (shared_reverse) {
    // Each arc u->v pairs with the arc v->u when there is one (there is at most one per pair):
    // with the arcs into each node grouped by a counting sort, node v marks the targets of its
    // own arcs, then finds among the arcs into it those whose source it marked.
    const uint32_t graph_arcs = net.graph_arcs;
    std::vector<uint64_t> in_start(static_cast<size_t>(n) + 1, 0);
    for (uint32_t a = 0; a < graph_arcs; ++a) ++in_start[net.to[a] + 1];
    for (uint32_t v = 0; v < n; ++v) in_start[v + 1] += in_start[v];
    std::vector<uint32_t> in_arcs(graph_arcs);
    {
      std::vector<uint64_t> fill(in_start.begin(), in_start.end() - 1);
      for (uint32_t a = 0; a < graph_arcs; ++a) in_arcs[fill[net.to[a]]++] = a;
    }
    std::fill(stamp.begin(), stamp.end(), kNoPosition);
    for (uint32_t v = 0; v < n; ++v) {
      for (uint64_t a = row_start[v]; a < row_start[v + 1]; ++a) {
        stamp[net.to[a]] = v;
        arc_of[net.to[a]] = static_cast<uint32_t>(a);
      }
      for (uint64_t i = in_start[v]; i < in_start[v + 1]; ++i) {
        const uint32_t a = in_arcs[i];
        if (stamp[net.from[a]] == v) net.rev[a] = arc_of[net.from[a]];
      }
    }
    for (uint32_t a = 0; a < graph_arcs; ++a) {
      if (net.rev[a] != kNoArc) continue;
      const uint32_t r = net.add_arc(net.to[a], net.from[a], 0.0, -net.cost[a]);
      net.rev[a] = r;
      net.rev[r] = a;
    }
  } else {
    for (uint32_t a = 0; a < net.graph_arcs; ++a) {
      const uint32_t r = net.add_arc(net.to[a], net.from[a], 0.0, -net.cost[a]);
      net.rev[a] = r;
      net.rev[r] = a;
    }
  }

  // Renumber by source, each source's arcs in the order made (a counting sort).
  const size_t arcs = net.from.size();
  net.out_offsets.assign(static_cast<size_t>(n) + 1, 0);
  for (uint32_t u : net.from) ++net.out_offsets[u + 1];
  for (uint32_t u = 0; u < n; ++u) net.out_offsets[u + 1] += net.out_offsets[u];
  std::vector<uint32_t> position(arcs);
  std::vector<uint64_t> fill(net.out_offsets.begin(), net.out_offsets.end() - 1);
  for (uint32_t a = 0; a < arcs; ++a) position[a] = static_cast<uint32_t>(fill[net.from[a]]++);
  auto renumber = [&](auto& values) {
    std::remove_reference_t<decltype(values)> moved(values.size());
    for (uint32_t a = 0; a < arcs; ++a) moved[position[a]] = values[a];
    values.swap(moved);
  };
  for (uint32_t& r : net.rev) r = position[r];
  renumber(net.from);
  renumber(net.to);
  renumber(net.rev);
  renumber(net.capacity);
  renumber(net.cost);
  net.graph_arc.assign(position.begin(), position.begin() + net.graph_arcs);
  net.residual = net.capacity;
  net.flow.assign(arcs, 0.0);
  return net;
}

// The smallest residual capacity along the predecessor arcs from t back to s (a NaN does not
// lower it); none when the walk does not reach s within n steps.
std::optional<double> path_flow(const Network& net, const std::vector<uint32_t>& pred, uint32_t s, uint32_t t) {
  double f = kInf;
  uint32_t at = t;
  for (uint32_t steps = 0; at != s; ++steps) {
    if (steps >= net.n || pred[at] == kNoArc) return std::nullopt;
    const uint32_t a = pred[at];
    if (net.residual[a] < f) f = net.residual[a];
    at = net.from[a];
  }
  return f;
}

void augment(Network& net, const std::vector<uint32_t>& pred, uint32_t s, uint32_t t, double f) {
  for (uint32_t at = t; at != s;) {
    const uint32_t a = pred[at];
    net.residual[a] -= f;
    net.residual[net.rev[a]] += f;
    net.flow[a] += f;
    net.flow[net.rev[a]] -= f;
    at = net.from[a];
  }
}

std::vector<FlowEdge> flow_edges(const AlgoGraph& g, const Network& net, bool with_costs) {
  std::vector<FlowEdge> out;
  for (uint32_t a : net.graph_arc) {
    const double f = net.flow[a];
    if (f > kFlowEpsilon) out.push_back(FlowEdge{g.node(net.from[a]), g.node(net.to[a]), f, with_costs ? net.cost[a] : 0.0});
  }
  return out;
}

// Source and sink positions, or none when either is not listed.
std::optional<std::pair<uint32_t, uint32_t>> ends(const AlgoGraph& g, NodeId source, NodeId sink) {
  const uint32_t s = g.listed_position(source);
  if (s == kNoPosition) return std::nullopt;
  const uint32_t t = g.listed_position(sink);
  if (t == kNoPosition) return std::nullopt;
  return std::pair{s, t};
}

}  // namespace

std::optional<MaxFlowResult> max_flow(const AlgoGraph& g, NodeId source, NodeId sink) {
  const auto st = ends(g, source, sink);
  if (!st) return std::nullopt;
  MaxFlowResult result;
  const auto [s, t] = *st;
  if (s == t) return result;
  Network net = build_network(g, false, true);
  std::vector<uint32_t> pred(net.n, kNoArc), queue;
  std::vector<uint8_t> seen(net.n, 0);
  while (!korvane_common::interrupt_requested()) {
    // Only the nodes the last search reached need resetting.
    for (uint32_t v : queue) {
      seen[v] = 0;
      pred[v] = kNoArc;
    }
    queue.clear();
    queue.push_back(s);
    seen[s] = 1;
    // Breadth-first until the sink is reached: its path is fixed once it is, as each node's
    // predecessor is set only when it is first seen.
    for (size_t head = 0; head < queue.size() && !seen[t]; ++head) {
      const uint32_t u = queue[head];
      for (uint64_t a = net.out_offsets[u]; a < net.out_offsets[u + 1]; ++a) {
        const uint32_t v = net.to[a];
        if (net.residual[a] > kFlowEpsilon && !seen[v]) {
          seen[v] = 1;
          pred[v] = static_cast<uint32_t>(a);
          queue.push_back(v);
          if (v == t) break;
        }
      }
    }
    if (!seen[t]) break;
    const std::optional<double> f = path_flow(net, pred, s, t);
    if (!f) break;
    result.max_flow += *f;
    augment(net, pred, s, t, *f);
    if (*f == kInf) break;  // unbounded: a later path adds nothing, and could only send inf back
  }
  result.flow_edges = flow_edges(g, net, false);
  return result;
}

std::optional<MinCostMaxFlowResult> min_cost_max_flow(const AlgoGraph& g, NodeId source, NodeId sink) {
  const auto st = ends(g, source, sink);
  if (!st) return std::nullopt;
  MinCostMaxFlowResult result;
  const auto [s, t] = *st;
  if (s == t) return result;
  Network net = build_network(g, true, false);
  const uint32_t n = net.n;
  std::vector<uint32_t> pred(n);
  std::vector<double> dist(n);
  while (!korvane_common::interrupt_requested()) {
    std::fill(dist.begin(), dist.end(), kInf);
    std::fill(pred.begin(), pred.end(), kNoArc);
    dist[s] = 0.0;
    bool changed = true;
    for (uint32_t pass = 0; pass < n && changed && !korvane_common::interrupt_requested(); ++pass) {
      changed = false;
      for (uint32_t u = 0; u < n; ++u) {
        if (!(dist[u] < kInf)) continue;
        for (uint32_t a = static_cast<uint32_t>(net.out_offsets[u]); a < net.out_offsets[u + 1]; ++a) {
          if (!(net.residual[a] > kFlowEpsilon)) continue;
          const double candidate = dist[u] + net.cost[a];
          if (candidate < dist[net.to[a]]) {
            dist[net.to[a]] = candidate;
            pred[net.to[a]] = a;
            changed = true;
          }
        }
      }
    }
    // Still relaxing after n passes: a negative-cost cycle in the residual network.
    if (changed) {
      result.negative_cycle = true;
      break;
    }
    if (!(dist[t] < kInf)) break;
    const std::optional<double> f = path_flow(net, pred, s, t);
    if (!f) break;
    result.max_flow += *f;
    result.total_cost += *f * dist[t];
    augment(net, pred, s, t, *f);
    if (*f == kInf) break;  // as for the maximum flow
  }
  result.flow_edges = flow_edges(g, net, true);
  return result;
}

}  // namespace korvane_adapters::algorithms::flow
