// The Unusual activity routes on a whole engine over the stand-in and five
// weeks of activity: creating and building a rule and following the build,
// who reads and changes which rule, the rebuild rule of a change, the
// preview's parts, the suggestions, the entity actions and the removal.
// The activity ends at the current hour: the searches' relative times read
// the wall clock.
#include <future>
#include <set>
#include <thread>

#include <absl/strings/match.h>
#include <absl/time/clock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/auth/api/api.h"
#include "internal/auth/records/audit.h"
#include "internal/baseline/api/api.h"
#include "internal/devdata/activity.h"
#include "internal/limits/limiter.h"
#include "internal/limits/limits.h"
#include "internal/routes/routes.h"
#include "internal/routes/standin_test.h"
#include "internal/saved/api/api.h"
#include "internal/saved/store.h"
#include "internal/search/api/api.h"
#include "internal/secrets/secrets.h"
#include "internal/server/listener.h"
#include "internal/server/testutil_test.h"
#include "internal/state/files.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/deadline.h"

namespace orvanel::baseline::api {
namespace {

using namespace std::chrono_literals;

// The previews below expect this account to be the busiest of the last week, to be flagged, and to
// have its highest score in a 14:00 bucket.
const std::string kIntruder(devdata::kActivityUsers[10]);

// The sign-in failures template pointed at the auth index.
std::string signinRule(bool enabled, std::string_view title = "Sign-in failures per user") {
  // Doubled braces are fmt's escape for literal JSON braces. The title goes in unescaped, so it
  // must hold no quote or backslash. One test edits the result by searching for the text user=*,
  // so that part of the query has to stay.
  return fmt::format(R"({{"title":"{}","mode":"band","query":"index=auth action=failure user=*","metric":"count",)"
                     R"("by":["user"],"direction":"up","severity":"high","throttle_s":3600,"enabled":{}}})",
                     title, enabled ? "true" : "false");
}

// The suite shares one client and one loaded database, since five weeks of activity are loaded
// once; each test makes its own accounts, rule state, manager and server in SetUp. Rules of one
// test are therefore unknown to the next, while the activity they read is the same.
class BaselineAPIIT : public routes::testing::StandinTest {
 protected:
  BaselineAPIIT() : StandinTest("", "orvanel-baseline-api") {}

  static void SetUpTestSuite() {
    auto c = testutil::StandIn();
    if (!c) return;
    client_ = new ch::Client(*c);
    db_ = new std::string(testutil::UniqueName("it_baseline_api_"));
    devdata::ActivityOptions o{.End = absl::Now(), .Weeks = 5, .Seed = 1};
    auto loaded = devdata::LoadActivity(base::Context::Background(), *client_, *db_, o);
    // A failed load is kept as text instead of being reported here, so that SetUp can fail each
    // test with the reason.
    if (!loaded.status) load_error_ = new std::string(loaded.status.error().message());
  }
  static void TearDownTestSuite() {
    // db_ is set together with client_, so the null check covers both. IF EXISTS lets the clean-up
    // pass when the load failed before it made the database.
    if (client_) (void)client_->Exec(base::Context::Background(), "DROP DATABASE IF EXISTS `" + *db_ + "`");
    delete client_;
    delete db_;
    delete load_error_;
    client_ = nullptr;
  }

  void SetUp() override {
    // Has to come first: without a client the lines below would dereference a null pointer. A skip
    // in SetUp also keeps the test body from running.
    if (!client_) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    // The streamed message is evaluated only when the assertion fails, so the null pointer of a
    // good load is not dereferenced.
    ASSERT_EQ(load_error_, nullptr) << *load_error_;
    client = *client_;
    auto store = auth::Open(dir.path());
    ASSERT_TRUE(store) << store.error().message();
    accounts = std::move(*store);
    auto role = [&](std::string name, std::vector<std::string> caps, std::vector<std::string> indexes) {
      auto r = accounts->CreateRole("root", auth::RoleDef{.Name = name, .Capabilities = caps, .Indexes = indexes});
      ASSERT_TRUE(r) << r.error().message();
    };
    // Each role isolates one condition. half has alerts.write but lacks searches.schedule,
    // narrow_admin has the admin capability but covers just auth, and web_reader cannot read a
    // rule on auth at all.
    role("reader", {"search"}, {"auth", "os"});
    role("half", {"search", "alerts.write"}, {"*"});
    role("writer", {"search", "alerts.write", "searches.schedule"}, {"*"});
    role("narrow_admin", {"search", "searches.admin"}, {"auth"});
    role("web_reader", {"search"}, {"web"});
    // wes and walt share the writer role, so any difference between them in the tests comes from
    // ownership and not from capabilities or indexes.
    for (auto [who, r] : {std::pair{"rita", "reader"}, {"hal", "half"}, {"wes", "writer"}, {"walt", "writer"},
                          {"ada", "narrow_admin"}, {"webby", "web_reader"}, {"root", "admin"}}) {
      ASSERT_TRUE(accounts->CreateUser(who, "", r, "a long enough passphrase 1", false));
    }
    auto files = state::OpenFiles(dir.path() + "/state");
    ASSERT_TRUE(files);
    st = std::shared_ptr<state::Store>(std::move(*files));
    ASSERT_TRUE(st->Write(saved::kSeededDoc, "{\"version\": 5}\n", state::kAnyVersion));
    std::array<uint8_t, secrets::kKeySize> raw;
    raw.fill(7);
    auto s = saved::OpenStore(st.get(), secrets::Key::FromBytes(raw));
    ASSERT_TRUE(s);
    saved = std::shared_ptr<saved::Store>(std::move(*s));
    // The fixture keeps its own pointer to the manager that serve() hands to the engine, so a test
    // can ask for progress or suppress entities directly and see the same state as the routes.
    manager = std::make_shared<Manager>();
    manager->State = st;
    manager->DB = *db_;
    manager->Logger = logx::New(logs, "text");
    srv = serve();
  }

