/*
 * Fetches the catalog of exploited vulnerabilities and the exploit prediction scores, and turns
 * both into checked values. Both fetches go through getJSON, which bounds the body and accepts
 * status 200 only, and then through decodeBody, which refuses a body that was cut. The catalog is
 * one request that succeeds or fails whole. Scores are asked for in chunks, and those read before
 * a failure are kept.
 */
#include "internal/vuln/enrich.h"

#include <charconv>
#include <cmath>

#include "internal/egress/urls/urls.h"
#include "internal/vuln/version.h"

namespace orvanel::vuln {

namespace {

struct KEVEntry {
  std::string cveID;
};
ORV_JSON_NAMED(KEVEntry, "vuln.KEVEntry", F("cveID", &KEVEntry::cveID))

struct KEVCatalog {
  std::vector<KEVEntry> vulnerabilities;
};
ORV_JSON_NAMED(KEVCatalog, "vuln.KEVCatalog", F("vulnerabilities", &KEVCatalog::vulnerabilities))

struct EPSSEntry {
  std::string cve;
  // Both numbers are read as JSON strings, so FetchEPSS has to put them through probability.
  std::string epss;
  std::string percentile;
};
ORV_JSON(EPSSEntry, F("cve", &EPSSEntry::cve), F("epss", &EPSSEntry::epss), F("percentile", &EPSSEntry::percentile))

struct EPSSAnswer {
  std::vector<EPSSEntry> data;
};
ORV_JSON(EPSSAnswer, F("data", &EPSSAnswer::data))

std::string hostOf(std::string_view url) {
  auto u = egress::ParseURL(url);
  return u ? u->HostPort() : egress::Redact(url);
}

}  // namespace

std::optional<double> probability(std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up: "0.97" passes, "0.97x" does not.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  // from_chars also reads "nan" and "inf", so a parsed value still has to be tested.
  if (!std::isfinite(v) || v < 0 || v > 1) return std::nullopt;
  return v;
}

base::Result<Body> getJSON(const base::Context& ctx, egress::HttpClient& http, std::string_view agent,
                                  std::string_view url, size_t limit) {
  egress::Request req;
  req.url = std::string(url);
  req.headers.emplace_back("Accept", "application/json");
  if (!agent.empty()) req.headers.emplace_back("User-Agent", std::string(agent));
  req.max_body = limit;
  auto resp = http.Do(ctx, req);
  if (!resp) return base::Fail(std::move(resp).error());
  if (resp->status != 200) return base::Failf("{} answered {}", hostOf(url), resp->status);
  // A body over the limit is no error here; the flag travels with it and makes decodeBody fail.
  return Body{std::move(resp->body), resp->cut};
}

base::Result<std::vector<std::string>> parseKEV(const Body& body) {
  KEVCatalog cat;
  if (auto st = decodeBody(body, &cat); !st) {
    return base::Fail(invalid("the KEV catalog does not read: {}", st.error().message()));
  }
  std::vector<std::string> out;
  for (auto& e : cat.vulnerabilities) {
    // Entries whose id does not start with "CVE-" are dropped without an error, and the rest keep
    // their order.
    if (e.cveID.starts_with("CVE-")) out.push_back(std::move(e.cveID));
  }
  return out;
}

base::Result<std::vector<std::string>> FetchKEV(const base::Context& ctx, egress::HttpClient& http,
                                                std::string_view agent, std::string_view url) {
  auto body = getJSON(ctx, http, agent, url.empty() ? kKEVDefault : url, kKEVLimit);
  if (!body) return base::Fail(std::move(body).error());
  return parseKEV(*body);
}

EPSSFetch FetchEPSS(const base::Context& ctx, egress::HttpClient& http, std::string_view agent,
                    std::string_view url, const std::vector<std::string>& cves) {
  EPSSFetch out;
  std::string base(url.empty() ? kEPSSDefault : url);
  // With chunks of 50, 120 ids make three requests, of 50, 50 and 20. An empty list makes none and
  // gives an empty result without an error.
  for (size_t at = 0; at < cves.size(); at += kEPSSChunk) {
    std::string ids;
    for (size_t k = at; k < cves.size() && k < at + kEPSSChunk; ++k) {
      if (!ids.empty()) ids += ",";
      ids += cves[k];
    }
    auto body = getJSON(ctx, http, agent, base + "?cve=" + egress::QueryEscape(ids), kEPSSAnswerLimit);
    if (!body) {
      out.err = std::move(body).error();
      // Stops at the first failed request; out.scores still holds the earlier chunks.
      return out;
    }
    EPSSAnswer ans;
    if (auto st = decodeBody(*body, &ans); !st) {
      out.err = st.error().Wrapped("FIRST's EPSS answer does not read");
      return out;
    }
    for (const auto& e : ans.data) {
      auto score = probability(e.epss);
      auto pct = probability(e.percentile);
      // An entry is kept only if both numbers read; one bad entry does not fail the chunk.
      if (score && pct) out.scores[e.cve] = EPSS{*score, *pct, ""};
    }
  }
  return out;
}

}  // namespace orvanel::vuln
