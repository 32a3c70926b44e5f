// The saved-search routes on a whole engine: who sees and changes which
// search, what a listed search shows of its webhooks, and a run now going
// through a search job on the ClickHouse stand-in.
#include <gtest/gtest.h>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include <future>
#include <thread>

#include "internal/auth/api/api.h"
#include "internal/base/text.h"
#include "internal/jobs/api/internal.h"
#include "internal/jobs/jobs.h"
#include "internal/limits/limits.h"
#include "internal/notify/mail_settings.h"
#include "internal/notify/recorder_testing.h"
#include "internal/notify/smtp_testing.h"
#include "internal/routes/standin_test.h"
#include "internal/routes/testengine_test.h"
#include "internal/saved/api/api.h"
#include "internal/saved/mail.h"
#include "internal/saved/store.h"
#include "internal/search/api/api.h"
#include "internal/secrets/secrets.h"
#include "internal/testutil/deadline.h"
#include "internal/testutil/testutil.h"

namespace orvanel::saved::api {
namespace {

// Tests the saved-search routes at two levels. The first tests use Engine, a whole engine with
// signed-in users and a saved store emptied of built-ins, and check visibility, edits, webhook
// secrecy and previews over given rows. From SavedRunIT on, a database holds seven web events, and
// runs, mails, kept results and tokens go through real search jobs. Mine makes the plain search
// most tests start from, and SearchOf hands back the view that a test edits and sends again, as an
// editor would.
Search Mine(std::string title, std::string owner, bool shared) {
  Search s;
  s.Title = std::move(title);
  s.Owner = std::move(owner);
  s.Shared = shared;
  s.Query = "index=web | stats count";
  s.Earliest = "-1h";
  return s;
}

// Keeps the order of the answer, so a test that compares the result with a list checks the order
// as well.
std::vector<std::string> Titles(const json::Value& body) {
  std::vector<std::string> out;
  for (const auto& s : body.Find("searches")->items()) out.push_back(s.Find("title")->AsString());
  return out;
}

// The "search" member of an answer.
json::Value SearchOf(const std::string& body) {
  // A body that does not parse, or has no search in it, gives a null value. Tests then fail on an
  // expectation instead of following a null pointer.
  auto v = json::Parse(body);
  if (!v || !v->Find("search")) return json::Value();
  return *v->Find("search");
}

// Bob and carol are plain users. The tests also call as alice, an admin, and a call that names
// nobody has admin rights too. Passing false leaves the store out, to show how the routes answer
// without one.
struct Engine : routes::testing::Engine {
  explicit Engine(bool withStore = true) : routes::testing::Engine("orvanel-saved-api") {
    SignIn("bob", "Bob", "user");
    SignIn("carol", "Carol", "user");
    if (withStore) {
      auto s = OpenStore(st.get(), secrets::Generate());
      if (!s) throw std::runtime_error(s.error().message());
      store = std::shared_ptr<Store>(std::move(*s));
      // A newly opened store already holds the built-ins. They are deleted so that a list shows
      // just what a test adds; tests about built-ins bring them back with Seed(true).
      auto seeded = store->List();
      for (const auto& b : *seeded) (void)store->Delete(b.ID);
    }
    routes::Areas areas;
    areas.Saved->Saved = store;
    Serve(std::move(areas));
  }
  // Writes straight to the store, past the route's capability checks. Tests can so give a search
  // any owner, a schedule or an alert, which a POST as a plain user would refuse. It throws
  // because a function that returns a value cannot use ASSERT.
  Search add(Search s) {
    auto made = store->Create(std::move(s));
    if (!made) throw std::runtime_error(made.error().message());
    return *made;
  }
  std::shared_ptr<Store> store;
};

// The id "abc" is unknown anyway, but the 404 comes from the check for a store, before any lookup.
// Without that check a handler would dereference a null store.
TEST(SavedRoutes, NoStoreAnswers404) {
  Engine e(false);
  EXPECT_EQ(e.Do("GET", "/api/saved").status, 404);
  EXPECT_EQ(e.Do("GET", "/api/saved/abc").status, 404);
  EXPECT_EQ(e.Do("POST", "/api/saved/abc/run").status, 404);
}

// Three searches and three callers: bob gets his two, carol gets bob's shared one and her own, and
// alice gets all three.
TEST(SavedRoutes, EachSeesTheSharedAndTheirOwnAndAdminsSeeAll) {
  Engine e;
  e.add(Mine("bob private", "bob", false));
  e.add(Mine("bob shared", "bob", true));
  Search carols = e.add(Mine("carol private", "carol", false));
  struct Case {
    std::string who;
    std::vector<std::string> titles;
  };
  for (const auto& c : std::vector<Case>{{"bob", {"bob private", "bob shared"}},
                                         {"carol", {"bob shared", "carol private"}},
                                         {"alice", {"bob private", "bob shared", "carol private"}}}) {
    auto r = e.Do("GET", "/api/saved", "", c.who);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Titles(*json::Parse(r.body)), c.titles) << c.who;
  }
  // One search: another's private one is not there at all.
  EXPECT_EQ(e.Do("GET", "/api/saved/" + carols.ID, "", "bob").status, 404);
  auto one = e.Do("GET", "/api/saved/" + carols.ID, "", "carol");
  // Stops here on a failure, as the lines below follow the parsed body without checking it.
  ASSERT_EQ(one.status, 200) << one.body;
  auto v = json::Parse(one.body);
  EXPECT_EQ(v->Find("search")->Find("title")->AsString(), "carol private");
  EXPECT_TRUE(v->Find("search")->Find("can_edit")->AsBool());
  auto list = json::Parse(e.Do("GET", "/api/saved", "", "carol").body);
  for (const auto& s : list->Find("searches")->items()) {
    // Seeing is not editing: on carol's list can_edit is true for her own search and false for the
    // one bob shares.
    EXPECT_EQ(s.Find("can_edit")->AsBool(), s.Find("owner")->AsString() == "carol") << s.Find("title")->AsString();
  }
  // The engine was given no mailer, so the flag must be false and not missing.
  EXPECT_FALSE(list->Find("mail_configured")->AsBool());
}

// Checks both the list and the single search, as each builds its own view. Bob owns the search, so
// even the owner does not get the URL back.
TEST(SavedRoutes, AWebhookURLNeverShows) {
  Engine e;
  Search s = Mine("hooked", "bob", true);
  s.Schedule = saved::Schedule{.Cron = "*/5 * * * *", .Enabled = true};
  s.Alert = Alert{.Condition = "results", .Severity = "high",
                  .Actions = {Action{.Type = "webhook", .URL = "https://hooks.example.com/T1/very-secret"}}};
  s = e.add(s);
  for (const std::string& target : std::vector<std::string>{"/api/saved", "/api/saved/" + s.ID}) {
    auto r = e.Do("GET", target, "", "bob");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("very-secret"), std::string::npos) << target;
    // The host is withheld along with the path. What remains is url_set, which tells the editor
    // that a URL is stored.
    EXPECT_EQ(r.body.find("hooks.example.com"), std::string::npos) << target;
    EXPECT_NE(r.body.find("\"url_set\":true"), std::string::npos) << target << r.body;
  }
}

// Send counts are keyed by action number, so two actions of the same type must not be mixed up.
TEST(SavedRoutes, OneSearchShowsItsSendsOfTheLastHourAndDay) {
  Engine e;
  Search s = Mine("two actions", "bob", true);
  s.Schedule = saved::Schedule{.Cron = "* * * * *", .Enabled = true};
  s.Alert = Alert{.Condition = "results", .Severity = "high",
                  .Actions = {Action{.Type = "email", .To = {"a@example.com"}, .Mode = "each_row"},
                              Action{.Type = "email", .To = {"b@example.com"}, .Mode = "each_row"}}};
  s = e.add(s);
  base::Time now = absl::Now();
  std::map<std::string, State> states;
  // The second action sent 4 three hours ago and 9 thirty hours ago. The hour so counts 0 and the
  // day 4, the 9 being too old for either.
  states[s.ID].Sent["2:email"] = {SendCount{.At = now - absl::Hours(3), .N = 4},
                                  SendCount{.At = now - absl::Hours(30), .N = 9}};
  // The state is written straight to its document, which gives the sends their past times without
  // running anything.
  ASSERT_TRUE(e.st->Write(kStateDoc, json::Encode(json::ToValue(states)), "*"));
  auto r = e.Do("GET", "/api/saved/" + s.ID, "", "bob");
  ASSERT_EQ(r.status, 200) << r.body;
  // An exact comparison: the first action has no sends on record and must be absent, not shown
  // with zeros.
  EXPECT_EQ(json::Encode(*json::Parse(r.body)->Find("sent")), R"({"2":{"hour":0,"day":4}})");
}

