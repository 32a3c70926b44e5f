/*
 * Turns one check-in into an event that carries the agent's status as JSON text. Names and ids
 * come from the stored agent record, while versions, counters and errors come from the request,
 * whose strings are mostly cut to fixed lengths first. The inputs are reduced to short briefs, and
 * the hash the agent reports is compared with the wanted one to show whether its configuration is
 * current.
 */
#include "internal/deploy/status_event.h"

#include "internal/base/text.h"
#include "internal/deploy/registry.h"

namespace orvanel::deploy {

HECEvent StatusEvent(const Agent& a, const std::vector<std::string>& groups, const std::string& wanted_hash,
                     absl::Time at, const agent::CheckinRequest& req) {
  const agent::Status& s = req.status;
  const agent::Facts& f = req.facts;
  std::vector<inputBrief> briefs;
  int64_t failed = 0;
  for (const auto& in : s.inputs) {
    // Keeps the list bounded however many inputs an agent reports.
    if (briefs.size() == kStatusInputs) break;
    // An input with an error text counts as failed even when its state says something else.
    if (in.state == "failed" || !in.error.empty()) ++failed;
    briefs.push_back({.ID = clip(in.id, 160),
                      .State = clip(in.state, 16),
                      .Error = clip(in.error, 500),
                      .Note = clip(in.note, 500),
                      .Events = in.events,
                      .Bytes = in.bytes,
                      .Sources = in.sources,
                      .Lag = in.lag_bytes,
                      .Dropped = in.dropped});
  }
  std::map<std::string, json::Value> o;
  o["time"] = json::Value(base::FormatRFC3339Nano(at));
  o["agent_id"] = json::Value(a.id);
  o["name"] = json::Value(a.name);
  o["version"] = json::Value(clip(f.version, 40));
  o["os"] = json::Value(clip(f.os, 16));
  o["arch"] = json::Value(clip(f.arch, 16));
  o["os_version"] = json::Value(clip(f.os_version, 120));
  o["uptime_s"] = json::ToValue(s.uptime_s);
  o["events_sent"] = json::ToValue(s.events_sent);
  o["bytes_sent"] = json::ToValue(s.bytes_sent);
  o["send_errors"] = json::ToValue(s.send_errors);
  o["last_send_error"] = json::Value(clip(s.last_send_error, 500));
  o["cpu_percent"] = json::ToValue(s.cpu_percent);
  o["memory_mb"] = json::ToValue(s.memory_mb);
  o["throttled"] = json::Value(s.throttled);
  o["paused"] = json::Value(clip(s.paused, 200));
  o["config_error"] = json::Value(clip(s.config_error, 500));
  o["dropped"] = json::ToValue(s.dropped);
  o["restarts"] = json::ToValue(s.restarts);
  o["inputs"] = json::ToValue(briefs);
  o["inputs_failed"] = json::ToValue(failed);
  o["groups"] = json::ToValue(groups);
  o["config_hash"] = json::Value(wanted_hash);
  // Compares the hash as reported; config_reported below holds a copy cut to 64.
  o["config_current"] = json::Value(req.config_hash == wanted_hash);
  o["upgrade_state"] = json::Value(clip(s.upgrade_state, 500));
  o["config_reported"] = json::Value(clip(req.config_hash, 64));
  o["collection"] = json::Value(clip(s.collection, 16));
  o["config_rolled_back"] = json::Value(clip(s.config_rolled_back, 64));
  // The key is left out when the agent reports no capabilities, so its absence means an empty
  // list.
  if (!f.capabilities.empty()) o["capabilities"] = json::ToValue(f.capabilities);

  HECEvent ev;
  // Seconds with a millisecond fraction: 1500 ms becomes 1.5. Anything finer is dropped here.
  ev.Time = static_cast<double>(absl::ToUnixMillis(at)) / 1000.0;
  ev.Host = a.name;
  ev.Source = "orvanel-agent";
  ev.Sourcetype = "orvanel:agent";
  ev.Index = "_internal";
  // A decoded request holds no NaN, so the encoding cannot fail.
  ev.Event = json::Marshal(o).value_or("{}");
  ev.Fields = {{"agent_id", a.id}};
  return ev;
}

}  // namespace orvanel::deploy
