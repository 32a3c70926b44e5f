// The summaries routes on the stand-in: who sees and changes which summary,
// the check, the previews, and the audit of every change.
#include <algorithm>
#include <tuple>

#include <absl/time/clock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/auth/api/api.h"
#include "internal/auth/records/capabilities.h"
#include "internal/macro/macro.h"
#include "internal/routes/routes.h"
#include "internal/routes/standin_test.h"
#include "internal/saved/api/api.h"
#include "internal/saved/store.h"
#include "internal/secrets/secrets.h"
#include "internal/server/testutil_test.h"
#include "internal/spl/parse.h"
#include "internal/state/files.h"
#include "internal/summary/summary.h"
#include "internal/testutil/testutil.h"

namespace orvanel::summary::api {
namespace {

// UniqueName gives this run its own database, so the row counts and sizes read below come from
// tables that other runs do not write to.
const std::string kDB = testutil::UniqueName("summary_api_it_");

// The fixture puts one manager behind a server built by serve(). Tests reach it two ways: call()
// sends a signed request through the routes, with their access checks and audit, while make() and
// manager->Create go straight to the manager and skip both. Nothing here fills a summary until a
// test calls manager->Tick, so a status or row count read before that is the unfilled one.
class SummaryAPIIT : public routes::testing::StandinTest {
 protected:
  SummaryAPIIT() : StandinTest(kDB, "orvanel-summary-api") {}
  void SetUp() override {
    OpenStandin();
    // A skip or fatal failure inside OpenStandin returns from that helper alone, so SetUp has to
    // look for it and stop before it uses the client.
    if (IsSkipped() || HasFatalFailure()) return;
    const absl::Time now = absl::Now();
    // Loads 2880 events 30 s apart, which is 24 hours of data from 25 hours ago to 1 hour ago.
    // Every fifth event goes to fw (576) and the others to web (2304), with hosts h0 to h2 and
    // statuses 200 to 203. A one-day backfill therefore finds rows. The doubled braces are fmt
    // escapes for the literal braces of the JSON text.
    auto st = client->Exec(
        ctx, fmt::format("INSERT INTO {0}.`events` (`_time`, `_indextime`, `index`, `host`, `source`, `sourcetype`, "
                         "`_raw`, `fields`) SELECT t, t, if(number % 5 = 0, 'fw', 'web'), concat('h', "
                         "toString(number % 3)), 's', 'access', 'x', CAST(concat('{{\"status\":\"', toString(200 + "
                         "number % 4), '\"}}'), 'JSON') FROM (SELECT number, fromUnixTimestamp64Milli(toInt64({1} + "
                         "number * 30000), 'UTC') AS t FROM numbers(2880))",
                         chsql::Quote(kDB), absl::ToUnixMillis(now - absl::Hours(25))));
    ASSERT_TRUE(st) << st.error().message();
    auto role = [&](std::string name, std::vector<std::string> caps, std::vector<std::string> indexes) {
      auto r = accounts->CreateRole("root", auth::RoleDef{.Name = name, .Capabilities = caps, .Indexes = indexes});
      ASSERT_TRUE(r) << r.error().message();
    };
    // The four roles differ so that each refusal has one cause: reader cannot write and lacks fw,
    // writer reads both indexes but may not share, sharer reads every index and may share, and
    // sadmin administers summaries while reading web alone. That last gap is what trips the owner
    // rule when ada acts on a summary owned by wes.
    role("reader", {"search"}, {"web"});
    role("writer", {"search", "summaries.write"}, {"web", "fw"});
    role("sharer", {"search", "summaries.write", "searches.share"}, {"*"});
    role("sadmin", {"search", "summaries.admin"}, {"web"});
    for (auto [who, r] : {std::pair{"rita", "reader"}, {"wes", "writer"}, {"sam", "sharer"}, {"ada", "sadmin"}}) {
      ASSERT_TRUE(accounts->CreateUser(who, "", r, "a long enough passphrase 1", false));
    }
    auto files = state::OpenFiles(dir.path() + "/state");
    ASSERT_TRUE(files);
    manager = std::make_shared<summary::Manager>();
    // The records live in this state store and not in ClickHouse, so a second server given the
    // same manager still lists summaries made earlier.
    manager->State = std::shared_ptr<state::Store>(std::move(*files));
    srv = serve(manager);
  }
  std::unique_ptr<server::Server> serve(std::shared_ptr<summary::Manager> m,
                                        std::optional<ch::Client> ch = std::nullopt,
                                        std::function<void(routes::Areas&)> tune = {}) {
    server::Config cfg;
    cfg.Audit = std::shared_ptr<auth::Audit>(auth::NewAudit(dir.path()));
    cfg.Logger = logx::New(logs, "text");
    cfg.BudgetPerMinute = -1;
    cfg.Client = ch ? ch : client;
    cfg.Database = std::string(kDB);
    routes::Areas areas;
    areas.Accounts->Auth = accounts;
    areas.Summaries = std::move(m);
    if (tune) tune(areas);
    return routes::New(std::move(cfg), std::move(areas));
  }

