// The administration routes that are not fleet management: the agents page
// data, the collectors' set-up, renaming and removing an agent, groups and
// enrollment keys. Every change is audited, refused or not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/agentbuilds/builds.h"
#include "internal/apps/strict.h"
#include "internal/base/text.h"
#include "internal/deploy/api/agents.h"
#include "internal/deploy/api/fleet.h"
#include "internal/deploy/jobs.h"
#include "internal/deploy/registry.h"
#include "internal/deploy/upgrades.h"
#include "internal/egress/dial.h"
#include "internal/ingest/api/internal.h"
#include "internal/ingest/input.h"
#include "internal/ingest/library/import.h"
#include "internal/ingest/token.h"
#include "internal/ingest/vrl.h"
#include "internal/server/http.h"

namespace orvanel::deploy::api {

using server::Request;
using server::ResponseWriter;

namespace {

// The same constant goes into the install line as its proxy and into the answer as
// proxy_placeholder, so a client can find it in the line and put a real address there. The two
// must stay identical.
constexpr std::string_view kProxyPlaceholder = "__PROXY__";
// The library sourcetypes the agents' events need.
const std::vector<std::string> kAgentSourcetypes = {"windows:event:json"};

// Empty when the request carries no principal, so callers can pass the result on without a check.
std::string callerName(const Request& r) {
  const auto* p = server::principalFrom(r);
  return p ? p->User.Name : "";
}

// A null err records a success, anything else a refusal. Without an audit log in the deps the call
// does nothing, so handlers need not test for one.
void audit(const Deps& d, const Request& r, std::string_view event, std::string_view target, const base::Error* err,
           server::Details details = {}) {
  if (d.Audit) d.Audit->audit(r, event, target, err, std::move(details));
}

// Starts from an array, so an empty list is written as [] and not as null.
json::Value strings(const std::vector<std::string>& list) {
  json::Value out = json::Value::NewArray();
  for (const auto& s : list) out.Push(s);
  return out;
}

// An agent as the page shows it; the caller adds what the record lacks.
json::Value agentView(const deploy::Agent& a, const std::vector<std::string>& groups) {
  json::Value v = json::Value::NewObject();
  v.Set("id", a.id);
  v.Set("name", a.name);
  v.Set("facts", json::ToValue(a.facts));
  v.Set("tags", strings(a.tags));
  // The key and, below, the upgrade are left out when empty; a reader must treat an absent field
  // as none.
  if (!a.key.empty()) v.Set("key", a.key);
  v.Set("enrolled", json::ToValue(a.enrolled));
  if (!a.upgrade.empty()) v.Set("upgrade", a.upgrade);
  v.Set("groups", strings(groups));
  return v;
}

// Built from the whole record, so a field added to Key shows up in answers by itself. One that
// must stay private has to be removed here, as the hash is. State and uses left are worked out
// from the record when asked for.
json::Value keyView(const deploy::Key& k, absl::Time now) {
  json::Value v = json::ToValue(k);
  v.Remove("hash");  // never leaves the engine
  v.Set("state", k.State(now));
  v.Set("uses_left", k.UsesLeft());
  return v;
}

// Whether Vector answers on the collectors' input; the reason when not.
std::optional<std::string> notReady(const Deps& d, const base::Context& ctx) {
  // Readiness takes two steps: there must be an address for the collectors' input, and something
  // must accept a connection on it. An empty result means ready; otherwise the text is what the
  // administrator reads.
  auto up = agentUpstream(d);
  // The forwarder's sentence is for a collector; the administrator reads why.
  if (!up && Is(up.error(), ErrNoCollectors)) {
    return "the collectors' input (orvanel-agents) is missing or off: their events have nowhere to go";
  }
  if (!up) return up.error().message();
  // The engine's own loopback listener, never through a proxy.
  auto sock = egress::Dial(ctx.WithTimeout(std::chrono::seconds(2)), "agents", up->Addr, /*internal=*/true);
  if (sock) return std::nullopt;
  return "the collectors' input is configured but Vector does not answer on " + up->Addr +
         ": apply the inputs, or check Vector on the Health page";
}

json::Value buildsView(const Deps& d) {
  json::Value out = json::Value::NewArray();
  for (const auto& b : agentbuilds::List(d.AgentBuilds.get())) {
    json::Value v = json::Value::NewObject();
    v.Set("os", b.OS);
    v.Set("arch", b.Arch);
    v.Set("version", b.Version);
    v.Set("size", b.Size);
    // Tells whether a signature exists; the signature itself is not sent.
    v.Set("signed", !b.Signature.empty());
    out.Push(std::move(v));
  }
  return out;
}

}  // namespace

// Gathers all its data before writing anything, so a failed registry read gives one error answer
// and never half a page. An unready collectors' input is not such a failure: the page still
// answers 200, with ready false and the reason in setup.
void handleAgents(const Deps& d, ResponseWriter& w, Request& r) {
  if (!deployOn(d, w)) return;
  // Only the exact text "false" turns the list off. The check-ins are then not read and "agents"
  // is an empty array, while groups, keys and the rest are still sent.
  bool with_agents = r.Query("agents") != "false";
  auto agents = d.Registry->Agents();
  if (!agents) return writeDeployError(w, agents.error());
  auto cached = d.Registry->cached<GroupList>(kGroupsDoc);
  if (!cached) return writeDeployError(w, cached.error());
  GroupList groups = **cached;
  auto keys = d.Registry->Keys();
  if (!keys) return writeDeployError(w, keys.error());

  json::Value list = json::Value::NewArray();
  if (with_agents) {
    auto ctx = r.ctx.WithTimeout(std::chrono::seconds(20));
    checkinMap seen = lastCheckins(d, ctx);
    // An agent's groups are found by matching, one group after another. The i-th entry of globs
    // belongs to the i-th group, so the two must be walked with the same index. The lower-cased
    // name is made once per agent, outside that inner loop.
    for (const auto& a : *agents) {
      std::vector<std::string> names;
      bool require_cert = false;
      std::string lower = base::ToLower(a.name);
      for (size_t i = 0; i < groups.list.size(); ++i) {
        const Group& g = groups.list[i];
        if (!appliesWith(g, groups.globs[i], a, lower)) continue;
        names.push_back(g.Name);
        // One matching group is enough: with two groups of which one asks for a certificate, the
        // agent is shown as needing it.
        require_cert = require_cert || g.Settings.require_cert;
      }
      json::Value v = agentView(a, names);
      // An agent with no recorded check-in gets no last_seen and no status. A status that does not
      // parse as JSON is left out by itself, and last_seen stays.
      if (auto it = seen.find(a.id); it != seen.end() && it->second.At != base::kZeroTime) {
        v.Set("last_seen", json::ToValue(it->second.At));
        if (auto status = json::Parse(it->second.Status)) v.Set("status", std::move(*status));
      }
      if (a.cert) v.Set("cert", json::ToValue(*a.cert));
      if (a.cert_revoked) v.Set("cert_revoked", true);
      if (require_cert) v.Set("require_cert", true);
      list.Push(std::move(v));
    }
  }

  std::optional<std::string> setup = notReady(d, r.ctx);
  auto [ca_text, is_public] = agentTrust(d);
  // One clock reading serves the whole list, so two keys that expire at the same moment cannot be
  // shown in different states.
  absl::Time now = d.Registry->Now();
  json::Value key_list = json::Value::NewArray();
  for (const auto& k : *keys) key_list.Push(keyView(k, now));

  auto settings = d.Registry->Settings();
  if (!settings) return writeDeployError(w, settings.error());
  auto rollouts = deploy::Rollouts(*d.Registry);
  if (!rollouts) return writeDeployError(w, rollouts.error());
  auto config_rollouts = d.Registry->ConfigRollouts();
  if (!config_rollouts) return writeDeployError(w, config_rollouts.error());
  // The read also reports rollouts that have ended, and those are audited here, so loading this
  // page can add audit entries.
  if (d.Audit && !config_rollouts->ended.empty()) auditRolloutsEnded(*d.Audit, config_rollouts->ended);
  auto configs = d.Registry->Configs();
  if (!configs) return writeDeployError(w, configs.error());

  json::Value certs = json::Value::NewObject();
  // The mode is read with defaults applied, while the update time and author below come from the
  // settings as stored. A zero time leaves both of those out.
  std::string mode = settings->WithDefaults().client_certs;
  certs.Set("mode", mode);
  certs.Set("tls", r.tls);
  if (!settings->updated.IsZero()) {
    certs.Set("updated", json::ToValue(settings->updated));
    certs.Set("updated_by", settings->updated_by);
  }
  // The CA is asked for only when certificates are in use. If it cannot be read, ca_expires is
  // missing and the page still loads.
  if (mode != "off") {
    if (auto ca = d.Registry->CA()) certs.Set("ca_expires", json::ToValue((*ca)->Expires()));
  }

  auto builds = buildsView(d);
  json::Value download = json::Value::NewObject();
  download.Set("servers", strings(agentDownloadServers(d, r)));
  download.Set("ca", !ca_text.empty());
  // A CA that is public already needs no pinning, so this is true only when there is CA text and
  // it is not public.
  download.Set("pinned", !ca_text.empty() && !is_public);

  json::Value out = json::Value::NewObject();
  out.Set("agents", std::move(list));
  out.Set("groups", json::ToValue(groups.list));
  out.Set("keys", std::move(key_list));
  out.Set("ready", !setup.has_value());
  out.Set("version", d.Version);
  // Must stay ahead of the next line, which moves builds away; its size could not be relied on
  // after that.
  out.Set("builds_source", builds.size() ? agentbuilds::Source(d.AgentBuilds.get()) : "");
  out.Set("builds", std::move(builds));
  out.Set("certificates", std::move(certs));
  out.Set("rollouts", json::ToValue(*rollouts));
  out.Set("config_rollouts", json::ToValue(config_rollouts->rollouts));
  out.Set("configs", configSummaries(*configs, groups.list, config_rollouts->rollouts));
  out.Set("actions", strings(deploy::jobKinds()));
  out.Set("download", std::move(download));
  if (setup) out.Set("setup", *setup);
  server::writeJSON(w, 200, std::move(out));
}

namespace {

// Free on 127.0.0.1 for a listener now: nothing listens there (a port left
// in TIME_WAIT binds again with SO_REUSEADDR, as Vector's own does).
bool loopbackPortFree(int64_t port) {
  // Close-on-exec keeps a process started meanwhile from inheriting the probe socket and holding
  // the port. If no socket can be made, the port counts as taken.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding is the whole test, with no listen needed. The socket is closed again at once so that
  // the port is there for Vector, which means the answer holds only for this moment.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The kernel's ephemeral range (ip_local_port_range), from which every
// outgoing connection takes its local port; Linux's default when unreadable.
std::pair<int64_t, int64_t> ephemeralRange() {
  // The defaults stand unless the file gives two numbers with a positive low end that is not above
  // the high one. Both are replaced together, so a half-read file cannot mix a real bound with a
  // default one.
  int64_t low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    long lo = 0, hi = 0;
    if (std::fscanf(f, "%ld %ld", &lo, &hi) == 2 && lo > 0 && hi >= lo) low = lo, high = hi;
    std::fclose(f);
  }
  return {low, high};
}

// The collectors' input's port. Set-up probes a pair free and Vector binds
// it a moment later; in the ephemeral range any outgoing connection of this
// host can take the Vector side meanwhile, so both sides are taken outside
// it: the first pair from the usual 18089 upward, then downward from it,
// whose own and Vector's side (port + 20000) are outside the range, free and
// named by no other input. Only where the range leaves no such pair (it
// spans nearly every port) is it the first free one from 18089 up as is.
base::Result<int64_t> collectorsPort(const std::vector<ingest::Input>& inputs) {
  // Stopping at 1025 keeps clear of the ports below 1024, which normally need privileges on Linux.
  // kTries limits the failed probes, and is also how many ports the fallback list holds: 18089 to
  // 18288.
  constexpr int64_t kUsual = 18089, kLowest = 1025, kTries = 200;
  // Holds the ports of the stored inputs, running or not, and for each "hec" input its Vector side
  // too. A probe alone would miss an input that is switched off at the moment.
  std::set<int64_t> named;
  for (const auto& in : inputs) {
    if (in.Port <= 0) continue;
    named.insert(in.Port);
    if (in.Type == "hec") named.insert(ingest::HECInternalPort(in.Port));
  }
  const auto [low, high] = ephemeralRange();
  auto outside = [low, high](int64_t p) { return p < low || p > high; };
  std::vector<int64_t> order;
  for (int64_t p = kUsual; p <= 65535; ++p) order.push_back(p);
  for (int64_t p = kUsual - 1; p >= kLowest; --p) order.push_back(p);
  // With the default range 32768 to 60999, the usual 18089 drops out because its Vector side,
  // 38089, lies inside. Going down from there, 12767 is the first to stay: its Vector side is
  // 32767, one below the range.
  std::erase_if(order, [&](int64_t p) { return !outside(p) || !outside(ingest::HECInternalPort(p)); });
  if (order.empty()) {
    for (int64_t p = kUsual; p < kUsual + kTries; ++p) order.push_back(p);
  }
  int64_t tried = 0;
  for (int64_t p : order) {
    const int64_t inner = ingest::HECInternalPort(p);
    // Pairs that another input names are passed over without a probe and do not count as tries.
    if (named.contains(p) || named.contains(inner)) continue;
    if (loopbackPortFree(p) && loopbackPortFree(inner)) return p;
    // Each try opens up to two sockets, so this bounds the work on a host where nearly everything
    // is taken.
    if (++tried == kTries) break;
  }
  return base::Failf("no port near {} is free on 127.0.0.1 together with its Vector side (port + {}) outside the "
                     "ephemeral range {}-{}", kUsual, ingest::kHECPortOffset, low, high);
}

}  // namespace

// Runs in stages: make the input if it is missing, import the sourcetypes, then have Vector apply
// the result. Nothing is rolled back when a later stage fails, but the call can be repeated: an
// input that exists is kept with its port and tokens, and sourcetypes already present are passed
// over.
void handleAgentsSetup(const Deps& d, ResponseWriter& w, Request& r) {
  if (!deployOn(d, w)) return;
  if (!d.InputsArea) {
    return server::writeError(w, 404, "inputs are not editable here: no data directory or Vector settings",
                              "not_found");
  }
  const ingest::api::Area& area = *d.InputsArea;
  if (!ingest::api::inputsWritable(area, w)) return;
  ingest::Store& store = *area.deps().Store;
  constexpr std::string_view kTarget = ingest::kAgentsInput;

  // Only a missing input is made: over one that cannot be read now, an add
  // would fail or, worse, stand beside it.
  auto inputs = store.Inputs();
  if (!inputs) {
    audit(d, r, "agents.setup", kTarget, &inputs.error());
    return server::writeError(w, 503, "reading the inputs: " + inputs.error().message(), "unavailable");
  }
  bool created = std::none_of(inputs->begin(), inputs->end(), [&](const ingest::Input& in) { return in.ID == kTarget; });
  int64_t port = 0;
  if (created) {
    auto chosen = collectorsPort(*inputs);
    if (!chosen) {
      audit(d, r, "agents.setup", kTarget, &chosen.error());
      return server::writeError(w, 409, "making the collectors' input: " + chosen.error().message(), "conflict");
    }
    port = *chosen;
    ingest::Input in{.ID = std::string(kTarget), .Type = "hec", .Enabled = true, .Bind = "127.0.0.1", .Port = port};
    in.Tokens.push_back(
        {.Name = "agents", .Enabled = true, .Secret = ingest::NewToken(), .Created = ingest::TokenNow()});
    if (auto st = store.AddInput(std::move(in)); !st) {
      audit(d, r, "agents.setup", kTarget, &st.error());
      return server::writeError(w, 400, "making the collectors' input: " + st.error().message(), "invalid");
    }
  }

  std::vector<std::string> imported;
  ingest::library::IngestStore library_store(store);
  for (const auto& name : kAgentSourcetypes) {
    // A sourcetype that exists already is as good as imported, so ErrExists goes on to the next
    // one. It is not listed as imported, since this call did not add it. Any other error ends the
    // set-up.
    auto st = ingest::library::Import(library_store, name, name);
    if (st) {
      imported.push_back(name);
    } else if (!Is(st.error(), ingest::library::ErrExists)) {
      audit(d, r, "agents.setup", kTarget, &st.error(), {{"sourcetype", json::Value(name)}});
      return server::writeError(w, 500, "importing the sourcetype " + name + ": " + st.error().message(), "internal");
    }
  }
  // Null, not an empty list, when nothing was imported. The audit entry takes a copy and the
  // answer later moves the value away, so the audit has to come first.
  json::Value imported_v = imported.empty() ? json::Value() : strings(imported);

  auto runner = area.deps().Vector->runner();
  if (!runner) {
    return server::writeError(w, 503, "Vector is not available to apply the input: " + runner.error().message(),
                              "unavailable");
  }
  auto ctx = r.ctx.WithTimeout(std::chrono::seconds(120));
  auto applied = d.InputsArea->applyVector(ctx, *runner, d.Node);
  std::string reload = applied ? applied->outcome : "";
  // Written before the result is tested, so an apply that failed is on record too, with an empty
  // reload.
  audit(d, r, "agents.setup", kTarget, applied ? nullptr : &applied.error(),
        {{"created", json::Value(created)}, {"imported", imported_v}, {"reload", json::Value(reload)}});
  if (!applied) return server::writeError(w, 422, applied.error().message(), "vector");
  resetUpstream(d);
  // For an input that was already there no port was chosen, so it is taken from the list read at
  // the start.
  if (!created) {
    for (const auto& in : *inputs) {
      if (in.ID == kTarget) port = in.Port;
    }
  }
  // Set up means taking events: over a configuration Vector refused, or a
  // Vector that does not run it, the answer says so rather than ok.
  const bool taking = applied->outcome != "refused" && applied->outcome != "down" && applied->health != "down";
  json::Value out = json::Value::NewObject();
  // The status is 200 even when ok is false, because the input is stored and the apply did run. A
  // client has to read ok, not just the status.
  out.Set("ok", taking);
  if (!taking) {
    out.Set("error", fmt::format("the collectors' input is stored on 127.0.0.1:{}, but Vector {} the configuration{}; "
                                 "the Inputs page says why",
                                 port, applied->outcome == "refused" ? "refused" : "does not run",
                                 applied->reason.empty() ? "" : ": " + applied->reason));
  }
  out.Set("port", port);
  out.Set("vector_port", ingest::HECInternalPort(port));
  out.Set("created", created);
  out.Set("imported", std::move(imported_v));
  out.Set("reload", reload);
  out.Set("health", applied->health);
  server::writeJSON(w, 200, std::move(out));
}

namespace {

// Optional fields keep "left out" apart from a value: an absent upgrade leaves the matter alone,
// true asks for one and false withdraws it.
struct PatchBody {
  std::optional<std::string> name;
  std::optional<bool> upgrade;
};
ORV_JSON(PatchBody, F("name", &PatchBody::name), F("upgrade", &PatchBody::upgrade))

struct OrderBody {
  // The order is the position in this list, not a number on each group.
  std::vector<std::string> names;
};
ORV_JSON(OrderBody, F("names", &OrderBody::names))

struct KeyBody {
  std::string name;
  std::vector<std::string> tags;
  std::optional<int64_t> days;  // left out: 7
  int64_t max_uses = 0;
};
ORV_JSON(KeyBody, F("name", &KeyBody::name), F("tags", &KeyBody::tags), F("days", &KeyBody::days),
         F("max_uses", &KeyBody::max_uses))

// A change of the registry named by the route's {name}, audited on that
// name; success answers 200 {"ok": true} or 204.
template <typename F>
void namedChange(const Deps& d, ResponseWriter& w, Request& r, std::string_view event, int status, F&& change) {
  if (!deployOn(d, w)) return;
  std::string name = r.PathValue("name");
  // The change runs once, and its result is audited before any answer, so a refusal is recorded as
  // well. A caller adds no audit entry of its own.
  base::Status st = change(name);
  audit(d, r, event, name, st ? nullptr : &st.error());
  if (!st) return writeDeployError(w, st.error());
  if (status == 204) return w.WriteHeader(204);
  server::writeOK(w);
}

// Null in the audit details means the field was not sent, which is different from false or an
// empty name.
template <typename T>
json::Value orNull(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value();
}

}  // namespace

// Turns the yes or no of the body into what the registry keeps, a version text. True becomes the
// version of the build for this agent's system, false becomes "", and a field left out stays
// without a value. An agent or build that cannot be found ends the request before the registry is
// touched.
void handlePatchAgent(const Deps& d, ResponseWriter& w, Request& r) {
  if (!deployOn(d, w)) return;
  PatchBody body;
  if (!server::decodeUpTo(w, r, &body, 4096)) return;
  std::string id = r.PathValue("id");
  std::optional<std::string> upgrade;
  if (body.upgrade && *body.upgrade) {
    auto agents = d.Registry->Agents();
    if (!agents) return writeDeployError(w, agents.error());
    auto it = std::find_if(agents->begin(), agents->end(), [&](const deploy::Agent& a) { return a.id == id; });
    if (it == agents->end()) return server::writeError(w, 404, "no such agent", "not_found");
    // Looked up by the os and arch in the agent's recorded facts. The version is settled here, at
    // the time of asking.
    auto [build, found] = agentbuilds::Find(d.AgentBuilds.get(), it->facts.os, it->facts.arch);
    if (!found) {
      return server::writeError(
          w, 409, "this engine has no agent build for " + it->facts.os + "/" + it->facts.arch + " to upgrade to",
          "conflict");
    }
    upgrade = build.Version;
  } else if (body.upgrade) {
    upgrade = "";
  }
  auto updated = d.Registry->UpdateAgent(id, body.name, upgrade);
  audit(d, r, "agent.update", id, updated ? nullptr : &updated.error(),
        {{"name", orNull(body.name)}, {"upgrade", orNull(body.upgrade)}});
  if (!updated) return writeDeployError(w, updated.error());
  json::Value out = json::Value::NewObject();
  // The groups are not worked out here, so the empty list in this answer does not say that the
  // agent has none.
  out.Set("agent", agentView(*updated, {}));
  server::writeJSON(w, 200, std::move(out));
}

void handleDeleteAgent(const Deps& d, ResponseWriter& w, Request& r) {
  if (!deployOn(d, w)) return;
  std::string id = r.PathValue("id");
  // The registry goes first: if it refuses, the remembered check-in below stays and the agent
  // still shows when it was last seen.
  auto st = d.Registry->RemoveAgent(id);
  audit(d, r, "agent.remove", id, st ? nullptr : &st.error());
  if (!st) return writeDeployError(w, st.error());
  {
    // state.mu is held while seen is changed, as check-ins share that map. The braces release the
    // lock before the answer is written.
    agentState& state = agents(d);
    std::lock_guard lock(state.mu);
    state.seen.erase(id);
  }
  w.WriteHeader(204);
}

void handlePutAgentGroup(const Deps& d, ResponseWriter& w, Request& r) {
  if (!deployOn(d, w)) return;
  json::Value raw;
  if (!server::decodeValue(w, r, &raw, 1 << 20)) return;
  Group g;
  // The keys are checked on the raw value, since the typed Group made from it next could no longer
  // show a key it has no field for.
  base::Status decoded = apps::strictKeys<Group>(raw);
  if (decoded) decoded = json::FromValue(raw, &g);
  if (!decoded) return server::writeError(w, 400, "bad request body: " + server::bodyReason(decoded.error()), "invalid");
  // The route decides the name, whatever the body says, so a request cannot store a group under a
  // name other than the one it addresses.
  g.Name = r.PathValue("name");

  // Has to be read before PutGroup, or the new proxy would be compared with itself. If the groups
  // cannot be read, or this one is new, it counts as having had no proxy.
  std::optional<agent::Proxy> before;
  if (auto cached = d.Registry->cached<GroupList>(kGroupsDoc)) {
    for (const auto& old : (*cached)->list) {
      if (old.Name == g.Name) before = old.Settings.proxy;
    }
  }
  // Taken now because g is moved into PutGroup below, and the audit entry needs the input count
  // and the match even when the group is refused.
  size_t inputs = g.Inputs.size();
  json::Value match = json::ToValue(g.Match);
  auto stored = d.Registry->PutGroup(std::move(g), callerName(r));
  server::Details details{{"inputs", json::Value(int64_t(inputs))}, {"match", std::move(match)}};
  if (stored && stored->Settings.proxy) {
    const agent::Proxy& p = *stored->Settings.proxy;
    // The audit gets the redacted form of the proxy, not its url, so that credentials in the
    // address do not end up in the log.
    details["proxy"] = json::Value(p.url.empty() ? p.mode : p.mode + " " + p.Redacted());
  }
  audit(d, r, "agent.group.update", r.PathValue("name"), stored ? nullptr : &stored.error(), std::move(details));
  if (!stored) return writeDeployError(w, stored.error());
  json::Value out = json::Value::NewObject();
  out.Set("group", json::ToValue(*stored));
  const auto& after = stored->Settings.proxy;
  // Both dereferences are sound: the second part is reached only when the two agree on having a
  // value, and it tests that before has one. Adding a proxy, removing it, or altering its mode or
  // url counts as a change.
  bool changed = before.has_value() != after.has_value() ||
                 (before && (before->mode != after->mode || before->url != after->url));
  if (changed) {
    // Tells how many agents the new proxy reaches. The group is stored by now, so a failed count
    // leaves the field out and does not fail the request.
    if (auto n = d.Registry->SettingsReach(stored->Name)) out.Set("proxy_agents", *n);
  }
  server::writeJSON(w, 200, std::move(out));
}

void handleDeleteAgentGroup(const Deps& d, ResponseWriter& w, Request& r) {
  namedChange(d, w, r, "agent.group.delete", 204, [&](std::string_view name) { return d.Registry->DeleteGroup(name); });
}

void handleOrderAgentGroups(const Deps& d, ResponseWriter& w, Request& r) {
  if (!deployOn(d, w)) return;
  OrderBody body;
  if (!server::decodeUpTo(w, r, &body, 65536)) return;
  auto st = d.Registry->OrderGroups(body.names);
  // The target is empty because the change concerns the whole order and no single group; the names
  // asked for are in the details.
  audit(d, r, "agent.group.order", "", st ? nullptr : &st.error(), {{"names", strings(body.names)}});
  if (!st) return writeDeployError(w, st.error());
  server::writeOK(w);
}

// Left out gives 168 hours and 30 gives 720. Zero and negative counts are refused.
base::Result<absl::Duration> keyValidity(std::optional<int64_t> days) {
  if (!days) return absl::Hours(24 * 7);
  // A count of no days is a mistake to say, not a wish for the default.
  if (*days < 1) return invalid("days is 1 to 366, or left out for 7");
  return absl::Hours(24) * *days;
}

void handleCreateAgentKey(const Deps& d, ResponseWriter& w, Request& r) {
  if (!deployOn(d, w)) return;
  KeyBody body;
  if (!server::decodeUpTo(w, r, &body, 16384)) return;
  auto validity = keyValidity(body.days);
  // Starts out as a failure that carries the error of a bad day count, so that mistake takes the
  // same path as a refusal by CreateKey: audited, then answered. With a valid count this first
  // value is replaced on the next line.
  base::Result<NewKey> made = base::Fail(validity ? base::Error() : validity.error());
  if (validity) made = d.Registry->CreateKey(body.name, body.tags, *validity, body.max_uses, callerName(r));
  // Days are recorded as sent, with 0 standing for left out. The key's text is not among the
  // details.
  audit(d, r, "agent.key.create", body.name, made ? nullptr : &made.error(),
        {{"days", json::Value(body.days.value_or(0))},
         {"max_uses", json::Value(body.max_uses)},
         {"tags", strings(body.tags)}});
  if (!made) return writeDeployError(w, made.error());
  std::string install = installCommand(d, r, made->text);
  std::string via_proxy = installCommand(d, r, made->text, kProxyPlaceholder);
  json::Value out = json::Value::NewObject();
  out.Set("key", keyView(made->key, d.Registry->Now()));
  // The text of the key itself, which keyView does not add to the record above it. The install
  // lines and agent_json contain it too, so this answer as a whole is secret.
  out.Set("value", made->text);
  out.Set("install", install);
  // A certificate the usual roots do not know: where the line runs decides
  // how curl can trust the engine.
  json::Value variants = json::Value::NewArray();
  for (const auto& v : installVariants(d, r, made->text)) {
    json::Value one = json::Value::NewObject();
    one.Set("where", v.where);
    one.Set("label", v.label);
    one.Set("line", v.line);
    variants.Push(std::move(one));
  }
  out.Set("install_variants", std::move(variants));
  out.Set("install_windows", installCommandWindows(d, r, made->text));
  out.Set("uninstall_windows", R"(& "$env:ProgramData\Orvanel Agent\bin\orvanel-agent.exe" uninstall --purge)");
  out.Set("install_proxy", via_proxy);
  out.Set("install_windows_proxy", installCommandWindowsViaProxy(d, r, made->text));
  out.Set("proxy_placeholder", std::string(kProxyPlaceholder));
  // The same file a package carries, for a collector set up by hand.
  if (auto servers = cleanServers(agentDownloadServers(d, r))) {
    auto [ca, is_public] = agentTrust(d);
    if (auto text = agentJSON(*servers, ca, is_public, made->text, made->key.tags)) out.Set("agent_json", *text);
  }
  server::writeJSON(w, 201, std::move(out));
}

void handleRevokeAgentKey(const Deps& d, ResponseWriter& w, Request& r) {
  namedChange(d, w, r, "agent.key.revoke", 200, [&](std::string_view name) { return d.Registry->RevokeKey(name); });
}

void handleDeleteAgentKey(const Deps& d, ResponseWriter& w, Request& r) {
  namedChange(d, w, r, "agent.key.delete", 204, [&](std::string_view name) { return d.Registry->DeleteKey(name); });
}

}  // namespace orvanel::deploy::api
