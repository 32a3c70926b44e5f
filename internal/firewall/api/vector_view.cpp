// What Vector enforces of the firewall, learnt from outside: the digests the
// renderer writes into Vector's running configuration, Vector's metrics and
// the events its inputs stored. Every call reads its sources afresh; no
// failure fails a request, it becomes an "error" member instead.
#include <algorithm>
#include <chrono>
#include <set>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/chsql/builder.h"
#include "internal/firewall/api/adapters.h"
#include "internal/firewall/api/health.h"
#include "internal/firewall/api/ingest_view.h"
#include "internal/firewall/api/internal_api.h"
#include "internal/firewall/vector_rules.h"
#include "internal/ingest/apply.h"
#include "internal/ingest/component.h"
#include "internal/ingest/input.h"
#include "internal/ingest/store.h"

namespace orvanel::firewall::api {

namespace {

// The area when it has what the view reads: a store and Vector settings.
const ingest::api::Area* vectorArea(const Deps& d) {
  // The pointer is borrowed from d.InputsArea, so it must not outlive the Deps it came from.
  // Callers may dereference Store and Vector without testing them again.
  if (!d.InputsArea) return nullptr;
  const auto& ad = d.InputsArea->deps();
  return ad.Store && ad.Vector ? d.InputsArea.get() : nullptr;
}

// Both halves matter: a disabled tcp input is left out, and so is an enabled hec input, which is
// not a Vector type.
bool enabledVectorInput(const ingest::Input& in) { return in.Enabled && VectorType(in.Type); }

}  // namespace

bool ingestHalted() { return false; }

base::Result<std::string> runningVector(const ingest::api::VectorSettings& v) { return v.readOut("vector.yaml"); }

// The comparison runs both ways, so a rule that appeared, changed or went away is reported.
// Planned {a: d1, b: d2} against running {a: d9, c: x} gives input:a (changed), input:b (not
// running yet) and input:c (no longer planned).
std::vector<std::string> pendingRules(const std::map<std::string, std::string>& planned,
                                      const std::map<std::string, std::string>& running) {
  std::set<std::string> out;
  for (const auto& [id, digest] : planned) {
    auto it = running.find(id);
    // An input that is not running counts only when its planned digest is not empty, so an input
    // without rules is not reported just because Vector has not seen it.
    if (it == running.end() ? !digest.empty() : it->second != digest) out.insert("input:" + id);
  }
  for (const auto& [id, digest] : running) {
    if (!planned.contains(id)) out.insert("input:" + id);
  }
  return {out.begin(), out.end()};
}

// Inputs and sourcetypes are read from the store at the call, so the result mixes the given
// options with the inputs as they are now. The area must have a store and Vector settings, which
// vectorArea establishes for vectorFirewall.
base::Result<ingest::Rendered> renderWith(const ingest::api::Area& a, const ingest::RenderOptions& opts) {
  const auto& ad = a.deps();
  auto inputs = ad.Store->Inputs();
  if (!inputs) return base::Fail(std::move(inputs).error());
  auto sourcetypes = ad.Store->Sourcetypes();
  if (!sourcetypes) return base::Fail(std::move(sourcetypes).error());
  return ingest::render(*inputs, *sourcetypes, ad.Vector->Password, opts, "secrets.json");
}

std::optional<json::Value> vectorFirewall(const Deps& d, const ScopeMap* before) {
  const ingest::api::Area* a = vectorArea(d);
  if (!a) return std::nullopt;
  json::Value out = json::Value::NewObject();
  // Used only before any other member is set, so a failed answer holds "error" alone.
  auto fail = [&](const base::Error& e) {
    out.Set("error", e.message());
    return out;
  };
  auto plan = a->vectorPlan();
  if (!plan) return fail(plan.error());
  const auto& v = *a->deps().Vector;
  auto running = runningVector(v);
  if (!running) return fail(running.error());
  json::Value scopes = json::Value::NewArray();
  for (auto& s : pendingRules(plan->rendered.Firewall, ingest::FirewallOf(*running))) scopes.Push(json::Value(s));
  // Diff lines with the op " " are unchanged context; a line with another op is a change. Changed
  // secrets are asked for separately, so they make the plan pending even when no line differs.
  bool lines = std::any_of(plan->diff.begin(), plan->diff.end(), [](const auto& l) { return l.op != " "; });
  out.Set("pending", lines || plan->secrets_changed);
  out.Set("pending_scopes", std::move(scopes));
  if (!before) return out;
  // The options are copied, so the shared settings keep their own. Only the rules go back to those
  // before the save, while the inputs stay current: if this rendering still differs from the
  // running file, something besides the save is waiting.
  ingest::RenderOptions opts = v.Render;
  opts.Halted = ingestHalted();
  opts.Firewall = VectorView(*before);
  auto prior = renderWith(*a, opts);
  // The answer about the plan is complete by now, so a failed second rendering only leaves out
  // "other_changes_pending".
  if (!prior) return out;
  out.Set("other_changes_pending", plan->secrets_changed || prior->YAML != *running);
  return out;
}

VectorRefusals refusalsFrom(const std::vector<vector::Metric>& metrics,
                            const std::map<std::string, std::string>& digests) {
  // Scopes are looked up by component name because an id cannot be read back from one: "web-in"
  // becomes in_web_in. Both components of an input lead to the same scope, so their counts add up.
  std::map<std::string, std::string> scope_of;  // component name to scope
  for (const auto& [id, digest] : digests) {
    scope_of[ingest::InputComponent(id)] = "input:" + id;
    scope_of[ingest::FirewallComponent(id)] = "input:" + id;
  }
  VectorRefusals out;
  for (const auto& m : metrics) {
    // The uptime belongs to the whole process and is taken before the label lookup, which would
    // skip it for having no component_id. If it comes twice, the last value stays.
    if (m.Name == "vector_uptime_seconds") {
      out.uptime = m.Value;
      continue;
    }
    auto c = m.Labels.find("component_id");
    if (c == m.Labels.end()) continue;
    auto scope = scope_of.find(c->second);
    if (scope == scope_of.end()) continue;
    bool counted = false;
    // Discards count only at the firewall component; what the source component discards is not a
    // refusal by the rules.
    if (m.Name == "vector_component_discarded_events_total") {
      counted = c->second.starts_with("fw_");
    } else if (m.Name == "vector_component_errors_total" && c->second.starts_with("in_")) {
      auto code = m.Labels.find("error_code");
      // Of the source's errors only these two codes count as refusals; a decoding error, for one,
      // does not.
      counted = code != m.Labels.end() && (code->second == "socket_receive" || code->second == "http_response_401");
    }
    // Each sample is cut to a whole number before it is added, so 4.9 and 2 make 6. A scope
    // without a counted sample gets no entry, not a zero.
    if (counted) out.refused[scope->second] += static_cast<int64_t>(m.Value);
  }
  return out;
}

base::Result<VectorRefusals> vectorRefusals(const Deps& d, const base::Context& ctx) {
  const ingest::api::Area* a = vectorArea(d);
  if (!a) return VectorRefusals{};
  const auto& v = *a->deps().Vector;
  auto running = runningVector(v);
  if (!running) return base::Fail(std::move(running).error());
  auto digests = ingest::FirewallOf(*running);
  // Without digests there is nothing to attribute, so the metrics are not fetched, and a Vector
  // that does not answer is no error while it enforces no rules.
  if (digests.empty()) return VectorRefusals{};
  const std::string& addr = v.Render.MetricsAddress.empty() ? ingest::DefaultMetricsAddress : v.Render.MetricsAddress;
  auto metrics = vector::Scrape(ctx, addr);
  if (!metrics) return base::Fail(std::move(metrics).error());
  return refusalsFrom(*metrics, digests);
}

// vectorRefusals reads nothing of Deps but InputsArea, so the other members can stay unset. The
// uptime is dropped here.
base::Result<std::map<std::string, int64_t>> VectorRefused(std::shared_ptr<const ingest::api::Area> inputs,
                                                           const base::Context& ctx) {
  Deps d;
  d.InputsArea = std::move(inputs);
  auto got = vectorRefusals(d, ctx);
  if (!got) return base::Fail(std::move(got).error());
  return std::move(got->refused);
}

json::Value vectorCounts(const Deps& d, const base::Context& parent, base::Time now) {
  auto ctx = parent.WithTimeout(std::chrono::seconds(3));
  json::Value out = json::Value::NewObject();
  auto got = vectorRefusals(d, ctx);
  if (!got) {
    out.Set("error", "Vector's counters cannot be read: " + got.error().message());
    return out;
  }
  out.Set("refused", json::ToValue(got->refused));
  // An uptime of 0 means it was not learnt, and then "since" is left out. The start is floored to
  // a whole second: at 12:00:00 an uptime of 3600.7 s gives 10:59:59.
  if (got->uptime > 0) {
    out.Set("since", base::FormatRFC3339(absl::FromUnixSeconds(absl::ToUnixSeconds(now - absl::Seconds(got->uptime)))));
  }
  return out;
}

std::vector<std::string> vectorScopesOf(const Deps& d, const ScopeMap& proposed) {
  if (!d.Inputs) return {};
  auto inputs = d.Inputs->Inputs();
  if (!inputs) return {};
  // "all" covers every enabled Vector input, named or not; otherwise an input must have its own
  // scope in the proposal. A store that cannot be read gives an empty list, the same as no match.
  bool all = proposed.contains("all");
  std::vector<std::string> out;
  for (const auto& in : *inputs) {
    std::string scope = "input:" + in.ID;
    if (enabledVectorInput(in) && (all || proposed.contains(scope))) out.push_back(std::move(scope));
  }
  // vectorPreviewRows searches its scopes by bisection, so a list handed to it has to be in this
  // order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Result<std::map<std::string, std::vector<MergedPeer>>> vectorPreviewRows(
    const Deps& d, const base::Context& parent, const std::vector<std::string>& scopes) {
  std::map<std::string, std::vector<MergedPeer>> out;
  if (!d.InputsArea) return out;
  const auto& ad = d.InputsArea->deps();
  if (!ad.Store || !ad.Search) return out;
  auto inputs = ad.Store->Inputs();
  if (!inputs) return base::Fail(std::move(inputs).error());
  std::vector<std::string> args;
  for (const auto& in : *inputs) {
    if (!enabledVectorInput(in) || !std::binary_search(scopes.begin(), scopes.end(), "input:" + in.ID)) continue;
    // The arguments go in pairs for multiIf, a condition and then the id it yields. The first
    // condition that holds wins, so an event is counted for one input only.
    args.push_back(ingest::api::attribution(in).first);
    args.push_back(chsql::Literal(in.ID));
  }
  // multiIf needs at least one pair before its default, so the query is not built without a
  // covered input.
  if (args.empty()) return out;
  // Events that no condition claims get the id '' and are dropped by HAVING. The order by count
  // comes before LIMIT BY, so the 2000 hosts kept per input are those with the most events. That
  // limit applies to host strings, before the spellings of one address are folded.
  std::string sql = fmt::format(
      "SELECT multiIf({}, '') AS i, `host`, count(), max(`_time`) FROM {} WHERE `_time` >= now() - INTERVAL 1 DAY "
      "AND (isIPv4String(`host`) OR isIPv6String(`host`)) GROUP BY i, `host` HAVING i != '' ORDER BY count() DESC "
      "LIMIT {} BY i",
      fmt::join(args, ", "), chsql::Quote(ad.Database) + "." + chsql::Quote(ad.EventsTable), 2000);
  auto ctx = parent.WithTimeout(std::chrono::seconds(20));
  auto got = ad.Search->QueryWith(ctx, sql, "", 0, {});
  if (!got) return base::Fail(std::move(got).error());
  std::map<std::string, std::map<std::string, MergedPeer>> folded;
  for (const auto& row : got->rows) {
    if (row.size() < 4 || !row[0].is_text() || !row[1].is_text()) continue;
    std::string_view host = row[1].text();
    auto a = ParseAddr(host);
    if (!a || host.find('%') != std::string_view::npos) continue;
    std::string addr = a->Unmap().String();
    MergedPeer& p = folded["input:" + std::string(row[0].text())][addr];
    p.Address = addr;
    p.Count += row[2].is_int() ? row[2].integer() : static_cast<int64_t>(row[2].is_float() ? row[2].number() : 0);
    if (row[3].is_time() && row[3].time() > p.Last) p.Last = row[3].time();
  }
  for (auto& [scope, by_addr] : folded) {
    auto& list = out[scope];
    for (auto& [addr, p] : by_addr) list.push_back(std::move(p));
    // Folding can change the order the query gave, so the list is sorted again. The inner map
    // hands the senders over by address text, and the stable sort keeps that order among equal
    // counts.
    std::stable_sort(list.begin(), list.end(),
                     [](const MergedPeer& x, const MergedPeer& y) { return x.Count > y.Count; });
  }
  return out;
}

// The area must have a store and Vector settings, as both are dereferenced here. When the plan or
// the running file cannot be read, Error says why and the remaining fields keep their defaults.
VectorFirewall vectorFirewallHealth(const Guard& g, const ingest::api::Area& a) {
  VectorFirewall f{.Node = g.Node()};
  auto plan = a.vectorPlan();
  if (!plan) {
    f.Error = plan.error().message();
    return f;
  }
  auto running = runningVector(*a.deps().Vector);
  if (!running) {
    f.Error = running.error().message();
    return f;
  }
  auto digests = ingest::FirewallOf(*running);
  f.Pending = pendingRules(plan->rendered.Firewall, digests);
  f.Running = ingest::FirewallDigest(digests);
  ingest::Applied rec;
  // A record that cannot be read and one that does not exist look the same to the caller: Record
  // and RecordAt stay unset, and Error stays empty.
  if (auto got = a.deps().Store->Applied(&rec); got && got->second) {
    f.Record = rec.FirewallRules;
    f.RecordAt = rec.At;
  }
  return f;
}

}  // namespace orvanel::firewall::api
