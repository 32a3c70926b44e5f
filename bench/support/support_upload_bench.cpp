// A 60 MiB bundle (ORVANEL_BENCH_UPLOAD_MIB otherwise) uploaded by the support
// client through egress and the proxy of the environment to the support
// service stand-in, against `curl -T` of the same file by the same proxy to
// the same address in the same run. The body is streamed from disk: goals of
// at least 0.8x curl's throughput and at most 8 MiB of RSS growth. Prints
// both at the end; Pair/UploadThenCurl runs the two in turns (3 rounds).
//
// bench/support/support_upload_bench.sh runs it where the service's names are not
// loopback ones (which egress sends direct, past any proxy), with the
// stand-in, tinyproxy and these set:
//   ORVANEL_BENCH_UPLOAD_URL   https://upload.orvanel.test:P/upload/bench
//   ORVANEL_BENCH_UPLOAD_CA    the stand-in's certificate
//   HTTPS_PROXY                tinyproxy
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "bench/peak_rss.h"
#include "internal/egress/egress.h"
#include "internal/proc/proc.h"
#include "internal/support/send.h"
#include "internal/testutil/testutil.h"

namespace {

using orvanel::bench::MaxRSSKiB;

using namespace orvanel;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Fixture {
  benchfix::TempDir dir{"upload-bench"};
  std::string file = dir / "bundle.tar.gz";
  int64_t size = 0;
  std::string url = Env("ORVANEL_BENCH_UPLOAD_URL");
  std::string ca = Env("ORVANEL_BENCH_UPLOAD_CA");
  std::string proxy = Env("HTTPS_PROXY");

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
    egress::Default().SetCABundle(ca);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

double ours_s = 0, curl_s = 0;
long rss_kib = 0;

// One upload each, its time in ours_s or curl_s; false when it failed.
bool clientOnce(support::Sender& s, Fixture& f) {
  auto start = std::chrono::steady_clock::now();
  auto st = s.putFile(base::Context::Background(), "PUT", f.url, {}, f.file, f.size);
  ours_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<bool>(st);
}

bool curlOnce(Fixture& f) {
  auto start = std::chrono::steady_clock::now();
  auto run = proc::Run(base::Context::Background(),
                       {"curl", "-sS", "-x", f.proxy, "--cacert", f.ca, "-o", "/dev/null", "-T", f.file, f.url});
  curl_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run && run->ok();
}

void BM_Client(benchmark::State& state) {
  Fixture& f = F();
  support::Sender s{.Version = "bench"};
  (void)s.putFile(base::Context::Background(), "PUT", f.url, {}, f.file, 1);  // connect once, warm
  long before = MaxRSSKiB();
  for (auto _ : state) {
    if (!clientOnce(s, f)) state.SkipWithError("the upload failed");
  }
  rss_kib = MaxRSSKiB() - before;
}
BENCHMARK(BM_Client)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Curl(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    if (!curlOnce(f)) state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->Iterations(1);

// The two in turns (3 rounds): the time's ratio is the inverse of the rates'.
void BM_Pair(benchmark::State& state) {
  Fixture& f = F();
  support::Sender s{.Version = "bench"};
  orvanel::bench::RunPair(
      state, "upload/curl -T through the same proxy",
      [&] {
        if (!clientOnce(s, f)) state.SkipWithError("the upload failed");
      },
      [&] {
        if (!curlOnce(f)) state.SkipWithError("curl failed");
      },
      {.alternate = true});
}
BENCHMARK(BM_Pair)->Name("Pair/UploadThenCurl")->Unit(benchmark::kMillisecond)->Iterations(orvanel::bench::PairRounds(3))->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (Env("ORVANEL_BENCH_UPLOAD_URL").empty() || Env("ORVANEL_BENCH_UPLOAD_CA").empty() || Env("HTTPS_PROXY").empty()) {
    std::fputs(
        "usage: bench/support/support_upload_bench.sh runs this, with ORVANEL_BENCH_UPLOAD_URL, ORVANEL_BENCH_UPLOAD_CA and "
        "HTTPS_PROXY set\n",
        stderr);
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double mib = static_cast<double>(F().size) / (1 << 20);
  fmt::print("client {:.0f} MiB/s, curl {:.0f} MiB/s: {:.2f}x\n", mib / ours_s, mib / curl_s,
             ours_s > 0 ? curl_s / ours_s : 0.0);
  fmt::print("RSS growth {:.1f} MiB (goal at most 8 MiB)\n", rss_kib / 1024.0);
  return 0;
}
