#include "internal/install/cluster.h"
#include "internal/install/paths.h"

#include "internal/fsutil/fsutil.h"
#include "internal/json/json.h"

namespace orvanel::install {

namespace {

struct nodeDoc {
  std::string name;
  std::string addr;
  std::vector<std::string> roles;
  int shard = 0;
};
ORV_JSON(nodeDoc, F("name", &nodeDoc::name), F("addr", &nodeDoc::addr), F("roles", &nodeDoc::roles),
         F("shard", &nodeDoc::shard))

struct localDoc {
  std::string id;
  std::string self;
  std::vector<nodeDoc> nodes;
};
ORV_JSON(localDoc, F("id", &localDoc::id), F("this", &localDoc::self), F("nodes", &localDoc::nodes))

}  // namespace

std::string ClusterFile(std::string_view root) { return Paths{std::string(root)}.ClusterFile(); }

base::Result<std::optional<ClusterLocal>> LoadCluster(std::string_view root) {
  auto data = fsutil::ReadFile(ClusterFile(root));
  if (!data) {
    if (data.error().Is(fsutil::kErrNotExist)) return std::optional<ClusterLocal>();
    return base::Fail(data.error());
  }
  localDoc doc;
  if (auto st = json::Unmarshal(*data, &doc); !st) return base::Failf("cluster.json: {}", st.error().message());
  if (doc.id.empty() || doc.nodes.empty()) return base::Fail("cluster.json: no id or no nodes");
  ClusterLocal out;
  out.ID = doc.id;
  out.This = doc.self;
  for (auto& n : doc.nodes) out.Nodes.push_back({std::move(n.name), std::move(n.addr), std::move(n.roles), n.shard});
  return std::optional<ClusterLocal>(std::move(out));
}

namespace {
struct membershipDoc {
  std::string id;
};
ORV_JSON(membershipDoc, F("id", &membershipDoc::id))
}  // namespace

base::Result<Membership> ParseMembership(std::string_view text) {
  membershipDoc doc;
  if (auto st = json::Unmarshal(text, &doc); !st) return base::Failf("membership: {}", st.error().message());
  if (doc.id.empty()) return base::Fail("membership: no cluster id");
  return Membership{doc.id};
}

base::Result<std::vector<std::string>> ApplyMembership(std::string_view, Sys&, const Membership&) {
  return std::vector<std::string>{};
}

}  // namespace orvanel::install