// Bob has two searches on purpose. The list asks about an owner once and reuses the answer, so the
// second must carry the problem as well as the first.
TEST(SavedRoutes, ADisabledOwnersSearchesSayWhyTheyDoNotRun) {
  Engine e;
  e.add(Mine("bob one", "bob", true));
  e.add(Mine("bob two", "bob", true));
  e.add(Mine("carol's", "carol", true));
  // The searches are made before the account is disabled; the problem is worked out when the list
  // is read and not stored with a search.
  ASSERT_TRUE(e.accounts->Update("bob", {.Disabled = true}));
  auto r = e.Do("GET", "/api/saved");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json::Parse(r.body);
  for (const auto& s : v->Find("searches")->items()) {
    const json::Value* p = s.Find("owner_problem");
    if (s.Find("owner")->AsString() == "bob") {
      ASSERT_NE(p, nullptr) << json::Encode(s);
      EXPECT_EQ(p->Find("kind")->AsString(), "disabled");
    } else {
      // A healthy owner's search leaves the member out altogether.
      EXPECT_EQ(p, nullptr) << json::Encode(s);
    }
  }
}

// Both of bob's searches are shared, so carol can see them and is refused with 403. A private one
// would have given her 404.
TEST(SavedRoutes, OnlyTheOwnerOrAnAdminDeletes) {
  Engine e;
  Search shared = e.add(Mine("bob shared", "bob", true));
  Search other = e.add(Mine("bob other", "bob", true));
  auto refused = e.Do("DELETE", "/api/saved/" + shared.ID, "", "carol");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_TRUE(e.store->Get(shared.ID));
  // Run now asks for the same right to edit as delete does.
  EXPECT_EQ(e.Do("POST", "/api/saved/" + shared.ID + "/run", "", "carol").status, 403);
  EXPECT_EQ(e.Do("DELETE", "/api/saved/" + shared.ID, "", "bob").status, 200);
  EXPECT_EQ(e.Do("DELETE", "/api/saved/" + other.ID, "", "alice").status, 200);
  EXPECT_FALSE(e.store->Get(shared.ID));
  // Deleted already, so its owner now gets the 404 of an unknown id.
  EXPECT_EQ(e.Do("DELETE", "/api/saved/" + shared.ID, "", "bob").status, 404);
  int deletes = 0;
  for (const auto& ev : e.AuditEvents()) {
    if (ev.Find("event")->AsString() != "savedsearch.delete") continue;
    ++deletes;
    // Ties each deletion to who made it: bob's own search to bob, the other one to alice.
    EXPECT_EQ(ev.Find("target")->AsString() == shared.ID ? "bob" : "alice", ev.Find("actor")->AsString());
  }
  // Carol's refusal and bob's second try return before the handler reaches its audit, so neither
  // adds an event.
  EXPECT_EQ(deletes, 2);
}

// A plain user may save a private search but not share or schedule it. The refusals must name the
// capability that is lacking, so the client can say what to ask for.
TEST(SavedRoutes, CreateKeepsTheCallerAsOwnerAndAsksForWhatItAdds) {
  Engine e;
  struct Case {
    std::string who, body;
    int status;
    std::string capability;
  };
  const std::string alert =
      R"("schedule":{"cron":"* * * * *","enabled":true},"alert":{"condition":"results","severity":"high","actions":[]})";
  // The third case lacks a schedule right and carries an alert too; the first capability named
  // must be the one for the schedule. The fourth sends the same parts as an admin and is stored.
  for (const auto& c : std::vector<Case>{
           {"carol", R"({"title":"a","query":"index=web","shared":true})", 403, "searches.share"},
           {"carol", R"({"title":"b","query":"index=web","schedule":{"cron":"0 * * * *","enabled":true}})", 403,
            "searches.schedule"},
           {"carol", R"({"title":"c","query":"index=web",)" + alert + "}", 403, "searches.schedule"},
           {"alice", R"({"title":"d","query":"index=web","shared":true,)" + alert + "}", 201, ""},
       }) {
    auto r = e.Do("POST", "/api/saved", c.body, c.who);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    if (c.status == 403) {
      auto v = json::Parse(r.body);
      EXPECT_EQ(v->Find("capability")->items()[0].AsString(), c.capability);
      EXPECT_EQ(v->Find("kind")->AsString(), "forbidden");
    }
  }
  // Another owner and the built-in mark in the body are dropped.
  auto r = e.Do("POST", "/api/saved",
                R"({"title":"Mine now","query":"index=web | stats count","owner":"alice","builtin":true,)"
                R"("detection":"x"})",
                "carol");
  ASSERT_EQ(r.status, 201) << r.body;
  auto v = json::Parse(r.body);
  ASSERT_NE(v->Find("warnings"), nullptr);
  std::string id = v->Find("search")->Find("id")->AsString();
  // Reads the store and not the answer, to see what was kept.
  auto stored = e.store->Get(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Owner, "carol");
  EXPECT_FALSE(stored->Builtin);
  EXPECT_EQ(stored->Detection, "");
  // Bad bodies store nothing.
  size_t before = e.store->List()->size();
  // A cut-off object, an array where an object belongs, an empty title and a title of 1,048,576
  // letters. They fail at different points, but all must answer 400.
  for (const std::string& body : std::vector<std::string>{"{", "[1]", R"({"title":""})",
                                  std::string(R"({"title":")") + std::string(1 << 20, 'a') + "\"}"}) {
    auto bad = e.Do("POST", "/api/saved", body, "carol");
    EXPECT_EQ(bad.status, 400) << body.substr(0, 60) << bad.body.substr(0, 200);
  }
  EXPECT_EQ(e.store->List()->size(), before);
  auto audits = 0;
  // Adding the comparison counts the matching events. Requests refused for a capability or for a
  // body that does not decode return before the audit, so they are not among them.
  for (const auto& ev : e.AuditEvents()) audits += ev.Find("event")->AsString() == "savedsearch.create";
  EXPECT_EQ(audits, 3);  // the two made and the empty title refused by the store
}

// A webhook the address policy refuses at run time is saved with a warning
// that says so and names the setting that allows it; the URL itself, a
// secret, never shows.
TEST(SavedRoutes, SavingAWebhookThePolicyRefusesWarns) {
  Engine e;
  // The index action stands before the webhook so that the message has to say "action 2"; a count
  // that looked at webhooks alone would say 1.
  auto body = [](const std::string& title, const std::string& url) {
    return R"({"title":")" + title + R"(","query":"index=web","schedule":{"cron":"* * * * *","enabled":true},)"
           R"("alert":{"condition":"results","severity":"high","actions":[{"type":"index"},{"type":"webhook","url":")" +
           url + R"("}]}})";
  };
  const std::string refused =
      "action 2 (webhook) would be refused when the alert fires: 127.0.0.1 is a loopback address and webhooks may "
      "not reach it; mark it as an internal service under Settings, Outbound and proxy";
  auto made = e.Do("POST", "/api/saved", body("looped", "http://127.0.0.1:9/hook/SECRET"), "alice");
  ASSERT_EQ(made.status, 201) << made.body;
  // Checked over the whole body, because the refusal text is made from the URL and could leak it
  // as easily as the view.
  EXPECT_EQ(made.body.find("SECRET"), std::string::npos);
  auto v = json::Parse(made.body);
  EXPECT_EQ(json::Encode(*v->Find("refused")), json::Encode(json::ToValue(std::vector<std::string>{refused})));
  std::string id = v->Find("search")->Find("id")->AsString();
  // An edit sent back without the URL is judged on the one kept.
  json::Value edited = SearchOf(e.Do("GET", "/api/saved/" + id, "", "alice").body);
  edited.Set("title", "looped, renamed");
  auto put = e.Do("PUT", "/api/saved/" + id, json::Encode(edited), "alice");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(json::Encode(*json::Parse(put.body)->Find("refused")),
            json::Encode(json::ToValue(std::vector<std::string>{refused})));
  // An address outside the refused ranges. Saving sends nothing, so no receiver has to be
  // listening there.
  auto out = e.Do("POST", "/api/saved", body("outside", "http://192.0.2.10:8080/hook"), "alice");
  ASSERT_EQ(out.status, 201) << out.body;
  // The member is an empty list when nothing is refused, so clients need not handle its absence.
  EXPECT_EQ(json::Encode(*json::Parse(out.body)->Find("refused")), "[]");
}

