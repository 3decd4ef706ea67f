// The batch reads for operators give exactly the per-element answers of the narrow reads, for
// every state an element can be in under every kind of view: dense and hash-fallback ids in one
// batch, deletions and creations at other epochs or pending in a transaction, a removed label,
// properties absent, of another type or stored for an element that does not exist, and the
// stores whose edges are all visible (where presence alone answers) beside those whose are not.
#include "core/graph/lpg/lpg_store.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace korvane_core;
using korvane_common::PropertyKey;
using korvane_common::Value;

const EpochId E0(0);
const uint64_t kSparse = uint64_t{1} << 50;  // far beyond the dense range: hashed

void advance_to(LpgStore& store, uint64_t epoch) {
  while (store.current_epoch().value < epoch) store.epoch_counter()->advance();
}

std::string trace(const ReadView& view) {
  return "view epoch " + std::to_string(view.epoch.value) + (view.tx ? " tx " + std::to_string(view.tx->value) : "");
}

// Nodes in every state, each with a label set and an "age" of its own kind.
struct NodeFixture {
  LpgStore store;
  std::vector<NodeId> ids;  // every node made, then ids that name no node

  NodeFixture() {
    advance_to(store, 5);
    auto make = [&](std::initializer_list<std::string_view> labels, EpochId at, TxId by, std::optional<Value> age) {
      const NodeId id = store.create_node_versioned(labels, at, by);
      if (age) store.set_node_property(id, "age", *age);
      ids.push_back(id);
      return id;
    };
    make({"P"}, E0, TxId::SYSTEM, Value::int64(40));
    make({"P", "Q"}, E0, TxId::SYSTEM, Value::float64(31.5));
    make({"P"}, E0, TxId::SYSTEM, std::nullopt);
    make({"P"}, EpochId(3), TxId::SYSTEM, Value::int64(3));                   // created later
    // Deleted at an epoch not reached yet, so it stays queued: views before it still see it.
    store.delete_node_at_epoch(make({"P", "Q"}, E0, TxId::SYSTEM, Value::string("x")), EpochId(6));
    make({"P"}, korvane_common::kPendingEpoch, TxId(7), Value::int64(7));     // tx 7's own
    const NodeId contested = make({"Q"}, E0, TxId::SYSTEM, Value::int64(8));
    EXPECT_EQ(store.mark_node_deleted(contested, ReadView::for_tx(EpochId(5), TxId(8))), LpgStore::MarkResult::Marked);
    store.remove_label(make({"P", "Q"}, E0, TxId::SYSTEM, Value::int64(9)), "P");
    make({"P"}, korvane_common::kPendingEpoch, TxId(9), Value::int64(10));
    store.discard_uncommitted_versions(TxId(9));                               // gone, slot and label stay
    EXPECT_TRUE(store.create_node_with_id(NodeId(kSparse), {"P"}));
    store.set_node_property(NodeId(kSparse), "age", Value::int64(50));
    ids.push_back(NodeId(kSparse));
    EXPECT_TRUE(store.create_node_with_id(NodeId(kSparse + 3), {"Q"}));
    ids.push_back(NodeId(kSparse + 3));
    store.set_node_property(NodeId(4000), "age", Value::int64(1));  // a value with no node
    for (uint64_t none : {uint64_t{4000}, uint64_t{123456}, kSparse + 1}) ids.push_back(NodeId(none));
  }
};

const ReadView kNodeViews[] = {ReadView::at(E0),          ReadView::at(EpochId(2)),         ReadView::at(EpochId(3)),
                               ReadView::at(EpochId(5)),  ReadView::at(EpochId(6)),         ReadView::for_tx(EpochId(5), TxId(7)),
                               ReadView::for_tx(EpochId(5), TxId(8)), ReadView::for_tx(EpochId(1), TxId(7))};

