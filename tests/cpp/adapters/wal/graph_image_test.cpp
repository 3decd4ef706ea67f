// The graph image: what is written is read back exactly, and any damage or inconsistency makes
// the whole image refused rather than loaded in part.

#include "adapters/storage/wal/graph_image.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "adapters/storage/wal/crc32.hpp"
#include "tests/cpp/adapters/wal/wal_test_util.hpp"

namespace korvane_adapters {
namespace {

using korvane_common::Error;
using korvane_common::Value;
using wal_test::TempDir;
namespace fs = std::filesystem;

// What a visitor was handed, one line per element, names resolved.
struct Collect final : GraphImageVisitor {
  std::vector<std::string> lines;
  // Kept from begin(), since nodes and edges carry indices into its name tables and not the names
  // themselves.
  GraphImageInfo info;
  // Counts nodes and edges but not degrees, so a test can tell how much was handed on before a
  // refusal.
  size_t elements = 0;
  korvane_common::Status begin(const GraphImageInfo& i) override {
    info = i;
    return {};
  }
  std::string props(std::span<ImageProperty> ps) {
    std::string s;
    // Each += returns s, so the nested parentheses append from the inside out: a space, the key,
    // "=", the value, as in " i=Int64(-5)".
    for (auto& p : ps) (((s += ' ') += info.keys[p.key]) += '=') += p.value.fmt();
    return s;
  }
  void node(uint64_t id, std::span<const uint32_t> labels, std::span<ImageProperty> ps) override {
    ++elements;
    std::string s = "n";
    s += std::to_string(id);
    for (uint32_t l : labels) (s += ':') += info.labels[l];
    s += props(ps);
    lines.push_back(s);
  }
  // The three spans run in parallel: nodes[i] has out[i] outgoing and in[i] incoming edges,
  // written as "d4000 1/2".
  void degrees(std::span<const uint64_t> nodes, std::span<const uint32_t> out, std::span<const uint32_t> in) override {
    // Equality proves both halves of the order: a node still to come would make the count too low,
    // an edge already seen too high.
    EXPECT_EQ(elements, info.node_count) << "degrees come after the nodes, before the edges";
    for (size_t i = 0; i < nodes.size(); ++i) {
      std::string s = "d";
      (((s += std::to_string(nodes[i])) += ' ') += std::to_string(out[i])) += '/';
      lines.push_back(s += std::to_string(in[i]));
    }
  }
  // The type sits inside the arrow, as in "e2 0-R->4000", followed by the properties.
  void edge(uint64_t id, uint64_t src, uint64_t dst, uint32_t type, std::span<ImageProperty> ps) override {
    ++elements;
    std::string s = "e";
    ((((s += std::to_string(id)) += ' ') += std::to_string(src)) += '-') += info.edge_types[type];
    ((s += "->") += std::to_string(dst)) += props(ps);
    lines.push_back(s);
  }
};

// A node leaves src and dst at 0. Labels and keys are views, so the text they name must outlive
// the element; the tests here use string literals.
struct Element {
  bool is_node;
  uint64_t id, src, dst;
  std::vector<std::string_view> labels;  // the type, for an edge
  std::vector<std::pair<std::string_view, Value>> props;
};

// Writes the elements in the order given, without sorting or checking them, so that tests can pass
// a wrong order and see the writer refuse it.
korvane_common::Status write_image(const fs::path& dir, const std::vector<Element>& elements,
                                   uint64_t format = kGraphImageFormat, ImageCover cover = {3, 77}) {
  // 1000 and 2000 are the next node and edge ids that the read-back test expects. They are not
  // derived from the elements: small_graph has a node id of 2^40 and is still read back with 1000.
  auto w = GraphImageWriter::begin(dir, cover, 1000, 2000, format);
  if (!w) return korvane_common::fail(w.error());
  for (const Element& e : elements) {
    std::vector<ImagePropertyRef> refs;
    // The refs point at the values inside e.props, which stay in place for the call below.
    for (const auto& [k, v] : e.props) refs.push_back({k, &v});
    // An edge passes labels[0] as its type, so an edge element needs at least one label.
    auto st = e.is_node ? (*w)->node(e.id, e.labels, refs) : (*w)->edge(e.id, e.src, e.dst, e.labels[0], refs);
    // Returning here drops the writer without finish(), the path on which the tests expect no file
    // to be left behind.
    if (!st) return st;
  }
  return (*w)->finish();
}

// Four nodes and three edges. The damage test's hand-written payloads depend on these counts, so a
// change here must be carried over there. The elements cover ids with gaps and beyond 32 bits, a
// node with no labels or properties, a null in a list, bytes that start with NUL (hence the
// explicit length 2), and an edge from node 4000 to itself.
std::vector<Element> small_graph() {
  return {
      {true, 0, 0, 0, {"A", "B"}, {{"i", Value::int64(-5)}, {"s", Value::string("text")}}},
      {true, 1, 0, 0, {}, {}},
      {true, 4000, 0, 0, {"B"}, {{"l", Value::list({Value::float64(1.5), Value::null()})}}},
      {true, (uint64_t{1} << 40), 0, 0, {"A"}, {{"b", Value::bytes(std::string_view("\x00\x01", 2))}}},
      {false, 2, 0, 4000, {"R"}, {{"w", Value::float64(0.25)}}},
      {false, 9, 4000, 4000, {"S"}, {}},
      {false, 10, (uint64_t{1} << 40), 1, {"R"}, {{"i", Value::boolean(true)}}},
  };
}

// Nodes come first, then degrees, then edges. Node 4000 shows 1/2: edge 9 leaves it and returns to
// it, and edge 2 also arrives.
const std::vector<std::string> kSmallLines = {"n0:A:B i=Int64(-5) s=String(\"text\")",
                                              "n1",
                                              "n4000:B l=List([Float64(1.5), Null])",
                                              "n1099511627776:A b=Bytes([0; 2 bytes])",
                                              "d0 1/0",
                                              "d1 0/1",
                                              "d4000 1/2",
                                              "d1099511627776 1/0",
                                              "e2 0-R->4000 w=Float64(0.25)",
                                              "e9 4000-S->4000",
                                              "e10 1099511627776-R->1 i=Bool(true)"};

TEST(GraphImage, reads_back_every_element_with_ids_names_values_cover_and_floors) {
  struct Case {
    const char* name;
    std::vector<Element> elements;
  };
  std::vector<Element> many;
  // More than one block of each kind, ids with gaps.
  for (uint64_t i = 0; i < 60000; ++i) many.push_back({true, i * 3, 0, 0, {i % 2 ? "Odd" : "Even"}, {{"k", Value::int64(int64_t(i))}}});
  // Targets stay multiples of 3 below 180000, so they name existing nodes: i = 1 gives edge 3 from
  // node 3 to node 21. As 7 shares no factor with 60000, every node is the target of exactly one
  // edge.
  for (uint64_t i = 0; i < 60000; ++i) many.push_back({false, i * 2 + 1, i * 3, (i * 7 % 60000) * 3, {"T"}, {{"x", Value::string(std::string(16, 'y'))}}});
  const Case cases[] = {{"empty", {}}, {"small", small_graph()}, {"many blocks", many}};
  for (const uint64_t format : {uint64_t{1}, kGraphImageFormat})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", format " + std::to_string(format));
    TempDir dir;
    ASSERT_TRUE(write_image(dir.path(), c.elements, format).has_value());
    // Once finish() succeeds, no file may remain under the temporary name.
    EXPECT_FALSE(fs::exists(dir / std::string(kGraphImageTmpFileName)));
    Collect got;
    auto info = read_graph_image(dir.path(), got);
    ASSERT_TRUE(info.has_value()) << info.error().to_string();
    // Two layers: the result tells whether reading worked, the optional inside it whether the
    // directory held an image.
    ASSERT_TRUE(info->has_value());
    EXPECT_EQ((*info)->cover, (ImageCover{3, 77}));
    EXPECT_EQ((*info)->next_node_id, 1000u);
    EXPECT_EQ((*info)->next_edge_id, 2000u);
    EXPECT_EQ((*info)->format, format);
    // Format 1 hands on no degrees; format 2 one line per node before the edges.
    std::vector<std::string> elements;
    for (const std::string& line : got.lines) {
      // Dropping the degree lines lets the index checks below serve both formats.
      if (line[0] != 'd') elements.push_back(line);
    }
    EXPECT_EQ(got.lines.size() - elements.size(), format == 1 ? 0 : got.info.node_count);
    ASSERT_EQ(elements.size(), c.elements.size());
    if (std::string(c.name) == "small") {
      std::vector<std::string> want = kSmallLines;
      // Format 1 gives the same lines in the same order, less the degrees.
      if (format == 1) std::erase_if(want, [](const std::string& l) { return l[0] == 'd'; });
      EXPECT_EQ(got.lines, want);
    }
    if (std::string(c.name) == "many blocks") {
      // The last node has i = 59999, so its id is 3 * 59999 = 179997 and its label Odd. The next
      // element is the first edge, with id 1.
      EXPECT_EQ(elements[59999], "n179997:Odd k=Int64(59999)");
      EXPECT_EQ(elements[60000], "e1 0-T->0 x=String(\"yyyyyyyyyyyyyyyy\")");
      // Node 0 is the source and the target of edge 1 only.
      if (format != 1) {
        // The 60000 node lines fill indices 0 to 59999, so the first degree line is at 60000.
        EXPECT_EQ(got.lines[60000], "d0 1/1");
      }
    }
  }
  TempDir none;
  Collect got;
  auto info = read_graph_image(none.path(), got);
  // A directory without an image is a success that holds nothing, not an error.
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->has_value());
}