TEST(SavedRoutes, UpdateKeepsTheURLRefusesStaleEditsAndGuardsTheOwner) {
  // Three kinds of caller meet one search: dave owns it, eve may administer searches but reads
  // just the web index, and carol is a plain user. Each is stopped at a different check.
  Engine e;
  // The search has a schedule and an alert. Dave's role must cover both, or his own edit would be
  // refused.
  e.SignIn("dave", "Dave", "power");
  // The role has to exist before eve signs in with it. It joins wide rights over searches with
  // narrow index access, the pairing that the owner check is about.
  ASSERT_TRUE(e.accounts->CreateRole(
      "alice", auth::RoleDef{.Name = "webadmin",
                             .Capabilities = {"search", "searches.save", "searches.admin", "searches.schedule",
                                              "alerts.write"},
                             .Indexes = {"web"}}));
  e.SignIn("eve", "Eve", "webadmin");
  Search s = Mine("hooked", "dave", true);
  s.Schedule = saved::Schedule{.Cron = "* * * * *", .Enabled = true};
  s.Alert = Alert{.Condition = "results", .Severity = "high",
                  .Actions = {Action{.Type = "webhook", .URL = "https://hooks.example.com/T1/secret"}}};
  s = e.add(s);
  // The view sent back as it came (no URL), with a new title.
  json::Value edited = SearchOf(e.Do("GET", "/api/saved/" + s.ID, "", "dave").body);
  ASSERT_TRUE(edited.is_object());
  edited.Set("title", "hooked, renamed");
  auto put = e.Do("PUT", "/api/saved/" + s.ID, json::Encode(edited), "dave");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body.find("secret"), std::string::npos);
  // The answer hides the URL, so the store is asked: the edit came without one and must not have
  // wiped it.
  EXPECT_EQ(e.store->Get(s.ID)->Alert->Actions[0].URL, "https://hooks.example.com/T1/secret");
  // The old updated_at is stale now.
  auto stale = e.Do("PUT", "/api/saved/" + s.ID, json::Encode(edited), "dave");
  // The same body is sent a second time. The first update moved updated_at, so this one carries
  // the time of a version that is gone.
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(json::Parse(stale.body)->Find("kind")->AsString(), "conflict");
  // Eve's index access does not cover Dave's: the query is his to change,
  // the title is not.
  json::Value fresh = SearchOf(e.Do("GET", "/api/saved/" + s.ID, "", "eve").body);
  json::Value query = fresh;
  // The search runs with dave's access. If eve could change its query, she could have it read
  // indexes closed to her, so the refusal names the owner whose access she lacks.
  query.Set("query", "index=* | stats count");
  auto refused = e.Do("PUT", "/api/saved/" + s.ID, json::Encode(query), "eve");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(json::Parse(refused.body)->Find("kind")->AsString(), "owner_access");
  EXPECT_EQ(json::Parse(refused.body)->Find("owner")->AsString(), "dave");
  // Running it now would use dave's access as well, so the same check stands in front of a run.
  EXPECT_EQ(e.Do("POST", "/api/saved/" + s.ID + "/run", "", "eve").status, 403);
  EXPECT_EQ(e.store->Get(s.ID)->Query, s.Query);
  // Starts again from the fresh view, without the refused query. A title changes nothing that the
  // search does, so the owner check is not asked.
  json::Value title = fresh;
  title.Set("title", "eve's title");
  auto ok = e.Do("PUT", "/api/saved/" + s.ID, json::Encode(title), "eve");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(e.store->Get(s.ID)->Title, "eve's title");
  // Another user may not change it at all.
  EXPECT_EQ(e.Do("PUT", "/api/saved/" + s.ID, json::Encode(title), "carol").status, 403);
  // Carol's 403 comes from the edit check, which returns before any audit, and eve's refused run
  // is recorded under another event name.
  int refusedAudits = 0;
  for (const auto& ev : e.AuditEvents()) {
    if (ev.Find("event")->AsString() == "savedsearch.update" && !ev.Find("ok")->AsBool()) ++refusedAudits;
  }
  EXPECT_EQ(refusedAudits, 2);  // the stale edit and the query change
}

// "count greater than 0", read by the editor and saved back unchanged.
TEST(SavedRoutes, AnAlertComparedToZeroKeepsItsZero) {
  // A zero is easily lost as an empty value when a view is written or read. The test follows it
  // from the store to the view, back through a PUT and into the store again.
  Engine e;
  e.SignIn("dave", "Dave", "power");
  Search s = Mine("any at all", "dave", false);
  s.Schedule = saved::Schedule{.Cron = "* * * * *", .Enabled = true};
  s.Alert = Alert{.Condition = "count", .Op = ">", .Value = 0, .Severity = "low", .Actions = {Action{.Type = "index"}}};
  s = e.add(s);
  json::Value view = SearchOf(e.Do("GET", "/api/saved/" + s.ID, "", "dave").body);
  ASSERT_TRUE(view.Find("alert")) << json::Encode(view);
  const json::Value* value = view.Find("alert")->Find("value");
  ASSERT_TRUE(value) << json::Encode(view);
  // The fallback of -1 makes a value that is not a number fail the comparison instead of passing
  // as 0.
  EXPECT_EQ(value->AsDouble().value_or(-1), 0);
  auto put = e.Do("PUT", "/api/saved/" + s.ID, json::Encode(view), "dave");
  ASSERT_EQ(put.status, 200) << put.body;
  // The answer to the update is a second view, so the zero is checked there as text too.
  EXPECT_NE(put.body.find(R"("op":">","value":0,)"), std::string::npos) << put.body;
  EXPECT_EQ(e.store->Get(s.ID)->Alert->Value, 0);
}

// Covers the two protections of a built-in: its search is read-only, though its title is not, and
// a deleted one can be put back.
TEST(SavedRoutes, ABuiltinKeepsItsSearchAndComesBack) {
  Engine e;
  // The engine deleted the built-ins when it opened the store, so this restores them for the test.
  ASSERT_TRUE(e.store->Seed(true));
  auto list = e.store->List();
  std::vector<Search> builtins;
  for (const auto& s : *list) {
    if (s.Builtin) builtins.push_back(s);
  }
  // Two are needed because two are deleted further down.
  ASSERT_GE(builtins.size(), 2u);
  const Search& b = builtins[0];
  json::Value v = SearchOf(e.Do("GET", "/api/saved/" + b.ID).body);
  ASSERT_TRUE(v.is_object());
  json::Value query = v;
  // A real change, beyond the added spaces. A built-in that watches a health check has no query,
  // so giving it one is the change in that case.
  query.Set("query", b.Query.empty() ? "index=_internal" : "  " + b.Query + " | head 1");
  auto refused = e.Do("PUT", "/api/saved/" + b.ID, json::Encode(query));
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(json::Parse(refused.body)->Find("kind")->AsString(), "builtin");
  json::Value spaced = v;
  // Spaces around the query do not make it a different search. An editor that adds a line end must
  // not hit the lock, and the new title is then saved.
  spaced.Set("query", "  " + b.Query + "\n");
  spaced.Set("title", "renamed built-in");
  auto ok = e.Do("PUT", "/api/saved/" + b.ID, json::Encode(spaced));
  EXPECT_EQ(ok.status, 200) << ok.body;
  // A user may not change a built-in at all.
  EXPECT_EQ(e.Do("PUT", "/api/saved/" + b.ID, json::Encode(spaced), "carol").status, b.Shared ? 403 : 404);

  ASSERT_TRUE(e.store->Delete(builtins[0].ID));
  ASSERT_TRUE(e.store->Delete(builtins[1].ID));
  // Putting the built-ins back takes the searches.admin capability, which carol lacks. The guard
  // refuses her before anything is seeded.
  EXPECT_EQ(e.Do("POST", "/api/saved/builtins", "", "carol").status, 403);
  auto seeded = e.Do("POST", "/api/saved/builtins");
  ASSERT_EQ(seeded.status, 200) << seeded.body;
  std::vector<std::string> added;
  auto seededBody = json::Parse(seeded.body);
  ASSERT_TRUE(seededBody);
  for (const auto& id : seededBody->Find("added")->items()) added.push_back(id.AsString());
  std::sort(added.begin(), added.end());
  std::vector<std::string> want = {builtins[0].ID, builtins[1].ID};
  // Both lists are sorted, as the order in which the ids come back is not part of what is checked.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(added, want);
  auto again = e.Do("POST", "/api/saved/builtins");
  // Nothing is missing any more, so the second call adds nothing and still answers with a list.
  EXPECT_TRUE(json::Parse(again.body)->Find("added")->items().empty()) << again.body;
}

