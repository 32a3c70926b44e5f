// POST /api/detections/test against the stand-in: a planted Sysmon event,
// searched as the caller through the job manager.
#include <gtest/gtest.h>

#include <future>

#include <absl/time/clock.h>

#include "internal/auth/api/api.h"
#include "internal/auth/records/capabilities.h"
#include "internal/chsql/builder.h"
#include "internal/detections/api/api.h"
#include "internal/limits/limiter.h"
#include "internal/routes/routes.h"
#include "internal/routes/standin_test.h"
#include "internal/saved/api/api.h"
#include "internal/saved/store.h"
#include "internal/search/api/api.h"
#include "internal/server/testutil_test.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::detections::api {
namespace {

// Made once for the process: the fixture, the inserts and the server's configuration must all use
// this same name to meet in one database.
const std::string kDB = testutil::UniqueName("detections_test_it_");
constexpr std::string_view kPassword = "correct-horse-battery-9";

// The rule carries neither an id nor a name. It matches the planted path
// C:\Windows\System32\whoami.exe by its ending, backslash included.
const std::string kWhoami = R"(title: Whoami
logsource: {product: windows, category: process_creation}
detection:
  selection:
    Image|endswith: '\whoami.exe'
  condition: selection
)";

class DetectionTestsIT : public routes::testing::StandinTest {
 protected:
  DetectionTestsIT() : StandinTest(kDB, "orvanel-detections-test") {}
  void SetUp() override {
    OpenStandin();
    // A skip or a fatal failure inside OpenStandin returns only from that function, so SetUp has
    // to stop by itself before it uses the client.
    if (IsSkipped() || HasFatalFailure()) return;
    // Ten minutes back puts the event well inside the shortest window used here, one hour. The
    // time is written in UTC.
    std::string t = absl::FormatTime("%Y-%m-%d %H:%M:%E3S", absl::Now() - absl::Minutes(10), absl::UTCTimeZone());
    // Doubled braces are fmt's way to write one, and {0} fills both times. Event 1 on the Sysmon
    // channel is a process creation, the category the rule's logsource asks for. The index "win"
    // matters to the token test, which may read only "main".
    std::vector<std::string> rows = {fmt::format(
        R"({{"_time":"{0}","_indextime":"{0}","index":"win","host":"ws-7","source":"s","sourcetype":"windows:event:json",)"
        R"("_raw":"whoami","fields":{{"Channel":"Microsoft-Windows-Sysmon/Operational","EventID":1,)"
        R"("Image":"C:\\Windows\\System32\\whoami.exe"}}}})",
        t)};
    ASSERT_TRUE(client->Insert(base::Context::Background(), chsql::Quote(kDB) + ".`events`", rows));
    st = std::move(*state::OpenFiles(dir.path() + "/state"));
    (void)st->Write(saved::kSeededDoc, "{\"version\": 5}\n", state::kAnyVersion);
    searches = std::shared_ptr<saved::Store>(std::move(*saved::OpenStore(st.get(), secrets::Generate())));
    store = std::make_shared<detections::Store>(st.get(), searches.get(), nullptr);

    // An ordinary user's role, so the tests run with these three capabilities and not as an admin.
    // It opens all indexes, which leaves a token's own list as the narrower limit.
    auth::RoleDef tester{.Name = "tester", .Capabilities = {"search", "alerts.write", "searches.schedule"},
                         .Indexes = {"*"}};
    ASSERT_TRUE(accounts->CreateRole("", tester));
    ASSERT_TRUE(accounts->CreateUser("tess", "", "tester", std::string(kPassword), false));
    ASSERT_TRUE(accounts->CreateUser("root", "", "admin", std::string(kPassword), false));

    server::Config cfg;
    cfg.Audit = std::shared_ptr<auth::Audit>(auth::NewAudit(dir.path()));
    cfg.Logger = logx::New(std::make_shared<logx::MemorySink>(), "text");
    cfg.BudgetPerMinute = -1;
    auto own = ch::Client::Open(routes::testing::Env("ORVANEL_TEST_CLICKHOUSE"), kDB);
    std::string user = routes::testing::Env("ORVANEL_TEST_CLICKHOUSE_USER");
    // Without a user in the environment the client is taken as opened; with one, the same
    // connection settings are used under that user.
    cfg.Client = user.empty() ? *own : own->As(user, routes::testing::Env("ORVANEL_TEST_CLICKHOUSE_PASSWORD"));
    cfg.Database = std::string(kDB);
    cfg.Version = "9.9.9-test";
    routes::Areas areas;
    areas.Accounts->Auth = accounts;
    areas.Search->Limiter = limits::New(limits::Limits{});
    areas.Saved->Saved = searches;
    // The server gets the very store the tests import into, so a detection imported by a test is
    // there for the next request.
    areas.Detections->Detections = store;
    srv = routes::New(std::move(cfg), std::move(areas));
  }

