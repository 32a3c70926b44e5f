#include "internal/search/api/api.h"
#include "internal/search/api/one_answer_test.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/auth/api/api.h"
#include "internal/auth/records/audit.h"
#include "internal/auth/store.h"
#include "internal/chsql/builder.h"
#include "internal/devdata/events.h"
#include "internal/history/api/api.h"
#include "internal/ingest/searchtime.h"
#include "internal/ingest/sourcetype.h"
#include "internal/ingest/store.h"
#include "internal/logx/logx.h"
#include "internal/routes/routes.h"
#include "internal/routes/standin_test.h"
#include "internal/schema/events.h"
#include "internal/search/api/internal.h"
#include "internal/server/server.h"
#include "internal/server/testutil_test.h"
#include "internal/spl/parse.h"
#include "internal/state/files.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

namespace orvanel::search::api {
namespace {

using server::testing::MemoryWriter;

// One Deps is built up step by step, so the order matters: no store, a store with one alias, an
// extraction hook on top, then a broken document under the same store.
TEST(SearchTime, DefinitionsOfTheStoredSourcetypes) {
  testutil::TempDir dir("searchtime");
  Deps d;
  EXPECT_TRUE(searchTime(d, Actor{}).empty());  // no ingest store: no sourcetypes

  d.Ingest = std::make_shared<ingest::Store>(nullptr, dir.path());
  ingest::Sourcetype st{.Name = "mine", .Decoder = "json"};
  // An alias pair is the new name first, then the field it copies, so the definition below lists
  // src and not source_ip.
  st.SearchTime = ingest::SearchTime{.Aliases = {{"src", "source_ip"}}};
  ASSERT_TRUE(d.Ingest->SaveSourcetype(st));
  auto defs = searchTime(d, Actor{});
  auto it = std::find_if(defs.begin(), defs.end(), [](const auto& x) { return x.Sourcetype == "mine"; });
  ASSERT_NE(it, defs.end());
  EXPECT_EQ(it->Fields, (std::vector<std::string>{"src"}));

  // The actor's extractions join the sourcetypes before they are turned into
  // definitions.
  d.Extractions = [](std::vector<ingest::Sourcetype> list, const Actor& a) {
    // The hook gets its own copy of the list and returns the changed one. For ann the pattern
    // becomes user=(?<ann>\S+), and the group name is what turns up as a field.
    for (auto& x : list) {
      // The name check also guards the dereference: SearchTime was set on this sourcetype above,
      // and another entry in the list need not have one.
      if (x.Name == "mine") x.SearchTime->Extract.push_back("user=(?<" + a.User + ">\\S+)");
    }
    return list;
  };
  Actor ann;
  ann.User = "ann";
  defs = searchTime(d, ann);
  it = std::find_if(defs.begin(), defs.end(), [](const auto& x) { return x.Sourcetype == "mine"; });
  ASSERT_NE(it, defs.end());
  EXPECT_EQ(it->Fields, (std::vector<std::string>{"ann", "src"}));

  // A store that cannot be read: searched without, and said so.
  std::ofstream(dir / std::string(ingest::kSourcetypesDoc)) << "{not json";
  // The temporary stream above closes at the end of its statement, so the broken document is on
  // disk before the next read. The logger is set only now because this last step is the one that
  // looks at log text.
  auto sink = std::make_shared<logx::MemorySink>();
  d.Log = std::make_shared<logx::Logger>(sink, false, logx::Level::kDebug);
  EXPECT_TRUE(searchTime(d, ann).empty());
  EXPECT_NE(sink->Text().find("searching without search-time fields"), std::string::npos) << sink->Text();
}

// The preview returns just the fields the rules produce: _raw and src go in but do not come back
// out.
TEST(SearchTime, Preview) {
  ingest::SearchTime rules;
  rules.Extract = {"took=(?<took>\\d+)"};
  rules.Aliases = {{"client", "src"}};
  // Calculated fields run in name order, not list order. The pattern finds took=20, so a is 20 * 2
  // = 40 and b, though listed first, is 40 + 1 = 41. A null result and an expression that does not
  // parse are both left out without failing the rest.
  rules.Calculated = {{"b", "a + 1"}, {"a", "coalesce(took, 0) * 2"}, {"none", "null()"}, {"bad", "1 +"}};
  std::map<std::string, json::Value> event = {{"_raw", json::Value("GET / took=20")}, {"src", json::Value("10.0.0.1")}};
  auto got = searchTimePreview(rules, event);
  // The extracted took stays the string "20", while a and b are numbers.
  EXPECT_EQ(json::Encode(json::Value(json::Value::Object(got.begin(), got.end()))),
            R"({"a":40,"b":41,"client":"10.0.0.1","took":"20"})");

  // Without _raw the aliases and calculated fields still come from the
  // other fields; c sorts after b, so b does not see it.
  rules.Calculated = {{"b", "c + 1"}, {"c", "5"}};
  // With no text to match, took is missing as well. The sum in b has a null operand, so b is null
  // and is dropped like the field none above.
  got = searchTimePreview(rules, {{"src", json::Value("h")}});
  EXPECT_EQ(json::Encode(json::Value(json::Value::Object(got.begin(), got.end()))), R"({"c":5,"client":"h"})");
}

TEST(Normalize, LimitsRangeAndZone) {
  Deps d;
  // A zero cap means no cap. Limit 0 takes the default of 1000, lowered to 500 where the role
  // allows no more. The two caps act differently: 600 over a role's 500 is cut to 500, but 50000
  // over the server's 10000 falls back to the default 1000.
  struct Case {
    int64_t limit, role_max, server_max, want;
  } cases[] = {
      {0, 0, 0, 1000}, {20, 0, 0, 20}, {50000, 0, 10000, 1000}, {0, 500, 0, 500}, {600, 500, 0, 500},
  };
  for (const auto& c : cases) {
    d.MaxEvents = c.server_max;
    SearchRequest req{.Query = "  index=web  ", .Limit = c.limit};
    // The request is changed in place, so each case needs a fresh one; a reused request would
    // carry the limit and time range filled in by the case before.
    ASSERT_TRUE(normalizeSearch(d, req, c.role_max));
    EXPECT_EQ(req.Limit, c.want) << c.limit << " " << c.role_max;
    EXPECT_EQ(req.Query, "index=web");
    EXPECT_EQ(req.Earliest, "-24h");
    EXPECT_EQ(req.Latest, "now");
  }
  // Blanks are trimmed before the emptiness check, so a query of a space and a tab is refused like
  // an empty one.
  SearchRequest blank{.Query = " \t "};
  EXPECT_EQ(normalizeSearch(d, blank, 0).error().message(), "query is empty");

  // The result has two layers: the outer one says whether the name was accepted, the inner one
  // whether a zone was set. An empty name and "utc" are accepted and leave the inner one empty.
  EXPECT_FALSE(timeZone("")->has_value());
  EXPECT_FALSE(timeZone("utc")->has_value());
  EXPECT_EQ((*timeZone(" Europe/Berlin"))->name(), "Europe/Berlin");
  // Unknown names, file paths and "Local" get the same refusal, with the input quoted back, even
  // where a path such as /etc/localtime exists on the machine.
  for (std::string bad : {"Local", "Mars/Base", "/etc/localtime", "../../etc/passwd"}) {
    auto z = timeZone(bad);
    ASSERT_FALSE(z) << bad;
    EXPECT_EQ(z.error().message(),
              fmt::format("unknown time zone {}; use an IANA name such as Europe/Berlin", base::Quote(bad)));
  }
}

// The mapping goes by the typed detail attached to an error and not by its message: "search x"
// says nothing about why a search stopped, yet each reason below gets its own status and kind.
TEST(SearchErrorBody, OneMapping) {
  auto stopped = [](std::string reason) {
    auto s = std::make_shared<StoppedError>();
    s->Reason = reason;
    base::Error e("search x");
    e.Attach(s);
    return e;
  };
  auto limit = [](std::string l) {
    auto d = std::make_shared<LimitError>();
    d->Limit = l;
    d->SQL = "SELECT 1";
    base::Error e("limited");
    e.Attach(d);
    return e;
  };
  // A statement ClickHouse refused, by its code.
  auto refused = [](int64_t code) {
    // Two details travel together here: the server's error carries the code that picks the status,
    // and the query error carries the SQL and makes the kind "query".
    auto ce = std::make_shared<ch::Error>();
    ce->code = code;
    ce->message = fmt::format("Code: {}. DB::Exception: x", code);
    auto q = std::make_shared<QueryError>();
    q->SQL = "SELECT 1";
    base::Error e(ce->message);
    e.Attach(ce);
    e.Attach(q);
    return e;
  };
  auto parse = spl::Parse("index=web | stats count by");
  ASSERT_FALSE(parse);
  // One kind can have several statuses: a time limit is 504 and a scan limit 422. A bare deadline
  // error answers like a search stopped for "timeout", and an error with no detail at all counts
  // as a plan the user must change.
  struct Case {
    base::Error err;
    int status;
    std::string kind;
  } cases[] = {
      {parse.error(), 400, "parse"},  {stopped("cancelled"), 409, "cancelled"},
      {stopped("client_closed"), 499, "client_closed"}, {stopped("timeout"), 504, "timeout"},
      {limit("time"), 504, "limit"}, {limit("scan"), 422, "limit"},
      {base::Error(base::kDeadlineExceeded), 504, "timeout"}, {base::Error("bad plan"), 400, "plan"},
      // A bad pattern or JSON path of the user's is theirs to mend.
      {refused(36), 400, "query"}, {refused(427), 400, "query"}, {refused(60), 502, "query"},
  };
  for (const auto& c : cases) {
    auto [status, body] = searchErrorBody(c.err);
    EXPECT_EQ(status, c.status) << c.err.message();
    json::Value v(body);
    EXPECT_EQ(v.Find("kind")->AsString(), c.kind) << c.err.message();
  }
  // Some kinds carry extra keys besides kind: a parse error has the position, and a limit has the
  // SQL that ran into it.
  auto [status, body] = searchErrorBody(parse.error());
  EXPECT_TRUE(json::Value(body).Find("pos"));
  auto [ls, lb] = searchErrorBody(limit("scan"));
  EXPECT_EQ(json::Value(lb).Find("sql")->AsString(), "SELECT 1");
}

// JSON has no number for infinity or NaN, so they are written as strings. Times are written in
// UTC, with a fraction only if there is one: .250 for the 250 ms in the first value, none for the
// epoch. The time inside the map shows that nested values are converted too.
TEST(JsonRow, TimesAndNonFiniteFloats) {
  exec::Row row{{"_time", exec::Value(absl::FromUnixMillis(1714566600250))},
                {"inf", exec::Value(std::numeric_limits<double>::infinity())},
                {"nan", exec::Value(std::nan(""))},
                {"n", exec::Value(int64_t{3})},
                {"m", exec::Value(exec::Value::Map{{"t", exec::Value(absl::FromUnixSeconds(0))}})}};
  EXPECT_EQ(json::Encode(jsonRow(row)),
            R"({"_time":"2024-05-01T12:30:00.250Z","inf":"+Inf","m":{"t":"1970-01-01T00:00:00Z"},"n":3,"nan":"NaN"})");
}

// What call() hands back. If the response is not JSON, body keeps its default value.
struct Answer {
  int status = 0;
  json::Value body;
  server::Headers header;
  // Gives "" for a missing key and for a value that is not a string, so a wrong body fails the
  // comparison with readable text and no null pointer is followed.
  std::string str(std::string_view key) const {
    const json::Value* v = body.Find(key);
    return v && v->is_string() ? v->AsString() : "";
  }
};

// Set once per process, so the fixture's tests share this database name; CancelARunningSearch adds
// a suffix to it for its own database.
const std::string kDB = testutil::UniqueName("search_api_it_");
constexpr std::string_view kPassword = "correct-horse-battery-9";

// The engine's route table over the stand-in, with accounts of a folder.
class SearchAPIIT : public routes::testing::StandinTest {
 protected:
  SearchAPIIT() : StandinTest(kDB, "orvanel-search-api") {}
  void SetUp() override {
    OpenStandin();
    // A skip or fatal failure inside OpenStandin returns from that function only, so SetUp has to
    // check for it and stop, or it would go on to use a client that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    auto ctx = base::Context::Background();
    std::vector<std::string> rows;
    // Read once, so the events are exactly ten minutes apart.
    base::Time now = absl::Now();
    for (int i = 0; i < 12; ++i) {
      // The i + 1 puts the newest event ten minutes back and the oldest two hours back, inside the
      // default range of -24h to now.
      std::string t = absl::FormatTime("%Y-%m-%d %H:%M:%E3S", now - absl::Minutes(10 * (i + 1)), absl::UTCTimeZone());
      // The host is i % 3, so h0, h1 and h2 have four events each. Many tests below count on these
      // figures: 12 events, 3 hosts, 4 per host. Doubled braces are fmt's escape for a single one.
      rows.push_back(fmt::format(
          R"({{"_time":"{}","_indextime":"{}","index":"web","host":"h{}","source":"s","sourcetype":"access",)"
          R"("_raw":"GET /x status=200","fields":{{"status":200}}}})",
          t, t, i % 3));
    }
    ASSERT_TRUE(client->Insert(ctx, chsql::Quote(kDB) + ".`events`", rows));

    server::Config cfg = RouteConfig();
    routes::Areas areas;
    areas.Accounts->Auth = accounts;
    // The fixture keeps this pointer as well as giving it to the server, so a test can take slots
    // the server then sees as used.
    limiter = limits::New(limits::Limits{});
    areas.Search->Limiter = limiter;
    auto st = state::OpenFiles(dir.path() + "/state");
    ASSERT_TRUE(st) << st.error().message();
    areas.History->History = std::make_shared<history::Store>(std::shared_ptr<state::Store>(std::move(*st)));
    srv = routes::New(std::move(cfg), std::move(areas));
    // ann is the ordinary user and root the administrator. Tests of ownership need both, since an
    // admin may list and cancel the searches of others.
    for (auto [name, role] : {std::pair{"ann", "user"}, {"root", "admin"}}) {
      ASSERT_TRUE(accounts->CreateUser(name, "", role, std::string(kPassword), false));
    }
  }

