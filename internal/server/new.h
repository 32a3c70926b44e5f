// Making the engine's server from its configuration: defaults completed, the
// start-up steps run, every route registered, the web interface carried in
// the executable served at "/" and "/static/".
//
//   auto srv = server::New(cfg);
//   srv->ListenAndServe(ctx, addr, cert, key);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/server/server.h"

namespace orvanel::server {

// Never fails; a route the table refuses is a programming fault and throws.
std::unique_ptr<Server> New(Config cfg);

// The completed configuration New works from.
Config withDefaults(Config cfg);

// The content type the static file server gives a carried file's name.
std::string_view contentTypeOf(std::string_view name);

// The routes of the web interface and the two catch-all 404s.
void registerUIRoutes(Server& s);
// "GET /api/settings" and "PUT /api/settings/limits".
void registerSettingsRoutes(Server& s);

// The page and the static files of the carried folder.
void handlePage(ResponseWriter& w, Request& r);
void handleStatic(ResponseWriter& w, Request& r);
void handleSettings(Server& s, ResponseWriter& w, Request& r);
void handlePutLimits(Server& s, ResponseWriter& w, Request& r);

}  // namespace orvanel::server