  // Goes straight into ServeHTTP with a writer in memory, so no listener is needed. A body that is
  // not JSON gives an empty value, and the status is still there to check.
  std::pair<int, json::Value> call(server::Request r) {
    server::testing::MemoryWriter w;
    srv->ServeHTTP(w, r);
    auto v = json::Parse(w.body);
    return {w.status, v ? *v : json::Value()};
  }
  std::pair<int, json::Value> call(const std::string& method, const std::string& target, const std::string& who,
                                   std::string body = "") {
    return call(Signed(method, target, who, "full", std::move(body)));
  }
  // The rule is marshalled into a JSON string because it holds line breaks, quotes and a
  // backslash. Status 200 is expected even for a search that is refused, since that failure
  // travels in the result's "error".
  json::Value testYAML(const std::string& who) {
    auto [status, out] = call("POST", "/api/detections/test", who,
                              R"({"yaml": )" + json::Marshal(kWhoami).value() + R"(, "hours": 1})");
    EXPECT_EQ(status, 200) << json::Encode(out);
    const json::Value* results = out.Find("results");
    if (results == nullptr || results->size() != 1) return json::Value();
    return results->items()[0];
  }
  // Whoami events of one host, ten minutes ago like the one of SetUp.
  void plant(const std::string& host, int n) {
    std::string t = absl::FormatTime("%Y-%m-%d %H:%M:%E3S", absl::Now() - absl::Minutes(10), absl::UTCTimeZone());
    std::vector<std::string> rows;
    // The rows are alike on purpose: only their number matters, as the correlation test groups
    // them by host and counts them.
    for (int i = 0; i < n; ++i) {
      rows.push_back(fmt::format(
          R"({{"_time":"{0}","_indextime":"{0}","index":"win","host":"{1}","source":"s","sourcetype":"windows:event:json",)"
          R"("_raw":"whoami","fields":{{"Channel":"Microsoft-Windows-Sysmon/Operational","EventID":1,)"
          R"("Image":"C:\\Windows\\System32\\whoami.exe"}}}})",
          t, host));
    }
    ASSERT_TRUE(client->Insert(base::Context::Background(), chsql::Quote(kDB) + ".`events`", rows));
  }
  // Run at the end of each test, since every test search must take its job with it. The list is
  // asked for as root, the admin, not as the user who ran the searches.
  void noJobsLeft() {
    auto [status, jobs] = call("GET", "/api/v1/jobs", "root");
    ASSERT_EQ(status, 200) << json::Encode(jobs);
    EXPECT_EQ(jobs.Find("jobs")->size(), 0u) << json::Encode(jobs);
  }

  // Members are destroyed from the last to the first, so the server goes before the stores, and
  // st, whose plain pointer both stores were given, goes last. Keep this order.
  std::unique_ptr<state::Files> st;
  std::shared_ptr<saved::Store> searches;
  std::shared_ptr<detections::Store> store;
  std::unique_ptr<server::Server> srv;
};

