#include "python/query_result.hpp"

#include <algorithm>
#include <span>
#include <string>

#include "common/types/logical_type.hpp"
#include "common/types/value.hpp"
#include "common/utils/hash.hpp"
#include "python/edge.hpp"
#include "python/engine_call.hpp"
#include "python/node.hpp"
#include "python/value.hpp"

namespace korvane {
namespace {

using korvane_common::LogicalType;
using korvane_common::Value;

// ---- Entities named by the result ----

std::vector<size_t> columns_of_type(const std::vector<LogicalType>& types, LogicalType::Id id) {
  std::vector<size_t> out;
  for (size_t i = 0; i < types.size(); ++i) {
    if (types[i] == id) out.push_back(i);
  }
  return out;
}

// For each row, for each column of `columns` (ascending): the id in the cell when it is an
// integer and not seen before (missing ids are remembered too, so each id is looked up once),
// appended through `lookup` when the store returns an element.
template <class Element, class Lookup>
std::vector<Element> gather(const korvane_engine::QueryResult& result, const std::vector<size_t>& columns,
                            Lookup&& lookup) {
  std::vector<Element> out;
  if (columns.empty()) return out;
  korvane_common::FlatSet<uint64_t> seen;
  seen.reserve(result.row_count());
  for (size_t r = 0; r < result.row_count(); ++r) {
    const std::span<const Value> row = result.row(r);
    for (size_t c : columns) {
      if (c >= row.size() || row[c].tag() != Value::Tag::Int64) continue;
      const uint64_t id = static_cast<uint64_t>(row[c].as_int64());
      if (!seen.insert(id).second) continue;
      if (auto element = lookup(id)) out.push_back(std::move(*element));
    }
  }
  return out;
}

// ---- Rows as Python dicts ----

// New str objects of the column names, made once per call and shared by the row dicts it builds.
bool column_keys(const PyQueryResult& self, std::vector<PyRef>& keys) {
  const auto& columns = self.result.columns();
  keys.reserve(columns.size());
  for (const std::string& name : columns) {
    PyRef key = str_from_utf8(name);
    if (!key) return false;
    keys.push_back(std::move(key));
  }
  return true;
}

// The row as a dict of name -> Python value for the pairs below the shorter length; a name that
// repeats keeps its first place and its last value.
PyRef row_dict(std::span<const Value> row, std::span<const PyRef> keys) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  const size_t n = std::min(row.size(), keys.size());
  for (size_t i = 0; i < n; ++i) {
    PyRef value = PyValue::to_py(row[i]);
    if (!value || PyDict_SetItem(dict.get(), keys[i].get(), value.get()) < 0) return {};
  }
  return dict;
}

PyRef row_dict_at(const PyQueryResult& self, size_t row) {
  std::vector<PyRef> keys;
  if (!column_keys(self, keys)) return {};
  return row_dict(self.result.row(row), keys);
}

// ---- Members ----

PyRef result_columns(const PyQueryResult& self) {
  std::vector<PyRef> keys;
  if (!column_keys(self, keys)) return {};
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(keys.size())));
  if (!list) return {};
  for (size_t i = 0; i < keys.size(); ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), keys[i].release());
  return list;
}

