/*
 * Drives the app manager through installs, upgrades, removals and failures, and checks both what
 * it returns and what is left in the stores. Tests build an Engine, take a manager from it, and
 * then read objects through the engine's stores or raw documents through e.doc, where a document
 * that does not exist reads "(absent)". Two helper classes wrap a real store: one refuses search
 * writes to force an undo, the other counts document reads to show what the cache saves. The last
 * two tests work as a pair: one starts the test program again as two child processes, and the
 * other is what those children run.
 */
#include "internal/apps/manager.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <atomic>
#include <thread>

#include "internal/apps/builtin.h"
#include "internal/apps/engine_test.h"
#include "internal/dashboard/store.h"
#include "internal/detections/store.h"
#include "internal/fsutil/fsutil.h"
#include "internal/ingest/store.h"
#include "internal/saved/store.h"
#include "internal/state/files.h"
#include "internal/testutil/state_standin.h"
#include "internal/testutil/testutil.h"

namespace orvanel::apps {
namespace {

using testing::Engine;
using testing::key;

// Passed as the source of the installs in these tests and stored in the app's record; Review() on
// the record read back gives "built into the engine".
const Source kBuiltin{.Kind = "builtin", .Publisher = "Orvanel", .Official = true};

TEST(Manager, EveryBuiltinInstallsOfflineAndAgain) {
  Engine e;
  auto mp = e.manager();
  Manager& m = *mp;
  for (const auto& app : Builtins().Apps) {
    auto r = m.Install(app, "ann", kBuiltin);
    ASSERT_TRUE(r) << app.Name << ": " << r.error().message();
    // The 2 stands for one sourcetype and one dashboard, so a built-in app that ships more of
    // either breaks this sum. For okta it is 2 + 2 searches = 4, the same four objects its
    // reinstall lists below.
    EXPECT_EQ(r->Created.size(), 2 + app.Searches.size()) << app.Name;
    EXPECT_TRUE(r->From.empty());
    EXPECT_TRUE(r->SourcetypesChanged());
  }
  auto list = m.List();
  ASSERT_TRUE(list);
  // A fixed number, so adding or dropping a built-in app means changing it here.
  ASSERT_EQ(list->size(), 8u);
  // Every recorded hash is the object as stored now, and scheduled searches are off.
  list = m.List();
  for (const auto& rec : *list) {
    for (const auto& o : rec.Objects) {
      // Stays empty for a kind none of the branches handle, such as a detection, so a recorded
      // hash of that kind would fail the comparison rather than be passed over.
      std::string hash;
      if (o.Kind == "dashboard") hash = hashOf(*e.dashboards->Get(o.ID));
      if (o.Kind == "search") {
        auto s = *e.saved->Get(o.ID);
        hash = hashOf(s);
        if (s.Schedule) {
          EXPECT_FALSE(s.Schedule->Enabled) << o.ID;
        }
      }
      if (o.Kind == "sourcetype") hash = hashOf(*e.ingest->Sourcetype(o.ID));
      EXPECT_EQ(hash, o.Hash) << o.Kind << " " << o.ID;
    }
  }
  // Installing the same version again still counts as an upgrade: From holds the version that was
  // there, and objects nobody touched are reported as updated, not kept. The vectors are compared
  // in order, so sourcetypes must come before dashboards and dashboards before searches.
  auto again = m.Install(*Builtin("okta"), "bob", kBuiltin);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->From, "1.0.0");
  EXPECT_EQ(again->Updated, (std::vector<std::string>{"sourcetype okta:system", "dashboard okta-sign-ins",
                                                      "search okta-failed-sign-ins", "search okta-admin-changes"}));
  EXPECT_TRUE(again->Created.empty() && again->Kept.empty());
  auto [app, rec] = *m.Get("okta");
  // The reinstall replaces the record, so it names the latest installer and not ann.
  EXPECT_EQ(rec.InstalledBy, "bob");
  EXPECT_EQ(rec.Source.Review(), "built into the engine");
  EXPECT_EQ(app.Marshal(), Builtin("okta")->Marshal());
}

TEST(Manager, UsersChangesAreKeptAndLeft) {
  Engine e;
  auto mp = e.manager();
  Manager& m = *mp;
  ASSERT_TRUE(m.Install(*Builtin("okta"), "ann", kBuiltin));
  // The edit works on a copy and hands back the UpdatedAt it was read with, which Update takes as
  // its since argument. The search edit below does the same.
  auto d = *e.dashboards->Get("okta-sign-ins");
  d.Title = "Our sign-ins";
  ASSERT_TRUE(e.dashboards->Update(d, d.UpdatedAt));
  // A user enables a scheduled search: it is theirs from now on.
  auto s = *e.saved->Get("okta-failed-sign-ins");
  s.Schedule->Enabled = true;
  ASSERT_TRUE(e.saved->Update(s, s.UpdatedAt));
  // A user deletes a search: the upgrade brings it back.
  ASSERT_TRUE(e.saved->Delete("okta-admin-changes"));
  auto before = *m.Get("okta");
  auto up = m.Install(*Builtin("okta"), "ann", kBuiltin);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->Kept, (std::vector<std::string>{"dashboard okta-sign-ins", "search okta-failed-sign-ins"}));
  EXPECT_EQ(up->Created, (std::vector<std::string>{"search okta-admin-changes"}));
  EXPECT_EQ(e.dashboards->Get("okta-sign-ins")->Title, "Our sign-ins");
  auto after = *m.Get("okta");
  // The old hash is what protects the user's work. Were the record to take the hash of the edited
  // dashboard, the Remove below would see a match and delete it.
  EXPECT_EQ(after.second.Objects[1], before.second.Objects[1]);  // the kept one keeps its old hash
  auto rm = m.Remove("okta");
  ASSERT_TRUE(rm) << rm.error().message();
  EXPECT_EQ(rm->Kept, (std::vector<std::string>{"dashboard okta-sign-ins", "search okta-failed-sign-ins"}));
  // The search the user had deleted was created again by the upgrade and recorded with it, so it
  // now counts as the app's own and goes.
  EXPECT_EQ(rm->Removed, (std::vector<std::string>{"sourcetype okta:system", "search okta-admin-changes"}));
  EXPECT_TRUE(e.dashboards->Get("okta-sign-ins"));
  // Removing the last app leaves apps.json in place as an empty list, while the app's own document
  // is gone altogether.
  EXPECT_EQ(e.doc("apps.json"), "[]\n");
  EXPECT_EQ(e.doc("apps/okta.json"), "(absent)");
  EXPECT_TRUE(base::Is(m.Remove("okta"), ErrNoSuchApp));
}

