// The dashboards routes on a whole engine with four kinds of caller: a
// viewer who reads dashboards over index web only, a writer without
// dashboards.share, the admin alice, and an admin narrowed to index web.
#include <map>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/dashboard/api/api.h"
#include "internal/routes/testengine_test.h"

namespace orvanel::dashboard::api {
namespace {

using server::testing::Response;

using server::testing::Body;
using server::testing::Str;
// Checks the dashboards routes by sending requests to a running engine and reading status, error
// text, audit records and the store. The constructor makes the roles and accounts, opens the store
// and starts serving. Requests go through Do, which acts as alice when no account is named, while
// put writes straight to the store, past the routes' checks, so a test can plant a dashboard for
// any owner. Routes and test share that store, so a direct write shows in the next answer. Each
// test that sends requests builds its own Engine, so nothing carries over between tests.
struct Engine : routes::testing::Engine {
  // Null when the engine is built without a store, so put and direct reads need withStore left
  // true.
  std::shared_ptr<Store> store;

  // The order matters: roles exist before the accounts that name them, and the store is placed in
  // areas before Serve takes areas away.
  explicit Engine(bool withStore = true, PagesFunc pdf = {}) : routes::testing::Engine("orvanel-dash-api") {
    // Throws on failure because a gtest ASSERT cannot return from a constructor. A test then stops
    // at setup and does not run with a role missing.
    auto role = [&](std::string name, std::vector<auth::Capability> caps, std::vector<std::string> indexes) {
      auto r = accounts->CreateRole("alice", auth::RoleDef{.Name = std::move(name), .Capabilities = std::move(caps),
                                                           .Indexes = std::move(indexes)});
      if (!r) throw std::runtime_error(r.error().message());
    };
    // Has no dashboards.write, so changes to a dashboard are refused by the route's guard, while
    // favourites and the home stay open to it.
    role("webviewer", {"search", "dashboards.read"}, {"web"});
    // Holds dashboards.admin and both report capabilities, so when this account is refused an edit
    // the reason is its narrow index list, not a missing capability.
    role("webadmin",
         {"search", "dashboards.read", "dashboards.write", "dashboards.admin", "searches.schedule", "alerts.write"},
         {"web"});
    // The writer and the owner hold the same role, so what one sees and the other does not depends
    // on the account alone.
    SignIn("viewer", "Viewer", "webviewer");
    SignIn("writer", "Writer", "user");
    SignIn("owner", "Owner", "user");
    SignIn("webadmin", "Web admin", "webadmin");
    if (withStore) store = std::make_shared<Store>(st);
    routes::Areas areas;
    areas.Dashboards = store;
    areas.DashboardRoutes->PDF = std::move(pdf);
    Serve(std::move(areas));
  }

  // Returns the dashboard as the store made it, and throws when the store refuses, so callers need
  // no check of their own.
  Dashboard put(Dashboard d) {
    auto made = store->Create(std::move(d));
    if (!made) throw std::runtime_error(made.error().message());
    return *made;
  }
};

// A small valid dashboard with one table panel. An empty id is allowed for creation through the
// route. The tests change one field of it at a time, so a refusal can be tied to that field.
Dashboard board(std::string id, std::string owner, bool priv) {
  Dashboard d;
  d.ID = std::move(id);
  d.Title = "Board " + d.ID;
  d.Owner = std::move(owner);
  d.Private = priv;
  d.Earliest = "-24h";
  Panel p;
  p.ID = "p1";
  p.Title = "Hosts";
  p.Type = "table";
  p.Query = "index=web | stats count by host";
  p.Layout = {0, 0, 6, 4};
  d.Panels.push_back(p);
  return d;
}

// Writes the whole dashboard, version time included. A body built from a stored copy therefore
// carries the version it was read at, while one built from board carries none and is not refused
// as stale.
std::string bodyOf(const Dashboard& d) { return *json::Marshal(d); }

// The error answer without its request id, to compare two answers.
std::string errorOf(const Response& r) {
  // Joins the three parts that must match, for example "404 no such dashboard not_found".
  // Comparing raw bodies would fail on the request id alone.
  json::Value v = Body(r);
  return fmt::format("{} {} {}", r.status, Str(v, "error"), Str(v, "kind"));
}

TEST(DashboardsAPI, NoStoreAnswers404) {
  // Without a store the export and the home are checked too, since they must give this answer
  // before looking for a dashboard or a renderer.
  Engine e(false);
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/dashboards"}, {"GET", "/api/dashboards/x"}, {"GET", "/api/dashboard-home"},
           {"GET", "/api/dashboards/x/export"}}) {
    auto r = e.Do(method, target);
    EXPECT_EQ(r.status, 404) << target;
    // The text tells this 404 from the "no such dashboard" one, which has the same status.
    EXPECT_EQ(Str(Body(r), "error"), "no data directory configured") << target;
  }
}

