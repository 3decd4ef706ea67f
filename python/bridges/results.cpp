/*
 * Turns the algorithm library's C++ results into Python objects. The scalar makers at the top
 * supply the items, and the container builders put them into lists, tuples and dicts. Each
 * container is held by a PyRef while it is filled, so an early return drops it along with what it
 * already holds. Lists and tuples take over the reference they are given, while dicts add their
 * own. Callers must hold the interpreter lock throughout.
 */
#include "python/bridges/results.hpp"

#include <algorithm>

namespace korvane {

PyRef py_id(korvane_common::NodeId id) { return PyRef::steal(PyLong_FromUnsignedLongLong(id.value)); }
PyRef py_u64(uint64_t v) { return PyRef::steal(PyLong_FromUnsignedLongLong(v)); }
PyRef py_f64(double v) { return PyRef::steal(PyFloat_FromDouble(v)); }

PyRef py_id_list(const std::vector<korvane_common::NodeId>& ids) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return {};
  for (size_t i = 0; i < ids.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(ids[i].value);
    // The slots not yet filled are still null, which list deallocation accepts.
    if (!item) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);  // steals the new reference
  }
  return list;
}

PyRef py_tuple(std::initializer_list<PyRef> items) {
  PyRef t = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!t) return {};
  Py_ssize_t i = 0;
  for (const PyRef& item : items) {
    if (!item) return {};
    // Initializer-list items are const and cannot be moved from, so a copy supplies the reference
    // the tuple steals.
    PyTuple_SET_ITEM(t.get(), i++, PyRef(item).release());
  }
  return t;
}

bool dict_set(PyObject* d, const PyRef& key, const PyRef& value) {
  return key && value && PyDict_SetItem(d, key.get(), value.get()) == 0;
}

bool dict_set(PyObject* d, const char* key, const PyRef& value) {
  return value && PyDict_SetItemString(d, key, value.get()) == 0;
}

PyRef py_id_map_u64(const korvane_adapters::algorithms::AlgoGraph& g, const std::vector<uint64_t>& values) {
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return {};
  // Values below the entry count share one object each; larger ones (rare) get their own. Only
  // as many as the largest value met need a place (component ids are few, as a rule).
  uint64_t largest = 0;
  for (uint64_t v : values) largest = std::max(largest, v);
  // For values {0, 0, 7} this makes min(8, 3) = 3 places: both zeros share one int and 7 gets its
  // own. Empty input makes none.
  std::vector<PyRef> shared(std::min<uint64_t>(largest + 1, values.size()));
  for (uint32_t p = 0; p < values.size(); ++p) {
    const uint64_t v = values[p];
    // Declared outside the branch so that an unshared int lives until the dict has taken its own
    // reference.
    PyRef own;
    PyObject* value;
    if (v < shared.size()) {
      if (!shared[v]) shared[v] = py_u64(v);
      value = shared[v].get();
    } else {
      own = py_u64(v);
      value = own.get();
    }
    PyRef key = py_id(g.node(p));
    if (!value || !key || PyDict_SetItem(out.get(), key.get(), value) < 0) return {};
  }
  return out;
}

PyRef py_groups(const korvane_adapters::algorithms::AlgoGraph& g, const std::vector<uint64_t>& group) {
  uint64_t count = 0;
  // The highest id decides the number of lists, so {0, 2, 0} gives three, the middle one empty; no
  // entries give an empty list.
  for (uint64_t c : group) count = std::max(count, c + 1);
  std::vector<std::vector<korvane_common::NodeId>> members(count);
  for (uint32_t p = 0; p < group.size(); ++p) members[group[p]].push_back(g.node(p));
  PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(members.size())));
  if (!out) return {};
  for (size_t i = 0; i < members.size(); ++i) {
    PyRef ids = py_id_list(members[i]);
    if (!ids) return {};
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), ids.release());
  }
  return out;
}

PyRef path_tuple(double cost, const std::vector<korvane_common::NodeId>& path) {
  // A failed conversion of either part reaches py_tuple as an empty PyRef and fails the whole
  // there.
  return py_tuple({py_f64(cost), py_id_list(path)});
}

PyRef mst_dict(const korvane_adapters::algorithms::mst::MstResult& r) {
  PyRef edges = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(r.edges.size())));
  if (!edges) return {};
  for (size_t i = 0; i < r.edges.size(); ++i) {
    const auto& e = r.edges[i];
    PyRef t = py_tuple({py_id(e.source), py_id(e.target), py_f64(e.weight)});
    if (!t) return {};
    PyList_SET_ITEM(edges.get(), static_cast<Py_ssize_t>(i), t.release());
  }
  PyRef out = PyRef::steal(PyDict_New());
  if (!out || !dict_set(out.get(), "edges", edges) || !dict_set(out.get(), "total_weight", py_f64(r.total_weight))) return {};
  return out;
}

}  // namespace korvane
