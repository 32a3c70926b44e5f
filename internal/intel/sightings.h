// Sightings: the matches the threat-intel detection found, one row of
// `intel_sightings` per firing and key (indicator, field, entity, index,
// sourcetype, host), and the reads of them: the match overview of the last
// hours, each feed's matches per day, and where one indicator matched in the
// last 30 days. Every read is limited to the caller's indexes: absent sees
// nothing. Every read sums `count`, as one key may have rows of many firings.
//
//   auto s = intel::SightingsOf(result_rows, run_time, "intel-match", entity_of);
//   ORV_CHECK(m.Record(ctx, s));
//   auto o = m.MatchOverview(ctx, 24, std::vector<std::string>{"*"});
//   auto seen = m.SeenOf(ctx, "198.51.100.7", std::vector<std::string>{"fw"});
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::intel {

// Sightings are read over these windows and lists are cut to these lengths.
inline constexpr int kSeenDays = 30;
inline constexpr int kTopN = 10;
inline constexpr int kSeenTop = 20;
// Longer periods are cut to these: sightings live 180 days, and a day list is
// allocated per feed.
inline constexpr int64_t kMaxHours = 24 * 3660;
inline constexpr int64_t kMaxDays = 3660;

// One row of intel_sightings; also an indicator's latest sightings.
struct Sighting {
  base::Time Time = base::kZeroTime;  // the detection run's time
  std::string Indicator, Type, Field, Entity, Index, Sourcetype, Host;
  std::string Feeds;  // comma-joined ids
  int64_t Confidence = 0;
  int64_t Count = 0;
  base::Time First = base::kZeroTime, Last = base::kZeroTime;
  int64_t Item = 0;  // the inbox item; 0 when none
  std::string Rule;
  bool operator==(const Sighting&) const = default;
};
ORV_JSON(Sighting, F("time", &Sighting::Time), F("indicator", &Sighting::Indicator), F("type", &Sighting::Type),
         F("field", &Sighting::Field), F("entity", &Sighting::Entity), F("index", &Sighting::Index),
         F("sourcetype", &Sighting::Sourcetype), F("host", &Sighting::Host), F("feeds", &Sighting::Feeds),
         F("confidence", &Sighting::Confidence), F("count", &Sighting::Count), F("first", &Sighting::First),
         F("last", &Sighting::Last), F("item", &Sighting::Item, kOmitEmpty), F("rule", &Sighting::Rule, kOmitEmpty))

// One time bucket (its start) of matches.
struct Point {
  base::Time Time = base::kZeroTime;
  int64_t Count = 0;
  std::map<std::string, int64_t> ByType;
  bool operator==(const Point&) const = default;
};
ORV_JSON(Point, F("t", &Point::Time), F("n", &Point::Count), F("by_type", &Point::ByType, kOmitEmpty))

struct TopIndicator {
  std::string Indicator, Type;
  std::vector<std::string> Feeds;  // of its latest sighting; null in JSON when none
  int64_t Confidence = 0;
  int64_t Matches = 0, Entities = 0;
  base::Time Last = base::kZeroTime;
  bool operator==(const TopIndicator&) const = default;
};
ORV_JSON(TopIndicator, F("indicator", &TopIndicator::Indicator), F("type", &TopIndicator::Type),
         F("feeds", &TopIndicator::Feeds, kNullIfEmpty), F("confidence", &TopIndicator::Confidence),
         F("matches", &TopIndicator::Matches), F("entities", &TopIndicator::Entities),
         F("last", &TopIndicator::Last))

struct TopEntity {
  std::string Entity;
  int64_t Matches = 0, Indicators = 0;
  base::Time Last = base::kZeroTime;
  int64_t Item = 0;  // of its latest sighting
  bool operator==(const TopEntity&) const = default;
};
ORV_JSON(TopEntity, F("entity", &TopEntity::Entity), F("matches", &TopEntity::Matches),
         F("indicators", &TopEntity::Indicators), F("last", &TopEntity::Last),
         F("item", &TopEntity::Item, kOmitEmpty))

// The match overview of the last Hours; lists [] and maps {} when nothing
// matched.
struct Overview {
  int64_t Hours = 0;
  int64_t Step = 0;  // bucket width in seconds
  std::vector<Point> Series;
  int64_t Matches = 0, Previous = 0;
  int64_t Indicators = 0, Entities = 0;
  std::optional<base::Time> LastMatch;
  std::vector<TopIndicator> Top;
  std::vector<intel::TopEntity> TopEntity;
  std::map<std::string, int64_t> ByFeed, ByType;
  bool operator==(const Overview&) const = default;
};
ORV_JSON(Overview, F("hours", &Overview::Hours), F("step_s", &Overview::Step), F("series", &Overview::Series),
         F("matches", &Overview::Matches), F("previous", &Overview::Previous),
         F("indicators", &Overview::Indicators), F("entities", &Overview::Entities),
         F("last_match", &Overview::LastMatch, kOmitEmpty), F("top_indicators", &Overview::Top),
         F("top_entities", &Overview::TopEntity), F("by_feed", &Overview::ByFeed), F("by_type", &Overview::ByType))

// Where one indicator matched in the last 30 days. Total is every match of
// it, not only those of the 20 entities listed.
struct Seen {
  int64_t Total = 0;
  std::vector<TopEntity> Entities;
  std::map<std::string, int64_t> ByIndex, ByField;
  std::vector<Point> Days;
  std::vector<Sighting> Latest;
  bool operator==(const Seen&) const = default;
};
ORV_JSON(Seen, F("total", &Seen::Total), F("entities", &Seen::Entities), F("by_index", &Seen::ByIndex),
         F("by_field", &Seen::ByField), F("days", &Seen::Days), F("latest", &Seen::Latest))

// A result row of the detection's firing: field name to value.
using ResultRow = std::map<std::string, json::Value>;
// A row's entity text and inbox item id.
using EntityFn = std::function<std::pair<std::string, int64_t>(const ResultRow&)>;

// The firing's rows as sightings, one per key in the order keys first
// appear; rows without "ioc_value" are skipped. now is the run's time.
// only, when not empty, holds one flag a row: the rows i with only[i].
std::vector<Sighting> SightingsOf(const std::vector<ResultRow>& rows, base::Time now, std::string_view rule,
                                  const EntityFn& entity, const std::vector<bool>& only = {});
// A cell's event time: a text in RFC 3339 or "2006-01-02 15:04:05[.fff]"
// (UTC), or float Unix seconds; the zero time otherwise.
base::Time eventTime(const json::Value& v);
// The condition on `index` for the indexes a caller may see: "0" for none,
// "1" for every index.
std::string sightingsCondition(const std::optional<std::vector<std::string>>& indexes);

}  // namespace orvanel::intel
