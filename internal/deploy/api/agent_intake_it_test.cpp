// An agent's road to ClickHouse: enrollment over HTTP, batches through the
// engine's intake to the Vector stand-in on the rendered agents input, into
// the ClickHouse stand-in; Vector killed under load loses nothing answered.
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/deploy/api/api.h"
#include "internal/deploy/registry.h"
#include "internal/hec/testing_test.h"
#include "internal/ingest/apply.h"
#include "internal/ingest/pipeline_test.h"
#include "internal/ingest/store.h"
#include "internal/ingest/vrl.h"
#include "internal/limits/limiter.h"
#include "internal/search/api/api.h"
#include "internal/deploy/api/testing_test.h"
#include "internal/secrets/secrets.h"

namespace orvanel::deploy::api {
namespace {

using namespace std::chrono_literals;

using namespace testing;

// Every test gets its own Vector and Engine. store_ is the link between them: Apply renders
// Vector's config from it and the Engine is built on it, so the input must be stored before either
// is made. Both tests that send batches also kill vector_ themselves.
class AgentIntakeIT : public ingest::testing::PipelineTest {
 protected:
  AgentIntakeIT() : PipelineTest("orvanel_agents_") {}
  void SetUp() override {
    OpenPipeline();
    // A skip or a fatal failure inside OpenPipeline only returns from that helper, so SetUp has to
    // check for itself before it goes on without a database.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::shared_ptr<ingest::Store>(std::move(*ingest::NewStore(dir_ / "data")));
    store_->Key = secrets::Generate();
    // startVector also waits for port_ + 20000, so port_ can be at most 45535 for the sum to stay
    // a valid port.
    port_ = testutil::FreePortPair();
    metrics_ = testutil::FreePort();
    ingest::Input in{.ID = std::string(ingest::kAgentsInput), .Type = "hec", .Enabled = true,
                     .Bind = "127.0.0.1", .Port = port_};
    in.Tokens.push_back({.Name = "agents", .Enabled = true, .Secret = "aaaaaaaa-2222-3333-4444-555555555555"});
    ASSERT_TRUE(store_->ReplaceInputs({in}));
    std::filesystem::create_directories(dir_ / "vector-data");
    ingest::ApplyOptions opts;
    opts.Password = password_;
    opts.OutDir = dir_ / "vector";
    opts.RenderOptions = ingest::RenderOptions{.ClickHouseEndpoint = base_,
                                               .ClickHouseDatabase = db_,
                                               .ClickHouseUser = user_.empty() ? "default" : user_,
                                               .DataDir = dir_ / "vector-data",
                                               .ConfigDir = opts.OutDir,
                                               .MetricsAddress = "127.0.0.1:" + std::to_string(metrics_)};
    auto applied = ingest::Apply(base::Context::Background(), *store_, opts);
    ASSERT_TRUE(applied.status) << applied.status.error().message();
    // Kept so that startVector can bring Vector back after a kill on the same config, and so on
    // the same ports.
    config_ = applied.result->path;
    startVector();
    engine_ = std::make_unique<Engine>(store_);
  }
  // Called by SetUp and again after each kill. An ASSERT here ends only this function: from SetUp
  // the fatal failure keeps the test body from running, but a test that calls it carries on.
  void startVector() {
    vector_ = std::make_unique<testutil::VectorService>(config_, dir_ / "vector.log");
    ASSERT_TRUE(vector_->Start(metrics_)) << vector_->Log();
    ASSERT_TRUE(testutil::WaitPort(port_ + 20000));
  }
  void TearDown() override {
    // The reverse of SetUp: the engine stops sending before Vector goes, and Vector is gone before
    // the database is dropped. TearDown also runs after a skipped SetUp, where both pointers are
    // null and reset does nothing.
    engine_.reset();
    vector_.reset();
    DropPipeline();
  }
  std::string url(std::string_view path) { return "http://" + engine_->addr + std::string(path); }
  // The credential is the "id.secret" string Enroll returns; lines holds one JSON object per line.
  hec::Reply Batch(const std::string& credential, const std::string& lines) {
    return hec::Call("POST", url("/api/agent/v1/events"),
                     {"Authorization: Bearer " + credential, "Content-Encoding: gzip"}, Gzip(lines));
  }
  // Enrolls over HTTP with a key the registry made.
  std::string Enroll(const std::string& host) {
    auto key = engine_->reg->CreateKey("k-" + host, {}, absl::Hours(1), 0, "alice");
    // host goes into the JSON unescaped, so it must hold no quotes or backslashes.
    auto r = hec::Call("POST", url("/api/agent/v1/enroll"), {"Content-Type: application/json"},
                       "{\"key\":\"" + key->text + "\",\"facts\":{\"hostname\":\"" + host + "\"}}");
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::Parse(r.body);
    if (!v) return "";
    // The tests cut the agent's id back out at the first dot.
    return v->Find("id")->AsString() + "." + v->Find("secret")->AsString();
  }