  // May be called again within a test to swap the server: accounts, rules and saved searches carry
  // over, while the limiter is made anew. A null picker leaves the area's own setting alone.
  std::unique_ptr<server::Server> serve(std::shared_ptr<search::api::Picker> replicas = nullptr) {
    server::Config cfg;
    cfg.Audit = std::shared_ptr<auth::Audit>(auth::NewAudit(dir.path()));
    cfg.Logger = logx::New(logs, "text");
    cfg.BudgetPerMinute = -1;
    cfg.Client = client;
    cfg.Database = *db_;
    routes::Areas areas;
    areas.Accounts->Auth = accounts;
    areas.Baselines = manager;
    areas.Saved->Saved = saved;
    // Kept in the fixture so that a test can take job slots itself and make the server's searches
    // wait.
    limiter = limits::New(limits::Limits{});
    areas.Search->Limiter = limiter;
    if (replicas) areas.Search->Replicas = std::move(replicas);
    return routes::New(std::move(cfg), std::move(areas));
  }

  // One response, parsed where it is JSON. When it is not, body stays a default value and raw
  // still has the text for failure messages.
  struct Answer {
    int status = 0;
    json::Value body;
    std::string raw;
    // A missing key and a value that is no string both read as empty, so a comparison fails with a
    // message and does not crash the test.
    std::string str(std::string_view k) const {
      const auto* v = body.Find(k);
      return v && v->is_string() ? v->AsString() : "";
    }
    // Dereferences the key unchecked: use it on answers that carry a rule, after checking the
    // status.
    const json::Value& rule() const { return *body.Find("rule"); }
  };
  // Passes the request straight to the server's handler and an in-memory writer, without a socket.
  // The writer is read as soon as ServeHTTP returns, so the answer has to be complete by then.
  Answer call(const std::string& method, const std::string& target, const std::string& who, std::string body = "") {
    server::testing::MemoryWriter w;
    server::Request r = Signed(method, target, who, "full", std::move(body));
    srv->ServeHTTP(w, r);
    Answer a{w.status, {}, w.body};
    if (auto v = json::Parse(w.body)) a.body = *v;
    return a;
  }

