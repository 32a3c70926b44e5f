// The HTTP core's own routes: the web interface it is given, at "/" and
// "/static/", and the two catch-all 404s; and the defaults a configuration
// is completed with before the server is made.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/embed.h"
#include "internal/server/server.h"

namespace orvanel::server {

// The completed configuration New works from.
Config withDefaults(Config cfg);

// The content type the static file server gives a carried file's name.
std::string_view contentTypeOf(std::string_view name);

// The web interface the core serves as it was built in: the page at "/" and
// the files under "/static/" by their names in the tree.
struct UI {
  std::string_view page;
  std::function<const base::EmbeddedFile*(std::string_view name)> find;
};

// The routes of the web interface and the two catch-all 404s.
void registerUIRoutes(Server& s, UI ui);

// The page and the static files of the given interface.
Handler pageHandler(std::string_view page);
Handler staticHandler(std::function<const base::EmbeddedFile*(std::string_view name)> find);

}  // namespace orvanel::server
