// Telling people of findings: one inbox item per alerting finding and one
// chat or paging message per run, the end of a background check, the
// decisions that ran out, and the route that files one finding by hand.
#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/destinations/deliver.h"
#include "internal/destinations/destinations.h"
#include "internal/inbox/export.h"
#include "internal/inbox/record.h"
#include "internal/inbox/settings.h"
#include "internal/inbox/store.h"
#include "internal/server/reply.h"
#include "internal/vuln/api/api.h"
#include "internal/vuln/decide.h"
#include "internal/vuln/version.h"

namespace orvanel::vuln::api {
namespace {

using server::Request;
using server::ResponseWriter;

// Limits the text of a message, not its rows: with 12 findings the text has 10 lines while Rows
// and Count still hold 12.
constexpr size_t kMessageLines = 10;

// These names must match the keys vulnRow writes. The cells for cvss, cve and kev can be missing
// from a row, because vulnRow leaves them out when there is nothing to say.
const std::vector<std::string> kInboxColumns = {"advisory", "component", "installed", "fixed", "severity",
                                                "cvss",     "cve",       "kev",       "part",  "reach"};
// A shorter list for chat and paging. The rows sent along still come from vulnRow and carry the
// other keys too.
const std::vector<std::string> kMessageColumns = {"advisory", "component", "installed", "fixed", "severity", "cvss"};

std::string host(const Deps& d) { return d.Host.empty() ? inbox::HostName() : d.Host; }

// An advisory with no rating is filed as medium; every other severity passes through unchanged.
std::string inboxSeverity(std::string_view s) { return s == "unknown" ? "medium" : std::string(s); }

// The engine itself, as the scheduled work is audited.
server::requestActor engine() { return server::requestActor{.User = "orvanel", .Via = "schedule", .System = true}; }

}  // namespace

// Trailing slashes are dropped so that callers can append a path starting with one. An empty
// result means no public address is set, and callers then leave the link empty instead of building
// a broken one.
std::string alertBaseURL(const Deps& d) {
  std::string u = d.PublicURL ? d.PublicURL() : "";
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

std::map<std::string, json::Value> vulnRow(const Finding& f) {
  std::map<std::string, json::Value> row{{"advisory", f.Advisory},
                                         {"component", f.Component.Display()},
                                         {"installed", f.Component.Version},
                                         {"fixed", f.Fixed},
                                         {"severity", f.Severity},
                                         {"part", f.Component.Part},
                                         {"reach", f.Reach}};
  // A score of 0 means there is none, so the key is left out rather than shown as a rating of
  // zero. The CVE and KEV cells follow the same rule.
  if (f.Score > 0) row.emplace("cvss", f.Score);
  if (!f.CVE.empty()) row.emplace("cve", f.CVE);
  if (f.KEV) row.emplace("kev", "yes");
  return row;
}

namespace {

// Reads the inbox settings through d.Inbox without a check, so callers must make sure it is set,
// as vulnToInbox and vulnFound do. Grouping by advisory and component ties an item to that pair
// and not to the installed version. The finding's key is escaped because it becomes part of the
// link.
inbox::NewFiring vulnFiring(const Deps& d, absl::Time at, const Finding& f) {
  std::string base = alertBaseURL(d);
  return inbox::NewFiring{
      .Source = "platform",
      .Rule = "platform-vulnerabilities",
      .Title = "Platform vulnerability",
      .Severity = inboxSeverity(f.Severity),
      .Message = fmt::format("{} in {} {}", f.Advisory, f.Component.Display(), f.Component.Version) +
                 (f.Summary.empty() ? "" : ": " + f.Summary),
      .At = at,
      .Via = "schedule",
      .Host = host(d),
      .Link = base.empty() ? "" : base + "/#vulns/finding/" + base::EscapeUnreserved(f.Key),
      .Columns = kInboxColumns,
      .Rows = {vulnRow(f)},
      .Count = 1,
      .GroupBy = std::vector<std::string>{"advisory", "component"},
      .MaxOpen = d.Inbox->Settings().first.MaxOpen,
  };
}

}  // namespace

base::Result<int64_t> vulnToInbox(const Deps& d, absl::Time at, const Finding& f) {
  if (!d.Inbox) return base::Fail("the alert inbox is not set up on this engine");
  inbox::Recorded out;
  ORV_CHECK(d.Inbox->Record(vulnFiring(d, at, f), &out));
  // Recording can succeed and still yield no item. That is turned into an error here, since the
  // next line takes the first element.
  if (out.Items.empty()) return base::Fail("the inbox filed no item");
  return out.Items.front().ID;
}

// Builds the one message for a run. Its severity is the worst among the findings, and its title
// counts all of them, not just those listed in the text.
destinations::Message vulnMessage(const Deps& d, const vuln::Run& run, const std::vector<Finding>& alerting) {
  destinations::Message m;
  m.Kind = "firing";
  m.Alert = "platform-vulnerabilities";
  m.Host = host(d);
  m.Title = fmt::format("{} new platform {} on {}", alerting.size(),
                        alerting.size() == 1 ? "vulnerability" : "vulnerabilities", m.Host);
  std::string severity = "low";
  int rank = SeverityRank(severity);
  std::string text;
  for (size_t i = 0; i < alerting.size(); ++i) {
    const Finding& f = alerting[i];
    // A lower rank is more severe, so medium followed by high ends at high. Unknown ratings are
    // passed over, and a run with nothing else goes out as low.
    if (f.Severity != "unknown" && SeverityRank(f.Severity) < rank) {
      severity = f.Severity;
      rank = SeverityRank(f.Severity);
    }
    if (i < kMessageLines) {
      if (!text.empty()) text += "\n";
      text += fmt::format("{} ({}) in {} {}, fixed in {}", f.Advisory, f.Severity, f.Component.Display(),
                          f.Component.Version, f.Fixed.empty() ? "no release yet" : f.Fixed);
    }
    m.Rows.push_back(vulnRow(f));
  }
  m.Severity = severity;
  m.Text = std::move(text);
  m.Description =
      "Orvanel checked its own components against the OSV vulnerability database and found these advisories.";
  m.Count = static_cast<int64_t>(alerting.size());
  m.At = run.At;
  std::string base = alertBaseURL(d);
  m.Page = base.empty() ? "" : base + "/#vulns";
  m.Columns = kMessageColumns;
  return m;
}

// Tells of a run's new findings, first in the inbox and then at the destination. It returns
// nothing: a failure is logged or put on the finding's timeline, and trouble with the inbox does
// not hold back the message.
void vulnFound(const Deps& d, const base::Context& ctx, const vuln::Run& run, const std::vector<Finding>& found) {
  const logx::Logger& log = d.Manager->logger();
  auto s = d.Manager->Settings();
  if (!s) {
    log.Warn("vulnerabilities: the settings do not read; nobody is told of the new findings", {{"err", s.error()}});
    return;
  }
  std::vector<Finding> alerting;
  for (const auto& f : found) {
    // A finding in the KEV catalog alerts whatever its severity; the others must reach the
    // configured minimum.
    if (f.KEV || AtLeast(f.Severity, s->AlertMin)) alerting.push_back(f);
  }
  if (alerting.empty()) return;
  if (s->Inbox && d.Inbox) {
    // One filing of them all (one listing of the inbox), noted on the report
    // in one write after it: per finding, each relisted every item and
    // rewrote the whole report. It runs to its end unless the engine stops;
    // whatever is not filed is said on the finding's timeline, never only in
    // the log.
    std::vector<inbox::NewFiring> firings;
    firings.reserve(alerting.size());
    // Filled in the order of alerting, because the results are matched back to the findings by
    // index.
    for (const auto& f : alerting) firings.push_back(vulnFiring(d, run.At, f));
    std::vector<inbox::Recorded> outs;
    std::vector<base::Status> errs;
    base::Status all = d.Inbox->RecordAll(ctx, firings, &outs, &errs);
    std::vector<std::pair<std::string, int64_t>> filed;
    std::vector<LogEntry> unfiled;
    // Cut to whole seconds, and taken once so that all the entries of this run carry the same
    // time.
    const absl::Time at = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()));
    for (size_t i = 0; i < alerting.size(); ++i) {
      const Finding& f = alerting[i];
      std::string why;
      // RecordAll may stop early and return fewer results than firings. This test has to come
      // first, since outs[i] and errs[i] exist only for those reached.
      if (i >= outs.size()) {
        why = all ? "not reached" : all.error().message();
      } else if (!errs[i]) {
        why = errs[i].error().message();
      } else if (outs[i].Items.empty()) {
        why = "the inbox filed no item";
      } else {
        // Only this branch skips the entry below; the three others have set why and fall through
        // to it.
        filed.emplace_back(f.Key, outs[i].Items.front().ID);
        continue;
      }
      unfiled.push_back(LogEntry{.At = at, .Key = f.Key, .Action = "inbox_failed", .By = "orvanel",
                                 .Text = why + "; file it from the finding's page"});
    }
    if (!filed.empty()) {
      // The items are already in the inbox at this point, so a failure here is logged and nothing
      // is undone.
      if (auto noted = d.Manager->SetInboxes(filed, "orvanel"); !noted) {
        log.Warn("vulnerabilities: the inbox item was not noted on the finding", {{"err", noted.error()}});
      }
    }
    if (!unfiled.empty()) {
      log.Error("vulnerabilities: findings were not filed in the inbox",
                {{"findings", static_cast<int64_t>(unfiled.size())}, {"first", unfiled.front().Text}});
      d.Manager->log(unfiled);
    }
  }
  // Not tied to the inbox: with the inbox turned off, or with every filing failed, the message is
  // still sent if a destination is set.
  if (s->Destination.empty() || !d.Sender || !d.Destinations) return;
  auto dest = d.Destinations->Get(s->Destination);
  if (!dest) {
    log.Warn("vulnerabilities: the destination does not read", {{"destination", s->Destination}, {"err", dest.error()}});
    return;
  }
  // The message has a time limit of its own; the filing above has none.
  (void)d.Sender->Deliver(ctx.WithTimeout(kTellLimit), "orvanel-vulns-" + run.ID, "", *dest,
                          vulnMessage(d, run, alerting));
}

