// The app manager: installs a checked app into the engine's own stores,
// upgrades it in place and removes it. It records a hash of every object it
// wrote, so objects unchanged since are updated or removed, objects a user
// changed are kept, and objects that were never the app's stop the install.
// A failed install or removal undoes only what it did, each object through
// its own store, and never writes over what another writer changed since;
// "apps.json" and the app documents are written at the versions read.
//
//   apps::Manager m{.St = state, .Sourcetypes = ..., .Dashboards = ...};
//   auto r = m.Install(*apps::Builtin("okta"), "ann", {.Kind = "builtin"});
//   auto [app, pos] = *m.Connector("okta/system-log");
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/apps/app.h"
#include "internal/apps/envelope.h"
#include "internal/base/error.h"
#include "internal/ingest/sourcetype.h"
#include "internal/state/store.h"

namespace orvanel::dashboard {
class Store;
}
namespace orvanel::saved {
class Store;
}
namespace orvanel::detections {
class Store;
struct Detection;
}  // namespace orvanel::detections
namespace orvanel::ingest {
class Store;
}

namespace orvanel::apps {

inline constexpr base::Kind ErrNoSuchApp{"no_such_app", "no such app", base::Category::kNotFound};
inline constexpr base::Kind ErrAppInUse{"app_in_use", "connector inputs use this app", base::Category::kConflict};
inline constexpr base::Kind kErrAppConflict{"app_conflict", "objects are in the app's way",
                                            base::Category::kConflict};
inline constexpr base::Kind kErrAppsChanged{"apps_changed", "apps.json changed while installing; try again",
                                            base::Category::kConflict};

inline constexpr std::string_view kAppsDoc = "apps.json";
// How often an install is tried again when another engine wrote apps.json,
// each try after a random pause that grows, so that two engines installing
// at once do not meet again at the same moment.
inline constexpr int kInstallTries = 5;

// The objects in an install's way; found on the error with As.
struct ConflictError : base::Detail {
  std::vector<std::string> Objects;
  std::string message() const;
};

// Where the manager keeps each kind of object.
class Sourcetypes {
 public:
  virtual ~Sourcetypes() = default;
  virtual base::Result<std::vector<ingest::Sourcetype>> List() = 0;  // built-in ones marked
  virtual base::Status Save(const ingest::Sourcetype& st) = 0;
  virtual base::Status Remove(std::string_view name) = 0;
};
class Dashboards {
 public:
  virtual ~Dashboards() = default;
  virtual base::Result<dashboard::Dashboard> Get(std::string_view id) = 0;  // absent: not-found kind
  virtual base::Result<std::vector<dashboard::Dashboard>> List() = 0;       // built-in ones marked
  virtual base::Result<dashboard::Dashboard> Create(const dashboard::Dashboard& d) = 0;
  virtual base::Result<dashboard::Dashboard> Update(const dashboard::Dashboard& d, base::Time since) = 0;
  virtual base::Status Delete(std::string_view id) = 0;
  virtual bool NotFound(const base::Error& e) const = 0;
};
class Searches {
 public:
  virtual ~Searches() = default;
  virtual base::Result<saved::Search> Get(std::string_view id) = 0;
  virtual base::Result<std::vector<saved::Search>> List() = 0;
  virtual base::Result<saved::Search> Create(const saved::Search& s) = 0;
  virtual base::Result<saved::Search> Update(const saved::Search& s, base::Time since) = 0;
  virtual base::Status Delete(std::string_view id) = 0;
  virtual bool NotFound(const base::Error& e) const = 0;
};
class Detections {
 public:
  virtual ~Detections() = default;
  // The rule text of the detection.
  virtual base::Result<std::string> Get(std::string_view id) = 0;
  virtual base::Status InstallFromApp(std::string_view id, std::string_view text, std::string_view app,
                                      std::string_view by) = 0;
  virtual base::Status Delete(std::string_view id) = 0;
  virtual bool NotFound(const base::Error& e) const = 0;
};

// Adapters over the engine's stores.
std::shared_ptr<Sourcetypes> SourcetypesOf(std::shared_ptr<ingest::Store> s);
std::shared_ptr<Dashboards> DashboardsOf(std::shared_ptr<dashboard::Store> s);
std::shared_ptr<Searches> SearchesOf(std::shared_ptr<saved::Store> s);
std::shared_ptr<Detections> DetectionsOf(std::shared_ptr<detections::Store> s);

struct Object {
  std::string Kind;  // "sourcetype", "dashboard", "search" or "detection"
  std::string ID;
  std::string Hash;
  bool operator==(const Object&) const = default;
};
ORV_JSON(Object, F("kind", &Object::Kind), F("id", &Object::ID), F("hash", &Object::Hash))

struct Installed {
  std::string Name, Version, Title;
  apps::Source Source;
  std::vector<std::string> Hosts, Connectors;
  std::vector<Object> Objects;
  base::Time InstalledAt = base::kZeroTime;
  std::string InstalledBy;
};
ORV_JSON(Installed, F("name", &Installed::Name), F("version", &Installed::Version), F("title", &Installed::Title),
         F("source", &Installed::Source), F("hosts", &Installed::Hosts, kOmitEmpty),
         F("connectors", &Installed::Connectors, kOmitEmpty), F("objects", &Installed::Objects),
         F("installed_at", &Installed::InstalledAt), F("installed_by", &Installed::InstalledBy))

// Object labels: kind, one space, id.
struct Result {
  std::string App, Version, From;
  std::vector<std::string> Created, Updated, Adopted, Kept, Removed, Warnings;
  bool SourcetypesChanged() const;
};
ORV_JSON(Result, F("app", &Result::App), F("version", &Result::Version), F("from", &Result::From, kOmitEmpty),
         F("created", &Result::Created, kOmitEmpty), F("updated", &Result::Updated, kOmitEmpty),
         F("adopted", &Result::Adopted, kOmitEmpty), F("kept", &Result::Kept, kOmitEmpty),
         F("removed", &Result::Removed, kOmitEmpty), F("warnings", &Result::Warnings, kOmitEmpty))

class Manager {
 public:
  std::shared_ptr<state::Store> St;
  std::shared_ptr<apps::Sourcetypes> Sourcetypes;
  std::shared_ptr<apps::Dashboards> Dashboards;
  std::shared_ptr<apps::Searches> Searches;
  std::shared_ptr<apps::Detections> Detections;  // may be null
  std::string Version;
  std::function<std::vector<std::string>(std::string_view app)> InUse;  // may be empty
  std::function<base::Time()> Now;                                     // may be empty