  // A rule made through the API; its id.
  std::string create(const std::string& who, const std::string& rule, std::string_view extra = "") {
    // extra lands inside the outer object, right after the rule, so it must start with its own
    // comma. A failed creation is reported here and gives an empty id.
    Answer a = call("POST", "/api/baselines", who, fmt::format(R"({{"rule":{}{}}})", rule, extra));
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.status == 201 ? a.rule().Find("id")->AsString() : "";
  }
  // Waits for the build or removal the manager runs for the rule.
  baseline::Progress settled(const std::string& id) {
    // No progress yet counts as still waiting, so calling this for a rule that starts nothing runs
    // into the deadline and fails. It cannot tell an earlier run from a new one: a finished state
    // left by the last run returns at once, so call it after the request that starts the new run
    // has answered.
    for (testutil::Deadline d; d.Before();) {
      auto p = manager->Progress(id);
      if (p && p->State != "running") return *p;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the build of " << id << " did not end";
    return {};
  }
  // The stamp is taken as the very text the API gives, because it is sent back in updated_at to
  // show which version a change was based on. It reads as wes, so the rule must be one wes can
  // read.
  std::string updatedAt(const std::string& id) {
    return call("GET", "/api/baselines/" + id, "wes").rule().Find("updated_at")->AsString();
  }

  static inline ch::Client* client_ = nullptr;
  static inline std::string* db_ = nullptr;
  static inline std::string* load_error_ = nullptr;
  // The saved store is opened on st's raw pointer, so st is declared before it and destroyed after
  // it. The server comes last in the list and is thus the first to go, while all it uses still
  // exists.
  std::shared_ptr<state::Store> st;
  std::shared_ptr<saved::Store> saved;
  std::shared_ptr<Manager> manager;
  std::shared_ptr<logx::MemorySink> logs = std::make_shared<logx::MemorySink>();
  std::shared_ptr<limits::Limiter> limiter;
  std::unique_ptr<server::Server> srv;
};

TEST_F(BaselineAPIIT, CreateBuildsAndTheProgressMovesToDone) {
  // The rule is on and the request does not mention building, so creation starts build 1 by
  // itself; the explicit build further down is then number 2.
  Answer made = call("POST", "/api/baselines", "wes", fmt::format(R"({{"rule":{}}})", signinRule(true)));
  ASSERT_EQ(made.status, 201) << made.raw;
  const std::string id = made.rule().Find("id")->AsString();
  EXPECT_EQ(made.rule().Find("search")->Find("id")->AsString(), "baseline-" + id);
  EXPECT_TRUE(made.rule().Find("search")->Find("exists")->AsBool());
  EXPECT_TRUE(made.rule().Find("can_edit")->AsBool());

  // The phases come in their order, and the build ends done.
  const std::vector<std::string> order = {"planning", "reading", "writing", "checking", "done"};
  // Collects the steps as they change, so a step seen in several polls in a row is stored once.
  std::vector<std::string> seen;
  for (testutil::Deadline deadline; deadline.Before();) {
    // Any status but 200 is polled again, so an answer that comes before the build has reported
    // progress does not end the loop.
    Answer p = call("GET", "/api/baselines/" + id + "/progress", "wes");
    if (p.status == 200) {
      const json::Value& pr = *p.body.Find("progress");
      // While the build runs the step is its phase; afterwards it is the final state. Anything
      // outside the four phases ends the loop, so a failed build stops it too and shows up in the
      // check for done.
      std::string step = pr.Find("state")->AsString() == "running" ? pr.Find("phase")->AsString()
                                                                  : pr.Find("state")->AsString();
      if (seen.empty() || seen.back() != step) seen.push_back(step);
      if (step != "planning" && step != "reading" && step != "writing" && step != "checking") break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "done") << manager->Progress(id)->Error;
  // Polling can miss a short phase, so seen need not hold all five steps, only keep their order.
  // Each search starts at the last match: reading, checking, done gives positions 1, 3, 4 and
  // passes, while writing after checking is looked for from position 3 on and is not found.
  size_t at = 0;
  for (const auto& s : seen) {
    auto pos = std::find(order.begin() + at, order.end(), s);
    ASSERT_NE(pos, order.end()) << "phase " << s << " out of order";
    at = pos - order.begin();
  }

  // With wait=1 the request answers once the build has ended, with 200 and the rule; a build that
  // is merely started answers 202. Both builds are in the history now, the automatic one and this
  // one.
  Answer built = call("POST", "/api/baselines/" + id + "/build?wait=1", "wes");
  ASSERT_EQ(built.status, 200) << built.raw;
  EXPECT_EQ(built.rule().Find("status")->Find("build")->AsInt64(), 2);
  EXPECT_EQ(built.rule().Find("status")->Find("builds")->items().size(), 2u);
  // Shown while it is recent; the list leaves out the build history.
  EXPECT_EQ(built.rule().Find("progress")->Find("state")->AsString(), "done");
  Answer list = call("GET", "/api/baselines", "wes");
  ASSERT_EQ(list.status, 200) << list.raw;
  ASSERT_EQ(list.body.Find("rules")->items().size(), 1u);
  EXPECT_EQ(list.body.Find("rules")->items()[0].Find("status")->Find("builds"), nullptr);
  EXPECT_EQ(list.body.Find("max_rules")->AsInt64(), 100);
  EXPECT_EQ(list.str("me"), "wes");
  EXPECT_GT(list.body.Find("usage")->Find("rows")->AsInt64(), 0);

  Answer warming = call("GET", "/api/baselines/" + id + "/entities?state=warming", "wes");
  ASSERT_EQ(warming.status, 200) << warming.raw;
  std::set<std::string> keys;
  for (const auto& e : warming.body.Find("entities")->items()) keys.insert(e.Find("key")->AsString());
  EXPECT_TRUE(keys.contains("newhire")) << warming.raw;
  // A limit out of range or not a number reads as 50.
  for (std::string_view limit : {"0", "501", "abc"}) {
    Answer page = call("GET", fmt::format("/api/baselines/{}/entities?limit={}", id, limit), "wes");
    ASSERT_EQ(page.status, 200) << page.raw;
    // total counts the matching entities beyond the page as well, so the expected size is the
    // smaller of 50 and total and holds however many entities the activity yields.
    const size_t total = page.body.Find("total")->AsInt64().value();
    EXPECT_EQ(page.body.Find("entities")->items().size(), std::min<size_t>(50, total)) << limit;
  }

  // The view shows a finished build for ten minutes.
  auto rule = manager->Get(id);
  ASSERT_TRUE(rule);
  // The view takes the current time as an argument, so the ten-minute limit is tested on both
  // sides, at 9 and 11 minutes after the end, without waiting.
  const absl::Time finished = *manager->Progress(id)->Finished;
  Deps d{.Baselines = manager};
  EXPECT_NE(baselineView(d, nullptr, *rule, {}, {}, true, finished + absl::Minutes(9)).Find("progress"), nullptr);
  EXPECT_EQ(baselineView(d, nullptr, *rule, {}, {}, true, finished + absl::Minutes(11)).Find("progress"), nullptr);
  // The limit belongs to the view alone; the progress route still answers for the finished build.
  EXPECT_EQ(call("GET", "/api/baselines/" + id + "/progress", "wes").status, 200);
  // A second build while one runs is refused.
  ASSERT_EQ(call("POST", "/api/baselines/" + id + "/build", "wes").status, 202);
  // Two answers are right because the first build may end before this request arrives: 409 while
  // it runs, 202 if a new one starts. 200 is not among them, as wait=yes does not wait the way
  // wait=1 does.
  Answer again = call("POST", "/api/baselines/" + id + "/build?wait=yes", "wes");
  EXPECT_TRUE(again.status == 409 || again.status == 202) << again.raw;
  if (again.status == 409) {
    EXPECT_EQ(again.str("error"), "a build of this alert is running");
  }
  // Lets the last build finish before the fixture takes down the manager and server it runs on.
  settled(id);
}

TEST_F(BaselineAPIIT, WhoReadsAndChangesWhich) {
  // The rule is off so that no build starts, which the progress case at the end of the table needs
  // for its 404.
  const std::string id = create("wes", signinRule(false));
  // The second rule reads web, which rita's role lacks and webby's has, while the first reads
  // auth, where it is the other way round. Each reader can thus see exactly one of the two.
  auto web = manager->Create("wes", Rule{.Title = "Web errors", .Query = "index=web status=500", .By = {"host"}});
  ASSERT_TRUE(web) << web.error().message();
  const std::string web_id = web->rule.ID;
  const std::string rule = "/api/baselines/" + id;
  const std::string update = fmt::format(R"({{"rule":{}}})", signinRule(false, "renamed"));
  // A dry run, yet walt is expected to be refused: ownership is checked for it as for a real
  // change.
  const std::string suppress = R"({"action":"suppress","entities":[{"key":"root"}],"dry_run":true})";
  struct Case {
    std::string who, method, target, body;
    int status;
    std::string error;  // empty: any
  };
  const std::string writers = "Unusual activity alerts need alerts.write and searches.schedule, or searches.admin";
  // None of these requests changes a rule, so the cases do not depend on each other and both rules
  // are left for the list check below. The order of the checks shows in webby's lines: reading a
  // rule outside her indexes gives 404, as if it did not exist, but removing it gives 403, because
  // the missing capability is found first.
  const std::vector<Case> cases = {
      {"rita", "GET", rule, "", 200, ""},
      {"rita", "GET", rule + "/entities", "", 200, ""},
      {"rita", "POST", "/api/baselines/preview", R"({"rule":)" + signinRule(false) + R"(,"parts":["chart"]})", 200,
       ""},
      {"rita", "POST", "/api/baselines", R"({"rule":)" + signinRule(false) + "}", 403, ""},
      {"hal", "POST", "/api/baselines", R"({"rule":)" + signinRule(false) + "}", 403, writers},
      {"hal", "PUT", rule, update, 403, writers},
      {"walt", "GET", rule, "", 200, ""},
      {"walt", "PUT", rule, update, 403,
       "only the alert's owner or an admin changes it: its searches run as the owner"},
      {"walt", "DELETE", rule, "", 403, "only the alert's owner or an admin removes it"},
      {"walt", "POST", rule + "/build", "", 403, "only the alert's owner or an admin builds it"},
      {"walt", "POST", rule + "/entities", suppress, 403, "only the alert's owner or an admin changes its entities"},
      {"ada", "PUT", rule, update, 403,
       "your access does not cover the owner's; ask the owner, or an admin who holds it"},
      {"webby", "GET", rule, "", 404, "no such Unusual activity alert"},
      {"webby", "GET", rule + "/progress", "", 404, "no such Unusual activity alert"},
      {"webby", "DELETE", rule, "", 403, ""},
      {"webby", "GET", "/api/baselines/" + web_id, "", 200, ""},
      {"wes", "GET", "/api/baselines/nosuch", "", 404, "no such Unusual activity alert"},
      {"wes", "PUT", "/api/baselines/nosuch", update, 404, "no such Unusual activity alert"},
      {"wes", "GET", rule + "/progress", "", 404, "nothing has run here for that alert"},
  };
  for (const auto& c : cases) {
    Answer a = call(c.method, c.target, c.who, c.body);
    EXPECT_EQ(a.status, c.status) << c.who << " " << c.method << " " << c.target << ": " << a.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(a.str("error"), c.error) << c.who << " " << c.method << " " << c.target;
    }
  }
  // hal already holds alerts.write, and the answer still names both capabilities: it lists what
  // the action needs, not what the caller lacks.
  Answer refused = call("POST", "/api/baselines", "hal", R"({"rule":)" + signinRule(false) + "}");
  EXPECT_EQ(json::Encode(*refused.body.Find("capability")), R"(["alerts.write","searches.schedule"])");
  // Changing a rule is judged by the owner's whole access and not by the indexes the rule names.
  // This one reads just auth, which ada covers, but its owner wes holds *, which she does not, so
  // her admin capability is not enough.
  Answer covered = call("PUT", rule, "ada", update);
  EXPECT_EQ(covered.str("kind"), "owner_access");
  EXPECT_EQ(covered.str("owner"), "wes");

  // What each account sees of the list, and whether it may edit.
  struct Seen {
    std::string who;
    std::set<std::string> ids;
    bool can_edit;
  };
  // The list has two answers to who may edit. The flag on the list says whether the account may
  // write rules at all, the flag on each rule whether it may change that one: walt gets true for
  // the first and false for both rules, as wes owns them.
  for (const auto& s : std::vector<Seen>{{"rita", {id}, false},
                                         {"walt", {id, web_id}, true},
                                         {"webby", {web_id}, false},
                                         {"wes", {id, web_id}, true}}) {
    Answer list = call("GET", "/api/baselines", s.who);
    ASSERT_EQ(list.status, 200) << list.raw;
    std::set<std::string> ids;
    for (const auto& v : list.body.Find("rules")->items()) {
      ids.insert(v.Find("id")->AsString());
      EXPECT_EQ(v.Find("can_edit")->AsBool(), s.who == "wes") << s.who;
    }
    EXPECT_EQ(ids, s.ids) << s.who;
    EXPECT_EQ(list.body.Find("can_edit")->AsBool(), s.can_edit) << s.who;
  }
}

TEST_F(BaselineAPIIT, WhatAChangeRebuildsAndItsBadInput) {
  const std::string id = create("wes", signinRule(false));
  const std::string target = "/api/baselines/" + id;
  EXPECT_FALSE(manager->Progress(id)) << "a rule that is off builds nothing";
  EXPECT_EQ(call("POST", "/api/baselines/" + id + "/entities", "wes",
                 R"({"action":"reset","entities":[{"key":"root"}]})")
                .body.Find("progress"),
            nullptr)
      << "a reset of a rule that is off starts no build";

  // On, but told not to build: the view says the build is due now.
  const absl::Time asked = absl::Now();
  // The request's build flag holds back the build that an enabled rule would otherwise start on
  // creation.
  Answer held = call("POST", "/api/baselines", "wes",
                     fmt::format(R"({{"rule":{},"build":false}})", signinRule(true, "held back")));
  ASSERT_EQ(held.status, 201) << held.raw;
  const std::string held_id = held.rule().Find("id")->AsString();
  EXPECT_FALSE(manager->Progress(held_id));
  absl::Time next;
  std::string err;
  ASSERT_TRUE(absl::ParseTime(absl::RFC3339_full, held.rule().Find("next_build")->AsString(), &next, &err)) << err;
  // The distance is taken without its sign, as the time in the answer may fall on either side of
  // the moment noted before the request.
  EXPECT_LT(absl::AbsDuration(next - asked), absl::Seconds(5));
  // Two entries, one for each creation in this test, oldest first, so the held-back rule is at
  // index 1.
  auto created = auditOf("baseline.create");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[1].Find("target")->AsString(), held_id);
  EXPECT_EQ(created[1].Find("details")->Find("mode")->AsString(), "band");

