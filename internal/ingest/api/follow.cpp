// The background loops of the area: the follow loop of cluster nodes and the
// hourly log of senders that named a platform index.
#include "internal/ingest/api/internal.h"
#include "internal/ingest/apply.h"
#include "internal/ingest/render.h"
#include "internal/ingest/refusals.h"

namespace orvanel::ingest::api {

// Keeps Vector on a cluster node in step with the stored inputs, and logs senders that asked for a
// platform index. A tick compares four version strings with those of the last settled tick, and
// renders and applies only when one has changed. FollowVector owns that memory and passes it to
// each tick. The reserved-index loop shares nothing with it but the dependencies.
base::Result<bool> Area::followVector(const base::Context& ctx, followMemory& m) {
  if (!d_.Store || !d_.Vector) return false;
  auto applied_v = d_.Store->AppliedVersion();
  if (!applied_v) return std::unexpected(std::move(applied_v).error());
  auto versions = d_.Store->Versions();
  if (!versions) return std::unexpected(std::move(versions).error());
  auto fw = d_.Store->FirewallVersion();
  if (!fw) return std::unexpected(std::move(fw).error());
  std::array<std::string, 4> now = {*applied_v, versions->first, versions->second, *fw};
  if (m.set && m.versions == now) return false;
  // Called on the settled ways out, not on errors, so a failed tick is tried again in full. The
  // versions were read before all other steps, so a change made meanwhile still differs at the
  // next tick.
  auto remember = [&] {
    m.versions = now;
    m.set = true;
  };
  ingest::Applied rec;
  auto got = d_.Store->Applied(&rec);
  if (!got) return std::unexpected(std::move(got).error());
  bool exists = got->second;
  // The stored inputs or sourcetypes are not those of the applied record: edits still wait for an
  // apply, and this loop must not apply them by itself.
  if (exists && (rec.Inputs != versions->first || rec.Sourcetypes != versions->second)) {
    remember();
    return false;
  }
  auto rendered = ingest::RenderStored(*d_.Store, d_.Vector->Password, d_.Vector->Render);
  if (!rendered) return std::unexpected(std::move(rendered).error());
  // The firewall part is compared by digest, and a difference also leaves the files alone. A
  // record without a digest skips this test.
  if (exists && !rec.FirewallRules.empty() && ingest::FirewallDigest(rendered->Firewall) != rec.FirewallRules) {
    remember();
    return false;
  }
  auto pending = planPending(*this);
  if (!pending) return std::unexpected(std::move(pending).error());
  if (!*pending) {
    remember();
    return false;
  }
  auto runner = d_.Vector->runner();
  if (!runner) return std::unexpected(std::move(runner).error());
  auto res = applyVector(ctx.WithTimeout(std::chrono::seconds(120)), *runner, "");
  if (!res) return std::unexpected(std::move(res).error());
  // Remembered even when the outcome is "down" or "refused", so the same configuration is not
  // applied again until a version changes.
  remember();
  if (d_.Log && res->outcome == "down") {
    d_.Log->Error("Vector stopped after taking the configuration written for it", {{"err", res->reason}});
  } else if (d_.Log && res->outcome == "refused") {
    d_.Log->Error("Vector refused the configuration written for it and kept the old one", {{"err", res->reason}});
  }
  return true;
}

void Area::FollowVector(const base::Context& ctx, std::chrono::nanoseconds period) {
  followMemory m;
  do {
    auto r = followVector(ctx, m);
    if (!r) {
      if (r.error().message() != m.last_error && d_.Log) {
        d_.Log->Warn("Vector not brought in step with the cluster's inputs; tried again every tick", {{"err", r.error()}});
      }
      m.last_error = r.error().message();
      // In a do-while loop this jumps to the condition, so a failed tick still sleeps for the
      // period.
      continue;
    }
    m.last_error.clear();
    if (*r && d_.Log) d_.Log->Info("Vector follows the inputs applied on the cluster");
  } while (ctx.SleepFor(std::chrono::duration_cast<base::Clock::duration>(period)));
}

void Area::logReservedIndexes(const base::Context& ctx, std::chrono::seconds window) {
  auto groups = ingest::ReservedRefusals(ctx, d_.Client ? &*d_.Client : nullptr, d_.Database, window);
  if (!d_.Log) return;
  if (!groups) {
    d_.Log->Warn("ingest: the senders' refusals of the platform's indexes could not be counted",
                 {{"err", groups.error()}});
    return;
  }
  for (const auto& g : *groups) {
    d_.Log->Warn("ingest: a sender named a platform index it may not write; the events went to its default index",
                 {{"input", g.Input},
                  {"token", g.Token},
                  {"agent", g.Agent},
                  {"asked", g.Asked},
                  {"index", g.Index},
                  {"count", g.Count}});
  }
}

void Area::RunReservedIndexes(const base::Context& ctx, std::function<bool()> leader) {
  if (!d_.Client) return;
  while (ctx.SleepFor(std::chrono::hours(1))) {
    // An empty leader function means that this node always reports. The window equals the sleep,
    // so successive reports cover adjoining hours.
    if (leader && !leader()) continue;
    logReservedIndexes(ctx, std::chrono::hours(1));
  }
}

}  // namespace orvanel::ingest::api
