#include "python/bridges/networkx_convert.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/utils/hash.hpp"
#include "common/utils/interrupt.hpp"
#include "common/utils/log.hpp"
#include "python/bridges/results.hpp"
#include "python/bridges/snapshot_run.hpp"
#include "python/bridges/visible_graph.hpp"
#include "python/engine_call.hpp"
#include "python/engine_log.hpp"
#include "python/errors.hpp"
#include "python/value.hpp"

namespace korvane {
namespace {

using korvane_common::MapEntry;
using korvane_common::NodeId;
using korvane_common::PropertyKey;
using korvane_common::Result;
using korvane_core::LpgStore;
using korvane_engine::KorvaneDB;
using korvane_engine::Properties;

// ---- to_networkx: the copy, made under the database lock ----

// The graph as plain data. A row's labels and properties run from the previous row's ends to its
// own; each row's properties ascend by key text.
struct GraphCopy {
  struct NodeRow {
    NodeId id;
    size_t labels_end;
    size_t props_end;
  };
  struct EdgeRow {
    NodeId source;
    NodeId target;
    PropertyKey type;
    size_t props_end;
  };
  std::vector<NodeRow> nodes;
  std::vector<PropertyKey> labels;
  std::vector<MapEntry> node_props;
  std::vector<EdgeRow> edges;
  std::vector<MapEntry> edge_props;
};

void sort_from(std::vector<MapEntry>& props, size_t begin) {
  std::sort(props.begin() + static_cast<ptrdiff_t>(begin), props.end(),
            [](const MapEntry& a, const MapEntry& b) { return a.first.text() < b.first.text(); });
}

// Steps of the loops below between two looks at a stop request or the pending signals: a
// millisecond or two of work each.
constexpr unsigned kPollEvery = 1024;

// Asked to stop (Ctrl-C), it returns early with what it has read so far: its caller finds the
// request and drops the copy.
GraphCopy copy_graph(const LpgStore& store) {
  korvane_common::InterruptPoll<kPollEvery> poll;
  const VisibleGraph graph(store);
  const std::vector<NodeId> ids = graph.nodes();
  GraphCopy copy;
  copy.nodes.reserve(ids.size());
  for (NodeId id : ids) {
    if (poll.requested()) return copy;
    std::optional<std::vector<PropertyKey>> labels = store.node_labels(id, graph.view());
    if (!labels) continue;  // deleted since the list was read
    copy.labels.insert(copy.labels.end(), labels->begin(), labels->end());
    const size_t begin = copy.node_props.size();
    store.node_properties().append_all(id, copy.node_props);
    sort_from(copy.node_props, begin);
    copy.nodes.push_back({id, copy.labels.size(), copy.node_props.size()});
  }
  // Edges out of the same list, also of a node deleted since (its edges went with it).
  const std::vector<ListedEdge> edges = graph.edges(ids);
  copy.edges.reserve(edges.size());
  for (const ListedEdge& e : edges) {
    if (poll.requested()) return copy;
    std::optional<korvane_core::EdgeEnds> ends = store.edge_ends(e.edge, graph.view());
    if (!ends) continue;
    const size_t begin = copy.edge_props.size();
    store.edge_properties().append_all(e.edge, copy.edge_props);
    sort_from(copy.edge_props, begin);
    copy.edges.push_back({e.source, e.target, std::move(ends->edge_type), copy.edge_props.size()});
  }
  return copy;
}

// A NetworkX graph holds one edge per pair (per unordered pair when undirected), and its
// add_edge merges a second edge's attributes into the first's, which would make an edge with
// the type of one and the properties of another. So each pair is given the last of its edges,
// whole, at the place of its first (where NetworkX keeps it). Returns the rows to emit, in order.
// Nothing, with KeyboardInterrupt set, when stopped.
std::optional<std::vector<size_t>> one_edge_per_pair(const GraphCopy& copy, bool directed) {
  struct PairHash {
    using is_avalanching = std::true_type;
    size_t operator()(const std::pair<uint64_t, uint64_t>& p) const noexcept {
      return korvane_common::mix64(p.first ^ korvane_common::mix64(p.second ^ korvane_common::hash_seed()));
    }
  };
  korvane_common::FlatMap<std::pair<uint64_t, uint64_t>, size_t, PairHash> slot_of;
  slot_of.reserve(copy.edges.size());
  std::vector<size_t> rows;
  rows.reserve(copy.edges.size());
  SignalPoll<kPollEvery> poll;
  for (size_t i = 0; i < copy.edges.size(); ++i) {
    if (!poll.keep_going()) return std::nullopt;
    uint64_t a = copy.edges[i].source.value, b = copy.edges[i].target.value;
    if (!directed && b < a) std::swap(a, b);
    auto [it, fresh] = slot_of.try_emplace(std::pair{a, b}, rows.size());
    if (fresh) {
      rows.push_back(i);
    } else {
      rows[it->second] = i;
    }
  }
  return rows;
}

// ---- to_networkx: the NetworkX side, after the lock is released ----

// Python strs for the texts of one copy, by the address of their shared text: the copy keeps
// every text alive, so an address stands for one text for the whole conversion, and a label,
// type or key met a million times is made into a str once.
class StrCache {
 public:
  // Borrowed; nullptr with the error set when memory runs out.
  PyObject* get(std::string_view text) {
    auto [it, fresh] = strs_.try_emplace(reinterpret_cast<uintptr_t>(text.data()));
    if (fresh) {
      it->second = str_from_utf8(text);
      if (!it->second) {
        strs_.erase(it);
        return nullptr;
      }
    }
    return it->second.get();
  }

