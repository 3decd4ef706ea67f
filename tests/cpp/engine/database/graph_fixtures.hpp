// Graphs for the database's tests: a load of direct writes, and the whole graph as text, to
// compare what a reopening or a replay brought back.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/database.hpp"

namespace korvane_engine {

// Every live node and edge with its labels, type and properties, in id order.
inline std::vector<std::string> snapshot(const KorvaneDB& db) {
  const auto& store = *db.store();
  const auto epoch = store.current_epoch();
  std::vector<std::string> out;
  std::vector<korvane_common::NodeId> ids = store.node_ids();
  std::sort(ids.begin(), ids.end(), [](korvane_common::NodeId a, korvane_common::NodeId b) { return a.value < b.value; });
  for (korvane_common::NodeId id : ids) {
    auto n = store.get_node_at_epoch(id, epoch);
    std::vector<std::string> labels;
    for (const auto& l : n->labels) labels.emplace_back(l.text());
    std::sort(labels.begin(), labels.end());
    std::string s = "n";
    s += std::to_string(id.value);
    for (const auto& l : labels) (s += ':') += l;
    for (const auto& [k, v] : n->properties) (((s += ' ') += k.text()) += '=') += v.fmt();
    out.push_back(s);
  }
  std::vector<uint64_t> edges;
  store.visible_edge_ids(korvane_common::ReadView::at(epoch)).for_each([&](uint64_t e) { edges.push_back(e); });
  std::sort(edges.begin(), edges.end());
  for (uint64_t e : edges) {
    auto edge = store.get_edge_at_epoch(korvane_common::EdgeId(e), epoch);
    std::string s = "e";
    s += std::to_string(e);
    (s += ' ') += std::to_string(edge->src.value);
    ((s += '-') += edge->edge_type.text()) += "->";
    s += std::to_string(edge->dst.value);
    for (const auto& [k, v] : edge->properties) (((s += ' ') += k.text()) += '=') += v.fmt();
    out.push_back(s);
  }
  return out;
}

// A graph whose log is past the image's size and not worth a compaction: nodes with a label and
// a property, edges between them, and the highest ids deleted (so only the floors keep them).
inline void load(KorvaneDB& db, int n) {
  std::vector<korvane_common::NodeId> nodes;
  for (int64_t i = 0; i < n; ++i) {
    Properties props{{korvane_common::PropertyKey("i"), korvane_common::Value::int64(i)}};
    nodes.push_back(*db.create_node_with_props(std::vector<std::string>{i % 3 ? "A" : "B"}, props));
  }
  for (int i = 0; i < n; ++i) {
    Properties props;
    if (i % 5 == 0) props.push_back({korvane_common::PropertyKey("w"), korvane_common::Value::float64(i / 4.0)});
    ASSERT_TRUE(db.create_edge_with_props(nodes[i], nodes[(i * 7 + 1) % n], i % 2 ? "R" : "S", props).has_value());
  }
  ASSERT_TRUE(db.delete_node(nodes.back()).has_value());
  ASSERT_TRUE(db.delete_node(nodes[n / 2]).has_value());
}

}  // namespace korvane_engine
