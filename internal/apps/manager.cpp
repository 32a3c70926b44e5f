/*
 * Installs, upgrades, lists and removes apps whose objects live in separate stores. Install plans
 * each object by comparing hashes, then writes the objects, the app's own document and last the
 * list of installed apps. Every completed step leaves an undo, and a failure runs these backwards
 * through rollback. mu_ orders the calls on one Manager, while the version read with the list
 * detects other writers when it is written back. The private methods expect mu_ to be held
 * already.
 */
#include "internal/apps/manager.h"

#include <absl/strings/str_join.h>
#include <absl/time/clock.h>

#include <algorithm>
#include <random>
#include <set>

#include "internal/dashboard/store.h"
#include "internal/detections/model.h"
#include "internal/detections/store.h"
#include "internal/ingest/store.h"
#include "internal/saved/store.h"
#include "internal/state/json_helpers.h"

namespace orvanel::apps {
namespace {

// Names an object in results and errors, as in "search errors"; SourcetypesChanged relies on the
// kind coming first, followed by a space.
std::string label(std::string_view kind, std::string_view id) { return fmt::format("{} {}", kind, id); }
std::string appDoc(std::string_view name) { return fmt::format("apps/{}.json", name); }

// Numbers as a generic decoder holds them: 64-bit floating point.
void asFloats(json::Value& v) {
  // A number of any form becomes a double, so 7 and 7.0 hash alike. One that does not convert
  // becomes 0.
  if (v.is_number()) {
    v = json::Value(v.AsDouble().value_or(0));
  } else if (v.is_array()) {
    for (auto& e : v.items()) asFloats(e);
  } else if (v.is_object()) {
    for (auto& [k, m] : v.members()) asFloats(m);
  }
}

// Clears the marks that are not content. The same form is stored and hashed, so a sourcetype that
// differs only in these marks counts as equal.
ingest::Sourcetype prepared(ingest::Sourcetype st) {
  st.Library.reset();
  st.Builtin = false;
  return st;
}

// This and the three classes below adapt the engine's stores to the interfaces Manager uses,
// sharing ownership of the store. Sourcetypes have no lookup by id here, so the callers search
// List.
class ingestSourcetypes : public Sourcetypes {
 public:
  explicit ingestSourcetypes(std::shared_ptr<ingest::Store> s) : s_(std::move(s)) {}
  base::Result<std::vector<ingest::Sourcetype>> List() override { return s_->Sourcetypes(); }
  base::Status Save(const ingest::Sourcetype& st) override { return s_->SaveSourcetype(st); }
  base::Status Remove(std::string_view name) override { return s_->RemoveSourcetype(name); }

 private:
  std::shared_ptr<ingest::Store> s_;
};

class dashboardStore : public Dashboards {
 public:
  explicit dashboardStore(std::shared_ptr<dashboard::Store> s) : s_(std::move(s)) {}
  base::Result<dashboard::Dashboard> Get(std::string_view id) override { return s_->Get(id); }
  base::Result<std::vector<dashboard::Dashboard>> List() override { return s_->List(); }
  base::Result<dashboard::Dashboard> Create(const dashboard::Dashboard& d) override { return s_->Create(d); }
  base::Result<dashboard::Dashboard> Update(const dashboard::Dashboard& d, base::Time since) override {
    return s_->Update(d, since);
  }
  base::Status Delete(std::string_view id) override { return s_->Delete(id); }
  // Lets Manager tell an absent object from a failed read without knowing the store's own error
  // kinds.
  bool NotFound(const base::Error& e) const override { return e.Is(dashboard::kErrNoSuchDashboard); }

 private:
  std::shared_ptr<dashboard::Store> s_;
};

class savedStore : public Searches {
 public:
  explicit savedStore(std::shared_ptr<saved::Store> s) : s_(std::move(s)) {}
  base::Result<saved::Search> Get(std::string_view id) override { return s_->Get(id); }
  base::Result<std::vector<saved::Search>> List() override { return s_->List(); }
  base::Result<saved::Search> Create(const saved::Search& s) override { return s_->Create(s); }
  base::Result<saved::Search> Update(const saved::Search& s, base::Time since) override {
    return s_->Update(s, since);
  }
  base::Status Delete(std::string_view id) override { return s_->Delete(id); }
  bool NotFound(const base::Error& e) const override { return e.Is(saved::ErrNoSuchSearch); }