  // The search API's runner over the test's database.
  std::shared_ptr<search::api::Deps> Search() {
    auto d = std::make_shared<search::api::Deps>();
    d->Client = *client_;
    d->Database = db_;
    d->Limiter = limits::New({});
    d->Log = logx::New(std::make_shared<logx::MemorySink>(), "text");
    return d;
  }
  // The count a system search gives.
  int64_t Count(const std::string& query) {
    auto d = Search();
    search::api::SearchRequest req{.Query = query, .Earliest = "-1d", .Latest = "now"};
    search::api::Actor actor{.User = "test", .Via = "system", .System = true};
    auto zone = search::api::normalizeSearch(*d, req, 0);
    // Any failure gives -1, which no real count can equal, so a broken search can't pass for an
    // empty one.
    if (!zone) return -1;
    auto resp = search::api::runSearch(*d, base::Context::Background().WithTimeout(30s), *zone, "count", nullptr, req,
                                       actor);
    if (!resp || !resp->Rows.is_array() || resp->Rows.items().empty()) return -1;
    const json::Value* n = resp->Rows.items()[0].Find("count");
    if (!n) return -1;
    // The count may come as a JSON string or as a number; both are taken.
    if (n->is_string()) return std::stoll(n->AsString());
    return n->AsInt64().value_or(-1);
  }