  // Sends one request straight to the handler, with no socket, signed as who with a token for
  // "search". That scope is why deleting history is refused below. With on left null the request
  // goes to the fixture's server.
  Answer call(const std::string& method, const std::string& target, const std::string& who, std::string body = "",
              server::Server* on = nullptr) {
    MemoryWriter w;
    server::Request r = Signed(method, target, who, "search", std::move(body));
    (on ? on : srv.get())->ServeHTTP(w, r);
    Answer a{w.status, {}, w.header};
    // A body that does not parse is no failure here; the test sees it through the status or an
    // empty str().
    if (auto v = json::Parse(w.body)) a.body = *v;
    return a;
  }

  std::shared_ptr<limits::Limiter> limiter;
  std::unique_ptr<server::Server> srv;
};

TEST_F(SearchAPIIT, EventsSearch) {
  // host=h1 matches i = 1, 4, 7 and 10, hence the count of 4.
  Answer a = call("POST", "/api/search", "ann", R"({"query":"index=web host=h1","fields":true,"timeline":true})");
  ASSERT_EQ(a.status, 200) << json::Encode(a.body);
  EXPECT_EQ(a.body.Find("count")->AsInt64(), 4);
  EXPECT_TRUE(a.body.Find("events")->AsBool());
  EXPECT_EQ(a.body.Find("rows")->items().size(), 4u);
  const auto& stages = a.body.Find("stages")->items();
  ASSERT_GE(stages.size(), 4u);
  EXPECT_EQ(stages[0].Find("name")->AsString(), "parse");
  EXPECT_EQ(stages[3].Find("name")->AsString(), "fields");
  EXPECT_FALSE(a.body.Find("fields")->items().empty());
  EXPECT_EQ(stages.back().Find("name")->AsString(), "timeline");
  EXPECT_FALSE(a.body.Find("timeline")->items().empty());

  Answer table = call("POST", "/api/search", "ann",
                      R"({"query":"index=web | stats count by host","fields":true,"timeline":true})");
  ASSERT_EQ(table.status, 200) << json::Encode(table.body);
  EXPECT_EQ(table.body.Find("count")->AsInt64(), 3);
  EXPECT_EQ(table.body.Find("stages")->items().back().Find("name")->AsString(), "fields");
  // The two fields are the table's own columns, host and count, not those of the events beneath
  // it. The timeline was asked for as well, but a table of results has none, so the key is absent.
  EXPECT_EQ(table.body.Find("stages")->items().back().Find("detail")->AsString(), "2 fields");
  EXPECT_FALSE(table.body.Find("timeline"));
  // This looks at the first answer again: status is stored inside the fields column and comes out
  // as a column of the row, still a number.
  EXPECT_EQ(a.body.Find("rows")->items()[0].Find("status")->AsInt64(), 200);
  auto audits = auditOf("search");
  // One audit entry per search, oldest first, so index 0 is the host=h1 query.
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0].Find("details")->Find("query")->AsString(), "index=web host=h1");
}

