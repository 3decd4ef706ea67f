// Byte layout of records, frames and "checkpoint.meta"; decoding of untrusted payloads.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <random>

#include "adapters/storage/wal/checkpoint_metadata.hpp"
#include "adapters/storage/wal/codec.hpp"
#include "adapters/storage/wal/crc32.hpp"
#include "adapters/storage/wal/record.hpp"
#include "tests/cpp/adapters/wal/wal_test_util.hpp"

namespace {

using namespace korvane_adapters;
using korvane_common::EpochId;
using korvane_common::Error;
using korvane_common::kMaxValueDepth;
using korvane_common::PropertyKey;
using korvane_common::Timestamp;
using korvane_common::Value;
using wal_test::bytes;
using wal_test::hex;
using R = WalRecord;

// Depth counts the lists themselves, the innermost empty one included: depth 1 gives [] and depth
// 3 gives [[[]]], since the loop wraps depth - 1 times. Depth 0 gives [] as well. The nesting test
// relies on this matching Value::depth().
Value nested_lists(uint32_t depth) {
  Value v = Value::list(std::vector<Value>{});
  for (uint32_t i = 1; i < depth; ++i) v = Value::list({v});
  return v;
}

korvane_common::Result<WalRecord> decode(const std::string& b) {
  return decode_record(reinterpret_cast<const uint8_t*>(b.data()), b.size());
}

// Each case is checked in both directions: the record is encoded and compared with the literal
// bytes, then those bytes are decoded and compared with the record. The literal pins the stored
// format; a round trip alone would still pass if writer and reader changed together.
TEST(WalRecordFormat, payload_bytes_of_every_record_kind_and_value_tag) {
  struct Case {
    WalRecord record;
    const char* payload;
  };
  // The double is stored low byte first, so -0.0 is seven zero bytes and then 80. Only the byte
  // comparison is sure to show the sign, because -0.0 == 0.0 holds for doubles.
  const Value minus_zero = Value::float64(-0.0);
  // A payload is the kind, the ids, then texts with their length in front. CreateNode 300 with
  // labels A and BC reads 00 (kind), fb 2c 01 (300 = 0x012c, low byte first), 02 (two labels), 01
  // 41, 02 42 43. Map entries are written in key order: the map given as b, a comes out as a, b.
  const std::vector<Case> cases = {
      {R::CreateNode{NodeId(0), {}}, "00 00 00"},
      {R::CreateNode{NodeId(0), {"A"}}, "00 00 01 01 41"},
      {R::CreateNode{NodeId(300), {"A", "BC"}}, "00 fb 2c 01 02 01 41 02 42 43"},
      {R::DeleteNode{NodeId(5)}, "01 05"},
      {R::CreateEdge{EdgeId(7), NodeId(1), NodeId(2), "KNOWS"}, "02 07 01 02 05 4b 4e 4f 57 53"},
      {R::DeleteEdge{EdgeId(65536)}, "03 fc 00 00 01 00"},
      {R::SetNodeProperty{NodeId(0), "age", Value::int64(-1)}, "04 00 03 61 67 65 02 01"},
      {R::SetEdgeProperty{EdgeId(3), "w", minus_zero}, "05 03 01 77 03 00 00 00 00 00 00 00 80"},
      {R::Commit{TxId(1)}, "06 01"},
      {R::Abort{TxId(1)}, "07 01"},
      {R::Checkpoint{TxId(4294967296ull)}, "08 fd 00 00 00 00 01 00 00 00"},
      {R::RemoveNodeProperty{NodeId(2), "k"}, "09 02 01 6b"},
      {R::RemoveEdgeProperty{EdgeId(251), "k"}, "0a fb fb 00 01 6b"},
      {R::AddLabel{NodeId(2), "Person"}, "0b 02 06 50 65 72 73 6f 6e"},
      {R::RemoveLabel{NodeId(300), "A"}, "0c fb 2c 01 01 41"},
      // Every value tag, inside SetNodeProperty{0, "v", value} (prefix 04 00 01 76).
      {R::SetNodeProperty{NodeId(0), "v", Value::null()}, "04 00 01 76 00"},
      {R::SetNodeProperty{NodeId(0), "v", Value::boolean(true)}, "04 00 01 76 01 01"},
      {R::SetNodeProperty{NodeId(0), "v", Value::int64(1)}, "04 00 01 76 02 02"},
      {R::SetNodeProperty{NodeId(0), "v", Value::int64(INT64_MIN)}, "04 00 01 76 02 fd ff ff ff ff ff ff ff ff"},
      {R::SetNodeProperty{NodeId(0), "v", Value::int64(INT64_MAX)}, "04 00 01 76 02 fd fe ff ff ff ff ff ff ff"},
      {R::SetNodeProperty{NodeId(0), "v", Value::float64(1.0)}, "04 00 01 76 03 00 00 00 00 00 00 f0 3f"},
      {R::SetNodeProperty{NodeId(0), "v", Value::string("\xc3\xa9")}, "04 00 01 76 04 02 c3 a9"},
      {R::SetNodeProperty{NodeId(0), "v", Value::bytes(std::string_view("\x07\x08\x09"))}, "04 00 01 76 05 03 07 08 09"},
      {R::SetNodeProperty{NodeId(0), "v", Value::bytes(std::string_view("\xff"))}, "04 00 01 76 05 01 ff"},
      {R::SetNodeProperty{NodeId(0), "v", Value::timestamp(Timestamp(-2))}, "04 00 01 76 06 03"},
      {R::SetNodeProperty{NodeId(0), "v", Value::list({Value::int64(1), Value::null()})}, "04 00 01 76 07 02 02 02 00"},
      {R::SetNodeProperty{NodeId(0), "v", Value::map({{"b", Value::int64(1)}, {"a", Value::boolean(true)}})},
       "04 00 01 76 08 02 01 61 01 01 01 62 02 02"},
      {R::SetNodeProperty{NodeId(0), "v", Value::list({Value::list(std::vector<Value>{})})}, "04 00 01 76 07 01 07 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.debug());
    std::string p = wal_test::payload(c.record);
    EXPECT_EQ(hex(p), c.payload);
    auto back = decode(p);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, c.record);
  }
}

// A frame is a four-byte length, low byte first, then the payload, then four checksum bytes.
// DeleteNode 5 has the payload 01 05, so the length is 02 00 00 00 and the frame takes 10 bytes.
// TxId::SYSTEM is written as 01, the same byte as TxId(1) in the table above.
TEST(WalRecordFormat, frame_is_length_payload_crc) {
  EXPECT_EQ(hex(wal_test::frame(R::DeleteNode{NodeId(5)})), "02 00 00 00 01 05 31 d7 a8 28");
  EXPECT_EQ(hex(wal_test::frame(R::Abort{TxId::SYSTEM})), "02 00 00 00 07 01 ae b4 9f 79");
  EXPECT_EQ(hex(wal_test::frame(R::Commit{TxId::SYSTEM})), "02 00 00 00 06 01 ef 85 84 60");
}

TEST(WalRecordFormat, frame_checksum_is_zlibs_crc32_at_every_length_and_alignment) {
  EXPECT_EQ(crc32("", 0), 0u);
  EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
  std::mt19937 rng(7);
  std::vector<uint8_t> data(300);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  // Offsets 0 to 7 move the start through eight neighbouring addresses, and sizes run from 0 to
  // the end of the data, 293 at offset 7. Code that treats the bytes around whole words separately
  // is thus compared at each split.
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t size = 0; offset + size <= data.size(); ++size) {
      const uint8_t* p = data.data() + offset;
      ASSERT_EQ(crc32(p, size), static_cast<uint32_t>(::crc32_z(0, p, size))) << offset << " " << size;
    }
  }
}