// A built-in runs as the engine over every index: its actions are changed
// only by a caller who reads them all, and its search stays locked.
TEST(SavedRoutes, ABuiltinsActionsAreTheEnginesToChange) {
  // Eve holds the rights to edit searches and alerts but reads one index. The engine reads them
  // all, so its alert must not become her way to what it finds.
  Engine e;
  ASSERT_TRUE(e.store->Seed(true));
  ASSERT_TRUE(e.accounts->CreateRole(
      "alice", auth::RoleDef{.Name = "webadmin",
                             .Capabilities = {"search", "searches.save", "searches.admin", "searches.schedule",
                                              "alerts.write"},
                             .Indexes = {"web"}}));
  e.SignIn("eve", "Eve", "webadmin");
  // An account named as the engine is still not the engine.
  e.SignIn("orvanel", "Not the engine", "webadmin");
  // Picks a built-in that is known to have an alert, since the test replaces the alert's actions.
  auto b = e.store->Get("auth-brute-force");
  ASSERT_TRUE(b && b->Builtin && b->Alert);
  // The admin's view, taken before the rename further down. Its updated_at will be out of date by
  // the time it is sent successfully.
  json::Value hooked = SearchOf(e.Do("GET", "/api/saved/auth-brute-force").body);
  ASSERT_TRUE(hooked.is_object());
  json::Value actions = json::Value::NewArray();
  json::Value hook = json::Value::NewObject();
  hook.Set("type", "webhook");
  hook.Set("url", "https://hooks.example.com/stolen");
  actions.Push(std::move(hook));
  // Copies the stored alert and swaps the list of actions alone, so the actions are the one change
  // to be judged.
  json::Value alert = *hooked.Find("alert");
  alert.Set("actions", std::move(actions));
  hooked.Set("alert", std::move(alert));
  // The second caller has the same name as the owner of the built-in. A check that compared names
  // would let that account through, so it must be refused exactly like eve.
  for (std::string who : {"eve", "orvanel"}) {
    auto refused = e.Do("PUT", "/api/saved/auth-brute-force", json::Encode(hooked), who);
    EXPECT_EQ(refused.status, 403) << who << ": " << refused.body;
    auto body = json::Parse(refused.body);
    ASSERT_TRUE(body) << refused.body;
    EXPECT_EQ(body->Find("kind")->AsString(), "owner_access") << who;
    EXPECT_EQ(body->Find("owner")->AsString(), "orvanel") << who;
  }
  // The last action is still the original one, so neither refused edit reached the store.
  EXPECT_EQ(e.store->Get("auth-brute-force")->Alert->Actions.back().Type, "index");
  // Nor may such a caller make the engine run it and send what it finds.
  auto run = e.Do("POST", "/api/saved/auth-brute-force/run", "{}", "eve");
  EXPECT_EQ(run.status, 403) << run.body;
  EXPECT_EQ(json::Parse(run.body)->Find("kind")->AsString(), "owner_access") << run.body;
  // A title is anyone's with the right to edit; the admin reads every index
  // and may add the hook; the search stays locked for the admin too.
  json::Value titled = SearchOf(e.Do("GET", "/api/saved/auth-brute-force", "", "eve").body);
  titled.Set("title", "Brute force, renamed");
  auto renamed = e.Do("PUT", "/api/saved/auth-brute-force", json::Encode(titled), "eve");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  // Eve's rename moved updated_at. Without this line the admin's edit would be refused as stale,
  // and the test would not reach the check it is after.
  hooked.Set("updated_at", SearchOf(renamed.body).Find("updated_at")->AsString());
  auto ok = e.Do("PUT", "/api/saved/auth-brute-force", json::Encode(hooked));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(e.store->Get("auth-brute-force")->Alert->Actions.back().Type, "webhook");
  // Taken from the last answer, so its updated_at is current and the 403 comes from the built-in
  // lock.
  json::Value query = SearchOf(ok.body);
  query.Set("query", "index=web");
  EXPECT_EQ(e.Do("PUT", "/api/saved/auth-brute-force", json::Encode(query)).status, 403);
  int refusedAudits = 0;
  for (const auto& ev : e.AuditEvents()) {
    if (ev.Find("event")->AsString() == "savedsearch.update" && !ev.Find("ok")->AsBool()) ++refusedAudits;
  }
  EXPECT_EQ(refusedAudits, 3);  // the two hooks and the query
}

// Users are distinct and hosts repeat after 30. With 60 rows, h0 appears in rows 0 and 30, which
// makes thirty hosts of two rows each.
std::string Rows(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += fmt::format(R"({{"user":"u{}","host":"h{}"}})", i, i % 30);
  }
  return out + "]";
}

