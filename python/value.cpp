#include "python/value.hpp"

#include <datetime.h>

#include <boost/container/small_vector.hpp>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>

namespace korvane {

using korvane_common::MapEntry;
using korvane_common::PropertyKey;
using korvane_common::Timestamp;
using korvane_common::Value;

namespace {

using Converted = std::expected<Value, PyKorvaneError>;

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// ---- Cached interpreter objects (made on first use, kept for the process) ----

// The datetime C API; importing it is deferred until a timestamp or a possible datetime is met,
// so that importing the module imports nothing.
PyDateTime_CAPI* datetime_api() {
  if (!PyDateTimeAPI) PyDateTimeAPI = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
  return PyDateTimeAPI;
}

PyObject* interned(PyObject*& slot, const char* text) {
  if (!slot) slot = PyUnicode_InternFromString(text);
  return slot;
}
PyObject* name_timestamp() { static PyObject* s = nullptr; return interned(s, "timestamp"); }
PyObject* name_utcoffset() { static PyObject* s = nullptr; return interned(s, "utcoffset"); }

// ---- Calendar arithmetic (proleptic Gregorian, days since 1970-01-01) ----

int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Seconds as a float to whole microseconds, rounded to nearest (ties to even, as datetime does),
// saturating at the ends of the signed 64-bit range; NaN gives 0.
int64_t micros_from_seconds(double seconds) {
  const double p = seconds * 1e6;
  if (std::isnan(p)) return 0;
  if (p > 9223372036854774784.0) return INT64_MAX;  // the largest double below 2^63
  if (p < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(std::nearbyint(p));
}

// ---- Engine value to Python ----

PyRef timestamp_to_py(int64_t micros) {
  PyDateTime_CAPI* api = datetime_api();
  if (!api) return {};
  int64_t days = micros / kMicrosPerDay;
  int64_t rem = micros % kMicrosPerDay;
  if (rem < 0) {
    rem += kMicrosPerDay;
    --days;
  }
  int64_t year;
  int month, day;
  civil_from_days(days, year, month, day);
  if (year < 1 || year > 9999) return none();  // outside what datetime can hold
  const int us = static_cast<int>(rem % kMicrosPerSecond);
  const int64_t secs = rem / kMicrosPerSecond;
  PyObject* dt = api->DateTime_FromDateAndTime(static_cast<int>(year), month, day, static_cast<int>(secs / 3600),
                                               static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60), us,
                                               Py_None, api->DateTimeType);
  if (!dt) {
    PyErr_Clear();
    return none();
  }
  return PyRef::steal(dt);
}

// ---- Python to engine value ----

Converted conversion_error(std::string message) {
  return std::unexpected(PyKorvaneError::conversion(std::move(message)));
}

// Whether the pending exception must reach the caller as it is: the user interrupting, the
// program exiting and memory running out say nothing about whether the value converts.
bool must_propagate() {
  return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit) ||
         PyErr_ExceptionMatches(PyExc_MemoryError);
}

// Clears the pending exception of a failed test so the next test can run; false (with the
// exception left set) when it must propagate instead.
bool clear_error() {
  if (must_propagate()) return false;
  PyErr_Clear();
  return true;
}

Converted raised() { return std::unexpected(PyKorvaneError::raised()); }

Converted unsupported(PyObject* o) {
  std::string message = "Unsupported Python type: ";
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(o)));
  Py_ssize_t n = 0;
  const char* p = name ? PyUnicode_AsUTF8AndSize(name.get(), &n) : nullptr;
  if (p) {
    message.append(p, static_cast<size_t>(n));
  } else {
    if (!clear_error()) return raised();
    message += "<unknown>";
  }
  return conversion_error(std::move(message));
}

// A str holding a lone surrogate has no UTF-8 form; the encoder's exception says where.
Converted not_utf8() {
  if (must_propagate()) return raised();
  return conversion_error("String is not valid UTF-8: " + take_error_text());
}

Converted too_deep() {
  return conversion_error("Value nested too deeply: lists and dicts may nest at most " +
                          std::to_string(korvane_common::kMaxValueDepth) +
                          " levels, and a list or dict cannot contain itself");
}