// The block boundaries of an image file: offsets of each block's first byte.
std::vector<size_t> block_starts(const std::string& bytes) {
  std::vector<size_t> out;
  // After 8 bytes of magic, a block is one leading byte, a 4-byte little-endian length, the
  // payload and a 4-byte checksum, so it takes 9 bytes more than its payload. A payload of 20 at
  // offset 8 puts the next block at 37. The loop condition keeps the length read inside the file.
  for (size_t p = 8; p + 9 <= bytes.size(); p += 9 + load_le32(reinterpret_cast<const uint8_t*>(bytes.data()) + p + 1))
    out.push_back(p);
  return out;
}

// Replaces block `index`'s payload and gives it a checksum that fits, as a crafted file would.
std::string with_payload(const std::string& bytes, size_t index, const std::string& payload) {
  const std::vector<size_t> starts = block_starts(bytes);
  const size_t at = starts[index];
  const size_t len = load_le32(reinterpret_cast<const uint8_t*>(bytes.data()) + at + 1);
  std::string out(bytes, 0, at);
  out.push_back(bytes[at]);
  // Writes the new length low byte first, as load_le32 reads it.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(payload.size() >> (8 * i)));
  out.append(payload);
  // The checksum covers the leading byte, the length and the payload, so it must be computed
  // before its own four bytes are appended.
  const uint32_t crc = crc32(out.data() + at, out.size() - at);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(crc >> (8 * i)));
  // Resumes after the old block, which is why len is the old payload's length and not the new
  // one's.
  out.append(bytes, at + 9 + len);
  return out;
}