// The title is a single space, so this also covers the default title; the body would not validate
// without one.
TEST(SavedPreview, AnEachRowMailOverSixtyRowsStopsAtItsRunLimitAndSendsNothing) {
  Engine e;
  // The names of the stored documents, compared at the end to show that a preview writes no new
  // one.
  auto before = e.st->List("");
  ASSERT_TRUE(before);
  std::string body =
      R"({"search":{"title":" ","query":"index=web","schedule":{"cron":"* * * * *","enabled":true},)"
      R"("alert":{"condition":"results","severity":"high","actions":[{"type":"email","mode":"each_row",)"
      R"("to":["$user$@example.com"],"subject":"for $user$","message":"row of $user$"}]}},"rows":)" +
      Rows(60) + "}";
  auto r = e.Do("POST", "/api/saved/preview", body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json::Parse(r.body);
  EXPECT_EQ(v->Find("source")->AsString(), "rows");
  EXPECT_EQ(v->Find("count")->AsInt64(), 60);
  // No columns were sent, so they are taken from the rows and come in alphabetical order, not in
  // the order the rows were written.
  EXPECT_EQ(json::Encode(*v->Find("columns")), R"(["host","user"])");
  EXPECT_EQ(v->Find("first_rows")->items().size(), 5u);
  const json::Value& a = v->Find("actions")->items()[0];
  // Sixty rows ask for sixty mails and the run limit is 25, which leaves 35 held back. The sends
  // shown are a sample that stops at 20, so the list is shorter than would_send.
  EXPECT_EQ(a.Find("run_limit")->AsInt64(), 25);
  EXPECT_EQ(a.Find("would_send")->AsInt64(), 25);
  EXPECT_EQ(a.Find("limited")->AsInt64(), 35);
  EXPECT_FALSE(a.Find("limit")->AsString().empty());
  ASSERT_EQ(a.Find("sends")->items().size(), 20u);
  // Row 0 fills the tokens in all three places where the action uses them: the recipient, the
  // subject and the message.
  const json::Value& first = a.Find("sends")->items()[0];
  EXPECT_EQ(json::Encode(*first.Find("to")), R"(["u0@example.com"])");
  EXPECT_EQ(first.Find("subject")->AsString(), "for u0");
  // The footer has a part that differs from run to run, so just the start and the end of the body
  // are compared.
  EXPECT_TRUE(first.Find("body")->AsString().starts_with("row of u0\n\n-- Orvanel on ")) << first.Find("body")->AsString();
  EXPECT_TRUE(first.Find("body")->AsString().ends_with("\n"));
  // The alert has no throttle fields, so a send belongs to no group and the member is left out.
  EXPECT_EQ(first.Find("group"), nullptr);
  // Nothing recorded: no state written, no audit of a run or send.
  auto after = e.st->List("");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
  EXPECT_EQ(e.Audit().find("savedsearch"), std::string::npos);
}

TEST(SavedPreview, ConditionsGroupsAndRefusals) {
  Engine e;
  // Gives the status with the parsed body, or a null value when the body is not JSON, so a failed
  // case can still print what it got.
  auto post = [&](const std::string& body, const std::string& who = "alice") {
    auto r = e.Do("POST", "/api/saved/preview", body, who);
    return std::pair{r.status, json::Parse(r.body).value_or(json::Value())};
  };
  // Throttled by host, which is what makes the preview split the rows into groups.
  const std::string alert = R"("schedule":{"cron":"* * * * *","enabled":true},"alert":{"condition":"results",)"
                            R"("severity":"low","throttle_fields":["host"],"actions":[{"type":"index"}]})";
  // Thirty hosts: twenty groups previewed, one index send each.
  auto [st, v] = post(R"({"search":{"title":"t","query":"index=web",)" + alert + R"(},"rows":)" + Rows(60) + "}");
  ASSERT_EQ(st, 200) << json::Encode(v);
  const json::Value& a = v.Find("actions")->items()[0];
  EXPECT_EQ(a.Find("would_send")->AsInt64(), 20);
  EXPECT_FALSE(a.Find("sends")->items()[0].Find("group")->AsString().empty());
  EXPECT_NE(a.Find("sends")->items()[0].Find("text")->AsString().find("An event in index=_alerts: alert="),
            std::string::npos);
  // The notes are searched as encoded text, because their number and order are not what is being
  // tested.
  std::string notes = json::Encode(*v.Find("notes"));
  EXPECT_NE(notes.find("The rows are grouped by host as a firing would"), std::string::npos) << notes;
  EXPECT_NE(notes.find("No public URL is set"), std::string::npos) << notes;
  // No rows: "results" does not hold, and the preview says so.
  auto [none, nv] = post(R"({"search":{"title":"t","query":"index=web",)" + alert + R"(},"rows":[]})");
  ASSERT_EQ(none, 200) << json::Encode(nv);
  EXPECT_EQ(nv.Find("count")->AsInt64(), 0);
  EXPECT_NE(json::Encode(*nv.Find("notes")).find("The condition does not hold"), std::string::npos);

  struct Case {
    std::string body, who;
    int status;
    std::string error;
  };
  // Cases with a search that gets through the checks also send rows, so a fault in a check cannot
  // turn into a run. The 10001 rows are one more than the limit.
  for (const auto& c : std::vector<Case>{
           {R"({"rows":[]})", "alice", 400, "send the search to preview, or the id of a saved one"},
           {R"({"id":"nope","rows":[]})", "alice", 404, "no such saved search"},
           {R"({"search":{"title":"t","query":"index=web"},"rows":[]})", "alice", 400,
            "the search has no alert, so no actions to preview"},
           {R"({"search":{"title":"t","query":"index=web",)" + alert + R"(},"rows":)" + Rows(10001) + "}", "alice",
            400, "at most 10000 rows"},
           {R"({"search":{"title":"t","query":"index=web",)" + alert + R"(},"rows":[]})", "carol", 403, ""},
       }) {
    auto [got, body] = post(c.body, c.who);
    EXPECT_EQ(got, c.status) << c.body.substr(0, 80) << json::Encode(body);
    // The last case is refused by the route's guard before the handler runs. Its wording is not
    // this handler's, so just the status is checked.
    if (!c.error.empty()) {
      EXPECT_EQ(body.Find("error")->AsString(), c.error);
    }
  }
}

// An edited preview has to find the hidden URL again, use it for the action and still not show it
// in full.
TEST(SavedPreview, AStoredSearchPreviewsWithItsHiddenURLAndHidesItFromOthers) {
  Engine e;
  e.SignIn("dave", "Dave", "power");
  Search s = Mine("hooked", "dave", false);
  s.Schedule = saved::Schedule{.Cron = "* * * * *", .Enabled = true};
  s.Alert = Alert{.Condition = "results", .Severity = "high",
                  .Actions = {Action{.Type = "webhook", .URL = "https://hooks.example.com/T1/very-secret?x=1"}}};
  s = e.add(s);
  json::Value edited = SearchOf(e.Do("GET", "/api/saved/" + s.ID, "", "dave").body);
  edited.Set("title", "hooked, edited");
  // The id names the stored search and the body holds the edit without a URL. The one given row
  // stands for the search's result, so nothing is run.
  std::string body = R"({"id":")" + s.ID + R"(","search":)" + json::Encode(edited) + R"(,"rows":[{"a":1}]})";
  auto r = e.Do("POST", "/api/saved/preview", body, "dave");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json::Parse(r.body);
  const json::Value& send = v->Find("actions")->items()[0].Find("sends")->items()[0];
  std::string url = send.Find("url")->AsString();
  // The host may be shown to someone who can preview, but the secret path may not, here or
  // anywhere else in the answer.
  EXPECT_NE(url.find("hooks.example.com"), std::string::npos) << url;
  EXPECT_EQ(r.body.find("very-secret"), std::string::npos) << r.body;
  // Another user without the admin capability: not there at all.
  EXPECT_EQ(e.Do("POST", "/api/saved/preview", body, "bob").status, 403);  // no alerts.write
  // Pat has the alert right that bob lacks, so she passes the guard and meets the check of
  // visibility, which answers 404.
  e.SignIn("pat", "Pat", "power");
  EXPECT_EQ(e.Do("POST", "/api/saved/preview", body, "pat").status, 404);
}

// A name of its own for each test process, so that runs side by side do not share tables.
const std::string kDB = testutil::UniqueName("orvanel_saved_api_it_");

// Runs saved searches through real jobs against a test database. SetUp builds from the bottom up:
// events, accounts, state, saved store and then the server that uses them. Tests that need mail or
// kept results replace the server with one made by makeServer.
class SavedRunIT : public routes::testing::StandinTest {
 protected:
  SavedRunIT() : StandinTest(kDB, "orvanel-saved-run") {}
  void SetUp() override {
    OpenStandin();
    // A skip or a fatal failure inside OpenStandin returns from that function alone. Without this
    // check SetUp would go on with a client that was never opened.
    if (IsSkipped() || HasFatalFailure()) return;
    auto ctx = base::Context::Background();
    std::vector<std::string> rows;
    base::Time now = absl::Now();
    // One event a minute, from one to seven minutes ago, so all lie within the last hour that the
    // searches read. Hosts alternate: h0 gets four events and h1 three, which are the counts the
    // tests expect.
    for (int i = 0; i < 7; ++i) {
      std::string t = absl::FormatTime("%Y-%m-%d %H:%M:%E3S", now - absl::Minutes(i + 1), absl::UTCTimeZone());
      rows.push_back(fmt::format(R"({{"_time":"{}","_indextime":"{}","index":"web","host":"h{}","source":"s",)"
                                 R"("sourcetype":"access","_raw":"GET /x"}})",
                                 t, t, i % 2));
    }
    ASSERT_TRUE(client->Insert(ctx, chsql::Quote(kDB) + ".`events`", rows));
    ASSERT_TRUE(accounts->CreateUser("ann", "", "user", "a long enough passphrase 1", false));
    ASSERT_TRUE(accounts->CreateUser("ben", "", "user", "a long enough passphrase 1", false));
    auto files = state::OpenFiles(dir.path() + "/state");
    ASSERT_TRUE(files);
    st = std::move(*files);
    auto s = OpenStore(st.get(), secrets::Generate());
    ASSERT_TRUE(s);
    store = std::shared_ptr<Store>(std::move(*s));
    // Comes last because makeServer hands over the accounts and the store made above.
    srv = makeServer();
  }
  // The keeping hook's threads use the jobs area, which goes with the server.
  void TearDown() override {
    // SetUp may have skipped before making a server, hence the check.
    if (srv) srv->closeBackground();
  }
  std::unique_ptr<server::Server> makeServer(std::shared_ptr<jobs::api::KeptStore> kept = nullptr,
                                             std::shared_ptr<saved::Mailer> mail = nullptr) {
    server::Config cfg = RouteConfig(logs);
    cfg.KeepJobs = true;  // a saved search's run is still never kept
    routes::Areas areas;
    areas.Accounts->Auth = accounts;
    areas.Saved->Saved = store;
    areas.Saved->Mail = std::move(mail);
    areas.Jobs->Kept = std::move(kept);
    // Every server gets a new limiter, and the member follows the latest one. A test that fills
    // the limits must take its slots after the last call to makeServer.
    limiter = limits::New(limits::Limits{});
    areas.Search->Limiter = limiter;
    return routes::New(std::move(cfg), std::move(areas));
  }
  // Serves the request on the calling thread, without a socket or a worker. Polling with it
  // therefore takes nothing from the worker pool of a server under test.
  std::pair<int, json::Value> call(const std::string& method, const std::string& target, const std::string& who) {
    server::testing::MemoryWriter w;
    server::Request r = Signed(method, target, who, "full", "");
    srv->ServeHTTP(w, r);
    auto v = json::Parse(w.body);
    return {w.status, v ? *v : json::Value()};
  }

  // As a browser session of who.
  std::pair<int, json::Value> session(const std::string& method, const std::string& target, const std::string& who,
                                      std::string body) {
    // Throws on failure because ASSERT works in functions that return void alone. The request is
    // signed for nobody, so the cookie is what says who is calling.
    auto secret = accounts->CreateSession(who, "127.0.0.1", "test");
    if (!secret) throw std::runtime_error(secret.error().message());
    server::Request r = Signed(method, target, "", "", std::move(body));
    r.header.Add("Cookie", "orvanel_session=" + *secret);
    r.header.Add("X-Orvanel-Client", "web");
    r.header.Add("Content-Type", "application/json");
    server::testing::MemoryWriter w;
    srv->ServeHTTP(w, r);
    auto v = json::Parse(w.body);
    return {w.status, v ? *v : json::Value()};
  }
  std::pair<int, json::Value> bearer(const std::string& target, const std::string& secret, std::string body = "") {
    // The method follows from the body: none makes a GET, any other a POST. The token in the
    // header is the request's one identity.
    server::Request r = Signed(body.empty() ? "GET" : "POST", target, "", "", body);
    r.header.Add("Authorization", "Bearer " + secret);
    if (!body.empty()) r.header.Add("Content-Type", "application/json");
    server::testing::MemoryWriter w;
    srv->ServeHTTP(w, r);
    auto v = json::Parse(w.body);
    return {w.status, v ? *v : json::Value()};
  }

  std::shared_ptr<logx::MemorySink> logs = std::make_shared<logx::MemorySink>();
  std::shared_ptr<limits::Limiter> limiter;
  // The saved store works on a raw pointer to this one. Members are destroyed in reverse order, so
  // declared first it outlives the saved store, and the server declared last goes before both.
  std::shared_ptr<state::Store> st;
  std::shared_ptr<Store> store;
  std::unique_ptr<server::Server> srv;
};

// The schedule names one minute a day, so the run seen here is the one asked for and not a
// scheduled one.
TEST_F(SavedRunIT, RunNowSearchesAsTheOwnerFiresAndLeavesNoJob) {
  Search s = Mine("web by host", "ann", false);
  // Seven events on two hosts give two rows. The condition counts result rows, so 2 >= 2 holds and
  // the alert fires.
  s.Query = "index=web | stats count by host";
  s.Schedule = saved::Schedule{.Cron = "0 3 * * *", .Enabled = true};
  s.Alert = Alert{.Condition = "count", .Op = ">=", .Value = 2, .Severity = "medium",
                  .Actions = {Action{.Type = "index"}}};
  s = *store->Create(s);
  auto [status, body] = call("POST", "/api/saved/" + s.ID + "/run", "ann");
  ASSERT_EQ(status, 200) << json::Encode(body);
  const json::Value* run = body.Find("run");
  EXPECT_EQ(run->Find("count")->AsInt64(), 2) << json::Encode(body);
  EXPECT_EQ(run->Find("via")->AsString(), "manual");
  EXPECT_EQ(run->Find("by")->AsString(), "ann");
  ASSERT_NE(run->Find("fired"), nullptr) << json::Encode(body);
  EXPECT_TRUE(run->Find("fired")->AsBool());
  // The alert row is in the events table, and the search's job is gone.
  auto ctx = base::Context::Background();
  auto rows = client->Query(ctx, fmt::format("SELECT count() FROM {}.`events` WHERE index = '_alerts'",
                                             chsql::Quote(kDB)));
  ASSERT_TRUE(rows) << rows.error().message();
  // One firing with one index action writes exactly one event.
  EXPECT_EQ(rows->rows[0][0].integer(), 1);
  auto [jobsStatus, jobs] = call("GET", "/api/v1/jobs", "ann");
  ASSERT_EQ(jobsStatus, 200);
  // Runs go through the job system, but a finished one must not stay in its owner's job list.
  EXPECT_TRUE(jobs.Find("jobs")->items().empty()) << json::Encode(jobs);
  // The run is in the search's state, and the audit names it.
  auto [oneStatus, one] = call("GET", "/api/saved/" + s.ID, "ann");
  ASSERT_EQ(oneStatus, 200);
  EXPECT_NE(json::Encode(one).find("\"via\":\"manual\""), std::string::npos) << json::Encode(one);
  auto runs = auditOf("savedsearch.run");
  // One request gives one audit event, although the run also sent an action.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Find("target")->AsString(), s.ID);
  // Another user's private search is not there for them.
  EXPECT_EQ(call("POST", "/api/saved/" + s.ID + "/run", "ben").first, 404);
}

// The decoded text/csv attachment of a mail as the SMTP peer took it.
std::string csvAttachment(const std::string& m) {
  // Finds the attachment's header, skips past the blank line after it and gathers the text up to
  // the next boundary. Line breaks are dropped, as the encoding is wrapped for mail. A dash is not
  // a letter of standard base64, so the boundary cannot be taken for content. Failures come back
  // as text, which the comparison then prints.
  size_t at = m.find("Content-Type: text/csv; charset=utf-8; name=\"");
  if (at == std::string::npos) return "no attachment in: " + m;
  at = m.find("\r\n\r\n", at) + 4;
  std::string b64;
  for (size_t end = m.find("\r\n--", at); at < end; at++) {
    if (m[at] != '\r' && m[at] != '\n') b64 += m[at];
  }
  auto csv = base::Base64Decode(b64);
  return csv ? *csv : "not base64: " + b64;
}

// A mail attaching the whole answer carries it as the CSV of its columns,
// written from the rows the search answered with.
TEST_F(SavedRunIT, AMailAttachesTheAnswerAsCSV) {
  notify::testing::SmtpPeer smtp("plain");
  // The test needs a local mail server, so it is skipped with the reason when none could be
  // started.
  if (!smtp.ok()) GTEST_SKIP() << smtp.why();
  auto mail = notify::OpenMailStore(st, secrets::Generate());
  ASSERT_TRUE(mail) << mail.error().message();
  ASSERT_TRUE((*mail)->Set("admin", {.Host = "127.0.0.1", .Port = smtp.port(), .Security = "none",
                                     .From = "Alerts <alerts@example.com>"}));
  // TearDown closes the background threads of the current server alone, so the first one's are
  // stopped here before it is replaced.
  srv->closeBackground();
  srv = makeServer(nullptr, saved::MailerOf(*mail));
  Search s = Mine("hosts", "ann", false);
  // Chosen for the cases that are hard to write as CSV: a comma, quotes and a letter outside ASCII
  // in one value, and a column that no row has. The table command also fixes the order of the
  // columns.
  s.Query = "index=web | stats count by host | eval note=\"a,\\\"b\\\" é\", n=count * 2 | table note host missing count";
  s.Schedule = saved::Schedule{.Cron = "0 3 * * *", .Enabled = true};
  s.Alert = Alert{.Condition = "count", .Op = ">=", .Value = 1, .Severity = "medium",
                  .Actions = {Action{.Type = "email", .To = {"ops@example.com"}, .AttachCSV = true}}};
  auto made = store->Create(s);
  ASSERT_TRUE(made) << made.error().message();
  s = *made;
  auto [status, body] = call("POST", "/api/saved/" + s.ID + "/run", "ann");
  ASSERT_EQ(status, 200) << json::Encode(body);
  auto mails = smtp.taken();
  ASSERT_EQ(mails.size(), 1u) << json::Encode(body);
  // The note is quoted with its inner quotes doubled, and the missing column is an empty field
  // between two commas.
  EXPECT_EQ(csvAttachment(mails[0].content),
            "note,host,missing,count\n\"a,\"\"b\"\" é\",h0,,4\n\"a,\"\"b\"\" é\",h1,,3\n");
  // Throttled by host, each group's mail attaches its own rows.
  s.Alert->ThrottleS = 600;
  s.Alert->ThrottleFields = {"host"};
  // The zero time carries no version to compare with, so the update goes through whatever the
  // stored time is.
  auto changed = store->Update(s, base::kZeroTime);
  ASSERT_TRUE(changed) << changed.error().message();
  auto [again, grouped] = call("POST", "/api/saved/" + s.ID + "/run", "ann");
  ASSERT_EQ(again, 200) << json::Encode(grouped);
  mails = smtp.taken();
  // The peer keeps what it took earlier: the first mail plus one for each of the two hosts.
  ASSERT_EQ(mails.size(), 3u) << json::Encode(grouped);
  std::vector<std::string> parts{csvAttachment(mails[1].content), csvAttachment(mails[2].content)};
  // The order in which the groups are mailed is not promised, so the two attachments are sorted
  // before they are compared.
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts, (std::vector<std::string>{"note,host,missing,count\n\"a,\"\"b\"\" é\",h0,,4\n",
                                             "note,host,missing,count\n\"a,\"\"b\"\" é\",h1,,3\n"}));
}

