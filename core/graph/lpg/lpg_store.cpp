// Construction, dictionaries, creation and reads of the store. Lock order: see lpg_store.hpp.
#include "core/graph/lpg/lpg_store.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <boost/container/small_vector.hpp>

namespace korvane_core {

using korvane_common::MapEntry;
using korvane_common::Value;

namespace {

constexpr uint64_t kExhausted = std::numeric_limits<uint64_t>::max();  // == INVALID

// Takes the next id; never wraps and never hands out INVALID (kExhausted once used up).
uint64_t take_id(std::atomic<uint64_t>& counter) {
  uint64_t cur = counter.load();
  do {
    if (cur == kExhausted) return kExhausted;
  } while (!counter.compare_exchange_weak(cur, cur + 1));
  return cur;
}

// Raises the counter to id + 1 unless it is already above id. id is never INVALID here, so
// id + 1 cannot wrap; at most it reaches kExhausted, after which nothing more is handed out.
void raise_counter(std::atomic<uint64_t>& counter, uint64_t id) {
  const uint64_t want = id + 1;
  uint64_t cur = counter.load();
  while (cur < want && !counter.compare_exchange_weak(cur, want)) {
  }
}

// Looks a name up, adding it on first use (the map lock, then the list lock, both exclusive,
// with a second look in case another thread added it meanwhile).
uint32_t get_or_create_name(korvane_common::RwLock& map_mutex, KeyTextMap<uint32_t>& map,
                            korvane_common::RwLock& list_mutex, std::vector<SharedText>& list, std::string_view name) {
  {
    std::shared_lock lock(map_mutex);
    auto it = map.find(name);
    if (it != map.end()) return it->second;
  }
  std::unique_lock map_lock(map_mutex);
  std::unique_lock list_lock(list_mutex);
  auto it = map.find(name);
  if (it != map.end()) return it->second;
  const auto id = static_cast<uint32_t>(list.size());
  SharedText text(name);
  list.push_back(text);
  map.emplace(std::move(text), id);
  return id;
}

// Look-ups in one dictionary (labels or edge types), each under its own shared lock.
std::optional<uint32_t> find_name(korvane_common::RwLock& map_mutex, const KeyTextMap<uint32_t>& map,
                                  std::string_view name) {
  std::shared_lock lock(map_mutex);
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::optional<SharedText> name_at(korvane_common::RwLock& list_mutex, const std::vector<SharedText>& list,
                                  uint32_t id) {
  std::shared_lock lock(list_mutex);
  if (id >= list.size()) return std::nullopt;
  return list[id];
}

size_t name_count(korvane_common::RwLock& list_mutex, const std::vector<SharedText>& list) {
  std::shared_lock lock(list_mutex);
  return list.size();
}

template <class Rec>
const korvane_common::VersionInfo<Rec>* visible_in(const korvane_common::VersionChain<Rec>* chain, const ReadView& view) {
  if (!chain) return nullptr;
  const auto* v = chain->find_visible(view);
  // A flagged record hides the element; older versions behind it are not consulted.
  if (!v || v->data.is_deleted()) return nullptr;
  return v;
}

void sort_properties(std::vector<MapEntry>& entries, PropertyMap& out) {
  std::sort(entries.begin(), entries.end(), [](const MapEntry& a, const MapEntry& b) { return a.first.text() < b.first.text(); });
  out.reserve(entries.size());
  out.insert(boost::container::ordered_unique_range, std::make_move_iterator(entries.begin()),
             std::make_move_iterator(entries.end()));
}

}  // namespace

LpgStore::LpgStore(LpgStoreConfig config) : config_(config) {
  if (config_.backward_edges) backward_adjacency_ = std::make_unique<ChunkedAdjacency>(&nodes_created_);
}

std::shared_ptr<LpgStore> LpgStore::with_config(LpgStoreConfig config) { return std::make_shared<LpgStore>(config); }

// ---- Dictionaries

uint32_t LpgStore::get_or_create_label_id(std::string_view name) {
  return get_or_create_name(label_to_id_mutex_, label_to_id_, id_to_label_mutex_, id_to_label_, name);
}

uint32_t LpgStore::get_or_create_edge_type_id(std::string_view name) {
  return get_or_create_name(edge_type_to_id_mutex_, edge_type_to_id_, id_to_edge_type_mutex_, id_to_edge_type_, name);
}

std::optional<uint32_t> LpgStore::label_id(std::string_view name) const {
  return find_name(label_to_id_mutex_, label_to_id_, name);
}
std::optional<SharedText> LpgStore::label_name(uint32_t id) const { return name_at(id_to_label_mutex_, id_to_label_, id); }
size_t LpgStore::label_count() const { return name_count(id_to_label_mutex_, id_to_label_); }

std::optional<uint32_t> LpgStore::edge_type_id(std::string_view name) const {
  return find_name(edge_type_to_id_mutex_, edge_type_to_id_, name);
}
std::optional<SharedText> LpgStore::edge_type_name(uint32_t id) const {
  return name_at(id_to_edge_type_mutex_, id_to_edge_type_, id);
}
size_t LpgStore::edge_type_count() const { return name_count(id_to_edge_type_mutex_, id_to_edge_type_); }

// ---- Creation

NodeId LpgStore::create_node_versioned(std::span<const std::string> labels, EpochId epoch, TxId tx) {
  boost::container::small_vector<std::string_view, 8> names(labels.begin(), labels.end());
  return create_node_impl(std::nullopt, names, epoch, tx);
}

NodeId LpgStore::create_node_versioned(std::span<const std::string_view> labels, EpochId epoch, TxId tx) {
  return create_node_impl(std::nullopt, labels, epoch, tx);
}

NodeId LpgStore::create_node_versioned(std::initializer_list<std::string_view> labels, EpochId epoch, TxId tx) {
  return create_node_impl(std::nullopt, std::span<const std::string_view>(labels.begin(), labels.size()), epoch, tx);
}

bool LpgStore::create_node_with_id(NodeId id, std::span<const std::string> labels) {
  boost::container::small_vector<std::string_view, 8> names(labels.begin(), labels.end());
  return create_node_with_id(id, std::span<const std::string_view>(names.data(), names.size()));
}

bool LpgStore::create_node_with_id(NodeId id, std::initializer_list<std::string_view> labels) {
  return create_node_with_id(id, std::span<const std::string_view>(labels.begin(), labels.size()));
}

bool LpgStore::create_node_with_id(NodeId id, std::span<const std::string_view> labels) {
  // INVALID is never a node: accepting it would make the counter wrap to 0 and later creations
  // overwrite live nodes.
  if (!id.is_valid()) return false;
  create_node_impl(id, labels, current_epoch(), TxId::SYSTEM);
  raise_counter(next_node_id_, id.value);
  return true;
}

NodeId LpgStore::create_node_impl(std::optional<NodeId> given, std::span<const std::string_view> labels, EpochId epoch,
                                  TxId tx) {
  // The id comes first, so concurrent creations always get distinct ids.
  const NodeId id = given ? *given : NodeId(take_id(next_node_id_));
  if (!id.is_valid()) return NodeId::INVALID;

  // Chain, label set and label index change in one hold of the node map's lock, so readers see
  // all three or none of them.
  std::unique_lock lock(nodes_mutex_);
  nodes_created_.store(nodes_created_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  LabelSet set = resolve_labels_locked(labels);
  auto [slot, inserted] = nodes_.try_emplace(id.value);
  if (!inserted) {
    // Replacing an earlier node under this id (replay of an id seen before): the id leaves the
    // index sets of its previous labels, so a label scan never returns a node under a label it
    // lacks.
    for (uint32_t old : slot->labels) {
      if (old < label_index_.size()) label_index_[old].erase(id.value);
    }
  }
  for (uint32_t label : set) label_index_entry_locked(label).insert(id.value);
  slot->labels = std::move(set);
  slot->chain.reset(NodeRecord{id, epoch, clamp16(labels.size()), 0, 0}, epoch, tx);
  return id;
}

LpgStore::LabelSet LpgStore::resolve_labels_locked(std::span<const std::string_view> names) {
  if (names.empty()) return {};
  if (const LabelSet* known = recent_label_sets_.find(names)) return *known;

  LabelSet set;
  boost::container::small_vector<SharedText, RecentLabelSets::kMaxNames> texts;
  auto add = [&](uint32_t label) {
    if (std::find(set.begin(), set.end(), label) == set.end()) set.push_back(label);
  };
  {
    // One look-up pass under a single shared hold; names seen for the first time are added below.
    std::shared_lock dict_lock(label_to_id_mutex_);
    for (std::string_view name : names) {
      auto it = label_to_id_.find(name);
      if (it == label_to_id_.end()) {
        texts.clear();
        break;
      }
      add(it->second);
      texts.push_back(it->first);
    }
  }
  if (texts.size() != names.size()) {
    // Some name is new: resolve them in order so that new names get ids in order of first use.
    set.clear();
    texts.clear();
    for (std::string_view name : names) {
      add(get_or_create_label_id(name));
      std::shared_lock dict_lock(label_to_id_mutex_);
      texts.push_back(label_to_id_.find(name)->first);
    }
  }
  recent_label_sets_.remember(texts, set);
  return set;
}

DenseIdSet& LpgStore::label_index_entry_locked(uint32_t label) {
  while (label_index_.size() <= label) label_index_.emplace_back(&nodes_created_);
  return label_index_[label];
}

NodeId LpgStore::reserve_node_id() { return NodeId(take_id(next_node_id_)); }
EdgeId LpgStore::reserve_edge_id() { return EdgeId(take_id(next_edge_id_)); }

EdgeId LpgStore::create_edge_versioned(NodeId src, NodeId dst, std::string_view edge_type, EpochId epoch, TxId tx) {
  return create_edge_impl(std::nullopt, src, dst, edge_type, epoch, tx);
}

bool LpgStore::create_edge_with_id(EdgeId id, NodeId src, NodeId dst, std::string_view edge_type) {
  if (!id.is_valid()) return false;  // as for nodes: INVALID would wrap the counter
  create_edge_impl(id, src, dst, edge_type, current_epoch(), TxId::SYSTEM);
  raise_counter(next_edge_id_, id.value);
  return true;
}

EdgeId LpgStore::create_edge_impl(std::optional<EdgeId> given, NodeId src, NodeId dst, std::string_view edge_type,
                                  EpochId epoch, TxId tx) {
  const EdgeId id = given ? *given : EdgeId(take_id(next_edge_id_));
  if (!id.is_valid()) return EdgeId::INVALID;
  edges_created_.fetch_add(1, std::memory_order_relaxed);
  for (uint64_t newest = newest_edge_epoch_.load(); newest < epoch.value &&
                                                    !newest_edge_epoch_.compare_exchange_weak(newest, epoch.value);) {
  }
  const uint32_t type_id = get_or_create_edge_type_id(edge_type);
  EdgeRecord record{id, src, dst, type_id, 0, epoch};
  auto chain = EdgeChain::with_initial(record, epoch, tx);
  {
    std::unique_lock lock(edges_mutex_);
    edges_.put(id.value, std::move(chain));
  }
  forward_adjacency_.add_edge(src, dst, id);
  if (backward_adjacency_) backward_adjacency_->add_edge(dst, src, id);
  return id;
}

// ---- Visibility

const LpgStore::NodeSlot* LpgStore::visible_node_locked(NodeId id, const ReadView& view) const {
  const NodeSlot* slot = nodes_.find(id.value);
  return slot && visible_in(&slot->chain, view) ? slot : nullptr;
}
LpgStore::NodeSlot* LpgStore::visible_node_locked(NodeId id, const ReadView& view) {
  return const_cast<NodeSlot*>(std::as_const(*this).visible_node_locked(id, view));
}
const LpgStore::VersionInfo<EdgeRecord>* LpgStore::visible_edge_locked(EdgeId id, const ReadView& view) const {
  return visible_in(edges_.find(id.value), view);
}

// ---- Full reads

std::vector<SharedText> LpgStore::label_names_of(const LabelSet& labels) const {
  std::vector<SharedText> names;
  names.reserve(labels.size());
  std::shared_lock dict_lock(id_to_label_mutex_);
  for (uint32_t label : labels) {
    if (label < id_to_label_.size()) names.push_back(id_to_label_[label]);
  }
  return names;
}

std::optional<Node> LpgStore::get_node(NodeId id, const ReadView& view) const {
  std::shared_lock lock(nodes_mutex_);
  const NodeSlot* slot = visible_node_locked(id, view);
  if (!slot) return std::nullopt;
  Node node;
  node.id = id;
  node.labels = label_names_of(slot->labels);
  std::vector<MapEntry> props;
  node_properties_.append_all(id, props);
  sort_properties(props, node.properties);
  return node;
}

std::optional<Edge> LpgStore::get_edge(EdgeId id, const ReadView& view) const {
  std::shared_lock lock(edges_mutex_);
  const auto* v = visible_edge_locked(id, view);
  if (!v) return std::nullopt;
  Edge edge;
  {
    std::shared_lock types_lock(id_to_edge_type_mutex_);
    if (v->data.type_id >= id_to_edge_type_.size()) return std::nullopt;
    edge.edge_type = id_to_edge_type_[v->data.type_id];
  }
  edge.id = id;
  edge.src = v->data.src;
  edge.dst = v->data.dst;
  std::vector<MapEntry> props;
  edge_properties_.append_all(id, props);
  sort_properties(props, edge.properties);
  return edge;
}

std::vector<NodeId> LpgStore::node_ids() const { return node_ids(ReadView::at(current_epoch())); }

std::vector<NodeId> LpgStore::node_ids(const ReadView& view) const {
  std::vector<NodeId> ids;
  std::shared_lock lock(nodes_mutex_);
  ids.reserve(nodes_.size());
  nodes_.for_each([&](uint64_t id, const NodeSlot& slot) {
    if (visible_in(&slot.chain, view)) ids.emplace_back(id);
  });
  return ids;
}

DenseIdSet LpgStore::visible_edge_ids(const ReadView& view) const {
  DenseIdSet ids(&edges_created_);
  std::shared_lock lock(edges_mutex_);
  edges_.for_each([&](uint64_t id, const EdgeChain& chain) {
    if (visible_in(&chain, view)) ids.insert(id);
  });
  return ids;
}

std::vector<NodeId> LpgStore::nodes_by_label(std::string_view label) const {
  std::vector<NodeId> ids;
  // A label's id never changes, so the dictionary need not stay locked while the index is read.
  const std::optional<uint32_t> label_id = this->label_id(label);
  if (!label_id) return ids;
  std::shared_lock lock(nodes_mutex_);
  if (*label_id < label_index_.size()) {
    const DenseIdSet& set = label_index_[*label_id];
    ids.reserve(set.size());
    set.for_each([&](uint64_t id) { ids.emplace_back(id); });
  }
  return ids;
}

size_t LpgStore::node_count() const {
  const ReadView view = ReadView::at(current_epoch());
  size_t n = 0;
  std::shared_lock lock(nodes_mutex_);
  nodes_.for_each([&](uint64_t, const NodeSlot& slot) { n += visible_in(&slot.chain, view) != nullptr; });
  return n;
}

size_t LpgStore::edge_count() const {
  const ReadView view = ReadView::at(current_epoch());
  size_t n = 0;
  std::shared_lock lock(edges_mutex_);
  edges_.for_each([&](uint64_t, const EdgeChain& chain) { n += visible_in(&chain, view) != nullptr; });
  return n;
}

std::vector<AdjacencyPair> LpgStore::edges_from(NodeId node, Direction direction) const {
  std::vector<AdjacencyPair> out;
  edges_from(node, direction, out);
  return out;
}

void LpgStore::edges_from(NodeId node, Direction direction, std::vector<AdjacencyPair>& out) const {
  out.clear();
  // Each index is copied under its own lock, the forward list first.
  if (direction != Direction::Incoming) forward_adjacency_.append_edges_from(node, out);
  if (direction != Direction::Outgoing && backward_adjacency_) backward_adjacency_->append_edges_from(node, out);
}

std::optional<SharedText> LpgStore::edge_type(EdgeId id) const {
  std::shared_lock lock(edges_mutex_);
  const auto* v = visible_edge_locked(id, ReadView::at(current_epoch()));
  if (!v) return std::nullopt;
  std::shared_lock types_lock(id_to_edge_type_mutex_);
  if (v->data.type_id >= id_to_edge_type_.size()) return std::nullopt;
  return id_to_edge_type_[v->data.type_id];
}

// ---- Narrow reads. A record's type id always has a name (the id is taken from the dictionary
// before the record is made, and the dictionary never shrinks), so the edge forms below need not
// consult it except to return the name.

bool LpgStore::is_node_visible(NodeId id, const ReadView& view) const {
  std::shared_lock lock(nodes_mutex_);
  return visible_node_locked(id, view) != nullptr;
}

bool LpgStore::is_edge_visible(EdgeId id, const ReadView& view) const {
  std::shared_lock lock(edges_mutex_);
  return visible_edge_locked(id, view) != nullptr;
}

template <class K>
std::optional<Value> LpgStore::node_property_impl(NodeId id, const K& key, const ReadView& view) const {
  std::shared_lock lock(nodes_mutex_);
  if (!visible_node_locked(id, view)) return std::nullopt;
  return node_properties_.get(id, key);
}

template <class K>
std::optional<Value> LpgStore::edge_property_impl(EdgeId id, const K& key, const ReadView& view) const {
  std::shared_lock lock(edges_mutex_);
  if (!visible_edge_locked(id, view)) return std::nullopt;
  return edge_properties_.get(id, key);
}

std::optional<Value> LpgStore::node_property(NodeId id, std::string_view key, const ReadView& view) const {
  return node_property_impl(id, key, view);
}
std::optional<Value> LpgStore::node_property(NodeId id, const korvane_common::PropertyKey& key, const ReadView& view) const {
  return node_property_impl(id, key, view);
}
std::optional<Value> LpgStore::edge_property(EdgeId id, std::string_view key, const ReadView& view) const {
  return edge_property_impl(id, key, view);
}
std::optional<Value> LpgStore::edge_property(EdgeId id, const korvane_common::PropertyKey& key, const ReadView& view) const {
  return edge_property_impl(id, key, view);
}

std::optional<std::vector<SharedText>> LpgStore::node_labels(NodeId id, const ReadView& view) const {
  std::shared_lock lock(nodes_mutex_);
  const NodeSlot* slot = visible_node_locked(id, view);
  if (!slot) return std::nullopt;
  return label_names_of(slot->labels);
}

bool LpgStore::node_has_label(NodeId id, std::string_view label, const ReadView& view) const {
  std::shared_lock lock(nodes_mutex_);
  const NodeSlot* slot = visible_node_locked(id, view);
  if (!slot) return false;
  const std::optional<uint32_t> wanted = label_id(label);
  return wanted && std::find(slot->labels.begin(), slot->labels.end(), *wanted) != slot->labels.end();
}

std::optional<EdgeEnds> LpgStore::edge_ends(EdgeId id, const ReadView& view) const {
  std::shared_lock lock(edges_mutex_);
  const auto* v = visible_edge_locked(id, view);
  if (!v) return std::nullopt;
  std::shared_lock types_lock(id_to_edge_type_mutex_);
  if (v->data.type_id >= id_to_edge_type_.size()) return std::nullopt;
  return EdgeEnds{id_to_edge_type_[v->data.type_id], v->data.src, v->data.dst};
}

// ---- Batch reads for operators

size_t LpgStore::scan_nodes(NodeScanCursor& cursor, std::optional<uint32_t> label_id, const ReadView& view, size_t max,
                            std::vector<NodeId>& out) const {
  size_t appended = 0;
  if (max == 0) return 0;
  std::shared_lock lock(nodes_mutex_);
  const DenseIdSet* index = nullptr;
  if (label_id) {
    if (*label_id >= label_index_.size()) return 0;  // no node has ever carried the label
    index = &label_index_[*label_id];
  }
  if (!cursor.dense_done) {
    std::optional<uint64_t> resume;
    if (index) {
      resume = index->for_each_dense_from(cursor.next_id, [&](uint64_t id) {
        if (visible_node_locked(NodeId(id), view)) {
          out.emplace_back(id);
          ++appended;
        }
        return appended < max;
      });
    } else {
      resume = nodes_.for_each_dense_from(cursor.next_id, [&](uint64_t id, const NodeSlot& slot) {
        if (visible_in(&slot.chain, view)) {
          out.emplace_back(id);
          ++appended;
        }
        return appended < max;
      });
    }
    if (resume) {
      cursor.next_id = *resume;
      return appended;
    }
    cursor.dense_done = true;
  }
  if (!cursor.sparse_taken) {
    cursor.sparse_taken = true;
    if (index) {
      index->for_each_sparse([&](uint64_t id) { cursor.sparse.emplace_back(id); });
    } else {
      nodes_.for_each_sparse([&](uint64_t id, const NodeSlot&) { cursor.sparse.emplace_back(id); });
    }
  }
  while (appended < max && cursor.sparse_next < cursor.sparse.size()) {
    const NodeId id = cursor.sparse[cursor.sparse_next++];
    if (visible_node_locked(id, view)) {
      out.push_back(id);
      ++appended;
    }
  }
  return appended;
}

void LpgStore::node_property_each(std::span<const NodeId> ids, const korvane_common::PropertyKey& key,
                                  const ReadView& view, std::span<std::optional<Value>> out) const {
  std::shared_lock lock(nodes_mutex_);
  node_properties_.get_each(ids, key, out);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (out[i] && !visible_node_locked(ids[i], view)) out[i].reset();
  }
}

void LpgStore::edge_property_each(std::span<const EdgeId> ids, const korvane_common::PropertyKey& key,
                                  const ReadView& view, std::span<std::optional<Value>> out) const {
  std::shared_lock lock(edges_mutex_);
  edge_properties_.get_each(ids, key, out);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (out[i] && !visible_edge_locked(ids[i], view)) out[i].reset();
  }
}

void LpgStore::expandable_each(std::span<const AdjacencyPair> pairs, std::optional<uint32_t> type_id,
                               const ReadView& view, std::span<uint8_t> keep) const {
  // Edges and neighbours lie anywhere in their maps: each look-up's slot is requested a few
  // pairs ahead, so that the cache misses overlap instead of following one another.
  constexpr size_t kAhead = 8;
  {
    std::shared_lock lock(edges_mutex_);
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (i + kAhead < pairs.size()) edges_.prefetch(pairs[i + kAhead].second.value);
      const auto* v = visible_edge_locked(pairs[i].second, view);
      keep[i] = v && (!type_id || v->data.type_id == *type_id);
    }
  }
  std::shared_lock lock(nodes_mutex_);
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i + kAhead < pairs.size()) nodes_.prefetch(pairs[i + kAhead].first.value);
    if (keep[i] && !visible_node_locked(pairs[i].first, view)) keep[i] = 0;
  }
}