TEST(Manager, AdoptOrConflict) {
  const App& okta = *Builtin("okta");
  {
    Engine e;
    dashboard::Dashboard same = okta.Dashboards[0].clone();
    // Only the owner is changed from the app's copy, and the install must still adopt the
    // dashboard, so ownership may not count when contents are compared.
    same.Owner = "carol";
    ASSERT_TRUE(e.dashboards->Create(same));
    auto r = e.manager()->Install(okta, "ann", kBuiltin);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Adopted, (std::vector<std::string>{"dashboard okta-sign-ins"}));
  }
  Engine e;
  dashboard::Dashboard other = okta.Dashboards[0].clone();
  other.Title = "Not the app's";
  ASSERT_TRUE(e.dashboards->Create(other));
  saved::Search s = okta.Searches[1];
  // A different query is enough to make this search foreign to the app, just as the new title does
  // for the dashboard. The app's other two objects are not in the store, so exactly two are in the
  // way.
  s.Query = "index=main";
  ASSERT_TRUE(e.saved->Create(s));
  // Taken after the two foreign objects are stored. Equal bytes after the failed install show that
  // the conflicts are found before the first write, not written and then undone.
  std::string searches = e.doc("searches.json"), dashboards = e.doc("dashboards.json");
  auto r = e.manager()->Install(okta, "ann", kBuiltin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "these exist and are not this app's: dashboard okta-sign-ins, search okta-admin-changes; rename or "
            "remove them first");
  ASSERT_NE(r.error().As<ConflictError>(), nullptr);
  EXPECT_EQ(r.error().As<ConflictError>()->Objects.size(), 2u);
  EXPECT_EQ(e.doc("searches.json"), searches);
  EXPECT_EQ(e.doc("dashboards.json"), dashboards);
  EXPECT_EQ(e.doc("apps.json"), "(absent)");
  EXPECT_EQ(e.doc("sourcetypes.json"), "(absent)");

  // A library entry of a built-in sourcetype, named by an app, is in the way.
  App shipped = okta;
  // The copy still carries okta's dashboards and searches, which remain in the way in this engine.
  // The check therefore matches only the start of the message, where the sourcetype is listed
  // first.
  shipped.Name = "syslog-app";
  shipped.Sourcetypes = {{.Ref = "syslog"}};
  auto b = e.manager()->Install(shipped, "ann", kBuiltin);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("these exist and are not this app's: sourcetype syslog,"))
      << b.error().message();
}

