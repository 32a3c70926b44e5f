// The records of the vulnerability checks and the "vulns/" state documents
// that hold them: the settings, the history of runs, the timeline of
// findings, the last report with its findings, the decisions on findings,
// and what the engine knows of its own release line. The manager
// (manager.h) reads and writes them; the views and the routes show them.
//
//   vuln::Settings s = vuln::DefaultSettings();        // every_hours 24, inbox on, ...
//   auto st = s.check();                               // the first rule broken, as a ValidationError
//   for (const vuln::Finding& f : report.Findings) ... // f.Key: "CVE-2024-13176|Debian:12/openssl"
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/vuln/component.h"
#include "internal/vuln/osv.h"

namespace orvanel::vuln {

// The documents of the area.
inline constexpr std::string_view kSettingsDocument = "vulns/settings.json";
inline constexpr std::string_view kReportDocument = "vulns/report.json";
inline constexpr std::string_view kHistoryDocument = "vulns/history.json";
inline constexpr std::string_view kLogDocument = "vulns/log.json";
inline constexpr std::string_view kAdvisoriesDocument = "vulns/advisories.json";
inline constexpr std::string_view kKEVDocument = "vulns/kev.json";
inline constexpr std::string_view kDecisionsDocument = "vulns/decisions.json";
inline constexpr std::string_view kReleaseSBOMDocument = "vulns/release-sbom.json";

inline constexpr size_t kHistoryRuns = 100;
inline constexpr size_t kLogEntries = 2000;

// A time the documents leave out while it is zero.
using Stamp = OSVTime;

struct Settings {
  int64_t EveryHours = 24;
  bool Offline = false;
  std::string OSV;
  bool KEV = false;
  std::string KEVURL;
  bool EPSS = false;
  std::string EPSSURL;
  bool Inbox = true;
  std::string AlertMin = "high";
  std::string Destination;
  int64_t StaleDays = 7;
  Stamp UpdatedAt;
  std::string UpdatedBy;

