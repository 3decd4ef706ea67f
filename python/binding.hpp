// The binding layer: the few tools every Python class of the module is made with, over the raw
// CPython API (3.11 and later, full API). An owning reference (PyRef), an argument binder where
// every parameter is positional-or-keyword (Args), typed extractors, a type builder that makes a
// heap type from a per-class member table, and the guard that turns any C++ failure into a Python
// exception so that none escapes into the interpreter.
//
// Rules for every user of this layer:
// - Everything here needs the interpreter lock, PyRef destructors included (except while a
//   thread is ended at the interpreter's exit, see PyRef).
// - No Python code may run while an engine lock (database, session, store) is held: extract and
//   convert every argument first (from_py may call __index__, __iter__, timestamp(), ...), then
//   take the lock, do the engine work, release it, and only then build Python objects.
// - Instance data (the C++ class T of a Python class) holds engine data only, never PyObject
//   references: the types are not tracked by the garbage collector.
// - Members run with a borrow of their object: shared by default, exclusive where the table says
//   so; a re-entrant call that conflicts (only Python code run by a member can cause one) raises
//   RuntimeError instead of touching state that is being changed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace korvane {

// ---- The interpreter's exit ----

namespace detail {
// Set for good when the interpreter begins to exit (an atexit hook, registered by the first
// member call). From then on a thread may be ended as it waits for the interpreter lock, by an
// unwinding that runs the destructors of the member it was in without that lock.
inline std::atomic<bool> exit_begun{false};
void hook_exit();
inline bool exit_hooked = false;
// Once exit has begun: whether this thread may drop a reference, that is whether it holds the
// interpreter lock and, once finalization runs, is the thread running it.
bool may_drop_at_exit() noexcept;
}  // namespace detail

// Whether this thread may touch Python objects now: false only for a thread being ended at the
// interpreter's exit (see above), whose destructors then leave them alone.
inline bool may_touch_python() noexcept {
  return !detail::exit_begun.load(std::memory_order_acquire) || detail::may_drop_at_exit();
}

// Whether the interpreter is finalizing (or gone); callable without the interpreter lock.
bool interpreter_finalizing() noexcept;

// Whether this is the interpreter's main thread: the one it handles signals on and finalizes
// on (after fork(), the thread that forked). Callable without the interpreter lock.
bool on_main_thread() noexcept;

// Takes note of the main thread; called once by the module initialiser.
void note_main_thread();

// ---- Owning reference ----