// The real search store, refusing the first write; before refusing, another
// writer saves a dashboard of its own and, when asked, edits the app's.
class refusing : public Searches {
 public:
  refusing(std::shared_ptr<Searches> in, std::function<void()> meanwhile)
      : in_(std::move(in)), meanwhile_(std::move(meanwhile)) {}
  // Reads and deletes go through to the real store, so the manager plans against the true state.
  // Only Create and Update refuse, which covers a first install and an upgrade alike.
  base::Result<saved::Search> Get(std::string_view id) override { return in_->Get(id); }
  base::Result<std::vector<saved::Search>> List() override { return in_->List(); }
  base::Result<saved::Search> Create(const saved::Search&) override { return refuse(); }
  base::Result<saved::Search> Update(const saved::Search&, base::Time) override { return refuse(); }
  base::Status Delete(std::string_view id) override { return in_->Delete(id); }
  bool NotFound(const base::Error& e) const override { return in_->NotFound(e); }

 private:
  base::Result<saved::Search> refuse() {
    // Runs before the error is returned, so the other writer's change lands after the install
    // wrote its dashboard and before the undo begins.
    meanwhile_();
    return base::Fail("the disk is full");
  }
  std::shared_ptr<Searches> in_;
  std::function<void()> meanwhile_;
};

TEST(Manager, AFailedInstallUndoesOnlyItsOwnSteps) {
  // The two rounds need opposite undo steps: after a first install the new objects must be
  // deleted, after an upgrade the earlier ones must be put back.
  for (bool first_install : {true, false}) {
    Engine e;
    auto mp = e.manager();
  Manager& m = *mp;
    if (!first_install) {
      ASSERT_TRUE(m.Install(*Builtin("okta"), "ann", kBuiltin));
    }
    std::map<std::string, std::string> before;
    // dashboards.json is not in this list because the callback below adds team-x to it, so its
    // bytes differ even after a complete undo. On the first install the values compared may be
    // "(absent)", which shows that no document was left behind.
    for (auto name : {"apps.json", "apps/okta.json", "searches.json"}) before[name] = e.doc(name);
    // Undone through the ingest store, which writes an empty list for none.
    auto custom = [&] {
      std::vector<std::string> out;
      auto all = e.ingest->Sourcetypes();
      for (const auto& st : *all) {
        // Built-in sourcetypes are skipped; what is left is compared by name and hash.
        if (!st.Builtin) out.push_back(st.Name + " " + hashOf(st));
      }
      return out;
    };
    auto sourcetypes_before = custom();
    // Holds an error in the first round, when the dashboard does not exist yet, so it is
    // dereferenced only in the upgrade round.
    auto dashboard_before = e.dashboards->Get("okta-sign-ins");
    // Put in after the preparing install above, which needs a store that accepts writes.
    m.Searches = std::make_shared<refusing>(m.Searches, [&] {
      dashboard::Dashboard mine{.ID = "team-x", .Title = "Team X", .Owner = "dan", .Earliest = "-1h", .Latest = "now"};
      mine.Searches = {{.ID = "a", .Query = "index=main"}};
      mine.Panels = {{.ID = "p", .Title = "n", .Type = "single", .Base = "a", .Query = "| stats count",
                      .Layout = {.X = 0, .Y = 0, .W = 3, .H = 2}}};
      ASSERT_TRUE(e.dashboards->Create(mine));
    });
    auto r = m.Install(*Builtin("okta"), "ann", kBuiltin);
    ASSERT_FALSE(r);
    // The message ends with the cause. A failed undo would add "and putting the documents back
    // failed", as the next test shows, so this also proves that the undo went through.
    EXPECT_EQ(r.error().message(), "search okta-failed-sign-ins: the disk is full") << first_install;
    for (const auto& [name, data] : before) EXPECT_EQ(e.doc(name), data) << name << " " << first_install;
    EXPECT_EQ(custom(), sourcetypes_before);
    EXPECT_EQ(bool(e.dashboards->Get("okta-sign-ins")), !first_install);
    if (!first_install) {
      // Compared by hash, since putting the dashboard back is itself a write and the hash leaves
      // out the keys that change on every write.
      EXPECT_EQ(hashOf(*e.dashboards->Get("okta-sign-ins")), hashOf(*dashboard_before));
    }
    EXPECT_TRUE(e.dashboards->Get("team-x")) << "another writer's dashboard survives";
  }
}

