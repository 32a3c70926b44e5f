// The dashboard document: a title and its metadata, a default range and zone,
// inputs whose values replace their $tokens$ in the searches, base searches
// that panels extend, panels on a 12-column grid, and scheduled mail reports.
// Validate checks and normalises a document before anything stores it.
//
//   dashboard::Dashboard d;
//   if (auto st = json::Unmarshal(body, &d); !st) ...
//   if (auto st = d.Validate(); !st) ...           // 400 with the sentence
//   std::string q = d.Substitute(d.PanelQuery(d.Panels[0]), values);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::dashboard {

// The kind of every ValidationError: bad input, answered with 400.
inline constexpr base::Kind kErrInvalid{"dashboard_invalid", "the dashboard is not valid",
                                        base::Category::kValidation};

// One sentence saying what is wrong; the error's message is Msg.
struct ValidationError : base::Detail {
  std::string Msg;
  const std::string& Error() const { return Msg; }
};
base::Error Invalid(std::string msg);
// The ValidationError inside err (also when wrapped), or null.
const ValidationError* AsValidationError(const base::Error& err);

inline constexpr int kMaxTags = 10;
inline constexpr int kColumns = 12;
inline constexpr int kRows = 200;

struct Choice {
  std::string Label;
  std::string Value;
};
ORV_JSON(Choice, F("label", &Choice::Label), F("value", &Choice::Value))

struct Input {
  std::string ID;
  std::string Label;
  std::string Type;
  std::string Default;
  std::string Panel;
  std::vector<Choice> Choices;
  std::string Search;
  std::string LabelField;
  std::string ValueField;
  bool All = false;
  std::string Earliest;
  std::string Latest;
  std::string Prefix;
  std::string Suffix;
  std::string ValuePrefix;
  std::string ValueSuffix;
  std::string Delimiter;

  // The default split at commas, trimmed, empty parts dropped.
  std::vector<std::string> Defaults() const;
  // A multi-select's token text for the values; none stands for "*".
  std::string Join(const std::vector<std::string>& values) const;
};
ORV_JSON(Input, F("id", &Input::ID), F("label", &Input::Label, kOmitEmpty), F("type", &Input::Type),
         F("default", &Input::Default, kOmitEmpty), F("panel", &Input::Panel, kOmitEmpty),
         F("choices", &Input::Choices, kOmitEmpty), F("search", &Input::Search, kOmitEmpty),
         F("label_field", &Input::LabelField, kOmitEmpty), F("value_field", &Input::ValueField, kOmitEmpty),
         F("all", &Input::All, kOmitEmpty), F("earliest", &Input::Earliest, kOmitEmpty),
         F("latest", &Input::Latest, kOmitEmpty), F("prefix", &Input::Prefix, kOmitEmpty),
         F("suffix", &Input::Suffix, kOmitEmpty), F("value_prefix", &Input::ValuePrefix, kOmitEmpty),
         F("value_suffix", &Input::ValueSuffix, kOmitEmpty), F("delimiter", &Input::Delimiter, kOmitEmpty))

struct BaseSearch {
  std::string ID;
  std::string Query;
  std::string Earliest;
  std::string Latest;
  int64_t ReuseS = 0;
};
ORV_JSON(BaseSearch, F("id", &BaseSearch::ID), F("query", &BaseSearch::Query),
         F("earliest", &BaseSearch::Earliest, kOmitEmpty), F("latest", &BaseSearch::Latest, kOmitEmpty),
         F("reuse_s", &BaseSearch::ReuseS, kOmitEmpty))

struct Layout {
  int64_t X = 0, Y = 0, W = 0, H = 0;
};
ORV_JSON(Layout, F("x", &Layout::X), F("y", &Layout::Y), F("w", &Layout::W), F("h", &Layout::H))

// A panel's drawing and drilldown settings, kept exactly as sent (member
// order and number text). Null: absent; an empty object is present but is
// not written.
struct Options {
  json::Value Value;
  bool present() const { return Value.is_object(); }
  const json::Value* Find(std::string_view key) const { return Value.Find(key); }
};
json::Value ToJSON(const Options& o);
base::Status FromJSON(const json::Value& v, Options* o);
bool IsEmptyJSON(const Options& o);
std::string JSONTypeName(const Options*);

struct Panel {
  std::string ID;
  std::string Title;
  std::string Type;
  std::string Base;
  std::string Query;
  std::string Earliest;
  std::string Latest;
  dashboard::Layout Layout;
  dashboard::Options Options;
};
ORV_JSON(Panel, F("id", &Panel::ID), F("title", &Panel::Title), F("type", &Panel::Type),
         F("base", &Panel::Base, kOmitEmpty), F("query", &Panel::Query), F("earliest", &Panel::Earliest, kOmitEmpty),
         F("latest", &Panel::Latest, kOmitEmpty), F("layout", &Panel::Layout), F("options", &Panel::Options, kOmitEmpty))

