// One finding with its timeline, decisions on it (or their preview) and
// their withdrawal.
#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/auth/store.h"
#include "internal/base/text.h"
#include "internal/server/reply.h"
#include "internal/vuln/api/api.h"
#include "internal/vuln/decide.h"
#include "internal/vuln/version.h"

namespace orvanel::vuln::api {
namespace {

using server::Request;
using server::ResponseWriter;

// The body of a decision. The two dates stay text here and go through endOfDay; with Preview set,
// the answer describes the decision and nothing is stored.
struct vulnDecisionReq {
  std::string Key, Kind, Reason, Owner, Expires, Recheck;
  bool Preview = false;
};
ORV_JSON(vulnDecisionReq, F("key", &vulnDecisionReq::Key), F("kind", &vulnDecisionReq::Kind),
         F("reason", &vulnDecisionReq::Reason), F("owner", &vulnDecisionReq::Owner),
         F("expires", &vulnDecisionReq::Expires), F("recheck", &vulnDecisionReq::Recheck),
         F("preview", &vulnDecisionReq::Preview))

struct keyReq {
  std::string Key;
};
ORV_JSON(keyReq, F("key", &keyReq::Key))

std::string ymd(absl::Time t) {
  // The zero time means no date and becomes blank text, the counterpart of endOfDay, which turns
  // blank text into the zero time.
  if (base::IsZeroTime(t)) return "";
  return absl::FormatTime("%Y-%m-%d", t, absl::UTCTimeZone());
}

std::string accountName(const Request& r) {
  const server::principal* p = server::principalFrom(r);
  return p ? p->User.Name : "";
}

// Compares ranges directly because std::isdigit depends on the locale and is undefined for
// negative char values.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Builds the whole state and walks its views, so each call costs as much as loading the page's
// data. The match is moved out of that local state.
base::Result<View> findView(const Deps& d, const base::Context& ctx, std::string_view key) {
  auto st = vulnState(d, ctx);
  if (!st) return base::Fail(std::move(st).error());
  for (auto& v : st->Views) {
    if (v.Finding.Key == key) return std::move(v);
  }
  return base::Fail(kErrNoSuchFinding);
}

base::Result<absl::Time> endOfDay(std::string_view text) {
  std::string_view t = base::TrimASCIISpace(text);
  if (t.empty()) return base::kZeroTime;
  auto bad = [&] { return base::Fail(invalid("{} is not a date (YYYY-MM-DD)", base::Quote(text))); };
  // The length is tested first, which keeps the fixed indexes in bounds. The strict shape is
  // needed because ParseTime alone takes looser forms, such as "2025-3-4".
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return bad();
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!isDigit(t[i])) return bad();
  }
  absl::Time at;
  std::string err;
  if (!absl::ParseTime("%Y-%m-%d", std::string(t), absl::UTCTimeZone(), &at, &err)) return bad();
  // A day past its month's end (2025-02-30) is no date.
  if (ymd(at) != t) return bad();
  // The last second of the day, so a decision dated 2025-03-04 holds through all of that day in
  // UTC.
  return at + absl::Hours(23) + absl::Minutes(59) + absl::Seconds(59);
}

// Only puts the decision into words; it checks nothing, so the caller runs CheckDecision first.
std::vector<std::string> previewText(const Decision& d, const View& v, absl::Time now) {
  const Component& c = v.Finding.Component;
  std::string subject = fmt::format("{} in {} {}", v.Finding.Advisory, c.Display(), c.Version);
  std::vector<std::string> out;
  if (d.Kind == "accept") {
    // Days are counted between calendar days in UTC, not as elapsed hours: from any time on 1
    // March to the end of 31 March is 30 days.
    absl::CivilDay today = absl::ToCivilDay(now, absl::UTCTimeZone());
    absl::CivilDay until = absl::ToCivilDay(d.Expires, absl::UTCTimeZone());
    out.push_back(fmt::format("The risk of {} is accepted until {} ({} days), owned by {}.", subject, ymd(d.Expires),
                              until - today, d.Owner));
    out.push_back("It leaves the open count and the alerts until then, and comes back by itself when the date passes.");
    out.push_back("doctor and the Health page keep warning about it while it is accepted.");
  } else if (d.Kind == "mitigate") {
    out.push_back(fmt::format("{} is recorded as mitigated, owned by {}.", subject, d.Owner));
    if (!d.Recheck.IsZero()) {
      out.push_back(fmt::format("On {} it is due for a re-check and counts as open again until someone looks.",
                                ymd(d.Recheck)));
    }
  }
  out.push_back("The decision goes to the audit log and the configuration history.");
  return out;
}