  base::Result<std::vector<Installed>> List();
  base::Result<std::pair<App, Installed>> Get(std::string_view name);
  // The document of a record List gave, without reading the records again.
  base::Result<App> Document(const Installed& rec);
  // "app/connector": the app and the connector's position in it.
  base::Result<std::pair<App, size_t>> Connector(std::string_view ref);
  base::Result<apps::Result> Install(App app, std::string_view by, const apps::Source& source);
  base::Result<apps::Result> Remove(std::string_view name);

  base::Time now() const;

 private:
  struct step;
  struct undo;
  base::Result<std::pair<std::vector<Installed>, std::string>> records();  // guarded by mu_
  base::Result<App> load(const Installed& rec);                           // guarded by mu_
  base::Result<apps::Result> installOnce(const App& app, std::string_view by, const apps::Source& source);
  base::Result<std::vector<step>> plan(const App& app, std::string_view by, const Installed* prev);
  base::Result<std::pair<std::string, bool>> current(std::string_view kind, std::string_view id);
  base::Result<std::string> write(const step& s, std::vector<undo>* done);
  base::Status remove(const Object& o, std::vector<undo>* done);
  base::Status rollback(std::vector<undo>& done);

  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, App> cache_;  // guarded by mu_
};

// Hashes of stored objects, without the keys that change on every write.
std::string hashJSON(const json::Value& record, const std::vector<std::string_view>& dropped);
std::string hashText(std::string_view text);
std::string hashOf(const ingest::Sourcetype& st);
std::string hashOf(const dashboard::Dashboard& d);
std::string hashOf(const saved::Search& s);

}  // namespace orvanel::apps