std::string not_a_str(PyObject* key) {
  return std::string("'") + Py_TYPE(key)->tp_name + "' object cannot be converted to 'str'";
}

// NumPy's boolean scalar, recognised by its type name so that NumPy need not be present.
bool is_numpy_bool(PyObject* o) {
  const char* n = Py_TYPE(o)->tp_name;
  return std::strcmp(n, "numpy.bool_") == 0 || std::strcmp(n, "numpy.bool") == 0;
}

Converted convert(PyObject* o, uint32_t depth);

// `items` stay alive for the call (held by the caller).
template <class Items>
Converted convert_items(const Items& items, size_t n, uint32_t depth) {
  if (depth >= korvane_common::kMaxValueDepth) return too_deep();
  boost::container::small_vector<Value, 8> values;
  values.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Converted item = convert(items[i], depth + 1);
    if (!item) return item;
    values.push_back(std::move(*item));
  }
  return Value::list(std::span<const Value>(values.data(), values.size()));
}

Converted convert_dict(PyObject* dict, uint32_t depth) {
  if (depth >= korvane_common::kMaxValueDepth) return too_deep();
  std::vector<MapEntry> entries;
  entries.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict)));
  std::optional<PyKorvaneError> failure;
  Walk walk = walk_dict(dict, [&](PyObject* key, PyObject* value) {
    std::string_view text;
    if (!PyUnicode_Check(key)) {
      failure = PyKorvaneError::conversion("Dict key must be string: TypeError: " + not_a_str(key));
      return false;
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(key, &n);
    if (!p) {
      failure = must_propagate() ? PyKorvaneError::raised()
                                 : PyKorvaneError::conversion("Dict key must be string: " + take_error_text());
      return false;
    }
    PropertyKey name(std::string_view(p, static_cast<size_t>(n)));  // copied before any Python code runs
    Converted converted = convert(value, depth + 1);
    if (!converted) {
      failure = std::move(converted.error());
      return false;
    }
    entries.emplace_back(std::move(name), std::move(*converted));
    return true;
  });
  if (walk == Walk::Stopped) return std::unexpected(std::move(*failure));
  if (walk == Walk::Changed) return std::unexpected(PyKorvaneError::database(kDictChanged));
  return Value::map(std::move(entries));
}

Converted timestamp_failed() {
  if (must_propagate()) return raised();
  return conversion_error("Failed to get datetime timestamp: " + take_error_text());
}

// Seconds from a timestamp() result: an exact float as is, otherwise the float conversion.
std::optional<double> seconds_of(PyObject* result) {
  if (PyFloat_CheckExact(result)) return PyFloat_AS_DOUBLE(result);
  double s = PyFloat_AsDouble(result);
  if (s == -1.0 && PyErr_Occurred()) return std::nullopt;
  return s;
}

Converted convert_datetime(PyObject* o) {
  if (PyDateTime_CheckExact(o)) {
    // The exact type's timestamp() is known, so the count is computed exactly from the fields
    // instead of through a float, which loses a microsecond for many dates far from 1970.
    const int64_t us = PyDateTime_DATE_GET_MICROSECOND(o);
    if (PyDateTime_DATE_GET_TZINFO(o) == Py_None) {
      // Naive means local time, which only the interpreter resolves: its timestamp() is the exact
      // whole seconds plus us / 1e6, close enough to recover those seconds exactly.
      PyRef result = PyRef::steal(PyObject_CallMethodNoArgs(o, name_timestamp()));
      if (!result) return timestamp_failed();
      std::optional<double> seconds = seconds_of(result.get());
      if (!seconds) return timestamp_failed();
      const int64_t whole = std::llround(*seconds - static_cast<double>(us) / 1e6);
      return Value::timestamp(Timestamp(whole * kMicrosPerSecond + us));
    }
    PyRef offset = PyRef::steal(PyObject_CallMethodNoArgs(o, name_utcoffset()));
    if (!offset) return timestamp_failed();
    if (PyDelta_Check(offset.get())) {
      const int64_t days = days_from_civil(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o));
      const int64_t secs = days * 86'400 + PyDateTime_DATE_GET_HOUR(o) * 3600 + PyDateTime_DATE_GET_MINUTE(o) * 60 +
                           PyDateTime_DATE_GET_SECOND(o);
      const int64_t off = (static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(offset.get())) * 86'400 +
                           PyDateTime_DELTA_GET_SECONDS(offset.get())) * kMicrosPerSecond +
                          PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
      return Value::timestamp(Timestamp(secs * kMicrosPerSecond + us - off));
    }
    // No offset from its tzinfo: timestamp() decides (and reports) as it always does.
  }
  PyRef result = PyRef::steal(PyObject_CallMethodNoArgs(o, name_timestamp()));
  if (!result) return timestamp_failed();
  std::optional<double> seconds = seconds_of(result.get());
  if (!seconds) return timestamp_failed();
  return Value::timestamp(Timestamp(micros_from_seconds(*seconds)));
}

