#include "core/execution/operators/hash_aggregate_operator.hpp"

namespace korvane_core::execution::operators {

using aggregate::AggregateState;

HashAggregateOperator::HashAggregateOperator(OperatorPtr child, std::vector<size_t> group_columns,
                                             std::vector<aggregate::AggregateExpr> aggregates,
                                             std::vector<LogicalType> output_schema)
    : child_(std::move(child)),
      group_columns_(std::move(group_columns)),
      aggregates_(std::move(aggregates)),
      output_schema_(std::move(output_schema)) {}

OperatorResult HashAggregateOperator::next() {
  State& s = state_;
  const size_t ngroup = group_columns_->size();
  const size_t naggs = aggregates_.size();
  while (!s.aggregated) {
    OperatorResult in = child_->next();
    if (!in) return in;
    if (!*in) {
      s.aggregated = true;
      break;
    }
    const DataChunk& chunk = **in;
    if (!s.output_types) {
      // Group columns keep the kinds of the columns they come from (an edge column stays one).
      s.output_types = output_schema_;
      for (size_t i = 0; i < ngroup && i < s.output_types->size(); ++i) {
        const size_t c = (*group_columns_)[i];
        if (c < chunk.column_count()) (*s.output_types)[i] = chunk.columns[c].data_type();
      }
    }
    // A key of one column holding an integer or a float is looked up by its 64 bits, without
    // encoding it.
    const ValueVector* single =
        ngroup == 1 && (*group_columns_)[0] < chunk.column_count() ? &chunk.columns[(*group_columns_)[0]] : nullptr;
    // Each row's group first, then the batch's rows fed into their groups' states.
    rows_.clear();
    groups_.clear();
    chunk.for_each_row([&](size_t row) {
      const std::optional<WordKey> word = single ? word_key_cell(*single, row) : std::nullopt;
      // A text key likewise by its own bytes.
      const std::optional<std::string_view> text = single && !word ? text_key_cell(*single, row) : std::nullopt;
      std::pair<uint32_t, bool> found;
      if (word) {
        found = s.groups.insert_word(*word);
      } else if (text) {
        found = s.groups.insert_text(*text);
      } else {
        key_.clear();
        append_row_key(chunk.columns, row, group_columns_, key_);
        found = s.groups.insert(key_);
      }
      const auto [group, inserted] = found;
      if (inserted) {
        // The group's first row gives the values its key comes out as (the key itself holds
        // only a text for a list, a map, a timestamp or a byte string).
        for (const size_t c : *group_columns_) {
          std::optional<Value> v = c < chunk.column_count() ? chunk.columns[c].get_value(row) : std::nullopt;
          s.keys.push_back(v ? std::move(*v) : Value::null());
        }
        for (const aggregate::AggregateExpr& a : aggregates_) s.states.push_back(AggregateState::make(a.function, a.distinct));
      }
      rows_.push_back(static_cast<uint32_t>(row));
      groups_.push_back(group);
    });
    aggregate::feed_rows(aggregates_, chunk, rows_, groups_, s.states.data());
  }
  if (s.next_group >= s.groups.size()) return exhausted();
  DataChunk out = DataChunk::with_capacity(*s.output_types, kBatchSize);
  const size_t ncols = out.column_count();
  uint64_t k = 0;
  for (; k < kBatchSize && s.next_group < s.groups.size(); ++k, ++s.next_group) {
    Value* keys = s.keys.data() + s.next_group * ngroup;
    for (size_t i = 0; i < ngroup && i < ncols; ++i) out.columns[i].push_value(std::move(keys[i]));
    const AggregateState* states = s.states.data() + s.next_group * naggs;
    for (size_t j = 0; j < naggs && ngroup + j < ncols; ++j) {
      if (std::optional<OperatorError> e = states[j].error()) return failed(std::move(*e));
      out.columns[ngroup + j].push_value(states[j].finalize());
    }
  }
  out.count = k;
  return emit(std::move(out));
}

void HashAggregateOperator::reset() {
  child_->reset();
  state_.aggregated = false;
  state_.groups.clear();
  state_.keys.clear();
  state_.states.clear();
  state_.output_types.reset();
  state_.next_group = 0;
}

}  // namespace korvane_core::execution::operators