 private:
  korvane_common::FlatMap<uintptr_t, PyRef> strs_;
};

// Calls of one callable as f(positional..., first=value, **properties) through vectorcall. The
// tuple of keyword names is kept while consecutive calls name the same keys, which they usually
// do, so a call builds no dict and no tuple of its own.
class AttributeCall {
 public:
  AttributeCall(PyRef callable, PyRef first_name, StrCache& strs)
      : callable_(std::move(callable)), first_name_(std::move(first_name)), strs_(strs) {}

  // A property named like the first keyword takes the place of `first`. False with the error set
  // when a value cannot be made or the call raises.
  bool call(std::initializer_list<PyRef> positional, PyRef first, std::span<const MapEntry> properties) {
    held_.assign(positional.begin(), positional.end());
    const size_t npositional = held_.size();
    held_.push_back(std::move(first));
    names_.clear();
    for (const MapEntry& p : properties) {
      PyRef value = PyValue::to_py(p.second);
      if (!value) return false;
      if (p.first.text() == first_text()) {
        held_[npositional] = std::move(value);
        continue;
      }
      PyObject* name = strs_.get(p.first.text());
      if (!name) return false;
      names_.push_back(name);
      held_.push_back(std::move(value));
    }
    if (!kwnames_ || names_ != kwnames_of_) {
      kwnames_ = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(names_.size() + 1)));
      if (!kwnames_) return false;
      PyTuple_SET_ITEM(kwnames_.get(), 0, PyRef(first_name_).release());
      for (size_t i = 0; i < names_.size(); ++i) {
        PyTuple_SET_ITEM(kwnames_.get(), static_cast<Py_ssize_t>(i + 1), PyRef::borrow(names_[i]).release());
      }
      kwnames_of_ = names_;
    }
    argv_.clear();
    for (const PyRef& r : held_) {
      if (!r) return false;  // an argument that could not be made (its error is set)
      argv_.push_back(r.get());
    }
    PyRef result = PyRef::steal(PyObject_Vectorcall(callable_.get(), argv_.data(), npositional, kwnames_.get()));
    return static_cast<bool>(result);
  }

 private:
  std::string_view first_text() const {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(first_name_.get(), &n);  // ASCII, made here: cannot fail
    return std::string_view(p, static_cast<size_t>(n));
  }

  PyRef callable_;
  PyRef first_name_;
  StrCache& strs_;
  std::vector<PyRef> held_;
  std::vector<PyObject*> argv_;
  std::vector<PyObject*> names_;
  std::vector<PyObject*> kwnames_of_;
  PyRef kwnames_;
};

PyRef method_of(PyObject* o, const char* name) { return PyRef::steal(PyObject_GetAttrString(o, name)); }

PyRef interned(const char* text) { return PyRef::steal(PyUnicode_InternFromString(text)); }

// The properties of row i of a copy's node or edge rows.
template <class Row>
std::span<const MapEntry> props_of(const std::vector<Row>& rows, size_t i, const std::vector<MapEntry>& props) {
  const size_t begin = i == 0 ? 0 : rows[i - 1].props_end;
  return {props.data() + begin, rows[i].props_end - begin};
}

