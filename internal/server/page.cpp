// The web interface: the one page at "/" and the carried files under
// "/static/", served exactly as they were built in. Which files those are is
// internal/web's business; the core only serves them.
#include <absl/strings/ascii.h>
#include <algorithm>
#include <string>

#include "internal/server/core.h"

namespace orvanel::server {

std::string_view contentTypeOf(std::string_view name) {
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext = absl::AsciiStrToLower(std::string(name.substr(dot)));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
  };
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return "application/octet-stream";
}

Handler pageHandler(std::string_view page) {
  // The page's bytes live as long as the program; an empty body when none is carried.
  return [page](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Header().Set("Cache-Control", "no-cache");
    w.WriteHeader(200);
    (void)w.Write(page);
  };
}

Handler staticHandler(std::function<const base::EmbeddedFile*(std::string_view name)> find) {
  return [find = std::move(find)](ResponseWriter& w, Request& r) {
    std::string_view name = r.path;
    if (name.starts_with("/static/")) name.remove_prefix(8);
    // Directories, and names that are not a carried file, are not there.
    const auto* f = name.empty() || name.ends_with('/') || !find ? nullptr : find(name);
    if (!f) {
      NotFound(w, r);
      return;
    }
    w.Header().Set("Content-Type", contentTypeOf(name));
    w.Header().Set("Content-Length", std::to_string(f->data.size()));
    w.WriteHeader(200);
    if (r.method != "HEAD") (void)w.Write(f->data);
  };
}

}  // namespace orvanel::server