// docs/SEARCH-API.md's example requests, sent as they stand over the sample
// that scripts/dev loads, answer what the document shows after each.
TEST_F(SearchAPIIT, TheDocumentsExamplesFindTheSample) {
  auto loaded = devdata::Load(base::Context::Background(), *client, kDB, false);
  ASSERT_TRUE(loaded.status) << loaded.status.error().message();
  std::ifstream in(testutil::SourcePath("docs/SEARCH-API.md"));
  std::stringstream text;
  text << in.rdbuf();
  const std::string doc = text.str();
  int examples = 0;
  for (size_t at = doc.find("-d '"); at != std::string::npos; at = doc.find("-d '", at)) {
    // Stepping over the four characters of the marker gives the start of the body, and also moves
    // the next find past this match; without it the loop would not end.
    at += 4;
    const std::string body = doc.substr(at, doc.find("'\n", at) - at);
    SCOPED_TRACE(body);
    // The answer is the console's next line, cut short with ",…" after the
    // fields the page shows (the same line the docs check compares).
    const size_t line = doc.find("'\n", at) + 2;
    std::string answer = doc.substr(line, doc.find('\n', line) - line);
    ASSERT_TRUE(answer.starts_with("{")) << "no answer shown after the request";
    // The mark is four bytes in UTF-8, one for the comma and three for the ellipsis. Putting a
    // brace in its place makes the shortened line parse as an object.
    if (answer.ends_with(",\u2026")) answer = answer.substr(0, answer.size() - 4) + "}";
    auto shown = json::Parse(answer);
    ASSERT_TRUE(shown) << shown.error().message();
    Answer a = call("POST", "/api/search", "root", body);
    ASSERT_EQ(a.status, 200) << json::Encode(a.body);
    EXPECT_GT(a.body.Find("count")->AsInt64(), 0) << "the example finds no sample events";
    // Only these keys are compared, so the page may leave out the ones that change from run to
    // run. Both sides are encoded again, which takes spacing out of the comparison.
    for (const char* key : {"query", "events", "columns", "rows", "count", "limited", "earliest", "latest"}) {
      ASSERT_TRUE(shown->Find(key)) << key;
      ASSERT_TRUE(a.body.Find(key)) << key;
      EXPECT_EQ(json::Encode(*a.body.Find(key)), json::Encode(*shown->Find(key))) << key;
    }
    ++examples;
  }
  // If the page's layout changed and the marker were no longer found, the loop would check nothing
  // and pass; this line catches that.
  EXPECT_GE(examples, 1);
}

