// Construction, dictionaries, creation and reads of the store. Lock order: see lpg_store.hpp.
#include "core/graph/lpg/lpg_store.hpp"

#include <algorithm>
#include <bit>
#include <future>
#include <limits>
#include <mutex>

#include <boost/container/small_vector.hpp>

#include "common/utils/thread_start.hpp"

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
                            korvane_common::RwLock& list_mutex, NameList& list, std::string_view name) {
  {
    std::shared_lock lock(map_mutex);
    auto it = map.find(name);
    if (it != map.end()) return it->second;
  }
  std::unique_lock map_lock(map_mutex);
  std::unique_lock list_lock(list_mutex);
  auto it = map.find(name);
  if (it != map.end()) return it->second;
  SharedText text(name);
  const uint32_t id = list.push_back(text);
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


// The sorted label set of `ids` (repeats dropped), in O(k log k).
template <class Ids>
LabelSet sorted_set(Ids& ids) {
  std::sort(ids.begin(), ids.end());
  LabelSet set;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i == 0 || ids[i] != ids[i - 1]) set.push_back(ids[i]);
  }
  return set;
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
std::optional<SharedText> LpgStore::label_name(uint32_t id) const { return id_to_label_.get(id); }
size_t LpgStore::label_count() const { return id_to_label_.size(); }

std::optional<uint32_t> LpgStore::edge_type_id(std::string_view name) const {
  return find_name(edge_type_to_id_mutex_, edge_type_to_id_, name);
}
std::optional<SharedText> LpgStore::edge_type_name(uint32_t id) const {
  return id_to_edge_type_.get(id);
}
size_t LpgStore::edge_type_count() const { return id_to_edge_type_.size(); }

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

bool LpgStore::create_node_with_id_at(NodeId id, std::span<const std::string> labels, EpochId epoch) {
  if (!id.is_valid()) return false;
  boost::container::small_vector<std::string_view, 8> names(labels.begin(), labels.end());
  create_node_impl(id, names, epoch, TxId::SYSTEM);
  raise_counter(next_node_id_, id.value);
  return true;
}

bool LpgStore::create_node_with_props_at(NodeId id, std::span<const std::string_view> labels,
                                         std::span<MapEntry> properties, EpochId epoch, LabelSet& set) {
  if (!id.is_valid()) return false;
  create_node_impl(id, labels, epoch, TxId::SYSTEM, properties, &set);
  raise_counter(next_node_id_, id.value);
  return true;
}

