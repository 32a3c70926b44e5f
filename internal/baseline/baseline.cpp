/*
 * Turns one unusual-activity rule into everything derived from it: search texts, an alert
 * schedule, a saved search, a model record and a hash. Validate comes first, because it fills
 * defaults and clears what the mode does not use, and the other functions take those fields as
 * they stand. The text splits in two: shape holds what defines the stored model, thresholds what
 * only judges events against it. SummaryQuery writes the first half, PreviewQuery both, and
 * ShapeHash covers the values behind the first. The alert built by Search names the model by rule
 * id, and Def supplies the build and thresholds behind that id.
 */
#include "internal/baseline/baseline.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include "internal/base/sentence.h"
#include "internal/base/unicode.h"
#include "internal/spl/parse.h"

namespace orvanel::baseline {

base::Error Invalid(std::string msg) { return base::Sentence<ValidationError>(kErrInvalid, std::move(msg)); }

const ValidationError* AsValidationError(const base::Error& err) {
  return base::SentenceOf<ValidationError>(err, kErrInvalid);
}

namespace {

constexpr size_t kMaxTitle = 200;
// Also the length to which Search cuts the description it writes.
constexpr size_t kMaxDescription = 2000;
constexpr size_t kMaxQuery = 10000;
constexpr size_t kMaxBy = 3;
constexpr int64_t kMaxWeeks = 12;
constexpr int64_t kMaxLookback = 90;
// In seconds, like ThrottleS: 30 * 86400 = 2592000 is still accepted, 2592001 is not.
constexpr int64_t kMaxHold = 30 * 86400;
constexpr size_t kMaxThrottleFields = 5;

std::unexpected<base::Error> fail(std::string msg) { return base::Fail(Invalid(std::move(msg))); }

// One leading letter or digit plus up to 52 more gives the 53 that Validate names in its message.
// The pattern is compiled once on first use and never destroyed, so it stays usable during program
// exit.
const RE2& idRe() {
  static const auto* re = new RE2("^[a-z0-9][a-z0-9-]{0,52}$");
  return *re;
}

// At most 64 characters, with no blanks, quotes or backslashes, so a field name that passed
// Validate needs quoting at most, never escaping.
const RE2& fieldRe() {
  static const auto* re = new RE2("^[A-Za-z_][A-Za-z0-9_.:@-]{0,63}$");
  return *re;
}

// Narrower than fieldRe: these names can stand bare in a search. user.name is a valid field but
// not a plain one, so the quoting functions wrap it.
const RE2& plainRe() {
  static const auto* re = new RE2("^[A-Za-z_][A-Za-z0-9_]*$");
  return *re;
}

bool isField(std::string_view s) { return RE2::FullMatch(s, fieldRe()); }

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool isBand(const Rule& r) { return r.Mode == "band"; }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

// An entity value in a filter: always the double-quoted form.
std::string quoteValue(std::string_view v) { return base::Quote(v); }

// The terms that pick one entity, or nothing when the key does not fit.
std::vector<std::string> entityTerms(const Rule& r, std::string_view key) {
  std::vector<std::string> vals = SplitKey(key);
  // A reset or request can hold a key made for other entity fields: "root" has one value and does
  // not fit By = {user, host}. Callers take the empty result as "no filter": PreviewQuery then
  // covers all entities and resetClause skips the reset.
  if (vals.size() != r.By.size()) return {};
  std::vector<std::string> terms;
  for (size_t i = 0; i < vals.size(); ++i) {
    terms.push_back(quoteEvalField(r.By[i]) + "==" + quoteValue(vals[i]));
  }
  return terms;
}

// At most n bytes of s, never cutting a character in two.
std::string_view cutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // s[end] is the first byte left out. While it is a UTF-8 continuation byte the cut would split a
  // character, so end moves back to that character's first byte. With "aé" (3 bytes) and n = 2,
  // s[2] is a continuation byte, end becomes 1 and the result is "a". The early return above keeps
  // s[end] in range.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

// Gives one more value than there are separators, so empty values keep their position and an empty
// key gives one empty value, never an empty list. entityTerms and Label rely on this when they
// compare the count with the by-fields.
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = key.find(kKeySep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(key.substr(start));
      return out;
    }
    out.emplace_back(key.substr(start, at - start));
    start = at + 1;
  }
}

