#include "internal/intel/api/api.h"

#include <algorithm>
#include <charconv>
#include <thread>


#include "internal/base/text.h"
#include "internal/egress/urls/urls.h"
#include "internal/intel/api/feeds.h"
#include "internal/intel/api/internal.h"
#include "internal/intel/browse.h"
#include "internal/intel/build.h"
#include "internal/intel/feed.h"
#include "internal/intel/indicator.h"
#include "internal/intel/lifecycle.h"
#include "internal/intel/loop.h"
#include "internal/intel/presets.h"
#include "internal/intel/preview.h"
#include "internal/intel/resolve.h"
#include "internal/intel/settings.h"
#include "internal/intel/sightings.h"
#include "internal/intel/taxii.h"

namespace orvanel::intel::api {

using server::Request;
using server::ResponseWriter;

// ---- shared helpers ----

bool intelOn(const Deps& d, ResponseWriter& w) {
  if (d.Intel) return true;
  server::writeError(w, 404, "threat intelligence needs a state store and ClickHouse");
  return false;
}

void intelError(ResponseWriter& w, const base::Error& err) {
  const int status = server::StatusFor(err);
  // 503 is this engine's own setup (no master key, no ClickHouse), not a
  // feed's failure.
  if (status == 400 || status == 404 || status == 409 || status == 503) return server::writeError(w, err);
  server::writeError(w, 502, err.message());
}

std::vector<std::string> intelAccess(const Request& r) {
  const server::principal* p = server::principalFrom(r);
  return p ? p->Access.Indexes : std::vector<std::string>{};
}

bool canWriteIntel(const Request& r) {
  const server::principal* p = server::principalFrom(r);
  return p && p->Access.Can("lookups.write");
}

int64_t queryInt(const Request& r, std::string_view key, int64_t def) {
  const std::string v = r.Query(key);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return def;
  return n;
}

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = s.find(',');
    std::string_view piece = base::TrimSpace(s.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

std::string actor(const Request& r) {
  const server::principal* p = server::principalFrom(r);
  return p ? p->User.Name : "";
}

std::shared_ptr<logx::Logger> logger(const Deps& d) {
  if (d.Log) return d.Log;
  return d.Intel ? d.Intel->logger() : logx::Default();
}

void answer(ResponseWriter& w, int status, json::Value::Object members) {
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  server::writeOrdered(w, status, json::Value(std::move(members)));
}

json::Value orNull(const std::optional<Progress>& p) { return p ? json::ToValue(*p) : json::Value(nullptr); }

void audit(const Deps& d, const Request& r, std::string_view event, std::string_view target, const base::Error* err,
           server::Details details) {
  if (d.Audit) d.Audit->audit(r, event, target, err, std::move(details));
}

std::string auditURL(std::string_view url) {
  // egress's Redact hides a password; the query and fragment go as well.
  std::string out = egress::Redact(url);
  if (auto u = egress::ParseURL(out); u && !u->host.empty()) {
    return u->scheme + "://" + u->HostPort() + u->path;
  }
  if (size_t cut = out.find_first_of("?#"); cut != std::string::npos) out.resize(cut);
  return out;
}

std::optional<Progress> shownProgress(std::optional<Progress> p, base::Time now) {
  if (!p || p->State == "running") return p;
  if (!p->Finished || now - *p->Finished > absl::FromChrono(kProgressShownFor)) return std::nullopt;
  return p;
}

json::Value feedView(const Deps& d, const FeedCounts& matches, const Feed& f, const Active& active) {
  json::Value v = json::ToValue(f.Public());
  if (base::Time next = NextRun(f); next != base::kZeroTime) v.Set("next_run", json::ToValue(next));
  if (auto p = shownProgress(d.Intel->Progress(f.ID), d.Intel->now())) v.Set("progress", json::ToValue(*p));
  int64_t matched = 0;
  if (auto it = matches.find(f.ID); it != matches.end() && !it->second.empty()) {
    for (int64_t n : it->second) matched += n;
    v.Set("matches", json::ToValue(it->second));
  }
  v.Set("matched", matched);
  if (const Preset* p = PresetByID(f.Preset); p && !f.Preset.empty()) v.Set("preset_info", json::ToValue(*p));
  auto it = active.ByFeed.find(f.ID);
  v.Set("active", it == active.ByFeed.end() ? int64_t{0} : it->second);
  return v;
}

FeedCounts feedMatches(const Deps& d, const Request& r, int days, std::string_view what) {
  auto m = d.Intel->FeedMatches(r.ctx, days, intelAccess(r));
  if (!m) {
    logger(d)->Warn(what, {{"err", m.error().message()}});
    return {};
  }
  return std::move(*m);
}

void changed(const Deps& d, std::string_view by) {
  if (d.Changed) d.Changed(by);
}

void inBackground(const Deps& d, std::function<void(base::Context)> fn) {
  if (d.Background) return d.Background(std::move(fn));
  fn(base::Context::Background());
}

void startIntelBuild(const Deps& d, std::string by) {
  inBackground(d, [d, by = std::move(by)](base::Context ctx) {
    auto built = d.Intel->BuildTracked(ctx.WithTimeout(kBackgroundBuildLimit), by);
    if (!built && !built.error().Is(ErrNoIndicators)) {
      logger(d)->Warn("intel: a build failed", {{"err", built.error().message()}});
    }
    changed(d, by);
  });
}

namespace {

// The match fields in force: the stored ones, else the defaults.
std::vector<std::string> matchFields(const Settings& s) {
  if (!s.MatchFields().empty()) return s.MatchFields();
  return {kDefaultMatchFields.begin(), kDefaultMatchFields.end()};
}
json::Value defaultFields() {
  return json::ToValue(std::vector<std::string>(kDefaultMatchFields.begin(), kDefaultMatchFields.end()));
}
json::Value typeList() { return json::ToValue(std::vector<std::string>(IndicatorTypes.begin(), IndicatorTypes.end())); }

// ---- GET /api/intel and the catalogue ----

void handleIntel(const Deps& d, ResponseWriter& w, Request& r) {
  if (!intelOn(d, w)) return;
  auto active = d.Intel->ActiveDoc();
  if (!active) return server::writeError(w, 500, active.error().message());
  auto feeds = d.Intel->Feeds();
  if (!feeds) return server::writeError(w, 500, feeds.error().message());
  FeedCounts matches = feedMatches(d, r, 14, "intel: the feeds' matches do not read");
  auto settings = d.Intel->Settings();
  if (!settings) return server::writeError(w, 500, settings.error().message());
  auto allow = d.Intel->Allowlist();
  if (!allow) return server::writeError(w, 500, allow.error().message());
  json::Value::Array views;
  views.reserve(feeds->size());
  for (const auto& f : *feeds) views.push_back(feedView(d, matches, f, *active));
  answer(w, 200,
         {{"active", json::ToValue(*active)},
          {"feeds", json::Value(std::move(views))},
          {"settings", json::ToValue(*settings)},
          {"fields", json::ToValue(matchFields(*settings))},
          {"auto", settings->AutoOn()},
          {"default_fields", defaultFields()},
          {"allowlisted", static_cast<int64_t>(allow->size())},
          {"can_edit", canWriteIntel(r)},
          {"detection", d.DetectionView ? d.DetectionView() : json::Value(nullptr)},
          {"types", typeList()},
          {"everies", json::ToValue(std::vector<int64_t>(kRefreshIntervals.begin(), kRefreshIntervals.end()))},
          {"build", orNull(d.Intel->Progress(kBuildKey))}});
}

void handleIntelPresets(const Deps& d, ResponseWriter& w, Request&) {
  if (!intelOn(d, w)) return;
  auto feeds = d.Intel->Feeds();
  if (!feeds) return server::writeError(w, 500, feeds.error().message());
  std::map<std::string, std::string> added;
  for (const auto& f : *feeds) {
    if (!f.Preset.empty()) added[f.Preset] = f.ID;  // in name order: the later wins
  }
  answer(w, 200, {{"presets", json::ToValue(Presets())}, {"added", json::ToValue(added)}});
}

// ---- matches, the browser and checks ----

void handleIntelOverview(const Deps& d, ResponseWriter& w, Request& r) {
  if (!intelOn(d, w)) return;
  int64_t hours = queryInt(r, "hours", 24);
  if (hours < 1 || hours > 2160) hours = 24;
  auto o = d.Intel->MatchOverview(r.ctx, hours, intelAccess(r));
  if (!o) return server::writeError(w, 502, o.error().message());
  server::writeOrdered(w, 200, json::ToValue(*o));
}

void handleIntelIndicators(const Deps& d, ResponseWriter& w, Request& r) {
  if (!intelOn(d, w)) return;
  IndicatorQuery q;
  q.Text = r.Query("q");
  q.Types = splitList(r.Query("type"));
  q.Feeds = splitList(r.Query("feed"));
  q.Confidence = splitList(r.Query("confidence"));
  q.Expiry = splitList(r.Query("expiry"));
  q.Matched = r.Query("matched") == "1";
  q.Sort = r.Query("sort");
  q.Desc = r.Query("desc") == "1";
  q.Offset = queryInt(r, "offset", 0);
  q.Limit = queryInt(r, "limit", kDefaultPage);
  q.Indexes = intelAccess(r);
  auto page = d.Intel->Indicators(r.ctx, q);
  if (!page) return server::writeError(w, 502, page.error().message());
  server::writeOrdered(w, 200, json::ToValue(*page));
}

void handleIntelIndicator(const Deps& d, ResponseWriter& w, Request& r) {
  if (!intelOn(d, w)) return;
  auto verdicts = d.Intel->Check(r.ctx, {r.Query("value")});
  if (!verdicts) return server::writeError(w, 502, verdicts.error().message());
  Verdict v = verdicts->empty() ? Verdict{} : verdicts->front();
  json::Value::Object out{{"verdict", json::ToValue(v)}};
  const std::string& looked = v.Match ? v.Match->Value : v.Value;
  if (!looked.empty()) {
    auto seen = d.Intel->SeenOf(r.ctx, looked, intelAccess(r));
    if (!seen) return server::writeError(w, 502, seen.error().message());
    out.emplace_back("seen", json::ToValue(*seen));
  }
  answer(w, 200, std::move(out));
}

struct checkBody {
  std::vector<std::string> Values;
  std::string Text;
};
ORV_JSON(checkBody, F("values", &checkBody::Values), F("text", &checkBody::Text))

// The values of a check: those given, then the pieces of the text.
std::vector<std::string> checkValues(checkBody b) {
  std::vector<std::string> out = std::move(b.Values);
  std::string_view text = b.Text;
  while (!text.empty()) {
    const size_t sep = text.find_first_of("\t\n ,;");
    if (sep != 0) out.emplace_back(text.substr(0, sep));
    if (sep == std::string_view::npos) break;
    text.remove_prefix(sep + 1);
  }
  return out;
}

void handleIntelCheck(const Deps& d, ResponseWriter& w, Request& r) {
  if (!intelOn(d, w)) return;
  checkBody body;
  if (!server::decodeUpTo(w, r, &body, kBodyLimit)) return;
  std::vector<std::string> values = checkValues(std::move(body));
  if (values.empty()) return server::writeError(w, 400, "no values to check");
  auto verdicts = d.Intel->Check(r.ctx, values);
  if (!verdicts) return server::writeError(w, 502, verdicts.error().message());
  answer(w, 200, {{"results", json::ToValue(*verdicts)}, {"max", static_cast<int64_t>(kMaxCheck)}});
}

void handleIntelProgress(const Deps& d, ResponseWriter& w, Request& r) {
  if (!intelOn(d, w)) return;
  auto p = d.Intel->Progress(r.PathValue("id"));
  if (!p) return server::writeError(w, 404, "nothing runs or ran for it on this engine");
  server::writeOrdered(w, 200, json::ToValue(*p));
}

// ---- the feed wizard's reads ----

struct intelPreviewRequest {
  intel::Feed Feed;
  std::string Text;
};
ORV_JSON(intelPreviewRequest, F("feed", &intelPreviewRequest::Feed),
         F("text", &intelPreviewRequest::Text, kOmitEmpty))

void handleIntelPreview(const Deps& d, ResponseWriter& w, Request& r) {
  if (!intelOn(d, w)) return;
  intelPreviewRequest body;
  if (!server::decodeUpTo(w, r, &body, kLargeBodyLimit)) return;
  std::optional<base::Result<intel::Preview>> got;
  server::LongWait([&] { got = d.Intel->Preview(r.ctx.WithTimeout(std::chrono::seconds(180)), body.Text, body.Feed); });
  auto& p = *got;
  audit(d, r, "intel.preview", auditURL(body.Feed.URL), p ? nullptr : &p.error(), {{"kind", body.Feed.Kind}});
  if (!p) return intelError(w, p.error());
  server::writeOrdered(w, 200, ToJSON(*p));
}

struct discoveryBody {
  std::string URL;
  intel::Auth Auth;
};
ORV_JSON(discoveryBody, F("url", &discoveryBody::URL), F("auth", &discoveryBody::Auth))

void handleIntelDiscover(const Deps& d, ResponseWriter& w, Request& r) {
  if (!intelOn(d, w)) return;
  discoveryBody body;
  if (!server::decodeUpTo(w, r, &body, kBodyLimit)) return;
  std::optional<base::Result<Discovery>> got;
  server::LongWait([&] { got = d.Intel->Discover(r.ctx.WithTimeout(std::chrono::seconds(120)), body.URL, body.Auth); });
  auto& found = *got;
  audit(d, r, "intel.taxii.discover", auditURL(body.URL), found ? nullptr : &found.error());
  if (!found) return intelError(w, found.error());
  server::writeOrdered(w, 200, json::ToValue(*found));
}

// ---- the allowlist and the settings ----

struct allowBody {
  std::vector<intel::Allow> Entries;
};
ORV_JSON(allowBody, F("entries", &allowBody::Entries))

void handleIntelAllowlist(const Deps& d, ResponseWriter& w, Request& r) {
  if (!intelOn(d, w)) return;
  auto entries = d.Intel->Allowlist();
  if (!entries) return server::writeError(w, 500, entries.error().message());
  auto [counts, st] = d.Intel->AllowEffect(r.ctx, *entries);
  if (!st) logger(d)->Warn("intel: the allowlist's effect does not count", {{"err", st.error().message()}});
  answer(w, 200,
         {{"entries", json::ToValue(*entries)},
          {"suppressed", json::ToValue(counts)},
          {"max", static_cast<int64_t>(kMaxAllowEntries)},
          {"can_edit", canWriteIntel(r)}});
}

void handlePutIntelAllowlist(const Deps& d, ResponseWriter& w, Request& r) {
  if (!intelOn(d, w)) return;
  allowBody body;
  if (!server::decodeUpTo(w, r, &body, kBodyLimit)) return;
  const int64_t sent = static_cast<int64_t>(body.Entries.size());
  const std::string by = actor(r);
  auto stored = d.Intel->SetAllowlist(std::move(body.Entries), by);
  audit(d, r, "intel.allowlist", "", stored ? nullptr : &stored.error(), {{"entries", sent}});
  if (!stored) return intelError(w, stored.error());
  startIntelBuild(d, by);
  answer(w, 200, {{"entries", json::ToValue(*stored)}});
}

void handleIntelAllowPreview(const Deps& d, ResponseWriter& w, Request& r) {
  if (!intelOn(d, w)) return;
  allowBody body;
  if (!server::decodeUpTo(w, r, &body, kBodyLimit)) return;
  auto checked = CheckAllow(std::move(body.Entries), actor(r), d.Intel->now());
  if (!checked) return intelError(w, checked.error());
  auto [counts, st] = d.Intel->AllowEffect(r.ctx, *checked);
  if (!st) return server::writeError(w, 502, st.error().message());
  answer(w, 200, {{"entries", json::ToValue(*checked)}, {"suppressed", json::ToValue(counts)}});
}

void handleIntelSettings(const Deps& d, ResponseWriter& w, Request&) {
  if (!intelOn(d, w)) return;
  auto s = d.Intel->Settings();
  if (!s) return server::writeError(w, 500, s.error().message());
  answer(w, 200,
         {{"settings", json::ToValue(*s)},
          {"fields", json::ToValue(matchFields(*s))},
          {"auto", s->AutoOn()},
          {"default_fields", defaultFields()}});
}

void handlePutIntelSettings(const Deps& d, ResponseWriter& w, Request& r) {
  if (!intelOn(d, w)) return;
  Settings body;
  if (!server::decodeUpTo(w, r, &body, kBodyLimit)) return;
  const std::string by = actor(r);
  server::Details details{{"fields", static_cast<int64_t>(body.Fields.size())}, {"min_confidence", body.MinConfidence}};
  auto s = d.Intel->SetSettings(by, std::move(body));
  audit(d, r, "intel.settings", "", s ? nullptr : &s.error(), std::move(details));
  if (!s) return intelError(w, s.error());
  changed(d, by);
  answer(w, 200, {{"settings", json::ToValue(*s)}, {"fields", json::ToValue(matchFields(*s))}, {"auto", s->AutoOn()}});
}

void handleIntelBuild(const Deps& d, ResponseWriter& w, Request& r) {
  if (!intelOn(d, w)) return;
  const std::string by = actor(r);
  std::optional<base::Result<Active>> built;
  server::LongWait([&] { built = d.Intel->BuildTracked(r.ctx.WithTimeout(std::chrono::seconds(600)), by); });
  // Nothing to build is no failure: the active document says so.
  const bool none = !*built && built->error().Is(ErrNoIndicators);
  Active active;
  if (*built) {
    active = **built;
  } else if (none) {
    auto doc = d.Intel->ActiveDoc();
    if (!doc) return server::writeError(w, 500, doc.error().message());
    active = *doc;
  }
  const base::Error* err = *built || none ? nullptr : &built->error();
  audit(d, r, "intel.build", "", err, {{"version", active.Version}, {"rows", active.Rows}});
  if (err) return intelError(w, *err);
  changed(d, by);
  answer(w, 200, {{"active", json::ToValue(active)}});
}

using H = void (*)(const Deps&, ResponseWriter&, Request&);

}  // namespace

void registerIntelRoutes(server::Router& router, const std::shared_ptr<const Deps>& d) {
  const server::guard read{.any = {"search"}};
  const server::guard write{.any = {"lookups.write"}};
  const server::guard costly{.any = {"lookups.write"}, .budget = true};
  auto route = [&](std::string_view pattern, const server::guard& g, H h) {
    router.Add(pattern, g, [d, h](ResponseWriter& w, Request& r) { h(*d, w, r); });
  };
  route("GET /api/intel", read, handleIntel);
  route("GET /api/intel/presets", read, handleIntelPresets);
  route("GET /api/intel/overview", read, handleIntelOverview);
  route("GET /api/intel/indicators", read, handleIntelIndicators);
  route("GET /api/intel/indicator", read, handleIntelIndicator);
  route("POST /api/intel/check", read, handleIntelCheck);
  route("POST /api/intel/feeds", write, handleCreateIntelFeed);
  route("GET /api/intel/feeds/{id}", read, handleIntelFeed);
  route("PUT /api/intel/feeds/{id}", write, handleUpdateIntelFeed);
  route("DELETE /api/intel/feeds/{id}", write, handleDeleteIntelFeed);
  route("POST /api/intel/feeds/{id}/refresh", write, handleRefreshIntelFeed);
  route("GET /api/intel/feeds/{id}/list", read, handleIntelList);
  route("POST /api/intel/feeds/{id}/list", write, handleEditIntelList);
  route("GET /api/intel/progress/{id}", read, handleIntelProgress);
  route("POST /api/intel/preview", costly, handleIntelPreview);
  route("POST /api/intel/taxii/discover", write, handleIntelDiscover);
  route("GET /api/intel/allowlist", read, handleIntelAllowlist);
  route("PUT /api/intel/allowlist", write, handlePutIntelAllowlist);
  route("POST /api/intel/allowlist/preview", costly, handleIntelAllowPreview);
  route("GET /api/intel/settings", read, handleIntelSettings);
  route("PUT /api/intel/settings", write, handlePutIntelSettings);
  route("POST /api/intel/build", write, handleIntelBuild);
}

void Register(server::Router& router, Deps deps) {
  registerIntelRoutes(router, std::make_shared<const Deps>(std::move(deps)));
}

}  // namespace orvanel::intel::api
