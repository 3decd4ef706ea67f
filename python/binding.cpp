#include "python/binding.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <string>

namespace korvane {

// ---- The interpreter's exit and its main thread ----

namespace {

PyObject* mark_exit_begun(PyObject*, PyObject*) {
  detail::exit_begun.store(true, std::memory_order_release);
  Py_RETURN_NONE;
}

PyMethodDef mark_exit_begun_def = {"_korvane_exit_begun", &mark_exit_begun, METH_NOARGS, nullptr};

std::atomic<unsigned long> main_thread{0};

}  // namespace

namespace detail {

// Registered by a member call rather than at import, which imports nothing (atexit included). A
// failure (memory) is not the call's: the next call tries again.
void hook_exit() {
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  PyRef hook = atexit ? PyRef::steal(PyCFunction_New(&mark_exit_begun_def, nullptr)) : PyRef();
  PyRef done = hook ? PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())) : PyRef();
  if (done) {
    exit_hooked = true;
  } else {
    PyErr_Clear();
  }
}

bool may_drop_at_exit() noexcept {
  // An ended thread does not hold the lock. Late in the finalization of 3.11 this check says
  // yes on every thread (the key it reads is gone), so then the thread must be the main one.
  return PyGILState_Check() && (!interpreter_finalizing() || on_main_thread());
}

}  // namespace detail

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return !Py_IsInitialized();  // cleared as finalization begins
#endif
}

bool on_main_thread() noexcept { return PyThread_get_thread_ident() == main_thread.load(std::memory_order_relaxed); }

void note_main_thread() {
  // threading knows it wherever it was imported; before that, the module is imported by the
  // main thread (any other would have been started by threading) unless it was made by _thread.
  unsigned long ident = PyThread_get_thread_ident();
  PyRef name = PyRef::steal(PyUnicode_FromString("threading"));
  if (PyRef threading = name ? PyRef::steal(PyImport_GetModule(name.get())) : PyRef()) {
    PyRef main = PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    PyRef id = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
    const unsigned long known = id ? PyLong_AsUnsignedLong(id.get()) : static_cast<unsigned long>(-1);
    if (known != static_cast<unsigned long>(-1)) ident = known;
  }
  PyErr_Clear();
  main_thread.store(ident, std::memory_order_relaxed);
  static bool hooked = false;
  if (!hooked) {
    // A child made by fork() goes on on the thread that forked.
    pthread_atfork(nullptr, nullptr, [] { main_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed); });
    hooked = true;
  }
}

// ---- Small helpers ----

PyRef none() { return PyRef::borrow(Py_None); }
PyRef boolean(bool b) { return PyRef::borrow(b ? Py_True : Py_False); }

PyRef str_from_utf8(std::string_view text) {
  return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

std::optional<std::string> str_of(PyObject* o) {
  PyRef s = PyRef::steal(PyObject_Str(o));
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
  if (!p) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(p, static_cast<size_t>(n));
}

PyRef raise(PyObject* type, std::string_view message) {
  PyRef text = str_from_utf8(message);
  if (text) PyErr_SetObject(type, text.get());  // the str becomes the exception's single argument
  return {};
}

PyRef take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return {};
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return PyRef::steal(value);
#endif
}

namespace {
std::string type_qualname(PyTypeObject* type) {
  PyRef name = PyRef::steal(PyType_GetQualName(type));
  const char* p = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (!p) {
    PyErr_Clear();
    return "<unknown>";
  }
  return p;
}

// The name after the last dot of the full type name: "builtins.Transaction" gives "Transaction".
const char* short_name(PyTypeObject* type) {
  const char* dot = std::strrchr(type->tp_name, '.');
  return dot ? dot + 1 : type->tp_name;
}
}  // namespace

std::string take_error_text() {
  PyRef exc = take_exception();
  if (!exc) return {};
  std::string out = type_qualname(Py_TYPE(exc.get()));
  std::optional<std::string> text = str_of(exc.get());
  out += ": ";
  out += text ? *text : "<exception str() failed>";
  return out;
}