TEST(Manager, APutBackNeverOverwritesAnotherWriter) {
  Engine e;
  auto mp = e.manager();
  Manager& m = *mp;
  // This time the other writer edits the very dashboard the install has just created, so the undo
  // finds contents it did not write and must leave them alone.
  m.Searches = std::make_shared<refusing>(m.Searches, [&] {
    auto d = *e.dashboards->Get("okta-sign-ins");
    d.Title = "Edited meanwhile";
    ASSERT_TRUE(e.dashboards->Update(d, d.UpdatedAt));
  });
  auto r = m.Install(*Builtin("okta"), "ann", kBuiltin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "search okta-failed-sign-ins: the disk is full; and putting the documents back failed: dashboard "
            "okta-sign-ins changed since; left as it is");
  EXPECT_EQ(e.dashboards->Get("okta-sign-ins")->Title, "Edited meanwhile");
  // One object that cannot be undone does not stop the undo of the others.
  EXPECT_EQ(e.doc("sourcetypes.json").find("okta:system"), std::string::npos) << "the rest is undone";
}

TEST(Manager, TwoManagersInstallingAtOnceBothLand) {
  Engine e;
  auto ap = e.manager(), bp = e.manager();
  Manager &a = *ap, &b = *bp;  // two engines: two mutexes, one store
  // The first round adds both records and the later ones upgrade them, so the count stays at 2. A
  // lost write to apps.json would show as a missing app. The order is by name, whichever thread
  // finishes first.
  for (int round = 0; round < 3; ++round) {
    std::thread t1([&] { ASSERT_TRUE(a.Install(*Builtin("okta"), "ann", kBuiltin)); });
    std::thread t2([&] { ASSERT_TRUE(b.Install(*Builtin("github"), "bob", kBuiltin)); });
    t1.join();
    t2.join();
    auto list = *a.List();
    ASSERT_EQ(list.size(), 2u) << round;
    EXPECT_EQ(list[0].Name, "github");
    EXPECT_EQ(list[1].Name, "okta");
  }
}

TEST(Manager, ConnectorsAndErrors) {
  Engine e;
  auto mp = e.manager();
  Manager& m = *mp;
  ASSERT_TRUE(m.Install(*Builtin("duo"), "ann", kBuiltin));
  auto c = m.Connector("duo/activity-logs");
  ASSERT_TRUE(c) << c.error().message();
  // Positions count from 0, so this is the app's second connector.
  EXPECT_EQ(c->second, 1u);
  EXPECT_EQ(m.Connector("duo").error().message(), "\"duo\": a connector is app/name");
  EXPECT_EQ(m.Connector("duo/none").error().message(), "app duo has no connector none");
  auto missing = m.Connector("okta/system-log");
  EXPECT_EQ(missing.error().message(), "connector okta/system-log: no such app");
  // The message gains the connector's reference in front, yet the error keeps its kind, so callers
  // can still test for it.
  EXPECT_TRUE(missing.error().Is(ErrNoSuchApp));

  // Returns the names of the inputs that use an app; a list that is not empty makes Remove refuse,
  // and its names appear in the error.
  m.InUse = [](std::string_view app) {
    return app == "duo" ? std::vector<std::string>{"duo-auth", "duo-activity"} : std::vector<std::string>{};
  };
  std::string apps_before = e.doc("apps.json");
  auto rm = m.Remove("duo");
  EXPECT_EQ(rm.error().message(), "connector inputs use this app: duo-auth, duo-activity; remove them first");
  EXPECT_TRUE(rm.error().Is(ErrAppInUse));
  EXPECT_EQ(e.doc("apps.json"), apps_before);
}

