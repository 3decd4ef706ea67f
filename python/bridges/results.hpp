// Conversions of the algorithm library's results into Python objects: node ids become int,
// scores and weights float, counts int; position-indexed results become dicts keyed by node id.
// Each returns an empty PyRef with the Python error set when memory runs out.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "adapters/plugins/algorithms/graph_view.hpp"
#include "adapters/plugins/algorithms/mst.hpp"
#include "python/binding.hpp"

namespace korvane {

// The ValueError texts the algorithm classes share.
inline constexpr char kNegativeCycle[] = "Graph contains negative cycle";
inline constexpr char kInvalidEnds[] = "Invalid source or sink node";

PyRef py_id(korvane_common::NodeId id);
PyRef py_u64(uint64_t v);
PyRef py_f64(double v);
// A list of ints.
PyRef py_id_list(const std::vector<korvane_common::NodeId>& ids);
// A tuple of the given items (each empty PyRef fails the whole).
PyRef py_tuple(std::initializer_list<PyRef> items);
// Sets d[key] = value for owned references; false with the error set on failure.
bool dict_set(PyObject* d, const PyRef& key, const PyRef& value);
bool dict_set(PyObject* d, const char* key, const PyRef& value);

// The nodes grouped by their entry of `group` (ids dense from 0, one per position): a list of
// lists of ids, group by group, each in position order.
PyRef py_groups(const korvane_adapters::algorithms::AlgoGraph& g, const std::vector<uint64_t>& group);
// (cost, [source, ..., target]).
PyRef path_tuple(double cost, const std::vector<korvane_common::NodeId>& path);
// {"edges": [(source, target, weight), ...], "total_weight": float}.
PyRef mst_dict(const korvane_adapters::algorithms::mst::MstResult& r);

// {node id: convert(values[p])} over positions p in [0, values.size()) for which keep(p) holds.
template <class T, class Convert, class Keep>
PyRef py_id_map(const korvane_adapters::algorithms::AlgoGraph& g, const std::vector<T>& values, Convert&& convert,
                Keep&& keep) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return {};
  for (uint32_t p = 0; p < values.size(); ++p) {
    if (!keep(p)) continue;
    if (!dict_set(d.get(), py_id(g.node(p)), convert(values[p]))) return {};
  }
  return d;
}

template <class T, class Convert>
PyRef py_id_map(const korvane_adapters::algorithms::AlgoGraph& g, const std::vector<T>& values, Convert&& convert) {
  return py_id_map(g, values, std::forward<Convert>(convert), [](uint32_t) { return true; });
}

inline PyRef py_id_map_f64(const korvane_adapters::algorithms::AlgoGraph& g, const std::vector<double>& values) {
  return py_id_map(g, values, py_f64);
}
// The same for counts and ids (component ids, core numbers, labels): the dict is sized once for
// every entry, and entries with one small value share its int object.
PyRef py_id_map_u64(const korvane_adapters::algorithms::AlgoGraph& g, const std::vector<uint64_t>& values);

}  // namespace korvane
