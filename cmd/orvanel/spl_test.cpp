#include "cmd/orvanel/spl.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/orvanel/testutil_test.h"
#include "internal/auth/api/api.h"
#include "internal/auth/records/audit.h"
#include "internal/auth/store.h"
#include "internal/chsql/builder.h"
#include "internal/logx/logx.h"
#include "internal/routes/routes.h"
#include "internal/schema/events.h"
#include "internal/server/server.h"
#include "internal/testutil/testutil.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::cmd {
namespace {

using namespace std::chrono_literals;

exec::Row row(std::initializer_list<exec::Entry> e) { return exec::Row(e); }

TEST(SplPrinters, Table) {
  std::string s80(80, 'x'), s81(81, 'y');
  auto out = printTable({"a", "b"}, {row({{"a", exec::Value(s80)}, {"b", exec::Value("one\ntwo")}}),
                                     row({{"a", exec::Value(s81)}}),
                                     row({{"a", exec::Value("é")}, {"b", exec::Value(int64_t{7})}})});
  std::vector<std::string> lines;
  for (size_t i = 0, j; (j = out.find('\n', i)) != std::string::npos; i = j + 1) lines.push_back(out.substr(i, j - i));
  ASSERT_EQ(lines.size(), 5u) << out;
  EXPECT_EQ(lines[0], "a" + std::string(79, ' ') + "  b       ");
  EXPECT_EQ(lines[1], std::string(80, '-') + "  --------");
  EXPECT_EQ(lines[2], s80 + "  one; two");
  EXPECT_EQ(lines[3], std::string(77, 'y') + "...  " + std::string(8, ' '));
  // Padding counts characters, widths count bytes.
  EXPECT_EQ(lines[4], "é" + std::string(79, ' ') + "  7       ");

  EXPECT_EQ(printTable({"x"}, {}), "x\n-\n");
}

TEST(SplPrinters, CSVAndJSON) {
  std::vector<exec::Row> rows = {
      row({{"a", exec::Value("x,y")}, {"b", exec::Value("say \"hi\"")}}),
      row({{"a", exec::Value(int64_t{9007199254740993})}, {"b", exec::Value(0.5)}}),
  };
  EXPECT_EQ(printCSV({"b", "a"}, rows), "b,a\n\"say \"\"hi\"\"\",\"x,y\"\n0.5,9007199254740993\n");
  EXPECT_EQ(printCSV({"a"}, {}), "a\n");
  EXPECT_EQ(*printJSON({"a"}, {}), "[]\n");
  base::Time t = absl::FromUnixMillis(1700000000123);
  auto j = printJSON({"z", "a", "t"}, {row({{"a", exec::Value("<b>")}, {"t", exec::Value(t)}})});
  ASSERT_TRUE(j);
  EXPECT_EQ(*j,
            "[\n  {\n    \"a\": \"\\u003cb\\u003e\",\n    \"t\": \"2023-11-14T22:13:20.123Z\",\n    \"z\": null\n  }\n]\n");
}

TEST(SplPrinters, WholeNumbersPast2To53StayExact) {
  struct Case {
    std::string json, want;
  } cases[] = {{"9007199254740993", "9007199254740993"},
               {"-9223372036854775808", "-9223372036854775808"},
               {"1.5", "1.5"},
               {"1e3", "1000"},
               {"18446744073709551615", "18446744073709552000"}};
  for (const auto& c : cases) EXPECT_EQ(exec::Format(exec::FromJSON(*json::Parse(c.json))), c.want) << c.json;
}

TEST(SplFlags, ArgumentsInAnyOrder) {
  struct Case {
    Args args;
    std::string query, latest, error;
    bool insecure = false;
  } cases[] = {
      {{"index=web", "-latest", "now", "|", "head", "1"}, "index=web | head 1", "now"},
      {{"--earliest", "-7d", "index=web", "--latest=-1h"}, "index=web", "-1h"},
      {{"--insecure", "index=web"}, "index=web", "now", "", true},
      {{"-", "x"}, "- x", "now"},
      {{"index=web", "-bogus", "x"}, "", "", "flag provided but not defined: -bogus"},
      {{"--limit", "5"}, "", "", "missing query"},
  };
  for (const auto& c : cases) {
    searchFlags f = newSearchFlags("run");
    auto q = f.parse(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(q) << c.args[0];
      EXPECT_EQ(q.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(*q, c.query);
    EXPECT_EQ(*f.latest, c.latest);
    EXPECT_EQ(*f.insecure, c.insecure);
  }
  searchFlags e = newSearchFlags("run");
  ASSERT_TRUE(e.parse({"--earliest", "-7d", "x"}));
  EXPECT_EQ(*e.earliest, "-7d");
}

TEST(SplFlags, TimeZones) {
  struct Case {
    std::string tz, error;
  } cases[] = {{"utc", ""},
               {"", ""},
               {"Europe/Berlin", ""},
               {"Local", "--tz needs an IANA name such as Europe/Berlin, not Local"},
               {"Mars/Base", "--tz: unknown time zone Mars/Base"}};
  for (const auto& c : cases) {
    searchFlags f = newSearchFlags("run");
    *f.tz = c.tz;
    auto z = f.location();
    if (c.error.empty()) {
      EXPECT_TRUE(z) << c.tz;
    } else {
      ASSERT_FALSE(z);
      EXPECT_EQ(z.error().message(), c.error);
    }
  }
}

TEST(SplRemote, ClientChecks) {
  testutil::TempDir dir("spl-ca");
  std::string empty = dir / "empty.pem";
  std::ofstream(empty) << "not a certificate\n";
  struct Case {
    std::string url, ca;
    bool insecure;
    std::string error, target;
  } cases[] = {
      {"ftp://x", "", false, "--url \"ftp://x\": an http or https URL of the engine", ""},
      {"not a url", "", false, "--url \"not a url\": an http or https URL of the engine", ""},
      {"http://engine.example:8000", "", false, "--url: a token goes over https unless the engine is on this host", ""},
      {"https://engine.example", "", true,
       "--insecure is for the engine on this host (localhost, 127.0.0.1); give --ca for another", ""},
      {"https://engine.example", empty, false, "--ca " + empty + ": no certificate in it", ""},
      {"https://engine.example", dir / "missing.pem", false,
       "--ca: open " + (dir / "missing.pem") + ": no such file or directory", ""},
      {"http://localhost:8000//", "", false, "", "http://localhost:8000/api/search"},
      {"http://127.0.0.1:9", "", true, "", "http://127.0.0.1:9/api/search"},
      {"https://[::1]:8443/", "", true, "", "https://[::1]:8443/api/search"},
  };
  for (const auto& c : cases) {
    searchFlags f = newSearchFlags("run");
    *f.url = c.url;
    *f.ca = c.ca;
    *f.insecure = c.insecure;
    auto t = apiClient(f);
    if (!c.error.empty()) {
      ASSERT_FALSE(t) << c.url;
      EXPECT_EQ(t.error().message(), c.error);
    } else {
      ASSERT_TRUE(t) << c.url << ": " << t.error().message();
      EXPECT_EQ(t->url, c.target);
      EXPECT_TRUE(t->loopback);
    }
  }
}

TEST(SplCmd, UsageAndParse) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  testutil::TempDir dir("spl-usage");
  std::map<std::string, std::string> env = {{"ORVANEL_DATA", dir / "none"}};
  auto alone = testing::Run({"spl"}, env);
  EXPECT_EQ(alone.status, 2);
  EXPECT_NE(alone.output.find("spl needs a subcommand: parse, plan or run"), std::string::npos);
  EXPECT_EQ(testing::Run({"spl", "nope"}, env).status, 2);
  auto missing = testing::Run({"spl", "parse"}, env);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("error: missing query"), std::string::npos);
  auto parsed = testing::Run({"spl", "parse", "index=web", "|", "stats", "count", "by", "host"}, env);
  EXPECT_EQ(parsed.status, 0);
  EXPECT_EQ(parsed.output, " 1  search index=web\n 2  stats count by host\n");
  auto token = testing::Run({"spl", "plan", "--token", "x", "index=web"}, env);
  EXPECT_EQ(token.status, 2);
  EXPECT_EQ(testing::Run({"spl", "run", "--token", "x", "--as", "bob", "index=web"}, env).status, 2);
}

// No ClickHouse at the address: the command says where it looked and how to
// name another, not the statement it would have sent.
TEST(SplCmd, NoClickHouseNamesTheDSN) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  testutil::TempDir dir("spl-no-clickhouse");
  testutil::HeldPort held;  // bound, never listening
  std::string dsn = "http://orvanel:pw-of-the-test@127.0.0.1:" + std::to_string(held.port());
  for (const auto& env : std::vector<std::map<std::string, std::string>>{
           {{"ORVANEL_DATA", dir / "data"}, {"ORVANEL_CH_DSN", dsn}}, {{"ORVANEL_DATA", dir / "data"}}}) {
    std::vector<std::string> args = {"spl", "run", "index=web | head 1"};
    if (!env.contains("ORVANEL_CH_DSN")) args.insert(args.begin() + 2, {"--dsn", dsn});
    auto ran = testing::Run(args, env);
    EXPECT_EQ(ran.status, 1) << ran.output;
    EXPECT_NE(ran.output.find("error: ClickHouse at http://xxxxx:xxxxx@127.0.0.1:" + std::to_string(held.port()) +
                              " does not answer ("),
              std::string::npos)
        << ran.output;
    EXPECT_NE(ran.output.find("give the engine's with --dsn or ORVANEL_CH_DSN"), std::string::npos) << ran.output;
    EXPECT_EQ(ran.output.find("query was"), std::string::npos) << ran.output;
    EXPECT_EQ(ran.output.find("pw-of-the-test"), std::string::npos) << ran.output;
  }
}