TEST(LpgStoreBatchTest, node_batches_agree_with_the_narrow_reads) {
  NodeFixture f;
  LpgStore& store = f.store;
  const uint32_t never = store.get_or_create_label_id("R");  // known to the dictionary, carried by none
  const std::vector<uint32_t> labels = {*store.label_id("P"), *store.label_id("Q"), never};
  const PropertyKey age("age");
  for (const ReadView& view : kNodeViews) {
    SCOPED_TRACE(trace(view));
    for (uint32_t label : labels) {
      std::vector<uint8_t> has(f.ids.size(), 2);
      store.node_has_label_each(f.ids, label, view, has);
      for (size_t i = 0; i < f.ids.size(); ++i) {
        EXPECT_EQ(has[i] != 0, store.node_has_label_id(f.ids[i], label, view) == std::optional<bool>(true))
            << "node " << f.ids[i].value << " label " << label;
      }
    }
    std::vector<std::optional<Value>> values(f.ids.size(), Value::int64(-1));
    store.node_property_each(f.ids, age, view, values);
    for (size_t i = 0; i < f.ids.size(); ++i) {
      EXPECT_EQ(values[i], store.node_property(f.ids[i], age, view)) << "node " << f.ids[i].value;
    }
  }
}

// What node_property_visit_each_typed hands over for each id, as the value it stands for, and
// how many came as numbers of the column's copy.
std::vector<std::optional<Value>> typed_node_reads(const LpgStore& store, const std::vector<NodeId>& ids,
                                                   const PropertyKey& key, const ReadView& view, size_t& numbers) {
  std::vector<std::optional<Value>> out(ids.size(), Value::int64(-1));
  numbers = 0;
  store.node_property_visit_each_typed(ids, key, view, [&](size_t i, auto v) {
    if constexpr (std::is_same_v<decltype(v), const Value*>) {
      out[i] = v ? std::optional<Value>(*v) : std::nullopt;
    } else {
      out[i] = std::is_same_v<decltype(v), double> ? Value::float64(static_cast<double>(v))
                                                   : Value::int64(static_cast<int64_t>(v));
      ++numbers;
    }
  });
  return out;
}

