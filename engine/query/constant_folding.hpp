// Constant folding of plan expressions: what stays constant is a literal before any stage reads
// it as one (the mutation operators store only literal property values, a RETURN of a literal
// needs no projection, a negative SKIP is recognised). Folded are a minus over a numeric literal
// (integers wrap as the evaluator's negation does) and lists and maps whose elements are all
// literals.
#pragma once

#include "engine/query/logical_plan.hpp"

namespace korvane_engine::query::plan {

// Folds `e` in place when it is one of the forms above and its parts are literals already (the
// translator calls it on every node it builds, bottom-up). True when it folded.
bool fold_constant(LogicalExpression& e);

// Folds a whole expression tree bottom-up, for trees changed after translation (the parameter
// substitution turns parameters into literals, which may make their list or map constant).
void fold_constants(LogicalExpression& e);

}  // namespace korvane_engine::query::plan
