// The search macros routes (list, create or replace, delete, try an
// expansion) and the query-language routes the query editor uses
// (vocabulary, parse, fields of a scope).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/server/server.h"

namespace orvanel::server {

// GET /api/macros, PUT and DELETE /api/macros/{id}, POST /api/macros/expand.
void registerMacroRoutes(Server& s);
// GET /api/spl/vocabulary, POST /api/parse, GET /api/fields.
void registerSplRoutes(Server& s);

// The stored searches that call the macro with this identity directly:
// "saved search <id>" for each saved search, then "dashboard <id>" for each
// dashboard, in the stores' orders.
std::vector<std::string> macroUsers(Server& s, std::string_view id);

void handleMacros(Server& s, ResponseWriter& w, Request& r);
void handlePutMacro(Server& s, ResponseWriter& w, Request& r);
void handleDeleteMacro(Server& s, ResponseWriter& w, Request& r);
void handleExpandMacros(Server& s, ResponseWriter& w, Request& r);

void handleVocabulary(Server& s, ResponseWriter& w, Request& r);
void handleParse(Server& s, ResponseWriter& w, Request& r);
void handleFields(Server& s, ResponseWriter& w, Request& r);

// The answer of a failed parse: 400 with kind "macro" for a macro failure,
// kind "parse" and "pos" for a syntax error; false for any other error.
bool writeSearchError(ResponseWriter& w, const base::Error& err);

}  // namespace orvanel::server
