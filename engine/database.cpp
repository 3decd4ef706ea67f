#include "engine/database.hpp"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <new>
#include <system_error>
#include <thread>

#include <boost/container/small_vector.hpp>

#include "adapters/storage/wal/graph_image.hpp"
#include "adapters/storage/wal/wal_recovery.hpp"
#include "common/utils/log.hpp"
#include "common/utils/overload.hpp"
#include "common/utils/thread_start.hpp"
#include "core/index/dense_id_set.hpp"
#include "engine/query_writer.hpp"
#include "engine/session.hpp"

namespace korvane_engine {

using korvane_adapters::DurabilityMode;
namespace posix = korvane_adapters::posix;
using korvane_adapters::WalManager;
using korvane_adapters::WalRecord;
using korvane_adapters::WalRecovery;
using korvane_common::EdgeId;
using korvane_common::EpochId;
using korvane_common::Error;
using korvane_common::fail;
using korvane_common::LogLevel;
using korvane_common::MapEntry;
using korvane_common::Overload;
using korvane_common::NodeId;
using korvane_common::ReadView;
using korvane_common::Result;
using korvane_common::Status;
using korvane_common::TxId;
using korvane_common::Value;
using korvane_core::AdjacencyPair;
using korvane_core::Direction;
using korvane_core::LabelNames;
using korvane_core::LpgStore;

uint64_t Config::default_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

namespace {

// Applies recovered records to the store. A change names an element the way the direct write
// that logged it did, so replay checks the same: a property change of an element that is not
// there, or an edge whose ends are not there, is skipped (counted, and reported once) instead
// of leaving an orphan value that a later element of that id would inherit. Only a damaged or
// crafted log holds such records. Markers change nothing.
class Replayer {
 public:
  explicit Replayer(LpgStore& store) : store_(store), view_(ReadView::at(store.current_epoch())) {}

  void apply(WalRecord& record) {
    const EpochId epoch = store_.current_epoch();
    std::visit(Overload{
                   [&](WalRecord::CreateNode& r) {
                     if (store_.create_node_with_id(r.id, r.labels)) live_nodes_.insert(r.id.value); else ++skipped_;
                   },
                   [&](WalRecord::DeleteNode& r) {
                     store_.delete_node_at_epoch(r.id, epoch);
                     live_nodes_.erase(r.id.value);
                   },
                   [&](WalRecord::CreateEdge& r) {
                     if (!node(r.src) || !node(r.dst) || !store_.create_edge_with_id(r.id, r.src, r.dst, r.edge_type))
                       ++skipped_;
                   },
                   [&](WalRecord::DeleteEdge& r) { store_.delete_edge_at_epoch(r.id, epoch); },
                   [&](WalRecord::SetNodeProperty& r) {
                     if (node(r.id)) store_.set_node_property(r.id, r.key, std::move(r.value)); else ++skipped_;
                   },
                   [&](WalRecord::SetEdgeProperty& r) {
                     if (edge(r.id)) store_.set_edge_property(r.id, r.key, std::move(r.value)); else ++skipped_;
                   },
                   [&](WalRecord::RemoveNodeProperty& r) {
                     if (node(r.id)) store_.remove_node_property(r.id, r.key); else ++skipped_;
                   },
                   [&](WalRecord::RemoveEdgeProperty& r) {
                     if (edge(r.id)) store_.remove_edge_property(r.id, r.key); else ++skipped_;
                   },
                   [&](WalRecord::AddLabel& r) {
                     if (node(r.id)) store_.add_label(r.id, r.label); else ++skipped_;
                   },
                   [&](WalRecord::RemoveLabel& r) {
                     if (node(r.id)) store_.remove_label(r.id, r.label); else ++skipped_;
                   },
                   [](WalRecord::Commit&) {},
                   [](WalRecord::Abort&) {},
                   [](WalRecord::Checkpoint&) {},
                   [](WalRecord::FileStart&) {},
               },
               record.v);
  }

  // A node that the graph image held, which later records may name.
  void node_loaded(uint64_t id) { live_nodes_.insert(id); }

  void report() const {
    if (skipped_ == 0) return;
    korvane_common::log_event(LogLevel::Warn, "Skipped " + std::to_string(skipped_) +
                                                  " replayed WAL records naming a node or edge that does not exist");
  }

 private:
  // The nodes replayed so far and not deleted: what is_node_visible answers at the store's epoch
  // during replay, without a look at the node's version chain (two per edge record).
  bool node(NodeId id) const { return live_nodes_.contains(id.value); }
  bool edge(EdgeId id) const { return store_.is_edge_visible(id, view_); }

  LpgStore& store_;
  const ReadView view_;
  korvane_core::DenseIdSet live_nodes_;
  uint64_t skipped_ = 0;
};

// Hands a graph image to the store: each node with its labels and properties, then each edge,
// at the store's epoch and under their own ids (the image checked that edge ends are nodes).
class ImageLoader final : public korvane_adapters::GraphImageVisitor {
 public:
  ImageLoader(LpgStore& store, Replayer& replayer, const std::atomic<bool>* given_up)
      : store_(store), replayer_(replayer), given_up_(given_up) {}

  bool given_up() const override { return given_up_ && given_up_->load(); }

  Status begin(const korvane_adapters::GraphImageInfo& info) override {
    epoch_ = store_.current_epoch();
    // Copied: the store's thread reads the names of a batch after the reader that holds info
    // may have ended (an image found damaged past that batch).
    label_names_.assign(info.labels.begin(), info.labels.end());
    labels_.assign(label_names_.begin(), label_names_.end());
    type_ids_.clear();
    for (const std::string& t : info.edge_types) type_ids_.push_back(store_.get_or_create_edge_type_id(t));
    // Each batch costs the adjacency a pass over every node's room besides its edges: a batch
    // holds about as many edges as there are nodes, within bounds.
    edge_batch_ = static_cast<size_t>(std::clamp<uint64_t>(info.node_count, kMinEdgeBatch, kMaxEdgeBatch));
    edges_.reserve(static_cast<size_t>(std::min<uint64_t>(info.edge_count, edge_batch_)));
    edge_types_.reserve(edges_.capacity());
    keys_.clear();
    keys_.reserve(info.keys.size());
    for (const std::string& k : info.keys) keys_.emplace_back(k);
    return {};
  }