TEST(WalRecordFormat, unsigned_and_signed_integer_forms) {
  struct Case {
    uint64_t v;
    const char* bytes;
  };
  // The values sit on both sides of each change of form: up to 250 a value is its own byte, then
  // fb leads two bytes, fc four and fd eight, low byte first. 251 needs fb fb 00 because the byte
  // fb alone is a marker.
  for (const Case& c : std::vector<Case>{{0, "00"},
                                         {250, "fa"},
                                         {251, "fb fb 00"},
                                         {65535, "fb ff ff"},
                                         {65536, "fc 00 00 01 00"},
                                         {4294967295ull, "fc ff ff ff ff"},
                                         {4294967296ull, "fd 00 00 00 00 01 00 00 00"},
                                         {UINT64_MAX, "fd ff ff ff ff ff ff ff ff"}}) {
    ByteBuffer b;
    put_varint(b, c.v);
    EXPECT_EQ(hex(b.data(), b.size()), c.bytes) << c.v;
    Decoder d(b.data(), b.size());
    EXPECT_EQ(d.varint(), c.v);
    EXPECT_TRUE(d.ok());
  }
  // Small numbers of either sign stay short: n >= 0 becomes 2n and n < 0 becomes -2n - 1, so -2
  // gives 3. INT64_MIN lands on UINT64_MAX. In the payload table int64(-1) is therefore 02 01: the
  // tag, then 1.
  EXPECT_EQ(zigzag(0), 0u);
  EXPECT_EQ(zigzag(-1), 1u);
  EXPECT_EQ(zigzag(1), 2u);
  EXPECT_EQ(zigzag(-2), 3u);
  EXPECT_EQ(zigzag(INT64_MIN), UINT64_MAX);
}

