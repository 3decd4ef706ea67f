// LogicalType: the type of a batch column or a query variable. Twenty-one kinds in a fixed
// order; List, Map and Struct own their nested types (copies are deep), equality is structural.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korvane_common {

class LogicalType {
 public:
  enum class Id : uint8_t {
    Any = 0, Null = 1, Bool = 2, Int8 = 3, Int16 = 4, Int32 = 5, Int64 = 6, Float32 = 7,
    Float64 = 8, String = 9, Bytes = 10, Date = 11, Time = 12, Timestamp = 13, Duration = 14,
    List = 15, Map = 16, Struct = 17, Node = 18, Edge = 19, Path = 20,
  };

  LogicalType() = default;  // Any
  constexpr LogicalType(Id id) : id_(id) {}

  static LogicalType list(LogicalType element);
  static LogicalType map(LogicalType key, LogicalType value);
  static LogicalType structure(std::vector<std::pair<std::string, LogicalType>> fields);

  Id id() const { return id_; }
  // Nested types: List has one (the element), Map two (key, value), Struct one per field.
  const std::vector<LogicalType>& children() const { return children_; }
  const std::vector<std::string>& field_names() const { return field_names_; }

  bool operator==(const LogicalType& o) const = default;
  bool operator==(Id id) const { return id_ == id && children_.empty(); }

 private:
  Id id_ = Id::Any;
  std::vector<LogicalType> children_;
  std::vector<std::string> field_names_;
};

}  // namespace korvane_common
