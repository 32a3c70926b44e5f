#include "internal/install/cluster.h"
#include "internal/install/paths.h"

#include "internal/json/json.h"

namespace orvanel::install {

std::string ClusterFile(std::string_view root) { return Paths{std::string(root)}.ClusterFile(); }

base::Result<std::optional<cluster::Local>> LoadCluster(std::string_view root) {
  auto read = cluster::ReadLocal(ClusterFile(root));
  if (!read) return base::Fail(std::move(read).error());
  if (!read->found) return std::optional<cluster::Local>();
  return std::optional<cluster::Local>(std::move(read->local));
}

std::string EventsTable(const std::optional<cluster::Local>& local) {
  if (!local) return "events";
  for (const auto& n : local->Nodes) {
    if (n.Name != local->This) continue;
    if (n.HasRole(cluster::kRoleData) || n.HasRole(cluster::kRoleIngest)) return "events_all";
    return "events";
  }
  return "events";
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