struct Report {
  std::string ID;
  std::string Cron;
  std::vector<std::string> To;
  std::string Format;
  std::string Subject;
  std::string Earliest;
  std::string Latest;
  bool Paused = false;
};
ORV_JSON(Report, F("id", &Report::ID), F("cron", &Report::Cron), F("to", &Report::To),
         F("format", &Report::Format, kOmitEmpty), F("subject", &Report::Subject, kOmitEmpty),
         F("earliest", &Report::Earliest, kOmitEmpty), F("latest", &Report::Latest, kOmitEmpty),
         F("paused", &Report::Paused, kOmitEmpty))

struct Share {
  std::vector<std::string> Users;
  std::vector<std::string> Roles;

  // Whether the share names the account or one of its roles.
  bool Has(std::string_view user, const std::vector<std::string>& roles) const;
  // Whether it names an account or role that prev (may be null) does not.
  bool Widens(const Share* prev) const;
};
ORV_JSON(Share, F("users", &Share::Users, kOmitEmpty), F("roles", &Share::Roles, kOmitEmpty))

struct Dashboard {
  std::string ID;
  std::string Title;
  std::string Description;
  std::vector<std::string> Tags;
  bool Builtin = false;
  std::vector<std::string> Reads;
  std::string Owner;
  bool Private = false;
  std::optional<Share> SharedWith;
  std::string Folder;
  std::string Earliest;
  std::string Latest;
  std::string TZ;
  int64_t RefreshS = 0;
  std::vector<Input> Inputs;
  std::vector<BaseSearch> Searches;
  std::vector<Panel> Panels;
  std::vector<Report> Reports;
  absl::Time CreatedAt = base::kZeroTime;
  absl::Time UpdatedAt = base::kZeroTime;
  std::string UpdatedBy;

  // Checks and normalises in place; the first ValidationError met. On
  // failure the record may be partly normalised: discard it.
  base::Status Validate();
  // The search the panel runs, before substitution.
  std::string PanelQuery(const Panel& p) const;
  // query with each input's $token$ replaced by its chosen value (values by
  // input id; absent: every input at its default).
  std::string Substitute(std::string_view query, const std::map<std::string, std::string>* values) const;
  // A deep copy through the JSON form.
  Dashboard clone() const;

  const Input* input(std::string_view id) const;
  const BaseSearch* search(std::string_view id) const;
};
ORV_JSON(Dashboard, F("id", &Dashboard::ID), F("title", &Dashboard::Title),
         F("description", &Dashboard::Description, kOmitEmpty), F("tags", &Dashboard::Tags, kOmitEmpty),
         F("builtin", &Dashboard::Builtin, kOmitEmpty), F("reads", &Dashboard::Reads, kOmitEmpty),
         F("owner", &Dashboard::Owner), F("private", &Dashboard::Private, kOmitEmpty),
         F("shared_with", &Dashboard::SharedWith, kOmitEmpty), F("folder", &Dashboard::Folder, kOmitEmpty),
         F("earliest", &Dashboard::Earliest), F("latest", &Dashboard::Latest), F("tz", &Dashboard::TZ, kOmitEmpty),
         F("refresh_s", &Dashboard::RefreshS, kOmitEmpty), F("inputs", &Dashboard::Inputs, kOmitEmpty),
         F("searches", &Dashboard::Searches), F("panels", &Dashboard::Panels),
         F("reports", &Dashboard::Reports, kOmitEmpty), F("created_at", &Dashboard::CreatedAt),
         F("updated_at", &Dashboard::UpdatedAt), F("updated_by", &Dashboard::UpdatedBy, kOmitEmpty))

// The distinct input ids text mentions as $tokens$, in order of appearance.
std::vector<std::string> Tokens(std::string_view text);
// The input id when text is exactly one $token$ and nothing else.
std::optional<std::string> soleToken(std::string_view text);
// An id made from a title for a new dashboard; never a built-in's id.
std::string Slug(std::string_view title, std::string_view owner);
std::string slug(std::string_view text);
// The folder's names trimmed, blanks dropped, joined by "/"; at most three.
base::Result<std::string> CleanFolder(std::string_view folder);

// The seven dashboards the program carries, as fresh deep copies. A load
// failure is a defect of the build: it throws.
std::vector<Dashboard> Builtins();
// Reads and checks every builtin/*.json of files (name to content).
base::Result<std::vector<Dashboard>> loadBuiltins(const std::map<std::string, std::string_view>& files);

}  // namespace orvanel::dashboard
