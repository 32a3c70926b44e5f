// A release file streamed with release::Client::Download from the release
// channel on loopback into /dev/null: throughput, and the resident memory
// the download adds (it goes through one 256 KiB buffer, so it should add
// almost none). ORVANEL_BENCH_RELEASE_MIB (else ORVANEL_BENCH_MIB) sets the
// file's size (512).
// bench/versioning/release_download.sh runs it beside curl on the same channel.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/die.h"
#include "internal/base/context.h"
#include "internal/egress/egress.h"
#include "internal/release/client.h"
#include "internal/testutil/testutil.h"

namespace {

using orvanel::release::Client;

int64_t RSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

std::string Script() {
  if (const char* s = std::getenv("ORVANEL_SOURCE_DIR")) return std::string(s) + "/internal/release/testdata/release-channel.py";
  // build/bench/<this> in a checkout.
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string p(self, n > 0 ? n : 0);
  for (int i = 0; i < 3; ++i) p = p.substr(0, p.rfind('/'));
  return p + "/internal/release/testdata/release-channel.py";
}

void BM_ReleaseDownload(benchmark::State& state) {
  // ORVANEL_BENCH_MIB: the smoke run's small size.
  const char* mib_env = std::getenv("ORVANEL_BENCH_RELEASE_MIB");
  if (mib_env == nullptr) mib_env = std::getenv("ORVANEL_BENCH_MIB");
  int64_t size = (mib_env ? std::atoll(mib_env) : 512) << 20;
  orvanel::benchfix::TempDir dir("release-bench");
  orvanel::testutil::HeldPort held;
  int port = held.port();
  pid_t pid = orvanel::testutil::Spawn(
      {"/usr/bin/python3", Script(), "--port", std::to_string(port), "--dir", dir.path()});
  // Held until the channel listens (it binds with SO_REUSEADDR over it).
  bool up = orvanel::testutil::WaitPort(port);
  held.Release();
  if (!up) {
    state.SkipWithError("the release channel did not start");
    return;
  }
  Client c{.BaseURL = "http://127.0.0.1:" + std::to_string(port), .AgentVersion = "bench"};
  orvanel::egress::Request put{.method = "PUT", .url = c.BaseURL + "/-/mode",
                               .body = "{\"size\":" + std::to_string(size) + "}"};
  orvanel::egress::Client("release", std::chrono::seconds(10))->Do(orvanel::base::Context::Background(), put);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int64_t before = RSSKiB(), peak = before;
  for (auto _ : state) {
    auto got = c.Download(orvanel::base::Context::Background(), "1.0.0", "orvanel-linux-amd64",
                          [&](std::string_view piece) -> orvanel::base::Status {
                            if (::write(null, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
                              return orvanel::base::Fail("write /dev/null");
                            }
                            return orvanel::base::kOk;
                          },
                          [&](int64_t, int64_t) { peak = std::max(peak, RSSKiB()); });
    if (!got.Status || got.Bytes != size) {
      state.SkipWithError(got.Status ? "short download" : got.Status.error().message().c_str());
      break;
    }
  }
  ::close(null);
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["rss_growth_kib"] = static_cast<double>(peak - before);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_ReleaseDownload)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