// The typed batch read gives the narrow read's answer for a node in every state (the fixture's
// states, over ids a dense column holds), once the column keeps a numeric copy: integers with a
// few floats, texts, nulls and missing values among them, a value for an id with no node, and
// values rewritten and removed after the copy was made; then a store whose nodes are all visible
// (presence answers), and the same after deletions are stamped.
TEST(LpgStoreBatchTest, typed_node_reads_agree_with_the_narrow_reads_over_a_dense_column) {
  LpgStore store;
  advance_to(store, 5);
  const PropertyKey age("age");
  std::vector<NodeId> ids;
  for (int64_t i = 0; i < 3000; ++i) {
    // One state in every few nodes, the rest plain.
    const int64_t state = i % 16;
    const bool own = state == 2, discarded = state == 3;
    const NodeId id = store.create_node_versioned(
        {"P"}, own || discarded ? korvane_common::kPendingEpoch : state == 1 ? EpochId(3) : E0,
        own ? TxId(7) : discarded ? TxId(9) : TxId::SYSTEM);
    ids.push_back(id);
    if (state == 4) store.delete_node_at_epoch(id, EpochId(6));  // queued: older views see it
    if (state == 5) {
      EXPECT_EQ(store.mark_node_deleted(id, ReadView::for_tx(EpochId(5), TxId(8))), LpgStore::MarkResult::Marked);
    }
    if (i % 11 == 0) continue;
    store.set_node_property(id, "age", i % 97 == 1 ? Value::float64(0.5 * static_cast<double>(i))
                                       : i % 89 == 2 ? Value::string("old")
                                       : i % 83 == 3 ? Value::null() : Value::int64(i % 70));
  }
  store.discard_uncommitted_versions(TxId(9));
  store.set_node_property(NodeId(3500), "age", Value::int64(1));  // a value with no node
  for (uint64_t none : {uint64_t{3500}, uint64_t{123456}, kSparse}) ids.push_back(NodeId(none));
  for (size_t k = 20; k < 3000; k += 37) store.set_node_property(ids[k], "age", Value::int64(-5));
  for (size_t k = 25; k < 3000; k += 53) store.remove_node_property(ids[k], "age");
  for (size_t k = 30; k < 3000; k += 61) store.set_node_property(ids[k], "age", Value::float64(2.25));
  auto check = [&](const LpgStore& in, std::span<const ReadView> views, const char* phase) {
    for (const ReadView& view : views) {
      SCOPED_TRACE(std::string(phase) + ", " + trace(view));
      size_t numbers = 0;
      const std::vector<std::optional<Value>> got = typed_node_reads(in, ids, age, view, numbers);
      EXPECT_GT(numbers, ids.size() / 2);  // the column is dense: most come from its copy
      for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(got[i], in.node_property(ids[i], age, view)) << "node " << ids[i].value;
      }
      // The words of the copy: a known word stands for the narrow read's value, and the ids in
      // order (whole words of 64 among them) give what the same ids out of order give.
      std::vector<uint64_t> words(ids.size(), 1);
      const Value::Tag kind = in.node_property_words(ids, age, view, words);
      ASSERT_NE(kind, Value::Tag::Null);
      size_t known = 0;
      for (size_t i = 0; i < ids.size(); ++i) {
        if (words[i] == 0) continue;
        ++known;
        const uint64_t payload = NumericColumn::payload(words[i]);
        const Value v = kind == Value::Tag::Int64 ? Value::int64(std::bit_cast<int64_t>(payload))
                                                  : Value::float64(std::bit_cast<double>(payload));
        EXPECT_EQ(std::optional<Value>(v), in.node_property(ids[i], age, view)) << "node " << ids[i].value;
      }
      EXPECT_GT(known, ids.size() / 2);
      std::vector<NodeId> reversed(ids.rbegin(), ids.rend());
      std::vector<uint64_t> reversed_words(ids.size(), 1);
      EXPECT_EQ(in.node_property_words(reversed, age, view, reversed_words), kind);
      EXPECT_EQ(std::vector<uint64_t>(reversed_words.rbegin(), reversed_words.rend()), words);
    }
  };
  check(store, kNodeViews, "every state");

  LpgStore plain;
  advance_to(plain, 1);
  ids.clear();
  for (int64_t i = 0; i < 3000; ++i) {
    ids.push_back(plain.create_node_versioned({"P"}, E0, TxId::SYSTEM));
    if (i % 7 != 0) plain.set_node_property(ids.back(), "age", i % 50 == 1 ? Value::string("t") : Value::int64(i));
  }
  for (uint64_t none : {uint64_t{3000}, uint64_t{999999}, kSparse}) ids.push_back(NodeId(none));
  // A whole word of ids past the last node, one of them with a value: present in the copy, seen by none.
  plain.set_node_property(NodeId(3010), "age", Value::int64(1));
  for (uint64_t none = 3008; none < 3072; ++none) ids.push_back(NodeId(none));
  const ReadView now[] = {ReadView::at(plain.current_epoch())};
  const ReadView before_and_now[] = {ReadView::at(E0), ReadView::at(plain.current_epoch())};
  check(plain, now, "every node visible");
  for (size_t k = 3; k < 3000; k += 9) plain.delete_node_at_epoch(ids[k], EpochId(1));
  check(plain, before_and_now, "deletions stamped");
}

// An expansion's neighbour label test gives the label read's answer for a neighbour in every
// state (and none for one the view does not see), and never lets a pair whose edge is not
// followable through.
TEST(LpgStoreBatchTest, the_neighbour_label_test_of_an_expansion_agrees_with_the_label_read) {
  NodeFixture f;
  LpgStore& store = f.store;
  const EdgeId edge = store.create_edge_versioned(f.ids[0], f.ids[1], "T", E0, TxId::SYSTEM);
  std::vector<AdjacencyPair> pairs;
  for (NodeId id : f.ids) pairs.emplace_back(id, edge);
  pairs.emplace_back(f.ids[0], EdgeId(3000));  // no such edge
  const uint32_t never = store.get_or_create_label_id("R");
  for (const ReadView& view : kNodeViews) {
    SCOPED_TRACE(trace(view));
    for (std::optional<uint32_t> label : {std::optional<uint32_t>(), store.label_id("P"), store.label_id("Q"),
                                          std::optional<uint32_t>(never)}) {
      std::vector<uint8_t> keep(pairs.size(), 2);
      store.expandable_each(pairs, std::nullopt, view, keep, label);
      for (size_t i = 0; i < pairs.size(); ++i) {
        const NodeId n = pairs[i].first;
        const bool edge_ok = pairs[i].second == edge;
        const bool expected = edge_ok && (label ? store.node_has_label_id(n, *label, view) == std::optional<bool>(true)
                                                : store.is_node_visible(n, view));
        EXPECT_EQ(keep[i] != 0, expected) << "pair " << i << " node " << n.value << " label " << (label ? int(*label) : -1);
      }
    }
  }
}

