// The extension module "korvane": single-phase initialisation, one module object per process.
// Importing it registers the classes and `__version__`, in a fixed order, and an exit handler that
// syncs the logs of databases still open when the interpreter ends, and installs the forwarding
// of engine log events to `logging` (engine_log.hpp); it starts nothing else (no thread, no
// runtime, no file; not even an import of its own).
#include "python/async_query_result.hpp"
#include "python/binding.hpp"
#include "python/bridges/algorithms.hpp"
#include "python/bridges/networkx_adapter.hpp"
#include "python/bridges/quorix_adapter.hpp"
#include "python/database.hpp"
#include "python/engine_log.hpp"
#include "python/engine_call.hpp"
#include "python/edge.hpp"
#include "python/node.hpp"
#include "python/query_result.hpp"
#include "python/value.hpp"

namespace korvane {
namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "korvane",
    "Korvane Python module.",
    0,  // no per-module state; with -1 a re-import would make a second module object
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* the_module = nullptr;  // the one module object, kept for the life of the process
// The interpreter that made it, by id: ids are never reused, while the address of a destroyed
// sub-interpreter may be, which would hand a new one the old, emptied module.
int64_t the_interpreter_id = -1;

// The classes set as module attributes, in registration order: KorvaneDB, Node, Edge,
// QueryResult, AsyncQueryResult, AsyncQueryResultIter, Value, Algorithms, NetworkXAdapter,
// QuorixAdapter. Adding a class is one row at its place. (Transaction, QueryBuilder and DbStats
// are not attributes: their types are made when their first instance is.)
struct ModuleClass {
  const char* name;
  PyTypeObject* (*type)();
};
const ModuleClass kModuleClasses[] = {
    {"KorvaneDB", &PyKorvaneDB::type},
    {"Node", &PyNode::type},
    {"Edge", &PyEdge::type},
    {"QueryResult", &PyQueryResult::type},
    {"AsyncQueryResult", &AsyncQueryResult::type},
    {"AsyncQueryResultIter", &AsyncQueryResultIter::type},
    {"Value", &PyValue::type},
    {"Algorithms", &PyAlgorithms::type},
    {"NetworkXAdapter", &PyNetworkXAdapter::type},
    {"QuorixAdapter", &PyQuorixAdapter::type},
};

// Appends `name` to __all__ (creating it on first use), then sets the attribute.
int add_attribute(PyObject* module, const char* name, PyRef value) {
  if (!value) return -1;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, value.get());
}

// The module initialiser: the classes, then __version__; stops at the first failure.
int initialise(PyObject* module) {
  for (const ModuleClass& c : kModuleClasses) {
    if (add_attribute(module, c.name, PyRef::borrow(reinterpret_cast<PyObject*>(c.type()))) < 0) return -1;
  }
  return add_attribute(module, "__version__", PyRef::steal(PyUnicode_FromString("0.0.1")));
}

PyRef import_module() {
  const int64_t interp = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interp < 0) return {};
  if (the_module) {
    if (interp != the_interpreter_id) return raise(PyExc_ImportError, "korvane does not support sub-interpreters");
    return PyRef::borrow(the_module);
  }
  PyRef module = PyRef::steal(PyModule_Create2(&module_def, 1013));
  if (!module || initialise(module.get()) < 0) return {};  // the partly filled module is released
  if (!init_interrupts()) return {};
  note_main_thread();
  // Databases that are still referenced when the interpreter ends (by a daemon thread, say)
  // are never destroyed: their logs are forced to the disk once the interpreter has finished.
  if (Py_AtExit(&sync_open_databases) < 0) return raise(PyExc_ImportError, "korvane: cannot register its exit handler");
  install_engine_log();
  the_interpreter_id = interp;
  the_module = PyRef(module).release();  // the process keeps one reference for re-imports
  return module;
}

}  // namespace
}  // namespace korvane

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_korvane() {
  return korvane::guard([] { return korvane::import_module(); });
}