  // One response, both parsed and as sent. When the text is not JSON, body keeps its default value
  // and raw still holds the text for the failure message.
  struct Answer {
    int status = 0;
    json::Value body;
    std::string raw;
    // A missing field and a field that is not a string both read as "", so a test that must tell
    // absent from empty uses body.Find instead.
    std::string str(std::string_view k) const {
      const auto* v = body.Find(k);
      return v && v->is_string() ? v->AsString() : "";
    }
  };
  // Runs the request in process through ServeHTTP, signed as the given user. A null s means the
  // fixture's own server.
  Answer call(const std::string& method, const std::string& target, const std::string& who, std::string body = "",
              server::Server* s = nullptr) {
    server::testing::MemoryWriter w;
    server::Request r = Signed(method, target, who, "full", std::move(body));
    (s ? s : srv.get())->ServeHTTP(w, r);
    Answer a{w.status, {}, w.body};
    if (auto v = json::Parse(w.body)) a.body = *v;
    return a;
  }
  // A summary made by the manager for an owner.
  std::string make(const std::string& owner, const std::string& name, const std::string& query, bool shared) {
    // Going past the routes matters in two ways: no summary.create audit line is written, and the
    // sharing rule is not applied. So wes, whose role lacks searches.share, can still own a shared
    // summary in the reader tests. A failure returns "" and lets the test run on.
    auto s = manager->Create(ctx, owner, owner, {.Name = name, .Query = query, .Span = "5m", .Shared = shared});
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->ID : "";
  }
  // Names in the order the route sends them, which the tests compare exactly: the list is sorted
  // by name, not by time of creation.
  std::vector<std::string> listed(const std::string& who) {
    Answer a = call("GET", "/api/summaries", who);
    EXPECT_EQ(a.status, 200) << a.raw;
    std::vector<std::string> out;
    if (const auto* l = a.body.Find("summaries"); l && l->is_array()) {
      for (const auto& v : l->items()) out.push_back(v.Find("name")->AsString());
    }
    return out;
  }

  // A saved-search store of its own, and the state store under it.
  void openSaved(std::shared_ptr<state::Store>* st, std::shared_ptr<saved::Store>* searches) {
    // The stores come back through pointers because ASSERT macros need a function that returns
    // void. A failure here ends this helper alone, so callers check HasFatalFailure before they
    // use either store.
    auto files = state::OpenFiles(dir.path() + "/saved-state");
    ASSERT_TRUE(files);
    *st = std::shared_ptr<state::Store>(std::move(*files));
    std::array<uint8_t, secrets::kKeySize> raw{};
    raw.fill(3);
    // The saved store is given a bare pointer to the state store, which is why the caller receives
    // both and has to hold the state store for as long as it uses the searches.
    auto opened = saved::OpenStore(st->get(), secrets::Key::FromBytes(raw));
    ASSERT_TRUE(opened) << opened.error().message();
    *searches = std::shared_ptr<saved::Store>(std::move(*opened));
  }