  // enabled may be sent alone, without the rule. Turning on a rule that has no model yet is a
  // change that needs a build.
  Answer on = call("PUT", target, "wes", R"({"enabled":true})");
  ASSERT_EQ(on.status, 200) << on.raw;
  EXPECT_TRUE(on.body.Find("rebuild")->AsBool());
  EXPECT_EQ(settled(id).State, "done");

  // The title does not enter into the model, so the change is saved and no rebuild follows. The
  // stamp is read just before, so it matches.
  Answer title = call("PUT", target, "wes",
                      fmt::format(R"({{"rule":{},"updated_at":"{}"}})", signinRule(true, "renamed"), updatedAt(id)));
  ASSERT_EQ(title.status, 200) << title.raw;
  EXPECT_FALSE(title.body.Find("rebuild")->AsBool());
  EXPECT_EQ(title.rule().Find("title")->AsString(), "renamed");

  std::string query = signinRule(true, "renamed");
  // Replaces the six characters of user=* with a longer filter, giving index=auth action=failure
  // user=* app=vpn. The model would now be drawn from other events, which is why this change
  // rebuilds.
  query.replace(query.find("user=*"), 6, "user=* app=vpn");
  // Current for the request that follows and outdated after it: the same value then serves the
  // conflict case in the table.
  const std::string stale = updatedAt(id);
  Answer changed = call("PUT", target, "wes", fmt::format(R"({{"rule":{},"updated_at":"{}"}})", query, stale));
  ASSERT_EQ(changed.status, 200) << changed.raw;
  EXPECT_TRUE(changed.body.Find("rebuild")->AsBool());
  settled(id);

