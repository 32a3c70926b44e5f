// Shared by the route files of this folder.
#pragma once

#include <string>

#include "internal/ingest/library/api/api.h"
#include "internal/ingest/store.h"
#include "internal/server/reply.h"

namespace orvanel::ingest::library::api {

inline constexpr int64_t kBodyCap = 1 << 20;

// The ingest store, or the 404 answer when the engine runs without one.
ingest::Store* storeOn(const Deps& d, server::ResponseWriter& w);

// Decodes the body into out when the request has one; true with out as it
// was when there is none, false with the 400 answer written.
template <typename T>
bool decodeOptional(server::ResponseWriter& w, server::Request& r, T* out) {
  auto text = r.ReadBody(kBodyCap + 1);
  if (!text) {
    server::writeError(w, 400, "bad request body: " + text.error().message());
    return false;
  }
  if (text->size() > static_cast<size_t>(kBodyCap)) {
    server::writeError(w, 400, "bad request body: http: request body too large");
    return false;
  }
  if (text->empty()) return true;
  if (auto st = json::Unmarshal(*text, out); !st) {
    server::writeError(w, 400, "bad request body: " + st.error().message());
    return false;
  }
  return true;
}

void handleTry(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleGuess(const Deps& d, server::ResponseWriter& w, server::Request& r);

}  // namespace orvanel::ingest::library::api
