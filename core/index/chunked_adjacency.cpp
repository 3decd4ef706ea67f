#include "core/index/chunked_adjacency.hpp"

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

void ChunkedAdjacency::compact(Segment& seg) {
  // Packed into a fresh pool of the same size, which then replaces the old one: one copy, and a
  // mapped pool's old pages go straight back to the system.
  const size_t bytes = size_t{seg.pool_capacity} * sizeof(Entry);
  auto* packed = static_cast<Entry*>(resize_pool(nullptr, 0, bytes));
  if (!packed) throw std::bad_alloc();
  uint32_t at = 0;
  for (Span& sp : seg.spans) {
    if (sp.size == 0) continue;
    std::memcpy(packed + at, seg.pool + sp.begin, sp.size * sizeof(Entry));
    sp.begin = at;
    at += sp.capacity;  // each list keeps its room, so the next growth does not move it at once
  }
  free_pool(seg.pool, bytes);
  seg.pool = packed;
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

void ChunkedAdjacency::add_dense(Segment& seg, Span& sp, Entry entry) {
  if (sp.size == sp.capacity) make_room(seg, sp);
  seg.pool[sp.begin + sp.size++] = entry;
}

void ChunkedAdjacency::add_edge(NodeId node, NodeId neighbour, EdgeId edge) {
  const Entry entry{neighbour.value, edge.value};
  const uint64_t id = node.value;
  const uint64_t at = Segments::offset(id);
  std::unique_lock lock(mutex_);
  Segment* seg = segments_.segment(id);
  // A list lives where it started: in its segment, or in the sparse map when its id was beyond
  // the dense limit at the time.
  if (!seg || seg->spans[at].size == 0) {
    auto it = sparse_.empty() ? sparse_.end() : sparse_.find(id);
    if (it == sparse_.end() && !seg) seg = segments_.segment_for_new(id);
    if (it != sparse_.end() || !seg) {
      if (it == sparse_.end()) it = sparse_.try_emplace(id).first;
      it->second.entries.push_back(entry);
      edge_count_.fetch_add(1);
      return;
    }
    seg->set(at);
    segments_.added();
  }
  add_dense(*seg, seg->spans[at], entry);
  edge_count_.fetch_add(1);
}

void ChunkedAdjacency::mark_deleted(NodeId node, EdgeId edge) {
  std::unique_lock lock(mutex_);
  const uint64_t id = node.value;
  Segment* seg = segments_.segment(id);
  Span* sp = seg && seg->spans[Segments::offset(id)].size != 0 ? &seg->spans[Segments::offset(id)] : nullptr;
  bool* sparse_flag = nullptr;
  if (!sp) {
    auto it = sparse_.find(id);
    if (it == sparse_.end()) return;  // no list: nothing is recorded
    sparse_flag = &it->second.tombstoned;
  }
  tombstones_[id].insert(edge.value);
  if (sp) sp->tombstoned = 1;
  if (sparse_flag) *sparse_flag = true;
  deleted_count_.fetch_add(1);
}

std::vector<AdjacencyPair> ChunkedAdjacency::edges_from(NodeId node) const {
  std::vector<AdjacencyPair> out;
  append_edges_from(node, out);
  return out;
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
  for (const auto& [id, list] : sparse_) f.entries += list.entries.size();
  f.sparse_lists = sparse_.size();
  return f;
}

}  // namespace korvane_core
