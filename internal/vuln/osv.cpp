/*
 * Judges an advisory against a version and rates its severity. Affected::affects normalises the
 * version with queryVersion, tries the listed versions, then hands comparable ranges to inRange,
 * which sweeps the sorted events for membership and the nearest fix. Rating is separate: rate
 * weighs CVSS vectors, lets an Ubuntu priority override the severity word and falls back to
 * dbSeverity, while ratingNames gives the other ids to rate from. No state is kept between calls,
 * and unusable severity words or imports give empty results.
 */
#include "internal/vuln/osv.h"

#include <algorithm>
#include <cctype>

#include "internal/vuln/version.h"

namespace orvanel::vuln {

namespace {

bool isCVE(std::string_view id) { return id.starts_with("CVE-"); }

std::string osvLower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string OSV::cve() const {
  if (isCVE(ID)) return ID;
  for (const auto& a : Aliases) {
    if (isCVE(a)) return a;
  }
  for (const auto& u : Upstream) {
    if (isCVE(u)) return u;
  }
  // In DEBIAN-CVE-2024-13176 the match is at 6, and at + 1 skips the dash.
  if (size_t at = ID.find("-CVE-"); at != std::string::npos) return ID.substr(at + 1);
  return "";
}

std::string queryVersion(std::string_view ecosystem, std::string_view version) {
  if ((ecosystem == "Go" || ecosystem == "npm") && version.starts_with("v")) version.remove_prefix(1);
  return std::string(version);
}

Verdict inRange(std::string_view ecosystem, const std::vector<Event>& events, std::string_view version) {
  enum Kind { kIntroduced, kFixed, kLastAffected };
  struct Point {
    Kind kind;
    std::string_view at;
  };
  std::vector<Point> points;
  for (const auto& e : events) {
    Point p;
    if (!e.Introduced.empty()) {
      p = {kIntroduced, e.Introduced};
    } else if (!e.Fixed.empty()) {
      p = {kFixed, e.Fixed};
    } else if (!e.LastAffected.empty()) {
      p = {kLastAffected, e.LastAffected};
    } else {
      continue;
    }
    if (p.at == "0") p.at = {};
    points.push_back(p);
  }
  // An empty position means the start of all versions and sorts first without reaching Compare.
  // The stable sort keeps events at one version in listed order.
  std::stable_sort(points.begin(), points.end(), [&](const Point& a, const Point& b) {
    if (a.at.empty() || b.at.empty()) return a.at.empty() && !b.at.empty();
    return Compare(ecosystem, a.at, b.at) < 0;
  });
  Verdict out;
  bool inside = false;
  // With introduced 0, fixed 1.2, introduced 2.0, fixed 2.3, version 2.1 enters at 0, leaves at
  // 1.2, re-enters at 2.0 and takes 2.3 as its fix. Version 1.5 is outside after 1.2, so 2.3 is
  // not recorded for it.
  for (const auto& p : points) {
    switch (p.kind) {
      case kIntroduced:
        if (p.at.empty() || Compare(ecosystem, version, p.at) >= 0) inside = true;
        break;
      case kFixed:
        if (Compare(ecosystem, version, p.at) >= 0) {
          inside = false;
        } else if (inside && out.fixed.empty()) {
          out.fixed = std::string(p.at);
        }
        break;
      case kLastAffected:
        // Strictly greater: the last affected version is itself still affected, whereas a fixed
        // one is not.
        if (Compare(ecosystem, version, p.at) > 0) inside = false;
        break;
    }
  }
  out.affected = inside;
  return out;
}

Verdict Affected::affects(std::string_view version) const {
  const std::string& eco = Package.Ecosystem;
  std::string v = queryVersion(eco, version);
  Verdict out;
  for (const auto& listed : Versions) {
    // A listed v1.2.3 of Go names the same version as 1.2.3.
    if (listed == v || listed == version || queryVersion(eco, listed) == v) out.affected = true;
  }
  for (const auto& r : Ranges) {
    // Other types, such as GIT with its commit hashes, have no version order to compare.
    if (r.Type != "SEMVER" && r.Type != "ECOSYSTEM") continue;
    Verdict in = inRange(eco, r.Events, v);
    if (!in.affected) continue;
    out.affected = true;
    // The lowest fix of all matching ranges wins; a hit from the version list alone leaves it
    // empty.
    if (!in.fixed.empty() && (out.fixed.empty() || Compare(eco, in.fixed, out.fixed) < 0)) out.fixed = in.fixed;
  }
  return out;
}

std::vector<Imports> Affected::imports() const {
  const json::Value* v = EcosystemSpecific.Find("imports");
  if (v == nullptr) return {};
  std::vector<Imports> out;
  if (!json::FromValue(*v, &out)) return {};
  return out;
}

std::string dbSeverity(const OSV& rec) {
  const json::Value* v = rec.DatabaseSpecific.Find("severity");
  if (v == nullptr || !v->is_string()) return "";
  std::string word = osvLower(v->AsString());
  if (word == "critical" || word == "high" || word == "low") return word;
  if (word == "medium" || word == "moderate") return "medium";
  return "";
}

std::string ubuntuPriority(const std::vector<Score>& scores) {
  for (const auto& s : scores) {
    if (s.Type != "Ubuntu") continue;
    std::string word = osvLower(s.Vector);
    if (word == "negligible") word = "low";
    // An unrecognised word does not end the search; the next Ubuntu entry is tried.
    if (word == "critical" || word == "high" || word == "medium" || word == "low") return word;
  }
  return "";
}

Rating rate(const OSV& rec, const Affected* matched) {
  std::vector<Score> scores = rec.Severity;
  if (matched != nullptr) scores.insert(scores.end(), matched->Severity.begin(), matched->Severity.end());
  Rating out;
  double best = 0;
  for (const auto& s : scores) {
    if (s.Type == "CVSS_V3") {
      CVSSScore c = CVSS3(s.Vector);
      // On equal scores the later vector wins, so the matched entry's replaces the record's.
      if (!c.ok || c.score < best) continue;
      best = c.score;
      out.score = c.score;
      out.severity = std::string(SeverityOf(c.score));
      out.vector = s.Vector;
      std::string source = s.Vector.substr(0, s.Vector.find('/'));
      if (size_t colon = source.find(':'); colon != std::string::npos) source[colon] = ' ';
      out.source = source;
    } else if (s.Type == "CVSS_V4" && out.vector.empty()) {
      out.vector = s.Vector;
    }
  }
  if (std::string u = ubuntuPriority(scores); !u.empty()) {
    // Only the word is replaced: a CVSS score, vector and source found above stay.
    out.severity = u;
    if (best == 0) out.source = "Ubuntu priority";
  } else if (best > 0) {
    // the CVSS rating stands
  } else if (std::string db = dbSeverity(rec); !db.empty()) {
    out.severity = db;
    out.source = "advisory database";
  } else {
    out.severity = "unknown";
  }
  return out;
}

bool rated(const OSV& rec) {
  if (rate(rec, nullptr).severity != "unknown") return true;
  return !rec.Affected.empty() && rate(rec, &rec.Affected[0]).severity != "unknown";
}

std::vector<std::string> ratingNames(const OSV& rec) {
  std::vector<std::string> out;
  for (const auto& a : rec.Aliases) {
    if (a.starts_with("GHSA-") || isCVE(a)) out.push_back(a);
  }
  out.insert(out.end(), rec.Upstream.begin(), rec.Upstream.end());
  return out;
}

}  // namespace orvanel::vuln