  void node(uint64_t id, std::span<const uint32_t> labels, std::span<korvane_adapters::ImageProperty> props) override {
    for (uint32_t l : labels) node_labels_.push_back(labels_[l]);
    for (auto& p : props) node_properties_.emplace_back(keys_[p.key], std::move(p.value));
    nodes_.push_back({id, node_labels_.size(), node_properties_.size()});
    replayer_.node_loaded(id);
    if (nodes_.size() == kNodeBatch) flush_nodes();
  }

  void edge(uint64_t id, uint64_t src, uint64_t dst, uint32_t type,
            std::span<korvane_adapters::ImageProperty> props) override {
    if (!nodes_.empty()) flush_nodes();
    for (auto& p : props) properties_.push_back({EdgeId(id), p.key, std::move(p.value)});
    edges_.push_back({src, dst, id});
    edge_types_.push_back(type_ids_[type]);
    if (edges_.size() == edge_batch_) flush();
  }

  // Each adjacency list's room, given once, so that no batch of edges moves a list.
  void degrees(std::span<const uint64_t> nodes, std::span<const uint32_t> out, std::span<const uint32_t> in) override {
    flush_nodes();  // the adjacency is given its room while the last nodes go in
    store_.reserve_adjacency(nodes, out, in);
  }

  // Hands the edges not yet handed on to the store, and waits until the store has them all.
  void finish() {
    flush_nodes();
    flush();
    if (storing_.valid()) storing_.get();
  }

 private:
  // What was decoded goes to the store on a thread of its own while the next batch is decoded;
  // one batch at a time, so the store gets the nodes, then the edges, in the image's order.
  void store_meanwhile(std::function<void()> work) { storing_ = korvane_common::run_meanwhile(std::move(work)); }

  // The batch decoded becomes the one to store; the next is decoded into the other's room.
  template <class V>
  static void hand_over(V& decoded, V& stored) {
    std::swap(decoded, stored);
    decoded.clear();
  }

  void flush_nodes() {
    if (storing_.valid()) storing_.get();
    if (nodes_.empty()) return;
    hand_over(nodes_, stored_nodes_);
    hand_over(node_labels_, stored_node_labels_);
    hand_over(node_properties_, stored_node_properties_);
    store_meanwhile([this] {
      size_t labels = 0, properties = 0, stored = 0;
      for (const PendingNode& n : stored_nodes_) {
        // A graph given up is not wanted whole: the batch need not be finished.
        if ((++stored & 0x3ff) == 0 && given_up()) return;
        store_.create_node_with_props_at(
            NodeId(n.id), std::span<const std::string_view>(stored_node_labels_).subspan(labels, n.labels_end - labels),
            std::span<MapEntry>(stored_node_properties_).subspan(properties, n.properties_end - properties), epoch_, set_);
        labels = n.labels_end;
        properties = n.properties_end;
      }
    });
  }

  // The edges decoded so far (the store's own threads build the adjacency meanwhile).
  void flush() {
    if (storing_.valid()) storing_.get();
    if (edges_.empty()) return;
    hand_over(edges_, stored_edges_);
    hand_over(edge_types_, stored_types_);
    hand_over(properties_, stored_properties_);
    store_meanwhile([this] { store_.create_edges_at(stored_edges_, stored_types_, epoch_, keys_, stored_properties_); });
  }

  // Edges go to the store in batches of between these many: each batch rewrites the adjacency
  // segments it reaches once, and a small graph is stored in a few batches while it is decoded.
  static constexpr uint64_t kMinEdgeBatch = uint64_t{1} << 17, kMaxEdgeBatch = uint64_t{1} << 20;

  // Nodes go to the store in batches of this many.
  static constexpr size_t kNodeBatch = size_t{1} << 16;
  // A node of a batch: its labels and properties end where it says in the batch's lists.
  struct PendingNode {
    uint64_t id;
    size_t labels_end;
    size_t properties_end;
  };