// An empty field name is the parser's refusal, said before anything reaches
// ClickHouse.
TEST(SplCmd, EmptyFieldNamesAreRefused) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  testutil::TempDir dir("spl-empty");
  std::map<std::string, std::string> env = {{"ORVANEL_DATA", dir / "none"}};
  const std::pair<std::string, std::string> cases[] = {
      {"index=* | dedup \"\"", "dedup needs a field name, not an empty one"},
      {"index=* | dedup us\"\"", "dedup needs a field name, not an empty one"},
      {"index=* | table \"\"", "table needs a field name, not an empty one"},
      {"index=* | fields \"\"", "fields needs a field name, not an empty one"},
      {"index=* | stats count by \"\"", "BY needs a field name, not an empty one"},
      {"index=* | sort \"\"", "sort needs a field name, not an empty one"},
  };
  for (const auto& [query, message] : cases) {
    auto r = testing::Run({"spl", "run", query}, env);
    EXPECT_EQ(r.status, 1) << query;
    EXPECT_NE(r.output.find("error: parse error at column "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(message), std::string::npos) << r.output;
  }
}

// ---- over the stand-in ----

constexpr std::string_view kPassword = "correct-horse-battery-9";

class SplIT : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
    const char* url = std::getenv("ORVANEL_TEST_CLICKHOUSE");
    if (!url || !*url) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE not set";
    const char* user = std::getenv("ORVANEL_TEST_CLICKHOUSE_USER");
    const char* pw = std::getenv("ORVANEL_TEST_CLICKHOUSE_PASSWORD");
    base_ = url;
    user_ = user ? user : "default";
    pw_ = pw ? pw : "";
    client_ = ch::Client::Open(url, "")->As(user_, pw_);
    db_ = testutil::UniqueName("it_spl_");
    auto ctx = base::Context::Background();
    ASSERT_TRUE(client_->Exec(ctx, "DROP DATABASE IF EXISTS " + db_));
    for (auto& s : schema::Statements(db_)) ASSERT_TRUE(client_->Exec(ctx, s)) << s;
    std::vector<std::string> rows;
    absl::Time now = absl::Now();
    for (int i = 0; i < 9; ++i) {
      std::string idx = i < 6 ? "web" : "auth";
      std::string t = absl::FormatTime("%Y-%m-%d %H:%M:%E3S", now - absl::Minutes(5 * (i + 1)), absl::UTCTimeZone());
      // auth's events hold a whole number past 2^53, which must stay exact.
      rows.push_back(fmt::format(
          R"({{"_time":"{}","_indextime":"{}","index":"{}","host":"h{}","source":"s","sourcetype":"st","_raw":"line {}, ok","fields":{{{}}}}})",
          t, t, idx, i % 2, i, i < 6 ? "" : R"("big":9007199254740993)"));
    }
    ASSERT_TRUE(client_->Insert(ctx, db_ + ".`events`", rows));
    std::string b = base_;
    dsn_ = b.insert(b.find("://") + 3, fmt::format("{}:{}@", user_, pw_));
    auto accounts = auth::Open(data_.path());
    ASSERT_TRUE(accounts) << accounts.error().message();
    accounts_ = std::move(*accounts);
    ASSERT_TRUE(accounts_->CreateUser("bob", "", "user", std::string(kPassword), false));
    auth::UserUpdate narrow;
    narrow.Indexes = std::optional<std::vector<std::string>>(std::vector<std::string>{"auth"});
    ASSERT_TRUE(accounts_->Update("bob", narrow));
  }
  void TearDown() override {
    if (client_) (void)client_->Exec(base::Context::Background(), "DROP DATABASE IF EXISTS " + db_);
  }
  std::map<std::string, std::string> env() const {
    return {{"ORVANEL_DATA", data_.path()}, {"ORVANEL_CH_DSN", dsn_}, {"TZ", "UTC"}};
  }

  std::string base_, user_, pw_, db_, dsn_;
  std::optional<ch::Client> client_;
  testutil::TempDir data_{"spl-data"};
  std::shared_ptr<auth::Store> accounts_;
};

