// Events that wait in Vector's disk buffer longer than the summaries' settle
// time still reach a summary rolled up meanwhile: sender, front, the Vector
// stand-in whose ClickHouse sink goes through a relay held shut until the
// roll-ups have passed the events' buckets, the ClickHouse stand-in, and the
// summary fill loop. The summary settles in 10 s rather than two minutes, so
// the suite takes about three minutes of wall clock rather than seven.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/ch/client.h"
#include "internal/hec/front.h"
#include "internal/hec/testing_test.h"
#include "internal/ingest/apply.h"
#include "internal/ingest/pipeline_test.h"
#include "internal/ingest/store.h"
#include "internal/state/files.h"
#include "internal/summary/summary.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/vector.h"

namespace orvanel::hec {
namespace {

using namespace std::chrono_literals;

// A loopback TCP relay to upstream that refuses every connection until
// Open: nothing listens on its port before.
class Relay {
 public:
  Relay(int port, int upstream) : port_(port), upstream_(upstream) {}
  ~Relay() {
    stop_ = true;
    if (listening_) listening_->Shutdown();
    {
      std::lock_guard l(mu_);
      for (int s : open_) ::shutdown(s, SHUT_RDWR);
    }
    if (accept_.joinable()) accept_.join();
    for (auto& t : pumps_) t.join();
    for (int s : open_) ::close(s);
  }
  bool Open() {
    listening_.emplace("127.0.0.1", port_, 64);
    if (!listening_->ok()) return false;
    accept_ = std::thread([this] {
      while (!stop_) {
        int c = ::accept(listening_->fd(), nullptr, nullptr);
        if (c < 0) return;
        int u = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in ua = addr(upstream_);
        if (::connect(u, reinterpret_cast<sockaddr*>(&ua), sizeof ua) != 0) {
          ::close(c);
          ::close(u);
          continue;
        }
        std::lock_guard l(mu_);
        open_.push_back(c);
        open_.push_back(u);
        pumps_.emplace_back([c, u] { pump(c, u); });
        pumps_.emplace_back([c, u] { pump(u, c); });
      }
    });
    return true;
  }

 private:
  static sockaddr_in addr(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static void pump(int from, int to) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
        if (w <= 0) return;
        off += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  int port_, upstream_;
  std::optional<testutil::Listening> listening_;  // from Open
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> open_;           // guarded by mu_
  std::vector<std::thread> pumps_;  // guarded by mu_
};

class LateArrivalIT : public ingest::testing::PipelineTest {
 protected:
  LateArrivalIT() : PipelineTest("orvanel_late_") {}
  void SetUp() override {
    OpenPipeline();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::move(*ingest::NewStore(dir_ / "data"));
    std::array<uint8_t, secrets::kKeySize> raw;
    raw.fill(9);
    store_->Key = secrets::Key::FromBytes(raw);
    port_ = testutil::FreePortPair();
    metrics_ = testutil::FreePort();
    relay_port_ = testutil::FreePort();
    relay_ = std::make_unique<Relay>(relay_port_, std::stoi(base_.substr(base_.rfind(':') + 1)));
    ingest::Input web{.ID = "web", .Type = "hec", .Enabled = true, .Bind = "127.0.0.1", .Port = port_};
    web.Tokens.push_back({.Name = "default", .Enabled = true, .Secret = token_});
    ASSERT_TRUE(store_->ReplaceInputs({web}));
    std::filesystem::create_directories(dir_ / "vector-data");
    ingest::ApplyOptions opts;
    opts.Password = password_;
    opts.OutDir = dir_ / "vector";
    opts.RenderOptions = ingest::RenderOptions{.ClickHouseEndpoint = "http://127.0.0.1:" + std::to_string(relay_port_),
                                               .ClickHouseDatabase = db_,
                                               .ClickHouseUser = user_.empty() ? "default" : user_,
                                               .DataDir = dir_ / "vector-data",
                                               .ConfigDir = opts.OutDir,
                                               .MetricsAddress = "127.0.0.1:" + std::to_string(metrics_)};
    auto applied = ingest::Apply(base::Context::Background(), *store_, opts);
    ASSERT_TRUE(applied.status) << applied.status.error().message();
    vector_ = std::make_unique<testutil::VectorService>(applied.result->path, dir_ / "vector.log");
    ASSERT_TRUE(vector_->Start(metrics_)) << vector_->Log();
    ASSERT_TRUE(testutil::WaitPort(port_ + 20000));
    Options o;
    o.Load = [this] { return store_->Inputs(); };
    front_ = Front::New(std::move(o));
    front_->Refresh();
    ASSERT_EQ(front_->Error("web"), "");
  }
  void TearDown() override {
    front_.reset();
    vector_.reset();
    relay_.reset();
    DropPipeline();
  }

  testutil::TempDir dir_{"late-it"};
  std::string token_ = "aaaaaaaa-2222-3333-4444-666666666666";
  std::unique_ptr<ingest::Store> store_;
  std::unique_ptr<testutil::VectorService> vector_;
  std::shared_ptr<Front> front_;
  std::unique_ptr<Relay> relay_;
  int port_ = 0, metrics_ = 0, relay_port_ = 0;
};

TEST_F(LateArrivalIT, EventsHeldInVectorsBufferStillCount) {
  auto files = state::OpenFiles(dir_ / "state");
  ASSERT_TRUE(files);
  summary::Manager m;
  m.State = std::shared_ptr<state::Store>(std::move(*files));
  m.Database = db_;
  m.Client = *client_;
  m.Settle = absl::Seconds(10);
  auto ctx = base::Context::Background();
  auto s = m.Create(ctx, "alice", "alice",
                    {.Name = "main_count", .Query = "index=main | stats count", .Span = "1m", .Mode = "rollup"});
  ASSERT_TRUE(s) << s.error().message();
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop) {
      m.Tick(ctx);
      std::this_thread::sleep_for(3s);
    }
  });

  std::string body;
  for (int i = 0; i < 100; ++i) body += fmt::format("{{\"event\":\"held {}\"}}", i);
  const absl::Time sent = absl::Now();
  auto r = Call("POST", fmt::format("http://127.0.0.1:{}/services/collector/event", port_),
                {"Authorization: Splunk " + token_}, body);
  EXPECT_EQ(r.status, 200) << r.body;
  // Until the roll-ups have read these buckets, a bucket past the one they
  // were sent in and two minutes past the first (so far longer than the
  // settle time), while they are held.
  auto boundary = [&] {
    auto now = m.Get(s->ID);
    return now ? now->Boundary : base::kZeroTime;
  };
  auto held_long = [&] { return boundary() > sent + absl::Minutes(1) && boundary() > s->Boundary + absl::Minutes(2); };
  EXPECT_TRUE(Eventually(held_long, 6min)) << boundary();
  EXPECT_EQ(Rows("1"), 0);
  EXPECT_GT(boundary(), s->Boundary + absl::Minutes(2));
  ASSERT_TRUE(relay_->Open());
  EXPECT_TRUE(Eventually([&] { return Rows("1") == 100; }, 180s)) << vector_->Log();
  auto summed = [&] {
    auto q = client_->Query(ctx, fmt::format("SELECT countMerge({}) FROM {}.`summary_{}`",
                                             chsql::Quote(s->States.at(0).Column), db_, s->ID));
    return q && !q->rows.empty() ? q->rows[0][0].integer() : -1;
  };
  // Past the arrival's settle time and two more passes.
  EXPECT_TRUE(Eventually([&] { return summed() == 100; }, 240s)) << summed();
  stop = true;
  loop.join();
}

}  // namespace
}  // namespace orvanel::hec