// Ends a check, failed or not. A base::Status is true on success, so !err below is the failing
// case. The release runs either way, under a background context with its own limit of 60 seconds.
void vulnDone(const Deps& d, const base::Status& err, const vuln::Run& run) {
  if (!err) d.Manager->logger().Warn("vulnerabilities: a check failed", {{"err", err.error()}});
  (void)vulnRelease(d, base::Context::Background().WithTimeout(std::chrono::seconds(60)), true);
  // Checks started in another way are not audited here; a scheduled one is recorded under the
  // engine's name, with its error if it failed.
  if (run.Via != "schedule" || !d.Audit) return;
  d.Audit->auditAs("vuln.check", run.ID, err ? nullptr : &err.error(),
                   {{"new", static_cast<int64_t>(run.New.size())}, {"fixed", static_cast<int64_t>(run.Resolved.size())}},
                   engine());
}

void vulnExpired(const Deps& d, const std::vector<Decision>& due) {
  if (!d.Audit) return;
  for (const auto& dec : due) {
    // A mitigation that ran out is recorded as due for a recheck; any other kind of decision
    // counts as an expired acceptance.
    d.Audit->auditAs(dec.Kind == "mitigate" ? "vuln.mitigate.recheck" : "vuln.accept.expired", dec.Key, nullptr,
                     {{"owner", dec.Owner}, {"advisory", dec.Advisory}}, engine());
  }
}