std::optional<uint32_t> LpgStore::edge_type_id_of(EdgeId id, const ReadView& view) const {
  std::shared_lock lock(edges_mutex_);
  const auto* v = visible_edge_locked(id, view);
  if (!v) return std::nullopt;
  return v->data.type_id;
}

std::optional<bool> LpgStore::node_has_label_id(NodeId id, uint32_t label_id, const ReadView& view) const {
  std::shared_lock lock(nodes_mutex_);
  const NodeSlot* slot = visible_node_locked(id, view);
  if (!slot) return std::nullopt;
  return std::find(slot->labels.begin(), slot->labels.end(), label_id) != slot->labels.end();
}

// ---- Inspection

std::optional<LpgStore::VersionInfo<NodeRecord>> LpgStore::node_version(NodeId id) const {
  std::shared_lock lock(nodes_mutex_);
  const NodeSlot* slot = nodes_.find(id.value);
  if (!slot || slot->chain.empty()) return std::nullopt;
  return slot->chain.front();
}

std::optional<LpgStore::VersionInfo<EdgeRecord>> LpgStore::edge_version(EdgeId id) const {
  std::shared_lock lock(edges_mutex_);
  const EdgeChain* chain = edges_.find(id.value);
  if (!chain || chain->empty()) return std::nullopt;
  return chain->front();
}

}  // namespace korvane_core
