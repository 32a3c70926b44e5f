// The number of places of round(x, places).
#pragma once

#include "internal/base/error.h"
#include "internal/spl/ast.h"

namespace orvanel::spl {

// A whole number from -15 to 15 written as a number (optionally negated) or a
// string; anything else fails with one fixed sentence.
base::Result<int> RoundPlaces(const Expr& e);

}  // namespace orvanel::spl