TEST(Manager, DetectionsFromTheCorpus) {
  auto rule = *fsutil::ReadFile(testutil::SourcePath("internal/sigma/testdata/rules/cloud/aws_cloudtrail.yml"));
  App app = *Builtin("aws-cloudtrail");
  // The app is cut down to a single detection under a new name, so the results below can list
  // nothing else.
  app.Name = "aws-rules";
  app.Dashboards.clear();
  app.Searches.clear();
  app.Sourcetypes.clear();
  app.Connectors.clear();
  app.Detections = {rule};
  Engine e;
  auto nonep = e.manager();
  Manager& none = *nonep;
  // The detection store may be null. An app that ships detections is then turned down before a
  // record is written, which the absent apps.json confirms.
  none.Detections = nullptr;
  EXPECT_EQ(none.Install(app, "ann", kBuiltin).error().message(),
            "app aws-rules ships detections, and this engine has no store for them");
  EXPECT_EQ(e.doc("apps.json"), "(absent)");
  auto mp = e.manager();
  Manager& m = *mp;
  auto r = m.Install(app, "ann", kBuiltin);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Created, (std::vector<std::string>{"detection aws-cloudtrail-example"}));
  auto again = m.Install(app, "ann", kBuiltin);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Updated, (std::vector<std::string>{"detection aws-cloudtrail-example"}));
  // A later version without the rule removes it, being unchanged.
  app.Version = "1.1.0";
  app.Detections = {};
  app.Searches = Builtin("aws-cloudtrail")->Searches;
  auto up = m.Install(app, "ann", kBuiltin);
  ASSERT_TRUE(up) << up.error().message();
  // The record of the install before names the detection and the new version does not, which is
  // how the manager knows to remove it. The searches are new to this app, so they cannot be listed
  // here.
  EXPECT_EQ(up->Removed, (std::vector<std::string>{"detection aws-cloudtrail-example"}));
  EXPECT_TRUE(base::Is(e.detections->Get("aws-cloudtrail-example"), detections::ErrNoSuchDetection));
}

// The state store counting the reads that reach it.
class countingStore : public state::Store {
 public:
  explicit countingStore(std::shared_ptr<state::Store> in) : in_(std::move(in)) {}
  base::Status Close() override { return in_->Close(); }
  base::Result<std::vector<std::string>> List(std::string_view prefix) override { return in_->List(prefix); }
  // Only Read is counted; List, Stat and the writes pass through without changing the number.
  base::Result<state::Document> Read(std::string_view name) override {
    ++reads;
    return in_->Read(name);
  }
  base::Status Remove(std::string_view name) override { return in_->Remove(name); }
  base::Status Remove(std::string_view name, std::string_view expected) override {
    return in_->Remove(name, expected);
  }
  base::Result<std::string> Stat(std::string_view name) override { return in_->Stat(name); }
  base::Result<std::string> Write(std::string_view name, std::string_view data, std::string_view expected) override {
    return in_->Write(name, data, expected);
  }
  std::atomic<int> reads{0};

 private:
  std::shared_ptr<state::Store> in_;
};

