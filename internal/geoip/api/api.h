// The GeoIP routes under /api/geoip: the database searches read and this
// engine's load, an upload staged with its review, a staged upload loaded in
// the background (or waited for), discarded, or uploaded and loaded in one
// request, and the database removed. Loads and removals are audited.
//
//   geoip::api::Register(router, {.GeoIP = manager, .Audit = srv.auditor()});
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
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

// The search's GeoIP resolver over the manager: nodes are all of them when
// the search reads every shard, else the one named (empty: "local").
base::Result<chsql::GeoIPDef> geoipResolver(const std::shared_ptr<Manager>& m, const base::Context& ctx,
                                            std::string_view node, bool shards);
// The same over the manager while it lives, each call given five minutes.
std::function<base::Result<chsql::GeoIPDef>(std::string_view node, bool shards)> searchResolver(
    std::weak_ptr<Manager> m);

// This engine alone as "local": its own client, and the search account's
// as the reader only when that is an account of its own (a dictionary's
// source never signs in with the engine's write account). No client: none.
std::function<std::vector<Node>()> localNodes(std::optional<ch::Client> own, std::optional<ch::Client> search);
// The manager's nodes (the ClickHouse replicas) while it has them; else this
// engine's own client as "local".
std::function<std::vector<Node>()> replicaNodes(std::weak_ptr<Manager> m, std::optional<ch::Client> own);

}  // namespace orvanel::geoip::api
