#include "internal/jobs/api/api.h"
#include "internal/search/api/one_answer_test.h"

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <absl/time/clock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/auth/api/api.h"
#include "internal/auth/records/audit.h"
#include "internal/auth/store.h"
#include "internal/chsql/builder.h"
#include "internal/jobs/api/internal.h"
#include "internal/routes/routes.h"
#include "internal/routes/standin_test.h"
#include "internal/schema/events.h"
#include "internal/server/server.h"
#include "internal/server/testutil_test.h"
#include "internal/state/clickhouse.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

namespace orvanel::jobs::api {
namespace {

using namespace std::chrono_literals;
using server::testing::MemoryWriter;

// A cell's text carries no CSV quoting: "a,b" stays a,b here, and the quotes are added when
// writeCSV puts the record together. Null becomes the empty text, 1e21 is written out in full
// digits rather than with an exponent, and arrays and objects keep their JSON text.
TEST(CSV, Cells) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {"null", ""},
      {R"("a,b")", "a,b"},
      {"12", "12"},
      {"-9223372036854775807", "-9223372036854775807"},
      {"true", "true"},
      {"0.000001", "0.000001"},
      {"1e21", "1000000000000000000000"},
      {"1.5", "1.5"},
      {"[1,\"x\"]", "[1,\"x\"]"},
      {R"({"a":1})", R"({"a":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(csvCell(*json::Parse(c.json)), c.want) << c.json;
}

// Pins the bytes of a record: lines end in CR LF, a quote inside a cell is doubled, and a cell is
// quoted for a comma, a quote, a line break, a leading space or the lone text \. as well. Inside a
// quoted cell a line feed becomes CR LF and a bare carriage return is dropped, so "line\nbreak\r"
// comes out as line, CR LF, break. The last row has no "a" and gives an empty cell, the same as an
// empty text does.
TEST(CSV, RecordForm) {
  MemoryWriter w;
  std::vector<json::Value> rows = {
      *json::Parse(R"({"a":"x,y","b":"say \"hi\""})"),
      *json::Parse(R"({"a":"line\nbreak\r","b":" lead"})"),
      *json::Parse(R"({"a":"\\.","b":""})"),
      *json::Parse(R"({"b":3})"),
  };
  writeCSV(w, {"a", "b"}, rows);
  EXPECT_EQ(w.body,
            "a,b\r\n"
            "\"x,y\",\"say \"\"hi\"\"\"\r\n"
            "\"line\r\nbreak\",\" lead\"\r\n"
            "\"\\.\",\r\n"
            ",3\r\n");
}

// Text that reads as a number counts as one, from ClickHouse ("42") and from JSON ("8") alike.
// What has no number in it, such as "x", null or an array, gives 0 and no error, so a caller
// cannot tell it from a real 0.
TEST(Num, Values) {
  EXPECT_EQ(num(ch::Value(int64_t{7})), 7);
  EXPECT_EQ(num(ch::Value(1.5)), 1.5);
  EXPECT_EQ(num(ch::Value("42")), 42);
  EXPECT_EQ(num(ch::Value("x")), 0);
  EXPECT_EQ(num(ch::Value(nullptr)), 0);
  EXPECT_EQ(num(*json::Parse("3.25")), 3.25);
  EXPECT_EQ(num(*json::Parse("\"8\"")), 8);
  EXPECT_EQ(num(*json::Parse("[1]")), 0);
}

TEST(Views, QueuedCancelledAndShared) {
  Deps d;
  d.Search = std::make_shared<search::api::Deps>();
  // The area gets empty search deps and no server, so the views below come from the snapshot
  // alone.
  Area a(std::move(d));
  SearchRequest req{.Query = "index=web", .Earliest = "-1h", .Latest = "now", .Limit = 10, .TZ = "Europe/Berlin"};
  Snapshot s;
  s.ID = "0123456789abcdef";
  s.State = kQueued;
  // The snapshot holds its request as a std::any, so the view can show the query, range and zone
  // only when the stored type is exactly SearchRequest.
  s.Request = std::make_shared<const std::any>(req);
  s.TTL = 600s;
  s.Created = absl::Now();
  s.QueueAhead = 3;
  std::string v = *json::Marshal(a.jobView(s));
  EXPECT_NE(v.find(R"("queue_ahead":3)"), std::string::npos) << v;
  EXPECT_NE(v.find(R"("tz":"Europe/Berlin")"), std::string::npos) << v;
  // The names are searched with their quotes on, so "result" does not match "results" or
  // "result_expired". These fields are omitted while empty, and a queued job has none of them yet.
  for (const char* absent : {"started", "finished", "expires", "result", "error"}) {
    EXPECT_EQ(v.find(std::string("\"") + absent + "\""), std::string::npos) << absent;
  }

  // Started stays unset, which makes this a job cancelled while it was still queued: the view must
  // show an end and an expiry but no start.
  s.State = kCancelled;
  s.Finished = s.Created;
  s.Expires = s.Created + absl::Minutes(10);
  s.Err = base::Error(search::ErrCancelled);
  JobView cv = a.jobView(s);
  ASSERT_TRUE(cv.Error);
  EXPECT_EQ(cv.Error->Status, 400);
  EXPECT_EQ(cv.Error->Kind, "plan");
  EXPECT_EQ(cv.Error->Error, "cancelled");
  EXPECT_TRUE(cv.Finished && cv.Expires && !cv.Started);

  // The job itself would expire ten minutes after its creation and the share ends after an hour,
  // so applying the share has to move the view's expiry to the share's end. Asked two hours on,
  // activeOrNil gives none, and applying none must leave the view's JSON exactly as it was.
  jobShare share{.By = "ann", .At = absl::Now(), .Until = absl::Now() + absl::Hours(1)};
  applyShare(cv, share.activeOrNil(absl::Now()));
  EXPECT_TRUE(cv.Shared);
  EXPECT_EQ(*cv.Expires, *cv.SharedUntil);
  EXPECT_FALSE(share.activeOrNil(absl::Now() + absl::Hours(2)));
  JobView plain = a.jobView(s);
  applyShare(plain, std::nullopt);
  EXPECT_EQ(*json::Marshal(plain), *json::Marshal(a.jobView(s)));

  // A kept error is served as it was first.
  JobError first{.Status = 422, .Kind = "limit", .Error = "too much", .Detail = *json::Parse(R"({"limit":"scan"})")};
  // The error goes from JobError to base::Error and back. Comparing the JSON covers the optional
  // detail along with status, kind and text.
  JobError again = jobError(makeKeptError(first));
  EXPECT_EQ(*json::Marshal(again), *json::Marshal(first));
}

// The result was computed over index web, and the right to see it is checked against the reader's
// access at the time of reading. With access moved to db, both the summary and the results path
// disappear, while the state still says done, so the owner can see that the job ended.
TEST(Views, NarrowedAccessHidesResult) {
  Deps d;
  d.Search = std::make_shared<search::api::Deps>();
  Area a(std::move(d));
  SearchResponse resp;
  resp.Count = 1;
  resp.Indexes = {"web"};
  Snapshot s;
  s.ID = "0123456789abcdef";
  s.State = kDone;
  s.Request = std::make_shared<const std::any>(SearchRequest{.Query = "index=web"});
  s.Result = std::make_shared<const std::any>(resp);
  server::principal p;
  p.Access.Indexes = {"web"};
  EXPECT_TRUE(a.jobViewFor(&p, s).Result);
  p.Access.Indexes = {"db"};
  JobView v = a.jobViewFor(&p, s);
  EXPECT_FALSE(v.Result);
  EXPECT_TRUE(v.Results.empty());
  EXPECT_EQ(v.State, "done");
}

// Walks one token through its settings: an index list alone takes shared results away, and
// SharedResults gives them back. A token whose two fields are untouched may read, yet one with the
// list cleared and SharedResults set to false may not, so the untouched state must stay distinct
// from those values set by hand.
TEST(ReadsShared, Tokens) {
  server::principal session;
  session.Via = "session";
  EXPECT_TRUE(readsShared(&session));
  server::principal tok;
  tok.Via = "token";
  EXPECT_TRUE(readsShared(&tok));
  tok.Token.Indexes = {"web"};
  EXPECT_FALSE(readsShared(&tok));
  tok.Token.SharedResults = true;
  EXPECT_TRUE(readsShared(&tok));
  tok.Token.Indexes.clear();
  tok.Token.SharedResults = false;
  EXPECT_FALSE(readsShared(&tok));
}

// The operations and schema names below are compared with the document, not with the router, so a
// new operation needs its own row here to be covered. The operation ids are part of the check:
// renaming one in the document fails the test even when path and method still match.
TEST(OpenAPI, EveryRouteOfTheTable) {
  std::string_view doc = openAPIDocument();
  auto v = json::Parse(doc);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Find("openapi")->AsString(), "3.1.0");
  EXPECT_EQ(v->Find("info")->Find("title")->AsString(), "Orvanel API");
  struct Op {
    std::string path, method, id;
  } ops[] = {
      {"/api/v1", "get", "apiIndex"},
      {"/api/v1/openapi.json", "get", "openapi"},
      {"/api/v1/jobs", "post", "createJob"},
      {"/api/v1/jobs", "get", "listJobs"},
      {"/api/v1/jobs/{id}", "get", "getJob"},
      {"/api/v1/jobs/{id}", "delete", "deleteJob"},
      {"/api/v1/jobs/{id}/share", "post", "shareJob"},
      {"/api/v1/jobs/{id}/share", "delete", "unshareJob"},
      {"/api/v1/jobs/{id}/search", "post", "searchJobResult"},
      {"/api/v1/jobs/{id}/results", "get", "getJobResults"},
      {"/api/search", "post", "search"},
      {"/api/searches", "get", "listSearches"},
      {"/api/searches/{id}", "delete", "cancelSearch"},
      {"/api/auth/me", "get", "me"},
      {"/api/tokens", "get", "listTokens"},
      {"/api/tokens", "post", "createToken"},
      {"/api/tokens/{id}", "delete", "revokeToken"},
  };
  for (const auto& op : ops) {
    const json::Value* p = v->Find("paths")->Find(op.path);
    ASSERT_TRUE(p) << op.path;
    const json::Value* m = p->Find(op.method);
    ASSERT_TRUE(m) << op.path << " " << op.method;
    EXPECT_EQ(m->Find("operationId")->AsString(), op.id);
  }
  for (const char* s : {"State", "JobRequest", "JobEnvelope", "Job", "Progress", "JobError", "ResultSummary",
                        "JobSearchRequest", "SearchResult", "JobResults", "Error", "BusyError", "Access",
                        "TokenRequest", "Token", "SearchRequest", "SearchAnswer", "RunningSearches"}) {
    EXPECT_TRUE(v->Find("components")->Find("schemas")->Find(s)) << s;
  }
}

