// Shared by the lookups handlers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/lookup/api/api.h"
#include "internal/lookup/store.h"
#include "internal/server/http.h"

namespace orvanel::lookup::api {

// A JSON answer with its top-level keys sorted; an error one gets "kind" (by
// status, unless given) and "request_id".
void answer(server::ResponseWriter& w, int status, json::Value::Object members);
// The record of a lookup as users see it.
json::Value record(const Meta& m);
// False, with the 404 written, when the engine has no lookup store.
bool lookupsOn(const Deps& d, server::ResponseWriter& w);
// The cleaned path name, or none with the error written.
std::optional<std::string> lookupName(server::ResponseWriter& w, const server::Request& r);
void writeLookupError(server::ResponseWriter& w, const base::Error& err);
// def for empty text, -1 for text that is not a whole number.
int64_t intParam(std::string_view text, int64_t def);
std::string actor(const server::Request& r);
const base::Error* errOf(const base::Status& st);

void handlePutLookup(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleEditLookup(const Deps& d, server::ResponseWriter& w, server::Request& r);

}  // namespace orvanel::lookup::api