// A caller who may not see a dashboard must not learn from any route that its id is in use, so
// each call is made once for a hidden id and once for an unused one, and the answers are compared.
TEST(DashboardsAPI, APrivateDashboardIsAnswered404LikeAnUnknownOne) {
  Engine e;
  e.put(board("hidden", "owner", true));
  // The same body goes to both ids, so the id in the path is the only difference between the two
  // PUT calls.
  const std::string edit = bodyOf(board("hidden", "owner", true));
  struct Call {
    std::string method, path, body;
  };
  // Both lists have the same order, so entry i of one is the twin of entry i of the other. Entry 1
  // is the PUT on the dashboard itself, which the guard check below picks out by that index.
  auto calls = [&](const std::string& id) {
    return std::vector<Call>{{"GET", "/api/dashboards/" + id, ""},
                             {"PUT", "/api/dashboards/" + id, edit},
                             {"DELETE", "/api/dashboards/" + id, ""},
                             {"PUT", "/api/dashboards/" + id + "/favorite", R"({"favorite":true})"},
                             {"PUT", "/api/dashboard-home", R"({"id":")" + id + R"("})"},
                             {"GET", "/api/dashboards/" + id + "/export", ""}};
  };
  for (const std::string who : {"viewer", "writer"}) {
    auto hidden = calls("hidden"), unknown = calls("nope");
    for (size_t i = 0; i < hidden.size(); ++i) {
      auto a = e.Do(hidden[i].method, hidden[i].path, hidden[i].body, who);
      auto b = e.Do(unknown[i].method, unknown[i].path, unknown[i].body, who);
      // The viewer may not change dashboards at all: the guard answers first.
      const bool guarded = who == std::string("viewer") && (hidden[i].method == "DELETE" ||
                                                            (hidden[i].method == "PUT" && i == 1));
      // For the viewer, entries 1 and 2 give 403 and the other four give 404. The favourite and
      // home PUTs are not guarded by the write capabilities. For the writer all six give 404.
      EXPECT_EQ(errorOf(a), guarded ? "403 requires the dashboards.write or dashboards.admin capability forbidden"
                                    : "404 no such dashboard not_found")
          << who << " " << hidden[i].method << " " << hidden[i].path;
      // Holds for the guarded calls as well: the 403 comes before the lookup, so it tells nothing
      // about the id.
      EXPECT_EQ(errorOf(a), errorOf(b)) << who << " " << hidden[i].path;
    }
  }
  // Also proves that the board is still there, so the 404 answers above were about access and the
  // DELETE calls removed nothing.
  auto admin = e.Do("GET", "/api/dashboards/hidden");
  ASSERT_EQ(admin.status, 200) << admin.body;
  EXPECT_TRUE(Body(admin).Find("can_edit")->AsBool());
  auto owner = Body(e.Do("GET", "/api/dashboards", "", "owner"));
  // Searches the raw body for the id, which is enough here because only presence in the list
  // matters.
  EXPECT_NE(e.Do("GET", "/api/dashboards", "", "owner").body.find("\"id\":\"hidden\""), std::string::npos);
  EXPECT_EQ(e.Do("GET", "/api/dashboards", "", "writer").body.find("\"id\":\"hidden\""), std::string::npos);
  // Shared by role: listed as shared, not editable.
  Dashboard shared = board("byrole", "owner", true);
  // The board stays private and is opened to the role "user", which the writer holds.
  shared.SharedWith = Share{.Roles = {"user"}};
  e.put(shared);
  auto list = Body(e.Do("GET", "/api/dashboards", "", "writer"));
  // Without this flag the test would pass when the board is missing from the list, since the
  // checks inside the loop would not run.
  bool seen = false;
  for (const auto& s : list.Find("dashboards")->items()) {
    if (Str(s, "id") != "byrole") continue;
    seen = true;
    EXPECT_TRUE(s.Find("shared")->AsBool());
    EXPECT_FALSE(s.Find("can_edit")->AsBool());
    // A reader who cannot edit is not told which accounts and roles the board is shared with.
    EXPECT_EQ(s.Find("shared_with"), nullptr);
  }
  EXPECT_TRUE(seen);
}