// One response as a test sees it. For an answer that is not a single JSON value, such as CSV or
// several NDJSON lines, body stays null and raw is the part to look at.
struct Answer {
  int status = 0;
  json::Value body;
  server::Headers header;
  std::string raw;
  // A missing key and a value that is not a string both read as "", so comparing with "" shows
  // that no text is there, not which of the two is the case.
  std::string str(std::string_view key) const {
    const json::Value* v = body.Find(key);
    return v && v->is_string() ? v->AsString() : "";
  }
  // Dereferences the lookup without a check, so the answer must be one that carries "job". That is
  // why tests assert the status, and print raw, before they call it.
  const json::Value& job() const { return *body.Find("job"); }
};

// Made once when the program starts, so the tests of this process share one database name; the
// longer names built from it ("_other", "_meta", "_bare") stay apart from those of other runs in
// the same way.
const std::string kDB = testutil::UniqueName("jobs_api_it_");
constexpr std::string_view kPassword = "correct-horse-battery-9";

// A kept store that never meets the shared metadata database, which other
// suites on the stand-in make and fill while these tests run: its tables are
// in the test's own database.
struct ownStore : jobStore {
  // The name set here belongs to a database that these tests do not create, so ready() settles on
  // the client's own database. KeptTablesFollowTheMetadataDatabaseOnlyWhenNamed checks that
  // fallback with its "bare" case.
  explicit ownStore(ch::Client c) : jobStore(std::move(c), nullptr) { metaDatabase = "orvanel_jobs_api_no_meta"; }
};

// Gives each test a filled events table, three accounts and a server called in process. Two users
// and one admin are enough to tell an owner, a stranger and a reader of every account's jobs
// apart.
class JobsAPIIT : public routes::testing::StandinTest {
 protected:
  JobsAPIIT() : StandinTest(kDB, "orvanel-jobs-api") {}
  // The event at step i is 10 * (i + 1) minutes old, so the twelve reach from 10 minutes to 2
  // hours back, and i % 3 spreads them over h0, h1 and h2 with four each. Later expectations rest
  // on this: 12 events in index web, 3 rows of a count by host, 4 events for one host.
  void SetUp() override {
    OpenStandin();
    // A skip or a fatal failure inside OpenStandin leaves that function only, so SetUp has to look
    // for it and return. Going on would use a client and accounts that may not have been made.
    if (IsSkipped() || HasFatalFailure()) return;
    auto ctx = base::Context::Background();
    std::vector<std::string> rows;
    base::Time now = absl::Now();
    for (int i = 0; i < 12; ++i) {
      std::string t = absl::FormatTime("%Y-%m-%d %H:%M:%E3S", now - absl::Minutes(10 * (i + 1)), absl::UTCTimeZone());
      rows.push_back(fmt::format(
          R"({{"_time":"{}","_indextime":"{}","index":"web","host":"h{}","source":"s","sourcetype":"access",)"
          R"("_raw":"GET /x status=200, ok","fields":{{"status":200}}}})",
          t, t, i % 3));
    }
    ASSERT_TRUE(client->Insert(ctx, chsql::Quote(kDB) + ".`events`", rows));

    srv = makeServer();
    // Creating the accounts after the server works because makeServer hands it the same accounts
    // object, not a copy of what was in it.
    for (auto [name, role] : {std::pair{"ann", "user"}, {"bob", "user"}, {"root", "admin"}}) {
      ASSERT_TRUE(accounts->CreateUser(name, "", role, std::string(kPassword), false));
    }
  }

  // The kept jobs' tables go to the client's database: the test's own.
  ch::Client keptClient() {
    // The user is applied only when one is set in the environment; otherwise the client stays as
    // the address alone opened it.
    auto own = ch::Client::Open(routes::testing::Env("ORVANEL_TEST_CLICKHOUSE"), kDB);
    std::string user = routes::testing::Env("ORVANEL_TEST_CLICKHOUSE_USER");
    return user.empty() ? *own : own->As(user, routes::testing::Env("ORVANEL_TEST_CLICKHOUSE_PASSWORD"));
  }

  // Builds a server with a new limiter and its own job manager over the same accounts, log sink
  // and database, so a test may call it again to act out a restart. Slots taken through holdSlots
  // before such a call belong to the old limiter and hold nothing back on the new server.
  std::unique_ptr<server::Server> makeServer(std::shared_ptr<KeptStore> kept = nullptr) {
    server::Config cfg = RouteConfig(logs);
    cfg.KeepJobs = keep;
    cfg.Client = keptClient();
    cfg.Version = "9.9.9-test";
    routes::Areas areas;
    areas.Accounts->Auth = accounts;
    limiter = limits::New(limits::Limits{});
    areas.Search->Limiter = limiter;
    // A store passed in wins over the default one. With neither a store nor keep, Kept stays null
    // and jobs live in memory only, which is what the plain JobsAPIIT tests run on.
    if (keep && !kept) kept = std::make_shared<ownStore>(*cfg.Client);
    areas.Jobs->Kept = std::move(kept);
    return routes::New(std::move(cfg), std::move(areas));
  }

  // Runs the handler on the calling thread with no socket, so a request with wait_s or wait blocks
  // here until the server answers it. An empty who is the way to send a request that the server
  // turns away with 401.
  Answer call(const std::string& method, const std::string& target, const std::string& who, std::string body = "") {
    MemoryWriter w;
    server::Request r = Signed(method, target, who, "search", std::move(body));
    srv->ServeHTTP(w, r);
    Answer a{w.status, {}, w.header, w.body};
    if (auto v = json::Parse(w.body)) a.body = *v;
    return a;
  }

  // Holds every slot of the account, so its jobs stay queued.
  std::vector<std::shared_ptr<limits::Slot>> holdSlots(const std::string& user, int n) {
    // Returns fewer than n slots when the limiter refuses one, without failing the test. The tests
    // ask for 3, which under the default limits leaves the account's next job queued. The caller
    // keeps the vector and releases the slots when the jobs should run.
    std::vector<std::shared_ptr<limits::Slot>> out;
    for (int i = 0; i < n; ++i) {
      auto s = limiter->TryAcquire(nullptr, {.ID = user + "-held" + std::to_string(i), .User = user});
      if (s) out.push_back(*s);
    }
    return out;
  }

  // Read by makeServer during SetUp, so a derived fixture has to set it in its constructor;
  // setting it in a test body would reach only servers made after that.
  bool keep = false;
  // One sink serves the servers a test makes one after the other, so what a server logged can
  // still be read once it is gone.
  std::shared_ptr<logx::MemorySink> logs = std::make_shared<logx::MemorySink>();
  std::shared_ptr<limits::Limiter> limiter;
  std::unique_ptr<server::Server> srv;
};

// Follows one job from submission to deletion. With wait_s the POST holds its answer until the job
// has ended and gives 200; QueuedJob shows the 202 of a job that has not.
TEST_F(JobsAPIIT, CreateWaitAndRead) {
  Answer a = call("POST", "/api/v1/jobs", "ann", R"({"query":"index=web | head 5","wait_s":120})");
  ASSERT_EQ(a.status, 200) << a.raw;
  std::string id = a.job().Find("id")->AsString();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(a.header.Get("Location"), "/api/v1/jobs/" + id);
  EXPECT_EQ(a.job().Find("state")->AsString(), "done");
  EXPECT_EQ(a.job().Find("result")->Find("count")->AsInt64(), 5);
  EXPECT_EQ(a.job().Find("results")->AsString(), "/api/v1/jobs/" + id + "/results");
  EXPECT_EQ(auditOf("job.create").size(), 1u);
  auto searches = auditOf("search");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].Find("details")->Find("job")->AsString(), id);

  // Asking for ten rows from offset 3 of five gives the two that are left. "count" tells the rows
  // on this page, while "total" stays the size of the whole result.
  Answer page = call("GET", "/api/v1/jobs/" + id + "/results?offset=3&count=10", "ann");
  ASSERT_EQ(page.status, 200) << page.raw;
  EXPECT_EQ(page.body.Find("offset")->AsInt64(), 3);
  EXPECT_EQ(page.body.Find("total")->AsInt64(), 5);
  EXPECT_EQ(page.body.Find("count")->AsInt64(), 2);
  EXPECT_EQ(page.body.Find("rows")->items().size(), 2u);
  EXPECT_FALSE(page.str("sql").empty());

  struct Bounds {
    std::string query;
    int64_t offset, count;
  } bounds[] = {{"offset=99", 5, 0}, {"offset=-3", 0, 5}, {"count=0", 0, 5}, {"count=x&offset=1", 1, 4}};
  // Bad bounds are bent, not refused. An offset of 99 is cut to the total of 5 and gives no rows,
  // -3 becomes 0, and a count of 0 or "x" counts as not given, so offset=1 then yields the
  // remaining four.
  for (const auto& b : bounds) {
    Answer p = call("GET", "/api/v1/jobs/" + id + "/results?" + b.query, "ann");
    EXPECT_EQ(p.body.Find("offset")->AsInt64(), b.offset) << b.query;
    EXPECT_EQ(p.body.Find("count")->AsInt64(), b.count) << b.query;
  }
  // The value 0 does not switch brief off: its presence in the query is enough to drop the SQL and
  // the stages from the answer.
  Answer brief = call("GET", "/api/v1/jobs/" + id + "/results?brief=0", "ann");
  EXPECT_EQ(brief.str("sql"), "");
  EXPECT_FALSE(brief.body.Find("stages"));
  // An unknown format is answered as JSON, not with an error.
  Answer xml = call("GET", "/api/v1/jobs/" + id + "/results?format=xml", "ann");
  EXPECT_EQ(xml.body.Find("total")->AsInt64(), 5);

  Answer csv = call("GET", "/api/v1/jobs/" + id + "/results?format=csv", "ann");
  EXPECT_EQ(csv.header.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header.Get("Content-Disposition"), "attachment; filename=\"" + id + ".csv\"");
  // Six line ends are the header and five records. The raw text holds a comma, so it has to appear
  // in quotes.
  EXPECT_EQ(std::count(csv.raw.begin(), csv.raw.end(), '\n'), 6) << csv.raw;
  EXPECT_NE(csv.raw.find("\"GET /x status=200, ok\""), std::string::npos) << csv.raw;
  Answer csvPage = call("GET", "/api/v1/jobs/" + id + "/results?format=csv&offset=", "ann");
  EXPECT_EQ(std::count(csvPage.raw.begin(), csvPage.raw.end(), '\n'), 6);
  Answer nd = call("GET", "/api/v1/jobs/" + id + "/results?format=ndjson", "ann");
  EXPECT_EQ(nd.header.Get("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(std::count(nd.raw.begin(), nd.raw.end(), '\n'), 5);
  EXPECT_TRUE(json::Parse(nd.raw.substr(0, nd.raw.find('\n'))));

  // Another account neither sees nor reads it.
  EXPECT_EQ(call("GET", "/api/v1/jobs/" + id, "bob").status, 404);
  EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/results", "bob").str("error"), "no such job");
  EXPECT_EQ(call("DELETE", "/api/v1/jobs/" + id, "bob").status, 404);
  EXPECT_TRUE(call("GET", "/api/v1/jobs", "bob").body.Find("jobs")->items().empty());
  // An admin sees other accounts' jobs in the list. The "kept" beside the list is a number of
  // jobs, 1 here although this fixture has no ClickHouse store; it is not the "kept" flag that a
  // stored job's view carries.
  Answer all = call("GET", "/api/v1/jobs", "root");
  EXPECT_EQ(all.body.Find("jobs")->items().size(), 1u);
  EXPECT_EQ(all.body.Find("kept")->AsInt64(), 1);

  Answer del = call("DELETE", "/api/v1/jobs/" + id, "ann");
  EXPECT_EQ(del.status, 200);
  // Deleting a finished job is no cancellation: the state stays "done" and the audit says
  // job.delete. A queued job that is deleted ends as "cancelled" and is audited as job.cancel.
  EXPECT_EQ(del.str("was"), "done");
  EXPECT_EQ(del.str("state"), "done");
  EXPECT_EQ(auditOf("job.delete").size(), 1u);
  EXPECT_EQ(call("GET", "/api/v1/jobs/" + id, "ann").status, 404);
}

// With the account's slots taken from outside, the job cannot start, which makes the queued state
// last as long as the test needs it.
TEST_F(JobsAPIIT, QueuedJob) {
  auto held = holdSlots("ann", 3);
  Answer a = call("POST", "/api/v1/jobs", "ann", R"({"query":"index=web"})");
  ASSERT_EQ(a.status, 202) << a.raw;
  std::string id = a.job().Find("id")->AsString();
  EXPECT_EQ(a.job().Find("state")->AsString(), "queued");
  Answer res = call("GET", "/api/v1/jobs/" + id + "/results", "ann");
  // Results asked for too early give 409 with the job's state as the kind, and the job's view
  // comes along so that a client can go on polling from this answer.
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.str("kind"), "queued");
  EXPECT_EQ(res.str("error"), "the job is queued; its results are not ready");
  EXPECT_EQ(res.job().Find("id")->AsString(), id);
  auto start = std::chrono::steady_clock::now();
  // The wait runs out with the job still queued, and the answer is then the plain view, not an
  // error. The bound of 900 ms leaves room for timers that end slightly before the full second.
  Answer waited = call("GET", "/api/v1/jobs/" + id + "?wait=1", "ann");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(waited.job().Find("state")->AsString(), "queued");

  Answer del = call("DELETE", "/api/v1/jobs/" + id, "ann");
  EXPECT_EQ(del.str("state"), "cancelled");
  EXPECT_EQ(del.str("was"), "queued");
  EXPECT_EQ(auditOf("job.cancel").size(), 1u);

  // A job that gets its slot later runs to the end.
  Answer b = call("POST", "/api/v1/jobs", "ann", R"({"query":"index=web"})");
  // Submitted while the slots are still held, so it starts out queued. Releasing them has to wake
  // it without any further request, and the wait of up to 10 s then sees it end with all 12
  // events.
  std::string bid = b.job().Find("id")->AsString();
  for (auto& s : held) s->Release();
  Answer done = call("GET", "/api/v1/jobs/" + bid + "?wait=10", "ann");
  EXPECT_EQ(done.job().Find("state")->AsString(), "done") << done.raw;
  EXPECT_EQ(done.job().Find("result")->Find("count")->AsInt64(), 12);
}