  testutil::TempDir dir_{"agents-it"};
  std::string config_;
  std::shared_ptr<ingest::Store> store_;
  std::unique_ptr<testutil::VectorService> vector_;
  std::unique_ptr<Engine> engine_;
  int port_ = 0, metrics_ = 0;
};

TEST_F(AgentIntakeIT, BatchLandsWithTheAgentsName) {
  std::string cred = Enroll("my-host");
  ASSERT_FALSE(cred.empty());
  std::string id = cred.substr(0, cred.find('.'));
  std::string lines;
  // fmt turns the doubled braces into single ones. The "i" value names the agent's input, not an
  // index: below, "auth" shows up in agent_input and in source, while the rows land in index main.
  for (int i = 0; i < 50; ++i) lines += fmt::format("{{\"t\":{},\"r\":\"line {}\",\"i\":\"auth\"}}\n", absl::ToUnixSeconds(absl::Now()), i);
  auto r = Batch(cred, lines);
  ASSERT_EQ(r.status, 200) << r.body << vector_->Log();
  EXPECT_EQ(r.body, "{\"accepted\":50}\n");
  // Polled, since a 200 doesn't mean the rows can be queried yet. Once all 50 are there, the
  // checks after it can ask just once.
  EXPECT_TRUE(Eventually([&] { return Rows("host = 'my-host' AND index = 'main'") == 50; })) << vector_->Log();
  EXPECT_EQ(Rows(fmt::format("toString(fields.agent_id) = '{}' AND toString(fields.agent_input) = 'auth' "
                             "AND source = 'agent:auth' AND sourcetype = 'unknown'",
                             id)),
            50);

  EXPECT_EQ(Count("index=main host=my-host | stats count"), 50);

  // A refused batch leaves nothing behind.
  auto refused = Batch(cred, "{\"r\":\"kept?\"}\nnot json\n");
  EXPECT_EQ(refused.status, 400);

  vector_->Kill();
  auto down = Batch(cred, "{\"r\":\"down\"}\n");
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_EQ(down.headers["retry-after"], "5");
  // Only the fixed start of the message is compared; the cause after the colon is left open.
  EXPECT_NE(down.body.find("the engine is busy; try again shortly (Vector's agents source: "), std::string::npos)
      << down.body;
  EXPECT_EQ(Rows("_raw IN ('kept?', 'down')"), 0);
}

// Every event of every batch answered 200 arrives, Vector killed every few
// seconds; a batch refused after Vector took it may arrive twice when it is
// sent again (at-least-once), which is counted, not refused.
TEST_F(AgentIntakeIT, KilledVectorLosesNothingAccepted) {
  std::string cred = Enroll("load-host");
  std::atomic<bool> stop{false};
  // next hands each batch number to one sender only. Batch 7 carries seq 700 to 799, so dividing a
  // seq by 100 gives its batch back.
  std::atomic<int64_t> next{0}, busy{0}, other{0};
  std::mutex mu;
  std::set<int64_t> accepted;  // batch numbers answered 200
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&] {
      while (!stop.load()) {
        int64_t batch = next.fetch_add(1);
        // Built once, outside the retry loop, so a repeated send carries the same seq numbers and
        // shows up as duplicates, not as new events.
        std::string lines;
        for (int64_t i = batch * 100; i < batch * 100 + 100; ++i) {
          lines += fmt::format("{{\"r\":\"seq {}\",\"f\":{{\"seq\":\"{}\"}}}}\n", i, i);
        }
        // Like the agent, a refused batch is sent again until it is taken.
        while (!stop.load()) {
          auto r = Batch(cred, lines);
          if (r.status == 200) {
            std::lock_guard lk(mu);
            accepted.insert(batch);
            break;
          }
          // A send waiting on an acknowledgement the restarted Vector never
          // gives outlasts the client's 20 s (status 0): like a 503, the
          // agent sends the batch again.
          (r.status == 503 || r.status == 0 ? busy : other) += 1;
          std::this_thread::sleep_for(200ms);
        }
      }
    });
  }
  // Each phase lasts until the senders have seen it, not only a fixed time:
  // a loaded machine can leave them seconds without a turn.
  auto taken = [&] {
    std::lock_guard lk(mu);
    return accepted.size();
  };
  for (int round = 0; round < 3; ++round) {
    const size_t before = taken();
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(Eventually([&] { return taken() > before; }, 60s)) << "round " << round << ": nothing accepted";
    // Read before the kill, so that a refusal coming right after it counts as new.
    const int64_t refused = busy.load();
    vector_->Kill();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(Eventually([&] { return busy.load() > refused; }, 60s)) << "round " << round << ": nothing refused";
    startVector();
  }
  const size_t before = taken();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(Eventually([&] { return taken() > before; }, 60s)) << "nothing accepted after the last restart";
  stop = true;
  for (auto& t : senders) t.join();
  // The senders are joined, so from here on accepted is read without the lock.
  ASSERT_FALSE(accepted.empty());
  EXPECT_GT(busy.load(), 0);
  EXPECT_EQ(other.load(), 0);
  // Per batch: how many of its 100 sequence numbers arrived, and how many rows.
  std::map<int64_t, std::pair<int64_t, int64_t>> found;
  auto complete = [&] {
    auto r = client_->Query(base::Context::Background().WithTimeout(30s),
                            fmt::format("SELECT intDiv(toInt64OrZero(toString(fields.seq)), 100) AS b, "
                                        "uniqExact(toString(fields.seq)), count() FROM {}.events "
                                        "WHERE host = 'load-host' GROUP BY b",
                                        db_));
    // A failed query counts as not complete yet, and Eventually asks again.
    if (!r) return false;
    found.clear();
    for (const auto& row : r->rows) found[row[0].integer()] = {row[1].integer(), row[2].integer()};
    for (int64_t b : accepted) {
      // For a batch with no rows, found[b] inserts a zero pair, so it fails the test as it should.
      if (found[b].first != 100) return false;
    }
    return true;
  };
  EXPECT_TRUE(Eventually(complete)) << accepted.size() << " batches accepted";
  int64_t rows = 0, unique = 0;
  // found holds the last poll's result, which can include batches that were never answered 200.
  for (const auto& [b, n] : found) {
    unique += n.first;
    rows += n.second;
  }
  std::cout << accepted.size() << " batches of 100 accepted, " << busy.load() << " sends refused busy; " << unique
            << " distinct events in ClickHouse, " << rows - unique << " duplicates\n";
}

