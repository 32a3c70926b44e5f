// Vector's configuration as the stand-in runs it: the applied files take
// events of every input kind into the events table, and the reload outcome
// is read from Vector's metrics and journal.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <absl/time/clock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/ch/client.h"
#include "internal/fsutil/fsutil.h"
#include "internal/ingest/apply.h"
#include "internal/ingest/pipeline_test.h"
#include "internal/ingest/store.h"
#include "internal/schema/events.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/vector.h"
#include "internal/vector/metrics.h"
#include "internal/vector/runner.h"

namespace orvanel::ingest {
namespace {

using namespace std::chrono_literals;

size_t Drop(char*, size_t s, size_t n, void*) { return s * n; }

long Post(const std::string& url, const std::string& body, const std::string& auth = "") {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  if (!auth.empty()) {
    headers = curl_slist_append(headers, ("Authorization: " + auth).c_str());
    // With acknowledgements on, the collector wants the sender's channel.
    headers = curl_slist_append(headers, "X-Splunk-Request-Channel: 0aa0aa0a-0000-4000-8000-000000000001");
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Drop);
  long status = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return status;
}

void Send(int port, const std::string& data, bool udp) {
  int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (udp) {
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)!::write(fd, data.data(), data.size());
  }
  ::close(fd);
}

class VectorServiceIT : public testing::PipelineTest {
 protected:
  VectorServiceIT() : PipelineTest("orvanel_vector_") {}
  void SetUp() override {
    OpenPipeline();
    if (IsSkipped() || HasFatalFailure()) return;

    store_ = std::move(*NewStore(dir_ / "data"));
    std::array<uint8_t, secrets::kKeySize> raw;
    raw.fill(8);
    store_->Key = secrets::Key::FromBytes(raw);
    hec_ = testutil::FreePortPair();
    tcp_ = testutil::FreePort();
    udp_ = testutil::FreePort();
    http_ = testutil::FreePort();
    metrics_ = testutil::FreePort();
    std::filesystem::create_directories(dir_ / "logs");
    ASSERT_TRUE(fsutil::WriteAtomic(dir_ / "logs/app.log", "", 0644));
    std::vector<Input> inputs = {
        Input{.ID = "web", .Type = "hec", .Enabled = true, .Port = hec_,
              .Tokens = {HECToken{.Name = "ci", .Enabled = true, .Secret = token_}}},
        Input{.ID = "raw", .Type = "tcp", .Enabled = true, .Bind = "127.0.0.1", .Port = tcp_,
              .Sourcetype = "kv"},
        Input{.ID = "dgram", .Type = "udp", .Enabled = true, .Bind = "127.0.0.1", .Port = udp_},
        Input{.ID = "hooks", .Type = "http", .Enabled = true, .Bind = "127.0.0.1", .Port = http_,
              .Sourcetype = "json"},
        Input{.ID = "app", .Type = "file", .Enabled = true, .Path = dir_ / "logs/app.log"},
    };
    ASSERT_TRUE(store_->ReplaceInputs(inputs));

    opts_ = PipelineApply(dir_.path(), Metrics());
    runner_.Binary = testutil::VectorBinary();
    opts_.Validate = [r = runner_](const base::Context& ctx, const std::string& staged) {
      return r.Validate(ctx, staged, "");
    };
    // Vector's journal: the stand-in's log, through a journalctl of our own.
    std::filesystem::create_directories(dir_ / "bin");
    testutil::FakeJournalctl(dir_ / "bin", dir_ / "vector.log");
    bin_ = dir_ / "bin";
    old_path_ = Env("PATH");
    ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
    service_.reset();
    DropPipeline();
  }
  std::string Metrics() const { return "127.0.0.1:" + std::to_string(metrics_); }

