// Network flows between two listed nodes, on an AlgoGraph built with weights (capacities, 1.0 by
// default) and, for the minimum-cost flow, costs (0.0 by default). All edges from one node to
// another are merged into one arc: capacities summed; the cost is that of the last edge met in
// adjacency order. Edges to ghosts are ignored. An amount counts only above 1e-9. Each arc's flow
// is kept as it is sent, so the listed flows are conserved even through arcs of capacity inf; a
// path of unbounded capacity from source to sink makes max_flow inf, carries inf on each of its
// arcs and ends the augmentation.
//
// The maximum flow is Edmonds-Karp (shortest augmenting paths, breadth-first); where edges run
// both ways between two nodes, each arc serves as the other's reverse. The minimum-cost flow
// augments along cheapest paths found by Bellman-Ford passes, and every arc has a reverse arc of
// its own at the negated cost, so flow sent back is priced at what it saves and total_cost equals
// the sum of flow times cost over flow_edges. A cycle of negative cost in its residual network
// (possible only with negative costs) ends the augmentation and sets negative_cycle: the flow found
// so far is then not a minimum-cost maximum flow, and callers must not report it as one.
#pragma once

#include <optional>
#include <vector>

#include "adapters/plugins/algorithms/graph_view.hpp"

namespace korvane_adapters::algorithms::flow {

inline constexpr double kFlowEpsilon = 1e-9;

struct FlowEdge {
  NodeId source;
  NodeId target;
  double flow;
  double cost;  // the arc's cost per unit (minimum-cost flow; 0.0 for the maximum flow)
};

struct MaxFlowResult {
  std::vector<FlowEdge> flow_edges;  // grouped by source in node-list order
  double max_flow = 0.0;
};

struct MinCostMaxFlowResult {
  std::vector<FlowEdge> flow_edges;
  double max_flow = 0.0;
  double total_cost = 0.0;
  bool negative_cycle = false;
};

// None when the source or the sink is not a listed node.
std::optional<MaxFlowResult> max_flow(const AlgoGraph& g, NodeId source, NodeId sink);
std::optional<MinCostMaxFlowResult> min_cost_max_flow(const AlgoGraph& g, NodeId source, NodeId sink);

}  // namespace korvane_adapters::algorithms::flow
