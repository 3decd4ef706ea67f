// Test seam: a second module, "_korvane_probe", living in the same shared library as korvane.
// It reaches the parts of the binding layer that no class of korvane exposes on its own (the
// value conversions, the error mapping, the argument binder with several parameters, a class with
// a constructor). Tests load it from korvane's file by its own name; `import korvane` never sees
// it, and korvane's attributes do not change.
#include "common/types/value.hpp"
#include "common/utils/error.hpp"
#include "python/binding.hpp"
#include "python/errors.hpp"
#include "python/value.hpp"

namespace korvane {
namespace {

using korvane_common::Error;
using korvane_common::Value;

// A small class with a constructor, properties and an exclusive member.
struct ProbePair {
  uint64_t first;
  uint64_t second;
  static PyTypeObject* type();
};

// An empty optional makes construction fail. ProbePair(3) gives 3 and 0, ProbePair(3, 5) gives 3
// and 5.
std::optional<ProbePair> pair_new(Args& args) {
  std::optional<uint64_t> first = args.u64(0);
  if (!first) return std::nullopt;
  uint64_t second = 0;
  // Asked first because an omitted argument has nothing to convert; the 0 above then stands, as
  // the signature text promises.
  if (args.given(1)) {
    std::optional<uint64_t> s = args.u64(1);
    if (!s) return std::nullopt;
    second = *s;
  }
  return ProbePair{*first, second};
}

PyRef pair_first(const ProbePair& self) { return PyRef::steal(PyLong_FromUnsignedLongLong(self.first)); }
PyRef pair_second(const ProbePair& self) { return PyRef::steal(PyLong_FromUnsignedLongLong(self.second)); }

// Calls `callback(self)` while holding the object exclusively.
PyRef pair_swap_calling(ProbePair& self, Args& args) {
  // Swapped before the call, so the callback sees the new order, and the swap stays when the
  // callback raises.
  std::swap(self.first, self.second);
  // The callback receives the same object this member is holding, so whatever it calls on that
  // object runs into the exclusive access. Its return value becomes the result.
  return PyRef::steal(PyObject_CallOneArg(args[0], object_of(self)));
}

PyRef pair_size(const ProbePair& self, Args& args) {
  // Unsigned addition wraps: 18446744073709551615 and 2 give 1.
  return PyRef::steal(PyLong_FromUnsignedLongLong(self.first + self.second));
}

// Python sees the names in this table, so pair_size is called "total". The doc texts cover two
// edge forms: null for "second" and empty for "total".
const Member kPairMembers[] = {
    constructor<&pair_new>("(first, second=0)"),
    property<&pair_first>("first", "The first number."),
    property<&pair_second>("second", nullptr),
    method<&pair_swap_calling, Access::Exclusive>("swap_calling", "($self, callback)", "Swap, then call back."),
    method<&pair_size>("total", "($self)", ""),
};
const ClassDef kPairClass{"ProbePair", "A pair of numbers.", kPairMembers};
PyTypeObject* ProbePair::type() { return type_object<ProbePair>(kPairClass); }

PyRef probe_from_py(Args& args) {
  // A failure comes back as a value; raise() sets the exception for it, or leaves the one already
  // set when its kind is Raised.
  auto v = PyValue::from_py(args[0]);
  if (!v) return raise(v.error());
  return PyValue::wrap(std::move(*v));
}

PyRef probe_to_py(Args& args) {
  // data_of is reached only by an object whose type is exactly Value; this comparison would turn
  // away a subclass too.
  if (Py_TYPE(args[0]) != PyValue::type()) return raise(PyExc_TypeError, "to_py() argument 'value' must be Value");
  return PyValue::to_py(data_of<PyValue>(args[0]).inner);
}

PyRef probe_timestamp(Args& args) {
  std::optional<int64_t> micros = args.i64(0);
  if (!micros) return {};
  return PyValue::wrap(Value::timestamp(korvane_common::Timestamp(*micros)));
}

PyRef probe_entries(Args& args) {
  std::optional<PyObject*> dict = args.dict(0);
  if (!dict) return {};
  std::vector<korvane_common::MapEntry> entries;
  if (!entries_from_py(*dict, entries)) return {};
  PyRef out = PyRef::steal(PyList_New(0));
  // Returned as a list of pairs rather than a dict, so that the order of the converted entries,
  // and a key occurring twice, would show.
  for (const auto& [key, value] : entries) {
    // "N" takes over both references, hence the release() calls. If either object could not be
    // made, its null makes Py_BuildValue fail, and the check below stops the call.
    PyRef pair = PyRef::steal(Py_BuildValue("(NN)", str_from_utf8(key.text()).release(), PyValue::wrap(value).release()));
    if (!pair || PyList_Append(out.get(), pair.get()) < 0) return {};
  }
  return out;
}

PyRef probe_engine_error(Args& args) {
  std::optional<std::string_view> kind = args.str(0);
  if (!kind) return {};
  using korvane_common::QueryError;
  using korvane_common::TransactionError;
  // The engine samples pass through PyKorvaneError::from, where "transaction" and "query" have
  // cases of their own; "conversion" skips that step and ends as ValueError.
  if (*kind == "node_not_found") return raise(Error::node_not_found(korvane_common::NodeId(7)));
  if (*kind == "transaction") return raise(Error::transaction(TransactionError::invalid_state("No active transaction")));
  if (*kind == "query") {
    return raise(Error::query(QueryError{korvane_common::QueryErrorKind::Syntax, "Expected RETURN", {}, {}, {}}));
  }
  if (*kind == "io") return raise(Error::io(korvane_common::IoError::other("disk on fire")));
  if (*kind == "internal") return raise(Error::internal("Missing parameter: $v"));
  if (*kind == "conversion") return raise(PyKorvaneError::conversion("Unsupported Python type: set"));
  // KeyError is not a type that python_type() returns, so a misspelt kind cannot pass for one of
  // the samples.
  return raise(PyExc_KeyError, *kind);
}

PyRef probe_echo(Args& args) {
  PyRef out = PyRef::steal(PyTuple_New(3));
  if (!out) return {};
  for (size_t i = 0; i < 3; ++i) {
    // An absent parameter shows as Ellipsis: echo(1) gives (1, ..., ...). borrow() adds a
    // reference and release() hands it to the tuple, so the arguments keep their own.
    PyTuple_SET_ITEM(out.get(), i, PyRef::borrow(args.given(i) ? args[i] : Py_Ellipsis).release());
  }
  return out;
}

PyRef probe_u64(Args& args) {
  std::optional<uint64_t> v = args.u64(0);
  if (!v) return {};
  // Unsigned on the way in and out, so ids above 9223372036854775807 come back unchanged.
  return PyRef::steal(PyLong_FromUnsignedLongLong(*v));
}

PyRef probe_labels(Args& args) {
  std::optional<std::vector<std::string>> labels = args.str_list(0);
  if (!labels) return {};
  PyRef out = PyRef::steal(PyList_New(0));
  for (const std::string& l : *labels) {
    PyRef s = str_from_utf8(l);
    if (!s || PyList_Append(out.get(), s.get()) < 0) return {};
  }
  return out;
}

PyRef probe_fail(Args& args) {
  std::optional<std::string_view> what = args.str(0);
  if (!what) return {};
  // Covers three sorts of throw: bad_alloc, another std::exception, and, for any other text, an
  // int, which a handler for std::exception does not catch.
  if (*what == "bad_alloc") throw std::bad_alloc();
  if (*what == "exception") throw std::runtime_error("broken invariant");
  throw 42;
}

const Member kProbeFunctions[] = {
    static_method<&probe_from_py>("from_py", "(obj)", "Convert to an engine value, wrapped."),
    static_method<&probe_to_py>("to_py", "(value)", "Convert a wrapped engine value to Python."),
    static_method<&probe_timestamp>("timestamp", "(micros)", "A wrapped engine timestamp."),
    static_method<&probe_entries>("entries", "(properties)", "Convert a top-level property dict."),
    static_method<&probe_engine_error>("engine_error", "(kind)", "Raise a sample engine error."),
    static_method<&probe_echo>("echo", "(a, b=None, c=None)", "The bound arguments; ... when omitted."),
    static_method<&probe_u64>("u64", "(id)", "An id argument."),
    static_method<&probe_labels>("labels", "(labels)", "A list-of-str argument."),
    static_method<&probe_fail>("fail", "(what)", "Throw a C++ exception."),
};

PyModuleDef probe_def = {PyModuleDef_HEAD_INIT, "_korvane_probe", "Test seam of korvane.", 0,
                         nullptr, nullptr, nullptr, nullptr, nullptr};

PyRef make_probe() {
  PyMethodDef* functions = module_functions(kProbeFunctions);
  if (!functions) return {};
  // Must be set before the module is created, since PyModule_Create2 reads the method table from
  // the definition. The definition is static because the module keeps pointing to it.
  probe_def.m_methods = functions;
  PyRef module = PyRef::steal(PyModule_Create2(&probe_def, 1013));
  if (!module) return {};
  PyTypeObject* pair = ProbePair::type();
  // PyModule_AddObjectRef takes a reference of its own and leaves the caller's alone, so nothing
  // has to be released on either outcome.
  if (!pair || PyModule_AddObjectRef(module.get(), "ProbePair", reinterpret_cast<PyObject*>(pair)) < 0) return {};
  return module;
}

}  // namespace
}  // namespace korvane

// Python looks for "PyInit_" followed by the module name, which is how loading the same library as
// "_korvane_probe" arrives here and not at korvane's initialiser.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__korvane_probe() {
  return korvane::guard([] { return korvane::make_probe(); });
}
