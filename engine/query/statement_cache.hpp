// StatementCache: the plans of recently run query texts, so that a text run again skips the
// parser, the translator, the binder and the push-down. A plan holds names and values only (labels,
// types and property keys become ids in the planner, which runs for every execution against the
// store of the moment), so nothing the store or a transaction does makes a kept plan wrong, and
// nothing invalidates it. The view, the transaction and the parameters belong to each execution.
//
// Bounded: at most `capacity` texts, the least recently used one going first, and no text longer
// than kMaxText (a long text is rarely repeated, and its parse is small beside its run). Kept
// plans are immutable and shared: an execution holds its statement for as long as it runs, so
// eviction never pulls a plan from under it. Only what translated (and, for a ready plan, bound)
// without error is kept; failing texts fail afresh each time. Safe for any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/hash.hpp"
#include "engine/query/logical_plan.hpp"

namespace korvane_engine::query {

// A parameter a plan's substitution replaces: its name, and for a SKIP or LIMIT count the clause.
struct ParameterUse {
  std::string name;
  std::optional<plan::PagingClause> count;
};

struct CachedStatement {
  // Ready (`substitutes` false): bound and pushed down; every execution plans it as it is.
  // Otherwise the translation, for the runs whose values would fail the substitution: those go
  // through every stage on a copy of it, so they fail exactly as a fresh run does.
  plan::LogicalOperator plan;
  bool substitutes = false;
  bool writes = false;  // holds an operator that changes the graph
  // Names the translator made up that results show as columns (anonymous nodes of an INSERT):
  // renumbered in each run's columns, as a fresh translation numbers them.
  std::vector<std::string> invented;
  // With parameters (`substitutes`), when the translation binds: the plan bound and pushed down
  // with its parameters in place, and every parameter it uses. Binding and push-down look at
  // names only (a parameter and a literal alike name none) and constants fold locally, so a
  // copy of it with the values substituted is the plan a fresh run builds from them.
  std::optional<plan::LogicalOperator> bound;
  std::vector<ParameterUse> parameters;
};

class StatementCache {
 public:
  static constexpr size_t kDefaultCapacity = 256;
  static constexpr size_t kMaxText = 16 * 1024;

  explicit StatementCache(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The statement kept for `text`, made the most recently used; null when there is none.
  std::shared_ptr<const CachedStatement> find(std::string_view text);
  // Keeps `statement` for `text` (a text kept already keeps its first statement), evicting the
  // least recently used text beyond the capacity. Texts longer than kMaxText are not kept.
  void insert(std::string_view text, std::shared_ptr<const CachedStatement> statement);

  struct Counters {
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t evictions = 0;
  };
  Counters counters() const;
  size_t size() const;
  size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::string text;
    std::shared_ptr<const CachedStatement> statement;
  };
  using Order = std::list<Entry>;  // most recently used first; nodes stay put, so keys can view them

  const size_t capacity_;
  mutable std::mutex mutex_;
  Order order_;
  korvane_common::FlatMap<std::string_view, Order::iterator, korvane_common::SeededStringHash> index_;
  Counters counters_;
};

}  // namespace korvane_engine::query