std::string payload_of(const std::string& bytes, size_t index) {
  const size_t at = block_starts(bytes)[index];
  // The payload starts 5 bytes in, after the leading byte and the length.
  return bytes.substr(at + 5, load_le32(reinterpret_cast<const uint8_t*>(bytes.data()) + at + 1));
}

TEST(GraphImage, damage_anywhere_refuses_the_whole_image) {
  for (const uint64_t format : {uint64_t{1}, kGraphImageFormat}) {
    SCOPED_TRACE("format " + std::to_string(format));
    TempDir dir;
    ASSERT_TRUE(write_image(dir.path(), small_graph(), format).has_value());
    const fs::path path = dir / std::string(kGraphImageFileName);
    const std::string good = wal_test::read_file(path);
    const std::vector<size_t> starts = block_starts(good);
    // header, nodes, edges, (degrees,) names, end
    ASSERT_EQ(starts.size(), format == 1 ? 5u : 6u);
    // Counted from the back, because the degrees block shifts these two indices by one between the
    // formats.
    const size_t names = starts.size() - 2, end = starts.size() - 1;
    // Changes one bit in a copy, so good stays usable for the next case.
    auto flip = [&](size_t at) {
      std::string s = good;
      s[at] = static_cast<char>(s[at] ^ 0x10);
      return s;
    };
    auto without = [&](size_t index) {
      // Needs a block after index, so it cannot drop the last one.
      return good.substr(0, starts[index]) + good.substr(starts[index + 1]);
    };
    // Edges are copied ahead of nodes as whole blocks, so their checksums still fit and just the
    // order is wrong.
    std::string swapped(good, 0, starts[1]);
    swapped.append(good, starts[2], starts[3] - starts[2]);
    swapped.append(good, starts[1], starts[2] - starts[1]);
    swapped.append(good, starts[3]);
    // A node block whose label index names no label: the checksum fits, the contents do not.
    std::string nodes = payload_of(good, 1);
    ASSERT_EQ(nodes[2], 2);  // count 4, gap 0, two labels
    // Overwrites the first label index with 9, while the graph has just the labels A and B.
    nodes[3] = 9;
    struct Case {
      std::string name;
      std::string bytes;
      bool checked_first;  // refused before any element is handed on
    };
    // Rows marked true break the framing, a checksum, the block order or one of the small blocks,
    // and must be refused before any element goes out. Rows marked false have fitting checksums,
    // and their fault lies in the contents or in how blocks agree, so some elements may already
    // have been handed on. Adding '\x00' as a char really appends a NUL byte; payloads with NULs
    // in a literal need the explicit length for the same reason.
    std::vector<Case> cases = {
        {"magic", flip(1), true},
        {"header byte", flip(starts[0] + 6), true},
        {"node byte", flip(starts[1] + 8), true},
        {"edge byte", flip(starts[2] + 7), true},
        {"names byte", flip(starts[names] + 7), true},
        {"end byte", flip(starts[end] + 5), true},
        {"a checksum", flip(starts[2] - 1), true},
        {"cut inside a block", good.substr(0, starts[2] + 4), true},
        {"cut before the end block", good.substr(0, starts[end]), true},
        {"empty", std::string(), true},
        {"the magic alone", good.substr(0, 8), true},
        {"bytes after the end", std::string(good).append(good, starts[end]), true},
        {"edges before nodes", swapped, true},
        {"unknown format", with_payload(good, 0, std::string("\x03\x03\x4d\xfb\xe8\x03\xfb\xd0\x07", 9)), true},
        // A field after the last one this reader knows, as a newer format might add.
        {"a byte after the header's last field", with_payload(good, 0, payload_of(good, 0) + '\x00'), true},
        {"a byte after the names' last field", with_payload(good, names, payload_of(good, names) + '\x00'), true},
        {"a byte after the end's last field", with_payload(good, end, payload_of(good, end) + '\x00'), true},
        {"a byte after the nodes' last element", with_payload(good, 1, payload_of(good, 1) + '\x00'), false},
        {"totals differ", with_payload(good, end, std::string("\x05\x03", 2)), false},
        {"a label index naming nothing", with_payload(good, 1, nodes), false},
    };
    if (format == 1) {
      // Degrees in an image that says it has none.
      TempDir two;
      ASSERT_TRUE(write_image(two.path(), small_graph(), kGraphImageFormat).has_value());
      const std::string newer = wal_test::read_file(two / std::string(kGraphImageFileName));
      // Puts a format 1 header on a format 2 image. The blocks are intact, so the refusal comes
      // from the header and the degrees block contradicting each other.
      cases.push_back({"degrees in format 1", with_payload(newer, 0, payload_of(good, 0)), true});
    } else {
      // Four nodes; the sums must be the three edges each way.
      cases.push_back({"degrees byte", flip(starts[3] + 6), true});
      // Block 3 is the degrees block in this format, after header, nodes and edges.
      cases.push_back({"no degrees", without(3), false});
      cases.push_back({"degrees for fewer nodes", with_payload(good, 3, std::string("\x03\x01\x00\x00\x01\x01\x02", 7)), false});
      cases.push_back({"degrees for more nodes", with_payload(good, 3, std::string("\x05\x01\x00\x00\x01\x01\x02\x01\x00\x00\x00", 11)), false});
      cases.push_back({"degrees off the totals", with_payload(good, 3, std::string("\x04\x01\x00\x00\x01\x01\x02\x02\x00", 9)), false});
      // Totals and degrees that agree, for far more edges than the file holds.
      ByteBuffer end_payload, degrees_payload;
      for (uint64_t v : {uint64_t{4}, uint64_t{1} << 40}) put_varint(end_payload, v);
      // The node count, then an out and an in degree for each node: node 0 has 2^40 of both and
      // the other three have none. Both sums equal the edge total of 2^40, so comparing the sums
      // alone would not refuse this image.
      for (uint64_t v : {uint64_t{4}, uint64_t{1} << 40, uint64_t{1} << 40, uint64_t{0}, uint64_t{0}, uint64_t{0},
                         uint64_t{0}, uint64_t{0}, uint64_t{0}})
        put_varint(degrees_payload, v);
      auto text = [](const ByteBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); };
      cases.push_back({"degrees for more edges than the file holds",
                       with_payload(with_payload(good, end, text(end_payload)), 3, text(degrees_payload)), false});
      cases.push_back({"a degree past the edge total", with_payload(good, 3, std::string("\x04\xfb\x00\x00\x00\x00\x00\x01\x00\x01", 10)), false});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Overwrites the same file for each case, so the path expected in the message stays the
      // same.
      wal_test::write_file(path, c.bytes);
      Collect got;
      auto info = read_graph_image(dir.path(), got);
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(info.error().kind(), Error::Kind::Storage) << info.error().to_string();
      EXPECT_NE(info.error().to_string().find(path.string()), std::string::npos) << info.error().to_string();
      // For the other cases nothing is asserted here, as a visitor may have seen some elements
      // before the refusal.
      if (c.checked_first) {
        EXPECT_EQ(got.elements, 0u);
      }
      // Chosen by the case's name, as is the check below, so renaming a case can silently drop its
      // check.
      if (c.name.starts_with("a byte after")) {
        EXPECT_NE(info.error().to_string().find("bytes after the last"), std::string::npos) << info.error().to_string();
      }
      // Nothing of the edges is handed on before the degrees are known good.
      if (c.name.find("degree") != std::string::npos) {
        // Four is the number of nodes in small_graph, so a fifth element would be an edge.
        EXPECT_LE(got.elements, 4u);
      }
    }
  }
}