// The writer owns both boards, so each 403 comes from the sharing rule and not from a lack of edit
// rights.
TEST(DashboardsAPI, SharingNeedsTheShareCapability) {
  Engine e;
  e.put(board("open", "writer", false));
  e.put(board("closed", "writer", true));
  struct Case {
    std::string name, method, path;
    Dashboard body;
    int status;
    std::string error;
  };
  // Still private, with one account added, so it meets the rule about names and not the one about
  // opening a board to everyone.
  Dashboard withShare = board("closed", "writer", true);
  withShare.SharedWith = Share{.Users = {"viewer"}};
  const std::string openUp = "sharing a dashboard requires the dashboards.share capability; mark it private";
  const std::string names = "sharing a dashboard with accounts or roles requires the dashboards.share capability";
  // The rule judges the change, not the state: "keep open" passes because the stored board was
  // open already, while "open up" turns a private one open and is refused. The cases run in order
  // on one engine, and a refused PUT must leave "closed" private for the case after it.
  const std::vector<Case> cases = {
      {"create open", "POST", "/api/dashboards", board("", "writer", false), 403, openUp},
      {"create private", "POST", "/api/dashboards", board("", "writer", true), 201, ""},
      {"keep open", "PUT", "/api/dashboards/open", board("open", "writer", false), 200, ""},
      {"open up", "PUT", "/api/dashboards/closed", board("closed", "writer", false), 403, openUp},
      {"add names", "PUT", "/api/dashboards/closed", withShare, 403, names},
  };
  for (const auto& c : cases) {
    auto r = e.Do(c.method, c.path, bodyOf(c.body), "writer");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(Str(Body(r), "error"), c.error) << c.name;
      EXPECT_EQ(Str(Body(r), "kind"), "forbidden") << c.name;
      // The missing capability is sent as a list even when there is one, the same shape as the two
      // report capabilities in the next test.
      EXPECT_EQ(json::Encode(*Body(r).Find("capability")), "[\"dashboards.share\"]") << c.name;
    }
  }
  // The admin shares freely; an owner in the body is ignored.
  Dashboard mine = board("", "mallory", false);
  mine.SharedWith = Share{.Users = {"viewer"}};
  auto made = e.Do("POST", "/api/dashboards", bodyOf(mine));
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(Str(*Body(made).Find("dashboard"), "owner"), "alice");
}

