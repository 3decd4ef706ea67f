/*
 * Keeps a query text and its parameters behind a Python class: the constructor copies the text,
 * param() fills the map, and the query property gives the text back.
 */
#include "python/query_builder.hpp"

#include <utility>

#include "python/value.hpp"

namespace korvane {
namespace {

std::optional<PyQueryBuilder> builder_new(Args& args) {
  std::optional<std::string_view> query = args.str(0);
  if (!query) return std::nullopt;
  return PyQueryBuilder{std::string(*query), {}};
}

PyRef builder_param(PyQueryBuilder& self, Args& args) {
  std::optional<std::string_view> name = args.str(0);
  if (!name) return {};
  // A failed conversion leaves no Python error pending; the parameter is simply not set.
  std::expected<korvane_common::Value, PyKorvaneError> value = PyValue::from_py(args[1]);
  // The name is checked before the value, so a name that is not a str fails the call. An
  // unconvertible value leaves the map as it was, including an earlier value under that name.
  if (value) self.params.insert_or_assign(key_from_py(args[0], *name), std::move(*value));
  return none();
}

PyRef builder_query(const PyQueryBuilder& self) { return str_from_utf8(self.query); }

const Member kQueryBuilderMembers[] = {
    constructor<&builder_new>("(query)"),
    method<&builder_param, Access::Exclusive>("param", "($self, name, value)", "Set a parameter."),
    property<&builder_query>("query", "Get the query string."),
};

const ClassDef kQueryBuilderClass{"QueryBuilder", "Query builder for fluent API.", kQueryBuilderMembers};

}  // namespace

PyTypeObject* PyQueryBuilder::type() { return type_object<PyQueryBuilder>(kQueryBuilderClass); }

}  // namespace korvane