  struct Case {
    std::string name, method, target, body;
    int status;
    std::string error;
  };
  // The oversized title alone is 1 << 20 = 1048576 bytes, so the body with its JSON around it is
  // just over 1 MiB. The taken id belongs to a live rule and gives a conflict, not an invalid
  // rule.
  const std::vector<Case> cases = {
      {"stale", "PUT", target, fmt::format(R"({{"rule":{},"updated_at":"{}"}})", query, stale), 409,
       "the alert changed since it was loaded; reload and try again"},
      {"empty change", "PUT", target, "{}", 400, "send the rule, or enabled"},
      {"wrong shape", "PUT", target, R"({"enabled":"yes"})", 400, ""},
      {"not an object", "POST", "/api/baselines", "[]", 400, ""},
      {"too large", "POST", "/api/baselines", R"({"rule":{"title":")" + std::string(1 << 20, 'x') + R"("}})", 400, ""},
      {"invalid rule", "POST", "/api/baselines", R"({"rule":{"title":"x","query":"index=auth"}})", 400, ""},
      {"taken id", "POST", "/api/baselines",
       fmt::format(R"({{"rule":{{"id":"{}","title":"again","query":"x","by":["user"]}}}})", id), 409, ""},
      {"preview typo", "DELETE", target + "?preview=true", "", 400, "preview is 1, or left out"},
  };
  for (const auto& c : cases) {
    Answer a = call(c.method, c.target, "wes", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(a.str("error"), c.error) << c.name;
    }
    // A body that cannot be read as the expected shape gets a common prefix. The invalid rule is
    // left out because its body does parse and fails later, when the rule itself is checked.
    if (c.status == 400 && c.error.empty() && c.name != "invalid rule") {
      EXPECT_TRUE(absl::StartsWith(a.str("error"), "bad request body: ")) << c.name << ": " << a.raw;
    }
  }
  ASSERT_TRUE(manager->Get(id)) << "a preview with a typo removes nothing";