  LpgStore& store_;
  Replayer& replayer_;
  const std::atomic<bool>* given_up_;
  EpochId epoch_{};
  size_t edge_batch_ = kMinEdgeBatch;
  std::vector<std::string> label_names_;
  std::vector<std::string_view> labels_;  // into label_names_
  std::vector<uint32_t> type_ids_;
  std::vector<korvane_common::PropertyKey> keys_;
  std::vector<korvane_core::AdjacencyLoad> edges_;
  std::vector<uint32_t> edge_types_;
  std::vector<korvane_core::EdgePropertyStorage::LoadValue> properties_;
  // The batch the store is given meanwhile (storing_).
  std::vector<korvane_core::AdjacencyLoad> stored_edges_;
  std::vector<uint32_t> stored_types_;
  std::vector<korvane_core::EdgePropertyStorage::LoadValue> stored_properties_;
  std::vector<PendingNode> nodes_, stored_nodes_;
  std::vector<std::string_view> node_labels_, stored_node_labels_;
  std::vector<MapEntry> node_properties_, stored_node_properties_;
  korvane_core::LabelSet set_;  // the store's thread's
  // The batch being stored (last, so that it is waited for before what it reads is destroyed).
  std::future<void> storing_;
};

// Moves a damaged graph image out of the way, under a name no opening reads, keeping its bytes.
Status set_aside_image(const std::filesystem::path& wal_dir, const Error& damage) {
  const std::filesystem::path image = wal_dir / korvane_adapters::kGraphImageFileName;
  const std::filesystem::path aside = wal_dir / (std::string(korvane_adapters::kGraphImageFileName) + ".set-aside");
  if (auto st = posix::rename_file(image, aside); !st) return st;
  if (auto st = posix::sync_directory(wal_dir); !st) return st;
  korvane_common::log_event(LogLevel::Warn, damage.to_string() + "; the log is whole without it and was read instead, and the image set aside as " +
                                                korvane_common::quoted(aside.string()));
  return {};
}

// Rebuilds in a new store the graph a log directory holds: its graph image, when there is one
// and no later start of the log replaced it, then the log records after the image (up to `until`
// when given), streamed. An image out of date is read past: the store is made again from the log
// alone. Once `given_up` is set, the reading stops with Error::Internal, and the store made so far
// goes to `kept`, for the caller to free once it has told that it stopped.
struct Rebuilt {
  std::shared_ptr<LpgStore> store;
  korvane_adapters::WalRecoveryResult recovered;
};
struct LogEnd {
  uint64_t sequence;
  uint64_t offset;
};
Result<Rebuilt> rebuild(const std::filesystem::path& wal_dir, const std::optional<korvane_adapters::CheckpointMetadata>& meta,
                        std::optional<LogEnd> until, const std::atomic<bool>* given_up = nullptr,
                        std::vector<std::shared_ptr<LpgStore>>* kept = nullptr) {
  WalRecovery recovery(wal_dir);
  // A damaged image is read past only when the log it covers is still all there (a crash came
  // before its files were removed); it is then set aside.
  std::optional<Error> damaged_image;
  for (bool use_image : {true, false}) {
    Rebuilt out{LpgStore::with_config(korvane_core::LpgStoreConfig{1024, 4096, true}), {}};
    // Declared after `out`, so it runs before `out` goes (its store moved out when returned).
    struct Keep {
      Rebuilt& out;
      const std::atomic<bool>* given_up;
      std::vector<std::shared_ptr<LpgStore>>* kept;
      ~Keep() {
        if (!kept || !out.store || !given_up || !given_up->load()) return;
        try {
          kept->push_back(std::move(out.store));
        } catch (const std::bad_alloc&) {
          // Freed here instead, the close waiting for that.
        }
      }
    } keep{out, given_up, kept};
    Replayer replayer(*out.store);
    std::optional<korvane_adapters::ImageCover> cover;
    if (use_image) {
      ImageLoader loader(*out.store, replayer, given_up);
      auto image = korvane_adapters::read_graph_image(wal_dir, loader);
      if (image) loader.finish();
      if (!image && image.error().kind() == Error::Kind::Storage && !until) {
        damaged_image = image.error();
        continue;
      }
      if (!image) return fail(image.error());
      if (*image) {
        cover = (*image)->cover;
        out.store->raise_id_floors((*image)->next_node_id, (*image)->next_edge_id);
      }
    }
    auto sink = [&](WalRecord& record) { replayer.apply(record); };
    auto result = until ? recovery.recover_until(until->sequence, until->offset, sink, cover, given_up)
                        : recovery.recover_internal(meta, sink, cover);
    // Read past a damaged image, a log that lacks what the image held is refused for the
    // image's damage (recovery tells it before it warns of any log file).
    if (!result) return fail(damaged_image && result.error().kind() == Error::Kind::Storage ? *damaged_image : result.error());
    if (result->image_superseded) continue;
    if (damaged_image && !result->image_superseded) {
      // The files the image covers are all still there, or the log holds the whole state from
      // a start of its own (a compaction rewrote it after the image was taken, and a crash came
      // before the image was removed).
      const std::optional<korvane_adapters::ImageCover> covered = korvane_adapters::graph_image_cover(wal_dir);
      const bool whole = !result->damage &&
                         (result->from_log_start ||
                          (covered && std::any_of(result->files.begin(), result->files.end(), [&](const auto& f) {
                             return f.number == covered->sequence && f.size >= covered->offset;
                           })));
      if (!whole) return fail(*damaged_image);
      if (auto st = set_aside_image(wal_dir, *damaged_image); !st) return fail(st.error());
    }
    replayer.report();
    out.store->raise_id_floors(result->next_node_id, result->next_edge_id);
    out.recovered = std::move(*result);
    return out;
  }
  return fail(Error::internal("the log was read twice"));
}

// Makes `dir` and the parents it lacks. Each directory made has its entry in its parent, which
// is fsynced: without that, a power loss on a file system that does not order its metadata may
// lose the new directory with every acknowledged write beneath it.
Status make_directories(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> made;  // innermost first
  for (fs::path p = dir.has_filename() ? dir : dir.parent_path(); !p.empty() && !fs::exists(p, ec);) {
    made.push_back(p);
    fs::path up = p.parent_path();
    if (up == p) break;
    p = std::move(up);
  }
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::io_errno(ec.value(), dir.string()));
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    const fs::path parent = it->parent_path();
    if (auto st = posix::sync_directory(parent.empty() ? fs::path(".") : parent); !st) return st;
  }
  return {};
}

// The write set of one direct write, reused by the thread's next one (a bulk load allocates
// nothing for it after the first).
WriteSet& direct_writes() {
  thread_local WriteSet writes;
  writes.clear();
  return writes;
}

// The records of one direct creation, likewise reused (emptied after each append).
std::vector<WalRecord>& direct_records() {
  thread_local std::vector<WalRecord> records;
  records.clear();
  return records;
}

// Runs `undo` at scope exit unless released: a change made ahead of its commit point is taken
// back on every way out that does not commit it, a thrown bad_alloc included.
template <class Undo>
class TakeBack {
 public:
  explicit TakeBack(Undo undo) : undo_(std::move(undo)) {}
  TakeBack(const TakeBack&) = delete;
  TakeBack& operator=(const TakeBack&) = delete;
  ~TakeBack() {
    if (armed_) undo_();
  }
  void release() { armed_ = false; }

 private:
  Undo undo_;
  bool armed_ = true;
};

Error ids_exhausted(const char* what) { return Error::internal(std::string(what) + " id space exhausted"); }

}  // namespace