TEST(WalRecordFormat, checkpoint_metadata_bytes) {
  CheckpointMetadata m{EpochId(0), 3, 0x0000018BCFE56800ull, TxId(1)};
  ByteBuffer b;
  m.encode(b);
  EXPECT_EQ(hex(b.data(), b.size()), "00 03 fd 00 68 e5 cf 8b 01 00 00 01");
  auto back = CheckpointMetadata::decode(b.data(), b.size());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);

  // These lack fields, carry a reserved marker (fe or ff), or cut an eight-byte form after two
  // bytes. 00 03 05 is the closest to valid: three fields are there and the fourth is absent.
  for (const char* bad : {"", "00 03", "00 03 05", "fe 00 00 00", "00 ff 00 00", "00 03 fd 00 00"}) {
    std::string s = bytes(bad);
    auto r = CheckpointMetadata::decode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), Error::Kind::Serialization) << bad;
  }
  // The four fields take one byte each here, 5 to 8. An ff would be refused as a field, so the
  // success shows that nothing behind the fourth field is decoded.
  std::string trailing = bytes("05 06 07 08 ff ff");
  auto t = CheckpointMetadata::decode(reinterpret_cast<const uint8_t*>(trailing.data()), trailing.size());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, (CheckpointMetadata{EpochId(5), 6, 7, TxId(8)}));
}

TEST(WalRecordDecode, accepts_longer_forms_and_ignores_trailing_bytes) {
  struct Case {
    const char* bytes;
    WalRecord expected;
  };
  // The reader takes longer forms than the writer would choose: 5 may arrive as 05, as fb 05 00 or
  // as fd with eight bytes. Kind and value tag may use fb too: fb 02 00 04 is tag 2 and zigzag 4,
  // so int64(2). Encoding a decoded record again can therefore give other bytes than those read.
  const std::vector<Case> cases = {
      {"01 fb 05 00", R::DeleteNode{NodeId(5)}},
      {"fb 01 00 05", R::DeleteNode{NodeId(5)}},
      {"01 fd 05 00 00 00 00 00 00 00", R::DeleteNode{NodeId(5)}},
      {"04 00 01 76 fb 02 00 04", R::SetNodeProperty{NodeId(0), "v", Value::int64(2)}},
      {"06 01 ff ff", R::Commit{TxId(1)}},
  };
  for (const Case& c : cases) {
    auto r = decode(bytes(c.bytes));
    ASSERT_TRUE(r.has_value()) << c.bytes << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.expected) << c.bytes;
  }
}

