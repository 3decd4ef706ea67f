#include "python/errors.hpp"

namespace korvane {

PyKorvaneError PyKorvaneError::from(korvane_common::Error error) {
  using korvane_common::Error;
  switch (error.kind()) {
    case Error::Kind::Transaction: return transaction(error.as_transaction().to_string());
    case Error::Kind::Query: return query(error.as_query().to_string());
    default: return database(error.to_string());
  }
}

PyObject* PyKorvaneError::python_type() const {
  if (kind_ == Kind::Raised) return nullptr;
  return kind_ == Kind::Conversion ? PyExc_ValueError : PyExc_RuntimeError;
}

PyRef raise(const PyKorvaneError& error) {
  if (error.kind() == PyKorvaneError::Kind::Raised) return {};  // already set
  return raise(error.python_type(), error.message());
}

PyRef raise(korvane_common::Error error) { return raise(PyKorvaneError::from(std::move(error))); }

}  // namespace korvane
