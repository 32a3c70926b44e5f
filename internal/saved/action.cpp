/*
 * Brings an alert's actions into the form they are stored in, or refuses them with the first
 * failure found. ValidateActions copies each action and calls Action::validate, which cleans the
 * shared fields, checks limits and message, then goes by Type to checkRecipients, checkBodyFields
 * or validateDestination. Fields the type has no use for are emptied on the way. Validation works
 * in place and can stop halfway, so a caller that needs the old value must keep a copy, as
 * ValidateActions does.
 */
#include "internal/saved/action.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/mailaddr/mailaddr.h"
#include "internal/notify/url.h"
#include "internal/saved/model.h"
#include "internal/saved/template.h"

namespace orvanel::saved {

const std::vector<std::string> kActionTypes = {"index", "webhook", "email", "slack", "teams", "pagerduty", "chat"};
const std::vector<std::string> kModes = {"once", "each_row"};
// checkBodyFields refuses an added field with one of these names, so a key added here makes
// actions that already use that name fail their next validation.
const std::vector<std::string> kPayloadKeys = {
    "alert", "title",      "description", "severity", "condition", "message",     "count",
    "fired_at", "owner",   "query",       "earliest", "latest",    "health",      "host",
    "link",  "page",       "items",       "detection", "attack",   "group",       "suppressed",
    "correlation", "columns", "results",  "row"};

namespace {

// Compared with std::string::size(), so the unit is bytes, and the limit itself is still accepted:
// a message of 4000 passes, 4001 fails.
constexpr size_t kMaxMessage = 4000, kMaxSubject = 200, kMaxMention = 200, kMaxBodyValue = 2000;

std::unexpected<base::Error> plain(std::string msg) { return base::Fail(std::move(msg)); }

// The types that send through a Destination. validate uses this to pick the branch and, negated,
// to empty the destination fields of the other types.
bool chatType(std::string_view t) { return t == "slack" || t == "teams" || t == "chat" || t == "pagerduty"; }

}  // namespace

// Zero passes every range check and stands for "not set". AllowedDomains is replaced only after
// all entries pass, so a failure leaves the list as it was.
base::Status Limits::validate() {
  if (MaxPerRun < 0 || MaxPerRun > 1000) {
    return plain(fmt::format("the most sends in a run is 1 to {} (0 is the default)", 1000));
  }
  if (MaxPerHour < 0 || MaxPerHour > 100000 || MaxPerDay < 0 || MaxPerDay > 100000) {
    return plain(fmt::format("the most sends an hour or a day is 1 to {} (0 is none)", 100000));
  }
  std::vector<std::string> kept;
  for (const auto& d : AllowedDomains) {
    std::string v = trim(d);
    // One leading @ goes, then the rest is trimmed again and lowercased before the duplicate test:
    // " @Example.COM " becomes "example.com" and matches an entry already kept in that form.
    if (v.starts_with("@")) v.erase(0, 1);
    v = lower(trim(v));
    if (v.empty() || contains(kept, v)) continue;
    if (!IsDomain(v)) {
      return plain(fmt::format("allowed domain {}: a domain name such as example.com", base::Quote(v)));
    }
    kept.push_back(std::move(v));
  }
  // Counted after blanks and repeats are dropped, so 25 entries with 6 repeats pass as 19.
  if (kept.size() > 20) return plain(fmt::format("at most {} allowed domains", 20));
  std::sort(kept.begin(), kept.end());
  AllowedDomains = std::move(kept);
  return base::kOk;
}

// An entry without tokens must parse as an address now. One with tokens has no final address yet,
// so only its template and its literal text are checked. Repeats are kept; blank entries are
// dropped.
base::Result<std::vector<std::string>> checkRecipients(const std::vector<std::string>& entries,
                                                       std::string_view label) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::string t = trim(e);
    if (t.empty()) continue;
    std::string entryLabel = fmt::format("{} {}", label, base::Quote(t));
    auto tpl = ORV_TRY(checkTemplate(t, entryLabel));
    bool hasToken = false;
    std::string literal;
    for (const auto& seg : tpl) {
      if (seg.isToken) {
        hasToken = true;
      } else {
        literal += seg.lit;
      }
    }
    if (hasToken) {
      if (literal.find_first_of(",;\r\n") != std::string::npos) {
        return plain(fmt::format("{} {}: one address in each entry; put each in its own", label, base::Quote(t)));
      }
    } else if (auto a = mailaddr::Parse(t); !a) {
      return plain(fmt::format("{} {}: {}", label, base::Quote(t), a.error().message()));
    }
    out.push_back(std::move(t));
  }
  return out;
}