// Requests waiting on their jobs leave the worker pool to others: with 32
// waits of 30 s on 16 workers the liveness probe answers at once.
TEST_F(JobsAPIIT, WaitsLeaveTheWorkersFree) {
  auto held = holdSlots("ann", 3);
  auto token = accounts->CreateTokenWith("ann", {.Name = "waits", .Scope = "search"});
  ASSERT_TRUE(token);
  // Has to be set before Serve runs. With 16 workers and 32 waits, waits that each held a worker
  // would fill the pool twice over.
  srv->workers = 16;
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  auto l = server::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string addr = l->Addr();
  // Serve takes the listener by move, which is why the lambda is mutable and the address was read
  // beforehand.
  auto served = std::async(std::launch::async, [&, l = std::move(*l)]() mutable {
    return srv->Serve(ctx, std::move(l), "", "");
  });
  constexpr int kWaits = 32;
  std::vector<int> fds;
  std::string body = R"({"query":"index=web","wait_s":30})";
  for (int i = 0; i < kWaits; ++i) {
    int fd = server::testing::Dial(addr);
    ASSERT_GE(fd, 0);
    // The request is sent and its answer left unread, because it comes only when the job ends or
    // the 30 s are over. Reading it here would make the waits run one after the other.
    server::testing::SendAll(fd, "POST /api/v1/jobs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token->Secret +
                                     "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\n\r\n" + body);
    fds.push_back(fd);
  }
  size_t queued = 0;
  // call() goes straight to the handler and not through the listener, so this count works even
  // while the pool is full. The probe must not be sent before all 32 jobs are queued, or it could
  // slip in ahead of the waits.
  for (testutil::Deadline d; queued < kWaits && d.Before();) {
    std::this_thread::sleep_for(10ms);
    queued = call("GET", "/api/v1/jobs", "ann").body.Find("jobs")->items().size();
  }
  ASSERT_EQ(queued, size_t{kWaits});
  auto start = std::chrono::steady_clock::now();
  auto health = server::testing::Get(addr, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  // Answered while every wait still waits: waits that held the workers
  // would have let /healthz through only once one of them ended.
  EXPECT_EQ(server::testing::Answered(fds), 0) << "a wait answered before /healthz: the waits held the workers";
  // Deleting the jobs ends the waits.
  Answer list = call("GET", "/api/v1/jobs", "ann");
  for (const auto& j : list.body.Find("jobs")->items()) {
    EXPECT_EQ(call("DELETE", "/api/v1/jobs/" + j.Find("id")->AsString(), "ann").status, 200);
  }
  for (int fd : fds) {
    auto r = server::testing::ReadResponse(fd);
    EXPECT_TRUE(r.ok);
    ::close(fd);
  }
  // Staying under 20 s shows that the deletions ended the waits, since left alone they would have
  // lasted 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  cancel();
  EXPECT_TRUE(served.get());
}

// A reused job answers with its old id, a "reused" mark and the Location of the first one, and is
// audited as job.reuse. The refused bodies after it share one message, so a client learns the
// whole range rule whichever value was wrong.
TEST_F(JobsAPIIT, ReuseAndBadInput) {
  Answer first = call("POST", "/api/v1/jobs", "ann", R"({"query":"index=web | stats count by host","wait_s":120})");
  ASSERT_EQ(first.status, 200) << first.raw;
  std::string id = first.job().Find("id")->AsString();
  // Reuse compares the search, not the field summary; tokens of the same account without index lists agree.
  Answer again = call("POST", "/api/v1/jobs", "ann",
                      R"({"query":"index=web | stats count by host","reuse_s":60,"fields":true})");
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_TRUE(again.body.Find("reused")->AsBool());
  EXPECT_EQ(again.job().Find("id")->AsString(), id);
  EXPECT_EQ(again.header.Get("Location"), "/api/v1/jobs/" + id);
  ASSERT_EQ(auditOf("job.reuse").size(), 1u);
  Answer other = call("POST", "/api/v1/jobs", "ann",
                      R"({"query":"index=web | stats count by host","reuse_s":900,"latest":"-1m"})");
  // A different latest makes it a different search, so a new job is created and "reused" is left
  // out rather than sent as false. No ttl_s was asked for, and the job's time to live comes out as
  // the 900 s of reuse_s.
  EXPECT_FALSE(other.body.Find("reused"));
  EXPECT_EQ(other.job().Find("ttl_s")->AsInt64(), 900);

  std::string msg = "ttl_s and wait_s must not be negative, and reuse_s is 0 to 3600";
  for (std::string body : {R"({"query":"x","reuse_s":3601})", R"({"query":"x","reuse_s":-1})",
                           R"({"query":"x","ttl_s":-1})", R"({"query":"x","wait_s":-1})"}) {
    Answer bad = call("POST", "/api/v1/jobs", "ann", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.str("error"), msg) << body;
    EXPECT_EQ(bad.str("kind"), "invalid");
  }
  EXPECT_EQ(call("POST", "/api/v1/jobs", "ann", R"({"query":"  "})").str("error"), "query is empty");
  Answer notjson = call("POST", "/api/v1/jobs", "ann", "{");
  EXPECT_EQ(notjson.status, 400);
  EXPECT_TRUE(notjson.str("error").starts_with("bad request body: "));
  // The query alone is 1,048,576 characters long, so with the JSON around it the body is a little
  // over 1 MiB and is refused with 400.
  std::string big = R"({"query":")" + std::string(1 << 20, 'x') + R"("})";
  EXPECT_EQ(call("POST", "/api/v1/jobs", "ann", big).status, 400);
  // Other methods are told which ones the path takes.
  for (std::string method : {"PUT", "PATCH", "TRACE", "OPTIONS"}) {
    Answer wrong = call(method, "/api/v1/jobs", "ann");
    EXPECT_EQ(wrong.status, 405) << method;
    EXPECT_EQ(wrong.header.Get("Allow"), "GET, POST") << method;
  }
  // A job's own path allows other methods than the collection. The GET at the end shows that the
  // refused PUT left the job in place.
  Answer put = call("PUT", "/api/v1/jobs/" + id, "ann");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header.Get("Allow"), "GET, DELETE");
  EXPECT_EQ(call("GET", "/api/v1/jobs/" + id, "ann").status, 200);
}

// The POST itself succeeds with 200, because the job was created and ran; the parse error is found
// inside the job. Asking for its results then replays that error with its own status of 400, along
// with the job's view.
TEST_F(JobsAPIIT, FailedJobCarriesItsError) {
  Answer a = call("POST", "/api/v1/jobs", "ann", R"({"query":"index=web | stats count by","wait_s":120})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.job().Find("state")->AsString(), "failed");
  EXPECT_EQ(a.job().Find("error")->Find("kind")->AsString(), "parse");
  EXPECT_EQ(a.job().Find("error")->Find("status")->AsInt64(), 400);
  EXPECT_TRUE(a.job().Find("error")->Find("detail")->Find("pos"));
  Answer res = call("GET", "/api/v1/jobs/" + a.job().Find("id")->AsString() + "/results", "ann");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.str("kind"), "parse");
  EXPECT_TRUE(res.body.Find("job"));
}

