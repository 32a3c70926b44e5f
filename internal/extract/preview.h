// An unsaved extraction tried on sample events as searches would apply it,
// judged against what the user marked: per event the fields found with their
// byte places and a verdict, per field how often and which values, the
// search-time form explained, and the cost.
//
//   auto c = Prepare(x);                    // validated and compiled
//   auto fields = c->Apply(event);          // name -> {value, start, end}
//   auto r = Preview(samples, &labels, 0, x);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/exec/step.h"
#include "internal/extract/cim.h"
#include "internal/extract/cost.h"
#include "internal/extract/explain.h"
#include "internal/extract/model.h"
#include "internal/ingest/searchtime.h"

namespace orvanel::extract {

inline constexpr size_t kMaxSamples = 1000;

// One field of one event; start and end are byte offsets, -1 when unknown.
struct Value {
  std::string Text;
  int64_t Start = -1, End = -1;
  bool operator==(const Value&) const = default;
};
ORV_JSON(Value, F("value", &Value::Text), F("start", &Value::Start), F("end", &Value::End))

struct Compiled {
  Extraction X;
  std::vector<std::shared_ptr<const re2::RE2>> regexes;
  std::vector<std::pair<std::string, spl::ExprPtr>> calc;  // own field names, ascending
  exec::Env env;
  ingest::SearchTime rules;  // X's search-time form

  std::map<std::string, Value> Apply(std::string_view event) const;
};

base::Result<Compiled> Prepare(const Extraction& x);
// The value's place in the event, behind the path's last key when it is
// quoted there; {-1, -1} when not found.
std::pair<int64_t, int64_t> locate(std::string_view event, std::string_view path, std::string_view value);

struct Example {
  int64_t Event = 0;
  int64_t Start = 0, End = 0;
  bool operator==(const Example&) const = default;
};
ORV_JSON(Example, F("event", &Example::Event), F("start", &Example::Start), F("end", &Example::End))

struct FieldExamples {
  std::string Name;
  std::vector<Example> Examples;
  std::vector<Example> Wrong;
  bool operator==(const FieldExamples&) const = default;
};
ORV_JSON(FieldExamples, F("name", &FieldExamples::Name), F("examples", &FieldExamples::Examples),
         F("wrong", &FieldExamples::Wrong, kOmitEmpty))

struct Labels {
  std::vector<FieldExamples> Fields;
  std::vector<int64_t> Negatives;
  bool operator==(const Labels&) const = default;
};
ORV_JSON(Labels, F("fields", &Labels::Fields, kOmitEmpty), F("negatives", &Labels::Negatives, kOmitEmpty))

struct Hit {
  std::string Field;
  std::string Value;
  int64_t Start = -1, End = -1;
  std::string Status;  // ok, wrong, expected
  bool operator==(const Hit&) const = default;
};
ORV_JSON(Hit, F("field", &Hit::Field), F("value", &Hit::Value), F("start", &Hit::Start), F("end", &Hit::End),
         F("status", &Hit::Status))

struct EventResult {
  std::string Status;  // match, partial, miss, wrong, excluded, unwanted
  std::vector<Hit> Hits;
  bool operator==(const EventResult&) const = default;
};
ORV_JSON(EventResult, F("status", &EventResult::Status), F("hits", &EventResult::Hits))

struct ValueCount {
  std::string Value;
  int64_t Count = 0;
  bool operator==(const ValueCount&) const = default;
};
ORV_JSON(ValueCount, F("value", &ValueCount::Value), F("count", &ValueCount::Count))

struct FieldStat {
  std::string Name;
  std::string CIM;
  int64_t Matched = 0;
  int64_t Empty = 0;
  double Rate = 0;
  int64_t Distinct = 0;
  std::vector<ValueCount> Top;
  bool Numeric = false;
  std::vector<Suggestion> Suggest;
  bool operator==(const FieldStat&) const = default;
};
ORV_JSON(FieldStat, F("name", &FieldStat::Name), F("cim", &FieldStat::CIM, kOmitEmpty),
         F("matched", &FieldStat::Matched), F("empty", &FieldStat::Empty), F("rate", &FieldStat::Rate),
         F("distinct", &FieldStat::Distinct), F("top", &FieldStat::Top), F("numeric", &FieldStat::Numeric, kOmitEmpty),
         F("suggest", &FieldStat::Suggest, kOmitEmpty))

struct PreviewResult {
  std::vector<EventResult> Events;
  std::vector<FieldStat> Fields;
  int64_t Matched = 0;
  int64_t Total = 0;
  std::map<std::string, int64_t> Counts;
  ingest::SearchTime SearchTime;
  std::vector<Explanation> Explain;
  extract::Cost Cost;
};
ORV_JSON(PreviewResult, F("events", &PreviewResult::Events), F("fields", &PreviewResult::Fields),
         F("matched", &PreviewResult::Matched), F("total", &PreviewResult::Total), F("counts", &PreviewResult::Counts),
         F("search_time", &PreviewResult::SearchTime), F("explain", &PreviewResult::Explain, kNullIfEmpty),
         F("cost", &PreviewResult::Cost))

// labels may be null. More than kMaxSamples samples: "at most 1000 sample events".
base::Result<PreviewResult> Preview(const std::vector<std::string>& samples, const Labels* labels,
                                    double events_per_day, const Extraction& x);

}  // namespace orvanel::extract
