// Values across the boundary: PyValue is the data of the Python class korvane.Value (one engine
// Value, immutable) and the home of the two conversions every other class uses, engine Value to
// Python object (to_py) and Python object to engine Value (from_py).
// Both run on the caller's thread with the interpreter lock held; from_py may run Python code
// (__index__, __float__, __iter__, timestamp(), ...), so never call it with an engine lock held.
#pragma once

#include <expected>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types/value.hpp"
#include "python/binding.hpp"
#include "python/errors.hpp"

namespace korvane {

struct PyValue {
  korvane_common::Value inner;

  static PyTypeObject* type();  // korvane.Value
  static PyRef wrap(korvane_common::Value v);  // a new korvane.Value object

  // A new Python object for the value: None, bool, int, float, str, bytes, a naive UTC datetime
  // (None when outside years 1 to 9999), list, dict (in key order). Empty with the Python error
  // set only when the interpreter cannot allocate (or cannot import datetime).
  static PyRef to_py(const korvane_common::Value& v);

  // The engine value of a Python object, or the reason it has none: a Conversion error (ValueError:
  // an unsupported type, a dict key that is not a str, a failed timestamp(), nesting deeper than
  // kMaxValueDepth or a container holding itself), or a Database error (RuntimeError) when a dict
  // changes size while it is being converted. No Python error is left pending either way.
  static std::expected<korvane_common::Value, PyKorvaneError> from_py(PyObject* obj);
};

// The engine key for a Python str and its UTF-8 text (`text` is the str's own text). Interned
// strs (dict-literal keys, literals passed as names) hit a small process-wide cache, so the same
// key in a loop shares one PropertyKey instead of allocating and hashing it on every call.
korvane_common::PropertyKey key_from_py(PyObject* str, std::string_view text);

// Converts the entries of a top-level property or parameter dict (a dict or subclass), in its
// order, into `out`: each key must be a str (else TypeError, no argument name), each value goes
// through from_py (its failure raised as ValueError, or RuntimeError for a dict that changes size).
// False with the Python exception set on the first failure; `out` then holds the entries so far.
bool entries_from_py(PyObject* dict, std::vector<korvane_common::MapEntry>& out);
// The same into a buffer that holds the usual handful of entries without allocating (the
// creation calls).
using EntryBuffer = boost::container::small_vector<korvane_common::MapEntry, 8>;
bool entries_from_py(PyObject* dict, EntryBuffer& out);

// The error text of a dict that changes size while it is walked, as Python words it.
inline constexpr char kDictChanged[] = "dictionary changed size during iteration";

enum class Walk { Done, Stopped, Changed };

// Visits a dict's entries in its order, holding references to the key and value being converted:
// the Python code a conversion may run can remove them from the dict. A change of the dict's size
// stops the walk, as iteration in Python does.
template <class Visit>
Walk walk_dict(PyObject* dict, Visit&& visit) {
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    PyRef key = PyRef::borrow(k);
    PyRef value = PyRef::borrow(v);
    if (!visit(key.get(), value.get())) return Walk::Stopped;
    if (PyDict_GET_SIZE(dict) != size) return Walk::Changed;
  }
  return PyDict_GET_SIZE(dict) != size ? Walk::Changed : Walk::Done;
}

}  // namespace korvane
