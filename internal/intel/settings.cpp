/*
 * Checks and stores the enrichment settings and the allowlist as JSON documents in State, and
 * reads them and the items of a feed's list back. Writes go through Check or CheckAllow first,
 * which rewrite the input into the form that is then stored and returned. A failed check returns
 * before anything is written.
 */
#include "internal/intel/settings.h"

#include <set>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/intel/feed.h"
#include "internal/intel/indicator.h"
#include "internal/state/json_helpers.h"

namespace orvanel::intel {

namespace {
constexpr size_t kMaxFields = kMaxMatchFields;
constexpr size_t kMaxAllow = kMaxAllowEntries;
}  // namespace

// Trims and deduplicates Fields in their given order. Fields is replaced before the confidence and
// the types are checked, so a later failure leaves it already normalized.
base::Status Settings::Check() {
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : Fields) {
    std::string f(base::TrimSpace(raw));
    if (f.empty() || !seen.insert(f).second) continue;
    if (!RE2::FullMatch(f, tables().fieldNameRe))
      return base::Fail(ValidationError(fmt::format("{} is not a field name", base::Quote(f))));
    kept.push_back(std::move(f));
  }
  // Counted after blanks and repeats are dropped: 31 entries with one repeated still pass the
  // limit of 30.
  if (kept.size() > kMaxFields) return base::Fail(ValidationError(fmt::format("at most {} match fields", kMaxFields)));
  Fields = std::move(kept);
  if (MinConfidence < 0 || MinConfidence > 100) return base::Fail(ValidationError("the confidence is 0 to 100"));
  Types = ORV_TRY(checkTypes(Types));
  return base::kOk;
}

base::Result<Settings> Manager::Settings() {
  intel::Settings s;
  auto v = state::ReadJSON(*State, kSettingsDoc, &s);
  // Until first saved, the built-in detection alerts from confidence 50.
  if (s.MinConfidence == 0 && (!s.UpdatedAt || *s.UpdatedAt == base::kZeroTime)) s.MinConfidence = 50;
  if (!v) return base::Fail(v.error());
  return s;
}

base::Result<Settings> Manager::SetSettings(std::string_view by, intel::Settings s) {
  ORV_CHECK(s.Check());
  // The stamp also marks the settings as saved, so a confidence of 0 chosen by the caller is read
  // back as 0 and not as 50.
  s.UpdatedAt = now();
  s.UpdatedBy = std::string(by);
  ORV_CHECK(state::Put(*State, kSettingsDoc, s));
  // Reached only once the document is stored.
  forget();
  return s;
}

base::Result<std::vector<Allow>> CheckAllow(std::vector<Allow> entries, std::string_view by, base::Time now) {
  // Unlike the match fields, the limit counts the raw entries, repeats included.
  if (entries.size() > kMaxAllow)
    return base::Fail(ValidationError(fmt::format("at most {} allowlist entries", kMaxAllow)));
  std::vector<Allow> out;
  std::set<std::string, std::less<>> taken;
  for (auto& e : entries) {
    auto c = Classify(e.Value);
    if (!c)
      return base::Fail(ValidationError(fmt::format("{} is not an address, network, domain, URL, hash or email address",
                                                    base::Quote(base::TrimSpace(e.Value)))));
    // Repeats are found by the classified value, not the text as typed, and the first entry wins.
    if (!taken.insert(c->value).second) continue;
    e.Type = c->type;
    e.Value = c->value;
    e.Note = cleanText(e.Note, 200);
    // Entries that already carry a time keep it and their author, so saving the list again does
    // not restamp old ones.
    if (e.At == base::kZeroTime) {
      e.At = now;
      e.By = std::string(by);
    }
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::vector<Allow>> Manager::SetAllowlist(std::vector<intel::Allow> entries, std::string_view by) {
  auto list = ORV_TRY(CheckAllow(std::move(entries), by, now()));
  ORV_CHECK(state::Put(*State, kAllowDoc, list));
  return list;
}

base::Result<std::vector<Allow>> Manager::Allowlist() {
  std::vector<intel::Allow> list;
  ORV_TRY(state::ReadJSON(*State, kAllowDoc, &list));
  return list;
}

base::Result<std::vector<ListItem>> Manager::List(std::string_view id) {
  // The id becomes part of the document name below, so one of another form is refused before any
  // read.
  if (!RE2::FullMatch(id, tables().feedIDRe)) return base::Fail(kErrNoSuchFeed);
  std::vector<ListItem> items;
  ORV_TRY(state::ReadJSON(*State, fmt::format("{}{}.json", kListsPrefix, id), &items));
  return items;
}

}  // namespace orvanel::intel
