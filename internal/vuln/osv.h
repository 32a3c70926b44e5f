// OSV advisories as this system reads and writes them, the test of one
// affected entry against a version (affected, and the nearest fix) and the
// rating of an advisory's severity from its CVSS vectors, Ubuntu priorities
// and the advisory database's own word.
//
//   vuln::OSV rec;
//   if (auto st = json::Unmarshal(body, &rec); !st) ...
//   for (const auto& a : rec.Affected) {
//     auto hit = a.affects("3.0.15-1~deb12u1");   // {true, "3.0.16-1~deb12u1"}
//   }
//   auto r = vuln::rate(rec, &rec.Affected[0]);   // r.severity, r.vector, r.source, r.score
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::vuln {

// A time the records leave out while it is zero.
struct OSVTime {
  absl::Time t = base::kZeroTime;
  OSVTime() = default;
  OSVTime(absl::Time v) : t(v) {}  // NOLINT: stands for the time itself
  operator absl::Time() const { return t; }  // NOLINT
  bool IsZero() const { return base::IsZeroTime(t); }
};
inline json::Value ToJSON(const OSVTime& s) { return json::ToValue(s.t); }
inline base::Status FromJSON(const json::Value& v, OSVTime* s) { return json::FromValue(v, &s->t); }
inline bool IsEmptyJSON(const OSVTime& s) { return s.IsZero(); }

// One severity entry: a CVSS vector or a priority word under its type
// ("CVSS_V3", "CVSS_V4", "Ubuntu", ...). The text is "score" in JSON.
struct Score {
  std::string Type;
  std::string Vector;
};
ORV_JSON_NAMED(Score, "vuln.Score", F("type", &Score::Type), F("score", &Score::Vector))

struct Reference {
  std::string Type;
  std::string URL;
};
ORV_JSON_NAMED(Reference, "vuln.Reference", F("type", &Reference::Type), F("url", &Reference::URL))

struct Package {
  std::string Ecosystem;
  std::string Name;
  std::string PURL;
};
ORV_JSON_NAMED(Package, "vuln.Package", F("ecosystem", &Package::Ecosystem), F("name", &Package::Name),
         F("purl", &Package::PURL, kOmitEmpty))

struct Event {
  std::string Introduced;
  std::string Fixed;
  std::string LastAffected;
  std::string Limit;
};
ORV_JSON_NAMED(Event, "vuln.Event", F("introduced", &Event::Introduced, kOmitEmpty), F("fixed", &Event::Fixed, kOmitEmpty),
         F("last_affected", &Event::LastAffected, kOmitEmpty), F("limit", &Event::Limit, kOmitEmpty))

struct Range {
  std::string Type;
  std::string Repo;
  std::vector<Event> Events;
};
ORV_JSON_NAMED(Range, "vuln.Range", F("type", &Range::Type), F("repo", &Range::Repo, kOmitEmpty), F("events", &Range::Events))

// The packages and functions an advisory of the ecosystem "Go" names.
struct Imports {
  std::string Path;
  std::vector<std::string> Symbols;
};
ORV_JSON_NAMED(Imports, "vuln.Imports", F("path", &Imports::Path), F("symbols", &Imports::Symbols, kOmitEmpty))

// Whether a version is affected, and the nearest version that fixes it
// (empty when none is known).
struct Verdict {
  bool affected = false;
  std::string fixed;
};

struct Affected {
  vuln::Package Package;
  std::vector<Score> Severity;
  std::vector<Range> Ranges;
  std::vector<std::string> Versions;
  json::Value EcosystemSpecific;  // kept as read

  Verdict affects(std::string_view version) const;
  // The "imports" of "ecosystem_specific"; none when absent or unreadable.
  std::vector<Imports> imports() const;
};
ORV_JSON_NAMED(Affected, "vuln.Affected", F("package", &Affected::Package), F("severity", &Affected::Severity, kOmitEmpty),
         F("ranges", &Affected::Ranges, kOmitEmpty), F("versions", &Affected::Versions, kOmitEmpty),
         F("ecosystem_specific", &Affected::EcosystemSpecific, kOmitEmpty))

struct OSV {
  std::string ID;
  OSVTime Modified;
  OSVTime Published;
  OSVTime Withdrawn;
  std::vector<std::string> Aliases;
  // Debian's records name their CVE here rather than among the aliases.
  std::vector<std::string> Upstream;
  std::string Summary;
  std::string Details;
  std::vector<Score> Severity;
  std::vector<vuln::Affected> Affected;
  std::vector<Reference> References;
  json::Value DatabaseSpecific;  // kept as read

  // The CVE the advisory is about: its ID when that is one, else the first
  // CVE alias, else the first CVE upstream, else the "CVE-" part of an ID
  // such as DEBIAN-CVE-2024-13176; empty when none.
  std::string cve() const;
};
// "modified" is always written, as the record's own time.
ORV_JSON_NAMED(OSV, "vuln.OSV", F("id", &OSV::ID), F("modified", &OSV::Modified), F("published", &OSV::Published, kOmitEmpty),
         F("withdrawn", &OSV::Withdrawn, kOmitEmpty), F("aliases", &OSV::Aliases, kOmitEmpty),
         F("upstream", &OSV::Upstream, kOmitEmpty), F("summary", &OSV::Summary, kOmitEmpty),
         F("details", &OSV::Details, kOmitEmpty), F("severity", &OSV::Severity, kOmitEmpty),
         F("affected", &OSV::Affected, kOmitEmpty), F("references", &OSV::References, kOmitEmpty),
         F("database_specific", &OSV::DatabaseSpecific, kOmitEmpty))

// The version as the OSV API and ranges of the ecosystem write it: "Go" and
// "npm" drop one leading "v".
std::string queryVersion(std::string_view ecosystem, std::string_view version);

// Whether version lies inside the intervals the events describe, and the
// fixed version that ends the interval it is in.
Verdict inRange(std::string_view ecosystem, const std::vector<Event>& events, std::string_view version);

struct Rating {
  std::string severity = "unknown";
  std::string vector;
  std::string source;
  double score = 0;
};
// The severity of an advisory, for the record alone (matched null) or with
// the affected entry that matched.
Rating rate(const OSV& rec, const Affected* matched);
// Whether a record rates by itself, alone or with its first affected entry.
bool rated(const OSV& rec);
// The ids a record without a rating of its own is rated from: its GHSA and
// CVE aliases, then its upstream ids (Debian's name their CVE there).
std::vector<std::string> ratingNames(const OSV& rec);
// The severity word of "database_specific" as a severity name, or empty.
std::string dbSeverity(const OSV& rec);
// The first usable Ubuntu priority of scores as a severity name, or empty.
std::string ubuntuPriority(const std::vector<Score>& scores);

}  // namespace orvanel::vuln
