// The query-language routes the query editor uses: the vocabulary and a parse
// of a search into its commands; and the answer of a search that does not
// parse, shared with the routes that run searches.
#pragma once

#include "internal/base/error.h"
#include "internal/server/handler.h"

namespace orvanel::spl::api {

// GET /api/spl/vocabulary, POST /api/parse.
void Register(server::Router& router);

// The answer of a failed parse: 400 with kind "macro" for a macro failure,
// kind "parse" and "pos" for a syntax error; false for any other error.
bool writeSearchError(server::ResponseWriter& w, const base::Error& err);

}  // namespace orvanel::spl::api