// Owns one reference to a Python object (or none). Copying adds a reference; destruction drops it.
// A reference dropped by a thread that the interpreter ends at its exit is left behind instead:
// touching the object then would race with the finalization on the main thread.
class PyRef {
 public:
  constexpr PyRef() noexcept = default;
  static PyRef steal(PyObject* o) noexcept { PyRef r; r.p_ = o; return r; }     // takes over a new reference
  static PyRef borrow(PyObject* o) noexcept { Py_XINCREF(o); return steal(o); }  // adds a reference
  PyRef(const PyRef& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef o) noexcept { std::swap(p_, o.p_); return *this; }
  ~PyRef() {
    if (p_ && may_touch_python()) Py_DECREF(p_);
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }  // hands the reference to the caller
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

PyRef none();
PyRef boolean(bool b);
// A str from UTF-8 text; invalid bytes (never made by this system) become U+FFFD, so this fails
// only when memory runs out.
PyRef str_from_utf8(std::string_view text);
// The str of a Python object, or nothing with the error cleared.
std::optional<std::string> str_of(PyObject* o);

// Sets `type(message)` as the current exception and returns an empty PyRef, so that a member can
// `return raise(PyExc_ValueError, "...")`. The message is passed with its length (NUL bytes kept).
PyRef raise(PyObject* type, std::string_view message);

// Takes the pending Python exception (normalised) and hands it over; empty when none is pending.
PyRef take_exception();

// Takes the pending Python exception and writes it as "{qualified type name}: {str of it}" (or
// "{name}: <exception str() failed>"), clearing it. "" when none is pending.
std::string take_error_text();

// ---- The guard ----

// Thrown by code deep inside a member that cannot return its failure: the Python exception is
// set already (the interpreter lock held) and the guard lets it stand.
struct PythonErrorSet {};

// Thrown where the interpreter lock may not be held (under the engine's locks, say): the guard
// raises `type` (a static exception object) with `message` (a static text).
struct RaiseLater {
  PyObject* type;
  const char* message;
};

namespace detail {
// Called inside a catch handler: the two above as they say, MemoryError for std::bad_alloc and
// RuntimeError for every other exception.
void raise_current_exception() noexcept;
}  // namespace detail

// Runs a member body. Any exception the code throws (its own two kinds above and the standard
// library's) becomes a Python exception and the entry point reports failure (nullptr or -1).
// Thread cancellation (the unwinding by which the interpreter ends daemon threads at its exit)
// matches none of these handlers and goes through, as it must: swallowing it would abort the
// process. It is not caught by its own type either: that unwinding carries no object, so a
// handler of abi::__forced_unwind& binds a reference to null.
template <class F>
auto guard(F&& body) -> std::conditional_t<std::is_same_v<decltype(body()), PyRef>, PyObject*, decltype(body())> {
  using R = decltype(body());
  const auto failed = []() -> std::conditional_t<std::is_same_v<R, PyRef>, PyObject*, R> {
    detail::raise_current_exception();
    if constexpr (std::is_same_v<R, PyRef> || std::is_pointer_v<R>) {
      return nullptr;
    } else {
      return R(-1);
    }
  };
  try {
    if constexpr (std::is_same_v<R, PyRef>) {
      return body().release();
    } else {
      return body();
    }
  } catch (const std::exception&) {
    return failed();
  } catch (const PythonErrorSet&) {
    return failed();
  } catch (const RaiseLater&) {
    return failed();
  }
}

namespace detail {
// guard() for the entry points of members; the first registers the exit hook.
template <class F>
auto member_guard(F&& body) {
  if (!exit_hooked) [[unlikely]] hook_exit();
  return guard(std::forward<F>(body));
}
}  // namespace detail

// ---- Arguments ----

inline constexpr size_t kMaxParams = 8;

// The parameter list of one callable, read from its text signature when its type is built.
// Every parameter is positional-or-keyword; the first `required` ones have no default.
struct Params {
  const char* function = "";  // the callable's name, for messages
  uint8_t count = 0;
  uint8_t required = 0;
  PyObject* names[kMaxParams] = {};  // interned str, kept for the process
  const char* texts[kMaxParams] = {};  // their UTF-8 text, owned by the interned str
  const char* name(size_t i) const { return texts[i]; }
  int find(PyObject* keyword) const;  // index of the parameter, -1 when there is none
};

// Reads a text signature such as "($self, query, params=None)" or "(v)" into `out`
// ("$self"/"$type" are skipped). False with SystemError set when it cannot be read.
bool parse_signature(const char* function, const char* signature, Params& out);

// Names an argument in messages: "get_node() argument 'id' must be int, not float".
struct ArgName {
  const char* function;
  const char* name;
};

// Typed extractors. On failure each sets the Python exception and returns nothing.
// A wrong type is a TypeError naming the argument; other errors (OverflowError for an integer out
// of range, UnicodeEncodeError for a str with lone surrogates, errors raised by __index__ or
// __float__) pass through unchanged.
std::optional<uint64_t> extract_u64(PyObject* o, ArgName arg);      // int or __index__, 0 .. 2^64-1 (ids, counts)
std::optional<int64_t> extract_i64(PyObject* o, ArgName arg);       // int or __index__, signed 64-bit
std::optional<bool> extract_bool(PyObject* o, ArgName arg);         // bool (and NumPy's bool scalar) only, not int
std::optional<double> extract_f64(PyObject* o, ArgName arg);        // float, __float__ or __index__ (so int too)
// The view points into the str's own UTF-8 buffer: valid while the str lives (an argument lives
// for the whole call).
std::optional<std::string_view> extract_str(PyObject* o, ArgName arg);
std::optional<PyObject*> extract_dict(PyObject* o, ArgName arg);     // dict or subclass, borrowed
// A sequence (not a str) whose items are all str, copied in order.
std::optional<std::vector<std::string>> extract_str_list(PyObject* o, ArgName arg);
// The same checks, the items' texts viewed in place: each str is held by `out` so the views stay
// valid whatever Python code runs meanwhile.
struct StrViews {
  boost::container::small_vector<PyRef, 4> held;
  boost::container::small_vector<std::string_view, 4> texts;
};
bool extract_str_views(PyObject* o, ArgName arg, StrViews& out);

// The bound arguments of one call, in parameter order.
class Args {
 public:
  // From a vectorcall (METH_FASTCALL | METH_KEYWORDS). False with TypeError set on a missing,
  // repeated, unexpected or surplus argument.
  bool bind(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // From a tuple and a keyword dict (tp_new).
  bool bind(const Params& params, PyObject* args, PyObject* kwargs);

  PyObject* operator[](size_t i) const { return slots_[i]; }  // borrowed; nullptr when omitted
  bool given(size_t i) const { return slots_[i] != nullptr; }
  bool none_or_missing(size_t i) const { return slots_[i] == nullptr || slots_[i] == Py_None; }
  ArgName arg(size_t i) const { return {params_->function, params_->name(i)}; }

  // The extractors below, for an argument that was given (required ones always are).

  std::optional<uint64_t> u64(size_t i) const { return extract_u64(slots_[i], arg(i)); }
  std::optional<int64_t> i64(size_t i) const { return extract_i64(slots_[i], arg(i)); }
  std::optional<bool> boolean(size_t i) const { return extract_bool(slots_[i], arg(i)); }
  std::optional<double> f64(size_t i) const { return extract_f64(slots_[i], arg(i)); }
  std::optional<std::string_view> str(size_t i) const { return extract_str(slots_[i], arg(i)); }
  std::optional<PyObject*> dict(size_t i) const { return extract_dict(slots_[i], arg(i)); }
  std::optional<std::vector<std::string>> str_list(size_t i) const { return extract_str_list(slots_[i], arg(i)); }
  bool str_views(size_t i, StrViews& out) const { return extract_str_views(slots_[i], arg(i), out); }

 private:
  bool bind_positional(const Params& params, PyObject* const* args, Py_ssize_t nargs);
  bool bind_keyword(PyObject* key, PyObject* value);
  bool finish();
  const Params* params_ = nullptr;
  PyObject* slots_[kMaxParams] = {};
};

// ---- Instances ----

// The memory of one Python object of a class whose data is T.
template <class T>
struct Instance {
  PyObject head;
  int32_t borrow;  // 0 free, > 0 shared borrows, -1 exclusively borrowed
  alignas(T) unsigned char storage[sizeof(T)];
};

template <class T>
T& data_of(PyObject* o) noexcept {
  return *std::launder(reinterpret_cast<T*>(reinterpret_cast<Instance<T>*>(o)->storage));
}

// The Python object whose data is `t` (a borrowed pointer).
template <class T>
PyObject* object_of(const T& t) noexcept {
  return reinterpret_cast<PyObject*>(const_cast<char*>(reinterpret_cast<const char*>(&t)) -
                                     offsetof(Instance<T>, storage));
}

namespace detail {
// The memory of a fresh object of `type` (basicsize `size`), its header set, the rest not zeroed:
// the caller constructs every field. For these classes (no items, no GC) that is what tp_alloc
// (PyType_GenericAlloc) does, but for the zeroing; tp_free gives the memory back all the same.
inline PyObject* alloc_instance(PyTypeObject* type, size_t size) {
  void* memory = PyObject_Malloc(size);
  if (!memory) {
    PyErr_NoMemory();
    return nullptr;
  }
  return PyObject_Init(static_cast<PyObject*>(memory), type);  // a reference to a heap type taken
}

// Places a T in a fresh object of `type` (which must be T's type). Empty with the error set when
// the allocation fails.
template <class T>
PyRef adopt(PyTypeObject* type, T&& value) {
  static_assert(std::is_nothrow_move_constructible_v<T>, "instance data is moved into place after allocation");
  PyObject* o = alloc_instance(type, sizeof(Instance<T>));
  if (!o) return {};
  reinterpret_cast<Instance<T>*>(o)->borrow = 0;
  new (reinterpret_cast<Instance<T>*>(o)->storage) T(std::move(value));
  return PyRef::steal(o);
}

template <class T>
void dealloc(PyObject* o) noexcept {
  data_of<T>(o).~T();
  PyTypeObject* type = Py_TYPE(o);
  type->tp_free(o);
  Py_DECREF(type);  // heap-type instances hold a reference to their type
}

bool borrow_failed(PyObject* self, bool exclusive);  // sets RuntimeError, returns false

// Holds the borrow of a member call for its duration.
class Borrow {
 public:
  Borrow(PyObject* self, int32_t& flag, bool exclusive) : flag_(flag), exclusive_(exclusive) {
    if (exclusive ? flag != 0 : flag < 0) {
      ok_ = borrow_failed(self, exclusive);
      return;
    }
    if (exclusive) flag = -1; else ++flag;
    ok_ = true;
  }
  ~Borrow() {
    if (!ok_) return;
    if (exclusive_) flag_ = 0; else --flag_;
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  bool ok() const { return ok_; }

 private:
  int32_t& flag_;
  bool exclusive_;
  bool ok_ = false;
};
}  // namespace detail

// Makes a new Python object of class T (T::type()) holding `value`. Empty with the error set when
// the type cannot be made or memory runs out.
template <class T>
PyRef make_instance(T value) {
  PyTypeObject* type = T::type();
  if (!type) return {};
  return detail::adopt<T>(type, std::move(value));
}

// make_instance of a default-made T, made in place (no copy to move in) for the caller to fill.
template <class T>
PyRef make_empty_instance() {
  static_assert(std::is_nothrow_default_constructible_v<T>, "instance data is made in place after allocation");
  PyTypeObject* type = T::type();
  if (!type) return {};
  PyObject* o = detail::alloc_instance(type, sizeof(Instance<T>));
  if (!o) return {};
  reinterpret_cast<Instance<T>*>(o)->borrow = 0;
  new (reinterpret_cast<Instance<T>*>(o)->storage) T();
  return PyRef::steal(o);
}

// ---- Member tables ----

enum class Access : uint8_t { Shared, Exclusive };

enum class MemberKind : uint8_t { Method, StaticMethod, Property, Constructor, Slot };

// One row of a class's (or module's) member table. Made by the factories below, never by hand.
struct Member {
  MemberKind kind;
  int slot;               // Py_tp_repr, Py_mp_length, ... for slots
  const char* name;       // Python name (methods, properties)
  const char* signature;  // text signature without the name: "($self, key)", "(v)", "(path=None)"
  const char* doc;        // docstring without the signature; nullptr for none
  void* entry;            // the C entry point made for the C++ function
  int flags;              // METH_* flags for methods
  Params* params;         // filled from `signature` when the table is built
};

// A Python class: "builtins.{name}" (so `__module__` is "builtins"), base object, no instance
// dict or weak references, not subclassable, not instantiable unless the table has a constructor.
struct ClassDef {
  const char* name;
  const char* doc;
  std::span<const Member> members;
};

namespace detail {
template <class F> struct Traits;
template <class T> struct Traits<PyRef (*)(T&, Args&)> { using Self = std::remove_const_t<T>; static constexpr bool kArgs = true; };
template <class T> struct Traits<PyRef (*)(T&)> { using Self = std::remove_const_t<T>; static constexpr bool kArgs = false; };
template <> struct Traits<PyRef (*)(Args&)> { using Self = void; static constexpr bool kArgs = true; };
template <> struct Traits<PyRef (*)()> { using Self = void; static constexpr bool kArgs = false; };

template <auto Fn> inline Params params_of{};

template <auto Fn, Access A>
PyObject* method_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using T = typename Traits<decltype(Fn)>::Self;
  return member_guard([&]() -> PyRef {
    Borrow b(self, reinterpret_cast<Instance<T>*>(self)->borrow, A == Access::Exclusive);
    if (!b.ok()) return {};
    Args a;
    if (!a.bind(params_of<Fn>, args, nargs, kwnames)) return {};
    return Fn(data_of<T>(self), a);
  });
}

template <auto Fn, Access A>
PyObject* method_noargs(PyObject* self, PyObject*) {
  using T = typename Traits<decltype(Fn)>::Self;
  return member_guard([&]() -> PyRef {
    Borrow b(self, reinterpret_cast<Instance<T>*>(self)->borrow, A == Access::Exclusive);
    if (!b.ok()) return {};
    return Fn(data_of<T>(self));
  });
}

template <auto Fn>
PyObject* static_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return member_guard([&]() -> PyRef {
    Args a;
    if (!a.bind(params_of<Fn>, args, nargs, kwnames)) return {};
    return Fn(a);
  });
}

template <auto Fn>
PyObject* static_noargs(PyObject*, PyObject*) {
  return member_guard([&]() -> PyRef { return Fn(); });
}

template <auto Fn>
PyObject* property_entry(PyObject* self, void*) {
  using T = typename Traits<decltype(Fn)>::Self;
  return member_guard([&]() -> PyRef {
    Borrow b(self, reinterpret_cast<Instance<T>*>(self)->borrow, false);
    if (!b.ok()) return {};
    return Fn(data_of<T>(self));
  });
}

template <class F> struct CtorTraits;
template <class T> struct CtorTraits<std::optional<T> (*)(Args&)> { using Self = T; };

template <auto Fn>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  using T = typename CtorTraits<decltype(Fn)>::Self;
  return member_guard([&]() -> PyRef {
    Args a;
    if (!a.bind(params_of<Fn>, args, kwargs)) return {};
    std::optional<T> made = Fn(a);
    if (!made) return {};
    return adopt<T>(type, std::move(*made));
  });
}

template <auto Fn, Access A>
PyObject* unary_slot(PyObject* self) {
  using T = typename Traits<decltype(Fn)>::Self;
  return member_guard([&]() -> PyRef {
    Borrow b(self, reinterpret_cast<Instance<T>*>(self)->borrow, A == Access::Exclusive);
    if (!b.ok()) return {};
    return Fn(data_of<T>(self));
  });
}

template <class F> struct KeyTraits;
template <class R, class T> struct KeyTraits<R (*)(T&, PyObject*)> { using Self = std::remove_const_t<T>; };
template <class R, class T> struct KeyTraits<R (*)(T&)> { using Self = std::remove_const_t<T>; };

template <auto Fn>
PyObject* subscript_slot(PyObject* self, PyObject* key) {
  using T = typename KeyTraits<decltype(Fn)>::Self;
  return member_guard([&]() -> PyRef {
    Borrow b(self, reinterpret_cast<Instance<T>*>(self)->borrow, false);
    if (!b.ok()) return {};
    return Fn(data_of<T>(self), key);
  });
}

template <auto Fn>
int contains_slot(PyObject* self, PyObject* key) {
  using T = typename KeyTraits<decltype(Fn)>::Self;
  return member_guard([&]() -> int {
    Borrow b(self, reinterpret_cast<Instance<T>*>(self)->borrow, false);
    if (!b.ok()) return -1;
    return Fn(data_of<T>(self), key);
  });
}

template <auto Fn>
Py_ssize_t length_slot(PyObject* self) {
  using T = typename KeyTraits<decltype(Fn)>::Self;
  return member_guard([&]() -> Py_ssize_t {
    Borrow b(self, reinterpret_cast<Instance<T>*>(self)->borrow, false);
    if (!b.ok()) return -1;
    return Fn(data_of<T>(self));
  });
}

template <auto Fn>
Member callable(MemberKind kind, const char* name, const char* signature, const char* doc, void* entry, int flags) {
  return Member{kind, 0, name, signature, doc, entry, flags, &params_of<Fn>};
}
}  // namespace detail

