// The Python dict last built from a kept engine result (the weakly connected components of a kept
// graph copy), kept so that a repeated call on an unchanged graph copies a dict, a copy of its
// table with no hashing and no growing, rather than building one entry by entry.
//
// The slot names its engine result by a weak reference and serves only a caller holding that very
// result: the kept copies drop it once the graph changes, so a call after any change brings a new
// one and the dict is built again. The kept dict is never handed out, only new copies of it, so
// what a caller does to its result does not reach the next call. One slot for the process, touched
// only with the interpreter lock held. What it holds is let go when a call finds its engine result
// gone, and by an atexit callback as the interpreter begins to exit, so it never outlives the
// interpreter.
#pragma once

#include <memory>
#include <optional>

#include "python/binding.hpp"

namespace korvane {

// A new dict equal to the one kept for `of`; none when no dict is kept for it, an empty PyRef with
// the Python error set when memory runs out.
std::optional<PyRef> kept_result_copy(const std::shared_ptr<const void>& of);

// Keeps `made`, the dict just built from `of` (which the caller must hand out no more), in place
// of what the slot held, and returns a new dict equal to it. Returns `made` itself, keeping
// nothing, once the interpreter is exiting, or when the exit callback cannot be registered or the
// copy cannot be made (memory short): the caller's answer stands either way.
PyRef keep_result(const std::shared_ptr<const void>& of, PyRef made);

// The bytes keeping `dict` holds: its table and an int object per key (the values are a few
// shared ints).
uint64_t kept_dict_bytes(PyObject* dict);

}  // namespace korvane