TEST_F(SplIT, LocalRunsAndPlans) {
  auto csv = testing::Run({"spl", "run", "--db", db_, "--format", "csv", "index=web", "|", "stats", "count", "by", "host"},
                          env());
  ASSERT_EQ(csv.status, 0) << csv.output;
  EXPECT_NE(csv.output.find("host,count\nh0,3\nh1,3\n"), std::string::npos) << csv.output;
  EXPECT_NE(csv.output.find("2 result(s) in "), std::string::npos);
  EXPECT_NE(csv.output.find("searching every index, as the engine"), std::string::npos);
  // The data directory holds the command-line slots.
  EXPECT_TRUE(std::filesystem::is_directory(data_ / "cli-slots"));

  auto plan = testing::Run({"spl", "plan", "--as", "bob", "--db", db_, "index=*"}, env());
  ASSERT_EQ(plan.status, 0) << plan.output;
  EXPECT_NE(plan.output.find("'auth'"), std::string::npos) << plan.output;
  EXPECT_EQ(plan.output.find("'web'"), std::string::npos) << plan.output;
  auto nobody = testing::Run({"spl", "plan", "--as", "nobody", "--db", db_, "index=*"}, env());
  EXPECT_EQ(nobody.status, 1);
  EXPECT_NE(nobody.output.find("error: --as nobody: "), std::string::npos) << nobody.output;

  // A named index with no events says it may not be there, as the engine's
  // answer does, whatever the answer holds (a count of 0 is a row); one
  // whose events the filter passed over says nothing more.
  const std::string missing = "The index nosuchindex does not exist or has no events in this range.\n";
  auto none = testing::Run({"spl", "run", "--db", db_, "index=nosuchindex"}, env());
  ASSERT_EQ(none.status, 0) << none.output;
  EXPECT_NE(none.output.find("0 result(s) in "), std::string::npos) << none.output;
  EXPECT_NE(none.output.find(missing), std::string::npos) << none.output;
  auto counted = testing::Run({"spl", "run", "--db", db_, "index=nosuchindex | stats count"}, env());
  ASSERT_EQ(counted.status, 0) << counted.output;
  EXPECT_NE(counted.output.find("1 result(s) in "), std::string::npos) << counted.output;
  EXPECT_NE(counted.output.find(missing), std::string::npos) << counted.output;
  auto filtered = testing::Run({"spl", "run", "--db", db_, "index=web", "nosuchword"}, env());
  ASSERT_EQ(filtered.status, 0) << filtered.output;
  EXPECT_EQ(filtered.output.find("does not exist"), std::string::npos) << filtered.output;

  // ClickHouse refuses the statement: its error, then the SQL.
  auto bad = testing::Run({"spl", "run", "--db", db_ + "_missing", "index=web"}, env());
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.output.find("\n\nquery was:\nSELECT"), std::string::npos) << bad.output;
}

