#include "internal/connector/description.h"

#include <absl/strings/str_join.h>

#include <cctype>
#include <charconv>
#include <set>

#include "internal/base/text.h"
#include "internal/connector/host.h"
#include "internal/connector/template.h"
#include "internal/egress/urls/urls.h"

namespace orvanel::connector {
namespace {

using namespace std::chrono_literals;
constexpr auto kDay = std::chrono::hours(24);

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isLowerDigit(char c) { return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)); }

// ^[a-z0-9][a-z0-9_-]{0,62}$
bool isSpecName(std::string_view s) {
  if (s.empty() || s.size() > 63 || !isLowerDigit(s[0])) return false;
  for (char c : s) {
    if (!isLowerDigit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// ^[a-z][a-z0-9_]{0,62}$
bool isSettingName(std::string_view s) {
  if (s.empty() || s.size() > 63 || !std::islower(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!isLowerDigit(c) && c != '_') return false;
  }
  return true;
}

// ^[A-Za-z0-9-]{1,128}$
bool isHeaderName(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    if (!isAlnum(c) && c != '-') return false;
  }
  return true;
}

bool blankOrLong(std::string_view s, size_t most) { return base::TrimSpace(s).empty() || s.size() > most; }

bool oneLine(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

size_t depthOf(const json::Value& v) {
  // Iterative, so a deep body cannot run the stack out.
  size_t most = 0;
  std::vector<std::pair<const json::Value*, size_t>> stack{{&v, 1}};
  while (!stack.empty()) {
    auto [n, d] = stack.back();
    stack.pop_back();
    if (!n->is_array() && !n->is_object()) continue;
    most = std::max(most, d);
    if (most > kMaxBodyDepth) return most;
    if (n->is_array()) {
      for (const auto& e : n->items()) stack.push_back({&e, d + 1});
    } else {
      for (const auto& [k, m] : n->members()) stack.push_back({&m, d + 1});
    }
  }
  return most;
}

// The names of a template: the description's settings and the extra names given.
base::Status namesCheck(std::string_view text, const std::set<std::string>& settings,
                        const std::vector<std::string_view>& extra) {
  for (const auto& p : placeholders(text)) {
    bool known = settings.contains(std::string(p.name));
    for (auto e : extra) known = known || e == p.name;
    if (!known) return base::Failf("{} names {}, which is not a setting", base::Quote(text), p.name);
  }
  return checkTemplate(text);
}

const std::vector<std::string_view> kRequestNames = {"window.start", "window.end", "cursor"};

base::Status authRequired(const Auth& a) {
  const std::string& t = a.Type;
  if (t == "none") return base::kOk;
  if (t == "header" || t == "query") {
    bool name = t == "header" ? isHeaderName(a.Name) : !a.Name.empty();
    if (!name || a.Value.empty()) return base::Failf("auth {}: a name and a value", t);
    return base::kOk;
  }
  if (t == "basic") return a.Username.empty() ? base::Fail("auth basic: a username") : base::kOk;
  if (t == "oauth2_client") {
    if (a.TokenURL.empty() || a.ClientID.empty() || a.ClientSecret.empty()) {
      return base::Fail("auth oauth2_client: token_url, client_id and client_secret");
    }
    return base::kOk;
  }
  if (t == "google_service_account") {
    return a.Key.empty() || a.Scopes.empty() ? base::Fail("auth google_service_account: key and scopes") : base::kOk;
  }
  if (t == "aws_sigv4") {
    if (a.Region.empty() || a.Service.empty() || a.AccessKey.empty() || a.SecretKey.empty()) {
      return base::Fail("auth aws_sigv4: region, service, access_key and secret_key");
    }
    return base::kOk;
  }
  if (t == "duo") {
    return a.IntegrationKey.empty() || a.SecretKey.empty() ? base::Fail("auth duo: integration_key and secret_key")
                                                           : base::kOk;
  }
  return base::Failf(
      "auth type {} is not one of none, header, query, basic, oauth2_client, google_service_account, aws_sigv4, duo",
      base::Quote(t));
}

base::Result<std::string> cleanHost(std::string_view t, const std::vector<std::string>* hosts) {
  std::string_view s = t;
  if (s.starts_with("https://")) s.remove_prefix(8);
  if (s.starts_with("http://")) s.remove_prefix(7);
  std::string text = egress::AsciiLower(s);
  while (text.ends_with('/')) text.pop_back();
  std::string host = text;
  if (size_t colon = text.rfind(':'); colon != std::string::npos) {
    std::string_view h = std::string_view(text).substr(0, colon), port = std::string_view(text).substr(colon + 1);
    bool bracketed = h.size() >= 2 && h.front() == '[' && h.back() == ']';
    if (h.find(':') == std::string_view::npos || bracketed) {
      int n = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
      bool digits = !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
      if (!digits || ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) {
        return base::Fail("a host name, with a port if any");
      }
      host = std::string(bracketed ? h.substr(1, h.size() - 2) : h);
    }
  }
  if (!isHostPattern(host) || host.find('*') != std::string::npos) return base::Fail("a host name such as api.example.com");
  if (hosts) {
    bool ok = false;
    for (const auto& p : *hosts) ok = ok || matchHost(host, p);
    if (!ok) return base::Failf("{} is not one of the connector's hosts ({})", host, absl::StrJoin(*hosts, ", "));
  }
  return text;
}

}  // namespace

bool isPath(std::string_view s) {
  if (s.empty()) return false;
  for (auto key : egress::SplitBy(s, '.')) {
    if (key.empty()) return false;
    for (char c : key) {
      if (!isAlnum(c) && c != '_' && c != '@' && c != '$' && c != '-') return false;
    }
  }
  return true;
}

void walkStrings(const json::Value& v, const std::function<void(const std::string&)>& visit) {
  std::vector<const json::Value*> stack{&v};
  while (!stack.empty()) {
    const json::Value* n = stack.back();
    stack.pop_back();
    if (n->is_string()) {
      visit(n->AsString());
    } else if (n->is_array()) {
      // In order: pushed last to first.
      for (auto it = n->items().rbegin(); it != n->items().rend(); ++it) stack.push_back(&*it);
    } else if (n->is_object()) {
      for (auto it = n->members().rbegin(); it != n->members().rend(); ++it) stack.push_back(&it->second);
    }
  }
}

base::Status Setting::check() const {
  if (!isSettingName(Name)) return base::Failf("setting {}: a name is a-z, 0-9 and _, starting with a letter", base::Quote(Name));
  if (blankOrLong(Title, 120)) return base::Failf("setting {}: a title of 1 to 120 characters", Name);
  if (Help.size() > 1000) return base::Failf("setting {}: help is at most 1000 characters", Name);
  if (Type == "choice" && Choices.empty()) return base::Failf("setting {}: a choice needs choices", Name);
  if (secretKind() && !Default.empty()) return base::Failf("setting {}: a secret has no default", Name);
  static const std::set<std::string_view> kTypes = {"string", "host", "secret", "integer", "choice", "duration", "json"};
  if (!kTypes.contains(Type)) {
    return base::Failf("setting {}: type {} is not one of string, host, secret, integer, choice, duration, json", Name,
                       base::Quote(Type));
  }
  if (!Default.empty()) {
    if (auto c = Clean(Default, nullptr); !c) return base::Failf("setting {}: the default: {}", Name, c.error().message());
  }
  return base::kOk;
}

base::Result<std::string> Setting::Clean(std::string_view value, const std::vector<std::string>* hosts) const {
  std::string_view t = base::TrimSpace(value);
  if (t.size() > 65536) return base::Fail("too long");
  if (Type == "string") {
    if (!oneLine(t) || t.size() > 1024) return base::Fail("one line of at most 1024 characters");
  } else if (Type == "host") {
    return cleanHost(t, hosts);
  } else if (Type == "secret") {
    if (!oneLine(t) || t.size() > 8192) return base::Fail("one line of at most 8192 characters");
  } else if (Type == "integer") {
    std::string_view n = t;
    if (n.starts_with('+')) n.remove_prefix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
    if (n.empty() || ec != std::errc() || end != n.data() + n.size() || (t[0] == '+' && n.starts_with('-'))) {
      return base::Fail("a whole number");
    }
  } else if (Type == "choice") {
    if (std::find(Choices.begin(), Choices.end(), t) == Choices.end()) {
      return base::Failf("one of {}", absl::StrJoin(Choices, ", "));
    }
  } else if (Type == "duration") {
    ORV_CHECK(ParseDuration(t));
  } else if (Type == "json") {
    auto v = json::Parse(t);
    if (!v || !v->is_object()) return base::Fail("a JSON object (the key file as downloaded)");
  }
  return std::string(t);
}

std::vector<std::string> Spec::nonAuthTemplates() const {
  std::vector<std::string> out{Request.URL, Event.Sourcetype, Event.Source, Event.Host};
  for (const auto& [k, v] : Request.Query) out.push_back(v);
  for (const auto& [k, v] : Request.Headers) out.push_back(v);
  walkStrings(Request.Body, [&](const std::string& s) { out.push_back(s); });
  return out;
}

base::Status Spec::Check() {
  if (!isSpecName(Name)) {
    return base::Failf("connector {}: a name is 1 to 63 of a-z, 0-9, _ and -", base::Quote(Name));
  }
  auto fail = [&](std::string msg) { return base::Fail("connector " + Name + ": " + msg); };
  if (blankOrLong(Title, 120)) return fail("a title of 1 to 120 characters");
  if (Description.size() > 4000) return fail("the description is at most 4000 characters");
  if (Hosts.empty() || Hosts.size() > 16) return fail("hosts: 1 to 16");
  if (Settings.size() > 32) return fail(fmt::format("at most {} settings", 32));
  for (const auto& h : Hosts) {
    if (!isHostPattern(h) || std::count(h.begin(), h.end(), '*') > 2 || h == "*") {
      return fail(fmt::format("host {}: a host name, or *. and a domain", base::Quote(h)));
    }
  }
  std::set<std::string> names;
  for (const auto& s : Settings) {
    if (auto c = s.check(); !c) return fail(c.error().message());
    if (names.contains(s.Name) || s.Name == "window" || s.Name == "cursor" || s.Name == "now") {
      return fail(fmt::format("setting {}: the name is taken", s.Name));
    }
    names.insert(s.Name);
  }
  if (auto a = authRequired(Auth); !a) return fail(a.error().message());
  for (const std::string* f : {&Auth.Value, &Auth.Username, &Auth.Password, &Auth.TokenURL, &Auth.ClientID,
                               &Auth.ClientSecret, &Auth.Key, &Auth.Subject, &Auth.Region, &Auth.AccessKey,
                               &Auth.SecretKey, &Auth.SessionToken, &Auth.IntegrationKey}) {
    if (auto c = namesCheck(*f, names, {}); !c) return fail("auth: " + c.error().message());
  }
  auto outside = nonAuthTemplates();
  for (const auto& s : Settings) {
    if (!s.secretKind()) continue;
    for (const auto& t : outside) {
      for (const auto& p : placeholders(t)) {
        if (p.name == s.Name) return fail(fmt::format("the secret setting {} may be used only in auth", s.Name));
      }
    }
  }
  if (Request.Method.empty()) Request.Method = "GET";
  if (Request.Method != "GET" && Request.Method != "POST") return fail("request method: GET or POST");
  if (Request.Method == "GET" && !Request.Body.is_null()) return fail("a GET request has no body");
  if (!Request.URL.starts_with("https://")) return fail("request url: https://");
  if (auto c = namesCheck(Request.URL, names, kRequestNames); !c) return fail("request url: " + c.error().message());
  for (const auto& [k, v] : Request.Query) {
    if (k.empty() || k.size() > 128) return fail("request query: a parameter name");
    if (auto c = namesCheck(v, names, kRequestNames); !c) {
      return fail(fmt::format("request query {}: {}", k, c.error().message()));
    }
  }
  for (const auto& [k, v] : Request.Headers) {
    std::string lower = egress::AsciiLower(k);
    if (!isHeaderName(k) || lower == "authorization" || lower == "host" || lower == "cookie") {
      return fail(fmt::format("request header {}: a header the connector may set", base::Quote(k)));
    }
    if (auto c = namesCheck(v, names, kRequestNames); !c) {
      return fail(fmt::format("request header {}: {}", k, c.error().message()));
    }
  }
  if (!Request.Body.is_null()) {
    if (depthOf(Request.Body) > kMaxBodyDepth) return fail("request body: too deep");
    if (!Request.Body.is_object()) return fail("request body: a JSON object");
    std::optional<base::Error> first;
    walkStrings(Request.Body, [&](const std::string& s) {
      if (first) return;
      if (auto c = namesCheck(s, names, kRequestNames); !c) first = c.error();
    });
    if (first) return fail("request body: " + first->message());
  }
  Pages& pg = Pagination;
  if (pg.Type.empty()) pg.Type = "none";
  if (pg.Type == "header") {
    if (!isHeaderName(pg.Header)) return fail("pagination header: the name of the header holding the next page's URL");
  } else if (pg.Type == "cursor") {
    if (!isPath(pg.Next) || pg.Param.empty()) return fail("pagination cursor: next (a path) and param");
    if (pg.In.empty()) pg.In = "query";
    if (pg.In != "query" && pg.In != "body") return fail("pagination in: query or body");
    if (pg.In == "body" && Request.Method != "POST") return fail("pagination cursor in the body needs a POST request");
  } else if (pg.Type != "none" && pg.Type != "link") {
    return fail("pagination type: none, link, header or cursor");
  }
  if (pg.MaxPages == 0) pg.MaxPages = 1000;
  if (pg.MaxPages < 1 || pg.MaxPages > 100000) return fail("pagination max_pages: 1 to 100000");
  if (!isPath(Records.Time)) return fail("records time: a path");
  if (!isPath(Records.ID)) return fail("records id: a path");
  for (const std::string* p : {&Records.Path, &Records.Raw, &Records.Follow, &Records.FollowPath}) {
    if (!p->empty() && !isPath(*p)) return fail(fmt::format("records: {} is not a path", base::Quote(*p)));
  }
  if (!Records.FollowPath.empty() && Records.Follow.empty()) return fail("records follow_path: only with follow");
  if (Records.TimeFormat.empty()) Records.TimeFormat = "rfc3339";
  if (Records.TimeFormat != "rfc3339" && Records.TimeFormat != "unix" && Records.TimeFormat != "unix_ms") {
    return fail("records time_format: rfc3339, unix or unix_ms");
  }
  auto& w = Window;
  if (w.Start.d == 0ns) w.Start.d = 1h;
  if (w.Overlap.d == 0ns) w.Overlap.d = 1min;
  if (w.Max.d == 0ns) w.Max.d = kDay;
  if (w.Start.d > 30 * kDay) return fail("window start: at most 30 days");
  if (w.Overlap.d > kDay || w.Delay.d > kDay) return fail("window overlap and delay: at most a day");
  if (w.Max.d < 1min || w.Max.d > 30 * kDay) return fail("window max: a minute to 30 days");
  if (Interval.d == 0ns) Interval.d = 1min;
  if (Interval.d < 30s || Interval.d > kDay) return fail("interval: 30 s to a day");
  if (RequestsPerMinute == 0) RequestsPerMinute = 60;
  if (RequestsPerMinute < 1 || RequestsPerMinute > 600) return fail(fmt::format("requests_per_minute: 1 to {}", 600));
  if (Event.Sourcetype.empty()) return fail("event sourcetype");
  for (const std::string* f : {&Event.Sourcetype, &Event.Source, &Event.Host}) {
    if (auto c = namesCheck(*f, names, {}); !c) return fail("event: " + c.error().message());
  }
  return base::kOk;
}

base::Result<std::map<std::string, std::string>> Spec::CleanSettings(
    const std::map<std::string, std::string>& typed) const {
  for (const auto& [name, v] : typed) {
    bool known = false;
    for (const auto& s : Settings) known = known || s.Name == name;
    if (!known) return base::Failf("{} is not a setting of {}", name, Name);
  }
  std::map<std::string, std::string> out;
  for (const auto& s : Settings) {
    auto it = typed.find(s.Name);
    if (it == typed.end() || base::TrimSpace(it->second).empty()) {
      if (!s.Default.empty()) {
        out[s.Name] = s.Default;
      } else if (s.Required) {
        return base::Failf("{} ({}) is required", s.Title, s.Name);
      }
      continue;
    }
    auto c = s.Clean(it->second, &Hosts);
    if (!c) return base::Failf("{}: {}", s.Title, c.error().message());
    out[s.Name] = std::move(*c);
  }
  return out;
}

namespace {

base::Status known(const json::Value& v, const std::vector<std::string_view>& keys, std::string_view where) {
  if (auto k = json::KnownKeys(v, keys); !k) {
    return base::Fail(where.empty() ? k.error().message() : std::string(where) + ": " + k.error().message());
  }
  return base::kOk;
}

}  // namespace

base::Result<Spec> SpecFromValue(const json::Value& v) {
  ORV_CHECK(known(v, {"name", "title", "description", "docs", "hosts", "settings", "auth", "request", "pagination",
                      "records", "window", "interval", "requests_per_minute", "event"},
                  ""));
  if (const json::Value* s = v.Find("settings")) {
    for (const auto& e : s->items()) {
      ORV_CHECK(known(e, {"name", "title", "type", "required", "default", "example", "help", "choices"}, "settings"));
    }
  }
  struct part {
    std::string_view key;
    std::vector<std::string_view> keys;
  };
  const part parts[] = {
      {"auth",
       {"type", "name", "value", "username", "password", "token_url", "client_id", "client_secret", "scopes", "key",
        "subject", "region", "service", "access_key", "secret_key", "session_token", "integration_key"}},
      {"request", {"method", "url", "query", "headers", "body"}},
      {"pagination", {"type", "header", "next", "param", "in", "max_pages"}},
      {"records", {"follow", "follow_path", "path", "time", "time_format", "id", "raw"}},
      {"window", {"start", "overlap", "delay", "max"}},
      {"event", {"sourcetype", "source", "host"}},
  };
  for (const auto& p : parts) {
    if (const json::Value* m = v.Find(p.key)) ORV_CHECK(known(*m, p.keys, p.key));
  }
  Spec spec;
  ORV_CHECK(json::FromValue(v, &spec));
  return spec;
}

base::Result<Spec> ParseSpec(std::string_view text) {
  auto v = ORV_TRY(json::Parse(text));
  return SpecFromValue(v);
}

}  // namespace orvanel::connector