Result<std::shared_ptr<KorvaneDB>> KorvaneDB::with_config(Config config) {
  auto store = LpgStore::with_config(korvane_core::LpgStoreConfig{1024, 4096, true});
  auto buffer_manager = std::make_shared<korvane_common::BufferManager>(
      korvane_common::BufferManagerConfig::for_database(config.memory_limit, config.spill_path, config.path));

  posix::FileHandle dir_lock;
  std::shared_ptr<WalManager> wal;
  if (config.wal_enabled && config.path) {
    if (auto st = make_directories(*config.path); !st) return fail(st.error());
    // The directory is this object's alone until it is destroyed, before anything is read:
    // two writers would hand out the same ids and interleave their logs.
    auto locked = posix::try_lock_directory(*config.path);
    if (!locked) return fail(locked.error());
    if (!*locked) {
      return fail(Error::io(korvane_common::IoError::other(
          "database directory " + korvane_common::quoted(config.path->string()) +
          " is already in use by another open database")));
    }
    dir_lock = std::move(**locked);

    const std::filesystem::path wal_dir = *config.path / "wal";
    std::error_code ec;
    const bool existed = std::filesystem::exists(wal_dir, ec);
    std::optional<korvane_adapters::WalRecoveryResult> recovered;
    if (existed) {
      auto meta = WalRecovery(wal_dir).read_checkpoint_metadata();
      if (!meta) return fail(meta.error());
      auto rebuilt = rebuild(wal_dir, *meta, std::nullopt);
      if (!rebuilt) return fail(rebuilt.error());
      store = std::move(rebuilt->store);
      recovered = std::move(rebuilt->recovered);
    }
    if (auto st = make_directories(wal_dir); !st) return fail(st.error());
    const auto durability = DurabilityMode::batch(100, 1000);
    if (recovered) {
      auto resumed = WalManager::resume(wal_dir, durability, config.wal_rotation_size, *recovered);
      if (!resumed) return fail(resumed.error());
      wal = std::move(*resumed);
    } else {
      wal = WalManager::open(wal_dir, durability, config.wal_rotation_size, 0);
    }
    if (auto st = wal->ensure_active_log(); !st) return fail(st.error());
  }
  // One epoch: commits advance the counter the store reads as its own.
  auto tx_manager = std::make_shared<TransactionManager>(store->epoch_counter());
  auto db = std::make_shared<KorvaneDB>(Passkey{}, std::move(config), std::move(store), std::move(tx_manager),
                                        std::move(buffer_manager), std::move(wal), std::move(dir_lock));
  if (db->wal_) {
    std::error_code ec;
    const uint64_t image = std::filesystem::file_size(db->wal_->dir() / korvane_adapters::kGraphImageFileName, ec);
    if (!ec) db->image_bytes_.store(image);
    // A log that a process ending without close() left much larger than its graph is compacted
    // before anything else writes; a failure is only reported.
    std::lock_guard serialised(db->write_mutex_);
    if (auto st = db->compact_log(TxId::SYSTEM); !st) {
      korvane_common::log_event(LogLevel::Warn, "WAL compaction failed: " + st.error().to_string());
    }
  }
  return db;
}

KorvaneDB::KorvaneDB(Passkey, Config config, std::shared_ptr<LpgStore> store,
                     std::shared_ptr<TransactionManager> tx_manager,
                     std::shared_ptr<korvane_common::BufferManager> buffer_manager, std::shared_ptr<WalManager> wal,
                     posix::FileHandle dir_lock)
    : dir_lock_(std::move(dir_lock)),
      config_(std::move(config)),
      store_(std::move(store)),
      tx_manager_(std::move(tx_manager)),
      buffer_manager_(std::move(buffer_manager)),
      wal_(std::move(wal)) {}

KorvaneDB::~KorvaneDB() {
  if (auto st = close(); !st) {
    korvane_common::log_event(LogLevel::Error, "Error closing database: " + st.error().to_string());
  }
  {
    std::lock_guard serialised(write_mutex_);
    join_compactor();  // one a write after close() started
  }
  // The log is handed to the OS and closed here (wal_ goes before dir_lock_), and only then is
  // the directory released for the next owner.
}

Status KorvaneDB::close() {
  // After every write already applied, so the checkpoint follows them in the log; open
  // transactions are rolled back first, whatever the log does next.
  std::lock_guard serialised(write_mutex_);
  join_compactor();  // it takes no lock of the database, only the log's
  roll_back_open_transactions(*store_, *tx_manager_);
  std::unique_lock lock(is_open_mutex_);
  if (!wal_) {
    is_open_ = false;
    return {};
  }
  if (!is_open_) {
    // Writes after a close are accepted and committed one by one; a later close makes them
    // durable too.
    auto st = wal_->records_since_sync() > 0 ? wal_->sync() : Status{};
    if (st) (void)wal_->stop_syncer();
    return st;
  }
  const EpochId e = store_->current_epoch();
  const TxId t(tx_manager_->next_tx_id().value - 1);
  if (auto st = wal_->log(WalRecord::Commit{t}); !st) return st;
  if (auto st = wal_->checkpoint(t, e); !st) return st;
  if (auto st = wal_->sync(); !st) return st;
  // Nothing is left for the syncer; a write after the close starts it again.
  (void)wal_->stop_syncer();
  is_open_ = false;
  // The close is complete; a compaction that fails leaves the log as it was (or, past its
  // rename, stops the writer), and is only reported.
  if (auto st = compact_log(t); !st) {
    korvane_common::log_event(LogLevel::Warn, "WAL compaction failed: " + st.error().to_string());
  }
  if (auto st = write_image(); !st) {
    korvane_common::log_event(LogLevel::Warn, "Writing the graph image failed: " + st.error().to_string());
  }
  return {};
}

// Pays once the log since the last image is as large as a compaction would look at: below that
// an opening replays it quickly anyway.
Status KorvaneDB::write_image() {
  if (!config_.wal_graph_image || wal_->log_size() < config_.wal_compaction_min_size) return {};
  auto at = wal_->mark();
  if (!at) return fail(at.error());
  return write_image_of(*store_, korvane_adapters::ImageCover{at->sequence, at->offset});
}

