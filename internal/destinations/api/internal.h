// What the destinations routes share between their files.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/destinations/api/api.h"
#include "internal/json/json.h"
#include "internal/server/http.h"

namespace orvanel::destinations::api {

inline constexpr int64_t kBodyCap = 1 << 20;

// One saved search or inbox setting that sends to a destination.
struct usedBy {
  std::string ID;
  std::string Title;
  std::string Owner;
  std::string Kind;  // "alert", "detection" or "inbox"
  std::string Severity;
  bool Enabled = false;
  json::Value ToJSONValue() const;
};

// The store, or the 404 answer without a data directory.
destinations::Store* destinationsOn(const Hooks& h, server::ResponseWriter& w);
// The error table of the destination routes.
void destinationError(server::ResponseWriter& w, const base::Error& err);
// Destination id to the searches (by title, then id), then the inbox, that send to it.
base::Result<std::map<std::string, std::vector<usedBy>>> destinationUsers(const Deps& d);
std::string caller(const server::Request& r);
bool callerCan(const server::Request& r, std::string_view capability);

void handlePreviewDestination(const Hooks& h, server::ResponseWriter& w, server::Request& r);
void handleTestDestination(const Hooks& h, server::ResponseWriter& w, server::Request& r);

}  // namespace orvanel::destinations::api
