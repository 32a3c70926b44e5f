/*
 * Derives what readers see from data passed in, with the time as an argument, so the same input
 * gives the same answer. For a finding, Views works out the status from its decision, then the
 * patch from the newest release, then the paragraph, which ends with the patch's text and so must
 * come last. Summarize and Filter::Apply work on those finished views and compute no status or
 * patch of their own. CheckState stands apart: it reads the report's dates, the run history and
 * the settings, and looks at no finding.
 */
#include "internal/vuln/view.h"

#include <algorithm>

#include <absl/strings/ascii.h>
#include <absl/strings/match.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/vuln/match.h"
#include "internal/vuln/version.h"

namespace orvanel::vuln {

namespace {

// Exact, case-sensitive match; an empty list holds nothing, so callers that mean "no restriction"
// must test for empty first.
bool holds(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string joinFirst(const std::vector<std::string>& v, size_t n) {
  std::string out;
  for (size_t i = 0; i < v.size() && i < n; ++i) out += (i ? ", " : "") + v[i];
  return out;
}

}  // namespace

// The finding is written as the base object and the derived members are added to it, so their
// names must not collide with the finding's own. "decision" and "returned" are left out when unset
// or false.
json::Value ToJSON(const View& v) {
  json::Value out = json::ToValue(v.Finding);
  out.Set("status", json::Value(v.Status));
  if (v.Decision) out.Set("decision", json::ToValue(*v.Decision));
  out.Set("plain", json::Value(v.Plain));
  out.Set("patch", json::ToValue(v.Patch));
  if (v.Returned) out.Set("returned", json::Value(true));
  return out;
}

// Reads the finding from the same top-level object that holds the derived members. A missing
// derived member leaves the field in *out as it was, so pass a fresh View.
base::Status FromJSON(const json::Value& v, View* out) {
  ORV_CHECK(json::FromValue(v, &out->Finding));
  if (const json::Value* s = v.Find("status")) ORV_CHECK(json::FromValue(*s, &out->Status));
  // A null decision is read like a missing one. The optional is filled before the read because the
  // reader needs an existing Decision to write into.
  if (const json::Value* d = v.Find("decision"); d != nullptr && !d->is_null()) {
    out->Decision.emplace();
    ORV_CHECK(json::FromValue(*d, &*out->Decision));
  }
  if (const json::Value* p = v.Find("plain")) ORV_CHECK(json::FromValue(*p, &out->Plain));
  if (const json::Value* p = v.Find("patch")) ORV_CHECK(json::FromValue(*p, &out->Patch));
  if (const json::Value* r = v.Find("returned")) ORV_CHECK(json::FromValue(*r, &out->Returned));
  return base::kOk;
}

// A mitigation due for another look counts as work to do, just like a finding with no decision.
bool Unaddressed(std::string_view status) { return status == "open" || status == "recheck"; }

bool CanRun(std::string_view reach) { return reach == "called" || reach == "linked" || reach == "package"; }

std::string partLabel(const Component& c) {
  if (c.Part == "engine") {
    // A library used by the engine and at least one more user gets the joint label: {"engine",
    // "agent linux/amd64"} names both, {"engine"} just the engine.
    if (holds(c.UsedBy, "engine") && c.UsedBy.size() > 1) return "the engine and the collection agents";
    return "the engine";
  }
  if (c.Part == "ui") return "the web interface";
  if (c.Part == "agent") return "the collection agents";
  if (c.Part == "clickhouse") return "ClickHouse";
  if (c.Part == "vector") return "Vector";
  if (c.Part == "os") return "the host's operating system";
  return "";
}

std::string lowerFirst(std::string_view s) {
  std::string out(s);
  // A capital followed by another capital is taken for an acronym: "Heap overflow" becomes "heap
  // overflow", "ASN.1 parser" stays. The test is ASCII and by byte, so a word that starts with a
  // multi-byte letter is returned unchanged, as is a single character.
  if (out.size() >= 2 && absl::ascii_isupper(static_cast<unsigned char>(out[0])) &&
      !absl::ascii_isupper(static_cast<unsigned char>(out[1]))) {
    out[0] = absl::ascii_tolower(static_cast<unsigned char>(out[0]));
  }
  return out;
}

// The order of the tests sets precedence: a resolved finding is "fixed" whatever was decided about
// it. A null decision, or one of a kind not handled here, leaves the finding "open".
FindingStatus StatusOf(const Finding& f, const Decision* d, absl::Time now) {
  if (!f.ResolvedAt.IsZero()) return {"fixed"};
  if (d == nullptr) return {"open"};
  if (d->Kind == "accept") {
    // The acceptance ends at the expiry instant itself, since the comparison is strict. From then
    // on the finding is open again and flagged as returned, which tells it apart from one that was
    // never accepted.
    if (now < d->Expires.t) return {"accepted"};
    return {"open", true};
  }
  if (d->Kind == "mitigate") {
    // A mitigation without a recheck time holds with no end; with one, it turns to "recheck" at
    // that instant.
    if (d->Recheck.IsZero() || now < d->Recheck.t) return {"mitigated"};
    return {"recheck"};
  }
  return {"open"};
}

// The release may be null, which is handled like no newer release. Cases run from the most
// specific source of a fix to the most general, and the first that applies returns.
Patch PatchFor(const Release* release, const Finding& f) {
  const Component& c = f.Component;
  const std::string& fixed = f.Fixed;
  // Operating system packages are settled before the release is looked at, because their fix comes
  // from the distribution and not from an Orvanel upgrade.
  if (c.Part == "os") {
    // The installed package can be named differently from the component, as libssl3 is for
    // openssl, and apt needs the package name.
    const std::string& pkg = c.Package.empty() ? c.Name : c.Package;
    std::string command = "sudo apt-get update && sudo apt-get install --only-upgrade " + pkg;
    if (!fixed.empty()) {
      return {"package",
              fmt::format("Fixed in {} {} from the distribution: update the package on each host.", pkg, fixed), "",
              command};
    }
    return {"none",
            "The distribution has published no fixed version yet. Its package updates bring the fix when it does.",
            "", command};
  }
  std::string label = c.Display();
  // A GIT component goes on without a named fix, because the version a newer release carries can
  // still be compared with the present one below.
  if (fixed.empty() && c.Ecosystem != "GIT") return {"none", "The advisory names no fixed version yet.", "", ""};
  std::string suffix = fixed.empty() ? "" : fmt::format(" (fixed upstream in {})", fixed);
  if (release != nullptr && release->Newer && !release->Latest.empty()) {
    const std::string& latest = release->Latest;
    // Components that are unset mean the SBOM was not read; a list that is set but empty means it
    // was read and carries nothing, which leads to "no longer carries" below.
    if (!release->Components) {
      return {"release",
              fmt::format("Orvanel {} is out{}; its SBOM was not read, so whether it carries the fix is not known. "
                          "Its notes say.",
                          latest, suffix),
              latest, ""};
    }
    const Component* next = nullptr;
    for (const auto& rc : *release->Components) {
      // The ecosystem must match as well as the name, since version order is defined per
      // ecosystem. The first match is used.
      if (rc.Ecosystem == c.Ecosystem && samePackage(rc.Name, c.Name)) {
        next = &rc;
        break;
      }
    }
    if (next == nullptr) {
      return {"upgrade", fmt::format("Orvanel {} no longer carries {}. Upgrade from the Upgrade page.", latest, label),
              latest, "sudo orvanel upgrade"};
    }
    const std::string& v = next->Version;
    // With a named fix the carried version must be at or above it: for a fix in 3.11.3-1, 3.11.3-1
    // passes and 3.11.2-2 does not. Without one, which happens just for GIT, any version other
    // than the present one is taken as carrying the fix.
    bool has = fixed.empty() ? v != c.Version : Compare(c.Ecosystem, v, fixed) >= 0;
    if (has) {
      return {"upgrade",
              fmt::format("Orvanel {} carries {} {}, which has the fix. Upgrade from the Upgrade page.", latest, label,
                          v),
              latest, "sudo orvanel upgrade"};
    }
    return {"wait",
            fmt::format("Orvanel {}, the newest release, still carries {} {}{}. The fix comes in a later release.",
                        latest, label, v, suffix),
            latest, ""};
  }
  // Reached when there is no newer release to compare with, so the text can promise no version.
  if (c.Part == "clickhouse" || c.Part == "vector") {
    return {"wait",
            fmt::format("{} is pinned by the Orvanel release{}; the fix arrives with a Orvanel release that pins a "
                        "fixed version.",
                        label, suffix),
            "", ""};
  }
  return {"wait",
          fmt::format("No Orvanel release carries the fix yet{}. It ships in the next release that does.", suffix), "",
          ""};
}

std::string Plain(const Finding& f, const Patch& p) {
  const Component& c = f.Component;
  std::string_view version = c.Version;
  // Drops the prefix from the text alone, "v1.2.13" to "1.2.13"; the view points into the finding,
  // which outlives this call.
  if (version.starts_with("v")) version.remove_prefix(1);
  std::string out = fmt::format("{} {}, part of {}, is affected by {}", c.Display(), version, partLabel(c), f.Advisory);
  if (!f.CVE.empty() && f.CVE != f.Advisory) out += fmt::format(" ({})", f.CVE);
  // Trimming comes first so that a summary of blanks adds nothing. One final full stop is removed
  // because the sentence is closed with its own just after.
  if (std::string summary(base::TrimSpace(f.Summary)); !summary.empty()) {
    summary = lowerFirst(summary);
    if (summary.ends_with(".")) summary.pop_back();
    out += ": " + summary;
  }
  out += ". ";
  // A numeric score wins over the word rating. A score of zero means there is none, and then
  // "unknown" has to be caught before the last branch, which names a source.
  if (f.Score > 0) {
    out += fmt::format("It is rated {}, {:.1f} out of 10 on {}. ", f.Severity, f.Score, f.ScoreSource);
  } else if (f.Severity == "unknown") {
    out += "No database rates its severity. ";
  } else {
    out += fmt::format("It is rated {} by {}. ", f.Severity, f.ScoreSource);
  }
  if (f.KEV) out += "CISA lists it as exploited in the wild, so treat it first. ";
  // EPSS is a fraction, so 0.971 is shown as 97.1%; zero is treated as no value.
  if (f.EPSS > 0) {
    out += fmt::format("FIRST puts the chance of exploitation in the next 30 days at {:.1f}%. ", f.EPSS * 100);
  }
  // Three names at most keep the sentence readable. A reach that matches none of the branches
  // below adds no sentence.
  std::string syms = joinFirst(f.Symbols, 3);
  if (f.Reach == "called") {
    out += fmt::format(
        "Orvanel's code calls the vulnerable code ({}): the call graph recorded when this release was built reaches "
        "it, so treat it as exploitable. ",
        syms);
  } else if (f.Reach == "linked") {
    out += fmt::format("The vulnerable code ({}) is in the binary, so it can be reached. ", syms);
  } else if (f.Reach == "package") {
    out += fmt::format(
        "The package with the vulnerable code ({}) is in the binary; its vulnerable functions were not found by "
        "name, which can mean the compiler inlined them, so treat the code as reachable. ",
        syms);
  } else if (f.Reach == "not-called") {
    out += "Nothing in Orvanel's code calls the vulnerable functions: the call graph recorded when this release was "
           "built does not reach them, though the module still ships until it is upgraded. ";
  } else if (f.Reach == "not-linked") {
    out += "None of the vulnerable functions is in the binary, so Orvanel most likely never runs that code; it still "
           "ships the module until it is upgraded. ";
  }
  out += p.Text;
  // The sentences above end in a space for the next one to follow; the trim removes it when the
  // patch has no text.
  return std::string(base::TrimSpace(out));
}

// Gives one view per finding in the report's order. Decisions are matched by the finding's key;
// one that matches no finding is ignored.
std::vector<View> Views(const std::map<std::string, Decision>& decisions, const Release* release, absl::Time now,
                        const Report& report) {
  std::vector<View> out;
  out.reserve(report.Findings.size());
  for (const auto& f : report.Findings) {
    View v;
    v.Finding = f;
    const Decision* d = nullptr;
    // The decision is attached even when it has expired or the finding is fixed, so a reader can
    // still see it; the status alone says whether it counts.
    if (auto it = decisions.find(f.Key); it != decisions.end()) {
      v.Decision = it->second;
      d = &it->second;
    }
    FindingStatus st = StatusOf(f, d, now);
    v.Status = std::move(st.status);
    v.Returned = st.returned;
    v.Patch = PatchFor(release, f);
    v.Plain = Plain(f, v.Patch);
    out.push_back(std::move(v));
  }
  return out;
}

Summary Summarize(const std::vector<View>& views) {
  Summary s;
  // Seeds the known severities with zero so that they show up in the result even when nothing is
  // open.
  for (auto sev : kSeverities) s.Open[std::string(sev)] = 0;
  // Both point into the caller's views and are copied out at the end, so the views must not change
  // during the loop.
  const View* oldest = nullptr;
  const Decision* next = nullptr;
  for (const auto& v : views) {
    if (v.Status == "fixed") {
      ++s.Fixed;
      continue;
    }
    if (v.Status == "recheck") {
      ++s.Recheck;
    } else if (v.Status == "accepted") {
      ++s.Accepted;
      // Keeps the earliest expiry among acceptances still in force; on a tie the first one stays.
      if (v.Decision && (next == nullptr || v.Decision->Expires.t < next->Expires.t)) next = &*v.Decision;
    } else if (v.Status == "mitigated") {
      ++s.Mitigated;
    }
    // Accepted and mitigated views stop here. A "recheck" view goes on, so it is counted both in
    // Recheck and in Unaddressed.
    if (!Unaddressed(v.Status)) continue;
    const Finding& f = v.Finding;
    ++s.Open[f.Severity];
    ++s.Unaddressed;
    ++s.ByPart[f.Component.Part];
    if (CanRun(f.Reach)) ++s.Linked;
    if (f.KEV) ++s.KEV;
    if (v.Patch.Kind == "upgrade" || v.Patch.Kind == "package") ++s.Patchable;
    if (oldest == nullptr || f.FirstSeen.t < oldest->Finding.FirstSeen.t) oldest = &v;
  }
  if (oldest != nullptr) s.Oldest = *oldest;
  if (next != nullptr) s.NextExpiry = *next;
  return s;
}

// Expects the runs newest first, since the front one is taken as the last try.
Check CheckState(const std::vector<Run>& runs, absl::Time now, const Report& report, const Settings& settings) {
  Check c;
  c.At = report.CheckedAt;
  c.AsOf = report.AsOf;
  c.Source = report.Source;
  c.Warnings = report.Warnings;
  c.Offline = settings.Offline;
  const bool scheduled = settings.EveryHours > 0 && !settings.Offline;
  if (!runs.empty()) {
    const Run& last = runs.front();
    c.LastTry = last.At;
    if (!last.OK) c.Error = last.Error;
    // The next check counts from the last try whether or not it worked: a failure at hour 30 with
    // a 24-hour interval gives hour 54.
    if (scheduled) c.Next = last.At.t + absl::Hours(settings.EveryHours);
  } else if (scheduled && !settings.UpdatedAt.IsZero()) {
    c.Next = now;
  }
  // A failed run without an error text still counts as failed.
  const bool failed = !runs.empty() && !runs.front().OK;
  // Age is measured from the date of the advisories when known, because an uploaded file can be
  // much older than the check that read it.
  absl::Time t = report.AsOf.IsZero() ? report.CheckedAt.t : report.AsOf.t;
  if (report.CheckedAt.IsZero()) {
    if (failed) {
      c.State = "failed";
      c.Text = "Not checked: the last check failed, so nothing is known about this platform's vulnerabilities.";
    } else {
      c.State = "never";
      c.Text = "Not checked yet: nothing is known about this platform's vulnerabilities until a check runs or an "
               "advisory file is uploaded.";
    }
  } else if (failed) {
    // Failure is tested before age, so old findings after a failed run say "failed" and not
    // "stale".
    c.State = "failed";
    c.Text = fmt::format("The last check failed; the findings below are from {} and may be out of date.", day(t));
  } else if (now - t > absl::Hours(24 * settings.StaleDays)) {
    c.State = "stale";
    c.Text = fmt::format("The advisories are from {}, more than {} days ago; newer advisories are not counted.", day(t),
                         settings.StaleDays);
  } else {
    c.State = "current";
    c.Text = report.Source == "upload"
                 ? fmt::format("Checked against an uploaded file with advisories as of {}", day(t))
                 : "Checked " + day(report.CheckedAt);
  }
  return c;
}

// A view must pass every member that is set, and matches a list when it equals one of its entries.
// The input is left as it is; the result holds copies.
std::vector<View> Filter::Apply(const std::vector<View>& views) const {
  std::string q = absl::AsciiStrToLower(std::string(base::TrimSpace(Q)));
  std::vector<View> out;
  for (const auto& v : views) {
    const Finding& f = v.Finding;
    if (!Severities.empty() && !holds(Severities, f.Severity)) continue;
    if (!Statuses.empty() && !holds(Statuses, v.Status)) continue;
    if (!Parts.empty() && !holds(Parts, f.Component.Part)) continue;
    if (!Reach.empty() && !(Reach == "can-run" ? CanRun(f.Reach) : Reach == f.Reach)) continue;
    if (KEV && !f.KEV) continue;
    if (!q.empty()) {
      // Joining the fields with spaces lets one query run across two of them, such as a name
      // followed by its version.
      std::string text = f.Advisory + " " + f.CVE + " " + f.Summary + " " + f.Component.Name + " " +
                         f.Component.Display() + " " + f.Component.Version;
      for (const auto& a : f.Aliases) text += " " + a;
      absl::AsciiStrToLower(&text);
      if (text.find(q) == std::string::npos) continue;
    }
    out.push_back(v);
  }
  // A smaller rank sorts first. Views equal in rank, score and first-seen time keep their incoming
  // order.
  std::stable_sort(out.begin(), out.end(), [](const View& a, const View& b) {
    int ra = SeverityRank(a.Finding.Severity), rb = SeverityRank(b.Finding.Severity);
    if (ra != rb) return ra < rb;
    if (a.Finding.Score != b.Finding.Score) return a.Finding.Score > b.Finding.Score;
    return a.Finding.FirstSeen.t < b.Finding.FirstSeen.t;
  });
  return out;
}

}  // namespace orvanel::vuln
