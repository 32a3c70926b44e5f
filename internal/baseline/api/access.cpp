/*
 * Decides who may read a baseline rule and supplies the callbacks that resolve a baseline's model,
 * plan its build and audit actions on it. Access turns on indexes: baselineIndexes finds those a
 * rule reads, baselineReadableBy holds them against the reader's patterns, and both
 * readableBaseline and resolveFor refuse on its answer. The resolver and the planner hold the
 * Manager weakly and lock it only while a model is being resolved. A build is planned with its
 * owner's indexes, and any model its query names is checked against the same list.
 */
#include "internal/baseline/api/access.h"

#include <fmt/format.h>

#include "internal/auth/records/access.h"
#include "internal/plan/plan.h"
#include "internal/search/search.h"
#include "internal/server/reply.h"
#include "internal/spl/parse.h"

namespace orvanel::baseline::api {

namespace {

constexpr std::string_view kSystem = "orvanel";

// Both patterns must be present literally, the same pair the system account is given below; "*"
// alone does not count.
bool readsAll(const std::vector<std::string>& patterns) {
  auto has = [&](std::string_view p) { return std::find(patterns.begin(), patterns.end(), p) != patterns.end(); };
  return has("*") && has("_*");
}

// A model is read during planning, which passes no context of its own.
constexpr auto kResolveLimit = std::chrono::seconds(30);

}  // namespace

// Prefers the indexes named by the query's first command. If the query does not expand or parse,
// does not open with a search, or names no index, the owner's own patterns stand in for them.
RuleIndexes baselineIndexes(auth::Store* accounts, const Rule& r) {
  if (auto expanded = spl::Expand(r.Query)) {
    if (auto p = spl::ParseExpanded(*expanded); p && !p->Commands.empty()) {
      if (const auto* s = dynamic_cast<const spl::SearchCmd*>(p->Commands.front().get())) {
        std::vector<std::string> named = plan::SummaryIndexes(s);
        if (!named.empty()) return {RuleIndexes::Kind::kNamed, std::move(named)};
      }
    }
  }
  // The system owner gets everything without an account lookup, so this comes before the store is
  // needed.
  if (r.Owner == kSystem) return {RuleIndexes::Kind::kOwner, {"*", "_*"}};
  if (!accounts) return {};
  auto access = accounts->Access(r.Owner);
  if (!access) return {};
  return {RuleIndexes::Kind::kOwner, access->Indexes};
}

bool baselineReadableBy(auth::Store* accounts, std::string_view account, const std::vector<std::string>& patterns,
                        const Rule& r) {
  // The owner passes before any index is looked at, even when the query names one outside the
  // given patterns. This test and the next also spare parsing the query.
  if (account == r.Owner) return true;
  if (readsAll(patterns)) return true;
  RuleIndexes idx = baselineIndexes(accounts, r);
  switch (idx.kind) {
    case RuleIndexes::Kind::kNamed:
      // One named index outside the reader's patterns is enough to refuse the rule.
      return std::all_of(idx.indexes.begin(), idx.indexes.end(),
                         [&](const std::string& i) { return auth::IndexAllowed(patterns, i); });
    case RuleIndexes::Kind::kUnknown:
      // When the rule's indexes cannot be told, the reader is refused rather than let through.
      return false;
    case RuleIndexes::Kind::kOwner:
      // The owner's list holds patterns, not index names, so it is compared as a whole instead of
      // name by name.
      return auth::IndexesCover(patterns, idx.indexes);
  }
  return false;
}

std::vector<std::string> readerIndexes(auth::Store* accounts, const search::api::Actor& actor) {
  if (actor.System) return {"*", "_*"};
  if (accounts) {
    if (auto a = accounts->Access(actor.User)) return auth::NarrowIndexes(actor.Indexes, std::move(*a)).Indexes;
  }
  // Without a store or an account record the reader has no patterns, so baselineReadableBy then
  // passes on ownership or on what the rule's indexes allow against an empty list.
  return {};
}

base::Result<Rule> readableBaseline(Manager& m, auth::Store* accounts, const search::api::Actor& actor,
                                    std::string_view id) {
  auto r = m.Get(id);
  if (!r) return std::unexpected(r.error());
  // Reported as a missing rule rather than a refusal, so the answer does not reveal that the id
  // exists.
  if (!baselineReadableBy(accounts, actor.User, readerIndexes(accounts, actor), *r)) return base::Fail(ErrNoSuchRule);
  return r;
}

namespace {

base::Result<chsql::BaselineDef> resolveFor(const std::weak_ptr<Manager>& wm, auth::Store* accounts,
                                            std::string_view id, std::string_view user,
                                            const std::vector<std::string>& indexes, std::string_view node,
                                            const ch::Client* client) {
  // The lock keeps the manager alive until Resolve returns; if it is already gone, the search gets
  // an error.
  auto m = wm.lock();
  if (!m) return base::Fail("baseline model= reads an Unusual activity alert's baseline, which this engine does not keep");
  // Only a rule that was found and is unreadable stops here. A failed Get falls through, and
  // Resolve reports on the id.
  if (auto r = m->Get(id); r && !baselineReadableBy(accounts, user, indexes, *r)) {
    return base::Failf("baseline model={}: no Unusual activity alert has that id", id);
  }
  const std::string at = node.empty() ? "local" : std::string(node);
  auto ctx = base::Context::Background().WithTimeout(kResolveLimit);
  return m->Resolve(ctx, id, at, client);
}

}  // namespace

search::api::BaselineResolver baselineResolver(std::shared_ptr<Manager> m, std::shared_ptr<auth::Store> accounts,
                                               std::optional<ch::Client> client,
                                               std::shared_ptr<search::api::Picker> replicas) {
  // Weak, so a resolver that outlives the manager neither keeps it alive nor touches a destroyed
  // one; the accounts store is shared and does stay alive.
  std::weak_ptr<Manager> wm = m;
  return [wm, accounts, client, replicas](std::string_view id, std::string_view user,
                                          const std::vector<std::string>& indexes,
                                          std::string_view node) -> base::Result<chsql::BaselineDef> {
    // The model is read on the node the search runs on.
    std::optional<ch::Client> c = client;
    // The default client stays in use for a local or unnamed node, and also when the replica is
    // not found or has no client.
    if (replicas && !node.empty() && node != "local") {
      if (auto r = replicas->Find(node); r && r->Client) c = r->Client;
    }
    return resolveFor(wm, accounts.get(), id, user, indexes, node, c ? &*c : nullptr);
  };
}

Planner baselinePlan(std::shared_ptr<const search::api::Deps> d, std::shared_ptr<Manager> m) {
  std::weak_ptr<Manager> wm = m;
  return [d, wm](const base::Context& ctx, std::string_view owner, std::string_view query, absl::Time start,
                 absl::Time end) -> base::Result<Planned> {
    std::optional<ch::Client> client = d->Client;
    std::optional<ch::Client> searcher = d->SearchClient ? d->SearchClient : d->Client;
    std::string node;
    bool shards = false;
    if (d->Replicas) {
      // Confirmed as a search's answer is: a build has no answer to carry
      // the note, so a replica that cannot say it is whole is refused.
      search::api::Replica r = d->Replicas->PickConfirmed(ctx);
      if (!r.OutOfStep.empty()) {
        return base::Failf(ErrReplicaOutOfStep, "{}: {}; the build is left for when it is back in step",
                           ErrReplicaOutOfStep.message, r.OutOfStep);
      }
      // Client, searcher and node change together or not at all, so the node name always matches
      // the connections in use.
      if (r.Client && r.Search) {
        client = r.Client;
        searcher = r.Search;
        node = r.Node;
      }
      shards = d->Replicas->ReadsShards();
    }
    if (!searcher || !client) return base::Fail("no ClickHouse to build on");
    const std::string at = node.empty() ? "local" : node;

    search::api::Actor actor{.User = std::string(owner), .Via = "baseline"};
    search::Options o;
    o.Database = d->Database;
    // Whole seconds as text: a start of 100.9 seconds is passed as "100".
    o.Earliest = std::to_string(absl::ToUnixSeconds(start));
    o.Latest = std::to_string(absl::ToUnixSeconds(end));
    // The window's end stands for the present, so planning the same window again does not depend
    // on the clock.
    o.Now = end;
    o.SearchTime = d->SearchTime ? d->SearchTime(actor) : search::api::searchTime(*d, actor);
    o.Settings["log_comment"] = std::string(owner);
    if (shards) o.Cluster = "orvanel";
    if (d->GeoIP) o.GeoIP = [f = d->GeoIP, at, shards] { return f(at, shards); };
    if (d->Intel) o.Intel = d->Intel(ctx, node, client, searcher, shards);
    // Index rights come from the owner, not from whoever started the build, and a failed lookup
    // ends the plan instead of running it with no limits set.
    if (owner == kSystem) {
      o.Indexes = {"*", "_*"};
    } else {
      if (!d->Auth) return base::Failf("the alert's owner {}: no accounts store", owner);
      auto access = d->Auth->Access(owner);
      if (!access) return base::Fail(access.error().Wrapped(fmt::format("the alert's owner {}", owner)));
      o.Indexes = access->Indexes;
    }
    auto accounts = d->Auth;
    // Must come after o.Indexes is filled, since the lambda copies the list at this point. The
    // client is copied too, and was checked above to be set, so the pointer passed on is valid.
    o.Baselines = [wm, accounts, user = std::string(owner), indexes = o.Indexes, at, c = client](std::string_view id) {
      return resolveFor(wm, accounts.get(), id, user, indexes, at, &*c);
    };
    auto p = search::Plan(ctx, *searcher, query, o);
    if (!p) return std::unexpected(p.error());
    // Planned carries only SQL, so steps left in Residual would be lost from the build.
    if (p->SQL.empty() || !p->Residual.empty()) {
      return base::Fail(
          "the search must run in ClickHouse to the end: leave out commands that run in the engine (join, append, "
          "transaction and the like)");
    }
    // As a search's run sends it: a matched lookup join without the runtime filter.
    ch::Settings settings =
        client ? search::PlanSettings(ctx, *client, o, *p, p->SQL) : search::QuerySettings(o, p->SQL);
    // Returns the client the plan was made with, so the caller can run the SQL on the same node.
    return Planned{.SQL = p->SQL, .Settings = std::move(settings), .Client = client};
  };
}

AuditFunc auditVia(std::shared_ptr<const server::Auditor> auditor) {
  return [auditor = std::move(auditor)](std::string_view actor, std::string_view action, std::string_view target,
                                        const base::Error* err, const json::Value& details) {
    server::Details d;
    // Details that are not a JSON object are dropped, and the entry is written without them.
    if (details.is_object()) {
      for (const auto& [k, v] : details.members()) d[k] = v;
    }
    // Actions by the system account are recorded as coming from the schedule, all others as
    // "baseline".
    const std::string via = actor == "orvanel" ? "schedule" : "baseline";
    auditor->auditAs(action, target, err, std::move(d), {.User = std::string(actor), .Via = via});
  };
}

}  // namespace orvanel::baseline::api
