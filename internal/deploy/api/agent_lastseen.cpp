// Each agent's latest check-in: read back from the status events of the
// internal index (which outlive a restart and cover the other engines of a
// cluster), refreshed in the background at most once a minute while anyone
// asks, with this engine's own samples laid over them.
#include <openssl/rand.h>

#include "internal/base/number.h"
#include "internal/base/text.h"
#include "internal/deploy/api/agents.h"
#include "internal/deploy/registry.h"
#include "internal/search/api/api.h"

namespace orvanel::deploy::api {

namespace {

// A searched map exactly 60 s old still counts as fresh, because the check is strictly greater.
constexpr absl::Duration kSearchedFor = absl::Seconds(60);
constexpr std::string_view kStatusQuery =
    "index=_internal sourcetype=\"orvanel:agent\" | stats latest(_time) AS last, latest(_raw) AS raw by agent_id";

absl::Time clock(const Deps& d) { return d.Registry ? d.Registry->Now() : absl::Now(); }

// Fractions below a millisecond are cut off: 12.3456 s becomes 12345 ms.
absl::Time fromSeconds(double s) { return absl::FromUnixMillis(static_cast<int64_t>(s * 1000)); }

}  // namespace

std::string randomSuffix() {
  unsigned char b[4];
  if (RAND_bytes(b, sizeof(b)) != 1) throw std::runtime_error("the random source failed");
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof(b)));
}

// Accepts a number of seconds, an RFC 3339 text or seconds written as text, and brings each to
// whole milliseconds so that times from different forms compare alike. Anything else gives the
// zero time.
absl::Time searchTime(const json::Value& v) {
  if (v.is_number()) {
    auto f = v.AsDouble();
    return f ? fromSeconds(*f) : base::kZeroTime;
  }
  if (!v.is_string()) return base::kZeroTime;
  const std::string& s = v.AsString();
  if (auto t = base::ParseRFC3339(s)) return absl::FromUnixMillis(absl::ToUnixMillis(*t));
  if (auto f = base::ParseFloat(s)) return fromSeconds(*f);
  return base::kZeroTime;
}

// nullopt means the search could not be made or failed, so the caller keeps what it has; an empty
// map is a real answer without agents and replaces the older one.
std::optional<checkinMap> searchCheckins(const Deps& d, const base::Context& ctx) {
  if (!d.Search) return std::nullopt;
  search::api::SearchRequest req{.Query = std::string(kStatusQuery), .Earliest = "-7d", .Latest = "now", .Limit = 1};
  search::api::Actor actor;
  actor.User = "agents";
  actor.Via = "system";
  actor.System = true;
  auto zone = search::api::normalizeSearch(*d.Search, req, 0);
  // A failed normalization is turned into a failed response, so both kinds of failure reach the
  // one warning below.
  auto resp = zone ? search::api::runSearch(*d.Search, ctx, *zone, "agents-" + randomSuffix(), nullptr, req, actor)
                   : base::Result<search::api::SearchResponse>(std::unexpected(zone.error()));
  if (!resp) {
    d.Log->Warn("the agents' status events were not read", {{"err", resp.error().message()}});
    return std::nullopt;
  }
  checkinMap out;
  if (!resp->Rows.is_array()) return out;
  for (const auto& row : resp->Rows.items()) {
    const json::Value* id = row.Find("agent_id");
    if (!id || !id->is_string() || id->AsString().empty()) continue;
    const json::Value* raw = row.Find("raw");
    const json::Value* last = row.Find("last");
    agentSeen s;
    s.At = last ? searchTime(*last) : base::kZeroTime;
    s.Status = raw && raw->is_string() ? raw->AsString() : "";
    if (d.FleetHooks.summarizeEvent) s.Sum = d.FleetHooks.summarizeEvent(s.Status);
    out[id->AsString()] = std::move(s);
  }
  return out;
}

// The first call waits for its own search; later ones answer from the kept map, and one older than
// a minute also starts a refresh.
checkinMap lastCheckins(const Deps& d, const base::Context& ctx) {
  agentState& st = agents(d);
  std::shared_ptr<const checkinMap> searched;
  bool refresh = false;
  {
    std::lock_guard lock(st.mu);
    searched = st.searched;
    if (searched && !st.searching && clock(d) - st.searchedAt > kSearchedFor) {
      // Set under the same lock as the age check, so that callers arriving together start one
      // refresh, not several.
      st.searching = true;
      refresh = true;
    }
  }
  if (refresh) {
    auto run = [&d](base::Context bg) {
      auto found = searchCheckins(d, bg.WithTimeout(std::chrono::seconds(60)));
      agentState& s = agents(d);
      std::lock_guard lock(s.mu);
      if (found) s.searched = std::make_shared<const checkinMap>(std::move(*found));
      // Stamped after a failure too: the old map then serves for another minute before the next
      // try.
      s.searchedAt = clock(d);
      s.searching = false;
    };
    if (d.Background) {
      d.Background(std::move(run));
    } else {
      // Must run with st.mu released, since run takes that mutex itself. This call still answers
      // from the map it picked up before.
      run(base::Context::Background());
    }
  }
  if (!searched) {
    // A failure here stores nothing, so the next call searches again.
    if (auto found = searchCheckins(d, ctx)) {
      searched = std::make_shared<const checkinMap>(std::move(*found));
      std::lock_guard lock(st.mu);
      st.searched = searched;
      st.searchedAt = clock(d);
    }
  }
  checkinMap out = searched ? *searched : checkinMap{};
  std::lock_guard lock(st.mu);
  for (const auto& [id, s] : st.seen) {
    auto it = out.find(id);
    // On equal times the searched entry stays; a sample from 12:00:05 replaces one from 12:00:00.
    if (it == out.end() || s.At > it->second.At) out[id] = s;
  }
  return out;
}

}  // namespace orvanel::deploy::api
