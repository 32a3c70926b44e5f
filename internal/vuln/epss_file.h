// The scores of an uploaded EPSS file, kept as the state document
// "vulns/epss.json" for the CVEs the stored advisories name, and read back
// for check runs that get no scores from the API.
//
//   auto kept = vuln::keepEPSS(store, now, "epss.csv.gz", advisories, parsed);
//   auto scores = vuln::storedEPSS(store);   // each dated with the file's day
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include <absl/time/time.h>

#include "internal/base/text.h"
#include "internal/json/json.h"
#include "internal/state/store.h"
#include "internal/vuln/advisory_file.h"

namespace orvanel::vuln {

inline constexpr std::string_view kEPSSDocument = "vulns/epss.json";

struct epssFile {
  absl::Time At = base::kZeroTime;
  std::string Model;
  std::string Name;
  std::map<std::string, EPSS> Scores;
};
ORV_JSON_NAMED(epssFile, "vuln.epssFile", F("at", &epssFile::At), F("model", &epssFile::Model, kOmitEmpty),
               F("name", &epssFile::Name), F("scores", &epssFile::Scores))

// Writes "vulns/epss.json" with the scores of parsed for the advisories'
// CVEs (epssNames), over whatever is there; gives how many were kept.
base::Result<int64_t> keepEPSS(state::Store& store, absl::Time now, std::string_view name,
                               const std::map<std::string, OSV>& advisories, const Parsed& parsed);
// The CVE of each advisory (OSV::cve, the key findings look scores up by):
// the CVEs keepEPSS keeps scores for.
std::set<std::string, std::less<>> epssNames(const std::map<std::string, OSV>& advisories);
// The kept scores dated with the file's day; none when there is no such
// document or it does not read.
std::map<std::string, EPSS> storedEPSS(state::Store& store);

}  // namespace orvanel::vuln
