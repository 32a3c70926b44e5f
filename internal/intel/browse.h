// Read-only questions about the active build: the indicator browser
// (Indicators: filtered, sorted pages of intel_active with four facets and
// each indicator's matches of the last 30 days), checks of single values
// against the build's dictionaries the way the `ioc` command looks them up
// (Check), and how many stored indicator values each allowlist entry covers
// (AllowEffect). Caller texts enter SQL only as literals.
//
//   IndicatorQuery iq;
//   iq.Types = {"ip"}, iq.Confidence = {"90"}, iq.Indexes = std::vector<std::string>{"*"};
//   auto page = m.Indicators(ctx, iq);           // page->Facets["type"]["ip"]
//   auto v = m.Check(ctx, {"hxxp://evil[.]example/x", "10.1.2.3"});
//   auto [counts, err] = m.AllowEffect(ctx, allowlist);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"
#include "internal/ch/value.h"
#include "internal/intel/manager.h"
#include "internal/json/json.h"

namespace orvanel::intel {

// Checks look at most this many values; pages hold 1 to kMaxPage rows.
inline constexpr size_t kMaxCheck = 100;
inline constexpr int kMaxPage = 500;
inline constexpr int kDefaultPage = 50;

// The argument of Manager::Indicators.
struct IndicatorQuery {
  std::string Text;                      // in value, threat or tags, any case
  std::vector<std::string> Types;        // empty: all
  std::vector<std::string> Feeds;        // listed by one of them; empty: all
  std::vector<std::string> Confidence;   // bands "90", "70", "40", "0"
  std::vector<std::string> Expiry;       // bands "never", "1d", "7d", "30d", "later"
  bool Matched = false;                  // matched in the last 30 days
  std::string Sort;                      // type, confidence, first_seen, last_seen, expires, matches; else value
  bool Desc = false;
  int64_t Offset = 0;                    // negative: 0
  int64_t Limit = 0;                     // outside 1..500: 50
  // The indexes whose sightings the caller may see; absent sees none.
  std::optional<std::vector<std::string>> Indexes;
};

// One indicator of the active build.
struct Row {
  std::string Value, Type;
  std::vector<std::string> Feeds;  // null in JSON when empty
  int64_t Confidence = 0;
  std::string Threat;
  std::vector<std::string> Tags;
  std::string Ref;
  std::optional<base::Time> FirstSeen, LastSeen;
  std::optional<base::Time> Expires;  // absent: never expires
  int64_t Matches = 0;                // last 30 days, caller's indexes
  std::optional<base::Time> LastMatch;
  bool operator==(const Row&) const = default;
};
ORV_JSON(Row, F("value", &Row::Value), F("type", &Row::Type), F("feeds", &Row::Feeds, kNullIfEmpty),
         F("confidence", &Row::Confidence), F("threat", &Row::Threat, kOmitEmpty),
         F("tags", &Row::Tags, kOmitEmpty), F("ref", &Row::Ref, kOmitEmpty),
         F("first_seen", &Row::FirstSeen, kOmitEmpty), F("last_seen", &Row::LastSeen, kOmitEmpty),
         F("expires", &Row::Expires, kOmitEmpty), F("matches", &Row::Matches),
         F("last_match", &Row::LastMatch, kOmitEmpty))

// One page of the browser. Facets always holds "type", "feed", "confidence"
// and "expiry", each leaving its own selection out of its counts.
struct Page {
  int64_t Version = 0;
  int64_t Total = 0;
  std::vector<Row> Rows;
  std::map<std::string, std::map<std::string, int64_t>> Facets;
};
ORV_JSON(Page, F("version", &Page::Version), F("total", &Page::Total), F("rows", &Page::Rows),
         F("facets", &Page::Facets))

// One feed's word on an indicator, from its batch in the active build.
struct Listing {
  std::string Feed, Name;  // Name empty: the feed is gone
  int64_t Confidence = 0;
  std::string Threat;
  std::vector<std::string> Tags;
  std::string Ref;
  std::optional<base::Time> FirstSeen, LastSeen, ValidUntil;
  bool operator==(const Listing&) const = default;
};
ORV_JSON(Listing, F("feed", &Listing::Feed), F("name", &Listing::Name, kOmitEmpty),
         F("confidence", &Listing::Confidence), F("threat", &Listing::Threat, kOmitEmpty),
         F("tags", &Listing::Tags, kOmitEmpty), F("ref", &Listing::Ref, kOmitEmpty),
         F("first_seen", &Listing::FirstSeen, kOmitEmpty), F("last_seen", &Listing::LastSeen, kOmitEmpty),
         F("valid_until", &Listing::ValidUntil, kOmitEmpty))

// The answer of Check for one value. A value Classify does not recognise
// has only Input.
struct Verdict {
  std::string Input;  // trimmed
  std::string Type, Value;
  bool Valid = false;
  std::optional<Row> Match;              // the live indicator it matches
  std::string How;                       // "listed as it is", "inside the listed network ...", ...
  std::optional<intel::Allow> Allowed;   // the first unexpired entry covering it
  std::vector<Listing> Listings;
  std::vector<std::string> Inactive;     // feeds whose batch lists it without a live match
  bool operator==(const Verdict&) const = default;
};
ORV_JSON(Verdict, F("input", &Verdict::Input), F("type", &Verdict::Type, kOmitEmpty),
         F("value", &Verdict::Value, kOmitEmpty), F("valid", &Verdict::Valid),
         F("match", &Verdict::Match, kOmitEmpty), F("how", &Verdict::How, kOmitEmpty),
         F("allowed", &Verdict::Allowed, kOmitEmpty), F("listings", &Verdict::Listings, kOmitEmpty),
         F("inactive", &Verdict::Inactive, kOmitEmpty))

// Cells value, type, feeds, confidence, threat, tags, ref, first seen, last
// seen, expires (Unix seconds), then optionally matches and last match.
Row rowOf(std::span<const ch::Value> cells);

// The first entry of the allowlist that covers the value at now; none when
// no unexpired entry does.
std::optional<intel::Allow> allowedBy(const std::vector<intel::Allow>& allow, std::string_view type,
                                      std::string_view value, base::Time now);

// The band expressions of the browser's filters and facets.
std::string confidenceBand();
std::string expiryBand();

}  // namespace orvanel::intel