// A new list of new objects made by `wrap` from copies of the elements.
template <class Element, class Wrap>
PyRef element_list(const std::vector<Element>& elements, Wrap&& wrap) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(elements.size())));
  if (!list) return {};
  SignalPoll<1024> poll;  // Ctrl-C, and other threads, need not wait for a million of them
  for (size_t i = 0; i < elements.size(); ++i) {
    if (!poll.keep_going()) return {};
    PyRef item = wrap(Element(elements[i]));
    if (!item) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyRef result_nodes(PyQueryResult& self) { return element_list(self.nodes, &PyNode::wrap); }
PyRef result_edges(PyQueryResult& self) { return element_list(self.edges, &PyEdge::wrap); }

PyRef result_to_list(PyQueryResult& self) {
  std::vector<PyRef> keys;
  if (!column_keys(self, keys)) return {};
  const size_t n = self.result.row_count();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return {};
  SignalPoll<1024> poll;
  for (size_t i = 0; i < n; ++i) {
    if (!poll.keep_going()) return {};
    PyRef dict = row_dict(self.result.row(i), keys);
    if (!dict) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
  }
  return list;
}

PyRef result_scalar(PyQueryResult& self) {
  if (self.result.row_count() == 0) return raise(PyExc_ValueError, "No rows in result");
  const std::span<const Value> first = self.result.row(0);
  // A first row without values is not expected from the engine; it is reported like a result
  // without columns rather than read past its end.
  if (self.result.columns().empty() || first.empty()) return raise(PyExc_ValueError, "No columns in result");
  return PyValue::to_py(first[0]);
}

Py_ssize_t result_length(PyQueryResult& self) { return static_cast<Py_ssize_t>(self.result.row_count()); }

PyRef result_subscript(PyQueryResult& self, PyObject* key) {
  std::optional<int64_t> idx = extract_i64(key, {"__getitem__", "idx"});
  if (!idx) return {};
  const int64_t rows = static_cast<int64_t>(self.result.row_count());
  const int64_t i = *idx < 0 ? *idx + rows : *idx;
  if (i < 0 || i >= rows) return raise(PyExc_IndexError, "Row index out of range");
  return row_dict_at(self, static_cast<size_t>(i));
}

PyRef result_iter(PyQueryResult& self) { return PyRef::borrow(object_of(self)); }

// The position moves before the dict is built; a dict that cannot be built (memory exhausted)
// raises rather than end the iteration early, which would pass for a shorter result.
PyRef result_next(PyQueryResult& self) {
  if (self.position >= self.result.row_count()) return {};
  const size_t row = static_cast<size_t>(self.position++);
  return row_dict_at(self, row);
}

PyRef result_repr(PyQueryResult& self) {
  std::string text = "QueryResult(columns=[";
  bool first = true;
  for (const std::string& name : self.result.columns()) {
    if (!first) text += ", ";
    korvane_common::append_quoted(text, name);
    first = false;
  }
  text += "], rows=";
  text += std::to_string(self.result.row_count());
  text += ')';
  return str_from_utf8(text);
}

constexpr const char kToListDoc[] =
    "Convert to list of dictionaries.\n"
    "\n"
    "Errors:\n"
    "    Fails only when memory runs out while the list and its dictionaries are allocated\n"
    "    (MemoryError).";

const Member kQueryResultMembers[] = {
    property<&result_columns>("columns", "Get column names."),
    method<&result_nodes>("nodes", "($self)", "Get all nodes from the result."),
    method<&result_edges>("edges", "($self)", "Get all edges from the result."),
    method<&result_to_list>("to_list", "($self)", kToListDoc),
    method<&result_scalar>("scalar", "($self)", "Get single value (first column of first row)."),
    length_slot<&result_length>(),
    subscript_slot<&result_subscript>(),
    iter_slot<&result_iter>(),
    next_slot<&result_next>(),
    repr_slot<&result_repr>(),
};

const ClassDef kQueryResultClass{"QueryResult", "Query result wrapper.", kQueryResultMembers};

}  // namespace

PyTypeObject* PyQueryResult::type() { return type_object<PyQueryResult>(kQueryResultClass); }

PyQueryResult PyQueryResult::from_result(korvane_engine::QueryResult result, const korvane_core::LpgStore& store,
                                         const korvane_common::ReadView& view) {
  PyQueryResult out;
  const auto& types = result.column_types();
  out.nodes = gather<korvane_core::Node>(result, columns_of_type(types, LogicalType::Id::Node), [&](uint64_t id) {
    return store.get_node(korvane_common::NodeId(id), view);
  });
  out.edges = gather<korvane_core::Edge>(result, columns_of_type(types, LogicalType::Id::Edge), [&](uint64_t id) {
    return store.get_edge(korvane_common::EdgeId(id), view);
  });
  out.result = std::move(result);
  out.result.read_pin().release();  // read: the result object must not hold deletions back
  return out;
}

}  // namespace korvane
