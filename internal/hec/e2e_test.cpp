// The road of an event through the front: sender, front, the Vector stand-in
// on the rendered configuration, the ClickHouse stand-in.
#include <sys/random.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/ch/client.h"
#include "internal/hec/front.h"
#include "internal/hec/testing_test.h"
#include "internal/ingest/apply.h"
#include "internal/ingest/store.h"
#include "internal/schema/events.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/vector.h"

namespace orvanel::hec {
namespace {

using namespace std::chrono_literals;

std::string Env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

class FrontIT : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = Env("ORVANEL_TEST_CLICKHOUSE");
    if (base_.empty()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    if (testutil::VectorBinary().empty()) GTEST_SKIP() << "no vector executable";
    auto c = ch::Client::Open(base_, "default");
    ASSERT_TRUE(c);
    user_ = Env("ORVANEL_TEST_CLICKHOUSE_USER");
    password_ = Env("ORVANEL_TEST_CLICKHOUSE_PASSWORD");
    client_ = std::make_unique<ch::Client>(user_.empty() ? *c : c->As(user_, password_));
    unsigned char rnd[6];
    ASSERT_EQ(::getrandom(rnd, sizeof rnd, 0), 6);
    db_ = "orvanel_hec_" + base::HexEncode(std::string_view(reinterpret_cast<char*>(rnd), 6));
    auto ctx = base::Context::Background().WithTimeout(60s);
    ASSERT_TRUE(client_->Exec(ctx, "CREATE DATABASE " + db_));
    ASSERT_TRUE(client_->Exec(ctx, schema::TableStatement(db_, "events", false)));
    store_ = std::move(*ingest::NewStore(dir_ / "data"));
    std::array<uint8_t, secrets::kKeySize> raw;
    raw.fill(9);
    store_->Key = secrets::Key::FromBytes(raw);
    port_ = testutil::FreePortPair();
    metrics_ = testutil::FreePort();
    ingest::Input web{.ID = "web", .Type = "hec", .Enabled = true, .Bind = "127.0.0.1", .Port = port_};
    web.Tokens.push_back({.Name = "default", .Enabled = true, .Secret = token_});
    ASSERT_TRUE(store_->ReplaceInputs({web}));
    std::filesystem::create_directories(dir_ / "vector-data");
    opts_.Password = password_;
    opts_.OutDir = dir_ / "vector";
    opts_.RenderOptions = ingest::RenderOptions{.ClickHouseEndpoint = base_,
                                                .ClickHouseDatabase = db_,
                                                .ClickHouseUser = user_.empty() ? "default" : user_,
                                                .DataDir = dir_ / "vector-data",
                                                .ConfigDir = opts_.OutDir,
                                                .MetricsAddress = "127.0.0.1:" + std::to_string(metrics_)};
    auto applied = ingest::Apply(base::Context::Background(), *store_, opts_);
    ASSERT_TRUE(applied.status) << applied.status.error().message();
    config_ = applied.result->path;
    startVector();
    Options o;
    o.Load = [this] { return store_->Inputs(); };
    front_ = Front::New(std::move(o));
    front_->Refresh();
    ASSERT_EQ(front_->Error("web"), "");
  }
  void startVector() {
    vector_ = std::make_unique<testutil::VectorService>(config_, dir_ / "vector.log");
    ASSERT_TRUE(vector_->Start(metrics_)) << vector_->Log();
    ASSERT_TRUE(testutil::WaitPort(port_ + 20000));
  }
  void TearDown() override {
    front_.reset();
    vector_.reset();
    if (client_) (void)client_->Exec(base::Context::Background().WithTimeout(30s), "DROP DATABASE IF EXISTS " + db_);
  }
  int64_t Rows(std::string_view where) {
    auto r = client_->Query(base::Context::Background().WithTimeout(30s),
                            fmt::format("SELECT count() FROM {}.events WHERE {}", db_, where));
    return r && !r->rows.empty() ? r->rows[0][0].integer() : -1;
  }
  bool Eventually(const std::function<bool()>& f, std::chrono::seconds budget = 30s) {
    for (auto end = std::chrono::steady_clock::now() + budget; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms)) {
      if (f()) return true;
    }
    return false;
  }
  std::string url(std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  testutil::TempDir dir_{"hec-it"};
  std::string base_, user_, password_, db_, config_;
  std::string token_ = "aaaaaaaa-2222-3333-4444-555555555555";
  std::unique_ptr<ch::Client> client_;
  std::unique_ptr<ingest::Store> store_;
  ingest::ApplyOptions opts_;
  std::unique_ptr<testutil::VectorService> vector_;
  std::shared_ptr<Front> front_;
  int port_ = 0, metrics_ = 0;
};

TEST_F(FrontIT, EveryFormOfTokenAndNoCarriedHost) {
  for (std::string scheme : {"Bearer ", "Splunk ", ""}) {
    auto r = Call("POST", url("/services/collector/event"), {"Authorization: " + scheme + token_},
                  "{\"event\":\"a " + scheme + "\",\"host\":\"h1\"}{\"event\":\"b " + scheme + "\"}");
    EXPECT_EQ(r.status, 200) << scheme << r.body;
    EXPECT_EQ(r.body, "{\"text\":\"Success\",\"code\":0}\n");
  }
  auto raw = Call("POST", url("/services/collector/raw?host=rawhost"), {"Authorization: Splunk " + token_}, "r1\nr2\n");
  EXPECT_EQ(raw.status, 200) << raw.body;
  EXPECT_TRUE(Eventually([&] { return Rows("toString(fields.input_id) = 'web'") == 8; })) << vector_->Log();
  EXPECT_EQ(Rows("toString(fields.hec_token) = 'default'"), 8);
  EXPECT_EQ(Rows("_raw LIKE 'a %' AND host = 'h1'"), 3);
  EXPECT_EQ(Rows("_raw LIKE 'b %' AND host = 'h1'"), 0);
  EXPECT_EQ(Rows("_raw LIKE 'b %' AND host = '__orvanel_unset__'"), 0);
  EXPECT_EQ(Rows("host = 'rawhost'"), 2);
  auto health = Call("GET", url("/services/collector/health"), {});
  EXPECT_EQ(health.status, 200);
}

TEST_F(FrontIT, VectorDownThenBackLosesNothingAnswered) {
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, busy{0}, other{0};
  std::thread sender([&] {
    for (int k = 0; !stop.load(); ++k) {
      auto r = Call("POST", url("/services/collector/event"), {"Authorization: Splunk " + token_},
                    fmt::format("{{\"event\":\"load {}\"}}", k));
      if (r.status == 200) {
        ++ok;
      } else if (r.status == 503) {
        ++busy;
      } else {
        ++other;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(1s);
  vector_->Kill();
  std::this_thread::sleep_for(1s);
  int busy_while_down = busy.load();
  startVector();
  std::this_thread::sleep_for(1s);
  stop = true;
  sender.join();
  EXPECT_GT(busy_while_down, 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_TRUE(Eventually([&] { return Rows("_raw LIKE 'load %'") >= ok.load(); }, 60s))
      << Rows("_raw LIKE 'load %'") << " of " << ok.load();
}

}  // namespace
}  // namespace orvanel::hec
