#include "adapters/storage/wal/graph_image.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>

#include "adapters/storage/wal/crc32.hpp"
#include "adapters/storage/wal/wal_manager.hpp"
#include "common/utils/hash.hpp"
#include "common/utils/thread_start.hpp"

namespace korvane_adapters {

using korvane_common::Error;
using korvane_common::fail;
using korvane_common::Result;
using korvane_common::Status;
using korvane_common::StorageError;
using korvane_common::Value;
namespace fs = std::filesystem;

namespace {

constexpr uint8_t kMagic[8] = {'K', 'V', 'G', 'R', 'A', 'P', 'H', 0x01};
constexpr size_t kBlockHead = 5;   // kind, length
constexpr size_t kBlockTail = 4;   // checksum
constexpr size_t kBlockTarget = 1 << 20;

enum Kind : uint8_t { kHeader = 1, kNodes = 2, kEdges = 3, kNames = 4, kEnd = 5, kDegrees = 6 };

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Each name table gives a text its index in order of first use.
struct GraphImageWriter::Names {
  struct Table {
    std::deque<std::string> order;  // stable: the map views these texts
    korvane_common::FlatMap<std::string_view, uint32_t, korvane_common::SeededStringHash> index;
    // The last text looked up: most runs of elements share their label or type.
    std::string_view last_text;
    uint32_t last = UINT32_MAX;

