#include "python/bridges/results.hpp"

namespace korvane {

PyRef py_id(korvane_common::NodeId id) { return PyRef::steal(PyLong_FromUnsignedLongLong(id.value)); }
PyRef py_u64(uint64_t v) { return PyRef::steal(PyLong_FromUnsignedLongLong(v)); }
PyRef py_f64(double v) { return PyRef::steal(PyFloat_FromDouble(v)); }

PyRef py_id_list(const std::vector<korvane_common::NodeId>& ids) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return {};
  for (size_t i = 0; i < ids.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(ids[i].value);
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

}  // namespace korvane