base::Status Action::checkBodyFields() {
  if (BodyFields.empty()) return base::kOk;
  if (BodyFields.size() > 20) return plain(fmt::format("at most {} added body fields", 20));
  // The map runs in name order, so of several bad fields the one that sorts first is reported.
  for (const auto& [name, value] : BodyFields) {
    if (!IsFieldName(name)) return plain(fmt::format("body field {}: not a field name", base::Quote(name)));
    if (contains(kPayloadKeys, name)) {
      return plain(fmt::format("body field {}: the body has a field of that name already", base::Quote(name)));
    }
    if (value.size() > kMaxBodyValue) {
      return plain(fmt::format("body field {}: longer than {} characters", base::Quote(name), kMaxBodyValue));
    }
    ORV_CHECK(checkTemplate(value, "body field " + name));
  }
  return base::kOk;
}

// Called by validate for the chat types only. Fields and Severities are built in local lists and
// assigned once they pass.
base::Status Action::validateDestination() {
  URL.clear();
  To.clear();
  Subject.clear();
  AttachCSV = false;
  Destination = trim(Destination);
  Mention = trim(Mention);
  Resolve = lower(trim(Resolve));
  if (Destination.empty()) {
    return plain(fmt::format("a {} action needs a destination: one of those under Settings, Chat and paging", Type));
  }
  if (!IsID(Destination)) return plain(fmt::format("destination {}: not a destination id", base::Quote(Destination)));
  if (Mention.size() > kMaxMention) return plain(fmt::format("the mention is longer than {} characters", kMaxMention));
  // Comes after the length check, so an overlong mention is refused for pagerduty too, though a
  // shorter one is dropped.
  if (Type == "pagerduty") Mention.clear();
  std::vector<std::string> fields;
  for (const auto& f : Fields) {
    std::string t = trim(f);
    // The first of repeated fields keeps its place; unlike the severities, the fields stay in the
    // order given.
    if (t.empty() || contains(fields, t)) continue;
    if (!IsFieldName(t)) return plain(fmt::format("field {}: not a field name", base::Quote(t)));
    fields.push_back(std::move(t));
  }
  if (fields.size() > 10) return plain(fmt::format("at most {} fields", 10));
  Fields = std::move(fields);
  if (Rows < 0 || Rows > 20) return plain(fmt::format("the rows are 0 to {}", 20));
  std::vector<std::string> sev;
  for (const auto& s : Severities) {
    std::string t = lower(trim(s));
    if (t.empty() || contains(sev, t)) continue;
    if (!contains(kSeverities, t)) {
      return plain(fmt::format("severity {}: one of {}", base::Quote(t), joinList(kSeverities)));
    }
    sev.push_back(std::move(t));
  }
  // Sorts by position in kSeverities, not by alphabet: critical, info becomes info, critical. Each
  // entry was found in that list above, so neither find reaches its end.
  std::sort(sev.begin(), sev.end(), [](const std::string& a, const std::string& b) {
    return std::find(kSeverities.begin(), kSeverities.end(), a) < std::find(kSeverities.begin(), kSeverities.end(), b);
  });
  // Repeats are gone by now, so equal sizes mean that all severities were chosen, which is stored
  // as an empty list, the same as no choice.
  if (sev.size() == kSeverities.size()) sev.clear();
  Severities = std::move(sev);
  if (!Resolve.empty() && Resolve != "inbox" && Resolve != "clear" && Resolve != "never") {
    return plain(fmt::format("resolve {}: one of {}, {}, {}", base::Quote(Resolve), "inbox", "clear", "never"));
  }
  // "inbox" is the default and is stored as empty. The value was checked first for all chat types,
  // so slack with "later" fails while slack with "clear" passes and loses it.
  if (Type != "pagerduty" || Resolve == "inbox") Resolve.clear();
  return base::kOk;
}