    uint32_t of(std::string_view text) {
      if (last != UINT32_MAX && text == last_text) return last;
      auto it = index.find(text);
      if (it == index.end()) {
        const std::string& kept = order.emplace_back(text);
        it = index.emplace(std::string_view(kept), static_cast<uint32_t>(order.size() - 1)).first;
      }
      last_text = it->first;
      last = it->second;
      return last;
    }
  };
  Table labels, types, keys;
};

GraphImageWriter::GraphImageWriter(fs::path dir, posix::FileHandle file, uint64_t format)
    : dir_(std::move(dir)), file_(std::move(file)), names_(std::make_unique<Names>()), format_(format) {}

GraphImageWriter::~GraphImageWriter() {
  // The block being written must end before the file goes; what it throws (out of memory) must
  // not leave a destructor.
  try {
    (void)wait_for_write();
  } catch (...) {
  }
  if (finished_) return;
  file_.close();
  std::error_code ec;
  fs::remove(dir_ / kGraphImageTmpFileName, ec);
}

Result<std::unique_ptr<GraphImageWriter>> GraphImageWriter::begin(fs::path dir, ImageCover cover, uint64_t next_node_id,
                                                                  uint64_t next_edge_id, uint64_t format) {
  if (format != 1 && format != kGraphImageFormat) return fail(Error::internal("graph image format not known"));
  auto file = posix::create_truncate(dir / kGraphImageTmpFileName);
  if (!file) return fail(file.error());
  std::unique_ptr<GraphImageWriter> w(new GraphImageWriter(std::move(dir), std::move(*file), format));
  w->frame_.append(kMagic, sizeof kMagic);
  ByteBuffer header;
  put_varint(header, format);
  put_varint(header, cover.sequence);
  put_varint(header, cover.offset);
  put_varint(header, next_node_id);
  put_varint(header, next_edge_id);
  if (auto s = w->write_block(kHeader, header); !s) return fail(s.error());
  // The header is in the file before the first element is built (and no write is left running
  // for a process that ends here).
  if (auto s = w->wait_for_write(); !s) return fail(s.error());
  WalManager::reached_step(10);
  return w;
}

namespace {

// Appends the checksum of the block that starts at `start` and writes the whole frame.
Status checksum_and_write(int fd, ByteBuffer& frame, size_t start, const fs::path& path) {
  const uint32_t crc = crc32(frame.data() + start, frame.size() - start);
  put_le32(frame.extend(kBlockTail), crc);
  size_t written = 0;
  if (auto s = posix::write_all(fd, frame.data(), frame.size(), written); !s)
    return fail(std::move(s.error()).at_path(path.string()));
  return {};
}

}  // namespace

Status GraphImageWriter::wait_for_write() {
  if (!written_.valid()) return {};
  Status s = written_.get();
  if (s) size_ += writing_.size();
  writing_.clear();
  return s;
}

Status GraphImageWriter::write_block(uint8_t kind, const ByteBuffer& payload) {
  // Built while the block before is written; sent once that one is in the file.
  uint8_t* head = frame_.extend(kBlockHead);
  head[0] = kind;
  put_le32(head + 1, static_cast<uint32_t>(payload.size()));
  const size_t start = frame_.size() - kBlockHead;
  frame_.append(payload.data(), payload.size());
  if (auto s = wait_for_write(); !s) return s;
  std::swap(frame_, writing_);
  frame_.clear();
  const int fd = file_.fd();
  written_ = korvane_common::run_meanwhile([this, fd, start, path = dir_ / kGraphImageTmpFileName]() -> Status {
    if (auto s = checksum_and_write(fd, writing_, start, path); !s) return s;
    // size_ changes only once this has ended (wait_for_write).
    if (auto s = write_out_.wrote(fd, size_ + writing_.size()); !s) return fail(std::move(s.error()).at_path(path.string()));
    return {};
  });
  return {};
}

Status GraphImageWriter::seal_block() {
  if (block_kind_ == 0) return {};
  ByteBuffer payload;
  put_varint(payload, block_count_);
  payload.append(block_.data(), block_.size());
  block_.clear();
  const uint8_t kind = block_kind_;
  block_kind_ = 0;
  block_count_ = 0;
  return write_block(kind, payload);
}

Status GraphImageWriter::start_element(uint8_t kind, uint64_t id, uint64_t& last, bool& any) {
  if (finished_ || (kind == kNodes && any_edge_)) return fail(Error::internal("graph image elements out of order"));
  if (any && id <= last) return fail(Error::internal("graph image ids not ascending"));
  if (id == UINT64_MAX) return fail(Error::serialization("an INVALID id in the graph image"));
  if (block_kind_ != kind || block_.size() >= kBlockTarget) {
    if (auto s = seal_block(); !s) return s;
    block_kind_ = kind;
  }
  element_start_ = block_.size();
  put_varint(block_, any ? id - last - 1 : id);
  return {};
}

Status GraphImageWriter::end_element() {
  ++block_count_;
  return {};
}

Status GraphImageWriter::put_properties(std::span<const ImagePropertyRef> properties) {
  put_varint(block_, properties.size());
  for (const ImagePropertyRef& p : properties) {
    if (p.value->depth() > korvane_common::kMaxValueDepth) {
      block_.truncate(element_start_);
      return fail(Error::serialization("a value nested too deep for the graph image"));
    }
    put_varint(block_, names_->keys.of(p.key));
    if (!put_value(block_, *p.value)) {
      block_.truncate(element_start_);
      return fail(Error::serialization("a text that is not UTF-8 in the graph image"));
    }
  }
  return {};
}

Status GraphImageWriter::node(uint64_t id, std::span<const std::string_view> labels,
                              std::span<const ImagePropertyRef> properties) {
  if (auto s = start_element(kNodes, id, last_node_, any_node_); !s) return s;
  put_varint(block_, labels.size());
  for (std::string_view l : labels) put_varint(block_, names_->labels.of(l));
  if (auto s = put_properties(properties); !s) return s;
  last_node_ = id;
  any_node_ = true;
  ++nodes_;
  if (format_ >= 2) node_ids_.push_back(id);
  return end_element();
}

Status GraphImageWriter::edge(uint64_t id, uint64_t src, uint64_t dst, std::string_view type,
                              std::span<const ImagePropertyRef> properties) {
  if (auto s = start_element(kEdges, id, last_edge_, any_edge_); !s) return s;
  put_varint(block_, src);
  put_varint(block_, dst);
  put_varint(block_, names_->types.of(type));
  if (auto s = put_properties(properties); !s) return s;
  last_edge_ = id;
  any_edge_ = true;
  ++edges_;
  if (format_ >= 2) count_ends(src, dst);
  return end_element();
}

size_t GraphImageWriter::position(uint64_t node) {
  if (!by_id_ready_) {
    // Node ids are dense as a rule: a table by id, unless they spread far beyond their number.
    by_id_ready_ = true;
    if (!node_ids_.empty() && node_ids_.back() < 2 * node_ids_.size() + 4096) {
      by_id_.assign(static_cast<size_t>(node_ids_.back() + 1), UINT32_MAX);
      for (size_t i = 0; i < node_ids_.size(); ++i) by_id_[static_cast<size_t>(node_ids_[i])] = static_cast<uint32_t>(i);
    }
    out_.assign(node_ids_.size(), 0);
    in_.assign(node_ids_.size(), 0);
  }
  if (node < by_id_.size()) return by_id_[static_cast<size_t>(node)];
  auto it = std::lower_bound(node_ids_.begin(), node_ids_.end(), node);
  return it != node_ids_.end() && *it == node ? static_cast<size_t>(it - node_ids_.begin()) : SIZE_MAX;
}

void GraphImageWriter::count_ends(uint64_t src, uint64_t dst) {
  // An end that names no node written is the reader's to refuse; it counts nowhere.
  if (const size_t at = position(src); at < out_.size()) ++out_[at];
  if (const size_t at = position(dst); at < in_.size()) ++in_[at];
}

Status GraphImageWriter::write_degrees() {
  if (!by_id_ready_) (void)position(0);  // no edge: every degree is 0
  for (size_t first = 0; first < node_ids_.size();) {
    ByteBuffer payload;
    const size_t last = std::min(node_ids_.size(), first + kBlockTarget / 4);
    put_varint(payload, last - first);
    for (size_t i = first; i < last; ++i) {
      put_varint(payload, out_[i]);
      put_varint(payload, in_[i]);
    }
    if (auto s = write_block(kDegrees, payload); !s) return s;
    first = last;
  }
  return {};
}

Status GraphImageWriter::finish() {
  if (finished_) return fail(Error::internal("graph image finished twice"));
  if (auto s = seal_block(); !s) return s;
  if (format_ >= 2) {
    if (auto s = write_degrees(); !s) return s;
  }
  ByteBuffer names;
  for (const Names::Table* t : {&names_->labels, &names_->types, &names_->keys}) {
    put_varint(names, t->order.size());
    for (const std::string& text : t->order) {
      if (!put_utf8(names, text)) return fail(Error::serialization("a name that is not UTF-8 in the graph image"));
    }
  }
  if (auto s = write_block(kNames, names); !s) return s;
  ByteBuffer end;
  put_varint(end, nodes_);
  put_varint(end, edges_);
  if (auto s = write_block(kEnd, end); !s) return s;
  if (auto s = wait_for_write(); !s) return s;
  const fs::path tmp = dir_ / kGraphImageTmpFileName;
  WalManager::reached_step(11);
  if (auto s = posix::fsync_fd(file_.fd()); !s) return fail(std::move(s.error()).at_path(tmp.string()));
  WalManager::reached_step(12);
  file_.close();
  if (auto s = posix::rename_file(tmp, dir_ / kGraphImageFileName); !s) return s;
  finished_ = true;  // renamed: the temporary name is gone
  if (auto s = posix::sync_directory(dir_); !s) return s;
  WalManager::reached_step(13);
  return {};
}

// ---- reading ----

namespace {

Error given_up_error() { return Error::internal("reading the graph image was given up"); }

Error damaged(const fs::path& path, const std::string& what) {
  return Error::storage(StorageError::corruption("graph image " + korvane_common::quoted(path.string()) +
                                                 " is damaged: " + what));
}

// A block as found in the file: its kind, and where its payload lies.
struct Block {
  uint8_t kind;
  uint64_t at;
  uint32_t size;
};

// Where the block heads are looked for: a window of the file, so that a file of many small
// blocks costs few reads.
constexpr size_t kHeadWindow = 64 << 10;

// Every block's place, from the heads alone (no payload is read).
Result<std::vector<Block>> find_blocks(int fd, const fs::path& path, uint64_t size) {
  uint8_t magic[sizeof kMagic];
  if (size < sizeof kMagic) return fail(damaged(path, "not a graph image"));
  {
    auto got = posix::read_at(fd, magic, sizeof magic, 0);
    if (!got) return fail(std::move(got.error()).at_path(path.string()));
    if (*got != sizeof magic) return fail(damaged(path, "the file is shorter than it was"));
    if (std::memcmp(magic, kMagic, sizeof kMagic) != 0) return fail(damaged(path, "not a graph image"));
  }
  std::vector<Block> blocks;
  ByteBuffer window;
  uint64_t window_at = 0;
  size_t window_size = 0;
  for (uint64_t p = sizeof kMagic; p != size;) {
    if (size - p < kBlockHead + kBlockTail) return fail(damaged(path, "the file ends inside a block"));
    if (p < window_at || p + kBlockHead > window_at + window_size) {
      window_size = static_cast<size_t>(std::min<uint64_t>(kHeadWindow, size - p));
      window.clear();
      auto got = posix::read_at(fd, window.extend(window_size), window_size, p);
      if (!got) return fail(std::move(got.error()).at_path(path.string()));
      if (*got != window_size) return fail(damaged(path, "the file is shorter than it was"));
      window_at = p;
    }
    const uint8_t* head = window.data() + (p - window_at);
    const uint32_t len = load_le32(head + 1);
    if (size - p - kBlockHead - kBlockTail < len) return fail(damaged(path, "the file ends inside a block"));
    blocks.push_back(Block{head[0], p + kBlockHead, len});
    p += kBlockHead + uint64_t{len} + kBlockTail;
  }
  return blocks;
}

// Reads block `b` whole (head, payload, checksum) into `buf`, checking its checksum when
// `check`; the payload then starts kBlockHead bytes in.
Status load_block(int fd, const fs::path& path, const Block& b, size_t index, ByteBuffer& buf, bool check) {
  const size_t n = kBlockHead + size_t{b.size} + kBlockTail;
  buf.clear();
  uint8_t* data = buf.extend(n);
  auto got = posix::read_at(fd, data, n, b.at - kBlockHead);
  if (!got) return fail(std::move(got.error()).at_path(path.string()));
  if (*got != n) return fail(damaged(path, "the file is shorter than it was"));
  if (check && crc32(data, kBlockHead + b.size) != load_le32(data + kBlockHead + b.size))
    return fail(damaged(path, "checksum mismatch in block " + std::to_string(index)));
  return {};
}

// The first fault among blocks [first, last), by index.
struct BlockFault {
  size_t index;
  Error error;
};
std::optional<BlockFault> check_blocks(int fd, const fs::path& path, std::span<const Block> blocks, size_t first,
                                       size_t last) {
  ByteBuffer buf;
  for (size_t i = first; i < last; ++i) {
    if (auto st = load_block(fd, path, blocks[i], i, buf, true); !st) return BlockFault{i, std::move(st.error())};
  }
  return std::nullopt;
}

// Checks every block's checksum before anything is decoded. A large image is checked in a few
// byte ranges at once (the checksum is most of the cost of a read from the page cache), each
// through a buffer of its own, so the file is never held whole.
constexpr uint64_t kParallelCheckFrom = 16 << 20;
constexpr size_t kCheckThreads = 4;

Status check_all_blocks(int fd, const fs::path& path, std::span<const Block> blocks) {
  uint64_t total = 0;
  for (const Block& b : blocks) total += b.size;
  const size_t parts = total < kParallelCheckFrom ? 1 : kCheckThreads;
  // Contiguous ranges of about equal bytes.
  std::vector<size_t> bounds{0};
  uint64_t seen = 0;
  for (size_t i = 0; i < blocks.size() && bounds.size() < parts; ++i) {
    seen += blocks[i].size;
    if (seen * parts >= total * bounds.size()) bounds.push_back(i + 1);
  }
  if (bounds.size() == 1 || bounds.back() != blocks.size()) bounds.push_back(blocks.size());
  std::vector<std::future<std::optional<BlockFault>>> checks;
  std::vector<std::optional<BlockFault>> faults;
  for (size_t k = 1; k + 1 < bounds.size(); ++k) {
    const size_t first = bounds[k], last = bounds[k + 1];
    checks.push_back(korvane_common::run_meanwhile([=] { return check_blocks(fd, path, blocks, first, last); }));
  }
  faults.push_back(check_blocks(fd, path, blocks, bounds[0], bounds[1]));
  for (auto& c : checks) faults.push_back(c.get());
  const std::optional<BlockFault>* first_fault = nullptr;
  for (const auto& f : faults) {
    if (f && (!first_fault || f->index < (*first_fault)->index)) first_fault = &f;
  }
  if (first_fault) return fail((*first_fault)->error);
  return {};
}

}  // namespace

Result<std::optional<GraphImageInfo>> read_graph_image(const fs::path& dir, GraphImageVisitor& visitor) {
  const fs::path path = dir / kGraphImageFileName;
  auto file = posix::open_read(path);
  if (!file) {
    if (file.error().kind() == Error::Kind::Io && file.error().as_io().os_errno == ENOENT)
      return std::optional<GraphImageInfo>();
    return fail(file.error());
  }
  const int fd = file->fd();
  auto size = posix::file_size(fd);
  if (!size) return fail(std::move(size.error()).at_path(path.string()));

  // Every checksum and the order of the blocks, before anything is decoded. The blocks are read
  // again one at a time as they are decoded, into one buffer (from the page cache, by now).
  auto found = find_blocks(fd, path, *size);
  if (!found) return fail(found.error());
  const std::vector<Block>& blocks = *found;
  if (auto st = check_all_blocks(fd, path, blocks); !st) return fail(st.error());
  ByteBuffer buf;
  // Block b's payload to decode. Its checksum was checked above, so it is not computed again: a
  // file changed since (by some other program, in a directory this process holds) is still
  // read safely, since decoding checks every bound.
  auto decoder = [&](size_t b) -> Result<Decoder> {
    if (visitor.given_up()) return fail(given_up_error());
    if (auto st = load_block(fd, path, blocks[b], b, buf, false); !st) return fail(st.error());
    return Decoder(buf.data() + kBlockHead, blocks[b].size);
  };
  // Header, Nodes*, Edges*, Names, End.
  size_t i = 0;
  const size_t n = blocks.size();
  if (n < 3 || blocks[0].kind != kHeader) return fail(damaged(path, "no header"));
  for (i = 1; i < n && blocks[i].kind == kNodes; ++i) {
  }
  const size_t first_edges = i;
  for (; i < n && blocks[i].kind == kEdges; ++i) {
  }
  const size_t first_degrees = i;
  for (; i < n && blocks[i].kind == kDegrees; ++i) {
  }
  const size_t names_at = i;
  if (names_at + 2 != n || blocks[names_at].kind != kNames || blocks[names_at + 1].kind != kEnd)
    return fail(damaged(path, "blocks out of order"));

  GraphImageInfo info;
  {
    auto got = decoder(0);
    if (!got) return fail(got.error());
    Decoder& d = *got;
    const uint64_t format = d.varint();
    info.cover.sequence = d.varint();
    info.cover.offset = d.varint();
    info.next_node_id = d.varint();
    info.next_edge_id = d.varint();
    if (!d.ok()) return fail(damaged(path, d.error()));
    if (format != 1 && format != kGraphImageFormat)
      return fail(damaged(path, "format " + std::to_string(format) + " is not known"));
    // A field this reader does not know (a newer image) must not be read past.
    if (d.remaining() != 0) return fail(damaged(path, "bytes after the last field of a block"));
    info.format = format;
  }
  if (info.format == 1 && first_degrees != names_at) return fail(damaged(path, "blocks out of order"));
  {
    auto got = decoder(names_at);
    if (!got) return fail(got.error());
    Decoder& d = *got;
    for (std::vector<std::string>* t : {&info.labels, &info.edge_types, &info.keys}) {
      const uint64_t count = d.varint();
      // Each name takes at least one byte.
      if (count > d.remaining()) return fail(damaged(path, "a name table longer than its block"));
      t->reserve(static_cast<size_t>(count));
      for (uint64_t k = 0; k < count && d.ok(); ++k) t->emplace_back(d.text());
    }
    if (!d.ok()) return fail(damaged(path, d.error()));
    if (d.remaining() != 0) return fail(damaged(path, "bytes after the last field of a block"));
    if (info.labels.size() > UINT32_MAX || info.edge_types.size() > UINT32_MAX || info.keys.size() > UINT32_MAX)
      return fail(damaged(path, "a name table too long"));
  }
  {
    auto got = decoder(names_at + 1);
    if (!got) return fail(got.error());
    Decoder& d = *got;
    info.node_count = d.varint();
    info.edge_count = d.varint();
    if (!d.ok()) return fail(damaged(path, d.error()));
    if (d.remaining() != 0) return fail(damaged(path, "bytes after the last field of a block"));
  }
  if (auto s = visitor.begin(info); !s) return fail(s.error());

  // Reused for every element: no allocation per element beyond what its values need.
  std::vector<uint32_t> labels;
  std::vector<ImageProperty> props;
  // The node ids, to check edge ends against (ascending, so a binary search).
  std::vector<uint64_t> node_ids;
  node_ids.reserve(static_cast<size_t>(std::min<uint64_t>(info.node_count, *size)));

  auto read_props = [&](Decoder& d) -> bool {
    const uint64_t count = d.varint();
    if (count > d.remaining()) return false;
    props.resize(static_cast<size_t>(count));
    for (ImageProperty& p : props) {
      const uint64_t key = d.varint();
      if (key >= info.keys.size()) return false;
      p.key = static_cast<uint32_t>(key);
      p.value = d.value();
    }
    return d.ok();
  };
  // Node ids are mostly dense: below a bound proportional to their number they are looked up in
  // a bitmap, above it by a binary search.
  std::vector<uint64_t> bits;
  uint64_t bits_limit = 0;
  auto is_node = [&](uint64_t id) {
    if (id < bits_limit) return ((bits[id >> 6] >> (id & 63)) & 1) != 0;
    return std::binary_search(node_ids.begin(), node_ids.end(), id);
  };

  uint64_t nodes = 0, edges = 0;
  for (size_t b = 1; b < first_edges; ++b) {
    auto got = decoder(b);
    if (!got) return fail(got.error());
    Decoder& d = *got;
    const uint64_t count = d.varint();
    if (count > d.remaining()) return fail(damaged(path, "a block holds fewer elements than it says"));
    for (uint64_t k = 0; k < count; ++k) {
      const uint64_t gap = d.varint();
      const uint64_t base = nodes == 0 ? 0 : node_ids.back() + 1;
      if (gap >= UINT64_MAX - base) return fail(damaged(path, "an id out of range"));
      const uint64_t id = base + gap;
      const uint64_t label_count = d.varint();
      if (label_count > d.remaining()) return fail(damaged(path, "a label list longer than its block"));
      labels.resize(static_cast<size_t>(label_count));
      for (uint32_t& l : labels) {
        const uint64_t v = d.varint();
        if (v >= info.labels.size()) return fail(damaged(path, "a label index names nothing"));
        l = static_cast<uint32_t>(v);
      }
      if (!read_props(d)) return fail(damaged(path, d.ok() ? "a property key names nothing" : d.error()));
      node_ids.push_back(id);
      visitor.node(id, labels, props);
      if ((++nodes & 0x3ff) == 0 && visitor.given_up()) return fail(given_up_error());
    }
    if (!d.ok()) return fail(damaged(path, d.error()));
    if (d.remaining() != 0) return fail(damaged(path, "bytes after the last element of a block"));
  }
  bits_limit = std::min<uint64_t>(node_ids.empty() ? 0 : node_ids.back() + 1, 64 * node_ids.size() + 4096);
  bits.assign(static_cast<size_t>((bits_limit + 63) / 64), 0);
  for (uint64_t id : node_ids) {
    if (id < bits_limit) bits[id >> 6] |= uint64_t{1} << (id & 63);
  }
  if (nodes != info.node_count) return fail(damaged(path, "it holds other totals than it says"));
  if (info.format >= 2) {
    // Each node's edge counts, checked against the totals; they only size the lists to come, so
    // a count that is off costs room, never an edge.
    std::vector<uint32_t> out, in;
    out.reserve(node_ids.size());
    in.reserve(node_ids.size());
    // Each edge takes at least five bytes of its blocks: a total beyond that would reserve room
    // for edges the file cannot hold.
    uint64_t edge_bytes = 0;
    for (size_t b = first_edges; b < first_degrees; ++b) edge_bytes += blocks[b].size;
    if (info.edge_count > edge_bytes / 5) return fail(damaged(path, "more edges than its blocks hold"));
    uint64_t out_total = 0, in_total = 0;
    for (size_t b = first_degrees; b < names_at; ++b) {
      auto got = decoder(b);
    if (!got) return fail(got.error());
    Decoder& d = *got;
      const uint64_t count = d.varint();
      if (count > d.remaining() || count > node_ids.size() - out.size())
        return fail(damaged(path, "more degrees than nodes"));
      for (uint64_t k = 0; k < count; ++k) {
        const uint64_t o = d.varint(), e = d.varint();
        if (o > info.edge_count - out_total || e > info.edge_count - in_total)
          return fail(damaged(path, "degrees beyond the edge total"));
        out_total += o;
        in_total += e;
        out.push_back(static_cast<uint32_t>(std::min<uint64_t>(o, UINT32_MAX)));
        in.push_back(static_cast<uint32_t>(std::min<uint64_t>(e, UINT32_MAX)));
      }
      if (!d.ok()) return fail(damaged(path, d.error()));
      if (d.remaining() != 0) return fail(damaged(path, "bytes after the last element of a block"));
    }
    if (out.size() != node_ids.size() || out_total != info.edge_count || in_total != info.edge_count)
      return fail(damaged(path, "degrees that do not match the totals"));
    visitor.degrees(node_ids, out, in);
  }
  uint64_t last_edge = 0;
  for (size_t b = first_edges; b < first_degrees; ++b) {
    auto got = decoder(b);
    if (!got) return fail(got.error());
    Decoder& d = *got;
    const uint64_t count = d.varint();
    if (count > d.remaining()) return fail(damaged(path, "a block holds fewer elements than it says"));
    for (uint64_t k = 0; k < count; ++k) {
      const uint64_t gap = d.varint();
      const uint64_t base = edges == 0 ? 0 : last_edge + 1;
      if (gap >= UINT64_MAX - base) return fail(damaged(path, "an id out of range"));
      const uint64_t id = base + gap;
      const uint64_t src = d.varint();
      const uint64_t dst = d.varint();
      const uint64_t type = d.varint();
      if (!d.ok()) return fail(damaged(path, d.error()));
      if (type >= info.edge_types.size()) return fail(damaged(path, "an edge type index names nothing"));
      if (!is_node(src) || !is_node(dst)) return fail(damaged(path, "an edge end names no node"));
      if (!read_props(d)) return fail(damaged(path, d.ok() ? "a property key names nothing" : d.error()));
      visitor.edge(id, src, dst, static_cast<uint32_t>(type), props);
      last_edge = id;
      if ((++edges & 0x3ff) == 0 && visitor.given_up()) return fail(given_up_error());
    }
    if (!d.ok()) return fail(damaged(path, d.error()));
    if (d.remaining() != 0) return fail(damaged(path, "bytes after the last element of a block"));
  }
  if (nodes != info.node_count || edges != info.edge_count)
    return fail(damaged(path, "it holds other totals than it says"));
  return std::optional<GraphImageInfo>(std::move(info));
}

std::optional<ImageCover> graph_image_cover(const fs::path& dir) {
  auto file = posix::open_read(dir / kGraphImageFileName);
  if (!file) return std::nullopt;
  // Magic and a header block: a few varints.
  uint8_t head[128];
  auto got = posix::read_at(file->fd(), head, sizeof head, 0);
  if (!got || *got < sizeof kMagic + kBlockHead + kBlockTail || std::memcmp(head, kMagic, sizeof kMagic) != 0)
    return std::nullopt;
  const uint8_t* block = head + sizeof kMagic;
  const size_t len = load_le32(block + 1);
  if (block[0] != kHeader || sizeof kMagic + kBlockHead + len + kBlockTail > *got) return std::nullopt;
  if (crc32(block, kBlockHead + len) != load_le32(block + kBlockHead + len)) return std::nullopt;
  Decoder d(block + kBlockHead, len);
  const uint64_t format = d.varint();
  ImageCover cover{d.varint(), d.varint()};
  (void)d.varint();  // the id floors
  (void)d.varint();
  if (!d.ok() || d.remaining() != 0 || (format != 1 && format != kGraphImageFormat)) return std::nullopt;
  return cover;
}

}  // namespace korvane_adapters
