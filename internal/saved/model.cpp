/*
 * Checks saved searches and rewrites them in one normal form. Search::Validate is the entry: it
 * tidies its own fields, then has the correlation, the schedule and the alert check themselves,
 * and the alert does the same with its actions. Values are changed in place as the checks go, and
 * the first failure ends them, so a search that was refused may be partly rewritten. Failures are
 * built by Invalid, and AsValidationError gets the sentence back out. Location and Describe also
 * cope with schedules that never passed these checks.
 */
#include "internal/saved/model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/base/sentence.h"
#include "internal/base/zone.h"
#include "internal/saved/cron.h"
#include "internal/spl/parse.h"
#include "internal/spl/timemod.h"

namespace orvanel::saved {

const std::vector<std::string> kConditions = {"results", "no_results", "count", "always", "health"};
const std::vector<std::string> kComparisons = {">", ">=", "<", "<=", "=", "!="};
const std::vector<std::string> kSeverities = {"info", "low", "medium", "high", "critical"};

namespace {

// The patterns accept lower case only, apart from field names, so input that may be in capitals
// has to be lowered first. The length limits include the leading character: one plus up to 62
// makes 63 for an id. A domain needs at least one dot, so "example.com" passes and "localhost"
// does not.
struct Rules {
  RE2 id{"^[a-z0-9][a-z0-9-]{0,62}$"};
  RE2 field{"^[A-Za-z_][A-Za-z0-9_.:@-]{0,63}$"};
  RE2 tag{"^[a-z0-9_-]{1,32}$"};
  RE2 health{"^[a-z][a-z0-9 _.-]{0,39}$"};
  RE2 attack{"^attack\\.[a-z0-9_.-]{1,64}$"};
  RE2 domain{"^[a-z0-9]([a-z0-9-]{0,62}[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]{0,62}[a-z0-9])?)+$"};
};

// A function-local static, so the patterns are compiled on first use, and C++ makes that
// initialisation thread-safe.
const Rules& rules() {
  static const Rules r;
  return r;
}

bool full(const RE2& re, std::string_view s) { return RE2::FullMatch(s, re); }

// The text limits are compared with size(), which counts bytes.
constexpr size_t kMaxTitle = 200, kMaxDescription = 2000, kMaxQuery = 20000;
constexpr size_t kMaxTags = 10, kMaxAttack = 30;
// In seconds: 30 days of 86400.
constexpr int64_t kMaxThrottle = 2592000;

// Trims each entry, drops empty ones and repeats, keeps the order.
std::vector<std::string> tidy(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& e : in) {
    std::string t = trim(e);
    if (t.empty() || contains(out, t)) continue;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

bool IsID(std::string_view s) { return full(rules().id, s); }
bool IsFieldName(std::string_view s) { return full(rules().field, s); }
bool IsTag(std::string_view s) { return full(rules().tag, s); }
bool IsHealthName(std::string_view s) { return full(rules().health, s); }
bool IsAttackTag(std::string_view s) { return full(rules().attack, s); }
bool IsDomain(std::string_view s) { return full(rules().domain, s); }

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed: std::tolower is undefined for negative values, which
  // bytes above 127 have where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string joinList(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

base::Error Invalid(std::string msg) { return base::Sentence<ValidationError>(kErrInvalid, std::move(msg)); }

const ValidationError* AsValidationError(const base::Error& err) {
  return base::SentenceOf<ValidationError>(err, kErrInvalid);
}

namespace {
// The result converts to a base::Status, so a check can refuse and return in one statement.
std::unexpected<base::Error> fail(std::string msg) { return base::Fail(Invalid(std::move(msg))); }
}  // namespace

// Stores the expression as the parser writes it back, not as it was typed. An empty zone is valid
// and stays empty.
base::Status Schedule::validate() {
  Cron = trim(Cron);
  TZ = trim(TZ);
  auto c = ParseCron(Cron);
  if (!c) return fail("schedule: " + c.error().message());
  Cron = c->Expression();
  if (!TZ.empty()) {
    absl::TimeZone z;
    if (!base::LoadNamedZone(TZ, &z)) {
      return fail(fmt::format("schedule: unknown time zone {}; use an IANA name such as Europe/Berlin",
                              base::Quote(TZ)));
    }
  }
  return base::kOk;
}

absl::TimeZone Location(const Schedule* s) {
  if (!s || s->TZ.empty()) return absl::UTCTimeZone();
  absl::TimeZone z;
  if (!base::LoadNamedZone(s->TZ, &z)) return absl::UTCTimeZone();
  return z;
}

std::string Describe(const Schedule* s) {
  if (!s) return "";
  auto c = ParseCron(s->Cron);
  if (!c) return s->Cron;
  std::string out = c->Describe();
  // A schedule without a zone gets no suffix, so UTC is not spelled out.
  if (!s->TZ.empty()) out += " (" + s->TZ + ")";
  return out;
}

// Lowers and trims first, so the comparisons below can be exact. Settings that do not belong to
// the chosen condition are cleared rather than refused, so none lingers in what is stored.
base::Status Alert::validate() {
  Condition = lower(trim(Condition));
  Status = lower(trim(Status));
  Severity = lower(trim(Severity));
  Op = trim(Op);
  // The default for alerts on a query. For a health check, Search::Validate has filled in the
  // condition before this runs.
  if (Condition.empty()) Condition = "results";
  if (!contains(kConditions, Condition)) {
    return fail(fmt::format("condition {}: one of {}", base::Quote(Condition), joinList(kConditions)));
  }
  if (Condition == "count") {
    if (!contains(kComparisons, Op)) {
      return fail("count: the comparison is one of " + joinList(kComparisons));
    }
    // Refuses infinities as well as NaN.
    if (!std::isfinite(Value)) return fail("count: the value is not a number");
  } else if (Condition == "health") {
    if (Status.empty()) Status = "warn";
    if (Status != "warn" && Status != "fail") return fail("health: the status to fire on is warn or fail");
    Op.clear();
    Value = 0;
  } else {
    Op.clear();
    Value = 0;
  }
  if (Condition != "health") Status.clear();
  // Cleared before the range check below, so an "always" alert with an out-of-range throttle
  // passes with no throttle at all.
  if (Condition == "always") {
    ThrottleS = 0;
    ThrottleFields.clear();
  }
  if (Severity.empty()) Severity = "medium";
  if (!contains(kSeverities, Severity)) {
    return fail(fmt::format("severity {}: one of {}", base::Quote(Severity), joinList(kSeverities)));
  }
  if (ThrottleS < 0 || ThrottleS > kMaxThrottle) {
    return fail(fmt::format("the throttle is 0 to {} seconds", kMaxThrottle));
  }
  // Tidied before it is counted: six entries of which two are the same make five and pass.
  ThrottleFields = tidy(ThrottleFields);
  for (const auto& f : ThrottleFields) {
    if (!IsFieldName(f)) return fail(fmt::format("throttle field {}: not a field name", base::Quote(f)));
  }
  if (ThrottleFields.size() > 5) return fail(fmt::format("at most {} throttle fields", 5));
  if (Condition == "health" && !ThrottleFields.empty()) {
    return fail("a health alert has no rows to throttle by field");
  }
  if (Inbox) {
    // Off and On exclude each other, and so do Whole and a list of fields. Other combinations are
    // let through.
    if (Inbox->Off && Inbox->On) return fail("inbox: off and on at once");
    Inbox->GroupBy = tidy(Inbox->GroupBy);
    for (const auto& f : Inbox->GroupBy) {
      if (!IsFieldName(f)) return fail(fmt::format("inbox group field {}: not a field name", base::Quote(f)));
    }
    if (Inbox->GroupBy.size() > 5) return fail(fmt::format("inbox: at most {} fields to group by", 5));
    if (Inbox->Whole && !Inbox->GroupBy.empty()) {
      return fail("inbox: one item for the alert as a whole, or fields to group by, not both");
    }
    // Options that choose nothing become no options, so an empty object is stored the same way as
    // an absent one.
    if (!Inbox->Off && !Inbox->On && !Inbox->Whole && Inbox->GroupBy.empty()) Inbox.reset();
  }
  if (Actions.size() > 10) return fail(fmt::format("at most {} actions", 10));
  for (size_t i = 0; i < Actions.size(); ++i) {
    if (auto st = Actions[i].validate(); !st) {
      // Counts from 1 for the reader: a fault in Actions[0] is reported as "action 1".
      return fail(fmt::format("action {}: {}", i + 1, st.error().message()));
    }
  }
  return base::kOk;
}

// Only Events is trimmed. The metric and the group-by fields must match as given, so a name with a
// leading space is refused.
base::Status Correlation::validate() {
  Events = trim(Events);
  if (Events.empty() || Events.size() > kMaxQuery) {
    return fail(fmt::format("correlation: the events search is empty or longer than {} characters", kMaxQuery));
  }
  if (auto p = spl::Parse(Events); !p) return fail("correlation: events: " + p.error().message());
  if (!IsFieldName(Metric)) return fail(fmt::format("correlation: metric {}: not a field name", base::Quote(Metric)));
  if (GroupBy.size() > 5) return fail(fmt::format("correlation: at most {} group-by fields", 5));
  for (const auto& f : GroupBy) {
    if (!IsFieldName(f)) {
      return fail(fmt::format("correlation: group-by field {}: not a field name", base::Quote(f)));
    }
  }
  // Of these two, only the length is checked here.
  if (Type.size() > 32 || Timespan.size() > 32) return fail("correlation: the type or the timespan is too long");
  return base::kOk;
}

// The order matters. The text is trimmed before it is tested for being empty or too long, and the
// choice between query and health check is settled before the alert is validated, because it
// decides which conditions the alert may have.
base::Status Search::Validate() {
  Title = trim(Title);
  Description = trim(Description);
  Query = trim(Query);
  Earliest = trim(Earliest);
  Latest = trim(Latest);
  Owner = trim(Owner);
  Health = lower(trim(Health));
  // An empty id is accepted; only one that is given has to fit the pattern.
  if (!ID.empty() && !IsID(ID)) {
    return fail(fmt::format("id {}: lower-case letters, digits and dashes, up to 63", base::Quote(ID)));
  }
  if (Title.empty()) return fail("a title is required");
  if (Title.size() > kMaxTitle) return fail(fmt::format("the title is longer than {} characters", kMaxTitle));
  if (Description.size() > kMaxDescription) {
    return fail(fmt::format("the description is longer than {} characters", kMaxDescription));
  }
  if (Owner.empty()) return fail("an owner is required");
  // Counts the tags as given, before empty ones and repeats are dropped below.
  if (Tags.size() > kMaxTags) return fail(fmt::format("at most {} tags", kMaxTags));
  {
    // The set removes repeats and also sorts: "Web", "auth", "web" is stored as "auth", "web".
    std::set<std::string> kept;
    for (const auto& t : Tags) {
      std::string n = lower(trim(t));
      if (n.empty()) continue;
      if (!IsTag(n)) {
        return fail(fmt::format("tag {}: lower-case letters, digits, dashes and underscores, up to 32",
                                base::Quote(n)));
      }
      kept.insert(std::move(n));
    }
    Tags.assign(kept.begin(), kept.end());
  }
  if (!Detection.empty() && !IsID(Detection)) {
    return fail(fmt::format("detection {}: not a detection id", base::Quote(Detection)));
  }
  if (!Baseline.empty() && !IsID(Baseline)) {
    return fail(fmt::format("baseline {}: not an Unusual activity alert's id", base::Quote(Baseline)));
  }
  if (Attack.size() > kMaxAttack) return fail(fmt::format("at most {} ATT&CK tags", kMaxAttack));
  // Unlike the tags above, these are not lowered or trimmed, so they have to match as they are.
  for (const auto& a : Attack) {
    if (!IsAttackTag(a)) {
      return fail(fmt::format(
          "ATT&CK tag {}: attack. and lower-case letters, digits, dots, dashes and underscores", base::Quote(a)));
    }
  }
  if (Correlation) {
    if (Detection.empty()) return fail("correlation: only a detection's search is a correlation");
    ORV_CHECK(Correlation->validate());
  }
  // Together with the next check this leaves exactly one of the two set, which the branches below
  // rely on.
  if (Query.empty() && Health.empty()) return fail("a query or a health check is required");
  if (!Query.empty() && !Health.empty()) return fail("a query and a health check cannot both be set");
  if (!Health.empty()) {
    if (!IsHealthName(Health)) return fail(fmt::format("health check {}: not a check name", base::Quote(Health)));
    // A health check has no time range, so one that was sent along is dropped without an error.
    Earliest.clear();
    Latest.clear();
    if (!Alert) return fail("a health check is an alert: add the alert and its schedule");
    // Has to happen before Alert->validate(), which would turn an empty condition into "results".
    if (trim(Alert->Condition).empty()) Alert->Condition = "health";
    if (Alert->Condition != "health") {
      return fail(fmt::format("a health check's condition is {}", base::Quote("health")));
    }
  } else {
    if (Query.size() > kMaxQuery) return fail(fmt::format("the query is longer than {} characters", kMaxQuery));
    // Parsed only to find errors; the query is stored as trimmed text.
    if (auto p = spl::Parse(Query); !p) return fail("query: " + p.error().message());
    if (Earliest.empty()) Earliest = "-24h";
    if (Latest.empty()) Latest = "now";
    // One reading of the clock serves both ends. The parsed times are thrown away and the strings
    // kept, so "-24h" stays relative.
    absl::Time now = absl::Now();
    if (auto t = spl::ParseTimeIn(Earliest, now, absl::UTCTimeZone()); !t) {
      return fail(fmt::format("earliest {}: {}", base::Quote(Earliest), t.error().message()));
    }
    if (auto t = spl::ParseTimeIn(Latest, now, absl::UTCTimeZone()); !t) {
      return fail(fmt::format("latest {}: {}", base::Quote(Latest), t.error().message()));
    }
    // Lowered and trimmed here because Alert->validate() does so only later; without it " Health "
    // would get past this test and then be accepted as a health condition on a query.
    if (Alert && lower(trim(Alert->Condition)) == "health") {
      return fail(fmt::format("the {} condition goes with a health check, not a query", base::Quote("health")));
    }
  }
  // A schedule may stand without an alert, but not the other way round. It is validated first, so
  // a bad schedule is reported before a bad alert.
  if (Schedule) ORV_CHECK(Schedule->validate());
  if (Alert) {
    if (!Schedule) return fail("an alert needs a schedule");
    ORV_CHECK(Alert->validate());
  }
  return base::kOk;
}

}  // namespace orvanel::saved
