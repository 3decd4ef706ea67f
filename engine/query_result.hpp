// QueryResult: the engine's answer to one query, owned by the caller: the column names, one
// column type per name (LogicalType::Node and LogicalType::Edge mark columns of element ids, which
// rows carry as Value::Int64), and the rows in the order the plan produced them.
//
// A row holds one value per column of the batch it came from, so rows may be shorter or longer
// than the name list. Rows are stored end to end in one array of cells, so gathering a result
// costs no allocation per row and a copy of a cell is a reference-count increment.
#pragma once

#include <cassert>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/types/logical_type.hpp"
#include "common/types/value.hpp"
#include "core/graph/lpg/lpg_store.hpp"

namespace korvane_engine {

class QueryResult {
 public:
  QueryResult() = default;
  QueryResult(std::vector<std::string> columns, std::vector<korvane_common::LogicalType> column_types)
      : columns_(std::move(columns)), column_types_(std::move(column_types)) {}

  const std::vector<std::string>& columns() const { return columns_; }
  const std::vector<korvane_common::LogicalType>& column_types() const { return column_types_; }
  void set_column_types(std::vector<korvane_common::LogicalType> types) { column_types_ = std::move(types); }

  size_t row_count() const { return row_ends_.size(); }
  std::span<const korvane_common::Value> row(size_t i) const {
    assert(i < row_ends_.size());
    const size_t begin = i == 0 ? 0 : row_ends_[i - 1];
    return {cells_.data() + begin, row_ends_[i] - begin};
  }

  // Building, row by row: the cells of the open row, then finish_row() closes it (a row without
  // cells is a row too).
  void reserve(size_t rows, size_t cells) {
    row_ends_.reserve(rows);
    cells_.reserve(cells);
  }
  void push_cell(korvane_common::Value value) { cells_.push_back(std::move(value)); }
  void finish_row() { row_ends_.push_back(cells_.size()); }
  void append_row(std::span<const korvane_common::Value> cells) {
    cells_.insert(cells_.end(), cells.begin(), cells.end());
    finish_row();
  }

  // A reading query outside a transaction hands over its pin on the epoch it read at (with the
  // store, which the pin needs alive), so that the elements its rows name can be read as they
  // were; whoever reads them releases it then. Not pinned for other queries.
  void hold_pin(std::shared_ptr<korvane_core::LpgStore> store, korvane_core::LpgStore::ReaderPin pin) {
    held_ = HeldPin{std::move(store), std::move(pin)};
  }
  korvane_core::LpgStore::ReaderPin& read_pin() { return held_.pin; }

 private:
  std::vector<std::string> columns_;
  std::vector<korvane_common::LogicalType> column_types_;
  std::vector<korvane_common::Value> cells_;
  std::vector<size_t> row_ends_;  // row i is cells_[row_ends_[i - 1], row_ends_[i]), row 0 from 0
  // The pin is always released before the store it names can go.
  struct HeldPin {
    std::shared_ptr<korvane_core::LpgStore> store;
    korvane_core::LpgStore::ReaderPin pin;
    HeldPin() = default;
    HeldPin(std::shared_ptr<korvane_core::LpgStore> s, korvane_core::LpgStore::ReaderPin p)
        : store(std::move(s)), pin(std::move(p)) {}
    HeldPin(HeldPin&&) noexcept = default;
    HeldPin& operator=(HeldPin&& other) noexcept {
      pin.release();
      store = std::move(other.store);
      pin = std::move(other.pin);
      return *this;
    }
    ~HeldPin() { pin.release(); }
  };
  HeldPin held_;
};

}  // namespace korvane_engine