 private:
  std::shared_ptr<saved::Store> s_;
};

class detectionStore : public Detections {
 public:
  explicit detectionStore(std::shared_ptr<detections::Store> s) : s_(std::move(s)) {}
  // Hands out only the YAML text, which is what detections are hashed and put back by.
  base::Result<std::string> Get(std::string_view id) override {
    auto d = ORV_TRY(s_->Get(id));
    return d.YAML;
  }
  base::Status InstallFromApp(std::string_view id, std::string_view text, std::string_view app,
                              std::string_view by) override {
    return s_->InstallFromApp(id, text, app, by);
  }
  base::Status Delete(std::string_view id) override { return s_->Delete(id); }
  bool NotFound(const base::Error& e) const override { return e.Is(detections::ErrNoSuchDetection); }

 private:
  std::shared_ptr<detections::Store> s_;
};

// A document as it stood before: its bytes, or absent.
struct priorDoc {
  // The flag tells a document that was present but empty from one that was absent.
  std::string name;
  bool present = false;
  std::string data;
};

base::Result<priorDoc> readDoc(state::Store& st, std::string_view name, std::string* version) {
  priorDoc p{.name = std::string(name)};
  auto doc = st.Read(name);
  if (!doc) {
    // Only absence counts as a result. Any other failure is returned, or a later step could
    // mistake an unreadable document for a missing one.
    if (!doc.error().Is(state::kErrNoSuchDocument)) return std::unexpected(doc.error());
    // An empty version stands for "not there" when it is later handed to Write.
    version->clear();
    return p;
  }
  p.present = true;
  p.data = std::move(doc->data);
  *version = std::move(doc->version);
  return p;
}

// Puts a document back as it was, only while it is at the version this
// install or removal left it at.
base::Status putDoc(state::Store& st, const priorDoc& p, std::string_view left_at) {
  if (p.present) {
    auto w = st.Write(p.name, p.data, left_at);
    if (!w) return std::unexpected(w.error());
    return base::kOk;
  }
  // It was absent before, so undoing means removing what was written since.
  return st.Remove(p.name, left_at);
}

// The first failure, and the put-back's when that failed too.
base::Error afterPutBack(base::Error err, const base::Status& back) {
  if (back) return err;
  return err.WithMessage(
      fmt::format("{}; and putting the documents back failed: {}", err.message(), back.error().message()));
}

}  // namespace

std::shared_ptr<Sourcetypes> SourcetypesOf(std::shared_ptr<ingest::Store> s) {
  return std::make_shared<ingestSourcetypes>(std::move(s));
}
std::shared_ptr<Dashboards> DashboardsOf(std::shared_ptr<dashboard::Store> s) {
  return std::make_shared<dashboardStore>(std::move(s));
}
std::shared_ptr<Searches> SearchesOf(std::shared_ptr<saved::Store> s) {
  return std::make_shared<savedStore>(std::move(s));
}
std::shared_ptr<Detections> DetectionsOf(std::shared_ptr<detections::Store> s) {
  return std::make_shared<detectionStore>(std::move(s));
}

std::string ConflictError::message() const {
  return fmt::format("these exist and are not this app's: {}; rename or remove them first",
                     absl::StrJoin(Objects, ", "));
}

// Adopted sourcetypes are left out on purpose of the test: they hashed the same as the app's copy,
// so their content did not change.
bool Result::SourcetypesChanged() const {
  for (const auto* list : {&Created, &Updated, &Removed}) {
    for (const auto& l : *list) {
      if (l.starts_with("sourcetype ")) return true;
    }
  }
  return false;
}

std::string hashText(std::string_view text) { return sha256Hex(text); }

// Drops the named top-level members, evens out numbers and sorts the keys, so member order does
// not count. Hashes are kept in the installed records: if this encoding or the dropped lists
// change, objects already installed look edited and are kept instead of updated.
std::string hashJSON(const json::Value& record, const std::vector<std::string_view>& dropped) {
  json::Value v = record;
  for (auto k : dropped) v.Remove(k);
  asFloats(v);
  return sha256Hex(json::Encode(v, {.sort_keys = true}));
}

std::string hashOf(const ingest::Sourcetype& st) { return hashJSON(json::ToValue(prepared(st)), {}); }
// Owner, privacy and the store's bookkeeping do not count as content. A dashboard that merely got
// a new owner still matches its recorded hash and is updated with its app.
std::string hashOf(const dashboard::Dashboard& d) {
  return hashJSON(json::ToValue(d), {"created_at", "updated_at", "updated_by", "owner", "builtin", "reads", "private"});
}
std::string hashOf(const saved::Search& s) {
  return hashJSON(json::ToValue(s), {"created_at", "updated_at", "updated_by", "owner", "builtin"});
}

// One object of the plan.
struct Manager::step {
  // The kind decides which of the fields below are filled; the others stay at their defaults.
  std::string kind, id, action;  // create, update, adopt, keep or conflict
  ingest::Sourcetype st;
  dashboard::Dashboard dash;
  saved::Search search;
  std::string rule, app, by;
  std::string recorded;  // keep: the hash recorded before
  // The object as the plan found it, put back if the install fails.
  ingest::Sourcetype prior_st;
  dashboard::Dashboard prior_dash;
  saved::Search prior_search;
  std::string prior_rule;
  std::string label() const { return apps::label(kind, id); }
};

// What one written step replaced, to put back through the same store.
struct Manager::undo {
  // Three cases follow from left and had: a created object has a hash and was not there before, a
  // rewritten one has a hash and was there, a removed one has no hash and was there.
  std::string kind, id, app, by;
  std::string left;  // the hash the step left; empty when it removed the object
  bool had = false;  // the object was there before
  ingest::Sourcetype st;
  dashboard::Dashboard dash;
  saved::Search search;
  std::string rule;
  base::Time since = base::kZeroTime;  // the update time the step left
};

base::Time Manager::now() const { return Now ? Now() : absl::Now(); }

// The version belongs to exactly this reading of the list. A caller that writes the list must pass
// it back, so that a change in between is noticed.
base::Result<std::pair<std::vector<Installed>, std::string>> Manager::records() {
  std::vector<Installed> list;
  auto version = ORV_TRY(state::ReadJSON(*St, kAppsDoc, &list));
  std::sort(list.begin(), list.end(), [](const Installed& a, const Installed& b) { return a.Name < b.Name; });
  return std::pair{std::move(list), std::move(version)};
}

base::Result<std::vector<Installed>> Manager::List() {
  std::lock_guard lock(mu_);
  auto r = ORV_TRY(records());
  return std::move(r.first);
}

// Takes the parsed app from cache_ or reads and caches it. The cache is shared, so mu_ must be
// held.
base::Result<App> Manager::load(const Installed& rec) {
  auto key = std::pair{rec.Name, rec.Version};
  // A hit needs no name check, because entries are added only after the check below has passed.
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  // The record's name builds a document name: only an app's name may.
  if (!IsAppName(rec.Name)) return base::Fail(ErrNoSuchApp);
  auto doc = St->Read(appDoc(rec.Name));
  if (!doc) return base::Wrapf(doc.error(), "the document of app {}", rec.Name);
  auto app = ORV_TRY(Parse(doc->data, ""));
  cache_[key] = app;
  return app;
}

// Locks for load, which may add to the cache.
base::Result<App> Manager::Document(const Installed& rec) {
  std::lock_guard lock(mu_);
  return load(rec);
}

// The list and the document are read under one lock, so no install or removal through this Manager
// falls between them.
base::Result<std::pair<App, Installed>> Manager::Get(std::string_view name) {
  std::lock_guard lock(mu_);
  auto [list, version] = ORV_TRY(records());
  for (auto& rec : list) {
    if (rec.Name != name) continue;
    auto app = ORV_TRY(load(rec));
    return std::pair{std::move(app), std::move(rec)};
  }
  return base::Fail(ErrNoSuchApp);
}

// Splits at the first slash: "acme/mail" is connector "mail" of app "acme". Returns an index into
// the Connectors of the returned app, which stays meaningful when the app is moved. Get takes mu_,
// so it is not taken here.
base::Result<std::pair<App, size_t>> Manager::Connector(std::string_view ref) {
  size_t slash = ref.find('/');
  if (slash == std::string_view::npos) return base::Failf("{}: a connector is app/name", base::Quote(ref));
  std::string_view name = ref.substr(0, slash), conn = ref.substr(slash + 1);
  auto got = Get(name);
  if (!got) return base::Wrapf(got.error(), "connector {}", ref);
  for (size_t i = 0; i < got->first.Connectors.size(); ++i) {
    if (got->first.Connectors[i].Name == conn) return std::pair{std::move(got->first), i};
  }
  return base::Failf("app {} has no connector {}", name, conn);
}

// Gives the object's hash and whether it is there. Absence is a result with an empty hash; other
// failures of the store are errors.
base::Result<std::pair<std::string, bool>> Manager::current(std::string_view kind, std::string_view id) {
  using out = std::pair<std::string, bool>;
  if (kind == "dashboard") {
    auto d = Dashboards->Get(id);
    if (!d) return Dashboards->NotFound(d.error()) ? base::Result<out>(out{"", false}) : std::unexpected(d.error());
    return out{hashOf(*d), true};
  }
  if (kind == "search") {
    auto s = Searches->Get(id);
    if (!s) return Searches->NotFound(s.error()) ? base::Result<out>(out{"", false}) : std::unexpected(s.error());
    return out{hashOf(*s), true};
  }
  if (kind == "detection") {
    // Without a detection store, every detection counts as absent.
    if (!Detections) return out{"", false};
    auto d = Detections->Get(id);
    if (!d) return Detections->NotFound(d.error()) ? base::Result<out>(out{"", false}) : std::unexpected(d.error());
    return out{hashText(*d), true};
  }
  if (kind == "sourcetype") {
    auto all = ORV_TRY(Sourcetypes->List());
    for (const auto& st : all) {
      // Built-in sourcetypes are passed over and count as absent here, while plan sees them and
      // reports a conflict.
      if (st.Name == id && !st.Builtin) return out{hashOf(st), true};
    }
    return out{"", false};
  }
  return base::Failf("kind {}", kind);
}

// Decides what to do with each object of the app and writes nothing, so a failure or conflict at
// this stage needs no undoing. prev is the app's earlier record, or null on a first install.
base::Result<std::vector<Manager::step>> Manager::plan(const App& app, std::string_view by, const Installed* prev) {
  auto recorded = [&](std::string_view kind, std::string_view id) -> const Object* {
    if (!prev) return nullptr;
    for (const auto& o : prev->Objects) {
      if (o.Kind == kind && o.ID == id) return &o;
    }
    return nullptr;
  };
  // The table of actions for an object that is there (not built in).
  auto decide = [&](step& s, bool present, bool builtin, const std::string& cur, const std::string& fresh) {
    // Say the record holds hash A. If the object is still at A, it is updated; if it is now at B,
    // someone edited it and it is kept. With no record, an object equal to the app's copy is
    // adopted and any other is a conflict.
    const Object* rec = recorded(s.kind, s.id);
    // Tested before the record, so an object the app once installed and someone then deleted is
    // created again.
    if (!present) s.action = "create";
    else if (builtin) s.action = "conflict";
    else if (rec && cur == rec->Hash) s.action = "update";
    else if (rec) s.action = "keep", s.recorded = rec->Hash;
    else if (cur == fresh) s.action = "adopt";
    else s.action = "conflict";
  };
  std::vector<step> out;
  auto stored = ORV_TRY(Sourcetypes->List());
  for (const auto& e : app.Sourcetypes) {
    step s{.kind = "sourcetype", .id = e.Entry.Sourcetype.Name, .st = prepared(e.Entry.Sourcetype)};
    const ingest::Sourcetype* found = nullptr;
    for (const auto& st : stored) {
      if (st.Name == s.id) found = &st;
    }
    decide(s, found != nullptr, found && found->Builtin, found ? hashOf(*found) : "", hashOf(s.st));
    // The stored form goes in whole, marks included, because a rollback must restore what was
    // there and not the prepared copy.
    if (found) s.prior_st = *found;
    out.push_back(std::move(s));
  }
  // One read of each list, not one per object.
  std::map<std::string, dashboard::Dashboard> dashboards;
  // The list is read only when the app ships dashboards, so a failing store does not stop an app
  // without them.
  if (!app.Dashboards.empty()) {
    for (auto& d : ORV_TRY(Dashboards->List())) dashboards.emplace(d.ID, std::move(d));
  }
  for (const auto& d : app.Dashboards) {
    step s{.kind = "dashboard", .id = d.ID, .dash = d.clone()};
    // Installing makes the caller the owner. Owner and privacy are outside the hash, so setting
    // them does not sway the decision below.
    s.dash.Owner = std::string(by);
    s.dash.Private = false;
    auto cur = dashboards.find(d.ID);
    bool found = cur != dashboards.end();
    decide(s, found, found && cur->second.Builtin, found ? hashOf(cur->second) : "", hashOf(s.dash));
    if (found) s.prior_dash = cur->second;
    out.push_back(std::move(s));
  }
  std::map<std::string, saved::Search> searches;
  if (!app.Searches.empty()) {
    for (auto& q : ORV_TRY(Searches->List())) searches.emplace(q.ID, std::move(q));
  }
  for (const auto& q : app.Searches) {
    step s{.kind = "search", .id = q.ID, .search = q};
    s.search.Owner = std::string(by);
    auto cur = searches.find(q.ID);
    bool found = cur != searches.end();
    decide(s, found, found && cur->second.Builtin, found ? hashOf(cur->second) : "", hashOf(s.search));
    if (found) s.prior_search = cur->second;
    // An app's scheduled search arrives switched off.
    if (s.action == "create" && s.search.Schedule) s.search.Schedule->Enabled = false;
    out.push_back(std::move(s));
  }
  // Stops before the loop uses the store, and before anything has been written.
  if (!app.Detections.empty() && !Detections) {
    return base::Failf("app {} ships detections, and this engine has no store for them", app.Name);
  }
  for (const auto& text : app.Detections) {
    auto parsed = ORV_TRY(detections::Parse(text));
    auto id = ORV_TRY(DetectionID(text));
    step s{.kind = "detection", .id = id, .rule = parsed.Text, .app = app.Name, .by = std::string(by)};
    auto cur = Detections->Get(id);
    // An unreadable detection ends the plan; treated as absent, it would be planned as new.
    if (!cur && !Detections->NotFound(cur.error())) return std::unexpected(cur.error());
    // The parsed text is compared, the same text that is later installed. Detections have no
    // built-in flag, hence the fixed false.
    decide(s, bool(cur), false, cur ? hashText(*cur) : "", hashText(s.rule));
    if (cur) s.prior_rule = std::move(*cur);
    out.push_back(std::move(s));
  }
  return out;
}

// Writes one planned object and returns the hash to record for it. The undo joins the list at the
// end, after the store has taken the object.
base::Result<std::string> Manager::write(const step& s, std::vector<undo>* done) {
  // Update and adopt both replace something that was there; only create did not.
  undo u{.kind = s.kind, .id = s.id, .app = s.app, .by = s.by, .had = s.action != "create"};
  // What the store hands back is the object as stored: hashed without a
  // second read. A sourcetype is stored as given.
  std::string hash;
  if (s.kind == "sourcetype") {
    u.st = s.prior_st;
    ORV_CHECK(Sourcetypes->Save(s.st));
    hash = hashOf(s.st);
  } else if (s.kind == "dashboard") {
    u.dash = s.prior_dash;
    // An adopted object also goes through Update, as it already exists.
    auto w = s.action == "create" ? Dashboards->Create(s.dash) : Dashboards->Update(s.dash, base::kZeroTime);
    if (!w) return std::unexpected(w.error());
    // The time of this write; rollback passes it to Update when it puts the old object back.
    u.since = w->UpdatedAt;
    hash = hashOf(*w);
  } else if (s.kind == "search") {
    u.search = s.prior_search;
    auto w = s.action == "create" ? Searches->Create(s.search) : Searches->Update(s.search, base::kZeroTime);
    if (!w) return std::unexpected(w.error());
    u.since = w->UpdatedAt;
    hash = hashOf(*w);
  } else if (s.kind == "detection") {
    u.rule = s.prior_rule;
    ORV_CHECK(Detections->InstallFromApp(s.id, s.rule, s.app, s.by));
    // InstallFromApp returns only a status, so the stored text has to be read again for its hash.
    hash = ORV_TRY(current(s.kind, s.id)).first;
  } else {
    return base::Failf("kind {}", s.kind);
  }
  // Taken from what was stored, not from the plan, since rollback and later installs compare it
  // with the store's content.
  u.left = hash;
  done->push_back(std::move(u));
  return hash;
}

// Deletes one object of the app. The callers first check that it is there and still has its
// recorded hash.
base::Status Manager::remove(const Object& o, std::vector<undo>* done) {
  undo u{.kind = o.Kind, .id = o.ID, .had = true};
  if (o.Kind == "sourcetype") {
    for (const auto& st : ORV_TRY(Sourcetypes->List())) {
      if (st.Name == o.ID && !st.Builtin) u.st = st;
    }
    ORV_CHECK(Sourcetypes->Remove(o.ID));
  } else if (o.Kind == "dashboard") {
    // Read before the deletion, because afterwards there would be nothing left to restore.
    u.dash = ORV_TRY(Dashboards->Get(o.ID));
    ORV_CHECK(Dashboards->Delete(o.ID));
  } else if (o.Kind == "search") {
    u.search = ORV_TRY(Searches->Get(o.ID));
    ORV_CHECK(Searches->Delete(o.ID));
  } else if (o.Kind == "detection") {
    if (!Detections) return base::kOk;
    u.rule = ORV_TRY(Detections->Get(o.ID));
    ORV_CHECK(Detections->Delete(o.ID));
  } else {
    return base::Failf("kind {}", o.Kind);
  }
  // The hash in left stays empty, which tells rollback to expect the object to be absent.
  done->push_back(std::move(u));
  return base::kOk;
}

// Undoes the steps in reverse, each only while the object is as the step
// left it: another writer's change since stays, and is reported.
base::Status Manager::rollback(std::vector<undo>& done) {
  std::optional<base::Error> first;
  // The latest step is undone first. A failure does not stop the others, and the first error is
  // the one returned.
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    const undo& u = *it;
    auto st = [&]() -> base::Status {
      auto [hash, present] = ORV_TRY(current(u.kind, u.id));
      // An object left at hash A must be present with A, and a removed one must still be absent.
      // Anything else is a later change and is not overwritten.
      if (present != !u.left.empty() || hash != u.left) {
        return base::Failf("{} changed since; left as it is", label(u.kind, u.id));
      }
      bool removed = u.left.empty();
      // The step created the object, so undoing it is a deletion.
      if (!u.had) {
        if (u.kind == "sourcetype") return Sourcetypes->Remove(u.id);
        if (u.kind == "dashboard") return Dashboards->Delete(u.id);
        if (u.kind == "search") return Searches->Delete(u.id);
        return Detections->Delete(u.id);
      }
      if (u.kind == "sourcetype") return Sourcetypes->Save(u.st);
      if (u.kind == "dashboard") {
        // A deleted object must be created anew, while one that still exists is updated from the
        // time the step left.
        auto w = removed ? Dashboards->Create(u.dash) : Dashboards->Update(u.dash, u.since);
        return w ? base::kOk : base::Status(std::unexpected(w.error()));
      }
      if (u.kind == "search") {
        auto w = removed ? Searches->Create(u.search) : Searches->Update(u.search, u.since);
        return w ? base::kOk : base::Status(std::unexpected(w.error()));
      }
      return Detections->InstallFromApp(u.id, u.rule, u.app, u.by);
    }();
    if (!st && !first) first = st.error();
  }
  if (first) return std::unexpected(*first);
  return base::kOk;
}

