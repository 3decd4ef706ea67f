#include "engine/query/statement_cache.hpp"

#include <utility>

namespace korvane_engine::query {

std::shared_ptr<const CachedStatement> StatementCache::find(std::string_view text) {
  std::lock_guard lock(mutex_);
  const auto it = index_.find(text);
  if (it == index_.end()) {
    ++counters_.misses;
    return nullptr;
  }
  ++counters_.hits;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->statement;
}

void StatementCache::insert(std::string_view text, std::shared_ptr<const CachedStatement> statement) {
  if (capacity_ == 0 || text.size() > kMaxText || !statement) return;
  // The text is copied before the lock; what an evicted entry releases is released after it.
  Order fresh;
  fresh.push_back(Entry{std::string(text), std::move(statement)});
  Order evicted;
  std::lock_guard lock(mutex_);
  if (index_.contains(text)) return;  // another thread kept it first
  // Indexed before it joins the order, so that a failing allocation leaves both as they were
  // (the node keeps its address when spliced).
  index_.emplace(std::string_view(fresh.front().text), fresh.begin());
  order_.splice(order_.begin(), fresh);
  while (order_.size() > capacity_) {
    index_.erase(std::string_view(order_.back().text));
    evicted.splice(evicted.begin(), order_, std::prev(order_.end()));
    ++counters_.evictions;
  }
}

StatementCache::Counters StatementCache::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

size_t StatementCache::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace korvane_engine::query
