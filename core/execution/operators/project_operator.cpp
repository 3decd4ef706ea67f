/*
 * Computes each output column of a batch from one projection: a copied input column, a repeated
 * constant, or a property looked up in the store for the ids in a column. next() settles the
 * column types, then fills the columns one after another, handing property lookups to
 * fill_property(). Rows are written in the input's selected order, so output row i answers input
 * row i in every column. The id, value and row lists are members reused from batch to batch, which
 * ties the operator to one call at a time.
 */
#include "core/execution/operators/project_operator.hpp"

#include <algorithm>
#include <cassert>

namespace korvane_core::execution::operators {

namespace {

OperatorError column_missing(size_t index) { return OperatorError::column_not_found("Column " + std::to_string(index)); }

}  // namespace

// Without a store, column and constant projections work as usual, while a property projection
// makes next() fail with an Execution error.
ProjectOperator::ProjectOperator(OperatorPtr child, std::vector<ProjectExpr> projections,
                                 std::vector<LogicalType> output_types)
    : ProjectOperator(std::move(child), std::move(projections), std::move(output_types), nullptr,
                      korvane_common::ReadView{}) {}

ProjectOperator::ProjectOperator(OperatorPtr child, std::vector<ProjectExpr> projections,
                                 std::vector<LogicalType> output_types, std::shared_ptr<const LpgStore> store,
                                 korvane_common::ReadView view)
    : child_(std::move(child)),
      projections_(std::move(projections)),
      output_types_(std::move(output_types)),
      store_(std::move(store)),
      view_(view) {
  // The planner builds the two lists of equal length; a shorter type list is a bug.
  assert(output_types_.size() == projections_.size());
  output_types_.resize(projections_.size());
  keys_.resize(projections_.size());
  // Keys are built once here rather than for each batch. keys_ runs parallel to projections_, so
  // entries of other projection kinds just keep their default.
  for (size_t i = 0; i < projections_.size(); ++i) {
    if (const auto* p = std::get_if<ProjectExpr::PropertyAccess>(&projections_[i].item)) {
      keys_[i] = korvane_common::PropertyKey(p->property);
    }
  }
}

// Appends exactly one value per selected row to `out`. Ids are gathered without gaps, looked up
// together under view_, and the results are then spread back over the rows, with Null wherever
// there was no id.
void ProjectOperator::fill_property(const DataChunk& in, const ProjectExpr::PropertyAccess& p,
                                    const korvane_common::PropertyKey& key, ValueVector& out) {
  const ValueVector& col = in.columns[p.column];
  const size_t n = in.row_count();
  const bool nodes = col.kind() == VectorKind::NodeId;
  // A column that is neither of node ids nor of edge ids has nothing to look up, so every row
  // becomes Null rather than an error.
  if (!nodes && col.kind() != VectorKind::EdgeId) {
    for (size_t i = 0; i < n; ++i) out.push_null();
    return;
  }
  // The ids of the valid id cells, fetched in one call; every other row is Null. A column without
  // nulls is read straight from its ids: every row below its length has one.
  nodes_.clear();
  edges_.clear();
  const bool dense = !col.has_validity();
  auto take = [&](auto ids, auto& into) {
    const size_t len = std::min(ids.size(), col.len());
    for (size_t i = 0; i < n; ++i) {
      const size_t r = in.physical_row(i);
      if (r < len) into.push_back(ids[r]);
    }
  };
  if (dense && nodes) {
    take(col.node_ids(), nodes_);
    // Fewer ids than rows means that some row lies beyond the column's length. The direct copy
    // would then shift values into the wrong rows, so such a batch goes on to the general path
    // with the ids already gathered.
    if (nodes_.size() == n) {
      // Every row has an id: the stored values are copied straight into the column, a Generic
      // column's without the kind dispatch of push_value.
      auto copy_values = [&](auto push) {
        store_->node_property_visit_each(nodes_, key, view_, [&](size_t, const Value* v) {
          if (v) {
            push(*v);
          } else {
            out.push_null();
          }
        });
      };
      if (out.kind() == VectorKind::Generic) {
        copy_values([&](const Value& v) { out.push_generic(v); });
      } else {
        copy_values([&](const Value& v) { out.push_value(v); });
      }
      return;
    }
  } else if (dense) {
    take(col.edge_ids(), edges_);
  } else {
    for (size_t i = 0; i < n; ++i) {
      const size_t r = in.physical_row(i);
      if (nodes) {
        if (std::optional<NodeId> id = col.get_node_id(r)) nodes_.push_back(*id);
      } else if (std::optional<EdgeId> id = col.get_edge_id(r)) {
        edges_.push_back(*id);
      }
    }
  }
  // One slot per gathered id, not per row, since the store fills this list in step with the ids.
  values_.resize(nodes ? nodes_.size() : edges_.size());
  if (nodes) {
    store_->node_property_each(nodes_, key, view_, values_);
  } else {
    store_->edge_property_each(edges_, key, view_, values_);
  }
  const size_t len = std::min(nodes ? col.node_ids().size() : col.edge_ids().size(), col.len());
  // Counts the looked-up values consumed so far and moves only on rows that had an id. If rows 0
  // and 2 of three have ids, values_ holds two entries: row 1 gets Null without advancing, and row
  // 2 takes values_[1].
  size_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t r = in.physical_row(i);
    // Must accept exactly the rows the gathering above accepted; a difference of one row would
    // give every later row its neighbour's value.
    const bool has_id = dense ? r < len : nodes ? col.get_node_id(r).has_value() : col.get_edge_id(r).has_value();
    if (!has_id) {
      out.push_null();
      continue;
    }
    std::optional<Value>& v = values_[next++];
    if (v) {
      out.push_value(std::move(*v));
    } else {
      out.push_null();
    }
  }
}

