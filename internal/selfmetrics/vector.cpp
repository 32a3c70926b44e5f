// Vector's figures from its Prometheus exporter, the engine's own work and
// the listener firewall's counts.
#include <malloc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <optional>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "internal/base/text.h"
#include "internal/selfmetrics/collector.h"
#include "internal/vector/metrics.h"

namespace orvanel::selfmetrics {
namespace {

constexpr auto kScrapeLimit = std::chrono::seconds(2);

struct vectorComponent {
  std::string kind, typ;
  double in = 0, out = 0, discarded = 0, errors = 0;
  double bytesIn = 0, sentBytes = 0, sentEventBytes = 0;
  double bufferEvents = 0, bufferBytes = 0, utilization = 0;
  bool hasBuffer = false, hasUtil = false, hasBytesIn = false, hasSentBytes = false, hasSentEventBytes = false;
};

// Where each metric goes: a component's figure or one of the Vector row.
enum class Into { kIn, kOut, kDiscarded, kErrors, kBytesIn, kSentBytes, kSentEventBytes, kBufEvents, kBufBytes, kUtil,
                  kStarts, kReloads, kReloadsRefused };
// A short table: lengths tell most names apart before any byte is compared,
// which beats hashing every line's name.
struct Metric {
  std::string_view name;
  Into into;
};
constexpr Metric kMetrics[] = {
    {"vector_component_received_events_total", Into::kIn},
    {"vector_component_sent_events_total", Into::kOut},
    {"vector_component_discarded_events_total", Into::kDiscarded},
    {"vector_buffer_discarded_events_total", Into::kDiscarded},
    {"vector_component_errors_total", Into::kErrors},
    {"vector_component_received_bytes_total", Into::kBytesIn},
    {"vector_component_sent_bytes_total", Into::kSentBytes},
    {"vector_component_sent_event_bytes_total", Into::kSentEventBytes},
    {"vector_buffer_events", Into::kBufEvents},
    {"vector_buffer_byte_size", Into::kBufBytes},
    {"vector_utilization", Into::kUtil},
    {"vector_started_total", Into::kStarts},
    {"vector_reloaded_total", Into::kReloads},
    {"vector_reload_errors_total", Into::kReloadsRefused},
};
// The table's rows by the length of their names, at most two a length: a
// line's name is compared with one or two names, or none.
constexpr auto kByLength = [] {
  std::array<std::array<int8_t, 2>, 48> t{};
  for (auto& r : t) r = {-1, -1};
  for (size_t i = 0; i < std::size(kMetrics); ++i) {
    auto& r = t.at(kMetrics[i].name.size());
    if (r[1] >= 0) throw "three names of one length";  // not a constant: the build stops
    r[r[0] < 0 ? 0 : 1] = static_cast<int8_t>(i);
  }
  return t;
}();
std::optional<Into> Lookup(std::string_view name) {
  if (name.size() >= kByLength.size()) return std::nullopt;
  for (const int8_t i : kByLength[name.size()]) {
    if (i >= 0 && kMetrics[i].name == name) return kMetrics[i].into;
  }
  return std::nullopt;
}

void Apply(vectorComponent& c, Into into, double v) {
  switch (into) {
    case Into::kIn: c.in += v; break;
    case Into::kOut: c.out += v; break;
    case Into::kDiscarded: c.discarded += v; break;
    case Into::kErrors: c.errors += v; break;
    case Into::kBytesIn: c.bytesIn += v, c.hasBytesIn = true; break;
    case Into::kSentBytes: c.sentBytes += v, c.hasSentBytes = true; break;
    case Into::kSentEventBytes: c.sentEventBytes += v, c.hasSentEventBytes = true; break;
    case Into::kBufEvents: c.bufferEvents += v, c.hasBuffer = true; break;
    case Into::kBufBytes: c.bufferBytes += v, c.hasBuffer = true; break;
    case Into::kUtil: c.utilization = v, c.hasUtil = true; break;
    default: break;
  }
}

// The "Threads:" line of the process's status file.
std::optional<int64_t> ThreadCount(const std::string& proc) {
  std::ifstream f(proc + "/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (!line.starts_with("Threads:")) continue;
    std::string_view v = base::TrimSpace(std::string_view(line).substr(8));
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

}  // namespace

Collector::vectorSample Collector::vector(const base::Context& ctx) {
  vectorSample out;
  if (o_.VectorMetrics.empty()) return out;
  base::Context sctx = ctx.WithTimeout(kScrapeLimit);
  auto scraped = vector::ScrapeTextInto(sctx, o_.VectorMetrics, &vector_body_);
  if (!scraped) {
    if (!vector_failed_) {
      o_.Logger->Warn("Vector's metrics are not readable; index=_metrics has no vector events until they are",
                      {{"address", o_.VectorMetrics}, {"err", scraped.error()}});
      vector_failed_ = true;
    }
    return out;
  }
  if (vector_failed_) {
    o_.Logger->Info("Vector's metrics are readable again", {{"address", o_.VectorMetrics}});
    vector_failed_ = false;
  }

  // The body is read in place: a large pipeline's exposition has thousands
  // of lines, most of them names kept here.
  absl::flat_hash_map<std::string, vectorComponent> comps;
  FieldMap total;
  bool wide = false;
  // A family's lines come together, and so often do a component's: the
  // last name and component looked up are tried first.
  std::string_view last_name;
  std::optional<Into> last_into;
  std::string_view last_id;
  vectorComponent* last_comp = nullptr;
  vector::EachSample(vector_body_, [&](const vector::SampleView& m) {
    if (m.Name != last_name || last_name.empty()) {
      last_name = m.Name;
      last_into = Lookup(m.Name);
    }
    if (!last_into) return;
    switch (*last_into) {
      case Into::kStarts: total["starts"] = m.Value, wide = true; return;
      case Into::kReloads: total["reloads"] = m.Value, wide = true; return;
      case Into::kReloadsRefused: total["reloads_refused"] = m.Value, wide = true; return;
      default: break;
    }
    const std::string_view id = m.Label("component_id");
    if (id.empty()) return;
    if (last_comp == nullptr || id != last_id) {
      auto it = comps.find(absl::string_view(id.data(), id.size()));
      if (it == comps.end()) {
        it = comps.emplace(std::string(id), vectorComponent{}).first;
        it->second.kind = std::string(m.Label("component_kind"));
        it->second.typ = std::string(m.Label("component_type"));
      }
      last_id = id;
      last_comp = &it->second;
    }
    Apply(*last_comp, *last_into, m.Value);
  });
  if (!wide && comps.empty()) return out;

  double in_ps = 0, out_ps = 0, discarded_ps = 0, errors_ps = 0, buf_events = 0, buf_bytes = 0;
  bool any_in = false;
  std::vector<const std::pair<const std::string, vectorComponent>*> sorted;
  sorted.reserve(comps.size());
  for (const auto& kv : comps) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* kv : sorted) {
    const std::string& id = kv->first;
    const vectorComponent& c = kv->second;
    FieldMap f{{"component", id}, {"kind", c.kind}, {"type", c.typ}};
    const std::string key = "vector." + id + ".";
    if (auto r = rate(key + "in", c.in)) {
      f["events_in_ps"] = round(*r);
      any_in = true;
      if (c.kind == "source") in_ps += *r;
    }
    if (auto r = rate(key + "out", c.out)) {
      f["events_out_ps"] = round(*r);
      if (c.kind == "sink") out_ps += *r;
    }
    if (auto r = rate(key + "discarded", c.discarded)) {
      f["discarded_ps"] = round(*r);
      discarded_ps += *r;
    }
    if (auto r = rate(key + "errors", c.errors)) {
      f["errors_ps"] = round(*r);
      errors_ps += *r;
    }
    if (c.hasBytesIn) {
      if (auto r = rate(key + "bytes_in", c.bytesIn)) f["bytes_in_bps"] = round(*r);
    }
    // Sent bytes are counted once: the compressed figure when the sink has
    // one, whatever order the families came in, else the events' own size.
    if (c.hasSentBytes || c.hasSentEventBytes) {
      const double sent = c.hasSentBytes ? c.sentBytes : c.sentEventBytes;
      if (auto r = rate(key + "bytes_out", sent)) f["bytes_out_bps"] = round(*r);
    }
    if (c.hasBuffer) {
      f["buffer_events"] = c.bufferEvents;
      f["buffer_bytes"] = c.bufferBytes;
      buf_events += c.bufferEvents;
      buf_bytes += c.bufferBytes;
    }
    if (c.hasUtil) f["utilization_pct"] = round(c.utilization * 100);
    out.components.push_back(std::move(f));
  }
  total["components"] = static_cast<double>(comps.size());
  total["buffer_events"] = buf_events;
  total["buffer_bytes"] = buf_bytes;
  if (any_in) {
    total["events_in_ps"] = round(in_ps);
    total["events_out_ps"] = round(out_ps);
    total["discarded_ps"] = round(discarded_ps);
    total["errors_ps"] = round(errors_ps);
  }
  out.total = std::move(total);
  return out;
}

FieldMap Collector::engine(const EngineStats& s) {
  FieldMap f{{"searches_running", s.SearchesRunning}, {"jobs_queued", s.JobsQueued}, {"jobs_running", s.JobsRunning}};
  if (auto n = ThreadCount(o_.Proc)) f["threads"] = *n;
  // Bytes the allocator has handed out and not had back, mapped chunks too.
  const struct mallinfo2 mi = ::mallinfo2();
  f["heap_bytes"] = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
  return f;
}

std::vector<FieldMap> Collector::firewall(std::map<std::string, FirewallCount> counts) {
  std::vector<FieldMap> out;
  for (const auto& [scope, now] : counts) {
    FirewallCount d = now;
    if (auto it = fw_prev_.find(scope); it != fw_prev_.end()) {
      d = {now.Allowed - it->second.Allowed, now.Refused - it->second.Refused,
           now.WouldRefuse - it->second.WouldRefuse};
      // The counts began again (the engine or Vector restarted): take them whole.
      if (d.Allowed < 0 || d.Refused < 0 || d.WouldRefuse < 0) d = now;
    }
    if (d.Allowed == 0 && d.Refused == 0 && d.WouldRefuse == 0) continue;
    out.push_back({{"scope", scope}, {"allowed", d.Allowed}, {"refused", d.Refused}, {"would_refuse", d.WouldRefuse}});
  }
  fw_prev_ = std::move(counts);
  return out;
}

}  // namespace orvanel::selfmetrics