NodeId LpgStore::create_node_impl(std::optional<NodeId> given, std::span<const std::string_view> labels, EpochId epoch,
                                  TxId tx, std::span<MapEntry> properties, LabelSet* set_out) {
  // The id comes first, so concurrent creations always get distinct ids.
  const NodeId id = given ? *given : NodeId(take_id(next_node_id_));
  if (!id.is_valid()) return NodeId::INVALID;

  // Version, label set and label index change in one hold of the node map's lock, so readers
  // see all three or none of them. Everything that can run out of memory comes before the stamp,
  // and a new node it fails for is taken out again: only dictionary entries stay.
  std::unique_lock lock(nodes_mutex_);
  catch_up_nodes_locked();
  nodes_created_.store(nodes_created_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  LabelSet set = resolve_labels_locked(labels);
  auto [slot, inserted] = nodes_.try_emplace(id.value);
  if (!inserted) {
    if (slot->exists()) ledger_.edge_source_hidden();  // its edges may lose their source
    // Replacing an earlier node under this id (replay of an id seen before): the id leaves the
    // index sets of its previous labels, so a label scan never returns a node under a label it
    // lacks.
    for (uint32_t old : slot->labels) {
      if (old < label_index_.size()) label_index_[old].erase(id.value);
    }
  }
  size_t indexed = 0;
  size_t props_count = 0;
  try {
    for (uint32_t label : set) {
      label_index_entry_locked(label).insert(id.value);
      ++indexed;
    }
    if (set_out) *set_out = set;
    if (!properties.empty()) props_count = node_properties_.set_all_and_count(id, properties);
  } catch (...) {
    if (inserted) {
      for (size_t i = 0; i < indexed; ++i) label_index_[set[static_cast<uint32_t>(i)]].erase(id.value);
      node_properties_.remove_all(id);
      nodes_.erase(id.value);
    }
    throw;
  }
  slot->labels = std::move(set);
  change_counted(node_count_, *slot, id.value, epoch, [&] {
    if (slot->flags & korvane_common::kStampDeleted) node_deleted_.erase(id.value);
    slot->stamp = korvane_common::VersionStamp{epoch, tx};
    slot->flags = korvane_common::kStampExists;
  });
  slot->label_count = clamp16(labels.size());
  slot->props_count = clamp16(props_count);
  return id;
}

void LpgStore::take_back_node(NodeId id) noexcept {
  {
    std::unique_lock lock(nodes_mutex_);
    catch_up_nodes_locked();
    NodeSlot* slot = nodes_.find(id.value);
    if (!slot || !slot->exists()) return;
    for (uint32_t label : slot->labels) {
      if (label < label_index_.size()) label_index_[label].erase(id.value);
    }
    change_counted(node_count_, *slot, id.value, korvane_common::kPendingEpoch, [&] { slot->flags = 0; });
    nodes_.erase(id.value);
  }
  node_properties_.remove_all(id);
}

void LpgStore::take_back_edge(EdgeId id) noexcept {
  NodeId src, dst;
  {
    std::unique_lock lock(edges_mutex_);
    catch_up_edges_locked();
    EdgeSlot* slot = edges_.find(id.value);
    if (!slot || !slot->exists()) return;
    src = slot->src;
    dst = slot->dst;
    change_counted(edge_count_, *slot, id.value, korvane_common::kPendingEpoch, [&] { slot->flags = 0; });
    edges_.erase(id.value);
  }
  forward_adjacency_.take_back(src, id);
  if (backward_adjacency_) backward_adjacency_->take_back(dst, id);
  edge_properties_.remove_all(id);
}

LpgStore::LabelSet LpgStore::resolve_labels_locked(std::span<const std::string_view> names) {
  if (names.empty()) return {};
  if (const LabelSet* known = recent_label_sets_.find(names)) return *known;

  // The names' ids (repeats kept until the set is made) and, for a short list, their dictionary
  // texts for the cache.
  boost::container::small_vector<uint32_t, 8> ids;
  ids.reserve(names.size());
  const bool remember = names.size() <= RecentLabelSets::kMaxNames;
  boost::container::small_vector<SharedText, RecentLabelSets::kMaxNames> texts;
  bool all_known = true;
  {
    // One look-up pass under a single shared hold; names seen for the first time are added below.
    std::shared_lock dict_lock(label_to_id_mutex_);
    for (std::string_view name : names) {
      auto it = label_to_id_.find(name);
      if (it == label_to_id_.end()) {
        all_known = false;
        break;
      }
      ids.push_back(it->second);
      if (remember) texts.push_back(it->first);
    }
  }
  if (!all_known) {
    // Some name is new: resolve them in order so that new names get ids in order of first use.
    ids.clear();
    texts.clear();
    for (std::string_view name : names) {
      ids.push_back(get_or_create_label_id(name));
      if (remember) {
        std::shared_lock dict_lock(label_to_id_mutex_);
        texts.push_back(label_to_id_.find(name)->first);
      }
    }
  }
  LabelSet set = sorted_set(ids);
  if (remember) recent_label_sets_.remember(texts, set);
  return set;
}

uint32_t LpgStore::edge_type_id_locked(std::string_view name) {
  // Bulk loads create edge after edge of one type: the last type resolved is kept at hand.
  if (recent_edge_type_.first && recent_edge_type_.first->text() == name) return recent_edge_type_.second;
  const uint32_t id = get_or_create_edge_type_id(name);
  recent_edge_type_ = {id_to_edge_type_.find(id), id};
  return id;
}

LpgStore::LabelMembers& LpgStore::label_index_entry_locked(uint32_t label) {
  while (label_index_.size() <= label) label_index_.emplace_back(&nodes_created_);
  return label_index_[label];
}

NodeId LpgStore::reserve_node_id() { return NodeId(take_id(next_node_id_)); }
EdgeId LpgStore::reserve_edge_id() { return EdgeId(take_id(next_edge_id_)); }

void LpgStore::raise_id_floors(uint64_t next_node, uint64_t next_edge) {
  if (next_node > 0) raise_counter(next_node_id_, next_node - 1);
  if (next_edge > 0) raise_counter(next_edge_id_, next_edge - 1);
}

EdgeId LpgStore::create_edge_versioned(NodeId src, NodeId dst, std::string_view edge_type, EpochId epoch, TxId tx) {
  return create_edge_impl(std::nullopt, src, dst, edge_type, epoch, tx);
}

bool LpgStore::create_edge_with_id(EdgeId id, NodeId src, NodeId dst, std::string_view edge_type) {
  return create_edge_with_id_at(id, src, dst, edge_type, current_epoch());
}

bool LpgStore::create_edge_with_id_at(EdgeId id, NodeId src, NodeId dst, std::string_view edge_type, EpochId epoch) {
  return create_edge_with_props_at(id, src, dst, edge_type, {}, epoch);
}

bool LpgStore::create_edge_with_props_at(EdgeId id, NodeId src, NodeId dst, std::string_view edge_type,
                                         std::span<MapEntry> properties, EpochId epoch) {
  if (!id.is_valid()) return false;  // as for nodes: INVALID would wrap the counter
  create_edge_impl(id, src, dst, edge_type, epoch, TxId::SYSTEM, properties);
  raise_counter(next_edge_id_, id.value);
  return true;
}

void LpgStore::create_edges_at(std::span<const AdjacencyLoad> edges, std::span<const uint32_t> types, EpochId epoch,
                               std::span<const korvane_common::PropertyKey> keys,
                               std::span<EdgePropertyStorage::LoadValue> properties) {
  if (edges.empty()) return;
  // The edge slots, the two adjacency indexes and the edge properties are separate structures,
  // each under its own lock: the others are built on threads of their own meanwhile, each
  // exactly as it would be in turn (one thread writes to each). Without a thread, the work is
  // done here.
  auto meanwhile = [](auto work) { return korvane_common::run_meanwhile(work); };
  std::future<void> forward = meanwhile([&] { forward_adjacency_.add_edges(edges, false); });
  std::future<void> backward;
  if (backward_adjacency_) backward = meanwhile([&] { backward_adjacency_->add_edges(edges, true); });
  std::future<void> written;
  if (!properties.empty()) written = meanwhile([&] { edge_properties_.set_each(keys, properties); });
  ledger_.edge_created_at(epoch);
  {
    std::unique_lock lock(edges_mutex_);
    catch_up_edges_locked();
    for (size_t i = 0; i < edges.size(); ++i) {
      const AdjacencyLoad& e = edges[i];
      edges_created_.store(edges_created_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      EdgeSlot* slot = edges_.try_emplace(e.edge).first;
      change_counted(edge_count_, *slot, e.edge, epoch, [&] {
        if (slot->flags & korvane_common::kStampDeleted) edge_deleted_.erase(e.edge);
        *slot = EdgeSlot{korvane_common::VersionStamp{epoch, TxId::SYSTEM}, NodeId(e.src), NodeId(e.dst), types[i],
                         korvane_common::kStampExists};
      });
      raise_counter(next_edge_id_, e.edge);
    }
  }
  if (forward.valid()) forward.get();
  if (backward.valid()) backward.get();
  if (written.valid()) written.get();
}

void LpgStore::reserve_adjacency(std::span<const uint64_t> nodes, std::span<const uint32_t> out,
                                 std::span<const uint32_t> in) {
  forward_adjacency_.reserve(nodes, out);
  if (backward_adjacency_) backward_adjacency_->reserve(nodes, in);
}

EdgeId LpgStore::create_edge_impl(std::optional<EdgeId> given, NodeId src, NodeId dst, std::string_view edge_type,
                                  EpochId epoch, TxId tx, std::span<MapEntry> properties) {
  const EdgeId id = given ? *given : EdgeId(take_id(next_edge_id_));
  if (!id.is_valid()) return EdgeId::INVALID;
  if (epoch == korvane_common::kPendingEpoch) {
    ledger_.edge_created_pending();  // commit gives the edge its epoch, rollback removes it
  } else {
    ledger_.edge_created_at(epoch);
  }
  {
    // Everything that can run out of memory comes before the stamp: the slot, the properties,
    // and the room in both adjacency lists (taken while this lock is held, which comes before the
    // indexes' in the order). A new edge it fails for is taken out again; a reader walking the
    // lists meanwhile finds an edge it cannot see yet.
    std::unique_lock lock(edges_mutex_);
    catch_up_edges_locked();
    edges_created_.store(edges_created_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    const uint32_t type_id = edge_type_id_locked(edge_type);
    auto [slot, inserted] = edges_.try_emplace(id.value);
    try {
      if (!properties.empty()) edge_properties_.set_all_and_count(id, properties);
      ChunkedAdjacency::add_edge_both(forward_adjacency_, backward_adjacency_.get(), src, dst, id);
    } catch (...) {
      if (inserted) {
        edge_properties_.remove_all(id);
        edges_.erase(id.value);
      }
      if (epoch == korvane_common::kPendingEpoch) ledger_.edge_changes_settled(1);  // never listed
      throw;
    }
    change_counted(edge_count_, *slot, id.value, epoch, [&] {
      if (slot->flags & korvane_common::kStampDeleted) edge_deleted_.erase(id.value);
      *slot = EdgeSlot{korvane_common::VersionStamp{epoch, tx}, src, dst, type_id, korvane_common::kStampExists};
    });
  }
  note_edge_source(src, dst, epoch, tx);
  return id;
}

// ---- Visible-element counts

namespace {
// One walk of the map at epoch e, counting at the staged epoch too (UINT64_MAX: none staged).
template <class Map, class Visible, class Deleted>
VisibleCount::Recount recount(const Map& map, EpochId epoch, uint64_t staged, Visible&& visible, Deleted&& deleted_epoch) {
  VisibleCount::Recount r;
  map.for_each([&](uint64_t id, const auto& slot) {
    if (!slot.exists()) return;
    r.now += visible(slot, id, ReadView::at(epoch));
    if (staged != UINT64_MAX) r.staged += visible(slot, id, ReadView::at(EpochId(staged)));
    if (slot.stamp.created_epoch > epoch) r.ahead = std::min(r.ahead, slot.stamp.created_epoch.value);
    if (const auto* d = deleted_epoch(slot, id); d && d->epoch > epoch) r.ahead = std::min(r.ahead, d->epoch.value);
  });
  return r;
}
}  // namespace

void LpgStore::catch_up_nodes_locked() const {
  node_count_.catch_up(current_epoch(), [&](EpochId e, uint64_t staged) {
    return recount(
        nodes_, e, staged, [&](const NodeSlot& s, uint64_t id, const ReadView& v) { return visible(s, id, v); },
        [&](const NodeSlot& s, uint64_t id) { return deleted_epoch(node_deleted_, s.flags, id); });
  });
}

void LpgStore::catch_up_edges_locked() const {
  edge_count_.catch_up(current_epoch(), [&](EpochId e, uint64_t staged) {
    return recount(
        edges_, e, staged, [&](const EdgeSlot& s, uint64_t id, const ReadView& v) { return visible(s, id, v); },
        [&](const EdgeSlot& s, uint64_t id) { return deleted_epoch(edge_deleted_, s.flags, id); });
  });
}

void LpgStore::catch_up_nodes() const {
  std::unique_lock lock(nodes_mutex_);
  catch_up_nodes_locked();
}

void LpgStore::catch_up_edges() const {
  std::unique_lock lock(edges_mutex_);
  catch_up_edges_locked();
}

// ---- Visibility

bool LpgStore::visible_by_stamps(const NodeSlot& slot, uint64_t id, const ReadView& view) const {
  return slot.stamp.visible(slot.flags, deleted_epoch(node_deleted_, slot.flags, id), view) &&
         !contended_by(node_contenders_, slot.flags, id, view);
}
bool LpgStore::visible_by_stamps(const EdgeSlot& slot, uint64_t id, const ReadView& view) const {
  return slot.stamp.visible(slot.flags, deleted_epoch(edge_deleted_, slot.flags, id), view) &&
         !contended_by(edge_contenders_, slot.flags, id, view);
}

LpgStore::NodeSlot* LpgStore::visible_node_locked(NodeId id, const ReadView& view) {
  return const_cast<NodeSlot*>(std::as_const(*this).visible_node_locked(id, view));
}

// ---- Full reads

std::optional<Node> LpgStore::get_node(NodeId id, const ReadView& view) const {
  Node node;
  node.id = id;
  auto seq = node.properties.extract_sequence();
  if (!read_node(id, view, node.labels, seq)) return std::nullopt;
  node.properties.adopt_sequence(boost::container::ordered_unique_range, std::move(seq));
  return node;
}

std::optional<Edge> LpgStore::get_edge(EdgeId id, const ReadView& view) const {
  Edge edge;
  EdgeEnds ends;
  auto seq = edge.properties.extract_sequence();
  if (!read_edge(id, view, ends, seq)) return std::nullopt;
  edge.properties.adopt_sequence(boost::container::ordered_unique_range, std::move(seq));
  edge.id = id;
  edge.edge_type = std::move(ends.edge_type);
  edge.src = ends.src;
  edge.dst = ends.dst;
  return edge;
}

std::vector<NodeId> LpgStore::node_ids() const { return node_ids(ReadView::at(current_epoch())); }

std::vector<NodeId> LpgStore::node_ids(const ReadView& view) const {
  std::vector<NodeId> ids;
  std::shared_lock lock(nodes_mutex_);
  ids.reserve(node_count_.count());  // a hint (node_count may lock)
  nodes_.for_each([&](uint64_t id, const NodeSlot& slot) {
    if (visible(slot, id, view)) ids.emplace_back(id);
  });
  return ids;
}

DenseIdSet LpgStore::visible_edge_ids(const ReadView& view) const {
  DenseIdSet ids(&edges_created_);
  std::shared_lock lock(edges_mutex_);
  edges_.for_each([&](uint64_t id, const EdgeSlot& slot) {
    if (visible(slot, id, view)) ids.insert(id);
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
    const LabelMembers& set = label_index_[*label_id];
    ids.reserve(set.size());
    set.for_each([&](uint64_t id) { ids.emplace_back(id); });
  }
  return ids;
}

size_t LpgStore::nodes_with_label_count(std::string_view label) const {
  const std::optional<uint32_t> label_id = this->label_id(label);
  if (!label_id) return 0;
  std::shared_lock lock(nodes_mutex_);
  return *label_id < label_index_.size() ? label_index_[*label_id].size() : 0;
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
  const EdgeSlot* slot = visible_edge_locked(id, ReadView::at(current_epoch()));
  if (!slot) return std::nullopt;
  return id_to_edge_type_.get(slot->type_id);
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
  std::vector<SharedText> names;
  names.reserve(slot->labels.size());
  append_label_names_locked(slot->labels, names);
  return names;
}

bool LpgStore::node_has_label(NodeId id, std::string_view label, const ReadView& view) const {
  std::shared_lock lock(nodes_mutex_);
  const NodeSlot* slot = visible_node_locked(id, view);
  if (!slot) return false;
  const std::optional<uint32_t> wanted = label_id(label);
  return wanted && std::binary_search(slot->labels.begin(), slot->labels.end(), *wanted);
}

std::optional<EdgeEnds> LpgStore::edge_ends(EdgeId id, const ReadView& view) const {
  std::shared_lock lock(edges_mutex_);
  const EdgeSlot* slot = visible_edge_locked(id, view);
  if (!slot) return std::nullopt;
  const SharedText* type = id_to_edge_type_.find(slot->type_id);
  if (!type) return std::nullopt;
  return EdgeEnds{*type, slot->src, slot->dst};
}

// ---- Batch reads for operators

size_t LpgStore::scan_nodes(NodeScanCursor& cursor, std::optional<uint32_t> label_id, const ReadView& view, size_t max,
                            std::vector<NodeId>& out) const {
  size_t appended = 0;
  if (max == 0) return 0;
  catch_up_nodes_for_reads();
  std::shared_lock lock(nodes_mutex_);
  const LabelMembers* index = nullptr;
  if (label_id) {
    if (*label_id >= label_index_.size()) return 0;  // no node has ever carried the label
    index = &label_index_[*label_id];
  }
  if (!cursor.dense_done) {
    // Each id is written into room made ahead and counted when it is kept, rather than pushed
    // one by one; the room grows by doubling, so a large max costs only what is kept.
    const size_t base = out.size();
    size_t room_size = std::min<size_t>(max, 8192);
    out.resize(base + room_size);
    NodeId* room = out.data() + base;
    auto put = [&](uint64_t id, bool keep) __attribute__((always_inline)) {
      room[appended] = NodeId(id);
      appended += keep;
      if (appended == room_size && appended < max) {
        room_size = std::min<size_t>(max, 2 * room_size);
        out.resize(base + room_size);
        room = out.data() + base;
      }
      return appended < max;
    };
    std::optional<uint64_t> resume;
    if (index && nodes_.sparse_size() == 0 && all_nodes_visible_locked(view)) {
      // A stored node is visible and every stored node has its presence bit in the node map's
      // segments: the members are those of the index's words and the node map's, 64 ids at a time.
      resume = index->for_each_dense_word_from(cursor.next_id, [&](uint64_t word, uint64_t bits) -> std::optional<uint64_t> {
        bits &= nodes_.dense_word(word);
        // A word of 64 members, the usual one of a label most nodes carry, is written whole
        // where it leaves room (so the count stays short of max, which the room never passes),
        // as put would leave them.
        if (bits == ~uint64_t{0} && appended + 64 < room_size) {
          for (uint64_t j = 0; j < 64; ++j) room[appended + j] = NodeId(word + j);
          appended += 64;
          return std::nullopt;
        }
        for (; bits != 0; bits &= bits - 1) {
          const uint64_t id = word + static_cast<uint64_t>(std::countr_zero(bits));
          if (!put(id, true)) return id + 1;
        }
        return std::nullopt;
      });
    } else if (index && all_nodes_visible_locked(view)) {
      // A stored node is visible: the index's members that are stored, by presence bit alone.
      resume = index->for_each_dense_from(cursor.next_id, [&](uint64_t id) { return put(id, nodes_.contains(id)); });
    } else if (index) {
      resume = index->for_each_dense_from(cursor.next_id,
                                          [&](uint64_t id) { return put(id, visible_node_locked(NodeId(id), view)); });
    } else {
      resume = nodes_.for_each_dense_from(cursor.next_id,
                                          [&](uint64_t id, const NodeSlot& slot) { return put(id, visible(slot, id, view)); });
    }
    out.resize(base + appended);
    if (dense_part_paused(cursor, resume, index)) return appended;
  }
  return walk_sparse_locked(cursor, max, appended, [&](NodeId id) -> size_t {
    if (!visible_node_locked(id, view)) return 0;
    out.push_back(id);
    return 1;
  });
}

void LpgStore::take_sparse_locked(NodeScanCursor& cursor, const LabelMembers* index) const {
  if (cursor.sparse_taken) return;
  cursor.sparse_taken = true;
  if (index) {
    index->for_each_sparse([&](uint64_t id) { cursor.sparse.emplace_back(id); });
  } else {
    nodes_.for_each_sparse([&](uint64_t id, const NodeSlot&) { cursor.sparse.emplace_back(id); });
  }
}

void LpgStore::node_property_each(std::span<const NodeId> ids, const korvane_common::PropertyKey& key,
                                  const ReadView& view, std::span<std::optional<Value>> out) const {
  node_property_visit_each(ids, key, view, [&](size_t i, const Value* v) {
    if (v) {
      out[i] = *v;
    } else {
      out[i].reset();
    }
  });
}

namespace {

// Whether the 64 ids are id, id + 1, ..., id + 63.
bool whole_word(std::span<const NodeId> ids) {
  const uint64_t first = ids[0].value;
  uint64_t off = 0;
  for (size_t j = 0; j < 64; ++j) off |= ids[j].value ^ (first + j);
  return off == 0;
}

}  // namespace

korvane_common::Value::Tag LpgStore::node_property_words(std::span<const NodeId> ids,
                                                         const korvane_common::PropertyKey& key, const ReadView& view,
                                                         std::span<uint64_t> out) const {
  catch_up_nodes_for_reads();
  std::shared_lock lock(nodes_mutex_);
  NodeSeenLocked seen(*this, view);
  // With every stored node visible and all of them in the map's segments, a node is seen when
  // its presence bit is set.
  const bool by_presence = all_nodes_visible_locked(view) && nodes_.sparse_size() == 0;
  // The kind is the copy's under the same hold of the lock as its words.
  return node_properties_.visit_column_typed(
      key, [&](const AdaptiveIdMap<Value>*, const NumericColumn* numbers) -> Value::Tag {
        if (!numbers) return Value::Tag::Null;
        // Ids of a scan's batch come in order: the words and the presence bits of each 64 ids
        // are looked up once.
        uint64_t base = ~uint64_t{0}, present = 0;
        const uint64_t* words = nullptr;
        for (size_t i = 0; i < ids.size(); ++i) {
          const uint64_t id = ids[i].value;
          // A scan's batch of a label every node carries holds whole words of 64 ids in order:
          // those are copied under their presence bits in a loop the compiler widens.
          if (by_presence && (id & 63) == 0 && ids.size() - i >= 64 && whole_word(ids.subspan(i, 64))) {
            const uint64_t* from = numbers->words_at(id);
            const uint64_t bits = nodes_.dense_word(id);
            uint64_t* to = out.data() + i;
            if (from) {
              for (size_t j = 0; j < 64; ++j) to[j] = (bits >> j) & 1 ? from[j] : 0;
            } else {
              std::fill_n(to, 64, uint64_t{0});
            }
            i += 63;
            continue;
          }
          if ((id & ~uint64_t{63}) != base) {
            base = id & ~uint64_t{63};
            words = numbers->words_at(base);
            present = by_presence ? nodes_.dense_word(base) : 0;
          }
          const uint64_t word = words ? words[id & 63] : 0;
          const bool visible = by_presence ? (present >> (id & 63)) & 1 : seen(id);
          out[i] = word != 0 && visible ? word : 0;
        }
        return numbers->kind();
      });
}

bool LpgStore::all_nodes_visible_locked(const ReadView& view) const {
  // The count is of the versions visible at the store's epoch to a reader outside transactions,
  // exact unless behind; every slot counted means no slot holds a discarded version, a pending
  // creation, a deletion reached or a creation after the epoch. A transaction's view may differ
  // from that reader's only by deletions (its own pending ones, or ones it contends), so it
  // qualifies while no slot carries a deletion stamp at all. No slot changes while the lock is
  // held, and a later epoch changes nothing a view at this one sees.
  const EpochId now = current_epoch();
  if (view.epoch != now || node_count_.behind(now) || node_count_.count() != nodes_.size()) return false;
  const bool outside = !view.tx || *view.tx == TxId::SYSTEM;
  return outside || (node_deleted_.empty() && node_contenders_.empty());
}

void LpgStore::edge_property_each(std::span<const EdgeId> ids, const korvane_common::PropertyKey& key,
                                  const ReadView& view, std::span<std::optional<Value>> out) const {
  std::shared_lock lock(edges_mutex_);
  edge_properties_.get_each(ids, key, out);
  // No edge changes while the lock is held: when every stored edge is visible to the view, an
  // edge's presence bit answers without its slot being read.
  const bool every_edge_visible = all_edges_visible_locked(view);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!out[i]) continue;
    if (every_edge_visible ? !edges_.contains(ids[i].value) : !visible_edge_locked(ids[i], view)) out[i].reset();
  }
}

bool LpgStore::all_edges_visible_locked(const ReadView& view) const {
  // A slot with no visible version means a discarded version, a pending change, a deletion not
  // reclaimed yet or a creation after the view's epoch, and listed_edges_visible rules out all four.
  return listed_edges_visible(view);
}

void LpgStore::expandable_each(std::span<const AdjacencyPair> pairs, std::optional<uint32_t> type_id,
                               const ReadView& view, std::span<uint8_t> keep,
                               std::optional<uint32_t> neighbour_label_id) const {
  // Edges and neighbours lie anywhere in their maps: each look-up's slot is requested a few
  // pairs ahead, so that the cache misses overlap instead of following one another.
  constexpr size_t kAhead = 8;
  {
    std::shared_lock lock(edges_mutex_);
    // With every stored edge visible, and the wanted type (if any) the only one the dictionary
    // holds, an edge may be followed exactly when it is stored: its presence bit says so, and
    // the slots, scattered over the whole map, are not read at all.
    const bool every_type = !type_id || (*type_id == 0 && id_to_edge_type_.size() == 1);
    if (every_type && all_edges_visible_locked(view)) {
      // A presence test is a few instructions: it takes requests further ahead to cover a miss.
      constexpr size_t kPresenceAhead = 32;
      for (size_t i = 0; i < pairs.size(); ++i) {
        if (i + kPresenceAhead < pairs.size()) edges_.prefetch_presence(pairs[i + kPresenceAhead].second.value);
        keep[i] = edges_.contains(pairs[i].second.value);
      }
    } else {
      for (size_t i = 0; i < pairs.size(); ++i) {
        if (i + kAhead < pairs.size()) edges_.prefetch(pairs[i + kAhead].second.value);
        const EdgeSlot* slot = visible_edge_locked(pairs[i].second, view);
        keep[i] = slot && (!type_id || slot->type_id == *type_id);
      }
    }
  }
  // With every listed edge out of a node the view sees, both ends of each (with the backward
  // index, deletions and creations are checked at either end), a followed entry's neighbour is
  // seen too, and only a label test needs its slot.
  if (backward_adjacency_ && !neighbour_label_id && listed_edges_whole(view)) return;
  std::shared_lock lock(nodes_mutex_);
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i + kAhead < pairs.size()) nodes_.prefetch(pairs[i + kAhead].first.value);
    if (!keep[i]) continue;
    const NodeSlot* slot = visible_node_locked(pairs[i].first, view);
    keep[i] = slot && (!neighbour_label_id ||
                       std::binary_search(slot->labels.begin(), slot->labels.end(), *neighbour_label_id));
  }
}