OperatorResult ProjectOperator::next() {
  OperatorResult in_result = child_->next();
  if (!in_result || !*in_result) return in_result;
  const DataChunk& in = **in_result;
  const size_t n = in.row_count();

  // A copied column takes the type its input has in this batch, which may differ from the declared
  // one. An index out of range is passed over here and reported when the column is filled.
  std::vector<LogicalType> types = output_types_;
  for (size_t i = 0; i < projections_.size(); ++i) {
    if (const auto* c = std::get_if<ProjectExpr::Column>(&projections_[i].item)) {
      if (c->index < in.column_count()) types[i] = in.columns[c->index].data_type();
    }
  }
  DataChunk out = DataChunk::with_capacity(types, n);
  rows_.clear();  // the batch's physical rows, listed once when a column is copied

  for (size_t i = 0; i < projections_.size(); ++i) {
    ValueVector& dst = out.columns[i];
    const auto& item = projections_[i].item;
    if (const auto* c = std::get_if<ProjectExpr::Column>(&item)) {
      if (c->index >= in.column_count()) return failed(column_missing(c->index));
      // A missing cell becomes Null, so later cells never move up into earlier rows.
      if (rows_.size() != n) {
        rows_.resize(n);
        for (size_t k = 0; k < n; ++k) rows_[k] = in.physical_row(k);
      }
      dst.append_rows_from(in.columns[c->index], rows_);
    } else if (const auto* k = std::get_if<ProjectExpr::Constant>(&item)) {
      for (size_t r = 0; r < n; ++r) dst.push_value(k->value);
    } else {
      const auto& p = std::get<ProjectExpr::PropertyAccess>(item);
      if (p.column >= in.column_count()) return failed(column_missing(p.column));
      if (!store_) return failed(OperatorError::execution("Store required for property access"));
      fill_property(in, p, keys_[i], dst);
    }
  }
  // Set explicitly because the columns were filled directly; with no projections at all, a batch
  // of 5 rows still reports 5.
  out.count = n;
  return emit(std::move(out));
}

}  // namespace korvane_core::execution::operators
