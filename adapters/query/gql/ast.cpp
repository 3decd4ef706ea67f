#include "adapters/query/gql/ast.hpp"

namespace korvane_adapters::query::gql::ast {

// Out of line because QueryStatement is incomplete where the box is declared.
Expression::ExistsSubquery::ExistsSubquery() = default;
Expression::ExistsSubquery::ExistsSubquery(std::unique_ptr<QueryStatement> q) : query(std::move(q)) {}
Expression::ExistsSubquery::ExistsSubquery(ExistsSubquery&&) noexcept = default;
Expression::ExistsSubquery& Expression::ExistsSubquery::operator=(ExistsSubquery&&) noexcept = default;
Expression::ExistsSubquery::~ExistsSubquery() = default;

}  // namespace korvane_adapters::query::gql::ast