TEST(WalRecordDecode, refuses_malformed_and_store_breaking_payloads) {
  // fd with eight ff bytes is the varint of UINT64_MAX. It is well formed as a number, so it has
  // to be refused for its meaning as an id.
  const std::string inv = "fd ff ff ff ff ff ff ff ff";  // NodeId::INVALID / EdgeId::INVALID
  // Lengths and counts in a payload are only claims. In 00 00 01 02 c3 a label of 2 bytes is
  // announced and 1 follows; in 04 00 01 76 07 fc ff ff ff ff a list announces 4294967295 elements
  // and the payload ends there. 0d is the first number after RemoveLabel, 0c.
  const std::vector<std::string> cases = {
      "",                                     // nothing
      "0d",                                   // unknown record kind
      "fd 01 00 00 00 00 00 00 00",           // 8-byte form for a 32-bit variant index
      "fe", "ff", "01 fe",                    // reserved marker bytes
      "01", "01 fb 05", "03 fc 00 00",        // field cut short
      "04 00 01 76 01 02",                    // boolean byte 2
      "04 00 01 76 09",                       // value tag 9
      "04 00 01 76 fd 02 00 00 00 00 00 00 00",  // 8-byte value tag
      "04 00 01 76 03 00 00 00",              // float cut short
      "00 00 01 01 80",                       // lone continuation byte
      "00 00 01 02 c0 80",                    // overlong encoding
      "00 00 01 03 ed a0 80",                 // surrogate
      "00 00 01 04 f4 90 80 80",              // above U+10FFFF
      "00 00 01 02 c3",                       // text length past the end
      "04 00 01 76 04 01 ff",                 // string value not UTF-8
      "02 00 01 02 05 41",                    // edge type length past the end
      "00 00 " + inv,                         // label count far beyond the payload
      "04 00 01 76 07 fc ff ff ff ff",        // list count far beyond the payload
      "04 00 01 76 08 fc ff ff ff ff",        // map count far beyond the payload
      "04 00 01 76 05 fd ff ff ff ff ff ff ff 7f",  // byte length far beyond the payload
      "00 " + inv + " 00",                    // CreateNode INVALID
      "01 " + inv,                            // DeleteNode INVALID
      "02 " + inv + " 00 00 00",              // CreateEdge INVALID id
      "02 00 " + inv + " 00 00",              // CreateEdge INVALID source
      "02 00 00 " + inv + " 00",              // CreateEdge INVALID target
      "03 " + inv,                            // DeleteEdge INVALID
      "04 " + inv + " 00 00",                 // SetNodeProperty INVALID
      "05 " + inv + " 00 00",                 // SetEdgeProperty INVALID
      "09 " + inv + " 00",                    // RemoveNodeProperty INVALID
      "0a " + inv + " 00",                    // RemoveEdgeProperty INVALID
      "0b " + inv + " 00",                    // AddLabel INVALID
      "0c " + inv + " 00",                    // RemoveLabel INVALID
      "0b 00 01 ff",                          // label not UTF-8
      "0c 00 05 41",                          // label length past the end
  };
  for (const std::string& c : cases) {
    auto r = decode(bytes(c));
    // The streamed text is evaluated only if the assertion fails, which is the case where r does
    // hold a record to print.
    ASSERT_FALSE(r.has_value()) << c << " decoded as " << r->debug();
    EXPECT_EQ(r.error().kind(), Error::Kind::Serialization) << c;
    EXPECT_FALSE(r.error().text().empty());
  }
}