TEST(Manager, ACachedAppCostsOnlyTheRecordsRead) {
  Engine e;
  auto m = e.manager();
  ASSERT_TRUE(m->Install(*Builtin("okta"), "ann", kBuiltin));
  auto counting = std::make_shared<countingStore>(e.st);
  // Only the manager's own store is swapped, so the count covers its reads of apps.json and app
  // documents, not what the object stores read through their own handles.
  m->St = counting;
  ASSERT_TRUE(m->Connector("okta/system-log"));  // loads the app's document once
  counting->reads = 0;
  ASSERT_TRUE(m->List());
  EXPECT_EQ(counting->reads, 1);
  ASSERT_TRUE(m->Connector("okta/system-log"));
  // The counter was not reset after List, so 2 is one read of apps.json by List and one by
  // Connector, with none for the app's document.
  EXPECT_EQ(counting->reads, 2) << "a cached app is not read again";
  // A new install drops the cache entry: the next use reads the new document.
  ASSERT_TRUE(m->Install(*Builtin("okta"), "ann", kBuiltin));
  counting->reads = 0;
  ASSERT_TRUE(m->Connector("okta/system-log"));
  // One read for apps.json and one for the app's document. The app and version are the same as
  // before, so an entry kept across the install would give 1.
  EXPECT_EQ(counting->reads, 2);
}

// One engine of the test below, in a process of its own: a forked child
// would share the parent's pooled ClickHouse connections.
TEST(AppsWriter, InstallsWhenTold) {
  std::string app = testutil::Env("ORVANEL_APPS_WRITER");
  if (app.empty()) GTEST_SKIP() << "run by TwoEnginesInstallAtOnceOnClickHouse";
  std::string dir = testutil::Env("ORVANEL_APPS_WRITER_DIR");
  std::shared_ptr<state::Store> backend = testutil::StateOnStandIn(testutil::Env("ORVANEL_APPS_WRITER_DB"));
  ASSERT_TRUE(backend);
  {
    Engine e(backend);
    auto m = e.manager();
    // Written once the store and the manager are ready. The parent waits for both children's files
    // before it writes "go", so slow start-up in one does not keep the installs from overlapping.
    ASSERT_TRUE(fsutil::WriteAtomic(dir + "/ready-" + app, "", 0600));
    ASSERT_TRUE(testutil::WaitFile(dir + "/go"));
    // The first pass creates the app and the next two upgrade it. A clash over apps.json is
    // retried inside Install, up to kInstallTries times, so an error here fails the child.
    for (int i = 0; i < 3; ++i) {
      auto r = m->Install(*Builtin(app), "ann", kBuiltin);
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  (void)backend->Close();
}

TEST(AppsIT, TwoEnginesInstallAtOnceOnClickHouse) {
  if (testutil::Env("ORVANEL_TEST_CLICKHOUSE").empty()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  testutil::TestDatabase database("orvanel_apps_test_");
  const std::string& db = database.name();
  testutil::TempDir dir("apps-ch");
  {
    auto first = testutil::StateOnStandIn(db);  // makes the table before the writers
    ASSERT_TRUE(first);
    (void)first->Close();
  }
  std::vector<pid_t> kids;
  for (std::string app : {"okta", "github"}) {
    // /proc/self/exe is this test program itself, and the filter makes the child run only the
    // writer test. Without ORVANEL_APPS_WRITER the child would skip that test and still exit with
    // 0.
    pid_t pid = testutil::Spawn({"/proc/self/exe", "--gtest_filter=AppsWriter.InstallsWhenTold"},
                                {.env = {{"ORVANEL_APPS_WRITER", app},
                                         {"ORVANEL_APPS_WRITER_DIR", dir.path()},
                                         {"ORVANEL_APPS_WRITER_DB", db}}});
    ASSERT_GT(pid, 0);
    kids.push_back(pid);
  }
  // EXPECT and not ASSERT: the test goes on after a failure, so "go" is still written and the
  // children are still waited for.
  EXPECT_TRUE(testutil::WaitFile(dir / "ready-okta") && testutil::WaitFile(dir / "ready-github"));
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "go", "", 0600));
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::shared_ptr<state::Store> backend = testutil::StateOnStandIn(db);
  ASSERT_TRUE(backend);
  {
    // A new engine that installed nothing itself, so what it lists can only come from the database
    // the two children shared.
    Engine e(backend);
    auto list = e.manager()->List();
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].Name, "github");
    EXPECT_EQ((*list)[1].Name, "okta");
    EXPECT_TRUE(e.dashboards->Get("okta-sign-ins") && e.dashboards->Get("github-audit"));
  }
  (void)backend->Close();
}

}  // namespace
}  // namespace orvanel::apps
