// The extension module "korvane": single-phase initialisation, one module object per process.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvane {
namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "korvane",
    "Korvane Python module.",
    0,  // no per-module state
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* the_module = nullptr;  // the one module object, kept for the life of the process
PyInterpreterState* the_interpreter = nullptr;

// Appends `name` to __all__ (creating it on first use), then sets the attribute. Steals `value`.
int add_attribute(PyObject* module, const char* name, PyObject* value) {
  if (!value) return -1;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return -1;
    }
  }
  PyObject* text = PyUnicode_FromString(name);
  int rc = text ? PyList_Append(all, text) : -1;
  Py_XDECREF(text);
  Py_DECREF(all);
  if (rc == 0) rc = PyObject_SetAttrString(module, name, value);
  Py_DECREF(value);
  return rc;
}

// Registers the module's attributes in their fixed order; stops at the first failure.
int initialise(PyObject* module) {
  return add_attribute(module, "__version__", PyUnicode_FromString("0.0.1"));
}

}  // namespace
}  // namespace korvane

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_korvane() {
  using namespace korvane;
  PyInterpreterState* interp = PyInterpreterState_Get();
  if (the_module) {
    if (interp != the_interpreter) {
      PyErr_SetString(PyExc_ImportError, "korvane does not support sub-interpreters");
      return nullptr;
    }
    Py_INCREF(the_module);
    return the_module;
  }
  PyObject* module = PyModule_Create2(&module_def, 1013);
  if (!module) return nullptr;
  if (initialise(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  the_interpreter = interp;
  the_module = module;
  Py_INCREF(the_module);  // the process keeps one reference for re-imports
  return module;
}