// A walk in small steps gives the label's index members (or every node) that the view sees, in
// the index's order, across the dense ids and the hash fallback.
TEST(LpgStoreBatchTest, scans_in_small_steps_give_the_visible_members_in_order) {
  NodeFixture f;
  LpgStore& store = f.store;
  for (const ReadView& view : kNodeViews) {
    SCOPED_TRACE(trace(view));
    for (std::optional<std::string> label : {std::optional<std::string>("P"), std::optional<std::string>("Q"),
                                             std::optional<std::string>()}) {
      std::vector<NodeId> expected;
      if (label) {
        for (NodeId id : store.nodes_by_label(*label)) {
          if (store.is_node_visible(id, view)) expected.push_back(id);
        }
      } else {
        expected = store.node_ids(view);
      }
      const std::optional<uint32_t> label_id = label ? store.label_id(*label) : std::nullopt;
      for (size_t step : {size_t{1}, size_t{3}, size_t{1000}}) {
        LpgStore::NodeScanCursor cursor;
        std::vector<NodeId> got;
        while (store.scan_nodes(cursor, label_id, view, step, got) == step) {
        }
        EXPECT_EQ(got, expected) << (label ? *label : "every node") << " in steps of " << step;
      }
    }
  }
}

// With every node visible and most words of the label whole, walks in steps that end inside a
// word, on a word's edge and past the room a call first makes give every member once, in order.
TEST(LpgStoreBatchTest, scans_over_whole_words_of_members_give_each_once_in_order) {
  LpgStore store;
  advance_to(store, 1);
  std::vector<NodeId> expected;
  for (uint64_t i = 0; i < 20017; ++i) {
    const bool member = i % 1000 != 500 && !(i >= 6400 && i < 6464 && i % 2 == 1);  // words with gaps
    const NodeId id = store.create_node_versioned(member ? std::initializer_list<std::string_view>{"P"}
                                                         : std::initializer_list<std::string_view>{"Q"},
                                                  E0, TxId::SYSTEM);
    if (member) expected.push_back(id);
  }
  const ReadView view = ReadView::at(store.current_epoch());
  for (size_t step : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{100}, size_t{2048}, size_t{9000}, size_t{30000}}) {
    LpgStore::NodeScanCursor cursor;
    std::vector<NodeId> got;
    while (store.scan_nodes(cursor, store.label_id("P"), view, step, got) == step) {
    }
    EXPECT_EQ(got, expected) << "steps of " << step;
  }
}

// A node created or deleted ahead of or behind a pinned walk's cursor, at an epoch the walk's
// view does not reach, changes nothing the walk gives.
TEST(LpgStoreBatchTest, a_walk_sees_the_state_of_its_view_while_nodes_change_at_later_epochs) {
  LpgStore store;
  advance_to(store, 1);
  std::vector<NodeId> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(store.create_node_versioned({"P"}, E0, TxId::SYSTEM));
  const LpgStore::ReaderPin pin = store.pin_reader();
  const ReadView view = pin.view();
  advance_to(store, 2);
  LpgStore::NodeScanCursor cursor;
  std::vector<NodeId> got;
  ASSERT_EQ(store.scan_nodes(cursor, store.label_id("P"), view, 2, got), 2u);
  store.delete_node_at_epoch(ids[4], EpochId(2));                         // ahead of the cursor
  store.delete_node_at_epoch(ids[0], EpochId(2));                         // behind it
  store.create_node_versioned({"P"}, EpochId(2), TxId::SYSTEM);           // a later node
  while (store.scan_nodes(cursor, store.label_id("P"), view, 2, got) == 2) {
  }
  EXPECT_EQ(got, ids);
}

// What scan_nodes_where keeps: the scan's nodes whose value under key passes test, read one by one.
template <class Test>
std::vector<NodeId> scanned_and_tested(const LpgStore& store, std::optional<uint32_t> label_id, const PropertyKey& key,
                                       const ReadView& view, Test test) {
  LpgStore::NodeScanCursor cursor;
  std::vector<NodeId> all, kept;
  while (store.scan_nodes(cursor, label_id, view, 4096, all) == 4096) {
  }
  for (NodeId id : all) {
    const std::optional<Value> v = store.node_property(id, key, view);
    if (v && test(*v)) kept.push_back(id);
  }
  return kept;
}