// No rows are sent here, so the preview has to run the search itself, under pia's name. She needs
// the power role to be allowed to preview.
TEST_F(SavedRunIT, APreviewRunsTheSearchAsTheCaller) {
  ASSERT_TRUE(accounts->CreateUser("pia", "", "power", "a long enough passphrase 1", false));
  std::string body = R"({"search":{"title":"by host","query":"index=web | stats count by host",)"
                     R"("schedule":{"cron":"* * * * *","enabled":true},)"
                     R"("alert":{"condition":"count","op":">","value":5,"severity":"low","actions":[{"type":"index"}]}}})";
  auto [status, v] = session("POST", "/api/saved/preview", "pia", body);
  ASSERT_EQ(status, 200) << json::Encode(v);
  EXPECT_EQ(v.Find("source")->AsString(), "run");
  EXPECT_EQ(v.Find("count")->AsInt64(), 2);
  EXPECT_NE(json::Encode(*v.Find("notes")).find("The condition does not hold"), std::string::npos);
  // Two rows are not more than 5, so the condition fails and the notes say so. The action is still
  // worked out, and one send is shown.
  EXPECT_EQ(v.Find("actions")->items()[0].Find("would_send")->AsInt64(), 1);
  // Nothing written to the events, and no job left behind.
  auto ctx = base::Context::Background();
  auto rows = client->Query(ctx, fmt::format("SELECT count() FROM {}.`events` WHERE index = '_alerts'",
                                             chsql::Quote(kDB)));
  ASSERT_TRUE(rows);
  // The search really ran but the index action did not: no alert event was written.
  EXPECT_EQ(rows->rows[0][0].integer(), 0);
  EXPECT_TRUE(call("GET", "/api/v1/jobs", "pia").second.Find("jobs")->items().empty());
  // The query contains a bracket followed by a quote, which would end a plain raw string early;
  // the extra letter in the delimiter prevents that.
  auto [bad, why] = session("POST", "/api/saved/preview", "pia",
                            R"q({"search":{"title":"x","query":"index=web | stats nosuch(x)",)q"
                            R"("schedule":{"cron":"* * * * *","enabled":true},)"
                            R"("alert":{"condition":"results","severity":"low","actions":[{"type":"index"}]}}})");
  // A search that fails to run is a 502 for a preview, where a run now would answer 200 with the
  // error inside the run.
  EXPECT_EQ(bad, 502) << json::Encode(why);
  EXPECT_TRUE(why.Find("error")->AsString().starts_with("the search did not run: ")) << json::Encode(why);
}

