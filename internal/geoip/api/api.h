// The GeoIP routes under /api/geoip: the database searches read and this
// engine's load, an upload staged with its review, a staged upload loaded in
// the background (or waited for), discarded, or uploaded and loaded in one
// request, and the database removed. Loads and removals are audited.
//
//   geoip::api::Register(router, {.GeoIP = manager, .Audit = srv.auditor()});
#pragma once

#include <memory>
#include <vector>

#include "internal/geoip/manager.h"
#include "internal/server/handler.h"
#include "internal/server/http.h"

namespace orvanel::server {
class Auditor;
}

namespace orvanel::geoip::api {

// The largest upload: 4 GiB.
inline constexpr uint64_t kMaxBytes = uint64_t{1} << 32;

struct Deps {
  std::shared_ptr<Manager> GeoIP;  // absent: every route answers 404
  std::shared_ptr<const server::Auditor> Audit;
};

void Register(server::Router& router, Deps deps);

// The base name of the query parameter "name", else "upload".
std::string uploadName(const server::Request& r);

// The search's GeoIP resolver over the manager: nodes are all of them when
// the search reads every shard, else the one named (empty: "local").
base::Result<chsql::GeoIPDef> geoipResolver(const std::shared_ptr<Manager>& m, const base::Context& ctx,
                                            std::string_view node, bool shards);

}  // namespace orvanel::geoip::api