// A node's labels as a new list of str.
PyRef label_list(const GraphCopy& copy, size_t i, StrCache& strs) {
  const size_t begin = i == 0 ? 0 : copy.nodes[i - 1].labels_end;
  PyRef labels = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(copy.nodes[i].labels_end - begin)));
  if (!labels) return {};
  for (size_t k = begin; k < copy.nodes[i].labels_end; ++k) {
    PyObject* name = strs.get(copy.labels[k].text());
    if (!name) return {};
    PyList_SET_ITEM(labels.get(), static_cast<Py_ssize_t>(k - begin), PyRef::borrow(name).release());
  }
  return labels;
}

// Through the graph's own add_node and add_edge, for a graph class whose dictionaries are not the
// plain ones.
bool fill_through_calls(PyObject* graph, const GraphCopy& copy, bool directed, StrCache& strs) {
  PyRef add_node = method_of(graph, "add_node");
  PyRef add_edge = method_of(graph, "add_edge");
  PyRef labels_name = interned("labels");
  PyRef type_name = interned("type");
  if (!add_node || !add_edge || !labels_name || !type_name) return false;
  AttributeCall node_call(std::move(add_node), std::move(labels_name), strs);
  SignalPoll<kPollEvery> poll;
  for (size_t i = 0; i < copy.nodes.size(); ++i) {
    if (!poll.keep_going()) return false;
    PyRef labels = label_list(copy, i, strs);
    if (!labels) return false;
    if (!node_call.call({py_id(copy.nodes[i].id)}, std::move(labels), props_of(copy.nodes, i, copy.node_props))) return false;
  }
  AttributeCall edge_call(std::move(add_edge), std::move(type_name), strs);
  const std::optional<std::vector<size_t>> rows = one_edge_per_pair(copy, directed);
  if (!rows) return false;
  for (const size_t i : *rows) {
    if (!poll.keep_going()) return false;
    const GraphCopy::EdgeRow& row = copy.edges[i];
    PyObject* type = strs.get(row.type.text());
    if (!type) return false;
    if (!edge_call.call({py_id(row.source), py_id(row.target)}, PyRef::borrow(type), props_of(copy.edges, i, copy.edge_props))) {
      return false;
    }
  }
  return true;
}

// The dictionaries a networkx.Graph or DiGraph keeps everything in: node -> attributes (_node),
// node -> neighbour -> edge attributes (_adj; when directed it is also _succ, and _pred holds
// the same edge dicts the other way). Only a graph whose factories are all `dict` and whose
// dictionaries are empty plain dicts, as the library's own classes make them, is filled directly.
struct GraphDicts {
  PyRef node;
  PyRef adj;
  PyRef pred;   // directed only
  PyRef cache;  // __networkx_cache__, kept by versions that cache conversions; may be absent
};

// An attribute of the graph, or nothing when it has none (an error other than AttributeError
// stays set).
PyRef graph_attribute(PyObject* graph, const char* name) {
  PyRef got = PyRef::steal(PyObject_GetAttrString(graph, name));
  if (!got && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
  return got;
}

std::optional<GraphDicts> own_dicts(PyObject* graph, bool directed) {
  for (const char* factory : {"node_dict_factory", "node_attr_dict_factory", "adjlist_outer_dict_factory",
                              "adjlist_inner_dict_factory", "edge_attr_dict_factory"}) {
    PyRef f = graph_attribute(graph, factory);
    if (f.get() != reinterpret_cast<PyObject*>(&PyDict_Type)) return std::nullopt;
  }
  auto empty_dict = [&](const char* name) {
    PyRef d = graph_attribute(graph, name);
    return d && PyDict_CheckExact(d.get()) && PyDict_GET_SIZE(d.get()) == 0 ? d : PyRef();
  };
  GraphDicts out{empty_dict("_node"), empty_dict("_adj"), {}, {}};
  if (!out.node || !out.adj) return std::nullopt;
  if (directed) {
    out.pred = empty_dict("_pred");
    if (!out.pred || graph_attribute(graph, "_succ").get() != out.adj.get()) return std::nullopt;
  }
  out.cache = graph_attribute(graph, "__networkx_cache__");
  if (PyErr_Occurred() || (out.cache && !PyDict_Check(out.cache.get()))) return std::nullopt;
  return out;
}

// d[key] = value; false with the error set when it cannot be done or `value` could not be made.
bool set_item(PyObject* d, PyObject* key, const PyRef& value) { return value && PyDict_SetItem(d, key, value.get()) == 0; }

// A new attribute dict: `first` under its name, then the properties, a property of the same name
// taking its value (and its place).
PyRef attribute_dict(PyObject* first_name, PyRef first, std::span<const MapEntry> props, StrCache& strs) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d || !set_item(d.get(), first_name, first)) return {};
  for (const MapEntry& p : props) {
    PyObject* name = strs.get(p.first.text());
    if (!name || !set_item(d.get(), name, PyValue::to_py(p.second))) return {};
  }
  return d;
}