  // Lists what a removal would take without starting it. The rule has been built by now, so there
  // are builds to list.
  Answer plan = call("DELETE", target + "?preview=1", "wes");
  ASSERT_EQ(plan.status, 200) << plan.raw;
  EXPECT_EQ(plan.body.Find("preview")->Find("search")->AsString(), "baseline-" + id);
  EXPECT_FALSE(plan.body.Find("preview")->Find("builds")->items().empty());
  // The removal runs in the background like a build and reports through the same progress, under
  // the kind delete. That progress outlives the rule, so settled() can still ask by its id before
  // the 404 is checked.
  Answer gone = call("DELETE", target, "wes");
  ASSERT_EQ(gone.status, 202) << gone.raw;
  EXPECT_EQ(gone.body.Find("progress")->Find("kind")->AsString(), "delete");
  EXPECT_EQ(settled(id).State, "done");
  EXPECT_EQ(call("GET", target, "wes").status, 404);
}

TEST_F(BaselineAPIIT, PreviewParts) {
  // The title is empty on purpose: a preview takes a rule that has not been named yet.
  const std::string rule = signinRule(false, "");
  // Only the range: no search runs without an entity.
  for (auto [days, want] : {std::pair{0, 14}, {-3, 14}, {40, 14}, {28, 28}, {7, 7}}) {
    // Day counts of 0, -3 and 40 fall back to 14, while 7 and 28 are taken as sent. The key list
    // is compared in order, so the test also fixes the order in which the answer writes them.
    Answer a = call("POST", "/api/baselines/preview", "rita",
                    fmt::format(R"({{"rule":{},"days":{},"parts":["chart"]}})", rule, days));
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body.Find("days")->AsInt64(), want) << days;
    std::vector<std::string> keys;
    for (const auto& [k, v] : a.body.members()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"earliest", "latest", "backtest_from", "days", "took_ms", "queries"}));
  }

  // With parts left out the preview runs all of them, and the chart takes the first entity since
  // the request names none.
  Answer all = call("POST", "/api/baselines/preview", "rita", fmt::format(R"({{"rule":{},"days":2}})", rule));
  ASSERT_EQ(all.status, 200) << all.raw;
  const auto& entities = all.body.Find("entities")->items();
  ASSERT_FALSE(entities.empty());
  EXPECT_EQ(entities[0].Find("key")->AsString(), kIntruder) << "the busiest of the last week";
  const json::Value& chart = *all.body.Find("chart");
  EXPECT_EQ(chart.Find("entity")->AsString(), kIntruder);
  // Finds the row with the highest score. Rows without a score are skipped, so spike stays null if
  // there is none, which the assertion after the loop catches. The pointer refers into the answer,
  // which outlives it.
  const json::Value* spike = nullptr;
  for (const auto& row : chart.Find("rows")->items()) {
    const auto s = row.Find("score")->AsDouble();
    if (s && (!spike || *s > *spike->Find("score")->AsDouble())) spike = &row;
  }
  ASSERT_NE(spike, nullptr);
  EXPECT_GT(*spike->Find("score")->AsDouble(), 0);
  // Checks just the hour, because the activity ends at the moment of the run and the date moves
  // with it.
  EXPECT_TRUE(absl::StrContains(spike->Find("t")->AsString(), "T14:00:00")) << json::Encode(*spike);
  EXPECT_NE(spike->Find("v"), nullptr);
  EXPECT_EQ(all.body.Find("volume"), nullptr) << "band previews have no volume";
  bool flagged = false;
  // Looks through all candidates, so the check does not depend on where in the list the account
  // stands.
  for (const auto& c : all.body.Find("candidates")->items()) flagged |= c.Find("key")->AsString() == kIntruder;
  EXPECT_TRUE(flagged);
  EXPECT_FALSE(all.body.Find("candidates_capped")->AsBool());
  // An unsaved rule has no id for its alert search to name yet.
  EXPECT_EQ(all.body.Find("queries")->Find("alert")->AsString(),
            "index=auth action=failure user=* | baseline model= only=true");

  // No events match, and the parts say so differently: entities is null, candidates an empty
  // array, and chart is missing because there is no entity to draw. A reader of the answer has to
  // handle all three.
  Answer nothing = call("POST", "/api/baselines/preview", "rita",
                        R"({"rule":{"query":"index=auth action=nosuchaction","by":["user"]}})");
  ASSERT_EQ(nothing.status, 200) << nothing.raw;
  EXPECT_TRUE(nothing.body.Find("entities")->is_null()) << nothing.raw;
  EXPECT_EQ(nothing.body.Find("candidates")->items().size(), 0u);
  EXPECT_TRUE(nothing.body.Find("candidates")->is_array());
  EXPECT_EQ(nothing.body.Find("chart"), nullptr);

  // A new-value rule shows the daily volume of its entity.
  Answer fresh = call("POST", "/api/baselines/preview", "rita",
                      R"({"rule":{"query":"index=auth action=success","mode":"new","field":"country","by":["user"]},)"
                      R"("days":2,"parts":["chart"],"entity":")" + std::string(devdata::kActivityUsers[0]) + R"("})");
  // The entity is named in the request, so the chart can be drawn although the entities part was
  // not asked for. Its rows carry a value, as the rule looks for values of country that are new to
  // the user.
  ASSERT_EQ(fresh.status, 200) << fresh.raw;
  EXPECT_FALSE(fresh.body.Find("volume")->items().empty()) << fresh.raw;
  EXPECT_NE(fresh.body.Find("chart")->Find("rows")->items()[0].Find("value"), nullptr);

  Answer invalid = call("POST", "/api/baselines/preview", "rita", R"({"rule":{"query":"index=auth"}})");
  EXPECT_EQ(invalid.status, 400) << invalid.raw;
  EXPECT_EQ(invalid.str("kind"), "invalid");
  EXPECT_EQ(invalid.body.Find("part"), nullptr) << "refused before any search";
  // Unlike the rule above, this one has its entity field, and it is the search that is bad.
  // Whether the refusal comes before the first search or from it is left open: part is compared
  // only if the answer has one.
  Answer failed = call("POST", "/api/baselines/preview", "rita",
                       R"({"rule":{"query":"index=auth | nosuchcommand","by":["user"]}})");
  EXPECT_EQ(failed.status, 400) << failed.raw;
  if (failed.body.Find("part")) {
    EXPECT_EQ(failed.str("part"), "entities");
  }
}