Status KorvaneDB::write_image_of(const LpgStore& store, const korvane_adapters::ImageCover& cover,
                                 const std::atomic<bool>* abandon) {
  // Looked at between elements, often enough that a close waits for no more than a moment: a
  // writer given up removes its temporary file.
  uint64_t written = 0;
  auto given_up = [&] { return abandon && (++written & 0x3ff) == 0 && abandon->load(); };
  const ReadView view = ReadView::at(store.current_epoch());
  auto writer = korvane_adapters::GraphImageWriter::begin(wal_->dir(), cover, store.next_node_id(),
                                                          store.next_edge_id());
  if (!writer) return fail(writer.error());
  // Each element is read into containers reused from one to the next: nothing is allocated per
  // element, and the properties come in key order, as a full copy would hold them.
  std::vector<korvane_core::SharedText> label_texts;
  std::vector<std::string_view> labels;
  korvane_core::PropertyMap::sequence_type read;
  std::vector<korvane_adapters::ImagePropertyRef> props;
  auto refs = [&] {
    props.clear();
    for (const auto& [key, value] : read) props.push_back({key.text(), &value});
    return std::span<const korvane_adapters::ImagePropertyRef>(props);
  };
  std::vector<NodeId> nodes = store.node_ids(view);
  std::sort(nodes.begin(), nodes.end(), [](NodeId a, NodeId b) { return a.value < b.value; });
  for (const NodeId id : nodes) {
    label_texts.clear();
    read.clear();
    if (given_up()) return fail(Error::internal("the graph image was given up"));
    if (!store.read_node(id, view, label_texts, read)) continue;
    labels.clear();
    for (const auto& label : label_texts) labels.push_back(label.text());
    if (auto st = (*writer)->node(id.value, labels, refs()); !st) return st;
  }
  nodes = {};
  std::vector<uint64_t> edges;
  edges.reserve(store.edge_count());
  store.visible_edge_ids(view).for_each([&](uint64_t raw) { edges.push_back(raw); });
  std::sort(edges.begin(), edges.end());
  korvane_core::EdgeEnds ends;
  for (const uint64_t raw : edges) {
    read.clear();
    if (given_up()) return fail(Error::internal("the graph image was given up"));
    if (!store.read_edge(EdgeId(raw), view, ends, read)) continue;
    if (auto st = (*writer)->edge(raw, ends.src.value, ends.dst.value, ends.edge_type.text(), refs()); !st) return st;
  }
  // Past here it is put in place: the last moment to give it up.
  if (abandon && abandon->load()) return fail(Error::internal("the graph image was given up"));
  if (auto st = (*writer)->finish(); !st) return st;
  image_bytes_.store((*writer)->bytes_written());
  return wal_->drop_covered(cover);
}

namespace {

// The smallest frames a live node and edge can take in a log; what the live graph needs is at
// least their sum.
constexpr uint64_t kMinNodeFrame = 12;
constexpr uint64_t kMinEdgeFrame = 16;
constexpr uint64_t kCompactionRatio = 4;
// A graph image is written while open once the log since the last one is a sixteenth of it.
constexpr uint64_t kImageLogRatio = 16;

// The records of the live graph of `store` as `view` sees it: each node with its labels and
// properties, then each edge with its properties.
WalManager::RecordSource live_graph(const LpgStore& store, ReadView view) {
  return [&store, view](const WalManager::RecordSink& emit) -> Status {
    for (const NodeId id : store.node_ids(view)) {
      std::optional<korvane_core::Node> node = store.get_node(id, view);
      if (!node) continue;
      WalRecord::CreateNode create{id, {}};
      create.labels.reserve(node->labels.size());
      for (const auto& label : node->labels) create.labels.emplace_back(label.text());
      if (auto st = emit(create); !st) return st;
      for (const auto& [key, value] : node->properties) {
        if (auto st = emit(WalRecord::SetNodeProperty{id, std::string(key.text()), value}); !st) return st;
      }
    }
    Status failed;
    store.visible_edge_ids(view).for_each([&](uint64_t raw) {
      if (!failed) return;
      std::optional<korvane_core::Edge> edge = store.get_edge(EdgeId(raw), view);
      if (!edge) return;
      failed = emit(WalRecord::CreateEdge{edge->id, edge->src, edge->dst, std::string(edge->edge_type.text())});
      for (const auto& [key, value] : edge->properties) {
        if (!failed) return;
        failed = emit(WalRecord::SetEdgeProperty{edge->id, std::string(key.text()), value});
      }
    });
    return failed;
  };
}

uint64_t least_bytes(const LpgStore& store) {
  return store.node_count() * kMinNodeFrame + store.edge_count() * kMinEdgeFrame;
}

// Whether the records of the graph `store` holds now could fit in max_size bytes. Counted, not
// written, and only until they pass it (or `given_up` is set: false then).
bool live_graph_may_fit(const LpgStore& store, uint64_t max_size, const std::atomic<bool>* given_up = nullptr) {
  const LpgStore::ReaderPin pin = store.pin_reader();
  korvane_adapters::ByteBuffer payload;
  uint64_t total = 0;
  uint64_t counted_records = 0;
  const Status counted = live_graph(store, pin.view())([&](const WalRecord& record) -> Status {
    payload.clear();
    (void)korvane_adapters::encode_record(record, payload);
    total += payload.size() + korvane_adapters::kFrameOverhead;
    if (total > max_size) return fail(Error::internal("over the size"));
    if (given_up && (++counted_records & 0x3ff) == 0 && given_up->load()) return fail(Error::internal("given up"));
    return {};
  });
  return counted && total <= max_size && !(given_up && given_up->load());
}

}  // namespace

// The rule: a log of at least min_size bytes, over kCompactionRatio times the least the live
// graph needs, and, after a compaction that did not pay, twice the size it had then or a graph
// of half the size.
bool KorvaneDB::compaction_pays(uint64_t size) const {
  if (size < config_.wal_compaction_min_size) return false;
  const uint64_t least = least_bytes(*store_);
  return size / kCompactionRatio >= least &&
         (size / 2 >= compaction_declined_at_.load() || least * 2 <= compaction_declined_least_.load());
}

void KorvaneDB::compaction_declined(uint64_t size, uint64_t least) {
  compaction_declined_at_.store(size);
  compaction_declined_least_.store(least);
}

Status KorvaneDB::compact_log(TxId t) {
  const uint64_t size = wal_->log_size();
  if (!compaction_pays(size)) return {};
  const uint64_t least = least_bytes(*store_);
  // Counted first, as a compaction while open does: a graph that cannot fit is told without
  // writing a new log file only to remove it.
  if (!live_graph_may_fit(*store_, size / kCompactionRatio)) {
    compaction_declined(size, least);
    next_compaction_check_ = 0;
    return {};
  }
  auto done = wal_->compact(store_->next_node_id(), store_->next_edge_id(), t, size / kCompactionRatio,
                            live_graph(*store_, ReadView::at(store_->current_epoch())));
  if (!done) return fail(done.error());
  if (!*done) compaction_declined(size, least);
  next_compaction_check_ = 0;
  return {};
}

