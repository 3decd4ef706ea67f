/*
 * Fixes the observable behaviour of property values, keys, ids and logical types: their debug
 * texts, equality, ordering, hashing and nesting depth. Most tests are tables that compare a built
 * value with an exact text or a yes or no. Others check that copying a value shares its payload
 * and that building a map sorts the keys and settles duplicates. The texts are compared byte for
 * byte, so a change in number formatting or escaping shows up here.
 */
#include "common/types/value.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "common/types/logical_type.hpp"

namespace korvane_common {
namespace {

// Passes entries on in the order given, duplicates included, so that any sorting or merging seen
// in a test is the work of Value::map. The entries of an initializer_list are const, so each value
// is copied here.
Value map_of(std::initializer_list<std::pair<const char*, Value>> entries) {
  std::vector<MapEntry> v;
  for (auto& [k, val] : entries) v.emplace_back(PropertyKey(k), val);
  return Value::map(std::move(v));
}

// Floats are written without an exponent at any size, the sign of zero is kept and the sign of NaN
// is dropped. Strings escape the double quote, the backslash, control characters and invisible or
// combining characters, but neither the apostrophe nor printable text beyond ASCII. Bytes show
// only the first byte and the length, with 0 standing in for the first byte when there is none.
TEST(ValueTest, DebugTextsAreExact) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case { Value value; std::string text; };
  const Case cases[] = {
      {Value::null(), "Null"},
      {Value::boolean(true), "Bool(true)"},
      {Value::boolean(false), "Bool(false)"},
      {Value::int64(0), "Int64(0)"},
      {Value::int64(-5), "Int64(-5)"},
      {Value::int64(std::numeric_limits<int64_t>::min()), "Int64(-9223372036854775808)"},
      {Value::float64(1.0), "Float64(1)"},
      {Value::float64(2.5), "Float64(2.5)"},
      {Value::float64(0.1), "Float64(0.1)"},
      {Value::float64(-0.0), "Float64(-0)"},
      {Value::float64(0.0), "Float64(0)"},
      {Value::float64(1e-7), "Float64(0.0000001)"},
      {Value::float64(1e21), "Float64(1000000000000000000000)"},
      {Value::float64(1e23), "Float64(100000000000000000000000)"},
      {Value::float64(1.2345678901234568e20), "Float64(123456789012345680000)"},
      {Value::float64(123.456), "Float64(123.456)"},
      {Value::float64(-1.5e-3), "Float64(-0.0015)"},
      {Value::float64(5e-324), "Float64(0." + std::string(323, '0') + "5)"},
      {Value::float64(std::nan("")), "Float64(NaN)"},
      {Value::float64(-std::nan("")), "Float64(NaN)"},
      {Value::float64(inf), "Float64(inf)"},
      {Value::float64(-inf), "Float64(-inf)"},
      {Value::string(""), "String(\"\")"},
      {Value::string("a\nb\"c"), "String(\"a\\nb\\\"c\")"},
      {Value::string(std::string("\0\t\r\\'", 5)), "String(\"\\0\\t\\r\\\\'\")"},
      {Value::string("\x7f\xc2\xa0\xe2\x80\x8d"), "String(\"\\u{7f}\\u{a0}\\u{200d}\")"},
      {Value::string("e\xcc\x81"), "String(\"e\\u{301}\")"},               // combining mark
      {Value::string("\xc3\xa9 \xf0\x9f\x98\x80"), "String(\"\xc3\xa9 \xf0\x9f\x98\x80\")"},  // é and an emoji
      {Value::bytes(std::string_view()), "Bytes([0; 0 bytes])"},
      {Value::bytes(std::string("\x07\x08\x09")), "Bytes([7; 3 bytes])"},
      {Value::bytes(std::string(1000, '\xff')), "Bytes([255; 1000 bytes])"},
      {Value::timestamp(Timestamp(5)), "Timestamp(Timestamp(5\xce\xbcs))"},
      {Value::timestamp(Timestamp(-1)), "Timestamp(Timestamp(-1\xce\xbcs))"},
      {Value::list({}), "List([])"},
      {Value::list({Value::int64(1), Value::int64(2)}), "List([Int64(1), Int64(2)])"},
      {Value::map({}), "Map({})"},
      {map_of({{"b", Value::int64(2)}, {"a", Value::int64(1)}}),
       "Map({PropertyKey(\"a\"): Int64(1), PropertyKey(\"b\"): Int64(2)})"},
      {Value::list({map_of({{"k", Value::list({})}})}), "List([Map({PropertyKey(\"k\"): List([])})])"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.fmt(), c.text);
}

// The text must parse back to the very same double. For instance, 1e15 + 0.3 is stored as
// 1000000000000000.25, because doubles of that size are 0.125 apart, and the text has to carry
// that fraction.
TEST(ValueTest, FloatTextRoundTripsShortest) {
  for (double v : {0.1, 1.0 / 3.0, 2.0 / 3.0, 1e-300, 1.7976931348623157e308, 123456789.125, 4.35, 1e15 + 0.3}) {
    std::string text = float_text(v);
    // Very large and very small values must be spelled out with all their zeros, so the text of
    // 1e-300 runs to hundreds of characters.
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    EXPECT_EQ(std::stod(text), v) << text;
  }
}

// Values of different types are never equal here, even when the numbers match: Int64 1 is not
// Float64 1. Floats compare as IEEE numbers, so 0.0 equals -0.0 although their texts differ, and a
// NaN makes any list holding it unequal to another with the same contents.
TEST(ValueTest, EqualityIsStrictAndStructural) {
  const double nan = std::nan("");
  struct Case { Value a, b; bool equal; };
  const Case cases[] = {
      {Value::null(), Value::null(), true},
      {Value::float64(nan), Value::float64(nan), false},
      {Value::float64(0.0), Value::float64(-0.0), true},
      {Value::int64(1), Value::float64(1.0), false},
      {Value::int64(1), Value::boolean(true), false},
      {Value::timestamp(Timestamp(3)), Value::int64(3), false},
      {Value::string("ab"), Value::string("ab"), true},
      {Value::string("ab"), Value::bytes(std::string("ab")), false},
      {Value::list({Value::int64(1)}), Value::list({Value::int64(1), Value::int64(2)}), false},
      {Value::list({Value::float64(nan)}), Value::list({Value::float64(nan)}), false},
      {map_of({{"a", Value::int64(1)}}), map_of({{"a", Value::int64(1)}}), true},
      {map_of({{"a", Value::int64(1)}}), map_of({{"a", Value::int64(2)}}), false},
      {map_of({{"a", Value::int64(1)}}), map_of({{"b", Value::int64(1)}}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.fmt() << " vs " << c.b.fmt();
    // Both directions are compared, since a check driven by the left side's length alone could
    // accept a shorter list against a longer one.
    EXPECT_EQ(c.b == c.a, c.equal) << c.b.fmt() << " vs " << c.a.fmt();
  }
}

TEST(ValueTest, CopiesSharePayloads) {
  Value s = Value::string(std::string(100, 'x'));
  Value list = Value::list({s, s});
  Value copy = list;
  EXPECT_TRUE(copy.shares_payload_with(list));
  // Sharing reaches inside containers: the list element still points at the payload of the string
  // it was built from.
  EXPECT_TRUE(copy.as_list()[0].shares_payload_with(s));
  Value moved = std::move(copy);
  // Reading a moved-from value is deliberate. Moving leaves null behind, a defined state that
  // callers can test.
  EXPECT_TRUE(copy.is_null());
  EXPECT_EQ(moved, list);
}

// The later "b" replaces the earlier one, so three entries become two and "b" reads 3. Lookup of a
// key that isn't there gives a null pointer rather than a null value.
TEST(ValueTest, MapKeepsKeysSortedAndTheLastOfRepeatedKeys) {
  Value m = map_of({{"b", Value::int64(1)}, {"a", Value::int64(2)}, {"b", Value::int64(3)}});
  ASSERT_EQ(m.as_map().size(), 2u);
  EXPECT_EQ(m.as_map()[0].first.text(), "a");
  EXPECT_EQ(m.as_map()[1].first.text(), "b");
  ASSERT_NE(m.map_get("b"), nullptr);
  EXPECT_EQ(*m.map_get("b"), Value::int64(3));
  EXPECT_EQ(m.map_get("c"), nullptr);
}

// A scalar has depth 0 and a container counts one level even when empty.
TEST(ValueTest, DepthCountsNesting) {
  EXPECT_EQ(Value::int64(1).depth(), 0u);
  EXPECT_EQ(Value::list({}).depth(), 1u);
  Value v = Value::int64(0);
  // Each round wraps the previous value once, in a map on even rounds and a list on odd ones, so
  // ten rounds give depth 10 only if both kinds count.
  for (int i = 0; i < 10; ++i) v = (i % 2) ? Value::list({v}) : map_of({{"k", v}});
  EXPECT_EQ(v.depth(), 10u);
}

TEST(PropertyKeyTest, OrderedByUnsignedBytesAndHashedByText) {
  EXPECT_LT(PropertyKey("a"), PropertyKey("ab"));
  EXPECT_LT(PropertyKey("ab"), PropertyKey("b"));
  // As a signed char 0xC3 would be -61 and sort before "z" (122); compared as unsigned it is 195
  // and sorts after.
  EXPECT_LT(PropertyKey("z"), PropertyKey("\xc3\xa9"));  // 0xC3 sorts after ASCII
  EXPECT_EQ(PropertyKey("name"), PropertyKey(std::string("name")));
  EXPECT_EQ(PropertyKey("name").hash(), PropertyKey(std::string("na") + "me").hash());
  // A default-constructed key must hash like one made from empty text, or equal keys could land in
  // different hash buckets.
  EXPECT_EQ(PropertyKey("").hash(), PropertyKey().hash());
  EXPECT_EQ(PropertyKey("a\"b").debug(), "PropertyKey(\"a\\\"b\")");
}

// The debug text names the id type and the display text is the bare number. The reserved invalid
// id prints as a word, so it can't be mistaken for a real one. The bytes CE BC are the Greek
// letter mu in UTF-8.
TEST(IdTest, DebugAndDisplayTexts) {
  EXPECT_EQ(NodeId::INVALID.debug(), "NodeId(INVALID)");
  EXPECT_EQ(NodeId(0).debug(), "NodeId(0)");
  EXPECT_EQ(EdgeId::INVALID.debug(), "EdgeId(INVALID)");
  EXPECT_EQ(EdgeId(7).debug(), "EdgeId(7)");
  EXPECT_EQ(NodeId(42).display(), "42");
  EXPECT_EQ(EpochId(3).debug(), "EpochId(3)");
  EXPECT_EQ(Timestamp(5).debug(), "Timestamp(5\xce\xbcs)");
  EXPECT_EQ(EntityId::node(NodeId(5)).debug(), "Node(NodeId(5))");
  EXPECT_EQ(EntityId::edge(EdgeId(2)).debug(), "Edge(EdgeId(2))");
  EXPECT_EQ(TxId::SYSTEM.value, 1u);
}

// Equality looks through nested types, so a copy of a list of maps equals its source while a list
// of another element type does not.
TEST(LogicalTypeTest, StructuralEqualityAndDeepCopy) {
  LogicalType a = LogicalType::list(LogicalType::map(LogicalType::Id::String, LogicalType::Id::Int64));
  LogicalType b = a;
  EXPECT_EQ(a, b);
  EXPECT_NE(a, LogicalType::list(LogicalType::Id::String));
  EXPECT_TRUE(LogicalType(LogicalType::Id::Node) == LogicalType::Id::Node);
  EXPECT_FALSE(LogicalType(LogicalType::Id::Edge) == LogicalType::Id::Node);
  // The numeric values are fixed as well as the names: inserting or reordering enumerators ahead
  // of these would shift them and fail here.
  EXPECT_EQ(static_cast<int>(LogicalType::Id::Node), 18);
  EXPECT_EQ(static_cast<int>(LogicalType::Id::Timestamp), 13);
}

}  // namespace
}  // namespace korvane_common