TEST_F(SearchAPIIT, Refusals) {
  EXPECT_EQ(call("POST", "/api/search", "ann", R"({"query":"  "})").str("error"), "query is empty");
  // Valid JSON, but an array and not an object, so it fails while the request is being read,
  // before there is a query to look at.
  Answer bad = call("POST", "/api/search", "ann", "[1]");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.str("error").starts_with("bad request body: ")) << bad.str("error");
  Answer parse = call("POST", "/api/search", "ann", R"({"query":"index=web | stats count by"})");
  EXPECT_EQ(parse.status, 400);
  EXPECT_EQ(parse.str("kind"), "parse");
  EXPECT_TRUE(parse.body.Find("pos"));
  Answer zone = call("POST", "/api/search", "ann", R"({"query":"index=web","tz":"Local"})");
  EXPECT_EQ(zone.status, 400);
  EXPECT_EQ(zone.str("error"), "unknown time zone \"Local\"; use an IANA name such as Europe/Berlin");
  // This query parses, so its kind is "plan" and not "parse".
  Answer plan = call("POST", "/api/search", "ann", R"({"query":"| stats count"})");
  EXPECT_EQ(plan.status, 400);
  EXPECT_EQ(plan.str("kind"), "plan");
}

// The escapes have two layers: the C++ literal leaves \" in the request, and JSON turns that into
// a plain quote, so the parser sees dedup "". In the second case the empty quotes are joined to a
// word, and that is refused too.
TEST_F(SearchAPIIT, EmptyFieldNamesAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"index=web | dedup \\\"\\\"", "dedup needs a field name, not an empty one"},
      {"index=web | dedup us\\\"\\\"", "dedup needs a field name, not an empty one"},
      {"index=web | table \\\"\\\"", "table needs a field name, not an empty one"},
      {"index=web | fields \\\"\\\"", "fields needs a field name, not an empty one"},
      {"index=web | stats count by \\\"\\\"", "BY needs a field name, not an empty one"},
      {"index=web | sort \\\"\\\"", "sort needs a field name, not an empty one"},
  };
  for (const auto& [query, message] : cases) {
    // The query is pasted in as it is, so a new case must already be escaped for JSON.
    Answer a = call("POST", "/api/search", "ann", "{\"query\":\"" + query + "\"}");
    EXPECT_EQ(a.status, 400) << query;
    EXPECT_EQ(a.str("kind"), "parse") << query;
    EXPECT_NE(a.str("error").find(message), std::string::npos) << a.str("error");
  }
}