  // Validates and normalises in place (an empty alert_min becomes "high",
  // stale_days below 1 becomes 7); the first rule broken as a ValidationError.
  base::Status check();
};
ORV_JSON_NAMED(Settings, "vuln.Settings", F("every_hours", &Settings::EveryHours),
               F("offline", &Settings::Offline, kOmitEmpty), F("osv_url", &Settings::OSV, kOmitEmpty),
               F("kev", &Settings::KEV, kOmitEmpty), F("kev_url", &Settings::KEVURL, kOmitEmpty),
               F("epss", &Settings::EPSS, kOmitEmpty), F("epss_url", &Settings::EPSSURL, kOmitEmpty),
               F("inbox", &Settings::Inbox), F("alert_min", &Settings::AlertMin),
               F("destination", &Settings::Destination, kOmitEmpty), F("stale_days", &Settings::StaleDays),
               F("updated_at", &Settings::UpdatedAt, kOmitEmpty), F("updated_by", &Settings::UpdatedBy, kOmitEmpty))

inline Settings DefaultSettings() { return Settings{}; }

// The running or last finished run of this process; in memory only.
struct Progress {
  std::string State;  // "running", "done" or "failed"
  std::string Phase;
  int64_t Done = 0;
  int64_t Total = 0;
  std::string Via;
  std::string By;
  Stamp Started;
  Stamp Finished;
  std::string Error;
  std::string Run;
};
ORV_JSON_NAMED(Progress, "vuln.Progress", F("state", &Progress::State), F("phase", &Progress::Phase),
               F("done", &Progress::Done), F("total", &Progress::Total), F("via", &Progress::Via),
               F("by", &Progress::By, kOmitEmpty), F("started", &Progress::Started),
               F("finished", &Progress::Finished, kOmitEmpty), F("error", &Progress::Error, kOmitEmpty),
               F("run", &Progress::Run, kOmitEmpty))

// One entry of the history.
struct Run {
  std::string ID;
  Stamp At;
  std::string Via;
  std::string By;
  std::string Source;
  bool OK = false;
  std::string Error;
  int64_t MS = 0;
  int64_t Components = 0;
  int64_t Checked = 0;
  int64_t Advisories = 0;
  std::map<std::string, int64_t> Counts;
  std::vector<std::string> New;
  std::vector<std::string> Resolved;
  Stamp AsOf;
  std::vector<std::string> Warnings;
};
ORV_JSON_NAMED(Run, "vuln.Run", F("id", &Run::ID), F("at", &Run::At), F("via", &Run::Via),
               F("by", &Run::By, kOmitEmpty), F("source", &Run::Source), F("ok", &Run::OK),
               F("error", &Run::Error, kOmitEmpty), F("ms", &Run::MS), F("components", &Run::Components),
               F("checked", &Run::Checked), F("advisories", &Run::Advisories),
               F("counts", &Run::Counts, kOmitEmpty), F("new", &Run::New, kOmitEmpty),
               F("resolved", &Run::Resolved, kOmitEmpty), F("as_of", &Run::AsOf, kOmitEmpty),
               F("warnings", &Run::Warnings, kOmitEmpty))

// One entry of the timeline of findings.
struct LogEntry {
  Stamp At;
  std::string Key;
  std::string Action;
  std::string By;
  std::string Text;
};
ORV_JSON_NAMED(LogEntry, "vuln.LogEntry", F("at", &LogEntry::At), F("key", &LogEntry::Key),
               F("action", &LogEntry::Action), F("by", &LogEntry::By, kOmitEmpty),
               F("text", &LogEntry::Text, kOmitEmpty))

// One advisory against one component.
struct Finding {
  std::string Key;
  std::string Advisory;
  std::vector<std::string> Aliases;
  std::string CVE;
  std::string Summary;
  std::string Details;
  vuln::Component Component;
  std::string Fixed;
  std::string Severity = "unknown";
  double Score = 0;
  std::string Vector;
  std::string ScoreSource;
  Stamp Published;
  Stamp Modified;
  std::string Link;
  std::vector<Reference> References;
  std::string Reach = "unknown";
  std::vector<std::string> Symbols;
  std::string Matched;
  bool KEV = false;
  double EPSS = 0;
  double EPSSPercentile = 0;
  std::string EPSSDate;
  Stamp FirstSeen;
  Stamp LastSeen;
  Stamp ResolvedAt;
  int64_t Inbox = 0;
};
ORV_JSON_NAMED(Finding, "vuln.Finding", F("key", &Finding::Key), F("advisory", &Finding::Advisory),
               F("aliases", &Finding::Aliases, kOmitEmpty), F("cve", &Finding::CVE, kOmitEmpty),
               F("summary", &Finding::Summary, kOmitEmpty), F("details", &Finding::Details, kOmitEmpty),
               F("component", &Finding::Component), F("fixed", &Finding::Fixed, kOmitEmpty),
               F("severity", &Finding::Severity), F("score", &Finding::Score, kOmitEmpty),
               F("vector", &Finding::Vector, kOmitEmpty), F("score_source", &Finding::ScoreSource, kOmitEmpty),
               F("published", &Finding::Published, kOmitEmpty), F("modified", &Finding::Modified, kOmitEmpty),
               F("link", &Finding::Link), F("references", &Finding::References, kOmitEmpty),
               F("reach", &Finding::Reach), F("symbols", &Finding::Symbols, kOmitEmpty),
               F("matched", &Finding::Matched), F("kev", &Finding::KEV, kOmitEmpty),
               F("epss", &Finding::EPSS, kOmitEmpty), F("epss_percentile", &Finding::EPSSPercentile, kOmitEmpty),
               F("epss_date", &Finding::EPSSDate, kOmitEmpty), F("first_seen", &Finding::FirstSeen),
               F("last_seen", &Finding::LastSeen), F("resolved_at", &Finding::ResolvedAt, kOmitEmpty),
               F("inbox", &Finding::Inbox, kOmitEmpty))

// The outcome of the last run that reached its report.
struct Report {
  Stamp CheckedAt;
  Stamp AsOf;
  std::string Source;
  std::vector<vuln::Component> Components;
  std::vector<Finding> Findings;
  std::vector<std::string> Warnings;
};
ORV_JSON_NAMED(Report, "vuln.Report", F("checked_at", &Report::CheckedAt, kOmitEmpty),
               F("as_of", &Report::AsOf, kOmitEmpty), F("source", &Report::Source, kOmitEmpty),
               F("components", &Report::Components, kOmitEmpty), F("findings", &Report::Findings, kOmitEmpty),
               F("warnings", &Report::Warnings, kOmitEmpty))

// An administrator's answer to a finding: its risk accepted until a date,
// or mitigated.
struct Decision {
  std::string Key;
  std::string Kind;
  std::string Advisory;
  std::string Component;
  std::string Reason;
  std::string Owner;
  Stamp Expires;
  Stamp Recheck;
  std::string By;
  Stamp At;
  bool Noted = false;
};
ORV_JSON_NAMED(Decision, "vuln.Decision", F("key", &Decision::Key), F("kind", &Decision::Kind),
               F("advisory", &Decision::Advisory), F("component", &Decision::Component),
               F("reason", &Decision::Reason), F("owner", &Decision::Owner),
               F("expires", &Decision::Expires, kOmitEmpty), F("recheck", &Decision::Recheck, kOmitEmpty),
               F("by", &Decision::By), F("at", &Decision::At), F("noted", &Decision::Noted, kOmitEmpty))

// What the engine knows of its own release line; Components is never written.
struct Release {
  std::string Running;
  std::string Latest;
  bool Newer = false;
  bool SBOM = false;
  std::optional<std::vector<vuln::Component>> Components;  // none: that SBOM was not read
  std::string Error;
};
ORV_JSON_NAMED(Release, "vuln.Release", F("running", &Release::Running), F("latest", &Release::Latest, kOmitEmpty),
               F("newer", &Release::Newer), F("sbom", &Release::SBOM), F("error", &Release::Error, kOmitEmpty))

// "vulns/kev.json": the stored catalog.
struct KEVDocument {
  Stamp At;
  std::vector<std::string> IDs;
};
ORV_JSON_NAMED(KEVDocument, "vuln.KEVDocument", F("at", &KEVDocument::At), F("ids", &KEVDocument::IDs))

// "vulns/advisories.json": advisory id to trimmed record.
using Advisories = std::map<std::string, OSV>;

}  // namespace orvanel::vuln