TEST(GraphImage, a_large_image_is_checked_whole_and_the_first_damaged_block_is_named) {
  // Large enough to be checked in several ranges at once; every block but the header, names
  // and end is a nodes block of about 1 MiB.
  TempDir dir;
  const std::string text(1000, 'v');
  std::vector<Element> g;
  // About 17.5 MB of text, which makes some 17 nodes blocks of 1 MiB.
  for (uint64_t i = 0; i < 17500; ++i) g.push_back({true, i, 0, 0, {"N"}, {{"t", Value::string(text)}}});
  ASSERT_TRUE(write_image(dir.path(), g).has_value());
  const fs::path path = dir / std::string(kGraphImageFileName);
  const std::string good = wal_test::read_file(path);
  const std::vector<size_t> starts = block_starts(good);
  ASSERT_GE(starts.size(), 20u);
  // Index 0 is the header and the graph has no edges, so the nodes blocks run from 1 to this
  // index.
  const size_t last_nodes = starts.size() - 4;  // then degrees, names, end
  struct Case {
    const char* name;
    std::vector<size_t> damaged;
    // The lowest damaged index, whatever order the blocks are listed or checked in.
    size_t named;
  };
  const Case cases[] = {
      {"one block in the last range", {last_nodes}, last_nodes},
      {"blocks in two ranges", {last_nodes - 1, 5}, 5},
      {"blocks in one range", {13, 12}, 12},
      {"the first block", {1, last_nodes}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    // Offset 100 lies well inside the payload, past the 5 bytes before it, so the block boundaries
    // stay intact and just the checksum fails.
    for (size_t b : c.damaged) bytes[starts[b] + 100] = static_cast<char>(bytes[starts[b] + 100] ^ 0x01);
    wal_test::write_file(path, bytes);
    Collect got;
    auto info = read_graph_image(dir.path(), got);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(got.elements, 0u);
    const std::string message = info.error().to_string();
    const std::string want = "checksum mismatch in block " + std::to_string(c.named);
    const size_t at = message.find(want);
    ASSERT_NE(at, std::string::npos) << message;
    // "block 1" is also the start of "block 17", so the character after the number must not be a
    // digit. The size test comes first, for a message that ends with the number. The cast is
    // needed because isdigit is undefined for negative char values.
    EXPECT_TRUE(at + want.size() == message.size() || !std::isdigit(static_cast<unsigned char>(message[at + want.size()])))
        << message;
  }
  // With the good bytes back the same file loads in full, which ties the refusals above to the
  // damage and not to the size.
  wal_test::write_file(path, good);
  Collect got;
  auto info = read_graph_image(dir.path(), got);
  ASSERT_TRUE(info.has_value()) << info.error().to_string();
  EXPECT_EQ(got.elements, g.size());
}

TEST(GraphImage, a_write_that_fails_anywhere_fails_the_image_and_leaves_no_file) {
  // Blocks are written one behind the building of the next, so a failure is met a block later
  // than it happens: it must still fail the image, whichever block it hits.
  const std::string text(1000, 'v');
  std::vector<Element> g;
  for (uint64_t i = 0; i < 5000; ++i) g.push_back({true, i, 0, 0, {"N"}, {{"t", Value::string(text)}}});
  uint64_t whole = 0;
  {
    TempDir dir;
    ASSERT_TRUE(write_image(dir.path(), g).has_value());
    // The size of a successful write gives the budgets below: half of it falls in a middle block,
    // and one byte less fails at the very end.
    whole = fs::file_size(dir / std::string(kGraphImageFileName));
    ASSERT_GT(whole, 4u << 20);  // several nodes blocks
  }
  struct Case {
    const char* name;
    long budget;  // bytes the disk takes before it is full
  };
  const Case cases[] = {
      {"in the header", 0},
      {"in the first nodes block", 100},
      {"in a middle block", static_cast<long>(whole / 2)},
      {"in the last block", static_cast<long>(whole) - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Declared outside the inner block so that the status outlives faults, which is limited to the
    // write itself.
    korvane_common::Status st;
    {
      wal_test::Faults faults;
      faults.write_budget = c.budget;
      st = write_image(dir.path(), g);
    }
    ASSERT_FALSE(st.has_value());
    const std::string message = st.error().to_string();
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    // The message names the temporary file, as the image has not yet taken its final name when a
    // write fails.
    EXPECT_NE(message.find(std::string(kGraphImageTmpFileName)), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(dir / std::string(kGraphImageFileName)));
    EXPECT_FALSE(fs::exists(dir / std::string(kGraphImageTmpFileName)));
  }
}

TEST(GraphImage, an_edge_naming_no_node_is_refused) {
  for (const uint64_t format : {uint64_t{1}, kGraphImageFormat}) {
    SCOPED_TRACE("format " + std::to_string(format));
    TempDir dir;
    std::vector<Element> g = small_graph();
    g.push_back({false, 11, 4000, 5, {"R"}, {}});  // node 5 is not in the image
    // The writer accepts an edge to an unknown node; finding it is the reader's work. In format 2
    // the four edges give out degrees that add up to 4, but in degrees of just 3, because node 5
    // is not counted.
    ASSERT_TRUE(write_image(dir.path(), g, format).has_value());
    Collect got;
    auto info = read_graph_image(dir.path(), got);
    ASSERT_FALSE(info.has_value());
    // In format 2 the degrees, which count no end outside the nodes, no longer add up.
    EXPECT_NE(info.error().to_string().find(format == 1 ? "an edge end names no node" : "degrees that do not match"),
              std::string::npos)
        << info.error().to_string();
  }
}

TEST(GraphImage, the_writer_refuses_elements_out_of_order_and_leaves_no_temporary_file) {
  struct Case {
    const char* name;
    std::vector<Element> elements;
  };
  // Ids must rise strictly within the nodes and, separately, within the edges: edge 1 after node 1
  // is fine. In the third case id 2 is higher than both before it, so the order of kinds is the
  // one thing wrong. The byte 0xff cannot occur in UTF-8.
  const Case cases[] = {
      {"node ids descending", {{true, 5, 0, 0, {}, {}}, {true, 4, 0, 0, {}, {}}}},
      {"a node id repeated", {{true, 5, 0, 0, {}, {}}, {true, 5, 0, 0, {}, {}}}},
      {"a node after an edge", {{true, 1, 0, 0, {}, {}}, {false, 1, 1, 1, {"R"}, {}}, {true, 2, 0, 0, {}, {}}}},
      {"edge ids descending", {{true, 1, 0, 0, {}, {}}, {false, 3, 1, 1, {"R"}, {}}, {false, 2, 1, 1, {"R"}, {}}}},
      {"an INVALID id", {{true, UINT64_MAX, 0, 0, {}, {}}}},
      {"a text that is not UTF-8", {{true, 1, 0, 0, {}, {{"s", Value::string("\xff")}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EXPECT_FALSE(write_image(dir.path(), c.elements).has_value());
    // Neither name may exist afterwards, so a refused write cannot be taken for an image by a
    // later read.
    EXPECT_FALSE(fs::exists(dir / std::string(kGraphImageTmpFileName)));
    EXPECT_FALSE(fs::exists(dir / std::string(kGraphImageFileName)));
  }
}

}  // namespace
}  // namespace korvane_adapters