// Checks the app against the engine's version, then tries the whole install again as long as
// another writer keeps changing the list.
base::Result<apps::Result> Manager::Install(App app, std::string_view by, const apps::Source& source) {
  ORV_CHECK(app.Check(Version));
  // Held across all tries and the pauses between them, so other calls that need mu_ wait that
  // long.
  std::lock_guard lock(mu_);
  std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<int> pause_ms(10, 40);
  for (int i = 0; i < kInstallTries; ++i) {
    // Pauses grow with the try: 10 to 40 ms before the second, 20 to 80 ms before the third. The
    // random part keeps two competing writers from meeting again in step.
    if (i > 0) absl::SleepFor(absl::Milliseconds(pause_ms(rng) * i));
    auto r = installOnce(app, by, source);
    // The message is compared too: afterPutBack lengthens it when the rollback failed. Such an
    // error is returned at once, since a new try would start from a half-restored state.
    if (r || !r.error().Is(kErrAppsChanged) || r.error().message() != kErrAppsChanged.message) return r;
  }
  return base::Fail(kErrAppsChanged);
}

base::Result<apps::Result> Manager::installOnce(const App& app, std::string_view by, const apps::Source& source) {
  // Read afresh on each try, so the plan follows from what the other writer left.
  auto [list, list_version] = ORV_TRY(records());
  // Points into list, which must therefore stay as it is until the plan and the leftovers are
  // done.
  const Installed* prev = nullptr;
  for (const auto& r : list) {
    if (r.Name == app.Name) prev = &r;
  }
  apps::Result res{.App = app.Name, .Version = app.Version, .From = prev ? prev->Version : ""};
  auto steps = ORV_TRY(plan(app, by, prev));
  auto conflict = std::make_shared<ConflictError>();
  // Gathers all conflicts before failing, so the caller learns every name at once and nothing has
  // been written yet.
  for (const auto& s : steps) {
    if (s.action == "conflict") conflict->Objects.push_back(s.label());
  }
  if (!conflict->Objects.empty()) {
    base::Error err(kErrAppConflict, conflict->message());
    // The attached object lets a caller reach the names without taking the message apart.
    err.Attach(conflict);
    return base::Fail(std::move(err));
  }
  // Objects the earlier version installed and this one no longer ships.
  std::vector<Object> leftovers;
  if (prev) {
    for (const auto& o : prev->Objects) {
      bool stays = std::any_of(steps.begin(), steps.end(), [&](const step& s) { return s.kind == o.Kind && s.id == o.ID; });
      if (!stays) leftovers.push_back(o);
    }
    std::sort(leftovers.begin(), leftovers.end(),
              [](const Object& a, const Object& b) { return a.Kind + a.ID < b.Kind + b.ID; });
  }
  std::string doc_version;
  // Read before the first write, as both the later write and a rollback need the old text and its
  // version.
  auto doc_before = ORV_TRY(readDoc(*St, appDoc(app.Name), &doc_version));

  // The install time is cut to whole seconds.
  Installed rec{.Name = app.Name, .Version = app.Version, .Title = app.Title, .Source = source,
                .Hosts = app.Hosts(), .InstalledAt = absl::FromUnixSeconds(absl::ToUnixSeconds(now())),
                .InstalledBy = std::string(by)};
  for (const auto& c : app.Connectors) rec.Connectors.push_back(c.Name);

  std::vector<undo> done;
  std::string doc_left;  // the app document's version once written
  // Every failure after the first write must leave through here. The objects go back first; the
  // document follows only if that succeeded and it had been written, so doc_left is empty until
  // then.
  auto fail = [&](base::Error err) -> base::Result<apps::Result> {
    auto back = rollback(done);
    if (back && !doc_left.empty()) back = putDoc(*St, doc_before, doc_left);
    return base::Fail(afterPutBack(std::move(err), back));
  };
  for (const auto& s : steps) {
    // Nothing is written, and the old hash is recorded again. The object therefore still counts as
    // edited at the next install.
    if (s.action == "keep") {
      res.Kept.push_back(s.label());
      rec.Objects.push_back({s.kind, s.id, s.recorded});
      continue;
    }
    (s.action == "create" ? res.Created : s.action == "update" ? res.Updated : res.Adopted).push_back(s.label());
    auto hash = write(s, &done);
    if (!hash) return fail(hash.error().Wrapped(s.label()));
    rec.Objects.push_back({s.kind, s.id, *hash});
  }
  // Handled after the new version's objects are written. Removals join the same undo list, so a
  // later failure brings them back.
  for (const auto& o : leftovers) {
    auto cur = current(o.Kind, o.ID);
    if (!cur) return fail(cur.error());
    if (!cur->second) continue;
    // Edited objects stay but leave the record. From then on they are no longer the app's, and a
    // later version that ships them again must adopt them or conflict.
    if (cur->first != o.Hash) {
      res.Kept.push_back(label(o.Kind, o.ID) + " (no longer in the app; changed, so left)");
      continue;
    }
    if (auto st = remove(o, &done); !st) return fail(st.error().Wrapped(label(o.Kind, o.ID)));
    res.Removed.push_back(label(o.Kind, o.ID));
  }
  // Goes in at the version read before the plan was carried out; a failure here still undoes the
  // objects.
  auto w = St->Write(appDoc(app.Name), app.Marshal(), doc_version);
  if (!w) return fail(w.error());
  doc_left = *w;
  std::vector<Installed> next;
  // The records are moved out of list, so neither it nor prev may be used after this loop.
  for (auto& r : list) {
    if (r.Name != app.Name) next.push_back(std::move(r));
  }
  next.push_back(std::move(rec));
  // Written last, because this list is what makes the app count as installed. If it changed since
  // it was read, all steps are undone and Install tries again.
  auto lw = state::WriteJSON(*St, kAppsDoc, next, list_version);
  if (!lw) {
    if (lw.error().Is(state::kErrDocumentChanged)) return fail(base::Error(kErrAppsChanged));
    return fail(lw.error());
  }
  // The same version may have been installed again with other content, and its key would still
  // find the old document.
  cache_.erase({app.Name, app.Version});
  return res;
}