  base::Context ctx = base::Context::Background();
  std::shared_ptr<logx::MemorySink> logs = std::make_shared<logx::MemorySink>();
  // Shared with each server that serve() builds around it, so replacing srv keeps the summaries.
  std::shared_ptr<summary::Manager> manager;
  std::unique_ptr<server::Server> srv;
};

// Four summaries cover the combinations: private to wes, shared on web, shared on fw, and private
// to sam. Nothing ticks the manager in this test, so they stay unfilled.
TEST_F(SummaryAPIIT, WhoSeesAndChangesWhich) {
  const std::string a = make("wes", "a_wes", "index=web | stats count by status", false);
  const std::string b = make("sam", "b_shared", "index=web | stats count by host", true);
  const std::string c = make("sam", "c_fw", "index=fw | stats count", true);
  const std::string d = make("sam", "d_private", "index=web | stats count", false);

  // rita gets b_shared alone: c_fw is shared too, but it reads an index outside her role. wes
  // reads both indexes, so he sees c_fw besides his own. ada sees the private ones and c_fw
  // through summaries.admin, although her role reads only web.
  EXPECT_EQ(listed("rita"), (std::vector<std::string>{"b_shared"}));
  EXPECT_EQ(listed("wes"), (std::vector<std::string>{"a_wes", "b_shared", "c_fw"}));
  EXPECT_EQ(listed("ada"), (std::vector<std::string>{"a_wes", "b_shared", "c_fw", "d_private"}));
  Answer list = call("GET", "/api/summaries", "ada");
  // can_write follows summaries.write, which ada lacks. Her right to change summaries shows in
  // can_admin, and in can_edit on each summary.
  EXPECT_FALSE(list.body.Find("can_write")->AsBool());
  EXPECT_TRUE(list.body.Find("can_admin")->AsBool());
  EXPECT_EQ(list.body.Find("settle_s")->AsInt64(), 120);
  // used_by is null when the readers were not asked for. With users=1 it is an array, empty here
  // because this server has no saved searches to look through.
  EXPECT_TRUE(list.body.Find("summaries")->items()[0].Find("used_by")->is_null());
  EXPECT_TRUE(list.body.Find("summaries")->items()[0].Find("can_edit")->AsBool());
  Answer rl = call("GET", "/api/summaries?users=1", "rita");
  EXPECT_FALSE(rl.body.Find("can_write")->AsBool());
  const json::Value& bv = rl.body.Find("summaries")->items()[0];
  EXPECT_FALSE(bv.Find("can_edit")->AsBool());
  EXPECT_TRUE(bv.Find("used_by")->is_array());
  EXPECT_EQ(bv.Find("table")->AsString(), "summary_" + b);
  EXPECT_EQ(bv.Find("status")->AsString(), "starting");

  // An empty error means that the text is not compared. A summary the user may not see answers the
  // same 404 as an id that does not exist, while one they see but may not change answers 403. The
  // confirmation has to match the name exactly, so other letter case or a leading space is
  // refused. The owner rule stops ada from changing, backfilling or rebuilding a_wes but not from
  // pausing it, and that case comes last because it alone changes a summary.
  struct Case {
    std::string method, path, who, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/summaries/" + a, "rita", "", 404, "no such summary"},
      {"GET", "/api/summaries/" + c, "rita", "", 404, "no such summary"},
      {"GET", "/api/summaries/" + b, "rita", "", 200, ""},
      {"GET", "/api/summaries/nonesuch00", "ada", "", 404, "no such summary"},
      {"PUT", "/api/summaries/" + b, "rita", "{}", 403, ""},
      {"POST", "/api/summaries", "rita", R"({"name":"x","query":"index=web | stats count","span":"5m"})", 403, ""},
      {"PUT", "/api/summaries/" + b, "wes", "{}", 403,
       "only its owner with summaries.write, or summaries.admin, changes this summary"},
      {"PUT", "/api/summaries/" + d, "wes", "{}", 404, "no such summary"},
      {"PUT", "/api/summaries/" + a, "ada", R"({"description":"x"})", 403,
       "your access does not cover the owner's; ask the owner, or an admin who holds it"},
      {"POST", "/api/summaries/" + a + "/backfill", "ada", R"({"days":1})", 403,
       "your access does not cover the owner's; ask the owner, or an admin who holds it"},
      {"POST", "/api/summaries/" + a + "/rebuild", "ada", R"({"confirm":"a_wes"})", 403,
       "your access does not cover the owner's; ask the owner, or an admin who holds it"},
      {"POST", "/api/summaries", "wes",
       R"({"name":"x","query":"index=web | stats count","span":"5m","shared":true})", 403,
       "sharing a summary needs searches.share"},
      {"PUT", "/api/summaries/" + a, "wes", R"({"shared":true})", 403, "sharing a summary needs searches.share"},
      {"POST", "/api/summaries", "wes", R"({"name":"x","query":"index=secret | stats count","span":"5m"})", 403,
       "you may not read the index secret the search names"},
      {"DELETE", "/api/summaries/" + a, "wes", R"({"confirm":"A_WES"})", 400,
       "confirm with the summary's name, a_wes, after reading the preview"},
      {"DELETE", "/api/summaries/" + a, "wes", R"({"confirm":" a_wes"})", 400,
       "confirm with the summary's name, a_wes, after reading the preview"},
      {"DELETE", "/api/summaries/" + a, "wes", "", 400, ""},
      {"POST", "/api/summaries", "wes", std::string(1100000, ' '), 400, ""},
      {"GET", "/api/summaries/" + a + "/preview?action=drop", "wes", "", 400, "action is rebuild or delete"},
      {"POST", "/api/summaries/" + a + "/pause", "ada", "", 200, ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.method + " " + cs.path + " as " + cs.who);
    Answer r = call(cs.method, cs.path, cs.who, cs.body);
    EXPECT_EQ(r.status, cs.status) << r.raw;
    if (!cs.error.empty()) {
      EXPECT_EQ(r.str("error"), cs.error) << r.raw;
    }
    // Picks out the DELETE sent with no body at all, which must fail as an unreadable body and not
    // as a wrong confirmation. The oversized POST has a body, so its status alone is checked.
    if (cs.status == 400 && cs.body.empty() && cs.method != "GET") {
      EXPECT_TRUE(r.str("error").starts_with("bad request body: ")) << r.raw;
    }
  }
  // The refusal also carries a kind and the owner's name as fields of their own, so a client need
  // not read them out of the sentence.
  Answer owner = call("PUT", "/api/summaries/" + a, "ada", R"({"description":"x"})");
  EXPECT_EQ(owner.str("kind"), "owner_access");
  EXPECT_EQ(owner.str("owner"), "wes");
  // Refusals before the owner rule write no audit line; the owner rule's do.
  auto updates = auditOf("summary.update");
  // Two lines: ada's PUT in the table above and the one just repeated. The PUTs by rita and wes
  // were refused earlier and left none.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].Find("details")->Find("owner")->AsString(), "wes");
  // Empty although four summaries exist, because make() does not pass through the route and the
  // POSTs above were all refused.
  EXPECT_TRUE(auditOf("summary.create").empty());
  EXPECT_TRUE(auditOf("summary.delete").empty());
}

TEST_F(SummaryAPIIT, MakeChangeAndRemoveThroughTheRoutes) {
  // Sixteen characters are exactly the opening up to the comma after the brackets, so this proves
  // that an empty list is written as [] and not as null.
  EXPECT_EQ(call("GET", "/api/summaries", "wes").raw.substr(0, 16), "{\"summaries\":[],");
  Answer made = call("POST", "/api/summaries", "wes",
                     R"({"name":"web_status","query":"index=web | stats count by status","span":"5m","backfill_days":1})");
  ASSERT_EQ(made.status, 201) << made.raw;
  const json::Value& v = *made.body.Find("summary");
  const std::string id = v.Find("id")->AsString();
  // The create answer comes before any fill has run, hence zero rows and the status backfilling.
  // The Tick below does the filling, and the next read finds rows.
  EXPECT_EQ(v.Find("rows")->AsInt64(), 0);
  EXPECT_TRUE(v.Find("used_by")->is_null());
  EXPECT_EQ(v.Find("status")->AsString(), "backfilling");
  manager->Tick(ctx);

  Answer one = call("GET", "/api/summaries/" + id, "wes");
  ASSERT_EQ(one.status, 200) << one.raw;
  EXPECT_GT(one.body.Find("summary")->Find("rows")->AsInt64(), 0) << one.raw;
  EXPECT_TRUE(one.body.Find("summary")->Find("used_by")->is_array());

  // The order counts: resume needs the pause before it, and the cancel needs the backfill that
  // resume starts. Each call is made once, since the audit check at the end expects a single line
  // for each event.
  for (auto [method, path, body] : {std::tuple{"PUT", "", R"({"description":"errors by status"})"},
                                    {"POST", "/pause", ""},
                                    {"POST", "/resume", ""},  // backfills what the pause missed
                                    {"DELETE", "/backfill", ""},
                                    {"POST", "/backfill", R"({"days":2})"}}) {
    Answer r = call(method, "/api/summaries/" + id + path, "wes", body);
    EXPECT_EQ(r.status, 200) << method << path << ": " << r.raw;
  }
  Answer preview = call("GET", "/api/summaries/" + id + "/preview?action=rebuild", "wes");
  ASSERT_EQ(preview.status, 200) << preview.raw;
  // The preview hands back the text that the rebuild and delete bodies must repeat, here the
  // summary's name.
  EXPECT_EQ(preview.str("confirm"), "web_status");
  EXPECT_EQ(preview.body.Find("steps")->size(), 4u);
  Answer rebuilt = call("POST", "/api/summaries/" + id + "/rebuild", "wes", R"({"confirm":"web_status"})");
  ASSERT_EQ(rebuilt.status, 200) << rebuilt.raw;
  Answer del = call("DELETE", "/api/summaries/" + id, "wes", R"({"confirm":"web_status"})");
  ASSERT_EQ(del.status, 200) << del.raw;
  EXPECT_EQ(del.str("deleted"), id);
  EXPECT_EQ(call("GET", "/api/summaries/" + id, "wes").status, 404);

  // The exact set of detail keys for each event. Adding or dropping a detail in a route fails
  // here, so this table has to change along with it.
  struct Want {
    std::string event;
    std::vector<std::string> keys;
  } wants[] = {
      {"summary.create", {"backfill_days", "id", "mode", "query", "shared", "span"}},
      {"summary.update", {"id"}},
      {"summary.pause", {"id"}},
      {"summary.resume", {"id"}},
      {"summary.backfill", {"days", "id"}},
      {"summary.cancel-backfill", {"id"}},
      {"summary.rebuild", {"id"}},
      {"summary.delete", {"id", "query"}},
  };
  for (const auto& want : wants) {
    auto lines = auditOf(want.event);
    ASSERT_EQ(lines.size(), 1u) << want.event;
    // The target is the summary's name, while its id is among the details. The name therefore has
    // to stay the same through the whole test.
    EXPECT_EQ(lines[0].Find("target")->AsString(), "web_status") << want.event;
    std::vector<std::string> keys;
    for (const auto& [k, _] : lines[0].Find("details")->members()) keys.push_back(k);
    // Sorted so that the order in which a route writes its details does not matter. The keys in
    // the table above must be kept in sorted order for the same reason.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, want.keys) << want.event;
  }
}

// The readers come from the engine's saved searches; the owner rule and the
// owner's problem are the accounts' own.
TEST_F(SummaryAPIIT, ReadersFromTheSavedSearchesAndTheOwnersProblem) {
  const std::string id = make("wes", "web_status", "index=web | stats count by status", true);
  std::shared_ptr<state::Store> st;
  std::shared_ptr<saved::Store> searches;
  openSaved(&st, &searches);
  ASSERT_FALSE(HasFatalFailure());
  struct Search {
    std::string id, title, query;
  };
  // One search matches the summary, one groups by another field and one reads another index, so a
  // match on the index or on the grouping alone would show up as an extra reader.
  for (const Search& s : std::vector<Search>{{"errors", "Errors by status", "index=web | stats count by status"},
                                             {"hosts", "Hosts", "index=web | stats count by host"},
                                             {"fw", "Firewall", "index=fw | stats count by status"}}) {
    saved::Search in;
    in.ID = s.id;
    in.Title = s.title;
    in.Owner = "wes";
    in.Query = s.query;
    ASSERT_TRUE(searches->Create(in));
  }
  // A second server over the same manager, now with saved searches. The summary made through the
  // first one is still there.
  srv = serve(manager, std::nullopt, [&](routes::Areas& a) { a.Saved->Saved = searches; });
  Answer one = call("GET", "/api/summaries/" + id, "wes");
  ASSERT_EQ(one.status, 200) << one.raw;
  EXPECT_EQ(json::Encode(*one.body.Find("summary")->Find("used_by")),
            R"([{"kind":"saved search","id":"errors","title":"Errors by status"}])");
  // The field is left out when the owner is in order, so Find gives a null pointer and not a JSON
  // null.
  EXPECT_EQ(one.body.Find("summary")->Find("owner_problem"), nullptr);
  // The list leaves used_by null even with saved searches at hand, because this request does not
  // ask for users=1. The single answer above gives the readers unasked.
  EXPECT_TRUE(call("GET", "/api/summaries", "wes").body.Find("summaries")->items()[0].Find("used_by")->is_null());

  // Disabling wes means someone else has to read the summary, so ada does it with summaries.admin.
  auth::UserUpdate off;
  off.Disabled = true;
  ASSERT_TRUE(accounts->Update("wes", off));
  Answer seen = call("GET", "/api/summaries/" + id, "ada");
  ASSERT_EQ(seen.status, 200) << seen.raw;
  EXPECT_EQ(json::Encode(*seen.body.Find("summary")->Find("owner_problem")),
            R"({"kind":"disabled","owner":"wes","message":"the owner \"wes\" is disabled, so this does not run )"
            R"(as them until the account is enabled again"})");
}

// The list's readers are kept between lists; each change they depend on
// shows in the next list: a saved search's text, a macro it names, and the
// summary's own search.
TEST_F(SummaryAPIIT, KeptReadersFollowEachChange) {
  const std::string id = make("wes", "web_status", "index=web | stats count by status", true);
  // Made while the first server's wiring gives the manager its options.
  auto other = manager->Get(make("wes", "web_hosts", "index=web | stats count by host", false));
  ASSERT_TRUE(other) << other.error().message();
  std::shared_ptr<state::Store> st;
  std::shared_ptr<saved::Store> searches;
  openSaved(&st, &searches);
  ASSERT_FALSE(HasFatalFailure());
  // The macros share the state store with the saved searches. Installing the expander is what lets
  // a search that names `webidx` be compared by its expanded text.
  macro::Store macros(*st);
  auto define = [&](const std::string& definition) {
    macro::PutResult put;
    auto p = macros.Put("wes", base::ZeroTime(), macro::Macro{.Name = "webidx", .Definition = definition}, &put);
    ASSERT_TRUE(p) << p.error().message();
  };
  define("index=web");
  macros.InstallExpander();
  for (auto [sid, title, query] : {std::tuple{"errors", "Errors", "`webidx` | stats count by status"},
                                   std::tuple{"hosts", "Hosts", "index=web | stats count by host"}}) {
    saved::Search in;
    in.ID = sid;
    in.Title = title;
    in.Owner = "wes";
    in.Query = query;
    ASSERT_TRUE(searches->Create(in));
  }
  srv = serve(manager, std::nullopt, [&](routes::Areas& a) { a.Saved->Saved = searches; });
  // Ids of the saved searches that read the first summary, in the order listed. wes also owns
  // web_hosts, so the loop skips every summary but the one under test.
  auto readers = [&] {
    Answer a = call("GET", "/api/summaries?users=1", "wes");
    EXPECT_EQ(a.status, 200) << a.raw;
    std::vector<std::string> out;
    for (const auto& v : a.body.Find("summaries")->items()) {
      if (v.Find("id")->AsString() != id) continue;
      for (const auto& u : v.Find("used_by")->items()) out.push_back(u.Find("id")->AsString());
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(readers(), V{"errors"});
  // The same question with nothing changed in between: an answer from the kept readers must equal
  // the one first worked out.
  EXPECT_EQ(readers(), V{"errors"});

  auto edit = [&](const std::string& sid, const std::string& query) {
    auto s = searches->Get(sid);
    ASSERT_TRUE(s) << s.error().message();
    s->Query = query;
    auto u = searches->Update(*s, base::kZeroTime);
    ASSERT_TRUE(u) << u.error().message();
  };
  // The edit makes hosts match the summary's grouping, so it joins the readers. The next edit
  // takes it out again, which shows that kept readers are dropped as well as added.
  edit("hosts", "index=web | stats count by status");
  EXPECT_EQ(readers(), (V{"errors", "hosts"}));
  edit("hosts", "index=web | stats count by host");
  EXPECT_EQ(readers(), V{"errors"});

  // The saved search's own text does not change here, only what `webidx` expands to. The search
  // then reads fw, so it no longer matches a summary over web, and it returns once the macro is
  // put back.
  define("index=fw");
  EXPECT_EQ(readers(), V{});
  define("index=web");
  EXPECT_EQ(readers(), V{"errors"});

  // The summary's record takes another search (as a restore would write
  // it): the readers are those of that search.
  auto changed = manager->update(id, [&](Summary& s) {
    s.Query = other->Query;
    s.ExpandedQuery = other->ExpandedQuery;
    s.Kind = other->Kind;
    s.By = other->By;
    s.Template = other->Template;
    s.States = other->States;
    s.Keys = other->Keys;
    return base::kOk;
  });
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(readers(), V{"hosts"});
  // The expander is set for the process, not for this test, so it is cleared before the local
  // macros store it was installed from goes away.
  spl::SetMacroExpander({});
}

// The list writes each summary from its kept record text and the view's
// fields: the same text as the summary's own answer, in a list that reads
// back as it was written.
TEST_F(SummaryAPIIT, ListWritesEachSummaryAsItsOwnAnswer) {
  // The clock stands still because the list and the single answer are separate requests, and any
  // field that depends on the time could otherwise differ between them.
  const absl::Time fixed = absl::Now();
  manager->Now = [&] { return fixed; };
  std::vector<std::string> ids = {make("wes", "plain", "index=web | stats count by status", true)};
  // The description holds markup characters and quotes, so the kept text and the single answer
  // must escape them in the same way. The backfill also gives one summary with rows beside one
  // made without a backfill.
  auto filled = manager->Create(ctx, "wes", "wes",
                                {.Name = "filled", .Description = "with <html> & \"quotes\"",
                                 .Query = "index=web | timechart span=5m count by host", .Span = "5m",
                                 .BackfillDays = 1});
  ASSERT_TRUE(filled) << filled.error().message();
  ids.push_back(filled->ID);
  manager->Tick(ctx);
  for (int round = 0; round < 2; ++round) {  // encoded, then kept
    Answer list = call("GET", "/api/summaries?users=1", "wes");
    ASSERT_EQ(list.status, 200) << list.raw;
    // Parsing the list and encoding it again must give the same bytes, with the newline that ends
    // the answer. This catches a misplaced comma or a different escape where the kept texts are
    // joined.
    EXPECT_EQ(json::Encode(list.body) + "\n", list.raw);
    for (const auto& id : ids) {
      Answer one = call("GET", "/api/summaries/" + id, "wes");
      ASSERT_EQ(one.status, 200) << one.raw;
      ASSERT_TRUE(one.raw.starts_with("{\"summary\":") && one.raw.ends_with("}\n")) << one.raw;
      // Cuts out the summary object itself: the opening with the key and colon is 11 characters,
      // and the closing brace with the newline is 2, so 13 are dropped in all.
      const std::string view = one.raw.substr(11, one.raw.size() - 13);
      EXPECT_NE(list.raw.find(view), std::string::npos) << view << "\nnot in\n" << list.raw;
    }
  }
  // A change of the document shows at once in the kept texts.
  ASSERT_TRUE(manager->Update(ctx, ids[0], "wes", {.Name = "plainer"}));
  EXPECT_EQ(listed("wes"), (std::vector<std::string>{"filled", "plainer"}));
}

TEST_F(SummaryAPIIT, Check) {
  auto check = [&](const std::string& who, const std::string& body) { return call("POST", "/api/summaries/check", who, body); };
  Answer a = check("wes", R"({"query":"index=web status>=500 | stats count by host | sort - count"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_TRUE(a.body.Find("ok")->AsBool()) << a.raw;
  // The cut comes after the first stats: what stands before it is the summary's search, and after
  // starts with the pipe of the sort that is left to run on the result.
  EXPECT_EQ(a.str("summary_query"), "index=web status>=500 | stats count by host");
  EXPECT_EQ(a.str("after"), "| sort - count");
  EXPECT_EQ(a.str("span"), "1h");
  EXPECT_EQ(a.str("mode"), "view");
  EXPECT_TRUE(a.body.Find("existing")->is_null());
  // The suggested span follows the time range: with no range given the answer above is 1h, and
  // over the last 24 hours it is 5m.
  EXPECT_EQ(check("wes", R"({"query":"index=web | stats count by host","earliest":"-24h"})").str("span"), "5m");

  // An empty problem accepts any sentence, as for the search that does not parse. These run as
  // rita, who may check a search without summaries.write but may not read fw.
  struct Bad {
    std::string query, problem;
  } bads[] = {
      {"index=web | stats count(", ""},
      {"| makeresults | stats count", "a summary's search starts with search terms, not the makeresults command"},
      {"index=web | head 3", "only a search with stats or timechart can be summarized"},
      {"index=fw | stats count", "you may not read the index fw the search names"},
  };
  for (const auto& b : bads) {
    json::Value body = json::Value::NewObject();
    body.Set("query", b.query);
    Answer r = check("rita", json::Marshal(body).value());
    // A search that cannot be summarized is a normal answer with ok false and a sentence. An
    // unknown time zone, further down, is a bad request instead.
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_FALSE(r.body.Find("ok")->AsBool()) << b.query;
    EXPECT_FALSE(r.str("problem").empty()) << b.query;
    if (!b.problem.empty()) {
      EXPECT_EQ(r.str("problem"), b.problem);
    }
  }
  // 7m is not one of the offered spans, so the check fails although the search itself is fine.
  Answer span = check("wes", R"({"query":"index=web | stats count","span":"7m"})");
  EXPECT_FALSE(span.body.Find("ok")->AsBool());
  EXPECT_EQ(check("wes", R"({"query":"index=web | stats count","tz":"Mars/Olympus"})").status, 400);
  EXPECT_EQ(check("wes", R"({"query":"index=web | stats count","tz":"Local"})").status, 400);

  // The estimate over the day loaded.
  Answer e = check("wes", R"({"query":"index=web | stats count by status","estimate":true,"earliest":"-24h"})");
  ASSERT_NE(e.body.Find("estimate"), nullptr) << e.raw;
  const json::Value& est = *e.body.Find("estimate");
  const double events = double(*est.Find("events_per_day")->AsInt64());
  const double rows = double(*est.Find("rows_per_day")->AsInt64());
  EXPECT_GT(events, 0);
  EXPECT_GT(rows, 0);
  // The ratio must come from the same whole numbers the answer shows. Working it out from
  // unrounded values would fail this comparison.
  EXPECT_DOUBLE_EQ(*est.Find("ratio")->AsDouble(), events / rows);
  EXPECT_GE(*est.Find("speedup")->AsDouble(), 1.0);

  // A summary that answers the search is named.
  make("wes", "web_status", "index=web | stats count by status", false);
  Answer ex = check("wes", R"({"query":"index=web | stats count by status"})");
  ASSERT_TRUE(ex.body.Find("existing")->is_array()) << ex.raw;
  EXPECT_EQ(ex.body.Find("existing")->items()[0].Find("name")->AsString(), "web_status");
  // sam may read every index, but the summary is private to wes, so the check does not tell him
  // that it exists.
  EXPECT_TRUE(check("sam", R"({"query":"index=web | stats count by status"})").body.Find("existing")->is_null());
}

TEST_F(SummaryAPIIT, NoManagerAndNoClickHouse) {
  // The routes are registered even without a manager. The error text below is theirs, which tells
  // this 404 from one for an unknown path.
  auto none = serve(nullptr);
  for (auto [method, path] : {std::pair{"GET", "/api/summaries"},
                              {"POST", "/api/summaries"},
                              {"POST", "/api/summaries/check"},
                              {"GET", "/api/summaries/x"},
                              {"PUT", "/api/summaries/x"},
                              {"GET", "/api/summaries/x/preview"},
                              {"POST", "/api/summaries/x/pause"},
                              {"POST", "/api/summaries/x/resume"},
                              {"POST", "/api/summaries/x/backfill"},
                              {"DELETE", "/api/summaries/x/backfill"},
                              {"POST", "/api/summaries/x/rebuild"},
                              {"DELETE", "/api/summaries/x"}}) {
    Answer r = call(method, path, "sam", "{}", none.get());
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(r.str("error"), "summaries are not available here");
  }
  make("wes", "a_wes", "index=web | stats count", false);
  // Opening a client does not connect, so the failure comes when the list asks for sizes. The list
  // must still answer 200 from the stored records, with rows and bytes as 0.
  auto s = serve(manager, ch::Client::Open("http://127.0.0.1:1", std::string(kDB)).value());
  Answer list = call("GET", "/api/summaries", "wes", "", s.get());
  ASSERT_EQ(list.status, 200) << list.raw;
  const json::Value& v = list.body.Find("summaries")->items()[0];
  EXPECT_EQ(v.Find("rows")->AsInt64(), 0);
  EXPECT_EQ(v.Find("bytes")->AsInt64(), 0);
}

// Rows this engine did not write (another filler, a view) show once the
// sizes read are 10 s old; its own fills show in the next list (above).
TEST_F(SummaryAPIIT, SizesAreReadAgainAfterTheirAge) {
  absl::Duration ahead;
  // Stopped once the fill is done: the ages below are the test's steps
  // alone, however long a call takes on a loaded machine.
  std::optional<absl::Time> stopped;
  // Reads the real clock until stopped is set, then stands still and moves by ahead alone. Both
  // are captured by reference, so the later assignments take effect at once.
  manager->Now = [&] { return stopped.value_or(absl::Now()) + ahead; };
  auto s = manager->Create(ctx, "wes", "wes",
                           {.Name = "sized", .Query = "index=web | stats count by status", .Span = "5m",
                            .BackfillDays = 1});
  ASSERT_TRUE(s) << s.error().message();
  manager->Tick(ctx);
  // A count that is not an integer gives -1, so it cannot pass for an empty summary.
  auto rows = [&] {
    Answer a = call("GET", "/api/summaries", "wes");
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body.Find("summaries")->items()[0].Find("rows")->AsInt64().value_or(-1);
  };
  stopped = absl::Now();
  // The first read after the clock stops, so the sizes it keeps have age zero and the steps below
  // measure from here.
  const int64_t filled = rows();
  ASSERT_GT(filled, 0);
  const std::string table = fmt::format("{}.`summary_{}`", chsql::Quote(kDB), s->ID);
  // Selecting the table into itself adds each row once more, past the manager, which therefore has
  // no sign that its kept sizes are out of date.
  auto st = client->Exec(ctx, fmt::format("INSERT INTO {0} SELECT * FROM {0}", table));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(rows(), filled);
  // At 9 s the kept count still stands. The next step brings the age to 11 s, past the limit of
  // 10, and the doubled rows show.
  ahead += absl::Seconds(9);
  EXPECT_EQ(rows(), filled);
  ahead += absl::Seconds(2);
  EXPECT_EQ(rows(), 2 * filled);
}

}  // namespace
}  // namespace orvanel::summary::api