// A job's limit cuts the answer only, as a search's does: a stats whose SQL
// stops early counts every event; past the row cap the job fails saying
// that its answer would be incomplete.
TEST_F(JobsAPIIT, RowLimitCutsOnlyTheAnswer) {
  // Each eval reads the field of the one before it (a1=a0+1, a2=a1+1 and so on), so the steps
  // cannot be merged. Going on for kMaxLevels steps makes the SQL stop early and leaves the stats
  // to run over rows in the server.
  std::string deep;
  for (int i = 1; i <= chsql::kMaxLevels; ++i) deep += fmt::format(" | eval a{}=a{}+1", i, i - 1);
  Answer a = call("POST", "/api/v1/jobs", "ann",
                  R"({"query":"index=web)" + deep + R"( | stats count by host","limit":2,"wait_s":120})");
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(a.job().Find("state")->AsString(), "done") << a.raw;
  Answer page = call("GET", "/api/v1/jobs/" + a.job().Find("id")->AsString() + "/results", "ann");
  ASSERT_EQ(page.status, 200) << page.raw;
  // The limit of 2 must not reach the events the stats reads: three hosts with a count of 4 add up
  // to the 12 stored events. Cut before the stats, the counts could add up to 2 at most.
  ASSERT_EQ(page.body.Find("rows")->items().size(), 3u) << page.raw;
  for (const auto& row : page.body.Find("rows")->items()) EXPECT_EQ(row.Find("count")->AsInt64(), 4) << page.raw;

  // The 100004 generated rows pass the row cap before the stats has seen them all. The job must
  // fail with 422 and kind "limit" instead of giving a count that is too low.
  Answer capped = call("POST", "/api/v1/jobs", "ann",
                       R"({"query":"| makeresults count=100004)" + deep + R"( | stats count","limit":2,"wait_s":120})");
  ASSERT_EQ(capped.status, 200) << capped.raw;
  EXPECT_EQ(capped.job().Find("state")->AsString(), "failed");
  EXPECT_EQ(capped.job().Find("error")->Find("kind")->AsString(), "limit") << capped.raw;
  EXPECT_EQ(capped.job().Find("error")->Find("status")->AsInt64(), 422);
  EXPECT_NE(capped.raw.find("would be incomplete"), std::string::npos) << capped.raw;
}

// A job answers as the search pushed whole when the SQL stops early before
// a filter or a step that reads every row: its limit reaches the SQL only
// through steps that keep rows as they come.
TEST_F(JobsAPIIT, StepsReadTheRowsTheyNeed) {
  // The inner quotes carry backslashes because this text is pasted into a JSON request body; the
  // search itself sees plain quotes. Adding this step makes the SQL stop, so both ways of running
  // a case can be held against the same numbers.
  const std::string stop = R"( | eval x=replace(_raw, \"G\", \"$0\"))";
  struct Case {
    std::string tail, field;
    std::vector<int64_t> want;
  } cases[] = {
      {" | streamstats count AS c | where c > 10 | table c", "c", {11, 12}},
      {" | eventstats count AS n | head 1 | table n", "n", {12}},
  };
  // Both cases break if the limit of 2 cuts the input. Over two rows the running count would not
  // get past 10, where 12 events give 11 and 12, and eventstats would count 2 in place of 12.
  for (const auto& c : cases) {
    for (bool stopped : {false, true}) {
      const std::string q = "index=web" + (stopped ? stop : std::string()) + c.tail;
      Answer a = call("POST", "/api/v1/jobs", "ann", R"({"query":")" + q + R"(","limit":2,"wait_s":120})");
      ASSERT_EQ(a.status, 200) << a.raw;
      ASSERT_EQ(a.job().Find("state")->AsString(), "done") << a.raw;
      Answer page = call("GET", "/api/v1/jobs/" + a.job().Find("id")->AsString() + "/results", "ann");
      ASSERT_EQ(page.status, 200) << page.raw;
      std::vector<int64_t> got;
      for (const auto& row : page.body.Find("rows")->items()) {
        const json::Value* v = row.Find(c.field);
        got.push_back(v ? v->AsInt64().value_or(-1) : -2);
      }
      EXPECT_EQ(got, c.want) << q << ": " << page.raw;
    }
  }
}

// A job answers as the search pushed whole for steps that write what they
// read, dedup's sortby, list, spath over the event's host, first and last
// past a _time that is no longer one, and the forms of the search API's
// table after them (a reset whose condition is none, first and last within
// a bin of _time or of a multivalue among them).
TEST_F(JobsAPIIT, WritersAndOrdersGiveOneAnswer) {
  using search::api::kStopTheSQL;
  // The cases come from the search API's own tests, so a case added there is checked for jobs too.
  // Each runs once with the SQL doing what it can and once with it stopped, and both must give the
  // same text.
  for (const auto& c : search::api::OneAnswerCases()) {
    for (bool stopped : {false, true}) {
      const std::string q = "index=web" + (stopped ? kStopTheSQL : std::string()) + c.tail;
      Answer a = call("POST", "/api/v1/jobs", "ann", R"({"query":")" + q + R"(","wait_s":120})");
      ASSERT_EQ(a.status, 200) << a.raw;
      ASSERT_EQ(a.job().Find("state")->AsString(), "done") << a.raw;
      Answer page = call("GET", "/api/v1/jobs/" + a.job().Find("id")->AsString() + "/results", "ann");
      ASSERT_EQ(page.status, 200) << page.raw;
      std::vector<std::string> got;
      for (const auto& row : page.body.Find("rows")->items()) {
        const json::Value* v = row.Find(c.field);
        // A null and a missing field both show as "-", and the values are joined with spaces to
        // match the form of c.want. Row order is therefore part of the comparison.
        got.push_back(!v || v->is_null() ? "-" : v->is_string() ? v->AsString() : json::Encode(*v));
      }
      EXPECT_EQ(fmt::format("{}", fmt::join(got, " ")), c.want) << q << ": " << page.raw;
    }
  }
}

// Fills the account's queue to its cap of 50 while nothing can start. The job after that is
// refused with 429, and the wait advice is given twice, in the body and as Retry-After, with the
// same 5 s. The searches list must report the same 50 queued jobs as the jobs list.
TEST_F(JobsAPIIT, FullAccount) {
  auto held = holdSlots("ann", 3);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(call("POST", "/api/v1/jobs", "ann", R"({"query":"index=web"})").status, 202) << i;
  }
  Answer full = call("POST", "/api/v1/jobs", "ann", R"({"query":"index=web"})");
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.str("kind"), "busy");
  EXPECT_EQ(full.str("scope"), "queue");
  EXPECT_EQ(full.str("queue_scope"), "user");
  EXPECT_EQ(full.body.Find("held")->AsInt64(), 50);
  EXPECT_EQ(full.body.Find("cap")->AsInt64(), 50);
  EXPECT_EQ(full.body.Find("retry_after_s")->AsInt64(), 5);
  EXPECT_EQ(full.header.Get("Retry-After"), "5");
  EXPECT_EQ(auditOf("job.rejected").size(), 1u);
  Answer list = call("GET", "/api/v1/jobs", "ann");
  EXPECT_EQ(list.body.Find("queued")->AsInt64(), 50);
  EXPECT_EQ(list.body.Find("jobs")->items().size(), 50u);
  Answer searches = call("GET", "/api/searches", "ann");
  EXPECT_EQ(searches.body.Find("jobs")->Find("queued")->AsInt64(), 50);
  for (auto& s : held) s->Release();
}