TEST_F(DetectionTestsIT, ARuleTextCountsThePlantedEventWithASample) {
  json::Value res = testYAML("tess");
  EXPECT_EQ(res.Find("count")->AsInt64(), 1) << json::Encode(res);
  ASSERT_NE(res.Find("sample"), nullptr) << json::Encode(res);
  EXPECT_EQ(res.Find("sample")->size(), 1u);
  EXPECT_EQ(res.Find("title")->AsString(), "Whoami");
  // A rule text has no stored id, and an empty one is left out of the answer.
  EXPECT_EQ(res.Find("id"), nullptr);
  EXPECT_NE(res.Find("elapsed_ms"), nullptr);
  noJobsLeft();

  // A stored detection by id, an unknown id and hours out of range.
  ImportResult made = store->Import({{.YAML = kWhoami}}, "tess", "");
  // Despite its name, Err is true when the import went through.
  ASSERT_TRUE(made.Err);
  // No "hours" here, so the default of 24 shows up as "-24h". The unknown id does not spoil the
  // request: it has its own error, in second place as it was asked for.
  auto [status, out] = call("POST", "/api/detections/test", "tess", R"({"ids": ["whoami", "nope"]})");
  ASSERT_EQ(status, 200) << json::Encode(out);
  EXPECT_EQ(out.Find("earliest")->AsString(), "-24h");
  EXPECT_EQ(out.Find("results")->items()[0].Find("count")->AsInt64(), 1);
  EXPECT_EQ(out.Find("results")->items()[1].Find("error")->AsString(), "no such detection");
  // The hours are checked before the rule is parsed, so this 400 comes from 721 and not from the
  // text "x", which alone would give a 200 with an error in its result.
  EXPECT_EQ(call("POST", "/api/detections/test", "tess", R"({"yaml": "x", "hours": 721})").first, 400);
  std::string ids;
  // Builds "x0" to "x50", 51 ids and so one too many. None has to exist, because the number is
  // checked before any is looked up.
  for (int i = 0; i < 51; ++i) ids += (i ? ",\"x" : "\"x") + std::to_string(i) + "\"";
  auto [s51, too_many] = call("POST", "/api/detections/test", "tess", R"({"ids": [)" + ids + "]}");
  EXPECT_EQ(s51, 400);
  EXPECT_EQ(too_many.Find("error")->AsString(), "at most 50 rules in one test");
  noJobsLeft();
}

// The role may read all indexes but the token only "main", while the event lies in "win". The
// default window of 24 hours does hold the event, so a count of 0 comes from the token. It is a
// plain empty result, not an error.
TEST_F(DetectionTestsIT, TheTokensIndexesBindTheTest) {
  auto t = accounts->CreateTokenWith("tess", {.Name = "narrow", .Scope = "full", .Indexes = {"main"}});
  ASSERT_TRUE(t) << t.error().message();
  // Put together by hand instead of through Signed, because the bearer must be the narrow token
  // made above.
  server::Request r = server::testing::MakeRequest("POST", "/api/detections/test");
  r.header.Add("Authorization", "Bearer " + t->Secret);
  std::string body = R"({"yaml": )" + json::Marshal(kWhoami).value() + "}";
  auto f = std::make_shared<routes::testing::FixedBody>();
  f->b = body;
  // The body is attached after the request is made, so its length has to be set to match.
  r.content_length = static_cast<int64_t>(body.size());
  r.body = f;
  auto [status, out] = call(std::move(r));
  ASSERT_EQ(status, 200) << json::Encode(out);
  EXPECT_EQ(out.Find("results")->items()[0].Find("count")->AsInt64(), 0) << json::Encode(out);
  noJobsLeft();
}

// Depends on a matching rule taking two searches, one for the count and one for the sample. If
// nothing matched, the first test would spend only one and the second test's count would still
// run.
TEST_F(DetectionTestsIT, AnHourlyQuotaUsedUpRefusesEachResult) {
  auth::RoleDef metered{.Name = "metered",
                        .Capabilities = {"search", "alerts.write", "searches.schedule"},
                        .Indexes = {"*"},
                        .Limits = auth::SearchLimits{.SearchesPerHour = 2}};
  ASSERT_TRUE(accounts->CreateRole("", metered));
  // A name of its own each run: the stand-in's query log outlives the test.
  const std::string meg = fmt::format("meg{}", absl::ToUnixMicros(absl::Now()));
  ASSERT_TRUE(accounts->CreateUser(meg, "", "metered", std::string(kPassword), false));
  json::Value first = testYAML(meg);  // the count and the sample: both searches of the hour
  EXPECT_EQ(first.Find("count")->AsInt64(), 1) << json::Encode(first);
  json::Value refused = testYAML(meg);
  ASSERT_NE(refused.Find("error"), nullptr) << json::Encode(refused);
  // Only the start of the message is compared, so what follows the quota can change freely.
  EXPECT_TRUE(refused.Find("error")->AsString().starts_with(meg + " is over its quota of 2 searches an hour"))
      << json::Encode(refused);
  noJobsLeft();
}