TEST_F(SearchAPIIT, BusyAndCancel) {
  std::optional<base::Error> cause;
  // The slots are taken straight from the limiter, so no real search has to be kept running. The
  // two fill ann's share. The first one's callback stores the error it is cancelled with, which is
  // checked at the end.
  auto held1 = limiter->TryAcquire([&](base::Error e) { cause = e; }, {.ID = "held1", .User = "ann", .Query = "q"});
  auto held2 = limiter->TryAcquire(nullptr, {.ID = "held2", .User = "ann", .Query = "q"});
  ASSERT_TRUE(held1 && held2);
  Answer busy = call("POST", "/api/search", "ann", R"({"query":"index=web"})");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.str("kind"), "busy");
  EXPECT_EQ(busy.str("scope"), "user");
  EXPECT_EQ(busy.header.Get("Retry-After"), "5");
  EXPECT_EQ(busy.body.Find("retry_after_s")->AsInt64(), 5);
  // A refused search is audited under its own name with the reason, not as "search".
  auto rejected = auditOf("search.rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].Find("details")->Find("reason")->AsString(), "busy");

  Answer list = call("GET", "/api/searches", "root");
  EXPECT_EQ(list.body.Find("running")->AsInt64(), 2);
  EXPECT_EQ(list.body.Find("searches")->items().size(), 2u);
  // The allowance depends on the account: root may run 3 at once, while ann was refused with two
  // held.
  EXPECT_EQ(list.body.Find("mine")->Find("concurrent")->AsInt64(), 3);
  EXPECT_EQ(list.body.Find("jobs_per_user")->AsInt64(), 50);

  // The owner cancels; an admin may too; nobody else sees it.
  accounts->CreateUser("bob", "", "user", std::string(kPassword), false);
  // The running figure covers the whole server, while the list holds what the caller may see: bob
  // gets 2 and an empty list.
  Answer theirs = call("GET", "/api/searches", "bob");
  EXPECT_EQ(theirs.body.Find("running")->AsInt64(), 2);
  EXPECT_TRUE(theirs.body.Find("searches")->items().empty());
  // The answer is 404 and not 403, the same as for an id that does not exist, so bob does not
  // learn that the search is there.
  Answer denied = call("DELETE", "/api/searches/held1", "bob");
  EXPECT_EQ(denied.status, 404);
  EXPECT_EQ(denied.str("error"), "no such running search");
  Answer ok = call("DELETE", "/api/searches/held1", "ann");
  EXPECT_EQ(ok.status, 200);
  ASSERT_TRUE(cause);
  // The DELETE reaches the search through its callback. The slot itself is given back separately,
  // by the Release calls that follow.
  EXPECT_TRUE(cause->Is(ErrCancelled));
  (*held1)->Release();
  (*held2)->Release();
}

TEST_F(SearchAPIIT, HourlyQuota) {
  auth::RoleDef role;
  role.Name = "metered";
  role.Capabilities = {"search"};
  role.Indexes = {"*"};
  role.Limits = auth::SearchLimits{.SearchesPerHour = 2};
  ASSERT_TRUE(accounts->CreateRole("root", role));
  // A name of its own each run: the stand-in's query log outlives the test.
  const std::string meg = fmt::format("meg{}", absl::ToUnixMicros(absl::Now()));
  ASSERT_TRUE(accounts->CreateUser(meg, "", "metered", std::string(kPassword), false));
  EXPECT_EQ(call("POST", "/api/search", meg, R"({"query":"index=web"})").status, 200);
  EXPECT_EQ(call("POST", "/api/search", meg, R"({"query":"index=web"})").status, 200);
  // The third search is refused only if the figures already include the two that have just
  // finished, so this also checks that usage is up to date.
  Answer third = call("POST", "/api/search", meg, R"({"query":"index=web"})");
  ASSERT_EQ(third.status, 429);
  EXPECT_EQ(third.str("kind"), "quota");
  EXPECT_EQ(third.str("quota"), "searches_per_hour");
  EXPECT_EQ(third.body.Find("used")->AsInt64(), 2);
  EXPECT_EQ(third.body.Find("limit")->AsInt64(), 2);
  // Only the start is compared, since the time until room frees differs from run to run.
  EXPECT_TRUE(third.str("error").starts_with(meg + " is over its quota of 2 searches an hour (2 in the last hour); "
                                             "room frees in ")) << third.str("error");
  EXPECT_FALSE(third.header.Get("Retry-After").empty());
  Answer list = call("GET", "/api/searches", meg);
  EXPECT_EQ(list.body.Find("mine")->Find("searches_per_hour")->AsInt64(), 2);
  EXPECT_EQ(list.body.Find("mine")->Find("used")->Find("searches")->AsInt64(), 2);
  // Without an hourly quota no usage is reported, so the key is missing rather than zero.
  Answer free = call("GET", "/api/searches", "ann");
  EXPECT_FALSE(free.body.Find("mine")->Find("used"));

  // A name with a quote and a backslash reaches SQL only as a literal.
  Deps d;
  d.Client = *client;
  // A new cache holds no earlier figure, so the query really runs. In a badly quoted literal the
  // name's last backslash would swallow the closing quote and the statement would fail; a clean 0
  // shows that it did not.
  d.Quotas = std::make_shared<QuotaCache>();
  auto u = quotaUseOf(d, base::Context::Background(), "O'Brien\\");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->Searches, 0);
}