void KorvaneDB::maybe_start_compaction() {
  const uint64_t size = wal_->logged_bytes();
  // Looked at again after another eighth of growth: the rule counts the graph.
  const uint64_t min_size = config_.wal_compaction_min_size;
  // An image falls due well before a compaction can: a log that grows to it, then stops, must
  // not wait for a write past the compaction's size to be looked at.
  const uint64_t image_at = image_due_at();
  next_compaction_check_ = std::max(size + std::max(size, min_size) / 8, min_size);
  if (image_at > size) next_compaction_check_ = std::min(next_compaction_check_, image_at);
  if (compacting_.load()) return;
  if (!compaction_pays(size) && !image_due()) return;
  {
    std::lock_guard lock(compactor_mutex_);
    compacting_.store(true);
    compactor_pid_ = ::getpid();
  }
  // Detached: its end is told through compactor_done_, the last thing it does with this object.
  std::optional<std::thread> compactor = korvane_common::try_start_thread([this, size, least = least_bytes(*store_)] {
    try {
      compact_while_open(size, least);
    } catch (const std::bad_alloc&) {
      // Out of memory in the job: it is given up as any failed one is (what it wrote is a
      // temporary file that the next job or opening replaces), and tried again once the log
      // has doubled, not at the next write. Nothing thrown may end the process from here.
      image_retry_at_.store(2 * wal_->logged_bytes());
      compaction_declined(size, least);
      try {
        korvane_common::log_event(LogLevel::Warn, "WAL compaction failed: out of memory");
      } catch (...) {
      }
    }
    compaction_ended_.store(true);
    std::vector<std::shared_ptr<LpgStore>> given_up;
    std::lock_guard lock(compactor_mutex_);
    // Freed after the end is told (the lock goes first): a close need not wait for that.
    given_up = std::move(given_up_stores_);
    compacting_.store(false);
    compactor_done_.notify_all();
  });
  if (compactor) {
    compactor->detach();
    return;
  }
  // No thread to be had: the log waits for the next check, or the close.
  std::lock_guard lock(compactor_mutex_);
  compacting_.store(false);
  korvane_common::log_event(LogLevel::Warn, "WAL compaction not started: no thread to be had");
}

void KorvaneDB::join_compactor() {
  std::unique_lock lock(compactor_mutex_);
  // A child made by fork() has the object but not the thread.
  if (compactor_pid_ != ::getpid()) return;
  // The work while open is given up (a compaction before its rename, an image before its own):
  // what a close writes replaces it, so the close waits for a moment, not for that work.
  give_up_job_.store(true);
  compactor_done_.wait(lock, [&] { return !compacting_.load(); });
  give_up_job_.store(false);
}

void KorvaneDB::compact_while_open(uint64_t size, uint64_t least) {
  if (compaction_pays(size) && compact_log_while_open(size, least)) return;
  // Again while what was logged meanwhile makes another due: a writer that stops (a server
  // gone idle, then killed) leaves no more than the rule's bound to replay, with no write to
  // look at the log again.
  while (!give_up_job_.load() && image_due()) write_image_while_open();
}

bool KorvaneDB::compact_log_while_open(uint64_t size, uint64_t least) {
  auto fail_with = [this](const Error& e) {
    if (give_up_job_.load()) return false;  // given up, not failed
    korvane_common::log_event(LogLevel::Warn, "WAL compaction failed: " + e.to_string());
    return false;
  };
  // A graph being loaded, with little deleted, passes the rule at each doubling of its log; the
  // graph as it stands now tells that cheaply, where the replay below would build a second copy
  // of it only to find the same.
  if (!live_graph_may_fit(*store_, size / kCompactionRatio, &give_up_job_)) {
    if (!give_up_job_.load()) compaction_declined(size, least);
    return false;
  }
  auto at = wal_->mark();
  if (!at) return fail_with(at.error());
  // The graph the log leaves at the mark, rebuilt apart from the database's own store.
  WalManager::reached_step(7);
  auto replayed = rebuild(wal_->dir(), std::nullopt, LogEnd{at->sequence, at->offset}, &give_up_job_, &given_up_stores_);
  if (!replayed) return fail_with(replayed.error());
  WalManager::reached_step(8);
  if (replayed->recovered.damage) return fail_with(Error::internal("the log read back damaged"));
  const std::shared_ptr<LpgStore>& graph = replayed->store;
  auto done = wal_->compact_from(*at, graph->next_node_id(), graph->next_edge_id(), TxId::SYSTEM,
                                 size / kCompactionRatio, live_graph(*graph, ReadView::at(graph->current_epoch())),
                                 &give_up_job_);
  keep_if_given_up(replayed->store);
  if (!done) return fail_with(done.error());
  if (!*done) compaction_declined(size, least);
  return *done;
}

void KorvaneDB::keep_if_given_up(std::shared_ptr<LpgStore>& store) {
  if (!give_up_job_.load()) return;
  try {
    given_up_stores_.push_back(std::move(store));
  } catch (const std::bad_alloc&) {
    // Freed by the caller instead, the close waiting for that.
  }
}

uint64_t KorvaneDB::image_due_at() const {
  if (!config_.wal_graph_image || !config_.wal_image_while_open) return UINT64_MAX;
  // Replaying a byte of log costs several times what loading a byte of image does: a log kept
  // under a sixteenth of the image keeps the opening of a database that was never closed near
  // that of one closed. Below a quarter of the least compaction size it replays quickly anyway.
  return std::max({config_.wal_compaction_min_size / 4, image_bytes_.load() / kImageLogRatio, image_retry_at_.load()});
}

bool KorvaneDB::image_due() const { return wal_->logged_bytes() >= image_due_at(); }

