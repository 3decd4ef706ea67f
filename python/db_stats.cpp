/*
 * Exposes a snapshot of four database counts to Python as read access plus a repr. Getters and
 * repr read only the C++ struct, so they need no database lock.
 */
#include "python/db_stats.hpp"

#include <string>

namespace korvane {
namespace {

// PyLong_FromUnsignedLongLong returns a new reference, which steal takes over; the unsigned call
// keeps counts above the signed 64-bit maximum positive.
PyRef count(uint64_t v) { return PyRef::steal(PyLong_FromUnsignedLongLong(v)); }

PyRef stats_node_count(const PyDbStats& self) { return count(self.node_count); }
PyRef stats_edge_count(const PyDbStats& self) { return count(self.edge_count); }
PyRef stats_label_count(const PyDbStats& self) { return count(self.label_count); }
PyRef stats_property_count(const PyDbStats& self) { return count(self.property_count); }

// For example, 3 nodes, 2 edges, 1 label and 4 properties give DbStats(nodes=3, edges=2, labels=1,
// properties=4); these labels are shorter than the attribute names.
PyRef stats_repr(const PyDbStats& self) {
  std::string text = "DbStats(nodes=" + std::to_string(self.node_count) +
                     ", edges=" + std::to_string(self.edge_count) +
                     ", labels=" + std::to_string(self.label_count) +
                     ", properties=" + std::to_string(self.property_count) + ")";
  return str_from_utf8(text);
}

const Member kDbStatsMembers[] = {
    property<&stats_node_count>("node_count", nullptr),
    property<&stats_edge_count>("edge_count", nullptr),
    property<&stats_label_count>("label_count", nullptr),
    property<&stats_property_count>("property_count", nullptr),
    repr_slot<&stats_repr>(),
};

const ClassDef kDbStatsClass{"DbStats", "Database statistics.", kDbStatsMembers};

}  // namespace

PyTypeObject* PyDbStats::type() { return type_object<PyDbStats>(kDbStatsClass); }

}  // namespace korvane