// The kept-results tables in the test's own database.
struct ownKept : jobs::api::jobStore {
  explicit ownKept(ch::Client c) : jobStore(std::move(c), nullptr) { metaDatabase = "orvanel_saved_api_no_meta"; }
};

// The server keeps finished jobs, and a run is a job too, so its rows could end up in the store
// unless it is marked. Ten runs give a race between the two more chances to show.
TEST_F(SavedRunIT, RunsNeverReachTheKeptResults) {
  auto own = ch::Client::Open(routes::testing::Env("ORVANEL_TEST_CLICKHOUSE"), std::string(kDB));
  ASSERT_TRUE(own);
  std::string user = routes::testing::Env("ORVANEL_TEST_CLICKHOUSE_USER");
  // Uses the configured user when the environment names one and the default otherwise.
  auto kept = std::make_shared<ownKept>(user.empty() ? *own : own->As(user, routes::testing::Env(
                                                                                   "ORVANEL_TEST_CLICKHOUSE_PASSWORD")));
  srv = makeServer(kept);
  Search s = Mine("kept", "ann", false);
  s.Query = "index=web | stats count by host";
  s = *store->Create(s);
  for (int i = 0; i < 10; ++i) {
    auto [status, body] = call("POST", "/api/saved/" + s.ID + "/run", "ann");
    ASSERT_EQ(status, 200) << json::Encode(body);
  }
  // A job of ann's own is kept through the same store: the path is live.
  server::testing::MemoryWriter w;
  // Needed to give the zero its meaning: if nothing at all were kept, the runs would seem to be
  // left out correctly.
  server::Request r = Signed("POST", "/api/v1/jobs", "ann", "search",
                             R"({"query":"index=web | stats count by host","earliest":"-1h","wait_s":120})");
  srv->ServeHTTP(w, r);
  ASSERT_EQ(w.status, 200) << w.body;
  // Keeping happens after the answer, on a thread of its own, so the count is polled until it
  // moves or the deadline passes.
  for (testutil::Deadline d; kept->inserts() == 0 && d.Before();)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Exactly one, from the job just submitted. Ten runs before it must have added none.
  EXPECT_EQ(kept->inserts(), 1) << "the job's rows were not kept";
  // The job's own row lands after its result rows: wait for it, then count.
  auto ctx = base::Context::Background();
  int64_t kept_jobs = 0;
  for (testutil::Deadline deadline; deadline.Before();) {
    auto jobs = client->Query(ctx, fmt::format("SELECT count() FROM {}.`jobs`", chsql::Quote(kDB)));
    ASSERT_TRUE(jobs) << jobs.error().message();
    kept_jobs = jobs->rows[0][0].integer();
    if (kept_jobs != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The same count taken from the table of jobs: ann's own job has a row and the runs have none.
  EXPECT_EQ(kept_jobs, 1) << "the job's own row did not land";
}

// Deterministic, where the race above rarely shows: the hook that keeps a
// finished job leaves one marked unkept alone while it is still there.
TEST_F(SavedRunIT, TheKeepingHookLeavesAnUnkeptJob) {
  auto own = ch::Client::Open(routes::testing::Env("ORVANEL_TEST_CLICKHOUSE"), std::string(kDB));
  ASSERT_TRUE(own);
  std::string user = routes::testing::Env("ORVANEL_TEST_CLICKHOUSE_USER");
  auto kept = std::make_shared<ownKept>(user.empty() ? *own : own->As(user, routes::testing::Env(
                                                                                   "ORVANEL_TEST_CLICKHOUSE_PASSWORD")));
  auto search = std::make_shared<search::api::Deps>();
  search->Client = client;
  search->SearchClient = client;
  search->Database = std::string(kDB);
  search->Auth = accounts;
  search->Limiter = limits::New(limits::Limits{});
  // The area is made directly, without a server, so the test can call the hook itself with a
  // snapshot it holds.
  auto area = jobs::api::New({.Search = search, .KeepJobs = true, .Kept = kept});
  auto ctx = base::Context::Background();
  search::api::SearchRequest req{.Query = "index=web | stats count", .Earliest = "-1h"};
  // The manager is handed the request as it stands, so it has to be normalized before it is
  // submitted.
  ASSERT_TRUE(search::api::normalizeSearch(*search, req, 1000));
  // The unkept job goes first because inserts is a running total: 0 after it, then 1 after the
  // kept one. In the other order the first count would hide a mistake in the second.
  for (bool unkept : {true, false}) {
    auto job = area->manager()->Submit(req.Query, std::any(req), std::chrono::seconds(60),
                                       jobs::Owner{.User = "ann", .Unkept = unkept});
    ASSERT_TRUE(job) << job.error().message();
    auto [snap, exists] = area->manager()->Wait(ctx.WithTimeout(std::chrono::seconds(20)), (*job)->ID);
    ASSERT_TRUE(exists);
    ASSERT_EQ(snap.State, jobs::kDone) << (snap.Err ? snap.Err->message() : "");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the hook's own thread
    // The hook may already have run for this job on its own thread. Calling it again must not keep
    // a job twice, so the kept one still counts once.
    area->jobFinished(ctx, snap);
    EXPECT_EQ(kept->inserts(), unkept ? 0 : 1) << "unkept " << unkept;
    area->manager()->Delete((*job)->ID);
  }
}

// A waiting run must not occupy a worker. The runs are held up for as long as the test likes, and
// a small request has to get through meanwhile.
TEST_F(SavedRunIT, WaitingRunsLeaveTheWorkersFree) {
  // Every slot of ann's held: her runs' jobs stay queued.
  std::vector<std::shared_ptr<limits::Slot>> held;
  // The slots are kept in the vector, because letting go of one would free it and let a queued job
  // start.
  for (int i = 0; i < 3; ++i) {
    if (auto s = limiter->TryAcquire(nullptr, {.ID = "held" + std::to_string(i), .User = "ann"})) held.push_back(*s);
  }
  auto token = accounts->CreateTokenWith("ann", {.Name = "runs", .Scope = "full"});
  ASSERT_TRUE(token);
  // Twice as many runs as the 16 workers set below. If a waiting run held its worker, none would
  // be left for another request.
  constexpr int kRuns = 32;
  std::vector<std::string> ids;
  for (int i = 0; i < kRuns; ++i) ids.push_back(store->Create(Mine("run " + std::to_string(i), "ann", false))->ID);
  // Set before Serve is started.
  srv->workers = 16;
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  auto l = server::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Copied out now, because the listener is moved into the serving thread on the next line.
  const std::string addr = l->Addr();
  auto served = std::async(std::launch::async, [&, l = std::move(*l)]() mutable {
    return srv->Serve(ctx, std::move(l), "", "");
  });
  std::vector<int> fds;
  for (const auto& id : ids) {
    int fd = server::testing::Dial(addr);
    ASSERT_GE(fd, 0);
    // Sends the request and does not read the answer, so all the runs are under way together.
    server::testing::SendAll(fd, "POST /api/saved/" + id + "/run HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                     token->Secret + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    fds.push_back(fd);
  }
  size_t queued = 0;
  // Waits until every run has its job in the queue. Asking for health any earlier could succeed
  // just because some workers had not been taken yet.
  for (testutil::Deadline d; queued < kRuns && d.Before();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    queued = call("GET", "/api/v1/jobs", "ann").second.Find("jobs")->items().size();
  }
  ASSERT_EQ(queued, size_t{kRuns});
  auto health = server::testing::Get(addr, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  // Answered while every run still waits: runs that held the workers would
  // have let /healthz through only once one of them ended.
  EXPECT_EQ(server::testing::Answered(fds), 0) << "a run answered before /healthz: the runs held the workers";
  // Deleting the jobs ends the runs, each with its error.
  auto list = call("GET", "/api/v1/jobs", "ann").second;
  for (const auto& j : list.Find("jobs")->items()) {
    // Each run is waiting for its job, so deleting the job is what lets it finish.
    EXPECT_EQ(call("DELETE", "/api/v1/jobs/" + j.Find("id")->AsString(), "ann").first, 200);
  }
  for (int fd : fds) {
    auto r = server::testing::ReadResponse(fd);
    // Losing its job is the run's own error and not a failure of the request, hence 200.
    EXPECT_EQ(r.status, 200);
    ::close(fd);
  }
  cancel();
  // Waits for the server to stop after the cancel. The thread refers to locals of this test, so it
  // must end before they do.
  EXPECT_TRUE(served.get());
}

// Follows one URL through the steps an editor takes: create, read, change the title, save and run.
// The view never returns the URL, so the store has to carry it across the save.
TEST_F(SavedRunIT, AnEditSentBackWithoutTheURLStillSendsToIt) {
  notify::testing::Recorder hooks;
  if (!hooks.ok()) GTEST_SKIP() << hooks.why();
  ASSERT_TRUE(accounts->CreateUser("pia", "", "power", "a long enough passphrase 1", false));
  std::string body = R"({"title":"hooked","query":"index=web | stats count by host","earliest":"-1h",)"
                     R"("schedule":{"cron":"* * * * *","enabled":true},"alert":{"condition":"results",)"
                     R"("severity":"high","actions":[{"type":"webhook","url":")" +
                     hooks.URL("/hook/T1/secret") + R"("}]}})";
  // Made through the route as pia, so she owns it and can edit and run it afterwards.
  auto [made, created] = session("POST", "/api/saved", "pia", body);
  ASSERT_EQ(made, 201) << json::Encode(created);
  EXPECT_NE(created.Find("warnings"), nullptr);
  std::string id = created.Find("search")->Find("id")->AsString();
  auto [got, view] = session("GET", "/api/saved/" + id, "pia", "");
  ASSERT_EQ(got, 200);
  // Keeps url_set but no URL, and is sent back just like that with a new title.
  json::Value edited = *view.Find("search");
  EXPECT_EQ(json::Encode(edited).find("secret"), std::string::npos);
  EXPECT_TRUE(edited.Find("alert")->Find("actions")->items()[0].Find("url_set")->AsBool());
  edited.Set("title", "hooked, renamed");
  auto [put, updated] = session("PUT", "/api/saved/" + id, "pia", json::Encode(edited));
  ASSERT_EQ(put, 200) << json::Encode(updated);
  auto [ran, run] = session("POST", "/api/saved/" + id + "/run", "pia", "");
  ASSERT_EQ(ran, 200) << json::Encode(run);
  EXPECT_TRUE(run.Find("run")->Find("fired")->AsBool()) << json::Encode(run);
  // The send went to the stored URL; the outbound policy then keeps a
  // loopback receiver out, as it does until an administrator marks it.
  const json::Value& action = run.Find("run")->Find("actions")->items()[0];
  // The target shows the receiver's origin without the secret path, which is enough to tell that
  // the stored URL was the one used.
  EXPECT_EQ(action.Find("target")->AsString(), hooks.Origin()) << json::Encode(run);
  EXPECT_NE(action.Find("error")->AsString().find("loopback"), std::string::npos) << json::Encode(run);
}