TEST_F(SplIT, RemoteRunOverTLS) {
  testutil::TempDir tls("spl-tls");
  std::string cert = tls / "cert.pem", key = tls / "key.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                         "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                         key + " -out " + cert + " >/dev/null 2>&1")
                            .c_str()),
            0);
  auto token = accounts_->CreateTokenWith("bob", {.Name = "spl", .Scope = "search"});
  ASSERT_TRUE(token);
  server::Config cfg;
  cfg.Audit = std::shared_ptr<auth::Audit>(auth::NewAudit(data_.path()));
  cfg.Logger = logx::New(std::make_shared<logx::MemorySink>(), "text");
  cfg.BudgetPerMinute = -1;
  cfg.Client = ch::Client::Open(base_, db_)->As(user_, pw_);
  cfg.Database = db_;
  routes::Areas areas;
  areas.Accounts->Auth = accounts_;
  auto srv = routes::New(std::move(cfg), std::move(areas));
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  auto l = server::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string url = "https://" + l->Addr();
  auto served = std::async(std::launch::async, [&, l = std::move(*l)]() mutable {
    return srv->Serve(ctx, std::move(l), cert, key);
  });
  auto e = env();
  e["ORVANEL_TOKEN"] = token->Secret;
  e["https_proxy"] = "http://127.0.0.1:9";  // never used for this host
  auto run = testing::Run({"spl", "run", "--url", url + "/", "--ca", cert, "index=*", "|", "eventstats", "count", "|",
                           "head", "1", "|", "table", "count,", "big"},
                          e);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("count  big"), std::string::npos) << run.output;
  // bob reads auth only: 3 events; the whole number past 2^53 stays exact.
  EXPECT_NE(run.output.find("3      9007199254740993"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("1 result(s) in "), std::string::npos);
  EXPECT_NE(run.output.find(" through " + url + "/\n"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("searching every index"), std::string::npos);

  // The engine's notices reach the terminal: bob's index that is not there.
  auto none = testing::Run({"spl", "run", "--url", url + "/", "--ca", cert, "index=nosuchindex"}, e);
  EXPECT_EQ(none.status, 0) << none.output;
  EXPECT_NE(none.output.find("0 result(s) in "), std::string::npos) << none.output;
  EXPECT_NE(none.output.find("The index nosuchindex does not exist or has no events in this range.\n"),
            std::string::npos)
      << none.output;

  auto untrusted = testing::Run({"spl", "run", "--url", url, "index=*"}, e);
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.output.find("certificate"), std::string::npos) << untrusted.output;
  EXPECT_NE(untrusted.output.find("\n(give --ca with the engine's certificate, or --insecure for the engine on this host)"),
            std::string::npos)
      << untrusted.output;

  e["ORVANEL_TOKEN"] = "orv_wrong";
  auto refused = testing::Run({"spl", "run", "--url", url, "--insecure", "index=*"}, e);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("error: the engine answered 401 Unauthorized: "), std::string::npos) << refused.output;

  // An answer that is not JSON (a proxy's page): the status line and its
  // first 200 characters.
  testutil::Listening front("127.0.0.1", 0, 1);
  ASSERT_TRUE(front.ok()) << front.error();
  std::string page = "<html><body>" + std::string(300, 'p') + "</body></html>";
  std::thread proxy([&] {
    int c = ::accept(front.fd(), nullptr, nullptr);
    char buf[4096];
    (void)!::read(c, buf, sizeof buf);
    std::string answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\nContent-Length: " +
                         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
    (void)!::write(c, answer.data(), answer.size());
    ::close(c);
  });
  auto html = testing::Run({"spl", "run", "--url", fmt::format("http://127.0.0.1:{}", front.port()), "index=*"}, e);
  proxy.join();
  EXPECT_EQ(html.status, 1);
  EXPECT_NE(html.output.find("error: the engine answered 502 Bad Gateway: " + page.substr(0, 200) + "\n"),
            std::string::npos)
      << html.output;
  cancel();
  EXPECT_TRUE(served.get());
}

