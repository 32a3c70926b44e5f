/*
 * Joins this host to its cluster and keeps it in step while the server runs. openCluster reads the
 * host's cluster file and builds the lease; startClusterLoops then starts the background loops
 * over that result, and does nothing where there was no cluster file. The loops share the drained
 * and standing flags through pointers: the reconciler stores them and the lease loop reads them.
 * tlsCallOffPass is one turn of the call-off loop, fenced by the lease term its caller read.
 */
#include "cmd/orvanel/serve_cluster.h"

#include <algorithm>
#include <cstdlib>

#include "internal/base/text.h"
#include "internal/cluster/fence.h"
#include "internal/cluster/reconciler.h"
#include "internal/cluster/tls_calloff.h"
#include "internal/cluster/versions.h"
#include "internal/cluster/local_file.h"
#include "internal/cluster/host/cluster_change.h"
#include "internal/helper/client/client.h"

namespace orvanel::cmd {
namespace {

// An unset, empty or unparsable variable all come out as zero, which the code below passes on as
// "no value given".
std::chrono::nanoseconds envDurationOr0(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return {};
  auto d = base::ParseDuration(v);
  return d ? *d : std::chrono::nanoseconds{};
}

// The pointer goes into m.Nodes, so it holds only while that membership lives unchanged; null when
// no node has the name.
const cluster::Node* nodeOf(const cluster::Membership& m, std::string_view name) {
  for (const auto& n : m.Nodes) {
    if (n.Name == name) return &n;
  }
  return nullptr;
}

}  // namespace

clusterTimes clusterTimesFromEnv() {
  return {envDurationOr0("ORVANEL_TEST_LEASE_TTL"), envDurationOr0("ORVANEL_TEST_CLUSTER_EVERY")};
}

base::Result<servedCluster> openCluster(std::string_view root, std::shared_ptr<state::Store> store,
                                        const clusterTimes& times) {
  servedCluster c;
  auto local = cluster::LoadCluster(root);
  if (!local) return base::Wrap(std::move(local).error(), "this host's cluster file");
  if (!*local) return c;
  c.local = std::move(*local);
  c.events_table = cluster::EventsTable(c.local);
  c.node_name = c.local->This;
  // Looked up after the move into c.local, so the pointer refers to the copy that c keeps. A host
  // its own file doesn't list counts as neither a data node nor drained.
  const cluster::Node* self = nodeOf(*c.local, c.local->This);
  c.data = self && self->HasRole(cluster::kRoleData);
  // The starting value, from the local file; the reconciler overwrites it from each membership it
  // applies.
  c.drained->store(self && self->IsDrained());
  // Only data nodes ever hold the lease; the others never lead.
  c.lease = std::make_shared<cluster::Lease>(
      cluster::LeaseOptions{.Store = std::move(store), .Node = c.node_name, .TTL = times.ttl});
  c.leader = [lease = c.lease] { return lease->Held(); };
  return c;
}

// The closures copy what they need from c, so c.applied must be set before this call; a later
// change to it is not seen.
void startClusterLoops(backgroundLoops& loops, const servedCluster& c, std::shared_ptr<state::Store> store,
                       const ch::Client& client, std::string root, std::shared_ptr<logx::Logger> log,
                       const clusterTimes& times, engineAuditFunc audit) {
  if (!c.local) return;
  loops.Start("lease", [lease = c.lease, log, times, data = c.data, drained = c.drained,
                        standing = c.standing](const base::Context& ctx) {
    // The raw lease pointer stays good because the closure holds the shared one. Drained and
    // Standing read their flags at each call, so a change reaches the running loop without a
    // restart.
    cluster::RunLease(ctx, {.Lease = lease.get(),
                            .Logger = log,
                            .Every = times.every,
                            .Data = data,
                            .Drained = [drained] { return drained->load(); },
                            .Standing = [standing] { return standing->load(); }});
  });
  if (c.data) {
    loops.Start("tls call-off", [lease = c.lease, store, client, log, audit, every = times.every](
                                    const base::Context& ctx) {
      // With every at zero the pause is 10 s; with 2 s it is 2 s.
      auto pause = every.count() > 0 ? every : std::chrono::nanoseconds(std::chrono::seconds(10));
      do {
        int64_t term = lease->Term();
        // In a do-while, continue goes to the condition, so a node without a term still sleeps
        // before it looks again.
        if (term <= 0) continue;
        if (auto st = tlsCallOffPass(ctx, *store, &client, term, absl::Now(), audit); !st) {
          log->Warn("a TLS phase whose runner went away was not called off", {{"err", st.error()}});
        }
      } while (ctx.SleepFor(pause));
    });
  }
  auto r = std::make_shared<cluster::Reconciler>();
  // Moved only now, as the call-off loop above took its own copy.
  r->Store = std::move(store);
  r->Logger = log;
  r->Every = times.every;
  r->Self = c.node_name;
  r->Standing = [standing = c.standing](bool s) { standing->store(s); };
  r->Apply = [drained = c.drained, self = c.node_name, applied = c.applied, client, root, log](
                 const base::Context& ctx, const cluster::Membership& m) -> base::Status {
    const cluster::Node* node = nodeOf(m, self);
    // Stored before the helper is asked, so a drain counts even when the rewrite fails. A node
    // missing from the membership is not drained.
    drained->store(node && node->IsDrained());
    auto text = m.Encode();
    if (!text) return base::Fail(std::move(text).error());
    helper::HelperClient helper{helper::HelperSocket(root)};
    auto answer = helper.Do(ctx.WithTimeout(std::chrono::seconds(240)), {.Action = "cluster-apply", .Data = *text});
    if (!answer) return base::Fail(std::move(answer).error());
    if (!answer->OK) return base::Fail(answer->Error);
    // The helper's answer is compared word for word: any other output is logged as the change and
    // brings on a reload.
    if (answer->Output != "nothing changed") {
      log->Info("cluster configuration rewritten", {{"changed", answer->Output}});
      // A failed reload is only logged, so the apply still succeeds and goes on to the applied
      // hook.
      if (auto st = client.Exec(ctx.WithTimeout(std::chrono::seconds(30)), "SYSTEM RELOAD CONFIG"); !st) {
        log->Warn(
            "SYSTEM RELOAD CONFIG after the cluster configuration changed; ClickHouse reloads it on its own within "
            "a minute",
            {{"err", st.error()}});
      }
    }
    // Reached also when nothing changed, but not after a failed encode or helper call.
    if (applied) applied(m);
    return base::kOk;
  };
  loops.Start("cluster reconciler", [r](const base::Context& ctx) { r->Run(ctx); });
}

// True only when the membership was rewritten; false when there is no document, no abandoned phase
// or nothing to edit.
base::Result<bool> tlsCallOffPass(const base::Context& ctx, state::Store& store, const ch::Client* client,
                                  int64_t term, absl::Time now, const engineAuditFunc& audit) {
  auto doc = store.Read(cluster::host::kMembershipDoc);
  if (!doc) {
    if (base::Is(doc.error(), state::kErrNoSuchDocument)) return false;
    return base::Fail(std::move(doc).error());
  }
  auto m = cluster::Parse(doc->data);
  if (!m) return base::Fail(std::move(m).error());
  // This first look spares the version query and the update on an ordinary pass; the callback
  // below decides again on the current text.
  if (!cluster::AbandonedPhase(*m, now)) return false;
  auto records = cluster::ClusterVersions(ctx.WithTimeout(std::chrono::seconds(10)), client, store);
  std::vector<std::string> batch;
  std::map<std::string, int64_t> levels;
  bool wrote = false;
  auto st = cluster::FencedUpdate(
      store, cluster::host::kMembershipDoc, term,
      [&](const std::optional<std::string>& cur) -> base::Result<std::optional<std::string>> {
        // Each run of the callback resets wrote, batch and levels, so a repeated run leaves
        // nothing behind from the one before.
        wrote = false;
        if (!cur) return base::Fail(state::kErrUnchanged);
        auto fresh = ORV_TRY(cluster::Parse(*cur));
        // Copied before CallOffEdit, which works on fresh itself and may change the step.
        batch = fresh.TLS && fresh.TLS->Step ? fresh.TLS->Step->Batch : std::vector<std::string>{};
        if (!cluster::CallOffEdit(fresh, records, now)) return base::Fail(state::kErrUnchanged);
        levels.clear();
        // Levels are taken after the edit and for the batch alone: with nodes a, b, c and batch a,
        // b, only a and b are recorded.
        for (const auto& n : fresh.Nodes) {
          if (std::find(batch.begin(), batch.end(), n.Name) != batch.end())
            levels[n.Name] = static_cast<int64_t>(n.TLS);
        }
        wrote = true;
        return std::optional<std::string>(ORV_TRY(fresh.Encode()));
      });
  if (!st) {
    // kErrUnchanged is the callback's way to say there is nothing to write, so it ends the pass
    // without an error.
    if (base::Is(st.error(), state::kErrUnchanged)) return false;
    return base::Fail(std::move(st).error());
  }
  if (!wrote) return false;
  // Audited only once the update has succeeded, so a failed write leaves no entry.
  if (audit) {
    json::Value::Array names;
    for (const auto& b : batch) names.emplace_back(b);
    json::Value::Object lv;
    for (const auto& [name, l] : levels) lv.emplace_back(name, json::Value(l));
    audit("cluster.tls.called_off", {{"cluster", json::Value(m->ID)},
                                     {"step", json::Value(m->TLS->Step->Name)},
                                     {"batch", json::Value(std::move(names))},
                                     {"levels", json::Value(std::move(lv))},
                                     {"term", json::Value(term)}});
  }
  return true;
}

}  // namespace orvanel::cmd
