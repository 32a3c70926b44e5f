/*
 * Turns the bytes of an app document into a checked App, or into the first error met. Parse tests
 * the size, decodes the JSON, looks for unknown keys, converts the fields and hands over to
 * App::Check. Check also rewrites the object: it fills in library sourcetypes and sets owners and
 * flags. Marshal needs that step to have run, because it writes sourcetypes from Entry and not
 * from Ref.
 */
#include "internal/apps/app.h"

#include <re2/re2.h>

#include <set>
#include <utility>

#include "internal/agent/version.h"
#include "internal/apps/strict.h"
#include "internal/base/text.h"
#include "internal/connector/host.h"
#include "internal/detections/model.h"
#include "internal/saved/store.h"

namespace orvanel::apps {
namespace {

// FullMatch anchors the pattern at both ends: one letter or digit and up to 30 more characters, so
// 1 to 31 in all.
bool isConnect(std::string_view s) {
  static const RE2 re("[a-z0-9][a-z0-9-]{0,30}");
  return RE2::FullMatch(s, re);
}
bool isVersion(std::string_view s) { return agent::VersionReads(s); }

// The limit counts bytes of the untrimmed text: 61 two-byte letters make 122 and fail a limit of
// 120.
bool shortText(std::string_view s, size_t max) { return !base::TrimSpace(s).empty() && s.size() <= max; }

// Must list the same keys as the JSON table of App, since a key left out here is refused before
// the conversion could read it.
const std::vector<std::string_view> kAppKeys = {
    "format",  "name", "version",    "title",       "description", "publisher", "connects",
    "requires", "docs", "connectors", "sourcetypes", "dashboards",  "searches",  "detections"};

// Works on the raw JSON, where unknown keys can still be seen.
base::Status strictApp(const json::Value& v) {
  ORV_CHECK(json::KnownKeys(v, kAppKeys));
  auto each = [&](std::string_view key, auto check) -> base::Status {
    const json::Value* list = v.Find(key);
    // A list that is absent or of another type passes here and is left to the conversion that
    // follows in Parse.
    if (!list || !list->is_array()) return base::kOk;
    for (const auto& item : list->items()) ORV_CHECK(check(item));
    return base::kOk;
  };
  ORV_CHECK(each("connectors", [](const json::Value& c) { return strictKeys<connector::Spec>(c); }));
  ORV_CHECK(each("dashboards", [](const json::Value& d) { return strictKeys<dashboard::Dashboard>(d); }));
  ORV_CHECK(each("searches", [](const json::Value& s) { return strictKeys<saved::Search>(s); }));
  // Whole sourcetype entries refuse unknown keys as they are read.
  return base::kOk;
}

}  // namespace

bool IsAppName(std::string_view s) {
  static const RE2 re("[a-z0-9][a-z0-9-]{0,62}");
  return RE2::FullMatch(s, re);
}

json::Value ToJSON(const SourcetypeEntry& e) {
  // A set Ref wins over Entry, which is why Marshal clears it to get the whole entry written.
  if (!e.Ref.empty()) return json::Value(e.Ref);
  return ingest::library::ToJSON(e.Entry);
}

base::Status FromJSON(const json::Value& v, SourcetypeEntry* e) {
  if (v.is_string()) {
    // Entry is not touched for a bare name; Check looks it up later.
    e->Ref = v.AsString();
    return base::kOk;
  }
  e->Ref.clear();
  return ingest::library::FromJSON(v, &e->Entry);
}

// Only the first dash counts: 1.9.0-dev-2 leaves "dev-2" behind it, which is not "dev", so the
// text stays whole.
std::string trimDev(std::string_view version) {
  size_t dash = version.find('-');
  if (dash != std::string_view::npos && version.substr(dash + 1) == "dev") {
    return std::string(version.substr(0, dash));
  }
  return std::string(version);
}

// The id follows from the title alone, so two rules with the same title collide and Check refuses
// the second.
base::Result<std::string> DetectionID(std::string_view rule_text) {
  auto parsed = ORV_TRY(detections::Parse(rule_text));
  return detections::newID(parsed.Rule.Title, {});
}

base::Result<App> Parse(std::string_view data, std::string_view engine_version) {
  if (data.size() > kMaxAppBytes) return base::Failf("an app is at most {} KiB", kMaxAppBytes / 1024);
  auto v = json::Parse(data);
  if (!v) return base::Wrap(v.error(), "app");
  App app;
  if (auto st = strictApp(*v); !st) return base::Wrap(st.error(), "app");
  if (auto st = json::FromValue(*v, &app); !st) return base::Wrap(st.error(), "app");
  // Not wrapped like the errors above, because the messages of Check already begin with "app" and
  // the name.
  ORV_CHECK(app.Check(engine_version));
  return app;
}

// Stops at the first broken rule and may leave the object partly rewritten. Later steps build on
// earlier ones, so their order matters.
base::Status App::Check(std::string_view engine_version) {
  if (Format != kFormat) return base::Failf("app {}: format {}; this engine reads format {}", Name, Format, kFormat);
  if (!IsAppName(Name)) return base::Failf("app {}: a name is 1 to 63 of a-z, 0-9 and -", base::Quote(Name));
  // Defined after the name has passed its rule, so the messages can print it without quotes.
  auto fail = [&](std::string_view rule) { return base::Failf("app {}: {}", Name, rule); };
  if (!isVersion(Version)) return fail(fmt::format("version {}: MAJOR.MINOR.PATCH", base::Quote(Version)));
  if (!shortText(Title, 120)) return fail("a title of 1 to 120 characters");
  if (!shortText(Description, 4000)) return fail("a description of 1 to 4000 characters");
  if (!shortText(Publisher, 120)) return fail("a publisher of 1 to 120 characters");
  if (Connects.size() > 10) return fail("connects: at most 10");
  if (Connectors.empty() && Sourcetypes.empty() && Dashboards.empty() && Searches.empty() && Detections.empty()) {
    return fail("it ships nothing");
  }
  // The counts come before the loops, so 501 unreadable rules give this error and none of them is
  // parsed.
  if (Connectors.size() > 20 || Sourcetypes.size() > 50 || Dashboards.size() > 50 || Searches.size() > 100 ||
      Detections.size() > kMaxDetections) {
    return fail(fmt::format(
        "at most 20 connectors, 50 sourcetypes, 50 dashboards, 100 saved searches and {} detections",
        kMaxDetections));
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < Detections.size(); ++i) {
    auto id = DetectionID(Detections[i]);
    if (!id) return fail(fmt::format("detection {}: {}", i + 1, id.error().message()));
    if (!seen.insert(*id).second) return fail(fmt::format("detection {} is there twice", *id));
  }
  for (const auto& c : Connects) {
    if (!isConnect(c)) return fail(fmt::format("connects {}: lower-case words", base::Quote(c)));
  }
  if (!Requires.empty()) {
    if (!isVersion(Requires)) return fail(fmt::format("requires {}: a version", base::Quote(Requires)));
    // A dev build counts as its release: 1.9.0-dev is compared as 1.9.0 and meets a requirement of
    // 1.9.0. The message still shows the untrimmed version.
    if (!engine_version.empty() && agent::Older(trimDev(engine_version), Requires)) {
      return fail(fmt::format("it needs engine {} or later; this one is {}", Requires, engine_version));
    }
  }
  // Cleared between kinds, so a connector and a sourcetype may share a name.
  seen.clear();
  for (auto& c : Connectors) {
    if (auto st = c.Check(); !st) return fail(st.error().message());
    if (!seen.insert(c.Name).second) return fail(fmt::format("connector {} is there twice", c.Name));
  }
  seen.clear();
  for (auto& s : Sourcetypes) {
    if (!s.Ref.empty()) {
      const ingest::library::Entry* found = nullptr;
      for (const auto& e : ingest::library::Loaded()) {
        if (e.Sourcetype.Name == s.Ref) found = &e;
        if (found) break;
      }
      if (!found) return fail(fmt::format("sourcetype {} is not in this engine's library", base::Quote(s.Ref)));
      // The copy lets the duplicate test below and Marshal use Entry for both forms. Ref stays
      // set.
      s.Entry = *found;
    } else if (auto st = ingest::library::CheckEntry(s.Entry); !st) {
      return fail(fmt::format("sourcetype {}: {}", s.Entry.Sourcetype.Name, st.error().message()));
    }
    // Comparing the entry's name also catches a library name and a whole entry for the same
    // sourcetype.
    if (!seen.insert(s.Entry.Sourcetype.Name).second) {
      return fail(fmt::format("sourcetype {} is there twice", s.Entry.Sourcetype.Name));
    }
  }
  seen.clear();
  std::string owner = "app:" + Name;
  for (auto& d : Dashboards) {
    if (d.ID.empty() || d.ID == "orvanel" || d.ID.starts_with("orvanel-")) {
      return fail(fmt::format("dashboard {}: an id outside the built-ins'", base::Quote(d.ID)));
    }
    // Overwrites what the document says in these fields, before Validate sees them.
    d.Builtin = false;
    d.Reads.clear();
    d.Owner = owner;
    if (auto st = d.Validate(); !st) return fail(fmt::format("dashboard {}: {}", d.ID, st.error().message()));
    if (!seen.insert(d.ID).second) return fail(fmt::format("dashboard {} is there twice", d.ID));
  }
  seen.clear();
  for (auto& s : Searches) {
    if (s.ID.empty()) return fail("a saved search without an id");
    s.Builtin = false;
    s.Owner = owner;
    s.Shared = true;
    if (s.Alert) {
      for (const auto& a : s.Alert->Actions) {
        // Either sign is enough: a webhook without an address, or another action type that carries
        // one.
        if (a.Type == "webhook" || !a.URL.empty()) {
          return fail(fmt::format("saved search {}: an app ships no webhook", s.ID));
        }
      }
    }
    if (auto st = s.Validate(); !st) return fail(fmt::format("saved search {}: {}", s.ID, st.error().message()));
    if (!seen.insert(s.ID).second) return fail(fmt::format("saved search {} is there twice", s.ID));
  }
  return base::kOk;
}

std::string App::Marshal() const {
  // Ref is cleared on a copy, so the app itself keeps its library names.
  App copy = *this;
  for (auto& s : copy.Sourcetypes) s.Ref.clear();
  return json::Encode(json::ToValue(copy), {.indent = "  "});
}

std::vector<std::string> App::Hosts() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& c : Connectors) {
    for (const auto& h : c.Hosts) {
      if (seen.insert(h).second) out.push_back(h);
    }
  }
  return out;
}

std::vector<std::string> App::AddressHosts() const {
  std::vector<std::string> out;
  // The list from Hosts is a temporary that lives as long as the loop, so its strings can be moved
  // out.
  for (auto& h : Hosts()) {
    if (connector::IsAddressHost(h)) out.push_back(std::move(h));
  }
  return out;
}

}  // namespace orvanel::apps