// Built-ins search indexes that ordinary accounts may not read. The test puts one event into
// _internal and has an admin start the run.
TEST_F(SavedRunIT, ABuiltinRunsAsTheSystemOverTheInternalIndexes) {
  ASSERT_TRUE(accounts->CreateUser("root", "", "admin", "a long enough passphrase 1", false));
  auto ctx = base::Context::Background();
  std::string t = absl::FormatTime("%Y-%m-%d %H:%M:%E3S", absl::Now() - absl::Minutes(1), absl::UTCTimeZone());
  std::vector<std::string> row = {fmt::format(R"({{"_time":"{}","_indextime":"{}","index":"_internal","host":"e1",)"
                                              R"("source":"s","sourcetype":"orvanel","_raw":"internal"}})",
                                              t, t)};
  ASSERT_TRUE(client->Insert(ctx, chsql::Quote(kDB) + ".`events`", row));
  auto list = store->List();
  ASSERT_TRUE(list);
  std::optional<Search> builtin;
  for (const auto& b : *list) {
    // Built-ins that watch a health check have no query to run, so they are passed over. The last
    // one with a query is taken.
    if (b.Builtin && !b.Query.empty()) builtin = b;
  }
  ASSERT_TRUE(builtin) << "a built-in with a query";
  // The built-in's own query, and one over _internal in its place.
  for (const std::string& query : {builtin->Query, std::string("index=_internal | stats count")}) {
    Search b = *builtin;
    b.Query = query;
    // Goes to the store directly, because the route refuses a changed query on a built-in.
    ASSERT_TRUE(store->Update(b, base::kZeroTime));
    auto [status, body] = call("POST", "/api/saved/" + b.ID + "/run", "root");
    ASSERT_EQ(status, 200) << json::Encode(body);
    // A query that failed would still answer 200 and carry an error in the run, so the status
    // alone would not show it.
    EXPECT_EQ(body.Find("run")->Find("error"), nullptr) << query << json::Encode(body);
    if (query.starts_with("index=_internal")) {
      // Count is the number of result rows, and stats count without a grouping gives one row.
      EXPECT_EQ(body.Find("run")->Find("count")->AsInt64(), 1) << json::Encode(body);
    }
  }
}

// The request did what was asked, so it answers 200, and the failed query is reported inside the
// run, where scheduled runs can record it too.
TEST_F(SavedRunIT, AFailingQueryIsTheRunsError) {
  Search s = Mine("broken", "ann", false);
  s.Query = "index=web | stats nosuchfunction(x)";
  s = *store->Create(s);
  auto [status, body] = call("POST", "/api/saved/" + s.ID + "/run", "ann");
  ASSERT_EQ(status, 200) << json::Encode(body);
  EXPECT_FALSE(body.Find("run")->Find("error")->AsString().empty()) << json::Encode(body);
}

// A token bound to one saved search must read those results and nothing else, with the same rows
// the search endpoint gives for that query.
TEST_F(SavedRunIT, AResultsTokenReadsItsOneSearchAsTheSearchEndpointAnswers) {
  Search a = Mine("by host", "ann", false);
  // Sorted, so that the two answers compared below list the hosts in the same order.
  a.Query = "index=web | stats count by host | sort host";
  a = *store->Create(a);
  Search b = *store->Create(Mine("other", "ann", false));
  Search bens = *store->Create(Mine("ben's", "ben", false));
  auto [made, token] = session("POST", "/api/tokens", "ann", R"({"name":"results","saved_search":")" + a.ID + R"("})");
  ASSERT_EQ(made, 201) << json::Encode(token);
  std::string secret = token.Find("secret")->AsString();
  // Ben's private search is not one ann may bind a token to.
  auto [refused, why] = session("POST", "/api/tokens", "ann", R"({"name":"x","saved_search":")" + bens.ID + R"("})");
  // Ann cannot see the search, so binding a token to it is refused when the token is made and not
  // at its first use.
  EXPECT_EQ(refused, 400) << json::Encode(why);

  auto [status, rows] = bearer("/api/saved/" + a.ID + "/results", secret);
  ASSERT_EQ(status, 200) << json::Encode(rows);
  auto [direct, same] = call("POST", "/api/search", "ann");  // no body: refused, shows the route is there
  EXPECT_EQ(direct, 400);
  server::testing::MemoryWriter w;
  server::Request r = Signed("POST", "/api/search", "ann", "search",
                             R"({"query":"index=web | stats count by host | sort host","earliest":"-1h"})");
  srv->ServeHTTP(w, r);
  ASSERT_EQ(w.status, 200) << w.body;
  // The rows are compared as text, which covers their order, names and values together.
  EXPECT_EQ(json::Encode(*rows.Find("rows")), json::Encode(*json::Parse(w.body)->Find("rows")));
  EXPECT_EQ(rows.Find("rows")->items().size(), 2u);

  for (const std::string& target : {"/api/saved/" + b.ID + "/results", "/api/saved/" + a.ID, std::string("/api/saved")}) {
    // Three refusals: another search of the same owner, the bound search's own definition, and the
    // list. The token opens the results route alone.
    EXPECT_EQ(bearer(target, secret).first, 403) << target;
  }
  // The limit counts when it is a whole number above 0.
  Search events = Mine("events", "ann", false);
  events.Query = "index=web | table host";
  events = *store->Create(events);
  // Seven events are stored, so 7 means that no limit was applied. Just the first case sets one;
  // zero, a negative number, a word and no parameter are passed over without an error.
  for (auto [param, want] : std::vector<std::pair<std::string, size_t>>{
           {"?limit=3", 3}, {"?limit=0", 7}, {"?limit=-1", 7}, {"?limit=abc", 7}, {"", 7}}) {
    auto [got, body] = call("GET", "/api/saved/" + events.ID + "/results" + param, "ann");
    ASSERT_EQ(got, 200) << param << json::Encode(body);
    EXPECT_EQ(body.Find("rows")->items().size(), want) << param;
  }
  auto [other, otherBody] = bearer("/api/saved/" + b.ID + "/results", secret);
  // The message names the search the token is for, which helps someone who mixed up two ids.
  EXPECT_EQ(otherBody.Find("error")->AsString(), "this token is limited to the results of the saved search " + a.ID);
  // Ben cannot read ann's private search's results: it is not there for him.
  EXPECT_EQ(call("GET", "/api/saved/" + a.ID + "/results", "ben").first, 404);
}

}  // namespace
}  // namespace orvanel::saved::api