  testutil::TempDir dir_{"vector-it"};
  std::string bin_, old_path_;
  std::string token_ = "11111111-2222-3333-4444-555555555555";
  std::unique_ptr<Store> store_;
  ApplyOptions opts_;
  vector::Runner runner_;
  int hec_ = 0, tcp_ = 0, udp_ = 0, http_ = 0, metrics_ = 0;
  std::unique_ptr<testutil::VectorService> service_;
};

TEST_F(VectorServiceIT, EventsOfEveryKindArriveAndReloadsAreFollowed) {
  auto applied = Apply(base::Context::Background(), *store_, opts_);
  ASSERT_TRUE(applied.status) << applied.status.error().message();
  service_ = std::make_unique<testutil::VectorService>(applied.result->path, dir_ / "vector.log");
  ASSERT_TRUE(service_->Start(metrics_)) << service_->Log();
  ASSERT_TRUE(testutil::WaitPort(hec_ + 20000));

  EXPECT_EQ(Post(fmt::format("http://127.0.0.1:{}/services/collector/event", hec_ + 20000),
                 "{\"event\":\"hello from hec\",\"sourcetype\":\"kv\"}", "Splunk " + token_),
            200);
  Send(tcp_, "a=1 from=tcp\n", false);
  Send(udp_, "from udp", true);
  EXPECT_EQ(Post(fmt::format("http://127.0.0.1:{}/", http_), "{\"from\":\"http\"}"), 200);
  ASSERT_TRUE(fsutil::WriteAtomic(dir_ / "logs/app.log", "from the file\n", 0644));
  EXPECT_TRUE(Eventually([&] { return Rows("_raw = 'hello from hec'") == 1; })) << service_->Log();
  EXPECT_TRUE(Eventually([&] { return Rows("_raw = 'a=1 from=tcp' AND sourcetype = 'kv'") == 1; }));
  EXPECT_TRUE(Eventually([&] { return Rows("_raw = 'from udp' AND source = '" + std::string("udp:") +
                                           std::to_string(udp_) + "'") == 1; }));
  EXPECT_TRUE(Eventually([&] { return Rows("sourcetype = 'json' AND _raw LIKE '%http%'") == 1; }));
  EXPECT_TRUE(Eventually([&] { return Rows("_raw = 'from the file'") == 1; })) << service_->Log();

  // A change applied: Vector reloads by itself.
  auto ctx = base::Context::Background();
  auto before = vector::ReadReloads(ctx, Metrics());
  ASSERT_TRUE(before.Known);
  ASSERT_TRUE(store_->AddInput(Input{.ID = "more", .Type = "udp", .Enabled = true, .Bind = "127.0.0.1",
                                     .Port = testutil::FreePort()}));
  base::Time since = absl::Now();
  ASSERT_TRUE(Apply(ctx, *store_, opts_).status);
  auto ok = vector::AwaitReload(ctx, Metrics(), before, "orvanel-vector.service", 10s, since);
  EXPECT_EQ(ok.state, "reloaded") << ok.detail << service_->Log();

  // A configuration broken on disk: refused, with Vector's own error line.
  before = vector::ReadReloads(ctx, Metrics());
  since = absl::Now();
  ASSERT_TRUE(fsutil::WriteAtomic(applied.result->path, "sources:\n  x:\n    type: nothing\n", 0640));
  auto refused = vector::AwaitReload(ctx, Metrics(), before, "orvanel-vector.service", 10s, since);
  EXPECT_EQ(refused.state, "refused") << service_->Log();
  EXPECT_FALSE(refused.detail.empty()) << service_->Log();

  // Killed: its metrics stop answering.
  before = vector::ReadReloads(ctx, Metrics());
  service_->Kill();
  auto down = vector::AwaitReload(ctx, Metrics(), before, "orvanel-vector.service", 3s, since);
  EXPECT_EQ(down.state, "down");
  // Never readable at all.
  auto unknown = vector::AwaitReload(ctx, Metrics(), vector::Reloads{}, "", 2s, since);
  EXPECT_EQ(unknown.state, "unknown");
}

}  // namespace
}  // namespace orvanel::ingest