void LpgStore::node_has_label_each(std::span<const NodeId> ids, uint32_t label_id, const ReadView& view,
                                   std::span<uint8_t> out) const {
  constexpr size_t kAhead = 8;  // as in expandable_each
  std::shared_lock lock(nodes_mutex_);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i + kAhead < ids.size()) nodes_.prefetch(ids[i + kAhead].value);
    const NodeSlot* slot = visible_node_locked(ids[i], view);
    out[i] = slot && std::binary_search(slot->labels.begin(), slot->labels.end(), label_id);
  }
}

std::optional<uint32_t> LpgStore::edge_type_id_of(EdgeId id, const ReadView& view) const {
  std::shared_lock lock(edges_mutex_);
  const EdgeSlot* slot = visible_edge_locked(id, view);
  if (!slot) return std::nullopt;
  return slot->type_id;
}

std::optional<bool> LpgStore::node_has_label_id(NodeId id, uint32_t label_id, const ReadView& view) const {
  std::shared_lock lock(nodes_mutex_);
  const NodeSlot* slot = visible_node_locked(id, view);
  if (!slot) return std::nullopt;
  return std::binary_search(slot->labels.begin(), slot->labels.end(), label_id);
}

// ---- Inspection

std::optional<LpgStore::VersionInfo<NodeRecord>> LpgStore::node_version(NodeId id) const {
  std::shared_lock lock(nodes_mutex_);
  const NodeSlot* slot = nodes_.find(id.value);
  if (!slot || !slot->exists()) return std::nullopt;
  return slot->stamp.info(slot->flags, deleted_epoch(node_deleted_, slot->flags, id.value),
                          NodeRecord{id, slot->stamp.created_epoch, slot->label_count, slot->props_count, 0});
}

std::optional<LpgStore::VersionInfo<EdgeRecord>> LpgStore::edge_version(EdgeId id) const {
  std::shared_lock lock(edges_mutex_);
  const EdgeSlot* slot = edges_.find(id.value);
  if (!slot || !slot->exists()) return std::nullopt;
  return slot->stamp.info(slot->flags, deleted_epoch(edge_deleted_, slot->flags, id.value),
                          EdgeRecord{id, slot->src, slot->dst, slot->type_id, 0, slot->stamp.created_epoch});
}

}  // namespace korvane_core