TEST(WalRecordDecode, nesting_limit_is_the_same_for_writer_and_reader) {
  // The limit is inclusive: kMaxValueDepth itself still passes on both sides. If the writer
  // allowed more than the reader, a committed record would come back as damage.
  const R::SetNodeProperty deepest{NodeId(1), "v", nested_lists(kMaxValueDepth)};
  ByteBuffer ok;
  ASSERT_TRUE(append_frame(deepest, ok).has_value());
  auto back = decode(wal_test::payload(deepest));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  const auto* set = back->get<R::SetNodeProperty>();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->value.depth(), kMaxValueDepth);

  // One level more: the writer refuses it, and a hand-made payload of it is corrupt.
  const R::SetNodeProperty too_deep{NodeId(1), "v", nested_lists(kMaxValueDepth + 1)};
  ByteBuffer refused;
  auto w = append_frame(too_deep, refused);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), Error::Kind::Serialization);
  // A refusal must leave nothing behind, or part of a frame would stand in front of the next one.
  EXPECT_EQ(refused.size(), 0u);
  // append_frame will not write this value, so the bytes are made by adding one level to the
  // payload of the deepest value allowed.
  auto r = decode(wal_test::payload_nested_deeper(deepest, deepest.value, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Serialization);
  // The same through a map.
  const R::SetEdgeProperty edge_deepest{EdgeId(1), "v", nested_lists(kMaxValueDepth)};
  EXPECT_FALSE(decode(wal_test::payload_nested_deeper(edge_deepest, edge_deepest.value, 1, true)).has_value());
}

TEST(WalRecordEncode, refuses_what_cannot_be_read_back_without_touching_the_buffer) {
  // A frame that passes its checksum but not the decoder stops a recovery, so the writer has to
  // refuse these. Some faults sit late in the record: the list has a good int64 in front of the
  // bad string, so they are met only after sound parts.
  const std::vector<WalRecord> refused = {
      R::CreateNode{NodeId::INVALID, {"A"}},
      R::DeleteNode{NodeId::INVALID},
      R::CreateEdge{EdgeId::INVALID, NodeId(0), NodeId(1), "T"},
      R::CreateEdge{EdgeId(0), NodeId::INVALID, NodeId(1), "T"},
      R::CreateEdge{EdgeId(0), NodeId(0), NodeId::INVALID, "T"},
      R::DeleteEdge{EdgeId::INVALID},
      R::SetNodeProperty{NodeId::INVALID, "k", Value::int64(1)},
      R::SetEdgeProperty{EdgeId::INVALID, "k", Value::int64(1)},
      R::RemoveNodeProperty{NodeId::INVALID, "k"},
      R::RemoveEdgeProperty{EdgeId::INVALID, "k"},
      R::AddLabel{NodeId::INVALID, "A"},
      R::RemoveLabel{NodeId::INVALID, "A"},
      R::AddLabel{NodeId(0), "\xff"},
      // Texts the reader would refuse as not UTF-8.
      R::CreateNode{NodeId(0), {"ok", "\xff"}},
      R::CreateEdge{EdgeId(0), NodeId(0), NodeId(1), "\xc0\x80"},
      R::SetNodeProperty{NodeId(0), "\xed\xa0\x80", Value::int64(1)},
      R::SetEdgeProperty{EdgeId(0), "k", Value::list({Value::int64(1), Value::string("\xf4\x90\x80\x80")})},
      R::SetNodeProperty{NodeId(0), "k", Value::map({{PropertyKey("\x80"), Value::null()}})},
      R::RemoveEdgeProperty{EdgeId(0), "\xfe"},
  };
  // The two bytes stand for earlier content. They tell a buffer left as it was, size 2, from one
  // that was emptied on failure, size 0.
  ByteBuffer b;
  b.append("xy", 2);
  for (const WalRecord& r : refused) {
    auto s = append_frame(r, b);
    ASSERT_FALSE(s.has_value()) << r.debug();
    EXPECT_EQ(s.error().kind(), Error::Kind::Serialization);
    EXPECT_EQ(b.size(), 2u);
  }
  // Payload size limit: exactly at the limit is framed, one byte over is refused (the real
  // limit is 2^32-1, lowered here so the test needs no 4 GiB value).
  const R::CreateNode five_bytes{NodeId(0), {"A"}};
  // The payload is 00 00 01 01 41, so a limit of 5 is met exactly. The buffer grows from 2 to 2 +
  // 5 + 8 = 15 bytes, with four bytes of length and four of checksum as the overhead.
  ASSERT_TRUE(append_frame(five_bytes, b, 5).has_value());
  EXPECT_EQ(b.size(), 2u + 5 + kFrameOverhead);
  auto big = append_frame(five_bytes, b, 4);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind(), Error::Kind::Serialization);
  EXPECT_EQ(b.size(), 2u + 5 + kFrameOverhead);
  // The length field has four bytes, so this is the largest payload size it can state.
  EXPECT_EQ(kMaxPayloadSize, 4294967295ull);
}