// Further commands run over the job's stored rows in the server, so "residual" is the one stage
// and no SQL stage appears. The query in the answer is the job's own with the new commands
// appended.
TEST_F(JobsAPIIT, SearchAJobsResult) {
  Answer a = call("POST", "/api/v1/jobs", "ann", R"({"query":"index=web","wait_s":120})");
  ASSERT_EQ(a.status, 200) << a.raw;
  std::string id = a.job().Find("id")->AsString();
  std::string path = "/api/v1/jobs/" + id + "/search";
  Answer t = call("POST", path, "ann", R"({"query":"| stats count by host"})");
  ASSERT_EQ(t.status, 200) << t.raw;
  EXPECT_FALSE(t.body.Find("events")->AsBool());
  EXPECT_EQ(t.body.Find("count")->AsInt64(), 3);
  ASSERT_EQ(t.body.Find("stages")->items().size(), 1u);
  EXPECT_EQ(t.body.Find("stages")->items()[0].Find("name")->AsString(), "residual");
  EXPECT_EQ(t.str("query"), "index=web | stats count by host");
  // Without a leading pipe the text is a filter over the job's events. It keeps the four of h1,
  // and the answer is still one of events.
  Answer f = call("POST", path, "ann", R"({"query":"host=h1"})");
  ASSERT_EQ(f.status, 200) << f.raw;
  EXPECT_EQ(f.body.Find("count")->AsInt64(), 4);
  EXPECT_TRUE(f.body.Find("events")->AsBool());
  // A command that needs more than the job's rows is refused, and the message gives its position
  // within the new text, not within the joined query.
  Answer bad = call("POST", path, "ann", R"({"query":"| lookup x host"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.str("kind"), "plan");
  EXPECT_TRUE(bad.str("error").starts_with("command 1 (lookup) cannot run over a job's result: ")) << bad.str("error");
  EXPECT_EQ(call("POST", path, "ann", R"({"query":"  "})").str("error"), "query is empty");
  // The job's own result stays as it was.
  EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/results", "ann").body.Find("total")->AsInt64(), 12);
  EXPECT_EQ(call("POST", path, "bob", R"({"query":"| stats count"})").status, 404);
}

// Over "All time" a timechart of a job's result starts at the job's first
// event, as a search's does, not in 1970; a bounded job keeps its range.
TEST_F(JobsAPIIT, AnAllTimeJobsTimechartStartsAtItsFirstEvent) {
  // "0" stands for a search without a lower bound, "-30d" for one with its own start. The events
  // are the same in both runs, so a different first bucket can come only from the range.
  for (const auto& [earliest, from_first] : std::vector<std::pair<std::string, bool>>{{"0", true}, {"-30d", false}}) {
    Answer a = call("POST", "/api/v1/jobs", "ann",
                    R"({"query":"index=web","earliest":")" + earliest + R"(","wait_s":120})");
    ASSERT_EQ(a.status, 200) << a.raw;
    std::string id = a.job().Find("id")->AsString();
    std::string first;
    Answer results = call("GET", "/api/v1/jobs/" + id + "/results", "ann");
    for (const auto& row : results.body.Find("rows")->items()) {
      // The times share one fixed-width form, so comparing them as text finds the earliest, in
      // whatever order the rows arrive.
      std::string t = row.Find("_time")->AsString();
      if (first.empty() || t < first) first = t;
    }
    ASSERT_FALSE(first.empty());
    Answer t = call("POST", "/api/v1/jobs/" + id + "/search", "ann", R"({"query":"| timechart span=1h count"})");
    ASSERT_EQ(t.status, 200) << t.raw;
    const auto& rows = t.body.Find("rows")->items();
    ASSERT_FALSE(rows.empty()) << t.raw;
    const std::string start = rows.front().Find("_time")->AsString();
    if (from_first) {
      // The first 13 characters hold the date and the hour. With span=1h the first bucket starts
      // on that hour, so equal prefixes mean that the chart begins in the hour of the first event.
      EXPECT_EQ(start.substr(0, 13), first.substr(0, 13)) << earliest << ": " << t.raw.substr(0, 300);
    } else {
      EXPECT_LT(start, first.substr(0, 13)) << earliest << ": the range as asked";
    }
    // The buckets must still account for the twelve events, so a chart that starts at the right
    // place but loses events fails here.
    int64_t total = 0;
    for (const auto& row : rows) total += row.Find("count")->AsInt64().value_or(0);
    EXPECT_EQ(total, 12) << earliest;
  }
}

// The index is compared byte for byte, field order and final line break included. The engine's
// version is the one makeServer sets, while "version" is that of the API. The document must be the
// same for both accounts.
TEST_F(JobsAPIIT, IndexAndDocument) {
  EXPECT_EQ(call("GET", "/api/v1", "").status, 401);
  Answer idx = call("GET", "/api/v1", "ann");
  ASSERT_EQ(idx.status, 200);
  EXPECT_EQ(idx.raw, "{\"api\":\"orvanel\",\"version\":1,\"engine\":\"9.9.9-test\",\"openapi\":\"/api/v1/openapi.json\","
                     "\"jobs\":\"/api/v1/jobs\"}\n");
  Answer d1 = call("GET", "/api/v1/openapi.json", "ann");
  Answer d2 = call("GET", "/api/v1/openapi.json", "bob");
  EXPECT_EQ(d1.status, 200);
  EXPECT_EQ(d1.header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(d1.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(d1.raw, d2.raw);
  EXPECT_EQ(d1.raw, openAPIDocument());
}

TEST_F(JobsAPIIT, ProgressSumsAJobsQueries) {
  Deps d;
  d.Search = std::make_shared<search::api::Deps>();
  d.Search->Client = *client;
  Area a(std::move(d));
  std::string id = "00aa11bb22cc33dd";
  // A job's work can be several queries: one under the job's id and others with "-sub1" and so on
  // added to it. jobProgress has to gather them under the bare id. Each query here reads 15 rows
  // in blocks of one at 0.2 s a row, about 3 s in all, which gives the loop below time to see them
  // running.
  std::vector<std::thread> qs;
  for (std::string qid : {id, id + "-sub1", id + "-sub2"}) {
    qs.emplace_back([this, qid] {
      (void)client->QueryWith(base::Context::Background().WithTimeout(20s),
                              "SELECT sleepEachRow(0.2) FROM numbers(15) SETTINGS max_block_size = 1", qid, 0, {});
    });
  }
  std::map<std::string, JobProgress> p;
  for (testutil::Deadline deadline; deadline.Before();) {
    // The second id has no query, so it must be missing from the map rather than present with
    // zeros. The loop waits for rows read, because a query that has just started may still show
    // none.
    p = a.jobProgress(base::Context::Background(), {id, "ffffffffffffffff"});
    if (p.contains(id) && p[id].ReadRows > 0) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(p.contains(id)) << "no progress of the running query";
  EXPECT_GT(p[id].ReadRows, 0) << "the query read no rows";
  EXPECT_GT(p[id].ElapsedMS, 0);
  EXPECT_FALSE(p.contains("ffffffffffffffff"));
  EXPECT_TRUE(a.jobProgress(base::Context::Background(), {}).empty());
  (void)client->Exec(base::Context::Background(), "KILL QUERY WHERE query_id LIKE '" + id + "%' SYNC");
  // The queries were killed just before, so the threads return early. Once they have ended, the
  // job must have no progress left.
  for (auto& t : qs) t.join();
  EXPECT_FALSE(a.jobProgress(base::Context::Background(), {id}).contains(id));
}

class JobsKeptIT : public JobsAPIIT {
 protected:
  // The constructor runs before SetUp, which already makes the first server and looks at this
  // flag.
  JobsKeptIT() { keep = true; }
};

// Adds 4989 events to the twelve, 5001 in total, and follows one job's rows through pages, CSV and
// NDJSON, then through a second server. The limit of 6000 lies above the total, so nothing is cut.
TEST_F(JobsKeptIT, KeptPagesSurviveARestart) {
  auto ctx = base::Context::Background();
  auto ins = client->Exec(ctx, fmt::format("INSERT INTO {}.`events` (`_time`, `_indextime`, `index`, `host`, "
                                            "`source`, `sourcetype`, `_raw`) SELECT now64(3) - toIntervalSecond(number), "
                                            "now64(3), 'web', 'bulk', 's', 'access', concat('n=', toString(number)) "
                                            "FROM numbers(4989)",
                                            chsql::Quote(kDB)));
  ASSERT_TRUE(ins) << ins.error().message();
  Answer a = call("POST", "/api/v1/jobs", "ann", R"({"query":"index=web","limit":6000,"wait_s":120})");
  ASSERT_EQ(a.status, 200) << a.raw;
  std::string id = a.job().Find("id")->AsString();
  ASSERT_EQ(a.job().Find("result")->Find("count")->AsInt64(), 5001);
  Answer v;
  // The job counts as done before its rows are in ClickHouse; the "kept" flag shows up in the view
  // once the save is through. Counting the stored rows before that could find too few.
  for (testutil::Deadline deadline; deadline.Before();) {
    v = call("GET", "/api/v1/jobs/" + id, "ann");
    if (v.job().Find("kept")) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(v.job().Find("kept")) << v.raw;
  // This store is made to learn which database the tables are in. db() is asked after ready(),
  // since that is the call that settles the place.
  ownStore where(keptClient());
  ASSERT_TRUE(where.ready(ctx));
  auto rows = client->Query(ctx, fmt::format("SELECT count() FROM {}.`job_rows` WHERE id = '{}'",
                                             chsql::Quote(where.db()), id));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->rows[0][0].integer(), 5001);
  auto page = [&](const std::string& who) {
    return call("GET", "/api/v1/jobs/" + id + "/results?offset=4990&count=100", who);
  };
  // Offset 4990 of 5001 leaves 11 rows, so the page has to reach the very end of the stored rows
  // although 100 were asked for.
  Answer p = page("ann");
  ASSERT_EQ(p.status, 200) << p.raw;
  EXPECT_EQ(p.body.Find("rows")->items().size(), 11u);
  EXPECT_EQ(p.body.Find("offset")->AsInt64(), 4990);
  EXPECT_EQ(p.body.Find("total")->AsInt64(), 5001);
  Answer csv = call("GET", "/api/v1/jobs/" + id + "/results?format=csv", "ann");
  EXPECT_EQ(std::count(csv.raw.begin(), csv.raw.end(), '\n'), 5002);
  Answer nd = call("GET", "/api/v1/jobs/" + id + "/results?format=ndjson", "ann");
  EXPECT_EQ(std::count(nd.raw.begin(), nd.raw.end(), '\n'), 5001);

  Answer overKept = call("POST", "/api/v1/jobs/" + id + "/search", "ann", R"({"query":"| stats count by host"})");
  ASSERT_EQ(overKept.status, 200) << overKept.raw;
  // Four hosts: h0, h1 and h2 of the fixture and "bulk" of the rows added above.
  EXPECT_EQ(overKept.body.Find("count")->AsInt64(), 4);

  // A second engine (or this one restarted) reads it from ClickHouse.
  srv = makeServer();
  // The new server's manager starts out empty, so this entry can only come from the store. The
  // page read next must begin with the same row as before, which pins the stored order.
  Answer list = call("GET", "/api/v1/jobs", "ann");
  ASSERT_EQ(list.body.Find("jobs")->items().size(), 1u) << list.raw;
  EXPECT_TRUE(list.body.Find("jobs")->items()[0].Find("kept")->AsBool());
  Answer again = page("ann");
  EXPECT_EQ(again.body.Find("rows")->items().size(), 11u) << again.raw;
  EXPECT_EQ(again.body.Find("rows")->items()[0], p.body.Find("rows")->items()[0]);
  EXPECT_EQ(call("GET", "/api/v1/jobs/" + id, "bob").status, 404);

  // Deletion has to reach the stored record as well. Removing only what is in memory would let the
  // job come back from ClickHouse on the next read.
  Answer del = call("DELETE", "/api/v1/jobs/" + id, "ann");
  EXPECT_EQ(del.str("was"), "done");
  EXPECT_EQ(call("GET", "/api/v1/jobs/" + id, "ann").status, 404);
  EXPECT_TRUE(call("GET", "/api/v1/jobs", "ann").body.Find("jobs")->items().empty());
}

// Engines whose accounts are their own (state in files) on one ClickHouse: an
// account of the same name on the other engine neither lists nor reads this
// one's kept jobs. (They met where another engine's state store had made the
// shared metadata database; the test does not make it, since other suites
// check that it is gone after they drop it.)
TEST_F(JobsKeptIT, AnotherEnginesAccountOfTheSameNameSeesNoneOfItsJobs) {
  auto ctx = base::Context::Background();
  // Its searches fail: the database has no events table.
  const std::string other = std::string(kDB) + "_other";
  // Clears what an earlier run may have left under this name before the database is made anew.
  ASSERT_TRUE(client->Exec(ctx, "DROP DATABASE IF EXISTS " + chsql::Quote(other)));
  ASSERT_TRUE(client->Exec(ctx, "CREATE DATABASE " + chsql::Quote(other)));
  // Accounts and limiter are shared between the engines, so the database is the one thing that
  // tells them apart. Kept is left unset on purpose: the server then makes its own store from the
  // config, and that choice of place is what is tested.
  auto engine = [&](const std::string& db) {
    auto own = ch::Client::Open(routes::testing::Env("ORVANEL_TEST_CLICKHOUSE"), db);
    std::string user = routes::testing::Env("ORVANEL_TEST_CLICKHOUSE_USER");
    server::Config cfg;
    cfg.KeepJobs = true;
    cfg.StoreBackend = "files";
    cfg.Audit = std::shared_ptr<auth::Audit>(auth::NewAudit(dir.path()));
    cfg.Logger = logx::New(logs, "text");
    cfg.BudgetPerMinute = -1;
    cfg.Client = user.empty() ? *own : own->As(user, routes::testing::Env("ORVANEL_TEST_CLICKHOUSE_PASSWORD"));
    cfg.Database = db;
    cfg.Version = "9.9.9-test";
    routes::Areas areas;
    areas.Accounts->Auth = accounts;
    areas.Search->Limiter = limiter;
    return routes::New(std::move(cfg), std::move(areas));
  };
  srv = engine(other);
  Answer failed = call("POST", "/api/v1/jobs", "root", R"({"query":"index=web","wait_s":120})");
  ASSERT_EQ(failed.job().Find("state")->AsString(), "failed") << failed.raw;
  std::string id = failed.job().Find("id")->AsString();
  // Kept: a second engine of the same accounts reads it.
  auto first = std::move(srv);
  // The first server stays alive in "first" beside this one, because taking it down would end a
  // save still under way. This one did not run the job, so a 200 from it proves that the record is
  // in ClickHouse, and that failed jobs are kept too.
  srv = engine(other);
  bool kept = false;
  for (testutil::Deadline d; !kept && d.Before();) {
    kept = call("GET", "/api/v1/jobs/" + id, "root").status == 200;
    if (!kept) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(kept);

  srv = engine(std::string(kDB));
  // Asked as an admin, who sees the jobs of other accounts as well, so a job missing from this
  // list is missing because of the engine and not because of its owner.
  Answer list = call("GET", "/api/v1/jobs", "root");
  ASSERT_EQ(list.status, 200) << list.raw;
  for (const auto& j : list.body.Find("jobs")->items()) EXPECT_NE(j.Find("id")->AsString(), id);
  for (std::string path : {"", "/results"}) {
    Answer a = call("GET", "/api/v1/jobs/" + id + path, "root");
    EXPECT_EQ(a.status, 404) << path << ": " << a.raw.substr(0, 300);
  }
  EXPECT_EQ(call("DELETE", "/api/v1/jobs/" + id, "root").status, 404);
  // Both servers go before the database is dropped, so that none of their background writers still
  // works on its tables.
  srv.reset();
  first.reset();
  (void)client->Exec(ctx, "DROP DATABASE IF EXISTS " + chsql::Quote(other));
}

// The kept tables live beside the state store's documents only for a store
// that names its metadata database and where the documents are.
TEST_F(JobsKeptIT, KeptTablesFollowTheMetadataDatabaseOnlyWhenNamed) {
  auto ctx = base::Context::Background();
  const std::string meta = std::string(kDB) + "_meta", bare = std::string(kDB) + "_bare";
  // These statements make the metadata database with the documents in it. The "bare" name gets no
  // database at all, so naming it must fall back to the client's own, just as naming none does.
  for (const auto& sql : state::Statements(meta)) ASSERT_TRUE(client->Exec(ctx, sql)) << sql;
  ASSERT_TRUE(client->Exec(ctx, "DROP DATABASE IF EXISTS " + chsql::Quote(bare)));
  struct Case {
    std::string named;
    std::string want;
  };
  for (const Case& c : {Case{"", std::string(kDB)}, Case{meta, meta}, Case{bare, std::string(kDB)}}) {
    auto store = NewKeptStore(keptClient(), nullptr, c.named);
    // ready() and db() are not part of the KeptStore interface, so the test has to go down to the
    // type behind it.
    auto* js = dynamic_cast<jobStore*>(store.get());
    ASSERT_NE(js, nullptr);
    ASSERT_TRUE(js->ready(ctx)) << c.named;
    EXPECT_EQ(js->db(), c.want) << "named: " << c.named;
  }
  (void)client->Exec(ctx, "DROP DATABASE IF EXISTS " + chsql::Quote(meta));
}

// The id and the owner hold a quote and a backslash, which would break the SQL or match nothing if
// one of the statements pasted them in unescaped. Writing, reading, listing and removing go
// through them in turn.
TEST_F(JobsKeptIT, QuotedIdsAndFailedRecords) {
  ownStore store(keptClient());
  auto ctx = base::Context::Background();
  keptJob k;
  k.View.ID = "it's\\odd";
  k.View.State = "failed";
  k.View.Created = absl::Now();
  k.View.Finished = absl::Now();
  k.View.Expires = absl::Now() + absl::Minutes(10);
  k.View.Error = JobError{.Status = 400, .Kind = "parse", .Error = "bad"};
  k.Owner.User = "O'Brien\\";
  ASSERT_TRUE(store.ready(ctx));
  auto wr = store.writeRecord(ctx, k);
  ASSERT_TRUE(wr) << wr.error().message();
  auto got = store.get(ctx, k.View.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Owner.User, k.Owner.User);
  // A failed job has a record but no answer, so the result must come back as none and not as an
  // empty one.
  EXPECT_FALSE(got->Result);
  EXPECT_FALSE(got->RowsStored);
  auto mine = store.list(ctx, k.Owner.User);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->size(), 1u);
  // A page is a range of row numbers: offset 10 with count 20 means from 10 up to, but not
  // including, 30.
  EXPECT_EQ(store.rowsQuery("x", 10, 20, false).find("seq >= 10 AND seq < 30") != std::string::npos, true);
  ASSERT_TRUE(store.remove(ctx, k.View.ID, k.Owner.User));
  EXPECT_TRUE(store.get(ctx, k.View.ID).error().Is(ErrNoSuchKeptJob));
}

// A saved answer keeps every field of its record but the rows, which are
// stored apart and read back whole.
TEST_F(JobsKeptIT, ASavedAnswerKeepsEveryFieldButItsRows) {
  ownStore store(keptClient());
  auto ctx = base::Context::Background();
  ASSERT_TRUE(store.ready(ctx));
  // The time carries 123 milliseconds, so a record that kept whole seconds would not compare
  // equal.
  const base::Time at = absl::FromUnixMillis(1767225600123);
  // The fields are given values other than their defaults, so that one lost on the way shows up in
  // the JSON. A field added to SearchResponse is only covered once it is set here too.
  SearchResponse resp{.Query = "index=web | stats count by host",
                      .Events = true,
                      .Columns = {"host", "count"},
                      .Count = 2,
                      .Limited = true,
                      .LimitedBy = "max_events",
                      .Earliest = at - absl::Hours(1),
                      .Latest = at,
                      .ElapsedMS = 12.5,
                      .SQL = "SELECT 1",
                      .Residual = {"stats count by host"},
                      .Timeline = {{.Time = at, .Count = 3}},
                      .Fields = {{.Name = "host", .Count = 2, .Values = {{.Value = "h1", .Count = 1}}, .Total = 2}},
                      .Stages = {{.Name = "sql", .Detail = "d", .Rows = 2, .MS = 1.5}},
                      .Summary = plan::SummaryUse{.ID = "s1", .Name = "hourly", .Span = "1h", .Merged = {"host"}},
                      .Messages = {"a message"},
                      .Indexes = {"web"}};
  for (const char* host : {"h1", "h2"}) {
    json::Value row = json::Value::NewObject();
    row.Set("host", host);
    row.Set("count", int64_t(1));
    resp.Rows.Push(std::move(row));
  }
  jobs::Snapshot snap;
  snap.ID = "savedfields00001";
  snap.Owner.User = "ann";
  snap.Query = resp.Query;
  snap.State = jobs::kDone;
  snap.Created = snap.Started = snap.Finished = absl::Now();
  snap.Expires = snap.Finished + absl::Minutes(10);
  snap.Result = std::make_shared<const std::any>(resp);
  // save() is called directly and returns when it is through, so unlike the tests that go through
  // a server this one need not wait for the record.
  ASSERT_TRUE(store.save(ctx, snap));
  auto got = store.get(ctx, snap.ID);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->Result);
  EXPECT_TRUE(got->RowsStored);
  EXPECT_EQ(got->Indexes, resp.Indexes);
  json::Value want = resp.ToJSON(), have = got->Result->ToJSON();
  // get() returns the summary without rows, so the rows are blanked on both sides and the rest is
  // compared as text.
  want.Set("rows", json::Value::NewArray());
  have.Set("rows", json::Value::NewArray());
  EXPECT_EQ(json::Encode(have), json::Encode(want));
  auto rows = store.rows(ctx, snap.ID, 0, 10, false);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(json::Encode((*rows)[1]), json::Encode(resp.Rows.items()[1]));
}

// Stored rows of drawn sizes (the empty text up to rows longer than a read
// of the answer, characters JSON escapes and multi-byte ones) stream back
// whole and in order, however the answer's reads cut them. Shrunk to the
// fewest rows that still fail; ORVANEL_GEN_SEED and ORVANEL_GEN_SECONDS run
// it long.
TEST_F(JobsKeptIT, GeneratedStoredRowsStreamBackWhole) {
  ownStore store(keptClient());
  auto ctx = base::Context::Background();
  ASSERT_TRUE(store.ready(ctx));
  // Holds characters that JSON has to escape and ones of two and four bytes, so that a read can
  // end inside an escape or inside a character.
  const std::vector<std::string> pieces = {"a", "Z", "0", " ", "<", ">", "&", "\"", "\\", "\t", "\r", "\n",
                                           "\xc3\xa9", "\xf0\x9f\x98\x80", "/", "\x01"};
  // Draws 1 to 40 texts, each from one of four size ranges. A text may pass the drawn size by up
  // to three bytes, since whole pieces are added until it is reached and the longest piece has
  // four.
  auto drawRows = [&](std::mt19937_64& rng) {
    std::vector<std::string> texts(1 + rng() % 40);
    for (auto& t : texts) {
      static constexpr size_t kTiers[][2] = {{0, 0}, {1, 50}, {200, 5000}, {60000, 300000}};
      const auto& tier = kTiers[rng() % 4];
      const size_t want = tier[0] + (tier[1] > tier[0] ? rng() % (tier[1] - tier[0] + 1) : 0);
      while (t.size() < want) t += pieces[rng() % pieces.size()];
    }
    return texts;
  };
  // Gives each round trip an id of its own, those of the shrinking included, so that rows left by
  // one trip cannot turn up in another.
  int saved = 0;
  // The rows' texts as they came back, or what went wrong.
  auto roundTrip = [&](const std::vector<std::string>& texts) -> std::string {
    SearchResponse resp;
    resp.Columns = {"t"};
    for (const auto& t : texts) {
      json::Value row = json::Value::NewObject();
      row.Set("t", t);
      resp.Rows.Push(std::move(row));
    }
    resp.Count = static_cast<int64_t>(texts.size());
    jobs::Snapshot snap;
    snap.ID = fmt::format("streamgen{:07d}", saved++);
    snap.Owner.User = "ann";
    snap.State = jobs::kDone;
    snap.Created = snap.Started = snap.Finished = absl::Now();
    snap.Expires = snap.Finished + absl::Minutes(10);
    snap.Result = std::make_shared<const std::any>(std::move(resp));
    if (auto st = store.save(ctx, snap); !st) return "save: " + st.error().message();
    std::vector<std::string> got;
    auto st = store.stream(ctx, snap.ID, false, [&](std::string_view line) {
      auto v = json::Parse(line);
      const json::Value* t = v && v->is_object() ? v->Find("t") : nullptr;
      // A line that is no proper row is noted in its place and the stream goes on. Row count and
      // order stay comparable that way, and the message can say which row went wrong.
      got.push_back(t && t->is_string() ? t->AsString() : "<not a row: " + std::string(line.substr(0, 80)) + ">");
      return true;
    });
    (void)store.remove(ctx, snap.ID, "ann");
    if (!st) return "stream: " + st.error().message();
    if (got.size() != texts.size()) return fmt::format("{} rows back of {}", got.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      if (got[i] != texts[i]) return fmt::format("row {} ({} bytes) came back as {} bytes", i, texts[i].size(), got[i].size());
    }
    return "";
  };
  auto gen = testutil::GenFromEnv(283, 6);
  for (uint64_t n = 0; gen.More(n); ++n) {
    // Each case has its own generator, seeded from the run's seed and the case number, so a case
    // does not depend on how many numbers the earlier ones drew.
    std::mt19937_64 rng(gen.seed + n);
    auto texts = drawRows(rng);
    std::string failed = roundTrip(texts);
    if (failed.empty()) continue;
    // Tries the list without row i. If that still fails, the shorter list is kept and i stays,
    // since the next row has moved into its place; otherwise the row is needed and i moves on.
    // With rows A, B and C where C alone is at fault, A goes at i = 0 and then B at i = 0 too.
    for (size_t i = 0; i < texts.size();) {
      auto fewer = texts;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
      if (auto f = roundTrip(fewer); !f.empty()) {
        texts = std::move(fewer);
        failed = f;
      } else {
        ++i;
      }
    }
    std::string sizes;
    for (const auto& t : texts) sizes += (sizes.empty() ? "" : ", ") + std::to_string(t.size());
    FAIL() << "seed " << gen.seed << " case " << n << " (ORVANEL_GEN_SEED=" << gen.seed << "), rows of " << sizes
           << " bytes: " << failed;
  }
}

// Sharing opens one job to other accounts for reading and nothing else: bob may open it and page
// through its rows, but cannot delete it and does not find it in his list.
TEST_F(JobsKeptIT, ShareAndUnshare) {
  Answer a = call("POST", "/api/v1/jobs", "ann", R"({"query":"index=web | stats count by host","wait_s":120})");
  ASSERT_EQ(a.status, 200) << a.raw;
  std::string id = a.job().Find("id")->AsString();
  EXPECT_EQ(call("GET", "/api/v1/jobs/" + id, "bob").status, 404);
  Answer sh = call("POST", "/api/v1/jobs/" + id + "/share", "ann");
  ASSERT_EQ(sh.status, 200) << sh.raw;
  EXPECT_EQ(sh.body.Find("warning"), nullptr) << "every account may read what ann may";
  // An account held to another index would see the rows through the link.
  ASSERT_TRUE(accounts->CreateUser("nina", "", "user", std::string(kPassword), false));
  auth::UserUpdate narrow;
  narrow.Indexes = std::optional<std::vector<std::string>>{std::vector<std::string>{"db"}};
  ASSERT_TRUE(accounts->Update("nina", narrow));
  // Sharing a shared job again is allowed, and the warning is worked out anew each time. It
  // appears now because nina, held to index db, cannot read the indexes that ann can.
  Answer renewed = call("POST", "/api/v1/jobs/" + id + "/share", "ann");
  ASSERT_EQ(renewed.status, 200) << renewed.raw;
  EXPECT_EQ(renewed.str("warning"), "readers outside these indexes will see the rows: 1 account that can search cannot read *, _metrics");
  // The job named no range, so the link carries the defaults of -24h and now. Its parameters are
  // in alphabetical order, with a space written as +, the equals sign as %3D and the pipe as %7C.
  EXPECT_NE(sh.str("link").find("/#earliest=-24h&job=" + id + "&latest=now&q=index%3Dweb+%7C+stats+count+by+host"),
            std::string::npos)
      << sh.str("link");
  EXPECT_TRUE(sh.job().Find("shared")->AsBool());
  EXPECT_EQ(sh.job().Find("expires")->AsString(), sh.job().Find("shared_until")->AsString());
  // Another account reads it through the share, but may not delete it.
  Answer other = call("GET", "/api/v1/jobs/" + id, "bob");
  ASSERT_EQ(other.status, 200) << other.raw;
  EXPECT_TRUE(other.job().Find("shared")->AsBool());
  EXPECT_EQ(auditOf("job.open_shared").size(), 1u);
  Answer rows = call("GET", "/api/v1/jobs/" + id + "/results", "bob");
  EXPECT_EQ(rows.body.Find("total")->AsInt64(), 3) << rows.raw;
  EXPECT_EQ(call("DELETE", "/api/v1/jobs/" + id, "bob").status, 404);
  EXPECT_TRUE(call("GET", "/api/v1/jobs", "bob").body.Find("jobs")->items().empty());

  Answer un = call("DELETE", "/api/v1/jobs/" + id + "/share", "ann");
  ASSERT_EQ(un.status, 200) << un.raw;
  // Unsharing twice is no error. The second call also answers, and was_shared tells whether there
  // was a share to end.
  EXPECT_TRUE(un.body.Find("was_shared")->AsBool());
  EXPECT_EQ(call("GET", "/api/v1/jobs/" + id, "bob").status, 404);
  Answer again = call("DELETE", "/api/v1/jobs/" + id + "/share", "ann");
  EXPECT_FALSE(again.body.Find("was_shared")->AsBool());
  Answer queued = call("POST", "/api/v1/jobs/0000000000000000/share", "ann");
  EXPECT_EQ(queued.status, 404);
}

TEST(Share, SizesAndCaps) {
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {{1023, "1023 bytes"}, {1024, "1.0 KiB"}, {1 << 20, "1.0 MiB"}, {1 << 30, "1.0 GiB"},
               {536870912, "512.0 MiB"}};
  // Sizes below 1024 are given in whole bytes, and from there on with one decimal in the largest
  // unit that fits: 536870912 is 512.0 MiB, not 0.5 GiB.
  for (const auto& c : cases) EXPECT_EQ(fmtSize(c.n), c.want);
  std::vector<keptJob> others(1);
  others[0].Share = jobShare{.Bytes = 500 << 20};
  // The cap includes the job about to be shared: 500 MiB and 20 MiB make 520, over the 512
  // allowed. With 12 MiB the sum is exactly 512 and passes. An error is returned for a refusal and
  // none for a share that fits.
  auto cap = checkShareCap("ann", others, 20 << 20);
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->Error(),
            "sharing this job (20.0 MiB) would put ann's shared results at 520.0 MiB, over the 512.0 MiB an account "
            "may share; unshare a job on the Jobs page first");
  EXPECT_FALSE(checkShareCap("ann", others, 12 << 20));
  // The entries of the list are counted as they are, shares or not, so the caller has to pass only
  // the account's other shared jobs. One byte is far below the size cap, which leaves the count of
  // 20 as the reason for the refusal.
  std::vector<keptJob> many(20);
  auto full = checkShareCap("ann", many, 1);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Error(), "ann shares 20 of 20 jobs; unshare one on the Jobs page first");
}

// Opening a client does not connect, so the dead address shows up first in ready(). A get() after
// that must report an error as well, and not act as if the tables were there.
TEST_F(JobsKeptIT, FailedSetupIsTriedAgain) {
  auto dead = ch::Client::Open("http://127.0.0.1:1", "x");
  ASSERT_TRUE(dead);
  ownStore store(*dead);
  EXPECT_FALSE(store.ready(base::Context::Background()));
  EXPECT_FALSE(store.get(base::Context::Background(), "x"));
}

}  // namespace
}  // namespace orvanel::jobs::api