// Status events reach _internal; after a restart (a fresh runtime state)
// the last check-ins come back from the search, an 8-day-old one not.
TEST_F(AgentIntakeIT, LastCheckinsAfterARestart) {
  std::string cred = Enroll("status-host");
  std::string id = cred.substr(0, cred.find('.'));
  agent::CheckinRequest req;
  req.facts.hostname = "status-host";
  req.facts.version = "1.4.0";
  auto checked = engine_->Checkin(cred, json::Marshal(req).value());
  ASSERT_EQ(checked.status, 200) << checked.body;
  absl::Time at;
  {
    // The inner block frees the lock before the test goes on to poll and search.
    std::lock_guard lk(engine_->State().mu);
    at = engine_->State().seen.at(id).At;
  }
  // An ASSERT, because lastCheckins below has only this event to find for the agent.
  ASSERT_TRUE(Eventually([&] { return Rows("index = '_internal' AND sourcetype = 'orvanel:agent'") == 1; }))
      << vector_->Log();
  EXPECT_EQ(Count("index=_internal sourcetype=\"orvanel:agent\" host=status-host | stats count"), 1);
  // Written straight into the table, since the row needs a _time 8 days back.
  ASSERT_TRUE(client_->Exec(
      base::Context::Background().WithTimeout(30s),
      fmt::format("INSERT INTO {}.events (_time, index, host, source, sourcetype, _raw, fields) VALUES "
                  "(now64(3) - INTERVAL 8 DAY, '_internal', 'old', 'orvanel-agent', 'orvanel:agent', '{{}}', "
                  "'{{\"agent_id\":\"00000000000000ee\"}}')",
                  db_)));

  auto search = Search();
  Deps restarted;
  restarted.Registry = engine_->reg;
  restarted.Search = search;
  restarted.Log = search->Log;
  // The registry is shared but the runtime state is new, so the check-in can't come from the
  // running engine's memory.
  restarted.Runtime = std::make_shared<agentHolder>();
  auto last = lastCheckins(restarted, base::Context::Background().WithTimeout(30s));
  ASSERT_EQ(last.count(id), 1u) << last.size();
  // The time is compared in whole milliseconds: a check-in at 12.3456 s is expected back as 12.345
  // s.
  EXPECT_EQ(last.at(id).At, absl::FromUnixMillis(absl::ToUnixMillis(at)));
  EXPECT_NE(last.at(id).Status.find("\"name\":\"status-host\""), std::string::npos) << last.at(id).Status;
  EXPECT_EQ(last.count("00000000000000ee"), 0u);

  // Refreshed in the background once the result is over a minute old, one
  // refresh at a time.
  int refreshes = 0;
  std::vector<std::function<void(base::Context)>> held;
  // Refreshes are held instead of run, so the test decides when one finishes.
  restarted.Background = [&](std::function<void(base::Context)> fn) {
    ++refreshes;
    held.push_back(std::move(fn));
  };
  auto ctx = base::Context::Background().WithTimeout(30s);
  engine_->Advance(absl::Seconds(30));
  (void)lastCheckins(restarted, ctx);
  EXPECT_EQ(refreshes, 0);
  // 30 s + 31 s = 61 s, just over the minute. The first call hands over a refresh; the second
  // finds it still pending and must not add another.
  engine_->Advance(absl::Seconds(31));
  (void)lastCheckins(restarted, ctx);
  (void)lastCheckins(restarted, ctx);
  EXPECT_EQ(refreshes, 1);
  // Finishing the held refresh makes the result new again, so the next call starts none and the
  // count stays at 1.
  held.front()(base::Context::Background());
  (void)lastCheckins(restarted, ctx);
  EXPECT_EQ(refreshes, 1);
}

}  // namespace
}  // namespace orvanel::deploy::api