void KorvaneDB::write_image_while_open() {
  // A failure (a full disk, say) is tried again once the log has doubled, not at every write.
  auto fail_with = [this](const Error& e) {
    if (give_up_job_.load()) return;  // given up, not failed
    image_retry_at_.store(2 * wal_->logged_bytes());
    korvane_common::log_event(LogLevel::Warn, "Writing the graph image failed: " + e.to_string());
  };
  // The cover is the end of a file sealed for it: the files after it name it, and writers go on
  // in the next file, which the image's removal of what it covers leaves alone.
  auto cover = wal_->rotate_for_cover();
  if (!cover) return fail_with(cover.error());
  // The graph the log leaves at the cover, rebuilt apart from the database's own store (from the
  // image before, when there is one, and the log after it), as a compaction while open does.
  WalManager::reached_step(7);
  auto replayed = rebuild(wal_->dir(), std::nullopt, LogEnd{cover->sequence, cover->offset}, &give_up_job_, &given_up_stores_);
  if (!replayed) return fail_with(replayed.error());
  WalManager::reached_step(8);
  if (replayed->recovered.damage) return fail_with(Error::internal("the log read back damaged"));
  const Status written = give_up_job_.load() ? Status{}
                                             : write_image_of(*replayed->store, {cover->sequence, cover->offset}, &give_up_job_);
  keep_if_given_up(replayed->store);
  if (!written) return fail_with(written.error());
  image_retry_at_.store(0);
}

void KorvaneDB::reopen() {
  std::unique_lock lock(is_open_mutex_);
  is_open_ = true;
}

Status KorvaneDB::sync_log() {
  if (!wal_) return {};
  auto st = wal_->sync();
  (void)wal_->stop_syncer();  // the process ends: no thread of it is left running
  return st;
}

std::optional<posix::FileIdentity> KorvaneDB::directory_identity() const {
  if (!dir_lock_.is_open()) return std::nullopt;
  auto id = posix::identity_of(dir_lock_.fd());
  if (!id) return std::nullopt;
  return *id;
}

bool KorvaneDB::is_open() const {
  std::shared_lock lock(is_open_mutex_);
  return is_open_;
}

Status KorvaneDB::log_direct(std::span<const WalRecord> records, const char* what, TxId tx) {
  if (!wal_) return {};
  auto st = wal_->log_committed(records, tx);
  if (!st) {
    if (!log_failing_.exchange(true, std::memory_order_relaxed)) {
      korvane_common::log_event(LogLevel::Warn, std::string("Failed to log ") + what + " to WAL: " +
                                                    st.error().to_string() +
                                                    " (later failures are not reported until a write is logged again)");
    }
    return st;
  }
  if (log_failing_.load(std::memory_order_relaxed)) log_failing_.store(false, std::memory_order_relaxed);
  if (config_.wal_compact_while_open) {
    if (compaction_ended_.load(std::memory_order_relaxed) && compaction_ended_.exchange(false)) next_compaction_check_ = 0;
    // Past the commit point: a compaction that cannot be started now is tried at the next check.
    try {
      if (wal_->logged_bytes() >= next_compaction_check_) maybe_start_compaction();
    } catch (const std::bad_alloc&) {
      next_compaction_check_ = 0;
    }
  }
  return st;
}

Status KorvaneDB::log_commit(std::span<const WalRecord> records, TxId tx) {
  if (!wal_ || records.empty()) return {};
  return log_direct(records, "transaction writes", tx);
}

bool KorvaneDB::direct_write_may_wait(uint64_t records) {
  if (!wal_) return false;
  if (wal_->commit_would_sync(records + 1)) return true;  // and its Commit
  if (!write_mutex_.try_lock()) return true;
  write_mutex_.unlock();
  return false;
}

bool KorvaneDB::node_visible(NodeId id) const { return store_->is_node_visible(id, ReadView::at(epoch())); }
bool KorvaneDB::edge_visible(EdgeId id) const { return store_->is_edge_visible(id, ReadView::at(epoch())); }

Result<NodeId> KorvaneDB::create_node(std::span<const std::string> labels) {
  return create_node_with_props(labels, {});
}

Result<NodeId> KorvaneDB::create_node_with_props(std::span<const std::string> labels, Properties properties) {
  boost::container::small_vector<std::string_view, 8> names(labels.begin(), labels.end());
  return create_node_from(names, properties);
}

Result<NodeId> KorvaneDB::create_node_from(std::span<const std::string_view> labels, std::span<MapEntry> properties,
                                           LabelNames* label_names) {
  std::lock_guard serialised(write_mutex_);
  // The id is taken first and the records logged before the node exists, so a failed append
  // leaves nothing visible (the id stays unused).
  const NodeId id = store_->reserve_node_id();
  if (!id.is_valid()) return fail(ids_exhausted("Node"));
  WriteSet& writes = direct_writes();
  writes.created(korvane_common::EntityId::node(id));
  std::vector<WalRecord>& records = direct_records();
  if (wal_) {
    records.emplace_back(WalRecord::CreateNode{id, std::vector<std::string>(labels.begin(), labels.end())});
    for (const auto& [key, value] : properties)
      records.emplace_back(WalRecord::SetNodeProperty{id, std::string(key.text()), value});
  }
  CommitTicket ticket = tx_manager_->prepare_implicit_commit(writes);
  // Made before the commit point, stamped at the commit's epoch (which no reader reaches before
  // finish_commit), so that what the node needs is allocated while a failure can still take it
  // back; the id stays unused then.
  TakeBack take_back([&] { store_->take_back_node(id); });
  if (label_names) {
    store_->create_node_with_props_at(id, labels, properties, ticket.epoch(), *label_names);
  } else {
    korvane_core::LabelSet set;
    store_->create_node_with_props_at(id, labels, properties, ticket.epoch(), set);
  }
  if (wal_) {
    const Status st = log_direct(records, "CreateNode");
    records.clear();
    if (!st) return fail(st.error());
  }
  take_back.release();
  tx_manager_->finish_commit(std::move(ticket));
  return id;
}

Result<EdgeId> KorvaneDB::create_edge(NodeId src, NodeId dst, std::string_view edge_type) {
  return create_edge_from(src, dst, edge_type, {});
}

Result<EdgeId> KorvaneDB::create_edge_with_props(NodeId src, NodeId dst, std::string_view edge_type,
                                                 Properties properties) {
  return create_edge_from(src, dst, edge_type, properties);
}