TEST_F(BaselineAPIIT, SuggestionsOfTheActivity) {
  // Returns the suggested fields by name, so the checks do not depend on their order. The query
  // goes into the JSON unescaped and must hold no quotes.
  auto fields = [&](const std::string& query) {
    Answer a = call("POST", "/api/baselines/suggest", "rita", fmt::format(R"({{"query":"{}"}})", query));
    EXPECT_EQ(a.status, 200) << a.raw;
    std::map<std::string, json::Value> out;
    for (const auto& f : a.body.Find("fields")->items()) out[f.Find("name")->AsString()] = f;
    EXPECT_EQ(a.str("earliest"), "-24h");
    EXPECT_GT(a.body.Find("events")->AsInt64(), 0);
    return out;
  };
  auto auth = fields("index=auth");
  EXPECT_TRUE(auth["user"].Find("entity")->AsBool());
  EXPECT_TRUE(auth["src_ip"].Find("entity")->AsBool());
  // The index and the event time are on the events too, but are no use as a field to group by and
  // are left out.
  EXPECT_FALSE(auth.contains("index"));
  EXPECT_FALSE(auth.contains("_time"));
  auto os = fields("index=os");
  // A process id has many distinct values, yet it is a number and is not offered as an entity.
  EXPECT_TRUE(os["pid"].Find("numeric")->AsBool());
  EXPECT_FALSE(os["pid"].Find("entity")->AsBool());

  // Blanks alone count as no search.
  Answer empty = call("POST", "/api/baselines/suggest", "rita", R"({"query":"   "})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.str("error"), "a search is required");
  Answer bad = call("POST", "/api/baselines/suggest", "rita", R"({"query":"index=auth | stats count by"})");
  EXPECT_EQ(bad.status, 400) << bad.raw;
  EXPECT_EQ(bad.str("kind"), "invalid");
}

TEST_F(BaselineAPIIT, EntityActions) {
  const std::string id = create("wes", signinRule(true));
  settled(id);
  const std::string target = "/api/baselines/" + id + "/entities";
  // Two starting states for the table: held is suppressed with no end, ended has a suppression
  // that ran out a day ago and so no longer counts.
  ASSERT_TRUE(manager->Suppress(id, {{.Key = "held"}}, "", std::nullopt, "wes"));
  ASSERT_TRUE(manager->Suppress(id, {{.Key = "ended"}}, "", absl::Now() - absl::Hours(24), "wes"));
  struct Case {
    std::string body;
    int status;
    int64_t change, already;
  };
  // change counts the entities the action would alter, already those it would leave as they are.
  // Suppressing held and free without an end gives 1 and 1; with four hours it gives 2 and 0,
  // because held would get an end it does not have. ended counts as already unsuppressed. These
  // are dry runs, so no case affects the next.
  const std::vector<Case> cases = {
      {R"({"action":"suppress","entities":[{"key":"held"},{"key":"free"}],"dry_run":true})", 200, 1, 1},
      {R"({"action":"suppress","entities":[{"key":"held"},{"key":"free"}],"hours":4,"dry_run":true})", 200, 2, 0},
      {R"({"action":"unsuppress","entities":[{"key":"ended"}],"dry_run":true})", 200, 0, 1},
      {R"({"action":"unsuppress","entities":[{"key":"held"}],"dry_run":true})", 200, 1, 0},
      {R"({"action":"reset","entities":[{"key":"a"},{"key":"b"}],"dry_run":true})", 200, 2, 0},
      {R"({"action":"suppress","entities":[],"dry_run":true})", 400, 0, 0},
      {R"({"action":"forget","entities":[{"key":"a"}],"dry_run":true})", 400, 0, 0},
  };
  for (const auto& c : cases) {
    Answer a = call("POST", target, "wes", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.raw;
    // Refused requests carry no counts to compare.
    if (c.status != 200) continue;
    EXPECT_EQ(a.body.Find("change")->AsInt64(), c.change) << c.body;
    EXPECT_EQ(a.body.Find("already")->AsInt64(), c.already) << c.body;
  }
  std::string many;
  // Makes 501 entities, one more than the limit; the comma goes before each but the first.
  for (int i = 0; i < 501; ++i) many += fmt::format(R"({}{{"key":"u{}"}})", i ? "," : "", i);
  Answer over = call("POST", target, "wes", R"({"action":"suppress","dry_run":true,"entities":[)" + many + "]}");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.str("error"), "name 1 to 500 entities");
  EXPECT_EQ(call("POST", target, "wes", R"({"action":"forget","entities":[{"key":"a"}]})").str("error"),
            "action: suppress, unsuppress or reset");

  // Thirty named, twenty audited; the count is what the store changed (the
  // held one's suppression is written again).
  std::string thirty = R"({"key":"held"})";
  // held and u1 to u29 make thirty. The store counts held among the changed ones here, although a
  // dry run would list it under already.
  for (int i = 1; i < 30; ++i) thirty += fmt::format(R"(,{{"key":"u{}"}})", i);
  Answer done = call("POST", target, "wes", R"({"action":"suppress","note":"noisy","entities":[)" + thirty + "]}");
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(done.body.Find("changed")->AsInt64(), 30);
  // A single entry: neither the dry runs above nor the suppressions made directly through the
  // manager wrote one.
  auto audited = auditOf("baseline.suppress");
  ASSERT_EQ(audited.size(), 1u);
  const json::Value& details = *audited[0].Find("details");
  EXPECT_EQ(details.Find("entities")->items().size(), 20u);
  EXPECT_EQ(details.Find("count")->AsInt64(), 30);
  EXPECT_EQ(details.Find("note")->AsString(), "noisy");

  // The rule is on, so resetting an entity starts a build to relearn it, and the answer carries
  // that build's progress. For a rule that is off the same action starts none.
  Answer reset = call("POST", target, "wes", R"({"action":"reset","entities":[{"key":"newhire"}]})");
  ASSERT_EQ(reset.status, 200) << reset.raw;
  EXPECT_EQ(reset.body.Find("changed")->AsInt64(), 1);
  ASSERT_NE(reset.body.Find("progress"), nullptr) << reset.raw;
  EXPECT_EQ(reset.body.Find("progress")->Find("kind")->AsString(), "build");
  settled(id);
}

// A replica of another node that cannot confirm it is in step: a pick
// checked at this moment says so.
class BehindNode final : public search::api::Picker {
 public:
  // Takes the same client as the real server, so the data behind it is complete and the lag is
  // just claimed.
  explicit BehindNode(ch::Client c) : c_(std::move(c)) {}
  // Leaves the out-of-step text empty. A route that reads the model through this pick would answer
  // without a message and fail the test, which is how the test tells the two picks apart.
  search::api::Replica Pick() override {
    search::api::Replica r;
    r.Node = "n2";
    r.Client = c_;
    r.Search = c_;
    return r;
  }
  search::api::Replica PickConfirmed(const base::Context&) override {
    auto r = Pick();
    r.OutOfStep = "n2 is 3 log entries behind: the answer may lack recent events";
    return r;
  }
  bool ReadsShards() override { return false; }
  std::optional<search::api::Replica> Find(std::string_view) override { return std::nullopt; }

 private:
  ch::Client c_;
};

// What a reader sees of a rule's model (its entities, the counts a removal
// would take) is read from the picked replica and says when that replica
// may be behind.
TEST_F(BaselineAPIIT, AReplicaBehindSaysSoWhereverTheModelIsRead) {
  // The model is built through the ordinary server first. The server is then replaced by one with
  // the lagging picker, over the same manager and accounts, so the rule's id still holds.
  const std::string id = create("wes", signinRule(true));
  settled(id);
  srv = serve(std::make_shared<BehindNode>(*client));
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/baselines/" + id + "/entities"}, {"DELETE", "/api/baselines/" + id + "?preview=1"}}) {
    Answer a = call(method, target, "wes");
    ASSERT_EQ(a.status, 200) << target << ": " << a.raw;
    const json::Value* messages = a.body.Find("messages");
    // Exactly one message is expected, so an answer that needs several reads must not repeat the
    // warning.
    ASSERT_TRUE(messages && messages->is_array() && messages->items().size() == 1) << target << ": " << a.raw;
    EXPECT_EQ(messages->items()[0].AsString(), "n2 is 3 log entries behind: the answer may lack recent events")
        << target;
  }
  ASSERT_TRUE(manager->Get(id)) << "a preview removes nothing";
}

