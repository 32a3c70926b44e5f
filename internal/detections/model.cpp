#include "internal/detections/model.h"

#include <algorithm>
#include <memory>
#include <shared_mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "internal/base/sentence.h"
#include "internal/saved/model.h"
#include "internal/saved/store.h"
#include "internal/sigma/compiled.h"
#include "internal/sigma/convert.h"

namespace orvanel::detections {

const std::vector<int> kEveries = {5, 10, 15, 30, 60, 240, 1440};
const std::vector<std::string> kSeverities = {"info", "low", "medium", "high", "critical"};

std::string RefusedError::Error() const {
  return fmt::format("{} cannot run here: {}", Title, fmt::join(Problems, "; "));
}

base::Error Invalid(std::string msg) { return base::Sentence<ValidationError>(kErrInvalid, std::move(msg)); }

base::Error Refused(std::string title, std::vector<std::string> problems) {
  auto d = std::make_shared<RefusedError>();
  d->Title = std::move(title);
  d->Problems = std::move(problems);
  base::Error e(kErrRefused, d->Error());
  e.Attach(std::move(d));
  return e;
}

const ValidationError* AsValidationError(const base::Error& err) {
  return base::SentenceOf<ValidationError>(err, kErrInvalid);
}

const RefusedError* AsRefusedError(const base::Error& err) {
  return err.Is(kErrRefused) ? err.As<RefusedError>() : nullptr;
}

namespace {

std::unexpected<base::Error> fail(std::string msg) { return base::Fail(Invalid(std::move(msg))); }

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Trimmed entries, empty ones and repeats dropped, each a field name, at
// most five.
base::Result<std::vector<std::string>> fieldList(const std::vector<std::string>& in, std::string_view what) {
  std::vector<std::string> out;
  for (const auto& e : in) {
    std::string t = trimmed(e);
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    if (!saved::IsFieldName(t)) return fail(fmt::format("{} {}: not a field name", what, base::Quote(t)));
    out.push_back(std::move(t));
  }
  if (out.size() > kMaxGroupFields) {
    return fail(fmt::format("at most {} {}s", kMaxGroupFields, what));
  }
  return out;
}

struct registry {
  std::shared_mutex mu;
  std::map<std::string, Builtin, std::less<>> builtins;  // guarded by mu
};

registry& reg() {
  static registry r;
  return r;
}

}  // namespace

base::Status Settings::Check() {
  if (Every != 0 && std::find(kEveries.begin(), kEveries.end(), Every) == kEveries.end()) {
    return fail("the schedule is every 5, 10, 15, 30 or 60 minutes, 4 hours or a day");
  }
  Severity = lowerASCII(trimmed(Severity));
  if (!Severity.empty() && std::find(kSeverities.begin(), kSeverities.end(), Severity) == kSeverities.end()) {
    return fail(fmt::format("severity {}: one of {}", base::Quote(Severity), fmt::join(kSeverities, ", ")));
  }
  if (ThrottleS && (*ThrottleS < 0 || *ThrottleS > kMaxThrottleS)) {
    return fail(fmt::format("the throttle is 0 to {} seconds", kMaxThrottleS));
  }
  if (ThrottleFields) ThrottleFields = ORV_TRY(fieldList(*ThrottleFields, "throttle field"));
  if (InboxGroupBy) InboxGroupBy = ORV_TRY(fieldList(*InboxGroupBy, "inbox group field"));
  Index = trimmed(Index);
  if (auto c = sigma::IndexClause(Index); !c) return fail(c.error().message());
  if (Fields.size() > kMaxRenames) return fail("at most 100 field renames on one rule");
  for (auto it = Fields.begin(); it != Fields.end();) {
    if (base::TrimSpace(it->second).empty()) {
      it = Fields.erase(it);
      continue;
    }
    if (!sigma::IsEventField(it->first) || !sigma::IsEventField(it->second)) {
      return fail(fmt::format("field {} to {}: a field name is letters, digits and _ . : @ -",
                              base::Quote(it->first), base::Quote(it->second)));
    }
    ++it;
  }
  return base::kOk;
}

std::string cronFor(int minutes) {
  if (minutes < 60) return fmt::format("*/{} * * * *", minutes);
  if (minutes == 60) return "0 * * * *";
  if (minutes >= 1440) return "0 0 * * *";
  return fmt::format("0 */{} * * *", minutes / 60);
}

detections::Effective Detection::Effective() const {
  detections::Effective e;
  std::optional<detections::Builtin> b = BuiltinOf(ID);
  e.Every = Settings.Every;
  if (e.Every == 0) e.Every = b && b->Every > 0 ? b->Every : 15;
  e.Cron = cronFor(e.Every);
  int64_t n = e.Every + 1;
  if (Correlation) n = (Correlation->Seconds + 59) / 60 + e.Every + 1;
  e.Earliest = fmt::format("-{}m@m", n);
  e.Latest = "-1m@m";
  if (!Settings.Severity.empty()) {
    e.Severity = Settings.Severity;
  } else if (Level == "low" || Level == "medium" || Level == "high" || Level == "critical") {
    e.Severity = Level;
  } else if (Level == "informational") {
    e.Severity = "info";
  } else {
    e.Severity = "medium";
  }
  e.ThrottleS = Settings.ThrottleS ? *Settings.ThrottleS : 3600;
  e.ThrottleFields = {"host"};
  if (b && b->ThrottleFields) e.ThrottleFields = *b->ThrottleFields;
  if (Correlation) e.ThrottleFields = Correlation->GroupBy;
  if (Settings.ThrottleFields) e.ThrottleFields = *Settings.ThrottleFields;
  e.Index = Settings.Index;
  e.Fields = Settings.Fields;
  if (Settings.InboxGroupBy) {
    e.InboxGroupBy = *Settings.InboxGroupBy;
  } else if (Correlation) {
    std::vector<std::string> g = Correlation->GroupBy;
    if (g.size() > kMaxGroupFields) g.resize(kMaxGroupFields);
    e.InboxGroupBy = std::move(g);
  }
  return e;
}

base::Result<Parsed> Parse(std::string_view text) {
  if (text.size() > kMaxRuleBytes) {
    return base::Failf("the rule is larger than {} KiB", kMaxRuleBytes / 1024);
  }
  std::vector<sigma::Document> docs = sigma::ReadFile(text);
  if (docs.size() != 1) {
    return base::Failf("one rule at a time: this text holds {} documents", docs.size());
  }
  sigma::Document& d = docs.front();
  if (!d.Rule) return base::Fail(d.Err);
  std::string t = trimmed(d.Text);
  t.push_back('\n');
  return Parsed{std::move(*d.Rule), std::move(t)};
}

void fill(Detection& d, const sigma::Rule& rule, std::string text) {
  d.RuleID = rule.ID;
  d.Name = rule.Name;
  d.Title = rule.Title;
  d.Level = rule.Level;
  d.Status = rule.Status;
  d.Description = rule.Description;
  d.Author = rule.Author;
  d.Tags = rule.Tags;
  d.Attack = rule.Attack();
  d.Logsource = rule.Logsource;
  d.FalsePositives = rule.FalsePositives;
  d.References = rule.References;
  d.Correlation = rule.Correlation;
  d.YAML = std::move(text);
}

std::string newID(std::string_view title, const std::unordered_set<std::string>& taken) {
  std::string base = saved::Slug(title);
  if (base.size() > 50) {
    base.resize(50);
    while (!base.empty() && base.back() == '-') base.pop_back();
  }
  std::string id = base;
  for (int n = 2; taken.contains(id); ++n) id = fmt::format("{}-{}", base, n);
  return id;
}

bool IsID(std::string_view id) {
  static const RE2 re("^[a-z0-9][a-z0-9-]{0,56}$");
  return RE2::FullMatch(id, re);
}

void RegisterBuiltin(Builtin b) {
  registry& r = reg();
  std::unique_lock lock(r.mu);
  std::string id = b.ID;
  r.builtins.insert_or_assign(std::move(id), std::move(b));
}

std::optional<Builtin> BuiltinOf(std::string_view id) {
  registry& r = reg();
  std::shared_lock lock(r.mu);
  if (r.builtins.empty()) return std::nullopt;
  auto it = r.builtins.find(id);
  if (it == r.builtins.end()) return std::nullopt;
  return it->second;
}

std::vector<Builtin> Builtins() {
  registry& r = reg();
  std::shared_lock lock(r.mu);
  std::vector<Builtin> out;
  out.reserve(r.builtins.size());
  for (const auto& [id, b] : r.builtins) out.push_back(b);
  return out;
}

}  // namespace orvanel::detections
