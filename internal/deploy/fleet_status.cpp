/*
 * Reduces an agent's check-in to the short status kept for the fleet list, and reads such a status
 * back from stored JSON. A live summary also works out rates against the previous one, which the
 * caller passes in with its time. The per-input counts tell the two kinds apart: a live summary
 * has them, a rebuilt one doesn't, and without them no rates are computed from it.
 */
#include <cmath>

#include "internal/agent/messages.h"
#include "internal/deploy/fleet_rows.h"
#include "internal/deploy/registry.h"

namespace orvanel::deploy {

// Rounds halves up by adding 0.5 before cutting: 1.667 becomes 17.17, then 17, then 1.7. This
// suits values of zero or more, which the checks in summarize ensure.
double round1(double x) { return std::trunc(x * 10 + 0.5) / 10; }

fleetStatus summarize(const fleetStatus* prev, absl::Time prev_at, absl::Time now, const agent::CheckinRequest& req) {
  const agent::Status& st = req.status;
  fleetStatus s{.EventsSent = st.events_sent, .BytesSent = st.bytes_sent, .CPU = st.cpu_percent,
                .MemoryMB = st.memory_mb, .Throttled = st.throttled, .Paused = clip(st.paused, 200),
                .ConfigError = clip(st.config_error, 500), .RolledBack = st.config_rolled_back,
                .Collection = st.collection, .UpgradeState = clip(st.upgrade_state, 300),
                .Reported = req.config_hash, .Version = req.facts.version};
  s.Inputs = static_cast<int64_t>(st.inputs.size());
  // Made even when there are no inputs, so that an empty map still marks this as a live sample for
  // the next call.
  s.inputBytes.emplace();
  for (const auto& in : st.inputs) {
    if (in.state == "failed" || !in.error.empty()) ++s.InputsFailed;
    (*s.inputBytes)[in.id] = {in.events, in.bytes};
  }
  if (!prev || prev_at == base::kZeroTime || !prev->inputBytes) return s;
  double span = absl::ToDoubleSeconds(now - prev_at);
  // A total that fell means the counters restarted, and a span under 1 s, or a negative one, gives
  // no usable rate. Either way all rates are left out, those of single inputs included.
  if (span < 1 || s.EventsSent < prev->EventsSent || s.BytesSent < prev->BytesSent) return s;
  s.EPS = round1(double(s.EventsSent - prev->EventsSent) / span);
  s.BPS = round1(double(s.BytesSent - prev->BytesSent) / span);
  for (const auto& [id, now_counts] : *s.inputBytes) {
    auto it = prev->inputBytes->find(id);
    if (it == prev->inputBytes->end()) continue;
    const auto& was = it->second;
    // One input can start again while the totals still grow, so each is checked by itself.
    if (now_counts[0] < was[0] || now_counts[1] < was[1]) continue;
    s.Rates[id] = {round1(double(now_counts[0] - was[0]) / span), round1(double(now_counts[1] - was[1]) / span)};
  }
  return s;
}

fleetStatus summarizeEvent(std::string_view raw) {
  fleetStatus s;
  auto v = json::Parse(raw);
  if (!v || !v->is_object()) return s;
  auto integer = [&](std::string_view key, int64_t* out) {
    const auto* f = v->Find(key);
    // Zero stands in for a number that can't be given as an int64.
    if (f && f->is_number()) *out = f->AsInt64().value_or(0);
  };
  auto number = [&](std::string_view key, double* out) {
    const auto* f = v->Find(key);
    if (f && f->is_number()) *out = f->AsDouble().value_or(0);
  };
  auto text = [&](std::string_view key, std::string* out) {
    const auto* f = v->Find(key);
    if (f && f->is_string()) *out = f->AsString();
  };
  integer("events_sent", &s.EventsSent);
  integer("bytes_sent", &s.BytesSent);
  number("cpu_percent", &s.CPU);
  number("memory_mb", &s.MemoryMB);
  if (const auto* in = v->Find("inputs"); in && in->is_array()) s.Inputs = static_cast<int64_t>(in->size());
  integer("inputs_failed", &s.InputsFailed);
  if (const auto* t = v->Find("throttled"); t && t->is_bool()) s.Throttled = t->AsBool();
  text("paused", &s.Paused);
  text("config_error", &s.ConfigError);
  text("config_rolled_back", &s.RolledBack);
  text("collection", &s.Collection);
  text("upgrade_state", &s.UpgradeState);
  text("config_reported", &s.Reported);
  text("version", &s.Version);
  return s;
}

}  // namespace orvanel::deploy