// A correlation's test counts the groups that cross its threshold, not events.
TEST_F(DetectionTestsIT, ACorrelationTestCountsItsGroups) {
  // With the event of SetUp the hosts have 1, 2 and 3 events, six in all. At least 2 are needed,
  // so ws-8 and ws-9 pass and the count must be 2; a count of events would give 6.
  plant("ws-8", 2);
  plant("ws-9", 3);  // ws-7 keeps its single event: below the threshold
  // The correlation finds its rule by this name, which kWhoami lacks.
  const std::string named = "name: recon_whoami\n" + kWhoami;
  const std::string corr = R"(title: Repeated whoami
name: repeated_whoami
correlation:
  type: event_count
  rules: [recon_whoami]
  group-by: [host]
  timespan: 1h
  condition:
    gte: 2
level: high
)";
  ImportResult made = store->Import({{.YAML = named}, {.YAML = corr}}, "tess", "");
  ASSERT_TRUE(made.Err) << made.Err.error().message();
  ASSERT_EQ(made.Outcomes.size(), 2u);
  // Outcomes are read in the order of the import, so the second is the correlation. Its id is
  // taken from there and not assumed.
  const std::string id = made.Outcomes[1].ID;
  auto [status, out] = call("POST", "/api/detections/test", "tess", R"({"ids": [")" + id + R"("], "hours": 2})");
  ASSERT_EQ(status, 200) << json::Encode(out);
  const json::Value& res = out.Find("results")->items()[0];
  EXPECT_EQ(res.Find("error"), nullptr) << json::Encode(res);
  EXPECT_EQ(res.Find("count")->AsInt64(), 2) << json::Encode(res);
  ASSERT_NE(res.Find("sample"), nullptr) << json::Encode(res);
  // Both groups fit in the sample, which asks for five rows.
  EXPECT_EQ(res.Find("sample")->size(), 2u) << json::Encode(res);
  noJobsLeft();
}

// Many tests at once over a real listener with few workers: their searches
// wait off the workers, so the engine keeps answering, and every test ends
// with its job gone.
TEST_F(DetectionTestsIT, ManyTestsAtOnceLeaveTheEngineAnswering) {
  auto t = accounts->CreateTokenWith("tess", {.Name = "many", .Scope = "full"});
  ASSERT_TRUE(t) << t.error().message();
  auto l = server::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Port 0 lets the system pick a free one, so the address must be read before the listener moves
  // into the serving thread.
  const std::string addr = l->Addr();
  // Set before Serve starts. Four workers against 40 tests means that searches holding their
  // workers would leave none for other requests.
  srv->workers = 4;
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  auto served = std::async(std::launch::async, [&, l = std::move(*l)]() mutable {
    return srv->Serve(ctx, std::move(l), "", "");
  });
  const std::string body = R"({"yaml": )" + json::Marshal(kWhoami).value() + R"(, "hours": 1})";
  const std::string request = fmt::format(
      "POST /api/detections/test HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      t->Secret, body.size(), body);
  constexpr int kTests = 40;
  std::vector<int> fds;
  // Every request is sent before any reply is read, so that the tests are under way together.
  for (int i = 0; i < kTests; ++i) {
    int fd = server::testing::Dial(addr);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(server::testing::SendAll(fd, request));
    fds.push_back(fd);
  }
  // Asked while the replies to the tests are still unread: a plain page must get through without
  // waiting for them to be collected.
  EXPECT_EQ(server::testing::Get(addr, "/").status, 200);
  for (int fd : fds) {
    server::testing::Response r = server::testing::ReadResponse(fd, std::chrono::seconds(120));
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::Parse(r.body);
    if (v && v->Find("results") && v->Find("results")->size() == 1) {
      EXPECT_EQ(v->Find("results")->items()[0].Find("count")->AsInt64(), 1) << r.body;
    }
    ::close(fd);
  }
  noJobsLeft();
  // Serve runs until its context is cancelled, so the cancel has to come before the wait, or the
  // wait would not end. The job check needs no listener, as it calls the server directly.
  cancel();
  served.wait();
}

}  // namespace
}  // namespace orvanel::detections::api
