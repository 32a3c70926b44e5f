// Urgency beside the advisories: CISA's catalog of known exploited
// vulnerabilities (CVE ids) and FIRST's exploit prediction scores, fetched
// through the egress manager or read from an uploaded file.
//
//   auto ids = vuln::FetchKEV(ctx, http, "orvanel/1.9.0", settings.kev_url);
//   auto scores = vuln::FetchEPSS(ctx, http, agent, settings.epss_url, cves);
//   // scores.scores holds what came before any scores.err
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/egress/manager.h"
#include "internal/json/json.h"

namespace orvanel::vuln {

// One CVE's score: the probability of exploitation and its percentile, both
// 0 to 1, and the date of the scores where known.
struct EPSS {
  double Score = 0;
  double Percentile = 0;
  std::string Date;
};
ORV_JSON_NAMED(EPSS, "vuln.EPSS", F("score", &EPSS::Score), F("percentile", &EPSS::Percentile), F("date", &EPSS::Date, kOmitEmpty))

inline constexpr std::string_view kKEVDefault =
    "https://www.cisa.gov/sites/default/files/feeds/known_exploited_vulnerabilities.json";
inline constexpr std::string_view kEPSSDefault = "https://api.first.org/data/v1/epss";
inline constexpr size_t kKEVLimit = size_t{32} << 20;
inline constexpr size_t kEPSSAnswerLimit = size_t{4} << 20;
inline constexpr size_t kEPSSChunk = 50;

// A body read to a limit; cut when it went on past it.
struct Body {
  std::string text;
  bool cut = false;
};
// Decodes a body as one JSON value; a cut one never decodes, even where the
// part read is valid JSON on its own.
template <typename T>
base::Status decodeBody(const Body& b, T* out) {
  if (b.cut) return base::Fail(json::kErrSyntax, "unexpected end of JSON input");
  return json::Unmarshal(b.text, out);
}

// The body of a successful GET, read to at most limit bytes. Another
// status: "<host> answered <status>".
base::Result<Body> getJSON(const base::Context& ctx, egress::HttpClient& http, std::string_view agent,
                                  std::string_view url, size_t limit);

// The CVE ids of the catalog at url (empty: CISA's feed), in catalog order.
base::Result<std::vector<std::string>> FetchKEV(const base::Context& ctx, egress::HttpClient& http,
                                                std::string_view agent, std::string_view url);
// The catalog's CVE ids; a body that does not decode is a ValidationError.
base::Result<std::vector<std::string>> parseKEV(const Body& body);

struct EPSSFetch {
  std::map<std::string, EPSS> scores;  // what was fetched, also on an error
  std::optional<base::Error> err;
};
// The scores of cves from the API at url (empty: FIRST's), 50 ids a request.
EPSSFetch FetchEPSS(const base::Context& ctx, egress::HttpClient& http, std::string_view agent,
                    std::string_view url, const std::vector<std::string>& cves);

// A score or percentile as read: a finite number from 0 to 1.
std::optional<double> probability(std::string_view text);

}  // namespace orvanel::vuln