namespace detail {

void raise_current_exception() noexcept {
  try {
    throw;
  } catch (const PythonErrorSet&) {
  } catch (const RaiseLater& e) {
    PyErr_SetString(e.type, e.message);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "internal failure: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal failure");
  }
}

bool borrow_failed(PyObject* self, bool exclusive) {
  PyErr_Format(PyExc_RuntimeError, exclusive ? "'%s' object is in use by another call of its members"
                                             : "'%s' object is in use: another call of its members is changing it",
               short_name(Py_TYPE(self)));
  return false;
}

}  // namespace detail

// ---- Signatures and binding ----

int Params::find(PyObject* keyword) const {
  for (uint8_t i = 0; i < count; ++i) {
    if (names[i] == keyword) return i;  // the usual case: the caller's keyword is interned too
  }
  for (uint8_t i = 0; i < count; ++i) {
    if (PyUnicode_Compare(names[i], keyword) == 0) return i;  // both str: cannot fail
  }
  return -1;
}

bool parse_signature(const char* function, const char* signature, Params& out) {
  out = Params{};
  out.function = function;
  std::string_view s(signature ? signature : "()");
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') {
    PyErr_Format(PyExc_SystemError, "%s: unreadable text signature '%s'", function, signature);
    return false;
  }
  s = s.substr(1, s.size() - 2);
  bool seen_default = false;
  while (!s.empty()) {
    // One parameter up to the next comma outside brackets and quotes.
    size_t end = 0;
    int depth = 0;
    char quote = 0;
    for (; end < s.size(); ++end) {
      char c = s[end];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '(' || c == '[' || c == '{') {
        ++depth;
      } else if (c == ')' || c == ']' || c == '}') {
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    std::string_view item = s.substr(0, end);
    s = end < s.size() ? s.substr(end + 1) : std::string_view();
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty() || item.front() == '$') continue;
    size_t eq = item.find('=');
    bool has_default = eq != std::string_view::npos;
    std::string name(item.substr(0, eq));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name.empty() || name == "/" || name == "*" || out.count == kMaxParams || (seen_default && !has_default)) {
      PyErr_Format(PyExc_SystemError, "%s: unsupported text signature '%s'", function, signature);
      return false;
    }
    PyObject* interned = PyUnicode_InternFromString(name.c_str());  // kept for the process
    if (!interned) return false;
    out.texts[out.count] = PyUnicode_AsUTF8(interned);  // an ASCII identifier: cannot fail
    out.names[out.count++] = interned;
    if (has_default) seen_default = true; else out.required = out.count;
  }
  return true;
}

bool Args::bind(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_positional(params, args, nargs)) return false;
  if (kwnames) {
    Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k) {
      if (!bind_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k])) return false;
    }
  }
  return finish();
}

bool Args::bind(const Params& params, PyObject* args, PyObject* kwargs) {
  PyObject* const* items = args ? reinterpret_cast<PyTupleObject*>(args)->ob_item : nullptr;
  if (!bind_positional(params, items, args ? PyTuple_GET_SIZE(args) : 0)) return false;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", params.function);
        return false;
      }
      if (!bind_keyword(key, value)) return false;  // borrowed from the keyword dict, which lives for the call
    }
  }
  return finish();
}

bool Args::bind_positional(const Params& params, PyObject* const* args, Py_ssize_t nargs) {
  params_ = &params;
  if (nargs > params.count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %d argument%s (%zd given)", params.function,
                 static_cast<int>(params.count), params.count == 1 ? "" : "s", nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots_[i] = args[i];
  return true;
}

bool Args::bind_keyword(PyObject* key, PyObject* value) {
  int i = params_->find(key);
  if (i < 0) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", params_->function, key);
    return false;
  }
  if (slots_[i]) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", params_->function, params_->name(i));
    return false;
  }
  slots_[i] = value;
  return true;
}