// An instance method. Fn is `PyRef f(T& self, Args& args)`, or `PyRef f(T& self)` for a method
// without parameters (signature "($self)"). `signature` lists the parameters as Python shows them,
// "$self" first: "($self, query, params=None)". A default is shown only; the body reads an omitted
// argument as nullptr (Args::given, Args::none_or_missing) and applies the default itself.
template <auto Fn, Access A = Access::Shared>
Member method(const char* name, const char* signature, const char* doc) {
  if constexpr (detail::Traits<decltype(Fn)>::kArgs) {
    return detail::callable<Fn>(MemberKind::Method, name, signature, doc,
                                reinterpret_cast<void*>(&detail::method_fast<Fn, A>), METH_FASTCALL | METH_KEYWORDS);
  } else {
    return detail::callable<Fn>(MemberKind::Method, name, signature, doc,
                                reinterpret_cast<void*>(&detail::method_noargs<Fn, A>), METH_NOARGS);
  }
}

// A static method (or, in a module table, a module function). Fn is `PyRef f(Args&)` or `PyRef f()`;
// the signature has no "$self": "(v)", "()".
template <auto Fn>
Member static_method(const char* name, const char* signature, const char* doc) {
  if constexpr (detail::Traits<decltype(Fn)>::kArgs) {
    return detail::callable<Fn>(MemberKind::StaticMethod, name, signature, doc,
                                reinterpret_cast<void*>(&detail::static_fast<Fn>), METH_FASTCALL | METH_KEYWORDS);
  } else {
    return detail::callable<Fn>(MemberKind::StaticMethod, name, signature, doc,
                                reinterpret_cast<void*>(&detail::static_noargs<Fn>), METH_NOARGS);
  }
}