TEST_F(SearchAPIIT, History) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(call("POST", "/api/search", "ann", R"({"query":"index=web host=h0","history":true})").status, 200);
  }
  // This search does not ask for history. The single entry below therefore shows two things:
  // repeats are merged into one entry with runs 3, and this one was not recorded.
  ASSERT_EQ(call("POST", "/api/search", "ann", R"({"query":"index=web"})").status, 200);
  Answer list = call("GET", "/api/history", "ann");
  ASSERT_EQ(list.status, 200);
  const auto& items = list.body.Find("history")->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Find("runs")->AsInt64(), 3);
  EXPECT_EQ(items[0].Find("count")->AsInt64(), 4);
  std::string id = items[0].Find("id")->AsString();
  EXPECT_EQ(call("DELETE", "/api/history/" + id, "ann").status, 403) << "a search token lists but cannot delete";
  // History belongs to the account; even the admin's list does not show ann's entry.
  EXPECT_TRUE(call("GET", "/api/history", "root").body.Find("history")->items().empty());
}

TEST_F(SearchAPIIT, CancelARunningSearch) {
  auto ctx = base::Context::Background();
  const std::string slowDB = kDB + "_slow";
  // The view holds a search for up to ten seconds: 20 rows at half a second each. Blocks of one
  // row keep each block under ClickHouse's cap on sleeping. sleepEachRow returns 0, so the sum is
  // 0 and the condition lets the events through once the wait is over.
  for (const auto& sql :
       {"CREATE DATABASE IF NOT EXISTS " + slowDB,
        fmt::format("CREATE OR REPLACE VIEW {}.events AS SELECT e.* FROM {}.events AS e WHERE (SELECT "
                    "sum(s) FROM (SELECT sleepEachRow(0.5) AS s FROM numbers(20) SETTINGS max_block_size = 1)) = 0",
                    slowDB, kDB)}) {
    ASSERT_TRUE(client->Exec(ctx, sql)) << sql;
  }
  server::Config cfg;
  cfg.Logger = logx::New(std::make_shared<logx::MemorySink>(), "text");
  cfg.BudgetPerMinute = -1;
  cfg.Client = *client;
  cfg.Database = slowDB;
  routes::Areas areas;
  areas.Accounts->Auth = accounts;
  // A limiter of its own, so the first entry in its status can only be the search started below.
  auto slow_limiter = limits::New(limits::Limits{});
  areas.Search->Limiter = slow_limiter;
  auto slow = routes::New(std::move(cfg), std::move(areas));

  Answer answer;
  // call() returns only when the search is over, so it needs its own thread. The main thread must
  // not read answer before the join.
  std::thread searcher([&] { answer = call("POST", "/api/search", "ann", R"({"query":"index=web"})", slow.get()); });
  std::string id;
  // The id is made by the server, so the test polls the limiter until the search appears; the
  // deadline keeps a search that never starts from hanging the test.
  for (testutil::Deadline d; id.empty() && d.Before();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto st = slow_limiter->Status();
    if (!st.Searches.empty()) id = st.Searches[0].ID;
  }
  ASSERT_FALSE(id.empty());
  // The limiter can list a search before its statement has reached ClickHouse. The pause makes it
  // likely that the cancel hits a statement already running.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Answer del = call("DELETE", "/api/searches/" + id, "root", "", slow.get());
  searcher.join();
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.str("id"), id);
  EXPECT_EQ(answer.status, 409) << json::Encode(answer.body);
  EXPECT_EQ(answer.str("kind"), "cancelled");
  EXPECT_EQ(answer.str("error"), "search cancelled");
  // The limiter's id is also ClickHouse's query id, so the process table shows whether the
  // statement itself was stopped and not just the HTTP request.
  auto p = client->Query(ctx, "SELECT count() FROM system.processes WHERE query_id = " + chsql::Literal(id));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rows[0][0].integer(), 0);
  EXPECT_EQ(slow_limiter->Status().Running, 0);
  (void)client->Exec(ctx, "DROP DATABASE IF EXISTS " + slowDB);
}