// A run on a replica of a cluster reads its place in the log through its
// ClickHouse (which reads its own Keeper): one that has not carried out
// every entry, or is read-only, says how far behind it is; one that has
// says nothing.
TEST(SplReplica, ARunOnAReplicaBehindTheLogSaysSo) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  if (testutil::Env("ORVANEL_TEST_CLICKHOUSE").empty()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE not set";
  // A stand-in of its own: its system.replicas is the test's to set.
  chstandin::testing::Standin s(chstandin::testing::TempDir("spl-replica"), {"orvanel:pw"});
  ASSERT_TRUE(s.Start());
  auto client = ch::Client::Open(fmt::format("http://127.0.0.1:{}", s.port()), "")->As("orvanel", "pw");
  auto ctx = base::Context::Background();
  for (auto& st : schema::Statements("orvanel")) ASSERT_TRUE(client.Exec(ctx, st)) << st;
  const std::vector<std::string> one{R"({"_time":"2026-12-30 10:00:00.000","index":"web","host":"h","_raw":"one"})"};
  ASSERT_TRUE(client.Insert(ctx, "orvanel.`events`", one));
  testutil::TempDir data("spl-replica-data");
  const std::map<std::string, std::string> env{
      {"ORVANEL_DATA", data.path()}, {"ORVANEL_CH_DSN", fmt::format("http://orvanel:pw@127.0.0.1:{}", s.port())}};
  struct place {
    int readonly, queue, pointer, last;
    std::string want;  // "" for no note
  };
  for (const auto& k : std::vector<place>{
           {0, 0, 5, 4, ""},
           {0, 0, 3, 4, "it had not taken the last 2 entries of the replicated log when the search began (its log "
                        "pointer 3 of 5)"},
           {0, 2, 5, 4, "2 entries of the log it took wait in its queue"},
           {1, 0, 5, 4, "it is read-only (it cannot reach Keeper)"},
       }) {
    SCOPED_TRACE(fmt::format("read-only {}, queue {}, pointer {}, last entry {}", k.readonly, k.queue, k.pointer, k.last));
    for (std::string sql :
         {std::string("CREATE DATABASE IF NOT EXISTS standin_test"),
          std::string("CREATE TABLE IF NOT EXISTS standin_test.replicas (database String, table String, is_readonly "
                      "UInt8, absolute_delay UInt64, queue_size UInt32, active_replicas UInt8, total_replicas UInt8, "
                      "zookeeper_exception String, log_pointer UInt64, log_max_index UInt64) ENGINE = Memory"),
          std::string("TRUNCATE TABLE standin_test.replicas"),
          fmt::format("INSERT INTO standin_test.replicas VALUES ('orvanel', 'events', {}, 0, {}, 3, 3, '', {}, {})",
                      k.readonly, k.queue, k.pointer, k.last)}) {
      auto r = s.Query(sql);
      ASSERT_EQ(r.status, 200) << sql << ": " << r.body << r.error;
    }
    auto ran = testing::Run({"spl", "run", "--db", "orvanel", "--earliest", "-5000d", "index=web | stats count"}, env);
    ASSERT_EQ(ran.status, 0) << ran.output;
    EXPECT_NE(ran.output.find("1 result(s) in "), std::string::npos) << ran.output;
    if (k.want.empty()) {
      EXPECT_EQ(ran.output.find("not in step"), std::string::npos) << ran.output;
    } else {
      EXPECT_NE(ran.output.find("the search ran on this node only, whose replica is not in step with the cluster: " +
                                k.want),
                std::string::npos)
          << ran.output;
    }
  }
}

}  // namespace
}  // namespace orvanel::cmd
