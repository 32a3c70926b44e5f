// The HTTP core's own routes: the web interface carried in the executable at
// "/" and "/static/", and the two catch-all 404s; and the
// defaults a configuration is completed with before the server is made.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/server/server.h"

namespace orvanel::server {

// The completed configuration New works from.
Config withDefaults(Config cfg);

// The content type the static file server gives a carried file's name.
std::string_view contentTypeOf(std::string_view name);

// The routes of the web interface and the two catch-all 404s.
void registerUIRoutes(Server& s);

// The page and the static files of the carried folder.
void handlePage(ResponseWriter& w, Request& r);
void handleStatic(ResponseWriter& w, Request& r);

}  // namespace orvanel::server