// The ordered tests for any object (the exact built-in types took their fast paths already).
Converted convert_generic(PyObject* o, uint32_t depth) {
  if (PyBool_Check(o)) return Value::boolean(o == Py_True);
  if (is_numpy_bool(o)) {
    int truth = PyObject_IsTrue(o);
    if (truth >= 0) return Value::boolean(truth == 1);
    if (!clear_error()) return raised();
  }
  long i = PyLong_AsLong(o);  // int or __index__
  if (!(i == -1 && PyErr_Occurred())) return Value::int64(i);
  if (!clear_error()) return raised();
  double f = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);  // __float__ or __index__
  if (!(f == -1.0 && PyErr_Occurred())) return Value::float64(f);
  if (!clear_error()) return raised();
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (p) return Value::string(std::string_view(p, static_cast<size_t>(n)));
    return not_utf8();  // no later test takes a str
  }
  if (PyBytes_Check(o)) {
    return Value::bytes(std::string_view(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o))));
  }
  if (!PyUnicode_Check(o) && PySequence_Check(o)) {
    // Collect every item first (the length is only a capacity hint), then convert; a sequence
    // whose iteration fails is not a list and goes on to the later tests.
    Py_ssize_t hint = PyObject_Size(o);
    if (hint < 0) {
      if (!clear_error()) return raised();
      hint = 0;
    }
    boost::container::small_vector<PyRef, 8> items;
    items.reserve(static_cast<size_t>(std::min<Py_ssize_t>(hint, 4096)));  // a lying __len__ cannot exhaust memory
    PyRef it = PyRef::steal(PyObject_GetIter(o));
    bool collected = static_cast<bool>(it);
    if (collected) {
      while (PyObject* item = PyIter_Next(it.get())) items.push_back(PyRef::steal(item));
      collected = !PyErr_Occurred();
    }
    if (collected) {
      struct View {
        const boost::container::small_vector<PyRef, 8>& refs;
        PyObject* operator[](size_t i) const { return refs[i].get(); }
      };
      return convert_items(View{items}, items.size(), depth);
    }
    if (!clear_error()) return raised();
    items.clear();
  }
  if (PyDict_Check(o)) return convert_dict(o, depth);
  if (!datetime_api()) {
    if (must_propagate()) return raised();
    return std::unexpected(PyKorvaneError::database("internal failure: cannot import datetime: " + take_error_text()));
  }
  if (PyDateTime_Check(o)) return convert_datetime(o);
  return unsupported(o);
}

