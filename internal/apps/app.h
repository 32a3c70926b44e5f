// An app: one JSON document carrying API connectors, sourcetypes, dashboards,
// saved searches and Sigma detections under a name and a version. Built-in
// apps, signed envelopes and uploaded files are all read with Parse, which
// refuses unknown keys at every level and checks the whole app.
//
//   auto app = apps::Parse(bytes, engine_version);   // "app okta: ..." on failure
//   auto doc = app->Marshal();                       // sourcetypes as whole entries
//   if (!app->AddressHosts().empty()) ...            // needs the operator's word
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/connector/description.h"
#include "internal/dashboard/dashboard.h"
#include "internal/ingest/library/entry.h"
#include "internal/json/json.h"
#include "internal/saved/model.h"

namespace orvanel::apps {

inline constexpr size_t kMaxAppBytes = 1048576;
inline constexpr int64_t kFormat = 1;
inline constexpr size_t kMaxDetections = 500;

// A sourcetype of an app: a name of the engine's library (Ref) or a whole
// entry. After Check, Entry holds the full entry either way.
struct SourcetypeEntry {
  ingest::library::Entry Entry;
  std::string Ref;
};
json::Value ToJSON(const SourcetypeEntry& e);
base::Status FromJSON(const json::Value& v, SourcetypeEntry* e);

struct App {
  int64_t Format = 0;
  std::string Name, Version, Title, Description, Publisher;
  std::vector<std::string> Connects;
  std::string Requires;
  std::vector<std::string> Docs;
  std::vector<connector::Spec> Connectors;
  std::vector<SourcetypeEntry> Sourcetypes;
  std::vector<dashboard::Dashboard> Dashboards;
  std::vector<saved::Search> Searches;
  std::vector<std::string> Detections;

  // Checks in place, normalising what it passes; the first rule broken.
  // An empty engine version skips the requires comparison.
  base::Status Check(std::string_view engine_version);
  // Indented by two spaces, no trailing newline, sourcetypes as whole entries.
  std::string Marshal() const;
  // The connectors' host patterns, each once, in order of first appearance.
  std::vector<std::string> Hosts() const;
  // Those of Hosts written as numeric addresses.
  std::vector<std::string> AddressHosts() const;
};
ORV_JSON(App, F("format", &App::Format), F("name", &App::Name), F("version", &App::Version),
         F("title", &App::Title), F("description", &App::Description), F("publisher", &App::Publisher),
         F("connects", &App::Connects, kOmitEmpty), F("requires", &App::Requires, kOmitEmpty),
         F("docs", &App::Docs, kOmitEmpty), F("connectors", &App::Connectors, kOmitEmpty),
         F("sourcetypes", &App::Sourcetypes, kOmitEmpty), F("dashboards", &App::Dashboards, kOmitEmpty),
         F("searches", &App::Searches, kOmitEmpty), F("detections", &App::Detections, kOmitEmpty))

// Reads and checks an app document: at most 1 MiB, counted before decoding.
base::Result<App> Parse(std::string_view data, std::string_view engine_version);

// The id an app's detection gets: the slug of the rule's title cut to 50
// bytes, trailing "-" removed; or the rule's parse error.
base::Result<std::string> DetectionID(std::string_view rule_text);

// 1 to 63 of a-z, 0-9 and "-", the first a letter or digit.
bool IsAppName(std::string_view name);

// 1.9.0-dev reads as 1.9.0; every other text stays as it is.
std::string trimDev(std::string_view version);

}  // namespace orvanel::apps
