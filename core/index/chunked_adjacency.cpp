#include "core/index/chunked_adjacency.hpp"

#include "common/utils/allocation_hook.hpp"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>

#include <sys/mman.h>
#include <unistd.h>

namespace korvane_core {

namespace {

constexpr uint64_t kMaxPoolSlots = std::numeric_limits<uint32_t>::max();

// Pools of this size and more are mapped pages of their own, grown with mremap: growing one never
// copies it or leaves a freed block behind in the heap, and pages it has not written yet cost
// nothing. Smaller pools come from malloc.
constexpr size_t kMappedPoolBytes = size_t{64} << 10;

size_t page_round(size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

bool is_mapped(size_t bytes) { return bytes >= kMappedPoolBytes; }

// The block of `old_bytes` at p (null for none) resized to `new_bytes` (larger), keeping its
// contents; null when memory runs out (p is then still valid).
void* resize_pool(void* p, size_t old_bytes, size_t new_bytes) {
  if (korvane_common::allocation_fails()) return nullptr;
  if (!is_mapped(new_bytes)) return std::realloc(p, new_bytes);
  if (p && is_mapped(old_bytes)) {
    void* q = mremap(p, page_round(old_bytes), page_round(new_bytes), MREMAP_MAYMOVE);
    return q == MAP_FAILED ? nullptr : q;
  }
  void* q = mmap(nullptr, page_round(new_bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (q == MAP_FAILED) return nullptr;
  if (p) {
    std::memcpy(q, p, old_bytes);
    std::free(p);
  }
  return q;
}

void free_pool(void* p, size_t bytes) {
  if (!p) return;
  if (is_mapped(bytes)) {
    munmap(p, page_round(bytes));
  } else {
    std::free(p);
  }
}

}  // namespace

ChunkedAdjacency::Segment::~Segment() { free_pool(pool, size_t{pool_capacity} * sizeof(Entry)); }

ChunkedAdjacency::~ChunkedAdjacency() = default;

void ChunkedAdjacency::reserve_pool(Segment& seg, uint64_t slots) {
  if (slots <= seg.pool_capacity) return;
  if (slots > kMaxPoolSlots) throw std::length_error("adjacency segment is full");
  // Grows by half again, so appends cost amortised O(1); realloc may extend the block in place.
  const uint64_t grown = std::min<uint64_t>(kMaxPoolSlots, std::max<uint64_t>({slots, seg.pool_capacity + seg.pool_capacity / 4, 16}));
  void* p = resize_pool(seg.pool, size_t{seg.pool_capacity} * sizeof(Entry), grown * sizeof(Entry));
  if (!p) throw std::bad_alloc();
  seg.pool = static_cast<Entry*>(p);
  seg.pool_capacity = static_cast<uint32_t>(grown);
}

void ChunkedAdjacency::compact(Segment& seg) { compact_to(seg, seg.pool_capacity); }

void ChunkedAdjacency::compact_to(Segment& seg, uint64_t capacity) {
  // Packed into a fresh pool (of the same size, or smaller when shrinking), which then replaces
  // the old one: one copy, and a mapped pool's old pages go straight back to the system.
  const size_t bytes = size_t{seg.pool_capacity} * sizeof(Entry);
  auto* packed = static_cast<Entry*>(resize_pool(nullptr, 0, capacity * sizeof(Entry)));
  if (!packed) throw std::bad_alloc();
  uint32_t at = 0;
  for (Span& sp : seg.spans) {
    if (sp.size == 0) {
      sp = Span{};  // no list: whatever room a reservation left here was garbage
      continue;
    }
    std::memcpy(packed + at, seg.pool + sp.begin, sp.size * sizeof(Entry));
    sp.begin = at;
    at += sp.capacity;  // each list keeps its room, so the next growth does not move it at once
  }
  free_pool(seg.pool, bytes);
  seg.pool = packed;
  seg.pool_capacity = static_cast<uint32_t>(capacity);
  seg.used = at;
  seg.garbage = 0;
}

void ChunkedAdjacency::make_room(Segment& seg, Span& sp) {
  // Short lists double (most lists are short, and each move costs a cache miss on the old span);
  // longer ones grow by a quarter, which keeps the room they carry small.
  const uint64_t want = sp.capacity < 8 ? std::max<uint32_t>(1, 2 * sp.capacity) : sp.capacity + sp.capacity / 4;
  for (;;) {
    const bool last = sp.capacity != 0 && sp.begin + sp.capacity == seg.used;
    const uint64_t need = last ? want - sp.capacity : want;
    if (seg.used + need > seg.pool_capacity) {
      // Full: reclaim the garbage when it is worth a rewrite (then look again, since the list may
      // now end the pool), else grow the pool.
      if (seg.garbage > 0 && seg.garbage >= seg.used / 8) {
        compact(seg);
        continue;
      }
      reserve_pool(seg, seg.used + need);
    }
    if (last) {
      seg.used += static_cast<uint32_t>(need);
    } else {
      std::memcpy(seg.pool + seg.used, seg.pool + sp.begin, sp.size * sizeof(Entry));
      seg.garbage += sp.capacity;
      sp.begin = seg.used;
      seg.used += static_cast<uint32_t>(want);
    }
    sp.capacity = static_cast<uint32_t>(want);
    return;
  }
}

void ChunkedAdjacency::make_room_for_one(uint64_t id) {
  const uint64_t at = Segments::offset(id);
  Segment* seg = segments_.segment(id);
  if (seg && seg->spans[at].size != 0) {
    Span& sp = seg->spans[at];
    if (sp.size == sp.capacity) make_room(*seg, sp);
    return;
  }
  // A list lives where it started: in its segment, or in the sparse map when its id was beyond
  // the dense limit at the time.
  auto it = sparse_.empty() ? sparse_.end() : sparse_.find(id);
  if (it == sparse_.end() && !seg) seg = segments_.segment_for_new(id);
  if (it != sparse_.end() || !seg) {
    if (it == sparse_.end()) it = sparse_.try_emplace(id).first;  // empty: nothing for a reader
    std::vector<Entry>& entries = it->second.entries;
    if (entries.size() == entries.capacity()) entries.reserve(std::max<size_t>(4, 2 * entries.size()));
    return;
  }
  // A node without a list: room at its span, which counts as garbage until the list starts there
  // (a reservation may have left some already).
  Span& sp = seg->spans[at];
  if (sp.capacity == 0) {
    make_room(*seg, sp);
    seg->garbage += sp.capacity;
  }
}

void ChunkedAdjacency::append_in_room(uint64_t id, Entry entry) noexcept {
  const uint64_t at = Segments::offset(id);
  Segment* seg = segments_.segment(id);
  if (!seg || seg->spans[at].size == 0) {
    auto it = sparse_.empty() ? sparse_.end() : sparse_.find(id);
    if (it != sparse_.end()) {
      it->second.entries.push_back(entry);  // within the capacity make_room_for_one left
      edge_count_.fetch_add(1);
      return;
    }
    start_list(*seg, at);
  }
  Span& sp = seg->spans[at];
  seg->pool[sp.begin + sp.size++] = entry;
  edge_count_.fetch_add(1);
}

void ChunkedAdjacency::add_edge(NodeId node, NodeId neighbour, EdgeId edge) {
  std::unique_lock lock(mutex_);
  make_room_for_one(node.value);
  append_in_room(node.value, Entry{neighbour.value, edge.value});
}

void ChunkedAdjacency::add_edge_both(ChunkedAdjacency& forward, ChunkedAdjacency* backward, NodeId src, NodeId dst,
                                     EdgeId edge) {
  // Both lists get their room under both locks (forward, then backward: the store's order), and
  // only then is either entry written, so the edge is listed both ways or not at all.
  std::unique_lock forward_lock(forward.mutex_);
  std::unique_lock<korvane_common::RwLock> backward_lock;
  forward.make_room_for_one(src.value);
  if (backward) {
    backward_lock = std::unique_lock(backward->mutex_);
    backward->make_room_for_one(dst.value);
    backward->append_in_room(dst.value, Entry{src.value, edge.value});
  }
  forward.append_in_room(src.value, Entry{dst.value, edge.value});
}

void ChunkedAdjacency::take_back(NodeId node, EdgeId edge) noexcept {
  std::unique_lock lock(mutex_);
  const uint64_t id = node.value;
  if (Segment* seg = segments_.segment(id); seg && seg->spans[Segments::offset(id)].size != 0) {
    Span& sp = seg->spans[Segments::offset(id)];
    const uint32_t size = remove_entries(seg->pool + sp.begin, sp.size, edge.value);
    if (size != sp.size) {
      edge_count_.fetch_sub(sp.size - size);
      sp.size = size;
      shrink_dense(id, *seg, sp);
    }
    return;
  }
  auto it = sparse_.empty() ? sparse_.end() : sparse_.find(id);
  if (it == sparse_.end()) return;
  std::vector<Entry>& entries = it->second.entries;
  const uint32_t size = remove_entries(entries.data(), static_cast<uint32_t>(entries.size()), edge.value);
  edge_count_.fetch_sub(entries.size() - size);
  entries.resize(size);
  if (size == 0) sparse_.erase(it);
}

uint32_t ChunkedAdjacency::remove_entries(Entry* entries, uint32_t size, uint64_t edge) noexcept {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < size; ++i) {
    if (entries[i].edge != edge) entries[kept++] = entries[i];
  }
  return kept;
}

void ChunkedAdjacency::repack_with_room(Segment& seg, const uint32_t* extra) {
  // A span keeps its room (a node without a list may hold a reservation's) and gains what extra
  // asks beyond it.
  auto room = [&](uint64_t i) {
    const Span& sp = seg.spans[i];
    return std::max<uint64_t>(sp.capacity, uint64_t{sp.size} + extra[i]);
  };
  uint64_t total = 0;
  for (uint64_t i = 0; i < kSegmentSize; ++i) total += room(i);
  if (total > kMaxPoolSlots) throw std::length_error("adjacency segment is full");
  auto* packed = static_cast<Entry*>(resize_pool(nullptr, 0, total * sizeof(Entry)));
  if (!packed && total != 0) throw std::bad_alloc();
  uint32_t at = 0;
  uint32_t garbage = 0;
  for (uint64_t i = 0; i < kSegmentSize; ++i) {
    Span& sp = seg.spans[i];
    const uint64_t r = room(i);
    if (r == 0) continue;
    if (sp.size != 0) std::memcpy(packed + at, seg.pool + sp.begin, sp.size * sizeof(Entry));
    sp.begin = at;
    sp.capacity = static_cast<uint32_t>(r);
    if (!seg.has(i)) garbage += sp.capacity;
    at += sp.capacity;
  }
  free_pool(seg.pool, size_t{seg.pool_capacity} * sizeof(Entry));
  seg.pool = packed;
  seg.pool_capacity = static_cast<uint32_t>(total);
  seg.used = at;
  seg.garbage = garbage;
}

void ChunkedAdjacency::start_list(Segment& seg, uint64_t at) {
  seg.set(at);
  segments_.added();
  seg.garbage -= seg.spans[at].capacity;
}

void ChunkedAdjacency::reserve(std::span<const uint64_t> nodes, std::span<const uint32_t> counts) {
  std::unique_lock lock(mutex_);
  std::vector<uint32_t> room(kSegmentSize);
  for (size_t i = 0; i < nodes.size();) {
    const uint64_t first = nodes[i] & ~(kSegmentSize - 1);
    std::fill(room.begin(), room.end(), 0);
    bool any = false;
    for (; i < nodes.size() && (nodes[i] & ~(kSegmentSize - 1)) == first; ++i) {
      room[Segments::offset(nodes[i])] = counts[i];
      any |= counts[i] != 0;
    }
    if (!any) continue;
    // Lists start where add_edge would start them: in the segment, unless the id is past the
    // dense limit or its list already lives in the sparse map.
    Segment* seg = segments_.segment(first);
    if (!seg) seg = segments_.segment_for_new(first);
    if (!seg) continue;
    if (!sparse_.empty()) {
      for (uint64_t k = 0; k < kSegmentSize; ++k) {
        if (room[k] != 0 && !seg->has(k) && sparse_.contains(first + k)) room[k] = 0;
      }
    }
    repack_with_room(*seg, room.data());
  }
}

void ChunkedAdjacency::add_edges(std::span<const AdjacencyLoad> edges, bool reversed) {
  if (edges.empty()) return;
  if (edges.size() < kOrderedBatch) {
    std::unique_lock lock(mutex_);
    add_edges_locked(edges, reversed);
    return;
  }
  // A large batch is first put in segment order (stably, so each list still gets its entries in
  // the order given): the count and the fill then work through one segment after another instead
  // of jumping across the whole index at every edge. Ids far past the rest share the last bucket.
  auto key = [&](const AdjacencyLoad& e) { return reversed ? e.dst : e.src; };
  uint64_t top = 0;
  for (const AdjacencyLoad& e : edges) top = std::max(top, key(e) >> kSegmentBits);
  const size_t buckets = static_cast<size_t>(std::min<uint64_t>(top, edges.size() / 16)) + 1;
  auto bucket = [&](const AdjacencyLoad& e) { return std::min<size_t>(static_cast<size_t>(key(e) >> kSegmentBits), buckets - 1); };
  std::vector<size_t> start(buckets + 1, 0);
  for (const AdjacencyLoad& e : edges) ++start[bucket(e) + 1];
  for (size_t b = 1; b <= buckets; ++b) start[b] += start[b - 1];
  auto ordered_buffer = std::make_unique_for_overwrite<AdjacencyLoad[]>(edges.size());
  const std::span<AdjacencyLoad> ordered(ordered_buffer.get(), edges.size());
  for (const AdjacencyLoad& e : edges) {
    ordered[start[bucket(e)]++] = reversed ? AdjacencyLoad{e.dst, e.src, e.edge} : e;
  }
  std::unique_lock lock(mutex_);
  add_edges_locked(ordered, false);
}

void ChunkedAdjacency::add_edges_locked(std::span<const AdjacencyLoad> edges, bool reversed) {
  // New entries per dense node, by id; a list is placed where add_edge would place it.
  std::vector<uint32_t> extra;
  auto place = [&](uint64_t id, uint64_t neighbour, uint64_t edge) {
    const uint64_t at = Segments::offset(id);
    Segment* seg = segments_.segment(id);
    if (!seg || !seg->has(at)) {
      auto it = sparse_.empty() ? sparse_.end() : sparse_.find(id);
      if (it == sparse_.end() && !seg) seg = segments_.segment_for_new(id);
      if (it != sparse_.end() || !seg) {
        if (it == sparse_.end()) it = sparse_.try_emplace(id).first;
        it->second.entries.push_back(Entry{neighbour, edge});
        return;
      }
      start_list(*seg, at);
    }
    if (id >= extra.size()) extra.resize(std::max<size_t>(segments_.capacity(), id + 1));
    if (extra[id] == UINT32_MAX) throw std::length_error("adjacency segment is full");
    ++extra[id];
  };
  for (const AdjacencyLoad& e : edges) {
    if (reversed) {
      place(e.dst, e.src, e.edge);
    } else {
      place(e.src, e.dst, e.edge);
    }
  }
  // Each segment reached is rewritten once with its lists' new room, unless every list already
  // has the room (a reservation gave it).
  extra.resize((extra.size() + kSegmentSize - 1) / kSegmentSize * kSegmentSize);
  for (uint64_t first = 0; first < extra.size(); first += kSegmentSize) {
    Segment* seg = segments_.segment(first);
    if (!seg) continue;
    const uint32_t* room = extra.data() + first;
    bool short_of_room = false;
    for (uint64_t i = 0; i < kSegmentSize; ++i) {
      short_of_room |= room[i] > seg->spans[i].capacity - seg->spans[i].size;
    }
    if (short_of_room) repack_with_room(*seg, room);
  }
  for (const AdjacencyLoad& e : edges) {
    const uint64_t id = reversed ? e.dst : e.src;
    if (id >= extra.size() || extra[id] == 0) continue;  // went to the sparse map
    Segment* seg = segments_.segment(id);
    Span& sp = seg->spans[Segments::offset(id)];
    seg->pool[sp.begin + sp.size++] = Entry{reversed ? e.src : e.dst, e.edge};
  }
  edge_count_.fetch_add(edges.size());
}

void ChunkedAdjacency::mark_deleted(NodeId node, EdgeId edge) noexcept {
  std::unique_lock lock(mutex_);
  const uint64_t id = node.value;
  if (Segment* seg = segments_.segment(id); seg && seg->spans[Segments::offset(id)].size != 0) {
    Span& sp = seg->spans[Segments::offset(id)];
    deleted_count_.fetch_add(1);
    const uint32_t size = remove_edge(id, seg->pool + sp.begin, sp.size, sp.tombstoned, edge.value);
    if (size != sp.size) {
      sp.size = size;
      shrink_dense(id, *seg, sp);
    }
    return;
  }
  auto it = sparse_.empty() ? sparse_.end() : sparse_.find(id);
  if (it == sparse_.end()) return;  // no list: nothing is recorded
  deleted_count_.fetch_add(1);
  std::vector<Entry>& entries = it->second.entries;
  const uint32_t size = remove_edge(id, entries.data(), static_cast<uint32_t>(entries.size()), it->second.tombstoned, edge.value);
  if (size == entries.size()) return;
  entries.resize(size);
  if (size == 0) {
    sparse_.erase(it);
    if (sparse_.empty()) decltype(sparse_)().swap(sparse_);
  } else if (entries.capacity() >= 4 * size) {
    entries.shrink_to_fit();
  }
}

uint32_t ChunkedAdjacency::remove_edge(uint64_t node, Entry* entries, uint32_t size, uint32_t& tombstoned,
                                       uint64_t edge) noexcept {
  // A short list is cheaper to rewrite than a tombstone is to record and consult.
  if (tombstoned == 0 && size <= kDirectRemoval) return remove_entries(entries, size, edge);
  decltype(tombstones_)::iterator dead;
  try {
    dead = tombstones_.try_emplace(node).first;
    if (dead->second.insert(edge).second) ++tombstoned;
  } catch (const std::bad_alloc&) {
    // No memory for the tombstone: the entries go at once instead, in one pass over the list.
    return remove_entries(entries, size, edge);
  }
  // Compacting once tombstones reach a quarter of the list costs O(list) per quarter of it
  // deleted, so O(1) per deletion, and the tombstones never outnumber a third of what is live.
  if (uint64_t{tombstoned} * 4 < size) return size;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < size; ++i) {
    if (!dead->second.contains(entries[i].edge)) entries[kept++] = entries[i];
  }
  tombstones_.erase(dead);
  tombstoned = 0;
  return kept;
}

void ChunkedAdjacency::shrink_dense(uint64_t node, Segment& seg, Span& sp) noexcept {
  // Room past `keep` leaves the span: it ends the pool's used part, or becomes garbage.
  auto give_back = [&](uint32_t keep) {
    const uint32_t freed = sp.capacity - keep;
    if (sp.begin + sp.capacity == seg.used) {
      seg.used -= freed;
    } else {
      seg.garbage += freed;
    }
    sp.capacity = keep;
  };
  if (sp.size == 0) {
    give_back(0);
    sp = Span{};
    seg.clear(Segments::offset(node));
    segments_.removed();
    if (seg.members == 0) {
      // The segment's last list is gone: its pool goes, and the segment with it (left as new,
      // without the room a reservation may have left at nodes that never had a list).
      if (seg.garbage != 0) std::fill(std::begin(seg.spans), std::end(seg.spans), Span{});
      free_pool(seg.pool, size_t{seg.pool_capacity} * sizeof(Entry));
      seg.pool = nullptr;
      seg.pool_capacity = seg.used = seg.garbage = 0;
      segments_.retire_if_empty(node);
      return;
    }
  } else if (sp.capacity > 8 && sp.capacity >= 4 * sp.size) {
    give_back(2 * sp.size);
  }
  // A pool mostly garbage is rewritten into one sized for what its lists hold. The rewrite walks
  // the segment once; it waits for at least kSegmentSize / 4 slots of garbage, which pays for it.
  if (seg.garbage >= kSegmentSize / 4 && 2 * uint64_t{seg.garbage} >= seg.used) {
    const uint64_t room = seg.used - seg.garbage;
    try {
      compact_to(seg, std::max<uint64_t>(16, room + room / 4));
    } catch (const std::bad_alloc&) {
      // Without memory for the smaller pool the garbage stays until a later rewrite.
    }
  }
}

std::vector<AdjacencyPair> ChunkedAdjacency::edges_from(NodeId node) const {
  std::vector<AdjacencyPair> out;
  append_edges_from(node, out);
  return out;
}

bool ChunkedAdjacency::consistent() const {
  std::shared_lock lock(mutex_);
  size_t members = 0;
  bool ok = true;
  for (uint64_t first = 0; first < segments_.capacity(); first += kSegmentSize) {
    const Segment* seg = segments_.segment(first);
    if (!seg) continue;
    uint32_t bits = 0;
    uint64_t owned = 0;
    for (uint64_t i = 0; i < kSegmentSize; ++i) {
      const Span& sp = seg->spans[i];
      ok &= seg->has(i) == (sp.size != 0);
      ok &= sp.size <= sp.capacity;
      if (sp.capacity != 0) ok &= uint64_t{sp.begin} + sp.capacity <= seg->used;
      bits += seg->has(i) ? 1 : 0;
      if (sp.size != 0) owned += sp.capacity;
    }
    ok &= bits == seg->members && seg->used <= seg->pool_capacity && owned + seg->garbage == seg->used;
    members += seg->members;
  }
  return ok && members == segments_.dense_size();
}

ChunkedAdjacency::Footprint ChunkedAdjacency::footprint() const {
  std::shared_lock lock(mutex_);
  Footprint f;
  const Segment* counted = nullptr;
  segments_.for_each_present([&](uint64_t, const Segment& seg, uint64_t i) {
    if (&seg != counted) f.pool_slots += seg.pool_capacity;
    counted = &seg;
    f.entries += seg.spans[i].size;
  });
  uint64_t sparse_slots = 0;
  for (const auto& [id, list] : sparse_) {
    f.entries += list.entries.size();
    sparse_slots += list.entries.capacity();
  }
  f.sparse_lists = sparse_.size();
  uint64_t tombstone_slots = 0;
  for (const auto& [id, dead] : tombstones_) {
    f.tombstones += dead.size();
    tombstone_slots += dead.bucket_count();
  }
  f.segments = segments_.allocated_segments();
  f.bytes = f.segments * sizeof(Segment) + (f.pool_slots + sparse_slots) * sizeof(Entry) +
            sparse_.bucket_count() * (sizeof(uint64_t) + sizeof(SparseList)) +
            tombstones_.bucket_count() * (sizeof(uint64_t) + sizeof(korvane_common::FlatSet<uint64_t>)) +
            tombstone_slots * sizeof(uint64_t);
  return f;
}

}  // namespace korvane_core