// A picker of one remote node that is the stand-in itself.
class OneNode final : public Picker {
 public:
  explicit OneNode(ch::Client c) : c_(std::move(c)) {}
  Replica Pick() override {
    Replica r;
    r.Node = "node-2";
    r.Client = c_;
    r.Search = c_;
    return r;
  }
  bool ReadsShards() override { return false; }
  std::optional<Replica> Find(std::string_view) override { return std::nullopt; }

 private:
  ch::Client c_;
};

TEST_F(SearchAPIIT, PickedNodeAndResolvers) {
  routes::Areas areas;
  areas.Search->Replicas = std::make_shared<OneNode>(*client);
  areas.Search->Bound = std::make_shared<BoundSearches>();
  // Copied out before areas is moved into the server, so the test can still look at the table
  // afterwards.
  auto bound = areas.Search->Bound;
  // The resolver holds this by reference, so it must be declared before the server that calls the
  // resolver and outlive it.
  std::vector<std::string> seen;
  areas.Search->GeoIP = [&seen](std::string_view node, bool shards) -> base::Result<chsql::GeoIPDef> {
    seen.push_back(fmt::format("{} {}", node, shards));
    return base::Fail("no GeoIP here");
  };
  server::Config cfg;
  areas.Accounts->Auth = accounts;
  // Opened on the fixture's directory, which is where auditOf reads, so this server's entries are
  // found too.
  cfg.Audit = std::shared_ptr<auth::Audit>(auth::NewAudit(dir.path()));
  cfg.Logger = logx::New(std::make_shared<logx::MemorySink>(), "text");
  cfg.BudgetPerMinute = -1;
  cfg.Client = *client;
  cfg.Database = std::string(kDB);
  auto picked = routes::New(std::move(cfg), std::move(areas));

  Answer a = call("POST", "/api/search", "ann", R"({"query":"index=web | stats count"})", picked.get());
  ASSERT_EQ(a.status, 200) << json::Encode(a.body);
  auto audits = auditOf("search");
  ASSERT_FALSE(audits.empty());
  EXPECT_EQ(audits.back().Find("details")->Find("node")->AsString(), "node-2");
  const std::string id = audits.back().Find("details")->Find("query_id")->AsString();
  EXPECT_FALSE(bound->Node(id)) << "the entry goes when the search ends";

  a = call("POST", "/api/search", "ann", R"({"query":"index=web | iplocation host"})", picked.get());
  EXPECT_NE(a.str("error").find("no GeoIP here"), std::string::npos) << json::Encode(a.body);
  // Exactly one call, with the picked node's name and its ReadsShards value: the stats search
  // before it did not need the database and did not ask.
  EXPECT_EQ(seen, (std::vector<std::string>{"node-2 false"}));
  // Without a resolver the SQL builder says what is missing.
  a = call("POST", "/api/search", "ann", R"({"query":"index=web | iplocation host"})");
  EXPECT_NE(a.str("error").find("iplocation needs a GeoIP database"), std::string::npos) << json::Encode(a.body);
}

// The search account's profile refuses to scan more: 422 "limit" with the
// limit and the SQL.
// A request's limit cuts the answer only: a stats whose SQL stops early
// still counts every event; past the engine's row cap the search says that
// its answer would be incomplete.
TEST_F(SearchAPIIT, RowLimitCutsOnlyTheAnswer) {
  // Each eval reads the one before, so they nest one level deeper every time. At kMaxLevels the
  // SQL builder stops, and the stats that follows runs in the engine, which the residual list
  // below confirms.
  std::string deep;
  for (int i = 1; i <= chsql::kMaxLevels; ++i) deep += fmt::format(" | eval a{}=a{}+1", i, i - 1);
  Answer a = call("POST", "/api/search", "ann",
                  R"({"query":"index=web)" + deep + R"( | stats count by host","limit":2})");
  ASSERT_EQ(a.status, 200) << json::Encode(a.body);
  EXPECT_FALSE(a.body.Find("limited")->AsBool());
  EXPECT_FALSE(a.body.Find("limited_by"));
  ASSERT_EQ(a.body.Find("rows")->items().size(), 3u);
  // Three hosts with 4 each make all 12 events. Had the limit of 2 gone into the SQL, stats would
  // have had just two events to count.
  for (const auto& row : a.body.Find("rows")->items()) EXPECT_EQ(row.Find("count")->AsInt64(), 4);
  EXPECT_FALSE(a.body.Find("residual")->items().empty());

  // These rows go past the engine's row cap before stats can count them, so the search is refused
  // rather than answered with a count that is too low.
  Answer capped = call("POST", "/api/search", "ann",
                       R"({"query":"| makeresults count=100004)" + deep + R"( | stats count","limit":2})");
  ASSERT_EQ(capped.status, 422) << json::Encode(capped.body);
  EXPECT_EQ(capped.str("kind"), "limit");
  EXPECT_EQ(capped.str("limit"), "rows");
  EXPECT_NE(capped.str("error").find("would be incomplete"), std::string::npos) << json::Encode(capped.body);
}

