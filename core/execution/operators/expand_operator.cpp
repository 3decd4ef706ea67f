/*
 * Turns input batches into neighbour rows in three stages: load_next_input takes a batch, gather
 * collects pairs from some of its rows and drops those that fail the tests, and next copies the
 * rest into output batches. The stages share state_, where next_row marks how far gathering has
 * come and emit_pos how far copying has. More rows are gathered only once emit_pos reaches the end
 * of pairs. pairs and rows run in parallel, so a step that drops or moves an entry must do it in
 * both.
 */
#include "core/execution/operators/expand_operator.hpp"

#include <algorithm>

namespace korvane_core::execution::operators {

ExpandOperator::ExpandOperator(OperatorPtr child, std::shared_ptr<const LpgStore> store, size_t source_column,
                               Direction direction, std::optional<std::string> edge_type, korvane_common::ReadView view,
                               uint64_t batch_size, std::optional<std::string> neighbour_label)
    : child_(std::move(child)),
      store_(std::move(store)),
      source_column_(source_column),
      direction_(direction),
      edge_type_(std::move(edge_type)),
      neighbour_label_(std::move(neighbour_label)),
      view_(view),
      batch_size_(batch_size) {}

ExpandOperator::ExpandOperator(OperatorPtr child, std::shared_ptr<const LpgStore> store, size_t source_column,
                               Direction direction, std::optional<std::string> edge_type, EpochId epoch,
                               std::optional<TxId> tx, uint64_t batch_size)
    : ExpandOperator(std::move(child), std::move(store), source_column, direction, std::move(edge_type),
                     korvane_common::ReadView::for_tx(epoch, tx.value_or(TxId::SYSTEM)), batch_size) {}

std::expected<bool, OperatorError> ExpandOperator::load_next_input() {
  OperatorResult in = child_->next();
  if (!in) return std::unexpected(std::move(in.error()));
  // Cleared before the new batch comes in, since rows holds positions in the old one. A failure of
  // the child returns earlier and leaves state_ as it was.
  state_.pairs.clear();
  state_.rows.clear();
  state_.emit_pos = 0;
  state_.next_row = 0;
  if (!*in) {
    state_.input.reset();
    state_.exhausted = true;
    return false;
  }
  state_.input = std::move(**in);
  // Type names are resolved once per input batch until the dictionary knows the name; an id,
  // once given, never changes.
  if (edge_type_ && !state_.type_id) state_.type_id = store_->edge_type_id(*edge_type_);
  if (neighbour_label_ && !state_.label_id) state_.label_id = store_->label_id(*neighbour_label_);
  return true;
}

std::optional<OperatorError> ExpandOperator::row_error(size_t row) const {
  const DataChunk& in = *state_.input;
  if (source_column_ >= in.column_count()) {
    return OperatorError::column_not_found("Column " + std::to_string(source_column_) + " not found");
  }
  if (!in.columns[source_column_].get_node_id(in.physical_row(row))) {
    return OperatorError::execution("Expected node ID in source column");
  }
  return std::nullopt;
}

void ExpandOperator::gather() {
  State& s = state_;
  const DataChunk& in = *s.input;
  s.pairs.clear();
  s.rows.clear();
  s.emit_pos = 0;
  const size_t n = in.row_count();
  // The limit is tested between rows, not inside one, so pairs can overshoot it: with batch_size_
  // 4, rows of 3 and 5 edges gather 8 pairs.
  while (s.next_row < n && s.pairs.size() < batch_size_) {
    if (std::optional<OperatorError> e = row_error(s.next_row)) {
      s.error = std::move(e);
      break;
    }
    // next_row counts rows in selection order, while columns are read by physical position, which
    // is also what append_rows_from is given later.
    const size_t phys = in.physical_row(s.next_row);
    const NodeId source = *in.columns[source_column_].get_node_id(phys);
    store_->for_each_edge_from(source, direction_, [&](NodeId neighbour, EdgeId edge) {
      s.pairs.emplace_back(neighbour, edge);
      s.rows.push_back(phys);
    });
    ++s.next_row;
  }
  // Tested after the walk, so next_row has already moved past these rows and a row that cannot be
  // expanded has still been noticed.
  if ((edge_type_ && !s.type_id) || (neighbour_label_ && !s.label_id)) {
    // No edge has ever had this type, or no node this label.
    s.pairs.clear();
    s.rows.clear();
    return;
  }
  if (edge_test_) {
    // The value test first: it drops most edges as a rule, and what it drops needs no other
    // look-up. It keeps only edges the view sees, as expandable_each asks too.
    size_t passed = 0;
    // Passing pairs are packed to the front as they are reported, which relies on i ascending, so
    // that passed never overtakes it.
    with_typed_test(*edge_test_, [&](const auto& test) {
      store_->edge_property_test_each(PairEdges{s.pairs}, edge_test_->key, view_, test, [&](size_t i) {
        s.pairs[passed] = s.pairs[i];
        s.rows[passed] = s.rows[i];
        ++passed;
      });
    });
    s.pairs.resize(passed);
    s.rows.resize(passed);
  }
  s.keep.resize(s.pairs.size());
  store_->expandable_each(s.pairs, s.type_id, view_, s.keep, s.label_id);
  size_t kept = 0;
  // Packs the kept pairs in order: flags 1, 0, 1 move the third pair to index 1 and leave kept at
  // 2.
  for (size_t i = 0; i < s.pairs.size(); ++i) {
    if (!s.keep[i]) continue;
    s.pairs[kept] = s.pairs[i];
    s.rows[kept] = s.rows[i];
    ++kept;
  }
  s.pairs.resize(kept);
  s.rows.resize(kept);
}

DataChunk ExpandOperator::new_output() const {
  std::vector<LogicalType> types = state_.input->column_types();
  types.emplace_back(LogicalType::Id::Edge);
  types.emplace_back(LogicalType::Id::Node);
  return DataChunk::with_capacity(types, batch_size_);
}

OperatorResult ExpandOperator::next() {
  State& s = state_;
  if (s.exhausted) return exhausted();
  if (stop_requested()) return interrupted();
  if (!s.input) {
    std::expected<bool, OperatorError> loaded = load_next_input();
    if (!loaded) return failed(std::move(loaded.error()));
    if (!*loaded) return exhausted();
  }
  // Without this exit the loop below would not end for a batch with rows: gather takes no row when
  // the limit is 0, so next_row would stay put.
  if (batch_size_ == 0) {
    // Nothing can be emitted; a first row that cannot be expanded still fails.
    if (s.input->row_count() > 0) {
      if (std::optional<OperatorError> e = row_error(0)) return failed(std::move(*e));
    }
    return exhausted();
  }
  DataChunk out = new_output();
  uint64_t k = 0;
  for (;;) {
    if (s.emit_pos == s.pairs.size()) {
      if (s.error) return failed(*s.error);
      if (s.next_row < s.input->row_count()) {
        gather();
        continue;
      }
      std::expected<bool, OperatorError> loaded = load_next_input();
      if (!loaded) return failed(std::move(loaded.error()));
      if (!*loaded) {
        if (k == 0) return exhausted();
        out.count = k;
        return emit(std::move(out));
      }
      if (out.column_count() != s.input->column_count() + 2 || !s.input->types_match_prefix(out)) {
        // Cells of another kind would not fit the columns being filled: finish this batch first.
        if (k > 0) {
          out.count = k;
          return emit(std::move(out));
        }
        out = new_output();
      }
      continue;
    }
    // As many gathered pairs as the batch has room for, copied column by column.
    const size_t take = std::min<uint64_t>(s.pairs.size() - s.emit_pos, batch_size_ - k);
    // With batch_size_ 4, k 1 and 5 pairs waiting, take is 3: the output is full and the other 2
    // pairs wait at emit_pos for the next call.
    const std::span<const size_t> rows(s.rows.data() + s.emit_pos, take);
    const DataChunk& in = *s.input;
    const size_t nc = in.column_count();
    for (size_t c = 0; c < nc; ++c) out.columns[c].append_rows_from(in.columns[c], rows);
    for (size_t j = 0; j < take; ++j) {
      out.columns[nc].push_edge_id(s.pairs[s.emit_pos + j].second);
      out.columns[nc + 1].push_node_id(s.pairs[s.emit_pos + j].first);
    }
    s.emit_pos += take;
    k += take;
    if (k == batch_size_) {
      out.count = k;
      return emit(std::move(out));
    }
  }
}

// The child is moved out and state_ is not carried over, so call this before the first next(), or
// a batch already pulled would not reach the new operator.
std::unique_ptr<ExpandOperator> ExpandOperator::with_edge_test(ExpressionPredicate::PropertyTest test) && {
  auto out = std::make_unique<ExpandOperator>(std::move(child_), store_, source_column_, direction_, edge_type_, view_,
                                              batch_size_, neighbour_label_);
  out->edge_test_ = std::move(test);
  return out;
}

void ExpandOperator::reset() {
  child_->reset();
  // This also forgets the type and label ids, which are looked up again; edge_test_ lies outside
  // State and stays in force.
  state_ = {};
}

}  // namespace korvane_core::execution::operators
