/*
 * Turns a finished query's engine rows into Python objects, and only when Python asks for them.
 * The result and its iterators hold the same immutable engine result through a shared pointer, so
 * an iterator stays valid after the result object is gone. Bulk reads and iteration both build
 * rows through one helper. Throughout, an empty PyRef means failure with a Python exception set,
 * except at the end of iteration, where no exception is set.
 */
#include "python/async_query_result.hpp"

#include <span>
#include <string>

#include "common/types/value.hpp"
#include "python/engine_call.hpp"
#include "python/value.hpp"

namespace korvane {
namespace {

using korvane_common::Value;

// A new list of the row's values as Python objects.
PyRef row_list(std::span<const Value> row) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(row.size())));
  if (!list) return {};
  for (size_t i = 0; i < row.size(); ++i) {
    PyRef value = PyValue::to_py(row[i]);
    if (!value) return {};  // memory exhausted: raised, never a shorter row
    // PyList_SET_ITEM takes over the reference, hence release(). Slots not yet filled are null,
    // which the list's deallocation accepts, so an early return can drop a partial list.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value.release());
  }
  return list;
}

// Each read builds a new list, so a caller that changes it does not alter the result. Bytes that
// are not valid UTF-8 become replacement characters instead of raising.
PyRef result_columns(const AsyncQueryResult& self) {
  const auto& columns = self.result->columns();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(columns.size())));
  if (!list) return {};
  for (size_t i = 0; i < columns.size(); ++i) {
    PyRef name = str_from_utf8(columns[i]);
    if (!name) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name.release());
  }
  return list;
}

PyRef result_rows(AsyncQueryResult& self) {
  const korvane_engine::QueryResult& result = *self.result;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(result.row_count())));
  if (!list) return {};
  SignalPoll<1024> poll;  // Ctrl-C, and other threads, need not wait for a million of them
  for (size_t i = 0; i < result.row_count(); ++i) {
    if (!poll.keep_going()) return {};
    PyRef row = row_list(result.row(i));
    if (!row) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row.release());
  }
  return list;
}

Py_ssize_t result_length(AsyncQueryResult& self) { return static_cast<Py_ssize_t>(self.result->row_count()); }

PyRef result_iter(AsyncQueryResult& self) { return make_instance(AsyncQueryResultIter{self.result, 0}); }

PyRef result_repr(AsyncQueryResult& self) {
  std::string text = "AsyncQueryResult(columns=[";
  bool first = true;
  for (const std::string& name : self.result->columns()) {
    if (!first) text += ", ";
    korvane_common::append_quoted(text, name);
    first = false;
  }
  text += "], rows=";
  text += std::to_string(self.result->row_count());
  text += ')';
  return str_from_utf8(text);
}

// With no Constructor entry here, create_type forbids instantiation from Python, so no instance
// without a result can be made that way.
const Member kAsyncQueryResultMembers[] = {
    property<&result_columns>("columns", nullptr),
    method<&result_rows>("rows", "($self)", "Get all rows as a list of lists."),
    length_slot<&result_length>(),
    iter_slot<&result_iter>(),
    repr_slot<&result_repr>(),
};

const ClassDef kAsyncQueryResultClass{
    "AsyncQueryResult",
    "Result from async query execution.\n"
    "\n"
    "This is a simpler result type used for async queries since we can't\n"
    "safely extract nodes/edges from a non-Python context.",
    kAsyncQueryResultMembers};

// Returns the same object, so iter() on a half-used iterator continues from its position.
PyRef iter_self(AsyncQueryResultIter& self) { return PyRef::borrow(object_of(self)); }

// The position moves before the row is built; a row that cannot be built raises.
PyRef iter_next(AsyncQueryResultIter& self) {
  // Empty without an exception ends the iteration. With 2 rows, indexes 0 and 1 give rows; at 2
  // the index stops moving, so later calls end too.
  if (self.index >= self.result->row_count()) return {};
  return row_list(self.result->row(static_cast<size_t>(self.index++)));
}

const Member kAsyncQueryResultIterMembers[] = {
    iter_slot<&iter_self>(),
    next_slot<&iter_next>(),
};

const ClassDef kAsyncQueryResultIterClass{"AsyncQueryResultIter", "Iterator for async query results.",
                                          kAsyncQueryResultIterMembers};

}  // namespace

PyTypeObject* AsyncQueryResult::type() { return type_object<AsyncQueryResult>(kAsyncQueryResultClass); }
PyTypeObject* AsyncQueryResultIter::type() { return type_object<AsyncQueryResultIter>(kAsyncQueryResultIterClass); }

}  // namespace korvane