TEST(WalRecordDecode, float_bits_survive) {
  double nan_with_payload;
  uint64_t nan_bits = 0x7ff8000000001234ull;
  std::memcpy(&nan_with_payload, &nan_bits, 8);
  for (double f : {-0.0, nan_with_payload, -HUGE_VAL, 5e-324}) {
    auto back = decode(wal_test::payload(R::SetNodeProperty{NodeId(0), "f", Value::float64(f)}));
    ASSERT_TRUE(back.has_value());
    const auto* set = back->get<R::SetNodeProperty>();
    ASSERT_NE(set, nullptr);
    double got = set->value.as_float64();
    // Bytes are compared because == fails for a NaN against itself and holds for -0.0 against 0.0.
    EXPECT_EQ(std::memcmp(&got, &f, 8), 0);
  }
}

// Arbitrary bytes must decode to a record or a Serialization error, never crash or hang
// (run under the sanitizers). Fixed seed, bounded work.
TEST(WalRecordDecode, arbitrary_bytes_never_crash) {
  std::mt19937_64 rng(20240611);
  std::vector<std::string> seeds;
  // Valid payloads to be damaged. They hold labels, a map with a list inside, bytes and a
  // timestamp, so a small edit reaches decoder paths that random bytes would seldom get to.
  for (const WalRecord& r : std::vector<WalRecord>{
           R::CreateNode{NodeId(3), {"Person", "x"}},
           R::CreateEdge{EdgeId(9), NodeId(1), NodeId(2), "KNOWS"},
           R::SetNodeProperty{NodeId(1), "m", Value::map({{"a", Value::list({Value::int64(1), Value::string("s")})},
                                                         {"b", Value::bytes(std::string_view("\x01\x02"))}})},
           R::SetEdgeProperty{EdgeId(1), "t", Value::timestamp(Timestamp(-5))},
           R::RemoveEdgeProperty{EdgeId(2), "k"}, R::AddLabel{NodeId(4), "L"}, R::RemoveLabel{NodeId(4), "L"}}) {
    seeds.push_back(wal_test::payload(r));
  }
  size_t decoded = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string s;
    // A quarter of the rounds use up to 23 random bytes; the others edit a valid payload one to
    // four times.
    if (i % 4 == 0) {
      s.resize(rng() % 24);
      for (char& c : s) c = static_cast<char>(rng());
    } else {
      s = seeds[rng() % seeds.size()];
      int edits = 1 + static_cast<int>(rng() % 4);
      // The empty check keeps rng() % s.size() from dividing by zero after erasures.
      for (int e = 0; e < edits && !s.empty(); ++e) {
        size_t at = rng() % s.size();
        switch (rng() % 3) {
          case 0: s[at] = static_cast<char>(rng()); break;
          case 1: s.erase(at, 1); break;
          // The inserted byte lies between f0 and ff, a range that holds the markers fb, fc and fd
          // as well as the reserved fe and ff.
          default: s.insert(at, 1, static_cast<char>(0xF0 | (rng() & 0x0F))); break;
        }
      }
    }
    auto r = decode(s);
    if (r) {
      ++decoded;
    } else {
      EXPECT_EQ(r.error().kind(), Error::Kind::Serialization);
    }
  }
  // Without this, a decoder that refused everything would pass.
  EXPECT_GT(decoded, 0u);
}

}  // namespace