// The request's limit reaches the SQL only through steps that keep rows as
// they come: past a filter, or a step that reads every row, the answer under
// "limit": 2 is the one pushed whole (replace() with $0 stops the SQL).
TEST_F(SearchAPIIT, StepsReadTheRowsTheyNeed) {
  const std::string stop = R"( | eval x=replace(_raw, \"G\", \"$0\"))";
  struct Case {
    std::string tail, field;
    std::vector<int64_t> want;
  } cases[] = {
      {" | streamstats count AS c | where c > 10 | table c", "c", {11, 12}},
      {" | eventstats count AS n | head 1 | table n", "n", {12}},
      {" | streamstats count AS c | reverse | head 1 | table c", "c", {12}},
      {" | streamstats count AS c | sort - c | head 1 | table c", "c", {12}},
  };
  for (const auto& c : cases) {
    for (bool stopped : {false, true}) {
      const std::string q = "index=web" + (stopped ? stop : std::string()) + c.tail;
      Answer a = call("POST", "/api/search", "ann", R"({"query":")" + q + R"(","limit":2})");
      ASSERT_EQ(a.status, 200) << q << ": " << json::Encode(a.body);
      const json::Value* residual = a.body.Find("residual");
      // Makes sure the two runs really take different paths: steps are left for the engine when
      // the SQL is stopped, and none otherwise.
      EXPECT_EQ(residual != nullptr && !residual->items().empty(), stopped) << q;
      std::vector<int64_t> got;
      for (const auto& row : a.body.Find("rows")->items()) {
        const json::Value* v = row.Find(c.field);
        // Two markers tell failures apart: -1 for a value that is not an integer, -2 for a missing
        // column.
        got.push_back(v ? v->AsInt64().value_or(-1) : -2);
      }
      EXPECT_EQ(got, c.want) << q;
    }
  }
}

// Steps that write what they read, dedup's sortby, list, spath over the
// event's host, first and last past a _time that is no longer one, top of a
// field by itself, spath and values over a column null in every row, stats
// by a multivalue, spath over an input no event has, cidrmatch of none,
// rename from a field no row has, range over no rows, a reset whose
// condition is none, and first and last within a bin of _time or of a
// multivalue: one answer pushed whole and stopped early (replace() with $0
// stops the SQL).
TEST_F(SearchAPIIT, WritersAndOrdersGiveOneAnswer) {
  // Both runs of a case are held to the same expected text, so a difference between the SQL and
  // the engine fails one of them. The tails are placed in JSON as they are and must be escaped
  // already.
  for (const auto& c : OneAnswerCases()) {
    for (bool stopped : {false, true}) {
      const std::string q = "index=web" + (stopped ? kStopTheSQL : std::string()) + c.tail;
      Answer a = call("POST", "/api/search", "ann", R"({"query":")" + q + R"("})");
      ASSERT_EQ(a.status, 200) << q << ": " << json::Encode(a.body);
      std::vector<std::string> got;
      for (const auto& row : a.body.Find("rows")->items()) {
        const json::Value* v = row.Find(c.field);
        // A missing column and a null both become "-", so the two paths may differ in which of
        // them they return. Strings go in without quotes.
        got.push_back(!v || v->is_null() ? "-" : v->is_string() ? v->AsString() : json::Encode(*v));
      }
      EXPECT_EQ(fmt::format("{}", fmt::join(got, " ")), c.want) << q;
    }
  }
}

TEST_F(SearchAPIIT, ScanLimitedProfile) {
  auto ctx = base::Context::Background();
  auto def = ch::Client::Open(std::getenv("ORVANEL_TEST_CLICKHOUSE"), "default");
  ASSERT_TRUE(def);
  const testutil::TestUser made_scan("search_api_scan_");  // with its profile
  const std::string& scan = made_scan.name();
  // The order matters: the user names the profile, and the grant names the user. Three rows is
  // below the twelve events, "throw" turns the overflow into an error instead of a shortened
  // result, and CONST keeps a query from raising the limit.
  for (const std::string& sql :
       {"CREATE SETTINGS PROFILE " + scan + " SETTINGS max_rows_to_read = 3 CONST, read_overflow_mode = 'throw' CONST",
        "CREATE USER " + scan + " IDENTIFIED WITH plaintext_password BY 'pw' SETTINGS PROFILE '" + scan + "'",
        "GRANT SELECT ON *.* TO " + scan}) {
    ASSERT_TRUE(def->Exec(ctx, sql)) << sql;
  }
  routes::Areas areas;
  // Only the search client is limited; the server's main client below keeps its full rights.
  areas.Search->SearchClient = def->As(scan, "pw");
  server::Config cfg;
  areas.Accounts->Auth = accounts;
  cfg.Audit = std::shared_ptr<auth::Audit>(auth::NewAudit(dir.path()));
  cfg.Logger = logx::New(std::make_shared<logx::MemorySink>(), "text");
  cfg.BudgetPerMinute = -1;
  cfg.Client = *client;
  cfg.Database = std::string(kDB);
  auto limited = routes::New(std::move(cfg), std::move(areas));
  Answer a = call("POST", "/api/search", "ann", R"({"query":"index=web"})", limited.get());
  ASSERT_EQ(a.status, 422) << json::Encode(a.body);
  EXPECT_EQ(a.str("kind"), "limit");
  // ClickHouse's refusal comes back as a scan limit and not as a failed query, with the SQL
  // included so the user can see what read too much.
  EXPECT_EQ(a.str("limit"), "scan");
  EXPECT_NE(a.str("sql").find("SELECT"), std::string::npos) << json::Encode(a.body);
}

}  // namespace
}  // namespace orvanel::search::api