Converted convert(PyObject* o, uint32_t depth) {
  PyTypeObject* type = Py_TYPE(o);
  // Fast paths for the exact built-in types: they have no hooks to run, so the ordered tests
  // would reach the same result, only slower (each failed test formats and clears an error).
  if (type == &PyUnicode_Type) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (p) return Value::string(std::string_view(p, static_cast<size_t>(n)));
    return not_utf8();
  }
  if (type == &PyLong_Type) {
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow) return Value::int64(i);
    double f = PyLong_AsDouble(o);  // beyond 64 bits: the nearest float, if there is one
    if (f == -1.0 && PyErr_Occurred()) {
      if (!clear_error()) return raised();
      return unsupported(o);
    }
    return Value::float64(f);
  }
  if (type == &PyFloat_Type) return Value::float64(PyFloat_AS_DOUBLE(o));
  if (o == Py_None) return Value::null();
  if (type == &PyBool_Type) return Value::boolean(o == Py_True);
  if (type == &PyBytes_Type) {
    return Value::bytes(std::string_view(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o))));
  }
  if (type == &PyTuple_Type) {
    // A tuple cannot change, and the caller keeps it alive, so its items need no references.
    PyObject* const* items = reinterpret_cast<PyTupleObject*>(o)->ob_item;
    return convert_items(items, static_cast<size_t>(PyTuple_GET_SIZE(o)), depth);
  }
  if (type == &PyList_Type) {
    // Python code run by an item's conversion may change the list: convert a snapshot.
    const Py_ssize_t n = PyList_GET_SIZE(o);
    boost::container::small_vector<PyRef, 8> items;
    items.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) items.push_back(PyRef::borrow(PyList_GET_ITEM(o, i)));
    struct View {
      const boost::container::small_vector<PyRef, 8>& refs;
      PyObject* operator[](size_t i) const { return refs[i].get(); }
    };
    return convert_items(View{items}, items.size(), depth);
  }
  if (type == &PyDict_Type) return convert_dict(o, depth);
  return convert_generic(o, depth);
}

}  // namespace

// ---- PyValue ----

PyRef PyValue::wrap(Value v) { return make_instance(PyValue{std::move(v)}); }

PyRef PyValue::to_py(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Null: return none();
    case Value::Tag::Bool: return boolean(v.as_bool());
    case Value::Tag::Int64: return PyRef::steal(PyLong_FromLongLong(v.as_int64()));
    case Value::Tag::Float64: return PyRef::steal(PyFloat_FromDouble(v.as_float64()));
    case Value::Tag::String: return str_from_utf8(v.as_string());
    case Value::Tag::Bytes: {
      std::string_view b = v.as_bytes();
      return PyRef::steal(PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())));
    }
    case Value::Tag::Timestamp: return timestamp_to_py(v.as_timestamp().micros);
    case Value::Tag::List: {
      std::span<const Value> items = v.as_list();
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
      if (!list) return {};
      for (size_t i = 0; i < items.size(); ++i) {
        PyRef item = to_py(items[i]);
        if (!item) return {};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
      }
      return list;
    }
    case Value::Tag::Map: {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return {};
      for (const MapEntry& e : v.as_map()) {
        PyRef key = str_from_utf8(e.first.text());
        if (!key) return {};
        PyRef item = to_py(e.second);
        if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return {};
      }
      return dict;
    }
  }
  return none();
}

std::expected<Value, PyKorvaneError> PyValue::from_py(PyObject* obj) { return convert(obj, 0); }

namespace {
// A direct-mapped cache from interned str objects to their keys. It holds a reference to each str
// it keeps, so a pointer it compares against always names the str it was made from. Only ever
// touched with the interpreter lock held.
struct KeySlot {
  PyObject* str = nullptr;  // strong reference, or null
  PropertyKey key;
};
constexpr size_t kKeySlots = 64;
KeySlot key_slots[kKeySlots];
}  // namespace

PropertyKey key_from_py(PyObject* str, std::string_view text) {
  if (!PyUnicode_CHECK_INTERNED(str)) return PropertyKey(text);
  KeySlot& slot = key_slots[(reinterpret_cast<uintptr_t>(str) >> 4) % kKeySlots];
  if (slot.str != str) {
    PropertyKey key(text);  // made first: if this throws, the slot still pairs its str and key
    PyObject* old = std::exchange(slot.str, PyRef::borrow(str).release());
    slot.key = std::move(key);
    Py_XDECREF(old);  // a str's deallocation runs no Python code
  }
  return slot.key;
}

