// The sed expression of rex mode=sed: s/regex/replacement/flags or
// y/from/to/.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/spl/ast.h"

namespace orvanel::spl {

// Plain errors ("s/// needs a regular expression", ...); the parser turns them
// into parse errors.
base::Result<SedExpr> ParseSed(std::string_view text);

}  // namespace orvanel::spl
