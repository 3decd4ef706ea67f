/*
 * Builds nested types by moving the arguments into a new type's child list, where position alone
 * tells key from value.
 */
#include "common/types/logical_type.hpp"

namespace korvane_common {

LogicalType LogicalType::list(LogicalType element) {
  LogicalType t(Id::List);
  t.children_.push_back(std::move(element));
  return t;
}

LogicalType LogicalType::map(LogicalType key, LogicalType value) {
  LogicalType t(Id::Map);
  t.children_.push_back(std::move(key));
  t.children_.push_back(std::move(value));
  return t;
}

LogicalType LogicalType::structure(std::vector<std::pair<std::string, LogicalType>> fields) {
  LogicalType t(Id::Struct);
  for (auto& [name, type] : fields) {
    // Names and types are pushed in step, so field_names()[i] belongs to children()[i].
    t.field_names_.push_back(std::move(name));
    t.children_.push_back(std::move(type));
  }
  return t;
}

}  // namespace korvane_common
