// Unusual activity rules: what is usual for each entity a search names, learnt
// as a model and flagged by an alert search. A rule is a value; everything here
// derives texts and records from it and reads no store and no database.
//
//   baseline::Rule r{.Title = "Failed sign-ins", .Query = "index=auth action=failure", .By = {"user"}};
//   if (auto st = baseline::Validate(r); !st) ...          // 400 with the sentence
//   std::string summary = baseline::SummaryQuery(r);        // what a build stores
//   saved::Search alert = baseline::Search(r, nullptr);     // what flags entities
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/chsql/builder.h"
#include "internal/json/json.h"
#include "internal/saved/model.h"
#include "internal/spl/commands.h"

namespace orvanel::baseline {

// The kind of every ValidationError: bad input, answered with 400.
inline constexpr base::Kind kErrInvalid{"baseline_invalid", "the Unusual activity alert is not valid",
                                        base::Category::kValidation};

// One sentence saying what is wrong with a rule; the error's message is Msg.
struct ValidationError : base::Detail {
  std::string Msg;
  const std::string& Error() const { return Msg; }
};

// An error of kind kErrInvalid carrying a ValidationError.
base::Error Invalid(std::string msg);
// The ValidationError inside err (also when wrapped), or null.
const ValidationError* AsValidationError(const base::Error& err);

// The character that joins the values of an entity key.
inline constexpr char kKeySep = '\x1f';
inline constexpr std::string_view kSearchPrefix = "baseline-";
inline constexpr std::string_view kModelTable = "baseline_model";
inline constexpr std::string_view kValuesTable = "baseline_values";
// One row per entity of a band build, so the entity page reads no model rows.
inline constexpr std::string_view kEntityTable = "baseline_entities";

struct Suppression {
  std::string Entity;
  std::string Label;
  std::string Note;
  std::string By;
  absl::Time At = base::kZeroTime;
  std::optional<absl::Time> Until;  // none: without end

