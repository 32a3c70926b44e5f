// POST /api/agent/v1/checkin: the agent reports facts and status and hears
// its configuration, servers, certificate, actions, offers and pace; its
// status goes to the internal index in the background, paced per agent.
#include <algorithm>

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/deploy/api/agents.h"
#include "internal/deploy/registry.h"
#include "internal/deploy/status_event.h"
#include "internal/egress/urls/urls.h"
#include "internal/cluster/local_file.h"
#include "internal/server/http.h"
#include "internal/server/proxy.h"

namespace orvanel::deploy::api {

namespace {

constexpr size_t kCheckinBody = 1 << 20;
constexpr size_t kStatusBook = 50000;
constexpr int64_t kTrialS = 30;
constexpr int64_t kPauseS = 30;
constexpr absl::Duration kStatusQuiet = absl::Seconds(600);

absl::Time clock(const Deps& d) { return d.Registry->Now(); }

void warn(const Deps& d, std::string_view msg, std::string_view id, const base::Error& err) {
  d.Log->Warn(msg, {{"agent", std::string(id)}, {"err", err.message()}});
}

// One due status event, under the server's background context.
void sendStatus(const Deps& d, std::string id, HECEvent ev) {
  auto run = [&d, id = std::move(id), ev = std::move(ev)](base::Context ctx) {
    agentState& st = agents(d);
    auto sent = st.fwd->Send(ctx.WithTimeout(std::chrono::seconds(60)), {ev});
    absl::Time now = clock(d);
    std::lock_guard lock(st.mu);
    if (sent) {
      st.statusOK = now;
      return;
    }
    // One warning per ten minutes of failures, however many agents fail.
    if (now - st.statusOK >= kStatusQuiet && now - st.statusWarned >= kStatusQuiet) {
      st.statusWarned = now;
      warn(d, "an agent's status was not written to _internal", id, sent.error());
    }
  };
  if (d.Background) {
    d.Background(std::move(run));
  } else {
    run(base::Context::Background());
  }
}

// A change of what groups match on (or of the platform its builds follow)
// goes into the agent's history, where the Collectors page shows it. A fact
// reported for the first time is no change.
void noteFactsMoved(const Deps& d, std::string_view id, const agent::Facts& was, const agent::Facts& now) {
  std::vector<std::string> parts;
  auto note = [&](std::string_view what, const std::string& from, const std::string& to) {
    if (!from.empty() && from != to) {
      parts.push_back(fmt::format("{} {} (was {})", what, to.empty() ? "not reported" : to, from));
    }
  };
  note("os", was.os, now.os);
  note("arch", was.arch, now.arch);
  if (parts.empty()) return;
  d.Registry->Record(id, {HistoryEntry{.at = clock(d),
                                       .what = "platform changed",
                                       .state = "done",
                                       .message = "now reports " + absl::StrJoin(parts, ", ")}});
}

}  // namespace

std::vector<std::string> clusterIngestAddrs(const Deps& d) {
  auto local = cluster::LoadCluster(d.Root.empty() ? "/" : d.Root);
  if (!local || !*local) return {};
  std::string own;
  std::vector<std::string> others;
  for (const auto& n : (*local)->Nodes) {
    if (n.Addr.empty() || !contains(n.Roles, "ingest") || !contains(n.Roles, "engine")) continue;
    if (n.Name == d.Node) {
      own = n.Addr;
    } else {
      others.push_back(n.Addr);
    }
  }
  std::sort(others.begin(), others.end());
  if (!own.empty()) others.insert(others.begin(), own);
  return others;
}

std::string servedScheme(const Deps& d, const server::Request& r) {
  if (!d.ServesTLS || d.ServesTLS() || r.tls) return "https";
  // In front of an engine in the clear, a trusted proxy that names no scheme
  // is taken to end TLS for it.
  return r.forwarded && r.forwarded->proto != "http" ? "https" : "http";
}

std::vector<std::string> agentServers(const Deps& d, const server::Request& r) {
  // The host the request came to, when it names this engine; else the
  // public URL: a Host header of the sender's choice is never handed on.
  std::string first, host;
  if (!r.host.empty() && server::OwnHost(r.host, d.OwnNames ? d.OwnNames() : std::vector<std::string>{})) {
    host = r.host;
    first = servedScheme(d, r) + "://" + host;
  } else if (std::string pub = d.PublicURL ? d.PublicURL() : ""; !pub.empty()) {
    while (pub.ends_with('/')) pub.pop_back();
    if (auto u = egress::ParseURL(pub); u && !u->host.empty()) {
      host = u->HostPort();
      first = u->scheme + "://" + host;
    }
  }
  if (first.empty()) return {};
  std::vector<std::string> out{first};
  auto addrs = clusterIngestAddrs(d);
  if (addrs.empty()) return out;
  // The port the agent reached: after "]:" of an IPv6 host, or after the one
  // colon of another; 443 when the host names none.
  std::string port = "443";
  std::string_view h = host;
  if (h.starts_with("[")) {
    if (size_t end = h.find("]:"); end != std::string_view::npos) port = std::string(h.substr(end + 2));
  } else if (size_t colon = h.find(':'); colon != std::string_view::npos && h.find(':', colon + 1) == h.npos) {
    port = std::string(h.substr(colon + 1));
  }
  for (const auto& a : addrs) {
    std::string url = servedScheme(d, r) + "://" + (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" + port;
    if (url != out.front()) out.push_back(std::move(url));
  }
  return out;
}

void handleAgentCheckin(const Deps& d, server::ResponseWriter& w, server::Request& r) {
  auto a = authAgent(d, w, r);
  if (!a) return;
  agent::CheckinRequest req;
  if (!decodeAgentBody(w, r, &req, kCheckinBody)) return;
  // Cleaned once here: what is matched, judged, stored and sent on is the
  // same text, so no blank or stray byte reads as another platform.
  req.facts = cleanFacts(req.facts);
  const Fleet& fleet = d.FleetHooks;

  std::vector<agent::Action> actions;
  if (fleet.CheckinActions) {
    auto settled = fleet.CheckinActions(a->id, req.results, req.facts);
    if (settled) {
      actions = std::move(*settled);
    } else {
      warn(d, "an agent's actions were not settled", a->id, settled.error());
    }
  }
  if (!req.results.empty() || !actions.empty()) {
    if (auto fresh = d.Registry->Agent(a->id)) *a = std::move(*fresh);
  }
  // Groups match on what the agent reports now.
  const agent::Facts before = a->facts;
  a->facts = req.facts;
  auto resolved = d.Registry->ConfigFor(*a);
  if (!resolved) return agentError(w, 503, "the groups cannot be read now", "busy");
  agent::Config config = std::move(resolved->first);
  std::vector<std::string> groups = std::move(resolved->second);

  // The facts are the agent's own word: a report that would move it to
  // other groups is judged under the stricter rule of where it was and
  // where it would go, so no report leaves a certificate rule behind.
  bool required = config.settings.require_cert;
  if (!required && req.facts != before) {
    deploy::Agent was = *a;
    was.facts = before;
    auto prior = d.Registry->ConfigFor(was);
    if (!prior) return agentError(w, 503, "the groups cannot be read now", "busy");
    required = prior->first.settings.require_cert;
  }
  Gate gate = certGate(d, w, r, *a, required, true);
  if (!gate.proceed) return;
  if (gate.issue && req.public_key.empty() && required && !peerCert(r)) {
    return agentError(w, 403,
                      "this agent's group requires a client certificate and this agent sends no key for one; "
                      "upgrade it",
                      "certificate");
  }
  if (auto st = d.Registry->UpdateFacts(a->id, req.facts); !st) {
    if (!Is(st.error(), ErrNotFound)) warn(d, "agent facts not saved", a->id, st.error());
  } else {
    noteFactsMoved(d, a->id, before, req.facts);
  }
  std::string wanted = config.Hash();
  checkinReport report{.version = req.facts.version,
                       .reported_hash = req.config_hash,
                       .wanted_hash = wanted,
                       .rolled_back = req.status.config_rolled_back,
                       .config_error = req.status.config_error,
                       .events_sent = req.status.events_sent,
                       .upgrade_state = req.status.upgrade_state};
  for (const auto& in : req.status.inputs) {
    if (in.state == "failed") report.failed_inputs.push_back(in.id);
  }
  if (fleet.ConfigRolloutCheckin) {
    auto moved = fleet.ConfigRolloutCheckin(a->id, report);
    if (!moved) warn(d, "the configuration rollouts were not updated", a->id, moved.error());
    if (fleet.auditRolloutsEnded) fleet.auditRolloutsEnded(moved ? moved->ended : std::vector<json::Value>{});
    if (moved && moved->changed) {
      // The agent may now be due another configuration version.
      if (auto again = d.Registry->ConfigFor(*a)) {
        config = std::move(again->first);
        groups = std::move(again->second);
        wanted = config.Hash();
        report.wanted_hash = wanted;
      }
    }
  }

  agent::CheckinResponse out;
  out.name = a->name;
  out.config_hash = wanted;
  out.servers = agentServers(d, r);
  out.actions = std::move(actions);
  if (d.IngestHalted) {
    auto [halted, why] = d.IngestHalted();
    if (halted) out.pause = agent::Pause{"ingestion is halted on the engine: " + why, kPauseS};
  }
  if (req.config_hash != wanted) {
    out.config = config;
    out.config_trial_s = kTrialS;
  }
  if (gate.issue) {
    out.certificate = issueCert(d, r, *a, req.public_key, gate.serial, gate.serial.empty() ? "first" : "rotation");
  }
  if (fleet.agentUpgrade) out.upgrade = fleet.agentUpgrade(*a, config.settings);
  if (fleet.RolloutCheckin) {
    auto rollout = fleet.RolloutCheckin(a->id, report);
    if (!rollout) {
      warn(d, "the group upgrades were not updated", a->id, rollout.error());
    } else {
      if (!rollout->offer.empty() && !out.upgrade && fleet.rolloutUpgrade) {
        out.upgrade = fleet.rolloutUpgrade(*a, rollout->offer);
      }
      if (rollout->rollback) {
        out.upgrade.reset();
        out.commands.push_back("rollback_upgrade");
      }
    }
  }
  if (tailLog(d, a->id, req.log_tail)) out.tail_s = kTailCheckin;

  absl::Time now = clock(d);
  HECEvent ev = StatusEvent(*a, groups, wanted, now, req);
  agentState& st = agents(d);
  bool had_prev = false, due = false;
  json::Value prev_sum, sum;
  {
    std::lock_guard lock(st.mu);
    auto it = st.seen.find(a->id);
    had_prev = it != st.seen.end();
    if (had_prev) prev_sum = it->second.Sum;
    if (fleet.summarize) sum = fleet.summarize(had_prev ? &it->second : nullptr, now, req);
    // The kept status and the one sent are the same bytes.
    st.seen[a->id] = agentSeen{.At = now, .Status = ev.Event, .Sum = sum};
    absl::Duration interval = absl::Seconds(config.settings.WithDefaults().checkin_s);
    if (interval <= absl::ZeroDuration()) interval = absl::Seconds(60);
    auto last = st.statusAt.find(a->id);
    absl::Time last_at = last == st.statusAt.end() ? base::kZeroTime : last->second;
    if (now - last_at >= interval - interval / 5) {
      due = true;
      st.statusAt[a->id] = now;
    }
    // Forgetting only paces more often.
    if (st.statusAt.size() > kStatusBook) st.statusAt.clear();
  }
  if (fleet.noteCheckinEvents) fleet.noteCheckinEvents(a->id, had_prev, wanted, prev_sum, sum);
  if (due) sendStatus(d, a->id, std::move(ev));
  server::writeJSON(w, 200, out);
}

}  // namespace orvanel::deploy::api
