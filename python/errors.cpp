/*
 * Converts engine errors into Python exceptions in two steps: from() sorts an engine Error into a
 * kind with its message, then raise() sets the exception for that kind. Raised and Interrupted
 * carry no message and are dealt with first.
 */
#include "python/errors.hpp"

#include "python/engine_call.hpp"

namespace korvane {

PyKorvaneError PyKorvaneError::from(korvane_common::Error error) {
  using korvane_common::Error;
  switch (error.kind()) {
    case Error::Kind::Transaction: return transaction(error.as_transaction().to_string());
    case Error::Kind::Query: return query(error.as_query().to_string());
    case Error::Kind::Interrupted: return interrupted();
    default: return database(error.to_string());
  }
}

PyObject* PyKorvaneError::python_type() const {
  // raise() returns before it asks for a type here, so this null never reaches the call that sets
  // an exception.
  if (kind_ == Kind::Raised) return nullptr;
  if (kind_ == Kind::Interrupted) return PyExc_KeyboardInterrupt;
  return kind_ == Kind::Conversion ? PyExc_ValueError : PyExc_RuntimeError;
}

PyRef raise(const PyKorvaneError& error) {
  if (error.kind() == PyKorvaneError::Kind::Raised) return {};  // already set
  if (error.kind() == PyKorvaneError::Kind::Interrupted) return raise_interrupted();
  return raise(error.python_type(), error.message());
}

PyRef raise(korvane_common::Error error) { return raise(PyKorvaneError::from(std::move(error))); }

}  // namespace korvane