namespace orvanel::jobs::api {
namespace {

// Waits until the job's record is in ClickHouse.
bool keptSoon(jobStore& store, const std::string& id) {
  // Saves run in the background after a job has ended, so a read right away may come too early.
  // Any error counts as "not yet", and false means that the deadline passed without the record.
  for (testutil::Deadline d; d.Before();) {
    if (store.get(base::Context::Background(), id)) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

TEST_F(JobsKeptIT, TheTwentyFirstShareIsRefused) {
  std::vector<std::string> ids;
  // A different head count makes each of the 21 a search of its own.
  for (int i = 0; i < 21; ++i) {
    Answer a = call("POST", "/api/v1/jobs", "ann", fmt::format(R"({{"query":"index=web | head {}","wait_s":120}})", i + 1));
    ASSERT_EQ(a.status, 200) << a.raw;
    ids.push_back(a.job().Find("id")->AsString());
  }
  for (int i = 0; i < 20; ++i) {
    Answer sh = call("POST", "/api/v1/jobs/" + ids[i] + "/share", "ann");
    ASSERT_EQ(sh.status, 200) << i << ": " << sh.raw;
  }
  // The count comes from the kept records: a new server, no memory of them.
  srv = makeServer();
  // The refusal gives the count as "20 of 20". Since this server shared none of them itself, a
  // count held in memory would be 0 and let the share through.
  Answer last = call("POST", "/api/v1/jobs/" + ids[20] + "/share", "ann");
  EXPECT_EQ(last.status, 409) << last.raw;
  EXPECT_EQ(last.str("kind"), "share_cap");
  EXPECT_EQ(last.str("error"), "ann shares 20 of 20 jobs; unshare one on the Jobs page first");
  // Unsharing one makes room.
  ASSERT_EQ(call("DELETE", "/api/v1/jobs/" + ids[0] + "/share", "ann").status, 200);
  EXPECT_EQ(call("POST", "/api/v1/jobs/" + ids[20] + "/share", "ann").status, 200);
  // The kept tables may outlive this test's database: leave no share behind.
  for (const auto& id : ids) EXPECT_EQ(call("DELETE", "/api/v1/jobs/" + id, "ann").status, 200);
}

TEST_F(JobsKeptIT, ARowOver64MiB) {
  Answer a = call("POST", "/api/v1/jobs", "ann", R"({"query":"index=web | head 3","wait_s":120})");
  ASSERT_EQ(a.status, 200) << a.raw;
  std::string id = a.job().Find("id")->AsString();
  ownStore store(keptClient());
  ASSERT_TRUE(keptSoon(store, id));
  // The second stored row grows past 64 MiB.
  auto ctx = base::Context::Background();
  // The job's own save must be finished before its rows are changed, or it could write them after
  // this. The new row holds 68 times 1,000,000 letters, 68,000,000 bytes, where 64 MiB are
  // 67,108,864.
  ASSERT_TRUE(client->Exec(ctx, fmt::format("DELETE FROM {}.`job_rows` WHERE id = {} AND seq = 1",
                                            chsql::Quote(store.db()), chsql::Literal(id))));
  ASSERT_TRUE(client->Exec(ctx, fmt::format("INSERT INTO {}.`job_rows` (`id`, `seq`, `row`, `expires`) SELECT {}, 1, "
                                            "concat('{{\"x\":\"', repeat(repeat('a', 1000000), 68), '\"}}'), now64(3) + 3600",
                                            chsql::Quote(store.db()), chsql::Literal(id))));
  srv = makeServer();  // pages and streams from ClickHouse
  // A page is read in full before anything is sent, so the failure can still become a 502 with its
  // reason.
  Answer page = call("GET", "/api/v1/jobs/" + id + "/results", "ann");
  EXPECT_EQ(page.status, 502);
  EXPECT_EQ(page.str("error"), "reading the kept result: a stored row is longer than 64 MiB");
  Answer nd = call("GET", "/api/v1/jobs/" + id + "/results?format=ndjson", "ann");
  // A stream has already sent its status and the first row when the second one turns out too long.
  // The answer can only break off after that one line, and the reason goes to the log.
  EXPECT_EQ(nd.status, 200);
  EXPECT_EQ(std::count(nd.raw.begin(), nd.raw.end(), '\n'), 1) << nd.raw.size();
  EXPECT_NE(logs->Text().find("job results stream cut"), std::string::npos);
  EXPECT_NE(logs->Text().find("a stored row is longer than 64 MiB"), std::string::npos);
  EXPECT_EQ(call("DELETE", "/api/v1/jobs/" + id, "ann").status, 200);
}

TEST_F(JobsKeptIT, AClientLeavingMidStreamStopsTheQuery) {
  Answer a = call("POST", "/api/v1/jobs", "ann", R"({"query":"index=web | head 1","wait_s":120})");
  ASSERT_EQ(a.status, 200) << a.raw;
  std::string id = a.job().Find("id")->AsString();
  ownStore store(keptClient());
  ASSERT_TRUE(keptSoon(store, id));
  // 300,000 stored rows of 1 KiB behind the job's one.
  auto ctx = base::Context::Background();
  // Numbering starts at 1 because the job's own row has number 0. About 300 MB of rows are far
  // more than socket buffers take in, so the server is still writing when the client leaves.
  ASSERT_TRUE(client->Exec(ctx, fmt::format("INSERT INTO {}.`job_rows` (`id`, `seq`, `row`, `expires`) SELECT {}, "
                                            "number + 1, concat('{{\"n\":', toString(number), ',\"pad\":\"', "
                                            "repeat('p', 1024), '\"}}'), now64(3) + 3600 FROM numbers(300000)",
                                            chsql::Quote(store.db()), chsql::Literal(id))));
  auto token = accounts->CreateTokenWith("ann", {.Name = "stream", .Scope = "search"});
  ASSERT_TRUE(token);
  srv = makeServer();
  auto [sctx, cancel] = base::Context::Background().WithCancel();
  auto l = server::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string addr = l->Addr();
  auto served = std::async(std::launch::async, [&, l = std::move(*l)]() mutable {
    return srv->Serve(sctx, std::move(l), "", "");
  });
  int fd = server::testing::Dial(addr);
  ASSERT_GE(fd, 0);
  server::testing::SendAll(fd, "GET /api/v1/jobs/" + id + "/results?format=ndjson HTTP/1.1\r\nHost: x\r\n"
                               "Authorization: Bearer " + token->Secret + "\r\n\r\n");
  std::string got;
  char buf[65536];
  // Reads about 1 MiB, enough to know that rows are flowing, and then closes the connection with
  // the rest unread.
  while (got.size() < (1 << 20)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  ASSERT_NE(got.find(" 200 "), std::string::npos) << got.substr(0, 200);
  ::close(fd);
  // The stream ends soon with far fewer rows written, and its query with it.
  bool cut = false;
  for (testutil::Deadline d; !cut && d.Before();) {
    std::this_thread::sleep_for(50ms);
    cut = logs->Text().find("job results stream cut") != std::string::npos;
  }
  EXPECT_TRUE(cut) << logs->Text();
  int64_t running = -1;
  for (testutil::Deadline deadline; running != 0 && deadline.Before();) {
    // The check's own text contains job_rows and would find itself, hence the second condition.
    // Starting from -1 makes the loop ask at least once.
    auto r = client->Query(ctx, "SELECT count() FROM system.processes WHERE query LIKE '%job_rows%' "
                                "AND query NOT LIKE '%system.processes%'");
    ASSERT_TRUE(r);
    running = r->rows[0][0].integer();
    if (running) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(running, 0);
  cancel();
  EXPECT_TRUE(served.get());
  EXPECT_EQ(call("DELETE", "/api/v1/jobs/" + id, "ann").status, 200);
}

TEST_F(JobsKeptIT, ClickHouseDownAtTheFirstSave) {
  std::string base = routes::testing::Env("ORVANEL_TEST_CLICKHOUSE");
  // Takes what follows the last slash of the address, the host and port that the relay passes its
  // connections on to.
  std::string target = base.substr(base.rfind('/') + 1);
  server::testing::Relay relay(target);
  // Cut before the store has been used, so the very first setup of its tables fails. Only the
  // store goes through the relay; the server's own client connects directly, and searches keep
  // working.
  relay.Cut();
  auto through = ch::Client::Open("http://" + relay.addr(), kDB);
  ASSERT_TRUE(through);
  std::string user = routes::testing::Env("ORVANEL_TEST_CLICKHOUSE_USER");
  auto store = std::make_shared<ownStore>(
      user.empty() ? *through : through->As(user, routes::testing::Env("ORVANEL_TEST_CLICKHOUSE_PASSWORD")));
  // Shortens the pause before a failed setup is tried again. The 1100 ms sleep after the relay is
  // back is just longer than this, so the second job's save is allowed a new try.
  store->retrySetup = 1s;
  srv = makeServer(store);
  Answer first = call("POST", "/api/v1/jobs", "ann", R"({"query":"index=web | head 2","wait_s":120})");
  ASSERT_EQ(first.status, 200) << first.raw;
  std::string lost = first.job().Find("id")->AsString();
  // Its save has failed (logged) before ClickHouse comes back.
  for (testutil::Deadline deadline;
       logs->Text().find(lost) == std::string::npos && deadline.Before();) std::this_thread::sleep_for(20ms);
  ASSERT_NE(logs->Text().find(lost), std::string::npos) << logs->Text();
  relay.Resume();
  std::this_thread::sleep_for(1100ms);
  Answer second = call("POST", "/api/v1/jobs", "ann", R"({"query":"index=web | head 3","wait_s":120})");
  ASSERT_EQ(second.status, 200) << second.raw;
  std::string kept = second.job().Find("id")->AsString();
  ownStore direct(keptClient());
  EXPECT_TRUE(keptSoon(direct, kept)) << logs->Text();
  // The first job stays lost: a save that failed is not made up for later, and only jobs that end
  // after the recovery are kept.
  EXPECT_TRUE(direct.get(base::Context::Background(), lost).error().Is(ErrNoSuchKeptJob));
}

// A ClickHouse that takes connections and never answers.
class silentPeer {
 public:
  silentPeer() {
    auto l = server::Listener::Listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    addr_ = l->Addr();
    // Takes the socket out of the listener, so from here on this class has to close it.
    fd_ = l->Release();
    // Accepted connections are stored and left open without a word. Closing them would give the
    // client an error at once, where the test needs it to hang. The loop ends when accept fails,
    // which the destructor brings about.
    taker_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        std::lock_guard lock(mu_);
        taken_.push_back(c);
      }
    });
  }
  ~silentPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown and close before this make the blocked accept return, without which the join
    // would wait for good. After the join no other thread touches taken_, so it is read without
    // the lock.
    taker_.join();
    for (int c : taken_) ::close(c);
  }
  const std::string& addr() const { return addr_; }
  bool connected() {
    std::lock_guard lock(mu_);
    return !taken_.empty();
  }

 private:
  std::string addr_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<int> taken_;  // guarded by mu_
  std::thread taker_;
};

// The kept-result writer runs beside the server and uses what it holds (the
// job manager, the store, the log): a server going while a save still waits
// on ClickHouse ends that save and waits for it.
TEST_F(JobsKeptIT, AServerGoingEndsItsKeptWriterFirst) {
  silentPeer peer;
  auto silent = ch::Client::Open("http://" + peer.addr(), kDB);
  ASSERT_TRUE(silent);
  srv = makeServer(std::make_shared<ownStore>(*silent));
  Answer a = call("POST", "/api/v1/jobs", "ann", R"({"query":"index=web | head 2","wait_s":120})");
  ASSERT_EQ(a.status, 200) << a.raw;
  const std::string id = a.job().Find("id")->AsString();
  // The save has to be hanging on the silent peer before the server goes; otherwise the test could
  // pass without a save in progress.
  for (testutil::Deadline deadline; !peer.connected() && deadline.Before();)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(peer.connected()) << "the save never reached ClickHouse";
  auto start = std::chrono::steady_clock::now();
  srv.reset();
  // The save's own bound is 120 s and its setup's 30 s: the server's end came first.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // Its failure was logged before the server was gone, not later.
  const std::string text = logs->Text();
  const size_t at = text.find("job not kept in ClickHouse");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.substr(at, text.find('\n', at) - at).find(id), std::string::npos) << text;
}

TEST_F(JobsKeptIT, StoredRowsEscapeMarkup) {
  auto ctx = base::Context::Background();
  std::string t = absl::FormatTime("%Y-%m-%d %H:%M:%E3S", absl::Now() - absl::Minutes(1), absl::UTCTimeZone());
  ASSERT_TRUE(client->Insert(ctx, chsql::Quote(kDB) + ".`events`",
                             std::vector<std::string>{fmt::format(R"({{"_time":"{}","_indextime":"{}","index":"web","host":"<img src=x>",)"
                                          R"("source":"s","sourcetype":"access","_raw":"a & b </script>"}})",
                                          t, t)}));
  // The search has quotes around the host, written with backslashes because they sit inside a JSON
  // string.
  Answer a = call("POST", "/api/v1/jobs", "ann", R"({"query":"index=web host=\"<img src=x>\"","wait_s":120})");
  ASSERT_EQ(a.status, 200) << a.raw;
  std::string id = a.job().Find("id")->AsString();
  // Taken straight after the job has ended. The second read goes to a new server that can have the
  // rows only from ClickHouse, and both must give the same bytes.
  Answer memory = call("GET", "/api/v1/jobs/" + id + "/results?format=ndjson", "ann");
  ownStore store(keptClient());
  ASSERT_TRUE(keptSoon(store, id));
  srv = makeServer();
  Answer stored = call("GET", "/api/v1/jobs/" + id + "/results?format=ndjson", "ann");
  for (const Answer* x : {&memory, &stored}) {
    EXPECT_NE(x->raw.find(R"(\u003cimg src=x\u003e)"), std::string::npos) << x->raw;
    EXPECT_NE(x->raw.find(R"(a \u0026 b \u003c/script\u003e)"), std::string::npos) << x->raw;
    EXPECT_EQ(x->raw.find('<'), std::string::npos) << x->raw;
  }
  EXPECT_EQ(memory.raw, stored.raw);
}

}  // namespace
}  // namespace orvanel::jobs::api