base::Status Action::validate() {
  Type = lower(trim(Type));
  Mode = lower(trim(Mode));
  URL = trim(URL);
  Subject = trim(Subject);
  Message = trim(Message);
  URLSet = false;
  // The default mode is stored as empty, so below only "each_row" or nothing remains.
  if (Mode == "once") Mode.clear();
  if (!Mode.empty() && Mode != "each_row") {
    return plain(fmt::format("mode {}: one of {}", base::Quote(Mode), joinList(kModes)));
  }
  // Limits and message are checked before the type is looked at, so an index action with a bad
  // limit is refused even though that branch would drop it.
  if (Limit) ORV_CHECK(Limit->validate());
  if (Message.size() > kMaxMessage) return plain(fmt::format("the message is longer than {} characters", kMaxMessage));
  ORV_CHECK(checkTemplate(Message, "the message"));
  if (chatType(Type)) {
    if (Type == "pagerduty" && Mode == "each_row") {
      return plain(
          "a PagerDuty action pages once per inbox item, which its dedup key follows; group the inbox by the "
          "fields you want paged on instead of sending for each row");
    }
    // validateDestination empties URL, To, Subject and AttachCSV, but not these two.
    Cc.clear();
    BodyFields.clear();
    ORV_CHECK(validateDestination());
  } else if (Type == "email") {
    To = ORV_TRY(checkRecipients(To, "recipient"));
    Cc = ORV_TRY(checkRecipients(Cc, "copy"));
    // Tested on the cleaned list, so To holding only blanks is refused as well.
    if (To.empty()) return plain("an email needs a recipient");
    if (To.size() + Cc.size() > 20) return plain(fmt::format("at most {} recipients, copies included", 20));
    if (Subject.size() > kMaxSubject) return plain(fmt::format("the subject is longer than {} characters", kMaxSubject));
    ORV_CHECK(checkTemplate(Subject, "the subject"));
    URL.clear();
    BodyFields.clear();
  } else if (Type == "index") {
    if (Mode == "each_row") {
      return plain("the index action writes one event per firing, with its rows; it has no mode for each row");
    }
    URL.clear();
    To.clear();
    Cc.clear();
    Subject.clear();
    AttachCSV = false;
    Message.clear();
    BodyFields.clear();
    Limit.reset();
  } else if (Type == "webhook") {
    if (URL.empty()) return plain("a webhook needs a url");
    ORV_CHECK(notify::ValidateURL(URL));
    ORV_CHECK(checkURLTemplate(URL));
    ORV_CHECK(checkBodyFields());
    To.clear();
    Cc.clear();
    Subject.clear();
    AttachCSV = false;
    Message.clear();
  } else {
    return plain(fmt::format("type {}: one of {}", base::Quote(Type), joinList(kActionTypes)));
  }
  if (!chatType(Type)) {
    Destination.clear();
    Mention.clear();
    Fields.clear();
    Rows = 0;
    Severities.clear();
    Resolve.clear();
  }
  // The domains go before the empty test: a webhook whose limits held nothing but AllowedDomains
  // ends with no Limit at all.
  if (Type != "index" && Limit) {
    if (Type != "email") Limit->AllowedDomains.clear();
    if (Limit->empty()) Limit.reset();
  }
  return base::kOk;
}

base::Result<std::vector<Action>> ValidateActions(const std::vector<Action>& actions) {
  if (actions.size() > 10) return base::Fail(Invalid(fmt::format("at most {} actions", 10)));
  std::vector<Action> out;
  out.reserve(actions.size());
  for (size_t i = 0; i < actions.size(); ++i) {
    Action a = actions[i];
    if (auto st = a.validate(); !st) {
      // Positions count from 1, so a failure at index 1 reads "action 2: ...".
      return base::Fail(Invalid(fmt::format("action {}: {}", i + 1, st.error().message())));
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace orvanel::saved