// What add_node and add_edge would build, made directly: per node an attribute dict and its row
// of _adj (and of _pred); per edge one attribute dict, stored under both ends. A pair met again
// only replaces the dict (a dict keeps a key where it was first put), so each pair holds its last
// edge, whole, at the place of its first. An end that names no listed node gets an empty node,
// as add_edge gives it.
bool fill_dicts(const GraphDicts& d, const GraphCopy& copy, bool directed, StrCache& strs) {
  struct Entry {
    PyRef key;
    PyRef adj;
    PyRef pred;
  };
  std::vector<Entry> entries;
  entries.reserve(copy.nodes.size());
  korvane_common::FlatMap<uint64_t, uint32_t> index;
  index.reserve(copy.nodes.size());
  auto add_node = [&](NodeId id, const PyRef& attrs) -> std::optional<uint32_t> {
    Entry e{py_id(id), PyRef::steal(PyDict_New()), directed ? PyRef::steal(PyDict_New()) : PyRef()};
    if (!e.key || !set_item(d.node.get(), e.key.get(), attrs) || !set_item(d.adj.get(), e.key.get(), e.adj) ||
        (directed && !set_item(d.pred.get(), e.key.get(), e.pred))) {
      return std::nullopt;
    }
    index.insert_or_assign(id.value, static_cast<uint32_t>(entries.size()));
    entries.push_back(std::move(e));
    return static_cast<uint32_t>(entries.size() - 1);
  };
  auto entry_of = [&](NodeId id) -> std::optional<uint32_t> {
    auto it = index.find(id.value);
    if (it != index.end()) return it->second;
    return add_node(id, PyRef::steal(PyDict_New()));
  };

  PyRef labels_name = interned("labels");
  PyRef type_name = interned("type");
  if (!labels_name || !type_name) return false;
  SignalPoll<kPollEvery> poll;
  for (size_t i = 0; i < copy.nodes.size(); ++i) {
    if (!poll.keep_going()) return false;
    PyRef attrs = attribute_dict(labels_name.get(), label_list(copy, i, strs), props_of(copy.nodes, i, copy.node_props), strs);
    if (!attrs || !add_node(copy.nodes[i].id, attrs)) return false;
  }
  // Stopped part-way (Ctrl-C, an error), the graph is dropped, and the drop takes a good part of
  // the time the fill took. Directed, the edge dicts are let go through _pred first here, which
  // only lowers their counts, so that the graph's own release frees them through _adj, row after
  // row in the order they were made, rather than through _pred in no useful order: a third less
  // time. (Undirected, both references are in _adj, met in no better order.)
  struct DropInOrder {
    const std::vector<Entry>& entries;
    bool filled = false;
    ~DropInOrder() {
      if (filled || !may_touch_python()) return;
      for (const Entry& e : entries) {
        if (e.pred) PyDict_Clear(e.pred.get());
      }
    }
  } drop{entries};
  for (size_t i = 0; i < copy.edges.size(); ++i) {
    if (!poll.keep_going()) return false;
    const GraphCopy::EdgeRow& row = copy.edges[i];
    const std::optional<uint32_t> u = entry_of(row.source);
    const std::optional<uint32_t> v = u ? entry_of(row.target) : std::nullopt;
    if (!v) return false;
    PyObject* type = strs.get(row.type.text());
    if (!type) return false;
    PyRef attrs = attribute_dict(type_name.get(), PyRef::borrow(type), props_of(copy.edges, i, copy.edge_props), strs);
    if (!attrs || !set_item(entries[*u].adj.get(), entries[*v].key.get(), attrs)) return false;
    PyObject* back = directed ? entries[*v].pred.get() : entries[*v].adj.get();
    if (!set_item(back, entries[*u].key.get(), attrs)) return false;
  }
  drop.filled = true;
  // Conversions a backend cached would be of the empty graph.
  if (d.cache) PyDict_Clear(d.cache.get());
  return true;
}