// An edit that changes what runs with the owner's access needs a caller whose own access covers
// the owner's. Edits to how a dashboard looks do not.
TEST(DashboardsAPI, TheOwnerRuleAndTheReportCapabilities) {
  Engine e;
  Dashboard d = board("owned", "owner", false);
  // This one report is what makes the dashboard run as its owner. Without reports or links the
  // rule does not apply, as the end of the test shows.
  d.Reports = {Report{.ID = "daily", .Cron = "0 8 * * *", .To = {"ops@example.com"}}};
  d = e.put(d);
  // Starts from the copy stored now, so the version is fresh and a refusal cannot be a conflict.
  // Accepted changes stay for later cases: "query" starts from the renamed board with the bar
  // panel.
  auto edit = [&](const std::function<void(Dashboard&)>& change, const std::string& who) {
    Dashboard next = *e.store->Get("owned");
    change(next);
    return e.Do("PUT", "/api/dashboards/owned", bodyOf(next), who);
  };
  struct Case {
    std::string name;
    std::function<void(Dashboard&)> change;
    int status;
  };
  // The first four change only the look and pass. The next five change a search, a range or an
  // input, and the last changes the report itself. These six are refused although the caller may
  // edit dashboards and schedule reports.
  const std::vector<Case> cases = {
      {"title", [](Dashboard& x) { x.Title = "Renamed"; }, 200},
      {"type", [](Dashboard& x) { x.Panels[0].Type = "bar"; }, 200},
      {"layout", [](Dashboard& x) { x.Panels[0].Layout.W = 12; }, 200},
      {"options", [](Dashboard& x) { x.Panels[0].Options.Value = *json::Parse(R"({"rows":10})"); }, 200},
      {"query", [](Dashboard& x) { x.Panels[0].Query = "index=* | stats count"; }, 403},
      {"base", [](Dashboard& x) { x.Searches = {BaseSearch{.ID = "b", .Query = "index=*"}}; x.Panels[0].Base = "b"; },
       403},
      {"range", [](Dashboard& x) { x.Earliest = "-30d"; }, 403},
      {"panel range", [](Dashboard& x) { x.Panels[0].Earliest = "-30d"; }, 403},
      {"input", [](Dashboard& x) { x.Inputs = {Input{.ID = "host", .Type = "text"}}; }, 403},
      {"report", [](Dashboard& x) { x.Reports[0].Paused = true; }, 403},
  };
  for (const auto& c : cases) {
    auto r = edit(c.change, "webadmin");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(Str(Body(r), "kind"), "owner_access") << c.name;
      // The answer names the owner, so the caller knows whom to ask.
      EXPECT_EQ(Str(Body(r), "owner"), "owner") << c.name;
    }
  }
  // alice covers everyone; the owner never meets the rule, but pausing
  // needs the report capabilities, which a "user" lacks.
  EXPECT_EQ(edit([](Dashboard& x) { x.Panels[0].Query = "index=* | stats count"; }, "alice").status, 200);
  // Passes the owner rule, as the caller is the owner, and is stopped by the next one: changing a
  // report takes two capabilities that the role lacks.
  auto pause = edit([](Dashboard& x) { x.Reports[0].Paused = true; }, "owner");
  EXPECT_EQ(pause.status, 403) << pause.body;
  EXPECT_EQ(Str(Body(pause), "error"), "scheduling a report needs the searches.schedule and alerts.write capabilities");
  EXPECT_EQ(json::Encode(*Body(pause).Find("capability")), R"(["searches.schedule","alerts.write"])");
  // Alice's edit left the query at index=*, so this is a real change to what runs as the owner,
  // and the owner may make it without the report capabilities.
  EXPECT_EQ(edit([](Dashboard& x) { x.Panels[0].Query = "index=web | stats count"; }, "owner").status, 200);

  int refused = 0;
  for (const auto& ev : e.AuditEvents()) {
    // Accepted updates are recorded under the same event without an error, so they are passed over
    // here.
    if (Str(ev, "event") != "dashboard.update" || !ev.Find("error")) continue;
    if (Str(ev, "error") == "your access does not cover the owner's; ask the owner, or an admin who holds it") {
      refused++;
    }
  }
  // One for each refused case in the table. The owner's refused pause has another message and is
  // not counted.
  EXPECT_EQ(refused, 6);
  // Without reports or links nothing runs as the owner.
  e.put(board("quiet", "owner", false));
  // The same change by the same account as the "query" case above, on a board that differs in
  // having no report.
  Dashboard q = *e.store->Get("quiet");
  q.Panels[0].Query = "index=* | stats count";
  EXPECT_EQ(e.Do("PUT", "/api/dashboards/quiet", bodyOf(q), "webadmin").status, 200);
}

