// The apps routes: the installed and built-in apps, the app library's search,
// installs from the built-in set, the library or a document, removals, and
// the connector runs' status. Installs and removals are audited.
//
//   apps::api::Register(router, {.Apps = manager, .Ingest = inputs, .Audit = srv.auditor()});
#pragma once

#include <functional>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/apps/app.h"
#include "internal/apps/envelope.h"
#include "internal/apps/manager.h"
#include "internal/base/context.h"
#include "internal/egress/fetch.h"
#include "internal/json/json.h"
#include "internal/server/handler.h"
#include "internal/server/http.h"
#include "internal/signing/signing.h"

namespace orvanel::server {
class Auditor;
}
namespace orvanel::auth {
class Store;
}
namespace orvanel::ingest {
class Store;
}

namespace orvanel::apps::api {

// The maker's public app library, when the engine names none.
inline constexpr std::string_view kDefaultLibrary = "https://apps.orvanel.io";
inline constexpr size_t kMaxInstallBody = 2 * 1048576;
inline constexpr size_t kMaxSearchAnswer = 4 * 1048576;
inline constexpr size_t kMaxFetchAnswer = 2 * 1048576;

struct Deps {
  std::shared_ptr<Manager> Apps;          // absent (or no Ingest): the app routes answer 404
  std::shared_ptr<ingest::Store> Ingest;  // the connector inputs
  std::shared_ptr<const server::Auditor> Audit;
  // The accounts, for whose access covers whose; absent: not checked.
  std::shared_ptr<auth::Store> Auth;
  std::string Library;                    // the library's base address; empty: kDefaultLibrary
  std::string Version;                    // the engine's version
  std::vector<signing::PublicKey> Keys;   // the library's keys; empty: signing::PublicKeys()
  // Which addresses library calls may reach; null: egress::Fetchable.
  egress::AddrTest Allow;
  // The connector runs' status by input id; empty: none yet.
  std::function<json::Value()> ConnectorStatuses;

  // Library with trailing "/" removed, or the default.
  std::string library() const;
  std::span<const signing::PublicKey> keys() const;
};

void Register(server::Router& router, Deps deps);

json::Value viewApp(const App& app);
json::Value connectorView(const App& app, const connector::Spec& c);

// The app from a document's bytes: an envelope checked against d's keys, or
// a bare document when allow_unsigned.
base::Result<std::pair<App, Source>> readAppDocument(const Deps& d, std::string_view bytes, bool allow_unsigned);
// GET of the library address; the body when it answers 200 within limit.
base::Result<std::string> libraryGet(const Deps& d, const base::Context& ctx, const std::string& url, size_t limit);
// The item's signed envelope from the library; version above 0 asks for it.
base::Result<std::pair<App, Source>> fetchLibraryApp(const Deps& d, const base::Context& ctx, std::string_view item,
                                                     int64_t version);
// The address of an item: escaped as one path segment, "?v=" above 0.
std::string libraryItemURL(std::string_view base, std::string_view item, int64_t version);

}  // namespace orvanel::apps::api
