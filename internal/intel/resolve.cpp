/*
 * Turns the active indicator build into the dictionary names and match fields a search needs,
 * after making sure the nodes that have a client hold that build. Resolve checks a short-lived
 * per-node record first, and only on a miss takes that node's lock, tests readiness and prepares
 * what is absent. The record and the lock table share mu_, which is held just for the lookups,
 * while the slow ClickHouse work runs under the node lock alone. Tidy passes on the version bound
 * for dropping older builds.
 */
#include "internal/intel/resolve.h"

#include <absl/time/time.h>
#include <fmt/format.h>

#include "internal/intel/dicts.h"
#include "internal/intel/tables.h"

namespace orvanel::intel {

base::Status canRead(const base::Context& ctx, const ch::Client& search, std::string_view database, int64_t version) {
  // The key 0 need not exist, since dictGetOrDefault then yields the default; the query matters
  // only for whether it succeeds.
  auto r = search.QueryWith(
      ctx, fmt::format("SELECT dictGetOrDefault({}, 'type', toUInt64(0), '')", lit(fmt::format("{}.{}", database, IndDict(version)))),
      "", 0, {});
  if (r) return base::kOk;
  if (ch::IsAccessDenied(r.error()))
    return base::Fail(
        "the search account may not read the threat intelligence dictionaries: its dictGet grant comes with "
        "users.xml from 1.4.0; run orvanel upgrade, or orvanel tune, on the host");
  return base::Fail(r.error());
}

bool Manager::fresh(const std::string& node, int64_t version) {
  std::lock_guard lock(mu_);
  auto it = ok_.find(node);
  // A record for another version counts as a miss, so a new build is checked at once, even within
  // kFreshFor.
  return it != ok_.end() && it->second.version == version &&
         std::chrono::steady_clock::now() - it->second.at < kFreshFor;
}

void Manager::markFresh(const std::string& node, int64_t version) {
  std::lock_guard lock(mu_);
  ok_[node] = OkAt{version, std::chrono::steady_clock::now()};
}

std::shared_ptr<std::mutex> Manager::nodeLock(const std::string& node, int64_t version) {
  std::lock_guard lock(mu_);
  auto& l = node_locks_[{node, version}];
  if (!l) l = std::make_shared<std::mutex>();
  // Locks of older versions are no longer asked for.
  for (auto it = node_locks_.begin(); it != node_locks_.end();) {
    // A count of 1 means only the map holds the lock; a caller still using it has its own copy,
    // making it 2. The entry behind l has the current version, so it is not erased here.
    if (it->first.second < version && it->second.use_count() == 1) {
      it = node_locks_.erase(it);
    } else {
      ++it;
    }
  }
  return l;
}

base::Result<chsql::IntelDef> Manager::Resolve(const base::Context& ctx, const std::vector<Node>& nodes) {
  const intel::Active active = ORV_TRY(ActiveDoc());
  if (active.Version == 0) return base::Fail(chsql::ErrNoIntel);
  const intel::Settings settings = ORV_TRY(Settings());
  chsql::IntelDef def;
  def.Net = NetDict(active.Version);
  def.Val = ValDict(active.Version);
  def.Ind = IndDict(active.Version);
  if (!settings.Fields.empty()) {
    def.Fields = settings.Fields;
  } else {
    def.Fields.assign(kDefaultMatchFields.begin(), kDefaultMatchFields.end());
  }
  def.Auto = settings.AutoOn();
  // Without nodes the definition is returned with no ClickHouse call.
  if (nodes.empty()) return def;
  auto repl = replicated(ctx, nodes[0]);
  if (!repl) return base::Wrapf(repl.error(), "ioc");
  const auto allow = ORV_TRY(Allowlist());
  const base::Time built = active.BuiltAt.value_or(base::kZeroTime);
  for (const auto& n : nodes) {
    if (!n.Client || fresh(n.Name, active.Version)) continue;
    {
      auto lock = nodeLock(n.Name, active.Version);
      std::lock_guard hold(*lock);
      // Another search may have made them while this one waited.
      if (fresh(n.Name, active.Version)) continue;
      // The lambda keeps ORV_TRY failures local, so they too get the message below.
      base::Status st = [&]() -> base::Status {
        bool ok = ORV_TRY(ready(ctx, *n.Client, DB, active.Version));
        if (ok) return base::kOk;
        return prepare(ctx, n, DB, active.Version, active.Rows, *repl, allow, built);
      }();
      if (!st)
        return base::Fail(st.error().WithMessage(fmt::format(
            "ioc: the threat intelligence indicators (build {} of {}) are not ready in ClickHouse{}: {}; refresh a "
            "feed on the Threat Intel page",
            active.Version, absl::FormatTime("%Y-%m-%d %H:%M", built, absl::UTCTimeZone()),
            nodes.size() > 1 ? " on node " + n.Name : "", st.error().message())));
      // Preparing ran under n.Client, so a search client with another address or account is probed
      // separately. Failure returns before markFresh, so the next call checks again.
      if (n.Search && (n.Search->Base() != n.Client->Base() || n.Search->Credentials() != n.Client->Credentials())) {
        if (auto cr = canRead(ctx, *n.Search, DB, active.Version); !cr) return base::Wrapf(cr.error(), "ioc");
      }
      markFresh(n.Name, active.Version);
    }
  }
  return def;
}

base::Status Manager::Tidy(const base::Context& ctx, const Node& node) {
  const intel::Active active = ORV_TRY(ActiveDoc());
  if (!node.Client) return base::kOk;
  // With Version 7 and Previous 6 the bound is 6; with Previous 0 it is 7.
  return dropBelow(ctx, *node.Client, DB, active.Previous != 0 ? active.Previous : active.Version, false);
}

}  // namespace orvanel::intel
