// A 60 MiB bundle (ORVANEL_BENCH_UPLOAD_MIB otherwise) uploaded by the support
// client to the support service stand-in, against `curl -T` of the same file
// to the same address in the same run. The body is streamed from disk: goals
// of at least 0.8x curl's throughput and at most 8 MiB of RSS growth. Prints
// both at the end.
//
//   build/bench/support_upload_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "internal/proc/proc.h"
#include "internal/support/send.h"
#include "internal/support/send_testing.h"
#include "internal/testutil/testutil.h"
#include "bench/peak_rss.h"

namespace {

using orvanel::bench::MaxRSSKiB;

using namespace orvanel;

struct Fixture {
  testutil::TempDir dir{"upload-bench"};
  support::testing::SupportService svc{dir};
  std::string file = dir / "bundle.tar.gz";
  int64_t size = 0;
  std::string url;

  Fixture() {
    const char* mib = std::getenv("ORVANEL_BENCH_UPLOAD_MIB");
    size = (mib ? std::atoll(mib) : 60) << 20;
    std::ofstream f(file, std::ios::binary);
    uint64_t x = 88172645463325252ull;
    std::string buf(1 << 20, '\0');
    for (int64_t done = 0; done < size; done += static_cast<int64_t>(buf.size())) {
      for (auto& c : buf) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
      f.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
    std::string base = svc.Endpoint();
    url = base.substr(0, base.find("/api/")).replace(7, 9, "127.0.0.2") + "/upload/bench";
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

double ours_s = 0, curl_s = 0;
long rss_kib = 0;

void BM_Client(benchmark::State& state) {
  Fixture& f = F();
  support::Sender s{.Endpoint = f.svc.Endpoint(), .Version = "bench"};
  (void)s.putFile(base::Context::Background(), "PUT", f.url, {}, f.file, 1);  // connect once, warm
  long before = MaxRSSKiB();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto st = s.putFile(base::Context::Background(), "PUT", f.url, {}, f.file, f.size);
    ours_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  rss_kib = MaxRSSKiB() - before;
}
BENCHMARK(BM_Client)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Curl(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto run = proc::Run(base::Context::Background(), {"curl", "-sS", "-o", "/dev/null", "-T", f.file, f.url});
    curl_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!run || !run->ok()) state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double mib = static_cast<double>(F().size) / (1 << 20);
  fmt::print("client {:.0f} MiB/s, curl {:.0f} MiB/s: {:.2f}x (goal at least 0.8x)\n", mib / ours_s, mib / curl_s,
             ours_s > 0 ? curl_s / ours_s : 0.0);
  fmt::print("RSS growth {:.1f} MiB (goal at most 8 MiB)\n", rss_kib / 1024.0);
  return 0;
}
