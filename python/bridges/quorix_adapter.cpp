#include "python/bridges/quorix_adapter.hpp"

#include <string>

#include "python/bridges/visible_graph.hpp"

namespace korvane {
namespace {

using korvane_engine::KorvaneDB;

PyRef qx_repr(const PyQuorixAdapter& self) {
  struct Counts {
    uint64_t nodes, edges;
  };
  const Counts c = with_shared_db(self.db, [](KorvaneDB& db) {
    const VisibleGraph g(*db.store());
    return Counts{g.node_count(), g.edge_count()};
  });
  return str_from_utf8("QuorixAdapter(nodes=" + std::to_string(c.nodes) + ", edges=" + std::to_string(c.edges) + ")");
}

const Member kQuorixAdapterMembers[] = {
    repr_slot<&qx_repr>(),
};

const ClassDef kQuorixAdapterClass{
    "QuorixAdapter",
    "Quorix-compatible adapter for Korvane.\n"
    "\n"
    "Provides Operations Research style graph algorithms with a Quorix-compatible API.\n"
    "\n"
    "Usage:\n"
    "```python\n"
    "db = korvane.KorvaneDB()\n"
    "quorix = db.as_quorix()\n"
    "\n"
    "distance, path = quorix.shortest_path(source=1, target=5)\n"
    "flow = quorix.max_flow(source=1, sink=10)\n"
    "value, edges = flow[\"max_flow\"], flow[\"flow_edges\"]\n"
    "mst = quorix.minimum_spanning_tree()\n"
    "```",
    kQuorixAdapterMembers};

}  // namespace

PyTypeObject* PyQuorixAdapter::type() { return type_object<PyQuorixAdapter>(kQuorixAdapterClass); }

}  // namespace korvane