// A read-only attribute. Fn is `PyRef f(const T&)`; doc may be nullptr.
template <auto Fn>
Member property(const char* name, const char* doc) {
  return Member{MemberKind::Property, 0, name, nullptr, doc, reinterpret_cast<void*>(&detail::property_entry<Fn>), 0, nullptr};
}

// The constructor: Fn is `std::optional<T> f(Args&)` (nothing, with the error set, on failure).
// The signature ("(path=None)") also heads the class docstring, as the interpreter expects.
template <auto Fn>
Member constructor(const char* signature) {
  return detail::callable<Fn>(MemberKind::Constructor, "__new__", signature, nullptr,
                              reinterpret_cast<void*>(&detail::constructor_entry<Fn>), 0);
}

// Type slots. repr/str/iter/next take `PyRef f(T&)`; for next an empty PyRef without an error set
// ends the iteration. subscript takes `PyRef f(T&, PyObject* key)`, contains `int f(T&, PyObject*)`
// (1, 0, or -1 with the error set), length `Py_ssize_t f(T&)`. Length and subscript are mapping
// slots: classes never fill sequence item access, so that no result or node passes a sequence check.
template <auto Fn>
Member repr_slot() { return Member{MemberKind::Slot, Py_tp_repr, nullptr, nullptr, nullptr, reinterpret_cast<void*>(&detail::unary_slot<Fn, Access::Shared>), 0, nullptr}; }
template <auto Fn>
Member str_slot() { return Member{MemberKind::Slot, Py_tp_str, nullptr, nullptr, nullptr, reinterpret_cast<void*>(&detail::unary_slot<Fn, Access::Shared>), 0, nullptr}; }
template <auto Fn>
Member iter_slot() { return Member{MemberKind::Slot, Py_tp_iter, nullptr, nullptr, nullptr, reinterpret_cast<void*>(&detail::unary_slot<Fn, Access::Shared>), 0, nullptr}; }
template <auto Fn, Access A = Access::Exclusive>
Member next_slot() { return Member{MemberKind::Slot, Py_tp_iternext, nullptr, nullptr, nullptr, reinterpret_cast<void*>(&detail::unary_slot<Fn, A>), 0, nullptr}; }
template <auto Fn>
Member subscript_slot() { return Member{MemberKind::Slot, Py_mp_subscript, nullptr, nullptr, nullptr, reinterpret_cast<void*>(&detail::subscript_slot<Fn>), 0, nullptr}; }
template <auto Fn>
Member contains_slot() { return Member{MemberKind::Slot, Py_sq_contains, nullptr, nullptr, nullptr, reinterpret_cast<void*>(&detail::contains_slot<Fn>), 0, nullptr}; }
template <auto Fn>
Member length_slot() { return Member{MemberKind::Slot, Py_mp_length, nullptr, nullptr, nullptr, reinterpret_cast<void*>(&detail::length_slot<Fn>), 0, nullptr}; }

namespace detail {
PyTypeObject* create_type(const ClassDef& def, size_t basicsize, void (*dealloc)(PyObject*));
}  // namespace detail

// The type object of class T, made from `def` on first use and kept for the process. nullptr with
// the error set when it cannot be made (a later call tries again).
template <class T>
PyTypeObject* type_object(const ClassDef& def) {
  static PyTypeObject* type = nullptr;
  if (!type) type = detail::create_type(def, sizeof(Instance<T>), &detail::dealloc<T>);
  return type;
}

// The method table of a module's functions (static_method rows), kept for the process; nullptr
// with the error set when a signature cannot be read.
PyMethodDef* module_functions(std::span<const Member> members);

}  // namespace korvane