Result<EdgeId> KorvaneDB::create_edge_from(NodeId src, NodeId dst, std::string_view edge_type,
                                           std::span<MapEntry> properties) {
  std::lock_guard serialised(write_mutex_);
  if (!node_visible(src)) return fail(Error::node_not_found(src));
  if (!node_visible(dst)) return fail(Error::node_not_found(dst));
  const EdgeId id = store_->reserve_edge_id();
  if (!id.is_valid()) return fail(ids_exhausted("Edge"));
  WriteSet& writes = direct_writes();
  writes.created_edge(id, src, dst);
  std::vector<WalRecord>& records = direct_records();
  if (wal_) {
    records.emplace_back(WalRecord::CreateEdge{id, src, dst, std::string(edge_type)});
    for (const auto& [key, value] : properties)
      records.emplace_back(WalRecord::SetEdgeProperty{id, std::string(key.text()), value});
  }
  CommitTicket ticket = tx_manager_->prepare_implicit_commit(writes);
  // As for a node: made, room in both adjacency lists and all, before the commit point.
  TakeBack take_back([&] { store_->take_back_edge(id); });
  store_->create_edge_with_props_at(id, src, dst, edge_type, properties, ticket.epoch());
  if (wal_) {
    const Status st = log_direct(records, "CreateEdge");
    records.clear();
    if (!st) return fail(st.error());
  }
  take_back.release();
  tx_manager_->finish_commit(std::move(ticket));
  return id;
}

Result<bool> KorvaneDB::delete_node(NodeId id) {
  std::lock_guard serialised(write_mutex_);
  if (!node_visible(id)) return false;
  // The node's visible edges go first (each logged), so no edge is left pointing at it.
  std::vector<AdjacencyPair> pairs;
  std::vector<EdgeId> edges;
  attached_edges(*store_, id, pairs, edges);
  std::erase_if(edges, [&](EdgeId e) { return !edge_visible(e); });

  WriteSet& writes = direct_writes();
  writes.deleted(korvane_common::EntityId::node(id));
  for (EdgeId e : edges) writes.deleted(korvane_common::EntityId::edge(e));
  std::vector<WalRecord> records;
  if (wal_) {
    records.reserve(edges.size() + 1);
    for (EdgeId e : edges) records.emplace_back(WalRecord::DeleteEdge{e});
    records.emplace_back(WalRecord::DeleteNode{id});
  }
  CommitTicket ticket = tx_manager_->prepare_implicit_commit(writes);
  // The stamps get their room before the commit point; what is left unused goes on every way out.
  const std::span<const NodeId> node(&id, 1);
  TakeBack release([&] { store_->release_deletions(node, edges); });
  store_->reserve_deletions(node, edges, TxId::SYSTEM);
  if (wal_) {
    if (auto st = log_direct(records, "DeleteNode"); !st) return fail(st.error());
  }
  const EpochId e = ticket.epoch();
  for (EdgeId edge : edges) store_->delete_edge_at_epoch(edge, e);
  const bool deleted = store_->delete_node_at_epoch(id, e);
  tx_manager_->finish_commit(std::move(ticket));
  store_->reclaim_deleted();  // at once unless an older reader still sees them
  return deleted;
}

Result<bool> KorvaneDB::delete_edge(EdgeId id) {
  std::lock_guard serialised(write_mutex_);
  if (!edge_visible(id)) return false;
  WriteSet& writes = direct_writes();
  writes.deleted(korvane_common::EntityId::edge(id));
  const WalRecord record = WalRecord::DeleteEdge{id};
  CommitTicket ticket = tx_manager_->prepare_implicit_commit(writes);
  const std::span<const EdgeId> edge(&id, 1);
  TakeBack release([&] { store_->release_deletions({}, edge); });
  store_->reserve_deletions({}, edge, TxId::SYSTEM);
  if (auto st = log_direct({&record, 1}, "DeleteEdge"); !st) return fail(st.error());
  const bool deleted = store_->delete_edge_at_epoch(id, ticket.epoch());
  tx_manager_->finish_commit(std::move(ticket));
  store_->reclaim_deleted();
  return deleted;
}

Status KorvaneDB::set_node_property(NodeId id, std::string_view key, Value value) {
  std::lock_guard serialised(write_mutex_);
  if (!node_visible(id)) return fail(Error::node_not_found(id));
  if (wal_) {
    // The value's room comes before the commit point, the log append. Without a log the write
    // itself is the commit point, and it changes nothing when it runs out of memory.
    store_->reserve_node_property(id, key);
    const WalRecord record = WalRecord::SetNodeProperty{id, std::string(key), value};
    if (auto st = log_direct({&record, 1}, "SetNodeProperty"); !st) return st;
  }
  store_->set_node_property(id, key, std::move(value));
  return {};
}

Status KorvaneDB::set_edge_property(EdgeId id, std::string_view key, Value value) {
  std::lock_guard serialised(write_mutex_);
  if (!edge_visible(id)) return fail(Error::edge_not_found(id));
  if (wal_) {
    store_->reserve_edge_property(id, key);
    const WalRecord record = WalRecord::SetEdgeProperty{id, std::string(key), value};
    if (auto st = log_direct({&record, 1}, "SetEdgeProperty"); !st) return st;
  }
  store_->set_edge_property(id, key, std::move(value));
  return {};
}

Result<bool> KorvaneDB::remove_node_property(NodeId id, std::string_view key) {
  std::lock_guard serialised(write_mutex_);
  // As for setting: a node another transaction has not committed yet is not there to change.
  if (!node_visible(id) || !store_->node_properties().get(id, key)) return false;
  if (wal_) {
    const WalRecord record = WalRecord::RemoveNodeProperty{id, std::string(key)};
    if (auto st = log_direct({&record, 1}, "RemoveNodeProperty"); !st) return fail(st.error());
  }
  return store_->remove_node_property(id, key).has_value();
}

Result<bool> KorvaneDB::remove_edge_property(EdgeId id, std::string_view key) {
  std::lock_guard serialised(write_mutex_);
  if (!edge_visible(id) || !store_->edge_properties().get(id, key)) return false;
  if (wal_) {
    const WalRecord record = WalRecord::RemoveEdgeProperty{id, std::string(key)};
    if (auto st = log_direct({&record, 1}, "RemoveEdgeProperty"); !st) return fail(st.error());
  }
  return store_->remove_edge_property(id, key).has_value();
}

}  // namespace korvane_engine
