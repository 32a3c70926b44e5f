// The newest release: kept in memory for the engine, asked for at most every
// 15 minutes, and the update check that records it for the notice.
#include <absl/strings/ascii.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/egress/egress.h"
#include "internal/egress/manager.h"
#include "internal/logx/logx.h"
#include "internal/release/api/api.h"
#include "internal/release/api/keeping.h"
#include "internal/release/client.h"
#include "internal/state/store.h"

namespace orvanel::release::api {
namespace {

constexpr auto kLatestAge = absl::Minutes(15);
constexpr auto kReleaseCall = std::chrono::seconds(15);
constexpr auto kTickLimit = std::chrono::seconds(30);
constexpr std::string_view kArchOfBuild = "amd64";

}  // namespace

Area::Area(Deps d) : d_(std::move(d)), log_(d_.Log ? d_.Log : logx::Default()) {}

std::shared_ptr<Area> New(Deps d) { return std::make_shared<Area>(std::move(d)); }

absl::Time Area::now() const { return d_.Now ? d_.Now() : absl::Now(); }

const logx::Logger& Area::log() const { return *log_; }

std::shared_ptr<egress::HttpClient> Area::http() const {
  if (d_.HTTP) return d_.HTTP;
  return egress::Client("release", std::chrono::duration_cast<std::chrono::milliseconds>(kReleaseCall));
}

// A stored manifest counts only if it passes Verify; otherwise the callers go on as if none had
// been recorded.
std::optional<Manifest> verified(const std::optional<updateCheck>& c) {
  if (!c || !c->Manifest || !c->Manifest->Verify()) return std::nullopt;
  return c->Manifest;
}

Newest Area::kept() {
  std::lock_guard lock(latestMu);
  return Newest{latest, latestErr, latestAt};
}

// latestMu stays locked during the request, so callers arriving together wait for one answer and
// then find it in memory, unless they ask for a refresh themselves.
Newest Area::latestRelease(const base::Context& ctx, bool refresh) {
  absl::Time now = this->now();
  noticeSnapshot state = noticeState(now);
  std::optional<Manifest> stored = verified(state.Check);
  bool off = !updatePolicy(state.Setting).first;
  std::optional<Manifest> fetched;
  {
    std::unique_lock lock(latestMu);
    // A refresh overrides both the age and a policy that is off. Without one, an answer 10 minutes
    // old is served from memory and one 16 minutes old is asked for again.
    bool ask = refresh || (!off && (latestAt == base::kZeroTime || now - latestAt > kLatestAge));
    if (!ask) {
      if (!latest && stored) {
        latest = stored;
        // Takes the time of the stored check, not now, so the age still counts from when the
        // service was really asked.
        latestAt = state.Check->Checked;
      }
      return Newest{latest, latestErr, latestAt};
    }
    Client c{.BaseURL = d_.ReleaseServer, .HTTPClient = http(), .AgentVersion = d_.Version};
    auto m = c.Manifest(ctx.WithTimeout(kReleaseCall), "latest");
    // Set before the outcome is known, so a failed request also holds off the next unforced one
    // for 15 minutes.
    latestAt = now;
    if (!m) {
      latestErr = Explain(m.error()).message();
      if (!latest) latest = stored;
    } else {
      // A replayed older answer still verifies; it must not hide the newer
      // release already seen here or recorded by another engine.
      // Either way the answer is recorded: storeLatest refuses it there too.
      const std::optional<Manifest>& known = latest ? latest : stored;
      if (auto st = known ? FresherOrSame(*known, *m) : base::kOk; !st) {
        latestErr = st.error().message();
        if (!latest) latest = known;
      } else {
        latest = *m;
        latestErr.clear();
      }
      fetched = std::move(*m);
    }
    Newest out{latest, latestErr, latestAt};
    // storeLatest locks latestMu itself, so it must be released first. The result was copied above
    // and does not change with what happens there.
    lock.unlock();
    if (fetched) {
      if (auto st = storeLatest(fetched, nullptr, now); !st) {
        log().Warn("the newest release was not kept for the update notice", {{"err", st.error()}});
      }
    }
    return out;
  }
}

// An empty string means no match: no release known, no file for this build, or another hash. Hex
// case does not matter. This may send a request when the kept answer is too old.
std::string Area::matchRelease(const base::Context& ctx, std::string_view sha256) {
  Newest n = latestRelease(ctx, false);
  if (!n.Manifest) return "";
  const File* f = n.Manifest->File(BinaryName(kArchOfBuild));
  if (!f || !base::EqualFold(f->SHA256, sha256)) return "";
  return n.Manifest->Version;
}

// Records one outcome, either a manifest in m or a failure in err. Without a store nothing is
// recorded, in memory either.
base::Status Area::storeLatest(const std::optional<Manifest>& m, const base::Error* err, absl::Time now) {
  if (!d_.State) return base::kOk;
  // absl::Time can hold fractions of a nanosecond; they are cut off here, so the document and the
  // memory get the same whole value.
  now = absl::FromUnixNanos(absl::ToUnixNanos(now));
  int64_t failures = 0;
  std::string refused;
  base::Status st = updateKeeping<updateCheck>(*d_.State, kLatestDoc, [&](updateCheck& c) {
    c.Checked = now;
    c.Node = d_.Node;
    c.Engine = d_.Version;
    // Cleared at each run of the change, so a refusal found against one copy of the document
    // cannot carry over to another.
    refused.clear();
    if (m && c.Manifest) {
      if (auto fresh = FresherOrSame(*c.Manifest, *m); !fresh) refused = fresh.error().message();
    }
    // A failure or a refused older manifest leaves the recorded one in place and only adds to the
    // count that checkInterval reads.
    if (err || !refused.empty()) {
      c.Error = err ? Explain(*err).message() : refused;
      c.Failures++;
    } else {
      c.Manifest = m;
      c.Error.clear();
      c.Failures = 0;
    }
    failures = c.Failures;
    return base::kOk;
  });
  dropNotices();
  if (m && refused.empty()) {
    bool taken = false;
    {
      std::lock_guard lock(latestMu);
      // Another thread may have put a newer release in memory meanwhile, so the order is tested
      // again under the lock.
      if (!latest || FresherOrSame(*latest, *m)) {
        latest = m;
        latestErr.clear();
        latestAt = now;
        taken = true;
      }
    }
    if (taken) {
      log().Info("update check", {{"newest", m->Version},
                                  {"running", d_.Version},
                                  {"newer", Less(d_.Version, m->Version)}});
    }
  } else if (failures == 1) {
    // Logged for the first failure in a row only; later ones just raise the count until a success
    // resets it.
    log().Info("update check: the release service did not answer; it is asked again later",
               {{"err", err ? Explain(*err).message() : refused}});
  }
  return st;
}

bool Area::envOff() const {
  std::string v = absl::AsciiStrToLower(std::string(base::TrimASCIISpace(d_.UpdateCheck)));
  return v == "0" || v == "no" || v == "off" || v == "false";
}

// The first rule that applies wins: environment, choice made on the page, development engine,
// default. So "off" beats a page setting of true, while "dev" gives way to it.
std::pair<bool, std::string> Area::updatePolicy(const std::optional<updateSetting>& s) const {
  if (envOff()) {
    return {false, "ORVANEL_UPDATE_CHECK=off in the engine's environment (engine.env); the page cannot turn it on"};
  }
  if (s && s->Check) {
    std::string by;
    if (!s->By.empty()) {
      by = fmt::format(" by {} on {}", s->By, absl::FormatTime("%Y-%m-%d", s->At, absl::UTCTimeZone()));
    }
    return {*s->Check, (*s->Check ? "turned on" : "turned off") + by};
  }
  // A development engine asks the release service only when someone asks it to.
  if (absl::AsciiStrToLower(std::string(base::TrimASCIISpace(d_.UpdateCheck))) == "dev") {
    return {false, "off on a development engine (scripts/dev) until turned on here, or started with "
                   "ORVANEL_UPDATE_CHECK=on"};
  }
  return {true, "on by default"};
}

json::Value Area::checkView(absl::Time now) {
  noticeSnapshot s = noticeState(now);
  auto [on, why] = updatePolicy(s.Setting);
  json::Value out = json::Value::NewObject();
  out.Set("on", on);
  out.Set("why", why);
  out.Set("every_hours", 12);
  // Null means nobody has chosen, which the page can tell apart from a choice of false.
  out.Set("setting", s.Setting && s.Setting->Check ? json::Value(*s.Setting->Check) : json::Value(nullptr));
  if (s.Check) {
    out.Set("checked", json::ToValue(s.Check->Checked));
    out.Set("error", s.Check->Error);
    out.Set("node", s.Check->Node);
  }
  return out;
}

// Failures 1, 2, 3 and 4 give 1, 2, 4 and 8 hours; none, or five and more, give 12. The upper
// bound also keeps the shift small.
absl::Duration checkInterval(int64_t failures) {
  if (failures <= 0 || failures >= 5) return absl::Hours(12);
  return absl::Hours(1) * (int64_t{1} << (failures - 1));
}

// Where a Leader function is given, only the engine it names asks. The last check is read from the
// shared document, so a new leader carries on with the same schedule.
void Area::updateTick(const base::Context& ctx, bool first, absl::Time now) {
  if (!d_.State) return;
  if (d_.Leader && !d_.Leader()) return;
  noticeSnapshot s = noticeState(now);
  if (!updatePolicy(s.Setting).first) return;
  if (s.Check && !s.Check->Checked.IsZero()) {
    absl::Duration elapsed = now - s.Check->Checked;
    // The first tick after a start asks sooner: a good check 20 minutes old is repeated at once,
    // but after two failures the 2 hour wait still holds.
    bool restart_due = first && s.Check->Failures == 0 && elapsed >= kLatestAge;
    if (elapsed < checkInterval(s.Check->Failures) && !restart_due) return;
  }
  Client c{.BaseURL = d_.ReleaseServer, .HTTPClient = http(), .AgentVersion = d_.Version};
  auto m = c.Manifest(ctx.WithTimeout(kTickLimit), "latest");
  // Both outcomes are recorded, since the time and failure count decide when a later tick asks
  // again.
  base::Status st = m ? storeLatest(*m, nullptr, now) : storeLatest(std::nullopt, &m.error(), now);
  if (!st) log().Warn("update check: the answer was not kept", {{"err", st.error()}});
}

// Blocks until the context ends, so it needs a thread of its own. Tick sets how often the schedule
// is looked at, not how often the service is asked.
void Area::RunUpdateCheck(const base::Context& ctx) {
  if (!ctx.SleepFor(d_.FirstTick)) return;
  for (bool first = true; !ctx.Done(); first = false) {
    updateTick(ctx, first, now());
    if (!ctx.SleepFor(d_.Tick)) return;
  }
}

}  // namespace orvanel::release::api