bool Args::finish() {
  for (uint8_t i = 0; i < params_->required; ++i) {
    if (!slots_[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", params_->function,
                   params_->name(i), i + 1);
      return false;
    }
  }
  return true;
}

// ---- Extractors ----

namespace {
void wrong_type(PyObject* o, ArgName arg, const char* expected) {
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %.200s", arg.function, arg.name, expected,
               Py_TYPE(o)->tp_name);
}

// NumPy's boolean scalar, recognised by its type name so that NumPy need not be present.
bool is_numpy_bool(PyObject* o) {
  const char* n = Py_TYPE(o)->tp_name;
  return std::strcmp(n, "numpy.bool_") == 0 || std::strcmp(n, "numpy.bool") == 0;
}
}  // namespace

std::optional<uint64_t> extract_u64(PyObject* o, ArgName arg) {
  if (PyLong_CheckExact(o)) {  // the usual case: no __index__ to call, no new reference
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  if (!PyIndex_Check(o)) {
    wrong_type(o, arg, "int");
    return std::nullopt;
  }
  PyRef index = PyRef::steal(PyNumber_Index(o));
  if (!index) return std::nullopt;
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());  // OverflowError below 0 or above 2^64-1
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<uint64_t>(v);
}

std::optional<int64_t> extract_i64(PyObject* o, ArgName arg) {
  if (!PyIndex_Check(o)) {
    wrong_type(o, arg, "int");
    return std::nullopt;
  }
  long long v = PyLong_AsLongLong(o);  // uses __index__; OverflowError outside the signed range
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<bool> extract_bool(PyObject* o, ArgName arg) {
  if (PyBool_Check(o)) return o == Py_True;
  if (is_numpy_bool(o)) {
    int t = PyObject_IsTrue(o);
    if (t < 0) return std::nullopt;
    return t == 1;
  }
  wrong_type(o, arg, "bool");
  return std::nullopt;
}

std::optional<double> extract_f64(PyObject* o, ArgName arg) {
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  if (!PyFloat_Check(o) && !PyIndex_Check(o) && !(nb && nb->nb_float)) {
    wrong_type(o, arg, "float");
    return std::nullopt;
  }
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
  return v;
}

std::optional<std::string_view> extract_str(PyObject* o, ArgName arg) {
  if (!PyUnicode_Check(o)) {
    wrong_type(o, arg, "str");
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (!p) return std::nullopt;
  return std::string_view(p, static_cast<size_t>(n));
}

std::optional<PyObject*> extract_dict(PyObject* o, ArgName arg) {
  if (!PyDict_Check(o)) {
    wrong_type(o, arg, "dict");
    return std::nullopt;
  }
  return o;
}

namespace {
// f(item, text) for each item of a sequence (not a str) of strs, in order; false with the error
// set when o is not one or an item's text cannot be had.
template <class F>
bool each_str_of(PyObject* o, ArgName arg, F&& f) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    wrong_type(o, arg, "a sequence of str");
    return false;
  }
  PyRef items = PyRef::steal(PySequence_Fast(o, ""));
  if (!items) return false;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  PyObject** p = PySequence_Fast_ITEMS(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyUnicode_Check(p[i])) {
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a sequence of str, not one holding %.200s",
                   arg.function, arg.name, Py_TYPE(p[i])->tp_name);
      return false;
    }
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(p[i], &len);
    if (!s) return false;
    f(p[i], std::string_view(s, static_cast<size_t>(len)));
  }
  return true;
}
}  // namespace

std::optional<std::vector<std::string>> extract_str_list(PyObject* o, ArgName arg) {
  std::vector<std::string> out;
  if (PyList_Check(o) || PyTuple_Check(o)) out.reserve(static_cast<size_t>(Py_SIZE(o)));
  if (!each_str_of(o, arg, [&](PyObject*, std::string_view text) { out.emplace_back(text); })) return std::nullopt;
  return out;
}

bool extract_str_views(PyObject* o, ArgName arg, StrViews& out) {
  return each_str_of(o, arg, [&](PyObject* item, std::string_view text) {
    out.held.push_back(PyRef::borrow(item));
    out.texts.push_back(text);
  });
}