// test of a value, also taking the payload of a number as the value it stands for (what
// scan_nodes_where hands over where the column's numeric copy knows a value).
template <class Test>
auto on_payloads_too(Test test) {
  return [test](const auto& v) {
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<V, int64_t>) {
      return test(Value::int64(v));
    } else if constexpr (std::is_same_v<V, double>) {
      return test(Value::float64(v));
    } else {
      return test(v);
    }
  };
}

// The filtered walk in steps of max, each call's result checked against max; how many calls
// came back empty before the walk was over.
template <class Test>
size_t walk_where(const LpgStore& store, std::optional<uint32_t> label_id, const PropertyKey& key, const ReadView& view,
                  size_t max, Test plain_test, std::vector<NodeId>& got) {
  const auto test = on_payloads_too(plain_test);
  LpgStore::NodeScanCursor cursor;
  size_t empty_calls = 0;
  while (!cursor.done()) {
    const size_t before = got.size();
    const size_t n = store.scan_nodes_where(cursor, label_id, key, view, max, got, test);
    EXPECT_EQ(n, got.size() - before);
    EXPECT_LE(n, max);
    empty_calls += n == 0 && !cursor.done();
  }
  EXPECT_EQ(store.scan_nodes_where(cursor, label_id, key, view, max, got, test), 0u);
  return empty_calls;
}

bool is_int(const Value& v) { return v.tag() == Value::Tag::Int64; }

// A filtered walk gives the nodes the plain walk gives whose value passes, in order, for every
// state a node can be in, across the dense ids and the hash fallback, in steps of any size.
TEST(LpgStoreBatchTest, filtered_scans_keep_the_scanned_nodes_whose_value_passes) {
  NodeFixture f;
  const LpgStore& store = f.store;
  const PropertyKey age("age"), missing("no such key");
  auto any_int = [](const Value& v) { return is_int(v); };
  for (const ReadView& view : kNodeViews) {
    SCOPED_TRACE(trace(view));
    for (std::optional<uint32_t> label : {store.label_id("P"), store.label_id("Q"), std::optional<uint32_t>()}) {
      for (size_t step : {size_t{1}, size_t{2}, size_t{1000}}) {
        for (const PropertyKey* key : {&age, &missing}) {
          std::vector<NodeId> got;
          walk_where(store, label, *key, view, step, any_int, got);
          EXPECT_EQ(got, scanned_and_tested(store, label, *key, view, any_int))
              << "label " << (label ? int(*label) : -1) << " step " << step << " key " << key->text();
        }
      }
    }
  }
}

// Over more ids than a call walks, with every node visible (the walk by presence words) and then
// with deletions stamped (the walk by visibility), beside nodes with no value, values of other
// kinds, nodes without the label and a column kept partly in its hash fallback: the same nodes
// as the plain walk and the test, and a test that few pass gives calls that come back empty.
TEST(LpgStoreBatchTest, filtered_scans_over_many_spans_agree_with_the_plain_walk) {
  LpgStore store;
  advance_to(store, 1);
  const uint64_t n = LpgStore::kScanSpan + LpgStore::kScanSpan / 4;
  for (uint64_t i = 0; i < n; ++i) {
    const NodeId id = i % 9 == 4 ? store.create_node_versioned({"Q"}, E0, TxId::SYSTEM)
                                 : store.create_node_versioned({"P"}, E0, TxId::SYSTEM);
    if (i % 13 == 5) continue;
    store.set_node_property(id, "age", i % 17 == 3 ? Value::float64(42.0) : Value::int64(static_cast<int64_t>(i % 100)));
  }
  const PropertyKey age("age");
  const std::optional<uint32_t> p = store.label_id("P");
  auto is_42 = [](const Value& v) { return is_int(v) && v.as_int64() == 42; };
  auto none_pass = [](const Value&) { return false; };
  auto check = [&](const ReadView& view, const char* phase) {
    SCOPED_TRACE(phase);
    for (std::optional<uint32_t> label : {p, std::optional<uint32_t>()}) {
      for (size_t step : {size_t{7}, size_t{2048}}) {
        std::vector<NodeId> got;
        walk_where(store, label, age, view, step, is_42, got);
        EXPECT_EQ(got, scanned_and_tested(store, label, age, view, is_42)) << "step " << step;
      }
      std::vector<NodeId> none;
      EXPECT_GE(walk_where(store, label, age, view, 2048, none_pass, none), 1u);
      EXPECT_TRUE(none.empty());
    }
  };
  check(ReadView::at(store.current_epoch()), "every node visible");
  // A value past the column's dense range, kept in its hash fallback (a node that has none).
  store.set_node_property(NodeId(kSparse), "age", Value::int64(42));
  check(ReadView::at(store.current_epoch()), "a value in the column's hash fallback");
  for (uint64_t i = 1; i < n; i += 1000) store.delete_node_at_epoch(NodeId(i), EpochId(1));
  check(ReadView::at(store.current_epoch()), "deletions stamped");
  check(ReadView::at(E0), "an older view");
}