// Removes the app's unedited objects, then its document and its list entry. Edited objects stay in
// their stores, reported as kept but recorded by no app.
base::Result<apps::Result> Manager::Remove(std::string_view name) {
  if (InUse) {
    // Asked before mu_ is taken, so the callback may itself call methods that lock it.
    auto users = InUse(name);
    if (!users.empty()) {
      return base::Fail(base::Error(ErrAppInUse, fmt::format("{}: {}; remove them first", ErrAppInUse.message,
                                                             absl::StrJoin(users, ", "))));
    }
  }
  std::lock_guard lock(mu_);
  auto [list, list_version] = ORV_TRY(records());
  auto it = std::find_if(list.begin(), list.end(), [&](const Installed& r) { return r.Name == name; });
  if (it == list.end()) return base::Fail(ErrNoSuchApp);
  // Copied first, since the erase below invalidates the iterator.
  Installed rec = *it;
  list.erase(it);
  if (!IsAppName(rec.Name)) return base::Fail(ErrNoSuchApp);
  apps::Result res{.App = rec.Name, .Version = rec.Version};
  std::string doc_version;
  auto doc_before = ORV_TRY(readDoc(*St, appDoc(rec.Name), &doc_version));
  std::vector<undo> done;
  bool doc_removed = false;
  // The counterpart of the one in installOnce: objects first, and the document only if they all
  // went back.
  auto fail = [&](base::Error err) -> base::Result<apps::Result> {
    auto back = rollback(done);
    // Removed at the version read: put back only while still absent.
    if (back && doc_removed && doc_before.present) back = putDoc(*St, doc_before, "");
    return base::Fail(afterPutBack(std::move(err), back));
  };
  for (const auto& o : rec.Objects) {
    auto cur = current(o.Kind, o.ID);
    if (!cur) return fail(cur.error());
    // Already gone, which is what the removal wants; it is listed as neither removed nor kept.
    if (!cur->second) continue;
    if (cur->first != o.Hash) {
      res.Kept.push_back(label(o.Kind, o.ID));
      continue;
    }
    if (auto st = remove(o, &done); !st) return fail(st.error().Wrapped(label(o.Kind, o.ID)));
    res.Removed.push_back(label(o.Kind, o.ID));
  }
  // An app whose document is missing can still be removed.
  if (doc_before.present) {
    if (auto st = St->Remove(appDoc(rec.Name), doc_version); !st) return fail(st.error());
    doc_removed = true;
  }
  // Last here too, so the app stays listed until everything else is gone. Unlike Install this is
  // not tried again: a list changed meanwhile is returned as an error after the rollback.
  if (auto lw = state::WriteJSON(*St, kAppsDoc, list, list_version); !lw) return fail(lw.error());
  cache_.erase({rec.Name, rec.Version});
  return res;
}

}  // namespace orvanel::apps
