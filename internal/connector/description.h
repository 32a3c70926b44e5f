// An API connector's description: the hosts it may call, the settings an
// operator fills in, its authentication, request, pages, records, window and
// the fields of its events; the check every description passes before an
// app carrying it is accepted (defaults written in on the way), and the
// cleaning of the values typed for one connector input.
//
//   auto spec = connector::ParseSpec(text);        // unknown keys refused
//   ORV_CHECK(spec->Check());                      // "connector okta: ..."
//   auto values = spec->CleanSettings({{"domain", "Acme.okta.com/"}});
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/connector/duration.h"
#include "internal/json/json.h"

namespace orvanel::connector {

inline constexpr size_t kMaxBodyDepth = 64;

struct Setting {
  std::string Name, Title, Type;
  bool Required = false;
  std::string Default, Example, Help;
  std::vector<std::string> Choices;

  base::Status check() const;
  // hosts: the connector's patterns a host value must match; none: not matched.
  base::Result<std::string> Clean(std::string_view value, const std::vector<std::string>* hosts) const;
  bool secretKind() const { return Type == "secret" || Type == "json"; }
};
ORV_JSON(Setting, F("name", &Setting::Name), F("title", &Setting::Title), F("type", &Setting::Type),
         F("required", &Setting::Required, kOmitEmpty), F("default", &Setting::Default, kOmitEmpty),
         F("example", &Setting::Example, kOmitEmpty), F("help", &Setting::Help, kOmitEmpty),
         F("choices", &Setting::Choices, kOmitEmpty))

struct Auth {
  std::string Type, Name, Value, Username, Password, TokenURL, ClientID, ClientSecret;
  std::vector<std::string> Scopes;
  std::string Key, Subject, Region, Service, AccessKey, SecretKey, SessionToken, IntegrationKey;
};
ORV_JSON(Auth, F("type", &Auth::Type), F("name", &Auth::Name, kOmitEmpty), F("value", &Auth::Value, kOmitEmpty),
         F("username", &Auth::Username, kOmitEmpty), F("password", &Auth::Password, kOmitEmpty),
         F("token_url", &Auth::TokenURL, kOmitEmpty), F("client_id", &Auth::ClientID, kOmitEmpty),
         F("client_secret", &Auth::ClientSecret, kOmitEmpty), F("scopes", &Auth::Scopes, kOmitEmpty),
         F("key", &Auth::Key, kOmitEmpty), F("subject", &Auth::Subject, kOmitEmpty),
         F("region", &Auth::Region, kOmitEmpty), F("service", &Auth::Service, kOmitEmpty),
         F("access_key", &Auth::AccessKey, kOmitEmpty), F("secret_key", &Auth::SecretKey, kOmitEmpty),
         F("session_token", &Auth::SessionToken, kOmitEmpty),
         F("integration_key", &Auth::IntegrationKey, kOmitEmpty))

struct Request {
  std::string Method, URL;
  std::map<std::string, std::string> Query, Headers;
  json::Value Body;  // as written; null when none
};
ORV_JSON(Request, F("method", &Request::Method, kOmitEmpty), F("url", &Request::URL),
         F("query", &Request::Query, kOmitEmpty), F("headers", &Request::Headers, kOmitEmpty),
         F("body", &Request::Body, kOmitEmpty))

struct Pages {
  std::string Type, Header, Next, Param, In;
  int64_t MaxPages = 0;
};
ORV_JSON(Pages, F("type", &Pages::Type, kOmitEmpty), F("header", &Pages::Header, kOmitEmpty),
         F("next", &Pages::Next, kOmitEmpty), F("param", &Pages::Param, kOmitEmpty), F("in", &Pages::In, kOmitEmpty),
         F("max_pages", &Pages::MaxPages, kOmitEmpty))

struct Records {
  std::string Follow, FollowPath, Path, Time, TimeFormat, ID, Raw;
};
ORV_JSON(Records, F("follow", &Records::Follow, kOmitEmpty), F("follow_path", &Records::FollowPath, kOmitEmpty),
         F("path", &Records::Path, kOmitEmpty), F("time", &Records::Time),
         F("time_format", &Records::TimeFormat, kOmitEmpty), F("id", &Records::ID), F("raw", &Records::Raw, kOmitEmpty))

struct Window {
  Duration Start, Overlap, Delay, Max;
};
ORV_JSON(Window, F("start", &Window::Start, kOmitEmpty), F("overlap", &Window::Overlap, kOmitEmpty),
         F("delay", &Window::Delay, kOmitEmpty), F("max", &Window::Max, kOmitEmpty))

struct EventSpec {
  std::string Sourcetype, Source, Host;
};
ORV_JSON(EventSpec, F("sourcetype", &EventSpec::Sourcetype), F("source", &EventSpec::Source, kOmitEmpty),
         F("host", &EventSpec::Host, kOmitEmpty))

struct Spec {
  std::string Name, Title, Description;
  std::vector<std::string> Docs, Hosts;
  std::vector<Setting> Settings;
  connector::Auth Auth;
  connector::Request Request;
  Pages Pagination;
  connector::Records Records;
  connector::Window Window;
  Duration Interval;
  int64_t RequestsPerMinute = 0;
  EventSpec Event;

  // Fills in the defaults; the first rule broken gives its one sentence.
  base::Status Check();
  // Typed values by setting name to cleaned ones; secrets come back in plain.
  base::Result<std::map<std::string, std::string>> CleanSettings(const std::map<std::string, std::string>& typed) const;
  // The templates outside auth: URL, event fields, query values, header
  // values and every string of the body.
  std::vector<std::string> nonAuthTemplates() const;
};
ORV_JSON(Spec, F("name", &Spec::Name), F("title", &Spec::Title), F("description", &Spec::Description, kOmitEmpty),
         F("docs", &Spec::Docs, kOmitEmpty), F("hosts", &Spec::Hosts), F("settings", &Spec::Settings, kOmitEmpty),
         F("auth", &Spec::Auth), F("request", &Spec::Request), F("pagination", &Spec::Pagination, kOmitEmpty),
         F("records", &Spec::Records), F("window", &Spec::Window, kOmitEmpty),
         F("interval", &Spec::Interval, kOmitEmpty), F("requests_per_minute", &Spec::RequestsPerMinute, kOmitEmpty),
         F("event", &Spec::Event))

// A description from its JSON, every unknown key refused.
base::Result<Spec> ParseSpec(std::string_view text);
base::Result<Spec> SpecFromValue(const json::Value& v);

// Every string inside v, at any depth (object keys are not visited).
void walkStrings(const json::Value& v, const std::function<void(const std::string&)>& visit);

// One or more keys of letters, digits, "_", "@", "$" and "-" joined by ".".
bool isPath(std::string_view s);

}  // namespace orvanel::connector