// Whether pairs[i] may be followed, read edge by edge.
std::vector<uint8_t> followable_one_by_one(const LpgStore& store, const std::vector<AdjacencyPair>& pairs,
                                           std::optional<uint32_t> type, const ReadView& view) {
  std::vector<uint8_t> out;
  for (const auto& [neighbour, edge] : pairs) {
    const std::optional<uint32_t> t = store.edge_type_id_of(edge, view);
    out.push_back(t && (!type || *t == *type) && store.is_node_visible(neighbour, view));
  }
  return out;
}

// Compares expandable_each and edge_property_each with the narrow reads for every view, over the
// adjacency of every node plus pairs and ids that name no edge (one of them carrying a value).
void expect_edge_batches_agree(const LpgStore& store, const std::vector<NodeId>& nodes, std::vector<EdgeId> ids,
                               std::span<const ReadView> views, const char* phase) {
  std::vector<AdjacencyPair> pairs;
  for (NodeId n : nodes) {
    for (const AdjacencyPair& p : store.edges_from(n, Direction::Both)) pairs.push_back(p);
  }
  for (uint64_t none : {uint64_t{3000}, uint64_t{999999}, kSparse + 1}) {
    pairs.emplace_back(nodes[0], EdgeId(none));
    ids.push_back(EdgeId(none));
  }
  std::vector<std::optional<uint32_t>> types = {std::nullopt};
  for (uint32_t t = 0; t < store.edge_type_count(); ++t) types.push_back(t);
  const PropertyKey w("w");
  for (const ReadView& view : views) {
    SCOPED_TRACE(std::string(phase) + ", " + trace(view) +
                 (store.listed_edges_visible(view) ? ", every edge visible" : ""));
    for (const std::optional<uint32_t>& type : types) {
      std::vector<uint8_t> keep(pairs.size(), 2);
      store.expandable_each(pairs, type, view, keep);
      for (uint8_t& k : keep) k = k != 0;
      EXPECT_EQ(keep, followable_one_by_one(store, pairs, type, view)) << "type " << (type ? int(*type) : -1);
    }
    std::vector<std::optional<Value>> values(ids.size(), Value::int64(-1));
    store.edge_property_each(ids, w, view, values);
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(values[i], store.edge_property(ids[i], w, view)) << "edge " << ids[i].value;
    }
  }
}