// ---- from_networkx ----

// What a conversion left out, for the one warning it logs.
struct LeftOut {
  uint64_t labels = 0;       // "labels" not a list of str: the node is labelled "Node"
  uint64_t types = 0;        // "type" not a str: the edge is typed "EDGE"
  uint64_t keys = 0;         // attribute keys that are not str
  uint64_t values = 0;       // attribute values of a kind that cannot be stored
  uint64_t edges = 0;        // edges with an end the graph does not list among its nodes

  // The warning's text, or empty when nothing was left out.
  std::string text() const {
    std::string parts;
    auto part = [&](uint64_t n, const char* one, const char* many, const char* why) {
      if (n == 0) return;
      if (!parts.empty()) parts += "; ";
      parts += std::to_string(n) + " " + (n == 1 ? one : many) + why;
    };
    part(labels, "node whose", "nodes whose", " \"labels\" is not a list of str (labelled \"Node\")");
    part(types, "edge whose", "edges whose", " \"type\" is not a str (typed \"EDGE\")");
    part(keys, "attribute", "attributes", " whose key is not a str");
    part(values, "attribute", "attributes", " whose value cannot be stored");
    part(edges, "edge", "edges", " to or from a node the graph does not list");
    return parts.empty() ? parts : "from_networkx() left out " + parts;
  }
};

// Drops the pending error of a step whose failure only means "absent", unless it must reach the
// caller (the user interrupting, the program exiting, memory running out); false then.
bool drop_error() {
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit) ||
      PyErr_ExceptionMatches(PyExc_MemoryError)) {
    return false;
  }
  PyErr_Clear();
  return true;
}

// data[key] for an item's attribute data (any mapping), into `out`; `out` is left empty when the
// item has none. A plain dict is read without raising and dropping a KeyError on every miss.
bool attribute(PyObject* data, PyObject* key, PyRef& out) {
  out = PyRef();
  if (PyDict_CheckExact(data)) {
    out = PyRef::borrow(PyDict_GetItemWithError(data, key));
    return out || !PyErr_Occurred() || drop_error();
  }
  out = PyRef::steal(PyObject_GetItem(data, key));
  return out || drop_error();
}

// The properties of an item: the entries of its data when that is a mapping (a dict, or subclass,
// read directly; any other collections.abc.Mapping, `mapping_type`, through its items()), in its
// order, leaving out keys that are not str, the key `skip` (the labels or the type), and values
// that do not convert, each counted. Data of any other kind has none. False with the Python
// error set when an error must reach the caller (one raised by the mapping's own code included).
bool properties_of(PyObject* data, PyObject* mapping_type, std::string_view skip, Properties& out, LeftOut& left_out) {
  out.clear();
  const auto take = [&](PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) return ++left_out.keys, true;
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(key, &n);
    if (!p) return drop_error();
    const std::string_view text(p, static_cast<size_t>(n));
    if (text == skip) return true;
    PropertyKey name = key_from_py(key, text);  // made before the value's Python code runs
    std::expected<korvane_common::Value, PyKorvaneError> converted = PyValue::from_py(value);
    if (converted) {
      out.emplace_back(std::move(name), std::move(*converted));
      return true;
    }
    if (converted.error().kind() == PyKorvaneError::Kind::Raised) return false;  // it stands
    ++left_out.values;
    return true;
  };
  if (PyDict_Check(data)) {
    const Walk walk = walk_dict(data, take);
    if (walk == Walk::Changed) raise(PyExc_RuntimeError, kDictChanged);
    return walk == Walk::Done;
  }
  const int mapping = PyObject_IsInstance(data, mapping_type);
  if (mapping <= 0) return mapping == 0;
  // A list of its own: the mapping's code, run by a value's conversion, cannot change it.
  const PyRef items = PyRef::steal(PyMapping_Items(data));
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
      PyErr_Format(PyExc_TypeError, "from_networkx() attribute items must be (key, value) pairs, not %.200s",
                   Py_TYPE(item)->tp_name);
      return false;
    }
    if (!take(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1))) return false;
  }
  return true;
}

