#include "python/bridges/kept_results.hpp"

#include <utility>

namespace korvane {
namespace {

// The one slot. `dict` is a strong reference, or null; `of` names the engine result it was built
// from. Only ever touched with the interpreter lock held.
struct Slot {
  std::weak_ptr<const void> of;
  PyObject* dict = nullptr;
};
Slot slot;
bool exit_callback_registered = false;

// Empties the slot. The dict goes last, once the slot no longer names it; its deallocation runs
// no Python code (a dict of ints).
void drop() {
  slot.of.reset();
  Py_XDECREF(std::exchange(slot.dict, nullptr));
}

PyObject* drop_at_exit(PyObject*, PyObject*) {
  drop();
  Py_RETURN_NONE;
}

PyMethodDef drop_at_exit_def = {"_drop_kept_result", &drop_at_exit, METH_NOARGS, nullptr};

// Registers drop_at_exit with atexit once per process; false with the error cleared when it cannot be.
bool register_exit_callback() {
  if (exit_callback_registered) return true;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  PyRef callback = PyRef::steal(PyCFunction_New(&drop_at_exit_def, nullptr));
  PyRef done = atexit && callback ? PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", callback.get())) : PyRef();
  if (!done) {
    PyErr_Clear();
    return false;
  }
  exit_callback_registered = true;
  return true;
}

bool same_owner(const std::weak_ptr<const void>& a, const std::shared_ptr<const void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

std::optional<PyRef> kept_result_copy(const std::shared_ptr<const void>& of) {
  if (!slot.dict) return std::nullopt;
  if (slot.of.expired()) {
    drop();  // its engine result is gone: nothing can ask for this dict again
    return std::nullopt;
  }
  if (!same_owner(slot.of, of)) return std::nullopt;
  // Held while copied: making the copy may run a collection, and with it code that refills the slot.
  const PyRef kept = PyRef::borrow(slot.dict);
  return PyRef::steal(PyDict_Copy(kept.get()));
}

PyRef keep_result(const std::shared_ptr<const void>& of, PyRef made) {
  if (interpreter_finalizing() || !register_exit_callback()) return made;
  PyRef copy = PyRef::steal(PyDict_Copy(made.get()));
  if (!copy) {
    PyErr_Clear();
    return made;
  }
  PyObject* old = std::exchange(slot.dict, made.release());
  slot.of = of;
  Py_XDECREF(old);
  return copy;
}

uint64_t kept_dict_bytes(PyObject* dict) {
  constexpr uint64_t kIntBytes = 32;  // an int below 2**30 in the object allocator
  const uint64_t keys = static_cast<uint64_t>(PyDict_GET_SIZE(dict)) * kIntBytes;
  PyRef size = PyRef::steal(PyObject_CallMethod(dict, "__sizeof__", nullptr));
  const unsigned long long table = size ? PyLong_AsUnsignedLongLong(size.get()) : static_cast<unsigned long long>(-1);
  if (table == static_cast<unsigned long long>(-1)) {
    PyErr_Clear();
    return UINT64_MAX;  // unknown: too much to keep
  }
  return keys + table;
}

}  // namespace korvane