// Previews waiting for a job slot do not hold the handler workers.
TEST_F(BaselineAPIIT, WaitingPreviewsLeaveTheWorkersFree) {
  // Takes rita's job slots so that her previews have to wait. A refused attempt is no error: it
  // means that no slot is free, which is the state the test wants.
  std::vector<std::shared_ptr<limits::Slot>> held;
  for (int i = 0; i < 3; ++i) {
    if (auto s = limiter->TryAcquire(nullptr, {.ID = "rita-held" + std::to_string(i), .User = "rita"})) {
      held.push_back(*s);
    }
  }
  // These requests go over real sockets, so they need a bearer token of rita's own in place of the
  // signed in-memory request.
  auto token = accounts->CreateTokenWith("rita", {.Name = "waits", .Scope = "full"});
  ASSERT_TRUE(token);
  // Set before the server starts. Twelve previews against four workers would fill every worker if
  // a waiting preview kept its own.
  srv->workers = 4;
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  auto l = server::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Port 0 lets the system choose a free port. The address is read now because the listener is
  // moved into the serving thread next.
  const std::string addr = l->Addr();
  // The thread borrows the local context and server by reference, so the test must end it and
  // collect its result before returning.
  auto served = std::async(std::launch::async, [&, l = std::move(*l)]() mutable {
    return srv->Serve(ctx, std::move(l), "", "");
  });
  const std::string body = fmt::format(R"({{"rule":{},"parts":["entities"]}})", signinRule(false));
  constexpr int kWaits = 12;
  std::vector<int> fds;
  for (int i = 0; i < kWaits; ++i) {
    int fd = server::testing::Dial(addr);
    ASSERT_GE(fd, 0);
    // Written by hand so that a request can be sent without waiting for its answer; the sockets
    // stay open and unread while the next ones are opened. Content-Length must match the body
    // exactly.
    server::testing::SendAll(fd, "POST /api/baselines/preview HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                     token->Secret + "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    fds.push_back(fd);
  }
  // Gives the previews time to reach their wait. Asked at once, /healthz might be answered before
  // they had taken any worker, and the test would prove nothing.
  std::this_thread::sleep_for(500ms);
  auto health = server::testing::Get(addr, "/healthz");
  EXPECT_EQ(health.status, 200);
  // Answered while every preview still waits for its slot: previews that
  // held the workers would have let /healthz through only once the slots
  // below were let go.
  EXPECT_EQ(server::testing::Answered(fds), 0) << "a preview answered before /healthz";
  // With the slots free the waiting previews can run. The limit of two minutes for each answer
  // leaves room for them to take turns.
  for (auto& s : held) s->Release();
  for (int fd : fds) {
    auto r = server::testing::ReadResponse(fd, 120s);
    // Waiting may delay a preview but not fail it: all twelve have to succeed in the end.
    EXPECT_EQ(r.status, 200) << r.body;
    ::close(fd);
  }
  // The order matters: Serve returns once its context is cancelled, and get() waits for that
  // return, so asking for the result first would block for good.
  cancel();
  EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace orvanel::baseline::api