// Element i of a node or edge item, which must be a tuple (or subclass) that long.
PyObject* element(PyObject* item, Py_ssize_t i, const char* what) {
  if (!PyTuple_Check(item)) {
    PyErr_Format(PyExc_TypeError, "from_networkx() %s item must be a tuple, not %.200s", what, Py_TYPE(item)->tp_name);
    return nullptr;
  }
  if (PyTuple_GET_SIZE(item) <= i) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return nullptr;
  }
  return PyTuple_GET_ITEM(item, i);
}

// Element i of an item as a node key: an int in the signed 64-bit range.
std::optional<int64_t> key_element(PyObject* item, Py_ssize_t i, const char* what, const char* name) {
  PyObject* key = element(item, i, what);
  if (!key) return std::nullopt;
  return extract_i64(key, ArgName{"from_networkx", name});
}

// An iterator over g.<method>(data=True).
PyRef items_with_data(PyObject* g, const char* method) {
  PyRef callable = method_of(g, method);
  if (!callable) return {};
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "data", Py_True) < 0) return {};
  PyRef empty = PyRef::steal(PyTuple_New(0));
  if (!empty) return {};
  PyRef items = PyRef::steal(PyObject_Call(callable.get(), empty.get(), kwargs.get()));
  if (!items) return {};
  return PyRef::steal(PyObject_GetIter(items.get()));
}

// Creates one node per node item, entering its key in `keys`. False with the error set on failure.
bool add_nodes(PyObject* g, PyObject* mapping_type, const SharedKorvaneDB& db, korvane_common::FlatMap<int64_t, NodeId>& keys,
               LeftOut& left_out) {
  PyRef labels_key = interned("labels");
  PyRef it = items_with_data(g, "nodes");
  if (!labels_key || !it) return false;
  std::vector<std::string> labels;
  Properties props;
  PyRef value;
  SignalPoll<kPollEvery> poll;
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    if (!poll.keep_going()) return false;
    std::optional<int64_t> key = key_element(item.get(), 0, "node", "node key");
    if (!key) return false;
    PyObject* data = element(item.get(), 1, "node");
    if (!data) return false;
    // Labels: a sequence of str (not a str itself), else the one label "Node".
    if (!attribute(data, labels_key.get(), value)) return false;
    std::optional<std::vector<std::string>> given;
    if (value) {
      given = extract_str_list(value.get(), ArgName{"from_networkx", "labels"});
      if (!given && !drop_error()) return false;
    }
    if (given) {
      labels = std::move(*given);
    } else {
      left_out.labels += value ? 1 : 0;
      labels.assign(1, "Node");
    }
    if (!properties_of(data, mapping_type, "labels", props, left_out)) return false;
    Result<NodeId> id = with_shared_db(db, [&](KorvaneDB& engine) {
      return props.empty() ? engine.create_node(labels) : engine.create_node_with_props(labels, std::move(props));
    });
    if (!id) {
      raise(std::move(id.error()));
      return false;
    }
    keys.insert_or_assign(*key, *id);  // a repeated key names the later node
  }
  return !PyErr_Occurred();
}

// Creates one edge per edge item whose two keys name nodes. False with the error set on failure.
bool add_edges(PyObject* g, PyObject* mapping_type, const SharedKorvaneDB& db,
               const korvane_common::FlatMap<int64_t, NodeId>& keys, LeftOut& left_out) {
  PyRef type_key = interned("type");
  PyRef it = items_with_data(g, "edges");
  if (!type_key || !it) return false;
  Properties props;
  PyRef value;
  SignalPoll<kPollEvery> poll;
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    if (!poll.keep_going()) return false;
    std::optional<int64_t> source = key_element(item.get(), 0, "edge", "source key");
    if (!source) return false;
    std::optional<int64_t> target = key_element(item.get(), 1, "edge", "target key");
    if (!target) return false;
    PyObject* data = element(item.get(), 2, "edge");
    if (!data) return false;
    auto src = keys.find(*source);
    auto dst = keys.find(*target);
    if (src == keys.end() || dst == keys.end()) {
      ++left_out.edges;
      continue;
    }
    // The type: a str, else "EDGE".
    if (!attribute(data, type_key.get(), value)) return false;
    std::string_view type = "EDGE";
    bool typed = !value;  // no "type" at all is no type left out
    if (value && PyUnicode_Check(value.get())) {
      Py_ssize_t n = 0;
      const char* p = PyUnicode_AsUTF8AndSize(value.get(), &n);
      if (p) {
        type = std::string_view(p, static_cast<size_t>(n));  // lives while `value` holds the str
        typed = true;
      } else if (!drop_error()) {
        return false;
      }
    }
    if (!typed) ++left_out.types;
    if (!properties_of(data, mapping_type, "type", props, left_out)) return false;
    Result<korvane_common::EdgeId> id = with_shared_db(db, [&](KorvaneDB& engine) {
      return props.empty() ? engine.create_edge(src->second, dst->second, type)
                           : engine.create_edge_with_props(src->second, dst->second, type, std::move(props));
    });
    if (!id) {
      raise(std::move(id.error()));
      return false;
    }
  }
  return !PyErr_Occurred();
}

}  // namespace

