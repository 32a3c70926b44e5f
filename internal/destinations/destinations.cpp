#include "internal/destinations/destinations.h"

#include <algorithm>
#include <memory>

#include <absl/time/clock.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/sentence.h"
#include "internal/base/unicode.h"
#include "internal/destinations/addresses.h"
#include "internal/notify/redact.h"
#include "internal/notify/url.h"
#include "internal/saved/model.h"
#include "internal/saved/store.h"
#include "internal/state/json_helpers.h"
#include "internal/state/store.h"

namespace orvanel::destinations {

const std::vector<std::string> Types = {"slack", "teams", "pagerduty", "chat"};
const std::map<std::string, std::string> TypeNames = {
    {"slack", "Slack"}, {"teams", "Microsoft Teams"}, {"pagerduty", "PagerDuty"}, {"chat", "Chat webhook"}};

std::string TypeName(std::string_view type) {
  auto it = TypeNames.find(std::string(type));
  return it == TypeNames.end() ? std::string(type) : it->second;
}

base::Error Invalid(std::string msg) { return base::Sentence<ValidationError>(kErrInvalid, std::move(msg)); }

const ValidationError* AsValidationError(const base::Error& err) {
  return base::SentenceOf<ValidationError>(err, kErrInvalid);
}

std::string LogDocument(std::string_view id) { return fmt::format("destinations/log/{}.json", id); }

namespace {

std::unexpected<base::Error> fail(std::string msg) { return base::Fail(Invalid(std::move(msg))); }

const RE2& idPattern() {
  static const RE2 re("^[a-z0-9][a-z0-9-]{0,62}$");
  return re;
}
const RE2& channelPattern() {
  static const RE2 re("^(#[a-z0-9][a-z0-9._-]{0,79}|[CGD][A-Z0-9]{6,20})$");
  return re;
}
const RE2& keyPattern() {
  static const RE2 re("^[A-Za-z0-9]{32}$");
  return re;
}
bool matches(const RE2& re, std::string_view s) { return RE2::FullMatch(s, re); }

void trim(std::string& s) { s = std::string(base::TrimSpace(s)); }
void trimLower(std::string& s) { s = base::ToLower(base::TrimSpace(s)); }

std::string trimSlash(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string joinList(const std::vector<std::string>& xs) {
  std::string out;
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    out += xs[i];
  }
  return out;
}

base::Status checkURL(std::string_view label, std::string_view url) {
  if (auto st = notify::ValidateURL(url); !st) return fail(fmt::format("{}: {}", label, st.error().message()));
  return base::kOk;
}

int severityRank(std::string_view s) {
  const auto& levels = saved::kSeverities;
  return static_cast<int>(std::find(levels.begin(), levels.end(), s) - levels.begin());
}

}  // namespace

base::Status Destination::Validate() {
  trim(Name);
  trim(Description);
  trim(Channel);
  trim(APIURL);
  trim(Endpoint);
  trim(URL);
  trim(Token);
  trim(RoutingKey);
  trimLower(Type);
  trimLower(Mode);
  trimLower(Format);
  trimLower(Region);

  if (!ID.empty() && !matches(idPattern(), ID)) {
    return fail(fmt::format("id {}: lower-case letters, digits and dashes, up to 63", base::Quote(ID)));
  }
  if (Name.empty() || Name.size() > 80) return fail(fmt::format("a name of 1 to {} characters is required", 80));
  if (Description.size() > 500) return fail(fmt::format("the description is longer than {} characters", 500));
  if (std::find(Types.begin(), Types.end(), Type) == Types.end()) {
    return fail(fmt::format("type {}: one of {}", base::Quote(Type), joinList(Types)));
  }

  // Only the fields of the destination's own type are kept.
  std::string mode = std::exchange(Mode, {}), channel = std::exchange(Channel, {});
  std::string api = std::exchange(APIURL, {}), format = std::exchange(Format, {});
  std::string region = std::exchange(Region, {}), endpoint = std::exchange(Endpoint, {});
  std::string url = std::exchange(URL, {}), token = std::exchange(Token, {});
  std::string key = std::exchange(RoutingKey, {});

  if (Type == "slack") {
    if (mode.empty()) mode = "webhook";
    if (mode == "bot") {
      if (token.empty()) return fail(fmt::format("a Slack bot needs its token ({})", kSlackBotTokenHint));
      if (token.find_first_of(" \t\r\n") != std::string::npos) return fail("the bot token has spaces in it");
      std::string given = channel;
      if (!channel.empty() && channel[0] != '#' && !matches(channelPattern(), channel)) {
        channel = "#" + base::ToLower(channel);
      }
      if (!matches(channelPattern(), channel)) {
        return fail(fmt::format("channel {}: #name, or its id (C0123ABCD)", base::Quote(given)));
      }
      if (!api.empty()) {
        std::string bare = trimSlash(api);
        if (bare == kSlackAPIBase) {
          api.clear();
        } else {
          ORV_CHECK(checkURL("the Web API URL", api));
          api = bare;
        }
      }
      Token = token;
      Channel = channel;
      APIURL = api;
    } else if (mode == "webhook") {
      if (url.empty()) return fail(fmt::format("a Slack incoming webhook needs its URL ({})", kSlackWebhookExample));
      ORV_CHECK(checkURL("the webhook URL", url));
      URL = url;
    } else {
      return fail(fmt::format("Slack's mode {}: {} or {}", base::Quote(mode), "webhook", "bot"));
    }
    Mode = mode;
  } else if (Type == "teams") {
    if (url.empty()) return fail("a Teams workflow needs its webhook URL (the one the workflow's trigger gives)");
    ORV_CHECK(checkURL("the webhook URL", url));
    URL = url;
  } else if (Type == "pagerduty") {
    if (key.empty()) return fail("PagerDuty needs the integration key of an Events API v2 integration");
    if (!matches(keyPattern(), key)) return fail("the integration key is 32 letters and digits");
    if (region.empty()) region = "us";
    if (region == "custom") {
      ORV_CHECK(checkURL("the events URL", endpoint));
      Endpoint = endpoint;
    } else if (region != "us" && region != "eu") {
      return fail(fmt::format("region {}: {}, {} or {}", base::Quote(region), "us", "eu", "custom"));
    }
    RoutingKey = key;
    Region = region;
  } else {  // chat
    if (url.empty()) return fail("a chat webhook needs its URL");
    ORV_CHECK(checkURL("the webhook URL", url));
    if (format.empty()) format = "slack";
    if (format != "slack" && format != "text") {
      return fail(fmt::format("format {}: {} or {}", base::Quote(format), "slack", "text"));
    }
    URL = url;
    Format = format;
  }

  std::vector<std::string> sev;
  for (const auto& raw : Severities) {
    std::string s = base::ToLower(base::TrimSpace(raw));
    if (s.empty() || std::find(sev.begin(), sev.end(), s) != sev.end()) continue;
    if (severityRank(s) >= static_cast<int>(saved::kSeverities.size())) {
      return fail(fmt::format("severity {}: one of {}", base::Quote(s), joinList(saved::kSeverities)));
    }
    sev.push_back(std::move(s));
  }
  if (sev.size() == saved::kSeverities.size()) sev.clear();
  std::sort(sev.begin(), sev.end(), [](const auto& a, const auto& b) { return severityRank(a) < severityRank(b); });
  Severities = std::move(sev);

  if (PerMinute < 0 || PerMinute > 600) return fail(fmt::format("the rate limit is 1 to {} messages a minute", 600));
  if (PerMinute == 30) PerMinute = 0;
  if (Retries && (*Retries < 0 || *Retries > 5)) return fail(fmt::format("the retries are 0 to {}", 5));
  if (Follow && *Follow) Follow.reset();
  return base::kOk;
}

std::string EventsEndpoint(const Destination& d) {
  if (d.Region == "eu") return std::string(kPagerDutyEU);
  if (d.Region == "custom") return d.Endpoint;
  return std::string(kPagerDutyUS);
}

std::string Target(const Destination& d) {
  if (d.SlackBot()) return fmt::format("{} (Slack {})", d.Name, d.Channel);
  if (d.Type == "pagerduty") return fmt::format("{} (PagerDuty {})", d.Name, notify::Redact(EventsEndpoint(d)));
  auto it = TypeNames.find(d.Type);
  return fmt::format("{} ({} {})", d.Name, it == TypeNames.end() ? "" : it->second, notify::Redact(d.URL));
}

View MakeView(const Destination& d) {
  View v;
  v.D = d;
  auto it = TypeNames.find(d.Type);
  if (it != TypeNames.end()) v.TypeName = it->second;
  v.Target = Target(d);
  if (d.SlackBot()) {
    v.SecretSet = !d.Token.empty();
  } else if (d.Type == "pagerduty") {
    v.SecretSet = !d.RoutingKey.empty();
  } else {
    v.SecretSet = !d.URL.empty();
  }
  if (!d.URL.empty()) v.Hint = notify::Redact(d.URL);
  if (d.Type == "pagerduty") v.Hint = notify::Redact(EventsEndpoint(d));
  if (d.SlackBot()) v.Hint = notify::Redact(d.APIURL.empty() ? std::string(kSlackAPIBase) : trimSlash(d.APIURL));
  v.D.URL.clear();
  v.D.Token.clear();
  v.D.RoutingKey.clear();
  return v;
}

json::Value ToJSON(const View& v) {
  json::Value out = json::ToValue(v.D);
  out.Set("secret_set", v.SecretSet);
  if (!v.Hint.empty()) out.Set("hint", v.Hint);
  out.Set("type_name", v.TypeName);
  out.Set("target", v.Target);
  return out;
}

base::Time Store::now() const {
  base::Time t = Now ? Now() : absl::Now();
  return absl::FromUnixMillis(absl::ToUnixMillis(t));
}

base::Result<std::string> Store::open(std::string_view value) const {
  if (value.size() >= secrets::kSealedPrefix.size() && value.starts_with(secrets::kSealedPrefix)) {
    return Key.Open(kSecretLabel, value);
  }
  return std::string(value);
}

base::Result<std::string> Store::seal(std::string_view value) const {
  if (value.empty() || !Key.present()) return std::string(value);
  return Key.Seal(kSecretLabel, value);
}

base::Result<std::vector<Destination>> Store::load() {
  std::vector<Destination> list;
  auto version = state::ReadJSON(*State, kDocument, &list);
  if (!version) return base::Wrap(std::move(version).error(), kDocument);
  for (auto& d : list) {
    for (std::string* field : {&d.URL, &d.Token, &d.RoutingKey}) {
      auto opened = open(*field);
      if (!opened) return base::Wrapf(std::move(opened).error(), "{}: {}", kDocument, d.ID);
      *field = std::move(*opened);
    }
  }
  return list;
}

base::Status Store::save(const std::vector<Destination>& list) {
  std::vector<Destination> out = list;
  for (auto& d : out) {
    for (std::string* field : {&d.URL, &d.Token, &d.RoutingKey}) {
      *field = ORV_TRY(seal(*field));
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  // Written whole: two engines changing destinations at once, the later wins.
  auto v = state::WriteJSON(*State, kDocument, out, state::kAnyVersion);
  if (!v) return base::Fail(std::move(v).error());
  return base::kOk;
}

base::Result<std::vector<Destination>> Store::List() {
  std::lock_guard lock(mu);
  auto list = ORV_TRY(load());
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return base::ToLower(a.Name) < base::ToLower(b.Name); });
  return list;
}

base::Result<Destination> Store::Get(std::string_view id) {
  std::lock_guard lock(mu);
  auto list = ORV_TRY(load());
  for (auto& d : list) {
    if (d.ID == id) return std::move(d);
  }
  return base::Fail(kErrNoSuchDestination);
}

base::Result<Destination> Store::Create(std::string_view who, Destination d) {
  std::lock_guard lock(mu);
  auto list = ORV_TRY(load());
  if (list.size() >= static_cast<size_t>(kMaxDestinations)) {
    return fail(fmt::format("at most {} destinations", kMaxDestinations));
  }
  ORV_CHECK(d.Validate());
  auto taken = [&](std::string_view id) {
    return std::any_of(list.begin(), list.end(), [&](const auto& x) { return x.ID == id; });
  };
  if (d.ID.empty()) {
    std::string base = saved::Slug(d.Name);
    if (base == "search" && d.Name != "search") base = d.Type;
    d.ID = base;
    for (int n = 2; taken(d.ID); ++n) d.ID = fmt::format("{}-{}", base, n);
  } else if (taken(d.ID)) {
    return base::Fail(kErrDestinationExists);
  }
  d.CreatedAt = d.UpdatedAt = now();
  d.CreatedBy = d.UpdatedBy = std::string(who);
  list.push_back(d);
  ORV_CHECK(save(list));
  return d;
}

base::Result<Destination> Store::Update(std::string_view who, Destination d) {
  std::lock_guard lock(mu);
  auto list = ORV_TRY(load());
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& x) { return x.ID == d.ID; });
  if (it == list.end()) return base::Fail(kErrNoSuchDestination);
  std::string type = base::ToLower(base::TrimSpace(d.Type));
  if (!type.empty() && type != it->Type) return fail("a destination's type does not change; make a new one");
  d.Type = it->Type;
  d.CreatedAt = it->CreatedAt;
  d.CreatedBy = it->CreatedBy;
  if (base::TrimSpace(d.URL).empty()) d.URL = it->URL;
  if (base::TrimSpace(d.Token).empty()) d.Token = it->Token;
  if (base::TrimSpace(d.RoutingKey).empty()) d.RoutingKey = it->RoutingKey;
  ORV_CHECK(d.Validate());
  d.UpdatedAt = now();
  d.UpdatedBy = std::string(who);
  *it = d;
  ORV_CHECK(save(list));
  return d;
}

base::Status Store::Delete(std::string_view id) {
  std::lock_guard lock(mu);
  auto list = ORV_TRY(load());
  size_t before = list.size();
  std::erase_if(list, [&](const auto& x) { return x.ID == id; });
  if (list.size() == before) return base::Fail(kErrNoSuchDestination);
  ORV_CHECK(save(list));
  return State->Remove(LogDocument(id));
}

base::Result<Destination> Store::Probe(Destination d) {
  if (!d.ID.empty()) {
    if (auto stored = Get(d.ID)) {
      if (d.Type.empty()) d.Type = stored->Type;
      if (d.Type == stored->Type) {
        if (d.URL.empty()) d.URL = stored->URL;
        if (d.Token.empty()) d.Token = stored->Token;
        if (d.RoutingKey.empty()) d.RoutingKey = stored->RoutingKey;
      }
    }
  }
  ORV_CHECK(d.Validate());
  return d;
}

}  // namespace orvanel::destinations