base::Status Validate(Rule& r) {
  // 1. Trimming and case.
  r.Title = trim(r.Title);
  r.Description = trim(r.Description);
  r.Query = trim(r.Query);
  r.Mode = base::ToLower(base::TrimSpace(r.Mode));
  r.Metric = base::ToLower(base::TrimSpace(r.Metric));
  r.MetricField = trim(r.MetricField);
  r.Field = trim(r.Field);
  r.Sensitivity = base::ToLower(r.Sensitivity);
  r.Direction = base::ToLower(r.Direction);

  // 2. Defaults.
  if (r.Mode.empty()) r.Mode = "band";
  if (isBand(r)) {
    if (r.Metric.empty()) r.Metric = "count";
    if (r.Span.empty()) r.Span = "1h";
    if (r.Season.empty()) r.Season = "auto";
    // Zero means unset here and for LookbackDays below, so it never reaches the range checks as
    // zero; a negative number does and is refused there.
    if (r.Weeks == 0) r.Weeks = 4;
  } else if (r.LookbackDays == 0) {
    r.LookbackDays = 30;
  }
  if (r.Sensitivity.empty()) r.Sensitivity = "medium";
  if (r.Severity.empty()) r.Severity = "medium";

  // 3-6. Id, title, description, query.
  if (!r.ID.empty() && !RE2::FullMatch(r.ID, idRe())) {
    return fail(fmt::format("id {}: lower-case letters, digits and dashes, up to 53", base::Quote(r.ID)));
  }
  if (r.Title.empty()) return fail("a title is required");
  if (r.Title.size() > kMaxTitle) return fail(fmt::format("the title is longer than {} characters", kMaxTitle));
  if (r.Description.size() > kMaxDescription) {
    return fail(fmt::format("the description is longer than {} characters", kMaxDescription));
  }
  if (r.Query.empty()) return fail("what to watch is required: search terms such as index=auth action=failure");
  if (r.Query.size() > kMaxQuery) return fail(fmt::format("the search is longer than {} characters", kMaxQuery));

  // 7-8. The entity fields.
  if (r.By.empty()) return fail("name the field (or up to three) an entity is: user, host, src_ip");
  std::vector<std::string> by;
  // Blank names are dropped and duplicates are found after trimming, so {" user ", "", "user"}
  // fails as user named twice. Building a separate list leaves r.By untouched when a name is
  // refused.
  for (const std::string& raw : r.By) {
    std::string f = trim(raw);
    if (f.empty()) continue;
    if (!isField(f)) return fail(fmt::format("entity field {}: a field name", base::Quote(f)));
    if (std::find(by.begin(), by.end(), f) != by.end()) {
      return fail(fmt::format("the entity field {} is named twice", f));
    }
    by.push_back(std::move(f));
  }
  r.By = std::move(by);
  // Counted after blanks are dropped: {" ", ""} passes the empty test above and fails here.
  if (r.By.empty() || r.By.size() > kMaxBy) return fail(fmt::format("an entity is one to {} fields", kMaxBy));

  // 9. What the mode needs, and clearing what it does not.
  if (r.Mode == "new" || r.Mode == "rare") {
    if (!isField(r.Field)) return fail("name the field whose values to watch: country, process, src_ip");
    // Grouped by itself, a field would have a single value per entity, so there would be nothing
    // to compare. r.By is already trimmed here, which makes the plain comparison enough.
    if (std::find(r.By.begin(), r.By.end(), r.Field) != r.By.end()) {
      return fail(fmt::format("{} is the entity and the value; pick another", r.Field));
    }
    if (r.LookbackDays < 1 || r.LookbackDays > kMaxLookback) {
      return fail(fmt::format("the look-back is 1 to {} days", kMaxLookback));
    }
    // ShapeHash includes several of these fields, so a span left over from another mode would give
    // two equal rules different hashes. Clearing them also keeps them out of the stored JSON.
    r.Metric.clear();
    r.MetricField.clear();
    r.Span.clear();
    r.Season.clear();
    r.Weeks = 0;
    r.Threshold = 0;
    r.Factor = 0;
    r.Direction.clear();
    r.MinVolume.reset();
    if (r.Mode == "new") r.Entities = 0;
  } else if (isBand(r)) {
    // Maps accepted spellings to one name, such as mean to avg, and returns an empty view for an
    // unknown metric. Storing the canonical name keeps the query text and the hash the same for
    // each spelling.
    std::string_view canon = spl::BaselineMetric(r.Metric);
    if (canon.empty()) {
      return fail(fmt::format("the metric is count, dc, sum or avg, not {}", base::Quote(r.Metric)));
    }
    r.Metric = std::string(canon);
    if (r.Metric == "count") {
      r.MetricField.clear();
    } else if (!isField(r.MetricField)) {
      return fail(fmt::format("{} needs the field it measures", r.Metric));
    }
    r.Field.clear();
    r.LookbackDays = 0;
    r.Entities = 0;
    // Only the verdict is used; r.Span keeps its own text, which shape writes and Schedule parses
    // again.
    if (auto span = spl::BucketSpan(r.Span); !span) return fail(span.error().message());
    if (r.Weeks < 1 || r.Weeks > kMaxWeeks) return fail(fmt::format("the history is 1 to {} weeks", kMaxWeeks));
  } else {
    return fail(fmt::format("the kind is band, new or rare, not {}", base::Quote(r.Mode)));
  }

  // 10-12. Sensitivity, severity, hold.
  if (r.Sensitivity != "low" && r.Sensitivity != "medium" && r.Sensitivity != "high") {
    return fail(fmt::format("the sensitivity is low, medium or high, not {}", base::Quote(r.Sensitivity)));
  }
  const auto& sev = saved::kSeverities;
  if (std::find(sev.begin(), sev.end(), r.Severity) == sev.end()) {
    return fail(fmt::format("severity {}: one of {}", base::Quote(r.Severity), join(sev, ", ")));
  }
  if (r.ThrottleS < 0 || r.ThrottleS > kMaxHold) return fail("the hold is 0 to 30 days");

  // 13. The searches must parse: the parser owns the bounds of every option.
  if (auto p = spl::Parse(SummaryQuery(r)); !p) return fail(p.error().message());
  if (auto p = spl::Parse(PreviewQuery(r, "", base::Duration{0}, {})); !p) return fail(p.error().message());
  return {};
}