namespace {
template <class Out>
bool entries_into(PyObject* dict, Out& out) {
  out.reserve(out.size() + static_cast<size_t>(PyDict_GET_SIZE(dict)));
  Walk walk = walk_dict(dict, [&](PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) {
      raise(PyExc_TypeError, not_a_str(key));
      return false;
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(key, &n);
    if (!p) return false;  // the encoding error, unchanged
    PropertyKey name = key_from_py(key, std::string_view(p, static_cast<size_t>(n)));
    Converted converted = convert(value, 0);
    if (!converted) {
      raise(converted.error());
      return false;
    }
    out.emplace_back(std::move(name), std::move(*converted));
    return true;
  });
  if (walk == Walk::Changed) raise(PyExc_RuntimeError, kDictChanged);
  return walk == Walk::Done;
}
}  // namespace

bool entries_from_py(PyObject* dict, std::vector<MapEntry>& out) { return entries_into(dict, out); }
bool entries_from_py(PyObject* dict, EntryBuffer& out) { return entries_into(dict, out); }

// ---- The class korvane.Value ----

namespace {

PyRef value_null() { return PyValue::wrap(Value::null()); }

PyRef value_boolean(Args& args) {
  std::optional<bool> v = args.boolean(0);
  if (!v) return {};
  return PyValue::wrap(Value::boolean(*v));
}

PyRef value_integer(Args& args) {
  std::optional<int64_t> v = args.i64(0);
  if (!v) return {};
  return PyValue::wrap(Value::int64(*v));
}

PyRef value_float(Args& args) {
  std::optional<double> v = args.f64(0);
  if (!v) return {};
  return PyValue::wrap(Value::float64(*v));
}

PyRef value_string(Args& args) {
  std::optional<std::string_view> v = args.str(0);
  if (!v) return {};
  return PyValue::wrap(Value::string(*v));
}

PyRef value_is_null(const PyValue& self) { return boolean(self.inner.is_null()); }

PyRef value_as_bool(const PyValue& self) {
  if (!self.inner.is(Value::Tag::Bool)) return raise(PyExc_ValueError, "Value is not a boolean");
  return boolean(self.inner.as_bool());
}

PyRef value_as_int(const PyValue& self) {
  if (!self.inner.is(Value::Tag::Int64)) return raise(PyExc_ValueError, "Value is not an integer");
  return PyRef::steal(PyLong_FromLongLong(self.inner.as_int64()));
}

PyRef value_as_float(const PyValue& self) {
  if (!self.inner.is(Value::Tag::Float64)) return raise(PyExc_ValueError, "Value is not a float");
  return PyRef::steal(PyFloat_FromDouble(self.inner.as_float64()));
}

PyRef value_as_str(const PyValue& self) {
  if (!self.inner.is(Value::Tag::String)) return raise(PyExc_ValueError, "Value is not a string");
  return str_from_utf8(self.inner.as_string());
}

PyRef value_str(const PyValue& self) { return str_from_utf8(self.inner.fmt()); }

PyRef value_repr(const PyValue& self) {
  std::string text = "Value(";
  self.inner.fmt_to(text);
  text += ')';
  return str_from_utf8(text);
}

const Member kValueMembers[] = {
    static_method<&value_null>("null", "()", "Create a null value."),
    static_method<&value_boolean>("boolean", "(v)", "Create a boolean value."),
    static_method<&value_integer>("integer", "(v)", "Create an integer value."),
    static_method<&value_float>("float", "(v)", "Create a float value."),
    static_method<&value_string>("string", "(v)", "Create a string value."),
    method<&value_is_null>("is_null", "($self)", "Check if value is null."),
    method<&value_as_bool>("as_bool", "($self)", "Get boolean value."),
    method<&value_as_int>("as_int", "($self)", "Get integer value."),
    method<&value_as_float>("as_float", "($self)", "Get float value."),
    method<&value_as_str>("as_str", "($self)", "Get string value."),
    repr_slot<&value_repr>(),
    str_slot<&value_str>(),
};

const ClassDef kValueClass{"Value", "Python-wrapped Value type.", kValueMembers};

}  // namespace

PyTypeObject* PyValue::type() { return type_object<PyValue>(kValueClass); }

}  // namespace korvane
