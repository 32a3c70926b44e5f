#include "internal/upgrade/witness_upgrade.h"

#include <sys/stat.h>

#include <map>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "internal/install/cluster.h"
#include "internal/install/cluster_tls_files.h"
#include "internal/install/keeperclient.h"
#include "internal/install/log.h"
#include "internal/install/paths.h"
#include "internal/install/sys.h"
#include "internal/json/json.h"

namespace orvanel::upgrade {

std::pair<bool, cluster::Local> witnessHost(const std::string& root) {
  install::Paths p{root};
  if (p.Installed()) return {false, {}};
  auto local = install::LoadCluster(root);
  if (!local || !*local) return {false, {}};
  const cluster::Node* self = install::FindNode(**local, (*local)->This);
  if (!self || !self->HasRole(cluster::kRoleWitness)) return {false, {}};
  struct stat sb {};
  if (::stat(p.KeeperConfig().c_str(), &sb) != 0) return {false, {}};
  return {true, std::move(**local)};
}

base::Status WriteKeeperNodeRecord(const base::Context& ctx, install::Sys& sys, const std::string& root,
                                   const std::string& host, const cluster::NodeVersions& rec) {
  auto text = json::Marshal(rec);
  if (!text) return base::Fail(std::move(text).error());
  return install::keeperSet(ctx, sys, root, host, fmt::format("{}/{}", cluster::kKeeperNodes, rec.Node), *text);
}

void recordWitnessVersion(const base::Context& ctx, install::Sys& sys, const std::string& root, install::Log& log,
                          const cluster::NodeVersions& rec) {
  if (sys.Rehearsal) {
    log.Infof("(rehearsal: not written to Keeper)");
    return;
  }
  base::Context c = ctx.WithTimeout(std::chrono::seconds(20));
  if (auto st = WriteKeeperNodeRecord(c, sys, root, "127.0.0.1", rec); !st) {
    log.Warnf("not recorded in Keeper: {}; cluster status on a data node shows this witness without a version",
              st.error().message());
    return;
  }
  log.Infof("engine {}, ClickHouse {} recorded at {}/{}; the data nodes' engines copy it into the cluster's store "
            "within a minute",
            rec.Engine, rec.ClickHouse, cluster::kKeeperNodes, rec.Node);
}

namespace {

std::map<std::string, std::string> readVersionsFile(const std::string& root) {
  std::map<std::string, std::string> m;
  auto text = fsutil::ReadFile(install::Paths{root}.Versions());
  if (!text || !json::Unmarshal(*text, &m)) return {};
  return m;
}

}  // namespace

std::pair<bool, base::Status> RecordWitnessSelf(const base::Context& ctx, const std::string& root,
                                                install::Sys& sys, std::string_view engine,
                                                const cluster::Local& local, absl::Time now) {
  const cluster::Node* self = install::FindNode(local, local.This);
  if (!self || !self->HasRole(cluster::kRoleWitness) || sys.Rehearsal) return {false, base::kOk};
  const std::string path = fmt::format("{}/{}", cluster::kKeeperNodes, self->Name);
  auto [text, read] = install::keeperClient(ctx, sys, root, "127.0.0.1", "get " + path);
  const std::string cert = install::WitnessCertState(root);
  cluster::NodeVersions have;
  if (read && json::Unmarshal(base::TrimSpace(text), &have) && have.Engine == engine && have.TLSClient == cert &&
      now - absl::Time(have.Seen) < absl::Minutes(5)) {
    return {false, base::kOk};
  }
  auto versions = readVersionsFile(root);
  cluster::NodeVersions rec{.Node = self->Name,
                            .Engine = std::string(engine),
                            .ClickHouse = versions.contains("clickhouse") ? versions["clickhouse"] : "",
                            .Roles = self->Roles,
                            .Seen = now,
                            .TLSClient = cert};
  base::Context c = ctx.WithTimeout(std::chrono::seconds(20));
  return {true, WriteKeeperNodeRecord(c, sys, root, "127.0.0.1", rec)};
}

std::pair<bool, base::Status> RecordWitnessSelf(const base::Context& ctx, const std::string& root,
                                                install::Sys& sys, std::string_view engine,
                                                const cluster::Local& local) {
  return RecordWitnessSelf(ctx, root, sys, engine, local, absl::Now());
}

base::Status writeVersions(const std::string& root, install::Sys& sys, std::string_view component,
                           std::string_view version) {
  auto m = readVersionsFile(root);
  m[std::string(component)] = std::string(version);
  auto text = json::Marshal(m, {.indent = "  "});
  if (!text) return base::Fail(std::move(text).error());
  return sys.WriteFile(install::Paths{root}.Versions(), *text, 0644, "root", "root");
}

}  // namespace orvanel::upgrade