spl::BaselineCmd Cmd(const Rule& r) {
  spl::BaselineCmd c;
  c.Mode = r.Mode;
  c.Agg.Func = r.Metric;
  c.Agg.Field = r.MetricField;
  c.Field = r.Field;
  c.By = r.By;
  c.Span = r.Span;
  c.Season = r.Season;
  c.Weeks = r.Weeks;
  c.Sensitivity = r.Sensitivity;
  c.Threshold = r.Threshold;
  c.Factor = r.Factor;
  c.Direction = r.Direction;
  c.Warmup = r.Warmup;
  c.MaxEntities = r.MaxEntities;
  c.Entities = r.Entities;
  // The flag keeps an explicit minimum of 0 apart from no minimum at all.
  if (r.MinVolume) {
    c.MinVolume = *r.MinVolume;
    c.HasVolume = true;
  }
  return c;
}

spl::BaselineThresholds Settings(const Rule& r) { return Cmd(r).Settings(); }

std::string quoteField(std::string_view name) {
  if (RE2::FullMatch(name, plainRe())) return std::string(name);
  return base::Quote(name);
}

std::string quoteEvalField(std::string_view name) {
  if (RE2::FullMatch(name, plainRe())) return std::string(name);
  std::string out = "'";
  for (char c : name) {
    if (c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// Picks the largest unit that divides the duration evenly: 24 hours gives 1d, 90 minutes is no
// whole number of hours and gives 90m.
std::string spanText(base::Duration d) {
  using namespace std::chrono;
  if (d % hours(24) == base::Duration(0)) return fmt::format("{}d", duration_cast<hours>(d).count() / 24);
  if (d % hours(1) == base::Duration(0)) return fmt::format("{}h", duration_cast<hours>(d).count());
  if (d % minutes(1) == base::Duration(0)) return fmt::format("{}m", duration_cast<minutes>(d).count());
  return fmt::format("{}s", duration_cast<seconds>(d).count());
}

// Writes what defines the model, for instance "count by user span=1h season=auto weeks=4" or "new
// country by user". LookbackDays is not in the text; it takes effect through the start time from
// History.
std::string shape(const Rule& r) {
  std::vector<std::string> by;
  for (const auto& f : r.By) by.push_back(quoteField(f));
  const std::string by_part = " by " + join(by, ", ");
  if (isBand(r)) {
    std::string metric = r.Metric;
    if (!r.MetricField.empty()) metric += "(" + quoteField(r.MetricField) + ")";
    return fmt::format("{}{} span={} season={} weeks={}", metric, by_part, r.Span, r.Season, r.Weeks);
  }
  return r.Mode + " " + quoteField(r.Field) + by_part;
}

// Options the rule leaves unset are not written, so the preset of the sensitivity decides them.
// Zero counts as unset for the numbers, but a minimum volume of 0 is written because that field is
// optional.
std::string thresholds(const Rule& r) {
  std::string out = "sensitivity=" + r.Sensitivity;
  if (r.Threshold > 0) out += " threshold=" + base::FormatFloat(r.Threshold);
  if (r.Factor > 0) out += " factor=" + base::FormatFloat(r.Factor);
  if (!r.Direction.empty() && r.Direction != "both") out += " direction=" + r.Direction;
  if (r.MinVolume) out += " min_volume=" + base::FormatFloat(*r.MinVolume);
  if (!r.Warmup.empty()) out += " warmup=" + r.Warmup;
  if (r.Entities > 0) out += fmt::format(" entities={}", r.Entities);
  return out;
}

// Drops an entity's events from before its reset and leaves other entities alone. A reset of root
// at 1700000000 gives NOT ((user=="root" AND _time<1700000000)), so an event in that very second
// still counts.
std::string resetClause(const Rule& r) {
  std::vector<std::string> groups;
  for (const Reset& reset : r.Resets) {
    std::vector<std::string> terms = entityTerms(r, reset.Entity);
    if (terms.empty()) continue;
    terms.push_back(fmt::format("_time<{}", absl::ToUnixSeconds(reset.At)));
    groups.push_back("(" + join(terms, " AND ") + ")");
  }
  // With no usable reset the clause must vanish entirely, since an empty NOT () would be left in
  // the search.
  if (groups.empty()) return "";
  return " | where NOT (" + join(groups, " OR ") + ")";
}

// Writes the resolved cap even when the rule sets none, so the text shows the limit the build
// works with: 2000 for a rule left at medium sensitivity.
std::string SummaryQuery(const Rule& r) {
  return fmt::format("{}{} | baseline {} max_entities={} summary=true", r.Query, resetClause(r), shape(r),
                     Settings(r).MaxEntities);
}

std::string PreviewQuery(const Rule& r, std::string_view entity, base::Duration recent,
                         const std::vector<std::string>& extra) {
  std::string q = r.Query;
  if (!entity.empty()) {
    std::vector<std::string> terms = entityTerms(r, entity);
    // The filter stands before the baseline command, which therefore sees the events of that one
    // entity only.
    if (!terms.empty()) q += " | where " + join(terms, " AND ");
  }
  q += " | baseline " + shape(r) + " " + thresholds(r);
  // Unlike SummaryQuery, writes the cap only when the rule sets its own.
  if (r.MaxEntities >= 1) q += fmt::format(" max_entities={}", r.MaxEntities);
  if (recent > base::Duration(0)) q += " recent=" + spanText(recent);
  if (!extra.empty()) q += " " + join(extra, " ");
  return q;
}

absl::Time History(const Rule& r, absl::Time now) {
  // Counts fixed hours, so 4 weeks are 672 hours back whatever clock changes lie between.
  if (isBand(r)) return now - absl::Hours(24 * 7 * r.Weeks);
  return now - absl::Hours(24 * r.LookbackDays);
}

// Runs a few minutes after a window closes and reads up to a whole hour or day, so no half-filled
// bucket is judged. New and rare rules run hourly over eight hours, and Search adds recent=1h to
// their query.
AlertSchedule Schedule(const Rule& r) {
  if (!isBand(r)) return {"5 * * * *", "-8h@h", "@h"};
  auto span = spl::BucketSpan(r.Span);
  using std::chrono::hours;
  if (span && *span == hours(24)) return {"10 0 * * *", "-1d@d", "@d"};
  // Shorter spans still run once an hour, so a 15m rule judges four buckets per run. A span that
  // does not parse also gets the hourly schedule, since this function has no way to report an
  // error.
  if (!span || *span <= hours(1)) return {"5 * * * *", "-1h@h", "@h"};
  const int64_t h = std::chrono::duration_cast<hours>(*span).count();
  return {fmt::format("5 */{} * * *", h), fmt::format("-{}h@h", h), "@h"};
}

// The order and number of the values are part of the hash: adding or moving one changes each hash
// and none would match a stored one. The cap is the resolved one, so sensitivity counts only while
// the rule sets no cap. The reset clause stands in for the resets, so a reset whose key does not
// fit changes nothing.
std::string ShapeHash(const Rule& r) {
  json::Value::Array by;
  for (const auto& f : r.By) by.emplace_back(f);
  json::Value v(json::Value::Array{
      r.Query, r.Mode, r.Metric, r.MetricField, r.Field, json::Value(std::move(by)), r.Span, r.Season, r.Weeks,
      r.LookbackDays, Settings(r).MaxEntities, resetClause(r)});
  const std::string text = json::Encode(v);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The first 8 of the 32 digest bytes give the 16 hex digits.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

std::string Describe(const Rule& r) {
  const std::string by = join(r.By, " and ");
  if (r.Mode == "new") return fmt::format("a {} a {} has not had in {} days", r.Field, by, r.LookbackDays);
  if (r.Mode == "rare") return fmt::format("a {} few {} values have ({} days)", r.Field, by, r.LookbackDays);
  // An empty direction reads the same as both.
  std::string dir = r.Direction == "up" ? "a spike" : r.Direction == "down" ? "a drop" : "a spike or drop";
  std::string metric = r.Metric;
  if (!r.MetricField.empty()) metric += "(" + r.MetricField + ")";
  return fmt::format("{} in {} per {} and {}, against the last {} weeks", dir, metric, by, r.Span, r.Weeks);
}

// Starts from a copy of the current search, so its id, owner, sharing and whatever else is not
// assigned below survive an update. A new search takes its id and owner from the rule.
saved::Search Search(const Rule& r, const saved::Search* current) {
  saved::Search s;
  if (current) {
    s = *current;
  } else {
    s.ID = std::string(kSearchPrefix) + r.ID;
    s.Owner = r.Owner;
    s.Shared = true;
  }
  s.Title = r.Title;
  // The chosen text is a temporary that lives until the end of this statement, so the view from
  // cutBytes must be copied into a string here.
  s.Description = std::string(cutBytes(r.Description.empty() ? "Unusual activity: " + Describe(r) : r.Description,
                                        kMaxDescription));
  s.Tags = {"unusual-activity"};
  // Refers to the model by id and repeats no thresholds, so changing them leaves this text as it
  // is; Def passes on the current ones.
  s.Query = r.Query + " | baseline model=" + r.ID + " only=true";
  if (!isBand(r)) s.Query += " recent=1h";
  AlertSchedule sched = Schedule(r);
  s.Earliest = sched.Earliest;
  s.Latest = sched.Latest;
  s.Health.clear();
  // The schedule stays off until a first build exists, even for an enabled rule. Search has to be
  // called again after that build to switch it on.
  s.Schedule = saved::Schedule{.Cron = sched.Cron, .TZ = "", .Enabled = r.Enabled && r.Status.Build > 0};

  saved::Alert a;
  a.Condition = "results";
  a.Severity = r.Severity;
  a.ThrottleS = r.ThrottleS;
  a.ThrottleFields = r.By;
  // Holding per entity and value lets a second new country for the same user alert while the first
  // is still held.
  if (!isBand(r)) a.ThrottleFields.push_back(r.Field);
  // A validated rule has at most three by-fields plus one value field, so this cuts only a rule
  // that skipped Validate.
  if (a.ThrottleFields.size() > kMaxThrottleFields) a.ThrottleFields.resize(kMaxThrottleFields);
  const saved::Alert* old = current && current->Alert ? &*current->Alert : nullptr;
  // Actions set on the current search are kept; an empty list falls back to the index action, so
  // the alert is never without one.
  if (old && !old->Actions.empty()) {
    a.Actions = old->Actions;
  } else {
    a.Actions = {saved::Action{.Type = "index"}};
  }
  // An inbox that was switched off stays off. Otherwise the grouping is rebuilt, so it follows a
  // change of the entity fields.
  if (old && old->Inbox && old->Inbox->Off) {
    a.Inbox = saved::InboxOptions{.Off = true};
  } else {
    a.Inbox = saved::InboxOptions{.GroupBy = a.ThrottleFields};
  }
  s.Alert = std::move(a);
  s.Baseline = r.ID;
  s.Detection.clear();
  s.Attack.clear();
  return s;
}

// Copies only the options that judge events. The weeks and the entity cap took effect when the
// model was built, so they stay at their defaults in d.Thresholds.
chsql::BaselineDef Def(const Rule& r, absl::Time now) {
  const spl::BaselineCmd c = Cmd(r);
  chsql::BaselineDef d;
  d.Rule = r.ID;
  d.Build = r.Status.Build;
  d.Model = std::string(kModelTable);
  d.Values = std::string(kValuesTable);
  d.Mode = r.Mode;
  d.Agg.Func = c.Agg.Func;
  d.Agg.Field = c.Agg.Field;
  d.Field = r.Field;
  d.By = r.By;
  d.Span = r.Span;
  d.Season = r.Season;
  // Without a build this is the zero time, so a reset with any later time is listed below.
  d.BuildEnd = r.Status.BuildEnd.value_or(base::kZeroTime);
  d.HistoryStart = r.Status.HistoryStart.value_or(base::kZeroTime);
  spl::BaselineCmd& t = d.Thresholds;
  t.Sensitivity = c.Sensitivity;
  t.Threshold = c.Threshold;
  t.Factor = c.Factor;
  t.Direction = c.Direction;
  t.MinVolume = c.MinVolume;
  t.HasVolume = c.HasVolume;
  t.Warmup = c.Warmup;
  t.Entities = c.Entities;
  for (const Suppression& s : r.Suppressed) {
    if (s.InForce(now)) d.Suppressed.push_back(s.Entity);
  }
  for (const Reset& reset : r.Resets) {
    // The build still contains data from before such a reset, so the entity is listed. Once a
    // later build ends at or after the reset, resetClause has already left out the old events and
    // the entry is no longer needed.
    if (reset.At > d.BuildEnd) d.Reset.push_back(reset.Entity);
  }
  return d;
}

std::string Label(const std::vector<std::string>& by, std::string_view key) {
  std::vector<std::string> vals = SplitKey(key);
  // Names are added only when there are several fields and each has a value; otherwise the bare
  // values are joined, so an outdated key still gets a readable label.
  if (by.size() < 2 || vals.size() != by.size()) return join(vals, " ");
  std::vector<std::string> parts;
  for (size_t i = 0; i < by.size(); ++i) parts.push_back(by[i] + "=" + vals[i]);
  return join(parts, " ");
}

}  // namespace orvanel::baseline