  // In force at t: no end, or t before the end.
  bool InForce(absl::Time t) const { return !Until || t < *Until; }
};
ORV_JSON(Suppression, F("entity", &Suppression::Entity), F("label", &Suppression::Label),
         F("note", &Suppression::Note, kOmitEmpty), F("by", &Suppression::By, kOmitEmpty),
         F("at", &Suppression::At), F("until", &Suppression::Until, kOmitEmpty))

struct Reset {
  std::string Entity;
  std::string Label;
  std::string By;
  absl::Time At = base::kZeroTime;
};
ORV_JSON(Reset, F("entity", &Reset::Entity), F("label", &Reset::Label), F("by", &Reset::By, kOmitEmpty),
         F("at", &Reset::At))

struct BuildRecord {
  int64_t Build = 0;
  absl::Time At = base::kZeroTime;
  std::string By;
  absl::Time HistoryStart = base::kZeroTime;
  absl::Time BuildEnd = base::kZeroTime;
  int64_t Rows = 0;
  int64_t Entities = 0;
  int64_t Seen = 0;
  double TookMS = 0;
  std::string Error;
  // Data nodes whose model tables the build could not make ("name: why"):
  // a search there makes them.
  std::vector<std::string> Left;
};
ORV_JSON(BuildRecord, F("build", &BuildRecord::Build), F("at", &BuildRecord::At),
         F("by", &BuildRecord::By, kOmitEmpty), F("history_start", &BuildRecord::HistoryStart),
         F("build_end", &BuildRecord::BuildEnd), F("rows", &BuildRecord::Rows),
         F("entities", &BuildRecord::Entities), F("seen", &BuildRecord::Seen), F("took_ms", &BuildRecord::TookMS),
         F("error", &BuildRecord::Error, kOmitEmpty), F("left_out", &BuildRecord::Left, kOmitEmpty))

// The state of a rule's model, written by builds.
struct Status {
  int64_t Build = 0;
  int64_t Prev = 0;
  int64_t Next = 0;
  std::string Shape;
  std::optional<absl::Time> BuiltAt;
  std::string BuiltBy;
  std::optional<absl::Time> HistoryStart;
  std::optional<absl::Time> BuildEnd;
  int64_t Rows = 0;
  int64_t Entities = 0;
  int64_t Seen = 0;
  int64_t Bytes = 0;
  double TookMS = 0;
  std::string Error;
  std::optional<absl::Time> ErrorAt;
  std::vector<BuildRecord> Builds;  // newest first, at most 30
  // The build's entity rows were written whole; builds from before them, or
  // whose rows failed, are listed from the model.
  bool EntityRows = false;
};
ORV_JSON(Status, F("build", &Status::Build), F("prev", &Status::Prev, kOmitEmpty),
         F("next", &Status::Next, kOmitEmpty), F("shape", &Status::Shape, kOmitEmpty),
         F("built_at", &Status::BuiltAt, kOmitEmpty), F("built_by", &Status::BuiltBy, kOmitEmpty),
         F("history_start", &Status::HistoryStart, kOmitEmpty), F("build_end", &Status::BuildEnd, kOmitEmpty),
         F("rows", &Status::Rows), F("entities", &Status::Entities), F("seen", &Status::Seen),
         F("bytes", &Status::Bytes, kOmitEmpty), F("took_ms", &Status::TookMS, kOmitEmpty),
         F("error", &Status::Error, kOmitEmpty), F("error_at", &Status::ErrorAt, kOmitEmpty),
         F("builds", &Status::Builds, kOmitEmpty), F("entity_rows", &Status::EntityRows, kOmitEmpty))

struct Rule {
  std::string ID;
  std::string Title;
  std::string Description;
  std::string Owner;
  std::string Query;
  std::string Mode;  // band, new, rare
  std::string Metric;
  std::string MetricField;
  std::string Field;
  std::vector<std::string> By;
  std::string Span;
  std::string Season;
  int64_t Weeks = 0;
  int64_t LookbackDays = 0;
  std::string Sensitivity;
  double Threshold = 0;
  double Factor = 0;
  std::string Direction;
  std::optional<double> MinVolume;
  std::string Warmup;
  int64_t MaxEntities = 0;
  int64_t Entities = 0;
  std::string Severity;
  int64_t ThrottleS = 0;
  bool Enabled = false;
  std::string Template;
  std::vector<Suppression> Suppressed;
  std::vector<Reset> Resets;
  absl::Time CreatedAt = base::kZeroTime;
  std::string CreatedBy;
  absl::Time UpdatedAt = base::kZeroTime;
  std::string UpdatedBy;
  baseline::Status Status;
};
ORV_JSON(Rule, F("id", &Rule::ID), F("title", &Rule::Title), F("description", &Rule::Description, kOmitEmpty),
         F("owner", &Rule::Owner), F("query", &Rule::Query), F("mode", &Rule::Mode),
         F("metric", &Rule::Metric, kOmitEmpty), F("metric_field", &Rule::MetricField, kOmitEmpty),
         F("field", &Rule::Field, kOmitEmpty), F("by", &Rule::By), F("span", &Rule::Span, kOmitEmpty),
         F("season", &Rule::Season, kOmitEmpty), F("weeks", &Rule::Weeks, kOmitEmpty),
         F("lookback_days", &Rule::LookbackDays, kOmitEmpty), F("sensitivity", &Rule::Sensitivity, kOmitEmpty),
         F("threshold", &Rule::Threshold, kOmitEmpty), F("factor", &Rule::Factor, kOmitEmpty),
         F("direction", &Rule::Direction, kOmitEmpty), F("min_volume", &Rule::MinVolume, kOmitEmpty),
         F("warmup", &Rule::Warmup, kOmitEmpty), F("max_entities", &Rule::MaxEntities, kOmitEmpty),
         F("entities", &Rule::Entities, kOmitEmpty), F("severity", &Rule::Severity),
         F("throttle_s", &Rule::ThrottleS), F("enabled", &Rule::Enabled),
         F("template", &Rule::Template, kOmitEmpty), F("suppressed", &Rule::Suppressed, kOmitEmpty),
         F("resets", &Rule::Resets, kOmitEmpty), F("created_at", &Rule::CreatedAt),
         F("created_by", &Rule::CreatedBy, kOmitEmpty), F("updated_at", &Rule::UpdatedAt),
         F("updated_by", &Rule::UpdatedBy, kOmitEmpty), F("status", &Rule::Status))

// Trims, defaults, checks and normalises r in place; the first failure as a
// ValidationError (r may be partly normalised then).
base::Status Validate(Rule& r);

// A baseline command carrying the rule (recent, only, summary and model unset).
spl::BaselineCmd Cmd(const Rule& r);
// The preset of the sensitivity overridden by the rule's own options.
spl::BaselineThresholds Settings(const Rule& r);

// The summary search whose result a build stores.
std::string SummaryQuery(const Rule& r);
// The preview search of one entity (empty key: all), over the recent window
// (zero: none), with extra baseline options.
std::string PreviewQuery(const Rule& r, std::string_view entity, base::Duration recent,
                         const std::vector<std::string>& extra);
// The start of the history a build ending at now reads.
absl::Time History(const Rule& r, absl::Time now);

struct AlertSchedule {
  std::string Cron, Earliest, Latest;
};
AlertSchedule Schedule(const Rule& r);

// 16 lower-case hex digits; equal exactly when the model-defining values are.
std::string ShapeHash(const Rule& r);

// The saved search that carries the rule's alert, from the current one when given.
saved::Search Search(const Rule& r, const saved::Search* current);
// One English phrase saying what the rule flags.
std::string Describe(const Rule& r);
// The record through which model= reads the rule's current build.
chsql::BaselineDef Def(const Rule& r, absl::Time now);
// An entity's label for people: "user=root host=web1", or the values.
std::string Label(const std::vector<std::string>& by, std::string_view key);

// The values of an entity key.
std::vector<std::string> SplitKey(std::string_view key);

// Exposed for tests and the neighbouring files of this package.
std::string shape(const Rule& r);
std::string thresholds(const Rule& r);
std::string resetClause(const Rule& r);
std::string quoteField(std::string_view name);
std::string quoteEvalField(std::string_view name);
std::string spanText(base::Duration d);

}  // namespace orvanel::baseline