// The table calls checkPanelOptions directly to see its exact message. One request at the end
// shows that the create route applies the same check.
TEST(DashboardsAPI, ColourOptions) {
  struct Case {
    std::string options;
    std::string error;  // empty: passes
  };
  // Digits may be in either case and spaces around a value are ignored, but palette names are
  // exact: "chart-10" passes and "Chart-1" does not. Option names count in both spellings and in
  // capitals. Lists and objects are searched inside, and null passes. A wrong entry in a list is
  // quoted in the message, while a bare number or boolean is not. "title" is no colour option, so
  // its "#zz" passes.
  const std::vector<Case> cases = {
      {R"({"barColor":"#ABC"})", ""},
      {R"({"barColor":" #a0b1c2 "})", ""},
      {R"({"barColor":"chart-10"})", ""},
      {R"({"colors":["ok","warn"],"seriesColours":{"a":"bad"},"lineColor":null})", ""},
      {R"({"barColor":"#abcd"})", "option barColor must be a colour (#rgb, #rrggbb or a palette name), not #abcd"},
      {R"({"barColor":"Chart-1"})", "option barColor must be a colour (#rgb, #rrggbb or a palette name), not Chart-1"},
      {R"({"colors":["ok",3]})", "option colors must be a colour (#rgb, #rrggbb or a palette name), not 3"},
      {R"({"palette":5})", "option palette must be a colour (#rgb, #rrggbb or a palette name)"},
      {R"({"PALETTE":true})", "option PALETTE must be a colour (#rgb, #rrggbb or a palette name)"},
      {R"({"colour":{"x":"#12345g"}})",
       "option colour must be a colour (#rgb, #rrggbb or a palette name), not #12345g"},
      {R"({"rows":5,"title":"#zz"})", ""},
  };
  for (const auto& c : cases) {
    Dashboard d = board("c", "alice", false);
    d.Panels[0].Options.Value = *json::Parse(c.options);
    auto st = checkPanelOptions(d);
    if (c.error.empty()) {
      // The message part runs only when the check fails, so error() is not read from a passing
      // result.
      EXPECT_TRUE(st) << c.options << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.options;
    // The panel is named by its title, since one dashboard can hold many panels with the same
    // option.
    EXPECT_EQ(st.error().message(), "panel \"Hosts\": " + c.error) << c.options;
  }
  // Adding or removing a palette name must be matched here.
  EXPECT_EQ(paletteNames().size(), 16u);
  Engine e;
  Dashboard d = board("", "alice", false);
  d.Panels[0].Options.Value = *json::Parse(R"({"barColor":"#abcd"})");
  auto r = e.Do("POST", "/api/dashboards", bodyOf(d));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Str(Body(r), "kind"), "invalid");
}

// The list leaves out a built-in whose data the caller cannot read, but its id still opens it. The
// searches inside it are a separate matter from seeing the page.
TEST(DashboardsAPI, BuiltinsListedByReadsOpenedById) {
  Engine e;
  // The viewer reads index web only, so the audit dashboard is not offered in the list.
  auto viewer = e.Do("GET", "/api/dashboards", "", "viewer");
  ASSERT_EQ(viewer.status, 200) << viewer.body;
  EXPECT_EQ(viewer.body.find("\"id\":\"orvanel-audit\""), std::string::npos);
  auto opened = e.Do("GET", "/api/dashboards/orvanel-audit", "", "viewer");
  ASSERT_EQ(opened.status, 200) << opened.body;
  // Being able to open a built-in gives no right to change it.
  EXPECT_FALSE(Body(opened).Find("can_edit")->AsBool());
  auto admin = Body(e.Do("GET", "/api/dashboards"));
  bool listed = false;
  for (const auto& s : admin.Find("dashboards")->items()) {
    if (Str(s, "id") != "orvanel-audit") continue;
    listed = true;
    EXPECT_EQ(Str(s, "folder"), "Orvanel");
    EXPECT_TRUE(s.Find("builtin")->AsBool());
    // The list carries the first search and a thumbnail for each entry, so a client can preview a
    // dashboard without loading it whole.
    EXPECT_TRUE(s.Find("first")->is_object());
    EXPECT_FALSE(s.Find("thumbnail")->items().empty());
  }
  EXPECT_TRUE(listed);
  // Compares the encoded text, so the order of the panel types is checked along with their names.
  EXPECT_EQ(json::Encode(*admin.Find("types")),
            R"(["pie","bar","line","area","table","gauge","single","scatter","heatmap","map","events"])");
  // Sent as alice, who may edit other accounts' dashboards, so the refusal comes from the board
  // being built in.
  auto del = e.Do("DELETE", "/api/dashboards/orvanel-audit");
  EXPECT_EQ(del.status, 403) << del.body;
}

TEST(DashboardsAPI, FavouritesAndTheHome) {
  Engine e;
  e.put(board("web", "writer", false));
  // A favourite belongs to the account and not to the dashboard, so read access is enough to set
  // one.
  auto fav = e.Do("PUT", "/api/dashboards/web/favorite", R"({"favorite":true})", "viewer");
  ASSERT_EQ(fav.status, 200) << fav.body;
  // The body is compared whole, including the newline that ends the JSON.
  EXPECT_EQ(fav.body, "{\"favorite\":true}\n");
  auto home = e.Do("PUT", "/api/dashboard-home", R"({"id":"web"})", "viewer");
  ASSERT_EQ(home.status, 200) << home.body;
  EXPECT_EQ(Str(Body(e.Do("GET", "/api/dashboard-home", "", "viewer")), "id"), "web");
  auto list = Body(e.Do("GET", "/api/dashboards", "", "viewer"));
  EXPECT_EQ(Str(list, "home"), "web");
  for (const auto& s : list.Find("dashboards")->items()) {
    if (Str(s, "id") == "web") {
      EXPECT_TRUE(s.Find("favorite")->AsBool() && s.Find("home")->AsBool());
    }
  }
  // Made private by its owner: no longer the viewer's home in either answer.
  Dashboard hidden = *e.store->Get("web");
  // Written through the store, so the change reaches the viewer's saved home without any request
  // of the viewer's.
  hidden.Private = true;
  ASSERT_TRUE(e.store->Update(hidden, base::kZeroTime));
  // The answer is an empty id and not an error, so a saved home that can no longer be seen reads
  // like having none.
  EXPECT_EQ(Str(Body(e.Do("GET", "/api/dashboard-home", "", "viewer")), "id"), "");
  // The writer owns the board, so making it private does not stop this delete.
  auto del = e.Do("DELETE", "/api/dashboards/web", "", "writer");
  ASSERT_EQ(del.status, 200) << del.body;
  // The viewer's saved home now points at a dashboard that is gone, and both answers must still
  // read as having no home.
  EXPECT_EQ(Str(Body(e.Do("GET", "/api/dashboards", "", "viewer")), "home"), "");
  EXPECT_EQ(Str(Body(e.Do("GET", "/api/dashboard-home", "", "viewer")), "id"), "");
  int deletes = 0;
  // Each comparison adds 1 or 0, so the sum is the number of delete records.
  for (const auto& ev : e.AuditEvents()) deletes += Str(ev, "event") == "dashboard.delete";
  EXPECT_EQ(deletes, 1);
}

TEST(DashboardsAPI, BadBodiesStoreNothing) {
  Engine e;
  e.put(board("web", "alice", false));
  struct Case {
    std::string name, method, path, body, start;
  };
  // The first body is 1,048,576 letters plus 12 characters of JSON, just past 1 MiB. The others
  // fail in the syntax, in the type of a field and in the form of a time. All must give the same
  // opening words, whichever step refused them.
  const std::vector<Case> cases = {
      {"over 1 MiB", "POST", "/api/dashboards", R"({"title":")" + std::string(1 << 20, 'a') + R"("})",
       "bad request body: "},
      {"not JSON", "POST", "/api/dashboards", "{title", "bad request body: "},
      {"panels as an object", "POST", "/api/dashboards", R"({"title":"x","panels":{}})", "bad request body: "},
      {"updated_at yesterday", "PUT", "/api/dashboards/web", R"({"title":"x","updated_at":"yesterday"})",
       "bad request body: "},
  };
  for (const auto& c : cases) {
    auto r = e.Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body.substr(0, 200);
    EXPECT_TRUE(Str(Body(r), "error").starts_with(c.start)) << c.name << ": " << r.body.substr(0, 200);
  }
  auto list = e.store->List();
  // The store lists the built-ins with the saved dashboards, so the right count is the built-ins
  // plus "web".
  EXPECT_EQ(list->size(), Builtins().size() + 1);
  EXPECT_EQ(e.store->Get("web")->Title, "Board web");

  // A stale version answers 409; a reserved id 400 "reserved".
  Dashboard stale = *e.store->Get("web");
  // The first PUT is accepted and moves the stored version on. The second sends the same bytes
  // with the old version, so it would undo the first without this check.
  ASSERT_EQ(e.Do("PUT", "/api/dashboards/web", bodyOf(stale)).status, 200);
  auto conflict = e.Do("PUT", "/api/dashboards/web", bodyOf(stale));
  EXPECT_EQ(errorOf(conflict),
            "409 the dashboard changed since you loaded it; reload and apply your changes again conflict");
  // No dashboard has this id. It is refused for its form, which keeps it apart from the "exists"
  // answer below.
  auto reserved = e.Do("POST", "/api/dashboards", bodyOf(board("orvanel-mine", "", false)));
  EXPECT_EQ(reserved.status, 400);
  EXPECT_EQ(Str(Body(reserved), "kind"), "reserved");
  auto exists = e.Do("POST", "/api/dashboards", bodyOf(board("web", "", false)));
  EXPECT_EQ(Str(Body(exists), "kind"), "exists");
}

TEST(DashboardsAPI, ExportParametersAndHeaders) {
  // Declared before the engine, whose page writer refers to them, so they outlive it when the test
  // ends.
  std::string seenSubtitle;
  size_t seenPanels = 0;
  // A text writer in place of the PDF pages, so the test reads what was drawn.
  Engine e(true, [&](std::string_view title, std::string_view subtitle,
                     std::span<const render::panel::PanelResult> panels, const absl::TimeZone*,
                     const render::panel::World*) {
    // Keeps the subtitle and panel count for the checks below, since the returned text shows only
    // the title and each panel's title and error.
    seenSubtitle = subtitle;
    seenPanels = panels.size();
    std::string out = "%PDF " + std::string(title);
    for (const auto& p : panels) out += "\n" + p.Panel.Title + ": " + p.Err;
    return out;
  });
  e.put(board("web", "alice", false));
  // The format must match exactly: capitals are refused, and so is "pdf" followed by the space
  // that %20 stands for.
  for (const std::string bad : {"PDF", "pdf%20", "png"}) {
    auto r = e.Do("GET", "/api/dashboards/web/export?format=" + bad);
    EXPECT_EQ(errorOf(r), "400 format is pdf or svg invalid") << bad;
  }
  // svg wins over the second pdf; the engine's own renderer draws it.
  auto svg = e.Do("GET", "/api/dashboards/web/export?format=svg&format=pdf");
  ASSERT_EQ(svg.status, 200) << svg.body;
  EXPECT_EQ(svg.Header("Content-Type"), "image/svg+xml");
  EXPECT_TRUE(svg.body.starts_with("<svg ")) << svg.body;
  // A failing search does not fail the export. The answer is still 200, with the reason drawn in
  // the panel.
  EXPECT_NE(svg.body.find("no ClickHouse client"), std::string::npos) << svg.body;

  // No format is given, so this also checks that PDF is the default. The input value without a
  // name must not stop the export.
  auto pdf = e.Do("GET", "/api/dashboards/web/export?earliest=-7d&latest=-1h&in.=x");
  ASSERT_EQ(pdf.status, 200) << pdf.body;
  EXPECT_EQ(pdf.Header("Content-Type"), "application/pdf");
  EXPECT_EQ(pdf.Header("Cache-Control"), "no-store");
  const std::string disposition = pdf.Header("Content-Disposition");
  EXPECT_TRUE(disposition.starts_with("attachment; filename=\"web-")) << disposition;
  EXPECT_TRUE(disposition.ends_with(".pdf\"")) << disposition;
  // The time in the file name changes from run to run, so only its length is compared, against a
  // sample name of the same form.
  EXPECT_EQ(disposition.size(), std::string("attachment; filename=\"web-20260101-1200.pdf\"").size());
  EXPECT_EQ(seenPanels, 1u);
  // The range appears as the request gave it, in place of the dashboard's own -24h, with UTC as
  // the zone of a board that sets none.
  EXPECT_TRUE(seenSubtitle.starts_with("-7d to -1h, UTC, generated ")) << seenSubtitle;
  EXPECT_TRUE(seenSubtitle.ends_with(" by Orvanel")) << seenSubtitle;
  // No ClickHouse behind this engine's searches: the panel shows why.
  EXPECT_NE(pdf.body.find("Hosts: no ClickHouse client"), std::string::npos) << pdf.body;
  std::map<std::string, int64_t> audited;  // format -> bytes
  for (const auto& ev : e.AuditEvents()) {
    if (Str(ev, "event") != "dashboard.export") continue;
    // A missing byte count becomes -1, which matches no body size, so the comparison fails instead
    // of passing by chance.
    audited[Str(*ev.Find("details"), "format")] = ev.Find("details")->Find("bytes")->AsInt64().value_or(-1);
  }
  // Exactly these two formats: a record of one of the three refused exports under its own format
  // would add a key and fail the comparison.
  EXPECT_EQ(audited, (std::map<std::string, int64_t>{{"pdf", static_cast<int64_t>(pdf.body.size())},
                                                       {"svg", static_cast<int64_t>(svg.body.size())}}));
}

}  // namespace
}  // namespace orvanel::dashboard::api