PyRef to_networkx(const SharedKorvaneDB& db, bool directed) {
  // Ctrl-C: the copy polls the token, the loops that hold the interpreter lock the signals.
  Interruptible interruptible;
  if (!interruptible.begin()) return {};
  PyRef nx = PyRef::steal(PyImport_ImportModule("networkx"));
  if (!nx) return {};
  PyRef graph_class = method_of(nx.get(), directed ? "DiGraph" : "Graph");
  if (!graph_class) return {};
  PyRef graph = PyRef::steal(PyObject_CallNoArgs(graph_class.get()));
  if (!graph) return {};
  std::optional<GraphDicts> dicts = own_dicts(graph.get(), directed);
  if (PyErr_Occurred()) return {};

  // Read without the interpreter lock too: the copy touches no Python object.
  const GraphCopy copy = [&] {
    WithoutGil released;
    return with_shared_db(db, [](KorvaneDB& engine) { return copy_graph(*engine.store()); });
  }();
  if (interruptible.requested()) return raise_interrupted();

  StrCache strs;
  bool filled = false;
  if (dicts) {
    // The new dicts and lists can hold no cycle of garbage, yet millions of them would set the
    // collector off again and again, each time walking all the graph made so far.
    struct CollectorPaused {
      bool was_on = PyGC_Disable() != 0;
      ~CollectorPaused() {
        if (was_on && may_touch_python()) PyGC_Enable();
      }
    } paused;
    filled = fill_dicts(*dicts, copy, directed, strs);
  } else {
    filled = fill_through_calls(graph.get(), copy, directed, strs);
  }
  if (!filled) return {};
  return graph;
}

std::optional<PyNetworkXAdapter> from_networkx(PyObject* g) {
  // Ctrl-C: its loops hold the interpreter lock and run the pending signal handlers.
  Interruptible interruptible;
  if (!interruptible.begin()) return std::nullopt;
  Result<std::shared_ptr<KorvaneDB>> made = KorvaneDB::with_config(korvane_engine::Config::in_memory());
  if (!made) {
    raise(std::move(made.error()));
    return std::nullopt;
  }
  auto db = std::make_shared<LockedKorvaneDB>();
  db->db = std::move(*made);

  // Any object with NetworkX's three methods will do; anything else is the caller's mistake.
  for (const char* name : {"is_directed", "nodes", "edges"}) {
    if (method_of(g, name)) continue;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {  // any other error stands
      PyErr_Format(PyExc_TypeError, "from_networkx() expected a NetworkX graph, not %.200s", Py_TYPE(g)->tp_name);
    }
    return std::nullopt;
  }
  PyRef is_directed = method_of(g, "is_directed");
  if (!is_directed) return std::nullopt;
  PyRef answer = PyRef::steal(PyObject_CallNoArgs(is_directed.get()));
  if (!answer) return std::nullopt;
  std::optional<bool> directed = extract_bool(answer.get(), ArgName{"from_networkx", "g.is_directed()"});
  if (!directed) return std::nullopt;

  // Loaded at the interpreter's start: looking it up imports nothing.
  PyRef abc = PyRef::steal(PyImport_ImportModule("collections.abc"));
  PyRef mapping_type = abc ? method_of(abc.get(), "Mapping") : PyRef();
  if (!mapping_type) return std::nullopt;
  korvane_common::FlatMap<int64_t, NodeId> keys;
  LeftOut left_out;
  if (!add_nodes(g, mapping_type.get(), db, keys, left_out) || !add_edges(g, mapping_type.get(), db, keys, left_out)) {
    return std::nullopt;
  }
  if (const std::string warning = left_out.text(); !warning.empty()) {
    korvane_common::log_event(korvane_common::LogLevel::Warn, warning);
    forward_engine_log();
  }
  return PyNetworkXAdapter{std::move(db), *directed};
}

}  // namespace korvane