// Files one finding by request: look it up, file the item, note the item on the finding, audit,
// then reply. The audit comes before the error reply, so failed attempts at filing or noting are
// recorded as well.
void handleVulnInbox(const Deps& d, ResponseWriter& w, Request& r) {
  if (!d.Inbox) return server::writeError(w, 404, "the alert inbox is not set up on this engine");
  struct keyReq {
    std::string Key;
  } req;
  json::Value body;
  if (!server::decodeUpTo(w, r, &body, server::kBodyCap)) return;
  // A missing key, or one that is not a string, leaves Key empty, and the lookup below decides
  // what to answer.
  if (const json::Value* k = body.Find("key"); k != nullptr && k->is_string()) req.Key = k->AsString();
  auto view = findView(d, r.ctx, req.Key);
  if (!view) return vulnError(w, view.error());
  const server::principal* p = server::principalFrom(r);
  base::Result<int64_t> item = vulnToInbox(d, absl::Now(), view->Finding);
  base::Status st = base::kOk;
  // Filing and noting are two steps. If the noting fails, the request fails although the item is
  // in the inbox. kErrUnchanged is let through as success, since the finding then already has what
  // was to be written.
  if (!item) {
    st = base::Fail(item.error());
  } else if (auto noted = d.Manager->SetInbox(req.Key, *item, p ? p->User.Name : ""); !noted && !noted.error().Is(kErrUnchanged)) {
    st = std::move(noted);
  }
  if (d.Audit) {
    // The item number is recorded only when both steps worked, otherwise 0.
    d.Audit->audit(r, "vuln.inbox", req.Key, st ? nullptr : &st.error(), {{"item", item && st ? *item : int64_t{0}}});
  }
  if (!st) return vulnError(w, st.error());
  server::writeJSON(w, 200, json::Value::Object{{"item", *item}});
}

}  // namespace orvanel::vuln::api