// ---- Type and method tables ----

namespace {
// "name" + signature + "\n--\n\n" + doc: the interpreter splits it into __text_signature__ and
// __doc__ (an empty doc reads as None). Kept for the process, like the tables pointing at it.
const char* compose_doc(const char* name, const char* signature, const char* doc) {
  auto* text = new std::string(name);
  *text += signature;
  *text += "\n--\n\n";
  if (doc) *text += doc;
  return text->c_str();
}

bool check_arity(const Member& m) {
  bool takes_args = m.flags & METH_FASTCALL;
  if (!takes_args && m.params->count != 0) {
    PyErr_Format(PyExc_SystemError, "%s: a member without parameters has the signature '%s'", m.name, m.signature);
    return false;
  }
  return true;
}

bool fill_methods(std::span<const Member> members, std::vector<PyMethodDef>& out, bool in_module) {
  for (const Member& m : members) {
    if (m.kind != MemberKind::Method && m.kind != MemberKind::StaticMethod) continue;
    if (!parse_signature(m.name, m.signature, *m.params) || !check_arity(m)) return false;
    int flags = m.flags;
    if (m.kind == MemberKind::StaticMethod && !in_module) flags |= METH_STATIC;
    out.push_back(PyMethodDef{m.name, reinterpret_cast<PyCFunction>(m.entry), flags,
                              compose_doc(m.name, m.signature, m.doc)});
  }
  out.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  return true;
}
}  // namespace

PyMethodDef* module_functions(std::span<const Member> members) {
  auto* table = new std::vector<PyMethodDef>();  // kept for the process: the module points at it
  if (!fill_methods(members, *table, true)) {
    delete table;
    return nullptr;
  }
  return table->data();
}

namespace detail {

PyTypeObject* create_type(const ClassDef& def, size_t basicsize, void (*dealloc)(PyObject*)) {
  // The tables stay alive for the process, as the type that points at them does.
  auto* methods = new std::vector<PyMethodDef>();
  auto* getset = new std::vector<PyGetSetDef>();
  std::vector<PyType_Slot> slots;
  const char* doc = def.doc;
  bool has_constructor = false;

  if (!fill_methods(def.members, *methods, false)) return nullptr;
  for (const Member& m : def.members) {
    switch (m.kind) {
      case MemberKind::Property:
        getset->push_back(PyGetSetDef{m.name, reinterpret_cast<::getter>(m.entry), nullptr, m.doc, nullptr});
        break;
      case MemberKind::Constructor:
        if (!parse_signature(def.name, m.signature, *m.params)) return nullptr;
        doc = compose_doc(def.name, m.signature, def.doc);
        slots.push_back(PyType_Slot{Py_tp_new, m.entry});
        has_constructor = true;
        break;
      case MemberKind::Slot:
        slots.push_back(PyType_Slot{m.slot, m.entry});
        break;
      default:
        break;
    }
  }
  getset->push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
  slots.push_back(PyType_Slot{Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  slots.push_back(PyType_Slot{Py_tp_methods, methods->data()});
  slots.push_back(PyType_Slot{Py_tp_getset, getset->data()});
  if (doc) slots.push_back(PyType_Slot{Py_tp_doc, const_cast<char*>(doc)});  // copied by the interpreter
  slots.push_back(PyType_Slot{0, nullptr});

  // No module name of our own: the full name is "builtins.{name}", which the interpreter reports
  // as __module__ "builtins" and __qualname__ "{name}".
  auto* full_name = new std::string("builtins.");
  *full_name += def.name;
  unsigned flags = Py_TPFLAGS_DEFAULT;  // no BASETYPE: not subclassable; no GC, dict or weakrefs
  if (!has_constructor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec{full_name->c_str(), static_cast<int>(basicsize), 0, flags, slots.data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));  // a reference kept for the process
}

}  // namespace detail

}  // namespace korvane
