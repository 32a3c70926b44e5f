// Halting ingest end to end: a sender posting numbered events to the real
// collector front, Vector's stand-in on the configuration the guard's hook
// re-renders, the ClickHouse stand-in, and the guard judging the real
// filesystem of the test's folder. While halted HEC answers 503 and UDP is
// counted; after the resume every event answered Success is in ClickHouse.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <absl/cleanup/cleanup.h>
#include <gtest/gtest.h>

#include "internal/guard/api/api.h"
#include "internal/guard/probe.h"
#include "internal/hec/front.h"
#include "internal/hec/testing_test.h"
#include "internal/ingest/api/api.h"
#include "internal/ingest/apply.h"
#include "internal/ingest/pipeline_test.h"
#include "internal/ingest/store.h"
#include "internal/logx/logx.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/vector.h"

namespace orvanel::guard::api {
namespace {

using namespace std::chrono_literals;

void sendDatagram(int port, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

class GuardIngestIT : public ingest::testing::PipelineTest {
 protected:
  GuardIngestIT() : PipelineTest("orvanel_guard_ingest_") {}
  void SetUp() override {
    OpenPipeline();
    if (IsSkipped() || HasFatalFailure()) return;
    auto fs = guard::statFS(dir_.path());
    ASSERT_TRUE(fs);
    pct_ = 100.0 * double(fs->used) / double(fs->used + fs->avail);
    if (pct_ < 14) GTEST_SKIP() << "the test's filesystem is only " << pct_ << "% used: no threshold lies below it";
    if (pct_ > 94) GTEST_SKIP() << "the test's filesystem is " << pct_ << "% used: no threshold lies above it";
    st_ = std::move(*state::OpenFiles(dir_ / "data"));
    store_ = std::shared_ptr<ingest::Store>(std::move(*ingest::NewStore(dir_ / "data")));
    std::array<uint8_t, secrets::kKeySize> raw;
    raw.fill(9);
    store_->Key = secrets::Key::FromBytes(raw);
    port_ = testutil::FreePortPair();
    udp_ = testutil::FreePort();
    metrics_ = testutil::FreePort();
    ingest::Input web{.ID = "web", .Type = "hec", .Enabled = true, .Bind = "127.0.0.1", .Port = port_};
    web.Tokens.push_back({.Name = "default", .Enabled = true, .Secret = token_});
    ingest::Input dgram{.ID = "dgram", .Type = "udp", .Enabled = true, .Bind = "127.0.0.1", .Port = udp_};
    ASSERT_TRUE(store_->ReplaceInputs({web, dgram}));
    std::filesystem::create_directories(dir_ / "vector-data");

    auto vs = std::make_shared<ingest::api::VectorSettings>();
    vs->Password = password_;
    vs->OutDir = dir_ / "vector";
    vs->Render = ingest::RenderOptions{.ClickHouseEndpoint = base_,
                                       .ClickHouseDatabase = db_,
                                       .ClickHouseUser = user_.empty() ? "default" : user_,
                                       .DataDir = dir_ / "vector-data",
                                       .ConfigDir = vs->OutDir,
                                       .MetricsAddress = "127.0.0.1:" + std::to_string(metrics_)};
    vs->Find = [] { return vector::Installed(); };
    vs->LogFile = dir_ / "vector.log";
    vs->Halted = [this] { return ingestHalted(guard_.get()); };
    // The first configuration, before Vector runs.
    ingest::ApplyOptions first{.RenderOptions = vs->Render, .Password = password_, .OutDir = vs->OutDir};
    auto applied = ingest::Apply(base::Context::Background(), *store_, first);
    ASSERT_TRUE(applied.status) << applied.status.error().message();
    vector_ = std::make_unique<testutil::VectorService>(applied.result->path, dir_ / "vector.log");
    ASSERT_TRUE(vector_->Start(metrics_)) << vector_->Log();
    ASSERT_TRUE(testutil::WaitPort(port_ + 20000));

    auto log = std::make_shared<logx::Logger>(sink_, false, logx::Level::kDebug);
    area_ = std::make_shared<ingest::api::Area>(ingest::api::Deps{.Store = store_, .Vector = vs, .Log = log});
    hooks_ = std::make_shared<Hooks>();
    hooks_->Vector = vs;
    hooks_->State = st_;
    hooks_->Log = log;
    hooks_->SetInputs(area_);
    prober_ = guard::HostProber({{dir_.path(), "the engine's data"}}, *client_, db_);
    guard::Options o;
    o.State = st_.get();
    o.Prober = &prober_;
    o.Logger = log;
    o.OnHold = [h = hooks_](const guard::Hold& hold) { h->GuardHold(hold); };
    o.UDPDropped = [h = hooks_](const base::Context& c) { return h->GuardUDPDropped(c); };
    o.Vector = [h = hooks_] { return h->GuardVector(); };
    guard_ = guard::New(std::move(o));
    loop_ = std::jthread([g = guard_.get()](std::stop_token t) { g->Run(base::Context::FromStopToken(t)); });

    hec::Options fo;
    fo.Load = [s = store_] { return s->Inputs(); };
    fo.HaltRetry = 30;
    fo.Halt = [this] {
      auto [h, why] = ingestHalted(guard_.get());
      return hec::Halt{h, why};
    };
    front_ = hec::Front::New(std::move(fo));
    front_->Refresh();
    ASSERT_EQ(front_->Error("web"), "");
  }
  void TearDown() override {
    front_.reset();
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
    guard_.reset();
    vector_.reset();
    DropPipeline();
  }
  // Disk thresholds around the filesystem's use, saved as an administrator
  // would; no early halt, which other work filling the machine's disk fast
  // would call.
  void saveDisk(double warn, double critical, double resume) {
    auto got = ReadSettings(*st_);
    guard::Settings s = got.settings;
    s.Disk = {warn, critical, resume};
    s.EarlyMinutes = 0;
    auto saved = SaveSettings(*st_, got.version, s);
    ASSERT_TRUE(saved) << saved.error().message();
    guard_->Kick();
  }
  bool halted() { return guard_->Halted().first; }
  std::string url() { return fmt::format("http://127.0.0.1:{}/services/collector/event", port_); }

  testutil::TempDir dir_{"guard-ingest-it"};
  double pct_ = 0;
  std::shared_ptr<state::Store> st_;
  std::shared_ptr<ingest::Store> store_;
  std::string token_ = "aaaaaaaa-2222-3333-4444-555555555555";
  int port_ = 0, udp_ = 0, metrics_ = 0;
  std::shared_ptr<logx::MemorySink> sink_ = std::make_shared<logx::MemorySink>();
  std::unique_ptr<testutil::VectorService> vector_;
  std::shared_ptr<ingest::api::Area> area_;
  std::shared_ptr<Hooks> hooks_;
  guard::HostProber prober_;
  std::unique_ptr<guard::Guard> guard_;
  std::jthread loop_;
  std::shared_ptr<hec::Front> front_;
};

TEST_F(GuardIngestIT, HaltingIngestLosesNoEventAndCountsUDP) {
  // The sender keeps an event until it is answered Success, and waits a
  // little on 503 (a real one would wait the Retry-After).
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, busy{0}, other{0};
  std::atomic<int> retryAfter30{0};
  std::thread sender([&] {
    for (int k = 0; !stop.load();) {
      auto r = hec::Call("POST", url(), {"Authorization: Splunk " + token_}, fmt::format("{{\"event\":\"n {}\"}}", k));
      if (r.status == 200) {
        ++ok;
        ++k;
      } else if (r.status == 503) {
        ++busy;
        if (r.headers["retry-after"] == "30") ++retryAfter30;
      } else {
        ++other;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  // A failed assertion returns early: the sender still stops and is joined,
  // so the failure is reported instead of ending the binary.
  absl::Cleanup join_sender = [&] {
    stop = true;
    if (sender.joinable()) sender.join();
  };
  ASSERT_TRUE(Eventually([&] { return ok.load() >= 5; }));

  // Critical below the filesystem's use: the next tick halts. Ten points
  // below it, since other work on the machine writes and frees gigabytes on
  // this filesystem while the test runs (one point under it, a freed build
  // folder lifted the hold while the test counted). No lower than 13, so
  // that the warning 3 below it is still a threshold (10 at the least): a
  // filesystem 22 % used made it 9, and the save was refused.
  double c = std::max(13.0, std::floor(pct_) - 10);
  saveDisk(c - 3, c, c - 2);
  ASSERT_TRUE(Eventually([&] { return halted(); }));
  EXPECT_NE(guard_->Status().Hold.Reason.find("critical at"), std::string::npos) << guard_->Status().Hold.Reason;
  // Vector's inputs follow: UDP goes to the counted sink (after the 3 s settle).
  ASSERT_TRUE(Eventually([&] { return hooks_->GuardUDPDropped(base::Context::Background()).second; }))
      << vector_->Log() << sink_->Text();
  EXPECT_EQ(hooks_->GuardVector(), "");
  for (int i = 0; i < 7; ++i) sendDatagram(udp_, fmt::format("udp {}", i));
  ASSERT_TRUE(Eventually([&] { return busy.load() >= 3; }, 20s));
  EXPECT_TRUE(Eventually([&] { return guard_->Status().UDPDropped >= 7; }, 30s)) << guard_->Status().UDPDropped;
  const int okWhileHalted = ok.load();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ok.load(), okWhileHalted) << "an event was taken while halted";

  // Room again (the highest thresholds there are: the machine's disk may be
  // fuller than a default's): ingestion resumes by itself and the sender
  // goes on.
  saveDisk(98, 99, 97);
  ASSERT_TRUE(Eventually([&] { return !halted(); })) << guard_->Status().Hold.Reason;
  ASSERT_TRUE(Eventually([&] { return ok.load() >= okWhileHalted + 5; }, 20s));
  stop = true;
  sender.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(busy.load(), 0);
  EXPECT_EQ(retryAfter30.load(), busy.load());
  auto hist = History(*st_, 0);
  ASSERT_TRUE(hist);
  std::set<std::string> events;
  for (const auto& e : *hist) events.insert(e.Event);
  EXPECT_TRUE(events.contains("halt")) << json::Encode(json::ToValue(*hist));
  EXPECT_TRUE(events.contains("resume")) << json::Encode(json::ToValue(*hist));

  // Every event answered Success arrived, once each, none missing.
  const int sent = ok.load();
  EXPECT_TRUE(Eventually([&] { return Rows("_raw LIKE 'n %'") >= sent; }, 60s))
      << Rows("_raw LIKE 'n %'") << " of " << sent << "\n" << vector_->Log();
  auto distinct = client_->Query(base::Context::Background().WithTimeout(30s),
                                 fmt::format("SELECT count(DISTINCT _raw), min(toInt64(substring(_raw, 3))), "
                                             "max(toInt64(substring(_raw, 3))) FROM {}.events WHERE _raw LIKE 'n %'",
                                             db_));
  ASSERT_TRUE(distinct) << distinct.error().message();
  EXPECT_EQ(distinct->rows[0][0].integer(), sent);
  EXPECT_EQ(distinct->rows[0][1].integer(), 0);
  EXPECT_EQ(distinct->rows[0][2].integer(), sent - 1);
  // The datagrams sent while halted were swallowed, not stored.
  EXPECT_EQ(Rows("_raw LIKE 'udp %'"), 0);
  // Vector takes UDP again after the resume.
  EXPECT_EQ(hooks_->GuardVector(), "");
  ASSERT_TRUE(Eventually([&] {
    sendDatagram(udp_, "udp after");
    return Rows("_raw = 'udp after'") > 0;
  }, 40s)) << vector_->Log();
}

}  // namespace
}  // namespace orvanel::guard::api
