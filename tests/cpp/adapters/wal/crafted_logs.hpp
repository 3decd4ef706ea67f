// Logs crafted so that opening them costs far more than their size suggests: each is about 1 MB
// of valid, committed records that name very many distinct property keys or labels. Used by the
// database tests (at a small count, for what they replay) and by bench_database (at full size,
// for the time and peak memory of opening them). No test framework needed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adapters/storage/wal/record.hpp"

namespace wal_test {

enum class CraftedLog {
  NodeKeys,  // one node, then one property record per distinct key on it
  EdgeKeys,  // two nodes and an edge, then one property record per distinct key on the edge
  Labels,    // one node creation carrying that many distinct labels
};

struct CraftedLogShape {
  CraftedLog kind;
  const char* name;
  uint64_t full_count;  // 50,000 keys (about 0.95 MB) or 200,000 labels (about 1 MB)
};

inline constexpr CraftedLogShape kCraftedLogs[] = {
    {CraftedLog::NodeKeys, "node_keys", 50'000},
    {CraftedLog::EdgeKeys, "edge_keys", 50'000},
    {CraftedLog::Labels, "labels", 200'000},
};

// The i-th of the distinct short names: four base-36 digits.
inline std::string crafted_name(uint64_t i) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s(4, '0');
  for (int k = 3; k >= 0; --k, i /= 36) s[static_cast<size_t>(k)] = kDigits[i % 36];
  return s;
}

// The bytes of a log file holding the crafted records and a Commit after them.
inline std::string crafted_log(CraftedLog kind, uint64_t count) {
  using korvane_adapters::WalRecord;
  using korvane_common::EdgeId;
  using korvane_common::NodeId;
  using korvane_common::Value;
  korvane_adapters::ByteBuffer out;
  auto add = [&](const WalRecord& r) { (void)korvane_adapters::append_frame(r, out); };
  switch (kind) {
    case CraftedLog::NodeKeys:
      add(WalRecord::CreateNode{NodeId(0), {}});
      for (uint64_t i = 0; i < count; ++i)
        add(WalRecord::SetNodeProperty{NodeId(0), crafted_name(i), Value::int64(static_cast<int64_t>(i % 100))});
      break;
    case CraftedLog::EdgeKeys:
      add(WalRecord::CreateNode{NodeId(0), {}});
      add(WalRecord::CreateNode{NodeId(1), {}});
      add(WalRecord::CreateEdge{EdgeId(0), NodeId(0), NodeId(1), "T"});
      for (uint64_t i = 0; i < count; ++i)
        add(WalRecord::SetEdgeProperty{EdgeId(0), crafted_name(i), Value::int64(static_cast<int64_t>(i % 100))});
      break;
    case CraftedLog::Labels: {
      std::vector<std::string> labels;
      labels.reserve(count);
      for (uint64_t i = 0; i < count; ++i) labels.push_back(crafted_name(i));
      add(WalRecord::CreateNode{NodeId(0), std::move(labels)});
      break;
    }
  }
  add(WalRecord::Commit{korvane_common::TxId::SYSTEM});
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

}  // namespace wal_test