TEST(LpgStoreBatchTest, edge_batches_agree_with_the_narrow_reads_whether_or_not_every_edge_is_visible) {
  LpgStore store;
  advance_to(store, 5);
  const NodeId a = store.create_node_versioned({"P"}, E0, TxId::SYSTEM);
  const NodeId b = store.create_node_versioned({"P"}, E0, TxId::SYSTEM);
  const NodeId c = store.create_node_versioned({"P"}, E0, TxId::SYSTEM);
  const NodeId later = store.create_node_versioned({"P"}, EpochId(3), TxId::SYSTEM);
  store.delete_node_at_epoch(c, EpochId(6));  // its edges stay, leading to a node some views lack
  std::vector<NodeId> nodes = {a, b, c, later, NodeId(777)};
  std::vector<EdgeId> ids;
  ids.push_back(store.create_edge_versioned(a, b, "T", E0, TxId::SYSTEM));
  ids.push_back(store.create_edge_versioned(b, c, "T", E0, TxId::SYSTEM));
  ids.push_back(store.create_edge_versioned(c, a, "T", E0, TxId::SYSTEM));
  ids.push_back(store.create_edge_versioned(a, later, "T", E0, TxId::SYSTEM));
  ids.push_back(store.create_edge_versioned(a, NodeId(777), "T", E0, TxId::SYSTEM));  // to no node
  ASSERT_TRUE(store.create_edge_with_id_at(EdgeId(kSparse), b, a, "T", E0));
  ids.push_back(EdgeId(kSparse));
  store.set_edge_property(ids[0], "w", Value::float64(0.5));
  store.set_edge_property(ids[1], "w", Value::int64(2));
  store.set_edge_property(ids[2], "w", Value::string("s"));
  store.set_edge_property(EdgeId(kSparse), "w", Value::float64(0.95));
  store.set_edge_property(EdgeId(3000), "w", Value::float64(1.0));  // a value with no edge
  const ReadView views[] = {ReadView::at(E0), ReadView::at(EpochId(3)), ReadView::at(EpochId(5)),
                            ReadView::at(EpochId(6)), ReadView::for_tx(EpochId(5), TxId(7)),
                            ReadView::for_tx(EpochId(2), TxId(8))};
  for (const ReadView& view : views) ASSERT_TRUE(store.listed_edges_visible(view)) << trace(view);
  expect_edge_batches_agree(store, nodes, ids, views, "one type, every edge visible");

  // An edge of a second type, created at an epoch some views do not reach.
  ids.push_back(store.create_edge_versioned(b, a, "U", EpochId(3), TxId::SYSTEM));
  store.set_edge_property(ids.back(), "w", Value::float64(0.25));
  expect_edge_batches_agree(store, nodes, ids, views, "two types, one edge later");

  // A deletion at an epoch not reached yet stays queued: the edge is hidden from some views only.
  ASSERT_TRUE(store.delete_edge_at_epoch(ids[0], EpochId(6)));
  const ReadView beyond[] = {ReadView::at(EpochId(5)), ReadView::at(EpochId(6)), ReadView::for_tx(EpochId(6), TxId(7))};
  expect_edge_batches_agree(store, nodes, ids, beyond, "a queued deletion");

  // A pending edge of tx 7 and a pending deletion by tx 8: seen by one transaction only.
  ids.push_back(store.create_edge_versioned(a, b, "T", korvane_common::kPendingEpoch, TxId(7)));
  store.set_edge_property(ids.back(), "w", Value::float64(0.75));
  EXPECT_EQ(store.mark_edge_deleted(ids[3], ReadView::for_tx(EpochId(5), TxId(8))), LpgStore::MarkResult::Marked);
  expect_edge_batches_agree(store, nodes, ids, views, "pending changes");
}

// Edges left leading to a node no view sees (its deletion reclaimed with the edge still standing,
// at either end, or an edge made to a node never there): a reader outside transactions, with
// every listed edge visible, must still not follow such an edge to the missing node.
TEST(LpgStoreBatchTest, expansions_never_reach_a_node_gone_from_under_a_standing_edge) {
  enum class Gone { Target, Source, NeverMade };
  for (Gone gone : {Gone::Target, Gone::Source, Gone::NeverMade}) {
    SCOPED_TRACE(static_cast<int>(gone));
    LpgStore store;
    advance_to(store, 5);
    const NodeId kept = store.create_node_versioned({"P"}, E0, TxId::SYSTEM);
    const NodeId other = gone == Gone::NeverMade ? NodeId(777) : store.create_node_versioned({"P"}, E0, TxId::SYSTEM);
    const EdgeId e = gone == Gone::Source ? store.create_edge_versioned(other, kept, "T", E0, TxId::SYSTEM)
                                          : store.create_edge_versioned(kept, other, "T", E0, TxId::SYSTEM);
    store.set_edge_property(e, "w", Value::float64(0.5));
    if (gone != Gone::NeverMade) {
      ASSERT_TRUE(store.delete_node_at_epoch(other, EpochId(5)));
      store.reclaim_deleted();
      ASSERT_EQ(store.deferred_deletions(), 0u);
    }
    const ReadView views[] = {ReadView::at(EpochId(5))};
    ASSERT_TRUE(store.listed_edges_visible(views[0]));
    expect_edge_batches_agree(store, {kept, other}, {e}, views, "a node gone");
  }
}

}  // namespace