void handleVulnFinding(const Deps& d, ResponseWriter& w, Request& r) {
  auto keys = r.QueryAll("key");
  std::string key = keys.empty() ? "" : keys[0];
  auto view = findView(d, r.ctx, key);
  if (!view) return vulnError(w, view.error());
  auto log = d.Manager->Log();
  if (!log) return vulnError(w, log.error());
  json::Value::Array timeline;
  // The log covers all findings, so it is narrowed to this key; its order is kept.
  for (const auto& e : *log) {
    if (e.Key == key) timeline.push_back(json::ToValue(e));
  }
  server::writeJSON(w, 200, json::Value::Object{{"finding", ToJSON(*view)}, {"timeline", std::move(timeline)}});
}

// Everything that can be refused cheaply, the body, the dates and the owner, is checked before the
// finding is looked up, as that loads the full state. Both preview and storing work from the same
// Decision value.
void handleVulnDecision(const Deps& d, ResponseWriter& w, Request& r) {
  vulnDecisionReq req;
  if (!server::decodeUpTo(w, r, &req, server::kBodyCap)) return;
  auto expires = endOfDay(req.Expires);
  if (!expires) return vulnError(w, expires.error());
  auto recheck = endOfDay(req.Recheck);
  if (!recheck) return vulnError(w, recheck.error());
  // A blank owner passes here and is left to the decision's own check; without an account store no
  // name is looked up.
  if (!req.Owner.empty() && d.Accounts) {
    if (auto u = d.Accounts->User(base::TrimASCIISpace(req.Owner)); !u) {
      return vulnError(w, invalid("no account {}: the owner is an account here", base::Quote(req.Owner)));
    }
  }
  Decision dec{.Key = req.Key,
               .Kind = req.Kind,
               .Reason = req.Reason,
               .Owner = req.Owner,
               .Expires = *expires,
               .Recheck = *recheck};
  auto view = findView(d, r.ctx, req.Key);
  if (!view) return vulnError(w, view.error());
  // A fixed finding still has a view, but it takes no decision and is answered like an unknown
  // key.
  if (view->Status == "fixed") return vulnError(w, base::Error(kErrNoSuchFinding));
  if (req.Preview) {
    // One reading of the manager's clock serves both the check and the text, so the number of days
    // shown belongs to the moment that was checked.
    absl::Time now = d.Manager->now();
    if (auto st = CheckDecision(dec, now); !st) return vulnError(w, st.error());
    json::Value::Array lines;
    for (auto& s : previewText(dec, *view, now)) lines.push_back(std::move(s));
    return server::writeJSON(w, 200, json::Value::Object{{"preview", std::move(lines)}, {"finding", ToJSON(*view)}});
  }
  // Starts as a copy of the request so that the audit entry has an owner and dates even when
  // Decide fails before filling it in.
  Decision completed = dec;
  auto stored = d.Manager->Decide(accountName(r), dec, &completed);
  // Runs before the error return below, so failed attempts are logged too, with their error.
  if (d.Audit) {
    d.Audit->audit(r, "vuln." + req.Kind, req.Key, stored ? nullptr : &stored.error(),
                   {{"owner", completed.Owner},
                    {"expires", ymd(completed.Expires)},
                    {"recheck", ymd(completed.Recheck)},
                    {"advisory", view->Finding.Advisory}});
  }
  if (!stored) return vulnError(w, stored.error());
  server::writeJSON(w, 200, json::Value::Object{{"decision", json::ToValue(*stored)}});
}

void handleVulnReopen(const Deps& d, ResponseWriter& w, Request& r) {
  keyReq req;
  if (!server::decodeUpTo(w, r, &req, server::kBodyCap)) return;
  auto was = d.Manager->Reopen(req.Key, accountName(r));
  // Audited whether or not the withdrawal worked; "was" names the withdrawn decision's kind and is
  // blank on failure.
  if (d.Audit) {
    d.Audit->audit(r, "vuln.reopen", req.Key, was ? nullptr : &was.error(),
                   {{"was", was ? was->Kind : std::string()}});
  }
  if (!was) return vulnError(w, was.error());
  server::writeJSON(w, 200, json::Value::Object{{"reopened", json::ToValue(*was)}});
}

}  // namespace orvanel::vuln::api
